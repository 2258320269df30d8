#include "service/com/ClientPeers.h"

#include "platform/comremote.h"

namespace kiv::com {

// Alone in its file: the service's callers are who the transport says they are, and only a test
// program, which links a CallerPeer and a CallerConnection of its own, answers otherwise.
Peer CallerPeer() { return TransportPeer(); }
uint64_t CallerConnection() { return platform::com::remote::CurrentCaller(); }

}  // namespace kiv::com
