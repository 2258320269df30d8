#pragma once
// Who is calling: the peer process behind the call this thread serves, as the COM transport recorded
// it when the connection was made (never anything the caller sends), and the client ids each peer
// process holds. An id belongs to the first process that names it, on any of its connections, until
// the last of those connections ends; no other process may use it meanwhile.
//
// Threads: any RPC thread; the id table is guarded by its own mutex, and the transport's rundown
// actions (which end a connection's holdings) run outside it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/types.h"

namespace kiv::com {

struct Peer {
    DWORD pid = 0;
    DWORD uid = 0;
    uint64_t connection = 0;  // the transport's id of the caller's connection; 0 in this process
};

// The caller of the remote call this thread serves, or this process for an in-process call.
Peer CallerPeer();
// Whether the service trusts the caller with priorities above 1: the same user as the service.
bool Trusted(const Peer& peer);
// The priority a request of `asked` gets from `peer`: above 1 only for a trusted caller, else 1.
uint32_t AdmittedPriority(uint32_t asked, const Peer& peer);

class ClientIds {
public:
    static ClientIds& Instance();

    // The most ids one other process may hold at once.
    static constexpr size_t kIdsPerProcess = 64;

    // True when `id` is the peer's (taken now if nobody held it); false, changing nothing, when
    // another process holds it or the peer holds kIdsPerProcess already.
    bool Claim(uint64_t id, const Peer& peer);
    // Gives back what the connection held; an id goes when no connection of its process holds it.
    void ConnectionEnded(uint64_t connection);

private:
    struct Holder {
        DWORD pid = 0;
        std::set<uint64_t> connections;
    };
    std::mutex m_mutex;
    std::map<uint64_t, Holder> m_ids;                  // GUARDED_BY(m_mutex)
    std::map<uint64_t, std::set<uint64_t>> m_byConnection;  // GUARDED_BY(m_mutex): ids per connection
    std::map<DWORD, size_t> m_perProcess;                   // GUARDED_BY(m_mutex): ids per process
};

// Tests only: the peer CallerPeer answers (empty restores the transport's record).
void SetCallerPeerForTesting(std::function<Peer()> peer);

}  // namespace kiv::com
