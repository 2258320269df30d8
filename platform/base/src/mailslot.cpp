/*
 * Builds mailslots on Unix datagram sockets: the name after the prefix becomes a socket path under
 * the runtime folder, which the creator binds and writers connect to. Both sides pass the name
 * through nameParts and socketPath, so they arrive at the same file. A reader's object keeps that
 * path and unlinks it when destroyed; a writer's path is empty, which is how the two ends are told
 * apart. Failures return INVALID_HANDLE_VALUE.
 */
#include "platform/mailslot.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_internal.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/shm.h"
#include "platform/strings.h"

namespace platform::detail {
namespace {

// Must stay in lower case, since IsMailslotName folds only the caller's text before comparing.
constexpr std::u16string_view kPrefix = u"\\\\.\\mailslot\\";

// The parts of a mailslot name after its prefix, or nothing (ERROR_INVALID_NAME) for a bad name.
std::optional<std::vector<std::string>> nameParts(LPCWSTR name) {
    if (!name || !IsMailslotName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    // A name that does not convert leaves the parts empty and so ends in the same
    // ERROR_INVALID_NAME as a bad part.
    const std::optional<std::string> rest = utf16ToUtf8(std::u16string_view(name).substr(kPrefix.size()));
    std::vector<std::string> parts;
    if (rest) {
        size_t start = 0;
        // The piece after the last backslash is pushed too: "a\b" gives "a" and "b", and a
        // trailing backslash gives an empty last part.
        while (true) {
            const size_t end = rest->find('\\', start);
            parts.push_back(rest->substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) parts.clear();
    }
    if (parts.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    return parts;
}

// The socket path of a mailslot; with `makeFolders` its folders are made by the runtime folder's rule.
std::optional<std::string> socketPath(const std::vector<std::string>& parts, bool makeFolders) {
    std::string folders = "mailslot";
    // The last part is left out, as it names the socket itself: "a\b" becomes the folder
    // mailslot/a with the socket b in it.
    for (size_t i = 0; i + 1 < parts.size(); ++i) folders += "/" + parts[i];
    std::string path;
    // A writer only computes the path and makes nothing, so a folder that does not exist shows up
    // later as a failed connect.
    if (makeFolders)
        path = RuntimeFolder(folders).path();
    else if (const std::string runtime = RuntimeFolderPath(); !runtime.empty())
        path = runtime + "/" + folders;
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return std::nullopt;
    }
    path += "/" + parts.back();
    // The terminating null must fit as well, so a path exactly as long as sun_path is refused.
    // addressOf copies size + 1 bytes and depends on this.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    return path;
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int datagramSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool connectTo(int fd, const std::string& path) {
    const sockaddr_un address = addressOf(path);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// Runs when the last reference goes, which can be after CloseHandle if another thread still holds
// the object from a lookup.
MailslotObject::~MailslotObject() {
    if (reader()) ::unlink(path.c_str());
    ::close(fd);
}

// The name must not be null. Case is folded for ASCII letters only, and the bare prefix with
// nothing after it passes.
bool IsMailslotName(LPCWSTR name) {
    const std::u16string_view text(name);
    if (text.size() < kPrefix.size()) return false;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

HANDLE OpenMailslotForWriting(LPCWSTR name) {
    const auto parts = nameParts(name);
    if (!parts) return INVALID_HANDLE_VALUE;
    const auto path = socketPath(*parts, false);
    if (!path) return INVALID_HANDLE_VALUE;
    const int fd = datagramSocket();
    if (fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    // Connecting fails both when there is no socket file and when its reader has died; writers see
    // ERROR_FILE_NOT_FOUND for either.
    if (!connectTo(fd, *path)) {
        ::close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return insertHandle(std::make_shared<MailslotObject>(fd, std::string(), 0));
}

}  // namespace platform::detail

using platform::detail::MailslotObject;

// The second argument and the security attributes are ignored. Only no waiting and waiting forever
// are accepted as timeouts.
HANDLE CreateMailslotW(LPCWSTR name, DWORD, DWORD readTimeout, LPSECURITY_ATTRIBUTES) {
    if (readTimeout != 0 && readTimeout != MAILSLOT_WAIT_FOREVER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const auto parts = platform::detail::nameParts(name);
    if (!parts) return INVALID_HANDLE_VALUE;
    const auto path = platform::detail::socketPath(*parts, true);
    if (!path) return INVALID_HANDLE_VALUE;

    // A socket that still answers belongs to a live reader; one that does not is a dead reader's.
    const int probe = platform::detail::datagramSocket();
    const bool live = probe >= 0 && platform::detail::connectTo(probe, *path);
    if (probe >= 0) ::close(probe);
    if (live) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // lstat looks at a link itself and not at its target, so a link in this place counts as
    // something other than a socket and is refused. A leftover socket file has to go, because bind
    // fails on a path that exists.
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        ::unlink(path->c_str());
    }
    const int fd = platform::detail::datagramSocket();
    if (fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    const sockaddr_un address = platform::detail::addressOf(*path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close, which may change errno. EADDRINUSE is still possible here when
        // another creator binds the path after the checks above.
        const int error = errno;
        ::close(fd);
        SetLastError(error == EADDRINUSE ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return platform::insertHandle(std::make_shared<MailslotObject>(fd, *path, readTimeout));
}
