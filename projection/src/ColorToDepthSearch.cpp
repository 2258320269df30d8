/*
 * Finds the candidate nearest to a point of the unit square within a squared distance, using a
 * grid of cells at least as wide as the search radius. The constructor sorts candidate indices by
 * cell into the caller's work memory, and Nearest scans the 3 x 3 cells around the point. The work
 * memory must hold WorkBytes bytes for the same count and bound, and must outlive the object.
 */
#include "ColorToDepthSearch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kzt::projection {

int32_t ColorToDepthSearch::CellsPerAxis(double bound) {
    // A margin over the radius keeps a point's 3 x 3 cells exact despite rounding.
    const double radius = std::sqrt(bound) * 1.0001;
    // A bound of 0.0004 gives a radius of 0.020002 and 49 cells; a bound of 0 divides to infinity
    // and is clamped to 256.
    const double cells = std::floor(1.0 / radius);
    return int32_t(std::clamp(cells, 1.0, 256.0));
}

int64_t ColorToDepthSearch::WorkBytes(int64_t count, double bound) {
    const int64_t cells = CellsPerAxis(bound);
    // Cell starts plus one end entry, then two index arrays of count entries: the order and the
    // constructor's scratch.
    return 4 * (cells * cells + 1) + 8 * count;
}

namespace {
// Values lie in [0, 1]: the product truncates to its floor; 1 joins the last cell.
int32_t CellOf(float value, int32_t cells) {
    // Written as a negation so that NaN also lands in cell 0.
    if (!(value > 0)) return 0;
    const int32_t cell = int32_t(double(value) * cells);
    return cell < cells ? cell : cells - 1;
}
}  // namespace

ColorToDepthSearch::ColorToDepthSearch(const UVCandidate* candidates, int32_t count, double bound, void* work,
                                       bool floatDifferences)
    : m_candidates(candidates), m_bound(bound), m_floatDifferences(floatDifferences), m_cells(CellsPerAxis(bound)) {
    const int32_t total = m_cells * m_cells;
    m_starts = static_cast<int32_t*>(work);
    m_order = m_starts + total + 1;
    int32_t* cellOf = m_order + count;
    std::memset(m_starts, 0, sizeof(int32_t) * (size_t(total) + 1));
    for (int32_t k = 0; k < count; ++k) {
        cellOf[k] = CellOf(candidates[k].v, m_cells) * m_cells + CellOf(candidates[k].u, m_cells);
        // Counting one slot higher lets the running sum yield starts: counts 2, 0, 3 become 0, 2,
        // 2, 5.
        ++m_starts[cellOf[k] + 1];
    }
    for (int32_t c = 0; c < total; ++c) m_starts[c + 1] += m_starts[c];
    // A stable placement: within a cell the indices stay in collection order. The counts are
    // moved back into place afterwards.
    for (int32_t k = 0; k < count; ++k) m_order[m_starts[cellOf[k]]++] = k;
    // Placement advanced each start to its cell's end, which is the next cell's start. Going from
    // the top down avoids overwriting values still to be moved.
    for (int32_t c = total; c > 0; --c) m_starts[c] = m_starts[c - 1];
    m_starts[0] = 0;
}

int32_t ColorToDepthSearch::Nearest(float a, float b) const {
    if (!std::isfinite(a) || !std::isfinite(b)) return -1;
    const int32_t cx = CellOf(a, m_cells), cy = CellOf(b, m_cells);
    double best = m_bound;
    int32_t found = -1;
    for (int32_t y = std::max(cy - 1, 0); y <= std::min(cy + 1, m_cells - 1); ++y)
        for (int32_t x = std::max(cx - 1, 0); x <= std::min(cx + 1, m_cells - 1); ++x) {
            const int32_t cell = y * m_cells + x;
            for (int32_t i = m_starts[cell]; i < m_starts[cell + 1]; ++i) {
                const int32_t k = m_order[i];
                // The float variant rounds the difference to float before widening, which can
                // change near ties.
                const double du = m_floatDifferences ? double(a - m_candidates[k].u)
                                                     : double(a) - double(m_candidates[k].u);
                const double dv = m_floatDifferences ? double(b - m_candidates[k].v)
                                                     : double(b) - double(m_candidates[k].v);
                const double d = du * du + dv * dv;
                // A distance equal to the bound is not accepted. Among equal distances the lowest
                // index wins, whatever the order of cells.
                if (d < best || (d == best && found >= 0 && k < found)) {
                    best = d;
                    found = k;
                }
            }
        }
    return found;
}

}  // namespace kzt::projection
