// The calibration slot: module information and calibration record in slots 0 and 7, and a
// write that fails half-way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "HXDeviceTestSupport.h"
#include "device/ExtensionUnit.h"
#include "platform/clock.h"
#include "hxapi/HXCameraHeadContents.h"
#include "simcam/Wire.h"

namespace hxdevicetest {
namespace {

class Storage : public CameraFixture {
  protected:
    // Control transfers time out after 100 ms of clock time; on the real clock a loaded machine
    // sees spurious time-outs, and an abandoned transfer that lands late scrambles the slot. The
    // fake clock moves only while code sleeps on it and no control call is on its way.
    void SetUp() override {
        CameraFixture::SetUp();
        pump = std::thread([this] {
            while (!stop) {
                if (!fakeClock.clock().awaitWaiters(1, std::chrono::milliseconds(5)) ||
                    !ExtensionUnit::awaitNoWorkers(std::chrono::milliseconds(5)))
                    continue;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a waiter just woken is still counted
                if (fakeClock.clock().waiters() > 0 && ExtensionUnit::runningWorkers() == 0)
                    fakeClock.advance(std::chrono::milliseconds(25));
            }
        });
    }
    void TearDown() override {
        CameraFixture::TearDown();
        stop = true;
        pump.join();
    }
    platform::FakeClockScope fakeClock;
    std::atomic<bool> stop{false};
    std::thread pump;
    std::vector<uint8_t> slot(uint32_t address) const { return camera->readFlash(address, 4096); }
    void blank(uint32_t address) { camera->writeFlashRaw(address, std::vector<uint8_t>(4096, 0xFF)); }
};

TEST_F(Storage, ModuleInformationStartsWithTheSerialNumber) {
    HXDevice& d = open();
    uint8_t head[16] = {};
    ASSERT_TRUE(d.readCameraModuleInfo(head, 16, false));
    const std::vector<uint8_t> s = slot(simcam::kCalibrationSlot);
    EXPECT_EQ(std::memcmp(head, s.data() + 2048, 16), 0);
    uint32_t serial = 0;
    std::memcpy(&serial, head, 4);
    EXPECT_EQ(serial, camera->serial());
    EXPECT_TRUE(d.readCameraModuleInfo(head, -5, true));
}

TEST_F(Storage, ModuleInformationWriteKeepsTheRestOfTheSlot) {
    HXDevice& d = open();
    const std::vector<uint8_t> before = slot(simcam::kCalibrationSlot);
    std::vector<uint8_t> info(100, 0xA5);
    ASSERT_TRUE(d.writeCameraModuleInfo(info.data(), 100, false));
    const std::vector<uint8_t> after = slot(simcam::kCalibrationSlot);
    EXPECT_EQ(std::memcmp(after.data(), before.data(), 2048), 0);
    EXPECT_EQ(std::memcmp(after.data() + 2048, info.data(), 100), 0);
    EXPECT_EQ(std::memcmp(after.data() + 2148, before.data() + 2148, 4092 - 2148), 0);
}

TEST_F(Storage, LongModuleInformationIsCutAndEndsWithTheEraseCounter) {
    HXDevice& d = open();
    std::vector<uint8_t> info(3000, 0x3C);
    ASSERT_TRUE(d.writeCameraModuleInfo(info.data(), 3000, true));
    const std::vector<uint8_t> after = slot(simcam::kRecoveryCalibrationSlot);
    EXPECT_EQ(std::memcmp(after.data() + 2048, info.data(), 2044), 0);
    uint32_t counter = 0;
    std::memcpy(&counter, after.data() + 4092, 4);
    EXPECT_NE(counter, 0x3C3C3C3Cu);
}

TEST_F(Storage, CalibrationRoundTripInBothSlots) {
    HXDevice& d = open();
    CalibRectParameters record{};
    ASSERT_TRUE(d.readCalibRectParameters(record, false));
    EXPECT_EQ(record.numRectifiedModesLR, 3);
    record.B[0] = 71.5f;
    const std::vector<uint8_t> primaryBefore = slot(simcam::kCalibrationSlot);
    const std::vector<uint8_t> setupBefore = slot(simcam::kRectSetupSlot);
    ASSERT_TRUE(d.writeCalibRectParamters(record, true));
    // The recovery copy touches slot 7 only and never the rectification set-up.
    EXPECT_EQ(slot(simcam::kCalibrationSlot), primaryBefore);
    EXPECT_EQ(slot(simcam::kRectSetupSlot), setupBefore);
    CalibRectParameters back{};
    ASSERT_TRUE(d.readCalibRectParameters(back, true));
    EXPECT_EQ(back.B[0], 71.5f);
    // The primary copy keeps the module information and stores a new set-up record.
    ASSERT_TRUE(d.writeCalibRectParamters(record, false));
    const std::vector<uint8_t> primaryAfter = slot(simcam::kCalibrationSlot);
    EXPECT_EQ(std::memcmp(primaryAfter.data() + 2048, primaryBefore.data() + 2048, 2044), 0);
    EXPECT_NE(slot(simcam::kRectSetupSlot), setupBefore);
    ASSERT_TRUE(d.readCalibRectParameters(back, false));
    EXPECT_EQ(back.B[0], 71.5f);
}

TEST_F(Storage, ReadsThatFailReportFailure) {
    HXDevice& d = open();
    ASSERT_TRUE(d.setControlRetry(1, 0));
    camera->failPageTransfer(1000000, E_FAIL);
    uint8_t head[16];
    EXPECT_FALSE(d.readCameraModuleInfo(head, 16, false));
    CalibRectParameters record{};
    EXPECT_FALSE(d.readCalibRectParameters(record, false));
    EXPECT_FALSE(d.writeCameraModuleInfo(head, 16, false));
    EXPECT_FALSE(d.writeCalibRectParamters(record, false));
}

TEST_F(Storage, BlankSlotDecodesToNothing) {
    HXDevice& d = open();
    blank(simcam::kRecoveryCalibrationSlot);
    CalibRectParameters record{};
    EXPECT_FALSE(d.readCalibRectParameters(record, true));
}

// Even when the working copy does not decode, a write of the recovery copy leaves slot 0 alone.
TEST_F(Storage, RecoveryWritesTouchSlotSevenOnly) {
    HXDevice& d = open();
    CalibRectParameters record{};
    ASSERT_TRUE(d.readCalibRectParameters(record, true));
    blank(simcam::kCalibrationSlot);
    const std::vector<uint8_t> primaryBefore = slot(simcam::kCalibrationSlot);
    record.B[0] = 66.0f;
    ASSERT_TRUE(d.writeCalibRectParamters(record, true));
    EXPECT_EQ(slot(simcam::kCalibrationSlot), primaryBefore);
    uint8_t info[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(d.writeCameraModuleInfo(info, 8, true));
    EXPECT_EQ(slot(simcam::kCalibrationSlot), primaryBefore);
    CalibRectParameters back{};
    ASSERT_TRUE(d.readCalibRectParameters(back, true));
    EXPECT_EQ(back.B[0], 66.0f);
}

TEST_F(Storage, FailureInTheMiddleOfAPrimaryWriteLeavesTheRecoveryCopy) {
    HXDevice& d = open();
    CalibRectParameters original{};
    ASSERT_TRUE(d.readCalibRectParameters(original, false));
    CalibRectParameters changed = original;
    changed.B[0] = 80.0f;
    ASSERT_TRUE(d.setControlRetry(1, 0));
    RecordingTransport::faultCamera = camera.get();
    RecordingTransport::pageWritesBeforeFault = 5;
    EXPECT_FALSE(d.writeCalibRectParamters(changed, false));
    RecordingTransport::faultCamera = nullptr;
    CalibRectParameters kept{};
    ASSERT_TRUE(d.readCalibRectParameters(kept, true));
    EXPECT_EQ(kept.B[0], original.B[0]);
}

TEST_F(Storage, FailureWithoutARecoveryCopyFirstSavesTheWorkingCopyThere) {
    HXDevice& d = open();
    blank(simcam::kRecoveryCalibrationSlot);
    CalibRectParameters original{};
    ASSERT_TRUE(d.readCalibRectParameters(original, false));
    CalibRectParameters changed = original;
    changed.B[0] = 80.0f;
    ASSERT_TRUE(d.setControlRetry(1, 0));
    RecordingTransport::faultCamera = camera.get();
    RecordingTransport::pageWritesBeforeFault = 16 + 5;  // the copy into slot 7 completes first
    EXPECT_FALSE(d.writeCalibRectParamters(changed, false));
    RecordingTransport::faultCamera = nullptr;
    CalibRectParameters kept{};
    ASSERT_TRUE(d.readCalibRectParameters(kept, true));
    EXPECT_EQ(kept.B[0], original.B[0]);
    // Once the camera takes pages again the write completes.
    EXPECT_TRUE(d.writeCalibRectParamters(changed, false));
    ASSERT_TRUE(d.readCalibRectParameters(kept, false));
    EXPECT_EQ(kept.B[0], 80.0f);
}

// A host killed in the middle of a head write: the camera takes no page after page N. For every
// N the working view (what a probe reads) holds the module information as it was before the
// write or after it, and a decodable calibration; never erased words.
TEST_F(Storage, AHeadWriteCutShortAtAnyPageLeavesADecodableWorkingSlot) {
    HXDevice& d = open();
    ASSERT_TRUE(d.setControlRetry(1, 0));
    const auto factory0 = slot(simcam::kCalibrationSlot), factory7 = slot(simcam::kRecoveryCalibrationSlot);
    HXCameraHeadContents head{};
    ASSERT_TRUE(d.readCameraModuleInfo(&head, sizeof head, false));
    bool completed = false;
    int n = 0;
    for (; n < 80 && !completed; ++n) {
        SCOPED_TRACE(testing::Message() << "stopped after page " << n);
        camera->writeFlashRaw(simcam::kCalibrationSlot, factory0);
        camera->writeFlashRaw(simcam::kRecoveryCalibrationSlot, factory7);
        // A first write whole, so that the copies differ and the recovery copy is rewritten first.
        head.oemId = 1;
        ASSERT_TRUE(d.writeCameraModuleInfo(&head, sizeof head, false));
        head.oemId = 2;
        camera->stopFlashWritesAfter(n);
        completed = d.writeCameraModuleInfo(&head, sizeof head, false);
        camera->stopFlashWritesAfter(-1);

        auto working = std::make_unique<HXDevice::WorkingSlot>();
        testing::internal::CaptureStdout();  // the decoder reports what it refuses
        ASSERT_TRUE(d.readWorkingSlot(*working));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(working->calibrationDecodes);
        ASSERT_TRUE(working->infoDecodes);
        HXCameraHeadContents back{};
        std::memcpy(&back, working->bytes + HXDevice::kHalfBytes, sizeof back);
        EXPECT_EQ(std::memcmp(&back, &head, offsetof(HXCameraHeadContents, oemId)), 0);
        // Copied out first: the packed field is misaligned for a reference.
        const int32_t baseline = back.nominalBaseline, expected = head.nominalBaseline;
        EXPECT_EQ(baseline, expected);
        if (completed) {
            EXPECT_EQ(back.oemId, 2);
        } else {
            EXPECT_TRUE(back.oemId == 1 || back.oemId == 2) << back.oemId;
        }
    }
    EXPECT_TRUE(completed) << "the write never fitted";
    EXPECT_GT(n, 16) << "the recovery copy was rewritten first";
}

}  // namespace
}  // namespace hxdevicetest
