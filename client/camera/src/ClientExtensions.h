#pragma once
// The device's client extensions: the streaming status of the service's clients of this camera,
// and the device's client priority.
//
// Threads: application threads, several at once. m_mutex guards the subscription map; the service
// calls are made and old subscriptions end outside it, since the service calls the handler once
// inside the subscription call. Notifications run on the service client's threads; each passes a
// gate that unsubscribing closes, so no handler call starts after UnSubscribe returns.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ExtensionServiceSide.h"
#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTCameraExtensions.h"

namespace kiv {

class ClientsNotificationImpl : public KZTBaseImpl<ClientsNotification> {
  public:
    explicit ClientsNotificationImpl(const std::shared_ptr<CaptureDeviceBase>& captureDevice);
    // Ends every subscription; waits for handler calls under way on other threads.
    ~ClientsNotificationImpl() override;
    ClientsNotificationImpl(const ClientsNotificationImpl&) = delete;
    ClientsNotificationImpl& operator=(const ClientsNotificationImpl&) = delete;

    kztStatus SubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) override;
    kztStatus UnSubscribeClientStreamingUpdate(ClientsStreamingStatusHandler* handler) override;
    kztStatus QueryDeviceStreamingInfo(DeviceStreamingInfo* info) override;

  private:
    class Gate;
    struct Entry {
        std::shared_ptr<Gate> gate;
        camera::StreamingSubscription subscription;
    };
    // Closes the entry's gate, then ends its subscription at the service.
    static void End(Entry entry);

    std::weak_ptr<CaptureDeviceBase> m_captureDevice;
    std::mutex m_mutex;
    std::map<ClientsStreamingStatusHandler*, Entry> m_subscriptions;  // GUARDED_BY(m_mutex)
};

class ClientPriority : public KZTBaseImpl<IClientPriority> {
  public:
    // `onChange` runs after every change, on the caller's thread; it may throw.
    explicit ClientPriority(std::function<void()> onChange) : m_onChange(std::move(onChange)) {}

    ClientPriorityType QueryClientPriority() override { return m_priority.load(); }
    kztStatus SetClientPriority(ClientPriorityType priority) override;

  private:
    std::atomic<ClientPriorityType> m_priority{1};  // read by profile queries on other threads
    std::function<void()> m_onChange;
};

}  // namespace kiv
