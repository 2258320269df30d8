#pragma once
// The clients that stream from one capture device, filed by the stream-type mask of their profile
// sets, and the only road by which frames and service messages reach them.
//
// Every client has a bounded delivery queue served in order by a worker thread of its own, so a slow
// or hung client never delays the frames of another. A frame is handed over as the buffer (locked
// once per queued delivery) and one read-only copy of its metadata record shared by all its clients;
// at most 2 frames wait per client, a third displaces the oldest waiting one (counted, WARN at most
// once a second). Every queued or running delivery holds its block in the client process's share
// (kiv::com::HoldBlock): at the share's bound the process's oldest waiting frame gives way, over
// all its streams, and when none waits the new frame is not queued for it. Service messages are
// never dropped and keep their order with the frames.
//
// Locks: the fan-out mutex serialises hand-overs (so every client sees the frames of two pins in the
// same order), then the map mutex guards the table; no client callback runs under either.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/optional.hpp>

#include "kiv/ActiveStream.h"
#include "kiv/CoreTypes.h"
#include "quorin/AsyncCallbackQueue.h"

namespace kiv {

namespace detail {
class DeliveryChannel;
}

class ClientManager {
public:
    using ClientIdRemovalQueue = quorin::AsyncCallbackQueue<boost::optional<uint64_t>>;
    using ClientRemovalQueue = ActiveStream::RemovalQueue;
    using Body = std::function<void(const std::shared_ptr<ActiveStream>&)>;

    ClientManager(std::shared_ptr<ClientIdRemovalQueue> clientIdRemovalQueue,
                  std::shared_ptr<ClientRemovalQueue> clientRemovalQueue);
    // Lets every client's queue deliver its waiting messages (such as ZT_3D_BUFFER_FLAG_DEVICE_LOST)
    // for at most 2 s per client on the platform clock, waiting frames unlocked; a client still busy
    // after that is left to finish on its own.
    ~ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Registers the client under its profile set's mask; the returned pointer is the only strong one.
    std::shared_ptr<ActiveStream> AddClient(const StreamStartParameters& request,
                                            const std::shared_ptr<ClientRemovalQueue>& clientRemovalQueue);
    // Takes the client out (first match per entry, by address) and purges expired clients. Its waiting
    // deliveries are discarded (frames unlocked); when this returns no delivery to it runs or can
    // start. Waits for a delivery in progress, unless called from that delivery itself.
    void RemoveClient(const ActiveStreamClientBase& client);
    // Erases every entry whose key shares a bit with `mask` (0 erases nothing). Those clients get
    // nothing new; what they have queued of messages still reaches them, waiting frames are dropped.
    void RemoveClients(int mask);

    std::vector<ProfileSet> ProfileSets();
    // Live clients under keys sharing a bit with `mask` of that priority (0: any).
    int CountClients(int mask, ClientPriorityType priority);
    // Live registered clients of one client process.
    int CountProcessClients(const ClientProcess& process);
    // Mask 0 means every stream type; 0 when there is no live client.
    ClientPriorityType HighestPriority(int mask);
    // True when every live client selected by `mask` with at least `minimum` priority (0: any) has
    // adaptiveness `value`; true for none.
    bool AllActiveClientsMatch(AdaptivenessType value, int mask, ClientPriorityType minimum);

    // Queues `body` once for every live client filed under a key sharing a bit with `type` (0: every
    // client), in key order and then registration order; each runs on its client's delivery worker.
    // A body that throws drops the client: WARN "Client died: %s" and a post to the removal queue.
    void ClientSafeExecute(KZTCapture::StreamType type, Body body);
    // The buffer is locked once per client it is queued for and unlocked when that client's callback
    // has returned or the frame was dropped; the caller may release the buffer and the record once
    // this returns.
    void SendBuffer(KZTCapture::StreamType type, IZt3dBuffer* buffer, _ZtSampleMetaData* metadata);
    void SendServiceMessage(KZTCapture::StreamType type, _Zt3dBufferFlag message);

    // Frames dropped so far for the client because it fell behind; 0 for a client not registered.
    uint64_t DroppedFrames(const ActiveStreamClientBase& client);

private:
    struct Registration {
        std::weak_ptr<ActiveStream> client;
        std::shared_ptr<detail::DeliveryChannel> channel;
    };
    using Channels = std::vector<std::shared_ptr<detail::DeliveryChannel>>;

    // The map mutex is held. Selected registrations, in delivery order.
    std::vector<Registration> Select(int type);
    // The map mutex is held. Moves expired registrations' channels, and those of displaced clients
    // that have finished, into `closing`.
    void PurgeExpired(Channels& closing);
    // Fan-out of one kind of delivery; `push` queues it on one live client's channel.
    void FanOut(int type, const std::function<void(detail::DeliveryChannel&)>& push);
    // Reports a registration found expired, once per client.
    void ReportGone(detail::DeliveryChannel& channel);
    // The fan-out mutex is held. Drops the process's oldest waiting frame from every one of its
    // channels; false when none of them has a frame waiting.
    bool DropOldestWaitingFrame(const ClientProcess& process);

    std::shared_ptr<ClientIdRemovalQueue> m_clientIdRemovalQueue;
    std::shared_ptr<ClientRemovalQueue> m_clientRemovalQueue;
    std::mutex m_fanOutMutex;
    std::mutex m_mapMutex;
    std::map<int32_t, std::vector<Registration>> m_clients;  // GUARDED_BY(m_mapMutex)
    std::vector<Registration> m_displaced;                   // GUARDED_BY(m_mapMutex): still draining
};

}  // namespace kiv
