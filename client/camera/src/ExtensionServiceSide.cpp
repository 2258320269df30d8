/*
 * Carries the device extensions' calls to the capture-device back end, casting plain integers to
 * its enums and handing out its streaming record as raw bytes. No state is kept and nothing is
 * caught here, so what the back end throws reaches the caller.
 */
#include "ExtensionServiceSide.h"

#include <cstring>

#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"

namespace kiv::camera {

// QueryDeviceStreamingInfo copies this many bytes into a buffer whose size it is never told. If
// the record changes size, the build stops here instead of the copy overrunning callers' buffers.
static_assert(sizeof(ClientsNotification::DeviceStreamingInfo) == kStreamingRecordSize);

StreamingSubscription SubscribeClientStreamingUpdate(CaptureDeviceBase& device,
                                                     std::function<void(const void* record)> update) {
    // The record is the lambda's own by-value parameter, so `update` must copy what it needs
    // before it returns.
    return device.SubscribeClientStreamingUpdate(
        [update = std::move(update)](ClientsNotification::DeviceStreamingInfo info) { update(&info); });
}

void QueryDeviceStreamingInfo(CaptureDeviceBase& device, void* record) {
    const ClientsNotification::DeviceStreamingInfo info = device.QueryDeviceStreamingInfo();
    std::memcpy(record, &info, sizeof info);
}

void SetPowerState(CaptureDeviceBase& device, uint64_t clientId, uint32_t streamType, int32_t state) {
    device.SetPowerState(clientId, static_cast<KZTCapture::StreamType>(streamType),
                         static_cast<KZTPowerState::State>(state));
}

int32_t QueryPowerState(CaptureDeviceBase& device, uint32_t streamType) {
    return static_cast<int32_t>(device.QueryPowerState(static_cast<KZTCapture::StreamType>(streamType)));
}

bool HasPlatformCamera(ICamera& camera) { return camera.SupportsPlatformCamera(); }

int32_t QueryPlatformCameraInfo(CaptureDeviceBase& device, _ZtPlatformCameraInfo* info) {
    return device.QueryPlatformCameraInfo(info);
}

int32_t SetPlatformCameraResolution(CaptureDeviceBase& device, bool rectified,
                                    const _ZtResolution& resolution) {
    return device.SetPlatformCameraResolution(rectified, resolution);
}

void ThrowCameraNotFound() { throw CameraNotFoundException("Camera not found", KZT_STATUS_DEVICE_LOST); }

}  // namespace kiv::camera
