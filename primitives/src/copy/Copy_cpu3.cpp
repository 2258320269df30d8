// Class 3 (SSE4.2): 2D copy with the 4 KiB alias rule and the leaf-2 streaming test, byte copy,
// overlap-safe move, streaming-load store mode.
#define ZPK_CLASS 3
#include <tmmintrin.h>

#include "copy/CopyCommon.inc"
#include "copy/Move.inc"
#include "copy/Probe13.inc"
#include "copy/RowKernels.inc"

namespace {

// Five aligned 16-byte loads joined at the source's offset (4, 8 or 12) make each 64-byte block,
// while at least 80 bytes remain; the loads stay inside [s - off, s + 80).
template <int Off>
static size_t assembled(u8*& d, const u8*& s, size_t n) {
  const u8* a = s - Off;
  __m128i prev = ld16a(a);
  for (; n >= 80; d += 64, s += 64, a += 64, n -= 64) {
    const __m128i l1 = ld16a(a + 16), l2 = ld16a(a + 32), l3 = ld16a(a + 48), l4 = ld16a(a + 64);
    st16a(d, _mm_alignr_epi8(l1, prev, Off));
    st16a(d + 16, _mm_alignr_epi8(l2, l1, Off));
    st16a(d + 32, _mm_alignr_epi8(l3, l2, Off));
    st16a(d + 48, _mm_alignr_epi8(l4, l3, Off));
    prev = l4;
  }
  return n;
}

// Destination 16-byte aligned, source 4, 8 or 12 bytes off: one unaligned block first, then
// the joined loads, then unaligned blocks; returns what is left below 64.
static size_t shiftedForward(u8*& d, const u8*& s, size_t n) {
  st16a(d, ld16u(s));
  d += 16, s += 16, n -= 16;
  switch (addr(s) & 15) {
    case 4: n = assembled<4>(d, s, n); break;
    case 8: n = assembled<8>(d, s, n); break;
    default: n = assembled<12>(d, s, n); break;
  }
  return blocks64Forward(d, s, n);
}

static bool quarterOff(const u8* s) {
  const uintptr_t o = addr(s) & 15;
  return o == 4 || o == 8 || o == 12;
}

static void cachedRow3(const u8* s, u8* d, size_t n) {
  if (n < 64) return pieces3284Last(d, s, n);
  if (addr(d) & 15) {
    st16u(d, ld16u(s));
    const size_t k = 16 - (addr(d) & 15);
    d += k, s += k, n -= k;
  }
  if (!(addr(s) & 15)) {
    const int64_t m = int64_t(addr(s) & 4095) - int64_t(addr(d) & 4095);
    if (m >= 3936 || (m >= -160 && m <= -1)) {
      zpk::zpkRecordPath(ZPK_TAG("rows:backward"));
      const size_t rest = n & 63;
      piecesBackward(d + n, s + n, rest);
      blocks64Backward(d + n - rest, s + n - rest, n / 64);
      return;
    }
    zpk::zpkRecordPath(ZPK_TAG("rows:forward"));
    n = blocks64Forward(d, s, n);
  } else if (quarterOff(s) && n >= 96) {
    zpk::zpkRecordPath(ZPK_TAG("rows:shifted"));
    n = shiftedForward(d, s, n);
  } else {
    zpk::zpkRecordPath(ZPK_TAG("rows:unaligned"));
    n = blocks64Forward(d, s, n);
  }
  piecesForward(d, s, n);
}

// Bytes to a 16-byte boundary; 256 KiB chunks touched one byte per 64 then streamed; the rest
// touched from its end downwards, streamed, finished with single bytes. No fence here.
static void streamRow3(const u8* s, u8* d, size_t n) {
  constexpr size_t kChunk = 256 * 1024;
  volatile u8 sink = 0;
  while ((addr(d) & 15) && n) *d++ = *s++, --n;
  for (; n >= kChunk; d += kChunk, s += kChunk, n -= kChunk) {
    for (size_t i = 0; i < kChunk; i += 64) sink = s[i];
    for (size_t i = 0; i < kChunk; i += 16) st16s(d + i, ld16u(s + i));
  }
  for (size_t i = n; i >= 64; i -= 64) sink = s[i - 64];
  static_cast<void>(sink);
  const size_t whole = n & ~size_t{15};
  for (size_t i = 0; i < whole; i += 16) st16s(d + i, ld16u(s + i));
  for (size_t i = whole; i < n; ++i) d[i] = s[i];
}

}  // namespace

extern "C" void zpkCopyRows_cpu3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width,
                                 int32_t height) {
  const uint64_t total = uint64_t(width) * uint64_t(height);
  const bool merged = srcStep == width && dstStep == width;
  const uint64_t row = merged ? total : uint64_t(width);
  const int64_t rows = merged ? 1 : height;
  bool streaming = false;
  if (total >= 1048576) {
    const uint64_t size = zpkDescriptorCacheBytes(false);
    streaming = size != 0 && total >= size / 2;
  }
  if (streaming) {
    zpk::zpkRecordPath(ZPK_TAG("rows:stream"));
    for (int64_t r = 0; r < rows; ++r) streamRow3(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), row);
    _mm_sfence();
    return;
  }
  for (int64_t r = 0; r < rows; ++r) cachedRow3(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), row);
}

extern "C" void zpkCopyBytes_cpu3(const uint8_t* src, uint8_t* dst, int32_t count) {
  const u8* s = src;
  u8* d = dst;
  size_t n = static_cast<size_t>(count);
  if (n < 64) return pieces3284Last(d, s, n);
  bool mayStream = true;
  if (addr(d) & 15) {
    st16u(d, ld16u(s));
    const size_t k = 16 - (addr(d) & 15);
    d += k, s += k, n -= k;
    if (n < 64) return pieces3284Last(d, s, n);
    mayStream = (addr(s) & 15) != 0;  // an aligned source copies aligned whatever the size
  }
  if (mayStream && n >= 1048576) {
    const uint64_t size = zpkDescriptorCacheBytes(false);
    if (size != 0 && n >= size / 2) {
      zpk::zpkRecordPath(ZPK_TAG("bytes:stream"));
      streamRow3(s, d, n);
      _mm_sfence();
      return;
    }
  }
  if (!(addr(s) & 15)) {
    const int64_t dd = int64_t(addr(s) & 4095) - int64_t(addr(d) & 4095);
    if ((dd >= 1 && dd <= 160) || dd <= -3937) {
      zpk::zpkRecordPath(ZPK_TAG("bytes:forward"));
      n = blocks64Forward(d, s, n);
      return piecesForward(d, s, n);
    }
    zpk::zpkRecordPath(ZPK_TAG("bytes:backward"));
    piecesBackward(d + n, s + n, n & 63);
    blocks64Backward(d + (n & ~size_t{63}), s + (n & ~size_t{63}), n / 64);
    return;
  }
  zpk::zpkRecordPath(ZPK_TAG("bytes:unaligned"));
  if (quarterOff(s) && n >= 96) {
    n = shiftedForward(d, s, n);
  } else {
    n = blocks64Forward(d, s, n);
  }
  pieces3284Last(d, s, n);
}

extern "C" ZpkResult zpkiCopyPlane_8u_C1_cpu3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                             ZpkRoiSize roi) {
  const ZpkResult st = zpkCheckPlaneCopy(src, srcStep, dst, dstStep, roi);
  if (st != ZPK_OK) return st == kZpkNothingToCopy ? ZPK_OK : st;
  zpkCopyRows_cpu3(src, srcStep, dst, dstStep, roi.width, roi.height);
  return ZPK_OK;
}
