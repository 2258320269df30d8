// The camera-independent stream pin manager over the test camera, with a test subclass that keeps
// one pin per distinct stream mask of the clients' sets (so pins may overlap), on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "PinClockStepper.h"
#include "TestCamera.h"
#include "kiv/Exceptions.h"
#include "kiv/StreamPinManagerBase.h"
#include "platform/clock.h"

namespace kiv {
// Reads the manager's own members directly. Keys takes m_mutex because the manager's queue can
// erase a pin while a test polls. The keys come back in the pin map's order, which the tests
// compare with ascending lists such as {1, 2, 3}.
struct StreamPinManagerTestAccess {
    static std::vector<uint32_t> Keys(StreamPinManagerBase& m) {
        std::lock_guard lock(m.m_mutex);
        std::vector<uint32_t> keys;
        for (auto& [key, pin] : m.m_streamPins) keys.push_back(key);
        return keys;
    }
    static size_t Clients(StreamPinManagerBase& m) { return m.m_clientManager.ProfileSets().size(); }
};
}  // namespace kiv

namespace {

using kiv::ProfileInfo;
using kiv::ProfileSet;
using kiv::StreamPinManagerTestAccess;
using kivtest::TestClient;

// The type is a stream bit. P(2) and P(2, 60) differ in frame rate alone, so they share stream
// mask 2 while being unequal profiles, which the displacement and offer tests rely on.
ProfileInfo P(uint32_t type, uint32_t fps = 30, int32_t clientType = 1) {
    return {0x10000, type, 640, 480, fps, 0, kiv::ClientType{clientType}};
}

class KeyedPinManager final : public kiv::StreamPinManagerBase {
public:
    using StreamPinManagerBase::StreamPinManagerBase;
    // StopQueues runs here, while the overrides and the record below still exist. After this body
    // a virtual call from a queue would no longer reach this class, and m_recordMutex and built
    // would be gone.
    ~KeyedPinManager() override { StopQueues(); }

    // Records the sets it was given, then turns them into a difference against the present pins:
    // keys that no set wants are erased, wanted keys without a pin get one, and the rest stay
    // untouched with their streams open.
    void BuildStreamPins(std::vector<ProfileSet> sets) override {
        {
            std::lock_guard lock(m_recordMutex);
            built.push_back(sets);
        }
        std::map<uint32_t, ProfileSet> wanted;
        // The first set with a given mask wins, since emplace leaves an existing key alone. Sets
        // {P(2)}, {P(2)} and {P(1), P(2)} give the two keys 2 and 3, which overlap in bit 2.
        for (const ProfileSet& s : sets) wanted.emplace(s.streams, s);
        // The keys are gathered first and erased in a second loop, so that no element is removed
        // from the map while it is being walked.
        std::vector<KZTCapture::StreamType> gone;
        for (auto& [key, pin] : StreamPins())
            if (!wanted.count(key)) gone.push_back(key);
        for (auto key : gone) ErasePin(key);
        for (auto& [key, set] : wanted) {
            const auto k = static_cast<KZTCapture::StreamType>(key);
            // A key that already has a pin is skipped, so a client joining with the same mask
            // shares the open stream and does not cause a second open.
            if (!StreamPins().count(k)) EmplacePin(k, set, ClientHandlerFor(k));
        }
    }
    void ReleaseStreamPins(std::vector<ProfileSet>) override {}
    bool PinServesStreamType(KZTCapture::StreamType key, KZTCapture::StreamType,
                             KZTCapture::StreamType type) override {
        // A bit test rather than equality: key 3 serves types 1 and 2, so something addressed to
        // type 2 concerns the pins under keys 2 and 3 alike.
        return (key & type) != 0;
    }

    std::vector<std::vector<ProfileSet>> Built() {
        std::lock_guard lock(m_recordMutex);
        return built;
    }

private:
    // Guards built and nothing else. A test can thus read the record without touching the
    // manager's mutex.
    std::mutex m_recordMutex;
    std::vector<std::vector<ProfileSet>> built;
};

class PinManager : public ::testing::Test {
protected:
    void SetUp() override {
        camera->streamTypes = {KZTCapture::STREAM_TYPE_COLOR, KZTCapture::STREAM_TYPE_DEPTH,
                               KZTCapture::STREAM_TYPE_LEFT, KZTCapture::STREAM_TYPE_RIGHT};
        // The order matters, because the offer tests compare whole lists with it. The last two
        // entries differ from P(1) only in client type.
        camera->profiles = {P(1), P(2), P(2, 60), P(8), P(1, 30, 2), P(1, 30, 3)};
        manager = std::make_unique<KeyedPinManager>(camera);
    }
    void TearDown() override { manager.reset(); }

    // Ids count up from 1 within a test, and the client and its request carry the same one. The
    // returned stream is kept in the client, where Id and the Shutdown calls later find it. The
    // pointer cast is unchecked.
    void Add(TestClient& client, std::vector<ProfileInfo> profiles, int32_t priority = 1, bool adaptive = false) {
        client.SetId(++nextId);
        auto request = kiv::StreamStartParameters::FromRequest(1, adaptive ? 1 : 0, static_cast<uint32_t>(priority),
                                                               client.handler, nextId, std::move(profiles), 0);
        client.stream = std::static_pointer_cast<kiv::ActiveStream>(manager->AddClient(request));
    }
    uint64_t Id(TestClient& client) { return client.stream->StartParameters().clientId; }
    std::vector<uint32_t> Keys() { return StreamPinManagerTestAccess::Keys(*manager); }

    // Declared first, so destroyed last: the stepper holds a reference to this clock, and the
    // camera and the manager also go before it.
    platform::FakeClockScope clock;
    kivtest::PinClockStepper stepper{clock.clock()};
    std::shared_ptr<kivtest::TestCamera> camera = std::make_shared<kivtest::TestCamera>();
    std::unique_ptr<KeyedPinManager> manager;
    uint64_t nextId = 0;
};

TEST_F(PinManager, BuildStreamPinsGetsTheRemainingSetsAndTheNewOneLast) {
    TestClient a("a"), b("b"), c("c");
    Add(a, {P(2)});
    Add(b, {P(2)});
    Add(c, {P(2, 60)}, 2);  // displaces a and b
    const auto built = manager->Built();
    // One build per Add: the first got a's set, the second a's and b's, the third c's alone. All
    // three sets have mask 2, so the displacement shows in the sets and not in the pin keys.
    ASSERT_EQ(built.size(), 3u);
    EXPECT_EQ(built[0].size(), 1u);
    EXPECT_EQ(built[1].size(), 2u);
    ASSERT_EQ(built[2].size(), 1u);
    EXPECT_EQ(built[2][0].profiles, std::vector<ProfileInfo>{P(2, 60)});
}

TEST_F(PinManager, AFailedPinErasesOnlyItsOwnKey) {
    TestClient depth("depth"), both("both"), color("color");
    Add(depth, {P(2)});
    Add(both, {P(1), P(2)});
    Add(color, {P(1)});
    // The clients joined in the order 2, 3, 1, but the keys are listed in map order. Streams are
    // numbered by opening, so Stream(0) below belongs to key 2.
    EXPECT_EQ(Keys(), (std::vector<uint32_t>{1, 2, 3}));
    manager->OnPinEvent(static_cast<kiv::StreamPin::Events>(1), KZTCapture::STREAM_TYPE_DEPTH);  // not a failure
    camera->Stream(0)->Fail(static_cast<long>(0x80004005u));
    // The close comes before the key is erased, so waiting for it is not enough. The loop that
    // follows polls for up to about ten seconds of real time.
    ASSERT_TRUE(camera->Stream(0)->AwaitCloses(1));
    // The stop runs on the manager's queue once the pin has told its clients.
    for (int i = 0; i < 10000 && Keys() != std::vector<uint32_t>{1, 3}; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Key 3 stays although it also carries the depth bit: erasing goes by the failed pin's own
    // key, while forgetting clients goes by the shared type. That leaves color as the one client.
    EXPECT_EQ(Keys(), (std::vector<uint32_t>{1, 3}));
    // Every client on a key sharing the type is forgotten (told by the pin that failed); the rest
    // hear nothing.
    EXPECT_EQ(StreamPinManagerTestAccess::Clients(*manager), 1u);
    EXPECT_TRUE(color.Seen().empty());
}

// The stop a failure queues can land after the failed pin went with its clients and a new pin
// was built for clients that joined since: it leaves them alone.
TEST_F(PinManager, ALateStopOfAFailedPinLeavesAPinBuiltSinceAndItsClients) {
    TestClient b("b");
    Add(b, {P(2)});
    // Called directly, so the order is fixed and no race has to be won. The pin now under key 2
    // has not failed, so its key, its client and its open stream must all survive the call.
    manager->StopStreamType(KZTCapture::STREAM_TYPE_DEPTH);  // what the queue runs for the gone pin
    EXPECT_EQ(Keys(), std::vector<uint32_t>{2});
    EXPECT_EQ(StreamPinManagerTestAccess::Clients(*manager), 1u);
    EXPECT_EQ(camera->Stream(0)->Closes(), 0);
    EXPECT_TRUE(b.Seen().empty());
}

TEST_F(PinManager, DestructionStopsEveryPinThenTellsEveryClientOnce) {
    TestClient a("a"), b("b");
    Add(a, {P(2)});
    Add(b, {P(1)});
    std::vector<int> closesSeen;
    std::mutex mutex;
    // Runs while a client is being told and notes how many of the two streams are closed by then.
    // If one pin told its client before the other had stopped, the first entry would be 1 instead
    // of 2.
    auto recordCloses = [&] {
        std::lock_guard lock(mutex);
        closesSeen.push_back(camera->Stream(0)->Closes() + camera->Stream(1)->Closes());
    };
    a.SetReentry(recordCloses);
    b.SetReentry(recordCloses);
    manager.reset();
    EXPECT_EQ(a.Seen(), std::vector<std::string>{"M4"});
    EXPECT_EQ(b.Seen(), std::vector<std::string>{"M4"});
    EXPECT_EQ(closesSeen, (std::vector<int>{2, 2}));
}

TEST_F(PinManager, RemovalByClientIdDropsOnlyThatClientsPowerState) {
    TestClient a("a");
    Add(a, {P(2)});
    manager->SetPowerState(Id(a), KZTCapture::STREAM_TYPE_DEPTH, 1);
    EXPECT_EQ(manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH), 1u);
    // An empty id matches nobody, and neither does an id that was not handed out. In both cases
    // the state must stay 1, and only a's own id brings it to 0.
    manager->RemoveClient(boost::optional<uint64_t>());
    EXPECT_EQ(manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH), 1u);
    manager->RemoveClient(boost::optional<uint64_t>(Id(a) + 100));
    EXPECT_EQ(manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH), 1u);
    manager->RemoveClient(boost::optional<uint64_t>(Id(a)));
    EXPECT_EQ(manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH), 0u);
    const auto ops = camera->Stream()->Ops();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "power 2 1"), ops.end());
    // Dropping the client's state also sends the new result to the open stream: type 2 goes from
    // state 1 back to 0, as the last operation.
    EXPECT_EQ(ops.back(), "power 2 0");
}

TEST_F(PinManager, PowerStatesAppliedWhileClientsComeAndGo) {
    // The power walk runs beside pin changes without the manager mutex.
    TestClient a("a");
    Add(a, {P(2)});
    std::atomic<bool> stop{false};
    auto power = std::async(std::launch::async, [&] {
        // Flips between 0 and 1 until told to stop. It touches only client a, whose stream the
        // loop below leaves alone, so reading a's id from this thread does not race with the
        // joining and leaving of b.
        for (KZTPowerState::State s = 0; !stop; s ^= 1) manager->SetPowerState(Id(a), KZTCapture::STREAM_TYPE_DEPTH, s);
    });
    // Each pin change lets every capture task's wait pass once; a few stay below the failure count.
    for (int i = 0; i < 5; ++i) {
        TestClient b("b");
        Add(b, {P(1)});
        b.stream->Shutdown();
    }
    stop = true;
    // The flag is set before this wait, or the loop would not end. The get also rethrows an
    // exception from the power thread, which would otherwise go unnoticed.
    power.get();
    EXPECT_EQ(Keys(), std::vector<uint32_t>{2});
}

// The active fields describe the client already streaming, the other two the caller asking for
// profiles. The last field is the expected answer: the full list or the restricted one.
struct OfferCase {
    const char* name;
    int32_t activePriority;
    bool activeAdaptive;
    int32_t priority;
    bool adaptive;
    bool restricted;
};

class Offers : public PinManager, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(Offers, FollowTheRestrictionTable) {
    const OfferCase& c = GetParam();
    TestClient a("a");
    Add(a, {P(2, 60)}, c.activePriority, c.activeAdaptive);
    const auto offered = manager->Profiles(c.adaptive, kiv::ClientPriorityType{c.priority}, kiv::ClientType{1});
    const std::vector<ProfileInfo> full = camera->profiles;
    // The full list with both type 2 profiles taken out and the one in use, P(2, 60), put at the
    // end. The other streams stay open to choice because a uses only type 2.
    const std::vector<ProfileInfo> restricted = {P(1), P(8), P(1, 30, 2), P(1, 30, 3), P(2, 60)};
    EXPECT_EQ(offered, c.restricted ? restricted : full);
}

// A caller with a higher priority than the active client sees everything, one with a lower
// priority is restricted. At equal priority only a non-adaptive caller facing an adaptive client
// gets the full list. The names become part of the test names, so they must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Offers,
    ::testing::Values(OfferCase{"lower", 1, false, 2, false, false}, OfferCase{"lowerAdaptive", 1, false, 2, true, false},
                      OfferCase{"equalAllAdaptive", 1, true, 1, false, false},
                      OfferCase{"equalAllAdaptiveCallerAdaptive", 1, true, 1, true, true},
                      OfferCase{"equalNotAdaptive", 1, false, 1, false, true},
                      OfferCase{"equalNotAdaptiveCallerAdaptive", 1, false, 1, true, true},
                      OfferCase{"higher", 2, true, 1, false, true}, OfferCase{"higherAdaptive", 2, true, 1, true, true}),
    [](const ::testing::TestParamInfo<OfferCase>& info) { return std::string(info.param.name); });

TEST_F(PinManager, OffersFilteredByClientType) {
    // Client type 1 is offered all six profiles, including those marked 2 and 3. Type 2 keeps its
    // own and the type 1 profiles and loses only P(1, 30, 3).
    EXPECT_EQ(manager->Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{1}), camera->profiles);
    EXPECT_EQ(manager->Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{2}),
              (std::vector<ProfileInfo>{P(1), P(2), P(2, 60), P(8), P(1, 30, 2)}));
}

// Keeps only the newest status, so one overtaken by the next can be missed. Conditions given to
// Await should therefore describe a state that lasts, not one passed through.
class StatusWatcher {
public:
    explicit StatusWatcher(kiv::StreamPinManagerBase& manager)
        : m_subscription(manager.SubscribeClientStreamingUpdate([this](kiv::ClientsNotification::DeviceStreamingInfo i) {
              std::lock_guard lock(m_mutex);
              m_last = i;
              m_cv.notify_all();
          })) {}
    template <class Ready>
    bool Await(Ready ready) {
        return kivtest::WaitUntil(m_mutex, m_cv, [&] { return ready(m_last); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    kiv::ClientsNotification::DeviceStreamingInfo m_last{};
    // Declared last on purpose: the callback uses the members above, so they must exist before the
    // subscription is made and must outlive it when the watcher goes.
    std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> m_subscription;
};

TEST_F(PinManager, StreamingStatusLeavesPriorityThreeOutOfTheSdkCount) {
    StatusWatcher watcher(*manager);
    TestClient a("a"), b("b"), c("c");
    Add(a, {P(2)}, 1);
    Add(b, {P(2)}, 3);
    Add(c, {P(1), P(2)}, 1);
    // The status is reported apart from Add, so the test waits until the third depth client shows
    // before it queries. Slots follow the camera's list of types: slot 0 is color, slot 1 depth.
    ASSERT_TRUE(watcher.Await([](const kiv::ClientsNotification::DeviceStreamingInfo& i) {
        return i.streams[1].numOfClients == 3;
    }));
    const auto info = manager->QueryDeviceStreamingInfo();
    EXPECT_EQ(info.deviceModel, KZTCapture::DEVICE_MODEL_M710);
    EXPECT_EQ(info.numOfStreams, 4);
    EXPECT_EQ(info.streams[0].streamType, 1u);
    EXPECT_EQ(info.streams[0].numOfClients, 1);
    EXPECT_EQ(info.streams[1].numOfClients, 3);
    // Depth has a, b and c, and b's priority 3 takes it out of this count: 3 clients, 2 of them
    // counted here.
    EXPECT_EQ(info.streams[1].numSDKClient, 2);
    EXPECT_EQ(info.streams[2].numOfClients, 0);

    c.stream->Shutdown();
    ASSERT_TRUE(watcher.Await([](const kiv::ClientsNotification::DeviceStreamingInfo& i) {
        return i.streams[1].numOfClients == 2 && i.streams[0].numOfClients == 0;
    }));
}

TEST_F(PinManager, StreamingStatusHoldsAtMostEightStreams) {
    // Nine entries of the same type make client a count in each slot, so the check of slot 7
    // proves that the last slot is filled and not merely present.
    camera->streamTypes.assign(9, KZTCapture::STREAM_TYPE_DEPTH);
    StatusWatcher watcher(*manager);
    TestClient a("a");
    Add(a, {P(2)});
    ASSERT_TRUE(watcher.Await([](const kiv::ClientsNotification::DeviceStreamingInfo& i) {
        return i.numOfStreams == 8 && i.streams[7].numOfClients == 1;
    }));
}

size_t PinRecords(kivtest::PinClockStepper& log, const std::string& signature) {
    const auto records = log.Records();
    return static_cast<size_t>(std::count_if(records.begin(), records.end(), [&](const kivtest::Record& r) {
        // The search from position 0 is a prefix test. The added " @" makes sure that the whole
        // signature was matched.
        return r.file == "StreamPin" && r.message.rfind(signature + " @", 0) == 0;
    }));
}

TEST_F(PinManager, PinsBuiltBetweenResumeAndResumedTakeTheResumePath) {
    TestClient a("a"), b("b"), c("c");
    Add(a, {P(2)});
    // Drops what building a's pin logged, so the counts below start at zero.
    stepper.Clear();
    manager->Pause();
    manager->Pause();  // the pin's second pause finds its stream closed already
    EXPECT_EQ(PinRecords(stepper, "void kiv::StreamPin::Pause()"), 1u);
    manager->Resume();
    EXPECT_EQ(PinRecords(stepper, "void kiv::StreamPin::Resume()"), 1u);
    Add(b, {P(1)});  // a new pin, resumed as it is built
    EXPECT_EQ(PinRecords(stepper, "void kiv::StreamPin::Resume()"), 3u);
    manager->Resumed();
    // Taken after Resumed, so that records Resumed itself may write are not blamed on the next
    // Add. A pin built from here on must add none.
    const size_t resumes = PinRecords(stepper, "void kiv::StreamPin::Resume()");
    Add(c, {P(8)});
    EXPECT_EQ(PinRecords(stepper, "void kiv::StreamPin::Resume()"), resumes);
}

TEST_F(PinManager, RefusesANullCamera) {
    // The exception leaves the base constructor, so the destructor above, with its StopQueues,
    // does not run for this object.
    EXPECT_THROW(KeyedPinManager(nullptr), kiv::nullptr_exception);
}

}  // namespace
