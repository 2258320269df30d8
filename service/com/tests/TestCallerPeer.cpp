/*
 * Supplies the caller's identity to code under test: from a function the test installs through
 * AnswerCallerPeer, or from the transport when none is installed.
 */
#include "TestCallerPeer.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/comremote.h"

namespace {

std::mutex g_mutex;
std::function<kiv::com::Peer()> g_peer;  // GUARDED_BY(g_mutex)
std::atomic<bool> g_answering{false};

}  // namespace

namespace kiv::com {

Peer CallerPeer() {
    if (g_answering.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_mutex);
        // Runs with g_mutex held, so the installed function must not call back into CallerPeer,
        // CallerConnection or AnswerCallerPeer.
        if (g_peer) return g_peer();
    }
    return TransportPeer();
}

uint64_t CallerConnection() {
    if (g_answering.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_mutex);
        if (g_peer) return g_peer().connection;
    }
    return platform::com::remote::CurrentCaller();
}

}  // namespace kiv::com

namespace kivtest {

void AnswerCallerPeer(std::function<kiv::com::Peer()> peer) {
    std::lock_guard lock(g_mutex);
    g_peer = std::move(peer);
    // An empty function clears the flag, which returns callers to the transport without taking the
    // mutex.
    g_answering.store(static_cast<bool>(g_peer), std::memory_order_release);
}

}  // namespace kivtest
