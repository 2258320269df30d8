#pragma once
// The single-camera service object: decides when the camera's capture device exists and is listed in
// the process's device list, and carries the streams across a suspend and resume.
//
// Threads: the constructor and OnStop on the service thread; OnConnect, OnDisconnect, OnSuspend,
// OnResume and OnBusQueryRemove on the control handler's thread, one call at a time; the destructor
// at module teardown. Camera arrival and removal, the driver tasks and the resume watchdog run as
// dispatcher tasks, several at once. m_mutex (the service lock) guards m_device,
// m_suspendResumeState, m_suspendCounter, m_connectCounter and every read of m_disconnectCounter,
// which OnDisconnect raises atomically without it. Lock order: the service lock, then whatever the
// device list and the capture device lock inside.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kiv/IService.h"
#include "service/common/Dispatcher.h"

namespace kiv {

class CaptureDevice;
class ICamera;
class ICameraWrapper;
class IDrivers;
class IHardwareWrapper;

class Service final : public IService {
public:
    // Writes one event-log entry: the message and the event type (1 error, 4 information).
    using EventCallback = std::function<void(std::u16string, unsigned short)>;

    // Sets the platform up when the camera is already complete. Exceptions from the camera, the
    // drivers object or the set-up leave the constructor.
    Service(const std::shared_ptr<ICamera>& camera, const EventCallback& eventCallback,
            const std::shared_ptr<IDrivers>& drivers);
    // Waits for every posted task (a sleeping watchdog included), then empties the device list.
    ~Service() override;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Only test the name and post; a failure is logged at ERROR, never thrown to the handler.
    void OnConnect(std::u16string deviceName) override;
    void OnDisconnect(std::u16string deviceName) override;
    void OnResume() override;
    void OnSuspend() override;
    void OnBusQueryRemove() override;
    void OnStop() override;

private:
    // Called with the service lock held.
    void PlatformInit(std::shared_ptr<IHardwareWrapper> hardware);
    void PlatformDeinit();
    // The camera is gone: the platform is torn down and the removal written to the event log.
    void CameraGone();
    void LogIsMatchingFWVersion();
    void ResumeStreamsSync();
    void StartResumedWatchdog();

    void CameraArrival();
    void CameraRemoval();
    void CapabilityDevice();
    void DriverArrival();
    void DriverRemoval();
    void ResumeWatchdog(int64_t armedSuspendCounter);

    // Reset first in the destructor, so no task outlives the members it uses.
    std::optional<Dispatcher> m_dispatcher;
    std::shared_ptr<ICamera> m_camera;
    std::shared_ptr<ICameraWrapper> m_cameraWrapper;
    std::shared_ptr<CaptureDevice> m_device;  // GUARDED_BY(m_mutex)
    std::mutex m_mutex;
    std::shared_ptr<IDrivers> m_drivers;
    EventCallback m_eventCallback;
    bool m_suspendResumeState = false;          // GUARDED_BY(m_mutex)
    int64_t m_suspendCounter = 0;               // GUARDED_BY(m_mutex)
    int64_t m_connectCounter = 0;               // GUARDED_BY(m_mutex)
    std::atomic<int64_t> m_disconnectCounter{0};  // written atomically; read under m_mutex
};

}  // namespace kiv
