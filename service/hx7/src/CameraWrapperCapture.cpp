// The wrapper's capture path. This build opens, identifies and profiles the camera; it does not
// stream yet, and says so to its callers.
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"

namespace hx7 {

namespace {

[[noreturn]] void NotAvailable(const char* what) {
    throw kiv::UnsupportedOperationException(std::string(what) + " not available for this camera");
}

}  // namespace

std::shared_ptr<kiv::IStreamWrapper> CameraWrapper::CreateVideoStream(const kiv::ProfileSet&,
                                                                      kiv::IStreamWrapper::StreamCallbacks&,
                                                                      KZTPowerState::State) {
    NotAvailable("streaming");
}

void CameraWrapper::StopCapture() {
    // Nothing captures yet; a device that went away is closed.
    std::lock_guard lock(m_cameraMutex);
    if (!m_camera) return;
    if (!m_hardware || !m_hardware->isHardwareReady()) CloseDeviceLocked();
}

void CameraWrapper::RegisterBufferCallbacks() {
    // Without a frame pool of its own the library keeps its frames in its own memory.
}

}  // namespace hx7
