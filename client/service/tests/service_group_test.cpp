// End to end with the service group: the service started with HX_SERVICE_GROUP, a demo client run
// as another user in that group streams depth and colour through the section descriptors the
// service hands out; the service killed with -9 leaves its pools, and its next start removes them.
// The user and the group are made for the test and removed after it, which needs root.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxtest/ServiceSandbox.h"

namespace {

using namespace hxtest;
namespace fs = std::filesystem;

// A demo client run as `uid` in group `gid`, its standard output read through a pipe.
class ClientAs {
  public:
    ClientAs(uid_t uid, gid_t gid, const std::string& registry, const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            // Its own registry; the service's event log is not its to write.
            ::setenv("HX_REGISTRY_PATH", registry.c_str(), 1);
            ::unsetenv("HX_EVENTLOG_FILE");
            if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~ClientAs() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Everything it printed, and its exit status (-1 when it did not exit).
    std::string Finish(int* status) {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(out_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buffer, size_t(n));
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return text;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Frame counts of a demo client's "total" lines, by stream.
std::vector<std::pair<std::string, int>> Totals(const std::string& report) {
    std::vector<std::pair<std::string, int>> totals;
    std::istringstream lines(report);
    std::string text;
    while (std::getline(lines, text)) {
        int pid = 0, frames = 0;
        char stream[16] = {};
        if (std::sscanf(text.c_str(), "[client %d] total %15s %d frames", &pid, stream, &frames) == 3)
            totals.emplace_back(stream, frames);
    }
    return totals;
}

// The named sections a process lists in the runtime folder.
std::vector<std::string> ListedSections(const fs::path& runtime, pid_t pid) {
    std::vector<std::string> names;
    std::ifstream list(runtime / "shm" / std::to_string(pid));
    std::string line;
    while (std::getline(list, line))
        if (line.rfind("/hx.", 0) == 0) names.push_back(line);
    return names;
}

bool InDevShm(const std::string& name) { return fs::exists("/dev/shm" + name); }

class ServiceGroup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            std::printf("skipped: making a user and a group for the test needs root\n");
            std::fflush(stdout);
            std::_Exit(77);
        }
        const std::string tag = std::to_string(::getpid());
        group_ = "hxg" + tag;
        user_ = "hxu" + tag;
        if (RunProgram({"/usr/sbin/groupadd", group_}) != 0) {
            group_.clear();
            std::printf("skipped: groupadd cannot make a group here\n");
            std::fflush(stdout);
            std::_Exit(77);
        }
        ASSERT_EQ(RunProgram({"/usr/sbin/useradd", "-M", "-N", "-g", group_, "-s", "/usr/sbin/nologin", user_}), 0);
        made_user_ = true;
        const passwd* pw = ::getpwnam(user_.c_str());
        const struct group* gr = ::getgrnam(group_.c_str());
        ASSERT_TRUE(pw && gr);
        uid_ = pw->pw_uid;
        gid_ = gr->gr_gid;

        sandbox_.emplace("service_group_test_XXXXXX");
        ASSERT_TRUE(sandbox_->ok());
        // The other user passes through the sandbox; the service makes the runtime folder itself,
        // 0750 for the group.
        fs::permissions(sandbox_->dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
        fs::remove_all(Runtime());
        ::setenv("HX_SERVICE_GROUP", group_.c_str(), 1);
        const fs::path own = sandbox_->dir() / "client";
        fs::create_directories(own);
        ASSERT_EQ(::chown(own.c_str(), uid_, gid_), 0);
        clientRegistry_ = (own / "registry").string();
        ASSERT_EQ(ServiceSandbox::Install(), 0);
        std::string said;
        ASSERT_EQ(ServiceSandbox::Start(&said), 0) << said;
    }
    void TearDown() override {
        if (sandbox_) {
            ServiceSandbox::Stop();
            sandbox_.reset();
        }
        ::unsetenv("HX_SERVICE_GROUP");
        // Gone even when the test failed.
        if (made_user_) RunProgram({"/usr/sbin/userdel", user_});
        if (!group_.empty()) RunProgram({"/usr/sbin/groupdel", group_});
    }
    fs::path Runtime() const { return sandbox_->dir() / "run"; }
    std::vector<std::string> Client(int seconds) const {
        return {HX_STREAM_CLIENT, "--streams", "depth,colour", "--duration", std::to_string(seconds)};
    }

    std::string group_, user_, clientRegistry_;
    bool made_user_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::optional<ServiceSandbox> sandbox_;
};

TEST_F(ServiceGroup, AnotherUsersClientStreamsAndAKilledServicesSectionsAreRemovedAtItsNextStart) {
    struct stat st {};
    ASSERT_EQ(::stat(Runtime().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(st.st_gid, gid_);

    {
        ClientAs client(uid_, gid_, clientRegistry_, Client(2));
        int status = -1;
        const std::string report = client.Finish(&status);
        EXPECT_EQ(status, 0) << report;
        const auto totals = Totals(report);
        ASSERT_EQ(totals.size(), 2u) << report;
        for (const auto& [stream, frames] : totals) EXPECT_GT(frames, 5) << stream << "\n" << report;
    }

    // Killed while the other user's client streams: its pools stay behind it.
    ClientAs streaming(uid_, gid_, clientRegistry_, Client(30));
    const pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    std::vector<std::string> sections;
    for (int i = 0; i < 1000 && sections.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sections = ListedSections(Runtime(), service);
    }
    ASSERT_FALSE(sections.empty()) << "the streaming service lists its pools";
    KillAndWait(service);
    for (const std::string& name : sections) EXPECT_TRUE(InDevShm(name)) << name << " outlives a killed service";
    std::string said;
    ASSERT_EQ(ServiceSandbox::Start(&said), 0) << said;
    for (const std::string& name : sections) EXPECT_FALSE(InDevShm(name)) << name;
}

}  // namespace
