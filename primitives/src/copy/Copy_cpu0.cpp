// Class 0 (SSE2): plane copies row by row through the cache.
#define ZPK_CLASS 0
#include "copy/CopyCommon.inc"

namespace {

// A row whose source and destination do not overlap: bytes up to the destination's 16-byte
// boundary, 16-byte blocks, bytes. Any other row: byte pairs front to back and a last odd byte.
static void copyRow0(const u8* s, u8* d, size_t n) {
  const bool apart = addr(s) + n <= addr(d) || addr(d) + n <= addr(s);
  if (n > 6 && apart) {
    while ((addr(d) & 15) && n) *d++ = *s++, --n;
    for (; n >= 16; d += 16, s += 16, n -= 16) st16a(d, ld16u(s));
    while (n) *d++ = *s++, --n;
    return;
  }
  for (; n >= 2; d += 2, s += 2, n -= 2) {
    const u8 a = s[0], b = s[1];
    d[0] = a, d[1] = b;
  }
  if (n) *d = *s;
}

}  // namespace

extern "C" ZpkResult zpkiCopyPlane_8u_C1_cpu0(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                             ZpkRoiSize roi) {
  const ZpkResult st = zpkCheckPlaneCopy(src, srcStep, dst, dstStep, roi);
  if (st != ZPK_OK) return st == kZpkNothingToCopy ? ZPK_OK : st;
  for (int64_t r = 0; r < roi.height; ++r)
    copyRow0(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), static_cast<size_t>(roi.width));
  return ZPK_OK;
}

extern "C" ZpkResult zpkiCopyPlaneStoreMode_8u_C1_cpu0(const uint8_t* src, int32_t srcStep, uint8_t* dst,
                                                      int32_t dstStep, ZpkRoiSize roi, uint32_t) {
  // The store mode means nothing in class 0.
  return zpkiCopyPlane_8u_C1_cpu0(src, srcStep, dst, dstStep, roi);
}
