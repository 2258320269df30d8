/*
 * Opens, reads and writes plain files and mailslots behind one kind of handle, using POSIX
 * descriptors underneath. CreateFileW passes mailslot names on and wraps everything else in a
 * FileObject that records which directions were asked for. ReadFile and WriteFile look the handle
 * up and branch on the object's type, mailslot first. Failures become Windows codes in the last
 * error.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>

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
    // Must come before the path is converted and opened, or a mailslot name would be treated as a
    // file name.
    if (platform::detail::IsMailslotName(path)) {
        if (access != GENERIC_WRITE || disposition != OPEN_EXISTING) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return platform::detail::OpenMailslotForWriting(path);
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
    // Looked up before open, since O_CREAT would make the file exist either way.
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) existed = ::access(narrow.c_str(), F_OK) == 0;
    // An unshared writer truncates only once it holds the lock, so a refused second writer
    // cannot empty the file under the first.
    const bool exclusive = write && shareMode == 0;
    const bool truncate = exclusive && (flags & O_TRUNC);
    if (truncate) flags &= ~O_TRUNC;
    // The mode counts only when the file is created: read and write for the owner, nothing for
    // others.
    const int fd = ::open(narrow.c_str(), flags, 0600);
    if (fd < 0) {
        switch (errno) {
            // With O_CREAT a missing file is no error, so ENOENT then points to a missing folder
            // on the way.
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
    // The lock belongs to this open file, so a second unshared writer is refused even within the
    // same process. LOCK_NB makes it fail at once instead of waiting.
    if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close, which may change it.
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
    // Set on success too: a valid handle with ERROR_ALREADY_EXISTS tells the caller that an
    // "always" form found the file there.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

namespace {

using platform::detail::FileObject;
using platform::detail::MailslotObject;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, OVERLAPPED* overlapped) {
    // Cleared first, so the early failures below report no bytes.
    if (bytesWritten) *bytesWritten = 0;
    if (overlapped || (!buffer && bytesToWrite > 0)) return fail(ERROR_INVALID_PARAMETER);
    auto object = platform::lookupHandle(file);
    if (auto slot = std::dynamic_pointer_cast<MailslotObject>(object)) {
        if (slot->reader()) return fail(ERROR_ACCESS_DENIED);
        // A monitor that stopped reading must not stall the writer.
        if (::send(slot->fd, buffer, bytesToWrite, MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(bytesToWrite))
            return fail(errno == EAGAIN || errno == ENOBUFS ? ERROR_NOT_READY : ERROR_BROKEN_PIPE);
        if (bytesWritten) *bytesWritten = bytesToWrite;
        return TRUE;
    }
    auto plain = std::dynamic_pointer_cast<FileObject>(object);
    if (!plain) return fail(ERROR_INVALID_HANDLE);
    if (!plain->writable) return fail(ERROR_ACCESS_DENIED);
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        // A write may take only part of the data. If 6 of 10 bytes go out, the next round starts
        // at offset 6 with 4 left.
        const ssize_t n = ::write(plain->fd, bytes + done, bytesToWrite - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Tells the caller how much went out before the failure; those bytes are not taken
            // back.
            if (bytesWritten) *bytesWritten = done;
            return fail(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten) *bytesWritten = done;
    return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, OVERLAPPED* overlapped) {
    if (bytesRead) *bytesRead = 0;
    if (overlapped || (!buffer && bytesToRead > 0)) return fail(ERROR_INVALID_PARAMETER);
    auto object = platform::lookupHandle(file);
    if (auto slot = std::dynamic_pointer_cast<MailslotObject>(object)) {
        if (!slot->reader()) return fail(ERROR_ACCESS_DENIED);
        // A zero timeout polls. Otherwise no flag is passed, and the socket's own settings decide
        // how long recv waits.
        const int wait = slot->readTimeout == 0 ? MSG_DONTWAIT : 0;
        ssize_t size = 0;
        // Peeking with MSG_TRUNC returns the full length of the next message without removing it,
        // even though no buffer is given.
        do size = ::recv(slot->fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | wait);
        while (size < 0 && errno == EINTR);
        if (size < 0) return fail(errno == EAGAIN ? ERROR_SEM_TIMEOUT : ERROR_READ_FAULT);
        // The message is still queued here. If 12 bytes are waiting and the caller allows 8, it
        // can retry with a larger buffer and lose nothing.
        if (static_cast<size_t>(size) > bytesToRead) return fail(ERROR_INSUFFICIENT_BUFFER);
        // This call removes the message. It does not wait, so if another reader took the message
        // after the peek, it fails instead of blocking.
        const ssize_t n = ::recv(slot->fd, buffer, bytesToRead, MSG_DONTWAIT);
        if (n < 0) return fail(ERROR_READ_FAULT);
        if (bytesRead) *bytesRead = static_cast<DWORD>(n);
        return TRUE;
    }
    auto plain = std::dynamic_pointer_cast<FileObject>(object);
    if (!plain) return fail(ERROR_INVALID_HANDLE);
    if (!plain->readable) return fail(ERROR_ACCESS_DENIED);
    ssize_t n = 0;
    // One successful read is enough, so fewer bytes than asked for may come back. At the end of
    // the file the call succeeds with a count of 0.
    do n = ::read(plain->fd, buffer, bytesToRead);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(ERROR_READ_FAULT);
    if (bytesRead) *bytesRead = static_cast<DWORD>(n);
    return TRUE;
}
