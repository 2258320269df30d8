// SSSE3 kernels. This file alone is built with -mssse3; it shares nothing with the other classes
// but plain calls into the scalar kernels for the pieces that do not fill a vector. Keep templates
// and inline library code out of here: an inline function compiled with these flags could be the
// copy the linker keeps for every caller.
#include <tmmintrin.h>

#include "image/ConvertKernels.h"

namespace hx::image::ssse3 {
namespace {

using std::ptrdiff_t;

inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void storeu(void* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i bytes(signed char b0, signed char b1, signed char b2, signed char b3, signed char b4, signed char b5,
                     signed char b6, signed char b7, signed char b8, signed char b9, signed char b10,
                     signed char b11, signed char b12, signed char b13, signed char b14, signed char b15) {
  return _mm_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}
constexpr signed char Z = -128;  // shuffle lane that reads as zero

// Writes 16 pixels given as R, G, B byte vectors as 48 bytes R G B R G B ...
struct RgbInterleave {
  __m128i m[3][3];  // [output vector][channel]
  RgbInterleave() {
    alignas(16) signed char t[3][3][16];
    for (int o = 0; o < 3; ++o)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) {
          const int k = 16 * o + i;
          t[o][c][i] = (k % 3 == c) ? static_cast<signed char>(k / 3) : Z;
        }
    for (int o = 0; o < 3; ++o)
      for (int c = 0; c < 3; ++c) m[o][c] = _mm_load_si128(reinterpret_cast<const __m128i*>(t[o][c]));
  }
  void store(uint8_t* dst, __m128i r, __m128i g, __m128i b) const {
    for (int o = 0; o < 3; ++o) {
      const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, m[o][0]), _mm_shuffle_epi8(g, m[o][1])),
                                     _mm_shuffle_epi8(b, m[o][2]));
      storeu(dst + 16 * o, v);
    }
  }
};

// Writes 16 pixels as 64 bytes B G R 255 ...
inline void storeBGRA(uint8_t* dst, __m128i r, __m128i g, __m128i b) {
  const __m128i a = _mm_set1_epi8(-1);
  const __m128i bgLo = _mm_unpacklo_epi8(b, g), bgHi = _mm_unpackhi_epi8(b, g);
  const __m128i raLo = _mm_unpacklo_epi8(r, a), raHi = _mm_unpackhi_epi8(r, a);
  storeu(dst, _mm_unpacklo_epi16(bgLo, raLo));
  storeu(dst + 16, _mm_unpackhi_epi16(bgLo, raLo));
  storeu(dst + 32, _mm_unpacklo_epi16(bgHi, raHi));
  storeu(dst + 48, _mm_unpackhi_epi16(bgHi, raHi));
}

// ---- Interleaved left/right splits: whole vectors per row, the rest of each row by the scalar code.

void rl8To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint8_t* dst0,
            uint8_t* dst1) {
  const __m128i even = bytes(0, 2, 4, 6, 8, 10, 12, 14, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m128i odd = bytes(1, 3, 5, 7, 9, 11, 13, 15, Z, Z, Z, Z, Z, Z, Z, Z);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 16 <= width; i += 16) {
      const __m128i a = loadu(s + 2 * i), b = loadu(s + 2 * i + 16);
      storeu(d0 + i, _mm_unpacklo_epi64(_mm_shuffle_epi8(a, even), _mm_shuffle_epi8(b, even)));
      storeu(d1 + i, _mm_unpacklo_epi64(_mm_shuffle_epi8(a, odd), _mm_shuffle_epi8(b, odd)));
    }
    if (i < width) scalar::kKernels.rl8To8(s + 2 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

void rl16To16(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, uint16_t* dst0,
              uint16_t* dst1) {
  const __m128i first = bytes(0, 1, 4, 5, 8, 9, 12, 13, Z, Z, Z, Z, Z, Z, Z, Z);
  const __m128i second = bytes(2, 3, 6, 7, 10, 11, 14, 15, Z, Z, Z, Z, Z, Z, Z, Z);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint16_t* d0 = dst0 + r * width;
    uint16_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 8 <= width; i += 8) {
      const __m128i a = loadu(s + 4 * i), b = loadu(s + 4 * i + 16);
      storeu(d0 + i, _mm_unpacklo_epi64(_mm_shuffle_epi8(a, first), _mm_shuffle_epi8(b, first)));
      storeu(d1 + i, _mm_unpacklo_epi64(_mm_shuffle_epi8(a, second), _mm_shuffle_epi8(b, second)));
    }
    if (i < width) scalar::kKernels.rl16To16(s + 4 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

// Eight 12-bit pairs from 24 bytes at p, as 16-bit lanes: s0 (sample 0) and s1 (sample 1).
struct Rl12Masks {
  __m128i s0Lo, s0Hi, s1Lo, s1Hi, low12;
  Rl12Masks()
      // Pairs 0-3 come from the load at p, pairs 4-7 from the load at p + 8.
      : s0Lo(bytes(0, 1, 3, 4, 6, 7, 9, 10, Z, Z, Z, Z, Z, Z, Z, Z)),
        s0Hi(bytes(Z, Z, Z, Z, Z, Z, Z, Z, 4, 5, 7, 8, 10, 11, 13, 14)),
        s1Lo(bytes(1, 2, 4, 5, 7, 8, 10, 11, Z, Z, Z, Z, Z, Z, Z, Z)),
        s1Hi(bytes(Z, Z, Z, Z, Z, Z, Z, Z, 5, 6, 8, 9, 11, 12, 14, 15)),
        low12(_mm_set1_epi16(0x0FFF)) {}
  void unpack(const uint8_t* p, __m128i& s0, __m128i& s1) const {
    const __m128i lo = loadu(p), hi = loadu(p + 8);
    s0 = _mm_and_si128(_mm_or_si128(_mm_shuffle_epi8(lo, s0Lo), _mm_shuffle_epi8(hi, s0Hi)), low12);
    s1 = _mm_srli_epi16(_mm_or_si128(_mm_shuffle_epi8(lo, s1Lo), _mm_shuffle_epi8(hi, s1Hi)), 4);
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
      for (int half = 0; half < 2; ++half) {
        __m128i s0, s1;
        m.unpack(s + 3 * (i + 8 * half), s0, s1);
        storeu(d0 + i + 8 * half, s1);
        storeu(d1 + i + 8 * half, s0);
      }
    }
    if (i < width) scalar::kKernels.rl12To16(s + 3 * i, width - i, 1, srcStride, d0 + i, d1 + i);
  }
}

void rl12To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  const Rl12Masks m;
  const __m128i count = _mm_cvtsi32_si128(shift);
  const __m128i low8 = _mm_set1_epi16(0x00FF);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = 0;
    for (; i + 16 <= width; i += 16) {
      __m128i a0, a1, b0, b1;
      m.unpack(s + 3 * i, a0, a1);
      m.unpack(s + 3 * i + 24, b0, b1);
      // Keep the low 8 bits of the shifted samples, as the scalar code does.
      a0 = _mm_and_si128(_mm_srl_epi16(a0, count), low8);
      a1 = _mm_and_si128(_mm_srl_epi16(a1, count), low8);
      b0 = _mm_and_si128(_mm_srl_epi16(b0, count), low8);
      b1 = _mm_and_si128(_mm_srl_epi16(b1, count), low8);
      storeu(d0 + i, _mm_packus_epi16(a1, b1));
      storeu(d1 + i, _mm_packus_epi16(a0, b0));
    }
    if (i < width) scalar::kKernels.rl12To8(s + 3 * i, width - i, 1, srcStride, shift, d0 + i, d1 + i);
  }
}

// ---- YUY2 to colour: 16-bit fixed-point products (pmulhw), no rounding constant.

struct Yuy2Colour {
  __m128i y16, c128, ky, kvr, kug, kvg, kub, chroma, yMask;
  Yuy2Colour()
      : y16(_mm_set1_epi16(16)), c128(_mm_set1_epi16(128)), ky(_mm_set1_epi16(4768)), kvr(_mm_set1_epi16(6544)),
        kug(_mm_set1_epi16(1600)), kvg(_mm_set1_epi16(3328)), kub(_mm_set1_epi16(8256)),
        // U of the four pairs in the low half, V in the high half, as 16-bit lanes.
        chroma(bytes(1, Z, 5, Z, 9, Z, 13, Z, 3, Z, 7, Z, 11, Z, 15, Z)), yMask(_mm_set1_epi16(0x00FF)) {}
  // Sixteen pixels (32 source bytes) as saturated 8-bit R, G, B. The chroma terms are computed
  // once per pixel pair and then given to both of its pixels.
  void sixteen(const uint8_t* s, __m128i& r, __m128i& g, __m128i& b) const {
    const __m128i v0 = loadu(s), v1 = loadu(s + 16);
    const __m128i yt0 = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(_mm_and_si128(v0, yMask), y16), 4), ky);
    const __m128i yt1 = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(_mm_and_si128(v1, yMask), y16), 4), ky);
    const __m128i c0 = _mm_shuffle_epi8(v0, chroma), c1 = _mm_shuffle_epi8(v1, chroma);
    const __m128i u = _mm_slli_epi16(_mm_sub_epi16(_mm_unpacklo_epi64(c0, c1), c128), 4);
    const __m128i w = _mm_slli_epi16(_mm_sub_epi16(_mm_unpackhi_epi64(c0, c1), c128), 4);
    const __m128i rc = _mm_mulhi_epi16(w, kvr);
    const __m128i gc = _mm_add_epi16(_mm_mulhi_epi16(u, kug), _mm_mulhi_epi16(w, kvg));
    const __m128i bc = _mm_mulhi_epi16(u, kub);
    r = _mm_packus_epi16(_mm_add_epi16(yt0, _mm_unpacklo_epi16(rc, rc)), _mm_add_epi16(yt1, _mm_unpackhi_epi16(rc, rc)));
    g = _mm_packus_epi16(_mm_sub_epi16(yt0, _mm_unpacklo_epi16(gc, gc)), _mm_sub_epi16(yt1, _mm_unpackhi_epi16(gc, gc)));
    b = _mm_packus_epi16(_mm_add_epi16(yt0, _mm_unpacklo_epi16(bc, bc)), _mm_add_epi16(yt1, _mm_unpackhi_epi16(bc, bc)));
  }
};

void yuy2ToRGB8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  const Yuy2Colour k;
  const RgbInterleave out;
  ptrdiff_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    __m128i r, g, b;
    k.sixteen(src + 2 * i, r, g, b);
    out.store(dst + 3 * i, r, g, b);
  }
  if (i < pixels) scalar::kKernels.yuy2ToRGB8(src + 2 * i, pixels - i, dst + 3 * i);
}

void yuy2ToBGRA8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  const Yuy2Colour k;
  ptrdiff_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    __m128i r, g, b;
    k.sixteen(src + 2 * i, r, g, b);
    storeBGRA(dst + 4 * i, r, g, b);
  }
  if (i < pixels) scalar::kKernels.yuy2ToBGRA8(src + 2 * i, pixels - i, dst + 4 * i);
}

// ---- RAW10 demosaic: averages round up (pavgb), edges mirror.
//
// Each output row y needs rows y - 1, y and y + 1 (row -1 is row 1, row H is row H - 2), each
// expanded into the colour of its even positions (E) and of its odd positions (O). The expanded
// rows live in a ring of three; a padded scratch row holds the unpacked samples, its pad bytes the
// mirrored neighbours (s(-1) = s(1), s(W) = s(W - 2)), so the horizontal averages need no edge code.

constexpr int kPad = 16;

struct Raw10Rows {
  alignas(16) uint8_t samples[kRaw10MaxWidth + 2 * kPad];
  alignas(16) uint8_t even[3][kRaw10MaxWidth];
  alignas(16) uint8_t odd[3][kRaw10MaxWidth];
  __m128i lo = bytes(0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13, Z, Z, Z, Z);
  __m128i hi = bytes(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 11, 12, 13, 14);
  __m128i evenLanes = _mm_set1_epi16(0x00FF);

  const uint8_t* e(ptrdiff_t y) const { return even[y % 3]; }
  const uint8_t* o(ptrdiff_t y) const { return odd[y % 3]; }

  // Unpacks the high 8 bits of each sample of source row y and expands them into E and O.
  void load(const uint8_t* src, ptrdiff_t y, int width) {
    const uint8_t* row = src + y * (5 * width / 4);
    uint8_t* s = samples + kPad;
    for (int x = 0; x < width; x += 16) {
      // 16 pixels are 20 bytes: groups 0-2 from the load at +0, group 3 from the load at +4.
      const uint8_t* p = row + 5 * x / 4;
      storeu(s + x, _mm_or_si128(_mm_shuffle_epi8(loadu(p), lo), _mm_shuffle_epi8(loadu(p + 4), hi)));
    }
    s[-1] = s[1];
    s[width] = s[width - 2];
    uint8_t* ev = even[y % 3];
    uint8_t* od = odd[y % 3];
    for (int x = 0; x < width; x += 16) {
      const __m128i here = loadu(s + x);
      const __m128i between = _mm_avg_epu8(loadu(s + x - 1), loadu(s + x + 1));
      storeu(ev + x, _mm_or_si128(_mm_and_si128(evenLanes, here), _mm_andnot_si128(evenLanes, between)));
      storeu(od + x, _mm_or_si128(_mm_and_si128(evenLanes, between), _mm_andnot_si128(evenLanes, here)));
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
    // Even rows (R G R G): R from E, G from O, B from O of the rows around.
    // Odd rows (G B G B): G from E, B from O, R from E of the rows around.
    const uint8_t* own = evenRow ? rows.e(y) : rows.o(y);         // R or B of this row
    const uint8_t* mine = evenRow ? rows.o(y) : rows.e(y);        // G of this row
    const uint8_t* gUp = evenRow ? rows.e(up) : rows.o(up);
    const uint8_t* gDown = evenRow ? rows.e(down) : rows.o(down);
    const uint8_t* otherUp = evenRow ? rows.o(up) : rows.e(up);   // B or R of the rows around
    const uint8_t* otherDown = evenRow ? rows.o(down) : rows.e(down);
    uint8_t* out = dst + y * width * pixelSize;
    for (int x = 0; x < width; x += 16) {
      const __m128i g0 = loadu(mine + x);
      const __m128i g = _mm_avg_epu8(_mm_avg_epu8(loadu(gUp + x), g0), _mm_avg_epu8(g0, loadu(gDown + x)));
      const __m128i a = loadu(own + x);
      const __m128i c = _mm_avg_epu8(loadu(otherUp + x), loadu(otherDown + x));
      const __m128i r = evenRow ? a : c;
      const __m128i b = evenRow ? c : a;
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

// The conversions that have only the scalar formula take the scalar code in this class. Calls,
// not copies of the scalar table's pointers, so that this table needs no run-time initialisation.
void rl16To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  scalar::kKernels.rl16To8(src, width, height, srcStride, shift, dst0, dst1);
}
void yuy2ToLuminance8(const uint8_t* src, ptrdiff_t pixels, uint8_t* dst) {
  scalar::kKernels.yuy2ToLuminance8(src, pixels, dst);
}
void yuy2ToLuminance16(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  scalar::kKernels.yuy2ToLuminance16(src, pixels, shift, dst);
}
void nv12ToLuminance16(const uint8_t* src, ptrdiff_t pixels, int shift, uint16_t* dst) {
  scalar::kKernels.nv12ToLuminance16(src, pixels, shift, dst);
}
bool raw10ToLuminance16(const uint8_t* src, int width, int height, int shift, uint16_t* dst) {
  return scalar::kKernels.raw10ToLuminance16(src, width, height, shift, dst);
}
void rectifyRGB8(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  scalar::kKernels.rectifyRGB8(table, src, srcWidth, pixels, dst);
}
void rectifyBGRA8(const uint32_t* table, const uint8_t* src, int srcWidth, ptrdiff_t pixels, uint8_t* dst) {
  scalar::kKernels.rectifyBGRA8(table, src, srcWidth, pixels, dst);
}

}  // namespace

const ConvertKernels kKernels = {
    rl8To8,     rl16To16,    rl12To16,           rl12To8,     rl16To8,      yuy2ToLuminance8,
    yuy2ToLuminance16, nv12ToLuminance16, yuy2ToRGB8, yuy2ToBGRA8, raw10ToLuminance16, raw10ToRGB8,
    raw10ToBGRA8, rectifyRGB8, rectifyBGRA8,
};

}  // namespace hx::image::ssse3
