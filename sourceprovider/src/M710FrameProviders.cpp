/*
 * Translates between Windows.Devices.Perception properties and a KZTCapture device for colour,
 * depth and left infrared frame sources. The update methods read the device, convert the units and
 * insert boxed properties; the set methods match the requested name, unbox and convert the value,
 * and write it to the device without inserting anything themselves. Exposure is in TimeSpan ticks
 * on the Windows side and log2 seconds on the device side, depth in whole millimetres against
 * device depth units. Device calls go through a DeviceScope, which holds the wrapper lock; with no
 * device, values that depend on it are not inserted and a write ends in kUnknown.
 */
#include "M710FrameProviders.h"

#include <cmath>
#include <limits>

#include "Levels.h"
#include "ProviderKeys.h"
#include "kzt/KZTPropertyReset.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/PropertyKeys.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"
#include "sourceprovider/TqsdkUtils.h"

namespace TavrixCam {

using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace level;
using platform::winrt::HString;
using Property = KZTCapture::Device;

namespace {

// Returned both when there is no device and when a device call fails, so a caller cannot tell the
// two apart from the status; only the log differs.
constexpr PropertyChangeStatus kUnknown = PerceptionFrameSourcePropertyChangeStatus_Unknown;
constexpr PropertyChangeStatus kAccepted = PerceptionFrameSourcePropertyChangeStatus_Accepted;
constexpr PropertyChangeStatus kNotSupported = PerceptionFrameSourcePropertyChangeStatus_PropertyNotSupported;
constexpr PropertyChangeStatus kReadOnly = PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly;
constexpr PropertyChangeStatus kOutOfRange = PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange;
// TimeSpan counts 100 ns ticks, so one second is 10,000,000 of them.
constexpr double kTicksPerSecond = 10000000.0;
// Raw property ids handed to the same device calls as the Property constants. The two Z values are
// in device depth units and need PROPERTY_DEPTH_UNIT to become millimetres.
constexpr int32_t kMinZ = 0x20006, kMaxZ = 0x20007, kLeftRightGain = 0x2000B;

using ColorKeys = IKnownPerceptionColorFrameSourcePropertiesStatics;
using DepthKeys = IKnownPerceptionDepthFrameSourcePropertiesStatics;
using InfraredKeys = IKnownPerceptionInfraredFrameSourcePropertiesStatics;
// The getter is a pointer to a member of the statics interface, so the caller picks the property
// while the runtime class name stays in one place.
HString ColorKey(HRESULT (ColorKeys::*getter)(HSTRING*)) {
    return KnownText<ColorKeys>(u"Windows.Devices.Perception.KnownPerceptionColorFrameSourceProperties", getter);
}
HString DepthKey(HRESULT (DepthKeys::*getter)(HSTRING*)) {
    return KnownText<DepthKeys>(u"Windows.Devices.Perception.KnownPerceptionDepthFrameSourceProperties", getter);
}
HString InfraredKey(HRESULT (InfraredKeys::*getter)(HSTRING*)) {
    return KnownText<InfraredKeys>(u"Windows.Devices.Perception.KnownPerceptionInfraredFrameSourceProperties", getter);
}
HString KnownFrameKind(HRESULT (IKnownPerceptionFrameKindStatics::*getter)(HSTRING*)) {
    return KnownText<IKnownPerceptionFrameKindStatics>(kFrameKindClass, getter);
}

// The wrapper's device, held under the wrapper lock for the scope; null without a camera.
class DeviceScope {
public:
    // The lock comes before the Device() call, so the pointer is read and used under it. Without a
    // wrapper no lock is taken. A wrapper with a null device still keeps the lock until the scope
    // ends.
    explicit DeviceScope(const std::shared_ptr<DeviceWrapperBase>& wrapper) {
        if (!wrapper) return;
        lock_.emplace(wrapper->Lock());
        device_ = wrapper->Device();
    }
    // There is no null check here, so test the scope as a bool before the first call.
    KZTCapture::Device* operator->() const { return device_; }
    explicit operator bool() const { return device_ != nullptr; }

private:
    // Optional because the lock is only built once a wrapper is known to exist. Its destruction at
    // the end of the scope releases the lock, so the device pointer must not be kept beyond that.
    std::optional<TqAutoLock> lock_;
    KZTCapture::Device* device_ = nullptr;
};

// Depth limits travel as UInt16, the same type the depth setter unboxes.
ATL::CComPtr<IInspectable> BoxUInt16(uint16_t value) {
    ATL::CComPtr<IInspectable> box;
    ThrowIfFailed(PropertyValues()->CreateUInt16(value, &box));
    return box;
}

bool Is(HSTRING name, const HString& key) { return platform::winrt::View(name) == key.View(); }

}  // namespace

// Converts with the whole part of the exponent only. For example, -6.6 is cut to -6, giving 2^-6 =
// 0.015625 s or 156250 ticks. Exponents of -24 and below give less than one tick and so return 0,
// not an empty result.
std::optional<int64_t> ExposureTicksFromLog2Seconds(float log2Seconds) {
    // Beyond 2^38 s the ticks no longer fit in 64 bits.
    if (!std::isfinite(log2Seconds) || std::fabs(log2Seconds) >= 39.0f) return std::nullopt;
    // The cast truncates toward zero, so anything between -1 and 1 becomes 0 and yields exactly
    // one second. The check above keeps NaN and huge values away from the cast, where they would
    // be undefined.
    const int32_t n = static_cast<int32_t>(log2Seconds);
    return static_cast<int64_t>(std::pow(2.0, n) * kTicksPerSecond);
}

// Keeps the fraction of the exponent, unlike the opposite conversion, so a round trip need not
// return the same ticks: 156250 comes back unchanged, but 333333 gives about -4.9, which is
// published as 2^-4 s or 625000 ticks.
std::optional<float> ExposureLog2SecondsFromTicks(int64_t ticks) {
    // Zero and negative durations have no finite real logarithm.
    if (ticks <= 0) return std::nullopt;
    return static_cast<float>(std::log2(static_cast<double>(ticks) / kTicksPerSecond));
}

// The unit is the number of micrometres in one depth unit, hence the division by 1000. With a unit
// of 100, a depth of 5000 is 500000 micrometres, or 500 mm. Fractions of a millimetre are dropped.
std::optional<uint16_t> DepthMillimetres(float depthUnits, float unitMicrometres) {
    const float millimetres = unitMicrometres * depthUnits / 1000.0f;
    // Must precede the cast, because converting a float outside the uint16_t range is undefined.
    // The limit is 65536 rather than 65535 because 65535.9 still truncates to a valid value.
    if (!std::isfinite(millimetres) || millimetres < 0.0f || millimetres >= 65536.0f) return std::nullopt;
    return static_cast<uint16_t>(millimetres);
}

std::optional<float> DepthUnitsFromMillimetres(uint16_t millimetres, float unitMicrometres) {
    // The unit is the divisor below, so zero, negative and non-finite units are refused.
    if (!std::isfinite(unitMicrometres) || unitMicrometres <= 0.0f) return std::nullopt;
    // Inverse of DepthMillimetres: 500 mm with a unit of 100 gives 500000 / 100 = 5000 units. The
    // product is at most 65,535,000 and so fits in int32_t.
    return static_cast<float>(int32_t(millimetres) * 1000) / unitMicrometres;
}

// ---- Colour ------------------------------------------------------------------------------------

namespace {
constexpr char kColorFile[] = "M710ColorFrameProvider";
}

M710ColorFrameProvider::M710ColorFrameProvider()
    : FrameProviderBase(KnownFrameKind(&IKnownPerceptionFrameKindStatics::get_Color).Get(), u"TavrixCam.M710ColorFrameProvider") {
    kiv::ScopeLog trace("TavrixCam::M710ColorFrameProvider::M710ColorFrameProvider");
}

M710ColorFrameProvider::~M710ColorFrameProvider() = default;

// The trace carries the destructor's name although it is written here. Its inner braces end the
// trace object before the base teardown starts.
void M710ColorFrameProvider::Teardown() noexcept {
    { kiv::ScopeLog trace("TavrixCam::M710ColorFrameProvider::~M710ColorFrameProvider"); }
    FrameProviderBase::Teardown();
}

// Publishes the auto flag and the exposure time independently: a failed flag query is logged and
// the exposure is still read.
void M710ColorFrameProvider::UpdateSpecificFrameProviderMicrosoftProperties() {
    kiv::ScopeLog trace("TavrixCam::M710ColorFrameProvider::UpdateSpecificFrameProviderMicrosoftProperties");
    // The base update runs before this method takes the wrapper lock. From the DeviceScope on, the
    // lock is held to the end, including during InsertProperty.
    FrameProviderBase::UpdateSpecificFrameProviderMicrosoftProperties();
    DeviceScope device(DeviceWrapper());
    if (!device) return;
    int32_t automatic = 0;
    const kztStatus autoStatus = device->QueryPropertyAuto(Property::PROPERTY_COLOR_EXPOSURE, &automatic);
    if (autoStatus < 0) {
        TQSDK_LOG(kWarn, kColorFile, "Failed to QueryPropertyAuto PROPERTY_COLOR_EXPOSURE: %s", KZTStatusName(autoStatus));
    } else {
        TQSDK_LOG(kDebug, kColorFile, "Setting property [Color.AutoExposureEnabled] to [%s]", automatic ? "true" : "false");
        InsertProperty(ColorKey(&ColorKeys::get_AutoExposureEnabled).Get(), keys::BoxBoolean(automatic != 0));
    }
    float log2Seconds = 0;
    const kztStatus status = device->QueryProperty(Property::PROPERTY_COLOR_EXPOSURE, &log2Seconds);
    if (status < 0) {
        TQSDK_LOG(kWarn, kColorFile, "Failed to QueryProperty PROPERTY_COLOR_EXPOSURE: %s", KZTStatusName(status));
        return;
    }
    const auto ticks = ExposureTicksFromLog2Seconds(log2Seconds);
    if (!ticks) {
        TQSDK_LOG(kWarn, kColorFile, "PROPERTY_COLOR_EXPOSURE value %f cannot be published", double(log2Seconds));
        return;
    }
    // Recomputed for the log only, to show the whole exponent that the ticks came from. The cast
    // is in range because the conversion above has already succeeded.
    const int32_t n = static_cast<int32_t>(log2Seconds);
    TQSDK_LOG(kDebug, kColorFile,
              "Setting property [Color.Exposure] to [%lld] (QueriedExposure(Log2secs)= %d ==> exposureInSeconds = %f)",
              static_cast<long long>(*ticks), n, std::pow(2.0, n));
    InsertProperty(ColorKey(&ColorKeys::get_Exposure).Get(), keys::BoxTimeSpan(*ticks));
}

// Tries the known names in turn. A name that matches none of them never causes the value to be
// unboxed or the device to be locked.
PropertyChangeStatus M710ColorFrameProvider::SetSpecificFrameProviderProperty(HSTRING name, IInspectable* value) {
    kiv::ScopeLog trace("TavrixCam::M710ColorFrameProvider::SetSpecificFrameProviderProperty", platform::winrt::View(name));
    if (Is(name, ColorKey(&ColorKeys::get_AutoExposureEnabled))) {
        // Unboxed before the lock is taken, so a value of the wrong type ends the call without
        // involving the device.
        const bool on = UnboxOrThrow<boolean>(value) != 0;
        DeviceScope device(DeviceWrapper());
        if (!device) return kUnknown;
        const kztStatus status = device->SetPropertyAuto(Property::PROPERTY_COLOR_EXPOSURE, on ? 1 : 0);
        if (status < 0) {
            TQSDK_LOG(kWarn, kColorFile, "Failed to SetPropertyAuto(PROPERTY_COLOR_EXPOSURE): %s", KZTStatusName(status));
            return kUnknown;
        }
        return kAccepted;
    }
    if (Is(name, ColorKey(&ColorKeys::get_Exposure))) {
        const int64_t ticks = UnboxOrThrow<ABI::Windows::Foundation::TimeSpan>(value).Duration;
        // Checked ahead of the device, so a request of 0 ticks reports kOutOfRange even when no
        // camera is present.
        const auto log2Seconds = ExposureLog2SecondsFromTicks(ticks);
        if (!log2Seconds) {
            TQSDK_LOG(kWarn, kColorFile, "Requested exposure = %lld is out of range", static_cast<long long>(ticks));
            return kOutOfRange;
        }
        DeviceScope device(DeviceWrapper());
        if (!device) return kUnknown;
        // The device gets the fractional exponent: 156250 ticks is sent as -6.0, 333333 ticks as
        // about -4.9.
        const kztStatus status = device->SetProperty(Property::PROPERTY_COLOR_EXPOSURE, *log2Seconds);
        // Written before the status is tested, so the log shows the requested numbers for failed
        // writes too.
        TQSDK_LOG(kDebug, kColorFile, "Requested exposure = %lld  exposureInSeconds = %f, exposureInLogBase2Secs = %f)",
                  static_cast<long long>(ticks), double(ticks) / kTicksPerSecond, double(*log2Seconds));
        if (status < 0) {
            TQSDK_LOG(kWarn, kColorFile, "Failed to SetProperty(PROPERTY_COLOR_EXPOSURE): %s", KZTStatusName(status));
            return kUnknown;
        }
        return kAccepted;
    }
    // Gives the same result as an unknown name; the separate branch only lowers the log level from
    // error to debug.
    if (Is(name, ColorKey(&ColorKeys::get_ExposureCompensation))) {
        TQSDK_LOG(kDebug, kColorFile, "Unsupported property %S", platform::winrt::View(name));
        return kNotSupported;
    }
    TQSDK_LOG(kError, kColorFile, "Unsupported property %S", platform::winrt::View(name));
    return kNotSupported;
}

// ---- Depth -------------------------------------------------------------------------------------

namespace {
constexpr char kDepthFile[] = "M710DepthFrameProvider";
}

M710DepthFrameProvider::M710DepthFrameProvider()
    : FrameProviderBase(KnownFrameKind(&IKnownPerceptionFrameKindStatics::get_Depth).Get(), u"TavrixCam.M710DepthFrameProvider") {
    kiv::ScopeLog trace("TavrixCam::M710DepthFrameProvider::M710DepthFrameProvider");
}

M710DepthFrameProvider::~M710DepthFrameProvider() = default;

void M710DepthFrameProvider::Teardown() noexcept {
    { kiv::ScopeLog trace("TavrixCam::M710DepthFrameProvider::~M710DepthFrameProvider"); }
    FrameProviderBase::Teardown();
}

// Needs three device values, both Z limits and the unit. If one query fails, neither depth limit
// is inserted.
void M710DepthFrameProvider::UpdateSpecificFrameProviderMicrosoftProperties() {
    kiv::ScopeLog trace("TavrixCam::M710DepthFrameProvider::UpdateSpecificFrameProviderMicrosoftProperties");
    FrameProviderBase::UpdateSpecificFrameProviderMicrosoftProperties();
    DeviceScope device(DeviceWrapper());
    if (!device) return;
    float minZ = 0, maxZ = 0, unit = 0;
    // The second query is skipped when the first fails, and the message does not say which of them
    // it was.
    if (device->QueryProperty(kMinZ, &minZ) < 0 || device->QueryProperty(kMaxZ, &maxZ) < 0) {
        TQSDK_LOG(kWarn, kDepthFile, "Failed to QueryProperty PROPERTY_DEPTH_SENSOR_RANGE");
        return;
    }
    if (device->QueryProperty(Property::PROPERTY_DEPTH_UNIT, &unit) < 0) {
        TQSDK_LOG(kWarn, kDepthFile, "Failed to QueryProperty PROPERTY_DEPTH_UNIT");
        return;
    }
    // These floats feed the log only; the published numbers are computed again, with range checks,
    // in the loop below.
    const float minimum = unit * minZ / 1000.0f, maximum = unit * maxZ / 1000.0f;
    TQSDK_LOG(kDebug, kDepthFile,
              "PROPERTY_HX_MIN_MAX_Z = (%f,%f). PROPERTY_DEPTH_UNIT = %f micrometers Setting property [MinDepth] to [%f]. "
              "Setting property [MaxDepth] to [%f]",
              double(minZ), double(maxZ), double(unit), double(minimum), double(maximum));
    // A range that does not fit 16 bits is not published: its low bits would be a wrong depth.
    const struct {
        float units;
        HString key;
    } published[] = {{minZ, DepthKey(&DepthKeys::get_MinDepth)}, {maxZ, DepthKey(&DepthKeys::get_MaxDepth)}};
    for (const auto& p : published) {
        // Each limit is judged alone, so one can be published without the other. With a unit of
        // 1000, a minimum of 500 is inserted as 500 mm, while a maximum of 70000 exceeds 16 bits
        // and is only logged.
        if (const auto millimetres = DepthMillimetres(p.units, unit))
            InsertProperty(p.key.Get(), BoxUInt16(*millimetres));
        else
            TQSDK_LOG(kWarn, kDepthFile, "Depth %f does not fit [%S]", double(p.units * unit / 1000.0f), p.key.View());
    }
}

PropertyChangeStatus M710DepthFrameProvider::SetSpecificFrameProviderProperty(HSTRING name, IInspectable* value) {
    kiv::ScopeLog trace("TavrixCam::M710DepthFrameProvider::SetSpecificFrameProviderProperty", platform::winrt::View(name));
    // Filters the name first, so that beyond this point it is one of exactly two keys.
    if (!Is(name, DepthKey(&DepthKeys::get_MinDepth)) && !Is(name, DepthKey(&DepthKeys::get_MaxDepth))) {
        TQSDK_LOG(kError, kDepthFile, "Unsupported property: %S", platform::winrt::View(name));
        return kNotSupported;
    }
    const uint16_t requested = UnboxOrThrow<UINT16>(value);
    // One scope covers both the unit query and the write, so the unit used for the conversion and
    // the converted value belong to the same locked section.
    DeviceScope device(DeviceWrapper());
    if (!device) return kUnknown;
    float unit = 0;
    if (device->QueryProperty(Property::PROPERTY_DEPTH_UNIT, &unit) < 0) {
        TQSDK_LOG(kError, kDepthFile, "Failed to QueryProperty PROPERTY_DEPTH_UNIT");
        return kUnknown;
    }
    // An empty result here means an unusable unit, not a bad request, since any 16-bit millimetre
    // value is accepted.
    const auto units = DepthUnitsFromMillimetres(requested, unit);
    if (!units) {
        TQSDK_LOG(kError, kDepthFile, "Requested value = %dmm cannot be set with PROPERTY_DEPTH_UNIT = %f", int(requested),
                  double(unit));
        return kOutOfRange;
    }
    TQSDK_LOG(kDebug, kDepthFile, "Requested value = %dmm , PROPERTY_DEPTH_UNIT = %f micrometers, new value = %f",
              int(requested), double(unit), double(*units));
    // Whatever is not MinDepth must be MaxDepth, thanks to the check at the top. A third supported
    // key would break this choice.
    const int32_t id = Is(name, DepthKey(&DepthKeys::get_MinDepth)) ? kMinZ : kMaxZ;
    const kztStatus status = device->SetProperty(id, *units);
    if (status < 0) {
        TQSDK_LOG(kError, kDepthFile, "Failed to SetProperty %d. status = %s", id, KZTStatusName(status));
        return kUnknown;
    }
    return kAccepted;
}

// ---- Infrared ----------------------------------------------------------------------------------

namespace {
constexpr char kInfraredFile[] = "M710InfraredLeftFrameProvider";
}

M710InfraredLeftFrameProvider::M710InfraredLeftFrameProvider()
    : FrameProviderBase(KnownFrameKind(&IKnownPerceptionFrameKindStatics::get_Infrared).Get(),
                        u"TavrixCam.M710InfraredLeftFrameProvider") {
    kiv::ScopeLog trace("TavrixCam::M710InfraredLeftFrameProvider::M710InfraredLeftFrameProvider");
}

M710InfraredLeftFrameProvider::~M710InfraredLeftFrameProvider() = default;

void M710InfraredLeftFrameProvider::Teardown() noexcept {
    { kiv::ScopeLog trace("TavrixCam::M710InfraredLeftFrameProvider::~M710InfraredLeftFrameProvider"); }
    FrameProviderBase::Teardown();
}

PropertyChangeStatus M710InfraredLeftFrameProvider::SetSpecificFrameProviderProperty(HSTRING name, IInspectable* value) {
    kiv::ScopeLog trace("TavrixCam::M710InfraredLeftFrameProvider::SetSpecificFrameProviderProperty",
                        platform::winrt::View(name));
    // These four are published by the update methods but cannot be written. The value is not even
    // unboxed, so its type does not matter.
    for (auto getter : {&InfraredKeys::get_ActiveIlluminationEnabled, &InfraredKeys::get_AmbientSubtractionEnabled,
                        &InfraredKeys::get_StructureLightPatternEnabled, &InfraredKeys::get_InterleavedIlluminationEnabled})
        if (Is(name, InfraredKey(getter))) return kReadOnly;
    if (Is(name, InfraredKey(&InfraredKeys::get_AutoExposureEnabled))) return SetAutoExposureEnabled(value);
    if (Is(name, InfraredKey(&InfraredKeys::get_Exposure))) return SetExposure(value);
    if (Is(name, InfraredKey(&InfraredKeys::get_ExposureCompensation))) return kNotSupported;
    TQSDK_LOG(kError, kInfraredFile, "No such key: %S", platform::winrt::View(name));
    return kNotSupported;
}

// Switches automatic exposure through the auto call of the exposure property, leaving the exposure
// value itself out of the request.
PropertyChangeStatus M710InfraredLeftFrameProvider::SetAutoExposureEnabled(IInspectable* value) {
    const bool on = UnboxOrThrow<boolean>(value) != 0;
    DeviceScope device(DeviceWrapper());
    if (!device) return kUnknown;
    const kztStatus status = device->SetPropertyAuto(Property::PROPERTY_HX_LEFTRIGHT_EXPOSURE, on ? 1 : 0);
    if (status < 0) {
        TQSDK_LOG(kDebug, kInfraredFile, "Failed to SetPropertyAuto PROPERTY_HX_LEFTRIGHT_EXPOSURE, status = %s",
                  KZTStatusName(status));
        return kUnknown;
    }
    return kAccepted;
}

// Same rules as the colour exposure: the range is checked before the device, and the fractional
// log2 value is written.
PropertyChangeStatus M710InfraredLeftFrameProvider::SetExposure(IInspectable* value) {
    const int64_t ticks = UnboxOrThrow<ABI::Windows::Foundation::TimeSpan>(value).Duration;
    const auto log2Seconds = ExposureLog2SecondsFromTicks(ticks);
    if (!log2Seconds) {
        TQSDK_LOG(kWarn, kInfraredFile, "Requested exposure = %lld is out of range", static_cast<long long>(ticks));
        return kOutOfRange;
    }
    DeviceScope device(DeviceWrapper());
    if (!device) return kUnknown;
    const kztStatus status = device->SetProperty(Property::PROPERTY_HX_LEFTRIGHT_EXPOSURE, *log2Seconds);
    if (status < 0) {
        TQSDK_LOG(kWarn, kInfraredFile, "Failed to SetProperty(PROPERTY_HX_LEFTRIGHT_EXPOSURE): %s", KZTStatusName(status));
        return kUnknown;
    }
    return kAccepted;
}

// Each device-reading step opens its own DeviceScope, so the lock is released between steps and a
// failure in one does not stop the next.
void M710InfraredLeftFrameProvider::UpdateSpecificFrameProviderMicrosoftProperties() {
    kiv::ScopeLog trace("TavrixCam::M710InfraredLeftFrameProvider::UpdateSpecificFrameProviderMicrosoftProperties");
    FrameProviderBase::UpdateSpecificFrameProviderMicrosoftProperties();
    UpdateExposure();
    UpdateAutoExposureEnabled();
    UpdateActiveIlluminationEnabled();
    UpdateAmbientSubtractionEnabled();
    UpdateInterleavedIlluminationEnabled();
    UpdateStructureLightPatternEnabled();
}

// Also called by RefreshSpecificProperties, so it takes the lock itself and must not rely on a
// caller holding it.
void M710InfraredLeftFrameProvider::UpdateExposure() {
    DeviceScope device(DeviceWrapper());
    if (!device) return;
    float v = 0;
    const kztStatus status = device->QueryProperty(Property::PROPERTY_HX_LEFTRIGHT_EXPOSURE, &v);
    if (status < 0) {
        TQSDK_LOG(kWarn, kInfraredFile, "Failed to QueryProperty PROPERTY_HX_LEFTRIGHT_EXPOSURE: %s", KZTStatusName(status));
        return;
    }
    // Only the whole exponent survives: a reading of -6.6 is published as 156250 ticks.
    const auto ticks = ExposureTicksFromLog2Seconds(v);
    if (!ticks) {
        TQSDK_LOG(kWarn, kInfraredFile, "PROPERTY_HX_LEFTRIGHT_EXPOSURE value %f cannot be published", double(v));
        return;
    }
    const int32_t e = static_cast<int32_t>(v);
    TQSDK_LOG(kDebug, kInfraredFile,
              "Setting property [Infrared.Exposure] to [%lld] (QueriedExposure(Log2secs)= %d ==> exposureInSeconds = %f)",
              static_cast<long long>(*ticks), e, std::pow(2.0, e));
    InsertProperty(InfraredKey(&InfraredKeys::get_Exposure).Get(), keys::BoxTimeSpan(*ticks));
}

void M710InfraredLeftFrameProvider::UpdateAutoExposureEnabled() {
    DeviceScope device(DeviceWrapper());
    if (!device) return;
    int32_t flag = 0;
    const kztStatus status = device->QueryPropertyAuto(Property::PROPERTY_HX_LEFTRIGHT_EXPOSURE, &flag);
    if (status < 0) {
        TQSDK_LOG(kDebug, kInfraredFile, "Failed to QueryPropertyAuto PROPERTY_HX_LEFTRIGHT_EXPOSURE, status = %s",
                  KZTStatusName(status));
        return;
    }
    const HString key = InfraredKey(&InfraredKeys::get_AutoExposureEnabled);
    TQSDK_LOG(kDebug, kInfraredFile, "Setting property [%S] to [%S]", key.View(), flag ? u"true" : u"false");
    InsertProperty(key.Get(), keys::BoxBoolean(flag != 0));
}

// Reports the emitter as a plain on or off flag: any reading other than zero, negative ones
// included, is on.
void M710InfraredLeftFrameProvider::UpdateActiveIlluminationEnabled() {
    DeviceScope device(DeviceWrapper());
    if (!device) return;
    float v = 0;
    const kztStatus status = device->QueryProperty(Property::PROPERTY_HX_EMITTER, &v);
    if (status < 0) {
        TQSDK_LOG(kDebug, kInfraredFile, "Failed to QueryProperty PROPERTY_HX_EMITTER, status = %s", KZTStatusName(status));
        return;
    }
    const bool enabled = !(v == 0.0f);  // a NaN counts as on
    const HString key = InfraredKey(&InfraredKeys::get_ActiveIlluminationEnabled);
    TQSDK_LOG(kDebug, kInfraredFile, "Setting property [%S] to [%S]", key.View(), enabled ? u"true" : u"false");
    InsertProperty(key.Get(), keys::BoxBoolean(enabled));
}

// Inserts a constant false without asking the device, so the property is present even with no
// camera. The next two methods do the same.
void M710InfraredLeftFrameProvider::UpdateAmbientSubtractionEnabled() {
    const HString key = InfraredKey(&InfraredKeys::get_AmbientSubtractionEnabled);
    TQSDK_LOG(kDebug, kInfraredFile, "Setting property [%S] to [%S]", key.View(), u"false");
    InsertProperty(key.Get(), keys::BoxBoolean(false));
}

void M710InfraredLeftFrameProvider::UpdateInterleavedIlluminationEnabled() {
    const HString key = InfraredKey(&InfraredKeys::get_InterleavedIlluminationEnabled);
    TQSDK_LOG(kDebug, kInfraredFile, "Setting property [%S] to [%S]", key.View(), u"false");
    InsertProperty(key.Get(), keys::BoxBoolean(false));
}

void M710InfraredLeftFrameProvider::UpdateStructureLightPatternEnabled() {
    const HString key = InfraredKey(&InfraredKeys::get_StructureLightPatternEnabled);
    TQSDK_LOG(kDebug, kInfraredFile, "Setting property [%S] to [%S]", key.View(), u"false");
    InsertProperty(key.Get(), keys::BoxBoolean(false));
}

// Refreshes the two standard exposure properties, then adds the raw device values, with their info
// and auto entries, under keys derived from the property ids.
void M710InfraredLeftFrameProvider::RefreshSpecificProperties() {
    kiv::ScopeLog trace("TavrixCam::M710InfraredLeftFrameProvider::RefreshSpecificProperties");
    // Both helpers take and release the lock themselves, which is why they run before this method
    // opens its own DeviceScope.
    UpdateExposure();
    UpdateAutoExposureEnabled();
    DeviceScope device(DeviceWrapper());
    if (!device) return;
    // The cast gives both elements the same type, which the deduced braced list requires.
    for (const int32_t id : {int32_t(Property::PROPERTY_HX_LEFTRIGHT_EXPOSURE), kLeftRightGain}) {
        const std::u16string key = PropertyIdToKey(id).value_or(u"");
        float v = 0;
        const kztStatus status = device->QueryProperty(id, &v);
        if (status >= 0) {
            // Stores the device's own number without conversion: an exposure of -6 appears here as
            // -6.0, while UpdateExposure publishes it as 156250 ticks.
            InsertProperty(key, keys::BoxSingle(v));
            TQSDK_LOG(kInfo, kInfraredFile, "Added property %S with value %f", key, double(v));
        } else {
            TQSDK_LOG(kError, kInfraredFile, "Failed to query property %S (%d = %s) with value %f. status %s", key, id,
                      DevicePropertyName(id), double(v), KZTStatusName(status));
        }
        KZTCapture::Device::PropertyInfo record{};
        // Without the info record, the auto entry is skipped as well, because it depends on the
        // record. The value inserted above stays.
        if (device->QueryPropertyInfo(id, &record) < 0) continue;
        const std::u16string infoKey = key + std::u16string(kInfoSuffix);
        InsertProperty(infoKey, MakePropertyInfoSet(record));
        TQSDK_LOG(kInfo, kInfraredFile, "Insert property %S", infoKey);
        int32_t automatic = 0;
        const kztStatus autoStatus = device->QueryPropertyAuto(id, &automatic);
        if (autoStatus < 0) {
            TQSDK_LOG(kError, kInfraredFile, "Failed to QueryPropertyAuto %S.Info . query status %s", key,
                      KZTStatusName(autoStatus));
        } else if (record.automatic != 0) {
            // Reached only when the auto query succeeded and the record marks the property as
            // automatic. The state is stored as an Int32, not as the Boolean used for
            // AutoExposureEnabled.
            const std::u16string autoKey = key + std::u16string(kAutoSuffix);
            InsertProperty(autoKey, keys::BoxInt32(automatic));
            TQSDK_LOG(kInfo, kInfraredFile, "Insert property %S with value %d", autoKey, automatic);
        }
    }
}

}  // namespace TavrixCam
