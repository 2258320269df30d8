#pragma once
// One registered client's delivery queue and the worker thread that serves it in order.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/ClientManager.h"
#include "platform/clock.h"

namespace kiv::detail {

// A frame's metadata record, copied once for all the clients of the frame (its arrays included) and
// read-only from then on.
class FrameRecord {
public:
    explicit FrameRecord(const _ZtSampleMetaData& metadata);
    ~FrameRecord();
    FrameRecord(const FrameRecord&) = delete;
    FrameRecord& operator=(const FrameRecord&) = delete;

    // The callbacks take a plain pointer; clients only read through it.
    _ZtSampleMetaData* Metadata() const { return const_cast<_ZtSampleMetaData*>(&m_metadata); }

private:
    _ZtSampleMetaData m_metadata;
};

// A buffer held for one queued delivery to a client process: one reference, one Lock and one hold
// of the block in the process's share (kiv::com::HoldBlock), all given back on Release.
class HeldBuffer {
public:
    enum class Result { Held, OverBound, Refused };

    HeldBuffer() = default;
    HeldBuffer(HeldBuffer&& other) noexcept
        : m_buffer(std::exchange(other.m_buffer, nullptr)),
          m_process(other.m_process),
          m_held(std::exchange(other.m_held, false)) {}
    HeldBuffer& operator=(HeldBuffer&& other) noexcept {
        if (this != &other) {
            Release();
            m_buffer = std::exchange(other.m_buffer, nullptr);
            m_process = other.m_process;
            m_held = std::exchange(other.m_held, false);
        }
        return *this;
    }
    ~HeldBuffer() { Release(); }

    // Nothing held unless Held: OverBound when the process's share has no room for the block,
    // Refused when the buffer refuses the lock. A null buffer holds nothing and is Held.
    Result Hold(IZt3dBuffer* buffer, const ClientProcess& process);
    void Release();
    IZt3dBuffer* Get() const { return m_buffer; }

private:
    IZt3dBuffer* m_buffer = nullptr;
    ClientProcess m_process;
    bool m_held = false;
};

class DeliveryChannel : public std::enable_shared_from_this<DeliveryChannel> {
public:
    static constexpr size_t kMaxWaitingFrames = 2;

    DeliveryChannel(std::weak_ptr<ActiveStream> client, uint64_t clientId, const ClientProcess& process,
                    std::shared_ptr<ClientManager::ClientIdRemovalQueue> clientIdRemovalQueue,
                    std::shared_ptr<ClientManager::ClientRemovalQueue> clientRemovalQueue);
    // Joins the worker, or lets it go when this runs on the worker itself.
    ~DeliveryChannel();
    DeliveryChannel(const DeliveryChannel&) = delete;
    DeliveryChannel& operator=(const DeliveryChannel&) = delete;

    // Starts the worker; it holds the channel until it ends.
    void Start();

    // Producer side, any thread. A frame the channel does not take, or one it displaces, is given
    // back (unlocked) here, outside the channel's lock.
    void PushFrame(std::shared_ptr<const FrameRecord> record, HeldBuffer buffer);
    void PushCall(ClientManager::Body body);
    // Counts a frame the client did not get: its process's share had no room for it.
    void NoteRefused();
    // The oldest frame waiting here (not yet being delivered): its order of arrival and its block,
    // when older than `order`; false when none is.
    bool OldestWaitingFrame(uint64_t& order, IZt3dBuffer*& block);
    // Drops every waiting frame of `block` (counted as displaced), given back outside the lock.
    void DropWaitingFrames(const IZt3dBuffer* block);

    // Takes nothing new and drops the waiting frames; waiting calls still run, then the worker ends.
    void Retire();
    // Drops everything waiting and ends the worker; waits for a delivery in progress and joins the
    // worker, unless called on the worker itself.
    void Close();
    // Waits on the platform clock until nothing waits and nothing runs; true when so.
    bool Drain(platform::Clock::Duration timeout);
    // Drops everything waiting and lets the worker go without waiting for it.
    void Abandon();

    // True once a retired channel has delivered everything, or the channel ended.
    bool Finished();
    uint64_t Dropped();
    uint64_t ClientId() const { return m_clientId; }
    const ClientProcess& Process() const { return m_process; }
    // True for the first caller only: whoever reports the client gone.
    bool ClaimGoneReport() { return !m_goneReported.exchange(true); }
    // Reports the expired client: WARN "Client died: bad_weak_ptr", then a client-id removal request
    // without an id, waited for.
    void ReportGone();

private:
    struct Item {
        std::shared_ptr<const FrameRecord> record;  // frames only
        HeldBuffer buffer;                          // frames only
        ClientManager::Body body;                   // calls only
        uint64_t order = 0;                         // frames only: order of arrival over every channel
        bool IsFrame() const { return !body; }
    };

    void Run();
    void Deliver(const std::shared_ptr<ActiveStream>& client, Item& item);
    // The lock is held. Moves every waiting frame (or every item) out into `out`.
    void TakeWaiting(bool framesOnly, std::vector<Item>& out);
    static void GiveBack(std::vector<Item>& items);
    // The lock is held. Counts a displaced frame; true when it is time for the WARN record.
    bool NoteDropped();
    // The WARN record of a client that falls behind, with its count so far.
    void WarnDropped(uint64_t dropped);
    // Reports a failed delivery and posts the client for removal.
    void ReportDied(const std::shared_ptr<ActiveStream>& client, const char* text);

    const std::weak_ptr<ActiveStream> m_client;
    const uint64_t m_clientId;
    const ClientProcess m_process;
    const std::shared_ptr<ClientManager::ClientIdRemovalQueue> m_clientIdRemovalQueue;
    const std::shared_ptr<ClientManager::ClientRemovalQueue> m_clientRemovalQueue;
    std::atomic<bool> m_goneReported{false};

    std::mutex m_mutex;
    std::condition_variable m_wake;         // for the worker: something to deliver, or the end
    std::condition_variable_any m_changed;  // for Close and Drain: a delivery ended, or the worker
    std::deque<Item> m_items;               // GUARDED_BY(m_mutex), oldest first
    size_t m_waitingFrames = 0;             // GUARDED_BY(m_mutex)
    bool m_accepting = true;                // GUARDED_BY(m_mutex)
    bool m_ending = false;                  // GUARDED_BY(m_mutex): the worker stops at its next turn
    bool m_delivering = false;              // GUARDED_BY(m_mutex): a callback of this client runs
    bool m_ended = false;                   // GUARDED_BY(m_mutex): the worker's loop has left
    uint64_t m_dropped = 0;                 // GUARDED_BY(m_mutex)
    bool m_warned = false;                  // GUARDED_BY(m_mutex)
    platform::Clock::TimePoint m_lastDropWarning{};  // GUARDED_BY(m_mutex)
    std::thread::id m_workerId;             // GUARDED_BY(m_mutex)
    std::thread m_worker;                   // GUARDED_BY(m_mutex); moved out to be joined or let go
};

}  // namespace kiv::detail
