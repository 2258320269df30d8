// The nearest UV-map candidate of a colour point: exactly the linear search over every candidate
// in collection order (smallest squared distance in double strictly below the bound, the first
// of equal distances), found through a grid over the unit square whose cells are at least as wide
// as the bound's radius, so only the 3 x 3 cells around a point can hold a candidate inside it.
#pragma once

#include <cstdint>

namespace kzt::projection {

struct UVCandidate {
    float u, v;
    int16_t column, row;
};
static_assert(sizeof(UVCandidate) == 12);

class ColorToDepthSearch {
public:
    // Bytes of work memory for `count` candidates and this bound (squared, in UV units).
    static int64_t WorkBytes(int64_t count, double bound);
    // `work` holds WorkBytes(count, bound) bytes; `candidates` (u and v in [0, 1)) stay valid
    // while searching.
    // `floatDifferences`: the differences of a distance are taken in float32 (squares and sum
    // in double either way).
    ColorToDepthSearch(const UVCandidate* candidates, int32_t count, double bound, void* work,
                       bool floatDifferences = false);
    // The index of the nearest candidate to (a, b) in [0, 1], or -1 when none lies strictly within
    // the bound (or a or b is not finite).
    int32_t Nearest(float a, float b) const;

private:
    static int32_t CellsPerAxis(double bound);

    const UVCandidate* m_candidates;
    double m_bound;
    bool m_floatDifferences;
    int32_t m_cells;     // per axis
    int32_t* m_starts;   // m_cells^2 + 1 offsets into m_order
    int32_t* m_order;    // candidate indices by cell, ascending within a cell
};

}  // namespace kzt::projection
