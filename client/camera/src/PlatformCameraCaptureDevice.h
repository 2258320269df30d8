#pragma once
// The enhanced module's service side: a capture device that joins the service's camera with the
// host's platform camera (colour, stream type 1, and properties 1-99 and 1000-1999 go to the back
// end; everything else to the service), the stream client that ends both shares, and the platform
// client that offers the service's devices only while the platform camera is present.
//
// Threads: any. The capture device has no lock: its back end is attached once, by the SDK device's
// constructor, before the device is handed out.

#include <memory>
#include <optional>
#include <string>

#include "PlatformCameraBridge.h"
#include "client/service/PlatformClient.h"
#include "hx7/Camera.h"
#include "kiv/ActiveStream.h"
#include "kiv/CaptureDeviceBase.h"

namespace kiv {

class PlatformCameraCaptureDevice : public CaptureDeviceBase, private boost::noncopyable {
  public:
    explicit PlatformCameraCaptureDevice(std::shared_ptr<CaptureDeviceBase> inner);
    // The back end goes first, then the service's device.
    ~PlatformCameraCaptureDevice() override;

    kztStatus QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override;
    kztStatus SetPlatformCameraResolution(bool rectified, _ZtResolution resolution) override;
    std::vector<unsigned char> GetPlatformCameraSerializedProjectionData(int width, int height,
                                                                         bool rectified) override;
    // The service's name, then " (", PlatformCameraName(), ")".
    std::u16string Name(ClientType clientType) const override;
    // The service's profiles without its colour ones, then the back end's.
    std::vector<ProfileInfo> Profiles(bool adaptive, ClientPriorityType priority, ClientType clientType) override;
    // Colour to the back end, the rest to the service (std::bad_weak_ptr for a handler that has
    // gone; quorin::win32::Win32Exception with the back end's status when it refuses the colour
    // profile or the start).
    std::shared_ptr<ActiveStreamClientBase> AddClient(const StreamStartParameters& request) override;
    bool IsStreamProfileSetValid(const ProfileSet& profiles) override;
    std::shared_ptr<IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        std::function<void(ClientsNotification::DeviceStreamingInfo)> update) override;
    ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo() override;
    _DeviceBaseInfo GetDeviceInfo(ClientType clientType) const override;
    void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) override;
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType type) override;
    kztStatus AttachClient() override { return 0; }
    kztStatus DetachClient() override { return 0; }
    KZTCapture::DeviceModel DeviceModel(ClientType clientType) const override;
    // Routed to the back end when attached and IsPlatformCameraProperty; the back end's failing
    // status is thrown as a CameraStatusException rather than answered as a zero value.
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t property) override;
    float QueryProperty(uint32_t property) override;
    std::pair<bool, float> QueryPropertyAuto(uint32_t property) override;
    void SetPropertyAuto(uint32_t property, int isAuto, float value) override;
    void SetProperty(uint32_t property, float value) override;
    size_t GetSerializedProjectionSize() override;
    std::vector<unsigned char> GetSerializedProjectionData() override;

    virtual std::u16string PlatformCameraName() const { return u"Platform Camera"; }
    static bool IsPlatformCameraProperty(uint32_t property);

    void SetPlatformCamera(std::shared_ptr<camera::PlatformBackend> backend, camera::DeviceEntries entries);
    const std::shared_ptr<camera::PlatformBackend>& PlatformCamera() const { return m_platformCamera; }

  private:
    std::shared_ptr<CaptureDeviceBase> m_inner;
    std::shared_ptr<camera::PlatformBackend> m_platformCamera;
    camera::DeviceEntries m_entries;
};

class VarekCaptureDevice final : public PlatformCameraCaptureDevice {
  public:
    using PlatformCameraCaptureDevice::PlatformCameraCaptureDevice;
    std::u16string PlatformCameraName() const override { return u"Varek"; }
};

// One client's share of both sources: the service's client (if any) and the back end.
class PlatformCameraActiveStreamClient final : public ActiveStreamClientBase {
  public:
    // Around a service client; the base takes its adaptiveness, priority and profiles.
    PlatformCameraActiveStreamClient(std::shared_ptr<camera::PlatformBackend::Callback> callback,
                                     std::shared_ptr<camera::PlatformBackend> backend,
                                     std::shared_ptr<ActiveStreamClientBase> serviceClient);
    // Colour only: no service client.
    PlatformCameraActiveStreamClient(AdaptivenessType adaptiveness, ClientPriorityType priority,
                                     const ProfileSet& profiles,
                                     std::shared_ptr<camera::PlatformBackend::Callback> callback,
                                     std::shared_ptr<camera::PlatformBackend> backend);
    // Stops the back end again.
    ~PlatformCameraActiveStreamClient() override;

  protected:
    // Stops the back end and lets go of the service's client.
    void OnShutdown() override;

  private:
    std::shared_ptr<camera::PlatformBackend> m_backend;
    std::shared_ptr<ActiveStreamClientBase> m_serviceClient;
    std::shared_ptr<camera::PlatformBackend::Callback> m_callback;
};

// The service client with its devices gated on the platform camera and wrapped for it.
class PlatformCameraPlatformClient : public com::PlatformClient {
  public:
    using com::PlatformClient::PlatformClient;
};

class VarekPlatformClient final : public PlatformCameraPlatformClient {
  public:
    using PlatformCameraPlatformClient::PlatformCameraPlatformClient;
    // The service's count while the platform camera is present, else 0; 0 asks no detector.
    int DeviceCount(int oem) override;
    // A new VarekCaptureDevice over the service's device, without a back end.
    std::shared_ptr<CaptureDeviceBase> GetCaptureDevice(unsigned index, int oem) override;
    // The enhanced name and model over the service's record.
    _DeviceBaseInfo DeviceBaseInfo(int index, int oem, ClientType clientType) override;
};

}  // namespace kiv

namespace hx7 {

// The camera object of the enhanced module: hx7::Camera with the implementation id "VRPC".
class VarekCamera final : public hx7::Camera {
  public:
    uint32_t ImplementationId() override;
    // A serializable projection ('SLZS', one reference) whose record the service makes for the
    // platform camera at that resolution, fetched when it is serialised; `mirror` sets its flag.
    KZTBase* CreatePlatformCameraProjection(std::weak_ptr<kiv::CaptureDeviceBase> device, uint64_t clientId,
                                            bool mirror, int width, int height, bool rectified) override;
};

}  // namespace hx7
