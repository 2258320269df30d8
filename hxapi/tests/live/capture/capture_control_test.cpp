// The capture road of the live camera object without a camera: the stage table and its texts, the
// client buffer callbacks' acceptance, fallback frame times, getters before and after a capture
// and the recording counts.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/HXStage.h"
#include "core/TempDir.h"
#include "frame/HXFrameSet.h"
#include "live/FrameTiming.h"
#include "live/HX7Impl.h"

namespace {

// These four callbacks only have to match the signatures setClientBufferCallbacks() takes. The
// tests in this file ask whether the set is accepted and never grab through it, so no memory
// stands behind them.
bool createPool(int32_t, void*) { return true; }
// Reports success with a null slot, so a test that needs a real block cannot use it.
bool getBuffer(void** slot, void*) {
  *slot = nullptr;
  return true;
}
bool releaseBuffer(void*, void*) { return true; }
bool destroyPool(int32_t, void*) { return true; }

using Operation = bool (HX7Impl::*)();

// Calls the HX7Impl body directly through a member pointer, so a table row can name the operation
// and the outcome is read from camera.lastError.
bool run(HX7Impl& camera, Operation operation) { return (camera.*operation)(); }

class CaptureControlTest : public ::testing::Test {
 protected:
  // The allocator is one instance shared by the whole process. Without this reset, client
  // callbacks accepted in one test would stay installed for the next, with a context pointer to a
  // local that is gone.
  void TearDown() override { HXMemoryAllocator::instance().setHeapPooledMode(); }
  HX7Impl camera;
};

// One camera serves all rows, so the error of one row is still there when the next begins. The
// fourth row expects HX_NO_ERROR and an empty text right after three refusals: a stop with nothing
// to stop must clear the old error, not just return true.
TEST_F(CaptureControlTest, StageTable) {
  const struct {
    int stage;
    Operation body;
    bool result;
    HXStatus status;
    const char* text;
  } rows[] = {
      {0, &HX7Impl::startCapture, false, HX_INVALID_CALL, "Must call probeConfiguration() before calling startCapture()"},
      {0, &HX7Impl::grab, false, HX_INVALID_CALL, "Must call startCapture() before calling grab()"},
      {1, &HX7Impl::grab, false, HX_INVALID_CALL, "Must call startCapture() before calling grab()"},
      {0, &HX7Impl::stopCapture, true, HX_NO_ERROR, ""},
      {1, &HX7Impl::stopCapture, true, HX_NO_ERROR, ""},
      // No device held (never opened, or closed): refused before any device call.
      {1, &HX7Impl::startCapture, false, HX_INVALID_CALL, "Must call openDevice() before calling startCapture()"},
      {2, &HX7Impl::grab, false, HX_INVALID_CALL, "Must call openDevice() before calling grab()"},
      {3, &HX7Impl::stopCapture, false, HX_INVALID_CALL, "Must call openDevice() before calling stopCapture()"},
  };
  for (const auto& row : rows) {
    // Set by hand, so no row depends on what the row before it did to the stage.
    camera.stage.value = row.stage;
    EXPECT_EQ(run(camera, row.body), row.result) << row.text;
    EXPECT_EQ(camera.lastError.status, row.status) << row.text;
    EXPECT_EQ(camera.lastError.text, row.text);
    EXPECT_EQ(camera.stage.value, row.stage) << "a refusal keeps the stage";
  }
}

TEST_F(CaptureControlTest, ClientCallbacksOnlyWhenProbedAndComplete) {
  int context = 0;
  const struct {
    int stage;
    bool complete;
    bool accepted;
  } rows[] = {{0, true, false}, {1, true, true}, {2, true, false}, {3, true, false}, {1, false, false}};
  for (const auto& row : rows) {
    // Leaves client mode before each row. Otherwise the set accepted in the second row would still
    // be in force and make the third look accepted.
    HXMemoryAllocator::instance().setDefaultMode();
    camera.stage.value = row.stage;
    // The last row runs at stage 1, where a complete set is accepted, so the missing getBuffer is
    // the only reason left to refuse it.
    camera.setClientBufferCallbacks(createPool, row.complete ? getBuffer : nullptr, releaseBuffer, destroyPool,
                                   &context);
    EXPECT_EQ(HXMemoryAllocator::instance().isClientPooled(), row.accepted) << row.stage << row.complete;
  }
  HXMemoryAllocator::instance().setDefaultMode();
  camera.stage.value = 1;
  camera.setClientBufferCallbacks(createPool, getBuffer, releaseBuffer, destroyPool, nullptr);
  EXPECT_FALSE(HXMemoryAllocator::instance().isClientPooled()) << "a null context is refused too";
}

// The time is the capture start plus number / rate: frame 30 at 60 gives 1000 + 0.5, at 30 it
// gives 1000 + 1. With no usable rate the answer is 0.0, not the start time.
TEST_F(CaptureControlTest, FallbackFrameTimesOnTheCaptureStartClock) {
  HXCameraState& state = camera.state;
  state.captureStartTime = 1000.0;
  state.lrzMode.framerate = 60;
  state.thirdMode.framerate = 30;
  const struct {
    bool lrz, third;
    int32_t number;
    double expected;
  } rows[] = {
      {true, false, 30, 1000.5},   // LRZ rate
      {true, true, 30, 1000.5},    // the larger of both rates
      {false, true, 30, 1001.0},   // Third alone
      {false, false, 30, 0.0},     // no stream, no rate
  };
  for (const auto& row : rows) {
    state.zEnabled = row.lrz;
    state.thirdEnabled = row.third;
    EXPECT_DOUBLE_EQ(frameTimeFromNumber(state, row.number), row.expected);
  }
  state.zEnabled = true;
  // Third is still off from the last row, so its rate of 30 cannot step in for the zero rate of
  // the enabled stream.
  state.lrzMode.framerate = 0;
  EXPECT_DOUBLE_EQ(frameTimeFromNumber(state, 5), 0.0);
}

TEST_F(CaptureControlTest, GettersWithoutACaptureAnswerNothing) {
  // All streams are on, so a null image here comes from the absent capture and not from a disabled
  // stream.
  camera.state.zEnabled = camera.state.leftEnabled = camera.state.rightEnabled = camera.state.thirdEnabled = true;
  for (const int32_t key : {HX_STREAM_Z, HX_STREAM_LEFT, HX_STREAM_RIGHT, HX_STREAM_THIRD}) {
    EXPECT_EQ(camera.streamImage(key), nullptr) << key;
  }
  EXPECT_EQ(camera.getFrameNumber(), 0);
  EXPECT_EQ(camera.getThirdFrameNumber(), 0);
  EXPECT_DOUBLE_EQ(camera.getFrameTime(false), 0.0);
  EXPECT_DOUBLE_EQ(camera.getThirdFrameTime(true), 0.0);
}

TEST_F(CaptureControlTest, RecordingCountRunsOnAcrossCapturesAndFiresEveryIntervalGrab) {
  HXFrameSet frames(true);
  HXRecorder& recorder = camera.recorder;
  const hxtest::TempDir folder;
  recorder.setDirectory(folder / "recording");
  recorder.enabled = true;
  recorder.interval = 3;
  recorder.grabCount = 0;
  // With an interval of 3 the count goes 1, 2 and back to 0 on the third grab. The loop below
  // compares the last two entries: had onStopCapture() cleared the count, the third grab would
  // give 1 instead of 0.
  const int expected[] = {1, 2, 0, 1};
  for (int i = 0; i < 2; ++i) recorder.onGrab(camera.state, *frames.lrzFrames(), *frames.thirdFrame());
  recorder.onStopCapture();  // a new capture does not restart the count
  for (int i = 2; i < 4; ++i) {
    recorder.onGrab(camera.state, *frames.lrzFrames(), *frames.thirdFrame());
    EXPECT_EQ(recorder.grabCount, expected[i]) << i;
  }
  recorder.enabled = false;
  recorder.onGrab(camera.state, *frames.lrzFrames(), *frames.thirdFrame());
  EXPECT_EQ(recorder.grabCount, 1) << "a recorder that is off counts nothing";

  recorder.overwrite = false;
  // Gives the LRZ frame number 8 and empty images. The recorder is still off here, yet the
  // snapshot has to note that number: snapshots do not depend on enabled.
  frames.lrzFrames()->setFrames(8, 0.0, 0.0, HXImage(), HXImage(), HXImage());
  recorder.snapshot(camera.state, *frames.lrzFrames(), *frames.thirdFrame(), true);
  EXPECT_EQ(recorder.lastLRZFrameNumber, std::optional<int32_t>(8));
  EXPECT_FALSE(recorder.overwrite) << "the snapshot's overwrite flag lasts for that snapshot only";
}

// Goes through the HXAPI base reference and its error getters, where the tests above call the
// bodies and read lastError. The refusals must come out the same on both ways.
TEST_F(CaptureControlTest, TheInterfaceOperationsRunTheBodiesUnderTheTrap) {
  HXAPI& api = camera;
  EXPECT_FALSE(api.startCapture());
  EXPECT_EQ(api.getLastErrorStatus(), HX_INVALID_CALL);
  EXPECT_STREQ(api.getLastErrorText(), "Must call probeConfiguration() before calling startCapture()");
  EXPECT_FALSE(api.grab());
  EXPECT_STREQ(api.getLastErrorText(), "Must call startCapture() before calling grab()");
  EXPECT_TRUE(api.stopCapture());
  EXPECT_EQ(api.getZImage(), nullptr);
  EXPECT_EQ(api.getFrameNumber(), 0);
  EXPECT_DOUBLE_EQ(api.getFrameTime(true), 0.0);
  int context = 0;
  camera.stage.value = HX_STAGE_PROBED;
  api.setClientBufferCallbacks(createPool, getBuffer, releaseBuffer, destroyPool, &context);
  EXPECT_TRUE(HXMemoryAllocator::instance().isClientPooled());
  api.takeSnapshot(false);  // no frame set yet: nothing happens
}

}  // namespace
