// The wrapper's capture path and properties. This build opens, identifies and profiles the camera;
// it does not stream and keeps no property values yet, and says so to its callers.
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

KZTCapture::Device::PropertyInfo CameraWrapper::QueryPropertyInfo(KZTCapture::Device::Property) {
    NotAvailable("properties");
}

float CameraWrapper::QueryProperty(KZTCapture::Device::Property) { NotAvailable("properties"); }

std::pair<bool, float> CameraWrapper::QueryPropertyAuto(KZTCapture::Device::Property) { NotAvailable("properties"); }

void CameraWrapper::SetPropertyAuto(KZTCapture::Device::Property, int, float) { NotAvailable("properties"); }

void CameraWrapper::SetProperty(KZTCapture::Device::Property, float) { NotAvailable("properties"); }

std::vector<unsigned char> CameraWrapper::GetSerializedProjectionData() { NotAvailable("projection data"); }

std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
CameraWrapper::GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() {
    NotAvailable("properties");
}

void CameraWrapper::RestoreProperties(bool) {
    kiv::ScopeLog log("void hx7::CameraWrapper::RestoreProperties(bool)");
    TQ_LOG(tqsdk::LOG_INFO, "Restoring Properties Values");
    // No property value is kept yet, so there is none to restore.
}

}  // namespace hx7
