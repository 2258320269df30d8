// AVX2 kernels. This file alone is built with -mavx2; it shares nothing with the other classes but
// plain calls into the SSSE3 and scalar kernels for the pieces that do not fill a vector. Each
// kernel gives exactly the values of the formula its conversion prescribes: the SSSE3 formula for
// YUY2 and RAW10 colour (the runs of 16 and the scalar tail included), the scalar formula for the
// rest. Keep templates and inline library code out of here: an inline function compiled with these
// flags could be the copy the linker keeps for every caller.
#include <immintrin.h>

#include <new>
#include <type_traits>

#include "image/ConvertKernels.h"

namespace hx::image::avx2 {
namespace {

using std::ptrdiff_t;

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// Two 16-byte loads as the low and the high lane.
inline __m256i load2(const void* lo, const void* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(lo)), load128(hi), 1);
}
// The same 16 shuffle bytes in both lanes.
inline __m256i lanes(signed char b0, signed char b1, signed char b2, signed char b3, signed char b4, signed char b5,
                     signed char b6, signed char b7, signed char b8, signed char b9, signed char b10,
                     signed char b11, signed char b12, signed char b13, signed char b14, signed char b15) {
  return _mm256_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b0, b1, b2, b3, b4,
                          b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}
constexpr signed char Z = -128;  // shuffle lane that reads as zero

// 32 pixels given as R, G, B byte vectors in pixel order, written as 128 bytes B G R 255 ...
// 32 pixels as R, G, B byte vectors, written as 128 bytes B G R 255 ... . In pixel order, or
// (`packed`) in the order of a 16-bit pack of pixel-ordered halves: lanes 0-7, 16-23 | 8-15, 24-31.
inline void storeBGRA(uint8_t* dst, __m256i r, __m256i g, __m256i b, bool packed = false) {
  const __m256i a = _mm256_set1_epi8(-1);
  const __m256i bgLo = _mm256_unpacklo_epi8(b, g), bgHi = _mm256_unpackhi_epi8(b, g);
  const __m256i raLo = _mm256_unpacklo_epi8(r, a), raHi = _mm256_unpackhi_epi8(r, a);
  const __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo);  // pixels 0-3 | 16-19 (packed: 0-3 | 8-11)
  const __m256i p1 = _mm256_unpackhi_epi16(bgLo, raLo);  // 4-7 | 20-23 (4-7 | 12-15)
  const __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi);  // 8-11 | 24-27 (16-19 | 24-27)
  const __m256i p3 = _mm256_unpackhi_epi16(bgHi, raHi);  // 12-15 | 28-31 (20-23 | 28-31)
  store(dst, _mm256_permute2x128_si256(p0, p1, 0x20));
  store(dst + 32, packed ? _mm256_permute2x128_si256(p0, p1, 0x31) : _mm256_permute2x128_si256(p2, p3, 0x20));
  store(dst + 64, packed ? _mm256_permute2x128_si256(p2, p3, 0x20) : _mm256_permute2x128_si256(p0, p1, 0x31));
  store(dst + 96, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// 32 pixels given as R, G, B byte vectors in pixel order, written as 96 bytes R G B R G B ...
struct RgbInterleave {
  __m256i m[3][3];  // [16-byte piece of a lane's 48 bytes][channel]
  RgbInterleave() {
    alignas(32) signed char t[3][3][32];
    for (int o = 0; o < 3; ++o)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 32; ++i) {
          const int k = 16 * o + (i & 15);
          t[o][c][i] = (k % 3 == c) ? static_cast<signed char>(k / 3) : Z;
        }
    for (int o = 0; o < 3; ++o)
      for (int c = 0; c < 3; ++c) m[o][c] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t[o][c]));
  }
  void store(uint8_t* dst, __m256i r, __m256i g, __m256i b) const {
    __m256i v[3];
    for (int o = 0; o < 3; ++o) {
      v[o] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(r, m[o][0]), _mm256_shuffle_epi8(g, m[o][1])),
                             _mm256_shuffle_epi8(b, m[o][2]));
    }
    // Lane 0 holds the 48 bytes of pixels 0-15, lane 1 those of pixels 16-31.
    avx2::store(dst, _mm256_permute2x128_si256(v[0], v[1], 0x20));
    avx2::store(dst + 32, _mm256_permute2x128_si256(v[2], v[0], 0x30));
    avx2::store(dst + 64, _mm256_permute2x128_si256(v[1], v[2], 0x31));
  }
};

// Bytes of 16-bit lanes: low bytes (a, b order) after packing, back in source order.
inline __m256i packLow16(__m256i a, __m256i b) {
  const __m256i low8 = _mm256_set1_epi16(0x00FF);
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_and_si256(a, low8), _mm256_and_si256(b, low8)), 0xD8);
}
inline __m256i packHigh16(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8)), 0xD8);
}

// ---- Interleaved left/right splits: whole vectors per row, the rest of each row by the scalar code.

void rl8To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint8_t* dst0,
            uint8_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 32 <= width; i += 32) {
      const __m256i a = load(s + 2 * i), b = load(s + 2 * i + 32);
      store(d0 + i, packLow16(a, b));
      store(d1 + i, packHigh16(a, b));
    }
    if (i < width) scalar::kKernels.rl8To8(s + 2 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

void rl16To16(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint16_t* dst0,
              uint16_t* dst1) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint16_t* d0 = dst0 + r * width;
    uint16_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 16 <= width; i += 16) {
      // Lanes hold pairs 0-3 | 8-11 (a) and 4-7 | 12-15 (b): the in-lane pack is in pixel order.
      const __m256i a = load2(s + 4 * i, s + 4 * i + 32), b = load2(s + 4 * i + 16, s + 4 * i + 48);
      store(d0 + i, _mm256_packus_epi32(_mm256_and_si256(a, low16), _mm256_and_si256(b, low16)));
      store(d1 + i, _mm256_packus_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16)));
    }
    if (i < width) scalar::kKernels.rl16To16(s + 4 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

// Sixteen 12-bit pairs from 48 bytes at p, as 16-bit lanes in pair order: s0 (sample 0) and s1
// (sample 1). Each lane decodes eight pairs (24 bytes) as the SSSE3 code does.
struct Rl12Masks {
  __m256i s0Lo = lanes(0, 1, 3, 4, 6, 7, 9, 10, Z, Z, Z, Z, Z, Z, Z, Z);
  __m256i s0Hi = lanes(Z, Z, Z, Z, Z, Z, Z, Z, 4, 5, 7, 8, 10, 11, 13, 14);
  __m256i s1Lo = lanes(1, 2, 4, 5, 7, 8, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z);
  __m256i s1Hi = lanes(Z, Z, Z, Z, Z, Z, Z, Z, 5, 6, 8, 9, 11, 12, 14, 15);
  __m256i low12 = _mm256_set1_epi16(0x0FFF);
  // s0 with the low nibble of sample 1 above it, s1 still 4 bits up (with sample 0's top nibble
  // below it).
  void gather(const uint8_t* p, __m256i& s0, __m256i& s1) const { gather(p, p + 24, s0, s1); }
  // The same with the low lane's eight pairs at p and the high lane's at q.
  void gather(const uint8_t* p, const uint8_t* q, __m256i& s0, __m256i& s1) const {
    const __m256i lo = load2(p, q), hi = load2(p + 8, q + 8);
    s0 = _mm256_or_si256(_mm256_shuffle_epi8(lo, s0Lo), _mm256_shuffle_epi8(hi, s0Hi));
    s1 = _mm256_or_si256(_mm256_shuffle_epi8(lo, s1Lo), _mm256_shuffle_epi8(hi, s1Hi));
  }
  void unpack(const uint8_t* p, __m256i& s0, __m256i& s1) const {
    gather(p, s0, s1);
    s0 = _mm256_and_si256(s0, low12);
    s1 = _mm256_srli_epi16(s1, 4);
  }
};

void rl12To16(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint16_t* dst0,
              uint16_t* dst1) {
  const Rl12Masks m;
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint16_t* d0 = dst0 + r * width;
    uint16_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 16 <= width; i += 16) {
      __m256i s0, s1;
      m.unpack(s + 3 * i, s0, s1);
      store(d0 + i, s1);
      store(d1 + i, s0);
    }
    if (i < width) scalar::kKernels.rl12To16(s + 3 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

void rl12To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  const Rl12Masks m;
  // Sample 1 is shifted once, by its 4 bits of offset and the shift together.
  const __m128i count = _mm_cvtsi32_si128(shift), count1 = _mm_cvtsi32_si128(shift + 4);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 32 <= width; i += 32) {
      // Lanes hold pairs 0-7 | 16-23 (a) and 8-15 | 24-31 (b), so the in-lane pack leaves the
      // bytes in pixel order with no lane-crossing permute.
      __m256i a0, a1, b0, b1;
      m.gather(s + 3 * i, s + 3 * i + 48, a0, a1);
      m.gather(s + 3 * i + 24, s + 3 * i + 72, b0, b1);
      // Keep the low 8 bits of the shifted samples, as the scalar code does.
      const __m256i low8 = _mm256_set1_epi16(0x00FF);
      store(d0 + i, _mm256_packus_epi16(_mm256_and_si256(_mm256_srl_epi16(a1, count1), low8),
                                        _mm256_and_si256(_mm256_srl_epi16(b1, count1), low8)));
      const __m256i c0 = _mm256_srl_epi16(_mm256_and_si256(a0, m.low12), count);
      const __m256i c1 = _mm256_srl_epi16(_mm256_and_si256(b0, m.low12), count);
      store(d1 + i, _mm256_packus_epi16(_mm256_and_si256(c0, low8), _mm256_and_si256(c1, low8)));
    }
    if (i < width) scalar::kKernels.rl12To8(s + 3 * i, width - i, 1, srcStride, shift, d0 + i, d1 + i);
  }
}

void rl16To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  // Both samples of a pair shift at once as 16-bit lanes. A first pack keeps each sample's low
  // byte (sample 0, sample 1 alternating); a second splits the two by the 16-bit lanes' bytes.
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m256i low8 = _mm256_set1_epi16(0x00FF);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 32 <= width; i += 32) {
      // Lanes hold pairs 0-3 | 16-19, 4-7 | 20-23, 8-11 | 24-27, 12-15 | 28-31: both in-lane packs
      // leave the bytes in pixel order with no lane-crossing permute.
      const uint8_t* p = s + 4 * i;
      const __m256i a = _mm256_and_si256(_mm256_srl_epi16(load2(p, p + 64), count), low8);
      const __m256i b = _mm256_and_si256(_mm256_srl_epi16(load2(p + 16, p + 80), count), low8);
      const __m256i c = _mm256_and_si256(_mm256_srl_epi16(load2(p + 32, p + 96), count), low8);
      const __m256i d = _mm256_and_si256(_mm256_srl_epi16(load2(p + 48, p + 112), count), low8);
      const __m256i u0 = _mm256_packus_epi16(a, b), u1 = _mm256_packus_epi16(c, d);
      store(d0 + i, _mm256_packus_epi16(_mm256_srli_epi16(u0, 8), _mm256_srli_epi16(u1, 8)));
      store(d1 + i, _mm256_packus_epi16(_mm256_and_si256(u0, low8), _mm256_and_si256(u1, low8)));
    }
    if (i < width) scalar::kKernels.rl16To8(s + 4 * i, width - i, 1, srcStride, shift, d0 + i, d1 + i);
  }
}

// ---- YUY2 and NV12 luminance

void yuy2ToLuminance8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  ptrdiff_t i = 0;
  for (; i + 32 <= pixels; i += 32) store(dst + i, packLow16(load(src + 2 * i), load(src + 2 * i + 32)));
  if (i < pixels) scalar::kKernels.yuy2ToLuminance8(src + 2 * i, pixels - i, dst + i);
}

void yuy2ToLuminance16(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m256i low8 = _mm256_set1_epi16(0x00FF);
  ptrdiff_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    store(dst + i, _mm256_sll_epi16(_mm256_and_si256(load(src + 2 * i), low8), count));
    store(dst + i + 16, _mm256_sll_epi16(_mm256_and_si256(load(src + 2 * i + 32), low8), count));
  }
  if (i < pixels) scalar::kKernels.yuy2ToLuminance16(src + 2 * i, pixels - i, shift, dst + i);
}

void nv12ToLuminance16(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  const __m128i count = _mm_cvtsi32_si128(shift);
  ptrdiff_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    store(dst + i, _mm256_sll_epi16(_mm256_cvtepu8_epi16(load128(src + i)), count));
    store(dst + i + 16, _mm256_sll_epi16(_mm256_cvtepu8_epi16(load128(src + i + 16)), count));
  }
  if (i < pixels) scalar::kKernels.nv12ToLuminance16(src + i, pixels - i, shift, dst + i);
}

// ---- YUY2 to colour: the SSSE3 formula, 32 pixels per step; a last run of 16 and the scalar tail
// go to the SSSE3 kernel.

struct Yuy2Colour {
  __m256i y16 = _mm256_set1_epi16(16), c128 = _mm256_set1_epi16(128), ky = _mm256_set1_epi16(4768),
          kvr = _mm256_set1_epi16(6544), kug = _mm256_set1_epi16(1600), kvg = _mm256_set1_epi16(3328),
          kub = _mm256_set1_epi16(8256), yMask = _mm256_set1_epi16(0x00FF);
  // U of a lane's four pairs in its low half, V in its high half, as 16-bit lanes.
  __m256i chroma = lanes(1, Z, 5, Z, 9, Z, 13, Z, 3, Z, 7, Z, 11, Z, 15, Z);
  // 32 pixels (64 source bytes) as saturated 8-bit R, G, B, in the packed order of storeBGRA.
  void run(const uint8_t* s, __m256i& r, __m256i& g, __m256i& b) const {
    const __m256i v0 = load(s), v1 = load(s + 32);
    const __m256i yt0 =
        _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(_mm256_and_si256(v0, yMask), y16), 4), ky);
    const __m256i yt1 =
        _mm256_mulhi_epi16(_mm256_slli_epi16(_mm256_sub_epi16(_mm256_and_si256(v1, yMask), y16), 4), ky);
    const __m256i c0 = _mm256_shuffle_epi8(v0, chroma), c1 = _mm256_shuffle_epi8(v1, chroma);
    const __m256i u = _mm256_slli_epi16(_mm256_sub_epi16(_mm256_unpacklo_epi64(c0, c1), c128), 4);
    const __m256i w = _mm256_slli_epi16(_mm256_sub_epi16(_mm256_unpackhi_epi64(c0, c1), c128), 4);
    const __m256i rc = _mm256_mulhi_epi16(w, kvr);
    const __m256i gc = _mm256_add_epi16(_mm256_mulhi_epi16(u, kug), _mm256_mulhi_epi16(w, kvg));
    const __m256i bc = _mm256_mulhi_epi16(u, kub);
    // Lanes come out as pixels 0-7, 16-23 | 8-15, 24-31.
    r = _mm256_packus_epi16(_mm256_add_epi16(yt0, _mm256_unpacklo_epi16(rc, rc)),
                            _mm256_add_epi16(yt1, _mm256_unpackhi_epi16(rc, rc)));
    g = _mm256_packus_epi16(_mm256_sub_epi16(yt0, _mm256_unpacklo_epi16(gc, gc)),
                            _mm256_sub_epi16(yt1, _mm256_unpackhi_epi16(gc, gc)));
    b = _mm256_packus_epi16(_mm256_add_epi16(yt0, _mm256_unpacklo_epi16(bc, bc)),
                            _mm256_add_epi16(yt1, _mm256_unpackhi_epi16(bc, bc)));
  }
};

void yuy2ToRGB8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  const Yuy2Colour k;
  const RgbInterleave out;
  ptrdiff_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    __m256i r, g, b;
    k.run(src + 2 * i, r, g, b);
    out.store(dst + 3 * i, _mm256_permute4x64_epi64(r, 0xD8), _mm256_permute4x64_epi64(g, 0xD8),
              _mm256_permute4x64_epi64(b, 0xD8));
  }
  if (i < pixels) ssse3::kKernels.yuy2ToRGB8(src + 2 * i, pixels - i, dst + 3 * i);
}

void yuy2ToBGRA8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  const Yuy2Colour k;
  ptrdiff_t i = 0;
  for (; i + 32 <= pixels; i += 32) {
    __m256i r, g, b;
    k.run(src + 2 * i, r, g, b);
    storeBGRA(dst + 4 * i, r, g, b, true);
  }
  if (i < pixels) ssse3::kKernels.yuy2ToBGRA8(src + 2 * i, pixels - i, dst + 4 * i);
}

// ---- RAW10 luminance: the scalar formula in 16-bit lanes. Sums of unshifted 10-bit samples stay
// below 16 x 1023, and the scalar code's (sum << shift) >> 4 (or >> 3) is then the sum shifted
// once, by shift - 4 (or - 3), kept to its low 16 bits.

// 16 pixels (20 bytes) as their 10-bit values in 16-bit lanes, lane 0 pixels 0-7, lane 1 8-15.
// Lane 0 reads bytes 0-15 (groups 0-1 at 0-9), lane 1 bytes 4-19 (groups 2-3 at 6-15), so no
// read passes the 20 bytes.
struct Raw10Unpack {
  // Each lane holds a pixel's high byte below the byte of its group's low bits.
  __m256i pair = _mm256_setr_epi8(0, 4, 1, 4, 2, 4, 3, 4, 5, 9, 6, 9, 7, 9, 8, 9, 6, 10, 7, 10, 8, 10, 9, 10, 11, 15,
                                  12, 15, 13, 15, 14, 15);
  // Times 4^j moves the pixel's two low bits to bits 15-14 and drops the rest of that byte; the
  // high byte, times 4^j, stays below bit 14.
  __m256i scale = _mm256_setr_epi16(1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64, 1, 4, 16, 64);
  __m256i four = _mm256_set1_epi16(4);  // bytes 4, 0: the high byte times 4, the low bits' byte times 0
  __m256i values(const uint8_t* p) const {
    const __m256i v = _mm256_shuffle_epi8(load2(p, p + 4), pair);
    return _mm256_add_epi16(_mm256_maddubs_epi16(v, four), _mm256_srli_epi16(_mm256_mullo_epi16(v, scale), 14));
  }
};

inline __m256i shiftResult(__m256i sum, int down, __m128i left, __m128i right) {
  return down ? _mm256_srl_epi16(sum, right) : _mm256_sll_epi16(sum, left);
}

// One row's horizontal 1 2 1 sums, formed in registers one vector behind the unpacking: the
// neighbours by one lane permute and two byte alignments a vector, the mirrored ends by one
// inserted lane.
struct Raw10RowSums {
  __m256i here, before;  // the unpacked vector being summed; its left neighbours' source lane (high)
  explicit Raw10RowSums(__m256i first) : here(first) {
    // Pixel 1 stands as pixel 0's left neighbour.
    before = _mm256_insert_epi16(_mm256_permute2x128_si256(here, here, 0x08), _mm256_extract_epi16(here, 1), 7);
  }
  // The sums of the vector held, given the next one; then holds that.
  __m256i next(__m256i ahead) {
    const __m256i across = _mm256_permute2x128_si256(here, ahead, 0x21);
    const __m256i left = _mm256_alignr_epi8(here, before, 14), right = _mm256_alignr_epi8(across, here, 2);
    const __m256i sums = _mm256_add_epi16(_mm256_add_epi16(left, right), _mm256_add_epi16(here, here));
    before = across;
    here = ahead;
    return sums;
  }
  // The sums of the row's last vector: pixel W-2 stands as pixel W-1's right neighbour.
  __m256i last() { return next(_mm256_insert_epi16(_mm256_setzero_si256(), _mm256_extract_epi16(here, 14), 0)); }
};

// Widths a multiple of 16: the horizontal sums of each row in registers, kept for the rows below
// in two rows of sums; two output rows a pass, so each kept row is read once for both. The filter
// is separable and every sum exact in 16 bits, so the order gives the same values.
bool raw10ToLuminance16Wide(const uint8_t* src, int width, int height, int shift, uint16_t* dst) {
  const ptrdiff_t W = width;
  const ptrdiff_t rowBytes = 5 * W / 4;
  uint16_t* work = new (std::nothrow) uint16_t[static_cast<size_t>(2 * W)];
  if (work == nullptr) return false;
  uint16_t* above = work;     // sums of row y-1
  uint16_t* here = work + W;  // sums of row y
  const Raw10Unpack unpack;
  const int inner = shift - 4, edge = shift - 3;
  const __m128i edgeLeft = _mm_cvtsi32_si128(edge > 0 ? edge : 0), edgeRight = _mm_cvtsi32_si128(-edge);
  auto edgeRow = [&](__m256i a, __m256i b) { return shiftResult(_mm256_add_epi16(a, b), edge < 0, edgeLeft, edgeRight); };
  // Runs step(x, sums of row r at x, sums of row r+1 at x) over the vectors of rows r and r+1.
  auto pairOfRows = [&](ptrdiff_t r, auto&& step) {
    const uint8_t* s0 = src + r * rowBytes;
    const uint8_t* s1 = s0 + rowBytes;
    Raw10RowSums h0(unpack.values(s0)), h1(unpack.values(s1));
    ptrdiff_t x = 0;
    for (; x + 16 < W; x += 16) step(x, h0.next(unpack.values(s0 + 5 * (x + 16) / 4)), h1.next(unpack.values(s1 + 5 * (x + 16) / 4)));
    step(x, h0.last(), h1.last());
  };
  pairOfRows(0, [&](ptrdiff_t x, __m256i s0, __m256i s1) {
    store(above + x, s0);
    store(here + x, s1);
    store(dst + x, edgeRow(s0, s1));
  });
  // Rows y and y+1 from the sums of rows y-1 .. y+2; the shift's direction chosen once.
  auto interiorRows = [&](auto down) {
    const __m128i by = _mm_cvtsi32_si128(down ? -inner : inner);
    auto finish = [&](__m256i a, __m256i h, __m256i b) {
      const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(a, b), _mm256_add_epi16(h, h));
      return down ? _mm256_srl_epi16(sum, by) : _mm256_sll_epi16(sum, by);
    };
    ptrdiff_t y = 1;
    for (; y + 2 < height; y += 2) {
      uint16_t* out = dst + y * W;
      pairOfRows(y + 1, [&](ptrdiff_t x, __m256i b1, __m256i b2) {
        const __m256i a = load(above + x), h = load(here + x);
        store(above + x, b1);
        store(here + x, b2);
        store(out + x, finish(a, h, b1));
        store(out + W + x, finish(h, b1, b2));
      });
    }
    if (y + 2 == height) {  // one interior row left (odd heights)
      const uint8_t* s = src + (y + 1) * rowBytes;
      uint16_t* out = dst + y * W;
      Raw10RowSums h1(unpack.values(s));
      for (ptrdiff_t x = 0; x < W; x += 16) {
        const __m256i b1 = x + 16 < W ? h1.next(unpack.values(s + 5 * (x + 16) / 4)) : h1.last();
        store(out + x, finish(load(above + x), load(here + x), b1));
        store(above + x, b1);  // the last row sums rows H-2 and H-1 in either order
      }
    }
  };
  if (inner < 0) interiorRows(std::true_type{});
  else interiorRows(std::false_type{});
  uint16_t* out = dst + (height - 1) * W;
  for (ptrdiff_t x = 0; x < W; x += 16) store(out + x, edgeRow(load(above + x), load(here + x)));
  delete[] work;
  return true;
}

bool raw10ToLuminance16(const uint8_t* src, int width, int height, int shift, uint16_t* dst) {
  if (width % 16 == 0) return raw10ToLuminance16Wide(src, width, height, shift, dst);
  const ptrdiff_t W = width;
  const ptrdiff_t rowBytes = 5 * W / 4;
  const ptrdiff_t padded = W + 32;  // samples at 16 + x, mirrored neighbours at 15 and 16 + W
  uint16_t* work = new (std::nothrow) uint16_t[static_cast<size_t>(padded + 3 * (W + 16))];
  if (work == nullptr) return false;
  uint16_t* samples = work + 16;
  uint16_t* ring[3] = {work + padded, work + padded + (W + 16), work + padded + 2 * (W + 16)};
  const Raw10Unpack unpack;
  // Horizontal 1 2 1 sums of row y; the first and last columns come out as 2 (s0 + s1) and
  // 2 (s(W-1) + s(W-2)) from the mirrored neighbours.
  auto horizontalSums = [&](ptrdiff_t y, uint16_t* t) {
    const uint8_t* s = src + y * rowBytes;
    ptrdiff_t x = 0;
    for (; x + 16 <= W; x += 16) store(samples + x, unpack.values(s + 5 * x / 4));
    for (; x < W; x += 4) {
      const uint8_t* p = s + 5 * x / 4;
      for (int j = 0; j < 4; ++j) samples[x + j] = static_cast<uint16_t>((p[j] << 2) | ((p[4] >> (6 - 2 * j)) & 3));
    }
    samples[-1] = samples[1];
    samples[W] = samples[W - 2];
    x = 0;
    for (; x + 16 <= W; x += 16) {
      const __m256i here = load(samples + x);
      store(t + x, _mm256_add_epi16(_mm256_add_epi16(load(samples + x - 1), load(samples + x + 1)),
                                    _mm256_add_epi16(here, here)));
    }
    for (; x < W; ++x) t[x] = static_cast<uint16_t>(samples[x - 1] + 2 * samples[x] + samples[x + 1]);
  };
  const int inner = shift - 4, edge = shift - 3;
  const __m128i innerLeft = _mm_cvtsi32_si128(inner > 0 ? inner : 0), innerRight = _mm_cvtsi32_si128(-inner);
  const __m128i edgeLeft = _mm_cvtsi32_si128(edge > 0 ? edge : 0), edgeRight = _mm_cvtsi32_si128(-edge);
  auto finish = [](uint32_t sum, int by) {
    return static_cast<uint16_t>(by >= 0 ? sum << by : sum >> -by);
  };
  auto twoRows = [&](const uint16_t* a, const uint16_t* b, uint16_t* out) {
    ptrdiff_t x = 0;
    for (; x + 16 <= W; x += 16) {
      store(out + x, shiftResult(_mm256_add_epi16(load(a + x), load(b + x)), edge < 0, edgeLeft, edgeRight));
    }
    for (; x < W; ++x) out[x] = finish(uint32_t{a[x]} + b[x], edge);
  };
  horizontalSums(0, ring[0]);
  horizontalSums(1, ring[1]);
  for (ptrdiff_t y = 0; y < height; ++y) {
    uint16_t* out = dst + y * W;
    const uint16_t* here = ring[y % 3];
    if (y == 0) {
      twoRows(here, ring[1], out);
    } else if (y == height - 1) {
      twoRows(ring[(y - 1) % 3], here, out);
    } else {
      uint16_t* below = ring[(y + 1) % 3];
      horizontalSums(y + 1, below);
      const uint16_t* above = ring[(y - 1) % 3];
      ptrdiff_t x = 0;
      for (; x + 16 <= W; x += 16) {
        const __m256i h = load(here + x);
        const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(load(above + x), load(below + x)), _mm256_add_epi16(h, h));
        store(out + x, shiftResult(sum, inner < 0, innerLeft, innerRight));
      }
      for (; x < W; ++x) out[x] = finish(uint32_t{above[x]} + 2u * here[x] + below[x], inner);
    }
  }
  delete[] work;
  return true;
}

// ---- RAW10 demosaic: the SSSE3 formula (averages round up, edges mirror), 32 pixels per step.

struct Raw10Rows {
  alignas(32) uint8_t even[3][kRaw10MaxWidth];
  alignas(32) uint8_t odd[3][kRaw10MaxWidth];
  // Each lane: 16 pixels from 20 bytes, groups 0-2 from the load at +0, group 3 from the load at +4.
  __m256i lo = lanes(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, Z, Z, Z, Z);
  __m256i hi = lanes(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 11, 12, 13, 14);
  __m256i evenLanes = _mm256_set1_epi16(0x00FF);

  const uint8_t* e(ptrdiff_t y) const { return even[y % 3]; }
  const uint8_t* o(ptrdiff_t y) const { return odd[y % 3]; }

  // The high 8 bits of the 32 samples at pixel x of a row.
  __m256i samples(const uint8_t* row, int x) const {
    const uint8_t* p = row + 5 * x / 4;
    const __m256i a = load2(p, p + 20), b = load2(p + 4, p + 24);
    return _mm256_or_si256(_mm256_shuffle_epi8(a, lo), _mm256_shuffle_epi8(b, hi));
  }

  // Expands source row y into E and O. The neighbours s(x - 1) and s(x + 1) come from the vectors
  // before and after by lane permutes and byte alignment; s(-1) = s(1) and s(W) = s(W - 2).
  void load(const uint8_t* src, ptrdiff_t y, int width) {
    const uint8_t* row = src + y * (5 * width / 4);
    uint8_t* ev = even[y % 3];
    uint8_t* od = odd[y % 3];
    __m256i cur = samples(row, 0);
    __m256i prev = _mm256_set1_epi8(static_cast<char>(_mm256_extract_epi8(cur, 1)));
    for (int x = 0; x < width; x += 32) {
      const __m256i next = x + 32 < width ? samples(row, x + 32)
                                          : _mm256_set1_epi8(static_cast<char>(_mm256_extract_epi8(cur, 30)));
      const __m256i left = _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 15);
      const __m256i right = _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, next, 0x21), cur, 1);
      const __m256i between = _mm256_avg_epu8(left, right);
      store(ev + x, _mm256_blendv_epi8(between, cur, evenLanes));
      store(od + x, _mm256_blendv_epi8(cur, between, evenLanes));
      prev = cur;
      cur = next;
    }
  }
};

void raw10ToColour(const uint8_t* src, int width, int height, uint8_t* dst, bool bgra) {
  Raw10Rows rows;
  const RgbInterleave rgb;
  const int pixelSize = bgra ? 4 : 3;
  rows.load(src, 0, width);
  rows.load(src, 1, width);
  for (ptrdiff_t y = 0; y < height; ++y) {
    if (y + 1 < height && y >= 1) rows.load(src, y + 1, width);
    const ptrdiff_t up = y == 0 ? 1 : y - 1;
    const ptrdiff_t down = y + 1 < height ? y + 1 : y - 1;
    const bool evenRow = (y & 1) == 0;
    const uint8_t* own = evenRow ? rows.e(y) : rows.o(y);
    const uint8_t* mine = evenRow ? rows.o(y) : rows.e(y);
    const uint8_t* gUp = evenRow ? rows.e(up) : rows.o(up);
    const uint8_t* gDown = evenRow ? rows.e(down) : rows.o(down);
    const uint8_t* otherUp = evenRow ? rows.o(up) : rows.e(up);
    const uint8_t* otherDown = evenRow ? rows.o(down) : rows.e(down);
    uint8_t* out = dst + y * width * pixelSize;
    for (int x = 0; x < width; x += 32) {
      const __m256i g0 = load(mine + x);
      const __m256i g = _mm256_avg_epu8(_mm256_avg_epu8(load(gUp + x), g0), _mm256_avg_epu8(g0, load(gDown + x)));
      const __m256i a = load(own + x);
      const __m256i c = _mm256_avg_epu8(load(otherUp + x), load(otherDown + x));
      const __m256i r = evenRow ? a : c;
      const __m256i b = evenRow ? c : a;
      if (bgra) {
        storeBGRA(out + 4 * x, r, g, b);
      } else {
        rgb.store(out + 3 * x, r, g, b);
      }
    }
  }
}

void raw10ToRGB8(const uint8_t* src, int width, int height, uint8_t* dst) {
  if (width % 64 != 0) return scalar::kKernels.raw10ToRGB8(src, width, height, dst);
  raw10ToColour(src, width, height, dst, false);
}

void raw10ToBGRA8(const uint8_t* src, int width, int height, uint8_t* dst) {
  if (width % 64 != 0) return scalar::kKernels.raw10ToBGRA8(src, width, height, dst);
  raw10ToColour(src, width, height, dst, true);
}

// ---- Rectification tables: eight target pixels per step, neighbours gathered as 32-bit words.

// Per-lane source byte offsets and weights of eight entries, clamped as the scalar code clamps.
struct Taps {
  __m256i o00, o01, o10, o11;  // byte offsets of the four neighbours
  __m256i wx, wy;              // (32 - ax) | ax << 8 repeated, (32 - ay) | ay << 16
};

inline Taps taps(const uint32_t* table, __m256i lastColumn, __m256i rowBytes, int channels) {
  const __m256i e = load(table);
  const __m256i lo = _mm256_and_si256(e, _mm256_set1_epi32(0xFFFF));
  const __m256i hi = _mm256_srli_epi32(e, 16);
  const __m256i x0 = _mm256_min_epi32(_mm256_srli_epi32(lo, 5), lastColumn);
  const __m256i y0 = _mm256_srli_epi32(hi, 5);
  const __m256i thirtyOne = _mm256_set1_epi32(31), thirtyTwo = _mm256_set1_epi32(32);
  const __m256i ax = _mm256_and_si256(lo, thirtyOne), ay = _mm256_and_si256(hi, thirtyOne);
  const __m256i zero = _mm256_setzero_si256();
  // x1 = x0 + 1 when that neighbour has weight and exists, y1 = y0 + 1 when it has weight.
  const __m256i stepX = _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpeq_epi32(ax, zero),
                                                            _mm256_cmpeq_epi32(x0, lastColumn)),
                                            _mm256_set1_epi32(channels));
  const __m256i stepY = _mm256_andnot_si256(_mm256_cmpeq_epi32(ay, zero), rowBytes);
  Taps t;
  t.o00 = _mm256_add_epi32(_mm256_mullo_epi32(y0, rowBytes), _mm256_mullo_epi32(x0, _mm256_set1_epi32(channels)));
  t.o01 = _mm256_add_epi32(t.o00, stepX);
  t.o10 = _mm256_add_epi32(t.o00, stepY);
  t.o11 = _mm256_add_epi32(t.o01, stepY);
  const __m256i wx16 = _mm256_or_si256(_mm256_sub_epi32(thirtyTwo, ax), _mm256_slli_epi32(ax, 8));
  t.wx = _mm256_or_si256(wx16, _mm256_slli_epi32(wx16, 16));
  t.wy = _mm256_or_si256(_mm256_sub_epi32(thirtyTwo, ay), _mm256_slli_epi32(ay, 16));
  return t;
}

// Four channels of eight pixels (one 32-bit word each) blended by their weights; the result holds
// the eight pixels' four bytes in pixel order.
inline __m256i blend(__m256i p00, __m256i p01, __m256i p10, __m256i p11, const Taps& t) {
  // Horizontal: (P00, P01) byte pairs times (32 - ax, ax); each sum at most 32 x 255.
  const __m256i wxLo = _mm256_unpacklo_epi32(t.wx, t.wx), wxHi = _mm256_unpackhi_epi32(t.wx, t.wx);
  const __m256i topLo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(p00, p01), wxLo);
  const __m256i topHi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(p00, p01), wxHi);
  const __m256i botLo = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(p10, p11), wxLo);
  const __m256i botHi = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(p10, p11), wxHi);
  // Vertical in 32 bits: (top, bottom) pairs times (32 - ay, ay).
  const __m256i wyLo = _mm256_unpacklo_epi32(t.wy, t.wy), wyHi = _mm256_unpackhi_epi32(t.wy, t.wy);
  // Pixel k of a lane (0-3): its weight pair four times.
  const __m256i w0 = _mm256_unpacklo_epi64(wyLo, wyLo), w1 = _mm256_unpackhi_epi64(wyLo, wyLo);
  const __m256i w2 = _mm256_unpacklo_epi64(wyHi, wyHi), w3 = _mm256_unpackhi_epi64(wyHi, wyHi);
  const __m256i s0 = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(topLo, botLo), w0), 10);
  const __m256i s1 = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(topLo, botLo), w1), 10);
  const __m256i s2 = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(topHi, botHi), w2), 10);
  const __m256i s3 = _mm256_srli_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(topHi, botHi), w3), 10);
  return _mm256_packus_epi16(_mm256_packus_epi32(s0, s1), _mm256_packus_epi32(s2, s3));
}

// Gathers do not wake the hardware prefetcher: the source lines of the pixels some steps ahead are
// asked for explicitly (both rows of a bilinear pair). A prefetch never faults, so a clamped or
// out-of-range entry costs nothing but the hint.
constexpr ptrdiff_t kPrefetchAhead = 256;

inline void prefetchSource(uint32_t entry, const uint8_t* src, int srcWidth, int channels) {
  // Address arithmetic on integers: the entry may name a position outside the source.
  const uintptr_t x = (entry & 0xFFFFu) >> 5, y = entry >> 21;
  const uintptr_t rowBytes = static_cast<uintptr_t>(srcWidth) * static_cast<uintptr_t>(channels);
  const uintptr_t p = reinterpret_cast<uintptr_t>(src) + y * rowBytes + x * static_cast<uintptr_t>(channels);
  _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(p + rowBytes), _MM_HINT_T0);
}

inline __m256i gather(const uint8_t* base, __m256i offsets) {
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offsets, 1);
}

void rectifyBGRA8(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  // 32-bit offsets must reach every row an entry can name (2048 rows).
  if (static_cast<int64_t>(srcWidth) * 4 * 2049 > 0x7FFFFFFF) {
    return scalar::kKernels.rectifyBGRA8(table, src, srcWidth, pixels, dst);
  }
  const __m256i lastColumn = _mm256_set1_epi32(srcWidth - 1), rowBytes = _mm256_set1_epi32(4 * srcWidth);
  ptrdiff_t i = 0;
  for (; i + 8 <= pixels; i += 8) {
    if (i + kPrefetchAhead < pixels) prefetchSource(table[i + kPrefetchAhead], src, srcWidth, 4);
    const Taps t = taps(table + i, lastColumn, rowBytes, 4);
    store(dst + 4 * i, blend(gather(src, t.o00), gather(src, t.o01), gather(src, t.o10), gather(src, t.o11), t));
  }
  if (i < pixels) scalar::kKernels.rectifyBGRA8(table + i, src, srcWidth, pixels - i, dst + 4 * i);
}

void rectifyRGB8(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  // The last column is read from one byte earlier and shifted down, so that no 32-bit read passes
  // the end of a pixel of the last row.
  if (srcWidth < 2 || static_cast<int64_t>(srcWidth) * 3 * 2049 > 0x7FFFFFFF) {
    return scalar::kKernels.rectifyRGB8(table, src, srcWidth, pixels, dst);
  }
  const __m256i lastColumn = _mm256_set1_epi32(srcWidth - 1), rowBytes = _mm256_set1_epi32(3 * srcWidth);
  const __m256i lastOffset = _mm256_set1_epi32(3 * (srcWidth - 1));
  const __m256i one = _mm256_set1_epi32(1), eight = _mm256_set1_epi32(8);
  const __m256i packRgb = lanes(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, Z, Z, Z, Z);
  const __m256i compact = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  auto rgbGather = [&](__m256i offsets, __m256i rowBytesOfLane) {
    // Offset within its row: at the last column, read one byte early.
    const __m256i atLast = _mm256_cmpeq_epi32(_mm256_sub_epi32(offsets, rowBytesOfLane), lastOffset);
    const __m256i v = gather(src, _mm256_sub_epi32(offsets, _mm256_and_si256(atLast, one)));
    return _mm256_srlv_epi32(v, _mm256_and_si256(atLast, eight));
  };
  ptrdiff_t i = 0;
  // The 32-byte store writes 24 pixel bytes and 8 that the next step overwrites: the last step
  // stays inside the destination.
  for (; i + 8 <= pixels - 3; i += 8) {
    if (i + kPrefetchAhead < pixels) prefetchSource(table[i + kPrefetchAhead], src, srcWidth, 3);
    const Taps t = taps(table + i, lastColumn, rowBytes, 3);
    const __m256i e = load(table + i);
    const __m256i y0 = _mm256_srli_epi32(e, 21);
    const __m256i row0 = _mm256_mullo_epi32(y0, rowBytes);
    const __m256i row1 = _mm256_add_epi32(row0, _mm256_sub_epi32(t.o10, t.o00));
    const __m256i v = blend(rgbGather(t.o00, row0), rgbGather(t.o01, row0), rgbGather(t.o10, row1),
                            rgbGather(t.o11, row1), t);
    store(dst + 3 * i, _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, packRgb), compact));
  }
  if (i < pixels) scalar::kKernels.rectifyRGB8(table + i, src, srcWidth, pixels - i, dst + 3 * i);
}

}  // namespace

const ConvertKernels kKernels = {
    rl8To8,      rl16To16,           rl12To16,    rl12To8,      rl16To8,     yuy2ToLuminance8,
    yuy2ToLuminance16, nv12ToLuminance16, yuy2ToRGB8, yuy2ToBGRA8, raw10ToLuminance16, raw10ToRGB8,
    raw10ToBGRA8, rectifyRGB8,       rectifyBGRA8,
};

}  // namespace hx::image::avx2
