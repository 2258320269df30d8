// The runtime folder: where it is, and the one rule for every folder of it a process writes to.

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/shm.h"
#include "platform/strings.h"
#include "platform/trust.h"

namespace platform {

namespace {

// One folder of the runtime tree, open at `fd`, held to the rule; `made` when this call made it.
bool FolderKept(int fd, const std::string& path, bool made, gid_t group, std::string* why) {
    struct stat st {};
    // Asks the open descriptor, not the path, so that all the answers concern the folder actually
    // opened even if its name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    // Only a folder made by this call is adjusted; one that was already there is judged as it
    // stands. A group of -1 means that no service group is set.
    if (made && group != static_cast<gid_t>(-1)) {
        // Given to the group before it may look in: until then the folder is 0700.
        if (::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
            *why = "cannot give " + path + " to group " + std::to_string(group) + ": " + std::strerror(errno);
            return false;
        }
        // The second fstat is needed because the checks below must see the new group and mode, not
        // those read before the change.
        if (::fchmod(fd, 0750) != 0 || ::fstat(fd, &st) != 0) {
            *why = path + ": " + std::strerror(errno);
            return false;
        }
    }
    const unsigned mode = st.st_mode & 07777;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", mode & 0777);
    if (st.st_uid != ::geteuid()) {
        *why = path + " belongs to uid " + std::to_string(st.st_uid) + ", not this user (uid " +
               std::to_string(::geteuid()) + ")";
        return false;
    }
    // Write access is refused even to the service group, so 0770 fails whatever the group is.
    if (mode & (S_IWGRP | S_IWOTH)) {
        *why = path + " can be written by other users (mode " + octal + ")";
        return false;
    }
    if (mode & S_IRWXO) {
        *why = path + " is open to other users (mode " + octal + ")";
        return false;
    }
    // One group bit is enough to require the match: 0700 passes with any group, 0750 only when the
    // folder's group is the service group.
    if ((mode & S_IRWXG) && (group == static_cast<gid_t>(-1) || st.st_gid != group)) {
        *why = path + " is open to group " + std::to_string(st.st_gid) + " (mode " + octal +
               "), which HX_SERVICE_GROUP does not name";
        return false;
    }
    return true;
}

// `name` in the folder `parent`, made with mode 0700 when missing, opened without following a link.
int OpenChild(int parent, const std::string& name, const std::string& path, bool* made, std::string* why) {
    *made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    // Something already there is no failure yet; the open below and FolderKept decide whether it
    // will do.
    if (!*made && errno != EEXIST) {
        *why = "cannot make " + path + ": " + std::strerror(errno);
        return -1;
    }
    // Opened relative to the parent's descriptor, so renaming a folder higher up cannot lead this
    // step elsewhere. A plain file in the way fails with ENOTDIR.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *why = path + (errno == ENOTDIR || errno == ELOOP ? " is not a folder" : ": " + std::string(std::strerror(errno)));
    return fd;
}

}  // namespace

// HX_RUNTIME_DIR comes first, then XDG_RUNTIME_DIR, then the temporary folder. A relative
// HX_RUNTIME_DIR gives an empty path instead of the next choice, while a relative XDG_RUNTIME_DIR
// is passed over.
std::string RuntimeFolderPath() {
    std::string path;
    if (const char* own = std::getenv("HX_RUNTIME_DIR"); own && *own) {
        if (own[0] != '/') return {};
        path = own;
    } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
        path = std::string(xdg) + "/hxstack";
    } else {
        std::error_code ec;
        std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        // The user id in the name keeps users apart in a temporary folder they share.
        path = (temp / ("hxstack-" + std::to_string(::geteuid()))).string();
    }
    trimTrailingSlashes(path);
    return path;
}

// An unset or empty variable succeeds with -1, no group. A name that cannot be resolved fails, and
// OpenRuntimeFolder then opens nothing.
bool ServiceGroup(gid_t* gid, std::string* why) {
    *gid = static_cast<gid_t>(-1);
    const char* name = std::getenv("HX_SERVICE_GROUP");
    if (!name || !*name) return true;
    // Holds the strings that the group entry points to, so it has to live as long as the entry is
    // used.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        *why = "HX_SERVICE_GROUP=\"" + std::string(name) + "\" names no group";
        return false;
    }
    *gid = found->gr_gid;
    return true;
}

// Returns an open descriptor that the caller must close, or -1 with the reason in `why`.
int OpenRuntimeFolder(const std::string& sub, std::string* why) {
    gid_t group = static_cast<gid_t>(-1);
    if (!ServiceGroup(&group, why)) return -1;
    std::string path = RuntimeFolderPath();
    if (path.empty()) {
        *why = "HX_RUNTIME_DIR=\"" + std::string(std::getenv("HX_RUNTIME_DIR")) + "\" is not an absolute path";
        return -1;
    }
    // Made first, then walked as given and as resolved: a link planted in its place, or any
    // folder on the way that another user could change, refuses it.
    const bool made = ::mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        *why = "cannot make the runtime folder " + path + ": " + std::strerror(errno);
        return -1;
    }
    TrustedPath runtime = OpenTrustedPath(path, TrustedKind::Folder);
    if (!runtime) {
        *why = "the runtime folder is refused: " + runtime.refusal();
        return -1;
    }
    // This function owns the descriptor from here on, so each way out either closes it or returns
    // it.
    int fd = runtime.release();
    if (!FolderKept(fd, path, made, group, why)) {
        ::close(fd);
        return -1;
    }
    // Walks one level at a time: for "a/b", a is opened and checked before b is looked up in it.
    // An empty `sub` skips the loop and returns the runtime folder itself. A doubled slash gives
    // an empty name and is refused, but a single trailing slash just ends the loop.
    for (size_t start = 0; start < sub.size();) {
        size_t end = sub.find('/', start);
        if (end == std::string::npos) end = sub.size();
        const std::string name = sub.substr(start, end - start);
        start = end + 1;
        path += "/" + name;
        if (name.empty() || name == "." || name == "..") {
            *why = path + " is no folder name";
            ::close(fd);
            return -1;
        }
        bool madeChild = false;
        const int child = OpenChild(fd, name, path, &madeChild, why);
        ::close(fd);
        fd = child;
        if (fd < 0 || !FolderKept(fd, path, madeChild, group, why)) {
            // When OpenChild failed there is nothing to close, and `why` is already filled in.
            if (fd >= 0) ::close(fd);
            return -1;
        }
    }
    return fd;
}

void RuntimeFolderHandle::Closer::operator()(const int* fd) const {
    ::close(*fd);
    // The number is read for the close first, since this frees the int that holds it.
    delete fd;
}

RuntimeFolderHandle RuntimeFolder(const std::string& sub) {
    std::string why;
    const int fd = OpenRuntimeFolder(sub, &why);
    if (fd < 0) {
        // Never destroyed: a refusal may be met while the process exits.
        static auto* mutex = new std::mutex;
        static auto* said = new std::set<std::string>;  // GUARDED_BY(*mutex)
        std::lock_guard lock(*mutex);
        // insert reports whether the text is new, so each distinct reason is printed once per
        // process, however often the folder is asked for.
        if (said->insert(why).second) std::fprintf(stderr, "runtime folder: %s\n", why.c_str());
        return {};
    }
    // Building the path can throw, and until the handle takes the descriptor nothing else would
    // close it.
    try {
        const std::string path = RuntimeFolderPath();
        return {fd, sub.empty() ? path : path + "/" + sub};
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace platform
