// The power-state manager shared by every session of the process.
#include "PowerStateManager.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Merges the power states that clients request for a camera stream by taking the lowest, and
// pushes the result to the stream's provider. A client first registers to get an id tied to a
// stream, then joins, which creates the stream's record if needed; later calls find the record
// through that id. Providers reach the same record by device and stream type, so either side may
// arrive first. The global state takes part as one more vote on each record. One reference-counted
// manager serves all callers of the creation function.
std::mutex g_managerLock;
PowerStateManager* g_manager = nullptr;  // GUARDED_BY(g_managerLock)

}  // namespace

// The lowest vote wins: votes 1 and 0 give 0, and removing the 0 gives 1. With no votes left the
// record returns to m_default. The provider is told each time, even when the result is unchanged.
void PowerStateManager::StreamPowerRecord::Update() {
    State effective = m_default;
    if (!m_clients.empty()) {
        // Starting from 1 also caps the result, so a vote above 1 counts as 1.
        effective = 1;
        for (const auto& [client, state] : m_clients) effective = std::min(effective, state);
    }
    m_current = effective;
    if (m_provider) m_provider->SetState(effective);
}

void PowerStateManager::StreamPowerRecord::SetClientState(int32_t client, State state) {
    std::lock_guard lock(m_lock);
    m_clients[client] = state;
    Update();
}

void PowerStateManager::StreamPowerRecord::RemoveClient(int32_t client) {
    std::lock_guard lock(m_lock);
    m_clients.erase(client);
    Update();
}

// A new provider receives the effective state at once. Null detaches the old one, and the votes
// stay for the next.
void PowerStateManager::StreamPowerRecord::SetProvider(KZTStreamPowerState* provider) {
    std::lock_guard lock(m_lock);
    m_provider = provider;
    Update();
}

// Without a provider the last effective state is still written although the status reports an
// unsupported feature; QueryGlobalState uses that value and ignores the status.
kztStatus PowerStateManager::StreamPowerRecord::QueryState(State* state) {
    std::lock_guard lock(m_lock);
    if (m_provider) return m_provider->QueryState(state);
    *state = m_current;
    return KZT_STATUS_FEATURE_UNSUPPORTED;
}

PowerStateManager::State PowerStateManager::StreamPowerRecord::Current() {
    std::lock_guard lock(m_lock);
    return m_current;
}

PowerStateManager::~PowerStateManager() = default;

PowerStateManager* PowerStateManager::Acquire() {
    std::lock_guard lock(g_managerLock);
    if (g_manager) {
        g_manager->m_refCount.fetch_add(1);
        return g_manager;
    }
    // When the allocation fails g_manager stays null, so the caller gets null and the next call
    // tries again.
    g_manager = new (std::nothrow) PowerStateManager;
    return g_manager;
}

void PowerStateManager::Release() {
    std::unique_lock lock(g_managerLock);
    // The count drops under the process lock, so Acquire cannot add a reference to a manager whose
    // count has just reached zero.
    if (m_refCount.fetch_sub(1) != 1) return;
    if (g_manager == this) g_manager = nullptr;
    // The global pointer is already cleared, so the destructor can run outside the lock while
    // another thread creates a new manager.
    lock.unlock();
    delete this;
}

// Device 1, stream type 2 and tag 3 hash the text "123" plus a line feed. Equal inputs give equal
// ids, so registering again returns the same id. A negative number prints as its unsigned form, -1
// as FFFFFFFF.
int32_t PowerStateManager::ClientId(uint32_t device, int32_t streamType, int32_t tag) {
    // Three numbers of up to eight digits and the line feed: 26 characters with the terminator.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%X%X%X\n", device, static_cast<unsigned>(streamType),
                                     static_cast<unsigned>(tag));
    uint64_t hash = 0xCBF29CE484222325ull;
    for (int i = 0; i < length; ++i) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 0x100000001B3ull;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(hash));
}

// Stores only the link from id to stream; the client has no vote until it joins or sets a state.
int32_t PowerStateManager::RegisterClient(uint32_t device, int32_t streamType, int32_t tag) {
    const int32_t client = ClientId(device, streamType, tag);
    std::lock_guard lock(m_lock);
    m_clients[client] = StreamKey(device, streamType);
    return client;
}

// The caller must hold m_lock. On success status is left as it was, so callers set it beforehand.
PowerStateManager::StreamPowerRecord* PowerStateManager::RecordOf(int32_t client, kztStatus& status) {
    auto registered = m_clients.find(client);
    if (registered == m_clients.end()) {
        status = KZT_STATUS_POWER_UID_NOT_REGISTERED;
        return nullptr;
    }
    auto stream = m_streams.find(registered->second);
    if (stream == m_streams.end()) {
        // Registered, but neither joined nor given a provider yet.
        status = KZT_STATUS_POWER_PROVIDER_NOT_EXISTS;
        return nullptr;
    }
    return stream->second.get();
}

kztStatus PowerStateManager::AddClient(int32_t client) {
    std::lock_guard lock(m_lock);
    auto registered = m_clients.find(client);
    if (registered == m_clients.end()) return KZT_STATUS_POWER_UID_NOT_REGISTERED;
    std::unique_ptr<StreamPowerRecord>& record = m_streams[registered->second];
    if (!record) record = std::make_unique<StreamPowerRecord>(0);
    // A joining client votes 0, which holds the stream at 0 until it asks for more. Joining again
    // resets its vote to 0.
    record->SetClientState(client, 0);
    return KZT_STATUS_NO_ERROR;
}

kztStatus PowerStateManager::RemoveClient(int32_t client) {
    std::lock_guard lock(m_lock);
    kztStatus status = KZT_STATUS_NO_ERROR;
    StreamPowerRecord* record = RecordOf(client, status);
    if (!record) return status;
    // Only the vote goes. The registration stays, so the client can join again with the same id.
    record->RemoveClient(client);
    return KZT_STATUS_NO_ERROR;
}

kztStatus PowerStateManager::SetClientState(int32_t client, State state) {
    std::lock_guard lock(m_lock);
    kztStatus status = KZT_STATUS_NO_ERROR;
    StreamPowerRecord* record = RecordOf(client, status);
    if (!record) return status;
    record->SetClientState(client, state);
    return KZT_STATUS_NO_ERROR;
}

kztStatus PowerStateManager::QueryStreamState(int32_t client, State* state) {
    if (!state) return KZT_STATUS_HANDLE_INVALID;
    std::lock_guard lock(m_lock);
    kztStatus status = KZT_STATUS_NO_ERROR;
    StreamPowerRecord* record = RecordOf(client, status);
    if (!record) return status;
    return record->QueryState(state);
}

kztStatus PowerStateManager::RegisterProvider(uint32_t device, int32_t streamType, KZTStreamPowerState* provider) {
    if (!provider) return KZT_STATUS_HANDLE_INVALID;
    std::lock_guard lock(m_lock);
    std::unique_ptr<StreamPowerRecord>& record = m_streams[StreamKey(device, streamType)];
    // A record made here falls back to the global state when it has no votes, while one made by
    // AddClient falls back to 0. Whichever call comes first decides, as the default is constant.
    if (!record) record = std::make_unique<StreamPowerRecord>(m_global);
    record->SetProvider(provider);
    // SetGlobalState reaches only the streams that exist when it is called; this gives the global
    // vote to a stream created since then.
    if (m_globalSet) record->SetClientState(0, m_global);
    return KZT_STATUS_NO_ERROR;
}

kztStatus PowerStateManager::UnregisterProvider(uint32_t device, int32_t streamType, KZTStreamPowerState*) {
    std::lock_guard lock(m_lock);
    auto stream = m_streams.find(StreamKey(device, streamType));
    if (stream == m_streams.end()) return KZT_STATUS_POWER_UID_NOT_REGISTERED;
    // The record and its votes remain, so a provider registered later takes over the current
    // effective state.
    stream->second->SetProvider(nullptr);
    return KZT_STATUS_NO_ERROR;
}

PowerStateManager::State PowerStateManager::QueryGlobalState() {
    std::lock_guard lock(m_lock);
    State lowest = 1;
    for (auto& [key, record] : m_streams) {
        // Preset to the lowest value so far, so a provider that fails without writing a state does
        // not change the result. With no streams the answer is 1.
        State state = lowest;
        record->QueryState(&state);
        lowest = std::min(lowest, state);
    }
    return lowest;
}

// The global state is vote 0 on each stream, so it can hold streams down but not lift them: global
// 1 with a client at 0 still gives 0.
kztStatus PowerStateManager::SetGlobalState(State state) {
    std::lock_guard lock(m_lock);
    m_globalSet = true;
    m_global = state;
    for (auto& [key, record] : m_streams) record->SetClientState(0, state);
    return KZT_STATUS_NO_ERROR;
}

kztStatus PowerStateManager::SetValue(int32_t value) {
    // A value below 10 is refused and the previous setting stays.
    if (value < 10) return KZT_STATUS_PARAM_UNSUPPORTED;
    std::lock_guard lock(m_lock);
    m_setting = value;
    return KZT_STATUS_NO_ERROR;
}

int32_t PowerStateManager::QueryValue() {
    std::lock_guard lock(m_lock);
    return m_setting;
}

kztStatus CreatePowerManager(KZTSession*, KZTSchedulerService*, KZTAccelerator*,
                             const KZTSessionService::DLLExportTable*, uint32_t cuid, KZTBase** instance) {
    if (!instance) return KZT_STATUS_HANDLE_INVALID;
    KZTBase* face = nullptr;
    // The id is checked before Acquire, so a refused request takes no reference.
    if (cuid != KZTPowerStateServiceClient::CUID && cuid != KZTPowerStateServiceProvider::CUID &&
        cuid != KZTPowerState::CUID) {
        *instance = nullptr;
        return KZT_STATUS_HANDLE_INVALID;
    }
    PowerStateManager* manager = PowerStateManager::Acquire();
    if (!manager) {
        *instance = nullptr;
        return KZT_STATUS_ALLOC_FAILED;
    }
    // The reference from Acquire is not released here; it passes to the caller along with the
    // face.
    face = static_cast<KZTBase*>(manager->QueryInstance(cuid));
    *instance = face;
    return KZT_STATUS_NO_ERROR;
}
