// The exact overlap test: extents first, then row against row, walking the region with fewer rows
// and solving for the rows of the other that can meet each one.
#include "core/Overlap.h"

namespace {

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// [lo, hi) of every byte the region's rows cover.
void extent(int64_t base, int64_t step, int64_t width, int64_t height, int64_t* lo, int64_t* hi) {
  const int64_t last = base + (height - 1) * step;
  *lo = last < base ? last : base;
  *hi = (last < base ? base : last) + width;
}

// Whether a row of region a meets some row of b, walking b's rows.
bool rowsMeet(int64_t a, int64_t as, int64_t aw, int64_t ah, int64_t b, int64_t bs, int64_t bw, int64_t bh) {
  for (int64_t q = 0; q < bh; ++q) {
    const int64_t row = b + q * bs;
    // Row r of a meets this row when row - aw < a + r * as < row + bw.
    const int64_t lo = row - aw + 1 - a, hi = row + bw - 1 - a;
    if (as == 0) {
      if (lo <= 0 && 0 <= hi) return true;
      continue;
    }
    int64_t rmin, rmax;
    if (as > 0) {
      rmin = ceilDiv(lo, as);
      rmax = floorDiv(hi, as);
    } else {
      rmin = ceilDiv(-hi, -as);
      rmax = floorDiv(-lo, -as);
    }
    if (rmin < 0) rmin = 0;
    if (rmax > ah - 1) rmax = ah - 1;
    if (rmin <= rmax) return true;
  }
  return false;
}

}  // namespace

extern "C" bool zpkRegionsShareByte(const void* a, int64_t aStep, int64_t aWidth, int64_t aHeight, const void* b,
                                    int64_t bStep, int64_t bWidth, int64_t bHeight) {
  const auto pa = static_cast<int64_t>(reinterpret_cast<uintptr_t>(a));
  const auto pb = static_cast<int64_t>(reinterpret_cast<uintptr_t>(b));
  int64_t alo, ahi, blo, bhi;
  extent(pa, aStep, aWidth, aHeight, &alo, &ahi);
  extent(pb, bStep, bWidth, bHeight, &blo, &bhi);
  if (ahi <= blo || bhi <= alo) return false;
  if (aHeight <= bHeight) return rowsMeet(pb, bStep, bWidth, bHeight, pa, aStep, aWidth, aHeight);
  return rowsMeet(pa, aStep, aWidth, aHeight, pb, bStep, bWidth, bHeight);
}
