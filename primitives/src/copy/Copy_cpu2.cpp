// Class 2 (SSSE3): 2D copy with the leaf-2 streaming test, byte copy, overlap-safe move.
#define ZPK_CLASS 2
#include "copy/CopyCommon.inc"
#include "copy/Move.inc"
#include "copy/Probe13.inc"
#include "copy/RowKernels.inc"

namespace {

// Bytes until the destination is 64-byte aligned, 64-byte streaming blocks, bytes.
static void streamRow2(const u8* s, u8* d, size_t n) {
  while ((addr(d) & 63) && n) *d++ = *s++, --n;
  // What remains comes back as the new n, and the byte loop below finishes it.
  n = blocks64Stream(d, s, n);
  while (n) *d++ = *s++, --n;
}

// Pieces of 1, 2, 4, 8 to a 16-byte boundary, 128-byte blocks, then 64, 32, 16, 8, 4 and 1 to 3.
static void cachedRow2(const u8* s, u8* d, size_t n) {
  // The alignment pieces take at most 15 bytes, so n cannot run out within them. With d 5 past a
  // 16-byte boundary they are 1, 2 and 8, as bit 4 is already clear after the first two.
  if (n >= 16) {
    if (addr(d) & 1) *d++ = *s++, --n;
    if (addr(d) & 2) mv<2>(d, s), d += 2, s += 2, n -= 2;
    if (addr(d) & 4) mv<4>(d, s), d += 4, s += 4, n -= 4;
    if (addr(d) & 8) mv<8>(d, s), d += 8, s += 8, n -= 8;
    for (; n >= 128; d += 128, s += 128, n -= 128) {
      __m128i v[8];
      for (int i = 0; i < 8; ++i) v[i] = ld16u(s + 16 * i);
      for (int i = 0; i < 8; ++i) st16a(d + 16 * i, v[i]);
    }
    // Fewer than 128 bytes are left here, so bit 64 tells whether one more block fits; the mask in
    // the last call removes it from the count.
    if (n & 64) blocks64Forward(d, s, 64);
  }
  pieces3284Last(d, s, n & 63);
}

}  // namespace

extern "C" void zpkCopyRows_cpu2(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width,
                                 int32_t height) {
  const uint64_t total = uint64_t(width) * uint64_t(height);
  // With no gaps between rows the plane is handled as one long row, so alignment and tail work
  // happen once and narrow planes can still reach the streaming path.
  const bool merged = srcStep == width && dstStep == width;
  const uint64_t row = merged ? total : uint64_t(width);
  const int64_t rows = merged ? 1 : height;
  bool streaming = false;
  // Rows below 64 bytes could not fill one streaming block. The cache size is looked up only above
  // 131072 bytes in total, so a 300 x 300 plane (90000) stays cached without asking. With 4 MiB
  // reported, streaming begins just above 2 MiB.
  if (row >= 64 && total > 131072) {
    const uint64_t size = zpkDescriptorCacheBytes(false);
    streaming = size != 0 && total > size / 2;
  }
  zpk::zpkRecordPath(streaming ? ZPK_TAG("rows:stream") : ZPK_TAG("rows:cached"));
  for (int64_t r = 0; r < rows; ++r) {
    if (streaming)
      streamRow2(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), row);
    else
      cachedRow2(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), row);
  }
  // One fence after the last row orders the streaming stores of all the rows.
  if (streaming) _mm_sfence();
}

namespace {
// n below 16: an 8-byte piece, a 4-byte piece, then the last 0 to 3 bytes from the end.
static void small2(u8* d, const u8* s, size_t n) {
  size_t i = 0;
  if (n >= 8) mv<8>(d, s), i = 8;
  if (n - i >= 4) mv<4>(d + i, s + i), i += 4;
  // For n = 15 the pieces above cover bytes 0 to 11, and this writes 14, 13 and 12.
  for (size_t k = n; k > i; --k) d[k - 1] = s[k - 1];
}

// r below 128: 64, 32, 16 as its bits say (source read in 8-byte halves), then small2.
static void rest2(u8* d, const u8* s, size_t r) {
  // The destination must be 16-byte aligned for these stores. For r = 90 the pieces are 64 and 16,
  // and small2 gets the last 10 bytes.
  for (size_t piece = 64; piece >= 16; piece /= 2) {
    if (!(r & piece)) continue;
    for (size_t i = 0; i < piece; i += 16)
      st16a(d + i, _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i)),
                                      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i + 8))));
    d += piece, s += piece;
  }
  small2(d, s, r & 15);
}
}  // namespace

extern "C" void zpkCopyBytes_cpu2(const uint8_t* src, uint8_t* dst, uint32_t count) {
  const u8* s = src;
  u8* d = dst;
  size_t n = count;
  // Leaves at least 16 bytes for the alignment steps below, which use up to 15.
  if (n < 16) return small2(d, s, n);
  if (addr(d) & 1) *d++ = *s++, --n;
  if (addr(d) & 2) mv<2>(d, s), d += 2, s += 2, n -= 2;
  if (addr(d) & 4) mv<4>(d, s), d += 4, s += 4, n -= 4;
  if (addr(d) & 8) mv<8>(d, s), d += 8, s += 8, n -= 8;
  if (n > 131072) {
    const uint64_t size = zpkDescriptorCacheBytes(false);
    if (size != 0 && n > size / 2) {
      zpk::zpkRecordPath(ZPK_TAG("bytes:stream"));
      // Needs the 16-byte alignment reached above; fewer than 16 bytes are left for small2.
      for (; n >= 16; d += 16, s += 16, n -= 16)
        st16s(d, _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)),
                                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 8))));
      _mm_sfence();
      return small2(d, s, n);
    }
  }
  zpk::zpkRecordPath(ZPK_TAG("bytes:cached"));
  // Decided once, since each round advances s by 128 and cannot change its alignment.
  const bool srcAligned = !(addr(s) & 15);
  for (; n >= 128; d += 128, s += 128, n -= 128) {
    __m128i v[8];
    for (int i = 0; i < 8; ++i)
      v[i] = srcAligned ? ld16a(s + 16 * i)
                        : _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 16 * i)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 16 * i + 8)));
    for (int i = 0; i < 8; ++i) st16a(d + 16 * i, v[i]);
  }
  rest2(d, s, n);
}

extern "C" ZpkResult zpkiCopyPlane_8u_C1_cpu2(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                             ZpkRoiSize roi) {
  const ZpkResult st = zpkCheckPlaneCopy(src, srcStep, dst, dstStep, roi);
  // The internal code for identical regions must not reach the caller, who gets ZPK_OK.
  if (st != ZPK_OK) return st == kZpkNothingToCopy ? ZPK_OK : st;
  zpkCopyRows_cpu2(src, srcStep, dst, dstStep, roi.width, roi.height);
  return ZPK_OK;
}
