#pragma once
// Between the SDK's stream profile sets and the service's profiles: grouping by stream, the
// records of a stored combination, a request turned into profiles, and the match of a request
// against the stored combinations.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ServiceSide.h"
#include "kzt/KZTCapture.h"

namespace kiv::camera {

// The stream bits a device offers, in the order every walk takes.
inline constexpr uint32_t kStreamBits[] = {1, 2, 4, 8, 16};
// Option bits below this take no part in matching and are not sent on.
inline constexpr int32_t kHighOptionBits = static_cast<int32_t>(0xFFFF0000u);
inline constexpr int32_t kSyncOption = 0x2;

// The slot of a stream bit in a profile set or a sample: log2 for 1 to 128, else 7.
int SlotOf(uint32_t streamBit);

// The profiles grouped by the bits above, in list order; entries of other stream types dropped and
// empty groups not made.
std::map<uint32_t, std::vector<Profile>> GroupByStream(const std::vector<Profile>& profiles);

// A profile set of the combination's entries, each in its stream's slot, all else zero.
KZTCapture::Device::StreamProfileSet RecordOf(const Combination& combination);

// An application's set as profiles, slots 0 to 4.
struct Request {
    std::vector<Profile> profiles;
    uint32_t streams = 0;
    int synced = 0;  // profiles whose options carry the sync bit
};
// No value when a present profile asks for a frame rate that is no whole number of frames per
// second a camera could have (not a number, negative, beyond 32 bits): such a set matches nothing.
std::optional<Request> RequestOf(const KZTCapture::Device::StreamProfileSet& set, int32_t clientType);

// Width, height, rate and format equal, high option bits equal, client types equal or either 1.
bool Matches(const Profile& stored, const Profile& requested);
// The first combination filed under `streams` that matches `profiles` position by position.
const Combination* FindStoredProfileSet(const ProfileTable& table, const std::vector<Profile>& profiles,
                                        uint32_t streams);

}  // namespace kiv::camera
