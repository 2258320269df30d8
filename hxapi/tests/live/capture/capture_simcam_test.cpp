// The capture road against the simulated camera: a depth capture in its smallest mode checked
// byte for byte against the camera's frames, and a start that fails after the streams started.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/HXStage.h"
#include "frame/HXFrameSet.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/HXDeviceMgr.h"
#include "live/CaptureControl.h"
#include "live/HX7Impl.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"

namespace {

HXImageShape rect(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 16, HXCalibIntrinsicsRectified{300.0f, 300.0f, w / 2.0f, h / 2.0f, uint32_t(w), uint32_t(h)});
}
HXImageShape raw(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 8, HXCalibIntrinsicsNonRectified{300.0f, 300.0f, w / 2.0f, h / 2.0f, {0, 0, 0, 0, 0},
                                                               uint32_t(w), uint32_t(h)});
}

bool run(HX7Impl& camera, void (*body)(HX7Impl&)) {
  return HXTry(camera.lastError, [&] { body(camera); });
}

class CaptureSimcamTest : public ::testing::Test {
 protected:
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
    camera.device.reset();
    simcam::CameraRegistry::instance().clear();
    HXMemoryAllocator::instance().setHeapPooledMode();
  }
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
  ASSERT_TRUE(run(camera, startCaptureBody)) << camera.lastError.text;
  EXPECT_EQ(camera.stage.value, HX_STAGE_CAPTURING);
  EXPECT_GT(camera.state.captureStartTime, 1.0e9);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(camera, grabBody)) << camera.lastError.text;
    EXPECT_EQ(camera.stage.value, HX_STAGE_GRABBED);
    const auto* z = static_cast<const unsigned char*>(streamImage(camera, HX_STREAM_Z));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z, camera.frameSet->getBlock());
    ASSERT_NE(camera.device->getZImage(), nullptr);
    EXPECT_EQ(std::memcmp(z, camera.device->getZImage(), 320 * 240 * 2), 0);
    EXPECT_EQ(lrzFrameNumber(camera), static_cast<int32_t>(camera.device->getLRZFrameNumber()));
    EXPECT_EQ(streamImage(camera, HX_STREAM_LEFT), nullptr) << "left is off";
  }
  ASSERT_TRUE(run(camera, stopCaptureBody));
  EXPECT_EQ(camera.stage.value, HX_STAGE_PROBED);
  EXPECT_EQ(streamImage(camera, HX_STREAM_Z), nullptr) << "nothing after stop";
}

TEST_F(CaptureSimcamTest, ModeChecksComeAfterTheDeviceSettings) {
  camera.state.zEnabled = true;
  EXPECT_FALSE(run(camera, startCaptureBody));
  EXPECT_EQ(camera.lastError.status, HX_UNSUPPORTED_CONFIG);
  EXPECT_EQ(camera.lastError.text, "setLRZResolutionMode(...) must be called if enableZ(true) is used!");
  EXPECT_EQ(camera.stage.value, HX_STAGE_PROBED);
}

TEST_F(CaptureSimcamTest, AFailedFrameSetStartStopsTheStreamsItStarted) {
  depthMode();
  // A rectified Third output without valid calibration fails in the frame set's start.
  camera.state.thirdEnabled = true;
  camera.state.calibrationValid = false;
  camera.state.thirdMode.thirdDevice = raw(HX_NATIVE_YUY2, 640, 480);
  camera.state.thirdMode.thirdOutput = rect(HX_RGB8, 640, 480);
  camera.state.thirdMode.framerate = 30;
  EXPECT_FALSE(run(camera, startCaptureBody));
  EXPECT_EQ(camera.lastError.status, HX_INVALID_CALIBRATION) << camera.lastError.text;
  EXPECT_EQ(camera.stage.value, HX_STAGE_PROBED);
  // Without the streams stopped the next start would find the camera streaming.
  camera.state.thirdEnabled = false;
  ASSERT_TRUE(run(camera, startCaptureBody)) << camera.lastError.text;
  EXPECT_TRUE(run(camera, stopCaptureBody));
}

}  // namespace
