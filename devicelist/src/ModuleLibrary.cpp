#include "ModuleLibrary.h"

#include "platform/process.h"
#include "platform/strings.h"
#include "service/common/Win32Exception.h"

namespace quorin::win32 {

ModuleLibrary LoadModuleLibrary(const std::u16string& path) {
    const std::string narrow = platform::toUtf8(path);
    // A library runs inside whoever lists the cameras: only one no other user can change, loaded
    // from the very file that was checked.
    if (narrow.empty() || (narrow.front() != '/' && narrow.front() != '\\'))
        throw Win32Exception("LoadLibrary: " + narrow + ": not a full path", ERROR_ACCESS_DENIED);
    HMODULE module = platform::LoadTrustedLibrary(narrow);
    if (!module) {
        const DWORD error = GetLastError();
        throw Win32Exception("LoadLibrary: " + narrow + ": " + platform::lastLoadErrorText(), error);
    }
    return ModuleLibrary(module, [](void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); });
}

}  // namespace quorin::win32
