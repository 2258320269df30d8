#pragma once
// The service object of the multi-camera mode: keeps the process's device list in step with the
// attached cameras, told apart by serial number. Every device event re-enumerates the cameras on the
// event queue's worker; each new camera gets a camera wrapper and a capture device, each camera that
// left loses its device; suspend and resume go to every listed device.
//
// Threads: the IService calls come from the service module's control-handler thread; the
// enumeration runs on m_queue's worker (and once on the constructing thread, before the object is
// handed out), so two enumerations never overlap. m_serialNumbers is the enumeration's alone;
// m_devicesMutex guards m_devices, which the enumeration writes and OnConnect's virtual-driver
// branch reads. Wrappers and devices are released outside that mutex. The platform's own mutex
// covers each device-list operation; no lock of this object is held while the platform is called.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kiv/CameraSeams.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Drivers.h"
#include "kiv/Exceptions.h"
#include "kiv/IService.h"
#include "kiv/Platform.h"
#include "kiv/ScopeLog.h"
#include "quorin/AsyncCallbackQueue.h"

namespace kiv {

namespace multicam {
// One record of the service object (source "MultiCamService"): `format` holds one "%s" for `text`.
// Nothing is formatted while the level is off.
void Log(int32_t level, int line, const char* function, const char* format, const char* text);
}  // namespace multicam

class MultiCamServiceBase : public IService {
  public:
    // Writes one event-log entry: the message and the event type (1 error, 4 information).
    using EventCallback = std::function<void(std::u16string, unsigned short)>;

    // Starts the event queue's worker; nothing is enumerated until something is posted.
    explicit MultiCamServiceBase(const EventCallback& callback);
    // Stops the queue (if the derived part did not), then empties the device list.
    ~MultiCamServiceBase() override;
    MultiCamServiceBase(const MultiCamServiceBase&) = delete;
    MultiCamServiceBase& operator=(const MultiCamServiceBase&) = delete;

    // Post one enumeration and return without waiting for it; the path is not read.
    void OnConnect(std::u16string devicePath) override;
    void OnDisconnect(std::u16string devicePath) override;
    // Every listed device resumes; a failure is logged at ERROR and reported as information (4).
    void OnResume() override;
    // Every listed device pauses; a failure is logged at WARN.
    void OnSuspend() override;
    // Only traced: the devices stay listed until the object goes.
    void OnBusQueryRemove() override;
    void OnStop() override;

    virtual void EnumerateDevices() = 0;

  protected:
    // First thing in a destructor: no enumeration runs on a partly destroyed object afterwards.
    void StopQueue() noexcept;
    // Empties the device list; a failure is logged at ERROR.
    void RemoveAllDevices(const char* function) noexcept;

    EventCallback m_callback;
    quorin::AsyncCallbackQueue<int> m_queue;
    Platform& m_platform;
};

// `Wrapper` is constructed from a `Key` and is a ICameraWrapper; `Plugin` lists the attached cameras'
// serial numbers (CameraSerialNumbers) and tells whether a capture device has a serial number
// (SerialNumberMatcher).
template <class Key, class Wrapper, class Plugin>
class MultiCamService final : public MultiCamServiceBase {
  public:
    // Starts the drivers object and adds the cameras attached now. Throws nullptr_exception for a
    // null camera kind or drivers object; an exception of the plug-in's list leaves too.
    MultiCamService(const std::shared_ptr<ICamera>& camera, const EventCallback& callback,
                    const std::shared_ptr<IDrivers>& drivers);
    ~MultiCamService() override;

    // A virtual driver's interface is attached to the device of its driver key; any other device
    // event posts an enumeration. A path without a driver key is logged at ERROR.
    void OnConnect(std::u16string devicePath) override;
    // As OnConnect, detaching; a path without a driver key throws ItemUnavailableException.
    void OnDisconnect(std::u16string devicePath) override;
    void EnumerateDevices() override;

    // The driver key of a virtual driver's path: up to 8 hexadecimal digits after "SERIALNUMBER-",
    // in any case. ItemUnavailableException (-3) without the tag or without a digit after it.
    static Key SerialNumberFromDevicePath(const std::u16string& devicePath);

  private:
    // The camera's own objects, kept next to the platform's reference to the device.
    struct DeviceEntry {
        std::shared_ptr<Wrapper> wrapper;
        std::shared_ptr<CaptureDevice> device;
        std::shared_ptr<IHardwareWrapper> hardware;
    };

    void AddCamera(const Key& serial);
    static unsigned int DriverKey(const Key& serial) { return static_cast<unsigned int>(serial); }

    std::shared_ptr<ICamera> m_camera;
    Plugin m_plugin;
    std::vector<Key> m_serialNumbers;  // sorted; the cameras of the last completed enumeration
    // Keyed by serial number, which is also the camera's driver key.
    std::map<Key, DeviceEntry> m_devices;  // GUARDED_BY(m_devicesMutex)
    std::mutex m_devicesMutex;
    std::shared_ptr<IDrivers> m_drivers;
};

namespace multicam {
inline constexpr const char* kEnumerateDevices =
    "void kiv::MultiCamService<Key,Wrapper,Plugin>::EnumerateDevices()";
inline constexpr const char* kOnConnect =
    "void kiv::MultiCamService<Key,Wrapper,Plugin>::OnConnect(std::basic_string<__wchar_t, "
    "std::char_traits<__wchar_t>, std::allocator<__wchar_t>>)";
inline constexpr const char* kDestructor = "kiv::MultiCamService<Key,Wrapper,Plugin>::~MultiCamService<>()";
}  // namespace multicam

template <class Key, class Wrapper, class Plugin>
MultiCamService<Key, Wrapper, Plugin>::MultiCamService(const std::shared_ptr<ICamera>& camera,
                                                       const EventCallback& callback,
                                                       const std::shared_ptr<IDrivers>& drivers)
    : MultiCamServiceBase(callback), m_camera(camera), m_drivers(drivers) {
    if (!m_camera || !m_drivers)
        throw nullptr_exception("the service needs a camera kind and a drivers object");
    m_drivers->Start();
    try {
        EnumerateDevices();
    } catch (...) {
        // Only the plug-in's list escapes the first run, before any camera was added; no destructor
        // of this part runs, so the drivers object is stopped here.
        try {
            m_drivers->Stop();
        } catch (const std::exception& e) {
            multicam::Log(tqsdk::LOG_ERROR, __LINE__, multicam::kDestructor, "%s", e.what());
        }
        throw;
    }
}

template <class Key, class Wrapper, class Plugin>
MultiCamService<Key, Wrapper, Plugin>::~MultiCamService() {
    StopQueue();
    std::map<Key, DeviceEntry> entries;
    {
        std::lock_guard lock(m_devicesMutex);
        entries.swap(m_devices);
    }
    for (const auto& [serial, entry] : entries) {
        try {
            m_drivers->RemoveDriver(DriverKey(serial));
        } catch (const std::exception& e) {
            multicam::Log(tqsdk::LOG_ERROR, __LINE__, multicam::kDestructor, "%s", e.what());
        }
    }
    RemoveAllDevices(multicam::kDestructor);
    try {
        m_drivers->Stop();
    } catch (const std::exception& e) {
        multicam::Log(tqsdk::LOG_ERROR, __LINE__, multicam::kDestructor, "%s", e.what());
    }
    m_drivers.reset();
    entries.clear();
    m_serialNumbers.clear();
    m_camera.reset();
}

template <class Key, class Wrapper, class Plugin>
void MultiCamService<Key, Wrapper, Plugin>::OnConnect(std::u16string devicePath) {
    try {
        if (!m_drivers->IsDriverDevice(devicePath)) {
            MultiCamServiceBase::OnConnect(std::move(devicePath));
            return;
        }
        const Key key = SerialNumberFromDevicePath(devicePath);
        DeviceEntry entry;
        {
            std::lock_guard lock(m_devicesMutex);
            const auto it = m_devices.find(key);
            if (it != m_devices.end()) entry = it->second;
        }
        // No camera serves that key (yet): there is nothing to attach.
        if (!entry.device || !entry.hardware) return;
        const int panel = entry.hardware->GetDeviceBaseInfo().panel;
        m_drivers->AttachDevice(entry.device, panel, DriverKey(key));
    } catch (const ItemUnavailableException& e) {
        multicam::Log(tqsdk::LOG_ERROR, __LINE__, multicam::kOnConnect, "%s", e.what());
    }
}

template <class Key, class Wrapper, class Plugin>
void MultiCamService<Key, Wrapper, Plugin>::OnDisconnect(std::u16string devicePath) {
    if (!m_drivers->IsDriverDevice(devicePath)) {
        MultiCamServiceBase::OnDisconnect(std::move(devicePath));
        return;
    }
    m_drivers->DetachDevice(DriverKey(SerialNumberFromDevicePath(devicePath)));
}

template <class Key, class Wrapper, class Plugin>
void MultiCamService<Key, Wrapper, Plugin>::EnumerateDevices() {
    ScopeLog trace(multicam::kEnumerateDevices);
    std::vector<Key> serials = m_plugin.CameraSerialNumbers(m_callback);
    std::sort(serials.begin(), serials.end());
    const auto contains = [](const std::vector<Key>& list, const Key& serial) {
        return std::find(list.begin(), list.end(), serial) != list.end();
    };
    std::vector<Key> removed, added;
    for (const Key& serial : m_serialNumbers)
        if (!contains(serials, serial)) removed.push_back(serial);
    for (const Key& serial : serials)
        if (!contains(m_serialNumbers, serial)) added.push_back(serial);

    // Unguarded: a failure leaves m_serialNumbers as it was, so the next run retries the removal.
    for (const Key& serial : removed) {
        multicam::Log(tqsdk::LOG_DEBUG, __LINE__, multicam::kEnumerateDevices, "Remove: %s",
                      std::to_string(serial).c_str());
        const auto matches = m_plugin.SerialNumberMatcher();
        m_platform.RemoveDevices(
            [&](std::shared_ptr<CaptureDevice>& device) { return matches(device, serial); });
        m_drivers->RemoveDriver(DriverKey(serial));
        DeviceEntry gone;  // released after the lock
        std::lock_guard lock(m_devicesMutex);
        if (const auto it = m_devices.find(serial); it != m_devices.end()) {
            gone = std::move(it->second);
            m_devices.erase(it);
        }
    }
    for (const Key& serial : added) {
        try {
            AddCamera(serial);
        } catch (const std::exception& e) {
            multicam::Log(tqsdk::LOG_ERROR, __LINE__, multicam::kEnumerateDevices,
                          "Failed to add the camera %s.", e.what());
        }
    }
    // A camera that failed counts as known: it is tried again once it has left and come back.
    m_serialNumbers = std::move(serials);
}

template <class Key, class Wrapper, class Plugin>
void MultiCamService<Key, Wrapper, Plugin>::AddCamera(const Key& serial) {
    const std::string text = std::to_string(serial);
    {
        // A second camera with the same number cannot be told apart from the first: the first keeps it.
        std::lock_guard lock(m_devicesMutex);
        if (m_devices.count(serial) != 0)
            throw CameraException("the serial number " + text + " is served already");
    }
    std::shared_ptr<IHardwareWrapper> hardware = m_camera->AllCamerasExist(text);
    if (!hardware) return;  // not all of the camera's nodes are there yet
    auto wrapper = std::make_shared<Wrapper>(serial);
    wrapper->OnDeviceConnected(hardware);
    auto device = std::make_shared<CaptureDevice>(wrapper, m_camera);
    // A device the matcher does not take for this camera could never be removed again: the camera
    // did not open (busy elsewhere, or gone since the list was read), or another one answered.
    if (!m_plugin.SerialNumberMatcher()(device, serial))
        throw DeviceFailedException("the camera " + text + " could not be opened", KZT_STATUS_DEVICE_FAILED);
    m_platform.AddDevice(device);
    {
        std::lock_guard lock(m_devicesMutex);
        m_devices[serial] = DeviceEntry{wrapper, device, hardware};
    }
    std::vector<ProfileInfo> profiles = wrapper->DriverProfiles();
    auto properties = wrapper->GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation();
    m_drivers->AddDriver(DriverKey(serial), std::move(profiles), std::move(properties));
}

template <class Key, class Wrapper, class Plugin>
Key MultiCamService<Key, Wrapper, Plugin>::SerialNumberFromDevicePath(const std::u16string& devicePath) {
    static constexpr char kTag[] = "SERIALNUMBER-";
    std::string narrow;
    narrow.reserve(devicePath.size());
    for (const char16_t c : devicePath) {
        char low = static_cast<char>(c & 0xFF);
        if (low >= 'a' && low <= 'z') low = static_cast<char>(low - 'a' + 'A');
        narrow.push_back(low);
    }
    const size_t at = narrow.find(kTag);
    const auto refuse = [] {
        return ItemUnavailableException("Virtual Driver does not contain a serial number",
                                        KZT_STATUS_ITEM_UNAVAILABLE);
    };
    if (at == std::string::npos) throw refuse();
    Key key{};
    int digits = 0;
    for (size_t i = at + sizeof kTag - 1; i < narrow.size() && digits < 8; ++i, ++digits) {
        const char c = narrow[i];
        int value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            break;
        key = static_cast<Key>(key * 16 + static_cast<Key>(value));
    }
    if (digits == 0) throw refuse();  // the tag without a number is no key either
    return key;
}

}  // namespace kiv
