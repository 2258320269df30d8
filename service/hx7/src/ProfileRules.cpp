/*
 * Decides which stream profiles the camera can run together and lists the combinations it offers.
 * ProfileConflicts compares one profile with those already chosen, and ProfileSetConflicts applies
 * the rules that need the whole set. GetStreamProfileSets uses the first to cut branches of its
 * search and the second to accept a finished combination; StreamProfileSetValid puts a requested
 * set through the same two checks.
 */
#include <algorithm>
#include <functional>

#include "hx7/Camera.h"

namespace hx7 {

namespace {

constexpr uint32_t kColor = KZTCapture::STREAM_TYPE_COLOR;
constexpr uint32_t kDepth = KZTCapture::STREAM_TYPE_DEPTH;
constexpr uint32_t kLeft = KZTCapture::STREAM_TYPE_LEFT;
constexpr uint32_t kRight = KZTCapture::STREAM_TYPE_RIGHT;
constexpr KZTImage::PixelFormat kGray16 = 0x40000;

bool IsDepthSide(uint32_t type) { return type == kDepth || type == kLeft || type == kRight; }

// Whether a stream at `rate` can be paced from one at `base`: not slower and a whole multiple. No
// stream is paced from one at rate 0.
bool NotMultipleOf(uint32_t rate, uint32_t base) { return base == 0 || rate < base || rate % base != 0; }

// The combinations the camera cannot stream.
bool RefusedUnion(uint32_t streams) {
    // The argument is the OR of the stream type bits, so 0 is a set without any stream and is
    // refused.
    switch (streams) {
        case 0: case 9: case 10: case 17: case 18: case 19: case 25: case 26: return true;
        default: return false;
    }
}

const kiv::ProfileInfo kAbsent{0, 0, 0, 0, 0, 0, kiv::ClientType{1}};

}  // namespace

// Depth, left and right must agree in size and rate, so the last one found can stand for the
// others. Their rate must be a whole multiple of the colour rate: depth at 60 with colour at 30
// passes, depth at 30 with colour at 60 conflicts.
bool Camera::ProfileConflicts(const kiv::ProfileInfo& candidate, const std::vector<kiv::ProfileInfo>& chosen) {
    const kiv::ProfileInfo* color = nullptr;
    const kiv::ProfileInfo* depthSide = nullptr;
    for (const kiv::ProfileInfo& p : chosen) {
        if (p.streamType == kColor) color = &p;
        if (IsDepthSide(p.streamType)) depthSide = &p;
    }
    if (candidate.streamType == kColor) return depthSide && NotMultipleOf(depthSide->fps, candidate.fps);
    if (!IsDepthSide(candidate.streamType)) return false;
    if (depthSide) {
        if (candidate.width != depthSide->width || candidate.height != depthSide->height ||
            candidate.fps != depthSide->fps)
            return true;
        // Two depth-side streams may differ in format only when one of them is depth itself.
        return candidate.format != depthSide->format && depthSide->streamType != kDepth &&
               candidate.streamType != kDepth;
    }
    if (color) return NotMultipleOf(candidate.fps, color->fps);
    return false;
}

bool Camera::ProfileSetConflicts(const std::vector<kiv::ProfileInfo>& profiles) {
    std::vector<kiv::ProfileInfo> streams;
    // Placeholders for absent streams are dropped first, because the rules below depend on the
    // number of real streams.
    std::copy_if(profiles.begin(), profiles.end(), std::back_inserter(streams),
                 [](const kiv::ProfileInfo& p) { return p.streamType != 0; });
    const size_t n = streams.size();
    uint32_t all = 0;
    for (const kiv::ProfileInfo& p : streams) {
        if (n > 1 && (p.fps == 90 || p.fps == 15)) return true;
        if ((p.streamType == kLeft || p.streamType == kRight) && p.width != 480 && p.format != kGray16) return true;
        if (n == 1 && p.fps == 90 && p.streamType != kDepth) return true;
        if (p.streamType == kColor && p.fps == 0) return true;
        all |= p.streamType;
    }
    return RefusedUnion(all);
}

std::map<uint32_t, std::vector<std::vector<kiv::ProfileInfo>>> Camera::GetStreamProfileSets(
    std::map<KZTCapture::StreamType, std::vector<kiv::ProfileInfo>> profiles) {
    // Absence is one more candidate per type. operator[] also creates the list of a type that was
    // not given, so a missing type does not empty the result.
    for (uint32_t type : {kColor, kDepth, kLeft, kRight})
        profiles[static_cast<KZTCapture::StreamType>(type)].push_back(kAbsent);

    std::vector<const std::vector<kiv::ProfileInfo>*> lists;
    for (const auto& [type, list] : profiles) lists.push_back(&list);

    std::map<uint32_t, std::vector<std::vector<kiv::ProfileInfo>>> result;
    std::vector<kiv::ProfileInfo> chosen;
    chosen.reserve(lists.size());
    std::function<void(size_t)> walk = [&](size_t depth) {
        if (depth == lists.size()) {
            if (ProfileSetConflicts(chosen)) return;
            std::vector<kiv::ProfileInfo> combination;
            uint32_t mask = 0;
            for (const kiv::ProfileInfo& p : chosen) {
                if (p.streamType == 0) continue;
                combination.push_back(p);
                mask |= p.streamType;
            }
            result[mask].push_back(std::move(combination));
            return;
        }
        for (const kiv::ProfileInfo& candidate : *lists[depth]) {
            if (ProfileConflicts(candidate, chosen)) continue;
            chosen.push_back(candidate);
            walk(depth + 1);
            chosen.pop_back();
        }
    };
    walk(0);
    // The search meets profiles in list order; after the reversal, later profiles come first
    // within each mask.
    for (auto& [mask, combinations] : result) std::reverse(combinations.begin(), combinations.end());
    return result;
}

bool Camera::StreamProfileSetValid(const kiv::ProfileSet& set) {
    const std::vector<kiv::ProfileInfo>& profiles = set.profiles;
    if (profiles.size() == 1) return !set.sync;
    for (size_t i = 0; i < profiles.size(); ++i) {
        std::vector<kiv::ProfileInfo> others;
        others.reserve(profiles.size());
        for (size_t j = 0; j < profiles.size(); ++j)
            if (j != i) others.push_back(profiles[j]);
        if (ProfileConflicts(profiles[i], others)) return false;
    }
    // An empty set skips the loop and is refused here, as its mask is 0.
    return !ProfileSetConflicts(profiles);
}

}  // namespace hx7
