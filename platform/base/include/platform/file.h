#pragma once
// Files as handles: the few CreateFileW forms the system uses. A file handle carries an open
// descriptor, which the file-mapping family maps.

#include "platform/handles.h"
#include "platform/types.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

// Opens or creates the file at `path` (UTF-16, '/' separated). `access` is GENERIC_READ and/or
// GENERIC_WRITE. A writer with share mode 0 holds an exclusive advisory lock (flock) on the file
// until its handle and the sections made from it are gone; a second such writer fails with
// ERROR_SHARING_VIOLATION and leaves the file as it was. Other share modes, the attributes and the
// template are accepted and not enforced. New files get mode 0600. Returns INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED or ERROR_INVALID_PARAMETER; an existing file opened by
// CREATE_ALWAYS or OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS as the last error.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
