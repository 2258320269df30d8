// A recording of the simulated camera (stepped timing, every third grab recorded) in PNG, PNM and a
// native raw form, each cropped and not, played back through HXCreate(HX_PLATFORM_FILE): every
// pixel and frame number equals what the live camera handed out, frame times follow the frame
// numbers from the recorded start, modes, calibration and camera information equal the live
// camera's, both ends play with and without looping, and a recording of the playback plays the
// same frames again.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/TempDir.h"
#include "hxapi/HXAPI.h"
#include "live/HX7Impl.h"
#include "playback/HX7FileImpl.h"
#include "recording/RecordingForms.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace {

namespace fs = std::filesystem;

// The test body runs one cycle for each form: record() captures from the live camera and fills a
// Kept with the expected pixels, sizes and state, then play() opens the written folder and
// compares against that Kept. The first play() also records itself into a second folder, which a
// second play() checks against the same Kept, so an error in either writing or reading shows up as
// a difference from the live data. The fixture's temporary directory holds the camera list, the
// registry and the recordings. Capture on the live side advances only while a Ticking object steps
// the simulated camera from its own thread; playback needs no ticks.
constexpr uint32_t kSerial = 4242061;
constexpr int kGrabs = 30;
constexpr int kInterval = 3;

// A null image gives an empty string, so an image missing on one side only shows up as a plain
// mismatch instead of a crash. The copy is needed because the pixels must outlive the camera
// object that handed them out.
std::string bytes(const void* pixels, int size) {
  return pixels != nullptr ? std::string(static_cast<const char*>(pixels), size_t(size)) : std::string();
}

// What the live camera handed out for the recorded frames, by frame number.
struct Kept {
  // Depth, left and right share one frame number as their key; the Third image has its own, which
  // may differ within the same grab.
  std::map<int32_t, std::string> z, left, right, third;
  double start = 0.0;
  HXCameraState state;
  // Image sizes in bytes, taken from the live shapes. play() reads the same number of bytes from
  // the playback's images, so both sides must have equal shapes.
  int zBytes = 0, lrBytes = 0, thirdBytes = 0;
};

// The ASSERT macros in record() and play() only return from that method, so the caller has to test
// HasFatalFailure() after each call before it uses the results.
class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is closed at the end of this statement, so the camera list is
    // completely on disk before the cameras are counted below.
    std::ofstream(dir / "cameras") << "camera serial=" << kSerial << " timing=stepped\n";
    ::setenv("HX_SIMCAM_CONFIG", (dir / "cameras").c_str(), 1);
    ::setenv("HX_REGISTRY_PATH", (dir / "registry").c_str(), 1);
    ASSERT_EQ(HXGetNumberOfCameras(true), 1);
  }
  // The stepped camera ticks only here, while the live camera captures.
  static void step() {
    // Does nothing when the registry has no camera with this serial, so the ticking thread may
    // call it at any time.
    if (auto cam = simcam::CameraRegistry::instance().find(kSerial)) simcam::VideoCamera::of(cam)->step();
  }
  // Steps the camera about every 2 ms for as long as the object lives. The destructor stops and
  // joins the thread, so a failed ASSERT that leaves record() early ends it too.
  struct Ticking {
    Ticking() : thread([this] {
        while (!done) {
          step();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}
    ~Ticking() {
      done = true;
      thread.join();
    }
    // Must stay declared before the thread: members are initialised in declaration order, and the
    // thread reads this flag as soon as it starts.
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void record(const hxtest::RecordingForm& form, const fs::path& out, Kept& kept) {
    HXAPI* api = HXCreate(HX_PLATFORM_LIVE);
    ASSERT_NE(api, nullptr);
    auto* live = dynamic_cast<HX7Impl*>(api);
    HXThird* third = api->getThirdInterface();
    ASSERT_TRUE(api->openDevice(int(kSerial))) << api->getLastErrorText();
    ASSERT_TRUE(api->probeConfiguration()) << api->getLastErrorText();
    // Comes after the probe, because the modes to choose from are listed by the probed camera. The
    // sizes are whatever the first matching 30 frames a second mode has.
    ASSERT_NO_FATAL_FAILURE(hxtest::setFormModes(api, form));
    ASSERT_TRUE(api->enableZ(true));
    ASSERT_TRUE(api->enableLeft(true));
    ASSERT_TRUE(api->enableRight(true));
    ASSERT_TRUE(third->enableThird(true));
    ASSERT_TRUE(api->enableLRCrop(form.crop));
    api->setRecordingDirectory(out.c_str());
    api->setRecordingFileFormat(form.fileFormat);
    // Recording is set up before the capture starts. The interval must be the same kInterval that
    // selects the kept grabs below, or Kept would describe other frames than the files.
    api->startRecording(true, kInterval, true);
    // Starts before startCapture() because the stepped camera produces frames only when ticked. It
    // is destroyed on leaving the method, after HXDestroy().
    Ticking ticking;
    ASSERT_TRUE(api->startCapture()) << api->getLastErrorText();
    // A reference into the live camera object, not a copy; it is valid only until HXDestroy().
    const HXCameraState& s = live->state;
    kept.zBytes = s.lrzMode.zOutput.getSizeInBytes();
    kept.lrBytes = s.lrShape().getSizeInBytes();
    kept.thirdBytes = s.thirdMode.thirdOutput.getSizeInBytes();
    for (int g = 1; g <= kGrabs; ++g) {
      // A pairing the racing ticks upset is tried again; what is kept comes from good grabs only.
      bool grabbed = false;
      for (int attempt = 0; attempt < 5 && !grabbed; ++attempt) grabbed = api->grab();
      ASSERT_TRUE(grabbed) << api->getLastErrorText();
      // Every image of every grab, though only every third grab is written.
      const int32_t n = api->getFrameNumber();
      const int32_t m = third->getThirdFrameNumber();
      const std::string z = bytes(api->getZImage(), kept.zBytes);
      const std::string l = bytes(api->getLeftImage(), kept.lrBytes);
      const std::string r = bytes(api->getRightImage(), kept.lrBytes);
      const std::string t = bytes(third->getThirdImage(), kept.thirdBytes);
      // Counting from 1, this picks grabs 3, 6, up to 30, ten in all. Failed attempts do not
      // advance g, so only good grabs count. emplace keeps the first image if a frame number comes
      // twice.
      if (g % kInterval == 0) {
        kept.z.emplace(n, z);
        kept.left.emplace(n, l);
        kept.right.emplace(n, r);
        kept.third.emplace(m, t);
      }
    }
    // Copied while the capture still runs and the camera object still exists, since s refers into
    // it.
    kept.start = s.captureStartTime;
    kept.state = s;
    ASSERT_TRUE(api->stopCapture());
    HXDestroy(api);
  }

  // Plays `path` through the interfaces; checks every frame against `kept`. With `again`, the
  // playback records itself there.
  void play(const hxtest::RecordingForm& form, const fs::path& path, const Kept& kept, const fs::path* again) {
    HXAPI* api = HXCreate(HX_PLATFORM_FILE);
    ASSERT_NE(api, nullptr);
    auto* playback = dynamic_cast<HX7FileImpl*>(api);
    HXFile* file = api->getFileInterface();
    HXThird* third = api->getThirdInterface();
    std::ifstream configuration(path / "Configuration.txt");
    // Adds the text of the recorded configuration to each failure message from here on.
    SCOPED_TRACE(std::string(std::istreambuf_iterator<char>(configuration), {}));
    file->openRecording(path.c_str(), -1, -1);
    ASSERT_TRUE(api->probeConfiguration()) << api->getLastErrorText();
    const HXCameraState& live = kept.state;
    const HXCameraState& s = playback->cameraState;

    // Modes as the live camera had chosen them.
    int w = 0, h = 0, f = 0;
    HXPixelFormat p = HX_RGB8;
    // Index 0 is enough: a recording header holds at most one left/right/depth mode. The width and
    // height it reports are compared with the depth image's, not the left/right image's.
    ASSERT_TRUE(api->getLRZResolutionMode(form.lrRectified, 0, w, h, f, p)) << api->getLastErrorText();
    EXPECT_EQ(w, live.lrzMode.zOutput.getWidth());
    EXPECT_EQ(h, live.lrzMode.zOutput.getHeight());
    EXPECT_EQ(f, 30);
    EXPECT_EQ(p, form.lrFormat);
    EXPECT_EQ(api->isLRRectified(), form.lrRectified);
    EXPECT_EQ(api->isLRCropEnabled(), form.crop);
    EXPECT_EQ(api->getLRWidth(), live.lrShape().getWidth());
    EXPECT_EQ(api->getLRHeight(), live.lrShape().getHeight());
    EXPECT_EQ(api->getZWidth(), live.lrzMode.zOutput.getWidth());
    EXPECT_EQ(third->getThirdWidth(), live.thirdMode.thirdOutput.getWidth());
    EXPECT_EQ(third->getThirdHeight(), live.thirdMode.thirdOutput.getHeight());
    EXPECT_EQ(third->getThirdPixelFormat(), form.thirdFormat);
    EXPECT_EQ(third->getThirdFramerate(), 30);
    // Calibration and camera information.
    EXPECT_TRUE(api->isCalibrationValid());
    EXPECT_EQ(std::memcmp(&s.calibration, &live.calibration, sizeof live.calibration), 0);
    EXPECT_EQ(std::memcmp(&s.cameraInfo, &live.cameraInfo, sizeof live.cameraInfo), 0);
    EXPECT_EQ(std::string(api->getFirmwareVersionString()), live.firmwareVersion);
    // Runs the same getter on the playback's state first and the live state second, with the name
    // in any failure message.
    const auto sameCalls = [&](const char* name, auto&& call) {
      SCOPED_TRACE(name);
      call(s, live);
    };
    sameCalls("non-rectified left", [](const HXCameraState& a, const HXCameraState& b) {
      HXCalibIntrinsicsNonRectified x{}, y{};
      a.getCalibIntrinsicsNonRectLeft(x);
      b.getCalibIntrinsicsNonRectLeft(y);
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
    });
    HXCalibIntrinsicsNonRectified right{};
    ASSERT_TRUE(api->getCalibIntrinsicsNonRectRight(right));
    EXPECT_EQ(right.w, live.calibration.intrinsicsRight[0].w);
    // The arrays are reused by the three transform checks below, each call overwriting the last
    // result. The first two compare the rotation and the third the translation; sizeof covers the
    // whole array, as these are true arrays and not pointers.
    double baseline = 0, rotation[9] = {}, translation[3] = {}, liveRotation[9] = {}, liveTranslation[3] = {};
    ASSERT_TRUE(api->getCalibExtrinsicsRectLeftToRectRight(baseline));
    EXPECT_DOUBLE_EQ(baseline, live.calibration.B[0]);
    ASSERT_TRUE(api->getCalibExtrinsicsNonRectLeftToNonRectRight(rotation, translation));
    live.getCalibExtrinsicsNonRectLeftToNonRectRight(liveRotation, liveTranslation);
    EXPECT_EQ(std::memcmp(rotation, liveRotation, sizeof rotation), 0);
    ASSERT_TRUE(api->getCalibZToWorldTransform(rotation, translation));
    live.getCalibZToWorldTransform(liveRotation, liveTranslation);
    EXPECT_EQ(std::memcmp(rotation, liveRotation, sizeof rotation), 0);
    ASSERT_TRUE(third->getCalibExtrinsicsZToNonRectThird(rotation, translation));
    live.getCalibExtrinsicsZToNonRectThird(liveRotation, liveTranslation);
    EXPECT_EQ(std::memcmp(translation, liveTranslation, sizeof translation), 0);
    HXCalibIntrinsicsNonRectified thirdRaw{}, liveThirdRaw{};
    ASSERT_TRUE(third->getCalibIntrinsicsNonRectThird(thirdRaw)) << api->getLastErrorText();
    live.getCalibIntrinsicsNonRectThird(liveThirdRaw);
    EXPECT_EQ(std::memcmp(&thirdRaw, &liveThirdRaw, sizeof thirdRaw), 0);
    // Rectified intrinsics are compared only for forms recorded with rectified left/right images;
    // the native forms skip this block.
    if (form.lrRectified) {
      HXCalibIntrinsicsRectified lr{}, liveLR{};
      ASSERT_TRUE(api->getCalibIntrinsicsRectLeftRight(lr)) << api->getLastErrorText();
      live.getCalibIntrinsicsRectLeftRight(liveLR);
      EXPECT_EQ(std::memcmp(&lr, &liveLR, sizeof lr), 0);
      HXCalibIntrinsicsRectified z{}, liveZ{};
      ASSERT_TRUE(api->getCalibIntrinsicsZ(z)) << api->getLastErrorText();
      live.getCalibIntrinsicsZ(liveZ);
      EXPECT_EQ(z.rw, liveZ.rw);
      EXPECT_EQ(z.rh, liveZ.rh);
      EXPECT_FLOAT_EQ(z.rfx, liveZ.rfx);
      EXPECT_FLOAT_EQ(z.rpx, liveZ.rpx);
      EXPECT_FLOAT_EQ(z.rpy, liveZ.rpy);
    }
    uint32_t serial = 0;
    ASSERT_TRUE(api->getCameraSerialNumber(serial));
    EXPECT_EQ(serial, kSerial);
    HXEmitterType emitter{};
    ASSERT_TRUE(dynamic_cast<HXPrivate*>(api)->getEmitterType(emitter));
    EXPECT_EQ(emitter, live.cameraInfo.emitterType);
    // The recorded start is the live one to the millisecond.
    EXPECT_NEAR(s.captureStartTime, kept.start, 0.001);

    ASSERT_TRUE(api->enableZ(true));
    ASSERT_TRUE(api->enableLeft(true));
    ASSERT_TRUE(api->enableRight(true));
    ASSERT_TRUE(third->enableThird(true));
    // Set up before startCapture(), as on the live side. The interval is 1 here because the source
    // already holds only every third live grab, and each played frame has to reach the new
    // recording.
    if (again != nullptr) {
      api->setRecordingDirectory(again->c_str());
      api->setRecordingFileFormat(form.fileFormat);
      api->startRecording(true, 1, true);
    }
    ASSERT_TRUE(api->startCapture()) << api->getLastErrorText();
    int32_t first = 0, count = 0;
    // The count tells how many grabs play the recording once from start to end.
    file->getRecordingRange(first, count);
    // Sets, so that a frame number met in more than one grab counts once.
    std::set<int32_t> lrzSeen, thirdSeen;
    // The argument g only labels failures; the position is kept by the playback itself. A fatal
    // failure leaves just this lambda.
    const auto check = [&](int g) {
      SCOPED_TRACE(g);
      ASSERT_TRUE(api->grab()) << api->getLastErrorText();
      const int32_t n = api->getFrameNumber();
      const int32_t m = third->getThirdFrameNumber();
      // Checked before the lookups below, because at() throws for a frame number that was not
      // kept.
      ASSERT_EQ(kept.z.count(n), 1u) << n;
      ASSERT_EQ(kept.third.count(m), 1u) << m;
      lrzSeen.insert(n);
      thirdSeen.insert(m);
      EXPECT_EQ(bytes(api->getZImage(), kept.zBytes), kept.z.at(n));
      EXPECT_EQ(bytes(api->getLeftImage(), kept.lrBytes), kept.left.at(n));
      EXPECT_EQ(bytes(api->getRightImage(), kept.lrBytes), kept.right.at(n));
      EXPECT_EQ(bytes(third->getThirdImage(), kept.thirdBytes), kept.third.at(m));
      // Uses the playback's own start, since the recorded one matches the live start only to a
      // millisecond and this comparison is nearly exact. At 30 frames a second, frame 45 is due
      // 1.5 seconds after the start.
      EXPECT_DOUBLE_EQ(api->getFrameTime(false), n / 30.0 + s.captureStartTime);
      EXPECT_DOUBLE_EQ(third->getThirdFrameTime(true), m / 30.0 + s.captureStartTime);
      EXPECT_DOUBLE_EQ(third->getThirdFrameTime(false), m / 30.0 + s.captureStartTime);
    };
    for (int g = 0; g < count; ++g) check(g);
    // Each number seen is already known to be a kept one, so equal sizes mean that no kept frame
    // was left out.
    EXPECT_EQ(lrzSeen.size(), kept.z.size());
    EXPECT_EQ(thirdSeen.size(), kept.third.size());
    // The end: without looping the last frame again, with looping the first.
    const int32_t last = api->getFrameNumber();
    // One grab past the end. When the playback records itself, this and the two looping grabs are
    // made during that recording too, but they bring only frame numbers that Kept already has.
    check(count);
    EXPECT_EQ(api->getFrameNumber(), last);
    // Looping from the last position: the last frame once more, then the first again.
    file->setLooping(true);
    check(count + 1);
    check(count + 2);
    // The sets are ordered, so begin() is the lowest number played. It is enough that one of the
    // two streams is back at its lowest.
    EXPECT_TRUE(api->getFrameNumber() == *lrzSeen.begin() || third->getThirdFrameNumber() == *thirdSeen.begin());
    ASSERT_TRUE(api->stopCapture());
    HXDestroy(api);
  }

  hxtest::TempDir dir;
};

TEST_F(RoundTrip, EveryFormPlaysBackWhatTheLiveCameraHandedOut) {
  // Each format comes uncropped and cropped. The native forms also name HX_PNG, but ask for
  // unrectified images in native pixel formats.
  const hxtest::RecordingForm forms[] = {
      {"png", HX_PNG, true, HX_LUMINANCE16, HX_BGRA8, false},
      {"png cropped", HX_PNG, true, HX_LUMINANCE16, HX_BGRA8, true},
      {"pnm", HX_PNM, true, HX_LUMINANCE8, HX_RGB8, false},
      {"pnm cropped", HX_PNM, true, HX_LUMINANCE8, HX_RGB8, true},
      {"native", HX_PNG, false, HX_NATIVE_RL_LUMINANCE8, HX_NATIVE_YUY2, false},
      {"native cropped", HX_PNG, false, HX_NATIVE_RL_LUMINANCE8, HX_NATIVE_YUY2, true},
  };
  int index = 0;
  for (const hxtest::RecordingForm& form : forms) {
    SCOPED_TRACE(form.name);
    // The index gives each form its own pair of folders, live0 and again0, then live1 and again1,
    // so frame files of different forms never mix.
    const fs::path out = dir.path() / ("live" + std::to_string(index));
    const fs::path again = dir.path() / ("again" + std::to_string(index));
    ++index;
    Kept kept;
    record(form, out, kept);
    if (HasFatalFailure()) return;
    // 30 grabs at an interval of 3 must leave 10 entries. A repeated frame number would be dropped
    // by emplace and leave the map short, so this also proves the kept numbers distinct.
    ASSERT_EQ(kept.z.size(), size_t(kGrabs / kInterval));
    play(form, out, kept, &again);
    if (HasFatalFailure()) return;
    // The recording of the playback plays the same frames.
    play(form, again, kept, nullptr);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
