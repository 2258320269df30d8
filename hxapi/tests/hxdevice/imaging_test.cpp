// Exposure, gain and picture controls of the Third camera and the left/right pair.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "HXDeviceTestSupport.h"

namespace hxdevicetest {
namespace {

// Checks the imaging controls by setting a value through the device and reading it back, either
// through the matching getter or as raw words from the transport. The raw reads pin down the units
// and rounding that the getters would hide. The Third camera reports a refused exposure by
// returning false, while the left/right pair throws, so the two are tested apart. Some tests
// inject faults or a lower firmware version through the simulated camera, and one replaces the
// transport to make the last-error control unreadable.
class Imaging : public CameraFixture {};

TEST_F(Imaging, ThirdExposureTravelsAsAPowerOfTwo) {
    HXDevice& d = open();
    float mn = 0, mx = 0, df = 0, st = 0;
    ASSERT_TRUE(d.getImagerMinMaxExposure(mn, mx, df, st, HXDevice::kSensorThird, 0));
    // 33 ms has to lie inside the reported range, otherwise the rounding test below would only be
    // testing a refusal.
    ASSERT_LE(mn, 33.0f);
    ASSERT_GE(mx, 33.0f);
    EXPECT_FLOAT_EQ(st, 0.1f);
    ASSERT_TRUE(d.setImagerExposure(33.0f, HXDevice::kSensorThird, 0));  // log2(0.033) = -4.92 -> -5
    float ms = 0;
    ASSERT_TRUE(d.getImagerExposure(ms, HXDevice::kSensorThird, 0));
    // The stored exponent -5 stands for 2^-5 s = 0.03125 s, so the getter returns the rounded
    // value and not the 33 ms that was asked for.
    EXPECT_FLOAT_EQ(ms, 31.25f);
    // Too long an exposure and a NaN are both refused with false and without a throw; the read
    // after them shows that the earlier exposure is still in force.
    EXPECT_FALSE(d.setImagerExposure(20000.0f, HXDevice::kSensorThird, 0));
    EXPECT_FALSE(d.setImagerExposure(std::nanf(""), HXDevice::kSensorThird, 0));
    ASSERT_TRUE(d.getImagerExposure(ms, HXDevice::kSensorThird, 0));
    EXPECT_FLOAT_EQ(ms, 31.25f);

    ASSERT_TRUE(d.setAutoExposure(true, HXDevice::kSensorThird));
    bool on = false;
    ASSERT_TRUE(d.getAutoExposure(on, HXDevice::kSensorThird));
    EXPECT_TRUE(on);
    // A sensor number that is not valid for these calls is a caller's mistake and throws, unlike a
    // value out of range.
    expectThrow<std::logic_error>([&] { d.setAutoExposure(true, 1); }, "Invalid sensor specified");
    expectThrow<std::logic_error>([&] { d.getImagerGain(ms, 17, 0); }, "Invalid sensor specified");
}

TEST_F(Imaging, LeftRightExposureAndGainInTheirUnits) {
    HXDevice& d = open();
    ASSERT_TRUE(d.hasDiscoveryControls());
    // Manual values need auto exposure off; with it on, the setter would take the refusal path
    // tested further down.
    ASSERT_TRUE(d.setLRAutoExposure(false));
    ASSERT_TRUE(d.setLRExposure(30, 16.66f));  // 167 tenths
    uint32_t raw[2] = {};
    uint32_t n = 8;
    // Control 14 holds two 32-bit words, the frame rate and then the exposure in tenths of a
    // millisecond. 16.66 ms is 166.6 tenths and is rounded up to 167.
    ASSERT_TRUE(d.getTransport()->XURead(14, raw, &n));
    EXPECT_EQ(raw[0], 30u);
    EXPECT_EQ(raw[1], 167u);
    float ms = 0;
    // The rate is passed in as well as out: the getter needs a valid one while the camera is not
    // streaming.
    int fps = 30;
    ASSERT_TRUE(d.getLRExposure(ms, fps));
    EXPECT_FLOAT_EQ(ms, 16.7f);
    EXPECT_EQ(fps, 30);

    ASSERT_TRUE(d.setImagerGain(1.999f, HXDevice::kSensorLR, 30));  // 199 hundredths
    ASSERT_TRUE(d.getTransport()->XURead(17, raw, &n));
    // Gain is cut, not rounded: 1.999 gives 199.9 hundredths and is stored as 199, whereas the
    // exposure above was rounded.
    EXPECT_EQ(raw[1], 199u);
    float gain = 0;
    ASSERT_TRUE(d.getImagerGain(gain, HXDevice::kSensorLR, 30));
    EXPECT_FLOAT_EQ(gain, 1.99f);

    float mn = 0, mx = 0, df = 0, st = 0;
    ASSERT_TRUE(d.getImagerMinMaxGain(mn, mx, df, st, HXDevice::kSensorLR, 30));
    EXPECT_FLOAT_EQ(mn, 1.0f);
    EXPECT_FLOAT_EQ(mx, 16.0f);
    // The discovery call checks the rate itself and throws a logic_error for one it does not
    // support.
    expectThrow<std::logic_error>([&] { d.setLRGainDiscovery(7); }, "The FPS value written is not supported");
}

TEST_F(Imaging, RefusedBecauseOfAutoExposureIsWrittenAgainWithAutoExposureOff) {
    HXDevice& d = open();
    ASSERT_TRUE(d.setLRAutoExposure(true));
    // The call succeeds although auto exposure was on, at the price of a side effect: auto
    // exposure is off afterwards. Callers who want it back have to switch it on again.
    ASSERT_TRUE(d.setLRExposure(30, 20.0f));
    // Starts as true so that the expected false can only come from the getter.
    bool on = true;
    ASSERT_TRUE(d.getLRAutoExposure(on));
    EXPECT_FALSE(on);
    float ms = 0;
    int fps = 30;
    ASSERT_TRUE(d.getLRExposure(ms, fps));
    EXPECT_FLOAT_EQ(ms, 20.0f);
    ASSERT_TRUE(d.setLRAutoExposure(true));
    ASSERT_TRUE(d.setLRGain(30, 2.0f));
    ASSERT_TRUE(d.getLRAutoExposure(on));
    EXPECT_FALSE(on);
}

// The real transport, whose reads of the last-error control (12) fail once `lastErrorReads` more
// have been answered; -1 answers all of them.
class FadingLastError : public RecordingTransport {
  public:
    // Static because make() takes no arguments, so a test has no other way to hand in the count.
    // The value outlives the object, which is why the test sets it before opening the device.
    static inline int lastErrorReads = -1;
    bool XURead(uint32_t c, void* b, uint32_t* l) override {
        if (c == 12 && lastErrorReads >= 0) {
            // The count stays at zero, so each later read of control 12 fails too, until a test
            // sets a new value.
            if (lastErrorReads == 0) return false;
            --lastErrorReads;
        }
        return RecordingTransport::XURead(c, b, l);
    }
    static HXUVC* make() { return new FadingLastError; }
};

// An unreadable last error after a write means success, also inside the retries that switch auto
// exposure off: the refusal (6) is read, every last error after it is not.
TEST_F(Imaging, UnreadableLastErrorCountsAsSuccess) {
    // Has to come before open(), which creates the transport.
    setHXTransportFactory(&FadingLastError::make);
    FadingLastError::lastErrorReads = -1;
    HXDevice& d = open();
    ASSERT_TRUE(d.hasDiscoveryControls());
    FadingLastError::lastErrorReads = 0;
    EXPECT_TRUE(d.setLRAutoExposure(true));
    bool on = false;
    // Reads the control back to show that the write took effect and was not merely reported as
    // successful.
    EXPECT_TRUE(d.getLRAutoExposure(on));
    EXPECT_TRUE(on);

    float value = 0;
    int fps = 30;
    const struct {
        const char* name;
        // How many last errors can be read before they fade. A setter needs one, the refusal
        // itself; a getter needs another before it, for its discovery write.
        int goodReads;  // the getters write the discovery control first
        std::function<bool()> call;
    } retries[] = {{"setLRExposure", 1, [&] { return d.setLRExposure(30, 20.0f); }},
                   {"setLRGain", 1, [&] { return d.setLRGain(30, 2.0f); }},
                   {"getLRExposure", 2, [&] { return d.getLRExposure(value, fps); }},
                   {"getLRGain", 2, [&] { return d.getLRGain(value, fps); }}};
    for (const auto& r : retries) {
        SCOPED_TRACE(r.name);
        // Switching auto exposure on reads the last error as well, so the limit is lifted here and
        // set only just before the call under test. Otherwise the set-up would use up the good
        // reads.
        FadingLastError::lastErrorReads = -1;
        ASSERT_TRUE(d.setLRAutoExposure(true));
        FadingLastError::lastErrorReads = r.goodReads;
        try {
            EXPECT_TRUE(r.call());
        } catch (const std::exception& e) {
            // Recorded as a failure rather than passed on, so the remaining calls are still tried.
            ADD_FAILURE() << e.what();
        }
        FadingLastError::lastErrorReads = -1;
        ASSERT_TRUE(d.getLRAutoExposure(on));
        EXPECT_FALSE(on) << "the retry switched auto exposure off";
    }
}

TEST_F(Imaging, LeftRightRefusals) {
    HXDevice& d = open();
    // With auto exposure off, the refusals below come from the arguments and not from the auto
    // exposure state.
    d.setLRAutoExposure(false);
    // A rate of -1 leaves the choice to the running stream; nothing is streaming here, so there is
    // no rate to use.
    expectThrow<std::runtime_error>([&] { d.setLRExposure(-1, 10.0f); },
                                    "Set LR Exposure needs validate frame rate while not streaming");
    expectThrow<std::runtime_error>([&] { d.setLRGain(-1, 1.0f); },
                                    "Set LR Gain needs validate framerate while not streaming");
    float v = 0;
    int fps = -1;
    expectThrow<std::runtime_error>([&] { d.getLRExposure(v, fps); },
                                    "Get LR Exposure needs validate frame rate while not streaming");
    // The getters take the rate by reference, so it is set again before the next call.
    fps = -1;
    expectThrow<std::runtime_error>([&] { d.getLRGain(v, fps); },
                                    "Get LR Gain needs validate framerate while not streaming");
    expectThrow<std::runtime_error>([&] { d.setLRExposure(30, 100000.0f); }, "setLRExposure: Out of Range");
    expectThrow<std::runtime_error>([&] { d.setLRGain(30, 100.0f); }, "setLRGain: Out of Range");
    // Values that are no count of units never reach the camera.
    expectThrow<std::runtime_error>([&] { d.setLRExposure(30, std::nanf("")); },
                                    "setLRExposure: Out of Range");
    expectThrow<std::runtime_error>([&] { d.setLRGain(30, -3.0f); }, "setLRGain: Out of Range");
    expectThrow<std::runtime_error>([&] { d.setAutoExposureParameters(-1, 0, 0, 0, 0, 0, 0, 0, 0); },
                                    "Out of range error in HXDevice::setAutoExposureParameters");
    ASSERT_TRUE(d.setControlRetry(1, 0));
    // The fault count is far above the attempts made here, so retrying cannot get past it.
    camera->failControl(14, 1000, E_FAIL);
    expectThrow<std::runtime_error>([&] { d.setLRExposure(30, 10.0f); },
                                    "XUWrite failed in HXDevice::setLRExposure");
    // Control 18 serves both directions: the same fault makes the write fail here and the read in
    // getLRAutoExposure below.
    camera->failControl(18, 1000, E_FAIL);
    expectThrow<std::runtime_error>([&] { d.setLRAutoExposure(true); },
                                    "XUWrite failed in HXDevice::setLRAutoExposure");
    bool on;
    expectThrow<std::runtime_error>([&] { d.getLRAutoExposure(on); },
                                    "XURead failed in HXDevice::getLRAutoExposure");
}

TEST_F(Imaging, DiscoveryNeedsFirmware62) {
    simcam::CameraConfig config;
    config.firmwareVersion = "1.0.0.61";
    HXDevice& d = open(config);
    EXPECT_FALSE(d.hasDiscoveryControls());
    int fps = 30;
    float a, b, c, e;
    expectThrow<std::logic_error>([&] { d.getLRExposureDiscovery(fps, a, b, c, e); },
                                  "getLRExposureDiscovery is for FW 62 or later");
    // The message names the discovery call because the left/right gain range is obtained through
    // it.
    expectThrow<std::logic_error>([&] { d.getImagerMinMaxGain(a, b, c, e, HXDevice::kSensorLR, 30); },
                                  "getLRGainDiscovery is for FW 62 or later");
    // The 4-byte form of the exposure control.
    d.setLRAutoExposure(false);
    ASSERT_TRUE(d.setLRExposure(30, 5.0f));
    uint32_t raw = 0;
    uint32_t n = 4;
    ASSERT_TRUE(d.getTransport()->XURead(14, &raw, &n));
    // Only the exposure is sent, without a rate word in front: 5.0 ms is 50 tenths.
    EXPECT_EQ(raw, 50u);
    expectThrow<std::runtime_error>(
        [&] { d.getPowerLineFrequency(HXDevice::kSensorThird); },
        "Power line frequency is not supported by this firmware in HXDevice::getPowerLineFrequency");
}

TEST_F(Imaging, PictureControlsOfTheThirdCamera) {
    HXDevice& d = open();
    int mn = 0, mx = 0, st = 0, df = 0;
    ASSERT_TRUE(d.getMinMaxBrightness(mn, mx, st, df, HXDevice::kSensorThird));
    // Uses the reported minimum, so the test does not depend on a particular range.
    ASSERT_TRUE(d.setBrightness(mn, HXDevice::kSensorThird));
    // Starts one off the expected value, so a getter that reports success without writing would be
    // noticed.
    int v = mn + 1;
    ASSERT_TRUE(d.getBrightness(v, HXDevice::kSensorThird));
    EXPECT_EQ(v, mn);
    ASSERT_TRUE(d.setUseAutoWhiteBalance(false, HXDevice::kSensorThird));
    bool on = true;
    ASSERT_TRUE(d.getUseAutoWhiteBalance(on, HXDevice::kSensorThird));
    EXPECT_FALSE(on);
    ASSERT_TRUE(d.setThirdPowerLineFrequency(50, HXDevice::kSensorThird));
    EXPECT_EQ(d.getPowerLineFrequency(HXDevice::kSensorThird), 50);

    // The sensor is checked before anything is sent. The texts differ from method to method, and
    // the tests fix each one as it stands.
    expectThrow<std::invalid_argument>([&] { d.setBrightness(1, HXDevice::kSensorLR); },
                                       "Bad sensor targeted in HXDevice::setBrightness");
    expectThrow<std::invalid_argument>([&] { d.getSaturation(v, 1); },
                                       "Invalid sensor targeted in HXDevice::getSaturation");
    expectThrow<std::invalid_argument>([&] { d.setHue(1, 1); },
                                       "Invalid sensor targeted in HXDevice::setHue");
    expectThrow<std::invalid_argument>([&] { d.getMinMaxGamma(mn, mx, st, df, 3); },
                                       "Invalid sensor targeted in HXDevice::getMinMaxGamma");
    expectThrow<std::invalid_argument>([&] { d.setUseAutoWhiteBalance(true, 3); },
                                       "Sensor not supported in HXDevice::setUseAutoWhiteBalance");
    expectThrow<std::runtime_error>([&] { d.setThirdPowerLineFrequency(55, HXDevice::kSensorThird); },
                                    "Invalid power line frequency");
    // A wrong sensor gives a runtime_error here, while the other picture controls throw
    // invalid_argument.
    expectThrow<std::runtime_error>([&] { d.setThirdPowerLineFrequency(50, 3); },
                                    "Invalid sensor in HXDevice::setThirdPowerLineFrequency");
}

}  // namespace
}  // namespace hxdevicetest
