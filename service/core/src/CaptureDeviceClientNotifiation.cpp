/*
 * Keeps the latest streaming info of a device and tells subscribers about each change. An update
 * stores the info under a new version and posts it to the queue of each live subscription, where
 * Deliver calls the handler. The version keeps a handler from seeing an older state after a newer
 * one. Subscribers are held weakly, and entries that died or whose handler threw are removed by a
 * later update. m_mutex guards the list, info and version and is released before a handler runs;
 * m_callMutex admits one handler call at a time per subscription.
 */
#include "kiv/CaptureDeviceClientNotifiation.h"

#include <algorithm>
#include <string>

#include "NoticeQueue.h"
#include "kiv/ScopeLog.h"
#include "service/common/LogUtil.h"

namespace kiv {

namespace {

// Changes waiting for one subscription; past it the oldest is dropped (a later one supersedes it).
constexpr size_t kWaitingUpdates = 64;

constexpr const char* kOnUpdate =
    "void kiv::CaptureDeviceClientNotifiation::OnClientStreamingUpdate(kiv::ClientsNotification::"
    "DeviceStreamingInfo)";

void LogDied(const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
        tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, "CaptureDeviceClientNotification", 18, kOnUpdate,
                           "Client died: %s", text);
}

// Compares ownership and not pointers, which also works for expired entries: locking those would
// give null for each and make them all look alike.
template <class T>
bool SameOwner(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

CaptureDeviceClientNotifiation::ClientStreamingUpdatesSubscription::ClientStreamingUpdatesSubscription(
    Handler& handler)
    : m_handler(handler), m_updates(std::make_shared<NoticeQueue>(kWaitingUpdates)) {
    ScopeLog log(
        "kiv::CaptureDeviceClientNotifiation::ClientStreamingUpdatesSubscription::ClientStreamingUpdatesSubscription("
        "std::function<void (kiv::ClientsNotification::DeviceStreamingInfo)> &)");
}

CaptureDeviceClientNotifiation::ClientStreamingUpdatesSubscription::~ClientStreamingUpdatesSubscription() {
    ScopeLog log(
        "kiv::CaptureDeviceClientNotifiation::ClientStreamingUpdatesSubscription::~"
        "ClientStreamingUpdatesSubscription()");
    m_updates->Close();
}

CaptureDeviceClientNotifiation::ClientStreamingUpdatesSubscription::Outcome
CaptureDeviceClientNotifiation::ClientStreamingUpdatesSubscription::Deliver(
    const ClientsNotification::DeviceStreamingInfo& info, uint64_t version, std::string& error) {
    std::lock_guard call(m_callMutex);
    // With 5 delivered, versions 4 and 5 are skipped and 7 is passed on; gaps are fine, as each
    // update carries the whole state. After a failure the handler is not called again.
    if (m_failed || version <= m_delivered) return Outcome::Skipped;
    // Set before the call, so a version counts as delivered even if the handler throws.
    m_delivered = version;
    try {
        m_handler(info);
    } catch (const std::exception& e) {
        m_failed = true;
        error = e.what();
        return Outcome::Failed;
    } catch (...) {
        m_failed = true;
        error = "unknown exception";
        return Outcome::Failed;
    }
    return Outcome::Called;
}

CaptureDeviceClientNotifiation::CaptureDeviceClientNotifiation() {
    ScopeLog log("kiv::CaptureDeviceClientNotifiation::CaptureDeviceClientNotifiation()");
}

CaptureDeviceClientNotifiation::~CaptureDeviceClientNotifiation() = default;

// Calls the handler once with the current state, on the caller's thread, before returning. An
// exception from that call goes to the caller and is not logged here.
std::shared_ptr<CaptureDeviceBase::IClientStreamingUpdatesSubscription>
CaptureDeviceClientNotifiation::SubscribeClientStreamingUpdate(Handler handler) {
    ScopeLog log(
        "std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> "
        "kiv::CaptureDeviceClientNotifiation::SubscribeClientStreamingUpdate(std::function<void "
        "(kiv::ClientsNotification::DeviceStreamingInfo)>)");
    auto subscription = std::make_shared<ClientStreamingUpdatesSubscription>(handler);
    std::unique_lock call(subscription->m_callMutex);  // nobody else can know it yet
    ClientsNotification::DeviceStreamingInfo info;
    {
        // Entry, state and version are taken in one step. If the version is 3 here, the first call
        // shows state 3 and the next change arrives as 4; none is missed or told twice.
        std::lock_guard lock(m_mutex);
        m_subscribers.push_back(subscription);
        info = m_streamingInfo;
        subscription->m_delivered = m_version;
    }
    // An update that finds the new entry waits for the call lock, so it comes after this call.
    subscription->m_handler(info);
    return subscription;
}

ClientsNotification::DeviceStreamingInfo CaptureDeviceClientNotifiation::QueryDeviceStreamingInfo() {
    ScopeLog log(
        "kiv::ClientsNotification::DeviceStreamingInfo kiv::CaptureDeviceClientNotifiation::QueryDeviceStreamingInfo()");
    std::lock_guard lock(m_mutex);
    return m_streamingInfo;
}

void CaptureDeviceClientNotifiation::OnClientStreamingUpdate(ClientsNotification::DeviceStreamingInfo info) {
    ScopeLog log(kOnUpdate);
    std::vector<std::weak_ptr<ClientStreamingUpdatesSubscription>> subscribers;
    uint64_t version;
    {
        std::lock_guard lock(m_mutex);
        // An unchanged state gets no new version and no notice. Dead entries therefore stay listed
        // until the next real change.
        if (info == m_streamingInfo) return;
        m_streamingInfo = info;
        version = ++m_version;
        subscribers = m_subscribers;
    }
    std::vector<std::weak_ptr<ClientStreamingUpdatesSubscription>> gone, failed;
    for (const auto& weak : subscribers) {
        std::shared_ptr<ClientStreamingUpdatesSubscription> subscription = weak.lock();
        if (!subscription) {
            gone.push_back(weak);
            continue;
        }
        if (subscription->m_failed) {  // logged when it failed
            failed.push_back(weak);
            continue;
        }
        // The notice captures only the weak pointer. A shared one would form a ring, with the
        // subscription owning the queue and the queued notice owning the subscription.
        subscription->m_updates->Post([weak, info, version] {
            std::shared_ptr<ClientStreamingUpdatesSubscription> subscription = weak.lock();
            if (!subscription) return;
            std::string error;
            if (subscription->Deliver(info, version, error) == ClientStreamingUpdatesSubscription::Outcome::Failed)
                LogDied(error.c_str());
        });
    }
    if (gone.empty() && failed.empty()) return;
    size_t released = 0;
    {
        std::lock_guard lock(m_mutex);
        auto forget = [&](const std::vector<std::weak_ptr<ClientStreamingUpdatesSubscription>>& which, size_t* count) {
            for (const auto& w : which) {
                // Searched anew because the list may have changed since it was copied, so
                // positions from the copy no longer count.
                auto found = std::find_if(m_subscribers.begin(), m_subscribers.end(),
                                          [&](const auto& entry) { return SameOwner(entry, w); });
                if (found == m_subscribers.end()) continue;  // another update forgot it first
                m_subscribers.erase(found);
                if (count) ++*count;
            }
        };
        // Only dead entries are counted for the log below; failed ones were logged when their
        // handler threw.
        forget(gone, &released);
        forget(failed, nullptr);
    }
    // Logged by whichever update took the entry out, so once per subscription.
    for (size_t i = 0; i < released; ++i) LogDied(std::bad_weak_ptr().what());
}

// Covers the subscriptions listed at the time of the call and gives up at the first queue that is
// not idle in time.
bool CaptureDeviceClientNotifiation::WaitDelivered(std::chrono::milliseconds most) {
    std::vector<std::weak_ptr<ClientStreamingUpdatesSubscription>> subscribers;
    {
        std::lock_guard lock(m_mutex);
        subscribers = m_subscribers;
    }
    const auto until = std::chrono::steady_clock::now() + most;
    for (const auto& weak : subscribers) {
        std::shared_ptr<NoticeQueue> updates;
        // Holds on to the queue alone, so that waiting does not prolong the subscription's life.
        if (auto subscription = weak.lock()) updates = subscription->m_updates;
        if (!updates) continue;
        // All queues share one deadline: of 100 ms, a first queue that takes 30 leaves about 70
        // for the second. Once the time is used up the rest is negative and is raised to 0, so the
        // remaining queues are still asked, without a wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!updates->WaitIdle(std::max(left, std::chrono::milliseconds(0)))) return false;
    }
    return true;
}

}  // namespace kiv
