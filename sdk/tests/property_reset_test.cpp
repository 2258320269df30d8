// The property reset base of capture devices: recording, the restore in property order, the reset
// lists by model and stream, and the property names.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTPropertyReset.h"

namespace {

using Device = KZTCapture::Device;
using Property = Device::Property;

// Every property known, default 1, current 1; records the sets made through its slots.
class FakeDevice final : public PropertyResetImpl<KZTBaseImpl<KZTCapture::Device>> {
public:
    FakeDevice(KZTCapture::DeviceModel model, KZTCapture::StreamType streams) : m_model(model), m_streams(streams) {}

    // Fills in the model and the streams and then returns an error, so the expected reset lists
    // below hold only if the reset goes by the filled record and not by the status.
    kztStatus QueryDeviceInfo(KZTCapture::DeviceInfo* info) override {
        info->deviceModel = m_model;
        info->streamTypes = m_streams;
        return KZT_STATUS_DEVICE_BUSY;  // ignored
    }
    KZTProjection* CreateProjection() override { return nullptr; }
    int32_t QueryStreamProfileSetCount(KZTCapture::StreamType) override { return 0; }
    kztStatus QueryStreamProfileSet(KZTCapture::StreamType, int32_t, StreamProfileSet*) override { return 0; }
    int32_t IsStreamProfileSetValid(StreamProfileSet*) override { return 0; }
    kztStatus SetStreamProfileSet(StreamProfileSet*) override { return 0; }
    kztStatus ReadStreamsAsync(KZTCapture::StreamType, KZTCapture::Sample*, KZTSyncPoint**) override { return 0; }
    // A failing property returns before value is written, so the caller keeps what it put there.
    // Otherwise the answer comes from current, or is 1 when nothing was stored, which equals the
    // default.
    kztStatus QueryProperty(Property property, float* value) override {
        if (failingQuery.count(property)) return KZT_STATUS_DEVICE_FAILED;
        *value = current.count(property) ? current[property] : 1.0f;
        return 0;
    }
    // Stores the mode for later queries. With recording on, it calls back into the base while a
    // restore may still be replaying.
    kztStatus SetPropertyAuto(Property property, int32_t mode) override {
        calls.push_back("auto " + std::to_string(property) + "=" + std::to_string(mode));
        automatic[property] = mode;
        if (recording) RecordPropertyAuto(property, mode);
        return KZT_STATUS_DEVICE_FAILED;  // ignored
    }
    kztStatus SetProperty(Property property, float value) override {
        // The cast drops any fraction, so 1.0f is logged as "=1"; the expected texts rely on whole
        // values.
        calls.push_back("set " + std::to_string(property) + "=" + std::to_string(static_cast<int>(value)));
        current[property] = value;
        if (recording) RecordPropertyValue(property, value);
        return 0;
    }
    kztStatus QueryPropertyInfo(Property property, PropertyInfo* info) override {
        if (unknown.count(property)) return KZT_STATUS_PARAM_UNSUPPORTED;
        // The reset hands over a zero-filled record.
        for (size_t i = 0; i < sizeof info->reserved; ++i) EXPECT_EQ(info->reserved[i], 0);
        info->defaultValue = 1.0f;
        info->automatic = hasAuto.count(property) ? 1 : 0;
        return 0;
    }
    kztStatus QueryPropertyAuto(Property property, int32_t* mode) override {
        *mode = automatic.count(property) ? automatic[property] : 0;
        return 0;
    }

    // Value and mode calls share one list, so a test can check their order against each other.
    std::vector<std::string> calls;
    std::map<Property, float> current;
    std::map<Property, int32_t> automatic;
    // In turn: ids whose info query fails, ids whose value query fails, and ids reported as having
    // an automatic mode.
    std::set<Property> unknown, failingQuery, hasAuto;
    bool recording = false;

private:
    const KZTCapture::DeviceModel m_model;
    const KZTCapture::StreamType m_streams;
};

// Sets every property of the lists to 5, so that a reset has something to set back.
void disturb(FakeDevice& d) {
    // Writes current directly, so calls stays empty until the reset runs. An id of the expected
    // lists missing here would read as 1, match the default and bring no set.
    for (Property p = 1; p <= 11; ++p) d.current[p] = 5;
    for (Property p : {202, 0x10000, 0x10001, 0x10003, 0x10004}) d.current[p] = 5;
    for (Property p : {0x20000, 0x20001, 0x20003, 0x20004, 0x20006, 0x20007, 0x2000A, 0x2000B}) d.current[p] = 5;
}

std::vector<std::string> sets(const std::vector<Property>& list) {
    std::vector<std::string> out;
    for (Property p : list) out.push_back("set " + std::to_string(p) + "=1");
    return out;
}

TEST(SdkPropertyReset, ResetsTheListsOfTheModelAndStreams) {
    const std::vector<Property> colour = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const std::vector<Property> zelta = {202, 0x10000, 0x10001, 0x10003, 0x10004};
    const std::vector<Property> hx = {0x20000, 0x20001, 0x20003, 0x20004, 0x20006, 0x20007, 0x2000A, 0x2000B};
    // Takes the first list by value, so colour stays unchanged for the later cases.
    auto join = [](std::vector<Property> a, const std::vector<Property>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // deviceStreams is what QueryDeviceInfo reports; argument is what ResetProperties is given.
    struct Case {
        const char* name;
        KZTCapture::DeviceModel model;
        KZTCapture::StreamType deviceStreams;
        KZTCapture::StreamType argument;
        std::vector<Property> reset;
    };
    // Stream bits here: 1 colour, 2 depth, 4 infrared, 24 left and right together. Argument 0
    // falls back to the device's streams; a nonzero one wins, so an M530 reporting 1 but asked for
    // 2 resets the zelta list and no colour. The colour list is the same across these models,
    // while the depth list depends on the model, and model 0 has none.
    const std::vector<Case> cases = {
        {"M710 colour and depth, the device's streams", KZTCapture::DEVICE_MODEL_M710, 3, 0, join(colour, hx)},
        {"M530 colour", KZTCapture::DEVICE_MODEL_M530, 3, 1, colour},
        {"model 0 depth", 0, 3, 2, {}},
        {"M530 depth", KZTCapture::DEVICE_MODEL_M530, 1, 2, zelta},
        {"MX820 infrared", KZTCapture::DEVICE_MODEL_MX820, 0, 4, zelta},
        {"enhanced M710 depth and colour", KZTCapture::DEVICE_MODEL_M710_ENHANCED, 1, 3, join(colour, hx)},
        {"left and right alone", KZTCapture::DEVICE_MODEL_M710, 3, 24, {}},
        {"model 0, the device's streams", 0, 1, 0, colour},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdktest::RecordingLogger logger;
        FakeDevice d(c.model, c.deviceStreams);
        disturb(d);
        d.ResetProperties(c.argument);
        // The order counts too: streams 3 on an M710 must give the colour list first, then hx.
        EXPECT_EQ(d.calls, sets(c.reset));
        EXPECT_EQ(logger.Messages(tqsdk::LOG_INFO), (std::vector<std::string>{"ResetProperties", "ResetProperties - end"}));
        EXPECT_EQ(logger.Messages(tqsdk::LOG_VERBOSE).size(), c.reset.size());
    }
}

TEST(SdkPropertyReset, ResetsOnlyWhatDiffersAndTurnsAutomaticModesOn) {
    sdktest::RecordingLogger logger;
    FakeDevice d(KZTCapture::DEVICE_MODEL_M710, 1);
    d.current[2] = 1;            // already the default: not set, still logged
    d.current[3] = NAN;          // a NaN differs from everything
    d.failingQuery.insert(4);    // unreadable: set to the default, logged with 0
    d.unknown.insert(5);         // no information: skipped
    d.hasAuto = {6, 7};
    d.automatic[6] = 0;          // off: switched on
    d.automatic[7] = 1;          // on: left
    const Property list[] = {2, 3, 4, 5, 6, 7};
    d.ResetPropertiesToDefaults(list, 6);
    // Properties 2, 6 and 7 already read 1 and bring no value set; 3 does, because NaN compares
    // unequal to 1. The mode of 6 goes from 0 to 1, while 7 is already on.
    EXPECT_EQ(d.calls, (std::vector<std::string>{"set 3=1", "auto 6=1"}));
    const auto verbose = logger.Messages(tqsdk::LOG_VERBOSE);
    // Six ids give five messages: 5 has none because its info query fails, and switching on the
    // mode of 6 adds none. Index 3 therefore belongs to property 6.
    ASSERT_EQ(verbose.size(), 5u);
    EXPECT_EQ(verbose[0], "Set PROPERTY_COLOR_BRIGHTNESS: 1.000000 -> 1.000000\n");
    EXPECT_EQ(verbose[1], "Set PROPERTY_COLOR_CONTRAST: nan -> 1.000000\n");
    EXPECT_EQ(verbose[2], "Set PROPERTY_COLOR_SATURATION: 0.000000 -> 1.000000\n");
    EXPECT_EQ(verbose[3], "Set PROPERTY_COLOR_GAMMA: 1.000000 -> 1.000000\n");
    // A null list must be harmless even with a nonzero count: the two earlier calls remain the
    // whole log.
    d.ResetPropertiesToDefaults(nullptr, 3);
    EXPECT_EQ(d.calls.size(), 2u);
}

TEST(SdkPropertyReset, RestoreReplaysValuesThenModesInPropertyOrder) {
    sdktest::RecordingLogger logger;
    FakeDevice d(KZTCapture::DEVICE_MODEL_M710, 3);
    // With nothing recorded, a restore makes no calls and logs just its start and end messages.
    d.RestorePropertiesUponFocus();
    EXPECT_TRUE(d.calls.empty());
    EXPECT_EQ(logger.Messages(tqsdk::LOG_INFO),
              (std::vector<std::string>{"RestorePropertiesUponFocus", "RestorePropertiesUponFocus - end"}));
    EXPECT_EQ(logger.Records().size(), 2u);

    // Values and modes are recorded mixed and out of order. Property 10 comes twice, so 60
    // replaces 40 and is replayed once. A mode of 0 is kept and replayed like any other.
    d.RecordPropertyValue(10, 40);
    d.RecordPropertyAuto(7, 1);
    d.RecordPropertyValue(2, 5);
    d.RecordPropertyValue(10, 60);
    d.RecordPropertyAuto(1, 0);
    // A recording device records the replayed sets again without deadlocking on its mutex.
    d.recording = true;
    d.RestorePropertiesUponFocus();
    EXPECT_EQ(d.calls, (std::vector<std::string>{"set 2=5", "set 10=60", "auto 1=0", "auto 7=1"}));
    // The second restore must match the first: replaying does not use up the record, and recording
    // the same values again adds no duplicates.
    d.calls.clear();
    d.RestorePropertiesUponFocus();
    EXPECT_EQ(d.calls, (std::vector<std::string>{"set 2=5", "set 10=60", "auto 1=0", "auto 7=1"}));
}

TEST(SdkPropertyReset, PropertyNames) {
    // Ids in the gaps between known ones, as well as 0 and negative ids, get the fallback text.
    // Being in a reset list does not imply a name: 0x20001 is in hx above and has none.
    const std::vector<std::pair<int32_t, std::string>> names = {
        {1, "PROPERTY_COLOR_EXPOSURE"},
        {10, "PROPERTY_COLOR_GAIN"},
        {12, "PROPERTY_COLOR_FOCAL_LENGTH_MM"},
        {201, "PROPERTY_DEPTH_LOW_CONFIDENCE_VALUE"},
        {203, "Unknown device property"},
        {304, "PROPERTY_DEVICE_MIRROR"},
        {2008, "PROPERTY_DEPTH_PRINCIPAL_POINT"},
        {3003, "PROPERTY_PROJECTION_SERIALIZABLE"},
        {0x10004, "PROPERTY_ZELTA_MOTION_RANGE_TRADE_OFF"},
        {0x10002, "Unknown device property"},
        {0x20001, "Unknown device property"},
        {0, "Unknown device property"},
        {-1, "Unknown device property"},
    };
    // The expected side is a std::string, so the text is compared and not a pointer; id is printed
    // when a pair fails.
    for (const auto& [id, name] : names) EXPECT_EQ(DevicePropertyName(id), name) << id;
}

}  // namespace
