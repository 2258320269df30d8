#pragma once
// The one rule for what a process may load as code or keep as its own state: a file or folder that
// no other user can change. Every folder from the root down, along the path as given and along
// every link met on the way, is owned by root or this user and writable by no group or other user
// unless it is sticky (others may then add entries, but not replace ours); every link and the file
// itself are owned by root or this user, and the file is writable by no group or other user.
//
// The answer is an open descriptor of the very file that was checked: the caller reads or loads
// through it, so nothing can be swapped in between the check and the use.
//
// Threads: may be called from any thread.

#include <string>

namespace platform {

enum class TrustedKind {
    File,    // a regular file, opened for reading
    Folder,  // a folder, opened for reading its entries; the folder itself writable by no one else
};

enum class TrustFailure {
    None,
    NotFound,   // the path or a folder on the way does not exist
    Untrusted,  // another user could change it
    WrongKind,  // not a regular file (or not a folder)
    Invalid,    // an empty path, too many links, or the system refused to look
};

// An open, checked file or folder; closes its descriptor when destroyed.
class TrustedPath {
public:
    TrustedPath() = default;
    TrustedPath(TrustedPath&& other) noexcept;
    TrustedPath& operator=(TrustedPath&& other) noexcept;
    TrustedPath(const TrustedPath&) = delete;
    TrustedPath& operator=(const TrustedPath&) = delete;
    ~TrustedPath();

    explicit operator bool() const { return fd_ >= 0; }
    // Open with close-on-exec; -1 when refused.
    int fd() const { return fd_; }
    // Hands the descriptor to the caller, who closes it.
    int release();
    // The absolute path with every link resolved, as far as it was walked.
    const std::string& path() const { return path_; }
    TrustFailure failure() const { return failure_; }
    // Why it was refused, naming the file, folder or link at fault; empty when trusted.
    const std::string& refusal() const { return refusal_; }
    // Whether this user may run the opened file as a program.
    bool executable() const;

private:
    friend TrustedPath OpenTrustedPath(const std::string& path, TrustedKind kind);
    int fd_ = -1;
    std::string path_;
    TrustFailure failure_ = TrustFailure::None;
    std::string refusal_;
};

// Walks `path` from the root, link by link, and opens it when the rule above holds. A relative path
// is taken from the current folder, whose folders are checked as well.
TrustedPath OpenTrustedPath(const std::string& path, TrustedKind kind = TrustedKind::File);

}  // namespace platform
