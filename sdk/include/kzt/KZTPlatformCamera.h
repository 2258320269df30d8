#pragma once
// The platform camera of an enhanced device: the host's own colour camera next to the stereo
// camera. KZTPlatformCamera is the device's face towards the service (resolutions, focus, the
// active resolution, the pair's projection); KZTPlatformCameraBase the back end that drives the
// host camera; KZTPlatformCameraControl::Handler receives what the back end delivers. Slot orders
// are fixed.

#include <cstdint>

#include "kzt/KZTCapture.h"

class KZTProjection;

class KZTPlatformCamera : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x43504344;
    static constexpr uint32_t CUID_EX = 0x43504345;

    // The layout of the service's resolution record.
    struct Resolution {
        int32_t width;
        int32_t height;
    };

    // `rectified` is a 32-bit flag: any non-zero value selects the rectified list.
    // Slots 2 to 6. The number of resolutions of that kind (0 without the service's information);
    // one of them (-501 without information or for an index out of range, -101 for null); the active
    // resolution for the service (its status; -3 when the list of that kind is empty or a size is 0,
    // -202 when the service device is gone); the service's focus value (0 without information); a
    // projection for the depth camera and the platform camera at the resolution set last (null
    // before one was set; the caller releases it).
    virtual int32_t QueryResolutionCount(int32_t rectified) = 0;
    virtual kztStatus QueryResolution(int32_t rectified, int32_t index, Resolution* resolution) = 0;
    virtual kztStatus SetResolution(int32_t rectified, Resolution resolution) = 0;
    virtual int32_t QuerySupportedFocus() = 0;
    virtual KZTProjection* CreateProjection() = 0;

protected:
    ~KZTPlatformCamera() = default;
};

class KZTPlatformCameraControl : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x43435044;
    static constexpr uint32_t CUID_EX = 0x43435045;

    // Implemented by whoever takes the back end's samples; called on the back end's threads.
    class Handler {
    public:
        virtual void OnSample(KZTCapture::Sample& sample) = 0;
        virtual void OnError() = 0;

    protected:
        ~Handler() = default;
    };

    // Slots 2 to 4: the back end's photo profiles (0, or -3 past the last); a photo answered on
    // `handler` (-3 for a null handler or without a platform camera); a new projection (one
    // reference for the caller) of a photo profile the camera offers, else null.
    virtual kztStatus QueryPhotoProfile(int32_t index, KZTCapture::Device::StreamProfile* profile) = 0;
    virtual kztStatus TakePhoto(const KZTCapture::Device::StreamProfile& profile, Handler* handler) = 0;
    virtual KZTProjection* CreatePhotoProjection(const KZTCapture::Device::StreamProfile& profile) = 0;

protected:
    ~KZTPlatformCameraControl() = default;
};

class KZTPlatformCameraBase : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x42435044;
    static constexpr uint32_t CUID_EX = 0x42435045;
    using Property = KZTCapture::Device::Property;
    using PropertyInfo = KZTCapture::Device::PropertyInfo;
    using StreamProfile = KZTCapture::Device::StreamProfile;

    // Slots 2 to 14, in this order.
    virtual kztStatus QueryProfileNum(int32_t counts[2]) = 0;
    virtual kztStatus SetStreamProfile(const StreamProfile& profile) = 0;
    virtual kztStatus QueryStreamProfile(int32_t index, StreamProfile* profile) = 0;
    virtual kztStatus QueryPhotoProfile(int32_t index, StreamProfile* profile) = 0;
    virtual kztStatus StartStreaming(KZTPlatformCameraControl::Handler* handler) = 0;
    virtual kztStatus StopStreaming() = 0;
    virtual kztStatus TakePhoto(const StreamProfile& profile, KZTPlatformCameraControl::Handler* handler) = 0;
    virtual kztStatus QueryProperty(Property property, float* value) = 0;
    virtual kztStatus QueryPropertyInfo(Property property, PropertyInfo* info) = 0;
    virtual kztStatus QueryPropertyAuto(Property property, int32_t* automatic, float* value) = 0;
    virtual kztStatus SetPropertyAuto(Property property, int32_t automatic, float value) = 0;
    virtual kztStatus SetProperty(Property property, float value) = 0;
    virtual ~KZTPlatformCameraBase() = default;
};
