#include "ModuleLibrary.h"

#include "platform/comserver.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "service/common/Win32Exception.h"

namespace quorin::win32 {

ModuleLibrary LoadModuleLibrary(const std::u16string& path) {
    const std::string narrow = platform::toUtf8(path);
    std::string unix = narrow;
    for (char& c : unix)
        if (c == '\\') c = '/';
    // A library runs inside whoever lists the cameras: only one no other user can replace.
    if (const std::string why = platform::com::UnsafeLibraryPath(unix); !why.empty())
        throw Win32Exception("LoadLibrary: " + narrow,
                             why == "not found" ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED);
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
    if (!module) throw Win32Exception("LoadLibrary: " + narrow, GetLastError());
    return ModuleLibrary(module, [](void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); });
}

}  // namespace quorin::win32
