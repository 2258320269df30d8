/*
 * Keeps the list of capture devices and the clients that want to hear when it changes. Adding or
 * removing a device edits the list under the device mutex, then posts a notice to each listener's
 * own NoticeQueue, so a slow client delays neither the change nor the other listeners. A listener
 * leaves by Unsubscribe, when a call shows that its process is gone, or when the platform ends.
 * Devices and listeners have separate mutexes, and no method takes one while it holds the other.
 */
#include "kiv/Platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "NoticeQueue.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Exceptions.h"
#include "kiv/LocationText.h"
#include "kiv/ScopeLog.h"
#include "platform/hresult.h"
#include "platform/strings.h"
#include "service/com/ClientPeers.h"
#include "service/common/LogUtil.h"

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

// A listener's waiting notice is one: a second change while it waits needs no second call.
constexpr size_t kWaitingNotices = 1;
// How long the platform's end waits for the notices still running.
constexpr std::chrono::seconds kEndWait{10};

}  // namespace

KZTCapture::DeviceInfo PlatformBase::DeviceInfo(int moduleId, int index, ClientType clientType) {
    ScopeLog trace("KZTCapture::DeviceInfo kiv::PlatformBase::DeviceInfo(int, int, kiv::ClientType)");
    const _DeviceBaseInfo base = DeviceBaseInfo(index, moduleId, clientType);
    KZTCapture::DeviceInfo info;
    // Fields that are not assigned below read as zero, and so does the padding.
    std::memset(&info, 0, sizeof info);
    CopyField(info.name, base.name);
    CopyField(info.serial, base.serial);
    CopyField(info.did, base.did);
    // The length is that of the destination, so the base record's firmware field must be at least
    // as large.
    std::memcpy(info.firmware, base.firmware, sizeof info.firmware);
    info.offsetX = static_cast<float>(base.offsetX);
    info.offsetY = static_cast<float>(base.offsetY);
    info.deviceModel = base.deviceModel;
    info.orientation = base.orientation;
    info.streamTypes = static_cast<uint32_t>(base.streamTypes);
    info.deviceIndex = index;
    // The index is added above bit 23: module 5 at index 2 gives 5 + 0x02000000 = 0x02000005. Ids
    // stay distinct while module ids are below 2^24 and indexes below 256. The sum is unsigned
    // because an index of 128 or more reaches the sign bit.
    info.deviceUniqueId =
        static_cast<int32_t>(static_cast<uint32_t>(moduleId) + (static_cast<uint32_t>(index) << 24));
    info.rotation = base.rotation;
    return info;
}

Platform::~Platform() {
    // The map is swapped out so that the mutex is free during the waits below: a notice that finds
    // its client gone takes the same mutex to remove its listener.
    std::map<IZt3dDeviceListChangedCallback*, Listener> listeners;
    {
        std::lock_guard lock(m_listeners->mutex);
        listeners.swap(m_listeners->map);
    }
    // Every queue is closed before the first wait, so notices still running finish side by side
    // and none that was waiting starts.
    for (auto& [key, listener] : listeners) listener.notices->Close();
    for (auto& [key, listener] : listeners) listener.notices->WaitIdle(kEndWait);
}

size_t Platform::MaxListenersPerConnection() {
    // Set at the first call; a later change of the setting is not seen by this process.
    static const size_t bound = com::BoundSetting("HX_DEVICE_LIST_LISTENERS_MAX", 1, 1024, 16);
    return bound;
}

int Platform::DeviceCount(int) {
    std::lock_guard lock(m_devicesMutex);
    return static_cast<int>(m_devices.size());
}

std::shared_ptr<CaptureDeviceBase> Platform::GetCaptureDevice(unsigned index, int) {
    std::lock_guard lock(m_devicesMutex);
    // at() throws std::out_of_range past the end. A negative index from DeviceBaseInfo becomes a
    // huge unsigned one, -1 for instance 4294967295, and fails the same check. The returned
    // reference keeps the device alive even if it leaves the list meanwhile.
    return m_devices.at(index);
}

_DeviceBaseInfo Platform::DeviceBaseInfo(int index, int oem, ClientType clientType) {
    const std::shared_ptr<CaptureDeviceBase> device = GetCaptureDevice(static_cast<unsigned>(index), oem);
    // Only an empty list entry gets the all-zero record; an index out of range has already thrown.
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
    const uint64_t connection = com::CallerPeer().connection;
    std::lock_guard lock(m_listeners->mutex);
    auto& map = m_listeners->map;
    // Listeners are keyed by the callback's address, so the same pointer cannot subscribe twice.
    if (map.count(callback.get()))
        throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_HANDLE_INVALID);
    // The limit counts per connection: at a limit of 16, a connection that holds 16 listeners is
    // refused the next one, while other connections can still subscribe.
    size_t held = 0;
    for (const auto& [key, listener] : map) held += listener.connection == connection ? 1 : 0;
    if (held >= MaxListenersPerConnection())
        throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_ITEM_UNAVAILABLE);
    auto notices = std::make_shared<NoticeQueue>(kWaitingNotices);
    // This list also holds the queues of listeners already removed, since their last notice may
    // still run and WaitNotified has to wait for it. Closed and finished ones are purged here, so
    // the list does not grow with each subscription.
    auto& queues = m_listeners->queues;
    queues.erase(std::remove_if(queues.begin(), queues.end(), [](const auto& q) { return q->Ended(); }), queues.end());
    queues.push_back(notices);
    map.emplace(callback.get(), Listener{callback, connection, std::move(notices)});
}

void Platform::Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) {
    constexpr const char* kSignature =
        "void kiv::Platform::Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback>)";
    if (!callback) throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_HANDLE_INVALID);
    Listener released;  // dropped after the lock
    std::lock_guard lock(m_listeners->mutex);
    const auto found = m_listeners->map.find(callback.get());
    if (found == m_listeners->map.end())
        throw CameraStatusException(CheckLocation(kSignature, __LINE__), KZT_STATUS_HANDLE_INVALID);
    released = std::move(found->second);
    m_listeners->map.erase(found);
    // Drops a notice that still waits, but does not wait for a running one, so a call already in
    // progress may outlast Unsubscribe.
    released.notices->Close();
}

void Platform::AddDevice(std::shared_ptr<CaptureDevice> device) {
    {
        std::lock_guard lock(m_devicesMutex);
        m_devices.push_back(std::move(device));
    }
    NotifyDeviceListChanged();
}

// At most one device goes per call: the loop ends at the first one the predicate accepts. The
// predicate runs under the device mutex while the list is being walked, so it must not change the
// list.
void Platform::RemoveDevices(std::function<bool(std::shared_ptr<CaptureDevice>&)> predicate) {
    // Checked up front, so that an empty predicate fails even when there are no devices to try it
    // on.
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
    // Noted before clear() empties the vector. The devices are released after the lock and before
    // the listeners are told.
    const bool changed = !removed.empty();
    removed.clear();
    if (changed) NotifyDeviceListChanged();
}

// The device mutex is held throughout, so the list cannot change and DeviceCount or
// GetCaptureDevice wait meanwhile. An exception from one device goes to the caller and ends the
// loop there.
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

// If three changes come while a listener's call is running, the first notice waits and each later
// one replaces it, so the listener gets one more call, not three.
void Platform::NotifyDeviceListChanged() {
    std::lock_guard lock(m_listeners->mutex);
    for (const auto& [key, listener] : m_listeners->map) {
        // A running notice may outlive the platform, whose destructor waits only a limited time,
        // so it holds the listeners weakly and stops when they are gone. Its own copy of the
        // callback keeps that object alive if it is unsubscribed during the call.
        listener.notices->Post([listeners = std::weak_ptr<Listeners>(m_listeners), key = key,
                                callback = listener.callback] {
            HRESULT hr = S_OK;
            try {
                hr = callback->OnDeviceListChanged();
            } catch (const std::exception&) {
                return;  // a failure like any other: it stays subscribed
            }
            if (!PeerGone(hr)) return;
            auto held = listeners.lock();
            if (!held) return;
            Listener released;
            std::lock_guard lock(held->mutex);
            const auto found = held->map.find(key);
            // The client may have unsubscribed while the call ran, so the entry is looked up again
            // and erased only if it still holds this callback. Close does not wait, so it can be
            // called from the queue's own thread.
            if (found != held->map.end() && found->second.callback == callback) {
                released = std::move(found->second);
                held->map.erase(found);
                released.notices->Close();
            }
        });
    }
}

bool Platform::WaitNotified(std::chrono::milliseconds most) {
    // Waiting on a copy leaves the mutex free for notices that need it to remove their listener.
    std::vector<std::shared_ptr<NoticeQueue>> queues;
    {
        std::lock_guard lock(m_listeners->mutex);
        queues = m_listeners->queues;
    }
    // One deadline serves all queues: of 500 ms, a first queue that takes 300 leaves about 200 for
    // the next. Once the time is up the remainder is raised to 0, so queues already idle still
    // pass.
    const auto until = std::chrono::steady_clock::now() + most;
    for (const auto& queue : queues) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!queue->WaitIdle(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

Platform& GetPlatform() {
    static Platform platform;
    return platform;
}

}  // namespace kiv
