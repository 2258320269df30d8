// The device object: opening, busy and companion checks, firmware flags, mode lists, capture at
// each rate pair, grabs and stops, and a camera that leaves during a grab.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "HXDeviceTestSupport.h"
#include "core/HXError.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/HXTransportChannel.h"
#include "platform/clock.h"
#include "simcam/Wire.h"

namespace hxdevicetest {
namespace {

// Runs HXDevice against a simulated camera and checks both what the device reports and what it
// asks of its transport. Most tests attach a camera, open the device over it, choose modes and
// streams and start a capture; the opens and frame infos that RecordingTransport keeps then show
// the sizes really requested, which differ from the configured ones. The busy tests use no camera:
// queued status words stand for the camera's answers and a second thread moves a fake clock. The
// last tests pass in flash and file system objects made by the test, which outlive the device and
// stay the test's to close.
class Device : public CameraFixture {};

// These values hold before any setter is called, and later tests build on them: a test that sets
// no mode captures LRZ at 30 and Third at 15.
TEST_F(Device, NewObjectDefaults) {
    HXDevice& d = open();
    int w, h, fps;
    d.getLRZResolutionModeSelected(w, h, fps);
    EXPECT_EQ(w, 628);
    EXPECT_EQ(h, 468);
    EXPECT_EQ(fps, 30);
    EXPECT_EQ(d.getLRPixelFormat(), 4);
    d.getThirdResolutionModeSelected(w, h, fps);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(fps, 15);
    EXPECT_EQ(d.getThirdPixelFormat(), 21);
    EXPECT_EQ(d.getStreamBits(), 0);
    EXPECT_TRUE(d.isCompanionImageGood());
    EXPECT_FALSE(d.wasBusyAtOpen());
    EXPECT_EQ(d.getLRDeviceIndex() >= 0, true);
}

// One firmware version text with the four flags the device is expected to derive from it.
struct FlagCase {
    const char* version;
    bool rawWidthInBytes, discovery, powerLine, companionCheck;
};

class FirmwareFlags : public CameraFixture, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FirmwareFlags, DerivedFromTheVersionText) {
    simcam::CameraConfig config;
    config.firmwareVersion = GetParam().version;
    HXDevice& d = open(config);
    EXPECT_STREQ(d.getFirmwareVersion(), GetParam().version);
    EXPECT_EQ(d.hasRawWidthInBytes(), GetParam().rawWidthInBytes);
    EXPECT_EQ(d.hasDiscoveryControls(), GetParam().discovery);
    EXPECT_EQ(d.hasPowerLine(), GetParam().powerLine);
    EXPECT_EQ(d.hasCompanionCheck(), GetParam().companionCheck);
}

INSTANTIATE_TEST_SUITE_P(HXDevice, FirmwareFlags,
                         ::testing::Values(FlagCase{"1.0.0.61", true, false, false, false},
                                           FlagCase{"1.0.0.62", true, true, false, false},
                                           FlagCase{"1.0.0.60", false, false, false, false},
                                           FlagCase{"1.0.3.0", true, true, true, false},
                                           FlagCase{"1.0.67.0", true, true, true, true},
                                           FlagCase{"beta", true, true, true, false}),
                         [](const auto& info) {
                             std::string name = info.param.version;
                             // The cast matters because isalnum is undefined for a negative char.
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST_F(Device, BadCompanionImageIsReported) {
    attach();
    // The sector is written between attaching and constructing, so the device meets the bad status
    // from its first read. A bad companion image is only reported; the camera is still acquired.
    camera->writeFlashRaw(simcam::kCompanionStatusSector, {1});
    device = std::make_unique<HXDevice>(static_cast<int>(camera->serial()), false, true, false);
    EXPECT_TRUE(device->isAcquired());
    EXPECT_FALSE(device->isCompanionImageGood());
}

TEST_F(Device, OpenedByNameWithoutSerial) {
    attach();
    device = std::make_unique<HXDevice>(-1, false, true, false);
    EXPECT_TRUE(device->isAcquired());
    // Without a serial there is no list entry to take stream positions from, so the index stays -1
    // although the camera is open.
    EXPECT_EQ(device->getLRDeviceIndex(), -1);
    EXPECT_NE(device->getFirmwareVersion(), nullptr);
}

TEST_F(Device, AbsentCameraIsNotAcquired) {
    attach();
    device = std::make_unique<HXDevice>(424242, false, true, false);  // falls back to the first camera
    EXPECT_TRUE(device->isAcquired());
    // With the registry empty the fallback has no camera to find either. The firmware version is
    // then a null pointer, not an empty text, so callers must test it before use.
    simcam::CameraRegistry::instance().clear();
    HXDevice none(-1, false, true, false);
    EXPECT_FALSE(none.isAcquired());
    EXPECT_EQ(none.getFirmwareVersion(), nullptr);
}

TEST_F(Device, ModeListsFromTheTransport) {
    HXDevice& d = open();
    const int n = d.getLRZResolutionModeCount();
    ASSERT_GT(n, 0);
    bool saw320 = false;
    for (int i = 0; i < n; ++i) {
        int zw, zh, zf, lw, lh, lf, fps;
        ASSERT_TRUE(d.getLRZResolutionMode(i, zw, zh, zf, lw, lh, lf, fps));
        // The LR image is 12 pixels wider than the depth image: depth 320x240 is paired with LR
        // 332x252.
        EXPECT_EQ(lw, zw + 12);
        EXPECT_EQ(zf, 10);
        if (zw == 320) {
            saw320 = true;
            EXPECT_EQ(zh, 240);
            EXPECT_EQ(lh, 252);
        }
    }
    // Guards the checks inside the loop, which would pass unnoticed if the 320 mode were missing
    // from the list.
    EXPECT_TRUE(saw320);
    int zw, zh, zf, lw, lh, lf, fps;
    // The count itself is the first index out of range.
    expectThrow<std::logic_error>([&] { d.getLRZResolutionMode(n, zw, zh, zf, lw, lh, lf, fps); },
                                  "Index out of range in HXDevice::getLRZResolutionMode");
    const int t = d.getThirdResolutionModeCount();
    bool saw1920Raw = false;
    for (int i = 0; i < t; ++i) {
        int w, h, f, c;
        ASSERT_TRUE(d.getThirdResolutionMode(i, w, h, f, c));
        // 2400 is the width in bytes of a 1920 pixel RAW10 line (1920 * 10 / 8). The list must
        // give the width in pixels, even though the transport may be asked for bytes.
        EXPECT_NE(w, 2400);
        if (c == 21 && w == 1920) {
            saw1920Raw = true;
            EXPECT_EQ(h, 1080);
        }
    }
    EXPECT_TRUE(saw1920Raw);
    expectThrow<std::logic_error>([&] { d.getThirdResolutionMode(-1, zw, zh, zf, lw); },
                                  "Index out of range in HXDevice::getThirdResolutionMode");
}

TEST_F(Device, SmallModeRequestsItsFrameSizes) {
    HXDevice& d = open();
    d.setLRZResolutionMode(320, 240, 60);
    d.enableZ(true);
    d.enableLR(true);
    ASSERT_TRUE(d.startCapture());
    // LR is opened before depth, so the checks below depend on that order. Both requests are two
    // lines taller than the images: 252 + 2 = 254 for LR and 240 + 2 = 242 for depth.
    ASSERT_EQ(RecordingTransport::opens.size(), 2u);
    EXPECT_EQ(RecordingTransport::opens[0].stream, 1);
    EXPECT_EQ(RecordingTransport::opens[0].width, 332);
    EXPECT_EQ(RecordingTransport::opens[0].height, 254);
    EXPECT_EQ(RecordingTransport::opens[1].stream, 0);
    EXPECT_EQ(RecordingTransport::opens[1].width, 320);
    EXPECT_EQ(RecordingTransport::opens[1].height, 242);
    // Stored rates 60 and 15: not buffered.
    EXPECT_FALSE(RecordingTransport::opens[0].buffered);
    ASSERT_FALSE(RecordingTransport::frameInfos.empty());
    // Both values follow from the requested depth size of 320x242: 320 * 241 = 77120 leaves out
    // one line, and 2 * 320 * 242 - 16 = 154864 counts two bytes a pixel less 16.
    EXPECT_EQ(RecordingTransport::frameInfos.back()[1], 320 * 241);
    EXPECT_EQ(RecordingTransport::frameInfos.back()[6], 2 * 320 * 242 - 16);
    EXPECT_TRUE(d.grab());
    EXPECT_TRUE(d.stopCapture());
}

TEST_F(Device, BufferedCaptureAtThirtyWithFifteen) {
    HXDevice& d = open();
    d.enableZ(true);
    d.enableLR(true);
    d.enableThird(true);
    ASSERT_TRUE(d.startCapture());
    // 30 over 15 gives two LRZ frames for each Third frame, a pair the device can capture
    // buffered.
    EXPECT_TRUE(d.areRatesCompatible());
    ASSERT_EQ(RecordingTransport::opens.size(), 3u);
    // 640 pixels of 10 bits make 800 bytes, and the request has one line more than the 480 of the
    // image.
    EXPECT_EQ(RecordingTransport::opens[2].width, 800);  // RAW10 requested with its width in bytes
    EXPECT_EQ(RecordingTransport::opens[2].height, 481);
    for (const auto& o : RecordingTransport::opens) EXPECT_TRUE(o.buffered);
    uint32_t lastThird = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(d.grab());
        EXPECT_NE(d.getZImage(), nullptr);
        EXPECT_NE(d.getLRImage(), nullptr);
        // A grab without a new Third frame still hands out an image, so callers tell a repeat by
        // its unchanged frame number.
        ASSERT_NE(d.getThirdImage(), nullptr);
        if (d.getThirdFrameNumber() != lastThird) {
            EXPECT_EQ(d.getLRZFrameNumber() % 2, 1u);  // a new Third frame only at the phase
            lastThird = d.getThirdFrameNumber();
        }
    }
    EXPECT_TRUE(d.stopCapture());
    // A second stop is harmless and succeeds too. After stopping, image pointers read null.
    EXPECT_TRUE(d.stopCapture());
    EXPECT_EQ(d.getZImage(), nullptr);
}

TEST_F(Device, UnbufferedCaptureWhenTheRatioIsFour) {
    HXDevice& d = open();
    d.setLRZResolutionMode(628, 468, 60);
    d.enableZ(true);
    d.enableThird(true);
    ASSERT_TRUE(d.startCapture());
    // 60 over 15 is a ratio of four. That rules out the buffered capture but does not refuse the
    // pair: the start succeeds and grabs still deliver a Third image.
    EXPECT_FALSE(d.areRatesCompatible());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.grab());
    EXPECT_NE(d.getThirdImage(), nullptr);
    // LR was not enabled, so its image stays null while the other streams run.
    EXPECT_EQ(d.getLRImage(), nullptr);
    EXPECT_TRUE(d.stopCapture());
}

TEST_F(Device, RatePairsRefusedBeforeTouchingTheCamera) {
    HXDevice& d = open();
    d.enableLR(true);
    d.enableThird(true);
    // 15 is below 30, so the pair is refused for its order. The pair further down, 90 with 60, has
    // the right order but a ratio of 1.5.
    d.setLRZResolutionMode(628, 468, 15);
    d.setThirdResolutionMode(640, 480, 30);
    expectThrow<std::logic_error>([&] { d.startCapture(); },
                                  "The LRZ frame rate is lower than the color camera frame rate");
    d.setLRZResolutionMode(480, 360, 90);
    d.setThirdResolutionMode(640, 480, 60);
    expectThrow<std::logic_error>([&] { d.startCapture(); },
                                  "Unsupported LRZ framerate and Third framerate combination");
    // The refusals came before any stream was opened, so the device is still before capture and
    // can be configured again.
    EXPECT_TRUE(RecordingTransport::opens.empty());
    EXPECT_TRUE(d.isBeforeCapture());
    HXDevice& same = d;
    same.enableLR(false);
    same.enableThird(false);
    // Having no stream enabled is a runtime_error, unlike the refused rates, which are
    // logic_errors.
    expectThrow<std::runtime_error>([&] { same.startCapture(); }, "No stream eanabled");
}

TEST_F(Device, UnpluggedDuringCaptureEndsTheGrabWithAnError) {
    HXDevice& d = open();
    d.setLRZResolutionMode(628, 468, 60);
    d.setThirdResolutionMode(640, 480, 0);  // no stored Third rate: unbuffered, 166 ms takes
    d.enableZ(true);
    ASSERT_TRUE(d.startCapture());
    ASSERT_TRUE(d.grab());
    ASSERT_TRUE(d.setControlRetry(1, 0));
    camera->unplug();
    // Frames already in the ring may still be taken; the loss ends the capture at the next grab.
    bool threw = false;
    // The bound keeps a loss that is never reported from looping forever; threw then stays false
    // and fails the test.
    for (int i = 0; i < 100 && !threw; ++i) {
        try {
            d.grab();
        } catch (const HXError& error) {
            EXPECT_EQ(error.status, HX_HARDWARE_MISSING) << error.message;
            threw = true;
        } catch (const std::runtime_error&) {
            // A take that timed out before the loss was reported.
        }
    }
    EXPECT_TRUE(threw);
    // Stopping tells of the removal instead of asking the camera it no longer reaches.
    try {
        d.stopCapture();
        ADD_FAILURE() << "stopCapture succeeded on a removed camera";
    } catch (const HXError& error) {
        EXPECT_EQ(error.status, HX_HARDWARE_MISSING) << error.message;
    }
    // Even a stop that throws leaves the device in its state before capture.
    EXPECT_TRUE(d.isBeforeCapture());
}

TEST_F(Device, DepthTrialStartsAndStopsTheDepthStream) {
    HXDevice& d = open();
    // The trial needs no stream enabled and no mode set: it brings its own 628x361 at 60, although
    // the default LRZ mode is 628x468 at 30.
    d.tryDepthStream();
    ASSERT_EQ(RecordingTransport::opens.size(), 1u);
    EXPECT_EQ(RecordingTransport::opens[0].stream, 0);
    EXPECT_EQ(RecordingTransport::opens[0].width, 628);
    EXPECT_EQ(RecordingTransport::opens[0].height, 361);
    EXPECT_EQ(RecordingTransport::opens[0].fps, 60);
    EXPECT_FALSE(RecordingTransport::opens[0].buffered);
    // The same sums as for the small mode: 628 * 360 = 226080 and 2 * 628 * 361 - 16 = 453400.
    EXPECT_EQ(RecordingTransport::frameInfos.back()[1], 226080);
    EXPECT_EQ(RecordingTransport::frameInfos.back()[6], 453400);
    // The trial has stopped its stream by the time it returns.
    EXPECT_EQ(camera->streaming(), 0u);
}

TEST_F(Device, RegisterScriptThatCannotBeReadStoresNothing) {
    HXDevice& d = open();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(d.setAptixAPGA("/nonexistent/script.txt"));
    // Position 0 means the output begins with the call and its path; a missing text would give
    // npos.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("HXDevice::setAptixAPGA(/nonexistent/script.txt)"),
              0u);
}

// The busy wait runs on the clock seam; a pump advances the fake clock whenever it sleeps.
class BusyCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        pump = std::thread([this] {
            while (!stop) {
                // The 5 ms limit lets the loop look at stop again when nothing is waiting, so
                // TearDown can end it.
                if (scope.clock().awaitWaiters(1, std::chrono::milliseconds(5)))
                    scope.advance(std::chrono::milliseconds(100));
            }
        });
    }
    void TearDown() override {
        stop = true;
        // The thread uses the fake clock and must end before the members go; destroying a joinable
        // std::thread would also end the process.
        pump.join();
    }
    platform::FakeClockScope scope;
    std::atomic<bool> stop{false};
    std::thread pump;
};

TEST_F(BusyCamera, StaysBusyForTheWholeWait) {
    auto* transport = new ScriptedTransport;
    // Ten busy words use up the whole wait. The idle word after them must stay unread, which shows
    // that the device gives up after ten polls.
    for (int i = 0; i < 10; ++i) transport->statusWords.push_back(2);
    transport->statusWords.push_back(0);
    const auto start = scope.clock().now();
    HXDevice d(transport, false, false);
    EXPECT_TRUE(d.wasBusyAtOpen());
    EXPECT_FALSE(d.isAcquired());
    // Ten polls, each followed by its pause (other threads of the process may move the clock on too).
    EXPECT_EQ(transport->statusWords.size(), 1u);
    EXPECT_GE(scope.clock().now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(d.getTransport(), transport);
    // The device adopted the transport; it must not delete it, so the test does.
    EXPECT_THROW(d.startCapture(), std::runtime_error);
    delete transport;
}

TEST_F(BusyCamera, BusyWaitEndsAtTheFirstIdleStatus) {
    ScriptedTransport transport;
    // Three busy words cost three pauses of 100 ms. The queue is then empty, which reads as idle,
    // so the device opens normally.
    for (int i = 0; i < 3; ++i) transport.statusWords.push_back(4);
    const auto start = scope.clock().now();
    {
        HXDevice d(&transport, false, false);
        EXPECT_FALSE(d.wasBusyAtOpen());
        EXPECT_TRUE(transport.statusWords.empty());
        EXPECT_GE(scope.clock().now() - start, std::chrono::milliseconds(300));
        // A status that cannot be read is an error, not a busy camera, so the wait throws instead
        // of polling on.
        transport.statusFails = true;
        expectThrow<std::runtime_error>([&] { d.waitWhileBusy(); }, "XURead failed HXDevice::GetStatus");
        transport.statusFails = false;
    }
}

}  // namespace
}  // namespace hxdevicetest

namespace hxdevicetest {
namespace {

TEST_F(Device, OverFlashObjectsTheToolHolds) {
    attach();
    CHXUVC transport;
    ASSERT_TRUE(transport.openControlsByName(nullptr, true));
    HXTransportChannel channel(&transport);
    HXFlash flash(channel);
    HXFlashFileSystem fileSystem(&flash);
    {
        HXDevice d(&flash, &fileSystem, -1, true);
        EXPECT_TRUE(d.isAcquired());
        // The device was given no transport; it reaches this one through the channel under the
        // flash object.
        EXPECT_EQ(d.getTransport(), &transport);
        EXPECT_EQ(d.getFlash(), &flash);
        // The test never mounted the file system; constructing the device did.
        EXPECT_TRUE(fileSystem.isMounted());
        EXPECT_STREQ(d.getFirmwareVersion(), "1.0.72.0");
        uint8_t head[4];
        EXPECT_TRUE(d.readCameraModuleInfo(head, 4, false));
    }
    // The device owned none of them: they still work.
    char version[17] = {};
    EXPECT_TRUE(flash.readVersion(version));
    fileSystem.close();
}

// The flash access may hold the transport itself (built over it, or made by the file system);
// the device borrows that one.
TEST_F(Device, OverFlashObjectsThatHoldTheirTransport) {
    attach();
    CHXUVC transport;
    ASSERT_TRUE(transport.openControlsByName(nullptr, true));
    HXFlash flash(&transport);
    HXFlashFileSystem fileSystem(&flash);
    HXFlashFileSystem ownFileSystem(nullptr);
    // Checked before the table below, which follows this pointer to get its transport.
    ASSERT_NE(ownFileSystem.flashAccess(), nullptr);
    struct Case {
        const char* name;
        HXFlash* flash;
        HXFlashFileSystem* fileSystem;
        HXUVC* expected;
    } cases[] = {{"flash over a transport", &flash, &fileSystem, &transport},
                 {"file system with a flash of its own", ownFileSystem.flashAccess(), &ownFileSystem,
                  ownFileSystem.flashAccess()->uvc()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, two null pointers would compare equal and pass the transport check.
        ASSERT_NE(c.expected, nullptr);
        HXDevice d(c.flash, c.fileSystem, -1, true);
        EXPECT_TRUE(d.isAcquired());
        EXPECT_EQ(d.getTransport(), c.expected);
        EXPECT_STREQ(d.getFirmwareVersion(), "1.0.72.0");
        uint8_t head[4];
        EXPECT_TRUE(d.readCameraModuleInfo(head, 4, false));
    }
    fileSystem.close();
    ownFileSystem.close();
}

}  // namespace
}  // namespace hxdevicetest
