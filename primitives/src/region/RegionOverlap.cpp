// Overlap of two row sets, exact for every step (rows may interleave without meeting).
#include "region/RegionOverlap.h"

namespace zpk {
namespace {

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

void extent(const PlaneBytes& p, int64_t* lo, int64_t* hi) {
  const auto base = static_cast<int64_t>(reinterpret_cast<uintptr_t>(p.base));
  const int64_t last = base + (p.rows - 1) * p.step;
  *lo = last < base ? last : base;
  *hi = (last < base ? base : last) + p.rowBytes;
}

}  // namespace

bool zpkPlanesOverlap(const PlaneBytes& a, const PlaneBytes& b) {
  int64_t alo, ahi, blo, bhi;
  extent(a, &alo, &ahi);
  extent(b, &blo, &bhi);
  if (ahi <= blo || bhi <= alo) return false;
  const auto s = static_cast<int64_t>(reinterpret_cast<uintptr_t>(a.base));
  const auto d = static_cast<int64_t>(reinterpret_cast<uintptr_t>(b.base));
  const int64_t ss = a.step;
  for (int64_t q = 0; q < b.rows; ++q) {
    const int64_t row = d + q * b.step;
    // Row r of a meets this row when row - a.rowBytes < s + r * ss < row + b.rowBytes.
    const int64_t lo = row - a.rowBytes + 1 - s, hi = row + b.rowBytes - 1 - s;
    if (ss == 0) {
      if (lo <= 0 && 0 <= hi) return true;
      continue;
    }
    int64_t rmin, rmax;
    if (ss > 0) {
      rmin = ceilDiv(lo, ss);
      rmax = floorDiv(hi, ss);
    } else {
      rmin = ceilDiv(-hi, -ss);
      rmax = floorDiv(-lo, -ss);
    }
    if (rmin < 0) rmin = 0;
    if (rmax > a.rows - 1) rmax = a.rows - 1;
    if (rmin <= rmax) return true;
  }
  return false;
}

}  // namespace zpk
