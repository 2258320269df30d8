#pragma once
// One client's share of a capture device. The base carries what arbitration reads and ends the share
// exactly once; ActiveStream is the service's share, which hands buffers and messages to the
// client's stream handler and, when it ends, has the stream pin manager remove the client.

#include <atomic>
#include <functional>
#include <memory>

#include "kiv/CoreTypes.h"
#include "quorin/AsyncCallbackQueue.h"

namespace kiv {

class ActiveStreamClientBase {
public:
    ActiveStreamClientBase(AdaptivenessType adaptiveness, ClientPriorityType priority, const ProfileSet& profiles);
    // Does not end the share; a derived class that must do so calls Shutdown itself.
    virtual ~ActiveStreamClientBase();
    ActiveStreamClientBase(const ActiveStreamClientBase&) = delete;
    ActiveStreamClientBase& operator=(const ActiveStreamClientBase&) = delete;

    // Runs OnShutdown the first time only, whichever thread comes first. Any thread.
    void Shutdown();

    AdaptivenessType Adaptiveness() const { return m_adaptiveness; }
    ClientPriorityType Priority() const { return m_priority; }
    const ProfileSet& Profiles() const { return m_profiles; }
    bool IsActive() const { return m_active.load(); }

protected:
    virtual void OnShutdown() = 0;
    // Clears the active flag; true when this call cleared it (the caller then ends the share).
    bool Deactivate() { return m_active.exchange(false); }

private:
    std::atomic<bool> m_active{true};
    AdaptivenessType m_adaptiveness;
    ClientPriorityType m_priority;
    ProfileSet m_profiles;
};

class ClientManager;
namespace detail {
class DeliveryChannel;
}

class ActiveStream final : public ActiveStreamClientBase, public std::enable_shared_from_this<ActiveStream> {
public:
    using RemovalQueue = quorin::AsyncCallbackQueue<std::reference_wrapper<ActiveStream>>;

    // Ends the share if nobody did (posting its removal and waiting for it).
    ~ActiveStream() override;

    // Hand one message or buffer to the client's stream handler. std::bad_weak_ptr when the handler
    // is gone, std::bad_function_call when its callback is empty; the callback's own exceptions
    // pass through. No lock of their own. A stream hears of the device's loss once: the failed
    // stream and the device's teardown both report it.
    virtual void NotifyMessage(_Zt3dBufferFlag message);
    virtual void NotifyBuffer(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata);

    const StreamStartParameters& StartParameters() const { return m_request; }

protected:
    // Posts this client to the removal queue and waits until the queue's worker has handled it.
    // Where that wait could never end (the client's own delivery worker, the removal queue's worker,
    // under a lock of the client manager or the power manager, or while one of the client's own
    // callbacks runs, which may be waiting for this very call on another thread) it posts without
    // waiting, and the queue keeps the stream alive until its removal has run.
    void OnShutdown() override;

private:
    friend class ClientManager;
    friend class detail::DeliveryChannel;
    struct Deleter {
        void operator()(ActiveStream* stream) const;
    };

    ActiveStream(const StreamStartParameters& request, const std::shared_ptr<RemovalQueue>& clientRemovalQueue);
    // The only way to make one: the shared pointer's deleter keeps a final release that may not wait
    // from waiting.
    static std::shared_ptr<ActiveStream> Create(const StreamStartParameters& request,
                                                const std::shared_ptr<RemovalQueue>& clientRemovalQueue);
    bool MayWaitForRemoval() const;

    StreamStartParameters m_request;
    std::shared_ptr<RemovalQueue> m_clientRemovalQueue;
    std::atomic<int> m_callbacksRunning{0};  // the client's callbacks in progress now
    std::atomic<bool> m_lossTold{false};     // ZT_3D_BUFFER_FLAG_DEVICE_LOST was handed over
};

}  // namespace kiv
