/*
 * Posts a stream to a removal queue when it ends, and passes messages and buffers to the client's
 * handler. Shutdown, the destructor and the shared pointer's deleter share one test, Deactivate:
 * only a call that gets true from it posts the stream. The post waits for the removal where
 * MayWaitForRemoval allows it; elsewhere the queue entry keeps the stream alive instead.
 */
#include "kiv/ActiveStream.h"

#include "RemovalWait.h"
#include "kiv/ScopeLog.h"

namespace kiv {

namespace detail {
thread_local int NoRemovalWait::t_depth = 0;
}  // namespace detail

ActiveStreamClientBase::ActiveStreamClientBase(AdaptivenessType adaptiveness, ClientPriorityType priority,
                                               const ProfileSet& profiles)
    : m_adaptiveness(adaptiveness), m_priority(priority), m_profiles(profiles) {
    ScopeLog log(
        "kiv::ActiveStreamClientBase::ActiveStreamClientBase(kiv::AdaptivenessType, kiv::ClientPriorityType, const "
        "kiv::ProfileSet &)");
}

ActiveStreamClientBase::~ActiveStreamClientBase() {
    ScopeLog log("virtual kiv::ActiveStreamClientBase::~ActiveStreamClientBase()");
}

void ActiveStreamClientBase::Shutdown() {
    ScopeLog log("void kiv::ActiveStreamClientBase::Shutdown()");
    if (Deactivate()) OnShutdown();
}

ActiveStream::ActiveStream(const StreamStartParameters& request,
                           const std::shared_ptr<RemovalQueue>& clientRemovalQueue)
    : ActiveStreamClientBase(request.adaptiveness, request.priority, request.profileSet),
      m_request(request),
      m_clientRemovalQueue(clientRemovalQueue) {
    ScopeLog log(
        "kiv::ActiveStream::ActiveStream(const kiv::StreamStartParameters &, const "
        "std::shared_ptr<quorin::AsyncCallbackQueue<std::reference_wrapper<kiv::ActiveStream>>> &)");
}

// make_shared cannot take a deleter, and one is needed because the last owner may let go on a
// thread that must not wait for the removal.
std::shared_ptr<ActiveStream> ActiveStream::Create(const StreamStartParameters& request,
                                                   const std::shared_ptr<RemovalQueue>& clientRemovalQueue) {
    return std::shared_ptr<ActiveStream>(new ActiveStream(request, clientRemovalQueue), Deleter());
}

ActiveStream::~ActiveStream() {
    ScopeLog log("virtual kiv::ActiveStream::~ActiveStream()");
    // Has to happen in this destructor: once the base destructor runs, the virtual call no longer
    // reaches this class's OnShutdown.
    Shutdown();
}

// All three conditions must hold. The queue is used without a null test, so callers test it first,
// as OnShutdown and the deleter do.
bool ActiveStream::MayWaitForRemoval() const {
    return !detail::NoRemovalWait::Active() && !m_clientRemovalQueue->OnWorkerThread() &&
           m_callbacksRunning.load() == 0;
}

void ActiveStream::OnShutdown() {
    ScopeLog log("virtual void kiv::ActiveStream::OnShutdown()");
    if (!m_clientRemovalQueue) return;
    if (MayWaitForRemoval()) {
        // The entry holds a bare reference. Waiting keeps it valid, as Post returns only after the
        // callback has run or the entry was discarded or refused.
        m_clientRemovalQueue->Post(std::ref(*this), true);
        return;
    }
    // Whoever calls Shutdown here holds the stream; the deleter covers the final release.
    std::shared_ptr<RemovalQueue> queue = m_clientRemovalQueue;
    queue->Post(std::ref(*this), false, weak_from_this().lock());
}

void ActiveStream::Deleter::operator()(ActiveStream* stream) const {
    // Deactivate stands last because its answer decides who posts: where waiting is allowed, it is
    // left to the Shutdown call in the destructor.
    if (stream->m_clientRemovalQueue && !stream->MayWaitForRemoval() && stream->Deactivate()) {
        // The last owner let go where the removal cannot be waited for: the stream lives on in the
        // removal queue until its removal has run, and is deleted there.
        std::shared_ptr<void> keepAlive(static_cast<void*>(stream),
                                        [](void* p) { delete static_cast<ActiveStream*>(p); });
        // A stopped queue drops the stream at once, maybe with the queue's last other owner.
        std::shared_ptr<RemovalQueue> queue = stream->m_clientRemovalQueue;
        queue->Post(std::ref(*stream), false, std::move(keepAlive));
        return;
    }
    delete stream;
}

void ActiveStream::NotifyMessage(_Zt3dBufferFlag message) {
    // exchange returns the old value, so the first loss passes and later ones stop here, even when
    // two threads report it together.
    if (message == ZT_3D_BUFFER_FLAG_DEVICE_LOST && m_lossTold.exchange(true)) return;
    std::shared_ptr<StreamClientHandler> handler(m_request.handler);  // std::bad_weak_ptr when gone
    handler->onMessage(message);
}

void ActiveStream::NotifyBuffer(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
    std::shared_ptr<StreamClientHandler> handler(m_request.handler);
    handler->onBuffer(buffer, metadata);
}

}  // namespace kiv
