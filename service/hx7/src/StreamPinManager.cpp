/*
 * Serves the requested streams of a camera from a single pin, keyed by the bitwise union of their
 * stream types. BuildStreamPins merges the profile sets it is given, keeps the pin while that
 * union is unchanged, and otherwise erases it before creating another. Profiles narrows the offer
 * to what can run beside the current pin's profiles, unless the active clients all match as
 * adaptive.
 */
#include "hx7/StreamPinManager.h"

#include "hx7/Camera.h"
#include "kiv/ScopeLog.h"

namespace hx7 {

namespace {

constexpr int32_t kSyncOption = 0x2;
constexpr int kAllStreams = -1;

}  // namespace

StreamPinManager::StreamPinManager(const std::shared_ptr<kiv::ICameraWrapper>& camera)
    : kiv::StreamPinManagerBase(camera) {
    kiv::ScopeLog log("hx7::StreamPinManager::StreamPinManager(const std::shared_ptr<kiv::ICameraWrapper> &)");
}

StreamPinManager::~StreamPinManager() {
    // The queue workers call this class's operations: they end before it does.
    StopQueues();
}

std::pair<KZTCapture::StreamType, kiv::ProfileSet> StreamPinManager::CombineProfileSets(
    const std::vector<kiv::ProfileSet>& sets) {
    kiv::ProfileSet combined;
    uint32_t mask = 0;
    for (const kiv::ProfileSet& set : sets) {
        for (const kiv::ProfileInfo& p : set.profiles) {
            // Read before the duplicate test, so a profile that is dropped by it still turns sync
            // on for the union.
            if ((p.options & kSyncOption) != 0) combined.sync = true;
            // The first profile for a stream type wins, so the order of the sets matters: types 1,
            // 1, 2 keep the first and third and give mask 3.
            if ((p.streamType & mask) != 0) continue;
            combined.profiles.push_back(p);
            mask |= p.streamType;
        }
    }
    combined.streams = mask;
    return {static_cast<KZTCapture::StreamType>(mask), combined};
}

void StreamPinManager::BuildStreamPins(std::vector<kiv::ProfileSet> sets) {
    kiv::ScopeLog log("virtual void hx7::StreamPinManager::BuildStreamPins(std::vector<kiv::ProfileSet>)");
    const auto [mask, combined] = CombineProfileSets(sets);
    StreamPinMap& pins = StreamPins();
    if (pins.size() == 1 && pins.begin()->first == mask) return;  // same union: the running pin serves on
    while (!pins.empty()) ErasePin(pins.begin()->first);
    // With no profiles requested the mask is 0, and the manager is left without a pin.
    if (mask != 0) CreateStreamPin(mask, combined);
}

void StreamPinManager::CreateStreamPin(KZTCapture::StreamType mask, const kiv::ProfileSet& combined) {
    kiv::ProfileSet pinSet;
    for (const kiv::ProfileInfo& p : combined.profiles)
        if ((p.streamType & mask) != 0) {
            pinSet.profiles.push_back(p);
            pinSet.streams |= p.streamType;
        }
    pinSet.sync = combined.sync;
    EmplacePin(mask, pinSet, ClientHandlerFor(mask));
}

void StreamPinManager::ReleaseStreamPins(std::vector<kiv::ProfileSet>) {}

bool StreamPinManager::PinServesStreamType(KZTCapture::StreamType key, KZTCapture::StreamType,
                                           KZTCapture::StreamType type) {
    // The key is a union, so one shared bit is enough: key 3 serves type 2 (3 & 2 = 2) but not
    // type 4 (3 & 4 = 0).
    return (key & type) != 0;
}

std::vector<kiv::ProfileInfo> StreamPinManager::Profiles(bool adaptive, kiv::ClientPriorityType priority,
                                                         kiv::ClientType clientType) {
    kiv::ScopeLog log(
        "virtual std::vector<kiv::ProfileInfo> hx7::StreamPinManager::Profiles(bool, kiv::ClientPriorityType, "
        "kiv::ClientType)");
    std::vector<kiv::ProfileInfo> offered = kiv::StreamPinManagerBase::Profiles(adaptive, priority, clientType);
    std::vector<kiv::ProfileInfo> active;
    bool allAdaptive;
    {
        // Pin profiles are copied out under the lock, so the conflict checks at the end work on
        // copies without holding it.
        std::lock_guard lock(m_mutex);
        if (StreamPins().empty()) return offered;
        for (auto& [key, pin] : StreamPins()) {
            const kiv::ProfileSet set = pin.Profiles();
            active.insert(active.end(), set.profiles.begin(), set.profiles.end());
        }
        allAdaptive = m_clientManager.AllActiveClientsMatch(kiv::ADAPTIVE, kAllStreams, priority);
    }
    // Adaptive clients may still be displaced: the new client may ask for anything.
    if (allAdaptive) return offered;
    return RestrictToActiveProfiles(std::move(active), offered);
}

std::vector<kiv::ProfileInfo> StreamPinManager::RestrictToActiveProfiles(std::vector<kiv::ProfileInfo> active,
                                                                         const std::vector<kiv::ProfileInfo>& list) {
    if (active.empty()) return list;
    std::vector<kiv::ProfileInfo> kept;
    for (const kiv::ProfileInfo& p : list) {
        if (Camera::ProfileConflicts(p, active)) continue;
        // Each candidate joins the running profiles only for its own trial and is popped again, so
        // kept entries are not tested against one another.
        active.push_back(p);
        const bool conflict = Camera::ProfileSetConflicts(active);
        active.pop_back();
        if (!conflict) kept.push_back(p);
    }
    // When no offered profile fits, the running profiles themselves are the answer, so the result
    // is not empty here.
    return kept.empty() ? active : kept;
}

}  // namespace hx7
