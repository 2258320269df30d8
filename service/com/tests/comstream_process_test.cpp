// Client processes streaming one profile from the simulated camera through the service objects: each
// reads every frame in place from the service's shared memory. A client that fails, dies inside its
// callback or stops answering is dropped, and the others go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "comstream_support.h"
#include "platform/comremote.h"
#include "pool_support.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/com/ZtBufferPoolMavo.h"
#include "simcam/FactoryImage.h"
#include "simcam/VideoModes.h"
#include "simcam/VideoScene.h"

namespace {

namespace remote = platform::com::remote;
using comtest::Child;
using comtest::VariantGuard;

// The service roots alive, shared with them: the transport releases a root on one of its workers
// once the root's connection has gone, which may be after its test.
struct LiveRoots {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;  // guarded by mutex
};

// What the service offers each client connection: the class object, and the source of read-only
// descriptors of its sections for a client of another user.
class ServiceRoot final : public IUnknown {
  public:
    ServiceRoot(IZt3dCamera* camera, std::shared_ptr<LiveRoots> live) : m_camera(camera), m_live(std::move(live)) {
        m_camera->AddRef();
        std::lock_guard lock(m_live->mutex);
        ++m_live->count;
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IHxSectionSource)
            return remote::GetSectionSource(reinterpret_cast<IHxSectionSource**>(ppv));
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_camera->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

  private:
    ~ServiceRoot() {
        m_camera->Release();
        std::lock_guard lock(m_live->mutex);
        --m_live->count;
        m_live->changed.notify_all();
    }
    std::atomic<ULONG> m_refs{1};
    IZt3dCamera* m_camera;
    const std::shared_ptr<LiveRoots> m_live;
};

// An in-process client that writes down every frame buffer object it was handed.
class BlockWatcher final : public platform::com::Object<IZt3dBufferCb> {
  public:
    HRESULT OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData*) override {
        std::lock_guard lock(m_mutex);
        if (auto* block = dynamic_cast<CZtBufferMavo*>(buffer)) m_blocks.insert(block);
        return S_OK;
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag) override { return S_OK; }
    std::set<CZtBufferMavo*> Blocks() {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }

  private:
    std::mutex m_mutex;
    std::set<CZtBufferMavo*> m_blocks;
};

// kill() only queues SIGSTOP: the process may still answer until it is seen stopped.
bool IsStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// "<frames> <bad>" of a client's answer.
std::pair<size_t, size_t> Frames(const std::string& answer) {
    std::istringstream in(answer);
    size_t frames = 0, bad = 99;
    in >> frames >> bad;
    return {frames, bad};
}

// The server side of the clients of every test but the one of the call limit. A loaded machine may
// hold a client's answer for seconds; only that test should meet the transport's limit, the others
// allow a client as long as their own waits. Kept to the end, as the process's runtime is.
remote::Runtime& PatientServer() {
    static remote::Runtime* server = [] {
        remote::RuntimeOptions options = remote::RuntimeOptions::FromEnvironment();
        options.callTimeoutMs = 60000;
        return new remote::Runtime(options);
    }();
    return *server;
}

class ComStreamProcess : public comtest::CameraFixture {
  protected:
    void SetUp() override {
        UsePrivateRuntimeFolder();
        CameraFixture::SetUp();
        RegisterZtServiceMavoProxyStubs();
        const std::vector<_ZtProfileInfo> offered = Offered();
        auto yuy2 = std::find_if(offered.begin(), offered.end(),
                                 [](const _ZtProfileInfo& p) { return p.format == ZT_VIDEO_FORMAT_YUY2; });
        ASSERT_NE(yuy2, offered.end());
        profile_ = *yuy2;
        // The picture the simulated camera films in that mode.
        simcam::VideoMode mode;
        mode.format = simcam::PixelFormat::YUY2;
        mode.width = profile_.width;
        mode.height = profile_.height;
        mode.fpsNumerator = profile_.fps;
        const std::vector<uint8_t> picture = simcam::renderImage(
            simcam::Scene::standard(), simcam::factoryCalibration(), simcam::Stream::Third, mode);
        ASSERT_EQ(picture.size(), size_t{2} * profile_.width * profile_.height);
        std::ofstream(dir_ / "expected", std::ios::binary)
            .write(reinterpret_cast<const char*>(picture.data()),
                   static_cast<std::streamsize>(picture.size()));
    }
    void TearDown() override {
        clients_.clear();
        // A root may hold the class object's last reference, whose release logs: it must go before
        // the fixture's logger does, and it goes only once its connection has ended and been let go.
        for (const std::shared_ptr<remote::Connection>& connection : connections_)
            EXPECT_TRUE(!connection || connection->WaitClosed(60000));
        connections_.clear();
        {
            std::unique_lock lock(roots_->mutex);
            EXPECT_TRUE(roots_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return roots_->count == 0; }));
        }
        CameraFixture::TearDown();
    }

    // A client process over a connection of its own; as root it runs as another user, so that it
    // meets the sections through the service's section source.
    Child& Client(bool otherUser = true) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto* root = new ServiceRoot(camera_, roots_);
        std::shared_ptr<remote::Connection> connection;
        EXPECT_EQ(server_->Attach(fds[0], remote::Role::Server, root, &connection), S_OK);
        root->Release();
        connections_.push_back(connection);
        std::vector<std::string> args{HX_COMSTREAM_CLIENT, std::to_string(fds[1]),
                                      (dir_ / "expected").string()};
        if (otherUser) args.push_back("--other-user");
        clients_.push_back(std::make_unique<Child>(args, fds[1]));
        ::close(fds[1]);
        return *clients_.back();
    }
    std::string Start(Child& client, uint64_t id) {
        return client.Ask("start " + std::to_string(profile_.width) + " " + std::to_string(profile_.height) +
                          " " + std::to_string(profile_.fps) + " " + std::to_string(profile_.format) + " " +
                          std::to_string(id));
    }
    // Frames of a client once it has at least `n`.
    size_t AwaitFrames(Child& client, size_t n) {
        const auto [frames, bad] = Frames(client.Ask("await " + std::to_string(n)));
        EXPECT_GE(frames, n);
        EXPECT_EQ(bad, 0u) << "see the client's messages above";
        return frames;
    }
    int32_t Clients() {
        _ZtDeviceStreamingInfo info{};
        EXPECT_EQ(device->QueryDeviceStreamingInfo(&info), S_OK);
        for (int32_t i = 0; i < info.numOfStreams; ++i)
            if (static_cast<uint32_t>(info.streams[i].kztStreamType) == profile_.streamType)
                return info.streams[i].numOfClients;
        return 0;
    }
    bool AwaitClients(int32_t n) {
        return Eventually([&] { return Clients() == n; });
    }
    static bool AnotherUser() { return ::geteuid() == 0; }

    remote::Runtime* server_ = &PatientServer();
    const std::shared_ptr<LiveRoots> roots_ = std::make_shared<LiveRoots>();
    _ZtProfileInfo profile_{};
    std::vector<std::shared_ptr<remote::Connection>> connections_;
    std::vector<std::unique_ptr<Child>> clients_;
};

TEST_F(ComStreamProcess, TwoClientsReadEveryFrameInPlaceAndAFailingOneIsDropped) {
    Child& a = Client();
    Child& b = Client();
    ASSERT_EQ(Start(a, 1), "00000000");
    ASSERT_EQ(Start(b, 2), "00000000");
    ASSERT_TRUE(AwaitClients(2));
    AwaitFrames(a, 10);
    AwaitFrames(b, 10);

    // Each section was opened for reading only; another user had it from the service's source.
    for (Child* client : {&a, &b}) {
        std::istringstream in(client->Ask("sections"));
        int refused = 0, served = -1;
        in >> refused >> served;
        EXPECT_EQ(refused, 1);
        if (AnotherUser())
            EXPECT_GE(served, 1);
        else
            EXPECT_EQ(served, 0);
    }

    // S_FALSE drops the client; the other goes on.
    const size_t died = Count(tqsdk::LOG_WARN, "Client died: ");
    EXPECT_EQ(a.Ask("answer 00000001"), "ok");
    ASSERT_TRUE(AwaitRecord(tqsdk::LOG_WARN, "Client died: ", died + 1));
    ASSERT_TRUE(AwaitClients(1));
    const size_t dropped = Frames(a.Ask("await 0")).first;
    const size_t before = Frames(b.Ask("await 0")).first;
    AwaitFrames(b, before + 10);
    EXPECT_EQ(Frames(a.Ask("await 0")).first, dropped);
    EXPECT_EQ(a.Ask("stop"), "00000000 00000000");  // harmless once dropped
    EXPECT_EQ(b.Ask("stop"), "00000000 00000000");
    EXPECT_TRUE(AwaitClients(0));
}

// A client of the service's own user opens the sections by name, read-only, and its streaming-status
// subscription is told of its own stream; the first notification comes before the call returns.
TEST_F(ComStreamProcess, SameUserClientReadsBySectionNameAndHearsTheStatus) {
    Child& a = Client(false);
    EXPECT_EQ(a.Ask("subscribe"), "00000000 1");
    ASSERT_EQ(Start(a, 1), "00000000");
    AwaitFrames(a, 5);
    EXPECT_EQ(a.Ask("sections"), "1 0");
    std::istringstream in(a.Ask("updates 2"));
    size_t updates = 0;
    int32_t clients = -1;
    in >> updates >> clients;
    EXPECT_GE(updates, 2u);
    EXPECT_EQ(clients, 1);
    EXPECT_EQ(a.Ask("stop"), "00000000 00000000");
    EXPECT_TRUE(AwaitClients(0));
}

// Killed while it holds a frame locked inside its callback: the block is given back, the client's
// stream ends, and the other client keeps streaming.
TEST_F(ComStreamProcess, ClientKilledInsideItsCallbackCostsTheOthersNothing) {
    auto* watcher = new BlockWatcher;
    VariantGuard set{comtest::ProfilesVariant({profile_})};
    IZt3dActiveStream* watching = nullptr;
    ASSERT_EQ(device->AddClient(9, 0, 0, set.v, watcher, 1, 1, &watching), S_OK);
    Child& a = Client();
    Child& b = Client();
    ASSERT_EQ(Start(a, 1), "00000000");
    ASSERT_EQ(Start(b, 2), "00000000");
    ASSERT_TRUE(AwaitClients(3));
    AwaitFrames(a, 3);
    EXPECT_EQ(a.Ask("hang"), "ok");
    EXPECT_EQ(a.ReadLine(), "locked");
    a.Kill();
    ASSERT_TRUE(connections_[0]->WaitClosed(60000));
    ASSERT_TRUE(AwaitRecord(tqsdk::LOG_WARN, "Client died: "));
    ASSERT_TRUE(AwaitClients(2));
    const size_t before = Frames(b.Ask("await 0")).first;
    AwaitFrames(b, before + 10);

    // Once every stream has ended no block stays locked, the dead client's included.
    EXPECT_EQ(b.Ask("stop"), "00000000 00000000");
    EXPECT_EQ(watching->Release(), 0u);
    ASSERT_TRUE(AwaitClients(0));
    const std::set<CZtBufferMavo*> blocks = watcher->Blocks();
    EXPECT_FALSE(blocks.empty());
    EXPECT_TRUE(Eventually([&] {
        for (CZtBufferMavo* block : blocks)
            if (block->LockCount() != 0) return false;
        return true;
    }));
    watcher->Release();
}

// A stopped client is cut off by the transport's call limit; the other client's frames go on all
// the while.
TEST_F(ComStreamProcess, StoppedClientIsDroppedWithinTheCallLimit) {
    server_ = &remote::Runtime::Process();  // the transport's own limit
    Child& a = Client();
    Child& b = Client();
    ASSERT_EQ(Start(a, 1), "00000000");
    ASSERT_EQ(Start(b, 2), "00000000");
    ASSERT_TRUE(AwaitClients(2));
    AwaitFrames(a, 3);
    AwaitFrames(b, 3);
    ASSERT_EQ(::kill(a.Pid(), SIGSTOP), 0);
    std::unique_ptr<void, std::function<void(void*)>> resume(
        this, [pid = a.Pid()](void*) { ::kill(pid, SIGCONT); });
    ASSERT_TRUE(Eventually([&] { return IsStopped(a.Pid()); }));
    const size_t died = Count(tqsdk::LOG_WARN, "Client died: ");
    size_t frames = Frames(b.Ask("await 0")).first;
    frames = AwaitFrames(b, frames + 10);
    ASSERT_TRUE(AwaitRecord(tqsdk::LOG_WARN, "Client died: ", died + 1));
    EXPECT_TRUE(connections_[0]->WaitClosed(60000));
    ASSERT_TRUE(AwaitClients(1));
    AwaitFrames(b, frames + 10);
    EXPECT_EQ(b.Ask("stop"), "00000000 00000000");
}

}  // namespace
