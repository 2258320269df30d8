// What a misbehaving peer can send to a live server: bad frames (hand-made and fuzzed), and
// well-framed messages with bad contents. Each gives a clear failure or a dropped connection; the
// server's other connections and the process carry on.

#include <capnp/rpc-twoparty.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/io.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remote/wire.capnp.h"
#include "raw_peer.h"
#include "remote_interfaces.h"
#include "remote_peer_process.h"

namespace {

namespace wire = platform::com::remote::wire;

std::string FdList() {
    std::string all;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0)
            all += std::string(e->d_name) + "=" + target + " ";
    }
    if (dir) ::closedir(dir);
    return all;
}

size_t OpenFds() {
    size_t n = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    while (::readdir(dir)) ++n;
    ::closedir(dir);
    return n;
}

class RemoteBadInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RegisterTestInterfaces();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        root_ = new TestNode(1);
        server_ = std::make_unique<remote::Runtime>();
    }
    void TearDown() override {
        server_.reset();
        root_->Release();
        CoUninitialize();
    }

    // A server connection; the other end is returned raw.
    int Serve(std::shared_ptr<remote::Connection>* conn) {
        const int fd = rawpeer::Serve(*server_, root_->Identity(), conn);
        EXPECT_GE(fd, 0);
        return fd;
    }

    // The server still answers a well-behaved client.
    void ExpectServing() {
        std::shared_ptr<remote::Connection> conn;
        int fd = Serve(&conn);
        remote::Runtime client;
        std::shared_ptr<remote::Connection> mine;
        ASSERT_EQ(client.Attach(fd, remote::Role::Client, nullptr, &mine), S_OK);
        ITestNode* node = nullptr;
        ASSERT_EQ(mine->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(&node)), S_OK);
        LONG tag = 0;
        EXPECT_EQ(node->Tag(&tag), S_OK);
        EXPECT_EQ(tag, 1);
        node->Release();
        mine->Close();
        EXPECT_TRUE(mine->WaitClosed(10000));
        EXPECT_TRUE(conn->WaitClosed(10000));
    }

    TestNode* root_ = nullptr;
    std::unique_ptr<remote::Runtime> server_;
};

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) std::memcpy(&bytes[4 * i++], &w, 4);
    return bytes;
}

TEST_F(RemoteBadInputTest, FramesOverTheLimitsDropTheConnectionAtOnce) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> many = Words({599});
    many.resize(4 + 600 * 4 + 4, 0);
    const Case cases[] = {
        {"segment count 0xFFFFFFFF", Words({0xFFFFFFFFu, 1})},
        {"600 segments", many},
        {"a huge segment", Words({0, 0x7FFFFFFFu})},
        {"segments over the limit together", Words({1, 40000, 40000, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<remote::Connection> conn;
        int fd = Serve(&conn);
        ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // Dropped by the guard, not by this end closing.
        EXPECT_TRUE(conn->WaitClosed(10000));
        char buffer[4096];  // what the server sent before it dropped the connection, then the end
        ssize_t n = 0;
        for (int i = 0; i < 64 && (n = ::read(fd, buffer, sizeof buffer)) > 0; ++i) {
        }
        EXPECT_EQ(n, 0);
        ::close(fd);
    }
    ExpectServing();
}

TEST_F(RemoteBadInputTest, GarbageTruncatedAndFuzzedFramesEndOnlyTheirConnection) {
    std::vector<std::vector<uint8_t>> inputs = {
        {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'},
        Words({0, 10, 1, 2}),                                           // a message cut short
        Words({0, 0}),                                                  // an empty segment
        Words({0, 2, 0x12345678, 0x9ABCDEF0, 0xFFFFFFFF, 0xFFFFFFFF}),  // pointers out of the segment
    };
    std::mt19937 random(20261215);
    for (int i = 0; i < 150; ++i) {
        std::vector<uint8_t> bytes;
        if (i % 2) {
            // A plausible table before random words, so the reader gets past the framing.
            const uint32_t words = 1 + random() % 64;
            bytes = Words({0, words});
            for (uint32_t w = 0; w < words * 2; ++w) {
                auto more = Words({static_cast<uint32_t>(random())});
                bytes.insert(bytes.end(), more.begin(), more.end());
            }
        } else {
            bytes.resize(1 + random() % 300);
            for (auto& b : bytes) b = static_cast<uint8_t>(random());
        }
        inputs.push_back(std::move(bytes));
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        std::shared_ptr<remote::Connection> conn;
        int fd = Serve(&conn);
        ssize_t written = ::write(fd, inputs[i].data(), inputs[i].size());
        (void)written;  // the server may have dropped the connection already
        ::shutdown(fd, SHUT_WR);
        EXPECT_TRUE(conn->WaitClosed(10000));
        ::close(fd);
    }
    ExpectServing();
}

// A raw client of the wire protocol, for messages no proxy would send.
class RawClient {
  public:
    explicit RawClient(int fd)
        : io_(kj::setupAsyncIo()),
          stream_(io_.lowLevelProvider->wrapUnixSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP)),
          client_(*stream_, 32),
          root_(client_.bootstrap().castAs<wire::Object>()) {}

    // The call's status, or the code of its transport failure.
    HRESULT Call(const IID& iid, uint16_t method,
                 const std::function<void(wire::Object::CallParams::Builder)>& fill) {
        auto request = Request(iid, method, fill);
        try {
            auto response = request.send().wait(io_.waitScope);
            last_ = response.getOuts().getItems().size() ? response.getOuts().getItems()[0].getI32() : 0;
            return response.getStatus();
        } catch (const kj::Exception& e) {
            return e.getType() == kj::Exception::Type::DISCONNECTED ? RPC_S_SERVER_UNAVAILABLE_HR : E_FAIL;
        }
    }
    int32_t Last() const { return last_; }
    void Pause() { io_.provider->getTimer().afterDelay(10 * kj::MILLISECONDS).wait(io_.waitScope); }

    // Sends a call without waiting for its answer: it goes out while this side's loop turns (Pause).
    void Post(const IID& iid, uint16_t method,
              const std::function<void(wire::Object::CallParams::Builder)>& fill) {
        posted_.add(Request(iid, method, fill)
                        .send()
                        .then([this](capnp::Response<wire::Object::CallResults>&&) { ++answered_; },
                              [this](kj::Exception&&) { ++failed_; })
                        .eagerlyEvaluate(nullptr));
    }
    size_t Answered() const { return answered_; }
    size_t Failed() const { return failed_; }

  private:
    capnp::Request<wire::Object::CallParams, wire::Object::CallResults> Request(
        const IID& iid, uint16_t method, const std::function<void(wire::Object::CallParams::Builder)>& fill) {
        auto request = root_.callRequest();
        request.setIid(kj::arrayPtr(reinterpret_cast<const kj::byte*>(&iid), sizeof iid));
        request.setMethod(method);
        fill(request);
        return request;
    }

    kj::AsyncIoContext io_;
    kj::Own<kj::AsyncCapabilityStream> stream_;
    capnp::TwoPartyClient client_;
    wire::Object::Client root_;
    int32_t last_ = 0;
    size_t answered_ = 0;
    size_t failed_ = 0;
    kj::Vector<kj::Promise<void>> posted_;
};

std::atomic<int> g_rawServersGone{0};

class RawFd final : public wire::Fd::Server {
  public:
    explicit RawFd(int fd) : fd_(fd) {}
    kj::Maybe<int> getFd() override {
        if (fd_ < 0) return nullptr;
        return fd_.get();
    }

  private:
    kj::AutoCloseFd fd_;
};

class RawObject final : public wire::Object::Server {
  public:
    ~RawObject() { g_rawServersGone.fetch_add(1); }
};

using Fill = std::function<void(wire::Object::CallParams::Builder)>;

Fill Args(std::function<void(capnp::List<wire::Value>::Builder)> set, unsigned count = 1) {
    return [set, count](wire::Object::CallParams::Builder p) { set(p.initArgs().initItems(count)); };
}

Fill AVariant(std::function<void(wire::Variant::Builder)> set) {
    return Args([set](capnp::List<wire::Value>::Builder items) { set(items[0].initVariant()); });
}

// Well-framed calls whose contents a stub must refuse, with the code each one answers.
struct BadCall {
    const char* name;
    IID iid;
    uint16_t method;
    Fill fill;
    HRESULT expected;
};

std::vector<BadCall> BadCalls() {
    const IID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    return {
        {"unknown interface", unknown, 0, Args([](auto items) { items[0].setI32(1); }), E_NOINTERFACE},
        {"method past the table", IID_ITestKinds, 99, Args([](auto) {}, 0), RPC_S_PROCNUM_OUT_OF_RANGE_HR},
        {"too few values", IID_ITestKinds, 0, Args([](auto) {}, 0), RPC_X_BAD_STUB_DATA},
        {"too many values", IID_ITestKinds, 0, Args([](auto items) { items[0].setI32(1); }, 2),
         RPC_X_BAD_STUB_DATA},
        {"value of another kind", IID_ITestKinds, 0, Args([](auto items) { items[0].setU64(1); }),
         RPC_X_BAD_STUB_DATA},
        {"enum16 over 32767", IID_ITestKinds, 4, Args([](auto items) { items[0].setEnum16(40000); }),
         RPC_X_ENUM_VALUE_OUT_OF_RANGE},
        {"record of another size", IID_ITestKinds, 6,
         Args([](auto items) { items[0].setRecord(kj::heapArray<kj::byte>(5)); }), RPC_X_BAD_STUB_DATA},
        {"string of odd bytes", IID_ITestKinds, 9,
         Args([](auto items) { items[0].initBstr().setUnits(kj::heapArray<kj::byte>(3)); }),
         RPC_X_BAD_STUB_DATA},
        {"null string with units", IID_ITestKinds, 9, Args([](auto items) {
             auto b = items[0].initBstr();
             b.setIsNull(true);
             b.setUnits(kj::heapArray<kj::byte>(2));
         }),
         RPC_X_BAD_STUB_DATA},
        {"VT_I4 as a real", IID_ITestKinds, 10, AVariant([](auto v) { v.setVt(VT_I4), v.setReal(1.0); }),
         RPC_X_BAD_STUB_DATA},
        {"VT_BOOL of 5", IID_ITestKinds, 10, AVariant([](auto v) { v.setVt(VT_BOOL), v.setInteger(5); }),
         RPC_X_BAD_STUB_DATA},
        {"VT_UI1 of 300", IID_ITestKinds, 10, AVariant([](auto v) { v.setVt(VT_UI1), v.setInteger(300); }),
         RPC_X_BAD_STUB_DATA},
        {"VT_UNKNOWN", IID_ITestKinds, 10, AVariant([](auto v) { v.setVt(VT_UNKNOWN), v.setEmpty(); }),
         RPC_X_BAD_STUB_DATA},
        {"VT_BYREF", IID_ITestKinds, 10, AVariant([](auto v) { v.setVt(VT_BYREF | VT_I4), v.setInteger(1); }),
         RPC_X_BAD_STUB_DATA},
        {"raw array of a partial element", IID_ITestKinds, 10, AVariant([](auto v) {
             v.setVt(VT_ARRAY | VT_I4);
             v.initArray().setRaw(kj::heapArray<kj::byte>(3));
         }),
         RPC_X_BAD_STUB_DATA},
        {"variant array sent as strings", IID_ITestKinds, 10, AVariant([](auto v) {
             v.setVt(VT_ARRAY | VT_VARIANT);
             v.initArray().initBstrs(1);
         }),
         RPC_X_BAD_STUB_DATA},
        {"bounds past the index range", IID_ITestKinds, 10, AVariant([](auto v) {
             v.setVt(VT_ARRAY | VT_UI1);
             auto a = v.initArray();
             a.setLbound(INT32_MAX);
             a.setRaw(kj::heapArray<kj::byte>(2));
         }),
         RPC_X_BAD_STUB_DATA},
        {"nesting past the depth", IID_ITestKinds, 10, AVariant([](auto v) {
             for (int i = 0; i < 20; ++i) {
                 v.setVt(VT_ARRAY | VT_VARIANT);
                 v = v.initArray().initVariants(1)[0];
             }
             v.setVt(VT_I4);
             v.setInteger(1);
         }),
         RPC_X_BAD_STUB_DATA},
        {"interface index past the list", IID_ITestNode, 1, Args([](auto items) { items[0].setCap(3); }),
         RPC_X_BAD_STUB_DATA},
        {"descriptor index past the list", IID_ITestKinds, 13, Args([](auto items) { items[0].setFd(0); }),
         RPC_X_BAD_STUB_DATA},
        {"no descriptor for an [in] one", IID_ITestKinds, 13, Args([](auto items) { items[0].setFd(-1); }),
         RPC_X_BAD_STUB_DATA},
        {"descriptor capability without a descriptor", IID_ITestKinds, 13,
         [](wire::Object::CallParams::Builder p) {
             p.initArgs().initItems(1)[0].setFd(0);
             p.initFds(1).set(0, kj::heap<RawFd>(-1));
         },
         RPC_X_BAD_STUB_DATA},
        // A method with an [out] descriptor whose [in] string is refused.
        {"section name of odd bytes", IID_IHxSectionSource, 0,
         Args([](auto items) { items[0].initBstr().setUnits(kj::heapArray<kj::byte>(3)); }),
         RPC_X_BAD_STUB_DATA},
        {"section name of another kind", IID_IHxSectionSource, 0,
         Args([](auto items) { items[0].setFd(0); }), RPC_X_BAD_STUB_DATA},
    };
}

TEST_F(RemoteBadInputTest, MessagesWithBadContentsFailClearly) {
    std::shared_ptr<remote::Connection> conn;
    RawClient raw(Serve(&conn));
    const std::vector<BadCall> cases = BadCalls();
    for (const BadCall& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw.Call(c.iid, c.method, c.fill), c.expected);
    }
    EXPECT_TRUE(conn->IsConnected());

    // Capabilities a method does not expect are let go.
    const int goneBefore = g_rawServersGone.load();
    EXPECT_EQ(raw.Call(IID_ITestKinds, 0,
                       [](wire::Object::CallParams::Builder p) {
                           p.initArgs().initItems(1)[0].setI32(41);
                           auto caps = p.initCaps(2);
                           caps.set(0, kj::heap<RawObject>());
                           caps.set(1, kj::heap<RawObject>());
                       }),
              S_OK);
    EXPECT_EQ(raw.Last(), 41);
    for (int i = 0; i < 200 && g_rawServersGone.load() < goneBefore + 2; ++i)
        raw.Pause();  // the server's release messages arrive on this loop
    EXPECT_EQ(g_rawServersGone.load(), goneBefore + 2);

    // Afterwards the connection still serves good calls.
    EXPECT_EQ(raw.Call(IID_ITestKinds, 0, Args([](auto items) { items[0].setI32(7); })), S_OK);
    EXPECT_EQ(raw.Last(), 7);
}

// What descriptors 0 to 2 of a process are: the link of each, or "closed".
std::string StandardFds(pid_t pid) {
    std::string all;
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        all += std::to_string(fd) + "=" +
               (::readlink(link.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : "closed") + " ";
    }
    return all;
}

// The same calls against a server in another process: none touches the server's descriptors 0 to
// 2, and the connection serves a good call after each.
TEST(RemoteBadInputProcessTest, BadCallsLeaveTheServersStandardDescriptorsAndTheConnection) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const pid_t peer = SpawnPeer(fds[1], "server", 5);
    ::close(fds[1]);
    ASSERT_GT(peer, 0);
    {
        RawClient raw(fds[0]);
        auto good = [&](int32_t v) { return Args([v](auto items) { items[0].setI32(v); }); };
        ASSERT_EQ(raw.Call(IID_ITestKinds, 0, good(1)), S_OK);  // the peer is up
        const std::string before = StandardFds(peer);
        int32_t next = 100;
        for (const BadCall& c : BadCalls()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(raw.Call(c.iid, c.method, c.fill), c.expected);
            EXPECT_EQ(StandardFds(peer), before);
            EXPECT_EQ(raw.Call(IID_ITestKinds, 0, good(++next)), S_OK);
            EXPECT_EQ(raw.Last(), next);
        }
    }  // the peer ends with its connection
    int status = ExitOf(peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(RemoteBadInputTest, TooManyDescriptorsFailAndNoneStayOpen) {
    const size_t before = OpenFds();
    const std::string before_list = FdList();
    {
        std::shared_ptr<remote::Connection> conn;
        RawClient raw(Serve(&conn));
        HRESULT hr = raw.Call(IID_ITestKinds, 13, [](wire::Object::CallParams::Builder p) {
            p.initArgs().initItems(1)[0].setFd(19);
            auto fds = p.initFds(20);
            for (unsigned i = 0; i < 20; ++i)
                fds.set(i, kj::heap<RawFd>(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
        });
        EXPECT_TRUE(hr == RPC_X_BAD_STUB_DATA || hr == RPC_S_SERVER_UNAVAILABLE_HR) << std::hex << hr;
        conn->Close();
        EXPECT_TRUE(conn->WaitClosed(10000));
    }
    ExpectServing();
    // Connections are taken down on the loop thread after their last user lets go.
    for (int i = 0; i < 500 && OpenFds() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(OpenFds(), before) << before_list << "\n" << FdList();
}

// A peer that writes calls without waiting for answers is read no further than the bound allows,
// while another connection's calls are answered; cut off, it leaves the server as it was.
TEST_F(RemoteBadInputTest, PipelinedCallsAreHeldBackOnTheirOwnConnection) {
    constexpr size_t kBound = 8;
    constexpr size_t kCalls = 2000;
    remote::RuntimeOptions options;
    options.incomingCalls = kBound;
    server_ = std::make_unique<remote::Runtime>(options);

    std::shared_ptr<remote::Connection> hostile;
    RawClient raw(Serve(&hostile));
    constexpr uint16_t kBlock = 8;  // ITestNode::Block: waits until released or its caller goes
    for (size_t i = 0; i < kCalls; ++i)
        raw.Post(IID_ITestNode, kBlock, [](wire::Object::CallParams::Builder p) { p.initArgs().initItems(0); });

    std::shared_ptr<remote::Connection> honestServer;
    remote::Runtime client;
    std::shared_ptr<remote::Connection> honest;
    ASSERT_EQ(client.Attach(Serve(&honestServer), remote::Role::Client, nullptr, &honest), S_OK);
    ITestNode* node = nullptr;
    ASSERT_EQ(honest->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(&node)), S_OK);
    LONG live = 0, rundowns = 0, blocked = 0;
    for (int i = 0; i < 1000 && static_cast<size_t>(blocked) < kBound; ++i) {
        raw.Pause();
        ASSERT_EQ(node->Stats(&live, &rundowns, &blocked), S_OK);
    }
    ASSERT_GE(static_cast<size_t>(blocked), kBound);
    for (int i = 0; i < 20; ++i) raw.Pause();  // room to read further, were it not held back

    LONG tag = 0;
    EXPECT_EQ(node->Tag(&tag), S_OK);
    EXPECT_EQ(tag, 1);
    ASSERT_EQ(node->Stats(&live, &rundowns, &blocked), S_OK);
    // What one read of the socket brought in may still start; the rest waits unread.
    EXPECT_LE(static_cast<size_t>(blocked), 2 * kBound);
    EXPECT_EQ(raw.Answered() + raw.Failed(), 0u);
    EXPECT_TRUE(hostile->IsConnected());

    hostile->Close();
    EXPECT_TRUE(hostile->WaitClosed(10000));
    for (int i = 0; i < 1000 && raw.Answered() + raw.Failed() < kCalls; ++i) raw.Pause();
    EXPECT_EQ(raw.Answered() + raw.Failed(), kCalls);
    for (int i = 0; i < 1000 && blocked != 0; ++i) {
        raw.Pause();
        ASSERT_EQ(node->Stats(&live, &rundowns, &blocked), S_OK);
    }
    EXPECT_EQ(blocked, 0);
    EXPECT_TRUE(honest->IsConnected());
    node->Release();
    honest->Close();
    EXPECT_TRUE(honest->WaitClosed(10000));
    EXPECT_TRUE(honestServer->WaitClosed(10000));
}

// Call chains that go back and forth on one connection, several at once, pass a bound that counts
// every one of their calls: a call waiting on its peer's answer does not stop that answer being read.
TEST_F(RemoteBadInputTest, NestedCallChainsPassTheCallBound) {
    remote::RuntimeOptions options;
    options.incomingCalls = 24;  // eight chains of three calls on each side
    options.callTimeoutMs = 60000;  // the bound is tested here, not the limit: a slow machine takes its time
    server_ = std::make_unique<remote::Runtime>(options);
    remote::Runtime client(options);
    TestNode* mine = new TestNode(2);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<remote::Connection> serverSide, clientSide;
    ASSERT_EQ(server_->Attach(fds[0], remote::Role::Server, root_->Identity(), &serverSide), S_OK);
    ASSERT_EQ(client.Attach(fds[1], remote::Role::Client, mine->Identity(), &clientSide), S_OK);
    ITestNode* node = nullptr;
    ASSERT_EQ(clientSide->GetPeerObject(IID_ITestNode, reinterpret_cast<void**>(&node)), S_OK);
    ITestNode* local = nullptr;
    ASSERT_EQ(mine->QueryInterface(IID_ITestNode, reinterpret_cast<void**>(&local)), S_OK);

    std::vector<std::thread> chains;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t)
        chains.emplace_back([&, t] {
            LONG result = 0;
            const LONG depth = 5 + t % 2;  // ends on this side (odd) or the server's (even)
            if (node->Nest(local, depth, &result) == S_OK && result == (depth % 2 ? 2 : 1)) good.fetch_add(1);
        });
    for (auto& c : chains) c.join();
    EXPECT_EQ(good.load(), 8);

    local->Release();
    node->Release();
    clientSide->Close();
    EXPECT_TRUE(clientSide->WaitClosed(10000));
    EXPECT_TRUE(serverSide->WaitClosed(10000));
    mine->Release();
}

}  // namespace
