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
// A path of the form "\\.\mailslot\<name>" opens a writer's end of that mailslot
// (platform/mailslot.h): GENERIC_WRITE and OPEN_EXISTING only, ERROR_FILE_NOT_FOUND when no one
// reads it.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Synchronous reads and writes; `overlapped` must be null (ERROR_INVALID_PARAMETER otherwise). On a
// file they move bytes at the descriptor's position. On a mailslot a write sends the whole buffer as
// one message without waiting (ERROR_NOT_READY when the reader's queue is full, ERROR_BROKEN_PIPE
// when the reader is gone), and a read takes one whole message (ERROR_INSUFFICIENT_BUFFER, the
// message kept, when it does not fit; ERROR_SEM_TIMEOUT when none arrived in the read time-out).
// ERROR_INVALID_HANDLE for other handles, ERROR_ACCESS_DENIED for the wrong direction.
struct OVERLAPPED;
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED* overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped);
