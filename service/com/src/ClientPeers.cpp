/*
 * Works out which process is behind a call, limits what it may ask for, and turns the client ids
 * it picks into ids unique across the service. ClientIds keeps two indexes under m_mutex, one by
 * process and id, one by connection. Scoped fills both, and ConnectionEnded, run as the
 * connection's rundown, empties them again.
 */
#include "service/com/ClientPeers.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "platform/comremote.h"
#include "platform/setting.h"
#include "service/common/LogUtil.h"

namespace kiv::com {

Peer TransportPeer() {
    Peer peer;
    // Without caller credentials the service itself counts as the caller: the early return leaves
    // connection at its default, and the uid makes Trusted true.
    if (FAILED(platform::com::remote::GetCallerCredentials(&peer.pid, &peer.uid))) {
        peer.pid = static_cast<DWORD>(::getpid());
        peer.uid = static_cast<DWORD>(::geteuid());
        return peer;
    }
    peer.connection = platform::com::remote::CurrentCaller();
    return peer;
}

bool Trusted(const Peer& peer) { return peer.uid == static_cast<DWORD>(::geteuid()); }

// An untrusted caller asking for 5 gets 1; 0xFFFFFFFF reads as -1 and passes unchanged.
uint32_t AdmittedPriority(uint32_t asked, const Peer& peer) {
    // Signed, as the core reads it: a negative priority stays and is refused there.
    if (Trusted(peer) || static_cast<int32_t>(asked) <= 1) return asked;
    return 1;
}

uint32_t BoundSetting(const char* name, uint32_t low, uint32_t high, uint32_t fallback) {
    const platform::NumberSetting setting = platform::ReadNumberSetting(name, low, high, fallback);
    if (!setting.refusal.empty()) TQ_LOG(tqsdk::LOG_WARN, "%s", setting.refusal.c_str());
    return static_cast<uint32_t>(setting.value);
}

uint32_t MaxStreamsPerProcess() {
    static const uint32_t bound = BoundSetting("HX_CLIENT_STREAMS_MAX", 1, 1024, 16);
    return bound;
}

ClientIds& ClientIds::Instance() {
    static ClientIds* ids = new ClientIds;  // rundown actions may run while the process exits
    return *ids;
}

std::optional<uint64_t> ClientIds::Scoped(uint64_t id, const Peer& peer) {
    bool watch = false;
    uint64_t scoped = 0;
    {
        std::lock_guard lock(m_mutex);
        const Key key{peer.pid, id};
        auto held = m_ids.find(key);
        if (held == m_ids.end()) {
            // Only new ids meet the bound; a known one is found above even when the process is at
            // it. Local callers are counted but not refused.
            size_t& count = m_perProcess[peer.pid];
            if (peer.connection != 0 && count >= kIdsPerProcess) return std::nullopt;
            held = m_ids.emplace(key, Holder{m_next++, {}}).first;
            ++count;
        }
        held->second.connections.insert(peer.connection);
        scoped = held->second.scoped;
        if (peer.connection != 0) {
            auto [entry, added] = m_byConnection.try_emplace(peer.connection);
            entry->second.insert(key);
            watch = added;
        }
    }
    if (watch) {
        const uint64_t connection = peer.connection;
        // Registered once per connection, after m_mutex is released, because the action takes that
        // mutex itself.
        platform::com::remote::RegisterRundown([connection] { Instance().ConnectionEnded(connection); });
    }
    return scoped;
}

void ClientIds::ConnectionEnded(uint64_t connection) {
    std::lock_guard lock(m_mutex);
    auto entry = m_byConnection.find(connection);
    if (entry == m_byConnection.end()) return;
    for (const Key& key : entry->second) {
        auto held = m_ids.find(key);
        if (held == m_ids.end()) continue;
        held->second.connections.erase(connection);
        // An id shared by several connections of one process lives until the last of them ends;
        // one also used locally keeps connection 0 here and stays.
        if (!held->second.connections.empty()) continue;
        const DWORD pid = key.first;
        m_ids.erase(held);
        if (--m_perProcess[pid] == 0) m_perProcess.erase(pid);
    }
    m_byConnection.erase(entry);
}

}  // namespace kiv::com
