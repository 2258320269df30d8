// The description file that chooses the attached cameras.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "VideoFixture.h"

using namespace videotest;
using simcam::VideoHost;

namespace {

// Good text first, then one bad line per table row, then a long text that runs into the camera
// cap. Parse returns false as soon as one line is bad, but still hands over the cameras of the
// good lines.
TEST(VideoHostParse, LinesKeysAndErrors) {
    std::vector<VideoHost::CameraLine> cameras;
    std::string error;
    ASSERT_TRUE(VideoHost::parse("# two cameras\n\ncamera serial=7 firmware=1.0.0.60 order=LR,Z,Third,X timing=stepped seed=3\n"
                                 "camera state=/tmp/x.state\nnone\n",
                                 cameras, error))
        << error;
    // The comment, the blank line and "none" add no entry, which leaves the two camera lines.
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0].serial, 7u);
    EXPECT_EQ(cameras[0].firmware, "1.0.0.60");
    EXPECT_EQ(cameras[0].options.order.size(), 4u);
    EXPECT_EQ(cameras[0].options.order[0], simcam::SourceKind::LeftRight);
    EXPECT_EQ(cameras[0].options.timing, simcam::Timing::Stepped);
    EXPECT_EQ(cameras[0].options.sceneSeed, 3u);
    EXPECT_EQ(cameras[1].state, "/tmp/x.state");
    EXPECT_FALSE(cameras[0].platformCamera);
    cameras.clear();
    ASSERT_TRUE(VideoHost::parse("camera serial=8 platform=1\n", cameras, error)) << error;
    EXPECT_TRUE(cameras[0].platformCamera);

    struct Case {
        const char* text;
        const char* message;
    } bad[] = {{"kamera\n", "expected \"camera\""},
               {"camera serial=abc\n", "bad number"},
               {"camera serial=99999999999\n", "bad number"},
               {"camera order=Z,Q\n", "unknown source"},
               {"camera colour=red\n", "unknown key"},
               {"camera timing=fast\n", "timing"},
               {"camera platform=yes\n", "platform must be 0 or 1"},
               {"camera firmware=12345678901234567\n", "1 to 16"},
               {"camera serial\n", "key=value"},
               // A source missing or repeated used to stall every reader of the camera list.
               {"camera order=Z,Z,Z\n", "once each"},
               {"camera order=Z,LR\n", "once each"},
               {"camera order=Z,LR,Third,X,X\n", "once each"}};
    for (auto& c : bad) {
        // Cleared for each row, so the empty check at the end speaks of this line alone.
        cameras.clear();
        EXPECT_FALSE(VideoHost::parse(c.text, cameras, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find("line 1"), std::string::npos) << error;
        EXPECT_TRUE(cameras.empty());
    }
    cameras.clear();
    // Only the middle line is bad: the result is false, yet serials 1 and 3 are both kept.
    EXPECT_FALSE(VideoHost::parse("camera serial=1\ncamera bad\ncamera serial=3\n", cameras, error));
    EXPECT_EQ(cameras.size(), 2u);  // the good lines still count

    // Every bad line is reported on its own; cameras beyond the cap are refused.
    std::string many = "kamera\ncamera serial=x\n";
    for (int i = 0; i < 18; ++i) many += "camera serial=" + std::to_string(100 + i) + "\n";
    cameras.clear();
    EXPECT_FALSE(VideoHost::parse(many, cameras, error));
    EXPECT_EQ(cameras.size(), VideoHost::kMaxCameras);
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 4) << error;
    EXPECT_EQ(error.find("line 1: "), 0u) << error;
    EXPECT_NE(error.find("line 2: "), std::string::npos) << error;
    EXPECT_NE(error.find("line 19: more than 16 cameras"), std::string::npos) << error;
    EXPECT_NE(error.find("line 20: more than 16 cameras"), std::string::npos) << error;
}

// Gives each test a private directory and points HX_SIMCAM_CONFIG at cameras.txt in it. The file
// does not exist until a test calls write, and enumerate is what makes the host act on it.
class VideoHostFile : public VideoTest {
protected:
    void SetUp() override {
        VideoTest::SetUp();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable string, and dir_ is taken
        // only after the call.
        std::string dir = (std::filesystem::temp_directory_path() / "simcam-video-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(dir.data()));
        dir_ = dir;
        path_ = dir_ + "/cameras.txt";
        setenv("HX_SIMCAM_CONFIG", path_.c_str(), 1);
    }
    // Undoes SetUp in reverse. rmdir takes only an empty directory, so both files a test may have
    // left go first; removing one that is absent does no harm.
    void TearDown() override {
        unsetenv("HX_SIMCAM_CONFIG");
        std::remove(path_.c_str());
        std::remove((dir_ + "/saved.state").c_str());
        rmdir(dir_.c_str());
        VideoTest::TearDown();
    }
    // The stream is a temporary that closes at the end of the statement, so the text is complete
    // on disk before the next enumeration.
    void write(const std::string& text) {
        // A different size or time marks the change; keep sizes distinct where a rewrite follows.
        std::ofstream(path_, std::ios::trunc) << text;
    }
    std::string dir_, path_;
};

TEST_F(VideoHostFile, CamerasArriveAndLeaveWithTheFile) {
    // Two cameras with three sources each: entries 0 to 2 belong to serial 2001 and 3 to 5 to
    // serial 2002, whose order puts left/right first. The link carries the serial as eight
    // hexadecimal digits, 2001 being 7d1.
    write("camera serial=2001\ncamera serial=2002 order=LR,Z,Third\n");
    auto sources = enumerate();
    ASSERT_EQ(sources.size(), 6u);
    EXPECT_EQ(sources[3].name, kLeftRight);
    EXPECT_NE(sources[0].link.find("000007d1"), std::string::npos);  // serial 2001

    // The line of 2002 keeps its meaning, so only 2001 leaves. The trailing comment makes the file
    // 64 bytes long after 55, so the rewrite shows by size even if the times are equal.
    write("camera serial=2002 order=LR,Z,Third   # the first one unplugged\n");
    sources = enumerate();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_NE(sources[0].link.find("000007d2"), std::string::npos);

    // Cameras a program attached itself stay.
    attach(3001);
    // "none" takes away 2002, the last camera from the file. What remains is 3001, bb9 in
    // hexadecimal, which the file never named.
    write("none\n");
    sources = enumerate();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_NE(sources[0].link.find("00000bb9"), std::string::npos);
}

TEST_F(VideoHostFile, ASavedStateBringsItsCameraBack) {
    std::string state = dir_ + "/saved.state";
    {
        // The block ends the test's own hold on the camera before the host opens the same state
        // file.
        simcam::CameraConfig config;
        config.serial = 4242;
        auto camera = simcam::Camera::openPersistent(state, config);
        ASSERT_TRUE(camera);
    }
    write("camera state=" + state + "\n");
    auto sources = enumerate();
    ASSERT_EQ(sources.size(), 3u);
    // The line in the file names no serial, so 4242 can only have come out of the saved state.
    EXPECT_TRUE(simcam::CameraRegistry::instance().find(4242));
}

// Nothing is written here, so the variable names a file that does not exist. The host must then
// attach no camera at all, not even the default one.
TEST_F(VideoHostFile, AnUnreadableFileAttachesNothing) {
    EXPECT_TRUE(enumerate().empty());
}

TEST_F(VideoHostFile, ADirectoryAsTheFileIsReportedAndAttachesNothing) {
    // A directory takes the place of the file. Unlike a missing file it exists and can be looked
    // up, so the host has to notice its kind and say so.
    ASSERT_EQ(0, mkdir(path_.c_str(), 0700));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(enumerate().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    rmdir(path_.c_str());
    EXPECT_NE(err.find(path_), std::string::npos) << err;
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
}

TEST_F(VideoHostFile, BadLinesAreReportedWithFileAndLineAndIgnored) {
    write("camera serial=2101\ncamera colour=red\ncamera order=Z,Z,Z\ncamera serial=2102\n");
    testing::internal::CaptureStderr();
    const auto sources = enumerate();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sources.size(), 6u);
    EXPECT_NE(err.find(path_ + ": line 2: unknown key"), std::string::npos) << err;
    EXPECT_NE(err.find(path_ + ": line 3: order must"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

// A damaged saved state is refused with its reason and never rewritten.
TEST_F(VideoHostFile, ADamagedSavedStateIsRefusedAndLeftAlone) {
    std::string state = dir_ + "/saved.state";
    {
        simcam::CameraConfig config;
        config.serial = 4343;
        ASSERT_TRUE(simcam::Camera::openPersistent(state, config));
    }
    {
        // Opening for both input and output keeps the existing contents, where output alone would
        // empty the file. Only the byte at offset 100000 is written.
        std::fstream f(state, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100000);
        f.put('\x5a');
    }
    // The copy is taken after the damage and before the host sees the file, so the comparison at
    // the end detects any repair or rewrite by the host.
    std::ifstream before(state, std::ios::binary);
    const std::string damaged((std::istreambuf_iterator<char>(before)), {});
    write("camera state=" + state + "\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(enumerate().empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(state + " is a damaged camera state"), std::string::npos) << err;
    EXPECT_FALSE(simcam::CameraRegistry::instance().find(4343));
    std::ifstream after(state, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after)), {}), damaged);
}

}  // namespace

namespace {

// Depends on what ran before in the process, since the registry and the host's setup are shared by
// all tests in it. It skips itself in both cases where a new machine can no longer be shown.
TEST(VideoHostDefault, ANewMachineFindsOneFactoryCamera) {
    unsetenv("HX_SIMCAM_CONFIG");
    auto& registry = simcam::CameraRegistry::instance();
    if (!registry.all().empty()) GTEST_SKIP() << "another test of this process attached cameras first";
    ASSERT_EQ(MFStartup(MF_VERSION), S_OK);
    auto sources = enumerate();
    if (sources.empty()) {
        MFShutdown();
        GTEST_SKIP() << "the host was set up by an earlier test of this process";
    }
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].name, kDepth);
    ASSERT_EQ(registry.all().size(), 1u);
    // The camera made by default carries the serial of a default CameraConfig, compared here
    // without repeating the number.
    EXPECT_EQ(registry.all()[0]->serial(), simcam::CameraConfig{}.serial);
    // Detached, it does not come back by itself.
    registry.clear();
    EXPECT_TRUE(enumerate().empty());
    MFShutdown();
}

}  // namespace

namespace {

// Uses the overload with a second list: hostcam lines go to hosts and camera lines to cameras,
// from the same text. "none" does not stop the lines after it from counting.
TEST(VideoHostHostCameras, ParsesHostCameraLines) {
    std::vector<simcam::VideoHost::CameraLine> cameras;
    std::vector<simcam::HostCameraConfig> hosts;
    std::string error;
    ASSERT_TRUE(simcam::VideoHost::parse(
        "none\nhostcam name=\"Rear #1 Camera\" link=\"\\\\?\\usb#QRN3412#a\" panel=back phase=12 # rear\n"
        "camera serial=5\nhostcam name=Front panel=front bottomup=1 short=1 errorafter=4 link=x#y panel=back\n",
        cameras, hosts, error))
        << error;
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(cameras.size(), 1u);
    // A # inside quotes belongs to the value, while the one after phase=12 starts a comment.
    EXPECT_EQ(hosts[0].name, "Rear #1 Camera");
    EXPECT_EQ(hosts[0].link, "\\\\?\\usb#QRN3412#a");
    EXPECT_EQ(hosts[0].panel, 5);
    EXPECT_EQ(hosts[0].phase, std::chrono::milliseconds(12));
    EXPECT_EQ(hosts[1].link, "x");  // unquoted: the comment starts at '#'
    // The # in link=x#y also cuts off the panel=back behind it, so the earlier panel=front stands
    // and gives 4, not 5.
    EXPECT_EQ(hosts[1].panel, 4);
    EXPECT_TRUE(hosts[1].bottomUp);
    EXPECT_TRUE(hosts[1].shortBuffer);
    EXPECT_EQ(hosts[1].errorAfter, 4);

    // An empty quoted name is a different error from a missing one: the first breaks the length
    // rule of 1 to 255, the second the rule that name and link must both be given.
    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {{"hostcam name=\"A link=b panel=back\n", "unclosed quote"},
               {"hostcam name=A panel=back\n", "needs a name and a link"},
               {"hostcam name=A link=b panel=side\n", "panel must be"},
               {"hostcam name=A link=b phase=-1\n", "bad number"},
               {"hostcam name=A link=b short=2\n", "0 or 1"},
               {"hostcam name=A link=b colour=red\n", "unknown key"},
               {"hostcam name=\"\" link=b\n", "1 to 255"}};
    for (const auto& c : bad) {
        hosts.clear();
        EXPECT_FALSE(simcam::VideoHost::parse(c.text, cameras, hosts, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_TRUE(hosts.empty());
    }
}

}  // namespace
