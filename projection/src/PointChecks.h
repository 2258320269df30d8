// Points a mapping cannot place in a picture.
#pragma once

#include <cmath>
#include <cstdint>

#include "kzt/KZTProjection.h"

namespace kzt::projection {

// Gives the invalid marker (-1, -1) to every result whose point has a coordinate that is not
// finite or lies behind the camera (z below 0; `moved`, when given, holds the points in the target
// camera's space, whose z decides), and to every result that is not finite: such a point has no
// place in the picture, and its arithmetic would give NaN or a mirrored place inside. The marker
// lies outside every picture, so the callers' bounds tests report it.
inline void MarkUnplaceable(const KZTPoint3DF32* points, KZTPointF32* results, int32_t count,
                            const KZTPoint3DF32* moved = nullptr) {
    for (int32_t i = 0; i < count; ++i) {
        const KZTPoint3DF32& p = points[i];
        const KZTPointF32& r = results[i];
        const float z = moved ? moved[i].z : p.z;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || z < 0 || !std::isfinite(r.x) ||
            !std::isfinite(r.y))
            results[i] = {-1.0f, -1.0f};
    }
}

// The same for a mapping into the colour camera: `move` maps a run of at most kMoveRun points
// into the colour camera's space (the mapping without its projection), taken in runs on the stack.
inline constexpr int32_t kMoveRun = 64;
template <class Move>
void MarkUnplaceableMoved(const KZTPoint3DF32* points, KZTPointF32* results, int32_t count, Move move) {
    KZTPoint3DF32 moved[kMoveRun];
    for (int32_t start = 0; start < count; start += kMoveRun) {
        const int32_t n = count - start < kMoveRun ? count - start : kMoveRun;
        move(points + start, moved, n);
        MarkUnplaceable(points + start, results + start, n, moved);
    }
}

}  // namespace kzt::projection
