#pragma once
// The provider's shared objects: the property-request guard, video source descriptions, the
// calibration and transform of a stream, and the sources manager.

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "kzt/KZTCalibration.h"
#include "platform/winrt_foundation.h"
#include "platform/winrt_perception.h"

namespace TavrixCam {

class DeviceWrapperBase;

// A video profile: fields and the property set the perception service sees it in. Immutable but
// for ProfileOptions; shared among threads.
struct IVideoSourceDescription : IInspectable {
    virtual HRESULT get_Format(UINT32* value) = 0;
    virtual HRESULT get_AlphaMode(UINT32* value) = 0;
    virtual HRESULT get_Width(INT32* value) = 0;
    virtual HRESULT get_Height(INT32* value) = 0;
    virtual HRESULT get_FrameDuration(ABI::Windows::Foundation::TimeSpan* value) = 0;
    virtual HRESULT get_FrameRate(INT32* value) = 0;
    virtual HRESULT get_ProfileOptions(INT32* value) = 0;
    virtual HRESULT put_ProfileOptions(INT32 value) = 0;
};

struct ITavrixSourceTransform : IInspectable {
    virtual HRESULT get_Orientation(ABI::Windows::Foundation::Numerics::Quaternion* value) = 0;
    virtual HRESULT get_Position(ABI::Windows::Foundation::Numerics::Vector3* value) = 0;
};

}  // namespace TavrixCam

HX_WINRT_IID(TavrixCam::IVideoSourceDescription, IVideoSourceDescription, 0x0C1D3E55, 0x8A2B, 0x4F6C, 0x9D, 0x31, 0x7E, 0x40,
             0x12, 0xB5, 0xC8, 0x01);
HX_WINRT_IID(TavrixCam::ITavrixSourceTransform, ITavrixSourceTransform, 0x0C1D3E55, 0x8A2B, 0x4F6C, 0x9D, 0x31, 0x7E, 0x40,
             0x12, 0xB5, 0xC8, 0x02);

namespace TavrixCam {

// Marks a change request Unknown when made; when the scope ends, however it ends, completes the
// request's deferral once and logs the outcome. The holder sets the final status in between.
// Used on the thread of one SetProperty call.
class RAIIPropertyRequest {
public:
    explicit RAIIPropertyRequest(ABI::Windows::Devices::Perception::Provider::IPerceptionPropertyChangeRequest* request);
    ~RAIIPropertyRequest();
    RAIIPropertyRequest(const RAIIPropertyRequest&) = delete;
    RAIIPropertyRequest& operator=(const RAIIPropertyRequest&) = delete;

private:
    ATL::CComPtr<ABI::Windows::Devices::Perception::Provider::IPerceptionPropertyChangeRequest> request_;
};

// The text the log shows for a change status.
const char16_t* PropertyChangeStatusName(ABI::Windows::Devices::Perception::PerceptionFrameSourcePropertyChangeStatus status);

// "TavrixCam.VideoSourceDescription". Only this component implements IVideoSourceDescription, so
// From turns the interface back into the class. Builders raise the platform's exceptions.
class VideoSourceDescription final : public platform::winrt::RuntimeObject<IVideoSourceDescription> {
public:
    // Fields as given, AlphaMode 2, ProfileOptions 0, and a new property set of the five keys.
    static ATL::CComPtr<VideoSourceDescription> FromValues(UINT32 format, INT32 width, INT32 height,
                                                           ABI::Windows::Foundation::TimeSpan frameDuration, INT32 frameRate);
    // Keeps `properties` itself and reads the five keys from it.
    static ATL::CComPtr<VideoSourceDescription> FromProperties(ABI::Windows::Foundation::Collections::IPropertySet* properties);
    static VideoSourceDescription* From(IVideoSourceDescription* description) {
        return static_cast<VideoSourceDescription*>(description);
    }

    HRESULT get_Format(UINT32* value) override;
    HRESULT get_AlphaMode(UINT32* value) override;
    HRESULT get_Width(INT32* value) override;
    HRESULT get_Height(INT32* value) override;
    HRESULT get_FrameDuration(ABI::Windows::Foundation::TimeSpan* value) override;
    HRESULT get_FrameRate(INT32* value) override;
    HRESULT get_ProfileOptions(INT32* value) override;
    HRESULT put_ProfileOptions(INT32 value) override;

    UINT32 Format() const { return format_; }
    UINT32 AlphaMode() const { return alphaMode_; }
    INT32 Width() const { return width_; }
    INT32 Height() const { return height_; }
    int64_t FrameDuration() const { return frameDuration_; }
    INT32 FrameRate() const { return frameRate_; }
    INT32 ProfileOptions() const { return profileOptions_.load(std::memory_order_relaxed); }
    // The property set the service sees the profile in (the same object every time).
    ABI::Windows::Foundation::Collections::IPropertySet* Properties() const { return properties_; }
    // Format, AlphaMode, Width, Height and FrameDuration equal; null is unequal.
    bool Equals(IVideoSourceDescription* other) const;

    static int64_t FrameDurationFromRate(int32_t frameRate);
    static int32_t FrameRateFromDuration(int64_t frameDuration);

private:
    VideoSourceDescription();
    UINT32 format_ = 0;
    UINT32 alphaMode_ = 2;
    INT32 width_ = 0, height_ = 0;
    int64_t frameDuration_ = 0;
    INT32 frameRate_ = 0;
    std::atomic<INT32> profileOptions_{0};
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> properties_;
};

// "TavrixCam.TavrixSourceCalibration": one stream's lens intrinsics.
class TavrixSourceCalibration final : public platform::winrt::RuntimeObject<IInspectable> {
public:
    explicit TavrixSourceCalibration(const KZTCalibration::StreamCalibration& calibration)
        : RuntimeObject(u"TavrixCam.TavrixSourceCalibration"), calibration_(calibration) {}
    // A new property set with FocalLength (2), PrincipalPoint (2), RadialDistortion (3) and
    // TangentialDistortion (2) as arrays of Single.
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> CameraIntrinsicsProperties() const;

private:
    const KZTCalibration::StreamCalibration calibration_;
};

// "TavrixCam.TavrixSourceTransform": one stream's pose, position in metres and orientation as a
// unit quaternion, derived once.
class TavrixSourceTransform final : public platform::winrt::RuntimeObject<ITavrixSourceTransform> {
public:
    explicit TavrixSourceTransform(const KZTCalibration::StreamTransform& transform);
    HRESULT get_Orientation(ABI::Windows::Foundation::Numerics::Quaternion* value) override;
    HRESULT get_Position(ABI::Windows::Foundation::Numerics::Vector3* value) override;

private:
    const KZTCalibration::StreamTransform transform_;
    ABI::Windows::Foundation::Numerics::Vector3 position_;
    ABI::Windows::Foundation::Numerics::Quaternion orientation_;
};

// "TavrixCam.TavrixSourcesManager": the latest video profile each frame kind asked for, by frame
// kind in ordinal order. Its map has a lock of its own, as two providers may update it at once.
class TavrixSourcesManager final : public platform::winrt::RuntimeObject<IInspectable> {
public:
    TavrixSourcesManager();
    void SetDeviceWrapper(std::shared_ptr<DeviceWrapperBase> wrapper);
    // Inserts or replaces the entry of the frame kind; a null description is kept as null.
    void UpdateVideoProfile(HSTRING frameKind, IVideoSourceDescription* description);
    // Starts, in one profile set, the stream of every entry whose stream type is among `streams` or
    // already streams (the device wrapper's SimultaneousStart); the map is copied first, so the
    // wrapper is called without this object's lock.
    void SimultaneousStart(int32_t streams);
    // The entry of a frame kind, null when none.
    ATL::CComPtr<IVideoSourceDescription> VideoProfile(std::u16string_view frameKind) const;
    size_t Count() const;

private:
    ~TavrixSourcesManager() override;
    mutable std::mutex mutex_;
    std::shared_ptr<DeviceWrapperBase> deviceWrapper_;                         // guarded by mutex_
    std::map<std::u16string, ATL::CComPtr<IVideoSourceDescription>> profiles_;  // guarded by mutex_
};

}  // namespace TavrixCam
