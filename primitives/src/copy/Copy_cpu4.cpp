// Class 4 (AVX): cached 2D rows, the streaming chooser, vector and string byte copies, move.
#define ZPK_CLASS 4
#include "copy/CopyCommon.inc"
#include "copy/Bytes47.inc"
#include "copy/Move.inc"
#include "copy/RowKernels.inc"

namespace {

// Rows of 128 bytes or more: an unaligned 16-byte head, 64-byte blocks, a 32-byte piece when 32
// remain, and one 32-byte piece ending at the row's last byte for any rest. Shorter rows: pieces
// of 64, 32, 16, 8, 4, 2, 1.
static void cachedRow4(const u8* s, u8* d, size_t n) {
  if (n < 128) {
    if (n & 64) {
      const __m256i a = ld32u(s), b = ld32u(s + 32);
      st32u(d, a), st32u(d + 32, b);
      d += 64, s += 64;
    }
    return piecesForward(d, s, n & 63);
  }
  u8* const end = d + n;
  const u8* const sEnd = s + n;
  if (addr(d) & 15) {
    st16u(d, ld16u(s));
    const size_t k = 16 - (addr(d) & 15);
    d += k, s += k, n -= k;
  }
  n = blocks64Forward(d, s, n);
  if (n >= 32) st32u(d, ld32u(s)), d += 32, s += 32, n -= 32;
  if (n) st32u(end - 32, ld32u(sEnd - 32));
}

// The first 64 bytes cached when the destination is not 64-byte aligned, then from its next
// 64-byte boundary: 64-byte blocks, a 32- and a 16-byte piece streamed, the last 8, 4, 2, 1 cached.
static void streamBlock4(const u8* s, u8* d, size_t n) {
  if (addr(d) & 63) {
    const __m256i a = ld32u(s), b = ld32u(s + 32);
    st32u(d, a), st32u(d + 32, b);
    const size_t k = 64 - (addr(d) & 63);
    d += k, s += k, n -= k;
  }
  for (; n >= 64; d += 64, s += 64, n -= 64) {
    const __m256i a = ld32u(s), b = ld32u(s + 32);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
  }
  if (n & 32) _mm256_stream_si256(reinterpret_cast<__m256i*>(d), ld32u(s)), d += 32, s += 32;
  if (n & 16) st16s(d, ld16u(s)), d += 16, s += 16;
  if (n & 8) mv<8>(d, s), d += 8, s += 8;
  if (n & 4) mv<4>(d, s), d += 4, s += 4;
  if (n & 2) mv<2>(d, s), d += 2, s += 2;
  if (n & 1) *d = *s;
}

}  // namespace

extern "C" void zpkCopyRows_cpu4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width,
                                 int32_t height) {
  zpk::zpkRecordPath(ZPK_TAG("rows:cached"));
  if (srcStep == width && dstStep == width) return cachedRow4(src, dst, uint64_t(width) * uint64_t(height));
  for (int64_t r = 0; r < height; ++r) cachedRow4(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), size_t(width));
}

extern "C" void zpkCopyRowsAuto_cpu4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                     int32_t width, int32_t height) {
  const uint64_t total = uint64_t(width) * uint64_t(height);
  int32_t cache = 0;
  if (2 * total <= 4194304 || zpkQueryBiggestCacheBytes(&cache) != ZPK_OK || uint64_t(cache) >= 2 * total ||
      width < 128)
    return zpkCopyRows_cpu4(src, srcStep, dst, dstStep, width, height);
  zpk::zpkRecordPath(ZPK_TAG("rows:stream"));
  if ((srcStep == width && dstStep == width) || height == 1) {
    streamBlock4(src, dst, total);
  } else {
    for (int64_t r = 0; r < height; ++r) streamBlock4(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), size_t(width));
  }
  _mm_sfence();
}

extern "C" ZpkResult zpkiCopyPlane_8u_C1_cpu4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                             ZpkRoiSize roi) {
  const ZpkResult st = zpkCheckPlaneCopy(src, srcStep, dst, dstStep, roi);
  if (st != ZPK_OK) return st == kZpkNothingToCopy ? ZPK_OK : st;
  if (roi.width < 1024)
    zpkCopyRows_cpu4(src, srcStep, dst, dstStep, roi.width, roi.height);
  else
    zpkCopyRowsAuto_cpu4(src, srcStep, dst, dstStep, roi.width, roi.height);
  return ZPK_OK;
}
