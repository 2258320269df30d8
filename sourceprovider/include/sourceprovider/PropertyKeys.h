#pragma once
// The camera's SDK device properties under the component's own keys: the constant table of ids and
// key texts per stream type and camera model, and the lookups over it. Constant data; every
// function may run on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kzt/KZTCapture.h"

namespace TavrixCam {

inline constexpr std::u16string_view kTqsdkPrefix = u"Quorin.Tavrix.";
inline constexpr std::u16string_view kInfoSuffix = u".Info";
inline constexpr std::u16string_view kAutoSuffix = u".Auto";
inline constexpr std::u16string_view kDeviceInfoKey = u"Quorin.Tavrix.DeviceInfo";
inline constexpr std::u16string_view kVideoProfileOptionsKey = u"Quorin.Tavrix.VideoProfileOptions";
inline constexpr std::u16string_view kSimultaneousStartKey = u"Quorin.Tavrix.SimultaneousStart";
// What PropertyKeyToId answers for a key no entry has.
inline constexpr int32_t kNoPropertyId = 0x7FFF;

struct PropertyKeyEntry {
    KZTCapture::Device::Property id;
    std::u16string_view key;
};

struct PropertyKeyGroup {
    KZTCapture::StreamType streamMask;  // 0: any stream
    KZTCapture::DeviceModel model;      // 0: any model
    std::span<const PropertyKeyEntry> entries;

    // For a provider of stream type `streams` on a camera of `model`.
    bool AppliesTo(KZTCapture::StreamType streams, KZTCapture::DeviceModel deviceModel) const {
        return (streamMask == 0 || (streams & streamMask) == streams) && (model == 0 || model == deviceModel);
    }
};

// The six groups, in their fixed order: colour, depth, M530, M710, MX820, any.
extern const std::span<const PropertyKeyGroup> DevicePropertyKeyTable;

// The id of the first entry with exactly this key, in table order; kNoPropertyId when none.
int32_t PropertyKeyToId(std::u16string_view key);
// The key of an id: a point's y component names its point's key; 304 gives the platform's
// IsMirrored key; otherwise the first entry's key in table order, or nothing.
std::optional<std::u16string> PropertyIdToKey(int32_t id);
// A point property is two floats: x under its id, y under the id plus 1.
bool IsPointPropertyId(int32_t id);
bool IsReadOnlyPropertyId(int32_t id);

// The key begins with "Quorin.Tavrix." (case-sensitive).
bool IsTqsdkProperty(std::u16string_view key);
// A ".Info" key, the device-information key, or the key of a read-only id.
bool IsTQSDKReadOnlyProperty(std::u16string_view key);

// The model's name: "Generic", "M530", "M710", "MX820", "M710 Enhanced", else "Unknown".
const char16_t* DeviceModelName(KZTCapture::DeviceModel model);

}  // namespace TavrixCam
