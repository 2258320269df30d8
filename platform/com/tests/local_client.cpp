// A client process of the local-server tests: activates the probe class and prints
// "<hresult> <sum of 2 and 3> <server pid>". With "lock" it also takes a server lock and ends
// without giving it back.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "local_probe.h"

int main(int argc, char** argv) {
    RegisterLocalProbe();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool lock = argc > 1 && std::strcmp(argv[1], "lock") == 0;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(CLSID_LocalProbe, CLSCTX_LOCAL_SERVER | CLSCTX_ACTIVATE_32_BIT_SERVER,
                                  nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    LONG sum = 0, pid = 0, locks = 0;
    if (SUCCEEDED(hr) && lock) hr = factory->LockServer(TRUE);
    ILocalProbe* probe = nullptr;
    if (SUCCEEDED(hr))
        hr = factory->CreateInstance(nullptr, IID_ILocalProbe, reinterpret_cast<void**>(&probe));
    if (SUCCEEDED(hr)) hr = probe->Add(2, 3, &sum);
    if (SUCCEEDED(hr)) hr = probe->Process(&pid, &locks);
    std::printf("0x%08X %d %d\n", static_cast<unsigned>(hr), static_cast<int>(sum), static_cast<int>(pid));
    std::fflush(nullptr);
    std::_Exit(0);  // proxies and the lock go with the process
}
