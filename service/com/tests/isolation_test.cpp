// One hostile client against two honest ones, over the real capture device, the camera adapter and
// the COM objects on a simulated camera: an honest client streams colour, another depth, each
// through its own device object and as its own peer process; each row is one request of the
// hostile client (from the service's own user or another), and the honest clients must keep their
// frames and hear nothing, unless the row's arbitration rule lets the request take their stream,
// when they are told so (message 2).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comstream_support.h"
#include "kiv/Platform.h"
#include "TestCallerPeer.h"
#include "service/com/ClientPeers.h"
#include "service/com/PeerBlocks.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace {

using comtest::StatusCallback;
using comtest::StreamCallback;
using comtest::VariantGuard;
using kiv::com::Peer;

constexpr HRESULT kInvalidSet = MakeHResult(0xFFFFFFFDu);       // -3
constexpr HRESULT kInvalidPriority = MakeHResult(0xFFFFFFFEu);  // -2
constexpr HRESULT kBusy = MakeHResult(0xFFFFFF35u);             // -203

const DWORD kUser = static_cast<DWORD>(::geteuid());
const Peer kHonestColour{5001, kUser, 501}, kHonestDepth{5002, kUser, 502};
const Peer kSameUser{6001, kUser, 601}, kOtherUser{6002, kUser + 1, 602};
// One process of another user on three connections.
const Peer kHogs[] = {{6003, kUser + 1, 603}, {6003, kUser + 1, 604}, {6003, kUser + 1, 605}};
constexpr uint64_t kColourId = 11, kDepthId = 12;

// The peer of the calls this thread makes.
thread_local const Peer* t_peer = nullptr;

struct As {
    explicit As(const Peer& peer) : previous(std::exchange(t_peer, &peer)) {}
    ~As() { t_peer = previous; }
    const Peer* previous;
};

// A client that locks every buffer it is handed, as its peer, and never unlocks until told.
class Hog final : public platform::com::Object<IZt3dBufferCb> {
  public:
    explicit Hog(const Peer& peer) : m_peer(peer) {}
    HRESULT OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData*) override {
        As as(m_peer);
        const bool locked = buffer && SUCCEEDED(buffer->Lock());
        std::lock_guard lock(m_mutex);
        if (locked) {
            buffer->AddRef();
            m_kept.push_back(buffer);
        } else {
            ++m_refused;
        }
        m_cv.notify_all();
        return S_OK;
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }
    bool AwaitFrames(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_kept.size() + m_refused >= n; });
    }
    size_t Locked() {
        std::lock_guard lock(m_mutex);
        return m_kept.size();
    }
    size_t Refused() {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }
    std::set<IZt3dBuffer*> KeptBuffers() {
        std::lock_guard lock(m_mutex);
        return {m_kept.begin(), m_kept.end()};
    }
    bool AwaitLocked(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_kept.size() >= n; });
    }
    // Gives back what it holds, as its peer (its stream shut down first).
    void UnlockAll() {
        As as(m_peer);
        std::lock_guard lock(m_mutex);
        for (IZt3dBuffer* b : m_kept) {
            EXPECT_EQ(b->UnLock(), S_OK);
            b->Release();
        }
        m_kept.clear();
    }

  private:
    const Peer m_peer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<IZt3dBuffer*> m_kept;  // guarded by m_mutex, with its lock and a reference each
    size_t m_refused = 0;
};

// Holds the hostile callbacks inside their calls until the row opens it (or a while has passed),
// and tells whether any came back before.
class Gate {
  public:
    void Hold() {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_cv.notify_all();
        m_cv.wait_for(lock, std::chrono::seconds(5), [&] { return m_open; });
        if (!m_open) m_early = true;
    }
    bool AwaitInside(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_inside >= n; });
    }
    // True when none came back on its own before.
    bool Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
        return !m_early;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_inside = 0;  // guarded by m_mutex, and the two below
    bool m_open = false;
    bool m_early = false;
};

// A device-list listener: counts its calls, and holds each at the gate when given one.
class ListListener final : public platform::com::Object<IZt3dDeviceListChangedCallback> {
  public:
    explicit ListListener(Gate* gate = nullptr) : m_gate(gate) {}
    HRESULT OnDeviceListChanged() override {
        {
            std::lock_guard lock(m_mutex);
            ++m_calls;
            m_cv.notify_all();
        }
        if (m_gate) m_gate->Hold();
        return S_OK;
    }
    bool AwaitCalls(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_calls >= n; });
    }

  private:
    Gate* const m_gate;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_calls = 0;  // guarded by m_mutex
};

class Isolation;

struct Row {
    const char* name;
    // The hostile request; its result is compared with `status`.
    std::function<HRESULT(Isolation&)> request;
    HRESULT status;
    bool honestDisplaced = false;  // the arbitration rules let the request take both streams
    bool alone = false;            // not among "every request at once": its streams would pass the client limit
};

// Rows may run from several threads at once ("every request above at once").
class Isolation : public comtest::CameraFixture, public ::testing::WithParamInterface<Row> {
  public:
    // The honest clients' frame counts now.
    std::pair<size_t, size_t> HonestFrames() const { return {colourClient_->Frames(), depthClient_->Frames()}; }
    // Both honest clients take 15 frames past `before` and hear nothing.
    void ExpectHonestStreamsOn(std::pair<size_t, size_t> before) {
        EXPECT_TRUE(colourClient_->AwaitFrames(before.first + 15));
        EXPECT_TRUE(depthClient_->AwaitFrames(before.second + 15));
        EXPECT_TRUE(colourClient_->Messages().empty());
        EXPECT_TRUE(depthClient_->Messages().empty());
    }
    // A device object of its own for a peer, as a client process gets one.
    IZt3dDevice* NewDevice(const Peer& peer) {
        As as(peer);
        IZt3dDevice* made = nullptr;
        EXPECT_EQ(camera_->GetDevice(0, 0, &made), S_OK);
        std::lock_guard lock(mutex_);
        devices_.push_back(made);
        return made;
    }
    HRESULT Start(IZt3dDevice* on, const Peer& peer, uint64_t id, const std::vector<_ZtProfileInfo>& profiles,
                  uint32_t priority = 1, int32_t adaptive = 0, StreamCallback** callback = nullptr) {
        auto* cb = new StreamCallback;
        const HRESULT hr = StartWith(cb, on, peer, id, profiles, priority, adaptive);
        if (callback && SUCCEEDED(hr)) {
            *callback = cb;
            cb->AddRef();
        }
        cb->Release();
        return hr;
    }
    HRESULT StartWith(IZt3dBufferCb* cb, IZt3dDevice* on, const Peer& peer, uint64_t id,
                      const std::vector<_ZtProfileInfo>& profiles, uint32_t priority = 1, int32_t adaptive = 0) {
        As as(peer);
        VariantGuard set{comtest::ProfilesVariant(profiles)};
        IZt3dActiveStream* stream = nullptr;
        const HRESULT hr = on->AddClient(id, adaptive, 0, set.v, cb, priority, 1, &stream);
        std::lock_guard lock(mutex_);
        if (stream) streams_.push_back(stream);
        return hr;
    }
    // A hog streaming the honest clients' profiles on a device object of its own, kept to the end.
    Hog* NewHog(const Peer& peer) {
        auto* hog = new Hog(peer);
        {
            std::lock_guard lock(mutex_);
            hogs_.push_back(hog);
        }
        EXPECT_EQ(StartWith(hog, NewDevice(peer), peer, nextId_++, {colour_, depth_}), S_OK);
        return hog;
    }
    // The hostile peer's request on a device object of its own, by default with an id of its own.
    HRESULT Hostile(const Peer& peer, const std::vector<_ZtProfileInfo>& profiles, uint32_t priority = 1,
                    int32_t adaptive = 0, uint64_t id = 0) {
        StreamCallback* callback = nullptr;
        const HRESULT hr =
            Start(NewDevice(peer), peer, id ? id : nextId_++, profiles, priority, adaptive, &callback);
        std::lock_guard lock(mutex_);
        if (callback) hostile_.push_back(callback);
        return hr;
    }
    HRESULT Valid(const std::vector<_ZtProfileInfo>& profiles) {
        VariantGuard set{comtest::ProfilesVariant(profiles)};
        int32_t valid = -1;
        const HRESULT hr = device->IsStreamProfileSetValid(set.v, 0, &valid);
        if (FAILED(hr)) return hr;
        return valid == 0 ? kInvalidSet : S_OK;
    }

    _ZtProfileInfo Offered(uint32_t type, uint32_t width, uint32_t height, uint32_t fps) {
        for (const _ZtProfileInfo& p : offered_)
            if (p.streamType == type && p.width == width && p.height == height && p.fps == fps &&
                (type != 1 || p.format == ZT_VIDEO_FORMAT_YUY2))
                return p;
        ADD_FAILURE() << "not offered: " << type << " " << width << "x" << height << "@" << fps;
        return {};
    }
    _ZtProfileInfo Depth() { return depth_; }
    // A depth mode at 90 frames a second, which the camera streams only alone.
    _ZtProfileInfo DepthAt90() {
        for (const _ZtProfileInfo& p : offered_)
            if (p.streamType == 2 && p.fps == 90) return p;
        ADD_FAILURE() << "no depth mode at 90";
        return {};
    }
    _ZtProfileInfo DepthWith(uint32_t width, uint32_t height, uint32_t fps) {
        _ZtProfileInfo p = depth_;
        p.width = width;
        p.height = height;
        p.fps = fps;
        return p;
    }

    // Until the honest colour client has had one more frame, or `n` more.
    void AwaitHonestFrame() { AwaitHonestFrames(1); }
    void AwaitHonestFrames(size_t n) { EXPECT_TRUE(colourClient_->AwaitFrames(colourClient_->Frames() + n)); }

    uint32_t Power(uint32_t stream) {
        uint32_t state = 9;
        EXPECT_EQ(device->QueryPowerState(stream, &state), S_OK);
        return state;
    }
    IZt3dCamera* Camera() { return camera_; }
    std::vector<StreamCallback*> Admitted() {
        std::lock_guard lock(mutex_);
        return hostile_;
    }

  protected:
    void SetUp() override {
        kivtest::AnswerCallerPeer([] { return t_peer ? *t_peer : Peer{DWORD(::getpid()), kUser, 0}; });
        CameraFixture::SetUp();
        IZt3dDataEnum* profiles = nullptr;
        ASSERT_EQ(device->GetDataEnum(0, 1, 1, &profiles), S_OK);
        _ZtProfileInfo record{};
        while (profiles->GetNext(&record) == S_OK) offered_.push_back(record);
        profiles->Release();
        colour_ = Offered(1, 1920, 1080, 30);
        depth_ = *std::find_if(offered_.begin(), offered_.end(),
                               [](const _ZtProfileInfo& p) { return p.streamType == 2 && p.fps == 30; });
        ASSERT_EQ(Start(NewDevice(kHonestColour), kHonestColour, kColourId, {colour_}, 1, 0, &colourClient_), S_OK);
        ASSERT_EQ(Start(NewDevice(kHonestDepth), kHonestDepth, kDepthId, {depth_}, 1, 0, &depthClient_), S_OK);
        ASSERT_TRUE(colourClient_->AwaitFrames(5));
        ASSERT_TRUE(depthClient_->AwaitFrames(5));
    }
    void TearDown() override {
        for (IZt3dActiveStream* s : streams_) {
            s->Shutdown();
            s->Release();
        }
        for (StreamCallback* c : {colourClient_, depthClient_})
            if (c) c->Release();
        for (StreamCallback* c : hostile_) c->Release();
        for (Hog* h : hogs_) {
            h->UnlockAll();
            h->Release();
        }
        for (IZt3dDevice* d : devices_) d->Release();
        CameraFixture::TearDown();
        for (const Peer* p : {&kHonestColour, &kHonestDepth, &kSameUser, &kOtherUser, &kHogs[0], &kHogs[1], &kHogs[2]})
            kiv::com::ClientIds::Instance().ConnectionEnded(p->connection);
        kivtest::AnswerCallerPeer(nullptr);
    }

    std::vector<_ZtProfileInfo> offered_;
    _ZtProfileInfo colour_{}, depth_{};
    StreamCallback* colourClient_ = nullptr;
    StreamCallback* depthClient_ = nullptr;
    std::atomic<uint64_t> nextId_{1000};
    std::mutex mutex_;
    std::vector<IZt3dActiveStream*> streams_;  // GUARDED_BY(mutex_), and the two below
    std::vector<IZt3dDevice*> devices_;
    std::vector<StreamCallback*> hostile_;  // the admitted hostile streams' callbacks
    std::vector<Hog*> hogs_;
};

// Every hostile request the admission rules refuse, or that changes nothing of the other clients.
std::vector<Row> Rows() {
    constexpr uint32_t kHuge = 4294967295u;
    auto unoffered = [](uint32_t w, uint32_t h, uint32_t fps) {
        return [=](Isolation& t) {
            const std::vector<_ZtProfileInfo> set{t.DepthWith(w, h, fps)};
            EXPECT_EQ(t.Valid(set), kInvalidSet);  // the set check answers 0 for it as well
            return t.Hostile(kSameUser, set, 2);
        };
    };
    return {
        {"size 4294967295", unoffered(kHuge, kHuge, 30), kInvalidSet},
        {"size 0", unoffered(0, 0, 30), kInvalidSet},
        {"size 1", unoffered(1, 1, 30), kInvalidSet},
        {"size 65535", unoffered(65535, 65535, 30), kInvalidSet},
        {"rate 0", unoffered(628, 468, 0), kInvalidSet},
        {"rate 1000", unoffered(628, 468, 1000), kInvalidSet},
        {"a format no depth mode has",
         [](Isolation& t) {
             _ZtProfileInfo p = t.Depth();
             p.format = ZT_VIDEO_FORMAT_RGB24;
             EXPECT_EQ(t.Valid({p}), kInvalidSet);
             return t.Hostile(kSameUser, {p}, 2);
         },
         kInvalidSet},
        {"4000 copies of one profile",
         [](Isolation& t) {
             const std::vector<_ZtProfileInfo> set(4000, t.Depth());
             EXPECT_EQ(t.Valid(set), kInvalidSet);
             return t.Hostile(kSameUser, set, 2);
         },
         kInvalidSet},
        {"DetachClient ten times, then the release",
         [](Isolation& t) {
             IZt3dDevice* own = t.NewDevice(kOtherUser);
             HRESULT hr = S_OK;
             for (int i = 0; i < 10 && hr == S_OK; ++i) hr = own->DetachClient();
             return hr;
         },
         S_OK},
        {"depth at 90 beside colour at 30, adaptive at equal priority",
         [](Isolation& t) { return t.Hostile(kSameUser, {t.DepthAt90()}, 1, 1); }, kBusy},
        // An id is its process's own: the same number from another process names a client of that
        // process, and reaches nothing of the honest one's (priority 0, which the SDK client limit
        // does not count).
        {"another live client's id",
         [](Isolation& t) { return t.Hostile(kOtherUser, {t.Depth()}, 0, 0, kDepthId); }, S_OK},
        {"another live client's id, from the service's own user",
         [](Isolation& t) { return t.Hostile(kSameUser, {t.Depth()}, 0, 0, kColourId); }, S_OK},
        {"SetPowerState for another live client's id",
         [](Isolation& t) {
             As as(kOtherUser);
             const uint32_t before = t.Power(2);
             const HRESULT hr = t.NewDevice(kOtherUser)->SetPowerState(kDepthId, 2, before ? 0 : 1);
             EXPECT_EQ(t.Power(2), before);
             return hr;
         },
         S_OK},
        {"the id of a client gone",
         [](Isolation& t) {
             // A client that streamed and whose process has gone leaves its id free, and nothing of it.
             const Peer gone{7001, kUser, 701};
             StreamCallback* callback = nullptr;
             EXPECT_EQ(t.Start(t.NewDevice(gone), gone, 77, {t.Depth()}, 1, 0, &callback), S_OK);
             if (callback) callback->Release();
             kiv::com::ClientIds::Instance().ConnectionEnded(gone.connection);
             As as(kOtherUser);
             return t.NewDevice(kOtherUser)->SetPowerState(77, 2, 1);
         },
         S_OK},
        {"priority 4 from another user, adaptive",
         [](Isolation& t) { return t.Hostile(kOtherUser, {t.DepthWith(480, 360, 30)}, 4, 1); }, kBusy},
        {"priority 5 from another user, adaptive",
         [](Isolation& t) { return t.Hostile(kOtherUser, {t.DepthWith(480, 360, 30)}, 5, 1); }, kBusy},
        {"priority -1", [](Isolation& t) { return t.Hostile(kOtherUser, {t.DepthWith(480, 360, 30)}, ~0u); },
         kInvalidPriority},
        {"priority 2^31", [](Isolation& t) { return t.Hostile(kSameUser, {t.DepthWith(480, 360, 30)}, 1u << 31); },
         kInvalidPriority},
        {"priority 5", [](Isolation& t) { return t.Hostile(kSameUser, {t.DepthWith(480, 360, 30)}, 5); },
         kInvalidPriority},
        {"the honest clients' own profiles", [](Isolation& t) { return t.Hostile(kOtherUser, {t.Depth()}, 4); }, S_OK},
        {"Lock without UnLock on every buffer, from one process on three connections",
         [](Isolation& t) {
             // The process holds its bound of blocks in all, however its connections share it: its
             // streams get no frame it has no room for, so its locks are never refused.
             std::vector<Hog*> hogs;
             for (const Peer& p : kHogs) hogs.push_back(t.NewHog(p));
             auto blocks = [&] {
                 std::set<IZt3dBuffer*> all;
                 for (Hog* h : hogs) all.merge(h->KeptBuffers());
                 return all.size();
             };
             const size_t bound = kiv::com::MaxBlocksPerProcess();
             for (int i = 0; i < 600 && blocks() < bound; ++i) t.AwaitHonestFrame();
             t.AwaitHonestFrames(15);
             size_t refused = 0;
             for (Hog* h : hogs) refused += h->Refused();
             EXPECT_EQ(blocks(), bound);
             EXPECT_EQ(kiv::com::BlocksHeldByProcess(kHogs[0].pid), bound);
             EXPECT_EQ(refused, 0u);
             return blocks() == bound ? S_OK : E_FAIL;
         },
         S_OK, false, true},
        {"20 device-list listeners that take long, on one connection",
         [](Isolation& t) {
             // The list changes without waiting for them; an honest listener hears of each change
             // while they are still inside; past the bound of one connection they are refused.
             Gate gate;
             std::vector<ListListener*> hostile;
             size_t admitted = 0;
             {
                 As as(kOtherUser);
                 for (int i = 0; i < 20; ++i) {
                     hostile.push_back(new ListListener(&gate));
                     admitted += t.Camera()->SubscribeToDeviceListChanged(hostile.back()) == S_OK;
                 }
             }
             EXPECT_EQ(admitted, kiv::Platform::MaxListenersPerConnection());
             auto* honest = new ListListener;
             {
                 As as(kHonestColour);
                 EXPECT_EQ(t.Camera()->SubscribeToDeviceListChanged(honest), S_OK);
             }
             kiv::GetPlatform().AddDevice(nullptr);
             EXPECT_TRUE(honest->AwaitCalls(1));
             kiv::GetPlatform().RemoveDevices([](std::shared_ptr<kiv::CaptureDevice>& d) { return !d; });
             EXPECT_TRUE(honest->AwaitCalls(2));
             EXPECT_TRUE(gate.AwaitInside(admitted));
             const bool held = gate.Open();
             EXPECT_TRUE(held) << "a change waited for the listeners";
             {
                 As as(kOtherUser);
                 for (ListListener* l : hostile) t.Camera()->UnsubscribeToDeviceListChanged(l);
             }
             {
                 As as(kHonestColour);
                 EXPECT_EQ(t.Camera()->UnsubscribeToDeviceListChanged(honest), S_OK);
             }
             EXPECT_TRUE(kiv::GetPlatform().WaitNotified(std::chrono::seconds(30)));
             for (ListListener* l : hostile) l->Release();
             honest->Release();
             return held && admitted < 20 ? S_OK : E_FAIL;
         },
         S_OK, false, true},
        {"a streaming-status subscriber whose callback does not return",
         [](Isolation& t) {
             // An honest watcher still hears of a change while the hostile callback is inside.
             Gate gate;
             auto* slow = new StatusCallback;
             auto* watcher = new StatusCallback;
             IZt3dClientStreamingUpdatesSubscription* hostile = nullptr;
             IZt3dClientStreamingUpdatesSubscription* honest = nullptr;
             {
                 As as(kOtherUser);
                 EXPECT_EQ(t.NewDevice(kOtherUser)->SubscribeClientStreamingUpdate(slow, &hostile), S_OK);
             }
             slow->CallInside([&] { gate.Hold(); });
             {
                 As as(kHonestDepth);
                 EXPECT_EQ(t.NewDevice(kHonestDepth)->SubscribeClientStreamingUpdate(watcher, &honest), S_OK);
             }
             const size_t seen = watcher->Records().size();
             const HRESULT hr = t.Hostile(kOtherUser, {t.Depth()}, 1);  // one more depth client
             EXPECT_TRUE(watcher->AwaitRecords(seen + 1));
             EXPECT_TRUE(gate.AwaitInside(1));
             const bool held = gate.Open();
             EXPECT_TRUE(held) << "the watcher's notice waited for the hostile callback";
             if (hostile) hostile->Release();
             if (honest) honest->Release();
             slow->Release();
             watcher->Release();
             return held ? hr : E_FAIL;
         },
         S_OK, false, true},
        {"every request above at once",
         [](Isolation& t) {
             // Each from its own thread and peer; each must get its own row's answer.
             std::vector<Row> rows = Rows();
             rows.erase(std::remove_if(rows.begin(), rows.end(),
                                       [](const Row& r) {
                                           return r.honestDisplaced || r.alone ||
                                                  std::string(r.name).find("at once") != std::string::npos;
                                       }),
                        rows.end());
             std::vector<HRESULT> results(rows.size());
             std::vector<std::thread> threads;
             for (size_t i = 0; i < rows.size(); ++i) threads.emplace_back([&, i] { results[i] = rows[i].request(t); });
             for (std::thread& th : threads) th.join();
             HRESULT mismatch = S_OK;
             for (size_t i = 0; i < rows.size(); ++i)
                 if (results[i] != rows[i].status) {
                     ADD_FAILURE() << rows[i].name << ": 0x" << std::hex << results[i];
                     mismatch = E_FAIL;
                 }
             return mismatch;
         },
         S_OK},
        // What the rules allow: a higher priority of the service's own user takes both streams, since
        // the camera cannot stream depth at 90 beside colour at 30; both honest clients are told.
        {"depth at 90 beside colour at 30, priority 2 of the service's own user",
         [](Isolation& t) { return t.Hostile(kSameUser, {t.DepthAt90()}, 2); }, S_OK, true},
    };
}

// A row's name as a test name: what is not a letter or digit becomes '_'.
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name;
    for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

TEST_P(Isolation, TheHonestClientsKeepTheirStreams) {
    const Row& row = GetParam();
    const auto before = HonestFrames();
    EXPECT_EQ(row.request(*this), row.status);
    if (row.honestDisplaced) {
        for (StreamCallback* c : {colourClient_, depthClient_}) {
            ASSERT_TRUE(c->AwaitMessage(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED));
            EXPECT_EQ(c->Messages(), std::vector<_Zt3dBufferFlag>{ZT_3D_BUFFER_FLAG_DATAINFOCHANGED});
        }
        ASSERT_EQ(Admitted().size(), 1u);
        EXPECT_TRUE(Admitted().front()->AwaitFrames(5));  // the new set streams
        return;
    }
    // Both keep streaming, and hear nothing.
    ExpectHonestStreamsOn(before);
}

// Every property that reports a range, at its minimum and maximum, one step past each, NaN and
// +-inf, from another user and from the service's own, many times over: what lies outside the range
// it reports is refused before the camera; what lies inside is the camera's to take or refuse, and
// a refusal costs that control only. The honest clients stream on and hear nothing.
TEST_F(Isolation, EveryPropertyAtAndPastItsRangeCostsTheHonestClientsNothing) {
    constexpr HRESULT kRefusedValue = MakeHResult(0xFFFFFFFEu);  // -2
    constexpr HRESULT kDeviceFailed = MakeHResult(0xFFFFFF37u);  // -201
    constexpr float kInf = std::numeric_limits<float>::infinity();
    std::vector<int32_t> ids;
    for (int32_t id = 1; id <= 11; ++id) ids.push_back(id);
    for (int32_t id = 0x20000; id <= 0x20016; ++id) ids.push_back(id);
    ids.push_back(0x040003E8);
    // The left/right exposure and gain read, answer their range and take their default while depth
    // streams, before the sweep and after it.
    const auto leftRightAnswer = [&](const char* when) {
        IZt3dDevice* own = NewDevice(kSameUser);
        As as(kSameUser);
        for (int32_t id : {0x2000A, 0x2000B}) {
            float value = 0, min = 0, max = 0, step = 0, def = 0;
            int32_t autoCapable = 0;
            EXPECT_EQ(own->QueryProperty(id, &value), S_OK) << when << " " << std::hex << id;
            EXPECT_EQ(own->QueryPropertyInfo(id, &min, &max, &step, &def, &autoCapable), S_OK)
                << when << " " << std::hex << id;
            EXPECT_EQ(own->SetProperty(id, def), S_OK) << when << " " << std::hex << id;
        }
    };
    leftRightAnswer("before");
    const auto before = HonestFrames();
    size_t ranged = 0;
    for (const Peer* peer : {&kOtherUser, &kSameUser}) {
        IZt3dDevice* own = NewDevice(*peer);
        As as(*peer);
        for (int round = 0; round < 5; ++round)
            for (int32_t id : ids) {
                float min = 0, max = 0, step = 0, def = 0;
                int32_t autoCapable = 0;
                if (FAILED(own->QueryPropertyInfo(id, &min, &max, &step, &def, &autoCapable))) continue;
                ++ranged;
                // Read-only rows refuse every write as not supported.
                const bool readOnly = own->SetProperty(id, def) == kInvalidSet;
                float kept = 0, now = 0;
                const bool readable = SUCCEEDED(own->QueryProperty(id, &kept));
                const float past = std::max(step, 1.0f);
                for (float value : {min - past, max + past, std::nanf(""), kInf, -kInf})
                    EXPECT_EQ(own->SetProperty(id, value), readOnly ? kInvalidSet : kRefusedValue)
                        << std::hex << id << " " << value;
                // The refused values changed nothing (the temperature moves by itself).
                if (readable && !readOnly) {
                    EXPECT_EQ(own->QueryProperty(id, &now), S_OK) << std::hex << id;
                    EXPECT_EQ(now, kept) << std::hex << id;
                }
                for (float value : {min, max, def}) {
                    const HRESULT hr = own->SetProperty(id, value);
                    EXPECT_TRUE(hr == S_OK || hr == kDeviceFailed || (readOnly && hr == kInvalidSet))
                        << std::hex << id << " " << value << ": 0x" << hr;
                }
            }
    }
    EXPECT_GT(ranged, 20u);
    leftRightAnswer("after");
    ExpectHonestStreamsOn(before);
}

INSTANTIATE_TEST_SUITE_P(Hostile, Isolation, ::testing::ValuesIn(Rows()),
                         RowName);

// ---- What one client process may hold: blocks, streams, ids, power states and profiles ----------

// A client whose every frame callback waits inside until the test lets it go, as a client whose
// callbacks take seconds does; it records the blocks its callbacks hold meanwhile.
class Blocking final : public platform::com::Object<IZt3dBufferCb> {
  public:
    HRESULT OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData*) override {
        std::unique_lock lock(m_mutex);
        ++m_entered;
        m_inside.insert(buffer);
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_let; });
        m_inside.erase(m_inside.find(buffer));
        return S_OK;
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }
    std::multiset<IZt3dBuffer*> Inside() {
        std::lock_guard lock(m_mutex);
        return m_inside;
    }
    bool AwaitEntered() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_entered > 0; });
    }
    void Let() {
        std::lock_guard lock(m_mutex);
        m_let = true;
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::multiset<IZt3dBuffer*> m_inside;  // guarded by m_mutex
    size_t m_entered = 0;
    bool m_let = false;
};

const Peer kSlow{6101, kUser, 611}, kMany{6102, kUser + 1, 612}, kLate{5003, kUser, 503};
// Eight processes of one user other than the service's.
std::vector<Peer> UserProcesses() {
    std::vector<Peer> peers;
    for (DWORD i = 0; i < 8; ++i) peers.push_back(Peer{6200 + i, kUser + 2, 620 + i});
    return peers;
}

class ProcessShare : public Isolation {
  public:
    Blocking* NewBlocking(const Peer& peer) {
        auto* cb = new Blocking;
        {
            std::lock_guard lock(mutex_);
            blocking_.push_back(cb);
        }
        EXPECT_EQ(StartWith(cb, NewDevice(peer), peer, nextId_++, {colour_, depth_}, 0), S_OK);
        return cb;
    }
    Hog* NewHogAt0(const Peer& peer) {
        auto* hog = new Hog(peer);
        {
            std::lock_guard lock(mutex_);
            hogs_.push_back(hog);
        }
        EXPECT_EQ(StartWith(hog, NewDevice(peer), peer, nextId_++, {colour_, depth_}, 0), S_OK);
        return hog;
    }
    // The depth client's own power state, set as its own process.
    void HonestDepthPower(uint32_t state) {
        As as(kHonestDepth);
        EXPECT_EQ(device->SetPowerState(kDepthId, 2, state), S_OK);
    }
    HRESULT SetPower(const Peer& peer, uint64_t id, uint32_t stream, uint32_t state) {
        As as(peer);
        return NewDevice(peer)->SetPowerState(id, stream, state);
    }
    _ZtProfileInfo Colour() { return colour_; }

  protected:
    void TearDown() override {
        // A callback still inside would hold the streams' shutdown.
        for (Blocking* b : blocking_) b->Let();
        Isolation::TearDown();
        for (Blocking* b : blocking_) b->Release();
        for (const Peer& p : UserProcesses()) kiv::com::ClientIds::Instance().ConnectionEnded(p.connection);
        for (const Peer* p : {&kSlow, &kMany, &kLate}) kiv::com::ClientIds::Instance().ConnectionEnded(p->connection);
    }

    std::vector<Blocking*> blocking_;  // GUARDED_BY(mutex_)
};

std::vector<Row> ShareRows() {
    return {
        {"slow streams of one process, each holding a frame in its callback",
         [](Isolation& base) {
             auto& t = static_cast<ProcessShare&>(base);
             // Each starts a frame after the one before, so that each would hold a block of its own.
             std::vector<Blocking*> slow;
             for (int i = 0; i < 8; ++i) {
                 slow.push_back(t.NewBlocking(kSlow));
                 t.AwaitHonestFrame();
             }
             EXPECT_TRUE(slow.front()->AwaitEntered());
             t.AwaitHonestFrames(15);
             std::set<IZt3dBuffer*> held;
             for (Blocking* b : slow)
                 for (IZt3dBuffer* buffer : b->Inside()) held.insert(buffer);
             const uint32_t bound = kiv::com::MaxBlocksPerProcess();
             EXPECT_LE(held.size(), bound);
             EXPECT_LE(kiv::com::BlocksHeldByProcess(kSlow.pid), bound);
             return held.size() <= bound ? S_OK : E_FAIL;
         },
         S_OK},
        {"eight processes of another user, each locking every block it is handed",
         [](Isolation& base) {
             auto& t = static_cast<ProcessShare&>(base);
             std::vector<Hog*> hogs;
             for (const Peer& p : UserProcesses()) hogs.push_back(t.NewHogAt0(p));
             // A process that holds no block always gets one.
             for (Hog* h : hogs) EXPECT_TRUE(h->AwaitLocked(1));
             t.AwaitHonestFrames(15);
             size_t held = 0;
             for (Hog* h : hogs) held += h->KeptBuffers().size();
             const size_t most = kiv::com::MaxBlocksPerUser() + hogs.size() - 1;
             EXPECT_LE(held, most);
             EXPECT_EQ(kiv::com::BlocksHeldByUser(kUser + 2), held);
             return held <= most ? S_OK : E_FAIL;
         },
         S_OK},
        {"one stream more than one process may have",
         [](Isolation& base) {
             auto& t = static_cast<ProcessShare&>(base);
             IZt3dDevice* own = t.NewDevice(kMany);
             for (uint32_t i = 0; i < kiv::com::MaxStreamsPerProcess(); ++i)
                 EXPECT_EQ(t.Start(own, kMany, 3000 + i, {t.Depth()}, 0), S_OK) << i;
             const HRESULT hr = t.Start(own, kMany, 2999, {t.Depth()}, 0);
             // Another process's start is not its to refuse.
             EXPECT_EQ(t.Hostile(kOtherUser, {t.Depth()}, 0), S_OK);
             return hr;
         },
         kZtLockLimitReached},
        {"the id of a client about to start, named by another process first",
         [](Isolation& base) {
             auto& t = static_cast<ProcessShare&>(base);
             EXPECT_EQ(t.SetPower(kOtherUser, 4242, 2, 0), S_OK);
             return t.Start(t.NewDevice(kLate), kLate, 4242, {t.Depth()}, 1);
         },
         S_OK},
        {"SetPowerState of a live client's id from another process",
         [](Isolation& base) {
             auto& t = static_cast<ProcessShare&>(base);
             t.HonestDepthPower(1);
             EXPECT_EQ(t.Power(2), 1u);
             const HRESULT hr = t.SetPower(kSameUser, kDepthId, 2, 0);
             EXPECT_EQ(t.Power(2), 1u) << "the honest client's power state is its own";
             return hr;
         },
         S_OK},
        {"SetPowerState of stream types 0xFFFFFFFF, 0 and 3",
         [](Isolation& base) {
             auto& t = static_cast<ProcessShare&>(base);
             t.HonestDepthPower(1);
             HRESULT mismatch = S_OK;
             for (uint32_t type : {0xFFFFFFFFu, 0u, 3u}) {
                 const HRESULT hr = t.SetPower(kSameUser, 77, type, 0);
                 EXPECT_EQ(hr, E_INVALIDARG) << type;
                 if (hr != E_INVALIDARG) mismatch = E_FAIL;
             }
             EXPECT_EQ(t.Power(2), 1u);
             return mismatch;
         },
         S_OK},
        {"the honest clients' own profiles with option bits no mode has, priority 2",
         [](Isolation& base) {
             auto& t = static_cast<ProcessShare&>(base);
             _ZtProfileInfo colour = t.Colour(), depth = t.Depth();
             colour.options |= 0xFFFF0000;
             depth.options |= 0xFFFF0000;
             EXPECT_EQ(t.Valid({colour, depth}), kInvalidSet);
             EXPECT_EQ(t.Valid({depth}), kInvalidSet);
             return t.Hostile(kSameUser, {colour, depth}, 2);
         },
         kInvalidSet},
    };
}

TEST_P(ProcessShare, TheHonestClientsKeepTheirStreams) {
    const Row& row = GetParam();
    const auto before = HonestFrames();
    EXPECT_EQ(row.request(*this), row.status);
    ExpectHonestStreamsOn(before);
}

INSTANTIATE_TEST_SUITE_P(Hostile, ProcessShare, ::testing::ValuesIn(ShareRows()),
                         RowName);

}  // namespace
