/*
 * Combines the states that stream clients ask for into one power state per stream type. Each type
 * has a record per client id, with a weak reference to the client and its requested state, and
 * every change to the records ends in UpdatePowerState, which recomputes all types.
 * QueryPowerState reads only those results. One mutex guards both maps; UpdatePowerState does not
 * lock and relies on its callers to hold it.
 */
#include "kiv/PowerManager.h"

#include "RemovalWait.h"
#include "kiv/ScopeLog.h"
#include "service/common/LogUtil.h"

namespace kiv {

namespace {

constexpr const char* kSource = "PowerManager";
constexpr const char* kSetById =
    "void kiv::PowerManager::SetPowerState(unsigned __int64, KZTCapture::StreamType, KZTPowerState::State)";
constexpr const char* kUpdate = "void kiv::PowerManager::UpdatePowerState()";

const char* StreamName(KZTCapture::StreamType type) {
    switch (type) {
        case KZTCapture::STREAM_TYPE_COLOR: return "Color";
        case KZTCapture::STREAM_TYPE_DEPTH: return "Depth";
        case KZTCapture::STREAM_TYPE_IR: return "IR";
        case KZTCapture::STREAM_TYPE_LEFT: return "Left";
        case KZTCapture::STREAM_TYPE_RIGHT: return "Right";
    }
    return "Unknown";
}

}  // namespace

PowerManager::PowerManager() { ScopeLog log("kiv::PowerManager::PowerManager()"); }

void PowerManager::SetPowerState(const StreamStartParameters& request, std::weak_ptr<ActiveStreamClientBase> client) {
    ScopeLog log(
        "void kiv::PowerManager::SetPowerState(const kiv::StreamStartParameters &, "
        "std::weak_ptr<kiv::ActiveStreamClientBase>)");
    std::lock_guard lock(m_mutex);
    // The client is registered under the type of each profile. Two profiles of one type share a
    // record, because try_emplace finds the existing one.
    for (const ProfileInfo& profile : request.profileSet.profiles) {
        auto& clients = m_clients[static_cast<KZTCapture::StreamType>(profile.streamType)];
        auto [record, added] = clients.try_emplace(request.clientId);
        record->second.client = client;  // an earlier state stays
    }
    UpdatePowerState();
}

void PowerManager::SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state) {
    ScopeLog log(kSetById);
    std::lock_guard lock(m_mutex);
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    if (logger->IsLevelEnabled(tqsdk::LOG_INFO)) {
        // The third value: the stream type's aggregate before this request.
        const auto current = m_powerState.find(type);
        tqsdk::WriteRecord(logger, tqsdk::LOG_INFO, kSource, 49, kSetById, "Client: %lld State: %d. m_powerState: %d.",
                           static_cast<long long>(clientId), static_cast<int>(state),
                           current == m_powerState.end() ? 0 : static_cast<int>(current->second));
    }
    auto& clients = m_clients[type];
    // An id not registered for this type changes no record. The type itself has an entry by now,
    // and its aggregate is 0 while it has no live client.
    if (auto record = clients.find(clientId); record != clients.end()) record->second.state = state;
    UpdatePowerState();
}

void PowerManager::UpdatePowerState() {
    KZTLoggingService* logger = tqsdk::ModuleLogger();
    for (const auto& [type, clients] : m_clients) {
        bool anyLive = false;
        bool allOn = true;
        for (const auto& [id, record] : clients) {
            if (record.client.expired()) continue;
            anyLive = true;
            if (record.state == 0) allOn = false;
        }
        // On needs at least one live client and none of the live ones at 0: states 1 and 1 beside
        // an expired client's 0 give 1, states 1 and 0 give 0, and no live client gives 0.
        const KZTPowerState::State state = anyLive && allOn ? 1 : 0;
        m_powerState[type] = state;
        if (logger->IsLevelEnabled(tqsdk::LOG_DEBUG))
            tqsdk::WriteRecord(logger, tqsdk::LOG_DEBUG, kSource, 87, kUpdate, "m_powerState (%s): %d.", StreamName(type),
                               static_cast<int>(state));
    }
}

KZTPowerState::State PowerManager::QueryPowerState(KZTCapture::StreamType mask) {
    ScopeLog log("KZTPowerState::State kiv::PowerManager::QueryPowerState(KZTCapture::StreamType)");
    std::lock_guard lock(m_mutex);
    bool found = false;
    KZTPowerState::State result = 0;
    // The mask may combine types. A single matching type at 0 decides the answer, types without an
    // entry are skipped, and no match at all gives 0. If only color is known, at 1, a mask of
    // color and depth gives 1.
    for (const auto& [type, state] : m_powerState) {
        if ((type & mask) == 0) continue;
        if (!found) result = state;
        found = true;
        if (state == 0) return 0;
    }
    return result;
}

void PowerManager::RemoveClient(uint64_t clientId) {
    ScopeLog log("void kiv::PowerManager::RemoveClient(unsigned __int64)");
    std::lock_guard lock(m_mutex);
    for (auto& [type, clients] : m_clients) clients.erase(clientId);
    UpdatePowerState();
}

void PowerManager::RemoveClient(const ActiveStreamClientBase& client) {
    ScopeLog log("void kiv::PowerManager::RemoveClient(const kiv::ActiveStreamClientBase &)");
    detail::NoRemovalWait noWait;  // a temporary below may be a client's last reference
    std::lock_guard lock(m_mutex);
    for (auto& [type, clients] : m_clients) {
        for (auto it = clients.begin(); it != clients.end(); ++it) {
            // lock() makes a temporary strong reference, so the client may be destroyed here,
            // under the mutex, if its other owners let go meanwhile. An expired record gives null
            // and cannot match.
            if (it->second.client.lock().get() != &client) continue;
            clients.erase(it);
            // erase() has invalidated the iterator, so the walk of this type must end here.
            break;
        }
    }
    UpdatePowerState();
}

}  // namespace kiv
