/*
 * Passes a capture device's streaming updates on to handlers and stores the client's priority. A
 * handler's map entry pairs a Gate with a service subscription, and the service's callback shares
 * ownership of the Gate, so a late callback meets a closed gate rather than a destroyed one.
 * Entries are changed under the map's mutex but ended outside it. The device is held weakly: once
 * it is gone, subscribing and querying throw, while unsubscribing still works.
 */
#include "ClientExtensions.h"

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "KztSafeExecute.h"
#include "kiv/ScopeLog.h"

namespace kiv {

// One subscription's way to its handler.
class ClientsNotificationImpl::Gate {
  public:
    explicit Gate(ClientsStreamingStatusHandler* handler) : m_handler(handler) {}

    void Deliver(const void* record) {
        // Held through the handler call, which is what lets Close wait for that call to finish.
        std::lock_guard lock(m_mutex);
        if (!m_open) return;
        DeviceStreamingInfo info;
        std::memcpy(&info, record, sizeof info);
        // Marks this thread as the one inside the handler, and clears the mark even if the handler
        // throws. Being declared after the lock, it is destroyed first, so the mark is gone before
        // the mutex is free.
        struct Caller {
            explicit Caller(std::atomic<std::thread::id>& id) : id_(id) { id_ = std::this_thread::get_id(); }
            ~Caller() { id_ = std::thread::id(); }
            std::atomic<std::thread::id>& id_;
        } caller(m_caller);
        m_handler->OnClientStreamingUpdate(info);
    }
    // Waits for a call under way, unless it is the handler itself that closes (it holds the lock).
    void Close() {
        // The mutex is not recursive: a handler that unsubscribes itself would deadlock on the
        // lock below. This thread already holds it through Deliver, so m_open may be written
        // directly.
        if (m_caller.load() == std::this_thread::get_id()) {
            m_open = false;
            return;
        }
        std::lock_guard lock(m_mutex);
        m_open = false;
    }

  private:
    ClientsStreamingStatusHandler* const m_handler;
    std::mutex m_mutex;  // held for each handler call
    bool m_open = true;  // GUARDED_BY(m_mutex)
    std::atomic<std::thread::id> m_caller{};
};

ClientsNotificationImpl::ClientsNotificationImpl(const std::shared_ptr<CaptureDeviceBase>& captureDevice)
    : m_captureDevice(captureDevice) {}

ClientsNotificationImpl::~ClientsNotificationImpl() {
    std::map<ClientsStreamingStatusHandler*, Entry> entries;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but ended without it: Close may wait for a handler that is
        // itself calling Subscribe or UnSubscribe and needs this mutex.
        entries.swap(m_subscriptions);
    }
    for (auto& [handler, entry] : entries) End(std::move(entry));
}

// The gate closes first, so that no handler call can start while the subscription is being
// dropped. It is null for an entry that never got a subscription, such as the placeholder made
// while subscribing.
void ClientsNotificationImpl::End(Entry entry) {
    if (entry.gate) entry.gate->Close();
    entry.subscription.reset();
}

kztStatus ClientsNotificationImpl::SubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) {
    if (!handler) return KZT_STATUS_HANDLE_INVALID;
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::ClientsNotificationImpl::SubscribeClientStreamingUpdate("
            "kiv::ClientsNotification::ClientsStreamingStatusHandler *)");
        const std::shared_ptr<CaptureDeviceBase> device = m_captureDevice.lock();
        if (!device) camera::ThrowCameraNotFound();
        {
            // The entry stays when the service refuses; it keeps what it had.
            std::lock_guard lock(m_mutex);
            m_subscriptions.try_emplace(handler);
        }
        // Built without the map's mutex, so updates may reach the handler before the entry is
        // stored.
        Entry made{std::make_shared<Gate>(handler), {}};
        made.subscription = camera::SubscribeClientStreamingUpdate(
            *device, [gate = made.gate](const void* record) { gate->Deliver(record); });
        Entry replaced;
        {
            std::lock_guard lock(m_mutex);
            // The new subscription goes in before the old one ends, so a handler subscribed again
            // misses no update in between but may briefly get one from both. The index operator
            // makes the entry anew if another thread removed it meanwhile.
            replaced = std::exchange(m_subscriptions[handler], std::move(made));
        }
        End(std::move(replaced));
        return KZT_STATUS_NO_ERROR;
    });
}

kztStatus ClientsNotificationImpl::UnSubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) {
    if (!handler) return KZT_STATUS_HANDLE_INVALID;
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::ClientsNotificationImpl::UnSubscribeClientStreamingUpdate("
            "kiv::ClientsNotification::ClientsStreamingStatusHandler *)");
        Entry ended;
        {
            std::lock_guard lock(m_mutex);
            const auto found = m_subscriptions.find(handler);
            // An unknown handler is no error, so unsubscribing twice succeeds both times.
            if (found == m_subscriptions.end()) return KZT_STATUS_NO_ERROR;
            ended = std::move(found->second);
            m_subscriptions.erase(found);
        }
        // On return no call of this subscription is still running, except the current one when the
        // handler unsubscribes itself.
        End(std::move(ended));
        return KZT_STATUS_NO_ERROR;
    });
}

kztStatus ClientsNotificationImpl::QueryDeviceStreamingInfo(DeviceStreamingInfo* info) {
    if (!info) return KZT_STATUS_HANDLE_INVALID;
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace(
            "virtual kztStatus kiv::ClientsNotificationImpl::QueryDeviceStreamingInfo("
            "kiv::ClientsNotification::DeviceStreamingInfo *)");
        // The strong reference keeps the device alive until the query returns.
        const std::shared_ptr<CaptureDeviceBase> device = m_captureDevice.lock();
        if (!device) camera::ThrowCameraNotFound();
        camera::QueryDeviceStreamingInfo(*device, info);
        return KZT_STATUS_NO_ERROR;
    });
}

kztStatus ClientPriority::SetClientPriority(ClientPriorityType priority) {
    return SafeExecuteEx([&]() -> kztStatus {
        ScopeLog trace("virtual kztStatus kiv::ClientPriority::SetClientPriority(kiv::ClientPriorityType)");
        // Stored before the callback, so that a callback reading the priority finds the new value.
        // The callback runs even when the value is unchanged.
        m_priority.store(priority);
        if (m_onChange) m_onChange();
        return KZT_STATUS_NO_ERROR;
    });
}

}  // namespace kiv
