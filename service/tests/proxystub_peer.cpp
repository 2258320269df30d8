// The far side of the two-process tests and the benchmark: serves a recording object (the class
// object of the contract and all its other interfaces) on the socket it inherits, and ends when the
// connection does.
//   service_proxystub_peer <fd>

#include <cstdio>
#include <cstdlib>

#include "proxystub_objects.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <fd>\n", argv[0]);
        return 2;
    }
    RegisterProxyStubTestInterfaces();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto* root = new RecordingObject(1);
    std::shared_ptr<platform::com::remote::Connection> connection;
    HRESULT hr = platform::com::remote::Runtime::Process().Attach(std::atoi(argv[1]),
                                                                  platform::com::remote::Role::Server,
                                                                  root->Identity(), &connection);
    root->Release();
    if (FAILED(hr)) return 3;
    while (!connection->WaitClosed(60000)) {
    }
    std::fflush(nullptr);
    std::_Exit(0);  // the run time's threads are still about
}
