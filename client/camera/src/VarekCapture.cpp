/*
 * Offers the service's devices only while the host's platform camera is detected, and builds the
 * device object for a chosen index from its service back end and this capture's session state.
 */
#include "VarekCapture.h"

#include <cstring>

#include "KztSafeExecute.h"
#include "PlatformCameraBridge.h"
#include "PlatformCameraDevice.h"
#include "kiv/ScopeLog.h"

namespace kiv {

int32_t VarekCapture::QueryDeviceCount() {
    const int32_t count = Capture::QueryDeviceCount();
    // Only a positive count costs a camera probe: 2 stays 2 with the camera present and becomes 0
    // without it.
    if (count <= 0) return count;
    return SafeExecute<int, -1>([&]() -> int { return camera::PlatformCameraPresent() ? count : 0; });
}

KZTCapture::Device* VarekCapture::CreateDevice(int32_t index) {
    return SafeExecute<KZTCapture::Device*, nullptr>([&]() -> KZTCapture::Device* {
        ScopeLog trace("virtual KZTCapture::Device *kiv::VarekCapture::CreateDevice(int)");
        // The count is asked afresh from the service on each call; with two devices, index 2 is
        // already refused.
        if (index < 0 || index >= camera::DeviceCount(Platform(), UnblockOEMid())) return nullptr;
        KZTCapture::DeviceInfo info;
        std::memset(&info, 0, sizeof info);
        // A negative status ends here, before a back end is requested for the index.
        if (QueryDeviceInfo(index, &info) < 0) return nullptr;
        std::shared_ptr<CaptureDeviceBase> device = camera::CaptureDevice(Platform(), index, UnblockOEMid());
        return new VarekDevice(Camera(), std::move(device), info, Session(), Scheduler(), ClientType());
    });
}

}  // namespace kiv
