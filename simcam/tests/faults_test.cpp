// Fault switches, restarts and disappearance, each as the host sees it on the wire.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "Host.h"

namespace simcam::test {
namespace {

using namespace std::chrono_literals;

// Makes a simulated camera misbehave on purpose and checks what a host gets back through the
// extension unit, both while the fault lasts and after its count of calls is used up. The fixture
// gives each test a new camera on a fake clock, so hangs and the 1500 ms restart run out only when
// a test advances that clock. A call that is meant to block runs on a second thread, and the test
// thread waits until the clock has a waiter before it goes on. The last tests take the camera off
// the bus and show that objects opened earlier stay dead after its return.
class FaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<platform::FakeClock>();
        CameraConfig config;
        config.clock = clock;
        config.restartTime = 1500ms;
        camera = Camera::create(config);
        xu = openExtensionUnit(*camera);
        ASSERT_TRUE(xu);
    }
    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<Camera> camera;
    Ptr<IKsControl> xu;
};

TEST_F(FaultsTest, HangingControlBlocksUntilItsTimeHasPassedThenAnswers) {
    camera->hangControl(kStatus, 1, 150ms);
    auto call = std::async(std::launch::async, [&] { return xuRead(xu.p, kStatus, 4); });
    // Time may move only once the call is waiting on the clock. If the clock advanced first, the
    // hang would count its 150 ms from the later time and the steps below would not end it.
    ASSERT_TRUE(clock->awaitWaiters(1, 10s));
    clock->advance(100ms);
    // A zero wait only polls. It can report timeout because the call was started with
    // launch::async; a deferred call would report deferred instead.
    EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(clock->waiters(), 1u);
    // Other calls are not held up by the hanging one.
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, S_OK);
    // 100 ms + 50 ms reaches the 150 ms exactly, and that is enough to release the call.
    clock->advance(50ms);
    auto r = call.get();
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.returned, 4u);
    // Only the one call hung.
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, S_OK);
}

TEST_F(FaultsTest, HangingControlLetsTheFirstCallsThrough) {
    // The last argument lets two kStatus calls pass: calls 1 and 2 answer at once, call 3 hangs,
    // and call 4 passes again because the count of 1 is spent.
    camera->hangControl(kStatus, 1, 150ms, 2);
    EXPECT_EQ(xuRead(xu.p, kDepthUnits, 4).hr, S_OK);  // other controls do not count
    for (int i = 0; i < 2; ++i) EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, S_OK) << i;
    auto call = std::async(std::launch::async, [&] { return xuRead(xu.p, kStatus, 4); });
    ASSERT_TRUE(clock->awaitWaiters(1, 10s));
    clock->advance(100ms);
    EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
    clock->advance(50ms);
    EXPECT_EQ(call.get().hr, S_OK);
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, S_OK);
}

// The clock stands still meanwhile: only the camera's end can end the call.
TEST_F(FaultsTest, HangingControlEndsWhenTheCameraIsDestroyedOrUnplugged) {
    const struct {
        const char* name;
        std::function<void(std::shared_ptr<Camera>&)> end;
    } cases[] = {
        {"destroyed", [](std::shared_ptr<Camera>& c) { c.reset(); }},
        {"unplugged", [](std::shared_ptr<Camera>& c) { c->unplug(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The destroyed case leaves camera null, so the next case needs a new camera, clock and
        // extension unit. The unplugged case leaves it set and would not be replaced, so it has to
        // stay last.
        if (!camera) SetUp();
        // Control 0 stands for whichever control is called next, here kDepthUnits. These 10 s are
        // on the fake clock, which nobody advances.
        camera->hangControl(0, 1, 10s);
        auto call = std::async(std::launch::async, [&] { return xuRead(xu.p, kDepthUnits, 4); });
        ASSERT_TRUE(clock->awaitWaiters(1, 10s));
        // The camera is passed by reference so that reset() drops the fixture's own pointer; a
        // copy would leave the camera alive.
        c.end(camera);
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(call.get().hr, kHrGone);
    }
}

TEST_F(FaultsTest, ControlErrorsForCountedCalls) {
    // Reads and writes draw on the same count: the first read takes one, the write takes the
    // other, and the third call gets through to show 1000 rather than 5.
    camera->failControl(kDepthUnits, 2, E_FAIL);
    EXPECT_EQ(xuRead(xu.p, kDepthUnits, 4).hr, E_FAIL);
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, S_OK);  // other controls unaffected
    EXPECT_EQ(xuWrite(xu.p, kDepthUnits, le32({5})), E_FAIL);  // and the write has no effect
    EXPECT_EQ(xuRead(xu.p, kDepthUnits, 4).bytes, le32({1000}));

    camera->failControl(0, 1, E_HANDLE);
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, E_HANDLE);
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, S_OK);
}

TEST_F(FaultsTest, ForcedLastErrorRefusesTheWrite) {
    camera->setLastErrorOnWrite(kLRAutoExposure, kErrorStreaming, 1);
    // The transfer itself succeeds. The refusal shows only in kLastError and in the value, which
    // is still 1; the next write goes through and clears the error.
    EXPECT_EQ(xuWrite(xu.p, kLRAutoExposure, {0}), S_OK);
    EXPECT_EQ(xuRead(xu.p, kLastError, 1).bytes[0], kErrorStreaming);
    EXPECT_EQ(xuRead(xu.p, kLRAutoExposure, 1).bytes[0], 1);
    EXPECT_EQ(xuWrite(xu.p, kLRAutoExposure, {0}), S_OK);
    EXPECT_EQ(xuRead(xu.p, kLastError, 1).bytes[0], kErrorNone);
}

TEST_F(FaultsTest, BusyForCountedStatusReads) {
    camera->reportBusy(3);
    // Each status read uses up one busy answer, so reads 1 to 3 carry the bit and the fourth is 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(word(xuRead(xu.p, kStatus, 4).bytes, 0) & kStatusBusyMask, 1u) << i;
    EXPECT_EQ(word(xuRead(xu.p, kStatus, 4).bytes, 0), 0u);
}

TEST_F(FaultsTest, CommandFailuresAnswerStatus23) {
    camera->failCommand(kCmdVersion, 1);
    EXPECT_EQ(word(ordinary(xu.p, kCmdVersion, 0, 0), 0), kReplyFailed);
    EXPECT_EQ(word(ordinary(xu.p, kCmdVersion, 0, 0), 0), kReplyDone);
    // Command 0 matches whichever command comes next, as control 0 does for failControl.
    camera->failCommand(0, 1);
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashBracket, 0, 0), 0), kReplyFailed);
}

TEST_F(FaultsTest, EraseFailureLeavesTheSector) {
    auto before = camera->readFlash(kCalibrationSlot, kSectorSize);
    camera->failErase(1);
    // A failed erase is all or nothing: the sector keeps every byte, and the same erase works once
    // the count is spent.
    EXPECT_EQ(word(command(xu.p, block(kCmdFlashErase, kEraseSector4K, 1, kCalibrationSlot, 0)), 0), kReplyFailed);
    EXPECT_EQ(camera->readFlash(kCalibrationSlot, kSectorSize), before);
    EXPECT_EQ(word(command(xu.p, block(kCmdFlashErase, kEraseSector4K, 2, kCalibrationSlot, 0)), 0), kReplyDone);
    EXPECT_EQ(camera->readFlash(kCalibrationSlot, kSectorSize), std::vector<uint8_t>(kSectorSize, 0xFF));
}

TEST_F(FaultsTest, PageTransferFailureKeepsThePageForTheRetry) {
    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xAA000, 256), 0), kReplyDone);
    camera->failPageTransfer(1, E_FAIL);
    // The write command before this only announced address and length; the fault hits the page
    // that follows. The announced write stays open, so the page can be sent again without a new
    // command.
    EXPECT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(256, 0x11)), E_FAIL);
    EXPECT_EQ(camera->readFlash(0xAA000, 256), std::vector<uint8_t>(256, 0xFF));
    EXPECT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(256, 0x11)), S_OK);
    EXPECT_EQ(camera->readFlash(0xAA000, 256), std::vector<uint8_t>(256, 0x11));

    EXPECT_EQ(word(ordinary(xu.p, kCmdFlashRead, 0xAA000, 256), 0), kReplyDone);
    camera->failPageTransfer(1, E_FAIL);
    // Reads behave alike: the failed transfer does not use up the page, and the second read still
    // returns it.
    EXPECT_EQ(xuRead(xu.p, kCommandChannel, 256).hr, E_FAIL);
    EXPECT_EQ(xuRead(xu.p, kCommandChannel, 256).bytes, std::vector<uint8_t>(256, 0x11));
}

TEST_F(FaultsTest, ImagerNackLeavesWord3Clear) {
    camera->nackImagers(1);
    auto reply = command(xu.p, block(kCmdRegisterWrite, imagerDeviceWord(kTargetLeft), 1, 0x3012, 5));
    // Word 0 says only that the command ran. Whether the imager took the value is told by word 3,
    // so a host must check both.
    EXPECT_EQ(word(reply, 0), kReplyDone);
    EXPECT_EQ(word(reply, 3), kReplyNack);
    EXPECT_EQ(camera->imagerRegister(kTargetLeft, 0x3012), 0u);
    EXPECT_EQ(word(command(xu.p, block(kCmdRegisterWrite, imagerDeviceWord(kTargetLeft), 2, 0x3012, 5)), 3), kReplyAck);
}

TEST_F(FaultsTest, UnpluggedCameraIsGoneForItsOldObjects) {
    camera->unplug();
    EXPECT_FALSE(camera->present());
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, kHrGone);
    EXPECT_EQ(xuWrite(xu.p, kCommandChannel, block(kCmdVersion, 16, 1, 0, 0)), kHrGone);
    // Plugging in brings back the camera but not objects opened before; the host has to open a new
    // one.
    camera->plugIn();
    EXPECT_TRUE(camera->present());
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, kHrGone);
    auto fresh = openExtensionUnit(*camera);
    EXPECT_EQ(xuRead(fresh.p, kStatus, 4).hr, S_OK);
}

TEST_F(FaultsTest, ResetLeavesTheBusAndReturnsWithPowerOnState) {
    // Changes state of several kinds before the reset: a control value, a camera register, a flash
    // page, streaming and elapsed time. Only the flash page may survive.
    ASSERT_EQ(xuWrite(xu.p, kDepthUnits, le32({250})), S_OK);
    ASSERT_EQ(word(command(xu.p, block(kCmdRegisterWrite, kDeviceCamera, 1, 0x10, 9)), 0), kReplyDone);
    ASSERT_EQ(word(ordinary(xu.p, kCmdFlashWrite, 0xAA000, 256), 0), kReplyDone);
    ASSERT_EQ(xuWrite(xu.p, kCommandChannel, std::vector<uint8_t>(256, 0x42)), S_OK);
    camera->setStreaming(3);
    clock->advance(5s);

    EXPECT_EQ(xuWrite(xu.p, kReset, {1}), S_OK);
    EXPECT_FALSE(camera->present());
    EXPECT_EQ(camera->streaming(), 0u);
    // An extension unit can be opened while the camera is off the bus, but its calls answer
    // kHrGone.
    auto during = openExtensionUnit(*camera);
    EXPECT_EQ(xuRead(during.p, kStatus, 4).hr, kHrGone);
    // 1499 ms is one short of the configured 1500 ms, so the next step tests the exact moment of
    // return.
    clock->advance(1499ms);
    EXPECT_FALSE(camera->present());
    clock->advance(1ms);
    EXPECT_TRUE(camera->present());
    EXPECT_EQ(xuRead(xu.p, kStatus, 4).hr, kHrGone);  // the old object stays dead

    auto again = openExtensionUnit(*camera);
    EXPECT_EQ(xuRead(again.p, kDepthUnits, 4).bytes, le32({1000}));
    EXPECT_EQ(camera->cameraRegister(0x10), 0u);
    EXPECT_EQ(camera->readFlash(0xAA000, 256), std::vector<uint8_t>(256, 0x42));  // flash kept
    EXPECT_EQ(word(xuRead(again.p, kCameraClock, 8).bytes, 1), 0u);             // clock from power-on
    EXPECT_EQ(camera->restarts(), 1);
}

}  // namespace
}  // namespace simcam::test
