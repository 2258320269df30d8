#include "service/com/ClientPeers.h"

namespace kiv::com {

// Alone in its file: the service's callers are who the transport says they are, and only a test
// program, which links a CallerPeer of its own, answers otherwise.
Peer CallerPeer() { return TransportPeer(); }

}  // namespace kiv::com
