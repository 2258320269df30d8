// The main job's steps in private folders: the service and the SDK modules installed into a tree of
// the test's own by scripts/install, the service started under service control on the simulated
// camera, and the SDK sample streaming from it through a session, in every depth size with two
// colour sizes, and the installed device-list server listing the camera; then a service killed
// under it, a missing profile, and the inputs it refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "devicelist/TQKIV.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/com.h"

namespace {

using comtest::Child;
using namespace hxtest;

// The sample with its standard error on its standard output.
std::vector<std::string> SampleCommand(const std::vector<std::string>& args) {
    // The shell takes HX_SDK_SAMPLE as $0 and the arguments as $@, both quoted, so an argument
    // reaches the sample unsplit. The exec puts the sample in the shell's place, so the status and
    // the process that the tests see are the sample's own.
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", HX_SDK_SAMPLE};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

struct Ran {
    // Stays -1 until RunProgram has returned, a value that none of the expected statuses (0, 1 and
    // 3) equals.
    int status = -1;
    std::string output;
};

Ran RunSample(const std::vector<std::string>& args) {
    Ran ran;
    ran.status = RunProgram(SampleCommand(args), &ran.output);
    return ran;
}

// Gives each test its own sandbox with a fresh install, but does not start the service. A test can
// therefore write the camera description first, or run the sample with no service at all, and
// calls Start() when it wants one.
class SdkSample : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        // The process id keeps test programs running at the same time apart, and the counter keeps
        // the tests within one process apart.
        sandbox_.emplace("sdk_sample_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // A fatal failure in SetUp skips the test body, so no test runs on a half-made install;
        // TearDown still runs.
        ASSERT_TRUE(sandbox_->ok());
        std::string said;
        ASSERT_EQ(RunProgram({"/bin/bash", HX_INSTALL_SCRIPT, HX_BUILD_DIR, (sandbox_->dir() / "tree").string()},
                             &said),
                  0)
            << said;
    }
    void TearDown() override {
        // Some tests stop or kill the service themselves, so it is stopped here only if one is
        // still reported. This comes before the sandbox it was installed into is given up.
        if (ServicePid() > 0) ServiceSandbox::Stop();
        sandbox_.reset();
    }
    void Start() {
        std::string said;
        ASSERT_EQ(ServiceSandbox::Start(&said), 0) << said;
    }
    // Call this before Start() so that the service comes up with these cameras. The temporary
    // stream is closed at the end of the statement, so the text is written out by the time this
    // returns.
    void Describe(const std::string& cameras) {
        std::ofstream(sandbox_->dir() / "cameras") << cameras;
    }

    std::optional<ServiceSandbox> sandbox_;
};

// A stream's report lines: the per-second "#first..#last" ranges, in order, and the total's.
struct StreamReport {
    std::vector<std::pair<unsigned, unsigned>> seconds;
    // Empty when the output had no total line for the stream, which the tests tell apart from a
    // total with odd numbers.
    std::optional<std::pair<unsigned, unsigned>> total;
};

// Sorts the sample's output by stream name. A line "depth 30 frames #1..#30" adds {1, 30} to the
// seconds of "depth", and the same line with "total " in front sets its total instead. Lines of
// any other form are passed over.
std::map<std::string, StreamReport> Reports(const std::string& output) {
    std::map<std::string, StreamReport> reports;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // Room for the 15 characters that %15s may store and the closing zero.
        char stream[16] = {};
        long long frames = 0;
        unsigned first = 0, last = 0;
        // All four conversions must succeed. A total line cannot be taken for a per-second one:
        // the second pattern would read "total" as the stream and then find a name where it needs
        // the frame count.
        if (std::sscanf(line.c_str(), "total %15s %lld frames #%u..#%u", stream, &frames, &first, &last) == 4)
            reports[stream].total = {first, last};
        else if (std::sscanf(line.c_str(), "%15s %lld frames #%u..#%u", stream, &frames, &first, &last) == 4)
            reports[stream].seconds.emplace_back(first, last);
    }
    return reports;
}

std::optional<double> TotalPaired(const std::string& output) {
    // The per-second lines begin with "paired " alone, so searching with "total " in front skips
    // them. A missing or unreadable figure gives nullopt, which a caller can tell from a share of
    // 0.
    const size_t at = output.find("total paired ");
    double share = 0;
    if (at == std::string::npos || std::sscanf(output.c_str() + at, "total paired %lf", &share) != 1)
        return std::nullopt;
    return share;
}

TEST_F(SdkSample, StreamsSynchronisedDepthAndColourAndPassesTheProjectionCheck) {
    Start();
    const Ran ran = RunSample({"--seconds", "3", "--check-simulated"});
    ASSERT_EQ(ran.status, 0) << ran.output;
    EXPECT_NE(ran.output.find("cameras: 1\n"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("depth 628x468 DEPTH @30, colour 1920x1080 YUY2 @30"), std::string::npos)
        << ran.output;
    const auto reports = Reports(ran.output);
    for (const char* stream : {"depth", "colour"}) {
        const auto report = reports.find(stream);
        ASSERT_NE(report, reports.end()) << stream << "\n" << ran.output;
        ASSERT_TRUE(report->second.total) << stream << "\n" << ran.output;
        // Strictly less, so a stream that delivered a single frame, with first and last number
        // equal, fails too.
        EXPECT_LT(report->second.total->first, report->second.total->second) << stream << "\n" << ran.output;
        ASSERT_FALSE(report->second.seconds.empty()) << stream << "\n" << ran.output;
        // Each second must begin above the number where the one before ended: {1, 30} then {31,
        // 60} passes, {1, 30} then {30, 59} fails because frame 30 was counted twice. Gaps are
        // allowed.
        for (size_t i = 1; i < report->second.seconds.size(); ++i)
            EXPECT_LT(report->second.seconds[i - 1].second, report->second.seconds[i].first)
                << stream << "\n" << ran.output;
    }
    EXPECT_EQ(ran.output.find("NOT RISING"), std::string::npos) << ran.output;
    const std::optional<double> paired = TotalPaired(ran.output);
    ASSERT_TRUE(paired) << ran.output;
    EXPECT_GE(*paired, 90.0) << ran.output;
    EXPECT_NE(ran.output.find("projection: QueryVertices"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find(": PASS\n"), std::string::npos) << ran.output;
    std::string said;
    // Stopped here and not left to TearDown, so that the result and the exact words of the stop
    // are checked after a streaming session.
    EXPECT_EQ(ServiceSandbox::Stop(&said), 0);
    EXPECT_EQ(said, "TavrixKIVM710: STOPPED (exit code 0)\n");
}

// Every depth size the camera offers, with its smallest colour size and 1920x1080: one second of
// samples each, and the projection check passes.
TEST_F(SdkSample, EveryDepthSizeWithTwoColourSizesPassesTheProjectionCheck) {
    Start();
    const std::vector<std::string> depths{"628x468", "480x360", "320x240"};
    const std::vector<std::string> colours{"640x480", "1920x1080"};
    // The sizes the camera offers, from the list a refused size prints.
    const Ran refused = RunSample({"--depth", "123x45", "--seconds", "1"});
    ASSERT_EQ(refused.status, 3) << refused.output;
    // Sets, because a size can come up in several of the listed pairs and the order of the list
    // does not matter here.
    std::set<std::string> offered, offeredColours;
    std::istringstream lines(refused.output);
    for (std::string line; std::getline(lines, line);) {
        char depth[32] = {}, colour[32] = {};
        // The two %*s skip the format and the rate and are not counted in the result. From "
        // depth 628x468 DEPTH @30  colour 1920x1080 YUY2 @30" this takes 628x468 and 1920x1080.
        // The headline of the refusal does not begin with "depth", so it does not match.
        if (std::sscanf(line.c_str(), "  depth %31s %*s %*s colour %31s", depth, colour) == 2) {
            offered.insert(depth);
            offeredColours.insert(colour);
        }
    }
    // Compared as a whole, so a depth size added to or dropped from the camera fails here until
    // the list above, which drives the runs below, is brought in line.
    EXPECT_EQ(offered, std::set<std::string>(depths.begin(), depths.end())) << refused.output;
    // Smallest by area, not by the set's text order, which would put "1280x720" (921600 pixels)
    // before "640x480" (307200).
    EXPECT_EQ(*std::min_element(offeredColours.begin(), offeredColours.end(),
                                [](const std::string& a, const std::string& b) {
                                    int aw = 0, ah = 0, bw = 0, bh = 0;
                                    std::sscanf(a.c_str(), "%dx%d", &aw, &ah);
                                    std::sscanf(b.c_str(), "%dx%d", &bw, &bh);
                                    return int64_t(aw) * ah < int64_t(bw) * bh;
                                }),
              colours.front())
        << refused.output;

    for (const std::string& depth : depths)
        for (const std::string& colour : colours) {
            // Three depth sizes by two colour sizes make six runs, each a new sample process and
            // session against the one running service.
            const Ran ran = RunSample({"--depth", depth, "--colour", colour, "--seconds", "1", "--check-simulated"});
            EXPECT_EQ(ran.status, 0) << depth << " " << colour << "\n" << ran.output;
            EXPECT_NE(ran.output.find("depth " + depth + " DEPTH @30, colour " + colour + " YUY2 @30"),
                      std::string::npos)
                << ran.output;
            EXPECT_NE(ran.output.find(": PASS\n"), std::string::npos) << ran.output;
        }
}

// The device-list server the install registered lists the camera the sample sees, through the
// camera module's dispatch entry.
TEST_F(SdkSample, TheDeviceListServerOfTheInstalledTreeListsTheCamera) {
    Start();
    const Ran ran = RunSample({"--seconds", "1"});
    ASSERT_EQ(ran.status, 0) << ran.output;
    ASSERT_NE(ran.output.find("cameras: 1\n"), std::string::npos) << ran.output;

    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ITQDevices* list = nullptr;
    // The server is loaded into the test's own process, where the sample ran as a separate one, so
    // COM is initialised here as well.
    ASSERT_EQ(CoCreateInstance(CLSID_TQDevices, nullptr, CLSCTX_INPROC_SERVER, IID_ITQDevices,
                               reinterpret_cast<void**>(&list)),
              S_OK);
    std::vector<std::u16string> serials;
    // The first result other than S_OK ends the list. The pointer is cleared before each further
    // call, and each device handed out is released once, after its details have been copied.
    for (ITQDevice* device = nullptr; list->GetNextDevice(&device) == S_OK; device = nullptr) {
        _DeviceInfo info{};
        EXPECT_EQ(device->GetDeviceInfo(&info), S_OK);
        EXPECT_EQ(info.deviceModel, DEVICE_MODEL_M710);
        serials.emplace_back(reinterpret_cast<const char16_t*>(info.serial));
        device->Release();
    }
    // The last interface pointer has to go before CoUninitialize, since the server's code may not
    // be called after it.
    list->Release();
    CoUninitialize();
    // One comparison covers both the count and the serial: a missing camera, a second one or the
    // same one listed twice all fail.
    EXPECT_EQ(serials, std::vector<std::u16string>{u"1000001"});
}

TEST_F(SdkSample, AServiceKilledWhileStreamingEndsTheReadsWithDeviceLost) {
    Start();
    // Run as a child and not through RunSample, which returns only when the sample has ended. The
    // 60 seconds leave the sample streaming when the service is killed.
    Child sample(SampleCommand({"--seconds", "60"}));
    std::string output, line;
    // Streaming has begun once the first second is reported.
    while (line.rfind("paired ", 0) != 0) {
        line = sample.ReadLine();
        // An empty line is taken as the end of the output. Without this stop, a sample that failed
        // before its first report would keep the loop going for good.
        ASSERT_FALSE(line.empty()) << output;
        output += line + "\n";
    }
    // Taken before the kill, so the measured time includes the kill itself.
    const auto killed = std::chrono::steady_clock::now();
    KillAndWait(ServicePid());
    while (!(line = sample.ReadLine()).empty()) output += line + "\n";
    // The output has been read to its end by now, so the searches below see all of it. Status 1 is
    // a failure while running, unlike the 3 of a refused request.
    EXPECT_EQ(sample.Wait(), 1) << output;
    // Within the transport's call limit (5 s), far from the 60 s asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(20)) << output;
    EXPECT_NE(output.find("failed: -202 "), std::string::npos) << output;
    EXPECT_NE(output.find("KZT_STATUS_DEVICE_LOST"), std::string::npos) << output;
}

TEST_F(SdkSample, AProfileTheCameraDoesNotHaveIsRefusedWithTheSetsItOffers) {
    Start();
    // Only the depth is given, so the colour size named in the refusal is the sample's default.
    const Ran ran = RunSample({"--depth", "123x45", "--seconds", "1"});
    EXPECT_EQ(ran.status, 3) << ran.output;
    EXPECT_NE(ran.output.find("no profile set with depth 123x45 and colour 1920x1080; the camera offers:"),
              std::string::npos)
        << ran.output;
    EXPECT_NE(ran.output.find("  depth 628x468 DEPTH @30  colour 1920x1080 YUY2 @30\n"), std::string::npos)
        << ran.output;
    EXPECT_EQ(ran.output.find("frames"), std::string::npos) << "nothing streamed\n" << ran.output;

    // Shorter than one frame interval: no sample could be read.
    const Ran brief = RunSample({"--seconds", "0.01", "--check-simulated"});
    // 0.01 is a well-formed value, but its 10 ms are less than the 33.3 ms (1000 / 30) between two
    // frames.
    EXPECT_EQ(brief.status, 3) << brief.output;
    EXPECT_NE(brief.output.find("--seconds 0.01 is shorter than one frame interval (33.3 ms at 30 fps)"),
              std::string::npos)
        << brief.output;
    // The refusal itself says "frame interval", which does not contain "frames", so this search
    // finds only report lines.
    EXPECT_EQ(brief.output.find("frames"), std::string::npos) << "nothing streamed\n" << brief.output;
}

TEST_F(SdkSample, WithoutARunningServiceOrACameraItSaysSoAndFails) {
    // Registered, not running: the session lists the module, which reaches no service.
    Ran ran = RunSample({"--seconds", "1"});
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_NE(ran.output.find("reaches no camera service"), std::string::npos) << ran.output;
    EXPECT_NE(ran.output.find("CreateImpl failed: "), std::string::npos) << ran.output;
    // The activation's own failure, said in words.
    EXPECT_NE(ran.output.find("(0x80080005) server execution failed: the camera service's program could not be "
                              "started"),
              std::string::npos)
        << ran.output;

    // Written before the service starts. The service then runs with no camera, which sets this
    // half apart from the one above, where no service could be reached.
    Describe("none\n");
    Start();
    ran = RunSample({"--seconds", "1"});
    EXPECT_EQ(ran.status, 1) << ran.output;
    EXPECT_NE(ran.output.find("cameras: 0\nHXSdkSample: no camera\n"), std::string::npos) << ran.output;
}

// A plain TEST without the fixture: these runs end at the options, so they need neither an install
// nor a service.
TEST(SdkSampleOptions, BadOptionsAreRefusedWithWhatWasNotUnderstoodAndTheUsage) {
    // The pairs are the arguments and the complaint expected for them. "0x480" is refused as a
    // size because its width would be 0. "--check-simulated" takes no value, so the argument after
    // it is read as an option of its own.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--seconds", "0"}, "bad value for --seconds: 0"},
        {{"--seconds", "-1"}, "bad value for --seconds: -1"},
        {{"--seconds", "5x"}, "bad value for --seconds: 5x"},
        {{"--seconds", "0x10"}, "bad value for --seconds: 0x10"},  // decimal only, not 16
        {{"--seconds", "1e1"}, "bad value for --seconds: 1e1"},
        {{"--seconds"}, "--seconds needs a value"},
        {{"--depth", "640"}, "bad value for --depth: 640"},
        {{"--depth", "0x480"}, "bad value for --depth: 0x480"},
        {{"--colour", "1920x1080x3"}, "bad value for --colour: 1920x1080x3"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--check-simulated", "--frobnicate", "1"}, "unknown option --frobnicate"},
        {{"extra"}, "unknown option extra"},
        {{"--seconds", "3601"}, "bad value for --seconds: 3601"}};
    for (const auto& [args, named] : cases) {
        const Ran ran = RunSample(args);
        EXPECT_EQ(ran.status, 3) << args.front() << "\n" << ran.output;
        // A search limited to position 0 tests how the text begins: the complaint has to be the
        // first thing printed, with the usage directly after it.
        EXPECT_EQ(ran.output.rfind("HXSdkSample: " + named + "\nusage: HXSdkSample", 0), 0u)
            << args.front() << "\n" << ran.output;
    }
}

TEST(SdkSampleOptions, HelpPrintsTheUsageAndSucceeds) {
    for (const char* help : {"--help", "-h"}) {
        // The valid option in front shows that help wins over a request that could otherwise have
        // streamed.
        const Ran ran = RunSample({"--seconds", "2", help});
        EXPECT_EQ(ran.status, 0) << ran.output;
        EXPECT_EQ(ran.output.rfind("usage: HXSdkSample", 0), 0u) << ran.output;
        EXPECT_EQ(ran.output.find("frames"), std::string::npos) << ran.output;
    }
}

}  // namespace
