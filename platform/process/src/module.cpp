#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/strings.h"

namespace {

std::string executablePath() {
    std::string buffer(PATH_MAX, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string absolutePath(const char* path) {
    if (char* resolved = realpath(path, nullptr)) {
        std::string result(resolved);
        std::free(resolved);
        return result;
    }
    return path;
}

void* mainProgram() {
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (self) dlclose(self);  // the main program is never unloaded; the handle stays valid
    return self;
}

// The path of a loader handle, or nothing when it is no module of this process. The handle is
// compared with what the loader gives for each loaded object, so a stale or made-up handle is never
// passed to the loader itself.
std::optional<std::string> modulePath(void* handle) {
    void* self = mainProgram();
    if (!handle || !self) return std::nullopt;
    if (handle == self) return executablePath();
    link_map* map = nullptr;
    if (dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) return std::nullopt;
    for (; map; map = map->l_next) {
        if (!map->l_name || !*map->l_name) continue;
        void* h = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
        if (!h) continue;
        dlclose(h);
        if (h == handle) return absolutePath(map->l_name);
    }
    return std::nullopt;
}

BOOL fail(DWORD error, HMODULE* out) {
    if (out) *out = nullptr;
    SetLastError(error);
    return FALSE;
}

// name: null for the executable, else a loaded module's name or path.
BOOL moduleHandle(DWORD flags, const char* name, const void* address, HMODULE* phModule) {
    if (!phModule) return fail(ERROR_INVALID_PARAMETER, phModule);
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))
        return fail(ERROR_INVALID_PARAMETER, phModule);
    std::string path;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info{};
        link_map* map = nullptr;
        if (!address || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || !map)
            return fail(ERROR_MOD_NOT_FOUND, phModule);
        if (map->l_name && *map->l_name) path = map->l_name;
        name = path.empty() ? nullptr : path.c_str();
    }
    int mode = RTLD_LAZY;
    if (name) mode |= RTLD_NOLOAD;  // only modules already loaded
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) mode |= RTLD_NODELETE;
    void* h = dlopen(name, mode);
    if (!h) return fail(ERROR_MOD_NOT_FOUND, phModule);
    if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) dlclose(h);
    *phModule = h;
    return TRUE;
}

template <typename Char>
DWORD copyPath(const std::basic_string<Char>& path, Char* buffer, DWORD size) {
    if (!buffer && size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < size) {
        std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(Char));
        return static_cast<DWORD>(path.size());
    }
    std::memcpy(buffer, path.data(), (size - 1) * sizeof(Char));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

std::optional<std::string> fileName(HMODULE module) {
    if (!module) {
        std::string exe = executablePath();
        if (exe.empty()) return std::nullopt;
        return exe;
    }
    return modulePath(module);
}

}  // namespace

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) return moduleHandle(dwFlags, nullptr, lpModuleName, phModule);
    if (!lpModuleName) return moduleHandle(dwFlags, nullptr, nullptr, phModule);
    const std::string name = platform::toUtf8(lpModuleName);
    return moduleHandle(dwFlags, name.c_str(), nullptr, phModule);
}

BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) return moduleHandle(dwFlags, nullptr, lpModuleName, phModule);
    return moduleHandle(dwFlags, lpModuleName, nullptr, phModule);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (!modulePath(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    const auto path = fileName(hModule);
    if (!path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copyPath(platform::toUtf16(std::string_view(*path)), lpFilename, nSize);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
    const auto path = fileName(hModule);
    if (!path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return copyPath(*path, lpFilename, nSize);
}
