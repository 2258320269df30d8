// The SDK device property table and its lookups.

#include "sourceprovider/PropertyKeys.h"

#include <algorithm>
#include <array>

#include "Levels.h"
#include "ProviderKeys.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

namespace {

// Adding an entry to these tables may need a second edit: a read-only property's id also goes into
// kReadOnlyIds, and one that takes up two consecutive numbers goes into kPointIds. Without that,
// the property counts as writable, or its second number is not found.
constexpr PropertyKeyEntry kColour[] = {
    {1, u"Quorin.Tavrix.ColorExposure"},
    {2, u"Quorin.Tavrix.ColorBrightness"},
    {3, u"Quorin.Tavrix.ColorContrast"},
    {4, u"Quorin.Tavrix.ColorSaturation"},
    {5, u"Quorin.Tavrix.ColorHue"},
    {6, u"Quorin.Tavrix.ColorGamma"},
    {7, u"Quorin.Tavrix.ColorWhiteBalance"},
    {8, u"Quorin.Tavrix.ColorSharpness"},
    {9, u"Quorin.Tavrix.ColorBackLightCompensation"},
    {10, u"Quorin.Tavrix.ColorGain"},
    {11, u"Quorin.Tavrix.ColorPowerLineFrequency"},
    {12, u"Quorin.Tavrix.ColorFocalLengthMM"},
    {1000, u"Quorin.Tavrix.ColorFieldOfView"},
    {1006, u"Quorin.Tavrix.ColorFocalLength"},
    {1008, u"Quorin.Tavrix.ColorPrincipalPoint"},
};

constexpr PropertyKeyEntry kDepth[] = {
    {201, u"Quorin.Tavrix.DepthLowConfidenceValue"},
    {202, u"Quorin.Tavrix.DepthConfidenceThreshold"},
    {204, u"Quorin.Tavrix.DepthUnit"},
    {205, u"Quorin.Tavrix.DepthFocalLengthMM"},
    {2000, u"Quorin.Tavrix.DepthFieldOfView"},
    {2002, u"Quorin.Tavrix.DepthSensorRange"},
    {2006, u"Quorin.Tavrix.DepthFocalLength"},
    {2008, u"Quorin.Tavrix.DepthPrincipalPoint"},
};

constexpr PropertyKeyEntry kM530[] = {
    {0x10000, u"Quorin.Tavrix.M530.LaserPower"},
    {0x10001, u"Quorin.Tavrix.M530.Accuracy"},
    {0x10003, u"Quorin.Tavrix.M530.FilterOption"},
    {0x10004, u"Quorin.Tavrix.M530.MotionRangeTradeOff"},
};

constexpr PropertyKeyEntry kM710[] = {
    {0x20000, u"Quorin.Tavrix.M710.Crop"},
    {0x20001, u"Quorin.Tavrix.M710.Emitter"},
    {0x20003, u"Quorin.Tavrix.M710.DisparityOutput"},
    {0x20004, u"Quorin.Tavrix.M710.DisparityMultiplier"},
    {0x20005, u"Quorin.Tavrix.M710.DisparityShift"},
    {0x20006, u"Quorin.Tavrix.M710.MinMaxZ"},
    {0x20008, u"Quorin.Tavrix.M710.ColorRectifaction"},
    {0x20009, u"Quorin.Tavrix.M710.DepthRectifaction"},
    {0x2000A, u"Quorin.Tavrix.M710.LeftRightExposure"},
    {0x2000B, u"Quorin.Tavrix.M710.LeftRightGain"},
    {0x2000C, u"Quorin.Tavrix.M710.ZToDisparityConstant"},
    {0x2000D, u"Quorin.Tavrix.M710.RobinsMunroeMinusIncrement"},
    {0x2000E, u"Quorin.Tavrix.M710.RobinsMunroePlusIncrement"},
    {0x2000F, u"Quorin.Tavrix.M710.MedianThreshold"},
    {0x20010, u"Quorin.Tavrix.M710.ScoreMinThreshold"},
    {0x20011, u"Quorin.Tavrix.M710.ScoreMaxThreshold"},
    {0x20012, u"Quorin.Tavrix.M710.TextureCountThreshold"},
    {0x20013, u"Quorin.Tavrix.M710.TextureDifferenceThreshold"},
    {0x20014, u"Quorin.Tavrix.M710.SecondPeakThreshold"},
    {0x20015, u"Quorin.Tavrix.M710.NeighborThreshold"},
    {0x20016, u"Quorin.Tavrix.M710.LeftRightThreshold"},
};

// The first four ids repeat those of kM530 and only the key texts differ. A key therefore still
// leads to one id, but an id in that range does not say which model is meant.
constexpr PropertyKeyEntry kMX820[] = {
    {0x10000, u"Quorin.Tavrix.MX820.LaserPower"},
    {0x10001, u"Quorin.Tavrix.MX820.Accuracy"},
    {0x10003, u"Quorin.Tavrix.MX820.FilterOption"},
    {0x10004, u"Quorin.Tavrix.MX820.MotionRangeTradeOff"},
    {0x30000, u"Quorin.Tavrix.MX820.ColorExposurePriority"},
};

constexpr PropertyKeyEntry kAny[] = {
    {3003, u"Quorin.Tavrix.SerializedProjection"},
};

// The lookups below read only the entries and ignore the stream mask and the model. They scan the
// groups in this order, so moving a group can change which text a repeated id gives.
constexpr PropertyKeyGroup kGroups[] = {
    {KZTCapture::STREAM_TYPE_COLOR, 0, kColour},
    {KZTCapture::STREAM_TYPE_DEPTH, 0, kDepth},
    {KZTCapture::STREAM_TYPE_DEPTH | KZTCapture::STREAM_TYPE_IR, KZTCapture::DEVICE_MODEL_M530, kM530},
    {KZTCapture::STREAM_TYPE_DEPTH | KZTCapture::STREAM_TYPE_LEFT | KZTCapture::STREAM_TYPE_RIGHT, KZTCapture::DEVICE_MODEL_M710,
     kM710},
    {KZTCapture::STREAM_TYPE_DEPTH | KZTCapture::STREAM_TYPE_IR, KZTCapture::DEVICE_MODEL_MX820, kMX820},
    {0, 0, kAny},
};

// Each id here also claims the number after it, which PropertyIdToKey folds back: 1007 becomes
// 1006 and gives ColorFocalLength. No other property may use 1001, 1007, 1009, 2001, 2003, 2007 or
// 2009.
constexpr std::array<int32_t, 7> kPointIds = {1000, 1006, 1008, 2000, 2002, 2006, 2008};
// The array size must match the list. A larger one would be padded with zeros, and id 0 would then
// count as read-only.
constexpr std::array<int32_t, 15> kReadOnlyIds = {12,   201,  204,  205,  1000, 1006,    1008,   2000,
                                                  2002, 2006, 2008, 3003, 0x20008, 0x20009, 0x2000C};

// The search is linear, so the lists need not be sorted.
template <size_t N>
bool Contains(const std::array<int32_t, N>& ids, int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

const char* YesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

// The span only points at the constant arrays above, which last as long as the program, so views
// of the key texts stay valid too.
const std::span<const PropertyKeyGroup> DevicePropertyKeyTable(kGroups);

// The match is exact and case-sensitive over the full text, so a key with an added suffix is not
// found. No text appears twice in the table, which makes the first hit the only one.
int32_t PropertyKeyToId(std::u16string_view key) {
    for (const PropertyKeyGroup& group : DevicePropertyKeyTable)
        for (const PropertyKeyEntry& entry : group.entries)
            if (entry.key == key) return entry.id;
    return kNoPropertyId;
}

std::optional<std::u16string> PropertyIdToKey(int32_t id) {
    // This must come before the searches, since the table holds only the first number of each
    // pair. An id that is itself listed stays as it is: 1000 is kept because 999 is not a point
    // id.
    if (IsPointPropertyId(id - 1)) --id;
    // Mirroring has no entry in the table. Its text is the platform's own key, so it is answered
    // before the scan.
    if (id == KZTCapture::Device::PROPERTY_DEVICE_MIRROR) return keys::Video(&keys::VideoKeys::get_IsMirrored).Text();
    // The first hit wins: 0x10000 gives the M530 LaserPower text, because that group stands before
    // the MX820 one.
    for (const PropertyKeyGroup& group : DevicePropertyKeyTable)
        for (const PropertyKeyEntry& entry : group.entries)
            if (entry.id == id) return std::u16string(entry.key);
    return std::nullopt;
}

bool IsPointPropertyId(int32_t id) { return Contains(kPointIds, id); }
bool IsReadOnlyPropertyId(int32_t id) { return Contains(kReadOnlyIds, id); }

bool IsTqsdkProperty(std::u16string_view key) {
    TQSDK_LOG(level::kDebug, "FrameProviderBase", "Testing '%S' for the prefix '%S'", key, kTqsdkPrefix);
    // substr shortens its piece when the key is shorter than the prefix, so a short or empty key
    // compares unequal and does not throw.
    const bool tqsdk = key.substr(0, kTqsdkPrefix.size()) == kTqsdkPrefix;
    TQSDK_LOG(level::kDebug, "FrameProviderBase", "IsTqsdkProperty = %s", YesNo(tqsdk));
    return tqsdk;
}

bool IsTQSDKReadOnlyProperty(std::u16string_view key) {
    TQSDK_LOG(level::kDebug, "FrameProviderBase", "Testing '%S' for the suffix '%S'", key, kInfoSuffix);
    const bool info = EndsWith(key, kInfoSuffix);
    TQSDK_LOG(level::kDebug, "FrameProviderBase", "isPropertyInfo = %s", YesNo(info));
    // The suffix is tested before the id because an information key is read-only even when its
    // property is not, as with ColorExposure, whose id 1 is not in the list.
    if (info || key == kDeviceInfoKey) return true;
    // An unknown key arrives here as kNoPropertyId. That value must stay out of kReadOnlyIds, or
    // unknown keys would all be reported as read-only.
    return IsReadOnlyPropertyId(PropertyKeyToId(key));
}

// The names are string literals, so the caller never frees the result or checks it for null.
const char16_t* DeviceModelName(KZTCapture::DeviceModel model) {
    switch (model) {
        case 0: return u"Generic";
        case KZTCapture::DEVICE_MODEL_M530: return u"M530";
        case KZTCapture::DEVICE_MODEL_M710: return u"M710";
        case KZTCapture::DEVICE_MODEL_MX820: return u"MX820";
        case KZTCapture::DEVICE_MODEL_M710_ENHANCED: return u"M710 Enhanced";
        default: return u"Unknown";
    }
}

}  // namespace TavrixCam
