// Class 1 (SSE3): the row copy drives the plane copy; the byte copy and overlap-safe move.
#define ZPK_CLASS 1
#include "copy/CopyCommon.inc"
#include "copy/Probe13.inc"
#include "copy/RowKernels.inc"

namespace {

// n below 64: below 8 bytes from the last to the first; otherwise the last 8, 8-byte words
// downward from the destination's last 8-byte boundary, and the first 8 when any are left.
static void small1(u8* d, const u8* s, size_t n) {
  if (n < 8) {
    while (n) --n, d[n] = s[n];
    return;
  }
  mv<8>(d + n - 8, s + n - 8);
  // An offset from d, not an address. With d 4 bytes past an 8-byte boundary and n = 20, end is
  // 20: the loop writes bytes 12 to 19 and 4 to 11 and leaves end at 4, and the final move writes
  // 0 to 7, repeating 4 to 7.
  size_t end = ((addr(d) + n) & ~uintptr_t{7}) - addr(d);
  while (end >= 8) {
    end -= 8;
    mv<8>(d + end, s + end);
  }
  if (end) mv<8>(d, s);
}

// Both pointers must be 16-byte aligned, because the loads are aligned ones as well as the stores.
static void aligned1(u8* d, const u8* s, size_t n) {
  for (; n >= 64; d += 64, s += 64, n -= 64) {
    const __m128i a = ld16a(s), b = ld16a(s + 16), c = ld16a(s + 32), e = ld16a(s + 48);
    st16a(d, a), st16a(d + 16, b), st16a(d + 32, c), st16a(d + 48, e);
  }
  for (; n >= 16; d += 16, s += 16, n -= 16) st16a(d, ld16a(s));
  small1(d, s, n);
}

static void unaligned1(u8* d, const u8* s, size_t n) {
  n = blocks64Forward(d, s, n);
  small1(d, s, n);
}

// Chunks of 256 KiB: one byte of every 128 read first, then streamed in 16-byte blocks.
static void stream1(u8* d, const u8* s, size_t n) {
  constexpr size_t kChunk = 256 * 1024;
  // Volatile, so the compiler cannot drop reads whose values are never used.
  volatile u8 sink = 0;
  for (; n >= kChunk; d += kChunk, s += kChunk, n -= kChunk) {
    for (size_t i = 0; i < kChunk; i += 128) sink = s[i];
    for (size_t i = 0; i < kChunk; i += 16) st16s(d + i, ld16u(s + i));
  }
  // The tail is touched from its end downward: n = 300 reads offsets 172 and 44.
  for (size_t i = n; i >= 128; i -= 128) sink = s[i - 128];
  const size_t whole = n & ~size_t{15};
  for (size_t i = 0; i < whole; i += 16) st16s(d + i, ld16u(s + i));
  static_cast<void>(sink);
  // Streaming stores are weakly ordered; the fence puts them ahead of any store that follows.
  _mm_sfence();
  small1(d + whole, s + whole, n - whole);
}

}  // namespace

extern "C" void zpkCopyBytes_cpu1(const uint8_t* src, uint8_t* dst, uint32_t count) {
  const u8* s = src;
  u8* d = dst;
  size_t n = count;
  if (n < 64) return small1(d, s, n);
  if (addr(d) & 15) {
    st16u(d, ld16u(s));
    // With d 5 past a boundary, k is 11: the 16 bytes just stored cover the gap, and 11 to 15 are
    // written again later.
    const size_t k = 16 - (addr(d) & 15);
    d += k, s += k, n -= k;
    // Alignment can take up to 15 bytes, so a count of 64 may now be as low as 49.
    if (n < 64) return small1(d, s, n);
    if (!(addr(s) & 15)) return aligned1(d, s, n);
  }
  if (n >= 512 * 1024) {
    const uint64_t size = zpkDescriptorCacheBytes(true);
    // A size of 0 selects the cached path. With 2 MiB reported, streaming starts at 1 MiB.
    if (size != 0 && n >= size / 2) {
      zpk::zpkRecordPath(ZPK_TAG("bytes:stream"));
      return stream1(d, s, n);
    }
  }
  zpk::zpkRecordPath(ZPK_TAG("bytes:cached"));
  if (addr(s) & 15) return unaligned1(d, s, n);
  aligned1(d, s, n);
}

extern "C" void zpkMoveBytes_cpu1(const uint8_t* src, uint8_t* dst, uint32_t count) {
  const u8* s = src;
  u8* d = dst;
  size_t n = count;
  if (s == d) return;
  // The direction protects overlapping runs: with the source above the destination, going upward
  // reads each source byte before a store reaches it. The other case works down from the ends for
  // the same reason.
  if (s > d) {
    if (n >= 64) {
      // Bytes up to the destination's next boundary; d 3 past one gives 13, moved as 8, 4 and 1.
      const size_t miss = (16 - (addr(d) & 15)) & 15;
      size_t m = miss;
      if (m >= 8) mv<8>(d, s), d += 8, s += 8, n -= 8, m -= 8;
      if (m >= 4) mv<4>(d, s), d += 4, s += 4, n -= 4, m -= 4;
      while (m--) *d++ = *s++, --n;
      for (; n >= 32; d += 32, s += 32, n -= 32) {
        const __m128i a = ld16u(s), b = ld16u(s + 16);
        st16a(d, a), st16a(d + 16, b);
      }
    }
    // The bits of n choose the pieces, and n is not reduced here: 45 goes as 32, 8, 4 and 1. After
    // the block loop above, bit 32 is always clear.
    if (n & 32) mv<32>(d, s), d += 32, s += 32;
    if (n & 16) mv<16>(d, s), d += 16, s += 16;
    if (n & 8) mv<8>(d, s), d += 8, s += 8;
    if (n & 4) mv<4>(d, s), d += 4, s += 4;
    for (size_t k = 0; k < (n & 3); ++k) d[k] = s[k];
    return;
  }
  u8* de = d + n;
  const u8* se = s + n;
  if (n >= 64) {
    // Here the end of the destination is aligned, since the blocks are stored downward from it.
    size_t m = addr(de) & 15;
    if (m >= 8) de -= 8, se -= 8, mv<8>(de, se), n -= 8, m -= 8;
    if (m >= 4) de -= 4, se -= 4, mv<4>(de, se), n -= 4, m -= 4;
    while (m--) *--de = *--se, --n;
    for (; n >= 32; n -= 32) {
      de -= 32, se -= 32;
      const __m128i a = ld16u(se), b = ld16u(se + 16);
      st16a(de + 16, b), st16a(de, a);
    }
  }
  if (n & 32) de -= 32, se -= 32, mv<32>(de, se);
  if (n & 16) de -= 16, se -= 16, mv<16>(de, se);
  if (n & 8) de -= 8, se -= 8, mv<8>(de, se);
  if (n & 4) de -= 4, se -= 4, mv<4>(de, se);
  for (size_t k = 0; k < (n & 3); ++k) *--de = *--se;
}

extern "C" ZpkResult zpkiCopyPlane_8u_C1_cpu1(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                             ZpkRoiSize roi) {
  const ZpkResult st = zpkCheckPlaneCopy(src, srcStep, dst, dstStep, roi);
  if (st != ZPK_OK) return st == kZpkNothingToCopy ? ZPK_OK : st;
  const int64_t total = int64_t{roi.width} * roi.height;
  // A 1024 x 1024 plane is exactly at the limit and stays cached.
  const uint32_t streaming = total > 1048576 ? 1 : 0;
  zpk::zpkRecordPath(streaming ? ZPK_TAG("plane:stream") : ZPK_TAG("plane:cached"));
  // Rows without gaps form one run. The limits keep the product at or below 32767 * 32767 =
  // 1073676289, which fits the 32-bit count.
  if (srcStep == roi.width && dstStep == roi.width && roi.width < 32768 && roi.height < 32768) {
    zpk::zpkRecordPath(ZPK_TAG("plane:merged"));
    zpkCopyRow_cpu1(src, dst, static_cast<uint32_t>(total), streaming);
    return ZPK_OK;
  }
  for (int64_t r = 0; r < roi.height; ++r)
    zpkCopyRow_cpu1(rowAt(src, r, srcStep), rowAt(dst, r, dstStep), static_cast<uint32_t>(roi.width), streaming);
  return ZPK_OK;
}
