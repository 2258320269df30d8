// The live camera's controls against the simulated camera: what each operation sends, what it
// reads back, its refusals with their texts, and the kept value that a refusal leaves alone. Then
// the factory operations: module information with the slot's write counter, a flash write that
// fails half-way through a head write, calibration write against write-immediate, registers and
// the retry setting.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hxapi/HXAPI.h"
#include "live/HX7Impl.h"

#ifdef HX_HAVE_SIMCAM
#include "device/HXUVC.h"
#include "device/HXUVCImpl.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/HXDeviceMgr.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"
#include "simcam/Wire.h"
#endif

namespace {

// Without a device every control fails cleanly, before openDevice as after closeDevice.
TEST(LiveControlsWithoutDevice, FailWithTheOpenDeviceRefusal) {
    // Nothing gives this object a device, so each call in the table must be refused before it can
    // reach hardware.
    HX7Impl camera;
    // The depth setters check the stage before the device. Left at its initial stage, the object
    // would refuse setZUnits with the probing text that the next test expects, not with the
    // openDevice one.
    camera.stage.value = HX_STAGE_PROBED;  // closing leaves the stage where it was
    // Each name is also part of the expected text: "setZUnits" must yield "Must call openDevice()
    // before calling setZUnits()". The lambdas capture the camera by reference, so all calls run
    // in turn on one object.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"setZUnits", [&] { return camera.setZUnits(250); }},
        {"setDepthControlParameters",
         [&] { return camera.setDepthControlParameters(HXDepthControlParameters{}); }},
        {"setImagerGain", [&] { return camera.setImagerGain(1.0f, HX_BOTH_IMAGERS, 30); }},
        {"setBrightness", [&] { return camera.setBrightness(1, HX_THIRD_IMAGER); }},
        {"enableEmitter", [&] { return camera.enableEmitter(false); }},
        {"getHardwareStatus",
         [&] {
             // May stay uninitialised, because the call is expected to refuse and the value is not
             // read afterwards.
             uint32_t s;
             return camera.getHardwareStatus(s);
         }},
        {"getCameraModuleInfo",
         [&] {
             HXCameraHeadContents b;
             return camera.getCameraModuleInfo(&b);
         }},
        {"setRegister", [&] { return camera.setRegister(0x1000, 1, false); }},
        {"setControlRetry", [&] { return camera.setControlRetry(3, 5); }},
    };
    // The status is the same for every entry, so it is the name in the text that shows the error
    // belongs to this call and was not left by the one before.
    for (const auto& [name, call] : calls) {
        EXPECT_FALSE(call()) << name;
        EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_CALL) << name;
        EXPECT_EQ(std::string(camera.getLastErrorText()),
                  std::string("Must call openDevice() before calling ") + name + "()");
    }
    // The table asked for 250 units and for the emitter off. A refused setter must not touch the
    // kept values, so the initial 1000 and true are still there.
    EXPECT_EQ(camera.getZUnits(), 1000);
    EXPECT_TRUE(camera.state.emitterEnabled);
    EXPECT_FALSE(camera.isHardwareReady());
}

TEST(LiveControlsWithoutDevice, DepthSettersNeedProbingFirst) {
    HX7Impl camera;
    // Neither a probe nor a device exists here, yet the refusal names probing, which fixes the
    // order of the two checks: stage first, device second.
    EXPECT_FALSE(camera.setZUnits(250));
    EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_CALL);
    EXPECT_STREQ(camera.getLastErrorText(), "Must call probeConfiguration() before calling setZUnits()");
    // Both start at 1, a value the getter must not return, so 0 and 65535 (the whole range of a
    // uint16_t) prove that it wrote both.
    uint16_t a = 1, b = 1;
    camera.getMinMaxZ(a, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 65535);
    EXPECT_FALSE(camera.isDisparityOutputEnabled());
    EXPECT_EQ(camera.getDisparityMultiplier(), 32.0);
    EXPECT_EQ(camera.getDisparityShift(), 0);
}

// Selector and option checks come before any device is touched, so they answer without one.
TEST(LiveControlsWithoutDevice, SelectorRules) {
    // The object has neither device nor probe. Had one of those checks come first, the status
    // below would be HX_INVALID_CALL and not HX_INVALID_ARG.
    HX7Impl camera;
    float f = 0;
    bool on = false;
    int v = 0;
    uint8_t b = 0;
    // The text serves twice: as the exact error expected and as the label printed when a check
    // fails.
    struct Case {
        const char* text;
        std::function<bool()> call;
    };
    // Setting the gain is refused for the left imager alone, since the pair shares one gain, while
    // reading it is refused for all imagers together. The LRGain case further down shows the
    // accepted side: set for both, read for left, right or both. The casts produce selectors that
    // the picture and register controls must reject.
    const std::vector<Case> cases = {
        {"Invalid sensor for setImagerGain", [&] { return camera.setImagerGain(1.0f, HX_LEFT_IMAGER, 30); }},
        {"Invalid sensor for setAutoExposure", [&] { return camera.setAutoExposure(HX_ALL_IMAGERS, true); }},
        {"Invalid sensor for getAutoExposure", [&] { return camera.getAutoExposure(HX_LEFT_IMAGER, on); }},
        {"Invalid sensor for setImagerExposure",
         [&] { return camera.setImagerExposure(1, HX_RIGHT_IMAGER, 30); }},
        {"Invalid sensor for getImagerGain", [&] { return camera.getImagerGain(f, HX_ALL_IMAGERS, 30); }},
        {"Invalid sensor for getImagerMinMaxExposure",
         [&] { return camera.getImagerMinMaxExposure(f, f, f, f, static_cast<HXwhichImager>(4), 30); }},
        {"Bad HXwhichImager", [&] { return camera.setBrightness(10, static_cast<HXwhichImager>(5)); }},
        {"Bad HXwhichImager", [&] { return camera.getImagerRegister(static_cast<HXwhichImager>(0), 1, b); }},
        {"Bad HXwhichImager",
         [&] { return camera.setImagerRegister(static_cast<HXwhichImager>(4), 1, b, true); }},
        {"Bad HXPowerLineFreqOption",
         [&] {
             // The imager is a good one here, so the option alone causes the refusal.
             return camera.setPowerLineFrequency(static_cast<HXPowerLineFreqOption>(55), HX_THIRD_IMAGER);
         }},
        {"Bad HXPowerLineFreqOption",
         [&] {
             // Option and imager are both bad, and the text names the option: it is checked before
             // the imager.
             return camera.setPowerLineFrequency(static_cast<HXPowerLineFreqOption>(55),
                                                 static_cast<HXwhichImager>(5));
         }},
        {"Bad HXwhichImager", [&] { return camera.getContrast(v, static_cast<HXwhichImager>(18)); }},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call()) << c.text;
        EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_ARG) << c.text;
        EXPECT_STREQ(camera.getLastErrorText(), c.text);
    }
}

#ifdef HX_HAVE_SIMCAM

// The real transport, with every extension-unit write and property set written down: the bytes
// the camera received.
class RecordingTransport : public HXUVC {
  public:
    // One extension-unit write, with the bytes copied out of the caller's buffer.
    struct XU {
        uint32_t control;
        std::vector<uint8_t> bytes;
    };
    // The fields follow the argument order of SetProperty, so a call can be stored by plain
    // aggregate initialisation.
    struct Property {
        int stream, kind, flag;
        long value;
    };
    // The records are static because the transport is created through the factory and the tests
    // hold no pointer to it. They therefore outlive each transport, and SetUp has to clear them.
    static inline std::vector<XU> writes;
    // Any negative value means that no fault is planned.
    static inline std::vector<Property> properties;
    // After this many more writes of the command channel (control 1) the camera refuses the next page.
    static inline int channelWritesBeforeFault = -1;
    // Not owned. TearDown resets it so that no later test reaches a camera that is already gone.
    static inline simcam::Camera* faultCamera = nullptr;

    // XUWrite and SetProperty are the two overrides that do more than forward; the others hand
    // their arguments to `real` unchanged.
    bool openStreamByName(int s, const char* n, int w, int h, int f, int c, bool b) override {
        return real.openStreamByName(s, n, w, h, f, c, b);
    }
    bool openStream(int s, int i, int w, int h, int f, int c, bool b) override {
        return real.openStream(s, i, w, h, f, c, b);
    }
    bool openControls(int a, int b) override { return real.openControls(a, b); }
    bool openControlsByName(const char* n, bool s) override { return real.openControlsByName(n, s); }
    bool closeAll() override { return real.closeAll(); }
    bool isModeSupported(int s, const HXUVCMode& m, int i) override { return real.isModeSupported(s, m, i); }
    int getModes(int s, const HXUVCMode** m, int i) override { return real.getModes(s, m, i); }
    bool XURead(uint32_t c, void* b, uint32_t* l) override { return real.XURead(c, b, l); }
    bool XUWrite(uint32_t c, const void* b, uint32_t l) override {
        const auto* p = static_cast<const uint8_t*>(b);
        // Recorded before it is forwarded, so a write that the camera then refuses is in the list
        // too. The copy is needed because the buffer belongs to the caller.
        writes.push_back({c, std::vector<uint8_t>(p, p + l)});
        // The order of the conditions matters: the counter moves only for control 1, with a camera
        // set and a count not yet used up. Starting from 8, the first eight writes take it down to
        // 0; the ninth sees 0, switches the fault on and leaves -1, after which the countdown
        // stays off.
        if (c == 1 && faultCamera && channelWritesBeforeFault >= 0 && channelWritesBeforeFault-- == 0) {
            faultCamera->failPageTransfer(1, E_FAIL);
        }
        return real.XUWrite(c, b, l);
    }
    // `real` is a member and not a base class, so any XUWrite it makes on itself while handling a
    // command is neither recorded nor counted towards the fault.
    bool SendCommand(const uint8_t* b, uint8_t* r) override { return real.SendCommand(b, r); }
    uint32_t nextSequenceNumber() override { return real.nextSequenceNumber(); }
    bool SetProperty(int s, int k, int a, long v) override {
        // Like the extension-unit writes, a property set is recorded before the result is known.
        properties.push_back({s, k, a, v});
        return real.SetProperty(s, k, a, v);
    }
    bool GetProperty(int s, int k, long* f, long* v) override { return real.GetProperty(s, k, f, v); }
    bool GetPropertyRange(int s, int k, long* a, long* b, long* c, long* d, long* e) override {
        return real.GetPropertyRange(s, k, a, b, c, d, e);
    }
    bool startStreams(uint32_t bits) override { return real.startStreams(bits); }
    bool takeFrame(int s, uint8_t** d, uint32_t* n, double* t1, double* t2, uint32_t ms) override {
        return real.takeFrame(s, d, n, t1, t2, ms);
    }
    bool stopStreams() override { return real.stopStreams(); }
    bool setXUEventCallback(HXXUEventCallback* c) override { return real.setXUEventCallback(c); }
    bool setBusy(uint32_t v) override { return real.setBusy(v); }
    bool setFrameInfo(int a, int b, int c, bool d, bool e, int f, int g) override {
        return real.setFrameInfo(a, b, c, d, e, f, g);
    }
    bool setRetries(int c, int p) override { return real.setRetries(c, p); }
    bool getRetries(int* c, int* p) override { return real.getRetries(c, p); }
    bool setPresenceCheck(bool c) override { return real.setPresenceCheck(c); }

    // A static function, so that its address can be passed as the transport factory.
    static HXUVC* make() { return new RecordingTransport; }

    // The bytes of the last write of `control`; empty when there was none.
    static std::vector<uint8_t> lastWrite(uint32_t control) {
        // Searches from the newest entry backwards, because writes of other controls may have
        // followed the wanted one.
        for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
            if (it->control == control) return it->bytes;
        }
        return {};
    }

  private:
    CHXUVC real;
};

// Gives the value's bytes in the machine's own order; T must be trivially copyable. The argument's
// type decides the length, which is why callers spell it out: uint32_t{250} gives four bytes, FA
// 00 00 00 on a little-endian machine, and 16.0 gives eight.
template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
    std::vector<uint8_t> b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// The first vector is taken by value and extended, so the caller's own vector stays as it was
// unless it is assigned the result, as the loops below do.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A live camera holding a device on a simulated camera, past probing.
class LiveControls : public ::testing::Test {
  protected:
    void SetUp() override {
        // Installed before the device is created, so that the device talks through the recorder.
        // The old factory is kept for TearDown.
        previous = setHXTransportFactory(&RecordingTransport::make);
        // Drops any simulated camera a former test left, so that the one attached below is the
        // only one registered.
        simcam::CameraRegistry::instance().clear();
        simCamera = simcam::Camera::create();
        ASSERT_TRUE(simcam::CameraRegistry::instance().attach(simCamera));
        // The manager must look again after the attach, or it would not know the camera whose
        // serial number is used next.
        HXDeviceMgr::instance().rescan();
        // The device is put straight into the object without openDevice, so the state that opening
        // and probing would leave has to be set by hand below.
        camera.device = std::make_shared<HXDevice>(static_cast<int>(simCamera->serial()), false, true, false);
        ASSERT_TRUE(camera.device->isAcquired());
        // A refused control is tried once, at once.
        ASSERT_TRUE(camera.setControlRetry(1, 0)) << camera.getLastErrorText();
        // Fills the cached head block, which the module information and baseline tests compare
        // with flash. 2048 bytes is the whole block, including the write counter in its last four.
        ASSERT_TRUE(camera.device->readCameraModuleInfo(&camera.state.cameraInfo, 2048, false));
        // Set directly, so that the depth setters pass their stage check without a real probe.
        camera.stage.value = HX_STAGE_PROBED;
        // Cleared last, since the steps above may have written to the camera themselves. From here
        // on the records hold what the test body sends.
        RecordingTransport::writes.clear();
        RecordingTransport::properties.clear();
    }
    // GoogleTest runs this even when an ASSERT in SetUp has failed, so each step must also work on
    // a half-built fixture. The device is released before the simulated camera is unregistered and
    // the factory put back.
    void TearDown() override {
        RecordingTransport::faultCamera = nullptr;
        RecordingTransport::channelWritesBeforeFault = -1;
        camera.device.reset();
        simcam::CameraRegistry::instance().clear();
        setHXTransportFactory(previous);
    }
    // Looks at the error the last camera call left, so it belongs directly after the call that
    // failed: a later call may replace status and text.
    void expectFailure(HXStatus status, const std::string& text) {
        EXPECT_EQ(camera.getLastErrorStatus(), status);
        EXPECT_EQ(std::string(camera.getLastErrorText()), text);
    }

    HXTransportFactory previous = nullptr;
    std::shared_ptr<simcam::Camera> simCamera;
    HX7Impl camera;
};

// One control: the call, the extension-unit control and bytes it sends, the check of the value
// read back; and a refusal (a fault switched on in the camera, or an argument the device refuses)
// with its status and text, after which `kept` checks that the object still holds its old value.
struct ControlCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    std::function<bool(HX7Impl&)> set;
    uint32_t control;  // 0: a property of the Third stream, checked by `sent` below
    // The exact bytes expected. For control 0 these are the bytes of the property value, which is
    // a long.
    std::vector<uint8_t> sent;
    // Runs after a successful set and goes through the public getters.
    std::function<void(HX7Impl&)> readBack;
    // Receives the simulated camera as well, so that it can switch on a fault before making the
    // call. It returns the call's own result, which must be false.
    std::function<bool(HX7Impl&, simcam::Camera&)> refuse;
    HXStatus refusedStatus;
    const char* refusedText;
    std::function<void(HX7Impl&)> kept;
};

// Stands in where a case has nothing to check. An empty std::function would throw when called.
void noCheck(HX7Impl&) {}

// The list is built when the tests are registered, before any fixture exists. That is why every
// lambda takes the camera as an argument and captures none.
std::vector<ControlCase> controlCases() {
    std::vector<ControlCase> cases;
    // Makes a refusal out of a transport failure: the control is set to fail, then the call is
    // made. The returned lambda captures by value, since `control` and `call` are gone once this
    // helper returns.
    auto failing = [](uint32_t control, std::function<bool(HX7Impl&)> call) {
        return [control, call](HX7Impl& c, simcam::Camera& cam) {
            cam.failControl(control, 1000, E_FAIL);
            return call(c);
        };
    };
    // Makes a refusal out of the device's own answer: the write arrives, but the camera reports an
    // error code. The code selects the text, as control 6 shows below: 5 gives the out-of-range
    // message and 1 the one about streaming.
    auto answering = [](uint32_t control, uint8_t code, std::function<bool(HX7Impl&)> call) {
        return [control, code, call](HX7Impl& c, simcam::Camera& cam) {
            cam.setLastErrorOnWrite(control, code, 1);
            return call(c);
        };
    };

    // 250 goes out as four bytes on control 4. After the refused call the getter still gives the
    // initial 1000, so the object takes over a new value only once the device has accepted it.
    cases.push_back({"ZUnits", [](HX7Impl& c) { return c.setZUnits(250); }, 4, bytesOf(uint32_t{250}),
                     [](HX7Impl& c) { EXPECT_EQ(c.getZUnits(), 250); },
                     failing(4, [](HX7Impl& c) { return c.setZUnits(250); }), HX_FAILURE,
                     "Internal exception: XUWrite failed in HXDevice::setZUnits",
                     [](HX7Impl& c) { EXPECT_EQ(c.getZUnits(), 1000); }});
    // Passed on unchanged although the minimum is above the maximum.
    cases.push_back({"MinMaxZ",
                     [](HX7Impl& c) { return c.setMinMaxZ(500, 400); },
                     5,
                     {0xF4, 0x01, 0x90, 0x01},
                     [](HX7Impl& c) {
                         // 500 is 0x01F4 and 400 is 0x0190, so the four bytes sent are F4 01 90
                         // 01: minimum before maximum, low byte first.
                         uint16_t a = 0, b = 0;
                         c.getMinMaxZ(a, b);
                         EXPECT_EQ(a, 500);
                         EXPECT_EQ(b, 400);
                     },
                     failing(5, [](HX7Impl& c) { return c.setMinMaxZ(500, 400); }),
                     HX_FAILURE,
                     "Internal exception: XUWrite failed in HXDevice::setMinMaxZ",
                     [](HX7Impl& c) {
                         // Started at 1 so that the initial range 0 to 65535 must really have been
                         // handed out.
                         uint16_t a = 1, b = 1;
                         c.getMinMaxZ(a, b);
                         EXPECT_EQ(a, 0);
                         EXPECT_EQ(b, 65535);
                     }});
    // The multiplier travels with the kept output flag (off), and the flag with the kept multiplier.
    cases.push_back({"DisparityMultiplier", [](HX7Impl& c) { return c.setDisparityMultiplier(16.0); }, 6,
                     concat(bytesOf(uint32_t{0}), bytesOf(16.0)),
                     [](HX7Impl& c) { EXPECT_EQ(c.getDisparityMultiplier(), 16.0); },
                     answering(6, 5, [](HX7Impl& c) { return c.setDisparityMultiplier(16.0); }), HX_FAILURE,
                     "Internal exception: Disparity to set is out of range.",
                     [](HX7Impl& c) { EXPECT_EQ(c.getDisparityMultiplier(), 32.0); }});
    // Control 6 carries flag and multiplier in one record of twelve bytes, a four-byte flag
    // followed by an eight-byte double. Here that is 1 and the kept 32.0; in the case before it
    // was 0 and 16.0. Whichever half is set, the other must come from the kept state, or the write
    // would change it on the camera.
    cases.push_back({"DisparityOutput", [](HX7Impl& c) { return c.enableDisparityOutput(true); }, 6,
                     concat(bytesOf(uint32_t{1}), bytesOf(32.0)),
                     [](HX7Impl& c) { EXPECT_TRUE(c.isDisparityOutputEnabled()); },
                     answering(6, 1, [](HX7Impl& c) { return c.enableDisparityOutput(true); }), HX_FAILURE,
                     "Internal exception: Disparity cannot be changed wile camera is streaming.",
                     [](HX7Impl& c) { EXPECT_FALSE(c.isDisparityOutputEnabled()); }});
    // The accepted value 100 lies inside the range of 0 to 512 that the refusal text names, the
    // refused 600 outside it. The shift has its own control and travels alone.
    cases.push_back(
        {"DisparityShift", [](HX7Impl& c) { return c.setDisparityShift(100); }, 19, bytesOf(uint32_t{100}),
         [](HX7Impl& c) { EXPECT_EQ(c.getDisparityShift(), 100); },
         answering(19, 5, [](HX7Impl& c) { return c.setDisparityShift(600); }), HX_FAILURE,
         "Internal exception: Disparity shift to set is out of range. The min is 0 and the max is 512.",
         [](HX7Impl& c) { EXPECT_EQ(c.getDisparityShift(), 0); }});
    cases.push_back(
        {"DepthControlParameters",
         [](HX7Impl& c) {
             // Ten different values, so that two swapped fields would show both in the bytes sent
             // and in the structure read back.
             return c.setDepthControlParameters(HXDepthControlParameters{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
         },
         10,
         [] {
             std::vector<uint8_t> b;
             // Ten four-byte integers from 1 to 10 make a record of 40 bytes.
             for (uint32_t i = 1; i <= 10; ++i) b = concat(b, bytesOf(i));
             return b;
         }(),
         [](HX7Impl& c) {
             HXDepthControlParameters p{};
             ASSERT_TRUE(c.getDepthControlParameters(p));
             EXPECT_EQ(p.robinsMunroeMinusIncrement, 1u);
             EXPECT_EQ(p.medianThreshold, 3u);
             EXPECT_EQ(p.leftRightThreshold, 10u);
         },
         failing(10,
                 [](HX7Impl& c) {
                     // The refusal here is that of the getter, not the setter. Filling the
                     // structure with 99 makes any partial write visible.
                     HXDepthControlParameters p{99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
                     // The result is held back so that the structure can be checked before
                     // returning it.
                     const bool ok = c.getDepthControlParameters(p);
                     EXPECT_EQ(p.medianThreshold, 99u);  // not written on failure
                     return ok;
                 }),
         HX_FAILURE, "Internal exception: XURead failed in HXDevice::getDepth", noCheck});
    cases.push_back({"Emitter",
                     [](HX7Impl& c) { return c.enableEmitter(false); },
                     8,
                     {0},
                     [](HX7Impl& c) {
                         // Starts as the opposite of the expected answer, so false must come from
                         // the getter. The object's own record of the choice is checked
                         // separately.
                         bool on = true;
                         ASSERT_TRUE(c.getEmitterStatus(on));
                         EXPECT_FALSE(on);
                         EXPECT_FALSE(c.state.emitterEnabled);
                     },
                     failing(8, [](HX7Impl& c) { return c.enableEmitter(false); }),
                     HX_FAILURE,
                     "Internal exception: XUWrite failed HXDevice::setEmitterControl",
                     [](HX7Impl& c) { EXPECT_TRUE(c.state.emitterEnabled); }});
    // A command without a value, sent as four zero bytes. Its effect on the readings is checked in
    // TemperaturesAreSigned.
    cases.push_back({"TemperatureReset",
                     [](HX7Impl& c) { return c.resetMinMaxRecordedTemperture(); },
                     9,
                     {0, 0, 0, 0},
                     noCheck,
                     failing(9, [](HX7Impl& c) { return c.resetMinMaxRecordedTemperture(); }),
                     HX_FAILURE,
                     "Internal exception: XUWrite failed HXDevice::resetTemperatureMinMax",
                     noCheck});
    // Left and right share one gain, in hundredths cut toward zero, for the given rate.
    cases.push_back(
        {"LRGain", [](HX7Impl& c) { return c.setImagerGain(1.999f, HX_BOTH_IMAGERS, 30); }, 17,
         concat(bytesOf(uint32_t{30}), bytesOf(uint32_t{199})),
         [](HX7Impl& c) {
             // 1.999 times 100 is 199.9, cut to 199, and so reads back as 1.99. The record sent is
             // the rate, 30, followed by 199. Every selector of the pair must return that one
             // shared gain.
             for (HXwhichImager i : {HX_LEFT_IMAGER, HX_RIGHT_IMAGER, HX_BOTH_IMAGERS}) {
                 float g = 0;
                 ASSERT_TRUE(c.getImagerGain(g, i, 30)) << c.getLastErrorText();
                 EXPECT_FLOAT_EQ(g, 1.99f);
             }
         },
         answering(17, 5, [](HX7Impl& c) { return c.setImagerGain(100.0f, HX_BOTH_IMAGERS, 30); }),
         HX_FAILURE, "Internal exception: setLRGain: Out of Range", noCheck});
    // The exposure travels in tenths: 5.0 is sent as 50, after the frame rate. The refusal needs
    // no fault in the camera, because a rate of -1 while nothing is streaming is turned down by
    // the device class itself.
    cases.push_back(
        {"LRExposure", [](HX7Impl& c) { return c.setImagerExposure(5.0f, HX_BOTH_IMAGERS, 30); }, 14,
         concat(bytesOf(uint32_t{30}), bytesOf(uint32_t{50})),
         [](HX7Impl& c) {
             float ms = 0;
             ASSERT_TRUE(c.getImagerExposure(ms, HX_LEFT_IMAGER, 30)) << c.getLastErrorText();
             EXPECT_FLOAT_EQ(ms, 5.0f);
         },
         [](HX7Impl& c, simcam::Camera&) { return c.setImagerExposure(5.0f, HX_BOTH_IMAGERS, -1); },
         HX_FAILURE, "Internal exception: Set LR Exposure needs validate frame rate while not streaming",
         noCheck});
    cases.push_back(
        {"LRAutoExposureParameters",
         [](HX7Impl& c) { return c.setLRAutoExposureParameters(1, 2, 3, 4, 5, 6, 7, 8, 9); }, 15,
         [] {
             std::vector<uint8_t> b;
             for (float f : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) b = concat(b, bytesOf(f));
             // The loop variable's type narrows each value to two bytes. With the five floats
             // before them the record is 5 x 4 + 4 x 2 = 28 bytes long.
             for (uint16_t q : {6, 7, 8, 9}) b = concat(b, bytesOf(q));
             return b;
         }(),
         [](HX7Impl& c) {
             float p[5] = {};
             uint16_t q[4] = {};
             ASSERT_TRUE(c.getLRAutoExposureParameters(p[0], p[1], p[2], p[3], p[4], q[0], q[1], q[2], q[3]));
             // The last value of each group is checked, which comes out right only if the values
             // before it were unpacked at their proper widths.
             EXPECT_EQ(p[4], 5.0f);
             EXPECT_EQ(q[3], 9);
         },
         failing(15, [](HX7Impl& c) { return c.setLRAutoExposureParameters(1, 2, 3, 4, 5, 6, 7, 8, 9); }),
         HX_FAILURE, "Internal exception: XUWrite failed in HXDevice::setAutoExposureParameters", noCheck});
    // Picture controls are properties of the Third stream; every other imager is the device's refusal.
    cases.push_back(
        {"Brightness", [](HX7Impl& c) { return c.setBrightness(10, HX_THIRD_IMAGER); }, 0, bytesOf(10L),
         [](HX7Impl& c) {
             int v = 0;
             ASSERT_TRUE(c.getBrightness(v, HX_THIRD_IMAGER));
             EXPECT_EQ(v, 10);
         },
         [](HX7Impl& c, simcam::Camera&) { return c.setBrightness(10, HX_ALL_IMAGERS); }, HX_FAILURE,
         "Internal exception: Bad sensor targeted in HXDevice::setBrightness", noCheck});
    // The left imager is a valid selector, so this passes the check for "Bad HXwhichImager" and is
    // refused one layer down. Hence HX_FAILURE with an internal exception text, where
    // SelectorRules expects HX_INVALID_ARG.
    cases.push_back({"Hue", [](HX7Impl& c) { return c.setHue(5, HX_THIRD_IMAGER); }, 0, bytesOf(5L),
                     [](HX7Impl& c) {
                         int v = 0;
                         ASSERT_TRUE(c.getHue(v, HX_THIRD_IMAGER));
                         EXPECT_EQ(v, 5);
                     },
                     [](HX7Impl& c, simcam::Camera&) { return c.setHue(5, HX_LEFT_IMAGER); }, HX_FAILURE,
                     "Internal exception: Invalid sensor targeted in HXDevice::setHue", noCheck});
    // 50 Hz travels as property value 1.
    cases.push_back(
        {"PowerLine",
         [](HX7Impl& c) { return c.setPowerLineFrequency(HX_POWER_LINE_FREQ_50, HX_THIRD_IMAGER); }, 0,
         bytesOf(1L),
         [](HX7Impl& c) {
             // Starts at off, so that 50 Hz must come from the camera's property and its
             // translation back into the option.
             HXPowerLineFreqOption o = HX_POWER_LINE_FREQ_OFF;
             ASSERT_TRUE(c.getPowerLineFrequency(o, HX_THIRD_IMAGER));
             EXPECT_EQ(o, HX_POWER_LINE_FREQ_50);
         },
         [](HX7Impl& c, simcam::Camera&) {
             return c.setPowerLineFrequency(HX_POWER_LINE_FREQ_60, HX_BOTH_IMAGERS);
         },
         HX_FAILURE, "Internal exception: Invalid sensor in HXDevice::setThirdPowerLineFrequency", noCheck});
    return cases;
}

class Controls : public LiveControls, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Controls, SentAndReadBack) {
    const ControlCase& c = GetParam();
    ASSERT_TRUE(c.set(camera)) << camera.getLastErrorText();
    EXPECT_EQ(camera.getLastErrorStatus(), HX_NO_ERROR);
    // Picture controls leave no extension-unit write to look for; their trace is the last property
    // set.
    if (c.control != 0) {
        EXPECT_EQ(RecordingTransport::lastWrite(c.control), c.sent);
    } else {
        // Must stop the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(RecordingTransport::properties.empty());
        EXPECT_EQ(bytesOf(RecordingTransport::properties.back().value), c.sent);
    }
    // Comes after the checks of what was sent, so that nothing the getters do can change the
    // records first.
    c.readBack(camera);
}

TEST_P(Controls, RefusalKeepsTheOldValue) {
    const ControlCase& c = GetParam();
    // Each test gets a fresh fixture, so the old value that `kept` looks for is the initial one.
    EXPECT_FALSE(c.refuse(camera, *simCamera));
    // Checked before `kept`, whose getters may replace the error.
    expectFailure(c.refusedStatus, c.refusedText);
    c.kept(camera);
}

// The name function turns the index into the case's name, giving for example
// Live/Controls.SentAndReadBack/ZUnits.
INSTANTIATE_TEST_SUITE_P(Live, Controls, ::testing::ValuesIn(controlCases()),
                         [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

TEST_F(LiveControls, TemperaturesAreSigned) {
    simCamera->setTemperature(-10, 41);
    // Reset after the temperature is set, so that the recorded extremes start again from -10. That
    // is why three of the four readings agree.
    ASSERT_TRUE(camera.resetMinMaxRecordedTemperture());
    int8_t t[4] = {};
    ASSERT_TRUE(camera.getTemperature(t[0], t[1], t[2], t[3])) << camera.getLastErrorText();
    EXPECT_EQ(t[0], -10);
    EXPECT_EQ(t[1], -10);
    EXPECT_EQ(t[2], -10);
    EXPECT_EQ(t[3], 41);
    // Reset and reading share control 9, so the fault is switched on only after both have been
    // used successfully.
    simCamera->failControl(9, 1000, E_FAIL);
    int8_t u[4] = {1, 1, 1, 1};
    EXPECT_FALSE(camera.getTemperature(u[0], u[1], u[2], u[3]));
    expectFailure(HX_FAILURE, "Internal exception: XURead failed HXDevice::readTemperature");
    EXPECT_EQ(u[0], 1);  // handed out only after a successful read
}

TEST_F(LiveControls, EmitterStateFollowsTheDepthStreamUntilChosen) {
    bool on = true;
    ASSERT_TRUE(camera.getEmitterStatus(on));
    EXPECT_FALSE(on);  // nothing chosen, depth stream off
    // If the interface call refuses, the depth stream is enabled on the device directly; all that
    // matters here is that the device sees it on.
    ASSERT_TRUE(camera.enableZ(true) || camera.device->enableZ(true));
    ASSERT_TRUE(camera.getEmitterStatus(on));
    EXPECT_TRUE(on);
    ASSERT_TRUE(camera.enableEmitter(true));
    ASSERT_TRUE(camera.getEmitterStatus(on));
    EXPECT_TRUE(on);
    // With a choice already made the getter still fails, so it asks the camera and does not answer
    // from the kept state.
    simCamera->failControl(8, 1000, E_FAIL);
    EXPECT_FALSE(camera.getEmitterStatus(on));
    expectFailure(HX_FAILURE, "Internal exception: XURead failed HXDevice::getEmitterControl");
}

TEST_F(LiveControls, HardwareStatusAndReadiness) {
    uint32_t status = 7;
    ASSERT_TRUE(camera.getHardwareStatus(status));
    // Only the busy bits must be clear; other status bits are left open.
    EXPECT_EQ(status & simcam::kStatusBusyMask, 0u);
    EXPECT_TRUE(camera.isHardwareReady());
    EXPECT_EQ(camera.getHardwareConstant(), 40);
    ASSERT_TRUE(camera.closeDevice());
    // Readiness has no error of its own to report here: without a device the answer is simply
    // false.
    EXPECT_FALSE(camera.isHardwareReady());
    EXPECT_FALSE(camera.getHardwareStatus(status));
    // After closing, the refusal reads the same as for an object that never had a device.
    expectFailure(HX_INVALID_CALL, "Must call openDevice() before calling getHardwareStatus()");
}

TEST_F(LiveControls, PictureRangesInInterfaceOrder) {
    int mn = 0, mx = 0, df = 0, st = 0;
    // The output order is minimum, maximum, default, step. The comparisons below are chosen so
    // that a mixed-up order is likely to break one of them, without fixing the camera's actual
    // numbers.
    ASSERT_TRUE(camera.getMinMaxBrightness(mn, mx, df, st, HX_THIRD_IMAGER)) << camera.getLastErrorText();
    EXPECT_LE(mn, df);
    EXPECT_LE(df, mx);
    EXPECT_GT(st, 0);
    EXPECT_LT(st, mx - mn);
    ASSERT_TRUE(camera.setBrightness(mn, HX_THIRD_IMAGER));
    // Starts one above the expected value, so that a getter which writes nothing cannot pass.
    int v = mn + 1;
    ASSERT_TRUE(camera.getBrightness(v, HX_THIRD_IMAGER));
    EXPECT_EQ(v, mn);

    // Automatic white balance off falls back to the property's default.
    int wbMin = 0, wbMax = 0, wbDefault = 0, wbStep = 0;
    ASSERT_TRUE(camera.getMinMaxWhiteBalance(wbMin, wbMax, wbDefault, wbStep, HX_THIRD_IMAGER));
    // A manual value is set first, so that the value read at the end can be told from it where
    // minimum and default differ.
    ASSERT_TRUE(camera.setWhiteBalance(wbMin, HX_THIRD_IMAGER));
    ASSERT_TRUE(camera.setUseAutoWhiteBalance(true, HX_THIRD_IMAGER));
    bool on = false;
    ASSERT_TRUE(camera.getUseAutoWhiteBalance(on, HX_THIRD_IMAGER));
    EXPECT_TRUE(on);
    ASSERT_TRUE(camera.setUseAutoWhiteBalance(false, HX_THIRD_IMAGER));
    ASSERT_TRUE(camera.getUseAutoWhiteBalance(on, HX_THIRD_IMAGER));
    EXPECT_FALSE(on);
    ASSERT_TRUE(camera.getWhiteBalance(v, HX_THIRD_IMAGER));
    EXPECT_EQ(v, wbDefault);
    // Works for the Third imager only; for the right one the device refuses, with its own text.
    EXPECT_FALSE(camera.getUseAutoWhiteBalance(on, HX_RIGHT_IMAGER));
    expectFailure(HX_FAILURE, "Internal exception: Sensor not supported in HXDevice::getUseAutoWhiteBalance");

    HXPowerLineFreqOption a, b, d;
    ASSERT_TRUE(camera.getMinMaxPowerLineFequency(a, b, d, HX_THIRD_IMAGER)) << camera.getLastErrorText();
    // The device deals in property values, so each of the three results must have been translated
    // into one of the known options.
    for (HXPowerLineFreqOption o : {a, b, d}) {
        EXPECT_TRUE(o == HX_POWER_LINE_FREQ_OFF || o == HX_POWER_LINE_FREQ_50 || o == HX_POWER_LINE_FREQ_60)
            << o;
    }
    // Off travels as value 0 with the automatic flag, 50 Hz as value 1 with the manual one.
    ASSERT_TRUE(camera.setPowerLineFrequency(HX_POWER_LINE_FREQ_50, HX_THIRD_IMAGER));
    // Copied, not referenced: the next set appends to the vector and may move its elements.
    const RecordingTransport::Property manual = RecordingTransport::properties.back();
    ASSERT_TRUE(camera.setPowerLineFrequency(HX_POWER_LINE_FREQ_OFF, HX_THIRD_IMAGER));
    const RecordingTransport::Property automatic = RecordingTransport::properties.back();
    EXPECT_EQ(manual.value, 1);
    EXPECT_EQ(automatic.value, 0);
    // Both calls address the same property; value and flag together tell off from 50 Hz.
    EXPECT_EQ(automatic.kind, manual.kind);
    EXPECT_NE(automatic.flag, manual.flag);
}

TEST_F(LiveControls, ImagerRegisters) {
    // The argument's type selects the width of the access, here one byte. One call for all imagers
    // must reach left, right and Third, which is checked in the simulated camera itself.
    ASSERT_TRUE(camera.setImagerRegister(HX_ALL_IMAGERS, 0x3012, uint8_t{0x5A}, false))
        << camera.getLastErrorText();
    EXPECT_EQ(simCamera->imagerRegister(simcam::kTargetLeft, 0x3012), 0x5Au);
    EXPECT_EQ(simCamera->imagerRegister(simcam::kTargetRight, 0x3012), 0x5Au);
    EXPECT_EQ(simCamera->imagerRegister(simcam::kTargetThird8, 0x3012), 0x5Au);
    uint8_t b = 0;
    ASSERT_TRUE(camera.getImagerRegister(HX_LEFT_IMAGER, 0x3012, b));
    EXPECT_EQ(b, 0x5A);
    ASSERT_TRUE(camera.setImagerRegister(HX_THIRD_IMAGER, 0x0100, uint32_t{0x01020304}, false));
    // The type of the output selects the width of the read, so this must be a uint32_t to match
    // the write.
    uint32_t w = 0;
    ASSERT_TRUE(camera.getImagerRegister(HX_THIRD_IMAGER, 0x0100, w));
    EXPECT_EQ(w, 0x01020304u);

    // A multi-imager write that fails is a false result, which ignoreFailure hides.
    simCamera->nackImagers(1);
    EXPECT_FALSE(camera.setImagerRegister(HX_ALL_IMAGERS, 0x3012, uint8_t{1}, false));
    expectFailure(HX_HARDWARE_ERROR, "Device error in setImagerRegister()");
    // Set up anew for the second call, which repeats the failing write with ignoreFailure on.
    simCamera->nackImagers(1);
    EXPECT_TRUE(camera.setImagerRegister(HX_ALL_IMAGERS, 0x3012, uint8_t{1}, true))
        << camera.getLastErrorText();

    // A read needs one definite imager, so the pair is refused. The ending "One" goes with the
    // one-byte access, and "Two" below with the two-byte one.
    EXPECT_FALSE(camera.getImagerRegister(HX_BOTH_IMAGERS, 0x3012, b));
    expectFailure(HX_FAILURE, "Internal exception: Bad sensor targeted in HXDevice::readImagerReg One");
    // ignoreFailure is on and the call still fails: it hides a failed write, but not a target or
    // width the device class refuses with an exception.
    EXPECT_FALSE(camera.setImagerRegister(HX_LEFT_IMAGER, 0x3012, uint16_t{1}, true));
    expectFailure(HX_FAILURE, "Internal exception: Bad sensor targeted in HXDevice::writeImagerReg Two");
}

TEST_F(LiveControls, CameraRegistersAndTheRetrySetting) {
    ASSERT_TRUE(camera.setRegister(0x8000'0010, 0xCAFE, false)) << camera.getLastErrorText();
    EXPECT_EQ(simCamera->cameraRegister(0x8000'0010), 0xCAFEu);
    uint32_t value = 0;
    ASSERT_TRUE(camera.getRegister(0x8000'0010, &value));
    EXPECT_EQ(value, 0xCAFEu);
    // A null output pointer is an argument error, reported without the internal exception text of
    // a device failure.
    EXPECT_FALSE(camera.getRegister(0x8000'0010, nullptr));
    EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_ARG);
    // Both values of the last argument give the same result: it does not hide a command that could
    // not be sent.
    for (bool flag : {false, true}) {
        simCamera->failControl(1, 1000, E_FAIL);
        EXPECT_FALSE(camera.setRegister(0x8000'0010, 1, flag));
        expectFailure(HX_FAILURE, "Internal exception: SendCommand failed in HXDevice::WriteRegister");
        // A count of 0 ends the fault, so that the next pass and the retry setting below start
        // with a working channel.
        simCamera->failControl(1, 0, E_FAIL);
    }
    // Different from the 1 and 0 set in SetUp, so the values read back from the device must come
    // from this call.
    ASSERT_TRUE(camera.setControlRetry(5, 2));
    int attempts = 0, interval = 0;
    ASSERT_TRUE(camera.device->getControlRetry(attempts, interval));
    EXPECT_EQ(attempts, 5);
    EXPECT_EQ(interval, 2);
}

// ---- Factory operations

uint32_t writeCounter(const HXCameraHeadContents& block) {
    uint32_t n;
    // The counter fills bytes 2044 to 2047 of the 2048-byte block. It is copied out because the
    // bytes need not be aligned for a uint32_t.
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(&block) + 2044, 4);
    return n;
}

TEST_F(LiveControls, ModuleInfoWritesWholeBlocksAndCountsThem) {
    // The working and the recovery block go through the same steps; the two lambdas pick the
    // matching pair of calls.
    for (bool recovery : {false, true}) {
        SCOPED_TRACE(recovery ? "recovery" : "working");
        auto get = [&](HXCameraHeadContents* b) {
            return recovery ? camera.getRecoveryCameraModuleInfo(b) : camera.getCameraModuleInfo(b);
        };
        auto set = [&](const HXCameraHeadContents* b) {
            return recovery ? camera.setRecoveryCameraModuleInfo(b) : camera.setCameraModuleInfo(b);
        };
        HXCameraHeadContents block{};
        ASSERT_TRUE(get(&block)) << camera.getLastErrorText();
        // Remembered before the first write, to show below that writing flash leaves the cached
        // block alone.
        const uint32_t cachedSerial = camera.state.cameraInfo.serialNumber;
        std::vector<uint32_t> counters;
        for (uint32_t serial : {1234567u, 7654321u}) {
            block.serialNumber = serial;
            ASSERT_TRUE(set(&block)) << camera.getLastErrorText();
            HXCameraHeadContents back{};
            ASSERT_TRUE(get(&back));
            // Equal but for the slot's write counter in the last four bytes.
            EXPECT_EQ(std::memcmp(&back, &block, 2044), 0);
            counters.push_back(writeCounter(back));
        }
        // Both counters come from the same slot, since the vector is new in each pass. Exactly one
        // step apart means that one set makes one write of the block.
        EXPECT_EQ(counters[1], counters[0] + 1);
        // The cached block keeps its values until the next probe.
        uint32_t serial = 0;
        ASSERT_TRUE(camera.getCameraSerialNumber(serial));
        EXPECT_EQ(serial, cachedSerial);
    }
    EXPECT_FALSE(camera.setCameraModuleInfo(nullptr));
    EXPECT_EQ(camera.getLastErrorStatus(), HX_INVALID_ARG);
}

TEST_F(LiveControls, ModuleInfoFailuresCarryTheirTexts) {
    HXCameraHeadContents block{};
    // The count is large enough to keep the fault on through all the calls below. A failed page
    // transfer comes back as HX_HARDWARE_ERROR with the operation's own text, unlike a failed
    // control, which ends as HX_FAILURE with an internal exception.
    simCamera->failPageTransfer(1000000, E_FAIL);
    EXPECT_FALSE(camera.getCameraModuleInfo(&block));
    expectFailure(HX_HARDWARE_ERROR, "Unable to read camera module info!");
    EXPECT_FALSE(camera.setCameraModuleInfo(&block));
    expectFailure(HX_HARDWARE_ERROR, "Unable to write camera module info!");
    EXPECT_FALSE(camera.getRecoveryCameraModuleInfo(&block));
    expectFailure(HX_HARDWARE_ERROR, "Unable to read recovery camera module info!");
    EXPECT_FALSE(camera.setRecoveryCameraModuleInfo(&block));
    expectFailure(HX_HARDWARE_ERROR, "Unable to write recovery camera module info!");
    CalibRectParameters record{};
    EXPECT_FALSE(camera.getRecoveryCalibRectParameters(&record));
    expectFailure(HX_HARDWARE_ERROR, "Unable to read recovery calibration/rectification parameters!");
}

// A head write whose flash write fails after some of its pages: the failure is reported, the
// cache keeps its value, and the next write goes through whole.
TEST_F(LiveControls, FlashWriteFailingHalfWayThroughAHeadWrite) {
    // With false the value goes into the cached block without a flash write, which gives the
    // failing call a known old value to keep.
    ASSERT_TRUE(camera.setNominalBaseline(70, false));
    RecordingTransport::faultCamera = simCamera.get();
    // Set only now, so the count starts with the head write below: eight channel writes pass and
    // the ninth switches on the fault.
    RecordingTransport::channelWritesBeforeFault = 8;
    EXPECT_FALSE(camera.setNominalBaseline(71, true));
    expectFailure(HX_HARDWARE_ERROR, "Unable to write to camera head contents");
    // Without this check the test could not tell the planned fault from a write that failed early
    // for some other reason.
    EXPECT_LT(RecordingTransport::channelWritesBeforeFault, 0);  // the fault was reached
    int32_t value = 0;
    ASSERT_TRUE(camera.getNominalBaseline(&value));
    EXPECT_EQ(value, 70);

    // The countdown ended at -1 and the fault was for one page, so this write meets no further
    // failure.
    ASSERT_TRUE(camera.setNominalBaseline(72, true)) << camera.getLastErrorText();
    HXCameraHeadContents back{};
    ASSERT_TRUE(camera.getCameraModuleInfo(&back));
    const int32_t baseline = back.nominalBaseline;  // packed and misaligned: copied out first
    EXPECT_EQ(baseline, 72);
    // Flash and cached block must agree over the whole block except the write counter, so the
    // broken write left no trace in other fields.
    EXPECT_EQ(std::memcmp(&back, &camera.state.cameraInfo, 2044), 0);
}

TEST_F(LiveControls, CalibrationWriteAgainstWriteImmediate) {
    CalibRectParameters record{};
    // The camera's own record is used, as one that is known to pass the plausibility check.
    ASSERT_TRUE(camera.device->readCalibRectParameters(record, false));
    // Replaced by an empty, invalid calibration, so that any later change to valid must come from
    // the calls under test.
    camera.state.assignCalibration(false, false, CalibRectParameters{});
    ASSERT_FALSE(camera.isCalibrationValid());

    // Applied at once: the object keeps its previous calibration.
    ASSERT_TRUE(camera.setCalibRectParameters(&record, false)) << camera.getLastErrorText();
    EXPECT_FALSE(camera.isCalibrationValid());
    EXPECT_TRUE(camera.modeTables.lrzModes.empty());

    // Written: the record is checked, the tables rebuilt and the calibration in effect.
    if (!camera.setCalibRectParameters(&record, true) &&
        std::string(camera.getLastErrorText()) ==
            "setCalibRectParameters() is not available in this build of the library") {
        GTEST_SKIP() << "this build has no mode tables";
    }
    ASSERT_EQ(camera.getLastErrorStatus(), HX_NO_ERROR) << camera.getLastErrorText();
    EXPECT_TRUE(camera.isCalibrationValid());
    EXPECT_FALSE(camera.modeTables.lrzModes.empty());
    CalibRectParameters back{};
    // Read from the device and not from the object, to compare what flash really holds.
    ASSERT_TRUE(camera.device->readCalibRectParameters(back, false));
    EXPECT_EQ(std::memcmp(&back, &record, sizeof record), 0);

    // An implausible record is written as asked but never marked valid.
    CalibRectParameters broken = record;
    broken.intrinsicsLeft.w = 0;
    broken.intrinsicsLeft.h = 0;
    EXPECT_TRUE(camera.setCalibRectParameters(&broken, true)) << camera.getLastErrorText();
    EXPECT_FALSE(camera.isCalibrationValid());

    ASSERT_TRUE(camera.setRecoveryCalibRectParameters(&record)) << camera.getLastErrorText();
    CalibRectParameters recovered{};
    ASSERT_TRUE(camera.getRecoveryCalibRectParameters(&recovered));
    EXPECT_EQ(std::memcmp(&recovered, &record, sizeof record), 0);

    // A failed write leaves the new calibration in the object.
    simCamera->failPageTransfer(1000000, E_FAIL);
    // The fault stays on for the recovery write below as well.
    EXPECT_FALSE(camera.setCalibRectParameters(&record, true));
    expectFailure(HX_HARDWARE_ERROR, "Unable to write calibration/rectification parameters!");
    // The broken record had left the calibration invalid, so true can only come from the call that
    // just failed. This is the opposite of the head write, where a failure keeps the old cached
    // value.
    EXPECT_TRUE(camera.isCalibrationValid());
    EXPECT_FALSE(camera.setRecoveryCalibRectParameters(&record));
    expectFailure(HX_HARDWARE_ERROR, "Unable to write recovery calibration/rectification parameters!");
}

#endif  // HX_HAVE_SIMCAM

}  // namespace
