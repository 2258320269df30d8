#pragma once
// The device list of a process as the COM layer sees it, and the service's one list of capture
// devices, which the service host fills as cameras arrive and leave.
//
// Threads and locks (Platform): m_devicesMutex guards m_devices and is also held while the devices
// pause and resume; the listeners' own mutex guards their map. No path holds both. Each listener is
// told on a queue of its own, with neither lock held: adding or removing a device never waits for a
// listener, and a slow one delays only its own notices. A listener whose notice still waits when the
// list changes again is told once, after the later change. A listener may read the list and
// subscribe or unsubscribe from its callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/CoreTypes.h"
#include "kiv/SdkTypes.h"
#include "service/ZtServiceMavo.h"

namespace kiv {

class CaptureDevice;
class CaptureDeviceBase;
class NoticeQueue;

class PlatformBase {
public:
    virtual ~PlatformBase() = default;
    // The OEM argument is taken for the interface; the service's list does not read it.
    virtual int DeviceCount(int oem) = 0;
    virtual std::shared_ptr<CaptureDeviceBase> GetCaptureDevice(unsigned index, int oem) = 0;
    virtual _DeviceBaseInfo DeviceBaseInfo(int index, int oem, ClientType clientType) = 0;
    virtual void Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) = 0;
    virtual void Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) = 0;
    // The SDK's record of a device, from DeviceBaseInfo with the module id in the OEM position.
    virtual KZTCapture::DeviceInfo DeviceInfo(int moduleId, int index, ClientType clientType);
};

class Platform final : public PlatformBase {
public:
    Platform() = default;
    // Stops every listener's notices, waits a while for those running, and lets the listeners go.
    ~Platform() override;
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    int DeviceCount(int oem) override;
    // std::out_of_range for an index at or beyond the count.
    std::shared_ptr<CaptureDeviceBase> GetCaptureDevice(unsigned index, int oem) override;
    // All zero for a null device slot; out_of_range as GetCaptureDevice.
    _DeviceBaseInfo DeviceBaseInfo(int index, int oem, ClientType clientType) override;
    // CameraStatusException -101 for a null or already subscribed callback, -3 past the listeners
    // one connection may hold ("HX_DEVICE_LIST_LISTENERS_MAX").
    void Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) override;
    // CameraStatusException -101 for a null or unknown callback.
    void Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) override;

    // Appends the device (duplicates allowed) and notifies the listeners.
    void AddDevice(std::shared_ptr<CaptureDevice> device);
    // Erases the first device the predicate accepts and then notifies; nothing matched, nothing is
    // notified. An empty predicate raises std::bad_function_call.
    void RemoveDevices(std::function<bool(std::shared_ptr<CaptureDevice>&)> predicate);
    // Empties the list; notifies when it was not empty.
    void RemoveAllDevices();
    // Each device's ResumeStreams then Resumed, in list order; an exception stops the walk.
    void ResumeDevices();
    // Each device's PauseStreams, in list order; an exception stops the walk.
    void PauseDevices();
    // Waits until the notices of the changes made so far have reached every listener, at most `most`.
    bool WaitNotified(std::chrono::milliseconds most);
    // "HX_DEVICE_LIST_LISTENERS_MAX": 1 to 1024, default 16; read once.
    static size_t MaxListenersPerConnection();

private:
    // Queues OnDeviceListChanged for each listener subscribed now. A listener whose process is gone
    // is unsubscribed; any other failure is ignored.
    void NotifyDeviceListChanged();

    struct Listener {
        std::shared_ptr<IZt3dDeviceListChangedCallback> callback;  // releases the interface
        uint64_t connection = 0;                                    // the subscriber's
        std::shared_ptr<NoticeQueue> notices;
    };
    // Keyed by the raw interface pointer. Shared with the notices, which may outlive the platform.
    struct Listeners {
        std::mutex mutex;
        std::map<IZt3dDeviceListChangedCallback*, Listener> map;  // GUARDED_BY(mutex)
        // GUARDED_BY(mutex): also of the listeners gone, until their last notice has returned, so
        // that a wait sees what that notice did.
        std::vector<std::shared_ptr<NoticeQueue>> queues;
    };

    std::vector<std::shared_ptr<CaptureDevice>> m_devices;  // GUARDED_BY(m_devicesMutex)
    std::mutex m_devicesMutex;
    const std::shared_ptr<Listeners> m_listeners = std::make_shared<Listeners>();
};

// The process's one device list, built during static initialisation.
Platform& GetPlatform();

}  // namespace kiv
