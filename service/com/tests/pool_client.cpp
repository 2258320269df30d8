// A client process of the pool tests. Two modes:
//
//   service_com_pool_client <fd>...     connects over each socket <fd> and reads commands from stdin:
//                                       "lock N", "unlock N" on the connection in use (answers the
//                                       HRESULT in hex), "on C" uses connection C (from 0, in the
//                                       order given), "close C" ends it (both answer "ok"), "quit"
//   service_com_pool_client pools <n>   makes a set of shared pools grown to <n> pools, prints each
//                                       pool's section name on a line, then "ready", and waits
//
// Both wait to be killed once done, holding what they took.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/strings.h"
#include "pool_support.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace remote = platform::com::remote;

namespace {

remote::InterfaceRegistration<ITestBlockLocker, TestBlockLockerProxy> g_locker;

int MakePools(int count) {
    auto* set = new CZtBufferPoolMavoEx(static_cast<size_t>(count));  // kept until the process is killed
    if (FAILED(set->Initialize(2112 + 16, 1, 1))) return 3;
    for (int i = 0; i < count; ++i) {
        CZtBufferMavo* buffer = set->GetFreeBuffer();
        if (!buffer) return 4;
        int32_t bufId, ctxId;
        BSTR name = nullptr;
        uint32_t size, blocks;
        if (FAILED(buffer->GetContext(&bufId, &ctxId, &name, &size, &blocks))) return 5;
        std::printf("%s\n", platform::toUtf8(name).c_str());
        SysFreeString(name);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "pools") == 0) return MakePools(std::atoi(argv[2]));
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <fd>... | pools <n>\n", argv[0]);
        return 2;
    }
    std::vector<std::shared_ptr<remote::Connection>> connections;
    std::vector<ITestBlockLocker*> lockers;
    for (int i = 1; i < argc; ++i) {
        std::shared_ptr<remote::Connection> connection;
        if (FAILED(remote::Runtime::Process().Attach(std::atoi(argv[i]), remote::Role::Client, nullptr, &connection)))
            return 3;
        ITestBlockLocker* locker = nullptr;
        if (FAILED(connection->GetPeerObject(IID_ITestBlockLocker, reinterpret_cast<void**>(&locker)))) return 4;
        connections.push_back(connection);
        lockers.push_back(locker);
    }
    std::string verb;
    size_t index = 0, used = 0;
    while (std::cin >> verb && verb != "quit") {
        std::cin >> index;
        if (verb == "on" || verb == "close") {
            if (index >= connections.size()) return 5;
            if (verb == "on") used = index;
            else connections[index]->Close();
            std::printf("ok\n");
        } else {
            const int32_t block = static_cast<int32_t>(index);
            const HRESULT hr = verb == "lock" ? lockers[used]->LockBlock(block) : lockers[used]->UnlockBlock(block);
            std::printf("%08x\n", static_cast<unsigned>(hr));
        }
        std::fflush(stdout);
    }
    for (;;) ::pause();
}
