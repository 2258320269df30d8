// The camera list over the simulated cameras attached to the host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "HXDeviceTestSupport.h"
#include "platform/clock.h"
#include "simcam/VideoCamera.h"

namespace hxdevicetest {
namespace {

class CameraList : public ::testing::Test {
  protected:
    void SetUp() override { previous = setHXTransportFactory(&RecordingTransport::make); }
    void TearDown() override {
        simcam::CameraRegistry::instance().clear();
        setHXTransportFactory(previous);
    }
    std::shared_ptr<simcam::Camera> add(uint32_t serial) {
        simcam::CameraConfig config;
        config.serial = serial;
        auto camera = simcam::Camera::create(config);
        EXPECT_TRUE(simcam::CameraRegistry::instance().attach(camera));
        return camera;
    }
    HXDeviceMgr& list = HXDeviceMgr::instance();
    HXTransportFactory previous = nullptr;
};

TEST_F(CameraList, CountsCamerasAndReadsTheirSerials) {
    simcam::CameraRegistry::instance().clear();
    add(5001);
    add(5002);
    list.rescan();
    ASSERT_EQ(list.entries().size(), 6u);
    EXPECT_EQ(list.getCameraCount(), 2);
    EXPECT_EQ(list.getNumberOfCameras(), 2);
    EXPECT_EQ(list.getSerialNumber(0), 5001);
    EXPECT_EQ(list.getCameraSerialNumber(1), 5002);
    EXPECT_EQ(list.getSerialNumber(6), -1);
    expectThrow<std::logic_error>([&] { list.getSerialNumber(7); }, "Invalid camera index");
    expectThrow<std::logic_error>([&] { list.getSerialNumber(-1); }, "Invalid camera index");

    int z, lr, third;
    ASSERT_TRUE(list.findStreams(5002, z, lr, third));
    for (int i : {z, lr, third}) {
        ASSERT_GE(i, 0);
        EXPECT_EQ(list.entries()[i].serialNumber, 5002u);
        EXPECT_EQ(list.entries()[i].cameraNumber, 1);
    }
    EXPECT_EQ(list.entries()[z].streamKind, 0);
    EXPECT_EQ(list.entries()[lr].streamKind, 1);
    EXPECT_EQ(list.entries()[third].streamKind, 2);
    EXPECT_FALSE(list.findStreams(777, z, lr, third));
    EXPECT_EQ(z, -1);
}

TEST_F(CameraList, BusyCameraGetsAllOnesAndTheNextIsStillRead) {
    simcam::CameraRegistry::instance().clear();
    add(6001)->reportBusy(1000);
    add(6002);
    list.rescan();
    EXPECT_EQ(list.getSerialNumber(0), -1);
    EXPECT_EQ(list.getSerialNumber(1), 6002);
}

TEST_F(CameraList, DeviceOpensTheStreamsOfItsSerial) {
    simcam::CameraRegistry::instance().clear();
    add(7001);
    auto second = add(7002);
    list.rescan();
    HXDevice device(7002, false, true, false);
    ASSERT_TRUE(device.isAcquired());
    int z, lr, third;
    ASSERT_TRUE(list.findStreams(7002, z, lr, third));
    EXPECT_EQ(device.getLRDeviceIndex(), lr);
    uint8_t head[4];
    ASSERT_TRUE(device.readCameraModuleInfo(head, 4, false));
    uint32_t serial = 0;
    std::memcpy(&serial, head, 4);
    EXPECT_EQ(serial, 7002u);
}

// A source that only shares the camera's name prefix is no entry of the list, and the transport's
// search by position passes over it as well: the positions the list hands out stay those the
// transport opens, for the camera with the odd source and for the one after it.
TEST_F(CameraList, SourceWithTheNamePrefixOnlyShiftsNoPosition) {
    simcam::CameraRegistry::instance().clear();
    auto first = add(7101);
    simcam::VideoOptions options;
    options.order = {simcam::SourceKind::Depth, simcam::SourceKind::Unclassified,
                     simcam::SourceKind::LeftRight, simcam::SourceKind::Third};
    simcam::VideoCamera::of(first)->setOptions(options);
    add(7102);
    list.rescan();
    ASSERT_EQ(list.entries().size(), 6u);
    EXPECT_EQ(list.getSerialNumber(0), 7101);
    EXPECT_EQ(list.getSerialNumber(1), 7102);
    for (uint32_t serial : {7101u, 7102u}) {
        SCOPED_TRACE(serial);
        HXDevice device(static_cast<int>(serial), false, true, false);
        ASSERT_TRUE(device.isAcquired());
        EXPECT_GE(device.getLRDeviceIndex(), 0);
        uint8_t head[4];
        ASSERT_TRUE(device.readCameraModuleInfo(head, 4, false));
        uint32_t read = 0;
        std::memcpy(&read, head, 4);
        EXPECT_EQ(read, serial);
    }
}

// A module whose serial word reads 0: every pass fails, so the read ends after 31 passes with
// that module's entries at 0. The transports are scripted (their flash reads give zeros) and
// the pauses run on the fake clock.
ScriptedTransport* g_lastScripted = nullptr;
std::atomic<int> g_scriptedMade{0};
HXUVC* makeScripted() {
    ++g_scriptedMade;
    return g_lastScripted = new ScriptedTransport;
}

// A rescan whose pauses run on a fake clock, moved 100 ms whenever something waits on it.
void rescanOnAFakeClock(HXDeviceMgr& list) {
    platform::FakeClockScope scope;
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop)
            if (scope.clock().awaitWaiters(1, std::chrono::milliseconds(5)))
                scope.advance(std::chrono::milliseconds(100));
    });
    list.rescan();
    stop = true;
    pump.join();
}

TEST_F(CameraList, UnreadableSerialEndsAfterThirtyOneFailedPasses) {
    simcam::CameraRegistry::instance().clear();
    add(8001);
    setHXTransportFactory(&makeScripted);
    g_scriptedMade = 0;
    rescanOnAFakeClock(list);
    EXPECT_EQ(g_scriptedMade.load(), 31);
    for (const auto& e : list.entries()) EXPECT_EQ(e.serialNumber, 0u);
}

// A camera that leaves while its serial number is read is not waited for: the next pass lists the
// cameras again and finds none.
std::atomic<int> g_leavingMade{0};
HXUVC* makeAfterTheCameraLeft() {
    if (++g_leavingMade == 1) simcam::CameraRegistry::instance().detach(9101);
    return RecordingTransport::make();
}

TEST_F(CameraList, ACameraThatLeavesDuringARescanIsDroppedAtTheNextPass) {
    simcam::CameraRegistry::instance().clear();
    add(9101);
    setHXTransportFactory(&makeAfterTheCameraLeft);
    g_leavingMade = 0;
    rescanOnAFakeClock(list);
    // One pass, not 31: the second finds nothing to read.
    EXPECT_EQ(g_leavingMade.load(), 1);
    EXPECT_EQ(list.getNumberOfCameras(), 0);
    EXPECT_TRUE(list.entries().empty());
}

// No camera left is an answer, not a failure to retry: the rescan and the count after it wait on
// nothing (the clock stands still; the 30 s only bound a rescan that does wait).
TEST_F(CameraList, ARescanAfterTheLastCameraLeftAnswersAtOnce) {
    simcam::CameraRegistry::instance().clear();
    add(9201);
    list.rescan();
    ASSERT_EQ(list.getNumberOfCameras(), 1);
    ASSERT_TRUE(simcam::CameraRegistry::instance().detach(9201));
    platform::FakeClockScope frozen;
    auto counted = std::async(std::launch::async, [&] {
        list.rescan();
        return list.getNumberOfCameras();
    });
    const bool returned = counted.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    frozen.clock().release();
    ASSERT_TRUE(returned) << "the rescan waited on the clock";
    EXPECT_EQ(counted.get(), 0);
    EXPECT_TRUE(list.entries().empty());
}

// A camera this process holds open keeps its serial number across a rescan, which sends it nothing:
// here its status would read busy, so a read would give all ones. Once it is closed, the rescan
// reads it again.
TEST_F(CameraList, AHeldCameraKeepsItsSerialAcrossARescan) {
    simcam::CameraRegistry::instance().clear();
    auto held = add(9001);
    add(9002);
    list.rescan();
    auto device = std::make_unique<HXDevice>(9001, false, true, false);
    ASSERT_TRUE(device->isAcquired());
    held->reportBusy(1000);
    for (int i = 0; i < 2; ++i) {
        list.rescan();
        EXPECT_EQ(list.getSerialNumber(0), 9001);
        EXPECT_EQ(list.getSerialNumber(1), 9002);
    }
    device.reset();
    held->reportBusy(1000);
    list.rescan();
    EXPECT_EQ(list.getSerialNumber(0), -1);
    EXPECT_EQ(list.getSerialNumber(1), 9002);
    held->reportBusy(0);
}

// A service rescans on its own thread while a client opens a camera on another: each open finds
// its camera's streams and each rescan reads both serials. Run under ThreadSanitizer.
TEST_F(CameraList, RescansAndOpensOnTwoThreads) {
    simcam::CameraRegistry::instance().clear();
    add(9101);
    add(9102);
    list.rescan();
    std::atomic<bool> opened{false};
    int rescans = 0;
    std::thread rescanner([&] {
        // At least one rescan after the last open began, so the two overlap.
        for (bool last = false; !last; ++rescans) {
            last = opened;
            list.rescan();
            EXPECT_EQ(list.getSerialNumber(0), 9101);
            EXPECT_EQ(list.getSerialNumber(1), 9102);
        }
    });
    for (int i = 0; i < 4; ++i) {
        HXDevice device(9102, false, true, false);
        EXPECT_TRUE(device.isAcquired());
        uint8_t head[4] = {};
        EXPECT_TRUE(device.readCameraModuleInfo(head, 4, false));
        uint32_t serial = 0;
        std::memcpy(&serial, head, 4);
        EXPECT_EQ(serial, 9102u);
    }
    opened = true;
    rescanner.join();
    EXPECT_GE(rescans, 1);
}

}  // namespace
}  // namespace hxdevicetest
