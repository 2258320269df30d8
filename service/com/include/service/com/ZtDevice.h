#pragma once
// CZt3dDevice: one client's handle on one capture device. It holds the device weakly and holds at
// most one attachment of it: taken at construction, given back by DetachClient or the last release,
// taken again by AttachClient only when it was given back, so no client can drop another's.
//
// Threads: every method runs on RPC threads, several at once. m_attachMutex serialises this
// object's attach and detach (it is taken before the capture device's own mutex); nothing else is
// locked. Each call holds a strong reference for the length of its call on the capture device.

#include <memory>
#include <mutex>

#include "service/ZtServiceMavo.h"
#include "service/com/UnknownBase.h"

namespace kiv {
class CaptureDeviceBase;
namespace ClientsNotification {
struct DeviceStreamingInfo;
}
}  // namespace kiv

class CZt3dDevice final : public kiv::UnknownBase<IZt3dDevice, &IID_IZt3dDevice> {
  public:
    // An empty pointer makes a device whose every call answers 0x80000037.
    explicit CZt3dDevice(const std::shared_ptr<kiv::CaptureDeviceBase>& device);

    HRESULT GetDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                        IZt3dDataEnum** ppDataEnum) override;
    HRESULT AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync, VARIANT streamsProfileInfo,
                      IZt3dBufferCb* pBufCb, uint32_t clientPriority, uint32_t clientType,
                      IZt3dActiveStream** ppActiveStream) override;
    HRESULT IsStreamProfileSetValid(VARIANT streamsProfileInfo, int32_t sync, int32_t* isValid) override;
    HRESULT SetPowerState(uint64_t clientId, uint32_t streamId, uint32_t state) override;
    HRESULT QueryPowerState(uint32_t streamId, uint32_t* state) override;
    HRESULT QueryPropertyInfo(int32_t prop, float* min, float* max, float* step, float* def,
                              int32_t* isAuto) override;
    HRESULT QueryProperty(int32_t prop, float* value) override;
    HRESULT SetPropertyAuto(int32_t prop, int32_t ifauto, float value) override;
    HRESULT QueryPropertyAuto(int32_t prop, int32_t* ifauto, float* value) override;
    HRESULT SetProperty(int32_t prop, float value) override;
    HRESULT GetSerializedProjectionSize(int32_t* size) override;
    HRESULT GetSerializedProjectionData(int32_t* size, VARIANT* data) override;
    HRESULT GetPlatformCameraSerializedProjectionData(int32_t* size, VARIANT* data, int32_t width,
                                                      int32_t height, int32_t rectified) override;
    HRESULT GetName(uint32_t clientType, BSTR* name) override;
    HRESULT GetDeviceInfo(uint32_t clientType, _DeviceBaseInfo* devInfo) override;
    HRESULT SubscribeClientStreamingUpdate(
        IZt3dClientsStreamingStatusCb* deviceDataHandler,
        IZt3dClientStreamingUpdatesSubscription** ppClientStreamingUpdatesSubscription) override;
    HRESULT QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo* info) override;
    HRESULT QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override;
    HRESULT SetPlatformCameraResolution(int32_t rectified, _ZtResolution resolution) override;
    HRESULT AttachClient() override;
    HRESULT DetachClient() override;

  private:
    ~CZt3dDevice() override;
    // A strong reference for one call; std::bad_weak_ptr when the device has gone.
    std::shared_ptr<kiv::CaptureDeviceBase> Device() const;
    void AttachBody();
    void DetachBody();

    std::weak_ptr<kiv::CaptureDeviceBase> m_device;
    std::mutex m_attachMutex;
    bool m_attached = false;  // GUARDED_BY(m_attachMutex)
};

namespace kiv::com {

// The interface's record of a streaming status: at most 4 streams fit, `numOfStreams` says how many
// were filled (never more than the status had), and every entry after them is 0.
_ZtDeviceStreamingInfo ConvertDeviceStreamingInfo(const ClientsNotification::DeviceStreamingInfo& info);

}  // namespace kiv::com
