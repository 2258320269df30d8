#pragma once
// The service face of the device's extensions: streaming status, power states and the platform
// camera, over the capture-device back end. Like ServiceSide.h, this header sees neither the core's
// nor the SDK's declarations; records cross as the service's own or as bytes.

#include <cstdint>
#include <functional>
#include <memory>

struct _ZtPlatformCameraInfo;
struct _ZtResolution;

namespace kiv {

class ICamera;
class CaptureDeviceBase;

namespace camera {

// The 104-byte streaming record, entries five to eight zero.
inline constexpr size_t kStreamingRecordSize = 104;

// Lasts while it is held; the last reference ends it at the service.
using StreamingSubscription = std::shared_ptr<void>;
// `update` receives each record on the service client's threads. Throws on a failed service call.
StreamingSubscription SubscribeClientStreamingUpdate(CaptureDeviceBase& device,
                                                     std::function<void(const void* record)> update);
void QueryDeviceStreamingInfo(CaptureDeviceBase& device, void* record);

void SetPowerState(CaptureDeviceBase& device, uint64_t clientId, uint32_t streamType, int32_t state);
int32_t QueryPowerState(CaptureDeviceBase& device, uint32_t streamType);

bool HasPlatformCamera(ICamera& camera);
int32_t QueryPlatformCameraInfo(CaptureDeviceBase& device, _ZtPlatformCameraInfo* info);
int32_t SetPlatformCameraResolution(CaptureDeviceBase& device, bool rectified,
                                    const _ZtResolution& resolution);

// The core's kiv::CameraNotFoundException ("Camera not found", -202).
[[noreturn]] void ThrowCameraNotFound();

}  // namespace camera
}  // namespace kiv
