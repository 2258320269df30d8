#pragma once
// Folders: the user's and the machine's known data folders, folder creation and file search.
// Paths are UTF-16; "\" and "/" both separate folders on the way in, paths handed out use "/". A
// leading long-path prefix "\\?\" is accepted and dropped.

#include "platform/hresult.h"
#include "platform/types.h"

// Known folders. LocalAppData is $XDG_DATA_HOME, else ~/.local/share; ProgramData the setting
// HX_PROGRAMDATA, else /var/lib. Only absolute settings count; a relative one is ignored.
using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;
extern const KNOWNFOLDERID FOLDERID_LocalAppData;
extern const KNOWNFOLDERID FOLDERID_ProgramData;

constexpr DWORD KF_FLAG_DEFAULT = 0;
constexpr DWORD KF_FLAG_CREATE = 0x00008000;

// The folder's path, without a trailing separator, in memory the caller frees with CoTaskMemFree
// (platform/com.h). The folder need not exist unless KF_FLAG_CREATE asks for it (made with mode
// 0700 and its missing parents). E_INVALIDARG for a null `path`, E_FAIL for an unknown folder id or
// a folder that cannot be found or made; `*path` is null on failure. `token` must be null.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

// Makes one folder (mode 0755, less the process's umask). ERROR_ALREADY_EXISTS when something of
// that name exists, ERROR_PATH_NOT_FOUND when its parent does not, ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME. Security attributes are accepted and ignored.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Attributes of a file or folder (FILE_ATTRIBUTE_DIRECTORY, _READONLY for a file the user may not
// write, else _NORMAL); INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND (no such entry),
// ERROR_PATH_NOT_FOUND (a folder on the way is missing or no folder), ERROR_ACCESS_DENIED,
// ERROR_INVALID_NAME (null, empty or not UTF-16).
DWORD GetFileAttributesW(LPCWSTR path);

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Searches one folder: the pattern's last part may hold "*" (any run of characters) and "?" (one
// character), matched case-sensitively against each entry's name; "." and ".." are never listed.
// Entries come in the byte order of their names. The first match fills `data`; none gives
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND, a missing folder ERROR_PATH_NOT_FOUND. Names
// longer than MAX_PATH - 1 characters are skipped. FindNextFileW fills the next match or fails with
// ERROR_NO_MORE_FILES; FindClose ends the search.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE search);
