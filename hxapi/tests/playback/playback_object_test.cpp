// The playback camera object: what it is, its call order and enables, the capture checks, the
// refusals and stubs, the calibration and camera information it answers from the recording, and
// the guards on capture and on the process-wide allocator.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PlaybackTestSupport.h"
#include "core/TempDir.h"
#include "frame/HXFrameSet.h"
#include "frame/HXMemoryAllocator.h"
#include "hxapi/HXAPI.h"
#include "playback/HX7FileImpl.h"

namespace {

using playtest::Recording;
using playtest::Spec;

// Drives the file-playback camera through its public interfaces against small recordings written
// on the spot, and looks into the implementation object where an interface cannot show the state.
// Each test gets a fresh temporary directory, a three-frame recording and a new player that has
// been pointed at the recording but not yet probed. Tests then follow the order the player
// demands: probe, choose streams and crop, start capture, grab, stop. Some tests write another
// recording and reopen before probing. The memory allocator is shared by the whole process, so
// teardown puts it back in heap mode for the next test.
class PlaybackObject : public ::testing::Test {
 protected:
  void SetUp() override {
    recording = std::make_unique<Recording>(dir.path() / "rec", spec);
    for (int32_t n : {1, 2, 3}) recording->writeFrame(n);
    api = HXCreate(HX_PLATFORM_FILE);
    ASSERT_NE(api, nullptr);
    // The concrete type gives the tests access to state, cameraState, frameSet and recorder, which
    // they read and sometimes set directly.
    camera = dynamic_cast<HX7FileImpl*>(api);
    ASSERT_NE(camera, nullptr);
    file = api->getFileInterface();
    third = api->getThirdInterface();
    // Opening only names the directory. The recording is read by probeConfiguration(), so a test
    // may reopen another directory first, and a wrong path shows up as a failed probe rather than
    // here.
    file->openRecording(recording->directory.c_str(), -1, -1);
  }
  void TearDown() override {
    // Destroying the player comes first because it ends a capture still running, and the allocator
    // refuses to be switched during capture. A Pool local to a test body is already gone at this
    // point, so a test using one has to end its capture itself.
    HXDestroy(api);
    HXMemoryAllocator::instance().setHeapPooledMode();
  }
  // A fatal assertion inside a helper leaves only the helper, so after a failed probe the calling
  // test still runs on. The error text is printed to explain the later failures.
  void probe() { ASSERT_TRUE(api->probeConfiguration()) << api->getLastErrorText(); }
  // Checks status and text as a pair. The text is turned into a std::string so that its characters
  // are compared and not the pointers.
  void expectError(HXStatus status, const std::string& text) {
    EXPECT_EQ(api->getLastErrorStatus(), status);
    EXPECT_EQ(std::string(api->getLastErrorText()), text);
  }

  // Declared before the recording, so it is destroyed after it and the directory outlives the
  // object that writes into it.
  hxtest::TempDir dir;
  Spec spec;
  std::unique_ptr<Recording> recording;
  // Owned by the fixture and given back with HXDestroy(). The three pointers below are views of
  // the same object, so they dangle as soon as it is destroyed.
  HXAPI* api = nullptr;
  HX7FileImpl* camera = nullptr;
  HXFile* file = nullptr;
  HXThird* third = nullptr;
};

TEST_F(PlaybackObject, IsAFilePlayerWithOnlyItsFourFaces) {
  EXPECT_EQ(api->getPlatform(), HX_PLATFORM_FILE);
  // Both sides become void* so that raw addresses are compared. With typed pointers the compiler
  // would first convert one to the other's type and the check would hold wherever the base lay.
  EXPECT_EQ(static_cast<void*>(api), static_cast<void*>(camera));  // HXAPI is the first base
  // Here the typed cast is wanted: it moves the address to the HXFile part of the object, which is
  // what the getter has to return.
  EXPECT_EQ(file, static_cast<HXFile*>(camera));
  EXPECT_EQ(third, static_cast<HXThird*>(camera));
  EXPECT_NE(dynamic_cast<HXPrivate*>(api), nullptr);
  EXPECT_EQ(api->getHardwareInterface(), nullptr);
  EXPECT_EQ(api->getEmitterInterface(), nullptr);
  EXPECT_EQ(api->getPlatformCameraInterface(), nullptr);
  // The faces lie in the declared order inside the object.
  const auto at = [&](const void* p) { return static_cast<const char*>(p) - reinterpret_cast<const char*>(camera); };
  // Each cast picks the base part before the pointer turns into void*, so at() yields that part's
  // byte distance from the start of the object. Strictly rising distances also rule out two faces
  // sharing an address.
  EXPECT_LT(at(static_cast<HXAPI*>(camera)), at(static_cast<HXFile*>(camera)));
  EXPECT_LT(at(static_cast<HXFile*>(camera)), at(static_cast<HXThird*>(camera)));
  EXPECT_LT(at(static_cast<HXThird*>(camera)), at(static_cast<HXPrivate*>(camera)));
  // Nothing is opened, whatever the serial number.
  EXPECT_TRUE(api->openDevice(12345));
  EXPECT_EQ(api->getHardwareInterface(), nullptr);
  EXPECT_TRUE(api->closeDevice());
}

TEST_F(PlaybackObject, CallOrderBeforeProbing) {
  HXCalibIntrinsicsRectified r;
  EXPECT_EQ(api->getLRZResolutionModeCount(false), 0);
  EXPECT_EQ(third->getThirdResolutionModeCount(false), 0);
  EXPECT_FALSE(file->isZRecorded() || file->isLeftRecorded() || file->isRightRecorded() || file->isThirdRecorded());
  // The call is stored and run later in the loop, so a failure is reported under its row's name
  // and the error is checked straight after the call that caused it.
  struct Row {
    const char* name;
    std::function<bool()> call;
    const char* text;
  };
  // Output arguments for the two mode queries. Both queries must be refused, so the test does not
  // read these and leaves them unset.
  int w, h, f;
  HXPixelFormat p;
  // Switching a stream off is refused just like switching it on, since before probing nothing is
  // known about the streams. Only grab() names startCapture() as the missing step; the other order
  // errors name probeConfiguration().
  const Row rows[] = {
      {"enableZ true", [&] { return api->enableZ(true); }, "Must call probeConfiguration() before calling enableZ()"},
      {"enableZ false", [&] { return api->enableZ(false); }, "Must call probeConfiguration() before calling enableZ()"},
      {"enableLeft", [&] { return api->enableLeft(true); }, "Must call probeConfiguration() before calling enableLeft()"},
      {"enableRight", [&] { return api->enableRight(false); },
       "Must call probeConfiguration() before calling enableRight()"},
      {"enableThird", [&] { return third->enableThird(true); },
       "Must call probeConfiguration() before calling enableThird()"},
      {"enableLRCrop", [&] { return api->enableLRCrop(true); },
       "Must call probeConfiguration() before calling enableLRCrop()"},
      {"getLRZResolutionMode", [&] { return api->getLRZResolutionMode(true, 0, w, h, f, p); },
       "Must call probeConfiguration() before calling getLRZResolutionMode()"},
      {"setLRZResolutionMode", [&] { return api->setLRZResolutionMode(true, 308, 228, 30, HX_LUMINANCE8); },
       "Must call probeConfiguration() before calling setLRZResolutionMode()"},
      {"getThirdResolutionMode", [&] { return third->getThirdResolutionMode(false, 0, w, h, f, p); },
       "Must call probeConfiguration() before calling getThirdResolutionMode()"},
      {"setThirdResolutionMode", [&] { return third->setThirdResolutionMode(false, 640, 480, 30, HX_RGB8); },
       "Must call probeConfiguration() before calling setThirdResolutionMode()"},
      {"startCapture", [&] { return api->startCapture(); }, "Must call probeConfiguration() before calling startCapture()"},
      {"grab", [&] { return api->grab(); }, "Must call startCapture() before calling grab()"},
      {"setMinMaxZ", [&] { return api->setMinMaxZ(1, 2); }, "Must call probeConfiguration() before calling setMinMaxZ()"},
      {"setDisparityMultiplier", [&] { return api->setDisparityMultiplier(2.0); },
       "Must call probeConfiguration() before calling setDisparityMultiplier()"},
      {"setZUnits", [&] { return api->setZUnits(100); }, "Must call probeConfiguration() before calling setZUnits()"},
      {"enableDisparityOutput", [&] { return api->enableDisparityOutput(true); },
       "Must call probeConfiguration() before calling enableDisparityOutput()"},
      {"getCalibIntrinsicsZ", [&] { return api->getCalibIntrinsicsZ(r); },
       "getCalibIntrinsicsZ(...) requires valid calibration data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.call());
    // The calibration getter reports missing data, not a wrong call order, so its row expects
    // another status. The row is picked by its name, so renaming it in the table means renaming it
    // here.
    const HXStatus expected = std::string(row.name) == "getCalibIntrinsicsZ" ? HX_INVALID_CALIBRATION : HX_INVALID_CALL;
    expectError(expected, row.text);
  }
  // stopCapture before capture does nothing and succeeds.
  EXPECT_TRUE(api->stopCapture());
  // Value 0 is the state before probing. Later tests expect 1 after a successful probe, after a
  // refused start and after a capture has been stopped by a new probe.
  EXPECT_EQ(camera->state.value, 0);
  EXPECT_FALSE(api->isCalibrationValid());
  EXPECT_EQ(api->getFrameNumber(), 0);
  // With no frame grabbed the getters answer with neutral values (0, null, 0.0) and do not fail.
  EXPECT_EQ(api->getZImage(), nullptr);
  EXPECT_DOUBLE_EQ(api->getFrameTime(false), 0.0);
}

TEST_F(PlaybackObject, EnablesFollowWhatWasRecorded) {
  // The changed spec needs a recording of its own in a new directory. The player still points at
  // the fixture's directory until openRecording() is called again, and that has to happen before
  // the probe.
  spec.right = false;
  spec.third = false;
  recording = std::make_unique<Recording>(dir.path() / "noright", spec);
  recording->writeFrame(1);
  file->openRecording(recording->directory.c_str(), -1, -1);
  probe();
  EXPECT_TRUE(file->isZRecorded());
  EXPECT_TRUE(file->isLeftRecorded());
  EXPECT_FALSE(file->isRightRecorded());
  EXPECT_FALSE(file->isThirdRecorded());
  EXPECT_TRUE(file->isLRRecordedRectified());
  EXPECT_FALSE(api->enableRight(true));
  expectError(HX_FILE_ERROR, "Cannot enable right from this recording, right was not recorded.");
  EXPECT_FALSE(third->enableThird(true));
  expectError(HX_FILE_ERROR, "Cannot enable third from this recording, third was not recorded.");
  // Switching off a stream that was not recorded is allowed, since it asks for nothing the files
  // lack. The success also clears the error left by the refused enableThird() above.
  EXPECT_TRUE(api->enableRight(false));
  EXPECT_EQ(api->getLastErrorStatus(), HX_NO_ERROR);
  EXPECT_TRUE(api->enableZ(false));
  EXPECT_FALSE(api->isZEnabled());
  EXPECT_TRUE(api->enableZ(true));
  EXPECT_TRUE(api->isZEnabled());
}

TEST_F(PlaybackObject, CropIsChosenBeforeCaptureOnly) {
  probe();
  EXPECT_FALSE(api->isLRCropEnabled());  // recorded uncropped
  // Uncropped pictures are 320 by 240. Cropping takes 6 pixels off each side, giving 320 - 12 =
  // 308 by 240 - 12 = 228, and the getters report the new size before capture starts.
  EXPECT_EQ(api->getLRWidth(), 320);
  ASSERT_TRUE(api->enableLRCrop(true));
  EXPECT_EQ(api->getLRWidth(), 308);
  EXPECT_EQ(api->getLRHeight(), 228);
  ASSERT_TRUE(api->startCapture()) << api->getLastErrorText();
  // The picture size is fixed while capture runs, so even going back to uncropped is refused. The
  // same call succeeds at the end of the test, once capture has stopped.
  EXPECT_FALSE(api->enableLRCrop(false));
  expectError(HX_INVALID_CALL, "Can't call enableLRCrop() after calling startCapture()");
  ASSERT_TRUE(api->grab()) << api->getLastErrorText();
  // The cropped window of the recorded full picture.
  const HXImage full = recording->picture(1, 1);
  const auto* left = static_cast<const unsigned char*>(api->getLeftImage());
  ASSERT_NE(left, nullptr);
  // Samples rows 0, 57, 114 and 171. Row y of the cropped picture must equal row y + 6 of the full
  // one from column 6 on: for y = 57 that is byte 57 * 308 = 17556 against byte 63 * 320 + 6 =
  // 20166. The two strides differ, so a mix-up of widths would show in the later rows.
  for (int y = 0; y < 228; y += 57) {
    EXPECT_EQ(std::memcmp(left + y * 308, full.getConstData() + (y + 6) * 320 + 6, 308), 0) << y;
  }
  ASSERT_TRUE(api->stopCapture());
  EXPECT_TRUE(api->enableLRCrop(false));
}

TEST_F(PlaybackObject, ModesAreTheRecordedOnes) {
  probe();
  // A recording holds a single left/right/Z mode, and this one was recorded rectified, so the mode
  // is listed under true and nothing under false.
  EXPECT_EQ(api->getLRZResolutionModeCount(true), 1);
  EXPECT_EQ(api->getLRZResolutionModeCount(false), 0);
  int w = 0, h = 0, f = 0;
  HXPixelFormat p = HX_RGB8;
  ASSERT_TRUE(api->getLRZResolutionMode(true, 0, w, h, f, p));
  // The mode carries the size of the Z picture, 308 by 228, even though the uncropped left and
  // right pictures are 320 by 240.
  EXPECT_EQ(w, 308);
  EXPECT_EQ(h, 228);
  EXPECT_EQ(f, 30);
  EXPECT_EQ(p, HX_LUMINANCE8);
  // With a count of 1 only index 0 is valid. Index 1 is the first one past the end and gives an
  // argument error.
  EXPECT_FALSE(api->getLRZResolutionMode(true, 1, w, h, f, p));
  EXPECT_EQ(api->getLastErrorStatus(), HX_INVALID_ARG);
  EXPECT_TRUE(api->setLRZResolutionMode(true, 308, 228, 30, HX_LUMINANCE8));
  // Setting a mode cannot change what was recorded; it only succeeds for a match. This request
  // differs from the accepted one in nothing but the frame rate, and that is enough for a refusal.
  EXPECT_FALSE(api->setLRZResolutionMode(true, 308, 228, 60, HX_LUMINANCE8));
  EXPECT_EQ(api->getLastErrorStatus(), HX_INVALID_ARG);
  EXPECT_EQ(api->getLRZFramerate(), 30);
  EXPECT_TRUE(api->isLRPixelFormatSupported(HX_LUMINANCE8));
  EXPECT_FALSE(api->isLRPixelFormatSupported(HX_LUMINANCE16));
  // Third: the native mode and its rectified output.
  EXPECT_EQ(third->getThirdResolutionModeCount(false), 1);
  EXPECT_EQ(third->getThirdResolutionModeCount(true), 1);
  // A rectified output is on offer, but the mode in force after probing is the native one.
  EXPECT_FALSE(third->isThirdRectified());
  EXPECT_EQ(third->getThirdPixelFormat(), HX_RGB8);
  EXPECT_TRUE(third->isThirdPixelFormatSupported(HX_RGB8));
  EXPECT_EQ(third->getThirdWidth(), 640);
  EXPECT_EQ(third->getThirdFramerate(), 30);
}

TEST_F(PlaybackObject, StartCaptureChecksInOrder) {
  // Zero rates leave both mode sections out, yet the probe still succeeds. The lack is reported
  // only when capture is started with a stream that needs a mode.
  spec.lrRate = 0;  // no left/right/Z section in the header
  spec.thirdRate = 0;
  recording = std::make_unique<Recording>(dir.path() / "nomodes", spec);
  file->openRecording(recording->directory.c_str(), -1, -1);
  probe();
  struct Row {
    bool z, left, right, thirdOn;
    const char* text;
  };
  // Each row switches off the stream that the row before was refused for, so the next message in
  // line appears. Together the rows pin the order of the checks: Z, left, right, then Third. In
  // the first row all four would fail and only Z is reported.
  const Row rows[] = {
      {true, true, true, true, "setLRZResolutionMode(...) must be called if enableZ(true) is used!"},
      {false, true, true, true, "setLRZResolutionMode(...) must be called if enableLeft(true) is used!"},
      {false, false, true, true, "setLRZResolutionMode(...) must be called if enableRight(true) is used!"},
      {false, false, false, true, "setThirdResolutionMode(...) must be called if enableThird(true) is used!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Only what the recording lacks is refused; a mode-less state lets the enables stand.
    camera->cameraState.zEnabled = row.z;
    camera->cameraState.leftEnabled = row.left;
    camera->cameraState.rightEnabled = row.right;
    camera->cameraState.thirdEnabled = row.thirdOn;
    EXPECT_FALSE(api->startCapture());
    expectError(HX_UNSUPPORTED_CONFIG, row.text);
    // A refused start stays in the probed state and creates no frame set, so the next row can try
    // again without another probe.
    EXPECT_EQ(camera->state.value, 1);
    EXPECT_EQ(camera->frameSet, nullptr);
  }
}

TEST_F(PlaybackObject, RefusedSettingsKeepTheRecordedValues) {
  probe();
  struct Row {
    const char* name;
    std::function<bool()> call;
    const char* text;
  };
  // The same four calls fail with HX_INVALID_CALL before probing. After it they fail with
  // HX_FILE_ERROR, because the values belong to the recording and no change of call order would
  // help.
  const Row rows[] = {
      {"setMinMaxZ", [&] { return api->setMinMaxZ(5, 6); },
       "Cannot specify min/max Z when playing back from a recording."},
      {"setDisparityMultiplier", [&] { return api->setDisparityMultiplier(3.0); },
       "Cannot set disparity multiplier when playing back from a recording."},
      {"setZUnits", [&] { return api->setZUnits(100); }, "Cannot set Z units when playing back from a recording."},
      {"enableDisparityOutput", [&] { return api->enableDisparityOutput(true); },
       "Cannot enable disparity output when playing back from a recording."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.call());
    expectError(HX_FILE_ERROR, row.text);
  }
  // The values read back are compared with the state the recording was written from, which shows
  // that none of the refused calls above left a trace.
  uint16_t minZ = 1, maxZ = 1;
  api->getMinMaxZ(minZ, maxZ);
  EXPECT_EQ(minZ, recording->state.minZ);
  EXPECT_EQ(maxZ, recording->state.maxZ);
  EXPECT_EQ(api->getZUnits(), recording->state.zUnits);
  EXPECT_DOUBLE_EQ(api->getDisparityMultiplier(), recording->state.disparityMultiplier);
  EXPECT_FALSE(api->isDisparityOutputEnabled());
}

TEST_F(PlaybackObject, StubsWarnAndLeaveTheLastErrorAlone) {
  auto* maintenance = dynamic_cast<HXPrivate*>(api);
  ASSERT_NE(maintenance, nullptr);
  CalibRectParameters calib{};
  HXCameraHeadContents head{};
  int32_t i32 = 0, three[3] = {};
  uint32_t u32 = 0;
  uint8_t u8 = 0;
  HXLensType lens{};
  HXPlatformImagerType imager{};
  float fl = 0;
  uint16_t u16 = 0;
  struct Row {
    const char* name;
    std::function<bool()> call;  // the stub's result; true for those without one
  };
  // The name serves twice: as the trace label and as the function name expected inside the
  // warning. It has to be spelled exactly like the function.
  const Row rows[] = {
      {"setCalibRectParameters", [&] { return maintenance->setCalibRectParameters(&calib, false); }},
      {"setCameraModuleInfo", [&] { return maintenance->setCameraModuleInfo(&head); }},
      {"getCameraModuleInfo", [&] { return maintenance->getCameraModuleInfo(&head); }},
      {"setRecoveryCalibRectParameters", [&] { return maintenance->setRecoveryCalibRectParameters(&calib); }},
      {"getRecoveryCalibRectParameters", [&] { return maintenance->getRecoveryCalibRectParameters(&calib); }},
      {"setRecoveryCameraModuleInfo", [&] { return maintenance->setRecoveryCameraModuleInfo(&head); }},
      {"getRecoveryCameraModuleInfo", [&] { return maintenance->getRecoveryCameraModuleInfo(&head); }},
      {"setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead",
       [&] { maintenance->setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead("x"); return true; }},
      {"setUseNullRemap", [&] { maintenance->setUseNullRemap(true); return true; }},
      {"getCameraInfoKnown", [&] { return maintenance->getCameraInfoKnown(); }},
      {"enableConvertData", [&] { maintenance->enableConvertData(); return true; }},
      {"isConvertDataEnabled", [&] { return maintenance->isConvertDataEnabled(); }},
      {"enableUsingCurrentTimeForFileMode", [&] { maintenance->enableUsingCurrentTimeForFileMode(true); return true; }},
      {"isUsingCurrentTimeForFileModeEnabled", [&] { return maintenance->isUsingCurrentTimeForFileModeEnabled(); }},
      {"setRegister", [&] { return maintenance->setRegister(1, 2, false); }},
      {"getRegister", [&] { return maintenance->getRegister(1, &u32); }},
      {"setOEMID", [&] { return maintenance->setOEMID(3, false); }},
      {"getOEMID", [&] { return maintenance->getOEMID(&i32); }},
      {"setPlatformCameraSupport", [&] { return maintenance->setPlatformCameraSupport(1, false); }},
      {"getPlatformCameraSupport", [&] { return maintenance->getPlatformCameraSupport(&u8); }},
      {"setPlatformCameraFocus", [&] { return maintenance->setPlatformCameraFocus(1, false); }},
      {"setNominalBaselinePlatform", [&] { return maintenance->setNominalBaselinePlatform(three, false); }},
      {"setLensTypePlatform", [&] { return maintenance->setLensTypePlatform(HX_LENS_HX917, false); }},
      {"setImagerTypePlatform", [&] { return maintenance->setImagerTypePlatform(HX_IMAGER_PLT8858, false); }},
      {"getNominalBaselinePlatform", [&] { return maintenance->getNominalBaselinePlatform(three); }},
      {"getLensTypePlatform", [&] { return maintenance->getLensTypePlatform(&lens); }},
      {"getImagerTypePlatform", [&] { return maintenance->getImagerTypePlatform(&imager); }},
      {"setPRQ", [&] { return maintenance->setPRQ(1, false); }},
      {"getPRQ", [&] { return maintenance->getPRQ(&u8); }},
      {"setControlRetry", [&] { return maintenance->setControlRetry(1, 2); }},
      {"reset", [&] { return maintenance->reset(); }},
      {"setLRAutoExposureParameters",
       [&] { return maintenance->setLRAutoExposureParameters(1, 2, 3, 4, 5, 6, 7, 8, 9); }},
      {"getLRAutoExposureParameters",
       [&] { return maintenance->getLRAutoExposureParameters(fl, fl, fl, fl, fl, u16, u16, u16, u16); }},
  };
  // Guards the table's size, because the flags below are matched to the rows by position alone. A
  // row added or moved needs its flag added or moved with it.
  EXPECT_EQ(std::size(rows), 33u);
  // True marks the functions that return nothing, whose lambdas supply a true of their own:
  // indexes 7, 8, 10 and 12, for example setUseNullRemap at 8. The other stubs must return false.
  const bool withoutResult[] = {false, false, false, false, false, false, false, true, true, false, true, false,
                                true,  false, false, false, false, false, false, false, false, false, false, false,
                                false, false, false, false, false, false, false, false, false};
  // Plants a known error before the loop. A stub that set or cleared the last error would change
  // the status or the text "User specified error" that comes with a status set by hand.
  maintenance->setLastErrorStatus(HX_HARDWARE_ERROR);
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(rows[r].name);
    ::testing::internal::CaptureStderr();
    // Standard error is captured around this one call only, so the text belongs to this stub. The
    // comparison below is for the whole text, so a second warning or other output fails as well.
    const bool result = rows[r].call();
    const std::string warning = ::testing::internal::GetCapturedStderr();
    if (!withoutResult[r]) {
      EXPECT_FALSE(result);
    }
    EXPECT_EQ(warning, std::string("HXAPI warning: Unimplemented function ") + rows[r].name +
                           " was called!\n\tProgram may exhibit undefined behavior.\n");
    expectError(HX_HARDWARE_ERROR, "User specified error");
  }
  EXPECT_EQ(i32, 0);  // outputs untouched
  EXPECT_EQ(u32, 0u);
}

TEST_F(PlaybackObject, CameraInformationFieldsAtTheirOffsets) {
  probe();
  auto* maintenance = dynamic_cast<HXPrivate*>(api);
  struct Row {
    const char* name;
    // Byte position inside HXCameraHeadContents. Positions such as 1975 are not multiples of 4, so
    // the test looks at the fields as bytes and does not form typed pointers to them.
    size_t offset;
    size_t width;
    std::function<bool()> set;
    std::function<bool(std::vector<unsigned char>&)> get;  // the field's bytes as read
  };
  // Copies a value's bytes in the machine's own order, so they can be compared with the stored
  // bytes without assuming a byte order.
  const auto bytesOf = [](const auto& v) {
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    return std::vector<unsigned char>(p, p + sizeof v);
  };
  // Each new value must differ from the recorded one, or the last check in the loop fails. The
  // changes stay in place from row to row.
  const Row rows[] = {
      {"serial", 0, 4, [&] { return maintenance->setCameraSerialNumber(0x11223344u, false); },
       [&](auto& out) { uint32_t v = 0; const bool ok = api->getCameraSerialNumber(v); out = bytesOf(v); return ok; }},
      {"imager model", 4, 4, [&] { return maintenance->setImagerModelNumber(0x01020304u, true); },
       [&](auto& out) { uint32_t v = 0; const bool ok = maintenance->getImagerModelNumber(&v); out = bytesOf(v); return ok; }},
      {"module revision", 8, 4, [&] { return maintenance->setModuleRevisionNumber(0x0a0b0c0du, false); },
       [&](auto& out) { uint32_t v = 0; const bool ok = maintenance->getModuleRevisionNumber(&v); out = bytesOf(v); return ok; }},
      {"third baseline", 100, 4, [&] { return maintenance->setNominalBaselineThird(-25, false); },
       [&](auto& out) { int32_t v = 0; const bool ok = maintenance->getNominalBaselineThird(&v); out = bytesOf(v); return ok; }},
      {"module model", 104, 4, [&] { return maintenance->setModuleModelNumber(1, 2, 3, 4, false); },
       [&](auto& out) { uint8_t v[4] = {}; const bool ok = maintenance->getModuleModelNumber(&v[0], &v[1], &v[2], &v[3]); out.assign(v, v + 4); return ok; }},
      {"third lens", 108, 4, [&] { return maintenance->setLensTypeThird(HX_LENS_HX6177, false); },
       [&](auto& out) { HXLensType v{}; const bool ok = maintenance->getLensTypeThird(&v); out = bytesOf(v); return ok; }},
      {"third coating", 116, 4, [&] { return maintenance->setLensCoatingTypeThird(HX_LENS_COATING_IR_PASS, false); },
       [&](auto& out) { HXLensCoatingType v{}; const bool ok = maintenance->getLensCoatingTypeThird(&v); out = bytesOf(v); return ok; }},
      {"emitter", 124, 4, [&] { return maintenance->setEmitterType(HX_EMITTER_LD3, false); },
       [&](auto& out) { HXEmitterType v{}; const bool ok = maintenance->getEmitterType(v); out = bytesOf(v); return ok; }},
      {"calibration date", 140, 8, [&] { return maintenance->setCalibrationDate(1234567.5, false); },
       [&](auto& out) { double v = 0; const bool ok = maintenance->getCalibrationDate(&v); out = bytesOf(v); return ok; }},
      {"contents version", 848, 4, [&] { return maintenance->setCameraHeadVersion(9, false); },
       [&](auto& out) { uint32_t v = 0; const bool ok = maintenance->getCameraHeadVersion(&v); out = bytesOf(v); return ok; }},
      {"baseline", 1975, 4, [&] { return maintenance->setNominalBaseline(70, false); },
       [&](auto& out) { int32_t v = 0; const bool ok = maintenance->getNominalBaseline(&v); out = bytesOf(v); return ok; }},
      {"lens", 1979, 4, [&] { return maintenance->setLensType(HX_LENS_HX917, false); },
       [&](auto& out) { HXLensType v{}; const bool ok = maintenance->getLensType(&v); out = bytesOf(v); return ok; }},
      {"coating", 1983, 4, [&] { return maintenance->setLensCoatingType(HX_LENS_COATING_ALL_PASS, false); },
       [&](auto& out) { HXLensCoatingType v{}; const bool ok = maintenance->getLensCoatingType(&v); out = bytesOf(v); return ok; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A full copy taken anew for each row, so it includes what earlier rows wrote. From here on b
    // points into this copy and a, further down, into the live contents.
    const HXCameraHeadContents before = camera->cameraState.cameraInfo;
    const auto* b = reinterpret_cast<const unsigned char*>(&before);
    // The getter reads the recorded bytes at the offset.
    std::vector<unsigned char> got;
    // Planted so that the check after the getter proves that a successful read resets the last
    // error.
    maintenance->setLastErrorStatus(HX_FAILURE);
    ASSERT_TRUE(row.get(got));
    EXPECT_EQ(api->getLastErrorStatus(), HX_NO_ERROR);
    EXPECT_EQ(got, std::vector<unsigned char>(b + row.offset, b + row.offset + row.width));
    ASSERT_TRUE(row.set());
    const auto* a = reinterpret_cast<const unsigned char*>(&camera->cameraState.cameraInfo);
    // Everything outside the field has to stay as it was. For the serial number only bytes 0 to 3
    // may change; for the baseline bytes 1975 to 1978, with the lens starting right after at 1979.
    for (size_t i = 0; i < sizeof before; ++i) {
      if (i < row.offset || i >= row.offset + row.width) {
        ASSERT_EQ(a[i], b[i]) << "byte " << i;
      }
    }
    ASSERT_TRUE(row.get(got));
    // Read back through the getter and compared with the live bytes, then with the old ones. The
    // second comparison catches a setter that reports success but stores nothing.
    EXPECT_EQ(got, std::vector<unsigned char>(a + row.offset, a + row.offset + row.width));
    EXPECT_NE(got, std::vector<unsigned char>(b + row.offset, b + row.offset + row.width));
  }
  uint8_t m[4] = {};
  // The values set in the loop survive the rows after it. First in, first out of the four parts
  // also fixes their order, which the byte comparison alone leaves open for the setter.
  ASSERT_TRUE(maintenance->getModuleModelNumber(&m[0], &m[1], &m[2], &m[3]));
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[3], 4);
  // A null output is refused, never written through.
  EXPECT_FALSE(maintenance->getLensType(nullptr));
  EXPECT_EQ(api->getLastErrorStatus(), HX_INVALID_ARG);
  uint32_t latest = 0;
  maintenance->setLastErrorStatus(HX_FAILURE);
  EXPECT_TRUE(maintenance->getLatestCameraHeadVersion(&latest));
  // The loop stored 9 as the contents version, so an answer of 12 shows that the latest version
  // does not follow the stored field.
  EXPECT_EQ(latest, 12u);
  maintenance->setLastErrorStatus(static_cast<HXStatus>(6));
  expectError(static_cast<HXStatus>(6), "User specified error");
  uint32_t serial = 0;
  EXPECT_TRUE(api->getCameraSerialNumber(serial));
  EXPECT_EQ(api->getLastErrorStatus(), HX_NO_ERROR);
}

TEST_F(PlaybackObject, CalibrationAndVersionsFromTheRecording) {
  HXCalibIntrinsicsNonRectified raw{};
  EXPECT_FALSE(api->getCalibIntrinsicsNonRectLeft(raw));
  expectError(HX_INVALID_CALIBRATION, "getCalibIntrinsicsNonRectLeft(...) requires valid calibration data");
  // Functions that return a success flag report through the last error. This one returns the value
  // itself and has no room for a flag, so it throws, as getFirmwareVersion() does below.
  EXPECT_THROW(api->getZToDisparityConstant(), HXError);
  int a = -1, b = -1, c = -1, d = -1;
  EXPECT_THROW(api->getFirmwareVersion(a, b, c, d), std::runtime_error);
  probe();
  EXPECT_TRUE(api->isCalibrationValid());
  CalibRectParameters copy{};
  ASSERT_TRUE(api->getCalibRectParameters(copy));
  // Compares the whole structure byte for byte, so a single field changed on the way from the file
  // to the caller is noticed.
  EXPECT_EQ(std::memcmp(&copy, &recording->record, sizeof copy), 0);
  HXCalibIntrinsicsRectified z{};
  ASSERT_TRUE(api->getCalibIntrinsicsZ(z));  // a rectified recording
  EXPECT_FLOAT_EQ(z.rfx, recording->state.lrzMode.zOutput.getIntrinsicsRect().rfx);
  ASSERT_TRUE(api->getCalibIntrinsicsNonRectLeft(raw));
  EXPECT_EQ(raw.w, recording->record.intrinsicsLeft.w);
  // The Third mode is not rectified.
  HXCalibIntrinsicsRectified t{};
  // The native Third mode has no rectified intrinsics to give. That is a wrong call and not
  // missing calibration, hence HX_INVALID_CALL, while the non-rectified getter works on the same
  // mode.
  EXPECT_FALSE(third->getCalibIntrinsicsRectThird(t));
  expectError(HX_INVALID_CALL, "getCalibIntrinsicsRectThird(...) cannot be called for a non-rectified third mode");
  HXCalibIntrinsicsNonRectified tr{};
  EXPECT_TRUE(third->getCalibIntrinsicsNonRectThird(tr));
  EXPECT_FLOAT_EQ(api->getZToDisparityConstant(), recording->state.getZToDisparityConstant());
  // Versions: the recorded firmware text, the library's own software text.
  EXPECT_STREQ(api->getFirmwareVersionString(), "1.0.72.0");
  api->getFirmwareVersion(a, b, c, d);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 72);
  EXPECT_EQ(d, 0);
  // Three parts where four are needed. The message shows the text with its dots turned into
  // spaces, which is why it ends in "1 2 3".
  camera->cameraState.firmwareVersion = "1.2.3";
  try {
    api->getFirmwareVersion(a, b, c, d);
    // Reached only if nothing was thrown. The try block is used in place of EXPECT_THROW because
    // the message is checked too.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Malformed version string: 1 2 3");
  }
  const char* software = api->getSoftwareVersionString();
  ASSERT_NE(software, nullptr);
}

TEST_F(PlaybackObject, RecorderSettingsAndLogging) {
  // This test does not probe: the recorder's settings work on a player that has only been opened.
  EXPECT_FALSE(api->setRecordingFileFormat(HX_PNG));
  EXPECT_TRUE(api->setRecordingFileFormat(HX_PNM));
  api->startRecording(true, 4, false);
  EXPECT_TRUE(api->isRecording());
  EXPECT_EQ(api->getRecordingInterval(), 4);
  api->stopRecording();
  EXPECT_FALSE(api->isRecording());
  // No directory was given, so this is the default, relative to the directory the test runs in.
  EXPECT_EQ(camera->recorder.directory, "./recording");
  api->takeSnapshot(false);  // no frames yet: nothing is written
  // Fails only if both parts are true. A Configuration.txt left in the working directory by
  // something else does not count as long as this recorder has not written its header.
  EXPECT_FALSE(std::filesystem::exists("./recording/Configuration.txt") && camera->recorder.headerWritten);
  api->logCustomMessage(7, "nothing");
  api->logCustomMessage(0, "nothing");
}

// Client pools: counted requests of a pool of two blocks.
struct Pool {
  // Each create call sizes both blocks anew, so addresses from before a restart should not be
  // kept.
  std::vector<std::vector<unsigned char>> blocks = std::vector<std::vector<unsigned char>>(2);
  int creates = 0, gets = 0, releases = 0, destroys = 0;
  void* last = nullptr;
  static bool create(int32_t size, void* c) {
    auto* p = static_cast<Pool*>(c);
    ++p->creates;
    for (auto& b : p->blocks) b.assign(size_t(size), 0);
    return true;
  }
  // Hands out the blocks in turn (request 0 gets block 0, request 1 block 1, request 2 block 0
  // again) and notes the address, so a test can tell where the newest frame must lie.
  static bool get(void** slot, void* c) {
    auto* p = static_cast<Pool*>(c);
    *slot = p->last = p->blocks[size_t(p->gets++) % 2].data();
    return true;
  }
  static bool release(void*, void* c) {
    ++static_cast<Pool*>(c)->releases;
    return true;
  }
  // Only counts. The memory belongs to the Pool object and lasts until the next create or the end
  // of the Pool, which must therefore outlive any capture using it.
  static bool destroy(int32_t, void* c) {
    ++static_cast<Pool*>(c)->destroys;
    return true;
  }
};

TEST_F(PlaybackObject, ClientBlocksHoldEveryStreamAndRestartsStopFirst) {
  probe();
  Pool pool;
  api->setClientBufferCallbacks(&Pool::create, &Pool::get, &Pool::release, nullptr, &pool);
  EXPECT_FALSE(HXMemoryAllocator::instance().isClientPooled());  // one callback missing
  api->setClientBufferCallbacks(&Pool::create, &Pool::get, &Pool::release, &Pool::destroy, &pool);
  ASSERT_TRUE(HXMemoryAllocator::instance().isClientPooled());
  ASSERT_TRUE(api->startCapture()) << api->getLastErrorText();
  EXPECT_TRUE(camera->frameSet->isPooled());
  ASSERT_TRUE(api->grab()) << api->getLastErrorText();
  const auto* block = static_cast<unsigned char*>(pool.last);
  // One block holds a whole frame, with the streams packed in the order Z, left, right, Third. Z
  // has two bytes a pixel, 308 * 228 * 2 = 140448, and left and right 320 * 240 = 76800 each, so
  // left starts at 140448, right at 217248 and Third at 294048.
  const size_t zBytes = 308 * 228 * 2, lrBytes = 320 * 240;
  EXPECT_EQ(api->getZImage(), block);
  EXPECT_EQ(api->getLeftImage(), block + zBytes);
  EXPECT_EQ(api->getRightImage(), block + zBytes + lrBytes);
  EXPECT_EQ(third->getThirdImage(), block + zBytes + 2 * lrBytes);
  // The first number picks the picture, 2 for right and 3 for Third, and the second is the frame,
  // which is 1 after the first grab.
  EXPECT_TRUE(playtest::isPicture(*recording, 2, 1, api->getRightImage()));
  EXPECT_TRUE(playtest::isPicture(*recording, 3, 1, third->getThirdImage()));

  // Another allocator while capturing is refused.
  Pool other;
  api->setClientBufferCallbacks(&Pool::create, &Pool::get, &Pool::release, &Pool::destroy, &other);
  EXPECT_EQ(other.creates, 0);
  // A second start stops the first capture: its block and pool go back.
  ASSERT_TRUE(api->startCapture()) << api->getLastErrorText();
  EXPECT_EQ(pool.destroys, 1);
  EXPECT_EQ(pool.releases, 1);
  // The second create lands on the first pool, which shows that the refused callbacks did not
  // replace it.
  EXPECT_EQ(pool.creates, 2);
  ASSERT_TRUE(api->grab());
  // Probing during capture stops it too.
  ASSERT_TRUE(api->probeConfiguration());
  EXPECT_EQ(camera->state.value, 1);
  EXPECT_EQ(pool.destroys, 2);
  // As many releases as requests means no block is still held once the capture is over.
  EXPECT_EQ(pool.releases, pool.gets);
  EXPECT_EQ(api->getZImage(), nullptr);
  EXPECT_TRUE(api->stopCapture());
  // The capture had already been ended by the probe, so this stop succeeds without destroying the
  // pool a second time.
  EXPECT_EQ(pool.destroys, 2);
}

TEST_F(PlaybackObject, DestroyStopsTheCapture) {
  probe();
  Pool pool;
  api->setClientBufferCallbacks(&Pool::create, &Pool::get, &Pool::release, &Pool::destroy, &pool);
  ASSERT_TRUE(api->startCapture());
  ASSERT_TRUE(api->grab());
  // Destroyed in the middle of a capture, while the Pool is still alive to receive the release and
  // destroy calls.
  HXDestroy(api);
  // Teardown destroys whatever api holds, so it needs a live object again. The camera, file and
  // third pointers still refer to the old one and must not be used after this.
  api = HXCreate(HX_PLATFORM_FILE);
  EXPECT_EQ(pool.destroys, 1);
  EXPECT_EQ(pool.releases, pool.gets);
}

TEST_F(PlaybackObject, AFailedProbeChangesNothing) {
  probe();
  // Serves as a marker: the recording is uncropped, so if the failed probe below reset the
  // settings, the crop would read false again.
  ASSERT_TRUE(api->enableLRCrop(true));
  const std::string missing = (dir.path() / "missing").string();
  file->openRecording(missing.c_str(), -1, -1);
  EXPECT_FALSE(api->probeConfiguration());
  expectError(HX_FILE_ERROR, missing + "/CalibRectParams.dat not found.");
  // State, crop, mode count and recorded streams still describe the first recording, so a caller
  // can go on with it after the failure.
  EXPECT_EQ(camera->state.value, 1);
  EXPECT_TRUE(api->isLRCropEnabled());
  EXPECT_EQ(api->getLRZResolutionModeCount(true), 1);
  EXPECT_TRUE(file->isZRecorded());
}

TEST_F(PlaybackObject, FrameTimesComeFromFrameNumbers) {
  probe();
  ASSERT_TRUE(api->startCapture());
  for (int32_t n : {1, 2, 3}) {
    ASSERT_TRUE(api->grab());
    EXPECT_EQ(api->getFrameNumber(), n);
    EXPECT_EQ(third->getThirdFrameNumber(), n);
    // Frame 3 lies 3 / 30.0 = 0.1 seconds after the start. The divisor is a double because
    // whole-number division would give 0 for frame 1. The flag passed to the time getters makes no
    // difference in playback.
    const double t = n / 30.0 + spec.start;
    EXPECT_DOUBLE_EQ(api->getFrameTime(false), t);
    EXPECT_DOUBLE_EQ(api->getFrameTime(true), t);
    EXPECT_DOUBLE_EQ(third->getThirdFrameTime(false), t);
    EXPECT_DOUBLE_EQ(third->getThirdFrameTime(true), t);
  }
  // A stream turned off hands out nothing, though frames were grabbed with it.
  ASSERT_TRUE(api->enableLeft(false));
  // The fourth grab from a three-frame recording, so the player also has to carry on past the last
  // frame. Unlike the crop, a stream may be switched off while capture runs.
  ASSERT_TRUE(api->grab());
  EXPECT_EQ(api->getLeftImage(), nullptr);
  EXPECT_NE(api->getRightImage(), nullptr);
}

}  // namespace
