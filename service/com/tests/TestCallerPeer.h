#pragma once
// The caller a test stands in for. A test program that links service_com_testpeer gets this
// CallerPeer and CallerConnection in place of the service's own: they answer the peer set here, else the transport's
// record, as the service does.

#include <functional>

#include "service/com/ClientPeers.h"

namespace kivtest {

// The peer CallerPeer answers from now on, on every thread (empty: the transport's record again).
void AnswerCallerPeer(std::function<kiv::com::Peer()> peer);

}  // namespace kivtest
