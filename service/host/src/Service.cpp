/*
 * Turns device and power notifications into changes of one camera's platform state. Arrivals and
 * removals are posted to the dispatcher, where each task asks the camera again what is present
 * instead of relying on the notification. Two counters decide whether an arrival sets the platform
 * up: it does so only while disconnects are ahead of the last handled count. Suspend and resume
 * act directly under the service lock, and a delayed task then confirms that the camera survived
 * the resume.
 */
#include "kiv/Service.h"

#include <chrono>
#include <exception>
#include <utility>

#include "ServiceLog.h"
#include "kiv/CameraSeams.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Drivers.h"
#include "kiv/Exceptions.h"
#include "kiv/Platform.h"
#include "kiv/ScopeLog.h"
#include "platform/clock.h"
#include "service/common/Registry.h"

namespace kiv {

namespace {

using servicetext::kTask;

constexpr const char* kConstructor =
    "kiv::Service::Service(const std::shared_ptr<kiv::ICamera> &, const std::function<void "
    "(std::basic_string<__wchar_t, std::char_traits<__wchar_t>, std::allocator<__wchar_t>>, unsigned short)> &, "
    "const std::shared_ptr<kiv::IDrivers> &)";
constexpr const char* kOnConnect =
    "void kiv::Service::OnConnect(std::basic_string<__wchar_t, std::char_traits<__wchar_t>, "
    "std::allocator<__wchar_t>>)";
constexpr const char* kOnDisconnect =
    "void kiv::Service::OnDisconnect(std::basic_string<__wchar_t, std::char_traits<__wchar_t>, "
    "std::allocator<__wchar_t>>)";
constexpr const char* kOnResume = "void kiv::Service::OnResume()";
constexpr const char* kOnSuspend = "void kiv::Service::OnSuspend()";
constexpr const char* kOnBusQueryRemove = "void kiv::Service::OnBusQueryRemove()";
constexpr const char* kResumeStreamsSync = "void kiv::Service::ResumeStreamsSync()";
constexpr const char* kDestructor = "kiv::Service::~Service()";

// How long the resume watchdog sleeps before it asks whether the camera is still there.
constexpr auto kResumeConfirmation = std::chrono::seconds(6);
constexpr unsigned short kEventError = 1;
constexpr unsigned short kEventInformation = 4;
// The drivers object files this camera's profiles under driver key 1.
constexpr unsigned int kDriverKey = 1;

const char* Text(bool value) { return value ? "true" : "false"; }

// A posted task: its scope trace around it, and a standard exception logged at ERROR instead of
// ending the task with it.
template <class Body>
void RunTask(Body&& body) {
    ScopeLog trace(kTask);  // closes after the failure's record
    try {
        body();
    } catch (const std::exception& e) {
        SERVICE_LOG(tqsdk::LOG_ERROR, kTask, "%s", e.what());
    }
}

}  // namespace

// A null camera skips the wrapper's creation in the initialiser list, so the test in the body can
// report it as an exception. All three objects must exist before the drivers are started, because
// every later callback uses them without a null test.
Service::Service(const std::shared_ptr<ICamera>& camera, const EventCallback& eventCallback,
                 const std::shared_ptr<IDrivers>& drivers)
    : m_dispatcher(std::in_place),
      m_camera(camera),
      m_cameraWrapper(camera ? std::shared_ptr<ICameraWrapper>(camera->CreateCameraWrapper()) : nullptr),
      m_drivers(drivers),
      m_eventCallback(eventCallback) {
    ScopeLog trace(kConstructor);
    if (!m_camera || !m_cameraWrapper || !m_drivers)
        throw nullptr_exception("the service needs a camera, its wrapper and a drivers object");
    std::lock_guard lock(m_mutex);
    m_drivers->Start();
    if (std::shared_ptr<IHardwareWrapper> hardware = m_camera->AllCamerasExist()) {
        PlatformInit(std::move(hardware));
        // With both counters at 0, a repeated arrival finds 0 < 0 false and does not set the
        // platform up twice. In the other branch 0 < 1 holds, so the first complete arrival does.
        m_disconnectCounter = 0;
    } else {
        // The first arrival that finds the camera complete sets the platform up.
        m_disconnectCounter = 1;
    }
}

Service::~Service() {
    m_dispatcher.reset();  // waits for every task, a sleeping watchdog included
    // An exception leaving a destructor would end the process, so a failure here is only logged.
    try {
        GetPlatform().RemoveAllDevices();
    } catch (const std::exception& e) {
        SERVICE_LOG(tqsdk::LOG_ERROR, kDestructor, "%s", e.what());
    }
}

void Service::OnConnect(std::u16string deviceName) {
    try {
        // The order of the tests matters: a name that satisfies more than one of them is handled
        // by the first alone. A name that satisfies none is dropped.
        if (m_drivers->IsDriverArrival(deviceName))
            m_dispatcher->Post([this] { CapabilityDevice(); });
        else if (m_drivers->IsDriverDevice(deviceName))
            m_dispatcher->Post([this] { DriverArrival(); });
        else if (m_camera->IsCameraDevice(deviceName))
            m_dispatcher->Post([this] { CameraArrival(); });
    } catch (const std::exception& e) {
        SERVICE_LOG(tqsdk::LOG_ERROR, kOnConnect, "%s", e.what());
    }
}

void Service::OnDisconnect(std::u16string deviceName) {
    try {
        ScopeLog trace(kOnDisconnect);
        if (m_drivers->IsDriverDevice(deviceName)) {
            m_dispatcher->Post([this] { DriverRemoval(); });
        } else if (m_camera->IsCameraDevice(deviceName)) {
            // Raised before the post, so the next complete arrival sets the platform up again.
            m_disconnectCounter.fetch_add(1);
            m_dispatcher->Post([this] { CameraRemoval(); });
        }
    } catch (const std::exception& e) {
        SERVICE_LOG(tqsdk::LOG_ERROR, kOnDisconnect, "%s", e.what());
    }
}

void Service::CameraArrival() {
    RunTask([this] {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<IHardwareWrapper> hardware = m_camera->AllCamerasExist();
        // Read once, so the value compared is also the value stored. A disconnect raised while the
        // set-up runs stays ahead of m_connectCounter and lets the next arrival through. Example:
        // two removal events raise the counter from 0 to 2; the next arrival sees 0 < 2, sets the
        // platform up and stores 2; a further arrival sees 2 < 2 and does nothing.
        const int64_t disconnects = m_disconnectCounter.load();
        SERVICE_LOG(tqsdk::LOG_DEBUG, kTask,
                    "cameraExists %s ( m_suspendResumeState = %s, m_connectCounter = %lld, m_disconnectCounter = "
                    "%lld ).",
                    Text(hardware != nullptr), Text(m_suspendResumeState), static_cast<long long>(m_connectCounter),
                    static_cast<long long>(disconnects));
        if (hardware && m_connectCounter < disconnects) {
            PlatformInit(std::move(hardware));
            // Stored only after the set-up returns. If PlatformInit throws, the counter stays
            // behind and the next arrival tries again.
            m_connectCounter = disconnects;
        }
    });
}

void Service::CameraRemoval() {
    RunTask([this] {
        std::lock_guard lock(m_mutex);
        // The camera may be back by the time this task runs; then nothing is torn down here. The
        // raised disconnect counter still makes the next arrival set the platform up.
        if (!m_camera->AllCamerasExist()) CameraGone();
    });
}

void Service::CapabilityDevice() {
    RunTask([this] {
        m_drivers->Start();
        // The model is asked for only when the camera is present, since && stops at the first
        // false. Only an MX820 gets its driver profiles added.
        if (m_camera->AllCamerasExist() &&
            m_cameraWrapper->DeviceModel(ClientType{1}) == KZTCapture::DEVICE_MODEL_MX820)
            m_drivers->AddDriver(kDriverKey, m_cameraWrapper->DriverProfiles(),
                                 m_cameraWrapper->GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation());
    });
}

void Service::DriverArrival() {
    RunTask([this] {
        std::shared_ptr<IHardwareWrapper> hardware = m_camera->AllCamerasExist();
        if (!hardware) return;
        const int panel = hardware->GetDeviceBaseInfo().panel;
        std::shared_ptr<CaptureDevice> device;
        {
            // The lock covers just the copy, so the drivers object is not called with the service
            // lock held. The copied pointer keeps the device alive during the call even if
            // m_device is replaced; it is null when no device exists.
            std::lock_guard lock(m_mutex);
            device = m_device;
        }
        m_drivers->AttachDevice(device, panel);
    });
}

void Service::DriverRemoval() {
    RunTask([this] { m_drivers->DetachDevice(); });
}

void Service::OnSuspend() {
    ScopeLog trace(kOnSuspend);
    try {
        std::lock_guard lock(m_mutex);
        // Counter and flag change before the streams are paused, so a pause that throws still
        // leaves the suspend recorded and the next resume takes effect.
        ++m_suspendCounter;
        m_suspendResumeState = true;
        if (m_device) m_device->PauseStreams();
    } catch (const std::exception& e) {
        SERVICE_LOG(tqsdk::LOG_WARN, kOnSuspend, "%s", e.what());
    }
}

void Service::OnResume() {
    ScopeLog trace(kOnResume);
    std::lock_guard lock(m_mutex);
    // A resume without a recorded suspend is ignored. The flag stays set until a watchdog clears
    // it, so a second resume before that posts another watchdog and resumes the streams again.
    if (!m_suspendResumeState) return;
    StartResumedWatchdog();
    ResumeStreamsSync();
}

// Catches a failed resume itself, so OnResume completes and the watchdog already posted still gets
// to check the camera.
void Service::ResumeStreamsSync() {
    try {
        if (m_device) m_device->ResumeStreams();
    } catch (const std::exception& e) {
        SERVICE_LOG(tqsdk::LOG_ERROR, kResumeStreamsSync, "%s", e.what());
        if (m_eventCallback) m_eventCallback(Utf8ToWide(e.what()), kEventInformation);
    }
}

void Service::StartResumedWatchdog() {
    const int64_t armed = m_suspendCounter;
    m_dispatcher->Post([this, armed] { ResumeWatchdog(armed); });
}

void Service::ResumeWatchdog(int64_t armedSuspendCounter) {
    ScopeLog trace(kTask);  // closes after the failure's records
    try {
        // Without the lock: a suspend or resume during the wait is not held up.
        platform::clock()->sleepFor(kResumeConfirmation);
        std::lock_guard lock(m_mutex);
        SERVICE_LOG(tqsdk::LOG_DEBUG, kTask, "StartResumedWatchdog elapsed.");
        // Example: a resume after the first suspend arms with 1; a second suspend within the six
        // seconds raises the counter to 2, and 1 < 2 ends this watchdog. The resume after that
        // second suspend arms its own with 2.
        if (armedSuspendCounter < m_suspendCounter) return;  // a later suspend owns the state
        // Cleared before the set-up, so the suspend counts as finished even when PlatformInit
        // throws.
        m_suspendResumeState = false;
        if (std::shared_ptr<IHardwareWrapper> hardware = m_camera->AllCamerasExist()) {
            PlatformInit(std::move(hardware));
            if (m_device) m_device->Resumed();
        } else {
            CameraGone();
        }
    } catch (const std::exception& e) {
        // Nobody reads the task's result: the operator learns of the failure here.
        SERVICE_LOG(tqsdk::LOG_ERROR, kTask, "%s", e.what());
        // The lock was released when the exception left the try block, so the callback runs
        // without it. It may throw as well, hence the second handler.
        try {
            if (m_eventCallback) m_eventCallback(Utf8ToWide(e.what()), kEventError);
        } catch (const std::exception& reportFailure) {
            SERVICE_LOG(tqsdk::LOG_ERROR, kTask, "%s", reportFailure.what());
        }
    }
}

void Service::OnBusQueryRemove() {
    // The drivers object has no query-remove of its own; the camera stays as it is.
    ScopeLog trace(kOnBusQueryRemove);
}

void Service::OnStop() {
    std::lock_guard lock(m_mutex);
    PlatformDeinit();
}

}  // namespace kiv
