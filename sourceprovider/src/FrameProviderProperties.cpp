// The frame provider's property set: change requests (the platform's known keys and the camera's
// SDK properties under "Quorin.Tavrix." keys), the refresh at initialisation, and the projection
// and calibration entries that follow each stream start.

#include <cmath>
#include <string>

#include "Levels.h"
#include "ProviderKeys.h"
#include "kzt/KZTPropertyReset.h"
#include "platform/strings.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/FrameProviderBase.h"
#include "sourceprovider/PropertyKeys.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/TqsdkLog.h"

namespace TavrixCam {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using namespace level;
using platform::winrt::HString;

namespace {

constexpr char kFile[] = "FrameProviderBase";
// Also the answer for failures: a key that nothing matches and a camera call with a negative
// status both end as kUnknown.
constexpr PropertyChangeStatus kUnknown = PerceptionFrameSourcePropertyChangeStatus_Unknown;
constexpr PropertyChangeStatus kAccepted = PerceptionFrameSourcePropertyChangeStatus_Accepted;
constexpr PropertyChangeStatus kReadOnly = PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly;
constexpr PropertyChangeStatus kOutOfRange = PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange;

// Serves the log lines of SetProperty; the stored value stays the object that was passed in.
std::u16string ValueText(IInspectable* value) {
    HString text;
    platform::winrt::ObjectToString(value, text.GetAddressOf());
    return text.Text();
}

// A point travels as a nested set with X and Y, both for the device location and for the camera
// properties that take two ids.
ATL::CComPtr<IPropertySet> MakePointSet(float x, float y) {
    auto set = NewPropertySet();
    keys::Put(set, u"X", keys::BoxSingle(x));
    keys::Put(set, u"Y", keys::BoxSingle(y));
    return set;
}


// Builds the entry stored under kDeviceInfoKey. The four firmware numbers form a nested set here,
// while UpdateSpecificFrameProviderMicrosoftProperties joins the same four into dotted text.
ATL::CComPtr<IPropertySet> MakeDeviceInfoSet(const KZTCapture::DeviceInfo& info) {
    auto set = NewPropertySet();
    keys::Put(set, u"DeviceName", keys::BoxString(keys::Field(info.name)));
    keys::Put(set, u"SerialNumber", keys::BoxString(keys::Field(info.serial)));
    keys::Put(set, u"DeviceId", keys::BoxString(keys::Field(info.did)));
    auto firmware = NewPropertySet();
    keys::Put(firmware, u"Major", keys::BoxInt32(info.firmware[0]));
    keys::Put(firmware, u"Minor", keys::BoxInt32(info.firmware[1]));
    keys::Put(firmware, u"Build", keys::BoxInt32(info.firmware[2]));
    keys::Put(firmware, u"Revision", keys::BoxInt32(info.firmware[3]));
    keys::Put(set, u"FirmwareVersion", firmware);
    keys::Put(set, u"DeviceLocation", MakePointSet(info.offsetX, info.offsetY));
    keys::Put(set, u"DeviceModel", keys::BoxInt32(info.deviceModel));
    keys::Put(set, u"DeviceOrientation", keys::BoxInt32(info.orientation));
    keys::Put(set, u"StreamType", keys::BoxInt32(info.streamTypes));
    keys::Put(set, u"DeviceIndex", keys::BoxInt32(info.deviceIndex));
    keys::Put(set, u"DeviceUid", keys::BoxInt32(info.deviceUniqueId));
    keys::Put(set, u"DeviceRotation", keys::BoxInt32(info.rotation));
    return set;
}

// Converting a float outside the int32 range is undefined, so such values and NaN give 0;
// otherwise the fraction is cut: 1.9 gives 1, -0.5 gives 0, 3e9 gives 0. As a float, 2147483647
// rounds up to 2147483648, so the test with >= lets no value through that would not fit.
int32_t Truncate(float value) {
    if (!std::isfinite(value) || value >= 2147483647.0f || value <= -2147483648.0f) return 0;
    return static_cast<int32_t>(value);
}

// A calibration the projection really gave: the zero record of a failed query has no focal length.
bool UsableCalibration(const KZTCalibration::StreamCalibration& c) {
    // Both focal lengths must be finite and at least one not zero: (0, 0) is refused, (365, 0)
    // passes, and a NaN in either place is refused.
    return std::isfinite(c.focalLength[0]) && std::isfinite(c.focalLength[1]) && (c.focalLength[0] != 0 || c.focalLength[1] != 0);
}

}  // namespace

// Goes into the set under the property's key with kInfoSuffix added. A nonzero Automatic also
// makes UpdateTqsdkProperties look for an entry with kAutoSuffix.
ATL::CComPtr<IPropertySet> MakePropertyInfoSet(const KZTCapture::Device::PropertyInfo& info) {
    auto set = NewPropertySet();
    keys::Put(set, u"Automatic", keys::BoxInt32(info.automatic));
    keys::Put(set, u"DefaultValue", keys::BoxSingle(info.defaultValue));
    keys::Put(set, u"RangeMin", keys::BoxSingle(info.minimum));
    keys::Put(set, u"RangeMax", keys::BoxSingle(info.maximum));
    keys::Put(set, u"Step", keys::BoxSingle(info.step));
    return set;
}

// Entry point for a change request: the key's name picks the handler, an accepted value is stored,
// and the status goes back in the request. No exception leaves the try block; it becomes the
// returned HRESULT. S_OK therefore says that the request was dealt with, not that it was accepted:
// a refusal is found in the status only. A null request is logged and answered with S_OK.
HRESULT FrameProviderBase::SetProperty(IPerceptionPropertyChangeRequest* request) {
    if (!request) {
        TQSDK_LOG(kError, kFile, "FrameProviderBase::SetProperty request is nullptr");
        return S_OK;
    }
    if (HRESULT hr = CheckOpen(); FAILED(hr)) return hr;
    try {
        HString name;
        ThrowIfFailed(request->get_Name(name.GetAddressOf()));
        HString displayName;
        frameProviderInfo_->get_DisplayName(displayName.GetAddressOf());
        TQSDK_LOG(kInfo, kFile, "FrameProviderBase::SetProperty %S for %S", name.View(), displayName.View());
        // Constructed before the value is read, so its destructor runs on every later way out,
        // including a throw.
        RAIIPropertyRequest guard(request);
        ATL::CComPtr<IInspectable> value;
        ThrowIfFailed(request->get_Value(&value));
        PropertyChangeStatus status;
        if (IsTqsdkProperty(name.View())) {
            status = SetTqsdkProperty(name.Get(), value);
            TQSDK_LOG(kDebug, kFile, "SetTqsdkProperty(%S, %S) returned status = %S", name.View(), ValueText(value),
                      PropertyChangeStatusName(status));
        } else {
            status = SetSourceKnownPerceptionProperties(name.Get(), value);
            TQSDK_LOG(kDebug, kFile, "SetSourceKnownPerceptionProperties(%S, %S) returned status = %S", name.View(),
                      ValueText(value), PropertyChangeStatusName(status));
        }
        // With any other status the set is not written here, so readers go on seeing the value
        // that is in force.
        if (status == kAccepted) {
            InsertProperty(name.Get(), value);
            TQSDK_LOG(kDebug, kFile, "Property %S Accepted", name.View());
        }
        // Comes after InsertProperty, so a requester that reads Accepted finds the new value
        // already in the set.
        ThrowIfFailed(request->put_Status(status));
        return S_OK;
    } catch (...) {
        return platform::winrt::CurrentExceptionHResult();
    }
}

// Checks in order: the keys the provider alone writes, then the two it can change, VideoProfile
// and IsMirrored. Whatever is left goes to SetSpecificFrameProviderProperty.
PropertyChangeStatus FrameProviderBase::SetSourceKnownPerceptionProperties(HSTRING name, IInspectable* value) {
    const std::u16string_view key = platform::winrt::View(name);
    const HString readOnly[] = {
        keys::Source(&keys::SourceKeys::get_DeviceModelVersion),    keys::Source(&keys::SourceKeys::get_FrameKind),
        keys::Source(&keys::SourceKeys::get_Id),                    keys::Source(&keys::SourceKeys::get_EnclosureLocation),
        keys::Source(&keys::SourceKeys::get_PhysicalDeviceIds),     keys::Video(&keys::VideoKeys::get_SupportedVideoProfiles),
        keys::Video(&keys::VideoKeys::get_AvailableVideoProfiles), keys::Video(&keys::VideoKeys::get_CameraIntrinsics),
    };
    // Compared by text, since the caller's HSTRING is a different handle from the one made here
    // even when the names are equal.
    for (const HString& known : readOnly)
        if (known.View() == key) {
            TQSDK_LOG(kDebug, kFile, "Property %S is ReadOnly", key);
            return kReadOnly;
        }
    if (key == keys::Video(&keys::VideoKeys::get_VideoProfile).View()) {
        ATL::CComPtr<IPropertySet> requested;
        // A null value leaves requested null and ends as kOutOfRange below. A value that is no
        // property set throws instead, and SetProperty returns the HRESULT.
        if (value) ThrowIfFailed(value->QueryInterface(&requested));
        // A refused profile is no accepted one: the stored VideoProfile stays the current profile.
        if (!requested || !TrySetVideoProfile(requested)) return kOutOfRange;
        TQSDK_LOG(kDebug, kFile, "Property %S Accepted", key);
        return kAccepted;
    }
    if (key == keys::Video(&keys::VideoKeys::get_IsMirrored).View()) {
        const bool mirrored = UnboxOrThrow<boolean>(value) != 0;
        KZTCapture::Device* device = Device();
        // The camera keeps the mirror mode as a float: 1 for on, 0 for off. With no device the
        // status is set to -202, a negative value like a camera failure, so one test covers both.
        const kztStatus status =
            device ? device->SetProperty(KZTCapture::Device::PROPERTY_DEVICE_MIRROR, mirrored ? 1.0f : 0.0f) : -202;
        if (status < 0) {
            TQSDK_LOG(kWarn, kFile, "Failed to SetPropery(PROPERTY_DEVICE_MIRROR): %s", KZTStatusName(status));
            return kUnknown;
        }
        return kAccepted;
    }
    return SetSpecificFrameProviderProperty(name, value);
}

// The answer for a key that SetSourceKnownPerceptionProperties did not match; as it is not
// kAccepted, SetProperty stores nothing.
PropertyChangeStatus FrameProviderBase::SetSpecificFrameProviderProperty(HSTRING, IInspectable*) { return kUnknown; }

// The streaming item calls this after the common frame properties are put and before the frame is
// published, so an entry added at this point still goes out with the frame.
void FrameProviderBase::UpdateSourceSpecificFrameProperties(IPerceptionFrame*) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::UpdateSourceSpecificFrameProperties", frameKind_.View());
}

// Called by OnAvailableProfilesChangedHandler once the new list is in place and its lock released,
// but before the item that publishes the list is queued.
void FrameProviderBase::RefreshSpecificProperties() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::RefreshSpecificProperties", frameKind_.View());
}

// The three steps take their data from different places: the first queries the device info itself,
// the second uses the info passed in, and the third asks the device wrapper.
void FrameProviderBase::UpdateProperties(const KZTCapture::DeviceInfo& info) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::UpdateProperties", frameKind_.View());
    UpdateSpecificFrameProviderMicrosoftProperties();
    UpdateTqsdkProperties(info);
    UpdateProjectionProperties();
}

void FrameProviderBase::UpdateSpecificFrameProviderMicrosoftProperties() {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::UpdateSpecificFrameProviderMicrosoftProperties", frameKind_.View());
    KZTCapture::DeviceInfo info{};
    KZTCapture::Device* device = Device();
    if (device) device->QueryDeviceInfo(&info);
    const std::string firmware = std::to_string(info.firmware[0]) + "." + std::to_string(info.firmware[1]) + "." +
                                 std::to_string(info.firmware[2]) + "." + std::to_string(info.firmware[3]);
    const std::u16string modelVersion = std::u16string(keys::Field(info.name)) + u", " + DeviceModelName(info.deviceModel) +
                                        u", " + platform::toUtf16(firmware);
    InsertProperty(keys::Source(&keys::SourceKeys::get_DeviceModelVersion).Get(), keys::BoxString(modelVersion));

    // Just 1 and 2 are passed on; any other orientation, such as 3 or -1, is published as 0.
    const int32_t enclosure = info.orientation == 1 || info.orientation == 2 ? info.orientation : 0;
    const HString enclosureKey = keys::Source(&keys::SourceKeys::get_EnclosureLocation);
    TQSDK_LOG(kDebug, kFile, "Setting property [%S] to [%d]", enclosureKey.View(), enclosure);
    InsertProperty(enclosureKey.Get(), keys::BoxInt32(enclosure));

    auto publishText = [&](const HString& key, std::u16string_view text) {
        TQSDK_LOG(kDebug, kFile, "Setting property [%S] to [%S]", key.View(), text);
        InsertProperty(key.Get(), keys::BoxString(text));
    };
    HString frameKind, id;
    ThrowIfFailed(frameProviderInfo_->get_FrameKind(frameKind.GetAddressOf()));
    ThrowIfFailed(frameProviderInfo_->get_Id(id.GetAddressOf()));
    publishText(keys::Source(&keys::SourceKeys::get_FrameKind), frameKind.View());
    publishText(keys::Source(&keys::SourceKeys::get_Id), id.View());
    publishText(keys::Source(&keys::SourceKeys::get_PhysicalDeviceIds), keys::Field(info.did));

    float mirror = 0;
    const kztStatus status = device ? device->QueryProperty(KZTCapture::Device::PROPERTY_DEVICE_MIRROR, &mirror) : -202;
    // A failed query leaves the IsMirrored entry as it was instead of claiming that the picture is
    // not mirrored.
    if (status >= 0) {
        const int32_t truncated = Truncate(mirror);
        TQSDK_LOG(kDebug, kFile, "Setting property [IsMirrored] to [%s] (mirrorModeValue = %d)", truncated == 1 ? "true" : "false",
                  truncated);
        // Only a value that truncates to 1 counts as mirrored: 1.0 does, 0.0 and 2.0 do not.
        // QueryMirror applies the same rule to each frame.
        InsertProperty(keys::Video(&keys::VideoKeys::get_IsMirrored).Get(), keys::BoxBoolean(truncated == 1));
    } else {
        TQSDK_LOG(kWarn, kFile, "Failed to QueryProperty PROPERTY_DEVICE_MIRROR: %s", KZTStatusName(status));
    }
}

// Fetches projection and calibration from the wrapper, where OnProjectionChanged is handed them.
// Both store the calibration only when it is usable and finish in RebuildCalibration. An empty
// projection text is not written, so an earlier entry stays.
void FrameProviderBase::UpdateProjectionProperties() {
    HString projection = deviceWrapper_->QuerySerializedProjection();
    if (!projection.View().empty())
        InsertProperty(*PropertyIdToKey(KZTCapture::Device::PROPERTY_PROJECTION_SERIALIZABLE), keys::BoxString(projection.View()));
    _CalibrationData data{};
    // The data is looked at only if the query succeeded; a refused record never replaces
    // calibrationData_.
    const bool valid = deviceWrapper_->QueryCalibrationData(frameKind_.Get(), &data) && UsableCalibration(data.calibration);
    if (valid) {
        // leafMutex_ guards calibrationData_ and calibration_. It is held for the copy alone and
        // let go before RebuildCalibration, which takes it again.
        std::lock_guard lock(leafMutex_);
        *calibrationData_ = data;
    }
    RebuildCalibration(valid);
}

// The calibration arrives with the notice, so the wrapper is not asked for it here.
void FrameProviderBase::OnProjectionChanged(HSTRING serializedProjection, const _CalibrationData& calibration) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::OnProjectionChanged", frameKind_.View());
    InsertProperty(*PropertyIdToKey(KZTCapture::Device::PROPERTY_PROJECTION_SERIALIZABLE),
                   keys::BoxString(platform::winrt::View(serializedProjection)));
    const bool valid = UsableCalibration(calibration.calibration);
    if (valid) {
        std::lock_guard lock(leafMutex_);
        *calibrationData_ = calibration;
    }
    RebuildCalibration(valid);
}

// Makes a new calibration object from calibrationData_, so the caller must have stored the data
// first. When valid is false the earlier object and the published CameraIntrinsics entry both stay
// as they are.
void FrameProviderBase::RebuildCalibration(bool valid) {
    if (!valid) {
        // Zero intrinsics would be taken for a real lens; without calibration there are none to publish.
        TQSDK_LOG(kWarn, kFile, "No calibration for the %S stream, CameraIntrinsics not published", frameKind_.View());
        return;
    }
    ATL::CComPtr<TavrixSourceCalibration> made;
    {
        std::lock_guard lock(leafMutex_);
        // Attach takes over the reference the new object is born with; a plain assignment would
        // add a second one that nobody releases.
        made.Attach(new TavrixSourceCalibration(calibrationData_->calibration));
        std::swap(calibration_, made);
    }
    made.Release();  // the previous object, outside the lock
    const HString key = keys::Video(&keys::VideoKeys::get_CameraIntrinsics);
    TQSDK_LOG(kDebug, kFile, "Setting property [%S]", key.View());
    // Read back under the lock because another thread may have swapped in a newer object since;
    // the newest one is published. The extra reference keeps it alive during InsertProperty, which
    // runs without leafMutex_.
    ATL::CComPtr<TavrixSourceCalibration> current;
    {
        std::lock_guard lock(leafMutex_);
        current = calibration_;
    }
    InsertProperty(key.Get(), current->CameraIntrinsicsProperties());
}

// Publishes the SDK properties that apply to this frame kind and camera model. Each table entry
// can give up to three keys: the value under the plain key, its limits with kInfoSuffix and its
// automatic mode with kAutoSuffix. The first three inserts need no device, so they are made even
// when there is none.
void FrameProviderBase::UpdateTqsdkProperties(const KZTCapture::DeviceInfo& info) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::UpdateTqsdkProperties", frameKind_.View());
    InsertProperty(kDeviceInfoKey, MakeDeviceInfoSet(info));
    // This and the next entry go back to 0 at each refresh. UpdateVideoProfile reads the options
    // from here, so options set earlier no longer apply once it runs again.
    InsertProperty(kVideoProfileOptionsKey, keys::BoxInt32(0));
    InsertProperty(kSimultaneousStartKey, keys::BoxInt32(0));
    KZTCapture::Device* device = Device();
    if (!device) return;
    const KZTCapture::StreamType streams = FrameKindToStreamType(frameKind_.View(), info.deviceModel);
    for (const PropertyKeyGroup& group : DevicePropertyKeyTable) {
        // A group that does not fit the streams or the model is skipped whole, and its properties
        // are not queried.
        if (!group.AppliesTo(streams, info.deviceModel)) continue;
        for (const PropertyKeyEntry& entry : group.entries) {
            const std::u16string key(entry.key);
            if (IsPointPropertyId(entry.id)) {
                float x = 0, y = 0;
                // A point takes two neighbouring ids, X at entry.id and Y at the next. Both reads
                // must succeed, otherwise no entry is written rather than half a point.
                const kztStatus sx = device->QueryProperty(entry.id, &x);
                const kztStatus sy = device->QueryProperty(entry.id + 1, &y);
                if (sx >= 0 && sy >= 0) {
                    InsertProperty(key, MakePointSet(x, y));
                    TQSDK_LOG(kInfo, kFile, "Added point property %S with value (%f, %f)", key, double(x), double(y));
                } else {
                    TQSDK_LOG(kError, kFile,
                              "Failed to add point property %S (%d = %s) with value: (%f, %f).readXstatus = %s, readYstatus = %s", key,
                              entry.id, DevicePropertyName(entry.id), double(x), double(y), KZTStatusName(sx), KZTStatusName(sy));
                }
            } else {
                float v = 0;
                const kztStatus s = device->QueryProperty(entry.id, &v);
                if (s >= 0) {
                    InsertProperty(key, keys::BoxSingle(v));
                    TQSDK_LOG(kInfo, kFile, "Added property %S with value %f", key, double(v));
                } else {
                    TQSDK_LOG(kError, kFile, "Failed to query property %S (%d = %s) with value %f. status %s", key, entry.id,
                              DevicePropertyName(entry.id), double(v), KZTStatusName(s));
                }
            }
            // Reached after a failed value query too, so the limits can be published for a
            // property whose value could not be read. For a point the record is that of the X id.
            KZTCapture::Device::PropertyInfo record{};
            if (device->QueryPropertyInfo(entry.id, &record) < 0) continue;
            const std::u16string infoKey = key + std::u16string(kInfoSuffix);
            InsertProperty(infoKey, MakePropertyInfoSet(record));
            TQSDK_LOG(kInfo, kFile, "Added property %S", infoKey);
            // The mode is published only for a property that has an automatic mode and whose mode
            // the device can tell.
            if (!record.automatic) continue;
            int32_t automatic = 0;
            if (device->QueryPropertyAuto(entry.id, &automatic) < 0) continue;
            const std::u16string autoKey = key + std::u16string(kAutoSuffix);
            InsertProperty(autoKey, keys::BoxInt32(automatic));
            TQSDK_LOG(kInfo, kFile, "Added property %S with value %d", autoKey, automatic);
        }
    }
}

// Handles the SDK keys: read-only ones are refused first, then come the two settings the provider
// serves itself, and any other key is turned into a camera property id, with or without
// kAutoSuffix.
PropertyChangeStatus FrameProviderBase::SetTqsdkProperty(HSTRING name, IInspectable* value) {
    kiv::ScopeLog trace("TavrixCam::FrameProviderBase::SetTqsdkProperty", frameKind_.View());
    const std::u16string_view text = platform::winrt::View(name);
    if (IsTQSDKReadOnlyProperty(text)) return kReadOnly;
    TQSDK_LOG(kDebug, kFile, "Trying to set tqsdk property: %S", text);
    if (text == kSimultaneousStartKey) {
        const INT32 mask = UnboxOrThrow<INT32>(value);
        if (sourcesManager_) sourcesManager_->SimultaneousStart(mask);
        return kAccepted;
    }
    if (text == kVideoProfileOptionsKey) {
        UnboxOrThrow<INT32>(value);  // refused before it reaches the set when it is no Int32
        // Must come before UpdateVideoProfile, which takes the options from the property set and
        // not as an argument; the insert in SetProperty happens only after this method returns.
        InsertProperty(name, value);
        UpdateVideoProfile();
        return kAccepted;
    }
    std::u16string_view key = text;
    TQSDK_LOG(kDebug, kFile, "Testing '%S' for the suffix '%S'", text, kAutoSuffix);
    const bool automatic = EndsWith(text, kAutoSuffix);
    TQSDK_LOG(kDebug, kFile, "isPropertyAuto = %s", automatic ? "true" : "false");
    if (automatic) {
        // Shortens the local view only. The name keeps its suffix, so SetProperty stores the mode
        // beside the plain value instead of over it.
        key.remove_suffix(kAutoSuffix.size());
        TQSDK_LOG(kDebug, kFile, "Property is Auto, after truncation key is: %S", key);
        // The automatic mode of a read-only property is read-only too.
        if (IsTQSDKReadOnlyProperty(key)) return kReadOnly;
    }
    const int32_t id = PropertyKeyToId(key);
    if (id == kNoPropertyId) {
        TQSDK_LOG(kError, kFile, "No Property to match key '%S'", key);
        return kUnknown;
    }
    KZTCapture::Device* device = Device();
    kztStatus status;
    if (automatic) {
        // The two forms of a key take different types: an Int32 for the mode, a float for the
        // value itself.
        const INT32 v = UnboxOrThrow<INT32>(value);
        TQSDK_LOG(kDebug, kFile, "kztValue = %d", v);
        status = device ? device->SetPropertyAuto(id, v) : -202;
    } else {
        const FLOAT f = UnboxOrThrow<FLOAT>(value);
        TQSDK_LOG(kDebug, kFile, "kztValue = %f", double(f));
        // NaN and the infinities are stopped before they reach the camera, and kOutOfRange tells
        // the requester that the value was at fault, not the key.
        if (!std::isfinite(f)) {
            TQSDK_LOG(kError, kFile, "Value of %S is not a finite number, nothing written", key);
            return kOutOfRange;
        }
        status = device ? device->SetProperty(id, f) : -202;
    }
    TQSDK_LOG(kDebug, kFile, "SetPropertyStatus = %s (status = %d)", status == 0 ? "OK!" : KZTStatusName(status), status);
    // Negative statuses are failures; zero and positive ones count as accepted, though the log
    // line above prints OK! for zero alone.
    return status >= 0 ? kAccepted : kUnknown;
}

}  // namespace TavrixCam
