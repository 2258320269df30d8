// AVX-512 (F, BW, VL) kernels. This file alone is built with those flags; it shares nothing with
// the other classes but plain calls into the AVX2, SSSE3 and scalar kernels for what does not fill
// a vector. Results
// are those of the formula each conversion prescribes, as in every class. Keep templates and
// inline library code out of here: an inline function compiled with these flags could be the copy
// the linker keeps for every caller.
// GCC 12's own AVX-512 headers trip these warnings on their "undefined" vectors.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <new>

#include "image/ConvertKernels.h"

namespace hx::image::avx512 {
namespace {

using std::ptrdiff_t;

inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }
inline void store(void* p, __m512i v) { _mm512_storeu_si512(p, v); }
inline __m256i load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void store256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
// The same 16 shuffle bytes in every lane.
inline __m512i lanes(const signed char (&b)[16]) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}
constexpr signed char Z = -128;  // shuffle lane that reads as zero

// Word indices for a word permute: word j of lane k (0-3) takes word first + step * k + j.
inline __m512i wordIndices(int first, int step) {
  alignas(64) int16_t idx[32];
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 8; ++j) idx[8 * k + j] = static_cast<int16_t>(first + step * k + j);
  return _mm512_load_si512(idx);
}
// The same for dwords, when every lane starts on a dword: dword j of lane k takes dword
// first + step * k + j (a dword permute is cheaper than a word one).
inline __m512i dwordIndices(int first, int step) {
  alignas(64) int32_t idx[16];
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 4; ++j) idx[4 * k + j] = first + step * k + j;
  return _mm512_load_si512(idx);
}

// 64 pixels as 32-bit words c0 c1 c2 c3 written in pixel order (256 bytes), from four byte
// vectors in pixel order. After the byte and word unpacks, lane k of p_j holds pixels 16k + 4j;
// lane shuffles put them in order. Stored here, not handed back: an array of vectors went
// through the stack.
inline void storeInterleaved4(uint8_t* dst, __m512i c0, __m512i c1, __m512i c2, __m512i c3) {
  const __m512i lo01 = _mm512_unpacklo_epi8(c0, c1), hi01 = _mm512_unpackhi_epi8(c0, c1);
  const __m512i lo23 = _mm512_unpacklo_epi8(c2, c3), hi23 = _mm512_unpackhi_epi8(c2, c3);
  const __m512i p0 = _mm512_unpacklo_epi16(lo01, lo23), p1 = _mm512_unpackhi_epi16(lo01, lo23);
  const __m512i p2 = _mm512_unpacklo_epi16(hi01, hi23), p3 = _mm512_unpackhi_epi16(hi01, hi23);
  const __m512i t0 = _mm512_shuffle_i64x2(p0, p1, 0x44), t1 = _mm512_shuffle_i64x2(p2, p3, 0x44);
  const __m512i t2 = _mm512_shuffle_i64x2(p0, p1, 0xEE), t3 = _mm512_shuffle_i64x2(p2, p3, 0xEE);
  store(dst, _mm512_shuffle_i64x2(t0, t1, 0x88));
  store(dst + 64, _mm512_shuffle_i64x2(t0, t1, 0xDD));
  store(dst + 128, _mm512_shuffle_i64x2(t2, t3, 0x88));
  store(dst + 192, _mm512_shuffle_i64x2(t2, t3, 0xDD));
}

// 16 pixels of R G B x words written as 48 bytes R G B ...
struct RgbPack {
  __m512i drop;
  __m512i compact = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15);
  RgbPack() {
    const signed char t[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, Z, Z, Z, Z};
    drop = lanes(t);
  }
  void store(uint8_t* dst, __m512i rgbx) const {
    _mm512_mask_storeu_epi32(dst, 0x0FFF, _mm512_permutexvar_epi32(compact, _mm512_shuffle_epi8(rgbx, drop)));
  }
};

// 64 pixels given as R, G, B byte vectors in pixel order, written as 192 bytes R G B R G B ...
// Lane k of piece o holds bytes 48k + 16o of the output, from the bytes of lane k alone; the
// twelve lanes then go to their places by lane permutes.
struct RgbWriter {
  __m512i m[3][3];  // [piece][channel]
  __m512i first = _mm512_setr_epi64(0, 1, 8, 9, 0, 0, 2, 3);
  __m512i second = _mm512_setr_epi64(2, 3, 10, 11, 0, 0, 4, 5);
  __m512i third = _mm512_setr_epi64(4, 5, 14, 15, 0, 0, 6, 7);
  RgbWriter() {
    for (int o = 0; o < 3; ++o)
      for (int c = 0; c < 3; ++c) {
        signed char t[16];
        for (int i = 0; i < 16; ++i) {
          const int k = 16 * o + i;
          t[i] = (k % 3 == c) ? static_cast<signed char>(k / 3) : Z;
        }
        m[o][c] = lanes(t);
      }
  }
  __m512i piece(int o, __m512i r, __m512i g, __m512i b) const {
    return _mm512_ternarylogic_epi32(_mm512_shuffle_epi8(r, m[o][0]), _mm512_shuffle_epi8(g, m[o][1]),
                                     _mm512_shuffle_epi8(b, m[o][2]), 0xFE);
  }
  void store(uint8_t* dst, __m512i r, __m512i g, __m512i b) const {
    // Written out: as a loop the pieces went through the stack.
    const __m512i v0 = piece(0, r, g, b), v1 = piece(1, r, g, b), v2 = piece(2, r, g, b);
    // Output lanes: (v0.0 v1.0 v2.0 v0.1) (v1.1 v2.1 v0.2 v1.2) (v2.2 v0.3 v1.3 v2.3).
    avx512::store(dst, _mm512_mask_shuffle_i64x2(_mm512_permutex2var_epi64(v0, first, v1), 0x30, v2, v2, 0x00));
    avx512::store(dst + 64,
                  _mm512_mask_shuffle_i64x2(_mm512_permutex2var_epi64(v1, second, v2), 0x30, v0, v0, 0x20));
    avx512::store(dst + 128,
                  _mm512_mask_shuffle_i64x2(_mm512_permutex2var_epi64(v2, third, v0), 0x30, v1, v1, 0x30));
  }
};

// ---- Interleaved left/right splits

void rl8To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint8_t* dst0,
            uint8_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 32 <= width; i += 32) {
      const __m512i a = load(s + 2 * i);
      store256(d0 + i, _mm512_cvtepi16_epi8(a));
      store256(d1 + i, _mm512_cvtepi16_epi8(_mm512_srli_epi16(a, 8)));
    }
    if (i < width) scalar::kKernels.rl8To8(s + 2 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

void rl16To16(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint16_t* dst0,
              uint16_t* dst1) {
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint16_t* d0 = dst0 + r * width;
    uint16_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 16 <= width; i += 16) {
      const __m512i a = load(s + 4 * i);
      store256(d0 + i, _mm512_cvtepi32_epi16(a));
      store256(d1 + i, _mm512_cvtepi32_epi16(_mm512_srli_epi32(a, 16)));
    }
    if (i < width) scalar::kKernels.rl16To16(s + 4 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

// 32 12-bit pairs from 96 bytes at p, as 16-bit lanes in pair order; each lane decodes eight pairs.
struct Rl12Masks {
  __m512i s0Lo, s0Hi, s1Lo, s1Hi;
  __m512i low12 = _mm512_set1_epi16(0x0FFF);
  Rl12Masks() {
    const signed char a[16] = {0, 1, 3, 4, 6, 7, 9, 10, Z, Z, Z, Z, Z, Z, Z, Z};
    const signed char b[16] = {Z, Z, Z, Z, Z, Z, Z, Z, 4, 5, 7, 8, 10, 11, 13, 14};
    const signed char c[16] = {1, 2, 4, 5, 7, 8, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z};
    const signed char d[16] = {Z, Z, Z, Z, Z, Z, Z, Z, 5, 6, 8, 9, 11, 12, 14, 15};
    s0Lo = lanes(a);
    s0Hi = lanes(b);
    s1Lo = lanes(c);
    s1Hi = lanes(d);
  }
  // Lane k of lo holds bytes 24k to 24k + 15, of hi bytes 24k + 8 to 24k + 23, gathered by word
  // permutes from two loads (the second stops at the 96 bytes).
  __m512i loWords = wordIndices(0, 12), hiWords = wordIndices(4, 12);
  void unpack(const uint8_t* p, __m512i& s0, __m512i& s1) const {
    const __m512i a = load(p), b = _mm512_maskz_loadu_epi8(0xFFFFFFFFULL, p + 64);
    const __m512i lo = _mm512_permutex2var_epi16(a, loWords, b), hi = _mm512_permutex2var_epi16(a, hiWords, b);
    s0 = _mm512_and_si512(_mm512_or_si512(_mm512_shuffle_epi8(lo, s0Lo), _mm512_shuffle_epi8(hi, s0Hi)), low12);
    s1 = _mm512_srli_epi16(_mm512_or_si512(_mm512_shuffle_epi8(lo, s1Lo), _mm512_shuffle_epi8(hi, s1Hi)), 4);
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
    for (; i + 32 <= width; i += 32) {
      __m512i s0, s1;
      m.unpack(s + 3 * i, s0, s1);
      store(d0 + i, s1);
      store(d1 + i, s0);
    }
    if (i < width) avx2::kKernels.rl12To16(s + 3 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

// Sixteen 12-bit pairs (48 bytes) per vector: a dword permute gives each lane four pairs in its
// first 12 bytes, one byte shuffle makes words of them, sample 0 in words 0-3 and sample 1 (still
// four bits up) in words 4-7. Both then shift and mask by word, to the low 8 bits of the scalar
// code's (sample >> shift).
struct Rl12Bytes {
  __m512i pairs = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
  __m512i words, counts, masks;
  // Dwords of two packed vectors: sample 0 of every pair in order, and sample 1.
  __m512i first = _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 16, 20, 24, 28, 18, 22, 26, 30);
  __m512i second = _mm512_setr_epi32(1, 5, 9, 13, 3, 7, 11, 15, 17, 21, 25, 29, 19, 23, 27, 31);
  explicit Rl12Bytes(int shift) {
    const signed char w[16] = {0, 1, 3, 4, 6, 7, 9, 10, 1, 2, 4, 5, 7, 8, 10, 11};
    words = lanes(w);
    // Counts above 15 clear the word, as a shift of the 12-bit sample by 12 or more does.
    const auto s0 = static_cast<int16_t>(shift), s1 = static_cast<int16_t>(shift + 4);
    alignas(64) int16_t c[32], m[32];
    for (int k = 0; k < 32; ++k) {
      const bool low = (k & 7) < 4;
      c[k] = low ? s0 : s1;
      m[k] = static_cast<int16_t>(low ? (0x0FFF >> shift) & 0xFF : 0xFF);
    }
    counts = _mm512_load_si512(c);
    masks = _mm512_load_si512(m);
  }
  // Bytes of the 16 pairs at p: lane k holds the low bytes of pairs 4k..4k+3, sample 0 then 1.
  __m512i words16(const uint8_t* p) const {
    const __m512i v = _mm512_permutexvar_epi32(pairs, _mm512_maskz_loadu_epi8(0xFFFFFFFFFFFFULL, p));
    return _mm512_and_si512(_mm512_srlv_epi16(_mm512_shuffle_epi8(v, words), counts), masks);
  }
};

void rl12To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  const Rl12Bytes m(shift);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 64 <= width; i += 64) {
      const uint8_t* p = s + 3 * i;
      // Dword j of lane k: pairs 4k.. of group j / 2, sample j % 2.
      const __m512i a = _mm512_packus_epi16(m.words16(p), m.words16(p + 48));
      const __m512i b = _mm512_packus_epi16(m.words16(p + 96), m.words16(p + 144));
      store(d0 + i, _mm512_permutex2var_epi32(a, m.second, b));
      store(d1 + i, _mm512_permutex2var_epi32(a, m.first, b));
    }
    if (i < width) avx2::kKernels.rl12To8(s + 3 * i, width - i, 1, srcStride, shift, d0 + i, d1 + i);
  }
}

void rl16To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  // Both samples of a pair shift at once as 16-bit lanes; a byte shuffle then takes their low
  // bytes, four pairs a lane: sample 1 to dword 0 (or 1) and sample 0 to dword 2 (or 3), so that
  // two vectors merge by an or.
  const __m128i count = _mm_cvtsi32_si128(shift);
  const signed char a[16] = {2, 6, 10, 14, Z, Z, Z, Z, 0, 4, 8, 12, Z, Z, Z, Z};
  const signed char b[16] = {Z, Z, Z, Z, 2, 6, 10, 14, Z, Z, Z, Z, 0, 4, 8, 12};
  const __m512i toA = lanes(a), toB = lanes(b);
  const __m512i second = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 16, 20, 24, 28, 17, 21, 25, 29);
  const __m512i first = _mm512_setr_epi32(2, 6, 10, 14, 3, 7, 11, 15, 18, 22, 26, 30, 19, 23, 27, 31);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 64 <= width; i += 64) {
      const uint8_t* p = s + 4 * i;
      const __m512i u = _mm512_or_si512(_mm512_shuffle_epi8(_mm512_srl_epi16(load(p), count), toA),
                                        _mm512_shuffle_epi8(_mm512_srl_epi16(load(p + 64), count), toB));
      const __m512i v = _mm512_or_si512(_mm512_shuffle_epi8(_mm512_srl_epi16(load(p + 128), count), toA),
                                        _mm512_shuffle_epi8(_mm512_srl_epi16(load(p + 192), count), toB));
      store(d0 + i, _mm512_permutex2var_epi32(u, second, v));
      store(d1 + i, _mm512_permutex2var_epi32(u, first, v));
    }
    if (i < width) avx2::kKernels.rl16To8(s + 4 * i, width - i, 1, srcStride, shift, d0 + i, d1 + i);
  }
}

// ---- YUY2 and NV12 luminance

void yuy2ToLuminance8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  const __m512i low8 = _mm512_set1_epi16(0x00FF);
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  ptrdiff_t i = 0;
  for (; i + 64 <= pixels; i += 64) {
    const __m512i a = _mm512_and_si512(load(src + 2 * i), low8), b = _mm512_and_si512(load(src + 2 * i + 64), low8);
    store(dst + i, _mm512_permutexvar_epi64(order, _mm512_packus_epi16(a, b)));
  }
  for (; i + 32 <= pixels; i += 32) store256(dst + i, _mm512_cvtepi16_epi8(load(src + 2 * i)));
  if (i < pixels) scalar::kKernels.yuy2ToLuminance8(src + 2 * i, pixels - i, dst + i);
}

void yuy2ToLuminance16(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m512i low8 = _mm512_set1_epi16(0x00FF);
  ptrdiff_t i = 0;
  for (; i + 32 <= pixels; i += 32) store(dst + i, _mm512_sll_epi16(_mm512_and_si512(load(src + 2 * i), low8), count));
  if (i < pixels) scalar::kKernels.yuy2ToLuminance16(src + 2 * i, pixels - i, shift, dst + i);
}

void nv12ToLuminance16(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  const __m128i count = _mm_cvtsi32_si128(shift);
  ptrdiff_t i = 0;
  for (; i + 32 <= pixels; i += 32) store(dst + i, _mm512_sll_epi16(_mm512_cvtepu8_epi16(load256(src + i)), count));
  if (i < pixels) scalar::kKernels.nv12ToLuminance16(src + i, pixels - i, shift, dst + i);
}

// ---- YUY2 to colour: the SSSE3 formula, 64 pixels per step; what remains goes to the AVX2
// kernel, which keeps the runs of 16 and the scalar tail.

struct Yuy2Colour {
  __m512i y16 = _mm512_set1_epi16(16), c128 = _mm512_set1_epi16(128), ky = _mm512_set1_epi16(4768),
          kvr = _mm512_set1_epi16(6544), kug = _mm512_set1_epi16(1600), kvg = _mm512_set1_epi16(3328),
          kub = _mm512_set1_epi16(8256), yMask = _mm512_set1_epi16(0x00FF);
  __m512i chroma;
  __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  Yuy2Colour() {
    // U of a lane's four pairs in its low half, V in its high half, as 16-bit lanes.
    const signed char t[16] = {1, Z, 5, Z, 9, Z, 13, Z, 3, Z, 7, Z, 11, Z, 15, Z};
    chroma = lanes(t);
  }
  // 64 pixels (128 source bytes) as saturated 8-bit R, G, B in pixel order.
  void run(const uint8_t* s, __m512i& r, __m512i& g, __m512i& b) const {
    const __m512i v0 = load(s), v1 = load(s + 64);
    const __m512i yt0 =
        _mm512_mulhi_epi16(_mm512_slli_epi16(_mm512_sub_epi16(_mm512_and_si512(v0, yMask), y16), 4), ky);
    const __m512i yt1 =
        _mm512_mulhi_epi16(_mm512_slli_epi16(_mm512_sub_epi16(_mm512_and_si512(v1, yMask), y16), 4), ky);
    const __m512i c0 = _mm512_shuffle_epi8(v0, chroma), c1 = _mm512_shuffle_epi8(v1, chroma);
    const __m512i u = _mm512_slli_epi16(_mm512_sub_epi16(_mm512_unpacklo_epi64(c0, c1), c128), 4);
    const __m512i w = _mm512_slli_epi16(_mm512_sub_epi16(_mm512_unpackhi_epi64(c0, c1), c128), 4);
    const __m512i rc = _mm512_mulhi_epi16(w, kvr);
    const __m512i gc = _mm512_add_epi16(_mm512_mulhi_epi16(u, kug), _mm512_mulhi_epi16(w, kvg));
    const __m512i bc = _mm512_mulhi_epi16(u, kub);
    // Lane k comes out as pixels 8k..8k+7, 32+8k..32+8k+7.
    r = _mm512_packus_epi16(_mm512_add_epi16(yt0, _mm512_unpacklo_epi16(rc, rc)),
                            _mm512_add_epi16(yt1, _mm512_unpackhi_epi16(rc, rc)));
    g = _mm512_packus_epi16(_mm512_sub_epi16(yt0, _mm512_unpacklo_epi16(gc, gc)),
                            _mm512_sub_epi16(yt1, _mm512_unpackhi_epi16(gc, gc)));
    b = _mm512_packus_epi16(_mm512_add_epi16(yt0, _mm512_unpacklo_epi16(bc, bc)),
                            _mm512_add_epi16(yt1, _mm512_unpackhi_epi16(bc, bc)));
    r = _mm512_permutexvar_epi64(order, r);
    g = _mm512_permutexvar_epi64(order, g);
    b = _mm512_permutexvar_epi64(order, b);
  }
};

void yuy2ToRGB8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  const Yuy2Colour k;
  const RgbWriter out;
  ptrdiff_t i = 0;
  for (; i + 64 <= pixels; i += 64) {
    __m512i r, g, b;
    k.run(src + 2 * i, r, g, b);
    out.store(dst + 3 * i, r, g, b);
  }
  if (i < pixels) avx2::kKernels.yuy2ToRGB8(src + 2 * i, pixels - i, dst + 3 * i);
}

void yuy2ToBGRA8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  const Yuy2Colour k;
  const __m512i alpha = _mm512_set1_epi8(-1);
  ptrdiff_t i = 0;
  for (; i + 64 <= pixels; i += 64) {
    __m512i r, g, b;
    k.run(src + 2 * i, r, g, b);
    storeInterleaved4(dst + 4 * i, b, g, r, alpha);
  }
  if (i < pixels) avx2::kKernels.yuy2ToBGRA8(src + 2 * i, pixels - i, dst + 4 * i);
}

// ---- RAW10 luminance: the scalar formula in 16-bit lanes (see the AVX2 kernel for why 16 bits
// hold it), 32 pixels per step.

struct Raw10Unpack {
  // Per pixel j of a group: its high byte as the word's high byte, the group's fifth byte shifted
  // up by 2j so that the pixel's two low bits sit at bits 6-7; one shift down gives the sample.
  __m512i high, low, counts, lowBits = _mm512_set1_epi16(0x00C0);
  // Lane k holds bytes 10k to 10k + 15 (its two groups at 0-9), by a word permute of one load that
  // stops at the 40 bytes.
  __m512i groups = wordIndices(0, 5);
  Raw10Unpack() {
    high = _mm512_setr_epi64(0x0380028001800080LL, 0x0880078006800580LL, 0x0380028001800080LL,
                             0x0880078006800580LL, 0x0380028001800080LL, 0x0880078006800580LL,
                             0x0380028001800080LL, 0x0880078006800580LL);
    low = _mm512_setr_epi64(0x8004800480048004LL, 0x8009800980098009LL, 0x8004800480048004LL,
                            0x8009800980098009LL, 0x8004800480048004LL, 0x8009800980098009LL,
                            0x8004800480048004LL, 0x8009800980098009LL);
    counts = _mm512_set1_epi64(0x0006000400020000LL);
  }
  __m512i values(const uint8_t* p) const {
    const __m512i v = _mm512_permutexvar_epi16(groups, _mm512_maskz_loadu_epi8(0xFFFFFFFFFFULL, p));
    const __m512i low2 = _mm512_sllv_epi16(_mm512_shuffle_epi8(v, low), counts);
    // high | (low2 & lowBits)
    return _mm512_srli_epi16(_mm512_ternarylogic_epi32(_mm512_shuffle_epi8(v, high), low2, lowBits, 0xF8), 6);
  }
};

inline __m512i shiftResult(__m512i sum, int down, __m128i left, __m128i right) {
  return down ? _mm512_srl_epi16(sum, right) : _mm512_sll_epi16(sum, left);
}

// Horizontal 1 2 1 sums of one row, 32 pixels per call, as sums of neighbouring pair sums
// p(x) = s(x) + s(x + 1): h(x) = p(x - 1) + p(x). The neighbours come across vectors by lane
// and byte alignment (no store and reload of the samples). Widths a multiple of 32.
struct RowSums {
  const Raw10Unpack& unpack;
  const uint8_t* row = nullptr;
  ptrdiff_t width = 0;
  __m512i pairsBefore, cur;
  explicit RowSums(const Raw10Unpack& u)
      : unpack(u), pairsBefore(_mm512_setzero_si512()), cur(_mm512_setzero_si512()) {}
  void start(const uint8_t* r, ptrdiff_t w) {
    row = r;
    width = w;
    cur = unpack.values(r);
    // s(-1) = s(1), so p(-1) = p(0) = s(0) + s(1).
    pairsBefore = _mm512_add_epi16(_mm512_permutexvar_epi16(_mm512_setzero_si512(), cur),
                                   _mm512_permutexvar_epi16(_mm512_set1_epi16(1), cur));
  }
  __m512i next(ptrdiff_t x) {
    const __m512i after = x + 32 < width ? unpack.values(row + 5 * (x + 32) / 4)
                                         : _mm512_permutexvar_epi16(_mm512_set1_epi16(30), cur);  // s(W) = s(W-2)
    // Word shifts across two vectors: a lane shift, then a byte alignment within the lanes.
    const __m512i pairs =
        _mm512_add_epi16(cur, _mm512_alignr_epi8(_mm512_alignr_epi32(after, cur, 4), cur, 2));
    const __m512i h =
        _mm512_add_epi16(_mm512_alignr_epi8(pairs, _mm512_alignr_epi32(pairs, pairsBefore, 12), 14), pairs);
    pairsBefore = pairs;
    cur = after;
    return h;
  }
};

// Vertically the same: with q(y) = h(y) + h(y + 1), row y is q(y - 1) + q(y), the first row q(0)
// and the last q(height - 2), each shifted as the scalar code's (sum << shift) >> 4 (or >> 3).
bool raw10ToLuminance16Wide(const uint8_t* src, int width, int height, int shift, uint16_t* dst) {
  const ptrdiff_t W = width;
  const ptrdiff_t rowBytes = 5 * W / 4;
  uint16_t* work = new (std::nothrow) uint16_t[static_cast<size_t>(2 * W)];
  if (work == nullptr) return false;
  uint16_t* h = work;      // h(y) of the row below the last output
  uint16_t* q = work + W;  // q(y - 1)
  const Raw10Unpack unpack;
  RowSums sums(unpack);
  const int inner = shift - 4, edge = shift - 3;
  const __m128i innerLeft = _mm_cvtsi32_si128(inner > 0 ? inner : 0), innerRight = _mm_cvtsi32_si128(-inner);
  const __m128i edgeLeft = _mm_cvtsi32_si128(edge > 0 ? edge : 0), edgeRight = _mm_cvtsi32_si128(-edge);
  // Row 0 from h(0) and h(1).
  sums.start(src, W);
  for (ptrdiff_t x = 0; x < W; x += 32) store(h + x, sums.next(x));
  sums.start(src + rowBytes, W);
  for (ptrdiff_t x = 0; x < W; x += 32) {
    const __m512i below = sums.next(x);
    const __m512i sum = _mm512_add_epi16(load(h + x), below);
    store(h + x, below);
    store(q + x, sum);
    store(dst + x, shiftResult(sum, edge < 0, edgeLeft, edgeRight));
  }
  for (ptrdiff_t y = 1; y + 1 < height; ++y) {
    uint16_t* out = dst + y * W;
    sums.start(src + (y + 1) * rowBytes, W);
    for (ptrdiff_t x = 0; x < W; x += 32) {
      const __m512i below = sums.next(x);
      const __m512i pair = _mm512_add_epi16(load(h + x), below);
      const __m512i sum = _mm512_add_epi16(load(q + x), pair);
      store(h + x, below);
      store(q + x, pair);
      store(out + x, shiftResult(sum, inner < 0, innerLeft, innerRight));
    }
  }
  uint16_t* last = dst + (height - 1) * W;
  for (ptrdiff_t x = 0; x < W; x += 32) store(last + x, shiftResult(load(q + x), edge < 0, edgeLeft, edgeRight));
  delete[] work;
  return true;
}

bool raw10ToLuminance16(const uint8_t* src, int width, int height, int shift, uint16_t* dst) {
  if (width % 32 == 0) return raw10ToLuminance16Wide(src, width, height, shift, dst);
  const ptrdiff_t W = width;
  const ptrdiff_t rowBytes = 5 * W / 4;
  const ptrdiff_t padded = W + 64;  // samples at 32 + x, mirrored neighbours at 31 and 32 + W
  uint16_t* work = new (std::nothrow) uint16_t[static_cast<size_t>(padded + 3 * (W + 32))];
  if (work == nullptr) return false;
  uint16_t* samples = work + 32;
  uint16_t* ring[3] = {work + padded, work + padded + (W + 32), work + padded + 2 * (W + 32)};
  const Raw10Unpack unpack;
  auto horizontalSums = [&](ptrdiff_t y, uint16_t* t) {
    const uint8_t* s = src + y * rowBytes;
    ptrdiff_t x = 0;
    for (; x + 32 <= W; x += 32) store(samples + x, unpack.values(s + 5 * x / 4));
    for (; x < W; x += 4) {
      const uint8_t* p = s + 5 * x / 4;
      for (int j = 0; j < 4; ++j) samples[x + j] = static_cast<uint16_t>((p[j] << 2) | ((p[4] >> (6 - 2 * j)) & 3));
    }
    samples[-1] = samples[1];
    samples[W] = samples[W - 2];
    x = 0;
    for (; x + 32 <= W; x += 32) {
      const __m512i here = load(samples + x);
      store(t + x, _mm512_add_epi16(_mm512_add_epi16(load(samples + x - 1), load(samples + x + 1)),
                                    _mm512_add_epi16(here, here)));
    }
    for (; x < W; ++x) t[x] = static_cast<uint16_t>(samples[x - 1] + 2 * samples[x] + samples[x + 1]);
  };
  const int inner = shift - 4, edge = shift - 3;
  const __m128i innerLeft = _mm_cvtsi32_si128(inner > 0 ? inner : 0), innerRight = _mm_cvtsi32_si128(-inner);
  const __m128i edgeLeft = _mm_cvtsi32_si128(edge > 0 ? edge : 0), edgeRight = _mm_cvtsi32_si128(-edge);
  auto finish = [](uint32_t sum, int by) { return static_cast<uint16_t>(by >= 0 ? sum << by : sum >> -by); };
  auto twoRows = [&](const uint16_t* a, const uint16_t* b, uint16_t* out) {
    ptrdiff_t x = 0;
    for (; x + 32 <= W; x += 32) {
      store(out + x, shiftResult(_mm512_add_epi16(load(a + x), load(b + x)), edge < 0, edgeLeft, edgeRight));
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
      for (; x + 32 <= W; x += 32) {
        const __m512i h = load(here + x);
        const __m512i sum = _mm512_add_epi16(_mm512_add_epi16(load(above + x), load(below + x)), _mm512_add_epi16(h, h));
        store(out + x, shiftResult(sum, inner < 0, innerLeft, innerRight));
      }
      for (; x < W; ++x) out[x] = finish(uint32_t{above[x]} + 2u * here[x] + below[x], inner);
    }
  }
  delete[] work;
  return true;
}

// ---- Rectification tables: sixteen target pixels per step, neighbours gathered as 32-bit words.

struct Taps {
  __m512i o00, o01, o10, o11;  // byte offsets of the four neighbours
  __m512i wx, wy;              // (32 - ax) | ax << 8 repeated, (32 - ay) | ay << 16
  __m512i row0, row1;          // byte offsets of the two source rows
};

inline Taps taps(const uint32_t* table, __m512i lastColumn, __m512i rowBytes, int channels) {
  const __m512i e = load(table);
  const __m512i lo = _mm512_and_si512(e, _mm512_set1_epi32(0xFFFF));
  const __m512i hi = _mm512_srli_epi32(e, 16);
  const __m512i x0 = _mm512_min_epi32(_mm512_srli_epi32(lo, 5), lastColumn);
  const __m512i y0 = _mm512_srli_epi32(hi, 5);
  const __m512i thirtyOne = _mm512_set1_epi32(31), thirtyTwo = _mm512_set1_epi32(32);
  const __m512i ax = _mm512_and_si512(lo, thirtyOne), ay = _mm512_and_si512(hi, thirtyOne);
  // x1 = x0 + 1 when that neighbour has weight and exists, y1 = y0 + 1 when it has weight.
  const __mmask16 stepX = _mm512_test_epi32_mask(ax, ax) & _mm512_cmpneq_epi32_mask(x0, lastColumn);
  const __mmask16 stepY = _mm512_test_epi32_mask(ay, ay);
  Taps t;
  t.row0 = _mm512_mullo_epi32(y0, rowBytes);
  t.row1 = _mm512_mask_add_epi32(t.row0, stepY, t.row0, rowBytes);
  const __m512i column = _mm512_mullo_epi32(x0, _mm512_set1_epi32(channels));
  t.o00 = _mm512_add_epi32(t.row0, column);
  t.o01 = _mm512_mask_add_epi32(t.o00, stepX, t.o00, _mm512_set1_epi32(channels));
  t.o10 = _mm512_add_epi32(t.row1, column);
  t.o11 = _mm512_mask_add_epi32(t.o10, stepX, t.o10, _mm512_set1_epi32(channels));
  const __m512i wx16 = _mm512_or_si512(_mm512_sub_epi32(thirtyTwo, ax), _mm512_slli_epi32(ax, 8));
  t.wx = _mm512_or_si512(wx16, _mm512_slli_epi32(wx16, 16));
  t.wy = _mm512_or_si512(_mm512_sub_epi32(thirtyTwo, ay), _mm512_slli_epi32(ay, 16));
  return t;
}

// Four channels of sixteen pixels blended by their weights, in pixel order (see the AVX2 kernel).
inline __m512i blend(__m512i p00, __m512i p01, __m512i p10, __m512i p11, const Taps& t) {
  const __m512i wxLo = _mm512_unpacklo_epi32(t.wx, t.wx), wxHi = _mm512_unpackhi_epi32(t.wx, t.wx);
  const __m512i topLo = _mm512_maddubs_epi16(_mm512_unpacklo_epi8(p00, p01), wxLo);
  const __m512i topHi = _mm512_maddubs_epi16(_mm512_unpackhi_epi8(p00, p01), wxHi);
  const __m512i botLo = _mm512_maddubs_epi16(_mm512_unpacklo_epi8(p10, p11), wxLo);
  const __m512i botHi = _mm512_maddubs_epi16(_mm512_unpackhi_epi8(p10, p11), wxHi);
  const __m512i wyLo = _mm512_unpacklo_epi32(t.wy, t.wy), wyHi = _mm512_unpackhi_epi32(t.wy, t.wy);
  const __m512i w0 = _mm512_unpacklo_epi64(wyLo, wyLo), w1 = _mm512_unpackhi_epi64(wyLo, wyLo);
  const __m512i w2 = _mm512_unpacklo_epi64(wyHi, wyHi), w3 = _mm512_unpackhi_epi64(wyHi, wyHi);
  const __m512i s0 = _mm512_srli_epi32(_mm512_madd_epi16(_mm512_unpacklo_epi16(topLo, botLo), w0), 10);
  const __m512i s1 = _mm512_srli_epi32(_mm512_madd_epi16(_mm512_unpackhi_epi16(topLo, botLo), w1), 10);
  const __m512i s2 = _mm512_srli_epi32(_mm512_madd_epi16(_mm512_unpacklo_epi16(topHi, botHi), w2), 10);
  const __m512i s3 = _mm512_srli_epi32(_mm512_madd_epi16(_mm512_unpackhi_epi16(topHi, botHi), w3), 10);
  return _mm512_packus_epi16(_mm512_packus_epi32(s0, s1), _mm512_packus_epi32(s2, s3));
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

inline __m512i gather(const uint8_t* base, __m512i offsets) { return _mm512_i32gather_epi32(offsets, base, 1); }

void rectifyBGRA8(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  // 32-bit offsets must reach every row an entry can name (2048 rows).
  if (static_cast<int64_t>(srcWidth) * 4 * 2049 > 0x7FFFFFFF) {
    return scalar::kKernels.rectifyBGRA8(table, src, srcWidth, pixels, dst);
  }
  const __m512i lastColumn = _mm512_set1_epi32(srcWidth - 1), rowBytes = _mm512_set1_epi32(4 * srcWidth);
  ptrdiff_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    if (i + kPrefetchAhead < pixels) prefetchSource(table[i + kPrefetchAhead], src, srcWidth, 4);
    const Taps t = taps(table + i, lastColumn, rowBytes, 4);
    store(dst + 4 * i, blend(gather(src, t.o00), gather(src, t.o01), gather(src, t.o10), gather(src, t.o11), t));
  }
  if (i < pixels) avx2::kKernels.rectifyBGRA8(table + i, src, srcWidth, pixels - i, dst + 4 * i);
}

void rectifyRGB8(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  // The last column is read from one byte earlier and shifted down, so that no 32-bit read passes
  // the end of a pixel of the last row.
  if (srcWidth < 2 || static_cast<int64_t>(srcWidth) * 3 * 2049 > 0x7FFFFFFF) {
    return scalar::kKernels.rectifyRGB8(table, src, srcWidth, pixels, dst);
  }
  const __m512i lastColumn = _mm512_set1_epi32(srcWidth - 1), rowBytes = _mm512_set1_epi32(3 * srcWidth);
  const __m512i lastOffset = _mm512_set1_epi32(3 * (srcWidth - 1));
  const __m512i one = _mm512_set1_epi32(1), eight = _mm512_set1_epi32(8);
  const RgbPack pack;
  auto rgbGather = [&](__m512i offsets, __m512i row) {
    const __mmask16 atLast = _mm512_cmpeq_epi32_mask(_mm512_sub_epi32(offsets, row), lastOffset);
    const __m512i v = gather(src, _mm512_mask_sub_epi32(offsets, atLast, offsets, one));
    return _mm512_mask_srlv_epi32(v, atLast, v, eight);
  };
  ptrdiff_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    if (i + kPrefetchAhead < pixels) prefetchSource(table[i + kPrefetchAhead], src, srcWidth, 3);
    const Taps t = taps(table + i, lastColumn, rowBytes, 3);
    pack.store(dst + 3 * i, blend(rgbGather(t.o00, t.row0), rgbGather(t.o01, t.row0), rgbGather(t.o10, t.row1),
                                  rgbGather(t.o11, t.row1), t));
  }
  if (i < pixels) avx2::kKernels.rectifyRGB8(table + i, src, srcWidth, pixels - i, dst + 3 * i);
}

// ---- RAW10 demosaic: the SSSE3 formula (averages round up, edges mirror), 64 pixels per step.

struct Raw10Rows {
  alignas(64) uint8_t even[3][kRaw10MaxWidth];
  alignas(64) uint8_t odd[3][kRaw10MaxWidth];
  // Each lane: 16 pixels from 20 bytes, groups 0-2 from the load at +0, group 3 from the load at +4.
  __m512i lo, hi;
  Raw10Rows() {
    const signed char a[16] = {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, Z, Z, Z, Z};
    const signed char b[16] = {Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 11, 12, 13, 14};
    lo = lanes(a);
    hi = lanes(b);
  }

  const uint8_t* e(ptrdiff_t y) const { return even[y % 3]; }
  const uint8_t* o(ptrdiff_t y) const { return odd[y % 3]; }

  // The high 8 bits of the 64 samples at pixel x of a row.
  // Lane k of a holds bytes 20k to 20k + 15, of b bytes 20k + 4 to 20k + 19, by dword permutes of
  // two loads (the second stops at the 80 bytes).
  __m512i aWords = dwordIndices(0, 5), bWords = dwordIndices(1, 5);
  __m512i samples(const uint8_t* row, int x) const {
    const uint8_t* p = row + 5 * x / 4;
    const __m512i v0 = avx512::load(p), v1 = _mm512_maskz_loadu_epi8(0xFFFFULL, p + 64);
    const __m512i a = _mm512_permutex2var_epi32(v0, aWords, v1), b = _mm512_permutex2var_epi32(v0, bWords, v1);
    return _mm512_or_si512(_mm512_shuffle_epi8(a, lo), _mm512_shuffle_epi8(b, hi));
  }

  // Expands source row y into E and O. The neighbours s(x - 1) and s(x + 1) come from the vectors
  // before and after by a lane shift and byte alignment; s(-1) = s(1) and s(W) = s(W - 2).
  void load(const uint8_t* src, ptrdiff_t y, int width) {
    const uint8_t* row = src + y * (5 * width / 4);
    uint8_t* ev = even[y % 3];
    uint8_t* od = odd[y % 3];
    constexpr __mmask64 kEven = 0x5555555555555555ULL;
    __m512i cur = samples(row, 0);
    __m512i prev = _mm512_set1_epi8(static_cast<char>(_mm_extract_epi8(_mm512_castsi512_si128(cur), 1)));
    for (int x = 0; x < width; x += 64) {
      const __m512i next =
          x + 64 < width
              ? samples(row, x + 64)
              : _mm512_set1_epi8(static_cast<char>(_mm_extract_epi8(_mm512_extracti32x4_epi32(cur, 3), 14)));
      const __m512i left = _mm512_alignr_epi8(cur, _mm512_alignr_epi32(cur, prev, 12), 15);
      const __m512i right = _mm512_alignr_epi8(_mm512_alignr_epi32(next, cur, 4), cur, 1);
      const __m512i between = _mm512_avg_epu8(left, right);
      store(ev + x, _mm512_mask_blend_epi8(kEven, between, cur));
      store(od + x, _mm512_mask_blend_epi8(kEven, cur, between));
      prev = cur;
      cur = next;
    }
  }
};

void raw10ToColour(const uint8_t* src, int width, int height, uint8_t* dst, bool bgra) {
  Raw10Rows rows;
  const RgbWriter rgb;
  const __m512i alpha = _mm512_set1_epi8(-1);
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
    for (int x = 0; x < width; x += 64) {
      const __m512i g0 = load(mine + x);
      const __m512i g = _mm512_avg_epu8(_mm512_avg_epu8(load(gUp + x), g0), _mm512_avg_epu8(g0, load(gDown + x)));
      const __m512i a = load(own + x);
      const __m512i c = _mm512_avg_epu8(load(otherUp + x), load(otherDown + x));
      const __m512i r = evenRow ? a : c;
      const __m512i b = evenRow ? c : a;
      if (bgra) {
        storeInterleaved4(out + 4 * x, b, g, r, alpha);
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

}  // namespace

const ConvertKernels kKernels = {
    rl8To8,
    rl16To16,
    rl12To16,
    rl12To8,
    rl16To8,
    yuy2ToLuminance8,
    yuy2ToLuminance16,
    nv12ToLuminance16,
    yuy2ToRGB8,
    yuy2ToBGRA8,
    raw10ToLuminance16,
    raw10ToRGB8,
    raw10ToBGRA8,
    rectifyRGB8,
    rectifyBGRA8,
};

}  // namespace hx::image::avx512
