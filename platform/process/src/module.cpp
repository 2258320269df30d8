#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/strings.h"
#include "platform/trust.h"
#include "elf_file.h"

namespace {

// Libraries this stand-in loaded, by handle, with their real paths and counts of unreleased loads.
struct LoadRecord {
    std::string path;
    unsigned count = 0;
};
std::mutex loadMutex;
// Made on first use, since modules load libraries from their static constructors; so it is destroyed
// after whatever loaded through it.
std::map<void*, LoadRecord>& loadTable() {  // GUARDED_BY(loadMutex)
    static std::map<void*, LoadRecord> table;
    return table;
}
thread_local std::string lastLoadError;
thread_local DWORD threadErrorMode = 0;

void countLoad(void* handle, const std::string& path) {
    std::lock_guard lock(loadMutex);
    LoadRecord& record = loadTable()[handle];
    if (record.count == 0) record.path = path;
    ++record.count;
}

void countMoreIfLoadedHere(void* handle) {
    std::lock_guard lock(loadMutex);
    if (auto it = loadTable().find(handle); it != loadTable().end()) ++it->second.count;
}

void countRelease(void* handle) {
    std::lock_guard lock(loadMutex);
    auto it = loadTable().find(handle);
    if (it != loadTable().end() && --it->second.count == 0) loadTable().erase(it);
}

std::string descriptorName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// "\" separates folders as "/" does.
std::string loaderPath(LPCWSTR name) {
    std::string path = platform::toUtf8(name);
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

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
    if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)
        dlclose(h);
    else
        countMoreIfLoadedHere(h);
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
    countRelease(hLibModule);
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

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

HMODULE failLoad(DWORD error, std::string text) {
    lastLoadError = std::move(text);
    SetLastError(error);
    return nullptr;
}

HMODULE loadLibrary(LPCWSTR name, HANDLE file, DWORD flags) {
    if (!name || !*name || file || (flags & ~(LOAD_WITH_ALTERED_SEARCH_PATH | kSearchFlags)) ||
        ((flags & LOAD_WITH_ALTERED_SEARCH_PATH) && (flags & kSearchFlags)))
        return failLoad(ERROR_INVALID_PARAMETER, "invalid library name or flags");
    const std::string path = loaderPath(name);
    const bool hasFolder = path.find('/') != std::string::npos;
    // Searching the library's own folder needs a full path, as on the system this stands in for.
    if ((flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) && path.front() != '/')
        return failLoad(ERROR_INVALID_PARAMETER, path + ": not a full path");
    if (hasFolder && ::access(path.c_str(), F_OK) != 0)
        return failLoad(ERROR_MOD_NOT_FOUND, path + ": " + std::strerror(errno));
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* text = dlerror();
        return failLoad(hasFolder ? ERROR_BAD_FORMAT : ERROR_MOD_NOT_FOUND, text ? text : path);
    }
    const auto real = modulePath(h);
    countLoad(h, real ? *real : path);
    return h;
}

DWORD trustError(platform::TrustFailure failure) {
    switch (failure) {
        case platform::TrustFailure::NotFound: return ERROR_MOD_NOT_FOUND;
        case platform::TrustFailure::Untrusted: return ERROR_ACCESS_DENIED;
        case platform::TrustFailure::WrongKind: return ERROR_BAD_FORMAT;
        default: return ERROR_INVALID_PARAMETER;
    }
}

// The loader's own record of a handle, or null.
link_map* linkMapOf(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    return map;
}

// A counted handle of a library already loaded from the file `st` describes, or null.
void* loadedFrom(const struct stat& st) {
    void* self = mainProgram();
    link_map* map = nullptr;
    if (!self || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
    for (; map; map = map->l_next) {
        struct stat other {};
        if (!map->l_name || !*map->l_name || ::stat(map->l_name, &other) != 0) continue;
        if (other.st_dev != st.st_dev || other.st_ino != st.st_ino) continue;
        // Only one already loaded: RTLD_NOLOAD never maps a file that was put there since.
        void* h = dlopen(map->l_name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (h && linkMapOf(h) == map) return h;
        if (h) dlclose(h);
    }
    return nullptr;
}

// Why a folder a library names to find its own dependencies could hold another user's code, or
// empty. A folder not there yet counts as the nearest one above it that is: only who may write
// that one can make it.
std::string untrustedFolder(std::string folder) {
    if (folder.empty() || folder.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return "the current folder cannot be read";
        folder = std::string(cwd) + "/" + folder;
    }
    for (;;) {
        const platform::TrustedPath checked = platform::OpenTrustedPath(folder, platform::TrustedKind::Folder);
        if (checked) return {};
        if (checked.failure() != platform::TrustFailure::NotFound) return checked.refusal();
        platform::trimTrailingSlashes(folder);
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos || folder == "/") return checked.refusal();
        folder.resize(slash == 0 ? 1 : slash);
    }
}

// The folders of search path texts, "$ORIGIN" read as `origin`; nothing, with `why` set, for a
// folder that cannot be checked.
std::optional<std::vector<std::string>> searchFolders(const std::vector<std::string>& texts,
                                                      const std::string& origin, std::string& why) {
    std::vector<std::string> folders;
    for (const std::string& text : texts) {
        for (size_t start = 0; start <= text.size();) {
            size_t end = text.find(':', start);
            if (end == std::string::npos) end = text.size();
            std::string folder = text.substr(start, end - start);
            start = end + 1;
            for (const char* token : {"${ORIGIN}", "$ORIGIN"})
                for (size_t at; (at = folder.find(token)) != std::string::npos;)
                    folder.replace(at, std::strlen(token), origin);
            if (folder.find('$') != std::string::npos) {
                why = "its search path \"" + folder + "\" cannot be checked";
                return std::nullopt;
            }
            folders.push_back(folder.empty() ? "." : folder);
        }
    }
    return folders;
}

// Libraries below this many links from the module are followed; a deeper chain is refused rather
// than left unchecked.
constexpr int kDependencyDepth = 16;

// A walk over a module and the libraries its search paths lead the loader to.
struct DependencyWalk {
    std::set<std::pair<dev_t, ino_t>> seen;

    // Why the library read through `path` (found in `origin`), or one it finds through the search
    // paths it and the libraries needing it name, could find another user's code; or empty.
    // `inherited`: the RPATH folders of the libraries that need it, which the loader also searches
    // for what it needs unless it has a RUNPATH. Libraries found elsewhere (the system's folders)
    // are the system's and pass as they are.
    std::string untrusted(const std::string& path, const std::string& origin, const std::vector<std::string>& inherited,
                          int depth) {
        const auto links = platform::detail::dynamicLinks(path);
        if (!links) return "its search paths cannot be read";
        std::string why;
        const auto own = searchFolders(links->searchPaths, origin, why);
        if (!own) return why;
        for (const std::string& folder : *own)
            if (const std::string refusal = untrustedFolder(folder); !refusal.empty())
                return "its search path \"" + folder + "\" is refused: " + refusal;
        std::vector<std::string> searched = *own;
        if (!links->hasRunpath) searched.insert(searched.end(), inherited.begin(), inherited.end());
        const std::vector<std::string>& passedOn = links->hasRunpath ? inherited : searched;
        for (const std::string& name : links->needed) {
            if (name.find('/') != std::string::npos) continue;  // not looked up in search paths
            // Every candidate, not only the first the loader would take: the folders' order is
            // then no part of the rule.
            for (const std::string& folder : searched) {
                const std::string candidate = folder + "/" + name;
                struct stat st {};
                if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
                if (depth + 1 >= kDependencyDepth) return "its dependency " + candidate + " lies too deep to be checked";
                if (const std::string refusal = untrusted(candidate, folder, passedOn, depth + 1); !refusal.empty())
                    return "its dependency " + candidate + ": " + refusal;
            }
        }
        return {};
    }
};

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

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName && *lpModuleName) {
        const std::string name = loaderPath(lpModuleName);
        const bool byPath = name.find('/') != std::string::npos;
        const std::string wanted = byPath ? absolutePath(name.c_str()) : name;
        std::lock_guard lock(loadMutex);
        for (const auto& [handle, record] : loadTable()) {
            const std::string& path = record.path;
            const std::string fileName = path.substr(path.rfind('/') + 1);
            if ((byPath ? path : fileName) == wanted) return static_cast<HMODULE>(handle);
        }
    }
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, lpModuleName, &module);
    return module;
}

BOOL SetThreadErrorMode(DWORD dwNewMode, LPDWORD lpOldMode) {
    if (dwNewMode & ~(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpOldMode) *lpOldMode = threadErrorMode;
    threadErrorMode = dwNewMode;
    return TRUE;
}

DWORD GetThreadErrorMode() { return threadErrorMode; }

namespace platform {

std::string lastLoadErrorText() { return lastLoadError; }

HMODULE LoadTrustedLibrary(const std::string& given) {
    std::string path = given;
    for (char& c : path)
        if (c == '\\') c = '/';
    return LoadTrustedLibrary(OpenTrustedPath(path));
}

HMODULE LoadTrustedLibrary(TrustedPath file) {
    if (!file) return failLoad(trustError(file.failure()), file.refusal());
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return failLoad(ERROR_BAD_FORMAT, file.path() + ": " + std::strerror(errno));
    if (void* loaded = loadedFrom(st)) {
        countLoad(loaded, file.path());
        return static_cast<HMODULE>(loaded);
    }
    const size_t slash = file.path().rfind('/');
    const std::string folder = slash == 0 ? "/" : file.path().substr(0, slash);
    // The libraries it finds through its own search paths load with it, and theirs with them: they
    // must be as safe.
    DependencyWalk walk;
    walk.seen.insert({st.st_dev, st.st_ino});
    if (const std::string refusal = walk.untrusted(descriptorName(file.fd()), folder, {}, 0); !refusal.empty())
        return failLoad(ERROR_ACCESS_DENIED, file.path() + ": " + refusal);
    // Loaded by its real path, so that "$ORIGIN" is its folder. Every folder of that path was
    // checked: only root or this user can put another file under the name, and a file that did
    // change since is not taken.
    struct stat named {};
    if (::stat(file.path().c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
        return failLoad(ERROR_ACCESS_DENIED, file.path() + " changed while it was checked");
    dlerror();
    void* h = dlopen(file.path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* text = dlerror();
        return failLoad(ERROR_BAD_FORMAT, file.path() + ": " + (text ? text : "not a loadable library"));
    }
    const link_map* map = linkMapOf(h);
    struct stat loaded {};
    if (!map || !map->l_name || ::stat(map->l_name, &loaded) != 0 || loaded.st_dev != st.st_dev ||
        loaded.st_ino != st.st_ino) {
        dlclose(h);
        return failLoad(ERROR_ACCESS_DENIED, file.path() + " changed while it was loaded");
    }
    countLoad(h, file.path());
    return h;
}

std::vector<LoadedLibrary> loadedLibraries() {
    std::lock_guard lock(loadMutex);
    std::vector<LoadedLibrary> result;
    for (const auto& [handle, record] : loadTable()) result.push_back({static_cast<HMODULE>(handle), record.path, record.count});
    return result;
}

}  // namespace platform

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

namespace platform {

bool moduleMapsRange(HMODULE module, const void* address, size_t size, bool code) {
    const link_map* map = modulePath(module) ? linkMapOf(module) : nullptr;
    if (!map || !address) return false;
    struct Search {
        const link_map* map;
        uintptr_t begin, end;
        bool code, found;
    } search{map, reinterpret_cast<uintptr_t>(address), reinterpret_cast<uintptr_t>(address) + size, code, false};
    if (search.end < search.begin) return false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            const char* name = info->dlpi_name ? info->dlpi_name : "";
            if (info->dlpi_addr != s.map->l_addr || std::strcmp(name, s.map->l_name ? s.map->l_name : "") != 0)
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_R)) continue;
                if (s.code && !(segment.p_flags & PF_X)) continue;
                const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (s.begin >= start && s.end <= start + segment.p_memsz) s.found = true;
            }
            return 1;
        },
        &search);
    return search.found;
}

size_t moduleSymbolSize(HMODULE module, const void* address) {
    const link_map* map = modulePath(module) ? linkMapOf(module) : nullptr;
    if (!map || !definedIn(address, map)) return 0;
    Dl_info info{};
    ElfW(Sym)* symbol = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 || !symbol) return 0;
    return info.dli_saddr == address ? symbol->st_size : 0;
}

}  // namespace platform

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

namespace {

std::string resourceTypeText(LPCWSTR type) {
    if (IS_INTRESOURCE(type)) return "#" + std::to_string(reinterpret_cast<ULONG_PTR>(type));
    return platform::toUtf8(type);
}

// The linked resources of a module file, read once per file.
struct LinkedResources {
    std::map<std::pair<std::string, DWORD>, std::unique_ptr<Resource>> entries;
};
std::map<std::string, std::unique_ptr<LinkedResources>> linked;  // GUARDED_BY(resourceMutex)

const LinkedResources& linkedResourcesLocked(const std::string& path) {
    auto& slot = linked[path];
    if (slot) return *slot;
    slot = std::make_unique<LinkedResources>();
    const std::string magic(platform::kResourceMagic, sizeof platform::kResourceMagic);
    const auto section = platform::detail::readElfSection(path, platform::kResourceSection, magic, magic.size());
    if (!section) return *slot;
    const char* p = section->data() + magic.size();
    const char* end = section->data() + section->size();
    constexpr size_t kHead = 16 + 4 + 4;
    while (size_t(end - p) >= kHead) {
        std::string type(p, strnlen(p, 16));
        uint32_t id = 0, size = 0;
        std::memcpy(&id, p + 16, 4);
        std::memcpy(&size, p + 20, 4);
        p += kHead;
        if (type.empty() || size > size_t(end - p)) break;  // the rest is padding or damaged
        auto resource = std::make_unique<Resource>();
        resource->data.assign(p, p + size);
        slot->entries.emplace(std::make_pair(type, DWORD(id)), std::move(resource));
        const size_t padded = (size_t(size) + 7) & ~size_t(7);
        if (padded > size_t(end - p)) break;
        p += padded;
    }
    return *slot;
}

}  // namespace

HRSRC FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD) {
    const auto path = fileName(hModule);
    if (!path) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (lpType != RT_VERSION) {
        if (!lpType || !lpName || !IS_INTRESOURCE(lpName)) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        const std::string type = resourceTypeText(lpType);
        const DWORD id = DWORD(reinterpret_cast<ULONG_PTR>(lpName));
        std::lock_guard lock(resourceMutex);
        const LinkedResources& all = linkedResourcesLocked(*path);
        if (auto it = all.entries.find({type, id}); it != all.entries.end()) return it->second.get();
        bool typeKnown = false;
        for (const auto& [key, value] : all.entries) typeKnown = typeKnown || key.first == type;
        SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (lpName != MAKEINTRESOURCEW(VS_VERSION_INFO)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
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

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) { return FindResourceExW(hModule, lpType, lpName, 0); }

int LoadStringW(HMODULE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HRSRC found = FindResourceExW(hInstance, RT_STRING, MAKEINTRESOURCEW(uID), 0);
    if (!found) {
        if (cchBufferMax > 0) lpBuffer[0] = 0;
        return 0;
    }
    const auto* text = reinterpret_cast<const WCHAR*>(static_cast<Resource*>(found)->data.data());
    const int length = int(static_cast<Resource*>(found)->data.size() / sizeof(WCHAR));
    if (cchBufferMax == 0) {
        *reinterpret_cast<const WCHAR**>(lpBuffer) = text;
        return length;
    }
    const int copied = std::min(length, cchBufferMax - 1);
    std::memcpy(lpBuffer, text, size_t(copied) * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return copied;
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
