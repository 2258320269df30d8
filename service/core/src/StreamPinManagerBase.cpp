/*
 * Shares a camera's stream types among clients and keeps a map of stream pins that fits the
 * profile sets they asked for. AddClient validates a request, works out which stream types must be
 * taken from current clients, drops those clients and pins, builds the new pins and then registers
 * the client. Removals, stops of failed pins and status updates run as queue jobs that call back
 * into this object, so the destructor stops the queues first. m_mutex serialises changes to the
 * pins; m_pinMapMutex, taken after it, lets ApplyPowerStates walk the map without m_mutex.
 */
#include "kiv/StreamPinManagerBase.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include "RemovalWait.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"
#include "service/com/ClientPeers.h"
#include "service/com/ZtBufferPoolMavo.h"
#include "service/common/LogUtil.h"

namespace kiv {

namespace {

constexpr const char* kSource = "StreamPinManagerBase";
constexpr const char* kAddClient =
    "virtual std::shared_ptr<kiv::ActiveStreamClientBase> kiv::StreamPinManagerBase::AddClient(const "
    "kiv::StreamStartParameters &)";
constexpr const char* kChangeRequired =
    "KZTCapture::StreamType kiv::StreamPinManagerBase::ProfileChangeRequired(const kiv::StreamStartParameters &)";
constexpr const char* kProfiles =
    "virtual std::vector<kiv::ProfileInfo> kiv::StreamPinManagerBase::Profiles(bool, kiv::ClientPriorityType, "
    "kiv::ClientType)";
constexpr const char* kPause = "virtual void kiv::StreamPinManagerBase::Pause()";
constexpr const char* kResume = "virtual void kiv::StreamPinManagerBase::Resume()";
constexpr const char* kResumed = "virtual void kiv::StreamPinManagerBase::Resumed()";
constexpr const char* kResumeStreams = "void kiv::StreamPinManagerBase::ResumeStreams(bool)";
constexpr const char* kStopQueues = "void kiv::StreamPinManagerBase::StopQueues()";

constexpr int kAllStreams = -1;
constexpr ClientType kAnyClient{1};
constexpr ClientPriorityType kSdkPriority{1};
constexpr ClientPriorityType kUncountedPriority{3};

// The arguments are evaluated only when the level is enabled, so they must not have side effects
// the code relies on. The do/while form lets the macro stand as a single statement, as in the
// unbraced loop in Profiles.
#define MGR_LOG(level, function, ...)                                                          \
    do {                                                                                       \
        KZTLoggingService* mgrLogger_ = ::tqsdk::ModuleLogger();                               \
        if (mgrLogger_->IsLevelEnabled(level))                                                 \
            ::tqsdk::WriteRecord(mgrLogger_, level, kSource, __LINE__, function, __VA_ARGS__); \
    } while (0)

KZTCapture::StreamType Mask(uint32_t bits) { return static_cast<KZTCapture::StreamType>(bits); }

// A key of 0 stands for every stream type in the client manager's queries.
int QueryMask(KZTCapture::StreamType key) { return key == 0 ? kAllStreams : static_cast<int>(key); }

// The option bits that make a different profile; the lower 16 are per-client choices.
bool SameProfileOptions(const ProfileInfo& a, const ProfileInfo& b) {
    // The XOR keeps the bits that differ and the mask drops the lower 16. Options 0x00010001 and
    // 0x00010002 count as the same profile; 0x00010000 and 0x00020000 do not.
    return ((static_cast<uint32_t>(a.options) ^ static_cast<uint32_t>(b.options)) & 0xFFFF0000u) == 0;
}

// Whether an active profile and a requested one of the same stream type ask for different streams.
// Client type 1 fits every client type.
bool ProfilesDiffer(const ProfileInfo& active, const ProfileInfo& requested) {
    if (active.width != requested.width || active.height != requested.height || active.fps != requested.fps ||
        active.format != requested.format)
        return true;
    if (!SameProfileOptions(active, requested)) return true;
    return active.clientType != kAnyClient && requested.clientType != kAnyClient &&
           active.clientType != requested.clientType;
}

std::string Describe(const StreamStartParameters& request) {
    std::ostringstream text;
    text << std::boolalpha << "ClientId: " << request.clientId << '\n' << "Synced: " << request.profileSet.sync << '\n';
    for (const ProfileInfo& p : request.profileSet.profiles)
        text << "PixelFormat: " << p.format << '\n'
             << "\tFPS: " << p.fps << '\n'
             << "\tHeight: " << p.height << '\n'
             << "\tWidth: " << p.width << '\n';
    return text.str();
}

[[noreturn]] void RefuseSet() {
    throw CameraStatusException("Invalid Stream Profile Set", KZT_STATUS_ITEM_UNAVAILABLE);
}

}  // namespace

// A null camera throws in the first initialiser, before a queue exists. The queue callbacks
// capture `this`, so no job may run once members start to be destroyed.
StreamPinManagerBase::StreamPinManagerBase(const std::shared_ptr<ICameraWrapper>& camera)
    : m_cameraWrapper(camera ? camera : throw nullptr_exception("camera")),
      m_clientIdRemovalQueue(std::make_shared<ClientManager::ClientIdRemovalQueue>(
          [this](boost::optional<uint64_t> id) { RemoveClient(id); })),
      m_clientRemovalQueue(std::make_shared<ClientManager::ClientRemovalQueue>(
          [this](std::reference_wrapper<ActiveStream> client) {
              RemoveClient(static_cast<const ActiveStreamClientBase&>(client.get()));
          })),
      m_clientManager(m_clientIdRemovalQueue, m_clientRemovalQueue),
      m_streamingUpdateQueue([this](ClientType type) { OnStreamingUpdate(type); }),
      m_streamStopQueue([this](KZTCapture::StreamType type) { StopStreamType(type); }) {
    ScopeLog log("kiv::StreamPinManagerBase::StreamPinManagerBase(const std::shared_ptr<kiv::ICameraWrapper> &)");
}

StreamPinManagerBase::~StreamPinManagerBase() {
    ScopeLog log("kiv::StreamPinManagerBase::~StreamPinManagerBase()");
    // Done before m_mutex is taken, because a job still running may need that mutex to finish.
    StopQueues();
    {
        std::lock_guard lock(m_mutex);
        StreamPinMap pins;
        {
            // The map is emptied by a swap under its guard and the pins are destroyed after the
            // guard is released, for the same reason as in ErasePin: a pin's shutdown may wait for
            // its capture task.
            std::lock_guard pinLock(m_pinMapMutex);
            pins.swap(m_streamPins);
        }
        pins.clear();  // each pin stops its capture and closes its stream
    }
    m_clientManager.SendServiceMessage(Mask(0), ZT_3D_BUFFER_FLAG_DEVICE_LOST);
}

void StreamPinManagerBase::StopQueues() {
    // Each worker ends after the item it runs; what waits is discarded.
    auto stop = [](auto& queue) {
        // Each queue is stopped in its own try, so a failure in one does not leave the others
        // running or let an exception escape the destructor.
        try {
            queue.Stop();
        } catch (const std::exception& e) {
            MGR_LOG(tqsdk::LOG_WARN, kStopQueues, "%s", e.what());
        } catch (...) {
        }
    };
    stop(*m_clientIdRemovalQueue);
    stop(*m_clientRemovalQueue);
    stop(m_streamingUpdateQueue);
    stop(m_streamStopQueue);
}

// Checks the set's own consistency and that each profile is a mode the camera offers; whether the
// camera can run the profiles together is left to IsStreamProfileSetValid.
bool StreamPinManagerBase::SetWellFormed(const ProfileSet& set) {
    if (set.profiles.empty()) return false;
    const std::vector<KZTCapture::StreamType> supported = m_cameraWrapper->SupportedStreamTypes();
    const std::vector<ProfileInfo> offered = m_cameraWrapper->Profiles();
    uint32_t seen = 0;
    for (const ProfileInfo& p : set.profiles) {
        // A profile must name exactly one stream type, and no type may appear twice. A value of 3
        // has two bits and fails; so does a second profile of type 2 after a first one.
        if (std::popcount(p.streamType) != 1 || (seen & p.streamType) != 0) return false;
        if (std::find(supported.begin(), supported.end(), p.streamType) == supported.end()) return false;
        // Only a mode the camera has: any other size, rate, format or profile option would replace
        // the running pin with one that delivers nothing.
        const bool known = std::any_of(offered.begin(), offered.end(), [&](const ProfileInfo& o) {
            return o.streamType == p.streamType && o.format == p.format && o.width == p.width &&
                   o.height == p.height && o.fps == p.fps && SameProfileOptions(o, p);
        });
        if (!known) return false;
        seen |= p.streamType;
    }
    // The declared mask must match the profiles exactly: types 1 and 4 need streams to be 5. Later
    // mask tests use `streams` in place of the list, so a mismatch would make them pick the wrong
    // clients.
    return set.streams == seen;
}

bool StreamPinManagerBase::IsStreamProfileSetValid(const ProfileSet& set) {
    // The short circuit means the camera is asked only about sets that passed the checks above.
    return SetWellFormed(set) && m_cameraWrapper->IsStreamProfileSetValid(set);
}

std::shared_ptr<ActiveStreamClientBase> StreamPinManagerBase::AddClient(const StreamStartParameters& request) {
    ScopeLog log(kAddClient);
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_INFO))
        tqsdk::WriteRecord(logger, tqsdk::LOG_INFO, kSource, __LINE__, kAddClient, "%s", Describe(request).c_str());

    if (request.priority < kLowestPriority || request.priority > kHighestPriority)
        throw CameraStatusException("Invalid client priority", KZT_STATUS_PARAM_UNSUPPORTED);
    // This and the limit checks below come before the first change, so a request refused by them
    // leaves clients and pins as they were.
    if (!IsStreamProfileSetValid(request.profileSet)) RefuseSet();

    std::lock_guard lock(m_mutex);
    CheckProcessStreamLimit(request);
    CheckSdkClientLimit(request, kSdkClientLimit);
    const KZTCapture::StreamType change = ProfileChangeRequired(request);
    if (change != 0) {
        // Sent before the removal, while the affected clients are still registered to receive it.
        m_clientManager.SendServiceMessage(change, ZT_3D_BUFFER_FLAG_DATAINFOCHANGED);
        m_clientManager.RemoveClients(static_cast<int>(change));
        // Keys are collected first because ErasePin takes entries out of the map, which would
        // invalidate the iterator of a loop running over it.
        std::vector<KZTCapture::StreamType> erased;
        for (const auto& [key, pin] : m_streamPins)
            if ((key & change) != 0) erased.push_back(key);
        for (KZTCapture::StreamType key : erased) ErasePin(key);
    }

    // Read after the removal, so only the remaining clients count. The request's set is added by
    // hand, since its client is registered only once the pins exist.
    std::vector<ProfileSet> sets = m_clientManager.ProfileSets();
    sets.push_back(request.profileSet);
    BuildStreamPins(std::move(sets));

    // Should a later step throw, the caller never sees the client: its release here must not wait
    // for its removal, which needs the manager mutex.
    detail::NoRemovalWait noWait;
    // Declared after noWait and so destroyed before it: if a later step throws, the client's
    // release still happens while noWait is in force.
    std::shared_ptr<ActiveStream> client = m_clientManager.AddClient(request, m_clientRemovalQueue);
    // The power manager gets a weak pointer, so its record does not keep the client alive. The
    // state must be recorded before ApplyPowerStates, which passes the recorded values on to the
    // pins.
    m_powerManager.SetPowerState(request, std::weak_ptr<ActiveStreamClientBase>(client));
    ApplyPowerStates();
    m_streamingUpdateQueue.Post(kAnyClient, false);
    // True between Resume and Resumed, when m_paused is already false but m_resumePending is still
    // true. Pins built just now missed the Resume call, so it is repeated for the whole map.
    if (!m_paused && m_resumePending) ResumeStreams(true);
    return client;
}

void StreamPinManagerBase::CheckProcessStreamLimit(const StreamStartParameters& request) {
    if (request.process.connection == 0) return;  // this process's own streams
    const int limit = static_cast<int>(com::MaxStreamsPerProcess());
    // The limit is the highest count allowed: with a limit of 4, a process with 3 streams may add
    // one and a process with 4 is refused.
    if (m_clientManager.CountProcessClients(request.process) < limit) return;
    MGR_LOG(tqsdk::LOG_WARN, kAddClient, "Process %u has %d active streams, the most one process may have",
            static_cast<unsigned>(request.process.pid), limit);
    throw CameraStatusException("The client process has " + std::to_string(limit) +
                                    " active streams, the most one process may have",
                                kZtLockLimitReached);
}

void StreamPinManagerBase::CheckSdkClientLimit(const StreamStartParameters& request, int limit) {
    const int count = m_clientManager.CountClients(kAllStreams, kSdkPriority);
    // The new client is counted in: with a limit of 5 and 5 present, 5 < 6 refuses. Requests of
    // another priority pass whatever the count.
    if (request.priority == kSdkPriority && limit < count + 1)
        throw CameraStatusException("Cannot add more than " + std::to_string(limit) + " SDK clients.",
                                    KZT_STATUS_DEVICE_BUSY);
}

// Returns the stream types to be taken from current clients, or 0 when the request fits beside
// them. It only queries, so a throw leaves clients and pins unchanged.
KZTCapture::StreamType StreamPinManagerBase::ProfileChangeRequired(const StreamStartParameters& request) {
    if (m_clientManager.CountClients(kAllStreams, ClientPriorityType{0}) == 0) {
        MGR_LOG(tqsdk::LOG_DEBUG, kChangeRequired, "No client, No change.");
        return Mask(0);
    }
    // Conflicts with single pins are found first, then widened if the camera refuses the request
    // beside the clients that would remain. Priorities are compared over the widened mask, so
    // clients hit only by the merge are arbitrated too.
    const KZTCapture::StreamType changed = WithRefusedMerge(request, ChangedStreamTypes(request.profileSet));
    if (changed == 0) {
        MGR_LOG(tqsdk::LOG_DEBUG, kChangeRequired, "No profile change.");
        return Mask(0);
    }
    const ClientPriorityType highest = m_clientManager.HighestPriority(static_cast<int>(changed));
    // The comparison is with the strongest client on the affected types. If those clients have
    // priorities 1 and 2, a request of 3 takes the types over, while a request of 1 is refused
    // below.
    if (request.priority > highest) {
        MGR_LOG(tqsdk::LOG_DEBUG, kChangeRequired, "Different profile, and new client has higher priority.");
        return changed;
    }
    if (request.priority < highest)
        throw CameraStatusException("Conflicted Stream already active with different client with higher priority",
                                    KZT_STATUS_DEVICE_BUSY);
    const bool allAdaptive = m_clientManager.AllActiveClientsMatch(ADAPTIVE, static_cast<int>(changed), request.priority);
    if (request.adaptiveness == ADAPTIVE && !allAdaptive)
        throw CameraStatusException("Stream already active with different non-adaptive client with equal priority",
                                    KZT_STATUS_DEVICE_BUSY);
    MGR_LOG(tqsdk::LOG_DEBUG, kChangeRequired,
            "Different profile, and new client is normal, and all active clients are adaptive.");
    return changed;
}

// Compares each requested profile with each pin in two ways: a different profile for the same
// stream type marks that type, and a new type the camera refuses beside the pin's profiles marks
// the pin's types as well. A pin on type 1 and a refused request for type 2 give 3.
KZTCapture::StreamType StreamPinManagerBase::ChangedStreamTypes(const ProfileSet& requested) {
    uint32_t result = 0;
    for (const ProfileInfo& wanted : requested.profiles) {
        for (auto& [key, pin] : m_streamPins) {
            const ProfileSet active = pin.Profiles();
            for (const ProfileInfo& p : active.profiles)
                if (p.streamType == wanted.streamType && ProfilesDiffer(p, wanted)) result |= wanted.streamType;

            ProfileSet combined;
            combined.profiles = active.profiles;
            combined.profiles.push_back(wanted);
            combined.sync = requested.sync;
            for (const ProfileInfo& p : combined.profiles) combined.streams |= p.streamType;
            const ProfileSet current = pin.Profiles();
            // When the wanted type is already in the pin, the union equals the current mask and
            // the camera is not asked; ProfilesDiffer alone decides that case.
            if (combined.streams != current.streams && !m_cameraWrapper->IsStreamProfileSetValid(combined))
                result |= combined.streams;
        }
    }
    return Mask(result);
}

// Tries the request together with the clients that keep their streams and widens the mask when the
// camera refuses. With changed 0, clients on types 1 and 2 and a request for 4, a refused merge of
// 7 makes the mask 7. The next pass finds no client outside the mask and returns 7. The loop ends
// because a refused merge puts the types of the clients it included into the mask.
KZTCapture::StreamType StreamPinManagerBase::WithRefusedMerge(const StreamStartParameters& request,
                                                             KZTCapture::StreamType changed) {
    const std::vector<ProfileSet> sets = m_clientManager.ProfileSets();
    uint32_t mask = changed;
    for (;;) {
        // What the device would stream: the profile of each stream type from the clients that keep
        // theirs, in registration order, and the request's.
        ProfileSet merged;
        merged.sync = request.profileSet.sync;
        bool others = false;
        auto add = [&](const ProfileSet& set, bool own) {
            for (const ProfileInfo& p : set.profiles) {
                // The first profile found for a type wins, so the request's own profile is left
                // out when a remaining client already supplies that type.
                if ((merged.streams & p.streamType) != 0) continue;
                merged.profiles.push_back(p);
                merged.streams |= p.streamType;
                others = others || !own;
            }
        };
        // Clients touching the mask are skipped, because they would be removed by the change and
        // must not count against the request.
        for (const ProfileSet& set : sets)
            if ((set.streams & mask) == 0) add(set, false);
        add(request.profileSet, true);
        // The request alone was checked already.
        if (!others || m_cameraWrapper->IsStreamProfileSetValid(merged)) return Mask(mask);
        // The camera cannot stream the request beside those clients: their stream types are
        // arbitrated as part of the change, before anything changes.
        MGR_LOG(tqsdk::LOG_DEBUG, kChangeRequired, "Merged profile set refused; stream types %d arbitrated too.",
                static_cast<int>(merged.streams));
        mask |= merged.streams;
    }
}

// Pushes the aggregate state of each stream type to the pin carrying it. It takes only
// m_pinMapMutex, so power changes need not wait for m_mutex. AddClient calls it with m_mutex held,
// so the order is m_mutex first; taking m_mutex under the map guard could deadlock.
void StreamPinManagerBase::ApplyPowerStates() {
    std::lock_guard pinLock(m_pinMapMutex);
    for (auto& [key, pin] : m_streamPins) {
        const ProfileSet set = pin.Profiles();
        for (const ProfileInfo& p : set.profiles) {
            const auto type = Mask(p.streamType);
            pin.SetPowerState(type, m_powerManager.QueryPowerState(type));
        }
    }
}

// Callers hold m_mutex, which keeps other pin changes out. A key that is not in the map gives an
// empty node, and nothing is destroyed.
void StreamPinManagerBase::ErasePin(KZTCapture::StreamType key) {
    StreamPinMap::node_type node;
    {
        std::lock_guard pinLock(m_pinMapMutex);
        node = m_streamPins.extract(key);
    }
    // The pin is destroyed here, outside the map guard: its capture task may still be handing a
    // frame to clients, and nothing that waits on it may hold what the power walk needs.
}

StreamPin& StreamPinManagerBase::EmplacePin(KZTCapture::StreamType key, const ProfileSet& profiles,
                                            const std::shared_ptr<StreamClientHandler>& handler) {
    // The pin is constructed in a local map, so its constructor runs without the map guard and a
    // throw leaves m_streamPins untouched. Moving the node does not move the pin itself, so
    // pointers to it stay valid.
    StreamPinMap staging;
    staging.try_emplace(key, m_cameraWrapper, key, profiles, handler,
                        [this](StreamPin::Events event, KZTCapture::StreamType type) { OnPinEvent(event, type); },
                        m_resumePending);
    std::lock_guard pinLock(m_pinMapMutex);
    auto inserted = m_streamPins.insert(staging.extract(key));
    // A map insert leaves an existing entry in place, so a duplicate key would otherwise return
    // the old pin with its old profiles. The key must have been erased before.
    if (!inserted.inserted) throw std::logic_error("a stream pin for this key exists already");
    return inserted.position->second;
}

// The handlers hold a reference to m_clientManager and no share in its lifetime, so a pin must be
// gone before the manager is. They take neither of this class's mutexes, which lets a pin deliver
// frames while a caller holds them.
std::shared_ptr<StreamClientHandler> StreamPinManagerBase::ClientHandlerFor(KZTCapture::StreamType key) {
    ClientManager& clients = m_clientManager;
    return std::make_shared<StreamClientHandler>(
        [&clients, key](_Zt3dBufferFlag flag) { clients.SendServiceMessage(key, flag); },
        [&clients, key](IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) {
            clients.SendBuffer(key, buffer, metadata);
        });
}

// Fits the pins to the clients registered now. Both steps use the same snapshot of profile sets,
// and pins are released before new ones are built. It takes m_mutex itself.
void StreamPinManagerBase::UpdateStreamPins() {
    ScopeLog log("virtual void kiv::StreamPinManagerBase::UpdateStreamPins()");
    std::lock_guard lock(m_mutex);
    const std::vector<ProfileSet> sets = m_clientManager.ProfileSets();
    ReleaseStreamPins(sets);
    BuildStreamPins(sets);
}

// Updates power state only; the client's registration and its pins are handled by the other
// overload. An empty id is ignored.
void StreamPinManagerBase::RemoveClient(boost::optional<uint64_t> clientId) {
    ScopeLog log("void kiv::StreamPinManagerBase::RemoveClient(boost::optional<unsigned __int64>)");
    if (!clientId) return;
    m_powerManager.RemoveClient(*clientId);
    ApplyPowerStates();
}

void StreamPinManagerBase::RemoveClient(const ActiveStreamClientBase& client) {
    ScopeLog log("void kiv::StreamPinManagerBase::RemoveClient(const kiv::ActiveStreamClientBase &)");
    // The client must leave the client manager before UpdateStreamPins, which reads the remaining
    // profile sets; otherwise its pin would be kept. Power states are applied last, so they reach
    // the pins that are left or newly built.
    m_clientManager.RemoveClient(client);
    m_powerManager.RemoveClient(client);
    UpdateStreamPins();
    m_streamingUpdateQueue.Post(kAnyClient, false);
    ApplyPowerStates();
}

void StreamPinManagerBase::StopStreamType(KZTCapture::StreamType type) {
    ScopeLog log("void kiv::StreamPinManagerBase::StopStreamType(KZTCapture::StreamType)");
    {
        // The lock covers both the failure test and the removals, so AddClient cannot slip a new
        // client in between and have it dropped with the failed ones.
        std::lock_guard lock(m_mutex);
        const auto pin = m_streamPins.find(type);
        // The stop runs on a queue after the failure: by then the failed pin may be gone with its
        // clients, and a new pin serve clients that joined since. The failure is not theirs.
        if (pin != m_streamPins.end() && !pin->second.HasFailed()) return;
        // With no pin left under this type the erase is skipped, but clients still registered for
        // the type are removed all the same.
        if (pin != m_streamPins.end()) ErasePin(type);
        m_clientManager.RemoveClients(static_cast<int>(type));
    }
    // The dropped clients no longer stream: the published status must say so.
    m_streamingUpdateQueue.Post(kAnyClient, false);
}

void StreamPinManagerBase::OnPinEvent(StreamPin::Events event, KZTCapture::StreamType type) {
    // The stop is queued because the pin itself is making this call: StopStreamType destroys the
    // pin, which must not happen inside its own callback.
    if (event == StreamPin::StreamFailed) m_streamStopQueue.Post(type, false);
}

// Starts from the camera's full list and, for each pin this caller could not displace, replaces
// the modes of the served types with the profiles now active. What remains is what the caller can
// expect to get.
std::vector<ProfileInfo> StreamPinManagerBase::Profiles(bool adaptive, ClientPriorityType priority,
                                                        ClientType clientType) {
    ScopeLog log(kProfiles);
    std::vector<ProfileInfo> profiles = m_cameraWrapper->Profiles();
    auto count = [&] { return static_cast<int>(profiles.size()); };
    MGR_LOG(tqsdk::LOG_VERBOSE, kProfiles, "FLOW_PROFILES  m_cameraWrapper->Profiles(); Num profiles %d", count());

    std::lock_guard lock(m_mutex);
    for (auto& [key, pin] : m_streamPins) {
        const int mask = QueryMask(key);
        const ClientPriorityType highest = m_clientManager.HighestPriority(mask);
        // The pin's clients all rank below the caller, so they do not restrict what it is offered.
        if (highest < priority) continue;
        const bool allAdaptive = m_clientManager.AllActiveClientsMatch(ADAPTIVE, mask, priority);
        // At equal priority the list stays open only if the active clients are all adaptive and
        // the caller is not. With priority 1 on both sides, one non-adaptive client is enough to
        // limit the caller to the active profile.
        if (!(highest > priority || !allAdaptive || adaptive)) continue;
        MGR_LOG(tqsdk::LOG_VERBOSE, kProfiles, "FLOW_PROFILES before remove_if Num profiles %d", count());
        const ProfileSet active = pin.Profiles();
        // A structured binding cannot be captured by a lambda before C++20 in a portable way, so
        // the key is copied to a plain variable.
        const KZTCapture::StreamType pinKey = key;
        profiles.erase(std::remove_if(profiles.begin(), profiles.end(),
                                      [&](const ProfileInfo& p) {
                                          return PinServesStreamType(pinKey, Mask(active.streams), Mask(p.streamType));
                                      }),
                       profiles.end());
        MGR_LOG(tqsdk::LOG_VERBOSE, kProfiles, "FLOW_PROFILES remove_if Num profiles %d", count());
        // Added after the erase, since the same predicate would otherwise remove the active
        // profiles too.
        profiles.insert(profiles.end(), active.profiles.begin(), active.profiles.end());
    }
    MGR_LOG(tqsdk::LOG_VERBOSE, kProfiles, "FLOW_PROFILES ActiveStreamsTypeFilterPredicate Num profiles %d", count());

    // Runs after the pins are merged in, so active profiles are filtered by client type like the
    // others. A caller of type 1 skips the filter, and a profile of type 1 passes for each caller.
    if (clientType != kAnyClient)
        profiles.erase(std::remove_if(profiles.begin(), profiles.end(),
                                      [&](const ProfileInfo& p) {
                                          return p.clientType != kAnyClient && p.clientType != clientType;
                                      }),
                       profiles.end());
    MGR_LOG(tqsdk::LOG_VERBOSE, kProfiles,
            "FLOW_PROFILES remove all profile that does not match the client's type Num profiles %d", count());
    MGR_LOG(tqsdk::LOG_VERBOSE, kProfiles, "FLOW_PROFILES Num profiles %d", count());
    for (const ProfileInfo& p : profiles)
        MGR_LOG(tqsdk::LOG_VERBOSE, kProfiles, "FLOW_PROFILES Stream Type:%d  Format:%d Width:%d Height:%d FPS: %d",
                static_cast<int>(p.streamType), static_cast<int>(p.format), static_cast<int>(p.width),
                static_cast<int>(p.height), static_cast<int>(p.fps));
    return profiles;
}

void StreamPinManagerBase::SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) {
    ScopeLog log(
        "virtual void kiv::StreamPinManagerBase::SetPowerState(unsigned __int64, KZTCapture::StreamType, "
        "KZTPowerState::State)");
    // Only one stream type of the camera: a mask would set the aggregate of every type it touches.
    const std::vector<KZTCapture::StreamType> supported = m_cameraWrapper->SupportedStreamTypes();
    if (std::find(supported.begin(), supported.end(), type) == supported.end())
        throw std::invalid_argument("SetPowerState: " + std::to_string(static_cast<uint32_t>(type)) +
                                    " is not one stream type of the device");
    // Recorded first, then applied: the pins receive the aggregate the power manager computes for
    // a type, not necessarily the state passed in here.
    m_powerManager.SetPowerState(clientId, type, state);
    ApplyPowerStates();
}

KZTPowerState::State StreamPinManagerBase::QueryPowerState(KZTCapture::StreamType type) {
    ScopeLog log("virtual KZTPowerState::State kiv::StreamPinManagerBase::QueryPowerState(KZTCapture::StreamType)");
    return m_powerManager.QueryPowerState(type);
}

std::shared_ptr<CaptureDeviceBase::IClientStreamingUpdatesSubscription>
StreamPinManagerBase::SubscribeClientStreamingUpdate(StreamingUpdateHandler update) {
    return m_clientNotification.SubscribeClientStreamingUpdate(std::move(update));
}

ClientsNotification::DeviceStreamingInfo StreamPinManagerBase::QueryDeviceStreamingInfo() {
    return m_clientNotification.QueryDeviceStreamingInfo();
}

// Builds the whole status record anew, so several queued updates are harmless: each one publishes
// the counts at the time it runs. Entries past numOfStreams stay zero from the initialisation.
void StreamPinManagerBase::OnStreamingUpdate(ClientType clientType) {
    ClientsNotification::DeviceStreamingInfo info{};
    info.deviceModel = m_cameraWrapper->DeviceModel(clientType);
    const std::vector<KZTCapture::StreamType> types = m_cameraWrapper->SupportedStreamTypes();
    // The record has room for eight stream types; a camera listing more reports its first eight.
    const size_t n = std::min<size_t>(types.size(), std::size(info.streams));
    info.numOfStreams = static_cast<int32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        const int mask = QueryMask(types[i]);
        info.streams[i].streamType = types[i];
        info.streams[i].numOfClients = m_clientManager.CountClients(mask, ClientPriorityType{0});
        // Found by subtraction: if the first count is 5 and the count for kUncountedPriority is 2,
        // the record reports 3.
        info.streams[i].numSDKClient =
            info.streams[i].numOfClients - m_clientManager.CountClients(mask, kUncountedPriority);
    }
    m_clientNotification.OnClientStreamingUpdate(info);
}

// Sets both flags, and the pair tracks the sequence: Pause gives paused and pending, Resume leaves
// only pending, Resumed clears both. A pin built while pending is set is told so by EmplacePin.
void StreamPinManagerBase::Pause() {
    ScopeLog log(kPause);
    std::lock_guard lock(m_mutex);
    m_paused = true;
    m_resumePending = true;
    MGR_LOG(tqsdk::LOG_DEBUG, kPause, "m_streamPins: %d", static_cast<int>(m_streamPins.size()));
    for (auto& [key, pin] : m_streamPins) pin.Pause();
}

void StreamPinManagerBase::Resume() {
    ScopeLog log(kResume);
    std::lock_guard lock(m_mutex);
    MGR_LOG(tqsdk::LOG_DEBUG, kResume, "m_streamPins: %d", static_cast<int>(m_streamPins.size()));
    // True keeps m_resumePending set, because the sequence ends only with Resumed.
    ResumeStreams(true);
}

void StreamPinManagerBase::Resumed() {
    ScopeLog log(kResumed);
    std::lock_guard lock(m_mutex);
    MGR_LOG(tqsdk::LOG_DEBUG, kResumed, "m_streamPins: %d", static_cast<int>(m_streamPins.size()));
    ResumeStreams(false);
}

// Serves both resume steps; callers hold m_mutex. The flag passed in chooses the pin call and
// becomes the new m_resumePending.
void StreamPinManagerBase::ResumeStreams(bool resume) {
    m_paused = false;
    for (auto& [key, pin] : m_streamPins) {
        // Caught per pin, so one pin that throws a standard exception does not keep the others
        // paused. The error is logged and the caller is not told.
        try {
            if (resume)
                pin.Resume();
            else
                pin.Resumed();
        } catch (const std::exception& e) {
            MGR_LOG(tqsdk::LOG_ERROR, kResumeStreams, "%s", e.what());
        }
    }
    // Stored after the loop, even when some pins failed, so the state moves on with the call and
    // not with the result of a single pin.
    m_resumePending = resume;
}

}  // namespace kiv
