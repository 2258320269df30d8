// End to end: the service program started through service control on a simulated camera, with
// client processes streaming from it as scripts/run does; a client killed in the middle of a frame,
// the service stopped and started under a connected client, and the clean stop. Each test has its
// own registry, runtime folder, event log and camera description.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "hxtest/ServiceSandbox.h"

namespace {

using comtest::Child;
using namespace hxtest;

class ServiceStreaming : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        sandbox_.emplace("service_stream_test_" + std::to_string(::getpid()) + "_" +
                         std::to_string(counter++));
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(ServiceSandbox::Install(), 0);
        std::string said;
        ASSERT_EQ(ServiceSandbox::Start(&said), 0) << said;
    }
    void TearDown() override {
        ServiceSandbox::Stop();
        sandbox_.reset();
    }
    std::string ReadEvents() { return ReadFile(sandbox_->dir() / "events"); }
    // The clean stop every test ends with.
    void ExpectStops() {
        std::string said;
        EXPECT_EQ(Sc("stop", &said), 0);
        EXPECT_EQ(said, "TavrixKIVM710: STOPPED (exit code 0)\n");
    }

    std::optional<ServiceSandbox> sandbox_;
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
