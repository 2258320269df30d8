/*
 * Decides whether a module file may be loaded by checking, in this order, the folder named in the
 * path, the file behind any links, and that file's real folder. The first check that fails ends
 * the work and supplies the error number and the reason.
 */
#include "ModuleFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/strings.h"

namespace {

ModuleFileCheck refuse(DWORD error, std::string reason) { return {false, error, std::move(reason)}; }

// Needs a path with a slash, which the full-path check and realpath ensure. "/opt/a.so" gives
// "/opt"; "/a.so" gives "/", not an empty name.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty when only its owner, this user or the administrator, can change `path`.
std::string unsafeBecause(const std::string& path, const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return path + " belongs to another user";
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by other users";
    return {};
}

ModuleFileCheck checkFolder(const std::string& folder) {
    struct stat st {};
    // stat follows links, so a linked folder is judged by its target.
    if (::stat(folder.c_str(), &st) != 0) return refuse(ERROR_PATH_NOT_FOUND, folder + ": " + std::strerror(errno));
    if (std::string why = unsafeBecause(folder, st); !why.empty()) return refuse(ERROR_ACCESS_DENIED, why);
    return {true, 0, {}};
}

}  // namespace

ModuleFileCheck CheckModuleFile(const std::u16string& widePath) {
    std::string path = platform::toUtf8(widePath);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty() || path.front() != '/') return refuse(ERROR_INVALID_PARAMETER, path + " is not a full path");

    // The folder that names the file, and the file and folder a link there leads to.
    if (ModuleFileCheck folder = checkFolder(folderOf(path)); !folder.allowed) return folder;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return refuse(ERROR_MOD_NOT_FOUND, path + ": " + std::strerror(errno));
    const std::string real(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return refuse(ERROR_MOD_NOT_FOUND, real + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(ERROR_BAD_FORMAT, real + " is not a file");
    if (std::string why = unsafeBecause(real, st); !why.empty()) return refuse(ERROR_ACCESS_DENIED, why);
    // Without a link the real folder is the one already checked.
    if (real != path)
        if (ModuleFileCheck folder = checkFolder(folderOf(real)); !folder.allowed) return folder;
    return {true, 0, {}};
}
