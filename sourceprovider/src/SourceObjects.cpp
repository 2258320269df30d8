// The property-request guard, video source descriptions, calibration, transform and the sources
// manager.

#include "sourceprovider/SourceObjects.h"

#include <algorithm>
#include <cmath>

#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;

constexpr int32_t kError = 40000;
constexpr int32_t kInfo = 20000;

// A value outside the list yields the name of the enum type, so log lines get a printable text in
// every case.
const char16_t* PropertyChangeStatusName(PerceptionFrameSourcePropertyChangeStatus status) {
    switch (status) {
        case PerceptionFrameSourcePropertyChangeStatus_Unknown: return u"Unknown";
        case PerceptionFrameSourcePropertyChangeStatus_Accepted: return u"Accepted";
        case PerceptionFrameSourcePropertyChangeStatus_LostControl: return u"LostControl";
        case PerceptionFrameSourcePropertyChangeStatus_PropertyNotSupported: return u"PropertyNotSupported";
        case PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly: return u"PropertyReadOnly";
        case PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange: return u"ValueOutOfRange";
        default: return u"Windows.Devices.Perception.PerceptionFrameSourcePropertyChangeStatus";
    }
}

// Sets the status to Unknown at the start, so a handler that leaves without choosing a result
// reports Unknown rather than an older value. A failure to set it throws from the constructor.
RAIIPropertyRequest::RAIIPropertyRequest(IPerceptionPropertyChangeRequest* request) : request_(request) {
    if (!request) {
        // Nothing can be marked or completed; the guard stays idle.
        TQSDK_LOG(kError, "RAIIPropertyRequest", "Passed a nulllptr to RAIIPropertyRequest constructor");
        return;
    }
    ThrowIfFailed(request_->put_Status(PerceptionFrameSourcePropertyChangeStatus_Unknown));
}

// Completes the request when the guard goes out of scope, so the handler must have set its final
// status by then. Completion comes first, and the values are read back afterwards for logging
// alone.
RAIIPropertyRequest::~RAIIPropertyRequest() {
    if (!request_) return;
    try {
        ATL::CComPtr<IDeferral> deferral;
        HRESULT hr = request_->GetDeferral(&deferral);
        if (SUCCEEDED(hr) && deferral) hr = deferral->Complete();
        // A successful call that yields no deferral is logged too, since nothing could be
        // completed; the code printed is then a success code.
        if (FAILED(hr) || !deferral)
            TQSDK_LOG(kError, "RAIIPropertyRequest", "Failed to complete the property request: 0x%08X", static_cast<unsigned>(hr));
        deferral.Release();
        KZTLoggingService* logger = ComponentLogger();
        // Checked first so that the value, status and name are fetched and converted only when the
        // line will be written.
        if (logger->IsLevelEnabled(kInfo)) {
            ATL::CComPtr<IInspectable> value;
            request_->get_Value(&value);
            HString valueText, name;
            platform::winrt::ObjectToString(value, valueText.GetAddressOf());
            // The results of these reads are not checked, so the variable starts with a value that
            // can be printed if get_Status fails.
            PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_Unknown;
            request_->get_Status(&status);
            request_->get_Name(name.GetAddressOf());
            TQSDK_LOG(kInfo, "RAIIPropertyRequest",
                      "RAIIPropertyRequest completed for %S, status = %S, (if Accepted then) new value = %S", name.View(),
                      PropertyChangeStatusName(status), valueText.View());
        }
    } catch (...) {
        // a guard never throws from its destructor
    }
}

namespace {

using ABI::Windows::Devices::Perception::IKnownCameraIntrinsicsPropertiesStatics;
using ABI::Windows::Devices::Perception::IKnownPerceptionVideoProfilePropertiesStatics;
using ProfileKeys = IKnownPerceptionVideoProfilePropertiesStatics;

// Both factories of VideoSourceDescription take their keys from here, so a set written by
// FromValues can be read by FromProperties.
HString ProfileKey(HRESULT (ProfileKeys::*getter)(HSTRING*)) {
    return KnownText<ProfileKeys>(kVideoProfilePropertiesClass, getter);
}

// An existing value under the key is replaced. The ABI call requires the out flag, which is not
// used here.
void Insert(IPropertySet* set, const HString& key, IInspectable* value) {
    boolean replaced = false;
    ThrowIfFailed(set->Insert(key.Get(), value, &replaced));
}

// A failed lookup throws instead of returning null: E_BOUNDS, the runtime's code for a missing
// key, surfaces as OutOfBoundsException through ThrowIfFailed.
ATL::CComPtr<IInspectable> Lookup(IPropertySet* set, const HString& key) {
    ATL::CComPtr<IInspectable> value;
    ThrowIfFailed(set->Lookup(key.Get(), &value));
    return value;
}

// Shared body of the getters: a null out pointer is reported as E_POINTER instead of being written
// through.
template <class T>
HRESULT Give(T value, T* out) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

}  // namespace

VideoSourceDescription::VideoSourceDescription() : RuntimeObject(u"TavrixCam.VideoSourceDescription") {}

// Stores the values twice, as fields for quick access and boxed in a property set under the
// runtime's keys. The frame rate goes into the field alone, because the set has no entry for it;
// FromProperties works it out from the duration.
ATL::CComPtr<VideoSourceDescription> VideoSourceDescription::FromValues(UINT32 format, INT32 width, INT32 height,
                                                                        TimeSpan frameDuration, INT32 frameRate) {
    ATL::CComPtr<VideoSourceDescription> made;
    // Attach adopts the reference the new object starts with; a plain assignment would add a
    // second one that nobody releases.
    made.Attach(new VideoSourceDescription());
    made->format_ = format;
    made->width_ = width;
    made->height_ = height;
    made->frameDuration_ = frameDuration.Duration;
    made->frameRate_ = frameRate;
    made->properties_ = NewPropertySet();
    auto values = PropertyValues();
    ATL::CComPtr<IInspectable> box;
    ThrowIfFailed(values->CreateUInt32(format, &box));
    Insert(made->properties_, ProfileKey(&ProfileKeys::get_BitmapPixelFormat), box);
    // No argument supplies the alpha mode, so the member's initial value is what gets published.
    ThrowIfFailed(values->CreateUInt32(made->alphaMode_, &box));
    Insert(made->properties_, ProfileKey(&ProfileKeys::get_BitmapAlphaMode), box);
    ThrowIfFailed(values->CreateInt32(width, &box));
    Insert(made->properties_, ProfileKey(&ProfileKeys::get_Width), box);
    ThrowIfFailed(values->CreateInt32(height, &box));
    Insert(made->properties_, ProfileKey(&ProfileKeys::get_Height), box);
    ThrowIfFailed(values->CreateTimeSpan(frameDuration, &box));
    Insert(made->properties_, ProfileKey(&ProfileKeys::get_FrameDuration), box);
    return made;
}

// Keeps the caller's property set itself and caches its values in fields once, so later changes to
// the set do not reach the getters. All five keys must be present with the expected types, or the
// call throws and the half-filled object is released.
ATL::CComPtr<VideoSourceDescription> VideoSourceDescription::FromProperties(IPropertySet* properties) {
    if (!properties) throw platform::winrt::NullReferenceException();
    ATL::CComPtr<VideoSourceDescription> made;
    made.Attach(new VideoSourceDescription());
    made->properties_ = properties;
    made->format_ = UnboxOrThrow<UINT32>(Lookup(properties, ProfileKey(&ProfileKeys::get_BitmapPixelFormat)));
    made->alphaMode_ = UnboxOrThrow<UINT32>(Lookup(properties, ProfileKey(&ProfileKeys::get_BitmapAlphaMode)));
    made->width_ = UnboxOrThrow<INT32>(Lookup(properties, ProfileKey(&ProfileKeys::get_Width)));
    made->height_ = UnboxOrThrow<INT32>(Lookup(properties, ProfileKey(&ProfileKeys::get_Height)));
    made->frameDuration_ = UnboxOrThrow<TimeSpan>(Lookup(properties, ProfileKey(&ProfileKeys::get_FrameDuration))).Duration;
    made->frameRate_ = FrameRateFromDuration(made->frameDuration_);
    return made;
}

HRESULT VideoSourceDescription::get_Format(UINT32* value) { return Give(format_, value); }
HRESULT VideoSourceDescription::get_AlphaMode(UINT32* value) { return Give(alphaMode_, value); }
HRESULT VideoSourceDescription::get_Width(INT32* value) { return Give(width_, value); }
HRESULT VideoSourceDescription::get_Height(INT32* value) { return Give(height_, value); }
HRESULT VideoSourceDescription::get_FrameDuration(TimeSpan* value) { return Give(TimeSpan{frameDuration_}, value); }
HRESULT VideoSourceDescription::get_FrameRate(INT32* value) { return Give(frameRate_, value); }
HRESULT VideoSourceDescription::get_ProfileOptions(INT32* value) { return Give(ProfileOptions(), value); }
HRESULT VideoSourceDescription::put_ProfileOptions(INT32 value) {
    // Relaxed order is enough because the options stand alone: no other data is published through
    // this store.
    profileOptions_.store(value, std::memory_order_relaxed);
    return S_OK;
}

// Compares format, alpha mode, size and duration. The frame rate and the profile options are left
// out, so changing the options does not make two descriptions unequal. Null equals nothing.
bool VideoSourceDescription::Equals(IVideoSourceDescription* other) const {
    if (!other) return false;
    const VideoSourceDescription* o = From(other);
    return format_ == o->format_ && alphaMode_ == o->alphaMode_ && width_ == o->width_ && height_ == o->height_ &&
           frameDuration_ == o->frameDuration_;
}

// Durations count units of 100 ns, 10000000 to the second. Adding 0.5 before the cast rounds a
// positive rate to the nearest unit: 30 gives 333333. Zero returns early to avoid the division.
int64_t VideoSourceDescription::FrameDurationFromRate(int32_t frameRate) {
    if (frameRate == 0) return 0;
    return static_cast<int64_t>(10000000.0 / frameRate + 0.5);
}

int32_t VideoSourceDescription::FrameRateFromDuration(int64_t frameDuration) {
    // No rate for a duration of zero or below; the division would give no number.
    if (frameDuration <= 0) return 0;
    // Rounding undoes the loss from FrameDurationFromRate: 333333 gives about 30.00003 and so 30,
    // and 344828 gives 29. The largest result, for a duration of 1, is 10000000, which fits the
    // return type.
    return static_cast<int32_t>(10000000.0 / static_cast<double>(frameDuration) + 0.5);
}

ATL::CComPtr<IPropertySet> TavrixSourceCalibration::CameraIntrinsicsProperties() const {
    using Keys = IKnownCameraIntrinsicsPropertiesStatics;
    auto set = NewPropertySet();
    auto values = PropertyValues();
    // The count is passed by hand and has to match the length of the calibration array, as
    // CreateSingleArray reads that many floats from the pointer.
    auto add = [&](HRESULT (Keys::*getter)(HSTRING*), const float* array, UINT32 count) {
        ATL::CComPtr<IInspectable> box;
        ThrowIfFailed(values->CreateSingleArray(count, array, &box));
        Insert(set, KnownText<Keys>(kCameraIntrinsicsPropertiesClass, getter), box);
    };
    add(&Keys::get_FocalLength, calibration_.focalLength, 2);
    add(&Keys::get_PrincipalPoint, calibration_.principalPoint, 2);
    add(&Keys::get_RadialDistortion, calibration_.radialDistortion, 3);
    add(&Keys::get_TangentialDistortion, calibration_.tangentialDistortion, 2);
    return set;
}

// Converts the translation and the row-by-row 3x3 rotation once, so the getters just copy. The
// translation is divided by 1000: 250 becomes 0.25.
TavrixSourceTransform::TavrixSourceTransform(const KZTCalibration::StreamTransform& transform)
    : RuntimeObject(u"TavrixCam.TavrixSourceTransform"), transform_(transform) {
    const float* t = transform_.translation;
    position_ = {t[0] / 1000.0f, t[1] / 1000.0f, t[2] / 1000.0f};
    const float* r = transform_.rotation;
    const double r00 = r[0], r01 = r[1], r02 = r[2], r10 = r[3], r11 = r[4], r12 = r[5], r20 = r[6], r21 = r[7], r22 = r[8];
    // Gives each vector component its sign, together with the factor one half. W is never
    // negative, which settles the choice between the two quaternions that describe the same
    // rotation.
    auto s = [](double v) { return v < 0 ? -0.5 : 0.5; };
    // Rounding can take an argument a hair below zero; clamped, so the root is never NaN.
    auto root = [](double v) { return std::sqrt(std::max(0.0, v)); };
    // The diagonal gives the magnitudes and the off-diagonal differences the signs. The identity
    // gives W = 0.5 * 2 = 1 and zero for the rest; a quarter turn about Z, with r01 = -1 and r10 =
    // 1, gives W and Z of about 0.7071.
    orientation_.W = static_cast<float>(0.5 * root(1 + r00 + r11 + r22));
    orientation_.X = static_cast<float>(s(r21 - r12) * root(1 + r00 - r11 - r22));
    orientation_.Y = static_cast<float>(s(r02 - r20) * root(1 - r00 + r11 - r22));
    orientation_.Z = static_cast<float>(s(r10 - r01) * root(1 - r00 - r11 + r22));
}

HRESULT TavrixSourceTransform::get_Orientation(Numerics::Quaternion* value) { return Give(orientation_, value); }
HRESULT TavrixSourceTransform::get_Position(Numerics::Vector3* value) { return Give(position_, value); }

TavrixSourcesManager::TavrixSourcesManager() : RuntimeObject(u"TavrixCam.TavrixSourcesManager") {}
TavrixSourcesManager::~TavrixSourcesManager() = default;

// Passing null detaches the device; SimultaneousStart then does nothing.
void TavrixSourcesManager::SetDeviceWrapper(std::shared_ptr<DeviceWrapperBase> wrapper) {
    std::lock_guard lock(mutex_);
    deviceWrapper_ = std::move(wrapper);
}

// Keeps one description per frame kind, the latest. A null description stays in the map as an
// entry: Count includes it, while VideoProfile returns null for it just as for an unknown kind.
void TavrixSourcesManager::UpdateVideoProfile(HSTRING frameKind, IVideoSourceDescription* description) {
    kiv::ScopeLog trace("TavrixCam::TavrixSourcesManager::UpdateVideoProfile");
    std::u16string key(platform::winrt::View(frameKind));
    // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
    // freed first, and only then is the old description released.
    ATL::CComPtr<IVideoSourceDescription> replaced;  // released outside the lock
    std::lock_guard lock(mutex_);
    ATL::CComPtr<IVideoSourceDescription>& entry = profiles_[std::move(key)];
    replaced = entry;
    entry = description;
}

// Copies the wrapper and the profiles under the lock and makes the call after letting go, so the
// wrapper can use this manager's methods without blocking on the same mutex. The copied shared_ptr
// keeps the wrapper alive even if it is replaced meanwhile.
void TavrixSourcesManager::SimultaneousStart(int32_t streams) {
    kiv::ScopeLog trace("TavrixCam::TavrixSourcesManager::SimultaneousStart");
    std::shared_ptr<DeviceWrapperBase> wrapper;
    std::map<std::u16string, ATL::CComPtr<IVideoSourceDescription>> sources;
    {
        std::lock_guard lock(mutex_);
        wrapper = deviceWrapper_;
        sources = profiles_;
    }
    if (wrapper) wrapper->SimultaneousStart(sources, streams);
}

// The returned pointer is copied while the lock is held, so the caller has its own reference and a
// later UpdateVideoProfile cannot take the object away.
ATL::CComPtr<IVideoSourceDescription> TavrixSourcesManager::VideoProfile(std::u16string_view frameKind) const {
    std::lock_guard lock(mutex_);
    auto it = profiles_.find(std::u16string(frameKind));
    return it == profiles_.end() ? nullptr : it->second;
}

size_t TavrixSourcesManager::Count() const {
    std::lock_guard lock(mutex_);
    return profiles_.size();
}

}  // namespace TavrixCam
