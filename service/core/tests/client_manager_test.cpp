// The client manager: selection, per-client delivery, failing clients, the removal barrier, displaced
// clients, the teardown, and the active streams' ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "ClientTestSupport.h"
#include "RecordingLogger.h"
#include "platform/clock.h"
#include "platform/oleauto.h"

namespace {

using kivtest::FakeBuffer;
using kivtest::ManagerFixture;
using kivtest::Metadata;
using kivtest::TestClient;
using Mode = TestClient::Mode;
using namespace std::chrono_literals;

// The manager's calls take a single stream type, while these tests also pass 0 and masks of
// several bits, which need the cast.
KZTCapture::StreamType Type(uint32_t mask) { return static_cast<KZTCapture::StreamType>(mask); }

std::vector<std::string> Died(kivtest::RecordingLogger& log) {
    std::vector<std::string> texts;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The texts come back in the order they were logged.
    for (const auto& r : log.Records())
        if (r.message.rfind("Client died: ", 0) == 0) texts.push_back(r.message);
    return texts;
}

// Counts whole entries, so looking for F1 does not also count F10.
size_t Count(const std::vector<std::string>& seen, const std::string& what) {
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), what));
}

// Waits until the buffer holds `locks` locks and as many references (workers give buffers back
// right after their callbacks return).
bool AwaitLocks(FakeBuffer& buffer, int locks) {
    // Polls on the real steady clock, so the limit also works in tests that install a fake clock.
    // The 120 seconds only turn a hang into a failure; normally the first few checks succeed.
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
        if (buffer.locks == locks && buffer.refs == locks) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Every queued delivery has been given back.
bool AwaitBalanced(FakeBuffer& buffer) { return AwaitLocks(buffer, 0); }

// Flushes every client's queue: a message to everyone, waited for by the listed clients.
void Flush(ManagerFixture& f, std::vector<TestClient*> clients) {
    std::vector<size_t> before;
    // Earlier flushes leave their own M0 entries behind, so the wait below has to ask for one more
    // than is there now.
    for (TestClient* c : clients) before.push_back(Count(c->Seen(), "M0"));
    // Mask 0 reaches every registered client, including ones the caller did not list because they
    // are blocked. A client's queue keeps its order, so once its M0 has arrived, whatever was
    // queued before it has been delivered or dropped.
    f.manager->SendServiceMessage(Type(0), ZT_3D_BUFFER_FLAG_OK);
    // The assertion returns only from this function; after a failure the calling test goes on with
    // its own checks.
    for (size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(clients[i]->AwaitSeen("M0", before[i] + 1));
}

// ---- Selection and hand-over order -------------------------------------------------------------------

struct SelectionRow {
    // The mask that is sent, not a client's key. A client is selected when its key shares a bit
    // with it, or when the mask is 0.
    uint32_t type;
    std::vector<std::string> order;  // receivers in hand-over order
};

class ClientManagerSelection : public testing::TestWithParam<SelectionRow> {};

// Clients by key: F under 0x80000001 (negative as a signed key, so first), A and D under 1 (A first),
// C under 2, B under 3, E under 8. The k-th Lock of a frame's buffer is refused, so the k-th client
// of the hand-over is the one without frame k: that shows the order.
TEST_P(ClientManagerSelection, ReachesTheSelectedClientsOnceInKeyThenRegistrationOrder) {
    const SelectionRow& row = GetParam();
    ManagerFixture f;
    TestClient A("A"), B("B"), C("C"), D("D"), E("E"), F("F");
    // Registration order differs from the expected order on purpose. F is added last but served
    // first, and D is added after B and C but comes before them because of its smaller key.
    f.Add(A, 1);
    f.Add(B, 3);
    f.Add(C, 2);
    f.Add(D, 1);
    f.Add(E, 8);
    f.Add(F, 0x80000001u);
    std::map<std::string, TestClient*> byName{{"A", &A}, {"B", &B}, {"C", &C}, {"D", &D}, {"E", &E}, {"F", &F}};
    std::vector<TestClient*> all{&A, &B, &C, &D, &E, &F};

    // One buffer more than there are receivers, so that buffers[k] goes with frame k; index 0
    // stays unused.
    std::vector<FakeBuffer> buffers(row.order.size() + 1);
    for (size_t k = 1; k <= row.order.size(); ++k) {
        FakeBuffer& buffer = buffers[k];
        // For mask 1 the order is F, A, D, B. Refusing the second Lock of frame 2 must leave A,
        // and only A, without F2.
        buffer.refuseLockCall = static_cast<int>(k);
        _ZtSampleMetaData meta = Metadata(static_cast<int32_t>(k));
        f.manager->SendBuffer(Type(row.type), &buffer, &meta);
        for (size_t i = 0; i < row.order.size(); ++i)
            if (i + 1 != k) {
                // Waiting after each frame keeps the queues short, so no frame is lost by
                // displacement. A client has missed one frame if its own turn is already past: at
                // k = 3 the first client has 2 calls and the fourth has 3. The client whose turn
                // it is gets skipped in this round.
                ASSERT_TRUE(byName[row.order[i]]->AwaitCalls(k - (i + 1 < k ? 1 : 0)));
            }
    }
    // A message needs no buffer and therefore has no refused turn, so each selected client must
    // see it exactly once.
    f.manager->SendServiceMessage(Type(row.type), ZT_3D_BUFFER_FLAG_DATAINFOCHANGED);
    // Makes the absence of an entry meaningful: after the flush a missing frame was not sent,
    // rather than still being on its way.
    Flush(f, all);

    for (auto& [name, client] : byName) {
        const auto seen = client->Seen();
        const auto at = std::find(row.order.begin(), row.order.end(), name);
        if (at == row.order.end()) {
            // Clients outside the mask may have seen nothing but the flush.
            EXPECT_EQ(seen, (std::vector<std::string>{"M0"})) << name;
            continue;
        }
        const size_t position = static_cast<size_t>(at - row.order.begin()) + 1;
        for (size_t k = 1; k <= row.order.size(); ++k)
            EXPECT_EQ(Count(seen, "F" + std::to_string(k)), k == position ? 0u : 1u) << name << " frame " << k;
        EXPECT_EQ(Count(seen, "M2"), 1u) << name;
    }
    // The refused Lock must not be matched by an extra Unlock or Release, so these buffers have to
    // balance at zero too.
    for (size_t k = 1; k < buffers.size(); ++k) EXPECT_TRUE(AwaitBalanced(buffers[k])) << k;
}

// Mask 3 selects keys 1, 2 and 3 as well as F, because one shared bit is enough. Masks 4 and
// 0x40000000 match no key and give an empty order, and 0x80000000 matches only F through its top
// bit.
INSTANTIATE_TEST_SUITE_P(
    Masks, ClientManagerSelection,
    testing::Values(SelectionRow{0, {"F", "A", "D", "C", "B", "E"}}, SelectionRow{1, {"F", "A", "D", "B"}},
                    SelectionRow{2, {"C", "B"}}, SelectionRow{3, {"F", "A", "D", "C", "B"}}, SelectionRow{4, {}},
                    SelectionRow{8, {"E"}}, SelectionRow{0x40000000u, {}}, SelectionRow{0x80000000u, {"F"}}),
    [](const testing::TestParamInfo<SelectionRow>& info) { return "Mask" + std::to_string(info.param.type); });

TEST(ClientManager, NoClientCallsNothingAndHoldsNoBuffer) {
    ManagerFixture f;
    FakeBuffer buffer;
    _ZtSampleMetaData meta = Metadata(1);
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    f.manager->SendServiceMessage(Type(0), ZT_3D_BUFFER_FLAG_ERROR);
    // Without a receiver the buffer must not be locked even briefly.
    EXPECT_EQ(buffer.lockCalls, 0);
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 0);
}

// ---- The frame record ----------------------------------------------------------------------------------

TEST(ClientManager, OneMetadataCopyPerFrameIsSharedByItsClientsAndOutlivesTheCaller) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 2);
    f.Add(B, 2);
    FakeBuffer buffer;
    _ZtSampleMetaData meta = Metadata(9);
    meta.dataOffset = 2112;
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 40);
    ASSERT_NE(bytes, nullptr);
    for (LONG i = 0; i < 40; ++i) {
        // The largest value is 39 * 3 = 117, so the pattern fits a byte without wrapping.
        BYTE b = static_cast<BYTE>(i * 3);
        ASSERT_EQ(SafeArrayPutElement(bytes, &i, &b), S_OK);
    }
    // From here the variant owns the array, and clearing it destroys the array too.
    meta.planes.vt = VT_ARRAY | VT_UI1;
    meta.planes.parray = bytes;

    std::mutex mutex;
    std::vector<std::vector<BYTE>> planes;
    // Both workers run this same function, possibly at the same time, which is why the shared
    // vector has a mutex.
    A.handler->onBuffer = B.handler->onBuffer = [&](IZt3dBuffer*, _ZtSampleMetaData* m) {
        std::vector<BYTE> copy;
        if (m->planes.vt == (VT_ARRAY | VT_UI1)) {
            BYTE* data = nullptr;
            // Each successful access locks the array and must be paired with an unaccess, because
            // a locked array cannot be destroyed when its record goes.
            if (SafeArrayAccessData(m->planes.parray, reinterpret_cast<void**>(&data)) == S_OK) {
                copy.assign(data, data + 40);
                SafeArrayUnaccessData(m->planes.parray);
            }
        }
        std::lock_guard lock(mutex);
        planes.push_back(copy);
        EXPECT_EQ(m->bufId, 9);
        EXPECT_EQ(m->dataOffset, 2112);
        // The callback must get the manager's copy. The caller's record may be gone by the time a
        // worker gets here.
        EXPECT_NE(m, &meta);
    };
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    // Destroys the caller's array while deliveries may still be waiting, so the bytes checked
    // below must come from a deep copy of the planes.
    VariantClear(&meta.planes);  // the caller's record is gone once SendBuffer returned
    // Both callbacks have returned once the buffer is balanced, so the collected planes are
    // complete when they are read.
    EXPECT_TRUE(AwaitBalanced(buffer));
    std::lock_guard lock(mutex);
    ASSERT_EQ(planes.size(), 2u);
    for (const auto& p : planes) {
        ASSERT_EQ(p.size(), 40u);
        for (size_t i = 0; i < 40; ++i) EXPECT_EQ(p[i], static_cast<BYTE>(i * 3));
    }
}

TEST(ClientManager, ClientsOfOneFrameShareOneRecordAndEachRunsOnItsOwnWorker) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 2);
    f.Add(B, 2);
    FakeBuffer buffer;
    for (int i = 1; i <= 3; ++i) {
        _ZtSampleMetaData meta = Metadata(i);
        f.manager->SendBuffer(Type(2), &buffer, &meta);
        // Both clients finish a frame before the next is sent, so no frame is displaced and the
        // three calls can be compared exactly.
        ASSERT_TRUE(A.AwaitCalls(i));
        ASSERT_TRUE(B.AwaitCalls(i));
    }
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"F1", "F2", "F3"}));
    const auto a = A.Threads(), b = B.Threads();
    // A set of size 1 means all three callbacks ran on the same thread. The next two checks show
    // that it is neither B's worker nor the thread that sent the frames.
    EXPECT_EQ(std::set<std::thread::id>(a.begin(), a.end()).size(), 1u);
    EXPECT_NE(a[0], b[0]);
    EXPECT_NE(a[0], std::this_thread::get_id());
    EXPECT_TRUE(AwaitBalanced(buffer));
}

// ---- Failing clients -------------------------------------------------------------------------------

struct DiedRow {
    const char* name;
    // Runs after all three clients are registered and before the first frame, so B fails during a
    // hand-over that includes clients before and after it.
    std::function<void(TestClient&, ManagerFixture&)> breakIt;
    const char* text;
    bool removalPosted;  // else a client-id post without id
};

class ClientManagerDied : public testing::TestWithParam<DiedRow> {};

// A, B, C under one key in that order; B fails. A and C still get every frame, "Client died" is
// logged once, and B is posted for removal (or, when it no longer exists, the client-id queue gets a
// post without an id) and receives nothing after its removal.
TEST_P(ClientManagerDied, OtherClientsAreServedAndTheFailingOneIsQueuedForRemoval) {
    const DiedRow& row = GetParam();
    kivtest::RecordingLogger log;
    ManagerFixture f;
    TestClient A("A"), B("B"), C("C");
    f.Add(A, 2);
    f.Add(B, 2);
    f.Add(C, 2);
    // B sits between A and C under one key, so C is served only if the hand-over goes on past the
    // failing client.
    row.breakIt(B, f);
    FakeBuffer buffer;
    _ZtSampleMetaData meta = Metadata(1);
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    ASSERT_TRUE(A.AwaitCalls(1));
    ASSERT_TRUE(C.AwaitCalls(1));
    if (row.removalPosted) {
        ASSERT_TRUE(f.AwaitRemovals(1));
        // Just B's id and just once, although the frame went to three clients.
        EXPECT_EQ(f.Removals(), (std::vector<uint64_t>{B.stream->StartParameters().clientId}));
        EXPECT_TRUE(f.IdPosts().empty());
    } else {
        // The expired client can no longer be asked for its id, so the post carries -1 instead.
        EXPECT_EQ(f.IdPosts(), (std::vector<int64_t>{-1}));
    }
    EXPECT_TRUE(AwaitBalanced(buffer));
    // Exactly one text, which also shows that A and C logged nothing.
    EXPECT_EQ(Died(log), (std::vector<std::string>{row.text}));

    // B is out of the table: nothing more reaches it and nothing more is logged.
    const size_t bCalls = B.Calls();
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    Flush(f, {&A, &C});
    EXPECT_EQ(B.Calls(), bCalls);
    // The same metadata is sent twice, so the second frame also reads F1.
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"F1", "F1", "M0"}));
    EXPECT_EQ(Died(log).size(), 1u);
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 2);
    EXPECT_TRUE(AwaitBalanced(buffer));
}

// The rows break B in its callback, in its handler or in its ownership. Those with a released
// handler or an empty callback name the same standard exceptions that the last ActiveStream test
// expects from a direct delivery.
INSTANTIATE_TEST_SUITE_P(
    Paths, ClientManagerDied,
    testing::Values(
        DiedRow{"StdException", [](TestClient& b, ManagerFixture&) { b.SetMode(Mode::ThrowStd); },
                "Client died: B failed", true},
        DiedRow{"OtherException", [](TestClient& b, ManagerFixture&) { b.SetMode(Mode::ThrowOther); },
                "Client died: unknown exception", true},
        DiedRow{"HandlerReleased", [](TestClient& b, ManagerFixture&) { b.handler.reset(); },
                "Client died: bad_weak_ptr", true},
        DiedRow{"EmptyCallback", [](TestClient& b, ManagerFixture&) { b.handler->onBuffer = nullptr; },
                "Client died: bad_function_call", true},
        // Its owner let go while its removal could not run (the queue is stopped).
        DiedRow{"ClientExpired",
                [](TestClient& b, ManagerFixture& f) {
                    // The order matters: with the queue still running, letting go of the stream
                    // would have it removed before the reset returned, and the next frame would
                    // find no expired client.
                    f.removalQueue->Stop();
                    b.stream.reset();
                },
                "Client died: bad_weak_ptr", false}),
    [](const testing::TestParamInfo<DiedRow>& info) { return info.param.name; });

// ---- Per-client queues -------------------------------------------------------------------------------

// A is stuck in a callback; B and C still receive every frame at once while A's waiting frames are
// displaced and counted, with one WARN a second.
TEST(ClientManager, ABlockedClientDelaysNobodyAndItsDropsAreCounted) {
    // The warnings are limited by this clock, so the second one appears when the test advances it
    // and not when the machine happens to be slow.
    platform::FakeClockScope clock;
    kivtest::RecordingLogger log;
    ManagerFixture f;
    TestClient A("A"), B("B"), C("C");
    f.Add(A, 2);
    f.Add(B, 2);
    f.Add(C, 2);
    A.SetMode(Mode::Block);
    FakeBuffer buffer;
    for (int i = 1; i <= 50; ++i) {
        _ZtSampleMetaData meta = Metadata(i);
        f.manager->SendBuffer(Type(2), &buffer, &meta);
        // B and C must finish each frame while A is stuck, which shows that the hand-over does not
        // wait for A.
        ASSERT_TRUE(B.AwaitCalls(i));
        ASSERT_TRUE(C.AwaitCalls(i));
        if (i == 1) {
            // A must be inside its callback with frame 1 before frame 2 is sent; otherwise frame 1
            // could itself be displaced and the counts below would vary.
            ASSERT_TRUE(A.AwaitBlocked());
        }
    }
    // Of 50 frames A holds one in its callback and two in its queue, 49 and 50, so 50 - 1 - 2 = 47
    // were displaced.
    EXPECT_EQ(f.manager->DroppedFrames(*A.stream), 47u);
    EXPECT_EQ(f.manager->DroppedFrames(*B.stream), 0u);
    EXPECT_TRUE(AwaitLocks(buffer, 3));  // A's frame in its callback and the two waiting
    auto warnings = [&] {
        size_t n = 0;
        for (const auto& r : log.Records())
            if (r.message.find("falls behind") != std::string::npos) ++n;
        return n;
    };
    // 47 frames were dropped, but the fake clock has stood still, so only the first drop may warn.
    EXPECT_EQ(warnings(), 1u);
    clock.advance(1s);
    _ZtSampleMetaData meta = Metadata(51);
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    // Frame 51 displaces 49. The count is read without waiting because the displacement happens
    // within the sending call.
    EXPECT_EQ(f.manager->DroppedFrames(*A.stream), 48u);
    EXPECT_EQ(warnings(), 2u);

    A.Release();
    ASSERT_TRUE(A.AwaitCalls(3));
    // The frame in progress and the two newest survive; what was waiting between them has been
    // replaced by newer frames.
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"F1", "F50", "F51"}));
    ASSERT_TRUE(B.AwaitCalls(51));
    ASSERT_TRUE(C.AwaitCalls(51));
    EXPECT_EQ(B.Seen().size(), 51u);
    EXPECT_TRUE(AwaitBalanced(buffer));
}

TEST(ClientManager, MessagesAreNeverDroppedAndKeepTheirPlaceAmongFrames) {
    ManagerFixture f;
    TestClient A("A");
    f.Add(A, 2);
    A.SetMode(Mode::Block);
    FakeBuffer buffer;
    auto send = [&](int id) {
        _ZtSampleMetaData meta = Metadata(id);
        f.manager->SendBuffer(Type(2), &buffer, &meta);
    };
    // Frame 1 occupies the callback, so everything sent after it has to wait and the queue's
    // content is known exactly.
    send(1);
    ASSERT_TRUE(A.AwaitBlocked());
    send(2);
    f.manager->SendServiceMessage(Type(2), ZT_3D_BUFFER_FLAG_DATAINFOCHANGED);
    send(3);
    send(4);  // displaces frame 2, not the message
    f.manager->SendServiceMessage(Type(2), ZT_3D_BUFFER_FLAG_ERROR);
    f.manager->SendServiceMessage(Type(2), ZT_3D_BUFFER_FLAG_CALIB_UPDATE);
    send(5);  // displaces frame 3
    // Waiting now, in order: message 2, frame 4, messages 1 and 8, frame 5. Only two frames may
    // wait, but messages do not count towards that limit.
    A.Release();
    ASSERT_TRUE(A.AwaitCalls(6));
    // Frame 4 stays between the messages it was sent between. A displaced frame leaves its place,
    // and its successor joins at the end instead of taking that place over.
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"F1", "M2", "F4", "M1", "M8", "F5"}));
    EXPECT_EQ(f.manager->DroppedFrames(*A.stream), 2u);
    EXPECT_TRUE(AwaitBalanced(buffer));
}

// ---- The removal barrier -------------------------------------------------------------------------------

TEST(ClientManager, RemoveClientDropsWaitingFramesAtOnceAndReturnsOnlyAfterTheDeliveryInProgress) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 2);
    f.Add(B, 2);
    A.SetMode(Mode::Block);
    FakeBuffer buffer;
    for (int i = 1; i <= 3; ++i) {
        _ZtSampleMetaData meta = Metadata(i);
        f.manager->SendBuffer(Type(2), &buffer, &meta);
        ASSERT_TRUE(B.AwaitCalls(i));  // B keeps up, so it drops nothing
        if (i == 1) {
            ASSERT_TRUE(A.AwaitBlocked());
        }
    }
    // Also waits in A's queue behind frames 2 and 3, and must vanish with them when A is removed.
    f.manager->SendServiceMessage(Type(2), ZT_3D_BUFFER_FLAG_ERROR);
    std::atomic<bool> returned{false};
    // The removal blocks until A's callback ends, so it needs a thread of its own while the test
    // watches from outside.
    std::thread remover([&] {
        f.manager->RemoveClient(*A.stream);
        returned = true;
    });
    // The waiting frames are given back while the delivery in progress still runs.
    EXPECT_TRUE(AwaitLocks(buffer, 1));
    // Not a race: A is still blocked in its callback, so a correct RemoveClient cannot have
    // returned yet.
    EXPECT_FALSE(returned);
    A.Release();
    remover.join();
    EXPECT_TRUE(returned);
    // Nothing reaches A after RemoveClient returned.
    _ZtSampleMetaData meta = Metadata(4);
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    Flush(f, {&B});
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"F1"}));
    // B's list shows that the removal of A cost its neighbour under the same key nothing.
    EXPECT_EQ(B.Seen(), (std::vector<std::string>{"F1", "F2", "F3", "M1", "F4", "M0"}));
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 1);
    EXPECT_TRUE(AwaitBalanced(buffer));
}

TEST(ClientManager, RemovingAnUnknownClientOnlyPurges) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 1);
    ManagerFixture other;
    // B is registered with another manager, so it is a live stream that this manager does not
    // know.
    other.Add(B, 1);
    f.manager->RemoveClient(*B.stream);
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 1);
}

// ---- Displaced clients ---------------------------------------------------------------------------------

TEST(ClientManager, RemoveClientsErasesTheKeysSharingABit) {
    ManagerFixture f;
    TestClient K1("K1"), K2("K2"), K3("K3"), K5("K5");
    f.Add(K1, 1);
    f.Add(K2, 2);
    f.Add(K3, 3);
    f.Add(K5, 5);
    // Here 0 shares a bit with no key and removes nobody, unlike in the sending calls, where it
    // reaches everyone.
    f.manager->RemoveClients(0);
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 4);
    // Bit 1 is set in the keys 1, 3 and 5 (binary 1, 11 and 101), so only key 2 stays.
    f.manager->RemoveClients(1);
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 1);
    const auto sets = f.manager->ProfileSets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].streams, 2u);
    f.manager->SendServiceMessage(Type(0), ZT_3D_BUFFER_FLAG_ERROR);
    Flush(f, {&K2});
    for (TestClient* c : {&K1, &K3, &K5}) EXPECT_TRUE(c->Seen().empty()) << c->Name();
    // A displaced client's later removal finds nothing and returns.
    K3.stream->Shutdown();
    // The shutdown still posts its removal even though the client had left the table before.
    EXPECT_EQ(f.Removals().size(), 1u);
}

TEST(ClientManager, ADisplacedClientStillGetsItsDataInfoChangedThenNothing) {
    ManagerFixture f;
    TestClient K1("K1"), K3("K3");
    f.Add(K1, 1);
    f.Add(K3, 3);
    // K3 will hold frame 1 in its callback with frame 2 waiting, so the test can tell apart what
    // displacement drops and what it keeps.
    K3.SetMode(Mode::Block);
    FakeBuffer buffer;
    for (int i = 1; i <= 2; ++i) {
        _ZtSampleMetaData meta = Metadata(i);
        f.manager->SendBuffer(Type(1), &buffer, &meta);
        if (i == 1) {
            ASSERT_TRUE(K3.AwaitBlocked());
        }
    }
    ASSERT_TRUE(K1.AwaitCalls(2));
    // What the pin manager does when a request takes stream 1 away.
    f.manager->ClientSafeExecute(Type(1), [](const std::shared_ptr<kiv::ActiveStream>& client) {
        // This function is queued for each selected client and runs on its worker, so the call
        // returns although K3 is blocked. It must come before RemoveClients, after which mask 1
        // would select neither client.
        client->NotifyMessage(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED);
    });
    f.manager->RemoveClients(1);
    EXPECT_TRUE(AwaitLocks(buffer, 1));  // K3's waiting frame 2 given back, its frame 1 still held
    _ZtSampleMetaData meta = Metadata(3);
    f.manager->SendBuffer(Type(1), &buffer, &meta);
    K3.Release();
    ASSERT_TRUE(K3.AwaitCalls(2));
    ASSERT_TRUE(K1.AwaitCalls(3));
    // Frame 2 was dropped with the displacement, but the message queued behind it was still
    // delivered. Frame 3 came after the removal and is missing for both clients.
    EXPECT_EQ(K3.Seen(), (std::vector<std::string>{"F1", "M2"}));
    EXPECT_EQ(K1.Seen(), (std::vector<std::string>{"F1", "F2", "M2"}));
    EXPECT_TRUE(AwaitBalanced(buffer));
    // Its removal through its own shutdown is a barrier too.
    K3.stream->Shutdown();
    // The shutdown has returned, so nothing can be added to this list any more.
    EXPECT_EQ(K3.Seen().size(), 2u);
}

// ---- Queries -------------------------------------------------------------------------------------------

TEST(ClientManager, QueriesCountOnlyLiveClients) {
    ManagerFixture f;
    TestClient P1("P1"), P5("P5"), P3("P3"), Gone("Gone");
    // The arguments after the client are its key, its priority and whether it is adaptive.
    f.Add(P1, 1, 1, true);
    f.Add(P5, 2, 5, false);
    f.Add(P3, 3, 3, true);
    f.Add(Gone, 4, 9, false);
    f.removalQueue->Stop();  // so the released client stays filed, expired
    Gone.stream.reset();
    using P = kiv::ClientPriorityType;
    struct Row {
        const char* what;
        // Wide enough to hold counts, priorities and booleans in one column.
        long long got, expected;
    };
    // The queries treat their arguments differently. Mask 0 counts nobody in CountClients but
    // means all clients in HighestPriority. Priority 0 is no restriction, yet CountClients with 1
    // leaves out the clients of priority 3 and 5, while AllActiveClientsMatch with 3 still
    // includes the one of 5, and that one makes the answer false. With no live client selected the
    // highest priority is 0 and a match is true.
    const Row rows[] = {
        {"count all", f.manager->CountClients(-1, P{0}), 3},
        {"count priority 1", f.manager->CountClients(-1, P{1}), 1},
        {"count keys with Depth", f.manager->CountClients(2, P{0}), 2},
        {"count expired only", f.manager->CountClients(4, P{0}), 0},
        {"count mask 0", f.manager->CountClients(0, P{0}), 0},
        {"highest, mask 0 is all", f.manager->HighestPriority(0), 5},
        {"highest of Color keys", f.manager->HighestPriority(1), 3},
        {"highest of expired only", f.manager->HighestPriority(4), 0},
        {"highest of none", f.manager->HighestPriority(16), 0},
        {"all adaptive", f.manager->AllActiveClientsMatch(kiv::ADAPTIVE, -1, P{0}), false},
        {"adaptive from priority 3", f.manager->AllActiveClientsMatch(kiv::ADAPTIVE, -1, P{3}), false},
        {"adaptive on Color keys", f.manager->AllActiveClientsMatch(kiv::ADAPTIVE, 1, P{0}), true},
        {"not adaptive from priority 5", f.manager->AllActiveClientsMatch(kiv::NOT_ADAPTIVE, 2, P{5}), true},
        {"none selected", f.manager->AllActiveClientsMatch(kiv::ADAPTIVE, 16, P{0}), true},
        {"expired ignored", f.manager->AllActiveClientsMatch(kiv::ADAPTIVE, 4, P{0}), true},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
    std::vector<uint32_t> streams;
    for (const auto& set : f.manager->ProfileSets()) streams.push_back(set.streams);
    // The sets come in key order, and the expired client under key 4 is left out.
    EXPECT_EQ(streams, (std::vector<uint32_t>{1, 2, 3}));
}

// ---- Callbacks that re-enter the manager ------------------------------------------------------------

TEST(ClientManager, ACallbackMayQuerySendAndRemoveItself) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 2);
    f.Add(B, 1);
    std::atomic<int> counted{-1};
    A.SetReentry([&] {
        // Limits the calls below to the first delivery, so a later one would not send and remove
        // again.
        if (A.Calls() != 1) return;
        counted = f.manager->CountClients(-1, kiv::ClientPriorityType{0});
        f.manager->HighestPriority(0);
        f.manager->ProfileSets();
        f.manager->SendServiceMessage(Type(1), ZT_3D_BUFFER_FLAG_ERROR);  // to B
        // Must not wait for the delivery in progress, since that delivery is this very callback
        // and would wait for itself.
        f.manager->RemoveClient(*A.stream);                              // its own delivery runs
    });
    FakeBuffer buffer;
    _ZtSampleMetaData meta = Metadata(1);
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    ASSERT_TRUE(B.AwaitCalls(1));
    // Two, because the count was taken before A removed itself. It was stored before the message
    // to B was sent, so it is set by the time B has been called.
    EXPECT_EQ(counted, 2);
    EXPECT_EQ(B.Seen(), (std::vector<std::string>{"M1"}));
    // It does not matter whether this frame arrives before or after the self-removal: one still
    // waiting is dropped by it, and a later one finds no client.
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    Flush(f, {&B});
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"F1"}));
    EXPECT_TRUE(AwaitBalanced(buffer));
}

TEST(ClientManager, ACallbackThatShutsItsStreamDownIsRemovedWithoutWaitingForItself) {
    ManagerFixture f;
    TestClient A("A");
    f.Add(A, 2);
    // The removal is carried out by the removal queue, which has to wait for this callback to end.
    // If Shutdown waited for the removal here, neither could finish.
    A.SetReentry([&] { A.stream->Shutdown(); });
    f.manager->SendServiceMessage(Type(2), ZT_3D_BUFFER_FLAG_ERROR);
    ASSERT_TRUE(f.AwaitRemovals(1));
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 0);
    EXPECT_FALSE(A.stream->IsActive());
}

// ---- Self-waiting destruction ---------------------------------------------------------------------------

// The owner's pointer goes inside the client's own callback: the delivery worker holds the last
// reference and must not wait for the removal, which waits for that worker's delivery.
TEST(ClientManager, LastReferenceDroppedOnTheClientsOwnWorker) {
    ManagerFixture f;
    TestClient A("A");
    f.Add(A, 2);
    // Read in advance, because the stream no longer exists when the ids are compared.
    const uint64_t id = A.stream->StartParameters().clientId;
    A.SetReentry([&] { A.stream.reset(); });
    FakeBuffer buffer;
    _ZtSampleMetaData meta = Metadata(1);
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    ASSERT_TRUE(f.AwaitRemovals(1));
    EXPECT_EQ(f.Removals(), (std::vector<uint64_t>{id}));
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 0);
    EXPECT_TRUE(AwaitBalanced(buffer));
}

// A's removal drops B's last reference on the removal queue's worker: B's removal is posted without
// waiting and B lives until it has run (AddressSanitizer would see the handler use a freed stream).
TEST(ClientManager, LastReferenceDroppedOnTheRemovalWorker) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 2);
    f.Add(B, 2);
    const uint64_t a = A.stream->StartParameters().clientId, b = B.stream->StartParameters().clientId;
    // Runs on the removal queue's worker during a removal. Letting B go there means its own
    // removal needs the very worker that is busy with A's.
    f.onRemoval = [&](kiv::ActiveStream& s) {
        if (s.StartParameters().clientId == a) B.stream.reset();
    };
    A.stream->Shutdown();
    // Waits for both, since the shutdown of A covers only A's removal and B's is posted during it.
    ASSERT_TRUE(f.AwaitRemovals(2));
    EXPECT_EQ(f.Removals(), (std::vector<uint64_t>{a, b}));
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 0);
}

// Owners let go while other threads hold temporaries under the manager's locks.
TEST(ClientManager, LastReferencesDroppedWhileQueriesRunAreRemovedWithoutDeadlock) {
    ManagerFixture f;
    std::atomic<bool> stop{false};
    std::thread querier([&] {
        while (!stop) {
            f.manager->CountClients(-1, kiv::ClientPriorityType{0});
            f.manager->ProfileSets();
            f.manager->AllActiveClientsMatch(kiv::ADAPTIVE, -1, kiv::ClientPriorityType{0});
        }
    });
    constexpr int kClients = 100;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        // The test client stays in the vector and only its stream is released, so the handler
        // outlives the pending removal.
        clients.push_back(std::make_unique<TestClient>("C"));
        f.Add(*clients.back(), 2);
        // The querying thread may hold a temporary reference at this moment. Then the stream ends
        // on that thread, and its removal must not need a lock the query still holds.
        clients.back()->stream.reset();
    }
    // Each of the 100 streams must be removed once, whichever thread dropped its last reference.
    // The queries go on until then, so they overlap with the removals.
    ASSERT_TRUE(f.AwaitRemovals(kClients));
    stop = true;
    querier.join();
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 0);
}

// ---- Teardown ------------------------------------------------------------------------------------------

TEST(ClientManager, TeardownDeliversDeviceLostToEveryClient) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 1);
    f.Add(B, 2);
    f.StopQueues();
    f.manager->ClientSafeExecute(Type(0), [](const std::shared_ptr<kiv::ActiveStream>& client) {
        client->NotifyMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST);
    });
    // Destroying the manager must first let the workers deliver the queued messages; the lists are
    // read right after it without any waiting.
    f.manager.reset();
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"M4"}));
    EXPECT_EQ(B.Seen(), (std::vector<std::string>{"M4"}));
}

// The failed stream reports the loss, and the device's teardown reports it again to every client
// still registered: each hears of it once.
TEST(ClientManager, EachClientHearsOfALossOnce) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 1);
    f.Add(B, 2);
    f.StopQueues();
    for (int i = 0; i < 2; ++i)
        f.manager->SendServiceMessage(Type(0), ZT_3D_BUFFER_FLAG_DEVICE_LOST);
    // A different message after the repeated loss shows that only the duplicate is held back and
    // the queue still delivers.
    f.manager->SendServiceMessage(Type(0), ZT_3D_BUFFER_FLAG_ERROR);
    f.manager.reset();
    // The loss was sent twice and arrives once, with the later error behind it.
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"M4", "M1"}));
    EXPECT_EQ(B.Seen(), (std::vector<std::string>{"M4", "M1"}));
}

TEST(ClientManager, AHungClientHoldsTheTeardownForTwoSecondsOnly) {
    // Lets the test walk up to the two-second limit exactly, without spending real time on it.
    platform::FakeClockScope clock;
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 2);
    f.Add(B, 2);
    A.SetMode(Mode::Block);
    FakeBuffer buffer;
    _ZtSampleMetaData meta = Metadata(1);
    f.manager->SendBuffer(Type(2), &buffer, &meta);
    ASSERT_TRUE(A.AwaitBlocked());
    ASSERT_TRUE(B.AwaitCalls(1));  // the teardown drops frames still waiting
    f.StopQueues();
    f.manager->ClientSafeExecute(Type(0), [](const std::shared_ptr<kiv::ActiveStream>& client) {
        client->NotifyMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST);
    });
    // The teardown blocks on A, so it runs on its own thread while the test moves the clock.
    auto teardown = std::async(std::launch::async, [&] { f.manager.reset(); });
    // The clock may be advanced only once the teardown is waiting on it; time added earlier would
    // not count towards its limit.
    ASSERT_TRUE(clock.clock().awaitWaiters(1));
    EXPECT_EQ(teardown.wait_for(0s), std::future_status::timeout);
    // One millisecond short of the limit, so the teardown must still be waiting. The next step
    // brings the total to 2000 ms and ends it.
    clock.advance(1999ms);
    EXPECT_EQ(teardown.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    teardown.get();
    // B was not blocked, so it heard of the loss in spite of its hung neighbour.
    EXPECT_EQ(B.Seen(), (std::vector<std::string>{"F1", "M4"}));
    // The manager is gone by now, yet A's worker must still be able to finish its callback and
    // give the buffer back.
    A.Release();
    EXPECT_TRUE(AwaitBalanced(buffer));
    // The loss was queued behind the blocked frame and given up together with A, so it does not
    // arrive after the release.
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"F1"}));
}

// ---- Active streams ------------------------------------------------------------------------------------

TEST(ActiveStream, ShutdownEndsTheShareOnceAndOnlyAfterTheRemoval) {
    ManagerFixture f;
    TestClient A("A");
    f.Add(A, 2);
    A.stream->Shutdown();
    // Read without AwaitRemovals: the removal must already have run when Shutdown returns.
    EXPECT_EQ(f.Removals().size(), 1u);  // waited for
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 0);
    // A repeated shutdown finds the share already ended and posts nothing, and the same holds for
    // the release after it.
    A.stream->Shutdown();
    A.stream.reset();  // released after Shutdown: nothing more is posted
    EXPECT_EQ(f.Removals().size(), 1u);
}

TEST(ActiveStream, ReleasedWithoutShutdownIsRemovedBeforeTheDestructorReturns) {
    ManagerFixture f;
    TestClient A("A"), B("B");
    f.Add(A, 2);
    f.Add(B, 2);
    const uint64_t id = A.stream->StartParameters().clientId;
    A.stream.reset();
    // Checked directly after the reset, so the destructor itself must have waited for the removal.
    EXPECT_EQ(f.Removals(), (std::vector<uint64_t>{id}));
    EXPECT_EQ(f.manager->CountClients(-1, kiv::ClientPriorityType{0}), 1);
}

TEST(ActiveStream, ConcurrentShutdownsPostOneRemoval) {
    ManagerFixture f;
    TestClient A("A");
    f.Add(A, 2);
    std::vector<std::thread> threads;
    // Eight threads race for the one removal. The reset after the joins adds a ninth chance to
    // post a second one.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { A.stream->Shutdown(); });
    for (auto& t : threads) t.join();
    A.stream.reset();
    EXPECT_EQ(f.Removals().size(), 1u);
}

TEST(ActiveStream, ShutdownAfterTheQueuesStoppedReturnsAtOnce) {
    ManagerFixture f;
    TestClient A("A");
    f.Add(A, 2);
    f.removalQueue->Stop();
    // With the queue stopped no removal can run, so waiting for one would hang here. The stream
    // still becomes inactive.
    A.stream->Shutdown();
    EXPECT_FALSE(A.stream->IsActive());
    EXPECT_TRUE(f.Removals().empty());
}

TEST(ActiveStream, DeliveriesReachTheHandlerOrRaise) {
    ManagerFixture f;
    TestClient A("A");
    f.Add(A, 2);
    // A direct call runs the handler on this thread without a queue, which is why the result can
    // be read at once.
    A.stream->NotifyMessage(ZT_3D_BUFFER_FLAG_ERROR);
    EXPECT_EQ(A.Seen(), (std::vector<std::string>{"M1"}));
    // An empty callback raises in the caller. The manager relies on such exceptions to notice a
    // failing client.
    A.handler->onMessage = nullptr;
    EXPECT_THROW(A.stream->NotifyMessage(ZT_3D_BUFFER_FLAG_ERROR), std::bad_function_call);
    // With the handler gone the call fails before the arguments are used, so the null buffer and
    // metadata below do not matter.
    A.handler.reset();
    EXPECT_THROW(A.stream->NotifyMessage(ZT_3D_BUFFER_FLAG_ERROR), std::bad_weak_ptr);
    EXPECT_THROW(A.stream->NotifyBuffer(nullptr, nullptr), std::bad_weak_ptr);
}

}  // namespace
