// Class 0 (SSE2): fills, the 16-bit copy and the byte kernels row by row in the variant's own
// loops; no streaming stores and no cache query.
#define ZPK_CLASS 0
#include "copy/CopyCommon.inc"
#include "fill/FillCommon.inc"

namespace {

// Bytes up to the 16-byte boundary, aligned 16-byte stores, bytes; all bytes singly when the row
// cannot hold the head and one block.
static void fillRow0(u8* d, size_t w, u8 v, __m128i p) {
  if (w >= 16) {
    const size_t head = (16 - (addr(d) & 15)) & 15;
    // With d 5 bytes past a boundary, head is 11. A row of 40 then gets 11 single bytes, one block
    // up to end = 27 and 13 single bytes; a row of 20 is below 27 and goes bytewise.
    if (w >= head + 16) {
      for (size_t i = 0; i < head; ++i) d[i] = v;
      const size_t end = w - ((w - head) & 15);
      for (size_t i = head; i < end; i += 16) st16a(d + i, p);
      for (size_t i = end; i < w; ++i) d[i] = v;
      return;
    }
  }
  for (size_t i = 0; i < w; ++i) d[i] = v;
}

// Rows shorter than 8 elements or at an odd address element by element; else elements to the
// 16-byte boundary, 16-byte stores of eight, the rest.
static void fillRow16_0(u8* d, size_t w, u16 v, __m128i p) {
  // From an odd address, steps of 2 bytes never reach a 16-byte boundary, so the aligned stores
  // could not be used.
  if (w < 8 || (addr(d) & 1)) {
    for (size_t i = 0; i < w; ++i) put16(d + 2 * i, v);
    return;
  }
  size_t i = 0;
  for (; i < w && (addr(d + 2 * i) & 15); ++i) put16(d + 2 * i, v);
  for (; i + 8 <= w; i += 8) st16a(d + 2 * i, p);
  for (; i < w; ++i) put16(d + 2 * i, v);
}

// w counts 16-bit elements. Blocks are used only when this row's source and destination are apart
// (touching ends count as apart), the row has at least 8 elements and d is even; otherwise
// elements are moved one at a time in ascending order.
static void copyRow16_0(const u8* s, u8* d, size_t w) {
  const size_t bytes = 2 * w;
  const bool apart = addr(s) + bytes <= addr(d) || addr(d) + bytes <= addr(s);
  if (w > 6 && apart && w >= 8 && !(addr(d) & 1)) {
    size_t i = 0;
    for (; i < bytes && (addr(d + i) & 15); i += 2) mv<2>(d + i, s + i);
    // The head loop has aligned the destination only, so the source is tested again at the same
    // offset to choose between aligned and unaligned loads.
    if (!(addr(s + i) & 15))
      for (; i + 16 <= bytes; i += 16) st16a(d + i, ld16a(s + i));
    else
      for (; i + 16 <= bytes; i += 16) st16a(d + i, ld16u(s + i));
    for (; i < bytes; i += 2) mv<2>(d + i, s + i);
    return;
  }
  for (size_t i = 0; i < bytes; i += 2) mv<2>(d + i, s + i);
}

// Copies downwards when the source lies below the destination, so overlapping bytes are read
// before they are overwritten. With d = s + 2 and n = 4, s[3] and s[2] are read before d[1] and
// d[0] replace them.
static void moveKernel(const u8* s, u8* d, int32_t n) {
  if (addr(s) < addr(d))
    for (int32_t i = n - 1; i >= 0; --i) d[i] = s[i];
  else
    for (int32_t i = 0; i < n; ++i) d[i] = s[i];
}

static void clearKernel(u8* d, int32_t n) { zpkZeroBytes_cpu0(d, n); }
static void copyKernel(const u8* s, u8* d, int32_t n) { zpkCopyBytes_cpu0(s, d, n); }

// Takes the row length in bytes and halves it for copyRow16_0; the last argument is ignored.
static void copy16Rows(const u8* s, int32_t ss, u8* d, int32_t ds, int32_t rowBytes, int32_t h, uint64_t) {
  for (int64_t r = 0; r < h; ++r) copyRow16_0(rowAt(s, r, ss), rowAt(d, r, ds), size_t(rowBytes) / 2);
}

}  // namespace

extern "C" void zpkZeroBytes_cpu0(uint8_t* dst, int32_t count) {
  if (count <= 0) return;
  u8* d = dst;
  size_t n = size_t(count);
  while (n && (addr(d) & 3)) *d++ = 0, --n;
  // words is a byte count, the largest multiple of 32 in n. For 100 bytes starting 4 past a
  // boundary it is 96, leaving n = 4: three 4-byte stores reach the boundary, five blocks and one
  // 4-byte store use up the rest, and four single bytes finish.
  size_t words = n & ~size_t{31};
  n -= words;
  const uint32_t zero = 0;
  while (words && (addr(d) & 15)) __builtin_memcpy(d, &zero, 4), d += 4, words -= 4;
  for (; words >= 16; d += 16, words -= 16) st16a(d, _mm_setzero_si128());
  for (; words; d += 4, words -= 4) __builtin_memcpy(d, &zero, 4);
  // Unaligned, because d is back to being only 4-byte aligned in general. n is below 32, so this
  // runs at most once.
  for (; n >= 16; d += 16, n -= 16) st16u(d, _mm_setzero_si128());
  while (n) *d++ = 0, --n;
}

// Works upwards through aligned destination blocks, so an overlapping destination above the source
// is not supported; moveKernel handles that case.
extern "C" void zpkCopyBytes_cpu0(const uint8_t* src, uint8_t* dst, int32_t count) {
  if (count <= 0) return;
  const size_t n = size_t(count);
  const size_t k = (16 - (addr(dst) & 15)) & 15;
  // Too short for the k head bytes and one full block.
  if (n < 16 || n < k + 16) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    return;
  }
  for (size_t i = 0; i < k; ++i) dst[i] = src[i];
  const size_t end = k + ((n - k) & ~size_t{15});
  if (!(addr(src + k) & 15))
    for (size_t i = k; i < end; i += 16) st16a(dst + i, ld16a(src + i));
  else
    for (size_t i = k; i < end; i += 16) st16a(dst + i, ld16u(src + i));
  for (size_t i = end; i < n; ++i) dst[i] = src[i];
}

// The step is not tested, so rows may run backwards or coincide.
extern "C" ZpkResult zpkiFill_8u_C1_cpu0(uint8_t value, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi) {
  if (!dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  const __m128i p = _mm_set1_epi8(static_cast<char>(value));
  for (int64_t r = 0; r < roi.height; ++r) fillRow0(rowAt(dst, r, dstStep), size_t(roi.width), value, p);
  return ZPK_OK;
}

extern "C" ZpkResult zpkiFillPlane_16u_C1_cpu0(uint32_t value, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi) {
  if (!dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // Only the low 16 bits are stored: 0x12345 fills with 0x2345. The width counts elements, not
  // bytes.
  const u16 v = static_cast<u16>(value);
  const __m128i p = _mm_set1_epi16(static_cast<short>(v));
  u8* d = reinterpret_cast<u8*>(dst);
  for (int64_t r = 0; r < roi.height; ++r) fillRow16_0(rowAt(d, r, dstStep), size_t(roi.width), v, p);
  return ZPK_OK;
}

#include "fill/Variants.inc"
