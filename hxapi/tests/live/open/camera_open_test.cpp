// Opening and probing on the simulated camera: the failure table, the firmware gate, head repairs,
// calibration defaults, stream defaults and reset. Sleeps run on a fake clock that a pump moves on
// by exactly what the test's thread sleeps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/HXDeviceMgr.h"
#include "core/HXLog.h"
#include "core/MemoryAppender.h"
#include "core/SleepPump.h"
#include "live/CameraOpen.h"
#include "live/HX7Impl.h"
#include "state/HXCameraState.h"
#include "state/HXResolutionModeTables.h"
#include "live/StreamModeTables.h"
#include "platform/clock.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Wire.h"

namespace {

using namespace std::chrono_literals;

// A camera object and the warnings its probing logged.
struct ProbeHarness {
  // Held by pointer with a default initializer, so assigning a new ProbeHarness destroys the old
  // camera object and starts with a fresh one that has no error, device or stage left over.
  std::unique_ptr<HX7Impl> camera = std::make_unique<HX7Impl>();
  // Grows with each probe() on the same harness. The exact comparisons in the table tests rely on
  // a new harness per row.
  std::vector<std::string> warnings;

  bool probe() {
    hxtest::ScopedMemoryAppender log(hxLogger());
    // Whatever level the process left the log at, the warnings are seen here.
    const log4cxx::LevelPtr level = hxLogger()->getLevel();
    // The level is process-wide state, so it is put back straight after the probe. The appender
    // stays attached until probe() returns, which lets the loop below read what it collected.
    hxLogger()->setLevel(log4cxx::Level::getWarn());
    const bool probed = camera->probeConfiguration();
    hxLogger()->setLevel(level);
    for (const hxtest::LoggedEvent& event : log.events()) {
      if (event.level == "WARN") warnings.push_back(event.message);
    }
    return probed;
  }
};

// The members are public because the lambdas in the tables reach them through a CameraOpen&, which
// protected access from a derived test class would not allow. SetUp() and TearDown() are also
// called by hand, once per table row, so both must bear being run repeatedly within one test.
class CameraOpen : public ::testing::Test {
 public:
  void SetUp() override {
    // The pump comes first because a sleep during the scans below would otherwise wait on a clock
    // that nothing moves.
    pump = std::make_unique<hxtest::SleepPump>(scope.clock());
    // The first scan of a process attaches the default camera: scan once, then start empty.
    HXDeviceMgr::instance().rescan();
    simcam::CameraRegistry::instance().clear();
    // Clearing the registry does not itself refresh the manager's camera list, so a second scan
    // follows.
    HXDeviceMgr::instance().rescan();
    // Taken again after the scans, so that elapsed() leaves out any time they slept.
    start = scope.clock().now();
  }
  void TearDown() override {
    // The device is released while its simulated camera is still registered. This goes through
    // h.camera, so a table row must call TearDown() before it replaces h.
    h.camera->device.reset();
    simcam::CameraRegistry::instance().clear();
    HXDeviceMgr::instance().rescan();
    // The pump goes last, so that sleeps while the device is released or the list rescanned still
    // finish.
    pump.reset();
  }
  // The defaults describe a camera that probes without any warning. The camera is both returned,
  // so a script can chain a fault onto it, and kept in the fixture for later steps.
  std::shared_ptr<simcam::Camera> attach(const std::string& firmware = "1.0.72.0", uint32_t statusFlags = 0) {
    simcam::CameraConfig config;
    config.firmwareVersion = firmware;
    config.statusFlags = statusFlags;
    camera = simcam::Camera::create(config);
    EXPECT_TRUE(simcam::CameraRegistry::instance().attach(camera));
    HXDeviceMgr::instance().rescan();
    return camera;
  }
  // The result is an argument, so the call under test has finished before lastError is read. The
  // checks are EXPECTs, which lets a table carry on with its next row after a mismatch.
  void expectFailure(bool result, HXStatus status, const std::string& text) {
    EXPECT_FALSE(result);
    EXPECT_EQ(h.camera->lastError.status, status);
    EXPECT_EQ(h.camera->lastError.text, text);
  }
  platform::Clock::Duration elapsed() { return scope.clock().now() - start; }
  // Taking the sleeps also empties the record, so tests call this once to discard the sleeps of
  // their preparation.
  std::vector<int64_t> takeSleepsMs() { return pump->takeSleepsMs(); }

  // Declared ahead of start and pump: start reads this clock in its initializer, and the pump,
  // which refers to the clock, is destroyed before it.
  platform::FakeClockScope scope;
  platform::Clock::TimePoint start = scope.clock().now();
  // Moves the clock by exactly what the test's thread sleeps.
  std::unique_ptr<hxtest::SleepPump> pump;
  std::shared_ptr<simcam::Camera> camera;
  ProbeHarness h;
};

// One row per refusal: how the camera is scripted, what is called, what the caller gets.
struct FailureRow {
  const char* name;
  std::function<void(CameraOpen&)> script;  // before the first call
  // When false, probeConfiguration() has to open the camera by itself, which gives a different
  // error for the same cause: a missing camera is HX_HARDWARE_MISSING from openDevice() but
  // HX_HARDWARE_ERROR from the probe.
  bool openFirst;                          // openDevice(-1) before probing
  // Also decides which call is checked. A row that opens first and has no step here expects its
  // failure from openDevice(), apart from the one row excepted by name in the loop.
  std::function<void(CameraOpen&)> between;  // after opening, before probing
  HXStatus status;
  std::string text;
};

TEST_F(CameraOpen, FailureTable) {
  const FailureRow rows[] = {
      {"busy camera", [](CameraOpen& t) { t.attach()->reportBusy(1000); }, true, nullptr, HX_HARDWARE_IN_USE,
       "Open device failed."},
      {"no camera", [](CameraOpen&) {}, true, nullptr, HX_HARDWARE_MISSING, "Open device failed."},
      {"implicit open finds no camera", [](CameraOpen&) {}, false, nullptr, HX_HARDWARE_ERROR,
       "Device error in openDevice()"},
      {"held device not acquired", [](CameraOpen& t) { t.attach()->reportBusy(1000); }, true,
       [](CameraOpen& t) { t.h.probe(); /* probing again must not reopen */ }, HX_HARDWARE_ERROR,
       "Unable to acquire device!"},
      {"bad companion image", [](CameraOpen& t) { t.attach()->writeFlashRaw(simcam::kCompanionStatusSector, {1}); },
       false, nullptr, HX_HARDWARE_ERROR, "QARLIM image is bad on the device-> Please update your firmware."},
      {"firmware version unreadable", [](CameraOpen& t) { t.attach()->failCommand(33, 1000); }, true, nullptr,
       HX_HARDWARE_ERROR, "Cannot determine firmware version!"},
      {"recovery firmware", [](CameraOpen& t) {
         t.attach("1.2.67.0", 0x80000)->writeFlashRaw(simcam::kCompanionStatusSector, {0});
       }, false, nullptr,
       HX_FIRMWARE_OUT_OF_DATE, "Module is booted to recovery firmware. Please update your firmware."},
      {"old firmware", [](CameraOpen& t) { t.attach("0.0.0.57"); }, false, nullptr, HX_FIRMWARE_OUT_OF_DATE,
       "Firmware version 0.0.0.57 is older than minimum required version. Please update to version 0.0.0.58 or "
       "later."},
      {"head block unreadable", [](CameraOpen& t) { t.attach(); }, true,
       [](CameraOpen& t) { t.camera->failPageTransfer(1000, E_FAIL); }, HX_HARDWARE_ERROR,
       "Device error in probeConfiguration()"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has already run SetUp() before the first row, so each row begins by tearing
    // down. The order is fixed: release the old device through h, replace h, then set up again.
    TearDown();
    h = ProbeHarness();
    // The open below picks its serial number by whether this pointer is null. A camera left from
    // the previous row would make the "no camera" row ask for that serial number.
    camera.reset();
    SetUp();
    row.script(*this);
    if (row.openFirst) {
      const bool opened = h.camera->openDevice(camera ? static_cast<int>(camera->serial()) : -1);
      // "busy camera" and "no camera" end here. "firmware version unreadable" has no step in
      // between either, yet its error is expected from the probe, so it is let through by name;
      // renaming that row means changing this string too.
      if (!row.between && std::string(row.name) != "firmware version unreadable") {
        expectFailure(opened, row.status, row.text);
        continue;
      }
    }
    // For "held device not acquired" this already probes once, so the probe checked below is the
    // second one and must fail in the same way.
    if (row.between) row.between(*this);
    expectFailure(h.probe(), row.status, row.text);
    // A refused probe must not advance the stage, even where openDevice() was called before it.
    EXPECT_EQ(h.camera->stage.value, HX_STAGE_CREATED);
  }
}

TEST_F(CameraOpen, BusyCameraIsRefusedWithoutRetries) {
  attach()->reportBusy(1000);
  // Drops the sleeps recorded while the camera was attached, so the list below holds those of
  // openDevice() alone.
  takeSleepsMs();
  start = scope.clock().now();
  expectFailure(h.camera->openDevice(static_cast<int>(camera->serial())), HX_HARDWARE_IN_USE, "Open device failed.");
  // The transport's start-up pause, then ten status polls each followed by its pause, in the one
  // try; a second try would pause again.
  EXPECT_EQ(takeSleepsMs(), std::vector<int64_t>(11, 100));
  EXPECT_EQ(elapsed(), 1100ms);
  // A failed open leaves a device object behind that is not acquired. A later probe finds it and
  // reports "Unable to acquire device!" instead of opening again, as the failure table expects.
  ASSERT_TRUE(h.camera->device);
  EXPECT_FALSE(h.camera->device->isAcquired());
}

TEST_F(CameraOpen, NineBusyReadsStillOpen) {
  // The boundary of the ten status polls: nine busy answers use up nine, and the tenth finds the
  // camera free. A tenth busy answer would end the try.
  attach()->reportBusy(9);
  EXPECT_TRUE(h.camera->openDevice(-1)) << h.camera->lastError.text;
  // Only openDevice() has run here, so the firmware version is read while opening and not first by
  // the probe.
  EXPECT_EQ(h.camera->state.firmwareVersion, "1.0.72.0");
}

TEST_F(CameraOpen, AbsentCameraFailsAfterThirtyOneTries) {
  // By any serial number and by none: the 30 pauses between the 31 tries and nothing else. A try
  // neither waits for a camera to arrive nor takes the start-up pause of a transport that found
  // no camera to start.
  for (const int serial : {-1, 1000001}) {
    SCOPED_TRACE(serial);
    // Emptied for each serial number, as the second pass would otherwise also count the first
    // pass's 30 sleeps. The camera object is reused, so the second pass also shows that an
    // unacquired device does not shorten a new openDevice().
    takeSleepsMs();
    start = scope.clock().now();
    expectFailure(h.camera->openDevice(serial), HX_HARDWARE_MISSING, "Open device failed.");
    EXPECT_EQ(takeSleepsMs(), std::vector<int64_t>(30, 100));
    EXPECT_EQ(elapsed(), 3000ms);
    ASSERT_TRUE(h.camera->device);
    EXPECT_FALSE(h.camera->device->isAcquired());
  }
}

TEST_F(CameraOpen, ProbeOpensTheFirstCameraAndSetsDefaults) {
  attach();
  // Probing sets the five stream defaults through the enables: start from the opposite of each.
  HXCameraState& state = h.camera->state;
  state.zEnabled = state.leftEnabled = state.rightEnabled = state.thirdEnabled = true;
  state.lrCropEnabled = false;
  ASSERT_TRUE(h.probe()) << h.camera->lastError.text;
  EXPECT_EQ(h.camera->stage.value, HX_STAGE_PROBED);
  EXPECT_EQ(h.camera->state.firmwareVersion, "1.0.72.0");
  EXPECT_FALSE(h.camera->state.softwareVersion.empty());
  EXPECT_EQ(h.camera->state.cameraInfo.serialNumber, camera->serial());
  EXPECT_TRUE(h.camera->state.calibrationValid);
  // The default simulated camera yields no platform calibration, and accordingly the platform mode
  // list checked below is empty.
  EXPECT_FALSE(h.camera->state.platformCalibrationValid);
  EXPECT_FALSE(h.camera->state.zEnabled || h.camera->state.leftEnabled || h.camera->state.rightEnabled || h.camera->state.thirdEnabled);
  EXPECT_TRUE(h.camera->state.lrCropEnabled);
  // Both lists are filled because the calibration is valid; with an erased calibration the
  // rectified one is empty.
  EXPECT_GT(countLRZModes(h.camera->modeTables, false), 0);
  EXPECT_GT(countLRZModes(h.camera->modeTables, true), 0);
  EXPECT_GT(countThirdModes(h.camera->modeTables, false), 0);
  EXPECT_TRUE(h.camera->modeTables.platformModes.empty());
  EXPECT_TRUE(h.warnings.empty());
}

struct FirmwareRow {
  const char* version;
  uint32_t statusFlags;
  bool accepted;
  // Independent of accepted: the version "1.1.0" cannot be parsed, which is logged as a warning
  // but does not stop the probe.
  bool warned;
};

TEST_F(CameraOpen, FirmwareGate) {
  const FirmwareRow rows[] = {
      {"0.0.0.57", 0, false, false}, {"0.0.0.58", 0, true, false},       {"2.0.10.0", 0, false, false},
      {"1.2.67.0", 0, true, false},  {"1.2.67.0", 0xC0000, true, false}, {"1.2.67.0", 0x80000, false, false},
      {"1.1.0", 0, true, true},
  };
  for (const FirmwareRow& row : rows) {
    SCOPED_TRACE(std::string(row.version) + " status " + std::to_string(row.statusFlags));
    TearDown();
    h = ProbeHarness();
    SetUp();
    attach(row.version, row.statusFlags);
    EXPECT_EQ(h.probe(), row.accepted) << h.camera->lastError.text;
    if (!row.accepted) {
      EXPECT_EQ(h.camera->lastError.status, HX_FIRMWARE_OUT_OF_DATE);
    }
    // Holds for refused versions too: the version is stored before the gate decides, so a caller
    // can still show it.
    EXPECT_EQ(h.camera->state.firmwareVersion, row.version);
    if (row.warned) {
      ASSERT_EQ(h.warnings.size(), 1u);
      // The message shows the parts after splitting at the dots, joined by spaces, hence "1 1 0"
      // for "1.1.0".
      EXPECT_EQ(h.warnings[0], "Malformed version string: 1 1 0");
    } else {
      EXPECT_TRUE(h.warnings.empty());
    }
  }
}

TEST(FirmwareVersionText, ParsesFourNumbersOrRefuses) {
  // Starting from -1, which no expected part equals, shows that all four outputs are written.
  int a = -1, b = -1, c = -1, d = -1;
  parseFirmwareVersion("5.4.3.2", a, b, c, d);
  EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{5, 4, 3, 2}));
  // Text after the fourth number is tolerated, whereas a missing or non-numeric part throws, as
  // the loop below checks.
  parseFirmwareVersion("1.2.67.0 beta", a, b, c, d);
  EXPECT_EQ(c, 67);
  for (auto [text, message] : {std::pair{"", "Malformed version string: "},
                               std::pair{"1.1.0", "Malformed version string: 1 1 0"},
                               std::pair{"1.x.0.2", "Malformed version string: 1 x 0 2"}}) {
    try {
      parseFirmwareVersion(text, a, b, c, d);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

struct HeadRow {
  uint32_t version;
  int32_t oemId;
  int32_t expectedOem;
  bool keepsPlatformOptics;
  bool keepsPlatformSupport;
};

// Fields survive from the head version that introduced them: oemId from 10, the platform optics
// from 11 and platformCameraSupport from 12. Older heads get them cleared, so version 9 turns
// oemId 7 into 0. An oemId of -1 becomes 0 even on version 12, where the field is otherwise kept.
TEST(CameraHeadRepairs, ByHeadVersion) {
  const HeadRow rows[] = {{9, 7, 0, false, false},   {10, 7, 7, false, false}, {11, 7, 7, true, false},
                          {12, 7, 7, true, true},    {12, -1, 0, true, true},  {13, 5, 5, true, true}};
  for (const HeadRow& row : rows) {
    SCOPED_TRACE(row.version);
    HXCameraHeadContents head;
    std::memset(&head, 0, sizeof head);
    head.headVersion = row.version;
    head.oemId = row.oemId;
    // The platform fields start out non-zero and the lens and imager start as known types, so that
    // clearing them can be told from leaving them alone.
    head.platformCameraSupport = 1;
    head.platformCameraFocus = 42;
    head.nominalBaselinePlatform[2] = 30;
    head.lensTypePlatform = HX_LENS_HX917;
    head.imagerTypePlatform = HX_IMAGER_PLT8858;
    head.serialNumber = 77;
    repairCameraHead(head);
    // Copies of the packed fields: the checks take their arguments by reference.
    EXPECT_EQ(int32_t{head.oemId}, row.expectedOem);
    EXPECT_EQ(int32_t{head.platformCameraFocus}, row.keepsPlatformOptics ? 42 : 0);
    EXPECT_EQ(int32_t{head.nominalBaselinePlatform[2]}, row.keepsPlatformOptics ? 30 : 0);
    EXPECT_EQ(HXLensType{head.lensTypePlatform}, row.keepsPlatformOptics ? HX_LENS_HX917 : HX_LENS_UNKNOWN);
    EXPECT_EQ(HXPlatformImagerType{head.imagerTypePlatform},
              row.keepsPlatformOptics ? HX_IMAGER_PLT8858 : HX_IMAGER_UNKNOWN);
    EXPECT_EQ(head.platformCameraSupport, row.keepsPlatformSupport ? 1 : 0);
    // A field outside the version rules must come through unchanged on every row.
    EXPECT_EQ(uint32_t{head.serialNumber}, 77u);
  }
}

TEST_F(CameraOpen, ErasedCalibrationGetsDefaults) {
  attach();
  camera->writeFlashRaw(simcam::kCalibrationSlot, std::vector<uint8_t>(2048, 0xFF));
  // Both copies have to go: with only the working slot erased, the probe would take the
  // calibration from the recovery copy. The 2048 bytes cover just the calibration and leave the
  // module information behind it intact.
  camera->writeFlashRaw(simcam::kRecoveryCalibrationSlot, std::vector<uint8_t>(2048, 0xFF));
  ASSERT_TRUE(h.probe()) << h.camera->lastError.text;
  EXPECT_FALSE(h.camera->state.calibrationValid);
  const CalibRectParameters& c = h.camera->state.calibration;
  EXPECT_EQ(c.intrinsicsLeft.w, 640u);
  EXPECT_EQ(c.intrinsicsLeft.h, 480u);
  EXPECT_EQ(c.numIntrinsicsThird, 2);
  EXPECT_EQ(c.intrinsicsThird[0].w, 1920u);
  EXPECT_EQ(c.intrinsicsThird[0].h, 1080u);
  EXPECT_EQ(c.intrinsicsThird[1].w, 640u);
  EXPECT_EQ(c.intrinsicsThird[1].h, 480u);
  EXPECT_EQ(c.numIntrinsicsPlatform, 0);
  // The default intrinsics fill the calibration record but do not make it valid, so no rectified
  // mode is offered and only the unrectified ones remain.
  EXPECT_EQ(countLRZModes(h.camera->modeTables, true), 0);
  EXPECT_GT(countLRZModes(h.camera->modeTables, false), 0);
}

// Opening, probing and reading a camera write nothing to its flash, not even on a camera whose
// directory is erased (the writable mount formatted it); the first write mounts writable.
TEST_F(CameraOpen, AReadOnlyRunLeavesTheFlashAsItIs) {
  attach();
  camera->writeFlashRaw(simcam::kDirectorySector, std::vector<uint8_t>(4096, 0xFF));
  // Taken after the directory is erased and over the whole flash, so a directory formatted during
  // the run would show as a difference.
  const std::vector<uint8_t> before = camera->readFlash(0, simcam::kFlashSize);
  testing::internal::CaptureStdout();  // "Uninitialized file system"
  ASSERT_TRUE(h.probe()) << h.camera->lastError.text;
  uint32_t serial = 0;
  EXPECT_TRUE(h.camera->getCameraSerialNumber(serial));
  double date = 0;
  EXPECT_TRUE(h.camera->getCalibrationDate(&date));
  // Closing comes before the comparison, so a write made on close would be caught as well.
  EXPECT_TRUE(h.camera->closeDevice());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(serial, camera->serial());
  // Compared as a plain bool, so a failure does not print flash contents.
  EXPECT_TRUE(camera->readFlash(0, simcam::kFlashSize) == before);
}

TEST_F(CameraOpen, StreamEnablesAndModeChoice) {
  attach();
  // Before probing every enable is refused.
  EXPECT_FALSE(h.camera->enableZ(true));
  EXPECT_EQ(h.camera->lastError.text, "Must call probeConfiguration() before calling enableZ()");
  ASSERT_TRUE(h.probe()) << h.camera->lastError.text;

  int w = 0, hgt = 0, fps = 0;
  HXPixelFormat f{};
  // Takes the first rectified mode from the table, so the test names no size and still holds if
  // the table changes.
  getLRZMode(h.camera->modeTables, true, 0, w, hgt, fps, f);
  ASSERT_TRUE(h.camera->setLRZResolutionMode(true, w, hgt, fps, f)) << h.camera->lastError.text;
  EXPECT_EQ(h.camera->state.lrzMode.framerate, fps);
  int dw = 0, dh = 0, dfps = 0;
  h.camera->device->getLRZResolutionModeSelected(dw, dh, dfps);
  // The device is set to the stride in samples, not to the output width: depth samples take two
  // bytes, so a stride of 1280 bytes would mean a device width of 640.
  EXPECT_EQ(dw, h.camera->state.lrzMode.zDevice.getStrideInBytes() / 2);
  EXPECT_EQ(dfps, fps);

  // The left/right format follows the right flag once a mode is chosen.
  ASSERT_TRUE(h.camera->enableRight(true));
  // With the right image on, the device must send the format of the pair; with it off, that of the
  // single image. Switching the flag therefore has to reprogram the device each time.
  EXPECT_EQ(h.camera->device->getLRPixelFormat(), toDevicePixelFormat(h.camera->state.lrzMode.lrDevicePair.getPixelFormat()));
  ASSERT_TRUE(h.camera->enableRight(false));
  EXPECT_EQ(h.camera->device->getLRPixelFormat(), toDevicePixelFormat(h.camera->state.lrzMode.lrDeviceSingle.getPixelFormat()));

  // Crop refused while capturing, flag kept.
  h.camera->stage.value = HX_STAGE_CAPTURING;
  EXPECT_FALSE(h.camera->enableLRCrop(false));
  EXPECT_EQ(h.camera->lastError.text, "Can't call enableLRCrop() after calling startCapture()");
  EXPECT_TRUE(h.camera->state.lrCropEnabled);

  // Without a device the enables fail instead of touching it.
  h.camera->stage.value = HX_STAGE_PROBED;
  h.camera->device.reset();
  // The stage was put back to HX_STAGE_PROBED by hand, so the call gets past the stage check and
  // fails on the absent device.
  EXPECT_FALSE(h.camera->enableLeft(true));
  EXPECT_EQ(h.camera->lastError.status, HX_INVALID_CALL);
  // The probe had left this flag false; a refused call must not record the requested value.
  EXPECT_FALSE(h.camera->state.leftEnabled);
}

TEST_F(CameraOpen, ResetRestartsTheCamera) {
  attach();
  // A camera is attached but not opened, so there is no device to reset. Opening alone is enough
  // for the next reset() to work, without a probe.
  EXPECT_FALSE(h.camera->reset());
  EXPECT_EQ(h.camera->lastError.status, HX_INVALID_CALL);
  ASSERT_TRUE(h.camera->openDevice(-1));
  EXPECT_TRUE(h.camera->reset()) << h.camera->lastError.text;
  // The device is kept; it no longer reaches the camera, which restarts.
  EXPECT_TRUE(h.camera->device);
}

}  // namespace

namespace {

// Slot 0 damaged in one way or another: what the probe takes from where, and what it warns of.
struct DamagedSlotRow {
  const char* name;
  std::function<void(simcam::Camera&)> damage;
  // Describes the outcome after the fallback: it stays true when slot 0 is damaged but the
  // recovery copy decodes.
  bool calibrationValid;
  bool infoValid;
  // Compared as a whole, so the number, wording and order of the warnings all count.
  std::vector<std::string> warnings;
};

const std::string kCalibrationFromCopy = "The camera's calibration does not decode; its recovery copy is used.";
const std::string kInfoFromCopy = "The camera's module information does not decode; its recovery copy is used.";
const std::string kNoInfo = "The camera holds no readable module information.";

// Erased flash reads as 0xFF in every byte, so writing this stands for an erase.
std::vector<uint8_t> erased(size_t n) { return std::vector<uint8_t>(n, 0xFF); }

}  // namespace

// The rows follow the slot's layout of 4096 bytes: calibration in the first 2048, module
// information in the next 2044, and the erase counter in the last 4, at offset 2048 + 2044 = 4092.
// The calibration and the module information fall back separately, so one warning can appear
// without the other, while losing the shared counter rejects both and gives two warnings.
TEST_F(CameraOpen, ADamagedWorkingSlotFallsBackToItsRecoveryCopy) {
  const uint32_t slot0 = simcam::kCalibrationSlot, slot7 = simcam::kRecoveryCalibrationSlot;
  const DamagedSlotRow rows[] = {
      {"intact", [](simcam::Camera&) {}, true, true, {}},
      {"calibration erased", [&](simcam::Camera& c) { c.writeFlashRaw(slot0, erased(2048)); }, true, true,
       {kCalibrationFromCopy}},
      {"module information erased",
       [&](simcam::Camera& c) { c.writeFlashRaw(slot0 + 2048, erased(2044)); }, true, true, {kInfoFromCopy}},
      {"module information zeroed",
       [&](simcam::Camera& c) { c.writeFlashRaw(slot0 + 2048, std::vector<uint8_t>(2044, 0)); }, true, true,
       {kInfoFromCopy}},
      {"write cut short (no erase counter)", [&](simcam::Camera& c) { c.writeFlashRaw(slot0 + 4092, erased(4)); },
       true, true, {kCalibrationFromCopy, kInfoFromCopy}},
      {"both copies erased",
       [&](simcam::Camera& c) {
         // With no copy left, only the module information is warned about; the missing calibration
         // shows in calibrationValid alone.
         c.writeFlashRaw(slot0, erased(4096));
         c.writeFlashRaw(slot7, erased(4096));
       },
       false, false, {kNoInfo}},
  };
  for (const DamagedSlotRow& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    h = ProbeHarness();
    SetUp();
    attach();
    // The damage is done after attach() has already scanned, which is why the list is scanned
    // again below before its serial number is checked.
    row.damage(*camera);
    testing::internal::CaptureStdout();  // the decoder reports what it refuses
    // The camera list reads its serial number from the same copy.
    HXDeviceMgr::instance().rescan();
    // Index 0 is the only attached camera. The check is skipped where neither copy holds a serial
    // number to read.
    if (row.infoValid) {
      EXPECT_EQ(uint32_t(HXDeviceMgr::instance().getCameraSerialNumber(0)), camera->serial());
    }
    const bool probed = h.probe();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(probed) << h.camera->lastError.text;
    EXPECT_EQ(h.camera->state.calibrationValid, row.calibrationValid);
    EXPECT_EQ(h.camera->state.cameraInfoValid, row.infoValid);
    // Without readable module information the probe still succeeds, and the serial number is left
    // at 0.
    EXPECT_EQ(h.camera->state.cameraInfo.serialNumber, row.infoValid ? camera->serial() : 0u);
    EXPECT_EQ(h.warnings, row.warnings);
  }
}
