#pragma once
// The service's capture device: one camera wrapper and its camera kind, with the camera's stream pin
// manager. It opens the camera for the first attached client and closes it after the last; every
// other operation goes to the wrapper or the pin manager unchanged, and what they throw passes on
// (after the exit trace, with the device mutex released).
//
// Threads and locks: COM calls arrive on any thread and may overlap. m_mutex guards m_attachCount
// and is held across the wrapper's ResumeDevice, SuspendDevice and RestoreProperties, so that opening
// and closing the camera never interleave; it is never held while the pin manager is called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kiv/CameraSeams.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/CoreTypes.h"

namespace kiv {

class StreamPinManagerBase;

class CaptureDevice : public CaptureDeviceBase {
public:
    // Throws nullptr_exception for a null wrapper or camera kind, or when the kind makes no pin manager.
    CaptureDevice(const std::shared_ptr<ICameraWrapper>& cameraWrapper, const std::shared_ptr<ICamera>& camera);
    ~CaptureDevice() override;
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    kztStatus QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override;
    kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) override;
    std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                         bool rectified) override;
    std::u16string Name(ClientType clientType) const override;
    std::vector<ProfileInfo> Profiles(bool adaptive, ClientPriorityType priority, ClientType clientType) override;
    std::shared_ptr<ActiveStreamClientBase> AddClient(const StreamStartParameters& request) override;
    bool IsStreamProfileSetValid(const ProfileSet& profiles) override;
    std::shared_ptr<IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        std::function<void(ClientsNotification::DeviceStreamingInfo)> update) override;
    ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() override;
    // The wrapper's record with `name` replaced by this device's Name (cut to 255 characters).
    _DeviceBaseInfo GetDeviceInfo(ClientType clientType) const override;
    void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) override;
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) override;
    // The first attach opens the camera; a failed open (a status, or an exception that passes on)
    // leaves the device detached.
    kztStatus AttachClient() override;
    // The last detach closes the camera; a detach without an attach answers 0.
    kztStatus DetachClient() override;
    KZTCapture::DeviceModel DeviceModel(ClientType clientType) const override;
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t property) override;
    float QueryProperty(uint32_t property) override;
    std::pair<bool, float> QueryPropertyAuto(uint32_t property) override;
    void SetPropertyAuto(uint32_t property, int isAuto, float value) override;
    void SetProperty(uint32_t property, float value) override;
    size_t GetSerializedProjectionSize() override;
    std::vector<unsigned char> GetSerializedProjectionData() override;

    // System suspend: the pins pause and the camera closes whatever the attach count.
    void PauseStreams();
    // System resume: the camera reopens only when a client is attached, then the pins resume.
    void ResumeStreams();
    void Resumed();

private:
    std::mutex m_mutex;
    uint32_t m_attachCount = 0;  // GUARDED_BY(m_mutex)
    std::shared_ptr<ICameraWrapper> m_cameraWrapper;
    std::shared_ptr<ICamera> m_camera;
    std::unique_ptr<StreamPinManagerBase> m_streamPinManager;
};

}  // namespace kiv
