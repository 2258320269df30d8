#pragma once
// The per-device hub of streaming-status reports: keeps the current status, hands out subscriptions
// and tells every subscriber of each change. Handlers run outside the hub's lock, so a handler may
// query the hub or subscribe and unsubscribe; each subscription is still called one call at a time,
// in the order of the changes, at most once per change, and never before its initial call returned.
// Each subscription's changes reach it on a thread of its own: a handler that takes long delays only
// its own reports, and a change is posted without waiting for any handler.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/CaptureDeviceBase.h"

namespace kiv {

class NoticeQueue;

class CaptureDeviceClientNotifiation {
public:
    using Handler = std::function<void(ClientsNotification::DeviceStreamingInfo)>;

    class ClientStreamingUpdatesSubscription final : public CaptureDeviceBase::IClientStreamingUpdatesSubscription {
    public:
        explicit ClientStreamingUpdatesSubscription(Handler& handler);
        ~ClientStreamingUpdatesSubscription() override;

    private:
        friend class CaptureDeviceClientNotifiation;
        enum class Outcome { Called, Skipped, Failed };
        // Calls the handler with the record of `version` unless a later one was handed over already
        // or the handler failed before. Failed: it threw a std::exception now (its text in `error`).
        Outcome Deliver(const ClientsNotification::DeviceStreamingInfo& info, uint64_t version, std::string& error);

        Handler m_handler;
        std::mutex m_callMutex;       // held for each call of the handler
        uint64_t m_delivered = 0;     // GUARDED_BY(m_callMutex): version of the last record handed over
        std::atomic<bool> m_failed{false};  // read without the call lock, which a slow handler holds
        std::shared_ptr<NoticeQueue> m_updates;  // the changes on their way to this subscription
    };

    CaptureDeviceClientNotifiation();
    ~CaptureDeviceClientNotifiation();
    CaptureDeviceClientNotifiation(const CaptureDeviceClientNotifiation&) = delete;
    CaptureDeviceClientNotifiation& operator=(const CaptureDeviceClientNotifiation&) = delete;

    // Calls the handler once with the current status before returning (an empty handler raises
    // std::bad_function_call). The subscription lasts while the returned handle is held.
    std::shared_ptr<CaptureDeviceBase::IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        Handler handler);
    ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo();
    // Stores a changed status and hands it to each subscriber's queue; an unchanged one is dropped.
    // A subscriber released or failing (its handler threw) is logged "Client died: %s" once and
    // forgotten.
    void OnClientStreamingUpdate(ClientsNotification::DeviceStreamingInfo info);
    // Waits until the changes stored so far have reached every subscriber, at most `most`.
    bool WaitDelivered(std::chrono::milliseconds most);

private:
    std::mutex m_mutex;
    std::vector<std::weak_ptr<ClientStreamingUpdatesSubscription>> m_subscribers;  // GUARDED_BY(m_mutex)
    ClientsNotification::DeviceStreamingInfo m_streamingInfo{};                    // GUARDED_BY(m_mutex)
    uint64_t m_version = 0;  // GUARDED_BY(m_mutex): counts the stored changes
};

}  // namespace kiv
