#pragma once
// In-process clients of a client manager: their callbacks record what they get, and a test can make
// them throw, block until released or call back into the manager. Also a frame buffer that counts
// its locks and references, and the two removal queues of a stream pin manager.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>

#include "kiv/ClientManager.h"

namespace kivtest {

// Waits for a condition the code under test will certainly bring about; the long guard only turns
// a hang into a failure.
template <class Predicate>
bool WaitUntil(std::mutex& mutex, std::condition_variable& cv, Predicate ready) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(120), ready);
}

class FakeBuffer final : public IZt3dBuffer {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    HRESULT GetContext(int32_t*, int32_t*, BSTR*, uint32_t*, uint32_t*) override { return E_NOTIMPL; }
    HRESULT Lock() override {
        const int call = ++lockCalls;
        if (call == refuseLockCall) return E_FAIL;
        ++locks;
        return S_OK;
    }
    HRESULT UnLock() override {
        --locks;
        return S_OK;
    }

    std::atomic<int> refs{0};
    std::atomic<int> locks{0};  // held now
    std::atomic<int> lockCalls{0};
    int refuseLockCall = 0;  // this Lock call (counting from 1) fails
};

// What one client received, in order: "F<bufId>" for a frame, "M<flag>" for a message.
class TestClient {
public:
    enum class Mode { Record, ThrowStd, ThrowOther, Block };

    explicit TestClient(std::string name) : m_name(std::move(name)) {
        handler = std::make_shared<kiv::StreamClientHandler>(
            [this](_Zt3dBufferFlag flag) { Received("M" + std::to_string(flag), nullptr); },
            [this](IZt3dBuffer*, _ZtSampleMetaData* metadata) {
                Received("F" + std::to_string(metadata ? metadata->bufId : -1), metadata);
            });
    }
    // The stream goes before the state its deliveries write into.
    ~TestClient() {
        stream.reset();
        handler.reset();
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    kiv::StreamStartParameters Request(uint32_t streams, int32_t priority = 1, bool adaptive = false) const {
        std::vector<kiv::ProfileInfo> profiles;
        for (int i = 0; i < 32; ++i)
            if (const uint32_t bit = 1u << i; streams & bit)
                profiles.push_back({0x10000, bit, 640, 480, 30, 0, kiv::ClientType{1}});
        return kiv::StreamStartParameters::FromRequest(1, adaptive ? 1 : 0, static_cast<uint32_t>(priority), handler,
                                                       m_id, profiles, 0);
    }
    void SetId(uint64_t id) { m_id = id; }

    void SetMode(Mode mode) {
        std::lock_guard lock(m_mutex);
        m_mode = mode;
    }
    // Runs inside the next callbacks, on the client's delivery worker.
    void SetReentry(std::function<void()> reentry) {
        std::lock_guard lock(m_mutex);
        m_reentry = std::move(reentry);
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_mode = Mode::Record;
        m_cv.notify_all();
    }
    // Waits until `count` callbacks have begun.
    bool AwaitCalls(size_t count) {
        return WaitUntil(m_mutex, m_cv, [&] { return m_calls >= count; });
    }
    // Waits until `what` has been received `count` times.
    bool AwaitSeen(const std::string& what, size_t count) {
        return WaitUntil(m_mutex, m_cv, [&] {
            return static_cast<size_t>(std::count(m_seen.begin(), m_seen.end(), what)) >= count;
        });
    }
    bool AwaitBlocked() {
        return WaitUntil(m_mutex, m_cv, [&] { return m_blocked; });
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    size_t Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<const _ZtSampleMetaData*> Records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    const std::string& Name() const { return m_name; }

    std::shared_ptr<kiv::StreamClientHandler> handler;
    std::shared_ptr<kiv::ActiveStream> stream;

private:
    void Received(const std::string& what, const _ZtSampleMetaData* metadata) {
        std::function<void()> reentry;
        Mode mode;
        {
            std::unique_lock lock(m_mutex);
            m_seen.push_back(what);
            m_records.push_back(metadata);
            m_threads.push_back(std::this_thread::get_id());
            ++m_calls;
            m_cv.notify_all();
            mode = m_mode;
            reentry = m_reentry;
            if (mode == Mode::Block) {
                m_blocked = true;
                m_cv.notify_all();
                m_cv.wait(lock, [&] { return m_mode != Mode::Block; });
                m_blocked = false;
            }
        }
        if (reentry) reentry();
        if (mode == Mode::ThrowStd) throw std::runtime_error(m_name + " failed");
        if (mode == Mode::ThrowOther) throw 7;
    }

    std::string m_name;
    uint64_t m_id = 0;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    Mode m_mode = Mode::Record;
    bool m_blocked = false;
    std::function<void()> m_reentry;
    size_t m_calls = 0;
    std::vector<std::string> m_seen;
    std::vector<const _ZtSampleMetaData*> m_records;
    std::vector<std::thread::id> m_threads;
};

// The pin manager's two removal queues over a client manager: a removal takes the client out of the
// manager; both queues record what they were given.
class ManagerFixture {
public:
    ManagerFixture() {
        idQueue = std::make_shared<kiv::ClientManager::ClientIdRemovalQueue>([this](boost::optional<uint64_t> id) {
            std::lock_guard lock(mutex);
            idPosts.push_back(id ? static_cast<int64_t>(*id) : -1);
            cv.notify_all();
        });
        removalQueue =
            std::make_shared<kiv::ClientManager::ClientRemovalQueue>([this](std::reference_wrapper<kiv::ActiveStream> s) {
                if (onRemoval) onRemoval(s.get());
                manager->RemoveClient(s.get());
                std::lock_guard lock(mutex);
                removals.push_back(s.get().StartParameters().clientId);
                cv.notify_all();
            });
        manager = std::make_unique<kiv::ClientManager>(idQueue, removalQueue);
    }
    ~ManagerFixture() { StopAndDestroy(); }

    // The pin manager's teardown order: queues, then the manager.
    void StopAndDestroy() {
        StopQueues();
        manager.reset();
    }
    void StopQueues() {
        if (removalQueue) removalQueue->Stop();
        if (idQueue) idQueue->Stop();
    }

    void Add(TestClient& client, uint32_t streams, int32_t priority = 1, bool adaptive = false) {
        client.SetId(++nextId);
        client.stream = manager->AddClient(client.Request(streams, priority, adaptive), removalQueue);
    }
    bool AwaitRemovals(size_t count) {
        return WaitUntil(mutex, cv, [&] { return removals.size() >= count; });
    }
    std::vector<uint64_t> Removals() {
        std::lock_guard lock(mutex);
        return removals;
    }
    std::vector<int64_t> IdPosts() {
        std::lock_guard lock(mutex);
        return idPosts;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<uint64_t> removals;  // client ids, in the order the removals ran
    std::vector<int64_t> idPosts;    // -1 for a post without an id
    std::function<void(kiv::ActiveStream&)> onRemoval;  // runs on the removal worker first
    uint64_t nextId = 0;
    std::shared_ptr<kiv::ClientManager::ClientIdRemovalQueue> idQueue;
    std::shared_ptr<kiv::ClientManager::ClientRemovalQueue> removalQueue;
    std::unique_ptr<kiv::ClientManager> manager;
};

inline _ZtSampleMetaData Metadata(int32_t bufId) {
    _ZtSampleMetaData m{};
    m.bufId = bufId;
    VariantInit(&m.planes);
    VariantInit(&m.frameProperties);
    return m;
}

}  // namespace kivtest
