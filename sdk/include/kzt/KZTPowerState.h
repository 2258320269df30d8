#pragma once
// The process-wide power-state manager: clients ask for power states of a camera stream, the
// stream's provider (a camera module's per-stream object) applies the effective one, and a global
// face sets one state for every stream. Slot orders are fixed.

#include <cstdint>

#include "kzt/KZTDefs.h"

namespace kztCuid {
inline constexpr uint32_t KZTPowerStateServiceClient = KZTFourCC("PWMC");
inline constexpr uint32_t KZTPowerStateServiceClientEx = KZTFourCC("PWMT");
inline constexpr uint32_t KZTPowerStateServiceProvider = KZTFourCC("PWMP");
inline constexpr uint32_t KZTPowerState = KZTFourCC("PWMG");
}  // namespace kztCuid

class KZTPowerState : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTPowerState;

    // When states are combined the smaller wins; a joining client asks for 0. Any value passes.
    using State = int32_t;

    // The lowest state of all streams (1 when there are none).
    virtual State QueryGlobalState() = 0;
    // Sets the state of every stream, now and for streams registered later.
    virtual kztStatus SetGlobalState(State state) = 0;
    // A setting stored and returned only; values below 10 are refused (-2).
    virtual kztStatus SetValue(int32_t value) = 0;
    virtual int32_t QueryValue() = 0;

protected:
    ~KZTPowerState() = default;
};

// Implemented by a camera module's per-stream power-state object.
class KZTStreamPowerState {
public:
    // Applies the effective state the manager computed; the manager does not read the result.
    virtual kztStatus SetState(KZTPowerState::State state) = 0;
    // The stream's present state; -101 for a null `state`.
    virtual kztStatus QueryState(KZTPowerState::State* state) = 0;
    virtual ~KZTStreamPowerState() = default;
};

class KZTPowerStateServiceClient : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTPowerStateServiceClient;
    static constexpr uint32_t CUID_EX = kztCuid::KZTPowerStateServiceClientEx;

    // The client id of (device, stream type, tag); the same three numbers always give the same id.
    virtual int32_t RegisterClient(uint32_t device, int32_t streamType, int32_t tag) = 0;
    // Joins the stream with state 0; -702 for an id never registered.
    virtual kztStatus AddClient(int32_t client) = 0;
    virtual kztStatus RemoveClient(int32_t client) = 0;
    virtual kztStatus SetClientState(int32_t client, KZTPowerState::State state) = 0;
    // The provider's answer; -1 (and the effective state) for a stream without provider.
    virtual kztStatus QueryStreamState(int32_t client, KZTPowerState::State* state) = 0;

protected:
    ~KZTPowerStateServiceClient() = default;
};

class KZTPowerStateServiceProvider : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTPowerStateServiceProvider;

    // Makes `provider` the stream's provider and applies the stream's effective state to it at once.
    virtual kztStatus RegisterProvider(uint32_t device, int32_t streamType, KZTStreamPowerState* provider) = 0;
    // `provider` is not read.
    virtual kztStatus UnregisterProvider(uint32_t device, int32_t streamType, KZTStreamPowerState* provider) = 0;

protected:
    ~KZTPowerStateServiceProvider() = default;
};
