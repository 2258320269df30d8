#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/strings.h"
#include "elf_file.h"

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

// ---------------------------------------------------------------------------------------------
// Loading libraries

namespace {

HMODULE loadLibrary(LPCWSTR name, HANDLE file, DWORD flags) {
    if (!name || !*name || file || (flags & ~LOAD_WITH_ALTERED_SEARCH_PATH)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = platform::toUtf8(name);
    if (path.find('/') != std::string::npos && ::access(path.c_str(), F_OK) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        SetLastError(path.find('/') != std::string::npos ? ERROR_BAD_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return h;
}

// The loader's own record of a handle, or null.
link_map* linkMapOf(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

// True when `address` lies in the module whose record is `map`.
bool definedIn(const void* address, const link_map* map) {
    Dl_info info{};
    link_map* owner = nullptr;
    if (!address || dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return false;
    return owner == map;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return loadLibrary(lpLibFileName, nullptr, 0); }

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
    return loadLibrary(lpLibFileName, hFile, dwFlags);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    const auto path = modulePath(hModule);
    link_map* map = path ? linkMapOf(hModule) : nullptr;
    if (!map) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    std::string name;
    if (IS_INTRESOURCE(lpProcName)) {
        const std::string suffix = "_" + std::to_string(reinterpret_cast<ULONG_PTR>(lpProcName));
        int found = 0;
        for (const auto& symbol : platform::detail::definedDynamicSymbols(*path)) {
            // Names with "__" in front belong to the tool chain (a sanitizer's shadow symbols).
            if (symbol.starts_with("__")) continue;
            if (symbol.size() > suffix.size() && symbol.compare(symbol.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                symbol != name) {
                name = symbol;
                ++found;
            }
        }
        if (found != 1) name.clear();  // no ordinal, or no single one
    } else {
        name = lpProcName;
    }
    void* address = name.empty() ? nullptr : dlsym(hModule, name.c_str());
    if (!definedIn(address, map)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(address);
}

// ---------------------------------------------------------------------------------------------
// Resources

namespace {

struct Resource {
    std::vector<BYTE> data;
};

std::mutex resourceMutex;
// Records per module file, kept for the process's life as resources are; a file that changed gets a
// new record and handed-out pointers to the old one stay valid.
std::map<std::string, std::vector<std::unique_ptr<Resource>>> resources;  // GUARDED_BY(resourceMutex)

}  // namespace

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD) {
    const auto path = fileName(hModule);
    if (!path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (lpType != RT_VERSION || lpName != MAKEINTRESOURCEW(VS_VERSION_INFO)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    const DWORD size = GetFileVersionInfoSizeA(path->c_str(), nullptr);
    if (size == 0) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    auto resource = std::make_unique<Resource>();
    resource->data.resize(size);
    if (!GetFileVersionInfoA(path->c_str(), 0, size, resource->data.data())) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard lock(resourceMutex);
    auto& records = resources[*path];
    if (records.empty() || records.back()->data != resource->data) records.push_back(std::move(resource));
    return records.back().get();
}

HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) SetLastError(ERROR_INVALID_HANDLE);
    return hResInfo;
}

DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
    if (!hResInfo) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(static_cast<Resource*>(hResInfo)->data.size());
}

LPVOID LockResource(HGLOBAL hResData) {
    return hResData ? static_cast<Resource*>(hResData)->data.data() : nullptr;
}
