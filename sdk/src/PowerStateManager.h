#pragma once
// The process-wide power-state manager: combines the states several clients ask for on one camera
// stream into one effective state and applies it through the stream's provider.
//
// Threads: every operation holds the manager lock while it reads or changes the tables; record
// operations take the record lock inside it, and the provider's SetState and QueryState run with
// both held. The process-wide manager is read, set and cleared under one process-wide lock, so a
// creation never takes a reference on a manager that is being destroyed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTPowerState.h"
#include "kzt/KZTSession.h"

class PowerStateManager final : public KZTAddRefImpl<KZTBaseImpl3<KZTPowerStateServiceClient,
                                                                  KZTPowerStateServiceProvider, KZTPowerState>> {
public:
    using State = KZTPowerState::State;

    // One stream's clients, effective state and provider.
    class StreamPowerRecord {
    public:
        explicit StreamPowerRecord(State initial) : m_current(initial), m_default(initial) {}
        void SetClientState(int32_t client, State state);
        void RemoveClient(int32_t client);
        void SetProvider(KZTStreamPowerState* provider);
        kztStatus QueryState(State* state);
        State Current();

    private:
        void Update();  // under m_lock

        std::recursive_mutex m_lock;
        std::map<int32_t, State> m_clients;  // GUARDED_BY(m_lock); client 0 is the global state
        State m_current;                     // GUARDED_BY(m_lock)
        const State m_default;
        KZTStreamPowerState* m_provider = nullptr;  // GUARDED_BY(m_lock), not owned
    };

    PowerStateManager() = default;
    ~PowerStateManager() override;
    PowerStateManager(const PowerStateManager&) = delete;
    PowerStateManager& operator=(const PowerStateManager&) = delete;

    // The process-wide manager with one more reference for the caller, made when there is none.
    static PowerStateManager* Acquire();
    void Release() override;

    // The client id of the text "%X%X%X\n": the low 32 bits of its 64-bit FNV-1a hash.
    static int32_t ClientId(uint32_t device, int32_t streamType, int32_t tag);
    static uint64_t StreamKey(uint32_t device, int32_t streamType) {
        return static_cast<uint64_t>(device) << 32 | static_cast<uint64_t>(static_cast<int64_t>(streamType));
    }

    // KZTPowerStateServiceClient
    int32_t RegisterClient(uint32_t device, int32_t streamType, int32_t tag) override;
    kztStatus AddClient(int32_t client) override;
    kztStatus RemoveClient(int32_t client) override;
    kztStatus SetClientState(int32_t client, State state) override;
    kztStatus QueryStreamState(int32_t client, State* state) override;
    // KZTPowerStateServiceProvider
    kztStatus RegisterProvider(uint32_t device, int32_t streamType, KZTStreamPowerState* provider) override;
    kztStatus UnregisterProvider(uint32_t device, int32_t streamType, KZTStreamPowerState* provider) override;
    // KZTPowerState
    State QueryGlobalState() override;
    kztStatus SetGlobalState(State state) override;
    kztStatus SetValue(int32_t value) override;
    int32_t QueryValue() override;

private:
    // The record of a registered client's stream, or null (then `status` says why).
    StreamPowerRecord* RecordOf(int32_t client, kztStatus& status);

    std::recursive_mutex m_lock;
    std::map<uint64_t, std::unique_ptr<StreamPowerRecord>> m_streams;  // GUARDED_BY(m_lock)
    State m_global = 0;                                               // GUARDED_BY(m_lock)
    bool m_globalSet = false;                                         // GUARDED_BY(m_lock)
    std::map<int32_t, uint64_t> m_clients;                            // GUARDED_BY(m_lock)
    int32_t m_setting = 60;                                           // GUARDED_BY(m_lock)
};

// The module creation function of the built-in manager: 'PWMC', 'PWMP' or 'PWMG'.
kztStatus CreatePowerManager(KZTSession* session, KZTSchedulerService* scheduler, KZTAccelerator* accelerator,
                             const KZTSessionService::DLLExportTable* entry, uint32_t cuid, KZTBase** instance);
