// The process-wide power-state manager: client ids, effective states, providers, the global face
// and the manager's life.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "PowerStateManager.h"

namespace {

using State = KZTPowerState::State;

// Records every state it is given; answers queries with `answer`.
class RecordingProvider final : public KZTStreamPowerState {
public:
    kztStatus SetState(State state) override {
        std::lock_guard lock(m_mutex);
        m_states.push_back(state);
        return KZT_STATUS_DEVICE_BUSY;  // not read
    }
    kztStatus QueryState(State* state) override {
        if (!state) return KZT_STATUS_HANDLE_INVALID;
        *state = answer;
        return 7;
    }
    std::vector<State> States() {
        std::lock_guard lock(m_mutex);
        return m_states;
    }
    State answer = 3;

private:
    std::mutex m_mutex;
    std::vector<State> m_states;
};

uint32_t fnv1a(const char* text) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const char* c = text; *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001B3ull;
    return static_cast<uint32_t>(hash);
}

// The three faces of one manager, made as the session makes them.
class SdkPowerState : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = make<KZTPowerStateServiceClient>(KZTPowerStateServiceClient::CUID);
        provider_ = make<KZTPowerStateServiceProvider>(KZTPowerStateServiceProvider::CUID);
        global_ = make<KZTPowerState>(KZTPowerState::CUID);
    }
    void TearDown() override {
        for (KZTBase* face : {static_cast<KZTBase*>(client_), static_cast<KZTBase*>(provider_),
                              static_cast<KZTBase*>(global_)})
            if (face) face->Release();
    }
    template <class Face>
    static Face* make(uint32_t cuid) {
        KZTBase* made = nullptr;
        EXPECT_EQ(CreatePowerManager(nullptr, nullptr, nullptr, nullptr, cuid, &made), KZT_STATUS_NO_ERROR);
        return static_cast<Face*>(made);
    }
    // A client of stream (device, type) that has joined it.
    int32_t join(uint32_t device, int32_t type, int32_t tag) {
        const int32_t id = client_->RegisterClient(device, type, tag);
        EXPECT_EQ(client_->AddClient(id), KZT_STATUS_NO_ERROR);
        return id;
    }
    KZTPowerStateServiceClient* client_ = nullptr;
    KZTPowerStateServiceProvider* provider_ = nullptr;
    KZTPowerState* global_ = nullptr;
};

TEST_F(SdkPowerState, ClientIdsHashTheWholeText) {
    EXPECT_EQ(static_cast<uint32_t>(PowerStateManager::ClientId(1, 2, 255)), fnv1a("12FF\n"));
    EXPECT_EQ(client_->RegisterClient(1, 2, 255), client_->RegisterClient(1, 2, 255));
    // Three eight-digit numbers do not fit the 25 characters of old: the whole text counts.
    EXPECT_EQ(static_cast<uint32_t>(PowerStateManager::ClientId(0xFFFFFFFFu, -1, -2)),
              fnv1a("FFFFFFFFFFFFFFFFFFFFFFFE\n"));
    EXPECT_NE(PowerStateManager::ClientId(0xFFFFFFFFu, -1, -2), PowerStateManager::ClientId(0xFFFFFFFFu, -1, -3));
    // Two triples with the same text share an id; the later registration moves it to its stream.
    const int32_t first = client_->RegisterClient(1, 0x23, 4);
    const int32_t second = client_->RegisterClient(0x12, 3, 4);
    EXPECT_EQ(first, second);
    EXPECT_EQ(static_cast<uint32_t>(first), fnv1a("1234\n"));
    RecordingProvider old;
    RecordingProvider moved;
    provider_->RegisterProvider(1, 0x23, &old);
    provider_->RegisterProvider(0x12, 3, &moved);
    ASSERT_EQ(client_->AddClient(first), 0);
    EXPECT_EQ(old.States(), (std::vector<State>{0}));
    EXPECT_EQ(moved.States(), (std::vector<State>{0, 0}));
}

TEST_F(SdkPowerState, EffectiveStatesReachTheProvider) {
    RecordingProvider p;
    ASSERT_EQ(provider_->RegisterProvider(7, 2, &p), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(p.States(), (std::vector<State>{0}));  // the default of a new stream, at once
    const int32_t a = join(7, 2, 1);
    const int32_t b = join(7, 2, 2);
    client_->SetClientState(a, 1);
    client_->SetClientState(b, 0);
    EXPECT_EQ(p.States().back(), 0);
    EXPECT_EQ(client_->RemoveClient(b), 0);
    EXPECT_EQ(p.States().back(), 1);
    client_->SetClientState(a, 3);
    EXPECT_EQ(client_->AddClient(b), 0);
    client_->SetClientState(b, 2);
    EXPECT_EQ(p.States().back(), 1);
    client_->SetClientState(b, -4);
    EXPECT_EQ(p.States().back(), -4);
    // Every update calls the provider, changed or not.
    const size_t calls = p.States().size();
    client_->SetClientState(b, -4);
    EXPECT_EQ(p.States().size(), calls + 1);
    // Queries go to the provider; removing every client brings back the stream's default.
    State state = 0;
    EXPECT_EQ(client_->QueryStreamState(a, &state), 7);
    EXPECT_EQ(state, 3);
    client_->RemoveClient(a);
    client_->RemoveClient(b);
    EXPECT_EQ(p.States().back(), 0);
    EXPECT_EQ(provider_->UnregisterProvider(7, 2, nullptr), 0);
    client_->SetClientState(a, 1);
    EXPECT_EQ(client_->QueryStreamState(a, &state), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(p.States().back(), 0);
}

TEST_F(SdkPowerState, TheGlobalStateJoinsEveryStream) {
    EXPECT_EQ(global_->QueryGlobalState(), 1);
    RecordingProvider before;
    provider_->RegisterProvider(1, 1, &before);
    ASSERT_EQ(global_->SetGlobalState(2), 0);
    EXPECT_EQ(before.States(), (std::vector<State>{0, 1}));
    const int32_t c = join(1, 1, 9);
    client_->SetClientState(c, 5);
    EXPECT_EQ(before.States().back(), 1);
    // A stream first seen after the global state was set starts from it, then combines it.
    RecordingProvider after;
    provider_->RegisterProvider(2, 1, &after);
    EXPECT_EQ(after.States(), (std::vector<State>{2, 1}));
    global_->SetGlobalState(0);
    EXPECT_EQ(before.States().back(), 0);
    EXPECT_EQ(after.States().back(), 0);
    // The lowest of all streams, as their providers report it.
    before.answer = 4;
    after.answer = -1;
    EXPECT_EQ(global_->QueryGlobalState(), -1);
    after.answer = 6;
    EXPECT_EQ(global_->QueryGlobalState(), 1);
    provider_->UnregisterProvider(1, 1, nullptr);
    provider_->UnregisterProvider(2, 1, nullptr);
    EXPECT_EQ(global_->QueryGlobalState(), 0);
}

TEST_F(SdkPowerState, UnknownClientsStreamsAndArguments) {
    RecordingProvider p;
    EXPECT_EQ(client_->AddClient(12345), KZT_STATUS_POWER_UID_NOT_REGISTERED);
    EXPECT_EQ(client_->RemoveClient(12345), KZT_STATUS_POWER_UID_NOT_REGISTERED);
    EXPECT_EQ(client_->SetClientState(12345, 0), KZT_STATUS_POWER_UID_NOT_REGISTERED);
    State state = 9;
    EXPECT_EQ(client_->QueryStreamState(12345, &state), KZT_STATUS_POWER_UID_NOT_REGISTERED);
    EXPECT_EQ(client_->QueryStreamState(12345, nullptr), KZT_STATUS_HANDLE_INVALID);
    // Registered, but its stream has neither joined clients nor a provider yet.
    const int32_t id = client_->RegisterClient(5, 5, 5);
    EXPECT_EQ(client_->RemoveClient(id), KZT_STATUS_POWER_PROVIDER_NOT_EXISTS);
    EXPECT_EQ(client_->SetClientState(id, 1), KZT_STATUS_POWER_PROVIDER_NOT_EXISTS);
    EXPECT_EQ(client_->QueryStreamState(id, &state), KZT_STATUS_POWER_PROVIDER_NOT_EXISTS);
    EXPECT_EQ(state, 9);
    EXPECT_EQ(provider_->RegisterProvider(5, 5, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(provider_->UnregisterProvider(5, 6, &p), KZT_STATUS_POWER_UID_NOT_REGISTERED);
    EXPECT_EQ(global_->SetValue(9), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(global_->QueryValue(), 60);
    EXPECT_EQ(global_->SetValue(10), 0);
    EXPECT_EQ(global_->QueryValue(), 10);
}

TEST_F(SdkPowerState, OneManagerUntilTheLastHolderReleases) {
    // The faces of the fixture are one manager.
    EXPECT_EQ(client_->QueryInstance(KZTPowerState::CUID), global_);
    EXPECT_EQ(provider_->QueryInstance(KZTPowerStateServiceClient::CUID), client_);
    EXPECT_EQ(client_->QueryInstance(0), client_);
    EXPECT_EQ(client_->QueryInstance(kztCuid::KZTPowerStateServiceClientEx), client_);
    EXPECT_NE(client_->QueryInstance(KZTAddRef::CUID), nullptr);
    EXPECT_EQ(client_->QueryInstance(kztCuid::KZTSyncPoint), nullptr);
    global_->SetValue(77);
    const int32_t id = join(3, 3, 3);
    // A face it does not serve: nothing, and no hold kept.
    KZTBase* none = reinterpret_cast<KZTBase*>(1);
    EXPECT_EQ(CreatePowerManager(nullptr, nullptr, nullptr, nullptr, kztCuid::KZTSyncPoint, &none),
              KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(none, nullptr);
    TearDown();
    client_ = nullptr;
    provider_ = nullptr;
    global_ = nullptr;
    SetUp();
    EXPECT_EQ(global_->QueryValue(), 60);
    EXPECT_EQ(client_->AddClient(id), KZT_STATUS_POWER_UID_NOT_REGISTERED);
}

// Clients on several threads change their states while providers come and go.
TEST_F(SdkPowerState, ManyThreadsAtOnce) {
    RecordingProvider providers[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const int32_t id = join(1, t % 2, t);
            for (int i = 0; i < 50; ++i) {
                client_->SetClientState(id, i % 3);
                State state = 0;
                client_->QueryStreamState(id, &state);
            }
            client_->RemoveClient(id);
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            provider_->RegisterProvider(1, i % 2, &providers[i % 2]);
            global_->QueryGlobalState();
            provider_->UnregisterProvider(1, i % 2, nullptr);
        }
    });
    threads.emplace_back([&] {
        KZTBase* extra = nullptr;
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(CreatePowerManager(nullptr, nullptr, nullptr, nullptr, KZTPowerState::CUID, &extra), 0);
            static_cast<KZTPowerState*>(extra)->SetGlobalState(i % 2);
            extra->Release();
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(providers[0].States().empty());
}

}  // namespace
