// The notifier's thread over the platform's power callbacks.

#include <cstring>

#include "platform/service.h"
#include "platform/synch.h"
#include "platformcam/WinEventsNotifier.h"

namespace {

constexpr DWORD kReadyWaitMs = 5000;

}  // namespace

InteractiveWinEventsNotifier::InteractiveWinEventsNotifier(bool start) {
    if (start) Start();
}

// The thread and the callbacks use this object through a plain pointer, so both must be finished
// before the queue and the subscriber lists are destroyed.
InteractiveWinEventsNotifier::~InteractiveWinEventsNotifier() {
    Stop();
    if (m_thread.valid()) m_thread.wait();
}

// Called by the system, so it does no more than copy and queue. The setting record belongs to the
// caller and may be gone after the return, hence the copy.
ULONG InteractiveWinEventsNotifier::PowerCallback(void* context, ULONG type, void* setting) {
    auto* self = static_cast<InteractiveWinEventsNotifier*>(context);
    Message message{type, {}, false, false};
    if (setting && type == PBT_POWERSETTINGCHANGE) {
        const auto* record = static_cast<const POWERBROADCAST_SETTING*>(setting);
        const auto* bytes = static_cast<const uint8_t*>(setting);
        // The record ends in a variable-length payload: 20 bytes precede Data, so a 4-byte display
        // state makes a copy of 24 bytes.
        message.setting.assign(bytes, bytes + offsetof(POWERBROADCAST_SETTING, Data) + record->DataLength);
    }
    self->Post(std::move(message));
    return 0;
}

ULONG InteractiveWinEventsNotifier::DeviceCallback(void* context, ULONG type, void* header) {
    auto* self = static_cast<InteractiveWinEventsNotifier*>(context);
    Message message{type, {}, false, true};
    if (header) {
        DWORD size = 0;
        // A device broadcast header starts with its total size, which covers the path that follows
        // the fixed part. Copying that many bytes keeps the path for the notifier's thread.
        std::memcpy(&size, header, sizeof size);
        const auto* bytes = static_cast<const uint8_t*>(header);
        message.setting.assign(bytes, bytes + size);
    }
    self->Post(std::move(message));
    return 0;
}

void InteractiveWinEventsNotifier::Post(Message message) {
    {
        std::lock_guard lock(m_queueLock);
        m_queue.push_back(std::move(message));
    }
    // Signalled after the lock is dropped, so the woken thread can take the queue at once.
    m_queueSignal.notify_all();
}

void InteractiveWinEventsNotifier::Run() {
    // Registration: suspend and resume always; the display state only with connected standby.
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS parameters{&PowerCallback,
                                                  this};
    HPOWERNOTIFY suspend = RegisterSuspendResumeNotification(&parameters, DEVICE_NOTIFY_CALLBACK);
    m_suspendNotification = suspend;
    // Each further registration is attempted only while this holds. A host without connected
    // standby skips the display state and still counts as registered.
    bool registered = suspend != nullptr;
    SYSTEM_POWER_CAPABILITIES capabilities{};
    if (registered && CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &capabilities,
                                             sizeof capabilities) == STATUS_SUCCESS &&
        capabilities.AoAc) {
        HPOWERNOTIFY display =
            RegisterPowerSettingNotification(&parameters, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK);
        m_powerNotification = display;
        registered = display != nullptr;
    }
    if (registered) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = m_interfaceClass;
        DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS device{&DeviceCallback, this};
        const DWORD flags = m_registrationMode == 2 ? DEVICE_NOTIFY_ALL_INTERFACE_CLASSES : 0;
        HDEVNOTIFY notification = RegisterDeviceNotificationW(&device, &filter, DEVICE_NOTIFY_CALLBACK | flags);
        m_deviceNotification = notification;
        registered = notification != nullptr;
    }
    // Signalled whether registration worked or not; otherwise a failure would keep Start waiting
    // for its full timeout.
    SetEvent(m_readyEvent);
    // Unregisters on each way out of Run, including an exception thrown while an event is handled.
    // It is declared after `parameters`, so it runs while they still exist.
    struct AtEnd {
        InteractiveWinEventsNotifier* self;
        ~AtEnd() { self->Unregister(); }
    } atEnd{this};
    if (!registered) return;  // the thread ends: the camera hears of no suspend or resume
    for (;;) {
        Message message;
        {
            std::unique_lock lock(m_queueLock);
            // The predicate also covers a message posted before the wait began, whose signal
            // nobody heard.
            m_queueSignal.wait(lock, [&] { return !m_queue.empty(); });
            // The message is moved out and the lock released before subscribers run, so a slow
            // subscriber does not hold up the system's callbacks in Post.
            message = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // The queue is first in, first out, so events posted before the quit still reach the
        // subscribers.
        if (message.quit) return;
        if (message.device) {
            // The handler gets a pointer into this message's own bytes, valid only until the next
            // turn of the loop; 0 stands for no record.
            OnDeviceChange(message.event, message.setting.empty() ? 0 : reinterpret_cast<intptr_t>(message.setting.data()));
            continue;
        }
        OnPowerBroadcast(message.event,
                         message.setting.empty() ? 0 : reinterpret_cast<intptr_t>(message.setting.data()));
    }
}

bool InteractiveWinEventsNotifier::Start() {
    Stop();
    HANDLE ready = nullptr;
    {
        std::lock_guard lock(m_lock);
        m_readyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!m_readyEvent) return false;
        ready = m_readyEvent;
        {
            std::lock_guard queue(m_queueLock);
            // A thread that ended by itself after a failed registration never took its quit
            // message. Left in the queue, it would end the new thread at once.
            m_queue.clear();
        }
        // The async policy is essential: a deferred task would not run until someone waited on it,
        // and the ready event would never be set.
        m_thread = std::async(std::launch::async, [this] { Run(); });
    }
    return WaitForSingleObject(ready, kReadyWaitMs) == WAIT_OBJECT_0;
}

// The exchange hands each handle to a single caller, so the thread's end and Stop may both come
// here, even at the same time, and each registration is dropped once.
void InteractiveWinEventsNotifier::Unregister() {
    // No callback runs once these return, so nothing is queued after the quit message.
    if (void* handle = m_deviceNotification.exchange(nullptr))
        UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(handle));
    if (void* handle = m_suspendNotification.exchange(nullptr))
        UnregisterSuspendResumeNotification(static_cast<HPOWERNOTIFY>(handle));
    if (void* handle = m_powerNotification.exchange(nullptr))
        UnregisterPowerSettingNotification(static_cast<HPOWERNOTIFY>(handle));
}

void InteractiveWinEventsNotifier::Stop() {
    std::lock_guard lock(m_lock);
    Unregister();
    if (m_thread.valid()) {
        // Posted even if the thread has already returned; the wait then ends immediately.
        Post({0, {}, true, false});
        m_thread.wait();
        m_thread = {};
    }
    // Closed only after the thread has finished, because Run signals this event.
    if (m_readyEvent) CloseHandle(m_readyEvent);
    m_readyEvent = nullptr;
}
