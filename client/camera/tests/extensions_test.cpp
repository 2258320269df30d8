// The device's extensions in one process over a scripted service: the streaming status of the
// service's clients and its subscriptions, the client priority, the stream power-state providers
// with the session's own power manager, and the platform-camera face with a scripted metadata store
// for its projections. Lookups from several threads run under ThreadSanitizer (scripts/sanitize).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientExtensions.h"
#include "Device.h"
#include "PlatformCameraImpl.h"
#include "PowerStateProvider.h"
#include "ProfileSets.h"
#include "RecordingLogger.h"
#include "ScriptedBackend.h"
#include "kzt/KZTCameraExtensions.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTPlatformCamera.h"
#include "kzt/KZTPowerState.h"
#include "kzt/KZTSession.h"

namespace {

namespace fs = std::filesystem;
using kiv::camera::Profile;
using Info = kiv::ClientsNotification::DeviceStreamingInfo;
using Resolution = KZTPlatformCamera::Resolution;

// The tests register their power clients under this id, and MakeDevice writes the same value into
// the device's info; the two must agree for a manager call to find a device's provider.
constexpr uint32_t kHX7C = KZTFourCC("HX7C");
constexpr uint32_t RGB24 = 0x10003, DEPTH = 0x20000;
// The status a scripted failure of 0x800706BA has to come out as: the same 32 bits read as a
// signed status, so it is negative and counts as an error.
constexpr kztStatus kRpcGone = static_cast<kztStatus>(0x800706BAu);

// Takes the stream first, while Profile's own order begins with the format: P(1, RGB24, 640, 480,
// 30) becomes {0x10003, 1, 640, 480, 30, 0, 1}.
Profile P(uint32_t stream, uint32_t format, uint32_t w, uint32_t h, uint32_t fps) {
    return {format, stream, w, h, fps, 0, 1};
}

// A session without power-state service or metadata, for identities and the plain paths.
class BareSession final : public KZTSession {
  public:
    explicit BareSession(KZTMetadata* metadata = nullptr) : m_metadata(metadata) {}
    // Hands out the metadata store given at construction and answers null for any other id; built
    // without a store, it answers null for that id too.
    void* QueryInstance(uint32_t cuid) override { return cuid == KZTMetadata::CUID ? m_metadata : nullptr; }
    // Does nothing because these sessions are locals of a test or members of a fixture, whose
    // lifetime C++ ends by itself.
    void Release() override {}
    ImplVersion QueryVersion() override { return {7, 0}; }
    kztStatus QueryImpl(const ImplDesc*, int32_t, ImplDesc*) override { return -3; }
    kztStatus CreateImpl(const ImplDesc*, uint32_t, uint32_t, void**) override {
        // Counted before the refusal, so a test can tell that somebody asked the session for an
        // implementation even though none was given.
        ++createCalls;
        return -3;
    }
    kztStatus QueryModuleDesc(void*, ImplDesc*) override { return -3; }
    KZTImage* CreateImage(KZTImage::ImageInfo*, KZTImage::ImageData*) override { return nullptr; }
    KZTAudio* CreateAudio(KZTAudio::AudioInfo*, KZTAudio::AudioData*) override { return nullptr; }
    kztStatus LoadImplFromFile(const char16_t*) override { return -3; }
    kztStatus UnloadImplFromFile(const char16_t*) override { return -3; }
    kztStatus SetCoordinateSystem(CoordinateSystem) override { return 0; }
    CoordinateSystem QueryCoordinateSystem() override { return 0x101; }
    int createCalls = 0;

  private:
    KZTMetadata* m_metadata;
};

// Gives each test a real session, a camera and a script that stands for the service. Devices are
// locals of the test body, so they are destroyed before TearDown releases the session they refer
// to.
class Extensions : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run side by side out of each
        // other's directory.
        dir_ = fs::temp_directory_path() / ("camera_extensions_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        // Created only after the environment variable points the registry into this test's
        // directory; the order of the two steps matters.
        ASSERT_EQ(KZTSession_Create(&session_), 0);
        camera_ = kiv::camera::MakeCamera();
        // One colour and one depth profile, exactly the sizes, formats and rate that Set() asks
        // for, so its requests can be matched.
        script_->profiles = {P(1, RGB24, 640, 480, 30), P(2, DEPTH, 640, 480, 30)};
    }
    void TearDown() override {
        if (session_) session_->Release();
        // With an error code passed, remove_all reports a failure there instead of throwing out of
        // the teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Null arguments select the fixture's own session and script. The back end is passed on as a
    // temporary, so the test keeps just the script and can still read its counters and recorded
    // calls after the device is destroyed.
    std::unique_ptr<kiv::Device> MakeDevice(KZTSession* session = nullptr,
                                            std::shared_ptr<camtest::DeviceScript> script = nullptr) {
        KZTCapture::DeviceInfo info{};
        info.deviceUniqueId = static_cast<int32_t>(kHX7C);
        return std::make_unique<kiv::Device>(camera_, camtest::ScriptedDevice(script ? script : script_),
                                             info, session ? *session : *session_, nullptr, 3);
    }
    // The set of the given streams at 640x480@30.
    static KZTCapture::Device::StreamProfileSet Set(std::initializer_list<uint32_t> streams) {
        // Value-initialised, so the slots of streams that were not asked for stay zero, which
        // leaves those streams out of the request.
        KZTCapture::Device::StreamProfileSet set{};
        for (uint32_t stream : streams) {
            auto& s = set.profiles[kiv::camera::SlotOf(stream)];
            s.width = 640;
            s.height = 480;
            // Stream 1 gets the colour format and every other stream the depth format, so the
            // helper suits streams 1 and 2 only.
            s.format = int32_t(stream == 1 ? RGB24 : DEPTH);
            // Equal minimum and maximum pin the rate to 30 instead of asking for a range.
            s.frameRateMin = s.frameRateMax = 30;
        }
        return set;
    }
    template <class T>
    static T* Face(kiv::Device& device, uint32_t cuid) {
        // QueryInstance gives a void pointer, so nothing checks the cast: T has to be the
        // interface that belongs to the id.
        return static_cast<T*>(device.QueryInstance(cuid));
    }

    fs::path dir_;
    KZTSession* session_ = nullptr;
    std::shared_ptr<kiv::ICamera> camera_;
    std::shared_ptr<camtest::DeviceScript> script_ = std::make_shared<camtest::DeviceScript>();
};

// ---- Lookup ----------------------------------------------------------------------------------------

TEST_F(Extensions, TheDeviceHandsOutItsExtensionsAndEachAnswersItsOwnIds) {
    auto device = MakeDevice();
    auto* notification = Face<kiv::ClientsNotification>(*device, 0x44504344);
    auto* priority = Face<kiv::IClientPriority>(*device, 0x58585043);
    auto* platform = Face<KZTPlatformCamera>(*device, 0x43504344);
    ASSERT_NE(notification, nullptr);
    ASSERT_NE(priority, nullptr);
    ASSERT_NE(platform, nullptr);
    // Repeated lookups must give the same pointers, since callers may keep them for as long as the
    // device lives.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(device->QueryInstance(0x44504344), notification);
        EXPECT_EQ(device->QueryInstance(0x58585043), priority);
        EXPECT_EQ(device->QueryInstance(0x43504344), platform);
    }
    // Four lookups of the platform camera, one above and three in the loop, but a single request
    // for its information: the object is made at the first lookup and kept.
    EXPECT_EQ(script_->platformInfoCalls, 1);
    // Each extension answers 0, its own id and the id one above it, here 0x44504344 and
    // 0x44504345. The device itself answers just the first of the two.
    for (uint32_t id : {0u, 0x44504344u, 0x44504345u})
        EXPECT_EQ(notification->QueryInstance(id), notification);
    for (uint32_t id : {0u, 0x58585043u, 0x58585044u}) EXPECT_EQ(priority->QueryInstance(id), priority);
    for (uint32_t id : {0u, 0x43504344u, 0x43504345u}) EXPECT_EQ(platform->QueryInstance(id), platform);
    EXPECT_EQ(notification->QueryInstance(0x58585043), nullptr);
    EXPECT_EQ(priority->QueryInstance(0x44504344), nullptr);
    EXPECT_EQ(platform->QueryInstance(0x938401C4), nullptr);
    // The extensions answer no other id of the device, and the device none of theirs but these.
    for (uint32_t id : {0x44504345u, 0x58585044u, 0x43504345u}) EXPECT_EQ(device->QueryInstance(id), nullptr);
}

// The threads start their lookups together so that several can find the platform camera not yet
// made. One must build it and the rest must get that same object, or the request count at the end
// exceeds 1.
TEST_F(Extensions, LookupsFromSeveralThreadsBuildOnePlatformCameraAndSeeTheSameObjects) {
    auto device = MakeDevice();
    constexpr int kThreads = 8;
    std::vector<std::array<void*, 3>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A start gate: each thread reports itself and then spins until all eight have done
            // so, which makes the first lookups overlap.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            // Each thread writes its own element of a vector that is already full size, so no lock
            // is needed. The platform camera is looked up first because it is the one built on
            // demand.
            seen[t] = {device->QueryInstance(0x43504344), device->QueryInstance(0x44504344),
                       device->QueryInstance(0x58585043)};
        });
    // The joins order the threads' writes before the plain reads of seen and of the script's
    // counter below.
    for (auto& t : threads) t.join();
    for (const auto& s : seen) {
        EXPECT_NE(s[0], nullptr);
        EXPECT_EQ(s, seen[0]);
    }
    EXPECT_EQ(script_->platformInfoCalls, 1);
}

// ---- Clients notification --------------------------------------------------------------------------

// Counts its calls and keeps the last record; may unsubscribe itself from inside a call.
class Handler final : public kiv::ClientsNotification::ClientsStreamingStatusHandler {
  public:
    void OnClientStreamingUpdate(Info info) override {
        ++calls;
        {
            // One handler may be subscribed from several threads, each subscription calling it.
            std::lock_guard lock(lastLock);
            last = info;
        }
        // Done after the block above has given up lastLock, so the handler holds no lock of its
        // own while it calls back into the notification object.
        if (unsubscribeFrom) unsubscribeFrom->UnSubscribeClientStreamingUpdate(this);
    }
    // Returns a copy made under the lock, so the caller never reads a record while an update is
    // overwriting it.
    Info Last() {
        std::lock_guard lock(lastLock);
        return last;
    }
    // Atomic because updates can arrive on several threads at once and the count is raised outside
    // lastLock.
    std::atomic<int> calls{0};
    // A plain pointer that each call reads, so set it while no update can be running.
    kiv::ClientsNotification* unsubscribeFrom = nullptr;

  private:
    std::mutex lastLock;
    Info last{};
};

// Builds a record whose numbers differ from entry to entry, so a mixed-up copy shows. Record(2)
// has the entries {1, 3, 1} and {2, 4, 2}; the rest stay zero. The count must fit the streams
// array, as nothing checks it here.
Info Record(int32_t streams) {
    Info info{};
    info.kztDeviceModel = 0x0020000F;
    info.numOfStreams = streams;
    for (int32_t i = 0; i < streams; ++i) info.streams[i] = {1 << i, 3 + i, 1 + i};
    return info;
}

TEST_F(Extensions, NullPointersAnswer101WithoutTheService) {
    auto device = MakeDevice();
    auto* n = Face<kiv::ClientsNotification>(*device, 0x44504344);
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    // The pointer is checked before anything else: the status alone reports it, no request reaches
    // the script and nothing is logged at error level.
    EXPECT_EQ(n->SubscribeClientStreamingUpdate(nullptr), -101);
    EXPECT_EQ(n->UnSubscribeClientStreamingUpdate(nullptr), -101);
    EXPECT_EQ(n->QueryDeviceStreamingInfo(nullptr), -101);
    EXPECT_EQ(script_->subscribeCalls, 0);
    EXPECT_EQ(script_->streamingQueries, 0);
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(Extensions, TheRecordIsCopiedWholeWithItsUnusedEntriesZero) {
    const Info sent = Record(2);
    std::memcpy(script_->streamingRecord, &sent, sizeof sent);
    auto device = MakeDevice();
    auto* n = Face<kiv::ClientsNotification>(*device, 0x44504344);
    Info got;
    // Fills the target with a pattern first, so a byte that the query leaves unwritten is still
    // 0x5A and fails the comparison.
    std::memset(&got, 0x5A, sizeof got);
    ASSERT_EQ(n->QueryDeviceStreamingInfo(&got), 0);
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof got), 0);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&got);
    // The record starts with two 4-byte numbers, followed by entries of 12 bytes. With two entries
    // in use, the bytes from 8 + 2 * 12 = 32 onwards must all be zero.
    for (size_t k = 8 + 2 * 12; k < sizeof got; ++k) EXPECT_EQ(bytes[k], 0) << k;
    EXPECT_EQ(got.streams[1].kztStreamType, 2);
    EXPECT_EQ(got.streams[1].numOfClients, 4);
    EXPECT_EQ(got.streams[1].numSDKClient, 2);
}

TEST_F(Extensions, SubscribingAgainReplacesTheSubscriptionAndEachChangeReachesTheHandlerOnce) {
    auto device = MakeDevice();
    auto* n = Face<kiv::ClientsNotification>(*device, 0x44504344);
    Handler h;
    ASSERT_EQ(n->SubscribeClientStreamingUpdate(&h), 0);
    EXPECT_EQ(h.calls, 1);  // the service's call inside the subscription
    // Replaces rather than adds: one subscription stays live, yet the new one brings its own
    // immediate call, which takes the count from 1 to 2.
    ASSERT_EQ(n->SubscribeClientStreamingUpdate(&h), 0);
    EXPECT_EQ(script_->liveSubscriptions, 1);
    EXPECT_EQ(h.calls, 2);
    const int before = h.calls;
    const Info change = Record(3);
    camtest::SendStreamingUpdate(*script_, &change);  // the ended subscription's function too
    // The script calls the functions of both subscriptions, the ended one and the live one. One
    // more call shows that the ended one no longer passes updates on.
    EXPECT_EQ(h.calls, before + 1);
    const Info last = h.Last();
    EXPECT_EQ(std::memcmp(&last, &change, sizeof change), 0);
}

TEST_F(Extensions, AfterUnsubscribingNoCallStartsAndAnUnknownHandlerIsNoError) {
    auto device = MakeDevice();
    auto* n = Face<kiv::ClientsNotification>(*device, 0x44504344);
    Handler a, b, never;
    ASSERT_EQ(n->SubscribeClientStreamingUpdate(&a), 0);
    ASSERT_EQ(n->SubscribeClientStreamingUpdate(&b), 0);
    // A handler that was never subscribed is answered with 0 and must leave the other two
    // subscriptions alone.
    EXPECT_EQ(n->UnSubscribeClientStreamingUpdate(&never), 0);
    EXPECT_EQ(script_->liveSubscriptions, 2);
    ASSERT_EQ(n->UnSubscribeClientStreamingUpdate(&a), 0);
    // The second removal finds nothing and is no error either, so callers can unsubscribe without
    // keeping track.
    EXPECT_EQ(n->UnSubscribeClientStreamingUpdate(&a), 0);
    EXPECT_EQ(script_->liveSubscriptions, 1);
    const int aCalls = a.calls, bCalls = b.calls;
    const Info change = Record(1);
    camtest::SendStreamingUpdate(*script_, &change);  // a notification that was under way
    // The script still runs the function of the ended subscription, so it is the notification
    // object that has to drop the late update.
    EXPECT_EQ(a.calls, aCalls);
    EXPECT_EQ(b.calls, bCalls + 1);
    // Destroying the device has to end b's subscription as well; the update sent afterwards must
    // not reach b through an object that is gone.
    device.reset();  // ends the rest
    EXPECT_EQ(script_->liveSubscriptions, 0);
    camtest::SendStreamingUpdate(*script_, &change);
    EXPECT_EQ(b.calls, bCalls + 1);
}

TEST_F(Extensions, AHandlerMayUnsubscribeItselfFromItsOwnCall) {
    auto device = MakeDevice();
    auto* n = Face<kiv::ClientsNotification>(*device, 0x44504344);
    Handler h;
    ASSERT_EQ(n->SubscribeClientStreamingUpdate(&h), 0);
    // Set after subscribing, because the subscription makes a call of its own and the handler
    // would otherwise unsubscribe during that one.
    h.unsubscribeFrom = n;
    const Info change = Record(2);
    camtest::SendStreamingUpdate(*script_, &change);
    // One call from the subscription and one from the update. Getting here at all is part of the
    // check: an unsubscription that waited for running calls to end would wait for itself.
    EXPECT_EQ(h.calls, 2);
    EXPECT_EQ(script_->liveSubscriptions, 0);
    camtest::SendStreamingUpdate(*script_, &change);
    EXPECT_EQ(h.calls, 2);
}

TEST_F(Extensions, ARefusedSubscriptionGivesTheServiceStatusAndTheHandlerCanTryAgain) {
    auto device = MakeDevice();
    auto* n = Face<kiv::ClientsNotification>(*device, 0x44504344);
    Handler h;
    // Applies to one subscription: the test does not clear it, and the second attempt below
    // succeeds.
    script_->subscribeFailure = 0x800706BA;
    EXPECT_EQ(n->SubscribeClientStreamingUpdate(&h), kRpcGone);
    EXPECT_EQ(script_->liveSubscriptions, 0);
    // A refused subscription leaves nothing behind, so removing its handler is the harmless case
    // of an unknown one.
    EXPECT_EQ(n->UnSubscribeClientStreamingUpdate(&h), 0);
    EXPECT_EQ(n->SubscribeClientStreamingUpdate(&h), 0);
    EXPECT_EQ(script_->liveSubscriptions, 1);
}

TEST_F(Extensions, WithTheBackEndGoneTheNotificationAnswersDeviceLost) {
    auto backEnd = camtest::ScriptedDevice(script_);
    // Built directly instead of through a device, so that the test holds the one strong reference
    // to the back end and can drop it while the notification object lives on.
    kiv::ClientsNotificationImpl n(backEnd);
    backEnd.reset();
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    Handler h;
    Info info{};
    EXPECT_EQ(n.SubscribeClientStreamingUpdate(&h), -202);
    EXPECT_EQ(n.QueryDeviceStreamingInfo(&info), -202);
    // Removing a handler needs no back end, which is why it succeeds here and adds no third record
    // to the log.
    EXPECT_EQ(n.UnSubscribeClientStreamingUpdate(&h), 0);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with this text.
    for (const auto& r : records)
        EXPECT_EQ(r.message.rfind("CameraException: Camera not found", 0), 0u) << r.message;
}

// Neighbouring threads share handlers, so subscribing, replacing and unsubscribing the same
// handler overlap while another thread sends updates.
TEST_F(Extensions, SubscriptionsFromSeveralThreadsLeaveOneLiveSubscriptionEach) {
    auto device = MakeDevice();
    auto* n = Face<kiv::ClientsNotification>(*device, 0x44504344);
    constexpr int kThreads = 6;
    Handler handlers[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                n->SubscribeClientStreamingUpdate(&handlers[t]);
                // Thread t also subscribes the next thread's handler, wrapping around: thread 5
                // uses handlers 5 and 0. Every handler is thus worked on by two threads.
                n->SubscribeClientStreamingUpdate(&handlers[(t + 1) % kThreads]);
                if (i % 3 == 0) n->UnSubscribeClientStreamingUpdate(&handlers[t]);
            }
        });
    const Info change = Record(1);
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) camtest::SendStreamingUpdate(*script_, &change);
    });
    for (auto& t : threads) t.join();
    // What is left after the race depends on how the threads interleaved. Subscribing each handler
    // once more settles it: live ones are replaced and missing ones added, which must give exactly
    // six.
    for (auto& h : handlers) ASSERT_EQ(n->SubscribeClientStreamingUpdate(&h), 0);
    EXPECT_EQ(script_->liveSubscriptions, kThreads);
}

// ---- Client priority -------------------------------------------------------------------------------

TEST_F(Extensions, PriorityStartsAtOneAndEverySetReadsTheProfilesAgainWithIt) {
    auto device = MakeDevice();
    auto* p = Face<kiv::IClientPriority>(*device, 0x58585043);
    EXPECT_EQ(p->QueryClientPriority(), 1);
    // The device has read the profiles once so far, with the starting priority of 1.
    EXPECT_EQ(script_->profilePriorities, (std::vector<int32_t>{1}));
    // The repeated 4 shows that an unchanged value is not skipped; the extremes and negative
    // values show that no range is imposed.
    for (int32_t value : {4, 4, INT_MAX, -5, 0}) {
        EXPECT_EQ(p->SetClientPriority(value), 0) << value;
        EXPECT_EQ(p->QueryClientPriority(), value);
        EXPECT_EQ(script_->profilePriorities.back(), value);
    }
    // One read from making the device and one for each of the five settings.
    EXPECT_EQ(script_->profilePriorities.size(), 6u);  // the same value read again too
    // The loop ended at 0, so the priority is changed once more to a value that a stream request
    // can be recognised by.
    ASSERT_EQ(p->SetClientPriority(4), 0);
    auto set = Set({1});
    ASSERT_EQ(device->SetStreamProfileSet(&set), 0);
    EXPECT_EQ(script_->lastRequest.priority, 4);
}

TEST_F(Extensions, AFailedProfileReadIsReturnedAndThePriorityStays) {
    auto device = MakeDevice();
    auto* p = Face<kiv::IClientPriority>(*device, 0x58585043);
    script_->profilesFail = true;
    EXPECT_EQ(p->SetClientPriority(3), kRpcGone);
    // The new priority is kept although the read failed; the status reports the read and does not
    // undo the setting.
    EXPECT_EQ(p->QueryClientPriority(), 3);
    script_->profilesFail = false;
    EXPECT_EQ(p->SetClientPriority(2), 0);
    // After a read that succeeds the device offers colour profiles again, so the earlier failure
    // leaves no lasting mark.
    EXPECT_GT(device->QueryStreamProfileSetCount(KZTCapture::StreamType(1)), 0);
}

// ---- Power state -----------------------------------------------------------------------------------

// The session's power manager as a client of it sees it.
class PowerClient {
  public:
    // Uses EXPECT because the fatal ASSERT macros return from the function, which a constructor
    // does not allow.
    explicit PowerClient(KZTSession& session) {
        const KZTSession::ImplDesc any{};
        void* face = nullptr;
        EXPECT_EQ(session.CreateImpl(&any, 0, KZTPowerStateServiceClient::CUID, &face), 0);
        client_ = static_cast<KZTPowerStateServiceClient*>(face);
    }
    ~PowerClient() {
        if (client_) client_->Release();
    }
    // The manager's reference count, read through its add-reference face.
    int32_t References() {
        // AddRef gives the count after adding, so one is taken off, and the Release below gives
        // the extra reference back. With two holders AddRef answers 3 and the result is 2.
        auto* counted = static_cast<KZTAddRef*>(client_->QueryInstance(KZTAddRef::CUID));
        const int32_t count = counted->AddRef() - 1;
        client_->Release();
        return count;
    }
    KZTPowerStateServiceClient* operator->() { return client_; }

  private:
    KZTPowerStateServiceClient* client_ = nullptr;
};

TEST_F(Extensions, ColourAndDepthMakeTwoProvidersThatTheSessionsManagerReaches) {
    PowerClient power(*session_);
    // Read before the device exists, as the baseline that the count must return to once the device
    // is destroyed.
    const int32_t references = power.References();
    auto device = MakeDevice();
    auto set = Set({1, 2});
    ASSERT_EQ(device->SetStreamProfileSet(&set), 0);
    EXPECT_EQ(power.References(), references + 2);  // one held by each provider

    const uint64_t identity = kiv::camera::ClientIdentity(session_);
    std::map<int32_t, int32_t> clientOf;
    for (int32_t stream : {1, 2, 4}) {
        clientOf[stream] = power->RegisterClient(kHX7C, stream, 77);
        ASSERT_EQ(power->AddClient(clientOf[stream]), 0);
        // Adding a client can itself send a state to the provider, so the list is emptied to leave
        // only what SetClientState causes.
        script_->powerCalls.clear();
        // The manager's effective state is the lowest asked for, and at most 1.
        ASSERT_EQ(power->SetClientState(clientOf[stream], -stream), 0);
        if (stream == 4) {
            EXPECT_TRUE(script_->powerCalls.empty());  // no infrared in the set
            continue;
        }
        ASSERT_FALSE(script_->powerCalls.empty()) << stream;
        const auto& call = script_->powerCalls.back();
        EXPECT_EQ(call.clientId, identity);
        EXPECT_EQ(call.streamType, uint32_t(stream));
        EXPECT_EQ(call.state, -stream);
    }
    // A value that nobody asked for, so reading 9 back proves that the answer came from the
    // service through the provider and not from the manager's own memory.
    script_->powerState = 9;
    KZTPowerState::State state = 0;
    EXPECT_EQ(power->QueryStreamState(clientOf[2], &state), 0);
    EXPECT_EQ(state, 9);
    EXPECT_EQ(script_->powerQueries, 1);

    device.reset();  // both unregistered, their references given back
    EXPECT_EQ(power.References(), references);
    script_->powerCalls.clear();
    // The manager still accepts the state with no provider registered and sends nothing, while a
    // query, which needs a provider to answer it, gives -1.
    EXPECT_EQ(power->SetClientState(clientOf[1], 2), 0);
    EXPECT_TRUE(script_->powerCalls.empty());
    EXPECT_EQ(power->QueryStreamState(clientOf[2], &state), -1);
    for (const auto& [stream, client] : clientOf) power->RemoveClient(client);
}

// Both devices have the same id and session, so their colour providers share one key in the
// manager. Separate scripts show which of the two a call reaches.
TEST_F(Extensions, TwoDevicesRegisterUnderOneKeyTheLaterWinsAndTheFirstDestroyedClearsIt) {
    PowerClient power(*session_);
    auto otherScript = std::make_shared<camtest::DeviceScript>();
    otherScript->profiles = script_->profiles;
    auto first = MakeDevice();
    auto second = MakeDevice(nullptr, otherScript);
    auto set = Set({1});
    ASSERT_EQ(first->SetStreamProfileSet(&set), 0);
    ASSERT_EQ(second->SetStreamProfileSet(&set), 0);
    const int32_t client = power->RegisterClient(kHX7C, 1, 78);
    ASSERT_EQ(power->AddClient(client), 0);
    script_->powerCalls.clear();
    otherScript->powerCalls.clear();
    ASSERT_EQ(power->SetClientState(client, 4), 0);
    EXPECT_TRUE(script_->powerCalls.empty());
    EXPECT_FALSE(otherScript->powerCalls.empty());
    // The first device's provider clears the key on its way out although the second had taken it
    // over, so the next state reaches neither device.
    first.reset();
    otherScript->powerCalls.clear();
    ASSERT_EQ(power->SetClientState(client, 6), 0);
    EXPECT_TRUE(otherScript->powerCalls.empty());
    second.reset();
    power->RemoveClient(client);
}

TEST_F(Extensions, ProviderCallsWithoutBackEndOrPointerSendNothing) {
    BareSession bare;
    auto backEnd = camtest::ScriptedDevice(script_);
    kiv::PowerStateProvider provider(backEnd, 2, bare, camera_);
    // The provider asks its session for the power manager once. It is refused, and the provider
    // still works when called directly.
    EXPECT_EQ(bare.createCalls, 1);
    KZTPowerState::State state = 0;
    // The null pointer is refused before the service is asked, as the query count below confirms.
    EXPECT_EQ(provider.QueryState(nullptr), -101);
    EXPECT_EQ(script_->powerQueries, 0);
    EXPECT_EQ(provider.SetState(3), 0);
    ASSERT_EQ(script_->powerCalls.size(), 1u);
    EXPECT_EQ(script_->powerCalls[0].clientId, kiv::camera::ClientIdentity(&bare));

    // The test held the only strong reference; the provider's own does not keep the back end
    // alive, so its calls now fail.
    backEnd.reset();
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    EXPECT_EQ(provider.SetState(4), -1);
    EXPECT_EQ(provider.QueryState(&state), -1);
    EXPECT_EQ(script_->powerCalls.size(), 1u);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 2u);
    // The text of the standard exception for locking an expired weak pointer. The provider catches
    // it, logs it and answers -1, so it does not reach the caller.
    for (const auto& r : records) EXPECT_EQ(r.message, "bad_weak_ptr");
}

TEST_F(Extensions, EachSessionIsItsOwnIdentityAndAMissingPowerServiceDoesNotStopStreaming) {
    BareSession a, b;
    auto first = MakeDevice(&a);
    auto set = Set({1, 2});
    ASSERT_EQ(first->SetStreamProfileSet(&set), 0);  // no power service: plain providers
    // One request for each provider, colour and depth; both are refused.
    EXPECT_EQ(a.createCalls, 2);
    auto backEnd = camtest::ScriptedDevice(script_);
    // Both providers use the same back end, stream and camera. Only the session differs, so a
    // difference between the client ids must come from it.
    kiv::PowerStateProvider fromA(backEnd, 1, a, camera_), fromB(backEnd, 1, b, camera_);
    script_->powerCalls.clear();
    fromA.SetState(1);
    fromB.SetState(1);
    ASSERT_EQ(script_->powerCalls.size(), 2u);
    EXPECT_EQ(script_->powerCalls[0].clientId, kiv::camera::ClientIdentity(&a));
    EXPECT_EQ(script_->powerCalls[1].clientId, kiv::camera::ClientIdentity(&b));
    EXPECT_NE(script_->powerCalls[0].clientId, script_->powerCalls[1].clientId);
}

// ---- Platform camera -------------------------------------------------------------------------------

// 3 rectified and 2 non-rectified resolutions, focus 7.
_ZtPlatformCameraInfo ThreeAndTwo() {
    // Value-initialised, so the list entries beyond the counts are zero; the test of oversized
    // counts reads one of them.
    _ZtPlatformCameraInfo info{};
    info.numOfSupportedRectifiedResolutions = 3;
    info.rectifiedResolutions[0] = {1920, 1080};
    info.rectifiedResolutions[1] = {1280, 720};
    info.rectifiedResolutions[2] = {640, 360};
    info.numOfSupportedNonRectifiedResolutions = 2;
    info.nonRectifiedResolutions[0] = {2592, 1944};
    info.nonRectifiedResolutions[1] = {1600, 1200};
    info.supportedFocus = 7;
    return info;
}

TEST_F(Extensions, PlatformListsByFlagAndIndex) {
    script_->platformInfo = ThreeAndTwo();
    auto device = MakeDevice();
    auto* pc = Face<KZTPlatformCamera>(*device, 0x43504344);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->QueryResolutionCount(1), 3);
    // Zero selects the non-rectified list and any other flag, negative ones included, the
    // rectified one.
    EXPECT_EQ(pc->QueryResolutionCount(2), 3);
    EXPECT_EQ(pc->QueryResolutionCount(-1), 3);
    EXPECT_EQ(pc->QueryResolutionCount(0), 2);
    EXPECT_EQ(pc->QuerySupportedFocus(), 7);
    // Covers both ends of each list: with two non-rectified entries index 1 is valid and index 2
    // is not, and with three rectified ones index 2 is valid and 3 is not.
    struct {
        int32_t flag, index;
        kztStatus status;
        Resolution want;
    } cases[] = {{0, 2, -501, {}},        {0, 1, 0, {1600, 1200}}, {0, 0, 0, {2592, 1944}},
                 {1, -1, -501, {}},       {1, 2, 0, {640, 360}},   {1, 3, -501, {}},
                 {2, 0, 0, {1920, 1080}}, {0, INT_MIN, -501, {}},  {1, 10, -501, {}}};
    for (const auto& c : cases) {
        // A size that no list holds, so a failed query can be seen to leave the caller's value
        // untouched.
        Resolution r{-7, -7};
        EXPECT_EQ(pc->QueryResolution(c.flag, c.index, &r), c.status) << c.flag << " " << c.index;
        if (c.status == 0) {
            EXPECT_EQ(r.width, c.want.width);
            EXPECT_EQ(r.height, c.want.height);
        } else {
            EXPECT_EQ(r.width, -7);
        }
    }
    EXPECT_EQ(pc->QueryResolution(0, 0, nullptr), -101);
}

TEST_F(Extensions, PlatformCountsBeyondTheListsAreCut) {
    script_->platformInfo = ThreeAndTwo();
    // The count exceeds the ten entries of the list and must be cut to 10; the negative one below
    // must become 0. Otherwise an index check against the count would let reads go past the array.
    script_->platformInfo.numOfSupportedRectifiedResolutions = 400;
    script_->platformInfo.numOfSupportedNonRectifiedResolutions = -4;
    auto device = MakeDevice();
    auto* pc = Face<KZTPlatformCamera>(*device, 0x43504344);
    EXPECT_EQ(pc->QueryResolutionCount(1), 10);
    EXPECT_EQ(pc->QueryResolutionCount(0), 0);
    Resolution r{};
    EXPECT_EQ(pc->QueryResolution(1, 10, &r), -501);
    // Index 9 is the last one within the cut count. Its entry was not filled in, so the call
    // succeeds with a zero size.
    EXPECT_EQ(pc->QueryResolution(1, 9, &r), 0);
}

struct SetCase {
    const char* name;
    int32_t flag;
    Resolution resolution;
    // Whether the request must reach the service. If not, the answer is -3 and sentRectified has
    // no meaning.
    bool sent;
    bool sentRectified;
};

class PlatformSetResolution : public Extensions, public ::testing::WithParamInterface<SetCase> {};

// Two rules meet here: any non-zero flag checks the rectified list, but only exactly 1 is sent as
// rectified. Flag 2 with 1280x720 therefore passes the check and goes out with rectified false.
TEST_P(PlatformSetResolution, ChecksTheSelectedListAndSendsRectifiedOnlyForFlagOne) {
    const SetCase& c = GetParam();
    script_->platformInfo = ThreeAndTwo();
    auto device = MakeDevice();
    auto* pc = Face<KZTPlatformCamera>(*device, 0x43504344);
    EXPECT_EQ(pc->SetResolution(c.flag, c.resolution), c.sent ? 0 : -3);
    ASSERT_EQ(script_->resolutionCalls.size(), c.sent ? 1u : 0u);
    if (!c.sent) return;
    EXPECT_EQ(script_->resolutionCalls[0].rectified, c.sentRectified);
    EXPECT_EQ(script_->resolutionCalls[0].width, c.resolution.width);
    EXPECT_EQ(script_->resolutionCalls[0].height, c.resolution.height);
}

// The last argument turns each case's name into part of the test's name, so the names have to be
// unique and made of characters that are allowed there.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformSetResolution,
    ::testing::Values(SetCase{"zero_width", 0, {0, 480}, false, false},
                      SetCase{"zero_height", 1, {640, 0}, false, false},
                      SetCase{"non_rectified", 0, {1600, 1200}, true, false},
                      SetCase{"rectified", 1, {1280, 720}, true, true},
                      SetCase{"flag_two_checks_rectified_sends_not", 2, {1280, 720}, true, false},
                      SetCase{"negative_flag", -1, {640, 360}, true, false},
                      // Not a listed size: the service judges it.
                      SetCase{"unlisted", 0, {320, 240}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Extensions, PlatformSetResolutionWithAnEmptyListIsRefusedBeforeTheService) {
    script_->platformInfo = ThreeAndTwo();
    script_->platformInfo.numOfSupportedNonRectifiedResolutions = 0;
    auto device = MakeDevice();
    auto* pc = Face<KZTPlatformCamera>(*device, 0x43504344);
    EXPECT_EQ(pc->SetResolution(0, {1600, 1200}), -3);
    // Flag 2 selects the rectified list, which still has entries, so this request goes out and is
    // the single call counted below.
    EXPECT_EQ(pc->SetResolution(2, {1280, 720}), 0);
    EXPECT_EQ(script_->resolutionCalls.size(), 1u);
}

TEST_F(Extensions, PlatformWithoutValidInformationAnswersNothing) {
    script_->platformInfo = ThreeAndTwo();
    // The call succeeds but reports a negative status. The lists filled in above must then be
    // ignored.
    script_->platformInfoStatus = -1;
    auto device = MakeDevice();
    auto* pc = Face<KZTPlatformCamera>(*device, 0x43504344);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(device->QueryInstance(0x43504344), pc);
    // An answer with a bad status still makes an object that is kept, so the service is not asked
    // again. A call that fails outright makes none, and the next lookup tries again.
    EXPECT_EQ(script_->platformInfoCalls, 1);
    EXPECT_EQ(pc->QueryResolutionCount(1), 0);
    EXPECT_EQ(pc->QueryResolutionCount(0), 0);
    EXPECT_EQ(pc->QuerySupportedFocus(), 0);
    Resolution r{};
    EXPECT_EQ(pc->QueryResolution(1, 0, &r), -501);
    // The index is checked before the pointer: with an empty list even a null pointer gives -501,
    // whereas with a valid index it gives -101.
    EXPECT_EQ(pc->QueryResolution(1, 0, nullptr), -501);
    EXPECT_EQ(pc->SetResolution(1, {1280, 720}), -3);
    EXPECT_EQ(pc->CreateProjection(), nullptr);
    EXPECT_TRUE(script_->resolutionCalls.empty());
}

TEST_F(Extensions, APlatformCameraThatCouldNotBeMadeIsMadeAtTheNextLookup) {
    script_->platformInfo = ThreeAndTwo();
    script_->platformInfoFailure = 0x800706BA;
    auto device = MakeDevice();
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_ERROR);
    EXPECT_EQ(device->QueryInstance(0x43504344), nullptr);
    EXPECT_EQ(log.Records().size(), 1u);
    script_->platformInfoFailure = 0;
    auto* pc = Face<KZTPlatformCamera>(*device, 0x43504344);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->QueryResolutionCount(1), 3);
    // The failed request and the one that succeeded.
    EXPECT_EQ(script_->platformInfoCalls, 2);

    auto backEnd = camtest::ScriptedDevice(script_);
    std::weak_ptr<kiv::CaptureDeviceBase> gone = backEnd;
    backEnd.reset();
    // With the back end already gone the constructor throws, so no half-made platform camera can
    // come into being.
    EXPECT_THROW(kiv::PlatformCameraImpl(gone, *session_, camera_, {}), std::exception);
}

// The ids of the session's metadata items.
std::set<uint32_t> Items(KZTMetadata& metadata) {
    std::set<uint32_t> ids;
    // The store ends its list with the id 0, which also ends the loop. A set lets two listings be
    // compared regardless of their order.
    for (int32_t i = 0; const uint32_t id = metadata.QueryMetadata(i); ++i) ids.insert(id);
    return ids;
}

TEST_F(Extensions, TheDevicesPlatformProjectionIsStoredUnderANewIdInItsPlatformFormWithTheMirror) {
    script_->platformInfo = ThreeAndTwo();
    script_->projection.assign(2424, 0x11);
    auto device = MakeDevice();
    auto* pc = Face<KZTPlatformCamera>(*device, 0x43504344);
    // Set on the device before the projection exists; it must find its way into the stored bytes
    // checked below.
    ASSERT_EQ(device->SetProperty(KZTCapture::Device::PROPERTY_DEVICE_MIRROR, 1.0f), 0);
    ASSERT_EQ(pc->SetResolution(1, {1280, 720}), 0);
    auto* metadata = static_cast<KZTMetadata*>(session_->QueryInstance(KZTMetadata::CUID));
    const std::set<uint32_t> before = Items(*metadata);
    // This session has no projection module to make the object from, but the item is stored.
    EXPECT_EQ(pc->CreateProjection(), nullptr);
    std::set<uint32_t> added;
    for (uint32_t id : Items(*metadata))
        if (!before.count(id)) added.insert(id);
    ASSERT_EQ(added.size(), 1u);
    const uint32_t first = *added.begin();
    const int32_t size = metadata->QueryBufferSize(first);
    // The stored item is 640 bytes followed by the 2424 bytes of the scripted projection, 3064 in
    // all.
    ASSERT_EQ(size, 640 + 2424);
    std::vector<uint8_t> item(static_cast<size_t>(size));
    ASSERT_EQ(metadata->QueryBuffer(first, item.data(), size), 0);
    uint32_t iuid = 0;
    // Copied out byte by byte because the buffer holds raw bytes, and reading a number through a
    // cast pointer would break the aliasing rules.
    std::memcpy(&iuid, item.data() + 12, 4);
    EXPECT_EQ(iuid, 0x535A4C53u);
    // Byte 1861 of the projection now holds the mirror setting instead of the scripted 0x11, while
    // the byte before it is unchanged.
    EXPECT_EQ(item[640 + 1861], 1);
    EXPECT_EQ(item[640 + 1860], 0x11);

    EXPECT_EQ(pc->CreateProjection(), nullptr);
    const std::set<uint32_t> after = Items(*metadata);
    // A second projection takes a new id and removes the first item, so repeated calls do not pile
    // up items in the session.
    EXPECT_FALSE(after.count(first));
    EXPECT_EQ(after.size(), before.size() + 1);
    device.reset();
    // Destroying the device removes its last item too and leaves the session's metadata as it was
    // found.
    EXPECT_EQ(Items(*metadata), before);
}

// A metadata store that records what is attached, detached and made, in order, in one log.
class ScriptedMetadata final : public KZTMetadata {
  public:
    explicit ScriptedMetadata(std::vector<std::string>& log) : m_log(log) {}
    void* QueryInstance(uint32_t) override { return this; }
    void Release() override {}
    uint32_t QueryUID() override {
        m_log.push_back("uid " + std::to_string(m_next));
        // An id counts as live from the moment it is given out, not from its attachment, so an id
        // that is taken and then forgotten also shows.
        live.insert(m_next);
        return m_next++;
    }
    uint32_t QueryMetadata(int32_t) override { return 0; }
    kztStatus DetachMetadata(uint32_t id) override {
        m_log.push_back("detach " + std::to_string(id));
        live.erase(id);
        return 0;
    }
    kztStatus AttachBuffer(uint32_t, const uint8_t*, int32_t) override { return -1; }
    int32_t QueryBufferSize(uint32_t) override { return 0; }
    kztStatus QueryBuffer(uint32_t, uint8_t*, int32_t) override { return -1; }
    kztStatus AttachSerializable(uint32_t id, KZTBase* object) override {
        m_log.push_back("attach " + std::to_string(id));
        // Refused after logging, so a failed attempt appears in the order of events. The id stays
        // live until someone detaches it.
        if (attachStatus < 0) return attachStatus;
        attached[id] = object;
        return 0;
    }
    kztStatus CreateSerializable(uint32_t id, uint32_t cuid, void** out) override {
        m_log.push_back("create " + std::to_string(id));
        // A projection can be made only from an id that is still live, so detaching an id too
        // early makes creation fail.
        if (!live.count(id) || cuid != 0x494A8537) return -3;
        *out = &made[id];
        return 0;
    }
    kztStatus attachStatus = 0;
    std::set<uint32_t> live;
    std::map<uint32_t, KZTBase*> attached;
    // A map does not move its elements, so each address stays valid and differs from id to id.
    std::map<uint32_t, int> made;  // addresses handed out as projections

  private:
    std::vector<std::string>& m_log;
    uint32_t m_next = 0x81001;
};

// Shares its id with the one found at byte 12 of the stored item above. The protected destructor
// stops anyone from deleting a projection through this interface; it goes through its reference
// count.
class KeptFace : public KZTBase {
  public:
    static constexpr uint32_t CUID = 0x535A4C53;

  protected:
    ~KeptFace() = default;
};

// A kept projection: logs its mirror settings and its release.
class KeptProjection final : public KZTBaseImpl<KeptFace> {
  public:
    KeptProjection(std::vector<std::string>& log, int n, int32_t mirror) : m_log(log), m_n(n) {
        m_log.push_back("made " + std::to_string(n) + " mirror " + std::to_string(mirror));
    }
    // Logged when the last reference goes, which places the object's end among the store's attach
    // and detach entries.
    ~KeptProjection() override { m_log.push_back("released " + std::to_string(m_n)); }
    void SetMirror(int32_t mirror) {
        m_log.push_back("mirror " + std::to_string(m_n) + " " + std::to_string(mirror));
    }

  private:
    std::vector<std::string>& m_log;
    int m_n;
};

class PlatformProjections : public Extensions {
  protected:
    void SetUp() override {
        // The base set-up comes first, since it makes the session and camera that the rest relies
        // on.
        Extensions::SetUp();
        script_->platformInfo = ThreeAndTwo();
        backEnd_ = camtest::ScriptedDevice(script_);
    }
    std::unique_ptr<kiv::PlatformCameraImpl> Make() {
        kiv::PlatformProjection projection;
        // Replaces the making of real projections. The object is returned as a raw pointer and the
        // platform camera takes it over, releasing it when it is replaced or when the camera goes.
        projection.make = [this](int32_t mirror) -> KZTBase* {
            return new KeptProjection(log_, ++made_, mirror);
        };
        projection.setMirror = [](KZTBase& p, int32_t mirror) {
            static_cast<KeptProjection&>(p).SetMirror(mirror);
        };
        return std::make_unique<kiv::PlatformCameraImpl>(backEnd_, bare_, camera_, projection);
    }

    // Declaration order matters: the store refers to the log and the session points to the store,
    // so each must be constructed before its user and outlive it.
    std::vector<std::string> log_;
    ScriptedMetadata metadata_{log_};
    BareSession bare_{&metadata_};
    std::shared_ptr<kiv::CaptureDeviceBase> backEnd_;
    int made_ = 0;
};

TEST_F(PlatformProjections, NoProjectionBeforeAResolutionTheServiceAccepted) {
    auto pc = Make();
    EXPECT_EQ(pc->CreateProjection(), nullptr);
    script_->resolutionStatus = -3;  // refused with a status
    EXPECT_EQ(pc->SetResolution(1, {1280, 720}), -3);
    EXPECT_EQ(pc->CreateProjection(), nullptr);
    script_->resolutionStatus = 0;
    script_->resolutionFailure = 0x80070057;  // refused by a failed call
    EXPECT_EQ(pc->SetResolution(1, {1280, 720}), static_cast<kztStatus>(0x80070057u));
    EXPECT_EQ(pc->CreateProjection(), nullptr);
    // None of the three refused attempts made a projection or took an id: the missing resolution
    // is noticed before any work is done.
    EXPECT_TRUE(log_.empty());
    script_->resolutionFailure = 0;
    // Only negative statuses count as failure. The positive one is returned to the caller as it
    // is, and projections become possible.
    script_->resolutionStatus = 2;  // a warning still sets the resolution
    EXPECT_EQ(pc->SetResolution(1, {1280, 720}), 2);
    EXPECT_NE(pc->CreateProjection(), nullptr);

    backEnd_.reset();
    EXPECT_EQ(pc->SetResolution(1, {1280, 720}), -202);
}

TEST_F(PlatformProjections, EachProjectionGetsANewIdAndTheOldIdIsDetachedBeforeItsObjectGoes) {
    auto pc = Make();
    ASSERT_EQ(pc->SetResolution(0, {1600, 1200}), 0);
    pc->SetMirrorMode(1);
    void* first = pc->CreateProjection();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, &metadata_.made[0x81001]);
    // The change is passed to the kept projection at once, logged as "mirror 1 0", and is also
    // what the next projection is made with.
    pc->SetMirrorMode(0);
    void* second = pc->CreateProjection();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(metadata_.live, (std::set<uint32_t>{0x81002}));
    // The new object and id exist before the old id is detached, and the old object is released
    // only after that, so the store never lists an id whose object is gone. The ids are logged in
    // decimal: 0x81001 is 528385.
    const std::vector<std::string> want = {"made 1 mirror 1", "uid 528385",    "attach 528385",
                                           "create 528385",   "mirror 1 0",    "made 2 mirror 0",
                                           "uid 528386",      "detach 528385", "released 1",
                                           "attach 528386",   "create 528386"};
    EXPECT_EQ(log_, want);
    pc.reset();
    // Destruction keeps the same order: first the id is detached, then the object behind it is
    // released.
    EXPECT_EQ(log_[log_.size() - 2], "detach 528386");
    EXPECT_EQ(log_.back(), "released 2");
    EXPECT_TRUE(metadata_.live.empty());
}

TEST_F(PlatformProjections, AFailedAttachGivesNullFreesTheIdAndKeepsTheProjectionUntilTheNext) {
    auto pc = Make();
    ASSERT_EQ(pc->SetResolution(1, {640, 360}), 0);
    metadata_.attachStatus = -102;
    EXPECT_EQ(pc->CreateProjection(), nullptr);
    // The id was taken before the attachment failed, so it has to be given back or it would stay
    // in the store unused.
    EXPECT_TRUE(metadata_.live.empty());
    metadata_.attachStatus = 0;
    EXPECT_NE(pc->CreateProjection(), nullptr);
    // No creation follows the failed attachment, and the second round does not detach 528385
    // again. The first object is released only once its successor has been made.
    const std::vector<std::string> want = {"made 1 mirror 0", "uid 528385",      "attach 528385",
                                           "detach 528385",   "made 2 mirror 0", "uid 528386",
                                           "released 1",      "attach 528386",   "create 528386"};
    EXPECT_EQ(log_, want);
}

// The log, the store and the counter have no locks of their own, so this relies on the platform
// camera running projections and mirror changes one at a time.
TEST_F(PlatformProjections, ProjectionsFromSeveralThreadsKeepOneAttachedId) {
    auto pc = Make();
    ASSERT_EQ(pc->SetResolution(1, {640, 360}), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                pc->CreateProjection();
                pc->SetMirrorMode(i & 1);
            }
        });
    for (auto& t : threads) t.join();
    // Every projection detaches the one before it, whichever thread made that, so one id is left
    // after all forty.
    EXPECT_EQ(metadata_.live.size(), 1u);
    pc.reset();
    EXPECT_TRUE(metadata_.live.empty());
    // Four threads with ten projections each; a lost or doubled call would change the count.
    EXPECT_EQ(made_, 40);
}

}  // namespace
