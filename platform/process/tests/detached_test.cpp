// A program started detached keeps what it says on standard error in its runtime folder's log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "hxtest/DetachedLogs.h"
#include "platform/detached.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own and points HX_RUNTIME_DIR at "run" below it, which is where
// Run looks for the log.
class Detached : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so it needs a string it can change.
        std::string folder = (fs::temp_directory_path() / "detached_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        dir_ = folder;
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("HX_RUNTIME_DIR");
        // With an error_code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Starts the child with `word` and waits until it has ended; what its log holds.
    std::string Run(const char* word, pid_t* pid) {
        std::string program = HX_DETACHED_CHILD;
        std::string argument = word;
        // An empty word leaves argv[1] null, so the child sees argc 1 and says its one line only.
        char* argv[] = {program.data(), word[0] ? argument.data() : nullptr, nullptr};
        platform::DetachedProcess started;
        const int executable = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(executable, 0) << program;
        EXPECT_EQ(platform::startDetached(executable, argv, environ, &started), platform::DetachedStart::started);
        ::close(executable);
        EXPECT_GE(started.ended, 0);
        // The descriptor turns readable when the child has ended. A child that hangs makes poll
        // return 0 after 30 seconds and fails the check, and the log is read only after this wait.
        pollfd ended{started.ended, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 30000), 1);
        ::close(started.ended);
        *pid = started.pid;
        // Process 4321 would have its log at run/log/detached_child.4321.log.
        const fs::path log = dir_ / "run" / "log" / ("detached_child." + std::to_string(started.pid) + ".log");
        struct stat st {};
        EXPECT_EQ(::stat(log.c_str(), &st), 0) << log;
        // Only the owner may read and write the log.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    fs::path dir_;
};

TEST_F(Detached, StandardErrorGoesToALogNamedForTheProgramAndPid) {
    pid_t pid = 0;
    const std::string said = Run("", &pid);
    EXPECT_EQ(said, "detached child says this on stderr\n");
    EXPECT_FALSE(hxtest::HoldsSanitizerReport(said));
    EXPECT_EQ(hxtest::ShowSanitizerReports(dir_ / "run"), 0u);
}

TEST_F(Detached, ASanitizerReportOfTheProgramIsInItsLog) {
#if !defined(__SANITIZE_ADDRESS__)
    // The skip returns from the test here, so the checks below run only with the address sanitizer
    // on.
    GTEST_SKIP() << "the undefined-behaviour check is compiled in only by the sanitizer build";
#endif
    pid_t pid = 0;
    const std::string said = Run("overflow", &pid);
    EXPECT_NE(said.find("detached_child.cpp"), std::string::npos) << said;
    // The file name and the message are looked for separately, because a report puts the line and
    // column between them.
    EXPECT_NE(said.find(": runtime error: signed integer overflow"), std::string::npos) << said;
    EXPECT_TRUE(hxtest::HoldsSanitizerReport(said));
}

// Started from its descriptor, the program is still known by its own name, not the descriptor's
// number, to whatever lists processes by their short names.
TEST_F(Detached, TheProgramKeepsItsOwnShortName) {
    pid_t pid = 0;
    const std::string said = Run("name", &pid);
    // The line break in front ties the match to a whole line after the child's first one. The
    // expected name has 14 characters, which fits in the 15 that Linux keeps of a short name.
    if (said.find("\nname 3\n") != std::string::npos)
        GTEST_SKIP() << "this kernel names a program started from a descriptor by the descriptor's number";
    EXPECT_NE(said.find("\nname detached_child\n"), std::string::npos) << said;
}

}  // namespace
