// Registers or unregisters an in-process server: hxregsvr [/u] [/i] MODULE
//   (none)  DllRegisterServer
//   /u      DllUnregisterServer
//   /i      DllInstall(TRUE, "") (with /u: DllInstall(FALSE, ""))
// Exit status: 0 done, 1 bad command line, 3 the module does not load, 4 it lacks the entry point,
// 5 the entry point failed (its HRESULT is printed).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/com.h"
#include "platform/process.h"
#include "platform/strings.h"

int main(int argc, char** argv) {
    bool unregister = false, install = false;
    std::string module;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "/u" || arg == "-u") {
            unregister = true;
        } else if (arg == "/i" || arg == "-i") {
            install = true;
        } else if (module.empty() && !arg.empty()) {
            module = arg;
        } else {
            module.clear();
            break;
        }
    }
    if (module.empty()) {
        std::fprintf(stderr, "usage: hxregsvr [/u] [/i] MODULE\n");
        return 1;
    }
    // The module's own folder holds its dependencies' search root: load it by its full path.
    if (char* full = realpath(module.c_str(), nullptr)) {
        module = full;
        std::free(full);
    }
    HMODULE handle = LoadLibraryExW(platform::toUtf16(module).c_str(), nullptr, 0);
    if (!handle) {
        std::fprintf(stderr, "hxregsvr: %s does not load: %s\n", module.c_str(), platform::lastLoadErrorText().c_str());
        return 3;
    }
    const char* name = install ? "DllInstall" : unregister ? "DllUnregisterServer" : "DllRegisterServer";
    FARPROC entry = GetProcAddress(handle, name);
    if (!entry) {
        std::fprintf(stderr, "hxregsvr: %s has no %s\n", module.c_str(), name);
        FreeLibrary(handle);
        return 4;
    }
    HRESULT hr;
    if (install)
        hr = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(entry)(unregister ? FALSE : TRUE, u"");
    else
        hr = reinterpret_cast<HRESULT (*)()>(entry)();
    FreeLibrary(handle);
    if (FAILED(hr)) {
        std::fprintf(stderr, "hxregsvr: %s of %s failed: 0x%08X\n", name, module.c_str(), unsigned(hr));
        return 5;
    }
    std::printf("%s of %s succeeded.\n", name, module.c_str());
    return 0;
}
