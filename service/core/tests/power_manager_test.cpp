// The power manager's aggregation per stream type, its masked query and its log records.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "kiv/PowerManager.h"

namespace {

using KZTCapture::StreamType;
// The rows below write stream types as plain numbers: 1 is color, 2 is depth and 8 is left. A mask
// of 10 therefore asks about depth and left together.
constexpr StreamType kColor = KZTCapture::STREAM_TYPE_COLOR;
constexpr StreamType kDepth = KZTCapture::STREAM_TYPE_DEPTH;
constexpr StreamType kLeft = KZTCapture::STREAM_TYPE_LEFT;

class Client final : public kiv::ActiveStreamClientBase {
public:
    explicit Client(const kiv::ProfileSet& set) : ActiveStreamClientBase(kiv::NOT_ADAPTIVE, kiv::ClientPriorityType{1}, set) {}

protected:
    void OnShutdown() override {}
};

// Makes one profile for each entry of streams, so an entry is a single stream type and not a
// combined mask: {2, 8} yields a depth and a left profile. Size, rate and client type are the same
// in every profile, which leaves the id and the stream types as the only differences between
// requests.
kiv::StreamStartParameters Request(uint64_t id, std::vector<uint32_t> streams) {
    std::vector<kiv::ProfileInfo> profiles;
    for (uint32_t s : streams) profiles.push_back({0x10000, s, 640, 480, 30, 0, kiv::ClientType{1}});
    return kiv::StreamStartParameters::FromRequest(1, 0, 1, {}, id, profiles, 0);
}

// Clients admitted by id, owned here so a test can let one go without removing it.
struct Fixture {
    kiv::PowerManager power;
    // Declared after power, so these references are released before the manager is destroyed.
    std::map<uint64_t, std::shared_ptr<Client>> clients;

    // The client gets the profile set of the same request that admits it, so the two cannot
    // disagree about its stream types.
    void Admit(uint64_t id, std::vector<uint32_t> streams) {
        auto request = Request(id, streams);
        auto client = std::make_shared<Client>(request.profileSet);
        power.SetPowerState(request, client);
        // On a second admission under the same id this assignment drops the fixture's reference to
        // the earlier client, and it does so only after the new one has been handed to the
        // manager.
        clients[id] = client;
    }
    // The cast lets a row pass combined or unknown bits, such as 10 or 0x80000002, which need not
    // match a single enumerator.
    KZTPowerState::State Q(uint32_t mask) { return power.QueryPowerState(static_cast<StreamType>(mask)); }
};

// The action runs first and the query follows, so an empty action asks again about the state the
// earlier steps left behind.
struct Step {
    const char* what;
    std::function<void(Fixture&)> act;
    uint32_t mask;
    KZTPowerState::State expected;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

class PowerManagerRows : public testing::TestWithParam<Scenario> {};

// Steps of one scenario share a fixture and build on each other, so their order matters; a new
// scenario starts with an empty manager. The check does not abort, so later steps still run after
// a mismatch.
TEST_P(PowerManagerRows, AggregatesOverLiveClients) {
    Fixture f;
    for (const Step& step : GetParam().steps) {
        step.act(f);
        EXPECT_EQ(f.Q(step.mask), step.expected) << step.what;
    }
}

// The expected value is 1 only when each known stream type in the mask stands at 1. With depth at
// 1 and left at 0, mask 10 gives 0, while 0x80000002 gives 1 because the unknown bit is ignored. A
// mask that selects no known type gives 0. Scenario names become test names, so they must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, PowerManagerRows,
    testing::Values(
        Scenario{"OneAsksOneNever",
                 {{"two live, one asks 1", [](Fixture& f) { f.Admit(1, {2}); f.Admit(2, {2}); f.power.SetPowerState(1, kDepth, 1); }, 2, 0},
                  {"both ask 1", [](Fixture& f) { f.power.SetPowerState(2, kDepth, 1); }, 2, 1},
                  {"the first leaves", [](Fixture& f) { f.power.RemoveClient(uint64_t{1}); }, 2, 1},
                  {"the other asks 0", [](Fixture& f) { f.power.SetPowerState(2, kDepth, 0); }, 2, 0}}},
        Scenario{"OnlyClientGoneWithoutRemoval",
                 {{"asks 1", [](Fixture& f) { f.Admit(1, {2}); f.power.SetPowerState(1, kDepth, 1); }, 2, 1},
                  {"gone, not removed, next update", [](Fixture& f) { f.clients.erase(1); f.power.SetPowerState(9, kColor, 1); }, 2, 0}}},
        Scenario{"StreamTypeNotAdmitted",
                 {{"Depth asks 1", [](Fixture& f) { f.Admit(1, {2}); f.power.SetPowerState(1, kDepth, 1); }, 2, 1},
                  {"Left was never admitted", [](Fixture& f) { f.power.SetPowerState(1, kLeft, 1); }, 8, 0},
                  {"Depth unchanged", [](Fixture&) {}, 2, 1},
                  {"Depth and Left: Left is now known with 0", [](Fixture&) {}, 10, 0}}},
        Scenario{"MaskedQuery",
                 {{"Depth 1, Left 0", [](Fixture& f) { f.Admit(1, {2, 8}); f.power.SetPowerState(1, kDepth, 1); }, 10, 0},
                  {"no known stream type", [](Fixture&) {}, 1 | 4 | 16, 0},
                  {"Depth with unknown bits", [](Fixture&) {}, 0x80000002u, 1},
                  {"mask 0", [](Fixture&) {}, 0, 0},
                  {"both 1", [](Fixture& f) { f.power.SetPowerState(1, kLeft, 7); }, 10, 1}}},
        Scenario{"ReadmissionKeepsTheState",
                 {{"asks 1", [](Fixture& f) { f.Admit(1, {2}); f.power.SetPowerState(1, kDepth, 1); }, 2, 1},
                  {"admitted again under the same id", [](Fixture& f) { f.Admit(1, {2}); }, 2, 1},
                  {"the first object's end does not count", [](Fixture& f) { f.power.SetPowerState(5, kDepth, 1); }, 2, 1}}},
        Scenario{"ClientFormMatchesTheLiveClientOnly",
                 {{"two ask 1", [](Fixture& f) { f.Admit(1, {1}); f.Admit(2, {1}); f.power.SetPowerState(1, kColor, 1); f.power.SetPowerState(2, kColor, 1); }, 1, 1},
                  {"client 2 asks 0", [](Fixture& f) { f.power.SetPowerState(2, kColor, 0); }, 1, 0},
                  {"client 2 removed by object", [](Fixture& f) { f.power.RemoveClient(*f.clients[2]); }, 1, 1},
                  {"a client never admitted", [](Fixture& f) { Client other(kiv::ProfileSet{}); f.power.RemoveClient(other); }, 1, 1}}},
        Scenario{"AllGoneLeavesZero",
                 {{"asks 1", [](Fixture& f) { f.Admit(1, {16}); f.power.SetPowerState(1, KZTCapture::STREAM_TYPE_RIGHT, 1); }, 16, 1},
                  {"removed", [](Fixture& f) { f.power.RemoveClient(uint64_t{1}); }, 16, 0}}}),
    [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Only the request by id leaves an info record, while both calls write one debug record per
// admitted stream type, which makes twelve in total.
TEST(PowerManager, LogsEachRequestAndEachAggregateWithTheStreamNames) {
    kivtest::RecordingLogger log;
    kiv::PowerManager power;
    // The six single bits cover the five named stream types and 32, which the log calls Unknown.
    auto request = Request(7, {1, 2, 4, 8, 16, 32});
    auto client = std::make_shared<Client>(request.profileSet);
    power.SetPowerState(request, client);
    power.SetPowerState(7, kDepth, 1);
    std::vector<std::string> info, debug;
    for (const auto& r : log.Records()) {
        // Sorting the records by level checks the order within each level, but not how info and
        // debug records interleave.
        if (r.level == 20000) info.push_back(r.message);
        if (r.level == 10000) debug.push_back(r.message);
    }
    EXPECT_EQ(info, (std::vector<std::string>{"Client: 7 State: 1. m_powerState: 0."}));
    const std::vector<std::string> once{"m_powerState (Color): 0.", "m_powerState (Depth): 0.", "m_powerState (IR): 0.",
                                        "m_powerState (Left): 0.",  "m_powerState (Right): 0.", "m_powerState (Unknown): 0."};
    std::vector<std::string> expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    // The second round of six starts at index 6, and Depth is second in it, hence 7. The other
    // entries must repeat their zeros.
    expected[7] = "m_powerState (Depth): 1.";
    EXPECT_EQ(debug, expected);
}

}  // namespace
