// End to end: the service program started through service control on a simulated camera, with
// client processes streaming from it as scripts/run does; a client killed in the middle of a frame,
// the service stopped and started under a connected client, and the clean stop. Each test has its
// own registry, runtime folder, event log and camera description.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/service_sim.h"

namespace {

namespace fs = std::filesystem;
using comtest::Child;

// Runs a program to its end: its exit status, and what it printed.
int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr) {
    Child child(args);
    std::string text, line;
    while (!(line = child.ReadLine()).empty()) text += line + "\n";
    if (output) *output = text;
    return child.Wait();
}

// The service's process, from its status record.
pid_t ServicePid() {
    std::ifstream record(platform::service::ServiceStatusPath(u"TavrixKIVM710"));
    const std::string text((std::istreambuf_iterator<char>(record)), {});
    const size_t at = text.find("pid=");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 4);
}

// Waits (at most 30 s) until the process has ended: "stopped" is said before its last clean-up.
bool WaitGone(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd polled{fd, POLLIN, 0};
    const int ready = ::poll(&polled, 1, 30000);
    ::close(fd);
    return ready == 1;
}

int Sc(const std::string& verb, std::string* output = nullptr) {
    return RunProgram({HX_SC, verb, "TavrixKIVM710"}, output);
}

class ServiceStreaming : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        dir_ = fs::temp_directory_path() /
               ("service_stream_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(dir_ / "cameras") << "camera serial=1000001\n";
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("HX_EVENTLOG_FILE", (dir_ / "events").c_str(), 1);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
        std::string said;
        ASSERT_EQ(Sc("start", &said), 0) << said;
    }
    void TearDown() override {
        Sc("stop");
        for (const char* name :
             {"HX_REGISTRY_PATH", "HX_RUNTIME_DIR", "HX_EVENTLOG_FILE", "HX_SIMCAM_CONFIG"})
            ::unsetenv(name);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string ReadEvents() {
        std::ifstream in(dir_ / "events");
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // The clean stop every test ends with.
    void ExpectStops() {
        std::string said;
        EXPECT_EQ(Sc("stop", &said), 0);
        EXPECT_EQ(said, "TavrixKIVM710: STOPPED (exit code 0)\n");
    }

    fs::path dir_;
};

// The "total" lines of a demo client's report: stream name and frame count.
std::vector<std::pair<std::string, int>> Totals(const std::string& report) {
    std::vector<std::pair<std::string, int>> totals;
    std::istringstream lines(report);
    std::string text;
    while (std::getline(lines, text)) {
        int pid = 0, frames = 0;
        char stream[16] = {};
        unsigned first = 0, last = 0;
        if (std::sscanf(text.c_str(), "[client %d] total %15s %d frames #%u..#%u", &pid, stream, &frames,
                        &first, &last) == 5 &&
            last > first)
            totals.emplace_back(stream, frames);
    }
    return totals;
}

TEST_F(ServiceStreaming, TwoDemoClientsSeeRisingFrameNumbersOnDepthAndColour) {
    Child first({HX_STREAM_CLIENT, "--duration", "2"});
    Child second({HX_STREAM_CLIENT, "--duration", "2"});
    for (Child* client : {&first, &second}) {
        std::string report, line;
        while (!(line = client->ReadLine()).empty()) report += line + "\n";
        EXPECT_EQ(client->Wait(), 0) << report;
        const auto totals = Totals(report);
        ASSERT_EQ(totals.size(), 2u) << report;
        EXPECT_EQ(totals[0].first, "colour");
        EXPECT_EQ(totals[1].first, "depth");
        for (const auto& [stream, frames] : totals) EXPECT_GT(frames, 5) << stream << "\n" << report;
    }
    ExpectStops();
}

TEST_F(ServiceStreaming, AClientKilledInTheMiddleOfAFrameIsReleasedAndTheOtherStreamsOn) {
    Child killed({HX_STREAM_TEST_CLIENT});
    Child other({HX_STREAM_TEST_CLIENT});
    ASSERT_EQ(killed.Ask("start"), "ok");
    ASSERT_EQ(other.Ask("start"), "ok");
    ASSERT_EQ(killed.Ask("frames 3").rfind("ok ", 0), 0u);
    ASSERT_EQ(other.Ask("frames 3").rfind("ok ", 0), 0u);
    EXPECT_EQ(other.Ask("clients"), "2");
    ASSERT_EQ(killed.Ask("hang"), "ok");
    ASSERT_EQ(killed.ReadLine(), "locked");
    killed.Kill();
    // The service lets the dead client's share go; its lock on the block goes with its connection.
    const std::string after = other.Ask("frames 45");
    ASSERT_EQ(after.rfind("ok ", 0), 0u) << after;
    EXPECT_LT(std::stoi(after.substr(3)), 5000) << "no gap as long as the call limit";
    EXPECT_EQ(other.Ask("clients"), "1");
    EXPECT_EQ(other.Ask("stop"), "ok");
    ExpectStops();
}

TEST_F(ServiceStreaming, AfterAServiceRestartTheNextCallReconnectsAndStreamingStartsAgain) {
    Child client({HX_STREAM_TEST_CLIENT});
    ASSERT_EQ(client.Ask("start"), "ok");
    ASSERT_EQ(client.Ask("frames 3").rfind("ok ", 0), 0u);
    const pid_t first = ServicePid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(Sc("stop"), 0);
    ASSERT_TRUE(WaitGone(first));
    std::string said;
    ASSERT_EQ(Sc("start", &said), 0) << said << ReadEvents();
    EXPECT_EQ(client.Ask("stop").rfind("error ", 0), 0u) << "the old stream's service is gone";
    EXPECT_EQ(client.Ask("count"), "1") << "one reconnect";
    ASSERT_EQ(client.Ask("start"), "ok");
    const std::string after = client.Ask("frames 5");
    EXPECT_EQ(after.rfind("ok ", 0), 0u) << after;
    EXPECT_EQ(client.Ask("stop"), "ok");
    ExpectStops();
}

}  // namespace
