#pragma once
// Everything camera-specific sits behind these interfaces; one camera adapter implements them all.
// Slot order is fixed as declared.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kiv/CoreTypes.h"
#include "kiv/SdkTypes.h"
#include "service/ZtServiceMavo.h"

class KZTBase;

namespace kiv {

class CaptureDeviceBase;
class StreamPinManagerBase;

// The platform-camera operations; the defaults are what a camera without one answers.
class ISupportPlatformCamera {
public:
    // -1: no platform camera.
    virtual kztStatus QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info);
    virtual kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution resolution);
    // Throws a default UnsupportedOperationException.
    virtual std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int width, int height, bool rectified);

protected:
    ~ISupportPlatformCamera() = default;
};

class IImageWrapper {
public:
    virtual ~IImageWrapper() = default;
    virtual std::vector<ImageInfo> ImageInfos() const = 0;
    virtual std::vector<std::vector<KZTImageService::ImageCap>> ImageCaps() const = 0;
    virtual uint32_t StreamTypeScope() const = 0;
    virtual int32_t DataOffset() const = 0;
    virtual unsigned char* Data() const = 0;
};

// One running video stream. Its callbacks run on the adapter's thread, never after Close returns.
class IStreamWrapper {
public:
    struct StreamCallbacks {
        std::function<void(IImageWrapper&)> onFrame;
        std::function<void(long)> onFrameFailure;                // the HRESULT that says why
        std::function<void(int, int)> onBufferPoolInit;          // image size in bytes, buffer count
        std::function<void(unsigned char**)> onBufferNeeded;     // left unchanged when there is none
        std::function<void(unsigned char*)> onFreeBuffer;
        std::function<void(_Zt3dBufferFlag)> onCameraMessage;
    };

    IStreamWrapper(ProfileSet profileSet, StreamCallbacks callbacks);
    virtual ~IStreamWrapper() = default;
    IStreamWrapper(const IStreamWrapper&) = delete;
    IStreamWrapper& operator=(const IStreamWrapper&) = delete;

    virtual bool ReadStreamAsync() = 0;
    virtual void SetPowerState(KZTCapture::StreamType type, KZTPowerState::State state) = 0;
    virtual KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) = 0;
    // Replaces onFrame only; a delivery sees either the old or the new function whole. Any thread.
    virtual void SetFrameCallback(std::function<void(IImageWrapper&)> onFrame);
    virtual void Close() = 0;
    // Has no use; throws CameraException "Not SUpported Operation".
    virtual void ReservedOperation();

    const ProfileSet& Profiles() const { return m_profileSet; }

protected:
    // For implementations: hands a frame to the current onFrame, outside every lock of the base.
    void DeliverFrame(IImageWrapper& image);
    // The callbacks as they were passed (onFrame aside, which DeliverFrame reaches).
    const StreamCallbacks& Callbacks() const { return m_callbacks; }

private:
    ProfileSet m_profileSet;
    StreamCallbacks m_callbacks;
    std::mutex m_frameMutex;
    std::shared_ptr<const std::function<void(IImageWrapper&)>> m_onFrame;  // GUARDED_BY(m_frameMutex)
};

// Where the camera sits on the host.
class IHardwareWrapper {
public:
    explicit IHardwareWrapper(const _DeviceBaseInfo& info = {}) : m_info(info) {}
    virtual ~IHardwareWrapper() = default;
    virtual _DeviceBaseInfo GetDeviceBaseInfo() const { return m_info; }

protected:
    _DeviceBaseInfo m_info;
};

// One opened camera. Called from several threads at once; an implementation guards its own state.
class ICameraWrapper : public ISupportPlatformCamera {
public:
    virtual ~ICameraWrapper() = default;
    virtual std::shared_ptr<IStreamWrapper> CreateVideoStream(const ProfileSet& profiles,
                                                              IStreamWrapper::StreamCallbacks& callbacks,
                                                              KZTPowerState::State state) = 0;
    virtual _DeviceBaseInfo GetDeviceInfo(ClientType clientType) = 0;
    virtual KZTCapture::DeviceModel DeviceModel(ClientType clientType) = 0;
    virtual KZTCapture::Device::PropertyInfo QueryPropertyInfo(KZTCapture::Device::Property property) = 0;
    virtual float QueryProperty(KZTCapture::Device::Property property) = 0;
    virtual std::pair<bool, float> QueryPropertyAuto(KZTCapture::Device::Property property) = 0;
    virtual void SetPropertyAuto(KZTCapture::Device::Property property, int isAuto, float value) = 0;
    virtual void SetProperty(KZTCapture::Device::Property property, float value) = 0;
    virtual uint32_t GetSerializedProjectionSize() = 0;
    virtual std::vector<unsigned char> GetSerializedProjectionData() = 0;
    virtual std::u16string Name(ClientType clientType) = 0;
    virtual bool IsMatchingFirmwareVersion(std::string& expected, std::string& actual) = 0;
    virtual void RestoreProperties(bool open) = 0;
    virtual void PrepareSuspend() = 0;
    virtual std::vector<KZTCapture::Device::Property> SupportedProperties() = 0;
    // Copies: the lists may be rebuilt while other threads read them.
    virtual std::vector<ProfileInfo> Profiles() = 0;
    virtual std::vector<KZTCapture::StreamType> SupportedStreamTypes() = 0;
    virtual bool IsStreamProfileSetValid(const ProfileSet& profiles) = 0;
    virtual void OnDeviceConnected(std::shared_ptr<IHardwareWrapper> hardware) = 0;
    virtual kztStatus SuspendDevice() = 0;
    virtual kztStatus ResumeDevice(bool open) = 0;
    virtual std::vector<ProfileInfo> DriverProfiles() = 0;
    virtual std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
    GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() = 0;
    virtual std::vector<ProfileInfo> ColorProfiles() = 0;
};

class IPlatformCamera {
public:
    // False.
    virtual bool SupportsPlatformCamera();
    // Throws a default UnsupportedOperationException.
    virtual KZTBase* CreatePlatformCameraProjection(std::weak_ptr<CaptureDeviceBase> device, uint64_t clientId,
                                                    bool flag, int width, int height, bool rectified);

protected:
    ~IPlatformCamera() = default;
};

// The camera kind: presence check and factory. AllCamerasExist never throws.
class ICamera : public IPlatformCamera {
public:
    virtual ~ICamera() = default;
    virtual std::unique_ptr<ICameraWrapper> CreateCameraWrapper() = 0;
    virtual KZTBase* CreateProjection(std::weak_ptr<CaptureDeviceBase> device, uint64_t clientId, bool flag,
                                      bool useSerializableId) = 0;
    virtual std::shared_ptr<IHardwareWrapper> AllCamerasExist(std::string serial) = 0;
    virtual std::shared_ptr<IHardwareWrapper> AllCamerasExist() = 0;
    virtual bool IsCameraDevice(std::u16string deviceName) = 0;
    virtual GUID ClassId() = 0;
    virtual uint32_t ImplementationId() = 0;
    virtual GUID DeviceInterfaceClass() = 0;
    virtual std::map<uint32_t, std::vector<std::vector<ProfileInfo>>> GetStreamProfileSets(
        std::map<KZTCapture::StreamType, std::vector<ProfileInfo>> profiles) = 0;
    virtual std::unique_ptr<StreamPinManagerBase> CreateStreamPinManager(
        const std::shared_ptr<ICameraWrapper>& camera) = 0;
    virtual std::u16string DeviceTag() = 0;
};

}  // namespace kiv
