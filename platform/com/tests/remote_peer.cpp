// The other process of the two-process tests: serves a TestNode on the socket it inherits and ends
// when the connection does.
//   platform_com_remote_peer <fd> server|client <tag>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "remote_interfaces.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <fd> server|client <tag>\n", argv[0]);
        return 2;
    }
    RegisterTestInterfaces();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const int fd = std::atoi(argv[1]);
    const auto role = std::strcmp(argv[2], "server") == 0 ? remote::Role::Server : remote::Role::Client;
    TestNode* root = new TestNode(std::atoi(argv[3]));
    std::shared_ptr<remote::Connection> connection;
    HRESULT hr = remote::Runtime::Process().Attach(fd, role, root->Identity(), &connection);
    root->Release();
    if (FAILED(hr)) return 3;
    while (!connection->WaitClosed(60000)) {
    }
    std::fflush(nullptr);
    std::_Exit(0);  // the run time's threads are still about
}
