/*
 * Queues frames and calls for one client and runs them in order on a worker thread, so that a slow
 * callback holds up no sender. Producers append under m_mutex and signal m_wake; Run takes one
 * item at a time and delivers it unlocked, then signals m_changed, on which Close and Drain wait.
 * Waiting frames are bounded and the oldest gives way, while calls are kept. Items leaving the
 * queue are moved out under the lock and their buffers released after it. Start comes first;
 * Retire, Close or Abandon ends the worker.
 */
#include "DeliveryChannel.h"

#include <chrono>
#include <memory>
#include <new>

#include "RemovalWait.h"
#include "service/com/PeerBlocks.h"
#include "service/com/ZtBufferPoolMavo.h"
#include "platform/oleauto.h"
#include "service/common/LogUtil.h"
#include "service/common/Win32Exception.h"

namespace kiv::detail {

namespace {

constexpr const char* kSource = "ClientManager";
// The records carry these signatures and literal line numbers as their origin, although they are
// written from this file, so moving code here does not change them.
constexpr const char* kFanOut =
    "void kiv::ClientManager::ClientSafeExecute(KZTCapture::StreamType, std::function<void (const "
    "std::shared_ptr<kiv::ActiveStream> &)>)";
constexpr const char* kSendBuffer =
    "void kiv::ClientManager::SendBuffer(KZTCapture::StreamType, IZt3dBuffer *, _ZtSampleMetaData *)";

void Warn(int line, const char* function, const char* format, const char* text) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
        tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, kSource, line, function, format, text);
}

void CopyVariant(VARIANT& to, const VARIANT& from) {
    // VariantCopy clears its destination first, so that must be a valid empty VARIANT beforehand.
    VariantInit(&to);
    const HRESULT hr = VariantCopy(&to, &from);
    if (FAILED(hr)) throw quorin::win32::Win32Exception(kSendBuffer, static_cast<DWORD>(hr));
}

}  // namespace

FrameRecord::FrameRecord(const _ZtSampleMetaData& metadata) : m_metadata(metadata) {
    // The member-wise copy above left both VARIANTs pointing at the caller's data. Resetting them
    // without clearing drops those pointers, so the caller's arrays are neither freed nor shared;
    // the real copies follow.
    VariantInit(&m_metadata.planes);
    VariantInit(&m_metadata.frameProperties);
    CopyVariant(m_metadata.planes, metadata.planes);
    try {
        CopyVariant(m_metadata.frameProperties, metadata.frameProperties);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the first copy has to be freed
        // here.
        VariantClear(&m_metadata.planes);
        throw;
    }
}

FrameRecord::~FrameRecord() {
    VariantClear(&m_metadata.planes);
    VariantClear(&m_metadata.frameProperties);
}

namespace {

kiv::com::Peer PeerOf(const ClientProcess& process) {
    return kiv::com::Peer{static_cast<DWORD>(process.pid), static_cast<DWORD>(process.uid), process.connection};
}

// Orders frames over every channel, so that a process's oldest waiting frame can be found.
std::atomic<uint64_t> g_frameOrder{0};

}  // namespace

// Takes the share's hold, then a reference, then the lock, and undoes the first two if the lock
// fails. Releasing first lets SendBuffer retry on the same object. A null buffer counts as Held
// with m_held still false, so Release has nothing to undo and the frame goes out with a null
// pointer.
HeldBuffer::Result HeldBuffer::Hold(IZt3dBuffer* buffer, const ClientProcess& process) {
    Release();
    if (!buffer) return Result::Held;
    try {
        if (!kiv::com::HoldBlock(PeerOf(process), buffer)) return Result::OverBound;
    } catch (const std::bad_alloc&) {
        // Not OverBound, which would make SendBuffer drop waiting frames and try again.
        return Result::Refused;  // on the capture path: this client loses the frame, nothing more
    }
    buffer->AddRef();
    if (FAILED(buffer->Lock())) {
        buffer->Release();
        kiv::com::GiveBlock(PeerOf(process), buffer);
        return Result::Refused;
    }
    m_buffer = buffer;
    m_process = process;
    m_held = true;
    return Result::Held;
}

void HeldBuffer::Release() {
    if (!m_held) return;
    m_held = false;
    // The reference goes last, since the buffer must still exist for UnLock and GiveBlock.
    m_buffer->UnLock();
    kiv::com::GiveBlock(PeerOf(m_process), m_buffer);
    m_buffer->Release();
}

DeliveryChannel::DeliveryChannel(std::weak_ptr<ActiveStream> client, uint64_t clientId,
                                 const ClientProcess& process,
                                 std::shared_ptr<ClientManager::ClientIdRemovalQueue> clientIdRemovalQueue,
                                 std::shared_ptr<ClientManager::ClientRemovalQueue> clientRemovalQueue)
    : m_client(std::move(client)),
      m_clientId(clientId),
      m_process(process),
      m_clientIdRemovalQueue(std::move(clientIdRemovalQueue)),
      m_clientRemovalQueue(std::move(clientRemovalQueue)) {}

DeliveryChannel::~DeliveryChannel() {
    // Only the worker's own last reference, or one taken after the worker was joined or let go, ends
    // here; the worker holds the channel while it runs.
    if (m_worker.joinable()) {
        // A thread cannot join itself, and destroying a joinable std::thread terminates the
        // program, so one of the two must happen.
        if (m_worker.get_id() == std::this_thread::get_id())
            m_worker.detach();
        else
            m_worker.join();
    }
}

void DeliveryChannel::Start() {
    std::lock_guard lock(m_mutex);
    // The channel must already be owned by a shared_ptr, hence no start from the constructor. Run
    // begins by taking m_mutex, so the worker cannot get going before m_workerId is set.
    m_worker = std::thread([self = shared_from_this()] { self->Run(); });
    m_workerId = m_worker.get_id();
}

void DeliveryChannel::GiveBack(std::vector<Item>& items) {
    for (Item& item : items) item.buffer.Release();
    items.clear();
}

void DeliveryChannel::TakeWaiting(bool framesOnly, std::vector<Item>& out) {
    std::deque<Item> kept;
    for (Item& item : m_items) {
        if (framesOnly && !item.IsFrame())
            kept.push_back(std::move(item));
        else
            out.push_back(std::move(item));
    }
    m_items.swap(kept);
    // Right in both modes, as no frame is ever kept.
    m_waitingFrames = 0;
}

bool DeliveryChannel::NoteDropped() {
    ++m_dropped;
    const platform::Clock::TimePoint now = platform::clock()->now();
    // The first drop warns at once, later ones at most once a second. Drops at 0.0, 0.4 and 1.1
    // seconds warn at the first and the third, the latter with a count of 3.
    if (m_warned && now - m_lastDropWarning < std::chrono::seconds(1)) return false;
    m_warned = true;
    m_lastDropWarning = now;
    return true;
}

void DeliveryChannel::PushFrame(std::shared_ptr<const FrameRecord> record, HeldBuffer buffer) {
    std::vector<Item> giveBack;
    bool wake = false;
    bool warn = false;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting) {
            giveBack.push_back(Item{std::move(record), std::move(buffer), {}, 0});
        } else {
            // With frames 1 and 2 waiting, frame 3 pushes out 1 and leaves 2 and 3; calls in
            // between keep their place. A frame in delivery has left the queue and does not count
            // towards the limit.
            if (m_waitingFrames == kMaxWaitingFrames) {
                for (auto it = m_items.begin(); it != m_items.end(); ++it) {
                    if (!it->IsFrame()) continue;
                    giveBack.push_back(std::move(*it));
                    m_items.erase(it);
                    break;
                }
                --m_waitingFrames;
                warn = NoteDropped();
                dropped = m_dropped;
            }
            m_items.push_back(Item{std::move(record), std::move(buffer), {}, ++g_frameOrder});
            ++m_waitingFrames;
            wake = true;
        }
    }
    if (wake) m_wake.notify_one();  // outside the lock, so the worker does not wake into it
    GiveBack(giveBack);
    if (warn) WarnDropped(dropped);
}

void DeliveryChannel::WarnDropped(uint64_t dropped) {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_WARN))
        tqsdk::WriteRecord(logger, tqsdk::LOG_WARN, kSource, 120, kSendBuffer,
                           "Client %llu falls behind: %llu frames dropped so far",
                           static_cast<unsigned long long>(m_clientId), static_cast<unsigned long long>(dropped));
}

void DeliveryChannel::NoteRefused() {
    bool warn = false;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        warn = NoteDropped();
        dropped = m_dropped;
    }
    if (warn) WarnDropped(dropped);
}

bool DeliveryChannel::OldestWaitingFrame(uint64_t& order, IZt3dBuffer*& block) {
    std::lock_guard lock(m_mutex);
    for (const Item& item : m_items) {
        // A frame without a buffer holds no block, so dropping it would make no room.
        if (!item.IsFrame() || !item.buffer.Get()) continue;
        if (item.order >= order) return false;  // the waiting frames are in order of arrival
        order = item.order;
        block = item.buffer.Get();
        return true;
    }
    return false;
}

void DeliveryChannel::DropWaitingFrames(const IZt3dBuffer* block) {
    std::vector<Item> giveBack;
    bool warn = false;
    uint64_t dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_items.begin(); it != m_items.end();) {
            if (!it->IsFrame() || it->buffer.Get() != block) {
                ++it;
                continue;
            }
            giveBack.push_back(std::move(*it));
            it = m_items.erase(it);
            --m_waitingFrames;
            // NoteDropped must stand on the left: behind a true `warn` it would be skipped and the
            // frame not counted.
            warn = NoteDropped() || warn;
        }
        dropped = m_dropped;
    }
    GiveBack(giveBack);
    if (warn) WarnDropped(dropped);
}

// Calls have no limit, and one that comes after Retire or Close is discarded without a record.
// `body` must not be empty, as IsFrame tells calls from frames by it.
void DeliveryChannel::PushCall(ClientManager::Body body) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_accepting) return;
        m_items.push_back(Item{nullptr, HeldBuffer(), std::move(body), 0});
    }
    m_wake.notify_one();
}

void DeliveryChannel::Retire() {
    std::vector<Item> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_accepting = false;
        TakeWaiting(true, dropped);
        // An idle worker has to wake up here to see that nothing more will come, and leave.
        m_wake.notify_one();
        m_changed.notify_all();
    }
    GiveBack(dropped);
}

void DeliveryChannel::Close() {
    std::vector<Item> dropped;
    std::unique_lock lock(m_mutex);
    m_accepting = false;
    m_ending = true;
    TakeWaiting(false, dropped);
    m_wake.notify_one();
    m_changed.notify_all();
    const bool onWorker = std::this_thread::get_id() == m_workerId;
    lock.unlock();
    GiveBack(dropped);  // at once, even while a delivery still runs
    // On the worker, waiting for the delivery to end would mean waiting for itself. The loop stops
    // once the callback returns, because m_ending is set.
    if (onWorker) return;
    lock.lock();
    m_changed.wait(lock, [&] { return !m_delivering; });
    // Taken out under the lock, so that of two concurrent closers only one gets a joinable thread.
    std::thread worker = std::move(m_worker);
    lock.unlock();
    if (worker.joinable()) worker.join();
}

bool DeliveryChannel::Drain(platform::Clock::Duration timeout) {
    std::shared_ptr<platform::Clock> clock = platform::clock();
    std::unique_lock lock(m_mutex);
    // While the channel still accepts items, a true result may be outdated at once, so the manager
    // retires it first.
    return clock->waitFor(lock, m_changed, timeout, [&] { return m_ended || (m_items.empty() && !m_delivering); });
}

void DeliveryChannel::Abandon() {
    std::vector<Item> dropped;
    std::thread worker;
    {
        std::lock_guard lock(m_mutex);
        m_accepting = false;
        m_ending = true;
        TakeWaiting(false, dropped);
        m_wake.notify_one();
        m_changed.notify_all();
        worker = std::move(m_worker);
    }
    GiveBack(dropped);
    // The detached worker's own shared_ptr keeps the channel alive until Run returns.
    if (worker.joinable()) worker.detach();  // it ends when the callback it is in returns
}

bool DeliveryChannel::Finished() {
    std::lock_guard lock(m_mutex);
    // An idle channel that still accepts items is not finished; it has to be retired first.
    return m_ended || (!m_accepting && m_items.empty() && !m_delivering);
}

uint64_t DeliveryChannel::Dropped() {
    std::lock_guard lock(m_mutex);
    return m_dropped;
}

void DeliveryChannel::ReportGone() {
    Warn(91, kFanOut, "Client died: %s", std::bad_weak_ptr().what());
    if (m_clientIdRemovalQueue) m_clientIdRemovalQueue->Post(boost::none, true);
}

// A failure does not stop the worker: later items are still delivered until the client is no
// longer active.
void DeliveryChannel::ReportDied(const std::shared_ptr<ActiveStream>& client, const char* text) {
    Warn(101, kFanOut, "Client died: %s", text);
    // The queue holds the client until its removal has run, so the reference stays good.
    if (m_clientRemovalQueue) m_clientRemovalQueue->Post(std::ref(*client), false, client);
}

void DeliveryChannel::Deliver(const std::shared_ptr<ActiveStream>& client, Item& item) {
    // A client that ended its share gets nothing new, even before its removal has run.
    if (!client->IsActive()) return;
    ++client->m_callbacksRunning;
    // Declared outside the try block, so the count also covers the reporting in the handlers and
    // drops on every way out.
    ScopeGuard running([&] { --client->m_callbacksRunning; });
    try {
        if (item.IsFrame())
            client->NotifyBuffer(item.buffer.Get(), item.record ? item.record->Metadata() : nullptr);
        else
            item.body(client);
    } catch (const std::exception& e) {
        ReportDied(client, e.what());
    } catch (...) {
        // Nobody above a worker could take it; a client that throws anything has failed all the same.
        ReportDied(client, "unknown exception");
    }
}

void DeliveryChannel::Run() {
    NoRemovalWait noWait;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_ending || !m_items.empty() || !m_accepting; });
        // m_ending ends the loop even with items queued; a retired channel gets here with an empty
        // queue only, after its last call.
        if (m_ending || m_items.empty()) break;  // closed, or displaced and drained
        Item item = std::move(m_items.front());
        m_items.pop_front();
        if (item.IsFrame()) --m_waitingFrames;
        // Set under the same lock as the removal, so Drain and Finished never see an empty queue
        // while this item is still to be delivered.
        m_delivering = true;
        lock.unlock();

        std::shared_ptr<ActiveStream> client = m_client.lock();
        if (client) Deliver(client, item);
        item.buffer.Release();  // the frame is done with once the callback returned
        // Destroys the call's captures and the frame record before the delivery is reported as
        // over.
        item = Item{};
        std::vector<Item> dropped;
        // With the client gone nothing queued can be delivered any more, so the channel closes
        // itself and the loop ends at its next turn.
        if (!client) {
            if (ClaimGoneReport()) ReportGone();
            lock.lock();
            m_accepting = false;
            m_ending = true;
            TakeWaiting(false, dropped);
            lock.unlock();
            GiveBack(dropped);
        }
        lock.lock();
        m_delivering = false;
        m_changed.notify_all();
        if (client) {
            // The final release of a client ends its share; never under the channel's lock.
            lock.unlock();
            // m_delivering is already false, so a destructor that runs here does not count as a
            // delivery. The queue may change meanwhile; the loop checks it afresh.
            client.reset();
            lock.lock();
        }
    }
    m_ended = true;
    m_changed.notify_all();
}

}  // namespace kiv::detail
