// Setting the platform up for the camera and tearing it down, and the firmware check.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "ServiceLog.h"
#include "kiv/CameraSeams.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Drivers.h"
#include "kiv/Platform.h"
#include "kiv/ScopeLog.h"
#include "kiv/Service.h"
#include "service/common/Registry.h"

namespace kiv {

namespace {

constexpr const char* kPlatformInit = "void kiv::Service::PlatformInit(std::shared_ptr<kiv::IHardwareWrapper>)";
constexpr const char* kPlatformDeinit = "void kiv::Service::PlatformDeinit()";
constexpr const char* kLogIsMatchingFWVersion = "void kiv::Service::LogIsMatchingFWVersion()";

// These two go through the event callback to ReportEventW as the event type, so they have to keep
// the platform's values for error and information.
constexpr unsigned short kEventError = 1;
constexpr unsigned short kEventInformation = 4;
// PlatformInit adds the driver under this key and PlatformDeinit removes it by the same one.
constexpr unsigned int kDriverKey = 1;

// The device identifier up to its first zero character.
std::u16string_view DeviceId(const _DeviceBaseInfo& info) {
    // An identifier that fills the array without a zero is taken whole. The view points into info,
    // so info must outlive it.
    const auto end = std::find(std::begin(info.did), std::end(info.did), u'\0');
    return std::u16string_view(info.did, size_t(end - std::begin(info.did)));
}

}  // namespace

void Service::PlatformInit(std::shared_ptr<IHardwareWrapper> hardware) {
    ScopeLog trace(kPlatformInit);
    // A repeated arrival while a device is already set changes nothing. During a resume the call
    // goes on, because the streams have to be restarted.
    if (m_device && !m_suspendResumeState) {
        SERVICE_LOG(tqsdk::LOG_DEBUG, kPlatformInit, "Platform Init Start  - return with nothing!!");
        return;
    }
    SERVICE_LOG(tqsdk::LOG_DEBUG, kPlatformInit, "Platform Init Start!!");
    if (m_suspendResumeState) {
        // Still resuming: the device keeps its clients; the watchdog builds one that is missing.
        ResumeStreamsSync();
        return;
    }
    // The wrapper learns of the hardware first, since the version check, the new device and the
    // model query below all work through it.
    m_cameraWrapper->OnDeviceConnected(hardware);
    LogIsMatchingFWVersion();
    m_device = std::make_shared<CaptureDevice>(m_cameraWrapper, m_camera);
    try {
        GetPlatform().AddDevice(m_device);
    } catch (const std::exception& e) {
        // A device left set would make every later arrival return early with the camera unlisted.
        SERVICE_LOG(tqsdk::LOG_ERROR, kPlatformInit, "%s", e.what());
        // Clears m_device but keeps the pointer, which identifies the entry to take off the list
        // should AddDevice have got that far.
        const std::shared_ptr<CaptureDevice> failed = std::exchange(m_device, nullptr);
        // A failure of the cleanup is only logged, so that the caller receives the original
        // exception from the throw below.
        try {
            GetPlatform().RemoveDevices([&](std::shared_ptr<CaptureDevice>& listed) { return listed == failed; });
        } catch (const std::exception& removal) {
            SERVICE_LOG(tqsdk::LOG_ERROR, kPlatformInit, "%s", removal.what());
        }
        throw;
    }
    // Driver handling depends on the model: one registers a driver with its profiles, one attaches
    // the device at its panel position, and other models need neither.
    const auto model = m_cameraWrapper->DeviceModel(ClientType{1});
    if (model == KZTCapture::DEVICE_MODEL_MX820) {
        m_drivers->AddDriver(kDriverKey, m_cameraWrapper->DriverProfiles(),
                             m_cameraWrapper->GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation());
    } else if (model == KZTCapture::DEVICE_MODEL_M530) {
        try {
            const std::shared_ptr<IHardwareWrapper> located = m_camera->AllCamerasExist();
            // Thrown only to reach the handler below. A failed attachment is logged and the device
            // stays listed.
            if (!located) throw std::runtime_error("the camera's location is gone");
            m_drivers->AttachDevice(m_device, located->GetDeviceBaseInfo().panel);
        } catch (const std::exception& e) {
            SERVICE_LOG(tqsdk::LOG_ERROR, kPlatformInit, "%s", e.what());
        }
    }
}

// Reverses PlatformInit: drivers first, then the platform's list, then the device itself. With no
// device set it does nothing, so it may be called again.
void Service::PlatformDeinit() {
    ScopeLog trace(kPlatformDeinit);
    if (!m_device) return;
    SERVICE_LOG(tqsdk::LOG_DEBUG, kPlatformDeinit, "m_suspendResumeState = %s.",
                m_suspendResumeState ? "true" : "false");
    if (m_suspendResumeState) return;  // the device and its clients survive the suspend
    if (m_cameraWrapper->DeviceModel(ClientType{1}) == KZTCapture::DEVICE_MODEL_MX820)
        m_drivers->RemoveDriver(kDriverKey);
    m_drivers->DetachDevice();
    // A named copy, because DeviceId returns a view into it. The identifier is then copied to a
    // string for the comparison below.
    const _DeviceBaseInfo own = m_device->GetDeviceInfo(ClientType{1});
    const std::u16string did(DeviceId(own));
    // Entries are matched by identifier rather than by pointer, so another object listed for the
    // same camera is removed as well.
    GetPlatform().RemoveDevices([&did](std::shared_ptr<CaptureDevice>& listed) {
        return listed && DeviceId(listed->GetDeviceInfo(ClientType{1})) == did;
    });
    m_device.reset();
}

// Removes the device and reports it once. The identifier is read beforehand because PlatformDeinit
// drops the device it comes from.
void Service::CameraGone() {
    // A suspended service keeps its device: nothing is removed then.
    const std::u16string did = m_device && !m_suspendResumeState
                                   ? std::u16string(DeviceId(m_device->GetDeviceInfo(ClientType{1})))
                                   : std::u16string();
    PlatformDeinit();
    // An event is sent only if a device with an identifier was there and is now really gone.
    if (!did.empty() && !m_device && m_eventCallback)
        m_eventCallback(u"Camera removed: " + did, kEventInformation);
}

// Only reports: a mismatch is logged and sent as an error event, but PlatformInit carries on.
// Standard exceptions end here too, so a failed version query does not stop the camera from being
// set up.
void Service::LogIsMatchingFWVersion() {
    ScopeLog trace(kLogIsMatchingFWVersion);
    try {
        std::string expected, actual;
        if (m_cameraWrapper->IsMatchingFirmwareVersion(expected, actual)) {
            SERVICE_LOG(tqsdk::LOG_INFO, kLogIsMatchingFWVersion, "FW Version Matches. Expected Version:%s Actual Version: %s",
                        expected.c_str(), actual.c_str());
            return;
        }
        const std::string text = "FW Version Mismatch. Expected Version:" + expected + " Actual Version: " + actual;
        SERVICE_LOG(tqsdk::LOG_ERROR, kLogIsMatchingFWVersion, "%s", text.c_str());
        // Caught by the handler below, so a missing callback leaves a second log record after the
        // mismatch itself.
        if (!m_eventCallback) throw std::bad_function_call();
        m_eventCallback(Utf8ToWide(text), kEventError);
    } catch (const std::exception& e) {
        SERVICE_LOG(tqsdk::LOG_ERROR, kLogIsMatchingFWVersion, "%s", e.what());
    }
}

}  // namespace kiv
