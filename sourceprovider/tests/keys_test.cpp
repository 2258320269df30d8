// The SDK device property table: its groups, the lookups both ways, the point and read-only ids,
// the prefix and read-only key tests and the group filter per stream type and model.

#include <gtest/gtest.h>

#include <set>

#include "platform/winrt_perception.h"
#include "sourceprovider/PropertyKeys.h"
#include "sourceprovider/ProviderUtils.h"

using namespace TavrixCam;

namespace {

// The position of a group is part of the contract: other tests here address groups by index, and
// the lookup from id to key depends on which group comes first. The masks are sums of stream bits,
// for example 6 = 2 + 4 and 0x1A = 2 + 8 + 16.
TEST(PropertyKeyTable, SixGroupsInTheirOrder) {
    struct Row {
        int32_t mask, model;
        size_t entries;
        std::u16string_view first;
    } rows[] = {
        {1, 0, 15, u"Quorin.Tavrix.ColorExposure"},          {2, 0, 8, u"Quorin.Tavrix.DepthLowConfidenceValue"},
        {6, 0x20000E, 4, u"Quorin.Tavrix.M530.LaserPower"},  {0x1A, 0x20000F, 21, u"Quorin.Tavrix.M710.Crop"},
        {6, 0x200010, 5, u"Quorin.Tavrix.MX820.LaserPower"}, {0, 0, 1, u"Quorin.Tavrix.SerializedProjection"},
    };
    // An assertion rather than an expectation, because the loop uses the table's size to index
    // rows.
    ASSERT_EQ(DevicePropertyKeyTable.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const PropertyKeyGroup& group = DevicePropertyKeyTable[i];
        EXPECT_EQ(group.streamMask, rows[i].mask) << i;
        EXPECT_EQ(group.model, rows[i].model) << i;
        // Must stop the test on a mismatch, as entries[0] is read next.
        ASSERT_EQ(group.entries.size(), rows[i].entries) << i;
        EXPECT_EQ(group.entries[0].key, rows[i].first) << i;
        for (const PropertyKeyEntry& entry : group.entries) EXPECT_TRUE(IsTqsdkProperty(entry.key));
    }
    // The M710 group skips two ids.
    std::set<int32_t> m710;
    // Index 3 is the fourth group, the one for model 0x20000F. The numbers 131072 to 131094 are
    // 23; without the two skipped ones 21 remain, which is the entry count above.
    for (const PropertyKeyEntry& entry : DevicePropertyKeyTable[3].entries) m710.insert(entry.id);
    EXPECT_EQ(m710.count(131074), 0u);
    EXPECT_EQ(m710.count(131079), 0u);
    // The set is sorted, so its last element is the largest id.
    EXPECT_EQ(*m710.rbegin(), 131094);
}

// Keys have to match exactly: different case, a trailing space or an added suffix gives
// kNoPropertyId. Ids are not unique across models, so the closing loop goes from id to key to id.
// Going from key to key would fail for the MX820 laser power, whose id 65536 leads back to the
// M530 key.
TEST(PropertyKeyTable, KeyToIdAndBack) {
    struct Row {
        std::u16string_view key;
        int32_t id;
    } rows[] = {
        {u"Quorin.Tavrix.ColorExposure", 1},
        {u"Quorin.Tavrix.ColorFieldOfView", 1000},
        {u"Quorin.Tavrix.DepthUnit", 204},
        {u"Quorin.Tavrix.M530.LaserPower", 65536},
        {u"Quorin.Tavrix.MX820.LaserPower", 65536},  // the first entry wins the other way
        {u"Quorin.Tavrix.MX820.ColorExposurePriority", 196608},
        {u"Quorin.Tavrix.M710.Emitter", 131073},
        {u"Quorin.Tavrix.M710.LeftRightThreshold", 131094},
        {u"Quorin.Tavrix.SerializedProjection", 3003},
        {u"Quorin.Tavrix.colorexposure", kNoPropertyId},
        {u"Quorin.Tavrix.ColorExposure ", kNoPropertyId},
        {u"Quorin.Tavrix.ColorExposure.Auto", kNoPropertyId},
        {u"Quorin.Tavrix.DeviceInfo", kNoPropertyId},
        {u"", kNoPropertyId},
    };
    for (const Row& row : rows) EXPECT_EQ(PropertyKeyToId(row.key), row.id) << std::string(row.key.begin(), row.key.end());

    EXPECT_EQ(PropertyIdToKey(65536), u"Quorin.Tavrix.M530.LaserPower");
    // A point property takes up two ids, its own and the next one, and both lead to the same key.
    // Here 2009 belongs to point id 2008, and below 1001 belongs to 1000.
    EXPECT_EQ(PropertyIdToKey(2009), u"Quorin.Tavrix.DepthPrincipalPoint");
    EXPECT_EQ(PropertyIdToKey(1001), u"Quorin.Tavrix.ColorFieldOfView");
    EXPECT_EQ(PropertyIdToKey(3003), u"Quorin.Tavrix.SerializedProjection");
    EXPECT_EQ(PropertyIdToKey(42), std::nullopt);
    EXPECT_EQ(PropertyIdToKey(1002), std::nullopt);  // 1001 is no point id
    using Keys = ABI::Windows::Devices::Perception::IKnownPerceptionVideoFrameSourcePropertiesStatics;
    // Not every id leads to a key with the SDK's prefix: 304 gives the name of a Windows property.
    // The expected text is read from the runtime class rather than written out.
    EXPECT_EQ(PropertyIdToKey(304),
              KnownText<Keys>(u"Windows.Devices.Perception.KnownPerceptionVideoFrameSourceProperties", &Keys::get_IsMirrored).Text());
    // Every entry's key names its own id.
    for (const PropertyKeyGroup& group : DevicePropertyKeyTable)
        for (const PropertyKeyEntry& entry : group.entries) EXPECT_EQ(PropertyKeyToId(*PropertyIdToKey(entry.id)), entry.id);
}

// Tries each id from 0 to 262143, which lies above the largest id named in these tests, 196608.
// The sets are therefore complete: an id wrongly added to either test fails just as a missing one
// does.
TEST(PropertyKeyTable, PointAndReadOnlyIds) {
    std::set<int32_t> points, readOnly;
    for (int32_t id = 0; id < 0x40000; ++id) {
        if (IsPointPropertyId(id)) points.insert(id);
        if (IsReadOnlyPropertyId(id)) readOnly.insert(id);
    }
    EXPECT_EQ(points, (std::set<int32_t>{1000, 1006, 1008, 2000, 2002, 2006, 2008}));
    // All seven point ids are read-only as well; the other eight are single values.
    EXPECT_EQ(readOnly, (std::set<int32_t>{12, 201, 204, 205, 1000, 1006, 1008, 2000, 2002, 2006, 2008, 3003, 131080, 131081,
                                           131084}));
}

// The two tests are independent of each other. The prefix test is case-sensitive, needs the final
// dot and accepts the bare prefix. The read-only test accepts any key ending in ".Info", even
// without the prefix, as well as certain named keys. An unknown key such as
// "Quorin.Tavrix.Unknown" therefore counts as writable.
TEST(PropertyKeyTable, PrefixAndReadOnlyKeyTests) {
    struct Row {
        std::u16string_view key;
        bool tqsdk, readOnly;
    } rows[] = {
        {u"Quorin.Tavrix.ColorExposure", true, false},
        {u"Quorin.Tavrix.ColorExposure.Info", true, true},
        {u"Quorin.Tavrix.Anything.Info", true, true},
        {u".Info", false, true},
        {u"Quorin.Tavrix.DeviceInfo", true, true},
        {u"Quorin.Tavrix.DepthUnit", true, true},
        {u"Quorin.Tavrix.M710.ZToDisparityConstant", true, true},
        {u"Quorin.Tavrix.M710.RobinsMunroeMinusIncrement", true, false},
        {u"Quorin.Tavrix.SerializedProjection", true, true},
        {u"Quorin.Tavrix.Unknown", true, false},
        {u"Quorin.Tavrix.", true, false},
        {u"Quorin.Tavrix", false, false},
        {u"quorin.tavrix.ColorExposure", false, false},
        {u"Info", false, false},
    };
    for (const Row& row : rows) {
        const std::string text(row.key.begin(), row.key.end());
        EXPECT_EQ(IsTqsdkProperty(row.key), row.tqsdk) << text;
        EXPECT_EQ(IsTQSDKReadOnlyProperty(row.key), row.readOnly) << text;
    }
}

TEST(PropertyKeyTable, GroupFilterPerStreamTypeAndModel) {
    // Collects the groups that apply, numbered from 1, so group 4 is table index 3.
    auto applying = [](int32_t streams, int32_t model) {
        std::vector<size_t> groups;
        for (size_t i = 0; i < DevicePropertyKeyTable.size(); ++i)
            if (DevicePropertyKeyTable[i].AppliesTo(streams, model)) groups.push_back(i + 1);
        return groups;
    };
    using V = std::vector<size_t>;
    // Group 4 is for this model but its mask 0x1A lacks bit 1, so it drops out. Group 6 has mask 0
    // and model 0 and so appears in every result.
    EXPECT_EQ(applying(1, 0x20000F), (V{1, 6}));
    EXPECT_EQ(applying(2, 0x20000F), (V{2, 4, 6}));
    EXPECT_EQ(applying(2, 0x20000E), (V{2, 3, 6}));
    EXPECT_EQ(applying(2, 0x200010), (V{2, 5, 6}));
    // Model 0x20001F has no group of its own and does not get the one of 0x20000F, although their
    // names are alike; only the groups without a model remain.
    EXPECT_EQ(applying(2, 0x20001F), (V{2, 6}));
    // Bit 8 is found only in the mask of group 4.
    EXPECT_EQ(applying(8, 0x20000F), (V{4, 6}));
    EXPECT_EQ(applying(4, 0x20000E), (V{3, 6}));
    EXPECT_EQ(applying(0, 0x20000F), (V{1, 2, 4, 6}));  // stream type 0: every group of the model
}

// The names are turned into views so that their text is compared, not their addresses. A number
// outside the known ones gives "Unknown", even 0x200011, right after a known model.
TEST(PropertyKeyTable, ModelNames) {
    EXPECT_EQ(std::u16string_view(DeviceModelName(0)), u"Generic");
    EXPECT_EQ(std::u16string_view(DeviceModelName(0x20000E)), u"M530");
    EXPECT_EQ(std::u16string_view(DeviceModelName(0x20000F)), u"M710");
    EXPECT_EQ(std::u16string_view(DeviceModelName(0x200010)), u"MX820");
    EXPECT_EQ(std::u16string_view(DeviceModelName(0x20001F)), u"M710 Enhanced");
    EXPECT_EQ(std::u16string_view(DeviceModelName(0x200011)), u"Unknown");
}

}  // namespace
