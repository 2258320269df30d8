// What one peer may hold of a server: its calls (nested or not, alone and with the other
// connections of its process), the answers it leaves unread, the objects it keeps, and the time a
// call to it may take. Past each bound only that peer waits or fails; the server answers the others.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "raw_peer.h"
#include "remote_interfaces.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client-side node whose Nest waits until the test lets it go (or `patience` runs out), and
// counts how many of its calls run at once.
class WaitingNode final : public platform::com::Object<ITestNode> {
  public:
    explicit WaitingNode(std::chrono::milliseconds patience) : patience_(patience) {}
    HRESULT Nest(ITestNode*, LONG, LONG* result) override {
        std::unique_lock lock(mutex_);
        ++running_;
        peak_ = std::max(peak_, running_);
        cv_.notify_all();
        cv_.wait_for(lock, patience_, [&] { return go_; });
        --running_;
        *result = 9;
        return S_OK;
    }
    void Go() {
        std::lock_guard lock(mutex_);
        go_ = true;
        cv_.notify_all();
    }
    // Waits until `n` calls have reached it, or a while; the peak seen.
    size_t AwaitRunning(size_t n, std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, most, [&] { return running_ >= n; });
        return peak_;
    }
    size_t Peak() {
        std::lock_guard lock(mutex_);
        return peak_;
    }

    HRESULT Tag(LONG* tag) override { return *tag = 9, S_OK; }
    HRESULT Keep(ITestNode*) override { return E_NOTIMPL; }
    HRESULT GetKept(ITestNode**) override { return E_NOTIMPL; }
    HRESULT Same(ITestNode*, ITestNode*, LONG*) override { return E_NOTIMPL; }
    HRESULT IsSelf(ITestNode*, LONG*) override { return E_NOTIMPL; }
    HRESULT Refs(LONG*) override { return E_NOTIMPL; }
    HRESULT Make(LONG, ITestNode**) override { return E_NOTIMPL; }
    HRESULT Block() override { return E_NOTIMPL; }
    HRESULT Unblock() override { return E_NOTIMPL; }
    HRESULT CallLater(ITestNode*) override { return E_NOTIMPL; }
    HRESULT Stats(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }

  private:
    const std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t running_ = 0;  // GUARDED_BY(mutex_), and the two below
    size_t peak_ = 0;
    bool go_ = false;
};

class RemoteBounds : public ::testing::Test {
  protected:
    void SetUp() override {
        RegisterTestInterfaces();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        root_ = new TestNode(1);
    }
    void TearDown() override {
        server_.reset();
        root_->Release();
        CoUninitialize();
    }

    // A server connection; the other end is returned.
    int Serve(std::shared_ptr<remote::Connection>* conn) {
        const int fd = rawpeer::Serve(*server_, root_->Identity(), conn);
        EXPECT_GE(fd, 0);
        return fd;
    }

    struct Client {
        std::shared_ptr<remote::Connection> server, client;
        ITestNode* node = nullptr;
    };
    // A client connection from `runtime`, offering `offered`.
    Client Connect(remote::Runtime& runtime, IUnknown* offered) {
        Client c;
        EXPECT_EQ(runtime.Attach(Serve(&c.server), remote::Role::Client, offered, &c.client), S_OK);
        EXPECT_EQ(c.client->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(&c.node)), S_OK);
        return c;
    }
    void Disconnect(Client& c) {
        if (c.node) c.node->Release();
        c.client->Close();
        EXPECT_TRUE(c.client->WaitClosed(10000));
        EXPECT_TRUE(c.server->WaitClosed(10000));
    }

    // A connection of its own is answered.
    void ExpectAnotherServed() {
        remote::Runtime other;
        Client c = Connect(other, nullptr);
        LONG tag = 0;
        EXPECT_EQ(c.node->Tag(&tag), S_OK);
        EXPECT_EQ(tag, 1);
        Disconnect(c);
    }

    TestNode* root_ = nullptr;
    std::unique_ptr<remote::Runtime> server_;
};

// Each row: calls that each wait on a nested call back into their client, spread over connections
// of one process. However many are made, the server runs no more of them at once than the bound
// allows (a call waiting on its client lets one more in, up to the bound once more); the rest wait
// unread, and so do the answers behind them: the client is cut off once its calls time out, and
// nothing of the server stays held for it.
struct NestedRow {
    const char* name;
    size_t connections;
    size_t incomingCalls;
    size_t peerCalls;
    size_t bound;  // calls reaching the clients at once: at least this many, and at most this many
                   // plus one for each further connection (each may be reading a call as another
                   // connection's call takes the last place)
};

class NestedCallsCount : public RemoteBounds, public ::testing::WithParamInterface<NestedRow> {};

TEST_P(NestedCallsCount, AgainstTheBoundOfTheirConnectionAndProcess) {
    const NestedRow& row = GetParam();
    remote::RuntimeOptions options;
    options.incomingCalls = row.incomingCalls;
    options.peerCalls = row.peerCalls;
    options.callTimeoutMs = 3000;
    server_ = std::make_unique<remote::Runtime>(options);
    remote::Runtime runtime;
    auto* waiting = new WaitingNode(std::chrono::seconds(20));
    std::vector<Client> clients;
    for (size_t i = 0; i < row.connections; ++i) clients.push_back(Connect(runtime, waiting->Identity()));
    ITestNode* mine = nullptr;
    ASSERT_EQ(waiting->QueryInterface(IID_ITestNode, reinterpret_cast<void**>(&mine)), S_OK);

    constexpr size_t kCalls = 24;  // more than any row's bound
    std::vector<std::thread> callers;
    std::atomic<size_t> cutOff{0};
    for (size_t i = 0; i < kCalls; ++i)
        callers.emplace_back([&, i] {
            LONG result = 0;
            ITestNode* node = clients[i % clients.size()].node;
            if (node->Nest(mine, 1, &result) == RPC_S_SERVER_UNAVAILABLE_HR) cutOff.fetch_add(1);
        });
    waiting->AwaitRunning(row.bound, std::chrono::seconds(10));
    // Room for more to arrive, were they let in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(waiting->Peak(), row.bound);
    EXPECT_LE(waiting->Peak(), row.bound + row.connections - 1);

    // Another connection is served meanwhile, unless it shares the bound of this process.
    if (row.peerCalls > kCalls) ExpectAnotherServed();
    for (auto& t : callers) t.join();
    EXPECT_EQ(cutOff.load(), kCalls);
    waiting->Go();
    mine->Release();
    for (Client& c : clients) Disconnect(c);
    waiting->Release();
}

const NestedRow kNestedRows[] = {
    {"one connection", 1, 4, 64, 8},  // the process's bound is far off
    {"three connections of one process", 3, 4, 4, 8},
};

INSTANTIATE_TEST_SUITE_P(Remote, NestedCallsCount, ::testing::ValuesIn(kNestedRows),
                         [](const ::testing::TestParamInfo<NestedRow>& info) {
                             std::string name;
                             for (char ch : std::string(info.param.name)) name += std::isalnum(ch) ? ch : '_';
                             return name;
                         });

// A call the server makes to its client inside that client's own call is timed like any other:
// a client that never answers it is cut off, and the call it made fails.
TEST_F(RemoteBounds, ANestedCallToTheClientIsTimedOut) {
    remote::RuntimeOptions options;
    options.callTimeoutMs = 300;
    server_ = std::make_unique<remote::Runtime>(options);
    remote::Runtime runtime;
    auto* waiting = new WaitingNode(std::chrono::seconds(5));
    Client c = Connect(runtime, waiting->Identity());
    ITestNode* mine = nullptr;
    ASSERT_EQ(waiting->QueryInterface(IID_ITestNode, reinterpret_cast<void**>(&mine)), S_OK);
    LONG result = 0;
    const auto start = Clock::now();
    EXPECT_EQ(c.node->Nest(mine, 1, &result), RPC_S_SERVER_UNAVAILABLE_HR);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // not waited out
    EXPECT_TRUE(c.server->WaitClosed(10000));
    waiting->Go();
    mine->Release();
    c.node->Release();
    c.node = nullptr;
    c.client->Close();
    EXPECT_TRUE(c.client->WaitClosed(10000));
    waiting->Release();
}

// Objects handed to one connection are bounded: past the bound the call that would hand out one
// more fails and the object goes; once the peer lets some go, it gets new ones again.
TEST_F(RemoteBounds, ObjectsOfOneConnectionAreBounded) {
    constexpr size_t kBound = 16;
    remote::RuntimeOptions options;
    options.objectsPerConnection = kBound;
    server_ = std::make_unique<remote::Runtime>(options);
    remote::Runtime runtime;
    const LONG liveBefore = TestNode::live.load();
    Client c = Connect(runtime, nullptr);  // holds the root: one of the bound
    std::vector<ITestNode*> made;
    HRESULT hr = S_OK;
    for (size_t i = 0; i < 2 * kBound && hr == S_OK; ++i) {
        ITestNode* node = nullptr;
        hr = c.node->Make(static_cast<LONG>(10 + i), &node);
        if (hr == S_OK) made.push_back(node);
    }
    EXPECT_EQ(hr, RPC_S_SERVER_TOO_BUSY_HR);
    EXPECT_EQ(made.size(), kBound - 1);
    // The refused one went; another connection still gets objects.
    {
        Client other = Connect(runtime, nullptr);
        ITestNode* node = nullptr;
        EXPECT_EQ(other.node->Make(5, &node), S_OK);
        if (node) node->Release();
        Disconnect(other);
    }
    for (ITestNode* n : made) n->Release();
    made.clear();
    ITestNode* again = nullptr;
    for (int i = 0; i < 500; ++i) {  // the releases reach the server shortly
        hr = c.node->Make(99, &again);
        if (hr == S_OK) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(hr, S_OK);
    if (again) again->Release();
    Disconnect(c);
    for (int i = 0; i < 500 && TestNode::live.load() != liveBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(TestNode::live.load(), liveBefore);
}

// A peer that writes calls and never reads the answers is read no further once their bytes reach
// the bound: its later calls wait unread, nothing is dropped, and the others are answered. Once it
// reads, every call is answered; its end gives back what was queued for it.
TEST_F(RemoteBounds, AnswersNobodyReadsStopTheReadingOfTheirConnection) {
    constexpr size_t kCalls = 60000;
    remote::RuntimeOptions options;
    options.unsentBytes = 64 * 1024;
    server_ = std::make_unique<remote::Runtime>(options);
    const std::vector<char> bytes = rawpeer::PipelinedCalls(kCalls, IID_ITestKinds, 5, kTestRed);  // OutEnum
    ASSERT_GT(bytes.size(), kCalls * 32);

    std::shared_ptr<remote::Connection> hostile;
    const int fd = Serve(&hostile);
    const LONG runsBefore = [&] {
        LONG runs = 0;
        EXPECT_EQ(root_->Runs(&runs), S_OK);
        return runs;
    }();
    // Written until the server stops taking them.
    size_t sent = 0;
    rawpeer::WriteUnread(fd, bytes, &sent, std::chrono::seconds(1));
    EXPECT_LT(sent, bytes.size());
    LONG runs = 0;
    ASSERT_EQ(root_->Runs(&runs), S_OK);
    EXPECT_LT(static_cast<size_t>(runs - runsBefore), kCalls / 4);

    ExpectAnotherServed();  // meanwhile

    // Reading now, the peer gets every answer: the rest of its calls go in as the answers go out.
    std::thread drain([fd] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(sent, bytes.size());
    for (int i = 0; i < 2000 && static_cast<size_t>(runs - runsBefore) < kCalls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(root_->Runs(&runs), S_OK);
    }
    EXPECT_EQ(static_cast<size_t>(runs - runsBefore), kCalls);
    EXPECT_TRUE(hostile->IsConnected());
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
    ::close(fd);
    EXPECT_TRUE(hostile->WaitClosed(10000));
}

}  // namespace
