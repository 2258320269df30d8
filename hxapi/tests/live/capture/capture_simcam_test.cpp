// The capture road against the simulated camera: a depth capture in its smallest mode checked
// byte for byte against the camera's frames, and a start that fails after the streams started.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "core/HXStage.h"
#include "frame/HXFrameSet.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/HXDeviceMgr.h"
#include "live/HX7Impl.h"
#include "platform/clock.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace {

// Builds a rectified shape with the centre at half the size, so 320 x 240 gives 160 and 120.
HXImageShape rect(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 16, HXCalibIntrinsicsRectified{300.0f, 300.0f, w / 2.0f, h / 2.0f, uint32_t(w), uint32_t(h)});
}
// The non-rectified counterpart of rect(). Which of the two describes an output matters: going
// from a raw device image to a rect output needs valid calibration, going from raw to raw does
// not.
HXImageShape raw(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 8, HXCalibIntrinsicsNonRectified{300.0f, 300.0f, w / 2.0f, h / 2.0f, {0, 0, 0, 0, 0},
                                                               uint32_t(w), uint32_t(h)});
}

// Client blocks handed out in turn; getBuffer fails (null slot) on the call numbered failAt.
struct ClientBlocks {
  // Two blocks used alternately, so consecutive grabs write to different memory and a test can
  // tell which block an image lies in.
  std::vector<std::vector<unsigned char>> blocks = std::vector<std::vector<unsigned char>>(2);
  int gets = 0, releases = 0, creates = 0, destroys = 0;
  // Calls are numbered from 0, so -1 matches none and no call fails.
  int failAt = -1;
  int32_t size = 0;
  // The callbacks are static to fit plain function pointers; the object comes back through the
  // context pointer. The size is kept so that destroy() can compare it.
  static bool create(int32_t n, void* c) {
    auto* self = static_cast<ClientBlocks*>(c);
    ++self->creates;
    self->size = n;
    for (auto& b : self->blocks) b.assign(size_t(n), 0);
    return true;
  }
  static bool get(void** slot, void* c) {
    auto* self = static_cast<ClientBlocks*>(c);
    // The call number is taken before the increment and a failing call counts too. With failAt at
    // 2, calls 0, 1 and 3 hand out blocks 0, 1 and 1, while call 2 gives a null slot and returns
    // false.
    const int n = self->gets++;
    *slot = n == self->failAt ? nullptr : self->blocks[size_t(n) % 2].data();
    return *slot != nullptr;
  }
  static bool release(void*, void* c) {
    ++static_cast<ClientBlocks*>(c)->releases;
    return true;
  }
  static bool destroy(int32_t n, void* c) {
    auto* self = static_cast<ClientBlocks*>(c);
    ++self->destroys;
    // The pool has to be destroyed with the same size it was created with.
    EXPECT_EQ(n, self->size);
    return true;
  }
};

using Operation = bool (HX7Impl::*)();

bool run(HX7Impl& camera, Operation operation) { return (camera.*operation)(); }

class CaptureSimcamTest : public ::testing::Test {
 protected:
  // The order matters: the registry is emptied of earlier cameras, the new one attached, and only
  // then does the manager rescan, so that HXDevice can find it by serial. The device and the stage
  // are set directly, in place of openDevice() and probeConfiguration().
  void SetUp() override {
    simcam = simcam::Camera::create({});
    simcam::CameraRegistry::instance().clear();
    ASSERT_TRUE(simcam::CameraRegistry::instance().attach(simcam));
    HXDeviceMgr::instance().rescan();
    camera.device = std::make_shared<HXDevice>(static_cast<int>(simcam->serial()), false, true, false);
    ASSERT_TRUE(camera.device->isAcquired());
    camera.stage.value = HX_STAGE_PROBED;
  }
  void TearDown() override {
    // Lets go of the device while its camera is still in the registry. The allocator leaves client
    // mode last, since a ClientBlocks context is a local of the test that has just ended.
    camera.device.reset();
    simcam::CameraRegistry::instance().clear();
    HXMemoryAllocator::instance().setHeapPooledMode();
  }
  // Fills in by hand the mode a probe would have left. The left/right device shapes are set as
  // well, so a test can switch those streams on by adding only lrOutput.
  void depthMode() {
    camera.state.zEnabled = true;
    camera.state.lrzMode.zDevice = rect(HX_LUMINANCE16, 320, 240);
    camera.state.lrzMode.zOutput = rect(HX_LUMINANCE16, 320, 240);
    camera.state.lrzMode.lrDevicePair = rect(HX_NATIVE_RL_LUMINANCE8, 332, 252);
    camera.state.lrzMode.lrDeviceSingle = rect(HX_NATIVE_L_LUMINANCE8, 332, 252);
    camera.state.lrzMode.framerate = 60;
  }
  std::shared_ptr<simcam::Camera> simcam;
  HX7Impl camera;
};

TEST_F(CaptureSimcamTest, DepthCaptureCopiesTheCamerasFramesIntoTheBlock) {
  depthMode();
  ASSERT_TRUE(run(camera, &HX7Impl::startCapture)) << camera.lastError.text;
  EXPECT_EQ(camera.stage.value, HX_STAGE_CAPTURING);
  EXPECT_GT(camera.state.captureStartTime, 1.0e9);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(camera, &HX7Impl::grab)) << camera.lastError.text;
    EXPECT_EQ(camera.stage.value, HX_STAGE_GRABBED);
    const auto* z = static_cast<const unsigned char*>(camera.streamImage(HX_STREAM_Z));
    ASSERT_NE(z, nullptr);
    // With Z as the only stream on, its image starts at the very beginning of the block.
    EXPECT_EQ(z, camera.frameSet->getBlock());
    ASSERT_NE(camera.device->getZImage(), nullptr);
    // Two bytes a pixel: 320 * 240 * 2 = 153600 bytes, compared with the frame the device holds
    // for this same grab.
    EXPECT_EQ(std::memcmp(z, camera.device->getZImage(), 320 * 240 * 2), 0);
    EXPECT_EQ(camera.getFrameNumber(), static_cast<int32_t>(camera.device->getLRZFrameNumber()));
    EXPECT_EQ(camera.streamImage(HX_STREAM_LEFT), nullptr) << "left is off";
  }
  ASSERT_TRUE(run(camera, &HX7Impl::stopCapture));
  EXPECT_EQ(camera.stage.value, HX_STAGE_PROBED);
  EXPECT_EQ(camera.streamImage(HX_STREAM_Z), nullptr) << "nothing after stop";
}

// Each grab after the camera left used to wait about 4 s and fail as an internal exception.
TEST_F(CaptureSimcamTest, ACameraRemovedWhileCapturingEndsTheCaptureAtTheNextGrab) {
  depthMode();
  ASSERT_TRUE(run(camera, &HX7Impl::startCapture)) << camera.lastError.text;
  ASSERT_TRUE(run(camera, &HX7Impl::grab)) << camera.lastError.text;
  ASSERT_TRUE(simcam::CameraRegistry::instance().detach(simcam->serial()));
  // Frames already on their way may still come; the reader's report of the loss ends it.
  bool lost = false;
  // The loop ends at the first grab that fails; a loss not reported within 100 grabs fails the
  // assertion below.
  for (int i = 0; i < 100 && !lost; ++i) lost = !run(camera, &HX7Impl::grab);
  ASSERT_TRUE(lost);
  EXPECT_EQ(camera.lastError.status, HX_HARDWARE_MISSING) << camera.lastError.text;
  EXPECT_EQ(camera.lastError.text, "The camera was removed while capturing");
  // Once the loss is known, each further grab must fail at once. The three share the 2 s limit, so
  // even one full wait for a frame would exceed it.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(run(camera, &HX7Impl::grab));
    EXPECT_EQ(camera.lastError.status, HX_HARDWARE_MISSING);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the grabs waited for frames";
  // Stopping it asks the camera nothing it could retry: it ends without waiting on the clock, which
  // stands still here (the 30 s only bound a stop that does wait).
  platform::FakeClockScope frozen;
  // Runs on its own thread because a stop that waits on the frozen clock would not come back, and
  // the test would hang instead of failing.
  auto stopped = std::async(std::launch::async, [&] { return run(camera, &HX7Impl::stopCapture); });
  const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must come before the assertion. A failed ASSERT leaves the function, and the destructor of a
  // future from std::async waits for its thread, which could not end while the clock stands still.
  frozen.clock().release();
  ASSERT_TRUE(returned) << "stopCapture waited on the clock";
  // The stop reports the missing camera, yet the device must still return to its state before the
  // capture.
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(camera.lastError.status, HX_HARDWARE_MISSING) << camera.lastError.text;
  EXPECT_TRUE(camera.device->isBeforeCapture());
}

TEST_F(CaptureSimcamTest, ModeChecksComeAfterTheDeviceSettings) {
  // depthMode() is not called, so Z is enabled while lrzMode still has its default contents.
  camera.state.zEnabled = true;
  EXPECT_FALSE(run(camera, &HX7Impl::startCapture));
  EXPECT_EQ(camera.lastError.status, HX_UNSUPPORTED_CONFIG);
  EXPECT_EQ(camera.lastError.text, "setLRZResolutionMode(...) must be called if enableZ(true) is used!");
  EXPECT_EQ(camera.stage.value, HX_STAGE_PROBED);
}

// The depth part is valid, so the streams are already running when the frame set refuses the Third
// output. The second start is the real check here, since the first one's error and stage would
// look the same with the streams left running.
TEST_F(CaptureSimcamTest, AFailedFrameSetStartStopsTheStreamsItStarted) {
  depthMode();
  // A rectified Third output without valid calibration fails in the frame set's start.
  camera.state.thirdEnabled = true;
  camera.state.calibrationValid = false;
  camera.state.thirdMode.thirdDevice = raw(HX_NATIVE_YUY2, 640, 480);
  camera.state.thirdMode.thirdOutput = rect(HX_RGB8, 640, 480);
  camera.state.thirdMode.framerate = 30;
  EXPECT_FALSE(run(camera, &HX7Impl::startCapture));
  EXPECT_EQ(camera.lastError.status, HX_INVALID_CALIBRATION) << camera.lastError.text;
  EXPECT_EQ(camera.stage.value, HX_STAGE_PROBED);
  // Without the streams stopped the next start would find the camera streaming.
  camera.state.thirdEnabled = false;
  ASSERT_TRUE(run(camera, &HX7Impl::startCapture)) << camera.lastError.text;
  EXPECT_TRUE(run(camera, &HX7Impl::stopCapture));
}

// A stop that fails inside closeDevice still returns the frame set's block and the client's pool.
TEST_F(CaptureSimcamTest, CloseAfterAFailedStopReleasesTheClientBlocks) {
  depthMode();
  ClientBlocks client;
  camera.setClientBufferCallbacks(ClientBlocks::create, ClientBlocks::get, ClientBlocks::release,
                                 ClientBlocks::destroy, &client);
  ASSERT_TRUE(run(camera, &HX7Impl::startCapture)) << camera.lastError.text;
  ASSERT_TRUE(run(camera, &HX7Impl::grab)) << camera.lastError.text;
  // The start and one grab together take exactly one block, which is still held when the device is
  // closed.
  ASSERT_EQ(client.gets, 1);
  // The camera stays busy after its streams stop: the stop is refused.
  simcam->reportBusy(1000);
  // closeDevice() answers true although the stop inside it is refused, and the device is gone
  // afterwards.
  EXPECT_TRUE(camera.closeDevice());
  EXPECT_EQ(camera.device, nullptr);
  // The frame set object outlives the close and is merely stopped. The null image below therefore
  // cannot be explained by a missing frame set.
  ASSERT_NE(camera.frameSet, nullptr);
  EXPECT_TRUE(camera.frameSet->isStopped());
  EXPECT_EQ(client.releases, client.gets);
  EXPECT_EQ(client.destroys, 1);
  EXPECT_EQ(camera.getZImage(), nullptr);
}

TEST_F(CaptureSimcamTest, LeftAndRightSplitIntoClientBlocksAndAFailedBlockHandsOutNothing) {
  depthMode();
  camera.state.zEnabled = false;
  camera.state.leftEnabled = camera.state.rightEnabled = true;
  camera.state.lrCropEnabled = false;
  camera.state.lrzMode.lrOutput = rect(HX_LUMINANCE8, 332, 252);
  ClientBlocks client;
  // Makes the third grab, i == 2, the one without a block.
  client.failAt = 2;
  camera.setClientBufferCallbacks(ClientBlocks::create, ClientBlocks::get, ClientBlocks::release,
                                 ClientBlocks::destroy, &client);
  ASSERT_TRUE(HXMemoryAllocator::instance().isClientPooled());
  ASSERT_TRUE(run(camera, &HX7Impl::startCapture)) << camera.lastError.text;
  constexpr int N = 4;
  for (int i = 0; i < N; ++i) {
    // A grab without a block still returns true; the failure shows only in the null images.
    ASSERT_TRUE(run(camera, &HX7Impl::grab)) << camera.lastError.text;
    const auto* left = static_cast<const unsigned char*>(camera.streamImage(HX_STREAM_LEFT));
    const auto* right = static_cast<const unsigned char*>(camera.streamImage(HX_STREAM_RIGHT));
    if (i == client.failAt) {
      EXPECT_EQ(left, nullptr);
      EXPECT_EQ(right, nullptr);
      continue;
    }
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    // Each grab takes one block, the failed one included, so i gives the block: grabs 0, 1 and 3
    // land in blocks 0, 1 and 1. Left comes first in it.
    EXPECT_EQ(left, client.blocks[size_t(i) % 2].data());
    const unsigned char* device = camera.device->getLRImage();
    ASSERT_NE(device, nullptr);
    // The device interleaves the two images byte by byte: pixel 5 of left is device byte 10 and
    // pixel 5 of right is byte 11.
    for (int p = 0; p < 332 * 252; ++p) {
      ASSERT_EQ(left[p], device[2 * p]) << p;
      ASSERT_EQ(right[p], device[2 * p + 1]) << p;
    }
  }
  ASSERT_TRUE(run(camera, &HX7Impl::stopCapture));
  EXPECT_EQ(client.creates, 1);
  EXPECT_EQ(client.gets, N);
  // Four requests with one refused leave three blocks to return, the last of them at the stop.
  EXPECT_EQ(client.releases, N - 1) << "the grab that got no block returned nothing at the next grab";
  EXPECT_EQ(client.destroys, 1);
}

TEST_F(CaptureSimcamTest, ThirdAtHalfTheDepthRateRepeatsAndStillFillsEachBlock) {
  depthMode();
  camera.state.thirdEnabled = true;
  camera.state.thirdMode.thirdDevice = raw(HX_NATIVE_YUY2, 640, 480);
  // A raw output needs only a format conversion from YUY2 to RGB8, so this test does without
  // calibration.
  camera.state.thirdMode.thirdOutput = raw(HX_RGB8, 640, 480);
  camera.state.thirdMode.framerate = 30;
  ClientBlocks client;
  camera.setClientBufferCallbacks(ClientBlocks::create, ClientBlocks::get, ClientBlocks::release,
                                 ClientBlocks::destroy, &client);
  // Stepped: a slow grab (a loaded machine, a sanitizer) would otherwise find a new Third frame every time.
  auto video = simcam::VideoCamera::of(simcam);
  simcam::VideoOptions options = video->options();
  options.timing = simcam::Timing::Stepped;
  video->setOptions(options);
  // In stepped timing frames come only with step(), and the start may wait for one. It therefore
  // runs on another thread while this one keeps the ticks coming.
  auto started = std::async(std::launch::async, [&] { return run(camera, &HX7Impl::startCapture); });
  while (started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) video->step();
  ASSERT_TRUE(started.get()) << camera.lastError.text;
  bool sawRepeat = false;
  for (int i = 0; i < 6; ++i) {
    // One tick a grab: a grab that is slow to take its frame must not see more ticks than it asked
    // for. Only a grab still waiting long after its tick gets another.
    auto grabbed = std::async(std::launch::async, [&] { return run(camera, &HX7Impl::grab); });
    video->step();
    while (grabbed.wait_for(std::chrono::seconds(2)) != std::future_status::ready) video->step();
    ASSERT_TRUE(grabbed.get()) << camera.lastError.text;
    // Collected over all six grabs, because which of them repeats is not fixed.
    sawRepeat = sawRepeat || camera.frameSet->thirdFrame()->isRepeated();
    const auto* third = static_cast<const unsigned char*>(camera.streamImage(HX_STREAM_THIRD));
    ASSERT_NE(third, nullptr);
    const HXImage device = camera.frameSet->thirdFrame()->getDeviceImage();
    // The expected bytes are converted afresh from the device image and compared over 640 * 480 *
    // 3 = 921600 bytes. This covers repeated frames too: a repeat goes into the other client
    // block, which would show old contents if the copy were skipped.
    const HXImage expected = device.getConverted(HX_RGB8);
    ASSERT_NE(expected.getConstData(), nullptr);
    EXPECT_EQ(std::memcmp(third, expected.getConstData(), 640 * 480 * 3), 0) << i;
    // On a repeat the number must stay that of the Third frame the device last delivered.
    EXPECT_EQ(camera.getThirdFrameNumber(), static_cast<int32_t>(camera.device->getThirdFrameNumber()));
  }
  EXPECT_TRUE(sawRepeat) << "at half the depth rate a Third frame comes with every second grab";
  ASSERT_TRUE(run(camera, &HX7Impl::stopCapture));
}

}  // namespace
