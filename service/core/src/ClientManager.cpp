/*
 * Keeps the register of stream clients and fans frames, messages and calls out to them.
 * Registrations sit in a map keyed by stream bits; each pairs a weak reference to the client with
 * the DeliveryChannel whose worker runs its callbacks, so senders only queue. RemoveClients moves
 * registrations to a displaced list, where queued calls still finish, and PurgeExpired sweeps
 * both. m_mapMutex guards the two and is taken after m_fanOutMutex. Channels are retired, closed
 * or abandoned only once the map lock is released, since Close waits for a running callback.
 */
#include "kiv/ClientManager.h"

#include <algorithm>
#include <chrono>

#include "DeliveryChannel.h"
#include "RemovalWait.h"

namespace kiv {

namespace {

// Type 0 picks every registration; otherwise one shared bit is enough. A client keyed 3 is picked
// for type 2 (3 & 2 = 2) but not for type 4 (3 & 4 = 0).
bool Selected(int32_t key, int type) { return type == 0 || (key & type) != 0; }

// The teardown's wait for each client's last messages.
constexpr std::chrono::seconds kTeardownWait{2};

}  // namespace

ClientManager::ClientManager(std::shared_ptr<ClientIdRemovalQueue> clientIdRemovalQueue,
                             std::shared_ptr<ClientRemovalQueue> clientRemovalQueue)
    : m_clientIdRemovalQueue(std::move(clientIdRemovalQueue)), m_clientRemovalQueue(std::move(clientRemovalQueue)) {}

ClientManager::~ClientManager() {
    Channels channels;
    {
        std::lock_guard lock(m_mapMutex);
        for (auto& [key, registrations] : m_clients)
            for (Registration& r : registrations) channels.push_back(std::move(r.channel));
        for (Registration& r : m_displaced) channels.push_back(std::move(r.channel));
        m_clients.clear();
        m_displaced.clear();
    }
    // All channels are retired before the first wait, so they finish their queued calls side by
    // side. The wait is per channel, though: three clients stuck in callbacks can hold the
    // teardown for about 3 x 2 = 6 seconds.
    for (auto& channel : channels) channel->Retire();
    for (auto& channel : channels) {
        // Close joins the worker and would block on a callback that never returns, so a channel
        // that did not drain in time is abandoned instead.
        if (channel->Drain(kTeardownWait))
            channel->Close();
        else
            channel->Abandon();
    }
}

std::shared_ptr<ActiveStream> ClientManager::AddClient(const StreamStartParameters& request,
                                                       const std::shared_ptr<ClientRemovalQueue>& clientRemovalQueue) {
    std::shared_ptr<ActiveStream> client = ActiveStream::Create(request, clientRemovalQueue);
    auto channel = std::make_shared<detail::DeliveryChannel>(client, request.clientId, request.process,
                                                             m_clientIdRemovalQueue, m_clientRemovalQueue);
    channel->Start();
    std::lock_guard lock(m_mapMutex);
    // Clients with the same combination of streams share one entry. The register does not keep the
    // client alive, so the caller must hold on to the returned pointer.
    m_clients[static_cast<int32_t>(request.profileSet.streams)].push_back(Registration{client, channel});
    return client;
}

// The caller holds m_mapMutex and closes the channels in `closing` after releasing it. Emptied
// vectors stay in the map under their key.
void ClientManager::PurgeExpired(Channels& closing) {
    for (auto& [key, registrations] : m_clients) {
        auto gone = std::stable_partition(registrations.begin(), registrations.end(),
                                          [](const Registration& r) { return !r.client.expired(); });
        for (auto it = gone; it != registrations.end(); ++it) closing.push_back(std::move(it->channel));
        registrations.erase(gone, registrations.end());
    }
    // A displaced channel also goes once it has nothing left to run. Finished takes the channel's
    // lock inside the map lock, so code holding a channel's lock must not take the map lock.
    auto done = std::stable_partition(m_displaced.begin(), m_displaced.end(), [](const Registration& r) {
        return !r.client.expired() && !r.channel->Finished();
    });
    for (auto it = done; it != m_displaced.end(); ++it) closing.push_back(std::move(it->channel));
    m_displaced.erase(done, m_displaced.end());
}

void ClientManager::RemoveClient(const ActiveStreamClientBase& client) {
    Channels closing;
    {
        detail::NoRemovalWait noWait;  // a temporary below may be a client's last reference
        std::lock_guard lock(m_mapMutex);
        // Compared by address after the cast to the base, as the base part of an ActiveStream need
        // not start where the whole object does. An expired client matches nothing.
        auto matches = [&](const Registration& r) {
            std::shared_ptr<ActiveStream> target = r.client.lock();
            return target && static_cast<const ActiveStreamClientBase*>(target.get()) == &client;
        };
        for (auto& [key, registrations] : m_clients) {
            auto found = std::find_if(registrations.begin(), registrations.end(), matches);
            if (found == registrations.end()) continue;
            closing.push_back(std::move(found->channel));
            registrations.erase(found);
        }
        for (auto found = std::find_if(m_displaced.begin(), m_displaced.end(), matches); found != m_displaced.end();
             found = std::find_if(m_displaced.begin(), m_displaced.end(), matches)) {
            closing.push_back(std::move(found->channel));
            m_displaced.erase(found);
        }
        PurgeExpired(closing);
    }
    for (auto& c : closing) c->Close();
}

void ClientManager::RemoveClients(int mask) {
    Channels retiring, closing;
    {
        std::lock_guard lock(m_mapMutex);
        // One common bit displaces the registration with all its streams: mask 1 also takes a
        // client keyed 3, which then gets no frames for bit 2 either. Mask 0 displaces nothing.
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            if ((it->first & mask) == 0) {
                ++it;
                continue;
            }
            for (Registration& r : it->second) {
                retiring.push_back(r.channel);
                m_displaced.push_back(std::move(r));
            }
            it = m_clients.erase(it);
        }
        PurgeExpired(closing);
    }
    // A displaced client that has already expired is in both lists: its channel is retired, then
    // closed.
    for (auto& c : retiring) c->Retire();
    for (auto& c : closing) c->Close();
}

std::vector<ProfileSet> ClientManager::ProfileSets() {
    std::vector<ProfileSet> sets;
    detail::NoRemovalWait noWait;
    std::lock_guard lock(m_mapMutex);
    for (auto& [key, registrations] : m_clients)
        for (const Registration& r : registrations)
            if (auto client = r.client.lock()) sets.push_back(client->Profiles());
    return sets;
}

int ClientManager::CountProcessClients(const ClientProcess& process) {
    int count = 0;
    detail::NoRemovalWait noWait;
    std::lock_guard lock(m_mapMutex);
    for (auto& [key, registrations] : m_clients)
        for (const Registration& r : registrations)
            if (r.channel->Process().pid == process.pid && !r.client.expired()) ++count;
    return count;
}

// Mask 0 counts nothing, while priority 0 stands for any priority.
int ClientManager::CountClients(int mask, ClientPriorityType priority) {
    int count = 0;
    detail::NoRemovalWait noWait;
    std::lock_guard lock(m_mapMutex);
    for (auto& [key, registrations] : m_clients) {
        if ((key & mask) == 0) continue;
        for (const Registration& r : registrations)
            if (auto client = r.client.lock(); client && (priority == 0 || client->Priority() == priority)) ++count;
    }
    return count;
}

ClientPriorityType ClientManager::HighestPriority(int mask) {
    // -1 has every bit set, so a mask of 0 asks about all streams here. With no live match the
    // result is 0.
    if (mask == 0) mask = -1;
    int32_t highest = 0;
    detail::NoRemovalWait noWait;
    std::lock_guard lock(m_mapMutex);
    for (auto& [key, registrations] : m_clients) {
        if ((key & mask) == 0) continue;
        for (const Registration& r : registrations)
            if (auto client = r.client.lock()) highest = std::max<int32_t>(highest, client->Priority());
    }
    return static_cast<ClientPriorityType>(highest);
}

// True also when nobody is left to compare, because every client is expired, outside the mask or
// below `minimum`.
bool ClientManager::AllActiveClientsMatch(AdaptivenessType value, int mask, ClientPriorityType minimum) {
    detail::NoRemovalWait noWait;
    std::lock_guard lock(m_mapMutex);
    for (auto& [key, registrations] : m_clients) {
        if ((key & mask) == 0) continue;
        for (const Registration& r : registrations) {
            auto client = r.client.lock();
            if (!client) continue;
            if (minimum != 0 && client->Priority() < minimum) continue;
            if (client->Adaptiveness() != value) return false;
        }
    }
    return true;
}

// An expired client locks to null, which never equals the address of `client`. An unknown or
// displaced client gives 0, just like one that lost nothing.
uint64_t ClientManager::DroppedFrames(const ActiveStreamClientBase& client) {
    detail::NoRemovalWait noWait;
    std::lock_guard lock(m_mapMutex);
    for (auto& [key, registrations] : m_clients)
        for (const Registration& r : registrations)
            if (auto target = r.client.lock(); static_cast<const ActiveStreamClientBase*>(target.get()) == &client)
                return r.channel->Dropped();
    return 0;
}

std::vector<ClientManager::Registration> ClientManager::Select(int type) {
    std::vector<Registration> selected;
    for (auto& [key, registrations] : m_clients)
        if (Selected(key, type)) selected.insert(selected.end(), registrations.begin(), registrations.end());
    return selected;
}

void ClientManager::FanOut(int type, const std::function<void(detail::DeliveryChannel&)>& push) {
    // Held to the end, so that concurrent senders queue their items in the same order on every
    // channel.
    std::lock_guard fanOut(m_fanOutMutex);
    std::vector<Registration> snapshot;
    {
        std::lock_guard lock(m_mapMutex);
        // The pushes run on a copy, without the map lock: SendBuffer's push may call
        // DropOldestWaitingFrame, which takes that lock itself and would deadlock. A channel
        // closed in the meantime refuses the item.
        snapshot = Select(type);
    }
    bool anyGone = false;
    for (Registration& r : snapshot) {
        if (r.client.expired()) {
            anyGone = true;
            // The channel's worker can notice the expired client as well; the claim lets just one
            // of the two report it.
            if (r.channel->ClaimGoneReport()) r.channel->ReportGone();
            continue;
        }
        push(*r.channel);
    }
    if (!anyGone) return;
    Channels closing;
    {
        std::lock_guard lock(m_mapMutex);
        PurgeExpired(closing);
    }
    snapshot.clear();
    for (auto& c : closing) c->Close();
}

// Each client's worker runs its own copy of `body` later, so whatever it captures must stay valid
// after this returns.
void ClientManager::ClientSafeExecute(KZTCapture::StreamType type, Body body) {
    FanOut(static_cast<int>(type), [&](detail::DeliveryChannel& channel) { channel.PushCall(body); });
}

void ClientManager::SendServiceMessage(KZTCapture::StreamType type, _Zt3dBufferFlag message) {
    ClientSafeExecute(type, [message](const std::shared_ptr<ActiveStream>& client) { client->NotifyMessage(message); });
}

bool ClientManager::DropOldestWaitingFrame(const ClientProcess& process) {
    Channels own;
    {
        std::lock_guard lock(m_mapMutex);
        for (auto& [key, registrations] : m_clients)
            for (const Registration& r : registrations)
                if (r.channel->Process().pid == process.pid) own.push_back(r.channel);
    }
    // Starts at the top and is only ever lowered. With oldest frames 7, 4 and 9 it becomes 7, then
    // 4, and the third channel leaves it and `oldest` alone.
    uint64_t order = UINT64_MAX;
    IZt3dBuffer* oldest = nullptr;
    for (auto& c : own) c->OldestWaitingFrame(order, oldest);
    if (!oldest) return false;
    // The block is given back only once no stream of the process waits for it.
    for (auto& c : own) c->DropWaitingFrames(oldest);
    // True even if a worker took the frame in between; the caller then just tries its hold again.
    // `oldest` serves for comparison only, as its frame may be gone by now.
    return true;
}

void ClientManager::SendBuffer(KZTCapture::StreamType type, IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
    using Result = detail::HeldBuffer::Result;
    std::shared_ptr<const detail::FrameRecord> record;
    FanOut(static_cast<int>(type), [&](detail::DeliveryChannel& channel) {
        // Built for the first client only, then shared: a frame without clients costs nothing.
        if (metadata && !record) record = std::make_shared<const detail::FrameRecord>(*metadata);
        detail::HeldBuffer held;
        // The loop below ends: FanOut's mutex keeps other senders from queueing more frames, so it
        // comes to a hold, a refusal or nothing left to drop.
        Result result = held.Hold(buffer, channel.Process());
        // At its bound, the process's oldest waiting frames make room for the new one, so that a
        // process that falls behind loses its own frames and the pools never grow for it.
        while (result == Result::OverBound && DropOldestWaitingFrame(channel.Process()))
            result = held.Hold(buffer, channel.Process());
        if (result == Result::OverBound) channel.NoteRefused();
        if (result != Result::Held) return;  // a buffer that refused the lock cannot wait in a queue
        channel.PushFrame(record, std::move(held));
    });
}

}  // namespace kiv
