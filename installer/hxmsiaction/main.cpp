// hxmsiaction LIBRARY EXPORT [--data TEXT] [--verbose]
// Loads the custom-action library, opens an installer session (CustomActionData from --data,
// verbose logging with --verbose), runs the export on it and exits with its result: the log goes
// to standard output, a failed result also to standard error in full, since an exit status keeps
// only its low byte (a failure whose low byte is 0 exits with 1, never as success).

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/msi_sim.h"
#include "platform/process.h"
#include "platform/strings.h"

namespace {

int usage() {
    std::fputs("usage: hxmsiaction LIBRARY EXPORT [--data TEXT] [--verbose]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* library = nullptr;
    const char* exportName = nullptr;
    platform::msi::SessionOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0) {
            options.verbose = true;
        } else if (std::strcmp(argv[i], "--data") == 0) {
            if (++i == argc) return usage();
            auto data = platform::utf8ToUtf16(argv[i]);
            if (!data) {
                std::fputs("hxmsiaction: --data is not valid UTF-8\n", stderr);
                return 2;
            }
            options.properties[u"CustomActionData"] = *data;
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return usage();
        } else if (!library) {
            library = argv[i];
        } else if (!exportName) {
            exportName = argv[i];
        } else {
            return usage();
        }
    }
    if (!library || !exportName) return usage();

    HMODULE module = LoadLibraryW(platform::toUtf16(library).c_str());
    if (!module) {
        std::fprintf(stderr, "hxmsiaction: cannot load %s: %s\n", library, platform::lastLoadErrorText().c_str());
        return 2;
    }
    using Action = UINT (*)(MSIHANDLE);
    auto action = reinterpret_cast<Action>(GetProcAddress(module, exportName));
    if (!action) {
        std::fprintf(stderr, "hxmsiaction: %s has no export %s\n", library, exportName);
        FreeLibrary(module);
        return 2;
    }
    MSIHANDLE session = platform::msi::OpenSession(std::move(options));
    UINT result = action(session);
    platform::msi::CloseSession(session);
    FreeLibrary(module);
    if (result == 0) return 0;
    std::fprintf(stderr, "hxmsiaction: %s returned %u (0x%08X)\n", exportName, result, result);
    return (result & 0xFF) ? int(result & 0xFF) : 1;
}
