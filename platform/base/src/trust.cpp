/*
 * Opens a file or folder only if neither it nor the way to it can be changed by users other than
 * root and the current one. Walk resolves the path one name at a time, holding a descriptor for
 * each folder and looking up the next name relative to it, so a folder renamed meanwhile cannot
 * redirect the walk. Links are expanded by hand and their parts walked like the rest.
 * OpenTrustedPath moves the outcome into a TrustedPath, which owns the open descriptor or carries
 * the reason for the refusal.
 */
#include "platform/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The source is left with -1, so just one of the two objects closes the descriptor.
TrustedPath::TrustedPath(TrustedPath&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      failure_(other.failure_),
      refusal_(std::move(other.refusal_)) {}

TrustedPath& TrustedPath::operator=(TrustedPath&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        failure_ = other.failure_;
        refusal_ = std::move(other.refusal_);
    }
    return *this;
}

TrustedPath::~TrustedPath() {
    if (fd_ >= 0) ::close(fd_);
}

// From here on the caller must close the descriptor; executable() then returns false and the
// destructor does nothing.
int TrustedPath::release() { return std::exchange(fd_, -1); }

bool TrustedPath::executable() const {
    // The descriptor's name leads to the very file, with its own permissions.
    return fd_ >= 0 && ::access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), X_OK) == 0;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel counts them

// A folder walked so far: its descriptor (O_PATH) and its resolved path.
struct Step {
    int fd;
    std::string path;
};

// steps_ is a stack from the root to the current folder, and Walk owns its descriptors. The one
// run() returns is not among them, so it outlives the walk.
class Walk {
public:
    ~Walk() {
        for (const Step& step : steps_) ::close(step.fd);
    }

    // Returns false in all cases, so a check can record its reason and fail in one statement.
    bool refuse(TrustFailure failure, std::string why) {
        failure_ = failure;
        refusal_ = std::move(why);
        return false;
    }

    bool refuseErrno(const std::string& path) {
        // Copied first, since building the message may itself change errno.
        const int error = errno;
        return refuse(error == ENOENT || error == ENOTDIR ? TrustFailure::NotFound : TrustFailure::Invalid,
                      path + ": " + std::strerror(error));
    }

    // Owned by root or this user.
    bool owned(const struct stat& st, const std::string& path) {
        if (st.st_uid == 0 || st.st_uid == ::geteuid()) return true;
        return refuse(TrustFailure::Untrusted,
                      path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }

    // A folder on the way: a sticky one may be writable by others, who cannot replace our entries.
    bool folderOnTheWay(const struct stat& st, const std::string& path) {
        if (!S_ISDIR(st.st_mode)) return refuse(TrustFailure::NotFound, path + " is not a folder");
        if (!owned(st, path)) return false;
        // Mode 1777, usual for /tmp, passes; 0777 and 0775 do not. The owner was checked first
        // because a folder's owner can replace entries even when it is sticky.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return refuse(TrustFailure::Untrusted, path + " can be written by other users");
        return true;
    }

    // The file or folder itself: no one else may write it, sticky or not.
    bool target(const struct stat& st, const std::string& path, TrustedKind kind) {
        if (kind == TrustedKind::File && !S_ISREG(st.st_mode))
            return refuse(TrustFailure::WrongKind, path + " is not a regular file");
        if (kind == TrustedKind::Folder && !S_ISDIR(st.st_mode))
            return refuse(TrustFailure::WrongKind, path + " is not a folder");
        if (!owned(st, path)) return false;
        // A folder of mode 1777 is accepted on the way but refused here, since others could add
        // entries to it.
        if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse(TrustFailure::Untrusted, path + " can be written by other users");
        return true;
    }

    std::string child(const std::string& name) const {
        const std::string& parent = steps_.back().path;
        return parent == "/" ? "/" + name : parent + "/" + name;
    }

    // Also called in mid-walk for an absolute link, hence the closing of the folders held so far.
    // The root is pushed before it is checked, so the destructor closes it on failure too.
    bool startAtRoot() {
        for (const Step& step : steps_) ::close(step.fd);
        steps_.clear();
        const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return refuseErrno("/");
        steps_.push_back({fd, "/"});
        struct stat st {};
        if (::fstat(fd, &st) != 0) return refuseErrno("/");
        return folderOnTheWay(st, "/");
    }

    // Empty parts are dropped, so "/a//b/" gives a and b. With front set, the parts go ahead of
    // what is left, in order: "x/y" before c gives x, y, c.
    static void split(const std::string& text, std::deque<std::string>* out, bool front) {
        std::vector<std::string> parts;
        for (size_t start = 0; start <= text.size();) {
            size_t slash = text.find('/', start);
            if (slash == std::string::npos) slash = text.size();
            if (slash > start) parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        if (front)
            out->insert(out->begin(), parts.begin(), parts.end());
        else
            out->insert(out->end(), parts.begin(), parts.end());
    }

    int run(const std::string& given, TrustedKind kind) {
        if (given.empty()) {
            refuse(TrustFailure::Invalid, "an empty path");
            return -1;
        }
        std::deque<std::string> rest;
        // The current folder's parts go in front, so a relative path has its whole way from the
        // root checked as well.
        if (given.front() != '/') {
            char cwd[PATH_MAX];
            if (!::getcwd(cwd, sizeof cwd)) {
                refuseErrno("the current folder");
                return -1;
            }
            split(cwd, &rest, false);
        }
        split(given, &rest, false);
        if (!startAtRoot()) return -1;
        int links = 0;
        while (!rest.empty()) {
            const std::string name = std::move(rest.front());
            rest.pop_front();
            if (name == ".") continue;
            if (name == "..") {
                // The root is never popped, so ".." there stays put. Links are already resolved in
                // steps_: if /a/l points to /x/y, then /a/l/.. is /x, not /a.
                if (steps_.size() > 1) {
                    ::close(steps_.back().fd);
                    steps_.pop_back();
                }
                continue;
            }
            const std::string path = child(name);
            const int parent = steps_.back().fd;
            struct stat st {};
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                refuseErrno(path);
                return -1;
            }
            if (S_ISLNK(st.st_mode)) {
                // The link is read once, here, and walked on from what it said.
                if (!owned(st, path)) return -1;
                // The count covers the whole walk and is not reset by a restart at the root, so
                // links that form a loop end here: 40 are followed, the 41st is refused.
                if (++links > kMaxLinks) {
                    refuse(TrustFailure::Invalid, path + ": too many links");
                    return -1;
                }
                std::string text(PATH_MAX, '\0');
                const ssize_t n = ::readlinkat(parent, name.c_str(), text.data(), text.size());
                if (n < 0) {
                    refuseErrno(path);
                    return -1;
                }
                text.resize(static_cast<size_t>(n));
                if (text.empty()) {
                    refuse(TrustFailure::NotFound, path + " is an empty link");
                    return -1;
                }
                split(text, &rest, true);
                // A relative link goes on from the folder that holds it, which is still on top of
                // steps_; an absolute one starts over, and its folders are checked from the root
                // down.
                if (text.front() == '/' && !startAtRoot()) return -1;
                continue;
            }
            if (rest.empty()) return open(parent, name, path, kind);
            // O_PATH needs no read permission on the folder, only search permission to go through
            // it. O_NOFOLLOW with O_DIRECTORY makes the open fail if a link has taken the folder's
            // place since fstatat.
            const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                refuseErrno(path);
                return -1;
            }
            // Pushed before the checks below, so the destructor closes it if they fail.
            steps_.push_back({fd, path});
            // What was opened is what counts: the name may have changed since it was looked at.
            if (::fstat(fd, &st) != 0) {
                refuseErrno(path);
                return -1;
            }
            if (!folderOnTheWay(st, path)) return -1;
        }
        // The path ends in a folder already walked ("/", "." or "..").
        return open(steps_.back().fd, ".", steps_.back().path, kind);
    }

    int open(int parent, const std::string& name, const std::string& path, TrustedKind kind) {
        // Set before anything can fail, so a refused target is still named in the result.
        resolved_ = path;
        // Non-blocking, so that a pipe planted in the file's place cannot stall the open.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (name == "." ? 0 : O_NOFOLLOW) |
                          (kind == TrustedKind::Folder ? O_DIRECTORY : 0);
        const int fd = ::openat(parent, name.c_str(), flags);
        if (fd < 0) {
            // ELOOP means that the name became a link after fstatat saw something else; ENOTDIR
            // comes from O_DIRECTORY on something that is not a folder.
            if (errno == ENOTDIR || errno == ELOOP) {
                refuse(TrustFailure::WrongKind, path + (kind == TrustedKind::Folder ? " is not a folder" : " changed while it was checked"));
                return -1;
            }
            refuseErrno(path);
            return -1;
        }
        struct stat st {};
        // The checks run on the open descriptor, so they describe the very object the caller gets.
        // Only then is O_NONBLOCK removed, giving the caller ordinary blocking reads.
        if (::fstat(fd, &st) != 0 || !target(st, path, kind) ||
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            // target() has already recorded its own reason; None here means a system call failed,
            // and errno must be read before close can change it.
            if (failure_ == TrustFailure::None) refuseErrno(path);
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // If the walk stopped before opening its target, this is the last folder reached, or empty if
    // there was none.
    std::string resolved() const { return resolved_.empty() && !steps_.empty() ? steps_.back().path : resolved_; }

    TrustFailure failure_ = TrustFailure::None;
    std::string refusal_;

private:
    std::vector<Step> steps_;
    std::string resolved_;
};

}  // namespace

// On refusal fd_ is -1, and failure_ and refusal_ say why; on success they stay None and empty.
TrustedPath OpenTrustedPath(const std::string& path, TrustedKind kind) {
    Walk walk;
    TrustedPath result;
    result.fd_ = walk.run(path, kind);
    result.path_ = walk.resolved();
    result.failure_ = walk.failure_;
    result.refusal_ = std::move(walk.refusal_);
    return result;
}

}  // namespace platform
