/*
 * Builds small file trees in a temporary folder and lists the cases for a check that decides
 * whether a path can be trusted. Each case has a builder that receives a Layout, makes folders,
 * files and links with chosen modes and owners, and returns the path to judge. Next to it stand
 * the expected verdict and, for a refusal, part of the path to blame. A Layout owns its tree and
 * may move the process's working directory, which its destructor puts back before deleting the
 * tree.
 */
#include "trust_cases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace trusttest {

namespace fs = std::filesystem;

namespace {

// Throws when a setup step fails, so that a half-built tree can't pass for a verdict on the path.
void must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("cannot make " + what);
}

}  // namespace

// The payload is copied anew by each file() call, so a relative payload path would stop resolving
// once enter() has changed the directory. For a program, 0111 is added to the mode of every file
// made. mkdtemp writes the final name over the X's, hence the mutable string.
Layout::Layout(std::string payload, bool program) : payload_(std::move(payload)), execute_(program ? 0111 : 0) {
    std::string pattern = (fs::temp_directory_path() / "hx-trust-XXXXXX").string();
    must(::mkdtemp(pattern.data()) != nullptr, pattern);
    root_ = pattern;
    // Remembered for the destructor; if getcwd fails, cwd_ stays empty and no return is attempted.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) cwd_ = cwd;
}

// Steps out of the tree before removing it, since enter() may have left the process inside. The
// error code overload keeps a failed removal from throwing out of a destructor.
Layout::~Layout() {
    if (!cwd_.empty()) (void)::chdir(cwd_.c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::string Layout::folder(const std::string& relative, mode_t mode, uid_t owner) {
    const fs::path path = fs::path(root_) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // An existing folder is accepted, so a second call can change the mode or owner of one made
    // earlier.
    must(::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST, path);
    // mkdir's mode is cut by the umask: with 022, a wanted 0777 would come out as 0755. chmod sets
    // it exactly.
    must(::chmod(path.c_str(), mode) == 0, path);
    // Giving a file away takes root, so this is skipped when the owner is already the current
    // user. A group of -1 leaves the group unchanged.
    if (owner != ::geteuid()) must(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) == 0, path);
    return path;
}

std::string Layout::file(const std::string& relative, mode_t mode, uid_t owner) {
    const fs::path path = fs::path(root_) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    must(fs::copy_file(payload_, path, fs::copy_options::overwrite_existing, ec), path);
    // Set after the copy, which brings the payload's own permissions along. For a program 0644
    // becomes 0755.
    must(::chmod(path.c_str(), mode | execute_) == 0, path);
    if (owner != ::geteuid()) must(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) == 0, path);
    return path;
}

std::string Layout::link(const std::string& relative, const std::string& target, uid_t owner) {
    const fs::path path = fs::path(root_) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The target is stored as written, so a relative one is resolved from the folder that holds
    // the link. An existing name makes this fail.
    must(::symlink(target.c_str(), path.c_str()) == 0, path);
    // lchown changes the link itself; chown would follow it and give away the target.
    if (owner != ::geteuid()) must(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) == 0, path);
    return path;
}

// The working directory belongs to the whole process, so layouts that use this must not run side
// by side in threads.
void Layout::enter(const std::string& relative) { must(::chdir((fs::path(root_) / relative).c_str()) == 0, relative); }

// A row holds the name, whether it needs files of another user, the builder, whether the path
// should be trusted and, if not, a piece of the path at fault. The table is built on the first
// call, but builders run only when a caller invokes them with a Layout.
const std::vector<Case>& PathCases() {
    static const std::vector<Case> cases = {
        {"own folder", false, [](Layout& l) { return l.file("own/payload"); }, true, nullptr},
        {"world-writable parent", false,
         [](Layout& l) {
             l.folder("open", 0777);
             return l.file("open/payload");
         },
         false, "/open"},
        {"world-writable folder higher up", false,
         [](Layout& l) {
             // The inner folder is fine by itself, yet whoever can write to the outer one can
             // rename it and put another in its place, so the outer one is blamed.
             l.folder("open", 0777);
             l.folder("open/inner", 0755);
             return l.file("open/inner/payload");
         },
         false, "/open"},
        {"group-writable parent", false,
         [](Layout& l) {
             l.folder("group", 0775);
             return l.file("group/payload");
         },
         false, "/group"},
        {"file writable by others", false, [](Layout& l) { return l.file("own/payload", 0666); }, false, "/own/payload"},
        {"sticky shared folder, own file", false,
         [](Layout& l) {
             // The sticky bit (01000) lets users add entries but not rename or delete those of
             // others, so an own file here can't be swapped.
             l.folder("shared", 01777);
             return l.file("shared/payload");
         },
         true, nullptr},
        {"sticky shared folder, another user's file", true,
         [](Layout& l) {
             l.folder("shared", 01777);
             return l.file("shared/payload", 0644, kOtherUser);
         },
         false, "/shared/payload"},
        {"sticky shared folder, another user's link to an own file", true,
         [](Layout& l) {
             // The target is sound, but the link's owner can replace the link, so the link is
             // blamed and not the file.
             l.folder("shared", 01777);
             return l.link("shared/payload", l.file("own/payload"), kOtherUser);
         },
         false, "/shared/payload"},
        {"another user's file in an own folder", true, [](Layout& l) { return l.file("own/payload", 0644, kOtherUser); },
         false, "/own/payload"},
        {"link into another user's folder", true,
         [](Layout& l) {
             l.folder("theirs", 0755, kOtherUser);
             const std::string target = l.file("theirs/payload");
             return l.link("own/payload", target);
         },
         false, "/theirs"},
        {"link out of another user's folder", true,
         [](Layout& l) {
             const std::string target = l.file("own/payload");
             // Created as an own folder first and handed over after the link is in it. The link
             // keeps its own owner, which leaves the folder as the only thing at fault.
             l.folder("theirs", 0755);
             const std::string link = l.link("theirs/payload", target);
             l.folder("theirs", 0755, kOtherUser);
             return link;
         },
         false, "/theirs"},
        {"link into a world-writable folder", false,
         [](Layout& l) {
             l.folder("open", 0777);
             return l.link("own/payload", l.file("open/payload"));
         },
         false, "/open"},
        {"relative link to an own folder", false,
         [](Layout& l) {
             l.file("lib/payload");
             // Resolved from own/, where the link stands, not from the working directory.
             return l.link("own/payload", "../lib/payload");
         },
         true, nullptr},
        {"link to a folder, then a file in it", false,
         [](Layout& l) {
             l.file("lib/payload");
             l.link("own/lib", "../lib");
             return l.root() + "/own/lib/payload";
         },
         true, nullptr},
        {"relative path from an own folder", false,
         [](Layout& l) {
             l.file("own/payload");
             l.enter("own");
             return std::string("payload");
         },
         true, nullptr},
        {"relative path up into a world-writable folder", false,
         [](Layout& l) {
             l.folder("open", 0777);
             l.file("open/payload");
             l.folder("own", 0755);
             l.enter("own");
             return std::string("../open/payload");
         },
         false, "/open"},
        {"dot-dot out of a link goes to the link's target's parent", false,
         [](Layout& l) {
             l.folder("open", 0777);
             l.folder("open/inner", 0755);
             l.file("own/payload");
             l.link("own/up", "../open/inner");
             // Removing "up/.." as text would give own/payload, which exists and would pass. The
             // system follows the link first, so ".." leads from open/inner to open, the
             // world-writable folder.
             return l.root() + "/own/up/../payload";
         },
         false, "/open"},
        {"missing file", false,
         [](Layout& l) {
             l.folder("own", 0755);
             return l.root() + "/own/payload";
         },
         false, "/own/payload"},
        {"a folder where the file should be", false, [](Layout& l) { return l.folder("own/payload", 0755); }, false,
         "/own/payload"},
        {"a pipe where the file should be", false,
         [](Layout& l) {
             l.folder("own", 0755);
             const std::string path = l.root() + "/own/payload";
             // Opening a pipe for reading normally blocks until a writer appears, so a check that
             // opens before looking at the file type would hang on this case.
             must(::mkfifo(path.c_str(), 0644) == 0, path);
             return path;
         },
         false, "/own/payload"},
        {"a link loop", false,
         [](Layout& l) {
             // The two links point at each other. Either may be the one reported, so the expected
             // piece stops at "/own/".
             l.link("own/a", "payload");
             return l.link("own/payload", "a");
         },
         false, "/own/"},
    };
    return cases;
}

std::string TestName(const Case& c) {
    std::string name;
    // GoogleTest allows letters, digits and underscores in parameter names, so "own folder"
    // becomes "own_folder". Names that differ just in punctuation would collide. The cast is
    // needed because isalnum is undefined for negative char values.
    for (const char ch : std::string(c.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

std::string SkipReason(const Case& c) {
    // Only root can hand files to another user. An empty result means the case can run.
    if (c.otherUser && ::geteuid() != 0) return "needs root to make files of another user";
    return {};
}

}  // namespace trusttest
