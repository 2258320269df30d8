#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>
#include <string>

#include "file_internal.h"
#include "platform/errors.h"
#include "platform/strings.h"

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                   HANDLE) {
    const bool read = access & GENERIC_READ;
    const bool write = access & GENERIC_WRITE;
    if (!path || !*path || (!read && !write) || (access & ~(GENERIC_READ | GENERIC_WRITE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::optional<std::string> converted = platform::utf16ToUtf8(path);
    if (!converted) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const std::string& narrow = *converted;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
    switch (disposition) {
        case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: flags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            flags |= O_TRUNC;
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    // Whether the file was there decides the last error of the two "always" forms.
    bool existed = false;
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) existed = ::access(narrow.c_str(), F_OK) == 0;
    // An unshared writer truncates only once it holds the lock, so a refused second writer
    // cannot empty the file under the first.
    const bool exclusive = write && shareMode == 0;
    const bool truncate = exclusive && (flags & O_TRUNC);
    if (truncate) flags &= ~O_TRUNC;
    const int fd = ::open(narrow.c_str(), flags, 0600);
    if (fd < 0) {
        switch (errno) {
            case ENOENT: SetLastError(disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING
                                          ? ERROR_FILE_NOT_FOUND
                                          : ERROR_PATH_NOT_FOUND);
                break;
            case ENOTDIR: SetLastError(ERROR_PATH_NOT_FOUND); break;
            case EEXIST: SetLastError(ERROR_FILE_EXISTS); break;
            case EACCES:
            case EPERM:
            case EISDIR:
            case EROFS: SetLastError(ERROR_ACCESS_DENIED); break;
            case EMFILE:
            case ENFILE: SetLastError(ERROR_TOO_MANY_OPEN_FILES); break;
            case ENAMETOOLONG: SetLastError(ERROR_FILENAME_EXCED_RANGE); break;
            default: SetLastError(ERROR_GEN_FAILURE); break;
        }
        return INVALID_HANDLE_VALUE;
    }
    if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        SetLastError(errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ERROR_GEN_FAILURE);
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (truncate && ::ftruncate(fd, 0) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = platform::insertHandle(std::make_shared<platform::detail::FileObject>(fd, read, write));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}
