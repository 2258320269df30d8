#pragma once
// Who is calling: the peer process behind the call this thread serves, as the COM transport recorded
// it when the connection was made (never anything the caller sends), the client ids each peer
// process names, and the bounds on what one client process may hold. A client id is the process's
// own: two processes that name the same number name two clients. The core knows each client by a
// service-wide id this table gives the pair (process, id) while one of the process's connections
// that named it lives, so nothing one process names reaches another's client.
//
// Threads: any RPC thread; the id table is guarded by its own mutex, and the transport's rundown
// actions (which end a connection's holdings) run outside it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/types.h"

namespace kiv::com {

struct Peer {
    DWORD pid = 0;
    DWORD uid = 0;
    uint64_t connection = 0;  // the transport's id of the caller's connection; 0 in this process
};

// The caller of the remote call this thread serves, or this process for an in-process call. It is
// the transport's record (TransportPeer); the definition sits alone in its file, so that a test
// program can link one of its own in its place.
Peer CallerPeer();
// CallerPeer().connection without the process and user ids, which in this process cost two system
// calls: what a hot path (giving a block back) needs to tell its caller's locks from this process's.
uint64_t CallerConnection();
// The peer the transport recorded when the connection of the call this thread serves was made;
// this process, with connection 0, when the thread serves no remote call.
Peer TransportPeer();
// Whether the service trusts the caller with priorities above 1: the same user as the service.
bool Trusted(const Peer& peer);
// The priority a request of `asked` gets from `peer`: above 1 only for a trusted caller, else 1.
uint32_t AdmittedPriority(uint32_t asked, const Peer& peer);

// A bound read once from the environment variable `name`: a number from `low` to `high`, else
// `fallback` (a WARN says so when the text is not such a number).
uint32_t BoundSetting(const char* name, uint32_t low, uint32_t high, uint32_t fallback);
// "HX_CLIENT_STREAMS_MAX": the most active streams one client process may have on one device
// (1 to 1024, default 16).
uint32_t MaxStreamsPerProcess();

class ClientIds {
public:
    static ClientIds& Instance();

    // The most ids one other process may name at once.
    static constexpr size_t kIdsPerProcess = 64;

    // The id the core knows the peer's `id` by, the same for each call of that process (on any of
    // its connections) until the last connection that named it ends; never 0, and never one another
    // process's pair has. Nothing, changing nothing, when the peer names kIdsPerProcess ids already.
    std::optional<uint64_t> Scoped(uint64_t id, const Peer& peer);
    // Gives back what the connection named; an id goes when no connection of its process names it.
    void ConnectionEnded(uint64_t connection);

private:
    using Key = std::pair<DWORD, uint64_t>;  // (process, the process's own id)
    struct Holder {
        uint64_t scoped = 0;
        std::set<uint64_t> connections;
    };
    std::mutex m_mutex;
    std::map<Key, Holder> m_ids;                       // GUARDED_BY(m_mutex)
    std::map<uint64_t, std::set<Key>> m_byConnection;  // GUARDED_BY(m_mutex): ids per connection
    std::map<DWORD, size_t> m_perProcess;              // GUARDED_BY(m_mutex): ids per process
    uint64_t m_next = 1;                               // GUARDED_BY(m_mutex)
};

}  // namespace kiv::com
