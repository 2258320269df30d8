// Entries of the plane copies and the checks their variants share (baseline code).
#include <cstddef>

#include "copy/CopyKernels.h"
#include "core/Dispatch.h"

namespace {

int64_t floorDiv(int64_t a, int64_t b) {  // b > 0
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// [lo, hi) of every byte the region's rows cover; offsets formed in 64 bits.
void extent(int64_t base, int32_t step, int64_t width, int64_t height, int64_t* lo, int64_t* hi) {
  const int64_t last = base + (height - 1) * step;
  *lo = last < base ? last : base;
  *hi = (last < base ? base : last) + width;
}

// Whether some row of the source shares a byte with some row of the destination.
bool rowsMeet(int64_t s, int64_t ss, int64_t d, int64_t ds, int64_t w, int64_t h) {
  for (int64_t q = 0; q < h; ++q) {
    const int64_t a = d + q * ds;
    // A source row r meets this row when a - w < s + r * ss < a + w.
    const int64_t lo = a - w + 1 - s, hi = a + w - 1 - s;
    int64_t rmin, rmax;
    if (ss == 0) {
      if (lo <= 0 && 0 <= hi) return true;
      continue;
    }
    if (ss > 0) {
      rmin = ceilDiv(lo, ss);
      rmax = floorDiv(hi, ss);
    } else {
      rmin = ceilDiv(-hi, -ss);
      rmax = floorDiv(-lo, -ss);
    }
    if (rmin < 0) rmin = 0;
    if (rmax > h - 1) rmax = h - 1;
    if (rmin <= rmax) return true;
  }
  return false;
}

}  // namespace

extern "C" ZpkResult zpkCheckPlaneCopy(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                                      ZpkRoiSize roi) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  if (src == dst && srcStep == dstStep) return kZpkNothingToCopy;
  const auto s = static_cast<int64_t>(reinterpret_cast<uintptr_t>(src));
  const auto d = static_cast<int64_t>(reinterpret_cast<uintptr_t>(dst));
  int64_t slo, shi, dlo, dhi;
  extent(s, srcStep, roi.width, roi.height, &slo, &shi);
  extent(d, dstStep, roi.width, roi.height, &dlo, &dhi);
  if (shi <= dlo || dhi <= slo) return ZPK_OK;
  // The extents meet: refuse only when the rows themselves share a byte.
  return rowsMeet(s, srcStep, d, dstStep, roi.width, roi.height) ? ZPK_ERR_OVERLAP : ZPK_OK;
}

ZPK_DISPATCHED(ZpkResult, zpkiCopyPlane_8u_C1,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))

ZPK_DISPATCHED(ZpkResult, zpkiCopyPlaneStoreMode_8u_C1,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                uint32_t storeMode),
               (src, srcStep, dst, dstStep, roi, storeMode))
