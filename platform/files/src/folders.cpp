/*
 * Carries out Windows-style folder calls with POSIX ones. Incoming UTF-16 paths go through one
 * conversion to UTF-8 with forward slashes, and errno values become last-error codes, while the
 * known-folder call reports by HRESULT. A search reads and sorts its whole folder when it is
 * opened and keeps the matching names in an object behind the handle. Later calls only step
 * through that list and look up each entry's state as it is handed out, so entries created after
 * the opening do not appear.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/strings.h"

const KNOWNFOLDERID FOLDERID_LocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
const KNOWNFOLDERID FOLDERID_ProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

namespace {

// A path with "/" separators, or nothing for text that is not valid UTF-16. The long-path prefix
// "\\?\" only lifts a length limit that paths here do not have, so it is dropped.
std::optional<std::string> narrowPath(LPCWSTR path) {
    if (!path) return std::nullopt;
    std::optional<std::string> narrow = platform::utf16ToUtf8(path);
    // The prefix has to go before the separators are changed; afterwards it would read "//?/" and
    // no longer match.
    if (narrow && narrow->starts_with("\\\\?\\")) narrow->erase(0, 4);
    if (narrow) std::replace(narrow->begin(), narrow->end(), '\\', '/');
    return narrow;
}

// Unset, empty and relative values all come back as an empty string, so callers need one test to
// fall back to their default.
std::string absoluteSetting(const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? value : "";
}

// An empty result means an unknown id, or a LocalAppData lookup with neither setting usable;
// SHGetKnownFolderPath turns it into E_FAIL.
std::string knownFolder(REFKNOWNFOLDERID id) {
    if (id == FOLDERID_LocalAppData) {
        if (std::string data = absoluteSetting("XDG_DATA_HOME"); !data.empty()) return data;
        const std::string home = absoluteSetting("HOME");
        return home.empty() ? "" : home + "/.local/share";
    }
    if (id == FOLDERID_ProgramData) {
        const std::string data = absoluteSetting("HX_PROGRAMDATA");
        return data.empty() ? "/var/lib" : data;
    }
    return "";
}

bool makeFolders(const std::string& path) {
    // Starting at index 1 skips the root slash. For "/a/b" the first round makes "/a"; the next
    // finds no slash, so substr yields the whole path, "/a/b" is made and the loop ends.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    // EEXIST was let through above, and the existing entry may be a plain file, so the final path
    // is checked to be a folder.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Time 0 of the Unix clock gives 116444736000000000. A negative tv_sec wraps in the cast and wraps
// back in the addition, so times between 1601 and 1970 also convert.
FILETIME fileTime(const timespec& t) {
    // 100 ns intervals since 1601-01-01.
    const uint64_t ticks = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull + t.tv_nsec / 100;
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

class Search final : public platform::HandleObject {
public:
    std::string folder;
    std::vector<std::u16string> names;  // the matches, in order
    size_t next = 0;
};

// Fills `data` with the next match of `search` that can still be looked at; false when none is left.
bool fillNext(Search& search, LPWIN32_FIND_DATAW data) {
    while (search.next < search.names.size()) {
        // The position moves on before the lookup, so an entry that cannot be read is passed over
        // once and not tried again.
        const std::u16string& name = search.names[search.next++];
        struct stat st {};
        // stat follows symbolic links: a link reports its target's data, and one without a target
        // is skipped.
        if (::stat((search.folder + "/" + platform::toUtf8(name)).c_str(), &st) != 0) continue;  // gone meanwhile
        *data = {};
        data->dwFileAttributes = S_ISDIR(st.st_mode)      ? FILE_ATTRIBUTE_DIRECTORY
                                 : (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL
                                                          : FILE_ATTRIBUTE_READONLY;
        data->ftCreationTime = fileTime(st.st_ctim);
        data->ftLastAccessTime = fileTime(st.st_atim);
        data->ftLastWriteTime = fileTime(st.st_mtim);
        const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
        // The size is split into 32-bit halves: 5368709120 bytes give a high part of 1 and a low
        // part of 1073741824.
        data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
        data->nFileSizeLow = static_cast<DWORD>(size);
        // No terminator is copied; it comes from clearing the record above, and FindFirstFileW
        // keeps only names that leave room for it.
        std::copy(name.begin(), name.end(), data->cFileName);
        return true;
    }
    return false;
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path) {
    if (!path) return E_INVALIDARG;
    *path = nullptr;
    if (token || (flags & ~KF_FLAG_CREATE)) return E_INVALIDARG;
    std::string folder = knownFolder(id);
    platform::trimTrailingSlashes(folder);
    if (folder.empty()) return E_FAIL;
    if ((flags & KF_FLAG_CREATE) && !makeFolders(folder)) return E_FAIL;
    const std::u16string wide = platform::toUtf16(folder);
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((wide.size() + 1) * sizeof(WCHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = u'\0';
    *path = out;
    return S_OK;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    const std::optional<std::string> narrow = narrowPath(path);
    if (!narrow || narrow->empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    if (::mkdir(narrow->c_str(), 0755) == 0) return TRUE;
    switch (errno) {
        case EEXIST: SetLastError(ERROR_ALREADY_EXISTS); break;
        case ENOENT:
        case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
        case ENAMETOOLONG: SetLastError(ERROR_FILENAME_EXCED_RANGE); break;
        default: SetLastError(ERROR_ACCESS_DENIED); break;
    }
    return FALSE;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    const std::optional<std::string> narrow = narrowPath(pattern);
    if (!narrow || narrow->empty() || !data) {
        SetLastError(!data ? ERROR_INVALID_PARAMETER : ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const size_t slash = narrow->rfind('/');
    auto search = std::make_shared<Search>();
    // "*.so" searches ".", "/x*" searches "/", and "/a/b*" searches "/a". The root needs its own
    // case because cutting at slash 0 would leave an empty name.
    search->folder = slash == std::string::npos ? "." : slash == 0 ? "/" : narrow->substr(0, slash);
    const std::string glob = slash == std::string::npos ? *narrow : narrow->substr(slash + 1);
    DIR* dir = ::opendir(search->folder.c_str());
    if (!dir) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> matches;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Without FNM_PERIOD a leading dot is an ordinary character, so "*" also matches hidden
        // names.
        if (::fnmatch(glob.c_str(), name.c_str(), FNM_NOESCAPE) == 0) matches.push_back(name);
    }
    ::closedir(dir);
    // Sorting happens on the UTF-8 bytes, before conversion, because UTF-16 units order
    // differently: U+1F600 starts with the unit D83D and would come before U+FF5E.
    std::sort(matches.begin(), matches.end());
    for (const std::string& name : matches) {
        std::u16string wide = platform::toUtf16(name);
        if (wide.size() < MAX_PATH) search->names.push_back(std::move(wide));
    }
    // Also fails when there were matches but none of them can be looked up any more.
    if (!fillNext(*search, data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return platform::insertHandle(std::move(search));
}

BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
    auto object = platform::lookupHandleAs<Search>(search);
    if (!object) return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!fillNext(*object, data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL FindClose(HANDLE search) {
    // Checks the handle's kind first, so a handle to some other object is not closed through this
    // call.
    if (!platform::lookupHandleAs<Search>(search)) return FALSE;
    return CloseHandle(search);
}

DWORD GetFileAttributesW(LPCWSTR path) {
    const std::optional<std::string> narrow = narrowPath(path);
    if (!narrow || narrow->empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st {};
    if (::stat(narrow->c_str(), &st) != 0) {
        switch (errno) {
            // ENOENT does not say which part is missing, so the parent is looked up. With only
            // "/d" present, "/d/none" gives ERROR_FILE_NOT_FOUND and "/d/no/none" gives
            // ERROR_PATH_NOT_FOUND.
            case ENOENT: {
                const size_t slash = narrow->find_last_of('/');
                const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : narrow->substr(0, slash);
                struct stat folder {};
                SetLastError(::stat(parent.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                                          : ERROR_PATH_NOT_FOUND);
                break;
            }
            case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
            case ENAMETOOLONG: SetLastError(ERROR_FILENAME_EXCED_RANGE); break;
            default: SetLastError(ERROR_ACCESS_DENIED); break;
        }
        return INVALID_FILE_ATTRIBUTES;
    }
    // Folders return before the write check, so a folder the user may not write is still reported
    // as just a folder.
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return ::access(narrow->c_str(), W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}
