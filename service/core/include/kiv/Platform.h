#pragma once
// The device list of a process as the COM layer sees it, and the service's one list of capture
// devices, which the service host fills as cameras arrive and leave.
//
// Threads and locks (Platform): m_devicesMutex guards m_devices and is also held while the devices
// pause and resume; m_listenersMutex guards m_listeners. No path holds both. Listeners are called
// with neither held, on a snapshot of the map, in ascending pointer order; m_notifyMutex makes the
// notifications of two list changes run one after the other. A listener may read the list and
// subscribe or unsubscribe from its callback.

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
    ~Platform() override;
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    int DeviceCount(int oem) override;
    // std::out_of_range for an index at or beyond the count.
    std::shared_ptr<CaptureDeviceBase> GetCaptureDevice(unsigned index, int oem) override;
    // All zero for a null device slot; out_of_range as GetCaptureDevice.
    _DeviceBaseInfo DeviceBaseInfo(int index, int oem, ClientType clientType) override;
    // CameraStatusException -101 for a null or already subscribed callback.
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

private:
    // Calls OnDeviceListChanged on each listener subscribed now. A listener whose process is gone is
    // unsubscribed; any other failure is ignored.
    void NotifyDeviceListChanged();

    std::vector<std::shared_ptr<CaptureDevice>> m_devices;  // GUARDED_BY(m_devicesMutex)
    std::mutex m_devicesMutex;
    // Keyed by the raw interface pointer; the shared pointers release the interface.
    std::map<IZt3dDeviceListChangedCallback*, std::shared_ptr<IZt3dDeviceListChangedCallback>>
        m_listeners;  // GUARDED_BY(m_listenersMutex)
    std::mutex m_listenersMutex;
    // Held for a whole notification, never inside the other two; recursive, so that a listener that
    // changes the list from its callback is notified again at once instead of waiting for itself.
    std::recursive_mutex m_notifyMutex;
};

// The process's one device list, built during static initialisation.
Platform& GetPlatform();

}  // namespace kiv
