// The runtime folder's one rule, as every writer of the runtime folder meets it.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/shm.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a new root_ with a runtime folder run_ that is named in the setting but not yet
// made, so a test can let the platform code make it or arrange a bad one first.
class RuntimeFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "hx_runtime_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        run_ = root_ + "/run";
        ::setenv("HX_RUNTIME_DIR", run_.c_str(), 1);
        ::unsetenv("HX_SERVICE_GROUP");
        // The setting takes a group by name, so the name of the process's own group is looked up;
        // it is the one group an ordinary user can count on for new folders.
        const group* own = ::getgrgid(::getegid());
        ASSERT_NE(own, nullptr);
        ownGroup_ = own->gr_name;
    }
    void TearDown() override {
        ::unsetenv("HX_RUNTIME_DIR");
        ::unsetenv("HX_SERVICE_GROUP");
        // With an error code remove_all does not throw, so a failed clean-up cannot end the
        // program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Permission bits of the path itself: lstat does not follow a link. A missing path gives
    // 01000000, which lies outside the 07777 mask and so equals no real mode.
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
    }

    std::string root_, run_, ownGroup_;
};

TEST_F(RuntimeFolderTest, MadeFoldersAreTheUsersAndTheNamedGroupsOnly) {
    std::string why;
    // Gives an open descriptor that the caller closes, or a negative number with the reason in
    // why.
    int fd = platform::OpenRuntimeFolder("mailslot/a", &why);
    ASSERT_GE(fd, 0) << why;
    ::close(fd);
    // The two outer folders were made on the way to mailslot/a and must be as closed as the inner
    // one.
    for (const std::string& path : {run_, run_ + "/mailslot", run_ + "/mailslot/a"}) EXPECT_EQ(Mode(path), 0700u) << path;

    // Removed so that the folders are made anew, this time with the group setting in force.
    fs::remove_all(run_);
    ::setenv("HX_SERVICE_GROUP", ownGroup_.c_str(), 1);
    fd = platform::OpenRuntimeFolder("com", &why);
    ASSERT_GE(fd, 0) << why;
    ::close(fd);
    for (const std::string& path : {run_, run_ + "/com"}) {
        // The group may read and enter but not write; others get nothing.
        EXPECT_EQ(Mode(path), 0750u) << path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, ::getegid());
    }
    // A private folder stays usable when the setting names a group.
    EXPECT_EQ(platform::RuntimeFolder("shm").path(), run_ + "/shm");
    ::chmod(run_.c_str(), 0700);
    EXPECT_EQ(platform::RuntimeFolder("shm").path(), run_ + "/shm");
}

TEST_F(RuntimeFolderTest, FoldersOthersCouldUseAreRefused) {
    struct Case {
        const char* name;
        // Puts the bad folder in place before the call; root is the folder above run.
        std::function<void(const std::string& root, const std::string& run)> arrange;
        // An empty string stands for the test's own group, whose name is known only at run time.
        const char* group;  // HX_SERVICE_GROUP, or null
        // A part of the reason that the refusal must contain.
        const char* reason;
        bool needsRoot;
    };
    // Makes the runtime folder with an exact mode. mkdir's mode is cut by the umask, with 022
    // turning 0770 into 0750, so chmod sets the wanted bits afterwards.
    const auto folder = [](unsigned mode) {
        return [mode](const std::string&, const std::string& run) {
            ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(run.c_str(), mode), 0);
        };
    };
    const Case cases[] = {
        {"open to the group without the setting", folder(0750), nullptr, "which HX_SERVICE_GROUP does not name", false},
        {"open to a group the setting does not name", [](const std::string&, const std::string& run) {
             ASSERT_EQ(::mkdir(run.c_str(), 0750), 0);
             // The -1 leaves the owner as it is, so the group alone is wrong.
             ASSERT_EQ(::chown(run.c_str(), -1, 65534), 0);
         }, "", "which HX_SERVICE_GROUP does not name", true},
        {"writable by the group", folder(0770), "", "can be written by other users", false},
        {"open to others", folder(0701), nullptr, "open to other users", false},
        {"readable by others", folder(0744), nullptr, "open to other users", false},
        {"a subfolder open to others", [](const std::string&, const std::string& run) {
             ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((run + "/com").c_str(), 0700), 0);
             ASSERT_EQ(::chmod((run + "/com").c_str(), 0755), 0);
         }, nullptr, "open to other users", false},
        {"a subfolder that is a file", [](const std::string&, const std::string& run) {
             ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
             ASSERT_GE(::open((run + "/com").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600), 0);
         }, nullptr, "not a folder", false},
        {"a subfolder that is a link", [](const std::string& root, const std::string& run) {
             ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0700), 0);
             // The link's target would pass by itself, being the user's own with mode 0700, so it
             // must be the link that is refused.
             ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), (run + "/com").c_str()), 0);
         }, nullptr, "not a folder", false},
        {"a folder above that others can write", [](const std::string& root, const std::string&) {
             // The runtime folder does not exist in this case; the refusal comes from its parent,
             // where others could put their own in its place.
             ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
         }, nullptr, "can be written by other users", false},
        {"another user's folder", [](const std::string&, const std::string& run) {
             ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
             ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
         }, nullptr, "belongs to", true},
        {"another user's link in its place", [](const std::string& root, const std::string& run) {
             ASSERT_EQ(::mkdir((root + "/theirs").c_str(), 0700), 0);
             ASSERT_EQ(::symlink((root + "/theirs").c_str(), run.c_str()), 0);
             // lchown gives away the link, not the folder it points to.
             ASSERT_EQ(::lchown(run.c_str(), 65534, 65534), 0);
         }, nullptr, "another user", true},
        {"a setting that names no group", [](const std::string&, const std::string&) {}, "no-such-group-here",
         "names no group", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
        std::error_code ec;
        // Clears what the case before left, including the folders beside run_ and the mode of
        // root_, so that no refusal comes from an earlier case.
        fs::remove_all(run_, ec);
        fs::remove_all(root_ + "/elsewhere", ec);
        fs::remove_all(root_ + "/theirs", ec);
        ::chmod(root_.c_str(), 0700);
        c.arrange(root_, run_);
        if (c.group)
            ::setenv("HX_SERVICE_GROUP", *c.group ? c.group : ownGroup_.c_str(), 1);
        else
            ::unsetenv("HX_SERVICE_GROUP");
        std::string why;
        const int fd = platform::OpenRuntimeFolder("com", &why);
        EXPECT_LT(fd, 0);
        // Closes the descriptor if a folder was accepted against expectation.
        if (fd >= 0) ::close(fd);
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // The handle form must refuse the same arrangement and test as false.
        EXPECT_FALSE(platform::RuntimeFolder("com"));
    }
    ::chmod(root_.c_str(), 0700);
}

// The folder comes back open, as the rule checked it, under its path without the trailing '/' of
// the setting; a refusal is said once however often it is met, and a new reason is said again.
TEST_F(RuntimeFolderTest, TheCheckedFolderComesBackOpenAndARefusalIsSaidOnce) {
    ::setenv("HX_RUNTIME_DIR", (run_ + "//").c_str(), 1);
    {
        const platform::RuntimeFolderHandle folder = platform::RuntimeFolder("shm");
        ASSERT_TRUE(folder);
        // The setting ends in two slashes here, and neither may turn up in the path.
        EXPECT_EQ(folder.path(), run_ + "/shm");
        struct stat opened {}, named {};
        ASSERT_EQ(::fstat(folder.fd(), &opened), 0);
        ASSERT_EQ(::stat(folder.path().c_str(), &named), 0);
        // Inode and device together identify a folder, so the descriptor and the path lead to the
        // same one.
        EXPECT_EQ(opened.st_ino, named.st_ino);
        EXPECT_EQ(opened.st_dev, named.st_dev);
    }
    ::setenv("HX_RUNTIME_DIR", run_.c_str(), 1);
    struct Case {
        const char* name;
        mode_t mode;  // of the runtime folder
    };
    // Two modes with different reasons, one after the other: the second must be reported although
    // the first already was.
    const Case cases[] = {
        {"open to other users", 0705},
        {"writable by the group", 0770},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::chmod(run_.c_str(), c.mode), 0);
        ::testing::internal::CaptureStderr();
        // Three refusals for the same reason must write one line between them.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(platform::RuntimeFolder("com"));
        const std::string said = ::testing::internal::GetCapturedStderr();
        int times = 0;
        // Counts the prefix in the captured text, starting each search one character after the
        // last match.
        for (size_t at = said.find("runtime folder: "); at != std::string::npos;
             at = said.find("runtime folder: ", at + 1))
            ++times;
        EXPECT_EQ(times, 1) << said;
    }
    ::chmod(run_.c_str(), 0700);
}

}  // namespace
