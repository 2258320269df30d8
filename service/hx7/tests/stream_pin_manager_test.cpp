// The M710's stream pin manager over the core's test camera, whose profile-set check is the M710's
// (one profile without sync, else the pairwise rule for each profile and the whole-set rule), on the
// fake clock so that no capture task times out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ClientTestSupport.h"
#include "PinClockStepper.h"
#include "TestCamera.h"
#include "hx7/Camera.h"
#include "hx7/StreamPinManager.h"
#include "kiv/Exceptions.h"
#include "platform/clock.h"

namespace kiv {
// Reads the manager's own members so that tests can compare pins and clients directly. Both
// helpers return copies, so a test can hold a result from before a call against one taken after
// it.
struct StreamPinManagerTestAccess {
    // Key and profile set of every pin.
    static std::vector<std::pair<uint32_t, ProfileSet>> Pins(StreamPinManagerBase& m) {
        // The lock covers the whole walk. Clients may be added or shut down on other threads, as
        // ShutdownRacingAddClient does, and the map must not change under the loop.
        std::lock_guard lock(m.m_mutex);
        std::vector<std::pair<uint32_t, ProfileSet>> pins;
        for (auto& [key, pin] : m.m_streamPins) pins.emplace_back(key, pin.Profiles());
        return pins;
    }
    static std::vector<ProfileSet> ClientSets(StreamPinManagerBase& m) { return m.m_clientManager.ProfileSets(); }
};
}  // namespace kiv

namespace {

using kiv::ProfileInfo;
using kiv::StreamPinManagerTestAccess;
using kivtest::TestClient;

// The client type that fits all others, so an offer list asked for with it is not narrowed by
// type.
constexpr kiv::ClientType kAny{1};

// Builds a profile in the order format, stream type, width, height, rate, options, client type.
// Stream types are single bits: 1 colour, 2 depth, 8 left, 16 right. Because they are bits, they
// can be joined into a mask, and a pin's key is such a mask: 3 is colour with depth.
ProfileInfo P(uint32_t format, uint32_t type, uint32_t width, uint32_t height, uint32_t fps, int32_t options = 0,
              int32_t clientType = 1) {
    return {format, type, width, height, fps, options, kiv::ClientType{clientType}};
}

// The letter gives the stream and the number the rate, all at 640x480. C720 is the exception: its
// number is the height, and its rate is 30. C720 and D90 are not in the fixture's list, so a test
// that streams D90 must offer it first.
const ProfileInfo C30 = P(0x10000, 1, 640, 480, 30);
const ProfileInfo C60 = P(0x10000, 1, 640, 480, 60);
const ProfileInfo C720 = P(0x10000, 1, 1280, 720, 30);
const ProfileInfo D30 = P(0x20000, 2, 640, 480, 30);
const ProfileInfo D60 = P(0x20000, 2, 640, 480, 60);
const ProfileInfo D90 = P(0x20000, 2, 640, 480, 90);
const ProfileInfo L30 = P(0x40000, 8, 640, 480, 30);
const ProfileInfo R30 = P(0x40000, 16, 640, 480, 30);

// Drops the profile sets, for checks that care only about which stream mask is pinned: {2} is one
// pin for depth, {3} one pin for colour and depth.
std::vector<uint32_t> Keys(const std::vector<std::pair<uint32_t, kiv::ProfileSet>>& pins) {
    std::vector<uint32_t> keys;
    for (auto& [key, set] : pins) keys.push_back(key);
    return keys;
}

// Each test gets a new camera and manager. The helpers issue requests under fresh client ids and
// read the resulting state back, so a test body is mostly calls to Add followed by checks on Pins,
// Clients and the camera's open count.
class M710Manager : public ::testing::Test {
protected:
    void SetUp() override {
        camera->streamTypes = {KZTCapture::STREAM_TYPE_COLOR, KZTCapture::STREAM_TYPE_DEPTH,
                               KZTCapture::STREAM_TYPE_LEFT, KZTCapture::STREAM_TYPE_RIGHT};
        // The order matters: kAll repeats this list, and the offer tests compare whole vectors.
        // The two small colour modes carry client types 2 and 3 so that filtering by client type
        // can be seen.
        camera->profiles = {C30, C60, D30, D60, L30, R30, P(0x10000, 1, 320, 240, 30, 0, 2),
                            P(0x10000, 1, 320, 240, 30, 0, 3)};
        // Puts the M710's real rule into the test camera, so a set refused here is refused by the
        // code under test and not by a stub. It is set before the manager is built on this camera.
        camera->validSet = hx7::Camera::StreamProfileSetValid;
        manager = std::make_unique<hx7::StreamPinManager>(camera);
    }
    // Does nothing when the test body has already reset the manager, as the arbitration test does.
    void TearDown() override { manager.reset(); }

    // Each call gives the client a new id, starting at 1, so a client refused once can ask again
    // under another id. The closing 0 is the sync flag; RequestDescriptionAtInfo passes 1 there
    // and reads back "Synced: true".
    kiv::StreamStartParameters Request(TestClient& client, std::vector<ProfileInfo> profiles, int32_t priority = 1,
                                       bool adaptive = false, uint32_t clientType = 1) {
        const uint64_t id = ++nextId;
        client.SetId(id);
        return kiv::StreamStartParameters::FromRequest(clientType, adaptive ? 1 : 0, static_cast<uint32_t>(priority),
                                                       client.handler, id, std::move(profiles), 0);
    }
    // A refusal passes through as the manager's exception, and client.stream then stays as it was,
    // because the assignment comes after the call. On success the stream is kept in the client,
    // where tests reach it to shut it down.
    void Add(TestClient& client, std::vector<ProfileInfo> profiles, int32_t priority = 1, bool adaptive = false) {
        auto stream = manager->AddClient(Request(client, std::move(profiles), priority, adaptive));
        client.stream = std::static_pointer_cast<kiv::ActiveStream>(stream);
    }
    std::vector<std::pair<uint32_t, kiv::ProfileSet>> Pins() { return StreamPinManagerTestAccess::Pins(*manager); }
    // Clients are counted by their sets, and equal sets are not merged: eight clients asking for
    // the same D30 count as 8.
    size_t Clients() { return StreamPinManagerTestAccess::ClientSets(*manager).size(); }

    // The declaration order counts. The stepper is built from this clock, and members are
    // destroyed in reverse, so the manager goes before the camera, and the stepper before the
    // clock it refers to.
    platform::FakeClockScope clock;
    kivtest::PinClockStepper stepper{clock.clock()};
    std::shared_ptr<kivtest::TestCamera> camera = std::make_shared<kivtest::TestCamera>();
    std::unique_ptr<hx7::StreamPinManager> manager;
    // Atomic because Request also runs on other threads: displaced clients issue requests from
    // their callbacks, and one test adds a client through std::async.
    std::atomic<uint64_t> nextId{0};
};

// --- Arbitration ---

struct Active {
    // The first entry also names the stream whose power the arbitration test switches on, so an
    // active client needs at least one profile.
    std::vector<ProfileInfo> profiles;
    int32_t priority;
    bool adaptive;
};

struct ArbitrationCase {
    // Becomes part of the test's name with everything but letters and digits turned into
    // underscores, so two rows must still differ after that.
    const char* name;
    std::vector<Active> active;
    Active request;
    kztStatus status;          // 0: admitted
    std::string text;          // DEBUG text when admitted, exception text when refused
    std::vector<int> displaced;  // indices into `active`
};

// These texts are compared whole, not searched for as fragments, so a change of wording in the
// manager must be repeated here.
const char* kNoClient = "No client, No change.";
const char* kNoChange = "No profile change.";
const char* kHigher = "Different profile, and new client has higher priority.";
// Despite its wording, this text is also what an adaptive newcomer gets when it displaces adaptive
// clients of equal priority.
const char* kNormal = "Different profile, and new client is normal, and all active clients are adaptive.";
const char* kRefusedHigher =
    "CameraException: Conflicted Stream already active with different client with higher priority (-203)";
const char* kRefusedEqual =
    "CameraException: Stream already active with different non-adaptive client with equal priority (-203)";

// These two differ from D30 in one option bit each: 0x0001 lies in the lower sixteen bits and
// 0x10000 is the lowest of the upper sixteen. The table expects the first to count as the same
// profile and the second as a different one.
const ProfileInfo D30LowOption = P(0x20000, 2, 640, 480, 30, 0x0001);
const ProfileInfo D30HighOption = P(0x20000, 2, 640, 480, 30, 0x10000);
const ProfileInfo D30Type2 = P(0x20000, 2, 640, 480, 30, 0, 2);
const ProfileInfo D30Type3 = P(0x20000, 2, 640, 480, 30, 0, 3);

// The highest priority among the clients holding a changed stream decides. Take an adaptive client
// at 2 and a non-adaptive one at 1, both on D30, and an adaptive request for D60 at 2. The top
// priority is 2, and the only client there is adaptive, so the request wins and both clients go.
// Were the client at 2 non-adaptive, the adaptive request would be refused with -203. A
// non-adaptive request at equal priority wins either way.
const std::vector<ArbitrationCase> kArbitration = {
    {"first client", {}, {{D30}, 1, false}, 0, kNoClient, {}},
    {"same profile", {{{D30}, 1, false}}, {{D30}, 1, false}, 0, kNoChange, {}},
    {"higher priority takes over", {{{D30}, 1, false}}, {{D60}, 2, false}, 0, kHigher, {0}},
    {"higher priority displaces every client on it", {{{D30}, 1, false}, {{D30}, 1, true}}, {{D60}, 2, true}, 0,
     kHigher, {0, 1}},
    {"lower priority refused", {{{D30}, 2, false}}, {{D60}, 1, false}, -203, kRefusedHigher, {}},
    {"lower priority refused even when adaptive", {{{D30}, 2, true}}, {{D60}, 1, true}, -203, kRefusedHigher, {}},
    {"equal, non-adaptive over non-adaptive", {{{D30}, 1, false}}, {{D60}, 1, false}, 0, kNormal, {0}},
    {"equal, adaptive against non-adaptive", {{{D30}, 1, false}}, {{D60}, 1, true}, -203, kRefusedEqual, {}},
    {"equal, adaptive over adaptive", {{{D30}, 1, true}}, {{D60}, 1, true}, 0, kNormal, {0}},
    {"equal, lower-priority non-adaptive client does not count", {{{D30}, 2, true}, {{D30}, 1, false}},
     {{D60}, 2, true}, 0, kNormal, {0, 1}},
    {"only the changed stream's clients go", {{{D60}, 1, false}, {{C30}, 1, false}}, {{C60}, 2, false}, 0, kHigher,
     {1}},
    {"a combination the camera refuses changes the whole union", {{{L30}, 1, false}}, {{C30}, 1, false}, 0, kNormal,
     {0}},
    {"a refused combination held by a higher priority", {{{L30}, 2, false}}, {{C30}, 1, false}, -203,
     kRefusedHigher, {}},
    {"lower option bits never count", {{{D30}, 1, false}}, {{D30LowOption}, 2, false}, 0, kNoChange, {}},
    {"upper option bits count", {{{D30}, 1, false}}, {{D30HighOption}, 2, false}, 0, kHigher, {0}},
    {"client type 1 fits every client type", {{{D30}, 1, false}}, {{D30Type2}, 2, false}, 0, kNoChange, {}},
    {"two other client types differ", {{{D30Type2}, 1, false}}, {{D30Type3}, 2, false}, 0, kHigher, {0}},
    {"a new stream type beside a compatible pin", {{{D30}, 1, false}}, {{C30}, 0, false}, 0, kNoChange, {}},
    // Colour at 30 beside depth at 90 is a set the camera refuses: the colour client's stream is
    // arbitrated as part of the change, never left beside a pin that cannot start.
    {"a merged set the camera refuses changes every stream of it", {{{C30}, 1, false}, {{D30}, 1, false}},
     {{D90}, 2, false}, 0, kHigher, {0, 1}},
    {"a merged set the camera refuses, held by an equal non-adaptive client", {{{C30}, 1, false}, {{D30}, 1, true}},
     {{D90}, 1, true}, -203, kRefusedEqual, {}},
};

class Arbitration : public M710Manager, public ::testing::WithParamInterface<ArbitrationCase> {};

// A mode outside the fixture's base list is one the camera offers too.
void Offer(kivtest::TestCamera& camera, const std::vector<ProfileInfo>& profiles) {
    // Adds just the modes the list lacks, so the order and length that the offer tests compare
    // stay as the fixture set them.
    for (const ProfileInfo& p : profiles)
        if (std::find(camera.profiles.begin(), camera.profiles.end(), p) == camera.profiles.end())
            camera.profiles.push_back(p);
}

TEST_P(Arbitration, OutcomeTextAndDisplacedClients) {
    const ArbitrationCase& c = GetParam();
    // Must come before the first Add: a profile the camera does not offer is refused with -3
    // before arbitration, and the row would then test the wrong refusal.
    for (const Active& a : c.active) Offer(*camera, a.profiles);
    Offer(*camera, c.request.profiles);
    std::vector<std::unique_ptr<TestClient>> active;
    for (const Active& a : c.active) {
        active.push_back(std::make_unique<TestClient>("active"));
        Add(*active.back(), a.profiles, a.priority, a.adaptive);
        // Switches on the power of the client's first stream, so that in the depth rows the later
        // comparison has a state that a refused request could have disturbed.
        manager->SetPowerState(active.back()->stream->StartParameters().clientId,
                               static_cast<KZTCapture::StreamType>(a.profiles[0].streamType), 1);
    }
    // The state before the newcomer asks. A refusal must leave all of it as it was, and an
    // admission is measured against the client count.
    const auto pinsBefore = Pins();
    const int opensBefore = camera->Opens();
    const size_t clientsBefore = Clients();
    const auto powerBefore = manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH);

    // Drops what the active clients' own admissions logged. The first of them already produced an
    // arbitration text, which could otherwise satisfy the search below.
    stepper.Clear();
    TestClient newcomer("new");
    kiv::StreamStartParameters request = Request(newcomer, c.request.profiles, c.request.priority, c.request.adaptive);
    if (c.status != 0) {
        try {
            manager->AddClient(request);
            FAIL() << "admitted";
        } catch (const kiv::CameraStatusException& e) {
            EXPECT_EQ(e.Status(), c.status);
            EXPECT_EQ(e.what(), c.text);
        }
        // The refused branch checks that the request left no trace: same pin keys, same profiles,
        // no further camera open, same clients, same power state.
        EXPECT_EQ(Keys(Pins()), Keys(pinsBefore));
        for (size_t i = 0; i < pinsBefore.size(); ++i) EXPECT_EQ(Pins()[i].second.profiles, pinsBefore[i].second.profiles);
        EXPECT_EQ(camera->Opens(), opensBefore);
        EXPECT_EQ(Clients(), clientsBefore);
        EXPECT_EQ(manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH), powerBefore);
    } else {
        newcomer.stream = std::static_pointer_cast<kiv::ActiveStream>(manager->AddClient(request));
        ASSERT_TRUE(newcomer.stream);
        const auto records = stepper.Records();
        // Level, source and full text must all match, so the row proves which arbitration branch
        // admitted the request and not merely that it was admitted.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const kivtest::Record& r) {
            return r.level == tqsdk::LOG_DEBUG && r.file == "StreamPinManagerBase" && r.message == c.text;
        })) << c.text;
        // The displaced are off the list by the time AddClient returns. With two active clients
        // both displaced, the count is 2 - 2 + 1 = 1.
        EXPECT_EQ(Clients(), clientsBefore - c.displaced.size() + 1);
    }
    // Displaced clients hear "M2" through a delivery that may still be under way here, so the test
    // waits for it before the manager goes.
    for (int i : c.displaced) ASSERT_TRUE(active[i]->AwaitSeen("M2", 1));
    manager.reset();  // every queued message has reached its client now
    for (size_t i = 0; i < active.size(); ++i) {
        const bool displaced = std::find(c.displaced.begin(), c.displaced.end(), int(i)) != c.displaced.end();
        const auto seen = active[i]->Seen();
        // Each client ends with one of two messages: "M2" once if it was displaced, "M4" once if
        // it was still a client when the manager was destroyed. Counting rather than searching
        // also catches a message sent twice.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "M2"), displaced ? 1 : 0) << i;
        // The displaced are no longer the device's clients when it goes.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "M4"), displaced ? 0 : 1) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Arbitration, ::testing::ValuesIn(kArbitration),
                         [](const ::testing::TestParamInfo<ArbitrationCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "first client" becomes first_client, and a comma followed by a
                             // space becomes two underscores.
                             std::string name;
                             for (char ch : std::string(info.param.name)) name += std::isalnum(ch) ? ch : '_';
                             return name;
                         });

// A set is admitted exactly when IsStreamProfileSetValid calls it valid, and a profile the camera
// never offered is refused by both before any arbitration: the running client keeps its pin.
TEST_F(M710Manager, TheSetCheckAndAdmissionAgree) {
    // The largest 32-bit value. Width times height at this size does not fit in 32 bits, so a
    // check that multiplied them in that width would work on a wrapped result.
    constexpr uint32_t kHuge = 4294967295u;
    const struct {
        const char* name;
        std::vector<ProfileInfo> profiles;
        bool valid;
    } cases[] = {
        {"offered depth", {D60}, true},
        {"offered colour and depth", {C30, D30}, true},
        {"huge size", {P(0x20000, 2, kHuge, kHuge, 30)}, false},
        {"size 0", {P(0x20000, 2, 0, 0, 30)}, false},
        {"size 1", {P(0x20000, 2, 1, 1, 30)}, false},
        {"size 65535", {P(0x20000, 2, 65535, 65535, 30)}, false},
        {"rate 0", {P(0x20000, 2, 640, 480, 0)}, false},
        {"rate 1000", {P(0x20000, 2, 640, 480, 1000)}, false},
        {"a format no mode has", {P(0x10003, 2, 640, 480, 30)}, false},
        {"one stream type twice", {D30, D60}, false},
        {"a pair the camera refuses", {C30, L30}, false},
        {"no profile", {}, false},
        {"4000 copies", std::vector<ProfileInfo>(4000, D30), false},
    };
    TestClient a("a");
    Add(a, {D30}, 1, false);
    const auto pinsBefore = Pins();
    // Refused sets go first, while `a` still holds its first pin. The admitted D60 at priority 2
    // displaces `a`, after which the checks that `a` kept its pin and heard nothing would fail.
    for (bool valid : {false, true}) {
        for (const auto& c : cases) {
            if (c.valid != valid) continue;
            SCOPED_TRACE(c.name);
            EXPECT_EQ(manager->IsStreamProfileSetValid(kiv::ProfileSet::Of(c.profiles, false)), c.valid);
            TestClient b("b");
            // Priority 2 outranks the running client's 1, so arbitration would let this request
            // win. A refusal can therefore come only from the check of the set itself, which is
            // why the status is -3 and not -203.
            kiv::StreamStartParameters request = Request(b, c.profiles, 2, false);
            if (c.valid) {
                auto stream = manager->AddClient(request);
                EXPECT_TRUE(stream);
                // Ends this client before the next case, so that its set does not take part in the
                // next request.
                stream->Shutdown();
                continue;
            }
            try {
                manager->AddClient(request);
                ADD_FAILURE() << "admitted";
            } catch (const kiv::CameraStatusException& e) {
                EXPECT_EQ(e.Status(), -3);
            }
            // Refused before any arbitration step: the running client keeps its pin and hears nothing.
            EXPECT_EQ(Pins().front().second.profiles, pinsBefore.front().second.profiles);
            EXPECT_EQ(Clients(), 1u);
            const auto seen = a.Seen();
            EXPECT_EQ(std::count(seen.begin(), seen.end(), "M2"), 0);
        }
    }
}

TEST_F(M710Manager, RequestDescriptionAtInfo) {
    stepper.Clear();
    TestClient a("a");
    // Built by hand rather than with Request, to fix the id at 77 and to pass 1 as the closing
    // sync flag.
    kiv::StreamStartParameters request = kiv::StreamStartParameters::FromRequest(1, 0, 1, a.handler, 77, {C30, D30}, 1);
    manager->AddClient(request);
    const auto records = stepper.Records();
    // Takes the first INFO record since the log was cleared. Formats are printed in decimal, so
    // 0x10000 shows as 65536 and 0x20000 as 131072, and the profiles follow the order of the
    // request.
    const auto found = std::find_if(records.begin(), records.end(),
                                    [](const kivtest::Record& r) { return r.level == tqsdk::LOG_INFO; });
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->message,
              "ClientId: 77\nSynced: true\n"
              "PixelFormat: 65536\n\tFPS: 30\n\tHeight: 480\n\tWidth: 640\n"
              "PixelFormat: 131072\n\tFPS: 30\n\tHeight: 480\n\tWidth: 640\n");
}

// --- The limit of SDK clients ---

TEST_F(M710Manager, FiveSdkClientsShareOnePinAndASixthIsRefused) {
    std::vector<std::unique_ptr<TestClient>> clients;
    TestClient high("p4");
    // Joins first at priority 4, so the five that follow would be one too many if the limit
    // counted clients of all priorities.
    Add(high, {D30}, 4);
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<TestClient>("sdk"));
        // Priority 1 is below the 4 already on the pin, yet there is nothing to arbitrate: the
        // profile is the same, the pin stays, and the camera is opened just once.
        Add(*clients.back(), {D30}, 1);
    }
    EXPECT_EQ(camera->Opens(), 1);
    EXPECT_EQ(Keys(Pins()), std::vector<uint32_t>{2});

    TestClient sixth("sixth");
    try {
        manager->AddClient(Request(sixth, {D30}, 1));
        FAIL() << "admitted";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), -203);
        EXPECT_STREQ(e.what(), "CameraException: Cannot add more than 5 SDK clients. (-203)");
    }
    // Other priorities are not counted.
    TestClient other("p3"), another("p4");
    Add(other, {D30}, 3);
    Add(another, {D30}, 4);
    // One client at 4 from the start, five at 1, then one at 3 and another at 4: eight in all,
    // with the refused sixth not among them.
    EXPECT_EQ(Clients(), 8u);

    // A client that leaves frees its place.
    clients[0]->stream->Shutdown();
    // The same client that was refused gets in now: four are left at priority 1, so it is the
    // fifth again.
    Add(sixth, {D30}, 1);
    EXPECT_EQ(camera->Opens(), 1);
}

// --- Malformed requests ---

struct BadRequest {
    const char* name;
    std::vector<ProfileInfo> profiles;
    // Signed and wide so that a row can hold -1. The rows mark the accepted range as 0 to 4 by
    // trying -1 and 5, which give -2, while faults in the profiles give -3.
    int64_t priority;
    kztStatus status;
};

class BadRequests : public M710Manager, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequests, AreRefusedBeforeAnythingChanges) {
    TestClient a("a");
    Add(a, {D30});
    TestClient b("b");
    kiv::StreamStartParameters request = Request(b, GetParam().profiles, 1);
    // Overwrites the priority after the request is built, so the out-of-range value reaches
    // AddClient itself and does not pass through the unsigned argument of FromRequest.
    request.priority = static_cast<kiv::ClientPriorityType>(GetParam().priority);
    try {
        manager->AddClient(request);
        FAIL() << "admitted";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), GetParam().status);
    }
    EXPECT_EQ(Clients(), 1u);
    EXPECT_EQ(camera->Opens(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadRequests,
    ::testing::Values(BadRequest{"empty", {}, 1, -3}, BadRequest{"duplicate", {D30, D60}, 1, -3},
                      BadRequest{"same type twice", {D30, D30}, 1, -3},
                      BadRequest{"IR", {P(0x40000, 4, 640, 480, 30)}, 1, -3},
                      BadRequest{"unknown type", {P(0x40000, 32, 640, 480, 30)}, 1, -3},
                      BadRequest{"two types in one profile", {P(0x40000, 3, 640, 480, 30)}, 1, -3},
                      BadRequest{"no type", {P(0x40000, 0, 640, 480, 30)}, 1, -3},
                      BadRequest{"zero width", {P(0x20000, 2, 0, 480, 30)}, 1, -3},
                      BadRequest{"zero height", {P(0x20000, 2, 640, 0, 30)}, 1, -3},
                      BadRequest{"zero rate", {P(0x20000, 2, 640, 480, 0)}, 1, -3},
                      BadRequest{"camera refuses the set", {C30, L30}, 1, -3},
                      BadRequest{"priority below 0", {D30}, -1, -2},
                      BadRequest{"priority above 4", {D30}, 5, -2}),
    [](const ::testing::TestParamInfo<BadRequest>& info) {
        std::string name;
        for (char ch : std::string(info.param.name)) name += std::isalnum(ch) ? ch : '_';
        return name;
    });

TEST_F(M710Manager, AReusedClientIdKeepsBothClients) {
    TestClient a("a"), b("b");
    // Both requests carry id 9 on purpose, which Request would not allow, since it numbers each
    // one anew.
    kiv::StreamStartParameters first = kiv::StreamStartParameters::FromRequest(1, 0, 1, a.handler, 9, {D30}, 0);
    kiv::StreamStartParameters second = kiv::StreamStartParameters::FromRequest(1, 0, 1, b.handler, 9, {D30}, 0);
    a.stream = std::static_pointer_cast<kiv::ActiveStream>(manager->AddClient(first));
    b.stream = std::static_pointer_cast<kiv::ActiveStream>(manager->AddClient(second));
    manager->SetPowerState(9, KZTCapture::STREAM_TYPE_DEPTH, 1);
    // Ending one stream must remove one registration, not all that share the id. The other client
    // keeps the depth pin and the power state set under id 9.
    a.stream->Shutdown();
    EXPECT_EQ(Clients(), 1u);
    EXPECT_EQ(Keys(Pins()), std::vector<uint32_t>{2});
    EXPECT_EQ(manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH), 1u);
}

// --- One pin for the union ---

TEST_F(M710Manager, ThePinServesTheUnionAndFollowsIt) {
    TestClient depth("depth"), color("color"), more("more");
    Add(depth, {D30});
    EXPECT_EQ(Keys(Pins()), std::vector<uint32_t>{2});
    Add(color, {C30});
    auto pins = Pins();
    // The key is the union of the stream bits, 1 | 2 = 3. The profiles follow the order in which
    // the clients came, so depth stands before colour.
    ASSERT_EQ(Keys(pins), std::vector<uint32_t>{3});
    EXPECT_EQ(pins[0].second.profiles, (std::vector<ProfileInfo>{D30, C30}));
    EXPECT_EQ(pins[0].second.streams, 3u);
    // A running pin is not extended. The new union gets a second open, and the first stream is
    // closed once.
    EXPECT_EQ(camera->Opens(), 2);
    EXPECT_EQ(camera->Stream(0)->Closes(), 1);

    Add(more, {C30, D30});  // same union: the running pin serves on
    EXPECT_EQ(camera->Opens(), 2);

    color.stream->Shutdown();  // depth and colour still asked for by `more`
    EXPECT_EQ(camera->Opens(), 2);
    more.stream->Shutdown();  // the union shrinks to depth
    EXPECT_EQ(Keys(Pins()), std::vector<uint32_t>{2});
    EXPECT_EQ(camera->Opens(), 3);
    depth.stream->Shutdown();  // nobody left
    EXPECT_TRUE(Pins().empty());
    EXPECT_EQ(camera->Stream()->Closes(), 1);
}

TEST_F(M710Manager, APinThatCannotOpenLeavesNoPinAndReachesTheCaller) {
    TestClient depth("depth"), color("color");
    Add(depth, {D30});
    // From here on, opening a stream fails. Adding colour changes the union from 2 to 3, so the
    // depth pin has to be replaced and not just kept.
    camera->refuse = true;
    try {
        Add(color, {C30});
        FAIL() << "admitted";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), -202);
    }
    // The old depth pin is not brought back after the failed open. The depth client stays
    // registered without a pin, while the colour client that caused the change is dropped and its
    // caller gets -202.
    EXPECT_TRUE(Pins().empty());
    EXPECT_EQ(Clients(), 1u);
    camera->refuse = false;
    Add(color, {C30});
    // The retry pins both streams, because the depth client that was left without a pin still
    // counts towards the union.
    EXPECT_EQ(Keys(Pins()), std::vector<uint32_t>{3});
}

TEST_F(M710Manager, PowerStatesReachThePin) {
    TestClient a("a");
    Add(a, {D30});
    manager->SetPowerState(a.stream->StartParameters().clientId, KZTCapture::STREAM_TYPE_DEPTH, 1);
    const auto ops = camera->Stream()->Ops();
    // The camera's log shows the stream type first and then the state: depth is 2, on is 1.
    EXPECT_NE(std::find(ops.begin(), ops.end(), "power 2 1"), ops.end());
    EXPECT_EQ(manager->QueryPowerState(KZTCapture::STREAM_TYPE_DEPTH), 1u);
}

TEST(M710Combine, FirstProfilePerTypeAndSyncFromAnyProfile) {
    // Passes false as the set's own sync flag, so a combined sync of true can come only from a
    // profile's options.
    auto set = [](std::vector<ProfileInfo> p) { return kiv::ProfileSet::Of(std::move(p), false); };
    const ProfileInfo D60Sync = P(0x20000, 2, 640, 480, 60, 0x2);
    struct Case {
        std::vector<kiv::ProfileSet> sets;
        uint32_t mask;
        std::vector<ProfileInfo> profiles;
        bool sync;
    };
    const std::vector<Case> cases = {
        {{}, 0, {}, false},
        {{set({D30}), set({C30})}, 3, {D30, C30}, false},
        {{set({D30}), set({D60})}, 2, {D30}, false},
        {{set({D30}), set({D60Sync})}, 2, {D30}, true},  // sync from a profile that is not taken
        {{set({P(0, 0, 0, 0, 0)}), set({L30})}, 8, {P(0, 0, 0, 0, 0), L30}, false},
    };
    for (const Case& c : cases) {
        // With {D30} and {D60Sync}, type 2 is already taken by D30, so D60Sync is left out of the
        // profiles, yet its option 0x2 still turns sync on. A profile of type 0 stays in the list
        // but adds no bit: 0 | 8 = 8.
        const auto [mask, combined] = hx7::StreamPinManager::CombineProfileSets(c.sets);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(combined.profiles, c.profiles);
        EXPECT_EQ(combined.sync, c.sync);
        EXPECT_EQ(combined.streams, c.mask);
    }
}

TEST_F(M710Manager, PinServesStreamTypeByKeyAlone) {
    // The first argument is the pin's key and the last the stream asked for; the middle one has no
    // say. Key 3 holds bit 2, so depth is served. It lacks bit 8, so left is not, even when the
    // middle argument is 8. Type 0 is never served.
    EXPECT_TRUE(manager->PinServesStreamType(KZTCapture::StreamType(3), KZTCapture::StreamType(0),
                                             KZTCapture::STREAM_TYPE_DEPTH));
    EXPECT_TRUE(manager->PinServesStreamType(KZTCapture::StreamType(3), KZTCapture::StreamType(8),
                                             KZTCapture::STREAM_TYPE_DEPTH));
    EXPECT_FALSE(manager->PinServesStreamType(KZTCapture::StreamType(3), KZTCapture::StreamType(8),
                                              KZTCapture::STREAM_TYPE_LEFT));
    EXPECT_FALSE(manager->PinServesStreamType(KZTCapture::StreamType(3), KZTCapture::StreamType(3),
                                              KZTCapture::StreamType(0)));
}

// --- What a client is offered ---

struct OfferCase {
    const char* name;
    Active streaming;
    // This and the priority belong to the caller who asks for the list, not to the client that is
    // streaming.
    bool adaptive;
    int32_t priority;
    std::vector<ProfileInfo> offered;
};

const ProfileInfo C320Type2 = P(0x10000, 1, 320, 240, 30, 0, 2);
const ProfileInfo C320Type3 = P(0x10000, 1, 320, 240, 30, 0, 3);
// The same modes in the same order as the fixture's camera list; the two have to be changed
// together.
const std::vector<ProfileInfo> kAll = {C30, C60, D30, D60, L30, R30, C320Type2, C320Type3};

// Beside a running D30 that cannot be displaced, the colour modes at 30 remain. C60 goes because
// 30 is not a multiple of 60, and left and right go because the camera refuses either beside
// depth. The running D30 is appended last. A caller who could displace the client sees everything,
// and where nothing fits, the running profile alone is offered.
const std::vector<OfferCase> kOffers = {
    // A non-adaptive client the caller cannot displace: what fits beside the running depth.
    {"non-adaptive equal", {{D30}, 1, false}, false, 1, {C30, C320Type2, C320Type3, D30}},
    {"non-adaptive higher", {{D30}, 2, false}, false, 1, {C30, C320Type2, C320Type3, D30}},
    {"non-adaptive lower", {{D30}, 1, false}, false, 2, kAll},
    {"adaptive equal, caller non-adaptive", {{D30}, 1, true}, false, 1, kAll},
    // The base list: the pin's depth replaces the camera's depth profiles, at the end.
    {"adaptive equal, caller adaptive", {{D30}, 1, true}, true, 1, {C30, C60, L30, R30, C320Type2, C320Type3, D30}},
    {"nothing fits beside it", {{D90}, 1, false}, false, 1, {D90}},
};

class Offers : public M710Manager, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(Offers, FollowTheStreamingClients) {
    // Adds a mode only for the D90 row; D30 is already in the list, which is why the other rows
    // can expect the plain kAll.
    Offer(*camera, GetParam().streaming.profiles);
    TestClient a("a");
    Add(a, GetParam().streaming.profiles, GetParam().streaming.priority, GetParam().streaming.adaptive);
    EXPECT_EQ(manager->Profiles(GetParam().adaptive, kiv::ClientPriorityType{GetParam().priority}, kAny),
              GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(Table, Offers, ::testing::ValuesIn(kOffers),
                         [](const ::testing::TestParamInfo<OfferCase>& info) {
                             std::string name;
                             for (char ch : std::string(info.param.name)) name += std::isalnum(ch) ? ch : '_';
                             return name;
                         });

TEST_F(M710Manager, OffersWithoutAPinAreTheBaseList) {
    EXPECT_EQ(manager->Profiles(false, kiv::ClientPriorityType{1}, kAny), kAll);
    // A caller of type 2 sees the modes of type 1 and of its own type, so just the type 3 mode is
    // missing.
    EXPECT_EQ(manager->Profiles(true, kiv::ClientPriorityType{1}, kiv::ClientType{2}),
              (std::vector<ProfileInfo>{C30, C60, D30, D60, L30, R30, C320Type2}));
}

TEST(M710Restrict, KeepsWhatFitsOrTheActiveProfiles) {
    using hx7::StreamPinManager;
    EXPECT_EQ(StreamPinManager::RestrictToActiveProfiles({}, {C30, D60}), (std::vector<ProfileInfo>{C30, D60}));
    // D60 runs at a multiple of both colour rates, 2 x 30 and 1 x 60, so all three colour modes
    // stay. D30 and L30 drop out, and D60 itself is not added to the result. With no active
    // profile the list passes unchanged; with nothing left, the active profiles are returned
    // instead.
    EXPECT_EQ(StreamPinManager::RestrictToActiveProfiles({D60}, {C30, C60, C720, D30, L30}),
              (std::vector<ProfileInfo>{C30, C60, C720}));
    EXPECT_EQ(StreamPinManager::RestrictToActiveProfiles({L30}, {C30, D60}), (std::vector<ProfileInfo>{L30}));
}

// --- Clients that call back into the device ---

TEST_F(M710Manager, ClientsReenteringFromDataInfoChangedCannotDeadlock) {
    // One client calls back on its own delivery thread, another from a second thread it waits for.
    TestClient same("same"), other("other"), winner("winner");
    Add(same, {D30});
    Add(other, {D30});
    std::mutex mutex;
    std::condition_variable cv;
    int done = 0;
    // Goes back into the manager in three ways from inside a notification: a query, a new client
    // and the client's own shutdown. Each would hang if messages were delivered under a lock that
    // these calls need.
    auto reenter = [&](TestClient& self) {
        manager->Profiles(false, kiv::ClientPriorityType{1}, kAny);
        TestClient extra("extra");
        try {
            // Whether this request is admitted does not matter, only that the call returns, so a
            // refusal is swallowed.
            manager->AddClient(Request(extra, {C30}, 0));
        } catch (const kiv::CameraStatusException&) {
        }
        self.stream->Shutdown();
        // Taken after the manager calls, so the test's own mutex cannot become part of a deadlock.
        std::lock_guard lock(mutex);
        ++done;
        cv.notify_all();
    };
    same.SetReentry([&] {
        if (same.Seen().back() == "M2") reenter(same);
    });
    other.SetReentry([&] {
        // The get() holds the delivery thread until the second thread is done. A recursive lock
        // would let `same` through but not this one, since the calls come from a different thread.
        if (other.Seen().back() == "M2") std::async(std::launch::async, [&] { reenter(other); }).get();
    });

    // Both callbacks are in place before this call, which displaces the two D30 clients and so
    // sets them off.
    Add(winner, {D60}, 2);
    ASSERT_TRUE(kivtest::WaitUntil(mutex, cv, [&] { return done == 2; }));
    // Both displaced clients are gone; the winner streams on its own pin.
    const auto sets = StreamPinManagerTestAccess::ClientSets(*manager);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().profiles, std::vector<ProfileInfo>{D60});
}

TEST_F(M710Manager, ShutdownRacingAddClient) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<TestClient>("c"));
        Add(*clients.back(), {D30});
    }
    TestClient late("late");
    // The newcomer asks for the profile already running, so it may arrive before, between or after
    // the four shutdowns. The end state is the same each time: one client on one depth pin. The
    // number of opens is not checked, because it depends on whether the pin was given up in
    // between.
    auto adding = std::async(std::launch::async, [&] { Add(late, {D30}); });
    for (auto& c : clients) c->stream->Shutdown();
    // Waits for the other thread and rethrows anything Add threw there, so a refusal would fail
    // the test.
    adding.get();
    EXPECT_EQ(Clients(), 1u);
    EXPECT_EQ(Keys(Pins()), std::vector<uint32_t>{2});
}

// --- The camera's profile rules ---

struct PairCase {
    ProfileInfo candidate;
    std::vector<ProfileInfo> chosen;
    bool conflicts;
};

TEST(M710Rules, Pairwise) {
    const ProfileInfo D45 = P(0x20000, 2, 640, 480, 45);
    const ProfileInfo D15 = P(0x20000, 2, 640, 480, 15);
    const ProfileInfo R30Other = P(0x10004, 16, 640, 480, 30);
    const ProfileInfo L30Other = P(0x10004, 8, 640, 480, 30);
    const ProfileInfo C0 = P(0x10000, 1, 640, 480, 0);
    // Beside colour, a depth rate must be a multiple of the colour rate: 60 over 30 fits, while 45
    // or 15 over 30 does not, nor does 30 over 60. Between depth-side profiles, rate and size must
    // agree, and formats too unless one of them is depth. Nothing conflicts with an empty choice,
    // nor does an all-zero candidate.
    const std::vector<PairCase> cases = {
        {C30, {D60}, false},
        {C30, {D45}, true},
        {C30, {D15}, true},
        {C30, {}, false},
        {R30Other, {L30}, true},   // other format beside a left image
        {R30Other, {D30}, false},  // a depth image takes any format
        {D30, {L30Other}, false},
        {D60, {D30}, true},
        {P(0x20000, 2, 320, 240, 30), {D30}, true},
        {D60, {C30}, false},  // colour paces depth: 60 is a multiple of 30
        {D30, {C60}, true},
        {D45, {C30}, true},
        {D30, {C30, D60}, true},  // a depth-side profile decides before colour
        {P(0, 0, 0, 0, 0), {D30, C60}, false},
        {P(0x40000, 4, 640, 480, 30), {D30}, false},
        // A colour rate of 0 fits beside no depth-side profile.
        {C0, {D30}, true},
        {D30, {C0}, true},
        {C0, {}, false},
    };
    // The rows have no names, so a failure reports the row's index instead.
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(hx7::Camera::ProfileConflicts(cases[i].candidate, cases[i].chosen), cases[i].conflicts) << i;
}

TEST(M710Rules, WholeSet) {
    // The same format as the refused 640x480 left image further down; at 480 wide it is accepted.
    const ProfileInfo L480 = P(0x10004, 8, 480, 360, 30);
    const ProfileInfo R480 = P(0x10004, 16, 480, 360, 30);
    const ProfileInfo Absent = P(0, 0, 0, 0, 0);
    struct Case {
        std::vector<ProfileInfo> set;
        bool conflicts;
    };
    // The numbers beside the rows are the sets' stream masks, such as 9 = 1 + 8. This check is
    // stricter than the pairwise one: depth beside a left image passes there but is refused here,
    // and D90 is valid alone but not with C30. A set with no present profile is a conflict too,
    // unlike an empty choice in the pairwise test.
    const std::vector<Case> cases = {
        {{C30, D30}, false},
        {{C30, L30}, true},         // 9
        {{D30, L30}, true},         // 10
        {{C30, R30}, true},         // 17
        {{D30, R30}, true},         // 18
        {{C30, D30, R30}, true},    // 19
        {{C30, L30, R30}, true},    // 25
        {{D30, L30, R30}, true},    // 26
        {{L480, R480}, false},      // 24
        {{L30, R30}, false},        // 24 in 16-bit grey
        {{P(0x10004, 8, 640, 480, 30)}, true},  // left neither 480 wide nor 16-bit grey
        {{C30, D90}, true},
        {{C30, P(0x20000, 2, 640, 480, 15)}, true},
        {{D90}, false},
        {{P(0x10000, 1, 640, 480, 90)}, true},
        {{D90, Absent}, false},  // absent profiles do not count
        {{}, true},
        {{Absent}, true},
        {{C30}, false},
        {{P(0x10000, 1, 640, 480, 0)}, true},
        {{P(0x10000, 1, 640, 480, 0), D30}, true},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(hx7::Camera::ProfileSetConflicts(cases[i].set), cases[i].conflicts) << i;
}

TEST(M710Rules, StreamProfileSets) {
    hx7::Camera camera;
    EXPECT_TRUE(camera.GetStreamProfileSets({}).empty());

    const auto sets = camera.GetStreamProfileSets(
        {{KZTCapture::STREAM_TYPE_COLOR, {C30}}, {KZTCapture::STREAM_TYPE_DEPTH, {D30}}});
    // Keys are stream masks, so two types with one mode each give three entries: 1 for colour, 2
    // for depth and 3 for both.
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets.at(1), (std::vector<std::vector<ProfileInfo>>{{C30}}));
    EXPECT_EQ(sets.at(2), (std::vector<std::vector<ProfileInfo>>{{D30}}));
    EXPECT_EQ(sets.at(3), (std::vector<std::vector<ProfileInfo>>{{C30, D30}}));

    // Two depth modes: the combination found last comes first.
    const auto two = camera.GetStreamProfileSets({{KZTCapture::STREAM_TYPE_DEPTH, {D30, D60}}});
    EXPECT_EQ(two.at(2), (std::vector<std::vector<ProfileInfo>>{{D60}, {D30}}));
    // Left and right at the same mode pair up; colour at 60 does not pace a depth at 30.
    const auto lr = camera.GetStreamProfileSets({{KZTCapture::STREAM_TYPE_COLOR, {C60}},
                                                 {KZTCapture::STREAM_TYPE_DEPTH, {D30}},
                                                 {KZTCapture::STREAM_TYPE_LEFT, {L30}},
                                                 {KZTCapture::STREAM_TYPE_RIGHT, {R30}}});
    // A mask without a valid combination has no entry at all, rather than an empty list, so look
    // it up with count before using at.
    EXPECT_EQ(lr.count(3), 0u);
    EXPECT_EQ(lr.at(24), (std::vector<std::vector<ProfileInfo>>{{L30, R30}}));
    // Left and right pair up as 8 | 16 = 24, but adding depth gives 26, which the whole-set rule
    // refuses.
    EXPECT_EQ(lr.count(26), 0u);
}

}  // namespace
