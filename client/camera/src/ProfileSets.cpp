/*
 * Translates between the SDK's fixed-slot profile sets and the service's lists of profiles. A
 * request goes through RequestOf, which yields its profiles and their stream mask, and
 * FindStoredProfileSet then looks up that mask and compares the lists entry by entry. RecordOf
 * goes the other way and turns a stored combination back into a set. Both directions rely on an
 * unused slot being zero in every byte.
 */
#include "ProfileSets.h"

#include <cmath>
#include <cstring>

namespace kiv::camera {

int SlotOf(uint32_t streamBit) {
    for (int slot = 0; slot < 8; ++slot)
        if (streamBit == (1u << slot)) return slot;
    return 7;
}

std::map<uint32_t, std::vector<Profile>> GroupByStream(const std::vector<Profile>& profiles) {
    std::map<uint32_t, std::vector<Profile>> groups;
    // The type must equal a single bit: a profile with streamType 3 belongs to neither group 1 nor
    // group 2 and is dropped.
    for (uint32_t bit : kStreamBits)
        for (const Profile& p : profiles)
            if (p.streamType == bit) groups[bit].push_back(p);
    return groups;
}

KZTCapture::Device::StreamProfileSet RecordOf(const Combination& combination) {
    KZTCapture::Device::StreamProfileSet set;
    // Clears padding as well as fields, because Present compares whole records byte by byte.
    std::memset(&set, 0, sizeof set);
    for (const Profile& p : combination) {
        KZTCapture::Device::StreamProfile& out = set.profiles[SlotOf(p.streamType)];
        out.width = static_cast<int32_t>(p.width);
        out.height = static_cast<int32_t>(p.height);
        out.format = static_cast<int32_t>(p.format);
        out.frameRateMin = static_cast<float>(p.fps);
        out.frameRateMax = static_cast<float>(p.fps);
        out.options = p.options;
    }
    return set;
}

namespace {

bool Present(const KZTCapture::Device::StreamProfile& profile) {
    static const KZTCapture::Device::StreamProfile kNone{};
    return std::memcmp(&profile, &kNone, sizeof profile) != 0;
}

}  // namespace

std::optional<Request> RequestOf(const KZTCapture::Device::StreamProfileSet& set, int32_t clientType) {
    Request request;
    for (uint32_t bit : kStreamBits) {
        const KZTCapture::Device::StreamProfile& in = set.profiles[SlotOf(bit)];
        if (!Present(in)) continue;
        const float rate = in.frameRateMax;
        // The negated range also rejects NaN, which fails both comparisons. 4294967296 is 2^32,
        // the first value the cast to uint32_t below could not hold.
        if (!(rate >= 0.0f && rate < 4294967296.0f)) return std::nullopt;
        Profile p;
        p.format = static_cast<uint32_t>(in.format);
        p.streamType = bit;
        p.width = static_cast<uint32_t>(in.width);
        p.height = static_cast<uint32_t>(in.height);
        p.fps = static_cast<uint32_t>(rate);  // toward zero: 30.9 asks for 30
        // Options 0x00010002 are passed on as 0x00010000; the sync bit is therefore counted from
        // the raw value further down.
        p.options = in.options & kHighOptionBits;
        p.clientType = clientType;
        request.profiles.push_back(p);
        request.streams |= bit;
        if (in.options & kSyncOption) ++request.synced;
    }
    return request;
}

bool Matches(const Profile& stored, const Profile& requested) {
    return stored.width == requested.width && stored.height == requested.height &&
           stored.fps == requested.fps && stored.format == requested.format &&
           (stored.options & kHighOptionBits) == (requested.options & kHighOptionBits) &&
           (stored.clientType == requested.clientType || stored.clientType == 1 || requested.clientType == 1);
}

// A request for streams 1 and 4 is looked up under 5. RequestOf lists profiles in ascending bit
// order, so a stored combination matches only if it is kept in that order too. The result points
// into the table and lasts no longer than the entry it points to.
const Combination* FindStoredProfileSet(const ProfileTable& table, const std::vector<Profile>& profiles,
                                        uint32_t streams) {
    const auto entry = table.find(streams);
    if (entry == table.end()) return nullptr;
    for (const Combination& combination : entry->second) {
        if (combination.size() != profiles.size()) continue;
        bool all = true;
        for (size_t i = 0; i < profiles.size() && all; ++i) all = Matches(combination[i], profiles[i]);
        if (all) return &combination;
    }
    return nullptr;
}

}  // namespace kiv::camera
