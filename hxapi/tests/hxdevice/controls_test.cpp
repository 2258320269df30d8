// Extension-unit, property and register controls against the simulated camera: the value written,
// the bytes the camera holds afterwards, the value read back, and the text of each refusal.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HXDeviceTestSupport.h"
#include "simcam/Wire.h"

namespace hxdevicetest {
namespace {

// Reads through the transport, past the device's getters, so a setter is judged by the bytes the
// camera holds and not by a getter that might share its mistake.
std::vector<uint8_t> rawRead(HXDevice& d, uint32_t control, uint32_t length) {
    std::vector<uint8_t> bytes(length, 0);
    // Goes in as the size of the buffer and is passed by pointer, so the call may change it.
    uint32_t n = length;
    EXPECT_TRUE(d.getTransport()->XURead(control, bytes.data(), &n));
    return bytes;
}

template <typename T>
std::vector<uint8_t> bytesOf(const T& v) {
    // The bytes come out in the host's own order, which is what the expected arrays are compared
    // in.
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// One row of the table below. Both parameterised tests use the same write and readBack: once on a
// working control, and once on a refusing one, where the failure texts must match to the letter.
struct ControlCase {
    const char* name;
    uint32_t control;
    std::vector<uint8_t> expected;  // the control's bytes after the write
    std::function<void(HXDevice&)> write;
    std::function<void(HXDevice&)> readBack;  // checks the getter's values
    const char* writeFailure;
    const char* readFailure;
};

std::vector<ControlCase> controlCases() {
    std::vector<ControlCase> cases;
    cases.push_back({"ZUnits", 4, bytesOf(uint32_t{250}), [](HXDevice& d) { d.setZUnits(250); },
                     [](HXDevice& d) {
                         uint32_t u = 0;
                         d.getZUnits(u);
                         EXPECT_EQ(u, 250u);
                     },
                     "XUWrite failed in HXDevice::setZUnits", "XURead failed in HXDevice::getZUnits"});
    // Two 16-bit values, low byte first and minimum before maximum: 16 is 0x0010 and 20000 is
    // 0x4E20.
    cases.push_back({"MinMaxZ",
                     5,
                     {0x10, 0x00, 0x20, 0x4E},
                     [](HXDevice& d) { d.setMinMaxZ(16, 20000); },
                     [](HXDevice& d) {
                         uint16_t a = 0, b = 0;
                         d.getMinMaxZ(a, b);
                         EXPECT_EQ(a, 16);
                         EXPECT_EQ(b, 20000);
                     },
                     "XUWrite failed in HXDevice::setMinMaxZ",
                     "XURead failed in HXDevice::getMinMaxZ"});
    {
        // A four-byte flag followed directly by an eight-byte double, twelve bytes in all. The
        // parts are joined by hand because a struct of the two could gain padding between them.
        std::vector<uint8_t> disparity = bytesOf(uint32_t{1});
        const std::vector<uint8_t> m = bytesOf(32.0);
        disparity.insert(disparity.end(), m.begin(), m.end());
        cases.push_back({"DisparityOutput", 6, disparity,
                         [](HXDevice& d) { d.setDisparityOutputMode(true, 32.0); },
                         [](HXDevice& d) {
                             bool on = false;
                             double m = 0;
                             d.getDisparityOutputMode(on, m);
                             EXPECT_TRUE(on);
                             EXPECT_EQ(m, 32.0);
                         },
                         "XUWrite failed in HXDevice::setDisparityOutputMode",
                         "XURead failed in HXDevice::getDisparityOutputMode"});
    }
    cases.push_back({"LRRectification",
                     7,
                     {1},
                     [](HXDevice& d) { d.setLRRectification(true); },
                     [](HXDevice& d) {
                         bool on = false;
                         d.getLRRectification(on);
                         EXPECT_TRUE(on);
                     },
                     "XUWrite failed in HXDevice::setLRRectification",
                     "XURead failed in HXDevice::getLRRectification"});
    // On is stored as 6, not 1, and the getter has to turn that value back into true.
    cases.push_back({"Emitter",
                     8,
                     {6},
                     [](HXDevice& d) { d.setEmitterControl(true); },
                     [](HXDevice& d) {
                         bool on = false;
                         d.getEmitterControl(on);
                         EXPECT_TRUE(on);
                     },
                     "XUWrite failed HXDevice::setEmitterControl",
                     "XURead failed HXDevice::getEmitterControl"});
    {
        uint32_t values[10];
        // Ten different values, 100 to 109, so an entry that lands in the wrong place is noticed.
        for (int i = 0; i < 10; ++i) values[i] = 100u + i;
        std::vector<uint8_t> b(40);
        std::memcpy(b.data(), values, 40);
        cases.push_back({"DepthControl", 10, b,
                         [](HXDevice& d) {
                             uint32_t v[10];
                             for (int i = 0; i < 10; ++i) v[i] = 100u + i;
                             d.setDepth(v);
                         },
                         [](HXDevice& d) {
                             uint32_t v[10] = {};
                             d.getDepth(v);
                             for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], 100u + i);
                         },
                         "XUWrite failed in HXDevice::setDepth", "XURead failed in HXDevice::getDepth"});
    }
    cases.push_back({"EmbeddedCounts",
                     13,
                     {1},
                     [](HXDevice& d) { d.setUseEmbeddedFrameCountsThird(true); },
                     [](HXDevice& d) {
                         bool on = false;
                         d.getUseEmbeddedFrameCountsThird(on);
                         EXPECT_TRUE(on);
                     },
                     "XUWrite failed in HXDevice::setUseEmbeddedFrameCountsThird",
                     "XURead failed in HXDevice::getUseEmbeddedFrameCountsThird"});
    cases.push_back(
        {"DisparityShift", 19, bytesOf(uint32_t{64}), [](HXDevice& d) { d.setDisParityShift(64); },
         [](HXDevice& d) {
             uint32_t s = 0;
             d.getDisParityShift(s);
             EXPECT_EQ(s, 64u);
         },
         "XUWrite failed in HXDevice::setDisParityShift", "XURead failed in HXDevice::getDisParityShift"});
    {
        std::vector<uint8_t> block(144);
        // The cast wraps above 255: byte 85 is 255 and byte 86 is 258 - 256 = 2.
        for (int i = 0; i < 144; ++i) block[i] = uint8_t(i * 3);
        // The lambdas capture block by value because they run long after this scope has ended.
        cases.push_back(
            {"RectificationParams", 24, block, [block](HXDevice& d) { d.setRecParameters(block.data()); },
             [block](HXDevice& d) {
                 uint8_t out[144];
                 d.getRecParameters(out);
                 EXPECT_EQ(std::memcmp(out, block.data(), 144), 0);
             },
             "XUWrite failed in HXDevice::setRecParameters", "XURead failed in HXDevice::getRecParameters"});
    }
    cases.push_back({"DisparityRT",
                     25,
                     {1},
                     [](HXDevice& d) { d.setDisparityRT(1); },
                     [](HXDevice& d) {
                         uint8_t b = 0;
                         d.getDisparityRT(b);
                         EXPECT_EQ(b, 1);
                     },
                     "XUWrite failed in HXDevice::setDisparityRT",
                     "XURead failed in HXDevice::getDisparityRT"});
    {
        const float f[5] = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f};
        const uint16_t q[4] = {10, 20, 30, 40};
        // Five floats take 20 bytes and four 16-bit values take 8, packed without a gap.
        std::vector<uint8_t> b(28);
        std::memcpy(b.data(), f, 20);
        std::memcpy(b.data() + 20, q, 8);
        cases.push_back(
            {"AutoExposureParameters", 15, b,
             [](HXDevice& d) { d.setAutoExposureParameters(0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 10, 20, 30, 40); },
             [](HXDevice& d) {
                 float p[5];
                 uint16_t q[4];
                 // The checks look at the last float and the last integer, which sit at the end of
                 // their groups and would move if an earlier field had the wrong size.
                 d.getAutoExposureParameters(p[0], p[1], p[2], p[3], p[4], q[0], q[1], q[2], q[3]);
                 EXPECT_EQ(p[4], 4.5f);
                 EXPECT_EQ(q[3], 40);
             },
             "XUWrite failed in HXDevice::setAutoExposureParameters",
             "XURead failed in HXDevice::getAutoExposureParameters"});
    }
    return cases;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Controls : public CameraFixture, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(Controls, WrittenSeenAndReadBack) {
    const ControlCase& c = GetParam();
    HXDevice& d = open();
    c.write(d);
    // The stored bytes are compared before the getter runs, so a failure shows which of the two
    // directions is wrong.
    EXPECT_EQ(rawRead(d, c.control, static_cast<uint32_t>(c.expected.size())), c.expected);
    c.readBack(d);
}

TEST_P(Controls, RefusalsCarryTheirTexts) {
    const ControlCase& c = GetParam();
    HXDevice& d = open();
    ASSERT_TRUE(d.setControlRetry(1, 0));
    // The refusal has to outlast one transfer, as the write and the read back below both rely on
    // it.
    camera->failControl(c.control, 1000, E_FAIL);
    expectThrow<std::runtime_error>([&] { c.write(d); }, c.writeFailure);
    expectThrow<std::runtime_error>([&] { c.readBack(d); }, c.readFailure);
}

// ValuesIn copies the cases, so the temporary vector may go. The names become part of the test
// names and must be unique there.
INSTANTIATE_TEST_SUITE_P(HXDevice, Controls, ::testing::ValuesIn(controlCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class DeviceControls : public CameraFixture {};

TEST_F(DeviceControls, HousekeepingReadsAndTheirRefusals) {
    HXDevice& d = open();
    camera->setTemperature(41, 55);
    int8_t t[4] = {};
    ASSERT_TRUE(d.readTemperature(t[0], t[1], t[2], t[3]));
    EXPECT_EQ(t[0], 41);
    EXPECT_EQ(t[3], 55);
    EXPECT_TRUE(d.resetTemperatureMinMax());
    // Starts at 1 so that the zero found in the low bits must come from the call. The higher bits
    // are not checked.
    uint32_t status = 1;
    EXPECT_TRUE(d.GetStatus(status));
    EXPECT_EQ(status & 7u, 0u);
    uint8_t bits = 0;
    EXPECT_TRUE(d.SetStreamIntent(3));
    EXPECT_TRUE(d.GetStreamIntent(bits));
    EXPECT_EQ(bits, 3);

    ASSERT_TRUE(d.setControlRetry(1, 0));
    // Control 0 acts as a wildcard here: this one setting makes all the different reads and writes
    // below fail.
    camera->failControl(0, 1000, E_FAIL);
    expectThrow<std::runtime_error>([&] { d.readTemperature(t[0], t[1], t[2], t[3]); },
                                    "XURead failed HXDevice::readTemperature");
    expectThrow<std::runtime_error>([&] { d.resetTemperatureMinMax(); },
                                    "XUWrite failed HXDevice::resetTemperatureMinMax");
    expectThrow<std::runtime_error>([&] { d.GetStatus(status); }, "XURead failed HXDevice::GetStatus");
    uint8_t code = 0;
    expectThrow<std::runtime_error>([&] { d.getLastError(code); }, "XURead failed HXDevice::getLastError");
    expectThrow<std::runtime_error>([&] { d.SetStreamIntent(1); },
                                    "XUWrite failed in HXDevice::SetStreamIntent");
    expectThrow<std::runtime_error>([&] { d.GetStreamIntent(bits); },
                                    "XURead failed in HXDevice::GetStreamIntent");
}

TEST_F(DeviceControls, ResetIsSentAndAFailedResetIsReported) {
    HXDevice& d = open();
    ASSERT_TRUE(d.Reset());
    EXPECT_EQ(camera->restarts(), 1);
    // The transport let go of the camera's controls with the reset: a second one cannot be sent.
    expectThrow<std::runtime_error>([&] { d.Reset(); }, "XUWrite failed in HXDevice::Reset");
}

TEST_F(DeviceControls, LastErrorDecidesTheDisparitySetters) {
    HXDevice& d = open();
    // The write itself goes through, but leaves error code 5 behind. The setter reads the last
    // error afterwards and turns 5 into the range text.
    camera->setLastErrorOnWrite(6, 5, 1);
    expectThrow<std::runtime_error>([&] { d.setDisparityOutputMode(true, 1e9); },
                                    "Disparity to set is out of range.");
    // The same setter with an ordinary value: code 1 selects the streaming text, so it is the code
    // and not the value that decides.
    camera->setLastErrorOnWrite(6, 1, 1);
    expectThrow<std::runtime_error>([&] { d.setDisparityOutputMode(true, 8.0); },
                                    "Disparity cannot be changed wile camera is streaming.");
    // One above the maximum of 512. No error code is planted here; the simulated camera raises it
    // by itself.
    expectThrow<std::runtime_error>(
        [&] { d.setDisParityShift(513); },
        "Disparity shift to set is out of range. The min is 0 and the max is 512.");
    // A last error that cannot be read lets the setter succeed.
    ASSERT_TRUE(d.setControlRetry(1, 0));
    // Control 12 is where the last error is read. With it refusing, the shift of 513 that was
    // rejected above is reported as success.
    camera->failControl(12, 1000, E_FAIL);
    EXPECT_TRUE(d.setDisParityShift(513));
}

TEST_F(DeviceControls, EmitterFollowsTheDepthStreamUntilChosen) {
    HXDevice& d = open();
    // Starts as true so that the false below must come from the getter. The start values further
    // on are leftovers of the previous read.
    bool on = true;
    ASSERT_TRUE(d.getEmitterControl(on));
    EXPECT_FALSE(on);
    d.enableZ(true);
    ASSERT_TRUE(d.getEmitterControl(on));
    EXPECT_TRUE(on);
    // An explicit choice wins over the automatic one: depth is still enabled, yet the emitter goes
    // off and stays off.
    d.setEmitterControl(false);
    ASSERT_TRUE(d.getEmitterControl(on));
    EXPECT_FALSE(on);
}

TEST_F(DeviceControls, CompanionConstantsAndCameraRegisters) {
    HXDevice& d = open();
    ASSERT_TRUE(d.setQARLIMConstant(77, 0xABCD1234));
    // Looks into the simulated camera directly, so the write is proved before the read through the
    // device is tried.
    EXPECT_EQ(camera->companionConstant(77), 0xABCD1234u);
    uint32_t v = 0;
    ASSERT_TRUE(d.getQARLIMConstant(77, v));
    EXPECT_EQ(v, 0xABCD1234u);
    ASSERT_TRUE(d.WriteRegister(0x100148, 0x55));
    EXPECT_EQ(camera->cameraRegister(0x100148), 0x55u);
    ASSERT_TRUE(d.ReadRegister(0x100148, v));
    EXPECT_EQ(v, 0x55u);
    // Each setting arms one failure for one command number, so it is repeated before each call: 65
    // writes a constant, 66 reads one and 18 writes a camera register.
    camera->failCommand(65, 1);
    expectThrow<std::runtime_error>([&] { d.setQARLIMConstant(1, 2); },
                                    "SendCommand failed in HXDevice::setQARLIMConstant");
    camera->failCommand(66, 1);
    expectThrow<std::runtime_error>([&] { d.getQARLIMConstant(1, v); },
                                    "SendCommand failed in HXDevice::getQARLIMConstant");
    camera->failCommand(18, 1);
    expectThrow<std::runtime_error>([&] { d.WriteRegister(1, 2); },
                                    "SendCommand failed in HXDevice::WriteRegister");
}

TEST_F(DeviceControls, ImagerRegistersByTarget) {
    HXDevice& d = open();
    // One call for all sensors must reach several imagers, which the camera knows by the target
    // numbers 5, 4 and 17.
    ASSERT_TRUE(d.writeImagerReg(HXDevice::kSensorAll, 0x3012, 0x5A));
    for (uint32_t target : {5u, 4u, 17u}) EXPECT_EQ(camera->imagerRegister(target, 0x3012), 0x5Au) << target;
    uint8_t b = 0;
    ASSERT_TRUE(d.readImagerReg(HXDevice::kSensorRight, 0x3012, b));
    EXPECT_EQ(b, 0x5A);
    // The Two methods carry 16 bits and the Three methods 32, each checked with a value that needs
    // the full width. The third sensor answers to target 33 in the camera.
    ASSERT_TRUE(d.writeImagerRegTwo(HXDevice::kSensorThird, 0x20, 0xBEEF));
    EXPECT_EQ(camera->imagerRegister(33, 0x20), 0xBEEFu);
    uint16_t w = 0;
    ASSERT_TRUE(d.readImagerRegTwo(HXDevice::kSensorThird, 0x20, w));
    EXPECT_EQ(w, 0xBEEF);
    ASSERT_TRUE(d.writeImagerRegThree(HXDevice::kSensorThird, 0x24, 0x12345678));
    uint32_t l = 0;
    ASSERT_TRUE(d.readImagerRegThree(HXDevice::kSensorThird, 0x24, l));
    EXPECT_EQ(l, 0x12345678u);

    // One imager that does not answer: several targets report false, a single one throws.
    camera->nackImagers(1);
    EXPECT_FALSE(d.writeImagerReg(HXDevice::kSensorAll, 0x3012, 1));
    // Armed again because the previous call used up the single missing answer.
    camera->nackImagers(1);
    expectThrow<std::runtime_error>([&] { d.writeImagerReg(HXDevice::kSensorLeft, 0x3012, 1); },
                                    "SendCommand failed HXDevice::writeImagerReg One");
    camera->nackImagers(1);
    expectThrow<std::runtime_error>([&] { d.readImagerReg(HXDevice::kSensorThird, 0x3012, b); },
                                    "SendCommand failed HXDevice::readImagerReg One");

    // A target that the method does not accept is an invalid_argument, while an imager that fails
    // to answer is a runtime_error, so callers can tell a wrong argument from a transfer that went
    // wrong.
    expectThrow<std::invalid_argument>([&] { d.writeImagerReg(4, 1, 1); },
                                       "Bad sensor targeted in HXDevice::writeImagerReg One");
    expectThrow<std::invalid_argument>([&] { d.readImagerReg(3, 1, b); },
                                       "Bad sensor targeted in HXDevice::readImagerReg One");
    // The expected text names the width after the method, as in writeImagerReg Two, and not by the
    // method's own name.
    expectThrow<std::invalid_argument>([&] { d.writeImagerRegTwo(3, 1, 1); },
                                       "Bad sensor targeted in HXDevice::writeImagerReg Two");
    expectThrow<std::invalid_argument>([&] { d.readImagerRegThree(1, 1, l); },
                                       "Bad sensor targeted in HXDevice::readImagerReg Three");
}

TEST_F(DeviceControls, BeforeCaptureControlsRefuseWhileCapturingAndSendNothing) {
    HXDevice& d = open();
    // Sets a known value before capture starts, so that the read after the refusal can show that 5
    // never reached the camera.
    ASSERT_TRUE(d.setZUnits(100));
    d.enableZ(true);
    d.enableLR(true);
    ASSERT_TRUE(d.startCapture());
    expectThrow<std::logic_error>([&] { d.setZUnits(5); },
                                  "HXDevice::setZUnits can only be used before capture started");
    // Reads past the getter, which is itself refused while capturing.
    EXPECT_EQ(rawRead(d, 4, 4), bytesOf(uint32_t{100}));
    uint16_t a, b;
    expectThrow<std::logic_error>([&] { d.getMinMaxZ(a, b); },
                                  "HXDevice::getMinMaxZ can only be used before capture started");
    // The text equals the one produced from error code 1, but the type is logic_error: here the
    // device refuses on its own, before it sends anything.
    expectThrow<std::logic_error>([&] { d.setDisparityOutputMode(true, 1.0); },
                                  "Disparity cannot be changed wile camera is streaming.");
    expectThrow<std::logic_error>([&] { d.SetStreamIntent(1); },
                                  "SetStreamIntent can only be called before stream started.");
    expectThrow<std::logic_error>([&] { d.enableZ(false); },
                                  "HXDevice::enableZ can only be used before capture started");
    // Both enabled streams are still set, so the refused enableZ(false) changed nothing.
    EXPECT_EQ(d.getStreamBits(), 3);
    // The host left its marker in the companion constant when it initialised the camera.
    EXPECT_EQ(camera->companionConstant(161), HXDevice::kHostMarker);
    EXPECT_TRUE(d.stopCapture());
}

}  // namespace
}  // namespace hxdevicetest
