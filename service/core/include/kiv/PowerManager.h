#pragma once
// Turns the power states the clients of one camera ask for per stream type into one state per
// stream type: 1 only while every live client of that stream type asks for a state other than 0.
// Any thread; one mutex guards both maps, and nothing is called out under it but logging.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kiv/ActiveStream.h"
#include "kiv/CoreTypes.h"

namespace kiv {

class PowerManager {
public:
    PowerManager();

    // Admission: a record per profile stream type with state 0; a client id seen before keeps its
    // state and only gets the new weak pointer.
    void SetPowerState(const StreamStartParameters& request, std::weak_ptr<ActiveStreamClientBase> client);
    // Ignored for a stream type the client was not admitted with (that type gets an empty map).
    void SetPowerState(uint64_t clientId, KZTCapture::StreamType type, KZTPowerState::State state);
    // 1 only when every stream type of the mask known here is 1; 0 when none is known.
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType mask);
    void RemoveClient(uint64_t clientId);
    // Erases, per stream type, the first record that still refers to `client`.
    void RemoveClient(const ActiveStreamClientBase& client);

private:
    struct ClientPower {
        KZTPowerState::State state = 0;
        std::weak_ptr<ActiveStreamClientBase> client;
    };

    void UpdatePowerState();  // m_mutex is held

    std::map<KZTCapture::StreamType, std::map<uint64_t, ClientPower>> m_clients;  // GUARDED_BY(m_mutex)
    std::map<KZTCapture::StreamType, KZTPowerState::State> m_powerState;          // GUARDED_BY(m_mutex)
    std::mutex m_mutex;
};

}  // namespace kiv
