// Pools seen from other processes: a reader that opens a section by name, a client that locks
// blocks over the transport and dies holding them, and a service killed with its sections live.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/shm.h"
#include "platform/strings.h"
#include "pool_support.h"
#include "service/com/PeerBlocks.h"
#include "service/com/ZtBufferPoolMavo.h"

namespace remote = platform::com::remote;

namespace {

using comtest::Child;

remote::InterfaceRegistration<ITestBlockLocker, TestBlockLockerProxy> g_locker;

constexpr ULONG kImageBytes = 64;
constexpr ULONG kBlock = kImageBytes + kZtBlockHeaderSize;

bool SectionExists(const std::u16string& name) {
    std::string posix;
    if (!platform::SectionPosixName(name, &posix)) return false;
    struct stat st {};
    return ::stat(("/dev/shm" + posix).c_str(), &st) == 0;
}

// Serves a client's locks on the set's blocks: each call runs on a worker serving that client.
class Locker final : public ITestBlockLocker {
public:
    explicit Locker(std::vector<CZtBufferMavo*> blocks) : blocks_(std::move(blocks)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // As the service's own object does, it hands out the process's section source.
        if (riid == IID_IHxSectionSource)
            return remote::GetSectionSource(reinterpret_cast<IHxSectionSource**>(ppv));
        if (riid != IID_IUnknown && riid != IID_ITestBlockLocker) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<ITestBlockLocker*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT LockBlock(int32_t index) override {
        return index >= 0 && static_cast<size_t>(index) < blocks_.size() ? blocks_[index]->Lock() : E_INVALIDARG;
    }
    HRESULT UnlockBlock(int32_t index) override {
        return index >= 0 && static_cast<size_t>(index) < blocks_.size() ? blocks_[index]->UnLock() : E_INVALIDARG;
    }

private:
    ~Locker() = default;
    std::atomic<ULONG> refs_{1};
    const std::vector<CZtBufferMavo*> blocks_;
};

class PoolProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UsePrivateRuntimeFolder(); }
};

TEST_F(PoolProcessTest, AnotherProcessReadsABlockInPlaceByNameAndCannotOpenItForWriting) {
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 4, 1), S_OK);
    std::vector<CZtBufferMavo*> taken;
    for (int i = 0; i < 3; ++i) taken.push_back(set.GetFreeBuffer());
    CZtBufferMavo* frame = taken[2];
    ASSERT_NE(frame, nullptr);
    BYTE* image = nullptr;
    ASSERT_EQ(frame->PrepareBlock(&image), S_OK);
    for (uint32_t i = 0; i < kImageBytes; ++i) image[i] = static_cast<BYTE>(17 + 31 * i);

    int32_t bufId, ctxId;
    BSTR name = nullptr;
    uint32_t ctxSize, ctxCount;
    ASSERT_EQ(frame->GetContext(&bufId, &ctxId, &name, &ctxSize, &ctxCount), S_OK);
    Child reader({HX_POOL_READER, platform::toUtf8(name), std::to_string(bufId), std::to_string(ctxSize),
                  std::to_string(ctxCount), "0", "17", std::to_string(kImageBytes)});
    SysFreeString(name);
    const std::string said = reader.ReadLine();
    EXPECT_EQ(reader.Wait(), 0) << "see the reader's message above";
    EXPECT_EQ(said, "token " + std::to_string(frame->Token()));
    for (auto* b : taken) b->UnLock();
}

TEST_F(PoolProcessTest, AnotherUsersProcessReadsThroughTheServersDescriptor) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "skipped: making a reader of another user needs root\n");
        std::exit(77);
    }
    CZtBufferPoolMavoEx set(8);
    ASSERT_EQ(set.Initialize(kBlock, 2, 1), S_OK);
    CZtBufferMavo* frame = set.GetFreeBuffer();
    BYTE* image = nullptr;
    ASSERT_EQ(frame->PrepareBlock(&image), S_OK);
    for (uint32_t i = 0; i < kImageBytes; ++i) image[i] = static_cast<BYTE>(5 + 31 * i);
    int32_t bufId, ctxId;
    BSTR name = nullptr;
    uint32_t ctxSize, ctxCount;
    ASSERT_EQ(frame->GetContext(&bufId, &ctxId, &name, &ctxSize, &ctxCount), S_OK);
    const std::string section = platform::toUtf8(name);
    SysFreeString(name);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* locker = new Locker({frame});
    std::shared_ptr<remote::Connection> connection;
    ASSERT_EQ(remote::Runtime::Process().Attach(fds[0], remote::Role::Server, locker, &connection), S_OK);
    locker->Release();
    Child reader({HX_POOL_READER, "--via", std::to_string(fds[1]), section, std::to_string(bufId),
                  std::to_string(ctxSize), std::to_string(ctxCount), "0", "5", std::to_string(kImageBytes)},
                 fds[1]);
    ::close(fds[1]);
    const std::string said = reader.ReadLine();
    EXPECT_EQ(reader.Wait(), 0) << "see the reader's message above";
    EXPECT_EQ(said, "token " + std::to_string(frame->Token()));
    // A section the server does not hold is not served, even to itself.
    IHxSectionSource* source = nullptr;
    ASSERT_EQ(remote::GetSectionSource(&source), S_OK);
    BSTR other = SysAllocString(u"/hx.Global.not-there");
    int fd = -1;
    EXPECT_EQ(source->OpenSection(other, &fd), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(fd, -1);
    SysFreeString(other);
    source->Release();
    frame->UnLock();
}

TEST_F(PoolProcessTest, ADeadClientsLocksAreUndoneAndItsFloodMeetsTheCap) {
    CZtBufferPoolMavoEx set(1);  // one pool of two blocks at most
    ASSERT_EQ(set.Initialize(kBlock, 2, 1), S_OK);
    CZtBufferMavo* first = set.GetFreeBuffer();
    CZtBufferMavo* second = set.GetFreeBuffer();
    ASSERT_TRUE(first && second);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* locker = new Locker({first, second});
    std::shared_ptr<remote::Connection> connection;
    ASSERT_EQ(remote::Runtime::Process().Attach(fds[0], remote::Role::Server, locker, &connection), S_OK);
    locker->Release();
    Child client({HX_POOL_CLIENT, std::to_string(fds[1])}, fds[1]);
    ::close(fds[1]);

    for (int i = 0; i < 50; ++i) ASSERT_EQ(client.Ask("lock 0"), "00000000");
    EXPECT_EQ(first->LockCount(), 51u);
    // The client holds no lock on the second block: it cannot give back the taker's.
    EXPECT_EQ(client.Ask("unlock 1"), "8000ffff");
    EXPECT_EQ(second->LockCount(), 1u);
    EXPECT_EQ(client.Ask("unlock 0"), "00000000");
    EXPECT_EQ(first->LockCount(), 50u);

    // The taker gives its locks back; the client's stay, and this process cannot undo them.
    EXPECT_EQ(first->UnLock(), S_OK);
    EXPECT_EQ(first->UnLock(), E_UNEXPECTED);
    EXPECT_EQ(first->LockCount(), 49u);
    EXPECT_EQ(second->UnLock(), S_OK);
    CZtBufferMavo* next = set.GetFreeBuffer();
    EXPECT_EQ(next, second);
    // Both blocks in use and the cap reached: the flood adds no pool.
    EXPECT_EQ(set.GetFreeBuffer(), nullptr);
    EXPECT_EQ(set.PoolCount(), 1u);

    client.Kill();
    ASSERT_TRUE(connection->WaitClosed(60000));
    EXPECT_EQ(first->LockCount(), 0u);
    EXPECT_EQ(set.GetFreeBuffer(), first);
    first->UnLock();
    next->UnLock();
}

// A client that locks every block it is handed and never unlocks holds at most its bound: its
// further locks fail (it alone loses frames), the takers' blocks stay free for the others, and what
// it gives back or leaves behind when it dies counts again.
TEST_F(PoolProcessTest, OneConnectionHoldsAtMostItsBoundOfBlocksLocked) {
    const uint32_t bound = kiv::com::MaxBlocksPerProcess();
    ASSERT_EQ(bound, 4u);  // the default
    CZtBufferPoolMavoEx set(1);
    ASSERT_EQ(set.Initialize(kBlock, 8, 1), S_OK);
    std::vector<CZtBufferMavo*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(set.GetFreeBuffer());

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto* locker = new Locker(blocks);
    std::shared_ptr<remote::Connection> connection;
    ASSERT_EQ(remote::Runtime::Process().Attach(fds[0], remote::Role::Server, locker, &connection), S_OK);
    locker->Release();
    Child client({HX_POOL_CLIENT, std::to_string(fds[1])}, fds[1]);
    ::close(fds[1]);

    char limit[16];
    std::snprintf(limit, sizeof limit, "%08x", static_cast<unsigned>(kZtLockLimitReached));
    for (uint32_t i = 0; i < bound; ++i) ASSERT_EQ(client.Ask("lock " + std::to_string(i)), "00000000") << i;
    EXPECT_EQ(client.Ask("lock 0"), "00000000");  // a block it holds already costs nothing more
    for (uint32_t i = bound; i < 8; ++i) EXPECT_EQ(client.Ask("lock " + std::to_string(i)), limit) << i;
    for (uint32_t i = bound; i < 8; ++i) EXPECT_EQ(blocks[i]->LockCount(), 1u) << i;  // the taker's only
    // This process's own locks are not bounded.
    for (CZtBufferMavo* b : blocks) EXPECT_EQ(b->Lock(), S_OK);
    for (CZtBufferMavo* b : blocks) EXPECT_EQ(b->UnLock(), S_OK);

    EXPECT_EQ(client.Ask("unlock 0"), "00000000");
    EXPECT_EQ(client.Ask("lock 5"), limit);  // block 0 is still held once
    EXPECT_EQ(client.Ask("unlock 0"), "00000000");
    EXPECT_EQ(client.Ask("lock 5"), "00000000");

    client.Kill();
    ASSERT_TRUE(connection->WaitClosed(60000));
    for (CZtBufferMavo* b : blocks) EXPECT_EQ(b->LockCount(), 1u);
    for (CZtBufferMavo* b : blocks) b->UnLock();
}

// The bound is the process's, not the connection's: a client that opens another connection shares
// its bound with the first (a block counts once for the process, whichever of its connections hold
// it), and the end of one connection gives back only what no other connection of it holds.
TEST_F(PoolProcessTest, OneProcessHoldsAtMostTheBoundOverAllItsConnections) {
    ASSERT_EQ(kiv::com::MaxBlocksPerProcess(), 4u);
    CZtBufferPoolMavoEx set(1);
    ASSERT_EQ(set.Initialize(kBlock, 8, 1), S_OK);
    std::vector<CZtBufferMavo*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(set.GetFreeBuffer());

    std::shared_ptr<remote::Connection> served[2];
    int clientEnds[2];
    for (int c = 0; c < 2; ++c) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto* locker = new Locker(blocks);
        ASSERT_EQ(remote::Runtime::Process().Attach(fds[0], remote::Role::Server, locker, &served[c]), S_OK);
        locker->Release();
        clientEnds[c] = fds[1];
    }
    Child client({HX_POOL_CLIENT, std::to_string(clientEnds[0]), std::to_string(clientEnds[1])}, -1, [&] {
        return ::fcntl(clientEnds[0], F_SETFD, 0) == 0 && ::fcntl(clientEnds[1], F_SETFD, 0) == 0;
    });
    for (int fd : clientEnds) ::close(fd);

    char limit[16];
    std::snprintf(limit, sizeof limit, "%08x", static_cast<unsigned>(kZtLockLimitReached));
    const std::string ok = "00000000";
    EXPECT_EQ(client.Ask("lock 0"), ok);
    EXPECT_EQ(client.Ask("lock 1"), ok);
    ASSERT_EQ(client.Ask("on 1"), "ok");
    EXPECT_EQ(client.Ask("lock 2"), ok);
    EXPECT_EQ(client.Ask("lock 3"), ok);
    EXPECT_EQ(client.Ask("lock 4"), limit);
    EXPECT_EQ(client.Ask("lock 0"), ok) << "a block its other connection holds costs the process nothing more";
    EXPECT_EQ(client.Ask("lock 2"), ok) << "a block this connection holds costs nothing more";
    ASSERT_EQ(client.Ask("on 0"), "ok");
    EXPECT_EQ(client.Ask("lock 4"), limit);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(blocks[i]->LockCount(), i < 4 ? (i < 3 ? 3u - (i == 1) : 2u) : 1u) << i;

    // The end of the first connection gives back block 1, which only it held; block 0 stays the
    // second's.
    ASSERT_EQ(client.Ask("close 0"), "ok");
    ASSERT_TRUE(served[0]->WaitClosed(60000));
    EXPECT_EQ(blocks[0]->LockCount(), 2u);
    EXPECT_EQ(blocks[1]->LockCount(), 1u);
    ASSERT_EQ(client.Ask("on 1"), "ok");
    EXPECT_EQ(client.Ask("lock 4"), ok);
    EXPECT_EQ(client.Ask("lock 5"), limit);

    client.Kill();
    ASSERT_TRUE(served[1]->WaitClosed(60000));
    for (CZtBufferMavo* b : blocks) EXPECT_EQ(b->LockCount(), 1u);
    for (CZtBufferMavo* b : blocks) b->UnLock();
}

TEST_F(PoolProcessTest, SectionsOfAKilledServiceAreRemovedAtTheNextStart) {
    Child service({HX_POOL_CLIENT, "pools", "3"});
    std::vector<std::u16string> names;
    for (std::string line = service.ReadLine(); line != "ready" && !line.empty(); line = service.ReadLine())
        names.push_back(platform::toUtf16(line));
    ASSERT_EQ(names.size(), 3u);
    for (const auto& name : names) EXPECT_TRUE(SectionExists(name));
    service.Kill();
    for (const auto& name : names) EXPECT_TRUE(SectionExists(name));
    EXPECT_GE(platform::CleanStaleSections(), 3u);
    for (const auto& name : names) EXPECT_FALSE(SectionExists(name)) << platform::toUtf8(name);
}

}  // namespace
