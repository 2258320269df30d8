// The extension-unit controls as the host reads and writes them: sizes, power-on values, the
// last-error codes, firmware-dependent sizes and malformed requests.

#include <gtest/gtest.h>

#include <cstring>

#include "Host.h"

namespace simcam::test {
namespace {

// Takes ints so that negative temperatures can be listed; -5 becomes the byte 0xFB.
std::vector<uint8_t> bytesOf(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(uint8_t(b));
    return out;
}

std::vector<uint8_t> disparity(uint32_t enabled, double multiplier) {
    // One word of flag and eight bytes of double make 12 bytes; the two zero words only reserve
    // the room. The double starts at offset 4, which is not aligned for it, hence the memcpy.
    auto out = le32({enabled, 0, 0});
    std::memcpy(out.data() + 4, &multiplier, 8);
    return out;
}

// Used by two tables. In the first, value is what the control must return; in the second, it is
// what gets written and read back. In both its size sets the length of the transfer, so a value of
// the wrong length fails the test.
struct ReadCase {
    uint32_t selector;
    std::vector<uint8_t> value;  // power-on value, size = the control's size
};

class ControlsTest : public ::testing::Test {
protected:
    // Also called by hand inside a loop, so every member is assigned anew and nothing is carried
    // over.
    void SetUp() override {
        clock = std::make_shared<platform::FakeClock>();
        CameraConfig config;
        config.clock = clock;
        camera = Camera::create(config);
        xu = openExtensionUnit(*camera);
        ASSERT_TRUE(xu);
    }
    // Call it straight after the transfer in question: reads can set the code too, as an exposure
    // read does while auto exposure is on.
    uint8_t lastError() {
        auto r = xuRead(xu.p, kLastError, 1);
        EXPECT_EQ(r.hr, S_OK);
        return r.bytes[0];
    }
    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<Camera> camera;
    Ptr<IKsControl> xu;
};

TEST_F(ControlsTest, EveryControlAnswersItsSizeWithItsPowerOnValue) {
    // The depth range is two little-endian 16-bit numbers, lower limit first, so its bytes 0, 0,
    // 0xFF, 0xFF mean 0 to 65535.
    const ReadCase cases[] = {
        {kStreamIntent, {0}},
        {kDepthUnits, le32({1000})},
        {kDepthRange, bytesOf({0, 0, 0xFF, 0xFF})},
        {kDisparityOutput, disparity(0, 32.0)},
        {kLRRectification, {1}},
        {kEmitter, {0}},
        {kTemperatures, bytesOf({38, 35, 41, 40})},
        {kDepthControl, le32({5, 192, 1, 1, 1600, 3, 512, 5, 2, 0})},
        {kLastError, {0}},
        {kThirdEmbeddedCounts, {0}},
        {kLRExposure, le32({30, 166})},
        {kLRAutoExposureParams, std::vector<uint8_t>(28, 0)},
        {kLRGain, le32({30, 200})},
        {kLRAutoExposure, {1}},
        {kDisparityShift, le32({0})},
        {kStatus, le32({0})},
        {kLRExposureDiscovery, le32({30, 1, 333, 166, 1})},
        {kLRGainDiscovery, le32({30, 100, 1600, 200, 1})},
        {kRectificationParams, std::vector<uint8_t>(144, 0)},
        {kDisparityRealTime, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        auto r = xuRead(xu.p, c.selector, ULONG(c.value.size()));
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.returned, c.value.size());
        EXPECT_EQ(r.bytes, c.value);
        // One byte more or less is refused and the size is reported.
        auto longer = xuRead(xu.p, c.selector, ULONG(c.value.size() + 1));
        EXPECT_EQ(longer.hr, E_INVALIDARG);
        EXPECT_EQ(longer.returned, c.value.size());
        // For the one-byte controls this is a read of length zero, which must be refused like
        // every other wrong size.
        EXPECT_EQ(xuRead(xu.p, c.selector, ULONG(c.value.size() - 1)).hr, E_INVALIDARG);
    }
}

TEST_F(ControlsTest, WrittenValuesReadBack) {
    // Every value differs from the power-on value, so a write that was accepted but ignored would
    // show. The disparity shift of 512 is the highest one allowed; the table of refusals tries
    // 513.
    const ReadCase cases[] = {
        {kStreamIntent, {5}},
        {kDepthUnits, le32({100})},
        {kDepthRange, bytesOf({0x10, 0, 0x20, 0x03})},
        {kDisparityOutput, disparity(1, 8.0)},
        {kLRRectification, {0}},
        {kDepthControl, le32({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
        {kThirdEmbeddedCounts, {1}},
        {kLRAutoExposureParams, std::vector<uint8_t>(28, 0x01)},
        {kDisparityShift, le32({512})},
        {kRectificationParams, std::vector<uint8_t>(144, 0x5A)},
        {kDisparityRealTime, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        EXPECT_EQ(xuWrite(xu.p, c.selector, c.value), S_OK);
        EXPECT_EQ(lastError(), kErrorNone);
        EXPECT_EQ(xuRead(xu.p, c.selector, ULONG(c.value.size())).bytes, c.value);
    }
}

// The streaming field says whether a stream runs during the write, and code is the last-error
// value expected after it.
struct RefusalCase {
    const char* name;
    uint32_t selector;
    std::vector<uint8_t> value;
    bool streaming;
    uint8_t code;
};

TEST_F(ControlsTest, RefusedWritesSetTheLastErrorAndChangeNothing) {
    // Several rows sit next to an accepted value: the shift of 513 is one above the limit, and the
    // reversed range has 2 as its lower and 1 as its upper end. Intent 8 lies outside the three
    // low bits that the stream mask uses.
    const RefusalCase cases[] = {
        {"intent while streaming", kStreamIntent, {1}, true, kErrorStreaming},
        {"intent bits", kStreamIntent, {8}, false, kErrorOutOfRange},
        {"units zero", kDepthUnits, le32({0}), false, kErrorOutOfRange},
        {"range reversed", kDepthRange, bytesOf({2, 0, 1, 0}), false, kErrorOutOfRange},
        {"disparity while streaming", kDisparityOutput, disparity(1, 8.0), true, kErrorStreaming},
        {"disparity multiplier", kDisparityOutput, disparity(1, 5000.0), false, kErrorOutOfRange},
        {"rectification while streaming", kLRRectification, {0}, true, kErrorStreaming},
        {"embedded counts while streaming", kThirdEmbeddedCounts, {1}, true, kErrorStreaming},
        {"shift above 512", kDisparityShift, le32({513}), false, kErrorOutOfRange},
        {"emitter byte", kEmitter, {2}, false, kErrorOutOfRange},
        {"auto-exposure parameters", kLRAutoExposureParams, std::vector<uint8_t>(28, 0xFF), false, kErrorOutOfRange},
        {"exposure with auto exposure on", kLRExposure, le32({30, 100}), false, kErrorAutoExposureOn},
        {"gain with auto exposure on", kLRGain, le32({30, 300}), false, kErrorAutoExposureOn},
        {"discovery rate", kLRExposureDiscovery, le32({31, 0, 0, 0, 0}), false, kErrorOutOfRange},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh camera for each row, so that neither an error code nor a setting from the row
        // before can decide the result.
        SetUp();
        camera->setStreaming(c.streaming ? 2 : 0);
        auto before = xuRead(xu.p, c.selector, ULONG(c.value.size())).bytes;
        // A refused write still returns S_OK. The refusal is visible only in the last-error
        // control, so a host that checks nothing but the HRESULT misses it.
        EXPECT_EQ(xuWrite(xu.p, c.selector, c.value), S_OK);
        EXPECT_EQ(lastError(), c.code);
        camera->setStreaming(0);
        // Auto exposure is still on for these two rows. That a refused exposure leaves the old one
        // in place is checked in the next test, with auto exposure off.
        if (c.selector != kLRExposure && c.selector != kLRGain) {
            EXPECT_EQ(xuRead(xu.p, c.selector, ULONG(c.value.size())).bytes, before);
        }
    }
}

TEST_F(ControlsTest, ExposureAndGainFollowAutoExposureAndTheirRanges) {
    // Auto exposure on: a read reports 6, so the host switches it off and reads again.
    xuRead(xu.p, kLRExposure, 8);
    EXPECT_EQ(lastError(), kErrorAutoExposureOn);
    // Needed before the exposure and gain writes below, which are refused with
    // kErrorAutoExposureOn otherwise.
    ASSERT_EQ(xuWrite(xu.p, kLRAutoExposure, {0}), S_OK);
    EXPECT_EQ(xuRead(xu.p, kLRExposure, 8).bytes, le32({30, 166}));
    EXPECT_EQ(lastError(), kErrorNone);

    EXPECT_EQ(xuWrite(xu.p, kLRExposure, le32({60, 150})), S_OK);
    EXPECT_EQ(lastError(), kErrorNone);
    // The rate comes back as 60, so a successful write also selects the rate that later reads
    // report.
    EXPECT_EQ(xuRead(xu.p, kLRExposure, 8).bytes, le32({60, 150}));
    // 60 fps leaves at most 166 tenths of a millisecond; 31 fps is not a rate of the module.
    EXPECT_EQ(xuWrite(xu.p, kLRExposure, le32({60, 167})), S_OK);
    EXPECT_EQ(lastError(), kErrorOutOfRange);
    EXPECT_EQ(xuWrite(xu.p, kLRExposure, le32({31, 100})), S_OK);
    EXPECT_EQ(lastError(), kErrorOutOfRange);
    // Both refused writes left the rate as well as the value alone.
    EXPECT_EQ(xuRead(xu.p, kLRExposure, 8).bytes, le32({60, 150}));

    // The discovery control selects the rate that control 14 reports.
    EXPECT_EQ(xuWrite(xu.p, kLRExposureDiscovery, le32({30, 0, 0, 0, 0})), S_OK);
    // The 166 of the 30 fps rate survived the 150 written for 60 fps: exposure is stored per rate.
    EXPECT_EQ(xuRead(xu.p, kLRExposure, 8).bytes, le32({30, 166}));
    // The write supplied only the rate, with zeros after it; the camera fills in the other four
    // words.
    EXPECT_EQ(xuRead(xu.p, kLRExposureDiscovery, 20).bytes, le32({30, 1, 333, 166, 1}));

    EXPECT_EQ(xuWrite(xu.p, kLRGain, le32({30, 199})), S_OK);
    EXPECT_EQ(lastError(), kErrorNone);
    // The gain record starts its range at 100, so 99 is just below it, while the 199 above lies
    // inside.
    EXPECT_EQ(xuWrite(xu.p, kLRGain, le32({30, 99})), S_OK);
    EXPECT_EQ(lastError(), kErrorOutOfRange);
    EXPECT_EQ(xuRead(xu.p, kLRGain, 8).bytes, le32({30, 199}));
}

TEST(ControlsFirmware, OlderFirmwareHasFourByteExposureAndNoDiscovery) {
    struct Case {
        const char* version;
        bool perRate;
    } cases[] = {{"0.0.0.61", false}, {"0.0.0.62", true}, {"1.0.3.0", true}, {"text", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        CameraConfig config;
        config.firmwareVersion = c.version;
        config.clock = std::make_shared<platform::FakeClock>();
        auto camera = Camera::create(config);
        auto xu = openExtensionUnit(*camera);
        ASSERT_TRUE(xu);
        // The newer layout is a rate and a value, 8 bytes; the older one is the value alone, 4
        // bytes.
        EXPECT_EQ(xuRead(xu.p, kLRExposure, c.perRate ? 8 : 4).hr, S_OK);
        // The sizes are swapped on purpose: each firmware must refuse the layout of the other.
        EXPECT_EQ(xuRead(xu.p, kLRGain, c.perRate ? 4 : 8).hr, E_INVALIDARG);
        EXPECT_EQ(xuRead(xu.p, kLRGainDiscovery, 20).hr, c.perRate ? S_OK : kHrUnknownControl);
        if (!c.perRate) {
            // The older firmware is given the same order of steps: auto exposure off first, then
            // the exposure.
            ASSERT_EQ(xuWrite(xu.p, kLRAutoExposure, {0}), S_OK);
            EXPECT_EQ(xuWrite(xu.p, kLRExposure, le32({100})), S_OK);
            EXPECT_EQ(xuRead(xu.p, kLRExposure, 4).bytes, le32({100}));
        }
    }
}

TEST_F(ControlsTest, ReadOnlyWriteOnlyAndUnknownControls) {
    // The two directions are refused differently. Writing a read-only control gives E_INVALIDARG,
    // while reading the write-only reset control gives the same code as a control number that does
    // not exist.
    EXPECT_EQ(xuWrite(xu.p, kLastError, {0}), E_INVALIDARG);
    EXPECT_EQ(xuWrite(xu.p, kStatus, le32({0})), E_INVALIDARG);
    EXPECT_EQ(xuWrite(xu.p, kCameraClock, le32({0, 0})), E_INVALIDARG);
    EXPECT_EQ(xuRead(xu.p, kReset, 1).hr, kHrUnknownControl);
    EXPECT_EQ(xuRead(xu.p, 2, 4).hr, kHrUnknownControl);
    EXPECT_EQ(xuRead(xu.p, 11, 4).hr, kHrUnknownControl);
    EXPECT_EQ(xuRead(xu.p, 26, 4).hr, kHrUnknownControl);
}

TEST_F(ControlsTest, MalformedHeadersAreRefused) {
    uint8_t byte = 0;
    ULONG returned = 0;
    // The header is rebuilt between cases so that one fault is tested at a time. The buffer length
    // of 1 is right for this control throughout and cannot be the cause of a refusal.
    KSP_NODE h = header(kStreamIntent, false);
    // Flipping a single bit is enough to make it a different property set.
    h.Property.Set.Data1 ^= 1;
    EXPECT_EQ(xu->KsProperty(&h.Property, sizeof h, &byte, 1, &returned), kHrUnknownSet);
    h = header(kStreamIntent, false);
    h.NodeId = 2;
    EXPECT_EQ(xu->KsProperty(&h.Property, sizeof h, &byte, 1, &returned), E_INVALIDARG);
    h = header(kStreamIntent, false);
    h.Property.Flags = KSPROPERTY_TYPE_GET;  // not addressed to a node
    EXPECT_EQ(xu->KsProperty(&h.Property, sizeof h, &byte, 1, &returned), E_INVALIDARG);
    // Asking for a read and a write at once is refused, although node and topology flag are now in
    // order.
    h.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
    EXPECT_EQ(xu->KsProperty(&h.Property, sizeof h, &byte, 1, &returned), E_INVALIDARG);
    EXPECT_EQ(xu->KsProperty(nullptr, 0, &byte, 1, &returned), E_INVALIDARG);
}

TEST_F(ControlsTest, EmitterFollowsDepthUntilTheHostChooses) {
    EXPECT_EQ(xuRead(xu.p, kEmitter, 1).bytes[0], 0);
    // The streaming mask is made of bits: 1 is the depth stream, 2 is another stream that does not
    // light the emitter.
    camera->setStreaming(1 | 2);
    EXPECT_EQ(xuRead(xu.p, kEmitter, 1).bytes[0], 1);  // lit with the depth stream
    camera->setStreaming(2);
    EXPECT_EQ(xuRead(xu.p, kEmitter, 1).bytes[0], 0);
    ASSERT_EQ(xuWrite(xu.p, kEmitter, {1}), S_OK);
    // Lit although depth is not running. Bits 1 and 2 follow the value the host wrote, and bit 4
    // is set once the host has chosen.
    EXPECT_EQ(xuRead(xu.p, kEmitter, 1).bytes[0], 1 | 2 | 4);
    ASSERT_EQ(xuWrite(xu.p, kEmitter, {0}), S_OK);
    camera->setStreaming(1);
    // Depth runs again but the emitter stays dark, because the host's 0 now outranks the stream.
    // Bit 4 alone remains to show that a choice was made.
    EXPECT_EQ(xuRead(xu.p, kEmitter, 1).bytes[0], 4);
}

TEST_F(ControlsTest, TemperatureWriteResetsTheExtremes) {
    camera->setTemperature(50, 45);
    // The bytes are the first temperature, its lowest and highest so far, and the second
    // temperature. 50 replaces the power-on highest of 41, and the lowest stays at 35.
    EXPECT_EQ(xuRead(xu.p, kTemperatures, 4).bytes, bytesOf({50, 35, 50, 45}));
    ASSERT_EQ(xuWrite(xu.p, kTemperatures, {0, 0, 0, 0}), S_OK);
    camera->setTemperature(-5, 45);
    // The values are signed bytes, so -5 comes back as 0xFB. It is now both the current and the
    // lowest temperature, and 50 is still the highest.
    EXPECT_EQ(xuRead(xu.p, kTemperatures, 4).bytes, bytesOf({-5, -5, 50, 45}));
}

TEST_F(ControlsTest, CameraClockCountsAt270MHzAndWraps) {
    // The counter is in the second word of the eight bytes; the first word reads 0.
    auto ticks = [&] { return word(xuRead(xu.p, kCameraClock, 8).bytes, 1); };
    EXPECT_EQ(ticks(), 0u);
    EXPECT_EQ(word(xuRead(xu.p, kCameraClock, 8).bytes, 0), 0u);
    clock->advance(std::chrono::milliseconds(1));
    // 270 MHz is 270000 ticks per millisecond.
    EXPECT_EQ(ticks(), 270000u);
    clock->advance(std::chrono::seconds(16));  // 16.001 s = 4320270000 ticks, past 2^32
    // 4320270000 - 4294967296 = 25302704. The control carries 32 bits, while the camera's own
    // count below runs on without wrapping.
    EXPECT_EQ(ticks(), uint32_t(4320270000ull - (1ull << 32)));
    EXPECT_EQ(camera->clockTicks(), 4320270000ull);
}

TEST_F(ControlsTest, StatusWordCarriesRunningStreamsAndFirmwareBits) {
    camera->setStreaming(4 | 1);
    // 4 | 1 = 5: the stream mask appears unchanged in the low bits of the word.
    EXPECT_EQ(word(xuRead(xu.p, kStatus, 4).bytes, 0), 5u);
    CameraConfig config;
    config.clock = clock;
    config.statusFlags = kStatusRecoveryBooted | kStatusSafeFirmware;
    auto other = Camera::create(config);
    auto otherXu = openExtensionUnit(*other);
    // No stream runs on this second camera, so the word must equal the configured flags exactly.
    EXPECT_EQ(word(xuRead(otherXu.p, kStatus, 4).bytes, 0), kStatusRecoveryBooted | kStatusSafeFirmware);
}

TEST_F(ControlsTest, InvalidMainPartitionBootsRecoveryFirmwareAtTheNextPowerOn) {
    auto status = [&](IKsControl* x) { return word(xuRead(x, kStatus, 4).bytes, 0); };
    EXPECT_EQ(status(xu.p) & (kStatusRecoveryBooted | kStatusBit18), 0u);
    // The firmware tool erases the main partition's first sector before rewriting it.
    ASSERT_EQ(word(command(xu.p, block(kCmdFlashErase, kEraseSector4K, 1, kMainPartition, 0)), 0), kReplyDone);
    EXPECT_EQ(status(xu.p) & kStatusRecoveryBooted, 0u);  // still running what it booted
    // Going through a reset makes the camera choose its partition again; the erase alone changed
    // nothing in the running one.
    ASSERT_EQ(xuWrite(xu.p, kReset, {1}), S_OK);
    // Gives the camera time on the fake clock to come back before it is opened again.
    clock->advance(std::chrono::seconds(2));
    // Opened anew after the restart instead of going on with the old control.
    auto again = openExtensionUnit(*camera);
    // The mask holds two bits and the result has one, so this also checks that kStatusBit18 stays
    // clear.
    EXPECT_EQ(status(again.p) & (kStatusRecoveryBooted | kStatusBit18), kStatusRecoveryBooted);
}

}  // namespace
}  // namespace simcam::test

namespace simcam::test {
namespace {

TEST(ControlsClock, WithoutAClockOfItsOwnTheCameraUsesTheInstalledOne) {
    // Must come before Camera::create, because the camera gets no clock in a config here. The
    // fixture above always passes one, so this test does without it.
    platform::FakeClockScope scope;
    auto camera = Camera::create();
    auto xu = openExtensionUnit(*camera);
    scope.advance(std::chrono::milliseconds(2));
    // 2 ms at 270000 ticks per millisecond.
    EXPECT_EQ(word(xuRead(xu.p, kCameraClock, 8).bytes, 1), 540000u);
}

}  // namespace
}  // namespace simcam::test
