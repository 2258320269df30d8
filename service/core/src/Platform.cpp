#include "kiv/Platform.h"

#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/CaptureDevice.h"
#include "kiv/Exceptions.h"
#include "kiv/LocationText.h"
#include "kiv/ScopeLog.h"
#include "platform/hresult.h"
#include "platform/strings.h"

namespace kiv {

namespace {

// A fixed text field of the device record into one of the SDK record: up to the source's first NUL,
// never past its end, cut to the destination with a terminator.
template <size_t N, size_t M>
void CopyField(char16_t (&dst)[N], const char16_t (&src)[M]) {
    platform::copyString(dst, N, std::u16string_view(src, platform::wcsnlen(src, M)));
}

// The text of a refused check: where it failed.
std::string CheckLocation(const char* signature, int line) {
    return LocationText(signature, "Platform", line);
}

// The client process behind the callback is gone; it will never answer again.
bool PeerGone(HRESULT hr) { return hr == RPC_S_SERVER_UNAVAILABLE_HR || hr == RPC_E_DISCONNECTED; }

}  // namespace

KZTCapture::DeviceInfo PlatformBase::DeviceInfo(int moduleId, int index, ClientType clientType) {
    ScopeLog trace("KZTCapture::DeviceInfo kiv::PlatformBase::DeviceInfo(int, int, kiv::ClientType)");
    const _DeviceBaseInfo base = DeviceBaseInfo(index, moduleId, clientType);
    KZTCapture::DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    CopyField(info.name, base.name);
    CopyField(info.serial, base.serial);
    CopyField(info.did, base.did);
    std::memcpy(info.firmware, base.firmware, sizeof info.firmware);
    info.offsetX = static_cast<float>(base.offsetX);
    info.offsetY = static_cast<float>(base.offsetY);
    info.deviceModel = base.deviceModel;
    info.orientation = base.orientation;
    info.streamTypes = static_cast<uint32_t>(base.streamTypes);
    info.deviceIndex = index;
    info.deviceUniqueId =
        static_cast<int32_t>(static_cast<uint32_t>(moduleId) + (static_cast<uint32_t>(index) << 24));
    info.rotation = base.rotation;
    return info;
}

Platform::~Platform() = default;

int Platform::DeviceCount(int) {
    std::lock_guard lock(m_devicesMutex);
    return static_cast<int>(m_devices.size());
}

std::shared_ptr<CaptureDeviceBase> Platform::GetCaptureDevice(unsigned index, int) {
    std::lock_guard lock(m_devicesMutex);
    return m_devices.at(index);
}

_DeviceBaseInfo Platform::DeviceBaseInfo(int index, int oem, ClientType clientType) {
    const std::shared_ptr<CaptureDeviceBase> device = GetCaptureDevice(static_cast<unsigned>(index), oem);
    if (!device) {
        _DeviceBaseInfo empty;
        std::memset(&empty, 0, sizeof empty);
        return empty;
    }
    return device->GetDeviceInfo(clientType);
}

void Platform::Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) {
    constexpr const char* kSignature = "void kiv::Platform::Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback>)";
    if (!callback) throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_HANDLE_INVALID);
    std::lock_guard lock(m_listenersMutex);
    if (!m_listeners.emplace(callback.get(), callback).second)
        throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_HANDLE_INVALID);
}

void Platform::Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) {
    constexpr const char* kSignature =
        "void kiv::Platform::Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback>)";
    if (!callback) throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_HANDLE_INVALID);
    std::shared_ptr<IZt3dDeviceListChangedCallback> released;  // dropped after the lock
    std::lock_guard lock(m_listenersMutex);
    const auto found = m_listeners.find(callback.get());
    if (found == m_listeners.end())
        throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_HANDLE_INVALID);
    released = std::move(found->second);
    m_listeners.erase(found);
}

void Platform::AddDevice(std::shared_ptr<CaptureDevice> device) {
    {
        std::lock_guard lock(m_devicesMutex);
        m_devices.push_back(std::move(device));
    }
    NotifyDeviceListChanged();
}

void Platform::RemoveDevices(std::function<bool(std::shared_ptr<CaptureDevice>&)> predicate) {
    if (!predicate) throw std::bad_function_call();
    std::shared_ptr<CaptureDevice> removed;  // its last release may stop a camera: outside the lock
    bool erased = false;
    {
        std::lock_guard lock(m_devicesMutex);
        for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
            if (!predicate(*it)) continue;
            removed = std::move(*it);
            m_devices.erase(it);
            erased = true;
            break;
        }
    }
    removed.reset();
    if (erased) NotifyDeviceListChanged();
}

void Platform::RemoveAllDevices() {
    std::vector<std::shared_ptr<CaptureDevice>> removed;
    {
        std::lock_guard lock(m_devicesMutex);
        removed.swap(m_devices);
    }
    const bool changed = !removed.empty();
    removed.clear();
    if (changed) NotifyDeviceListChanged();
}

void Platform::ResumeDevices() {
    std::lock_guard lock(m_devicesMutex);
    for (const std::shared_ptr<CaptureDevice>& device : m_devices) {
        if (!device) continue;
        device->ResumeStreams();
        device->Resumed();
    }
}

void Platform::PauseDevices() {
    std::lock_guard lock(m_devicesMutex);
    for (const std::shared_ptr<CaptureDevice>& device : m_devices)
        if (device) device->PauseStreams();
}

void Platform::NotifyDeviceListChanged() {
    using Listener = std::shared_ptr<IZt3dDeviceListChangedCallback>;
    std::lock_guard notifyLock(m_notifyMutex);
    std::vector<std::pair<IZt3dDeviceListChangedCallback*, Listener>> snapshot;
    {
        std::lock_guard lock(m_listenersMutex);
        snapshot.assign(m_listeners.begin(), m_listeners.end());
    }
    // The map is ordered by pointer, so the snapshot is too.
    for (const auto& [key, listener] : snapshot) {
        {
            // One unsubscribed by an earlier listener of this round is not called any more.
            std::lock_guard lock(m_listenersMutex);
            const auto found = m_listeners.find(key);
            if (found == m_listeners.end() || found->second != listener) continue;
        }
        HRESULT hr = S_OK;
        try {
            hr = listener->OnDeviceListChanged();
        } catch (const std::exception&) {
            continue;  // a failure like any other: it stays subscribed, the others are still called
        }
        if (!PeerGone(hr)) continue;
        Listener released;
        std::lock_guard lock(m_listenersMutex);
        const auto found = m_listeners.find(key);
        if (found != m_listeners.end() && found->second == listener) {
            released = std::move(found->second);
            m_listeners.erase(found);
        }
    }
}

Platform& GetPlatform() {
    static Platform platform;
    return platform;
}

}  // namespace kiv
