#pragma once
// Lets several clients share one camera: admits each request (checked against the camera, counted
// against the limit of SDK clients, arbitrated by priority and adaptiveness against the clients that
// already stream), rebuilds the stream pins for the winners, offers each client the profiles it can
// still get, applies the clients' power states to the pins, pauses and resumes the device's streams
// and publishes its streaming status. How profile sets are grouped into pins is the camera-specific
// subclass's.
//
// Threads and locks: m_mutex (the manager mutex) serialises admission, pin rebuilds, the profile
// list, pause and resume. The pin map changes only under m_mutex and, for the instant of the change,
// under m_pinMapMutex too, so that the power states can be applied from the removal workers and from
// SetPowerState without the manager mutex (the removal workers must never wait for it). Order:
// m_mutex, then m_pinMapMutex, then a pin's mutexes, the power manager's or the client manager's. No
// client callback runs under any of them: deliveries go through the client manager's per-client
// queues, so a client may call back into the device from any callback. Removals and failed pins are
// handled on the manager's queue workers, never on the thread that detects them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>

#include "kiv/ActiveStream.h"
#include "kiv/CameraSeams.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/CaptureDeviceClientNotifiation.h"
#include "kiv/ClientManager.h"
#include "kiv/CoreTypes.h"
#include "kiv/PowerManager.h"
#include "kiv/StreamPin.h"
#include "quorin/AsyncCallbackQueue.h"

namespace kiv {

class StreamPinManagerBase {
public:
    using StreamPinMap = std::map<KZTCapture::StreamType, StreamPin>;
    using StreamingUpdateHandler = std::function<void(ClientsNotification::DeviceStreamingInfo)>;

    // The most live clients of priority 1.
    static constexpr int kSdkClientLimit = 5;
    // Accepted client priorities.
    static constexpr int32_t kLowestPriority = 0;
    static constexpr int32_t kHighestPriority = 4;

    // Throws nullptr_exception for a null camera.
    explicit StreamPinManagerBase(const std::shared_ptr<ICameraWrapper>& camera);
    // Stops the queues, destroys the pins, then tells every client ZT_3D_BUFFER_FLAG_DEVICE_LOST.
    virtual ~StreamPinManagerBase();
    StreamPinManagerBase(const StreamPinManagerBase&) = delete;
    StreamPinManagerBase& operator=(const StreamPinManagerBase&) = delete;

    // Throws CameraStatusException: -3 "Invalid Stream Profile Set" (IsStreamProfileSetValid false), -2 "Invalid client priority" (outside 0 to 4), -203 for the client limit
    // and the two arbitration refusals. A refusal changes nothing.
    virtual std::shared_ptr<ActiveStreamClientBase> AddClient(const StreamStartParameters& request);
    virtual void UpdateStreamPins();
    virtual std::vector<ProfileInfo> Profiles(bool adaptive, ClientPriorityType priority, ClientType clientType);
    virtual void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state);
    virtual KZTPowerState::State QueryPowerState(KZTCapture::StreamType type);
    virtual std::shared_ptr<CaptureDeviceBase::IClientStreamingUpdatesSubscription> SubscribeClientStreamingUpdate(
        StreamingUpdateHandler update);
    virtual ClientsNotification::DeviceStreamingInfo QueryDeviceStreamingInfo();
    virtual void Pause();
    virtual void Resume();
    virtual void Resumed();
    // Given the profile sets of every client to be served (a new client's set last), makes the pins
    // serve them, through ErasePin and EmplacePin. Runs with m_mutex held.
    virtual void BuildStreamPins(std::vector<ProfileSet> sets) = 0;
    // Called by UpdateStreamPins just before BuildStreamPins with the same sets; m_mutex held.
    virtual void ReleaseStreamPins(std::vector<ProfileSet> sets) = 0;
    // Whether a profile of `type` belongs to the pin keyed `key` whose profile set has `pinStreams`.
    virtual bool PinServesStreamType(KZTCapture::StreamType key, KZTCapture::StreamType pinStreams,
                                     KZTCapture::StreamType type) = 0;
    // False for a set that is empty, holds a stream type the camera does not list, a stream type
    // twice, a profile of no or several stream types, a profile that is not one of the camera's
    // (stream type, format, size and rate), or a mask other than its types; else the camera's rule.
    // AddClient admits exactly the sets this accepts (as far as the priorities allow).
    virtual bool IsStreamProfileSetValid(const ProfileSet& set);

    // The queue handlers and the pins' event callback.
    void RemoveClient(boost::optional<uint64_t> clientId);
    void RemoveClient(const ActiveStreamClientBase& client);
    void StopStreamType(KZTCapture::StreamType type);
    void OnPinEvent(StreamPin::Events event, KZTCapture::StreamType type);
    void OnStreamingUpdate(ClientType clientType);

protected:
    // Ends the four queue workers (idempotent). A subclass's destructor calls it first, so that no
    // worker calls its operations while it is being destroyed.
    void StopQueues();

    // m_mutex held. Read the map here; change it only through the two operations below.
    StreamPinMap& StreamPins() { return m_streamPins; }
    // m_mutex held. Takes the pin out of the map and destroys it (its capture stops).
    void ErasePin(KZTCapture::StreamType key);
    // m_mutex held. Builds a pin for `key` (which must be free) with the manager's camera, its event
    // callback and, as its initial suspended state, m_resumePending. What the pin's constructor
    // throws passes; the map is then unchanged.
    StreamPin& EmplacePin(KZTCapture::StreamType key, const ProfileSet& profiles,
                          const std::shared_ptr<StreamClientHandler>& handler);
    // The handler a pin keyed `key` hands its buffers and messages to: the client manager for that key.
    std::shared_ptr<StreamClientHandler> ClientHandlerFor(KZTCapture::StreamType key);

    // Steps of AddClient; the manager mutex is held.
    // kZtLockLimitReached when the request's client process has MaxStreamsPerProcess() streams.
    void CheckProcessStreamLimit(const StreamStartParameters& request);
    void CheckSdkClientLimit(const StreamStartParameters& request, int limit);
    KZTCapture::StreamType ProfileChangeRequired(const StreamStartParameters& request);
    KZTCapture::StreamType ChangedStreamTypes(const ProfileSet& requested);
    // `changed` grown by the stream types of every client whose profiles the camera cannot stream
    // beside the request (the remaining clients' sets merged with it), so that the arbitration
    // decides over them too.
    KZTCapture::StreamType WithRefusedMerge(const StreamStartParameters& request, KZTCapture::StreamType changed);
    // Gives every pin the aggregated power state of each of its stream types.
    void ApplyPowerStates();
    // m_mutex held.
    void ResumeStreams(bool resume);

private:
    friend struct StreamPinManagerTestAccess;

    // IsStreamProfileSetValid without the camera's own rule.
    bool SetWellFormed(const ProfileSet& set);

protected:
    PowerManager m_powerManager;
    std::shared_ptr<ICameraWrapper> m_cameraWrapper;

private:
    StreamPinMap m_streamPins;  // GUARDED_BY(m_mutex), changed also under m_pinMapMutex
    std::mutex m_pinMapMutex;

protected:
    std::mutex m_mutex;

private:
    CaptureDeviceClientNotifiation m_clientNotification;
    std::shared_ptr<ClientManager::ClientIdRemovalQueue> m_clientIdRemovalQueue;
    std::shared_ptr<ClientManager::ClientRemovalQueue> m_clientRemovalQueue;

protected:
    ClientManager m_clientManager;

private:
    quorin::AsyncCallbackQueue<ClientType> m_streamingUpdateQueue;
    quorin::AsyncCallbackQueue<KZTCapture::StreamType> m_streamStopQueue;

protected:
    bool m_resumePending = false;  // GUARDED_BY(m_mutex)
    bool m_paused = false;         // GUARDED_BY(m_mutex)
};

}  // namespace kiv
