// AVX-512 kernels that need VBMI's byte permutes and bit-field selects on top of F, BW and VL. This
// file alone is built with those flags; the other conversions of the class are the AVX-512 ones
// (see kernelsOf). What does not fill a vector goes to the AVX-512 kernels by plain calls. Results
// are the scalar formula's. Keep templates and inline library code out of here: an inline
// function compiled with these flags could be the copy the linker keeps for every caller.
// GCC 12's own AVX-512 headers trip these warnings on their "undefined" vectors.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <new>

#include "image/ConvertKernels.h"

namespace hx::image::avx512vbmi {
namespace {

using std::ptrdiff_t;

inline __m512i load(const void* p) { return _mm512_loadu_si512(p); }
inline void store(void* p, __m512i v) { _mm512_storeu_si512(p, v); }

// ---- RAW10 luminance: 32 samples from 40 bytes in three instructions. A byte permute gives each
// qword one 5-byte group; a bit-field select then makes word j of the qword the high byte of pixel
// j over 8 bits of the fifth byte that end in the pixel's two low bits, and one shift by 6 leaves
// (high << 2) | low.
struct Raw10Unpack {
  __m512i groups, fields = _mm512_set1_epi64(0x181A101C081E0020LL);
  const uint8_t* end;  // a full load stops here; the last vector's load is masked to its 40 bytes
  explicit Raw10Unpack(const uint8_t* srcEnd) : end(srcEnd) {
    alignas(64) uint8_t idx[64];
    for (int b = 0; b < 64; ++b) idx[b] = static_cast<uint8_t>(5 * (b / 8) + (b % 8 < 5 ? b % 8 : 4));
    groups = _mm512_load_si512(idx);
  }
  __m512i of(__m512i v) const {
    return _mm512_srli_epi16(_mm512_multishift_epi64_epi8(fields, _mm512_permutexvar_epi8(groups, v)), 6);
  }
  __m512i values(const uint8_t* p) const {
    return of(end - p >= 64 ? load(p) : _mm512_maskz_loadu_epi8(0xFFFFFFFFFFULL, p));
  }
};

}  // namespace

// Horizontal 1 2 1 sums of a row as sums of neighbouring pair sums p(x) = s(x) + s(x + 1):
// h(x) = p(x - 1) + p(x), the neighbours across vectors by lane and byte alignment (one
// instruction each). Vertically the same from two rows of sums above: row y is h(y - 1) + 2 h(y)
// + h(y + 1), the first row h(0) + h(1) and the last h(height - 2) + h(height - 1), each shifted as
// the scalar code's (sum << shift) >> 4 (or >> 3 at those two rows). The loops are kept lean and
// the shifts' directions fixed outside them: at 640 pixels a row's bookkeeping took a large part
// of the issue slots. Widths a multiple of 32.
bool raw10ToLuminance16(const uint8_t* src, int width, int height, int shift, uint16_t* dst) {
  if (width % 32 != 0) return avx512::kKernels.raw10ToLuminance16(src, width, height, shift, dst);
  const ptrdiff_t W = width, H = height;
  const ptrdiff_t rowBytes = 5 * W / 4;
  // Whole cache lines: every row stored and reloaded here stays clear of split accesses. Rows up
  // to 2048 pixels work on the stack.
  constexpr ptrdiff_t kStackWidth = 2048;
  alignas(64) uint16_t local[2 * kStackWidth];
  uint16_t* heap = nullptr;
  if (W > kStackWidth) {
    heap = new (std::align_val_t{64}, std::nothrow) uint16_t[static_cast<size_t>(2 * W)];
    if (heap == nullptr) return false;
  }
  uint16_t* const work = heap != nullptr ? heap : local;
  uint16_t* above = work;     // h(y - 1)
  uint16_t* here = work + W;  // h(y)
  const Raw10Unpack unpack(src + H * rowBytes);
  // Calls each(x, h) with the sums of row y, 32 at a time.
  auto sums = [&](ptrdiff_t y, auto each) {
    const uint8_t* const row = src + y * rowBytes;
    __m512i cur = unpack.values(row);
    // s(-1) = s(1), so p(-1) = p(0) = s(0) + s(1).
    __m512i pairsBefore = _mm512_add_epi16(_mm512_permutexvar_epi16(_mm512_setzero_si512(), cur),
                                           _mm512_permutexvar_epi16(_mm512_set1_epi16(1), cur));
    auto step = [&](ptrdiff_t x, __m512i after) {
      const __m512i pairs =
          _mm512_add_epi16(cur, _mm512_alignr_epi8(_mm512_alignr_epi32(after, cur, 4), cur, 2));
      each(x, _mm512_add_epi16(_mm512_alignr_epi8(pairs, _mm512_alignr_epi32(pairs, pairsBefore, 12), 14), pairs));
      pairsBefore = pairs;
      cur = after;
    };
    // The vectors whose next vector loads in full (all but the last row's last ones), then the
    // rest, then the last with s(W) = s(W - 2).
    const ptrdiff_t room = unpack.end - row - 104;
    ptrdiff_t full = room < 0 ? 0 : room / 40 + 1;
    if (full > W / 32 - 1) full = W / 32 - 1;
    ptrdiff_t x = 0;
    const uint8_t* next = row + 40;
    for (const ptrdiff_t fullEnd = 32 * full; x < fullEnd; x += 32, next += 40) step(x, unpack.of(load(next)));
    for (; x + 32 < W; x += 32, next += 40) step(x, unpack.values(next));
    step(x, _mm512_permutexvar_epi16(_mm512_set1_epi16(30), cur));
  };
  auto walk = [&](auto innerShift, auto edgeShift) {
    sums(0, [&](ptrdiff_t x, __m512i h) { store(above + x, h); });
    sums(1, [&](ptrdiff_t x, __m512i below) {
      store(here + x, below);
      store(dst + x, edgeShift(_mm512_add_epi16(load(above + x), below)));
    });
    for (ptrdiff_t y = 1; y + 1 < H; ++y) {
      uint16_t* const out = dst + y * W;
      sums(y + 1, [&](ptrdiff_t x, __m512i below) {
        const __m512i mid = load(here + x);
        const __m512i sum = _mm512_add_epi16(_mm512_add_epi16(load(above + x), below), _mm512_add_epi16(mid, mid));
        store(above + x, below);  // h(y + 1) takes the place of h(y - 1)
        store(out + x, innerShift(sum));
      });
      uint16_t* const t = above;
      above = here;
      here = t;
    }
    uint16_t* const last = dst + (H - 1) * W;
    for (ptrdiff_t x = 0; x < W; x += 32) {
      store(last + x, edgeShift(_mm512_add_epi16(load(above + x), load(here + x))));
    }
  };
  auto left = [](int n) { return [c = _mm_cvtsi32_si128(n)](__m512i v) { return _mm512_sll_epi16(v, c); }; };
  auto right = [](int n) { return [c = _mm_cvtsi32_si128(n)](__m512i v) { return _mm512_srl_epi16(v, c); }; };
  const int inner = shift - 4, edge = shift - 3;
  if (inner >= 0) {
    walk(left(inner), left(edge));
  } else if (edge >= 0) {
    walk(right(-inner), left(edge));
  } else {
    walk(right(-inner), right(-edge));
  }
  if (heap != nullptr) ::operator delete[](heap, std::align_val_t{64});
  return true;
}

namespace {

// ---- RL12 to 8 bits: the AVX-512 kernel's steps with its dword permute and byte shuffle made
// one byte permute: sixteen 12-bit pairs (48 bytes) per vector, each lane's four pairs as words,
// sample 0 in words 0-3 and sample 1 (still four bits up) in words 4-7. Both then shift and mask
// by word, to the low 8 bits of the scalar code's (sample >> shift). A step's 192 bytes are three
// whole loads, and the groups that straddle two of them take a two-vector permute: the four
// 48-byte loads they replace crossed a cache line every other time.
struct Rl12Bytes {
  __m512i words[4], counts, masks;
  // Dwords of two packed vectors: sample 0 of every pair in order, and sample 1.
  __m512i first = _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 16, 20, 24, 28, 18, 22, 26, 30);
  __m512i second = _mm512_setr_epi32(1, 5, 9, 13, 3, 7, 11, 15, 17, 21, 25, 29, 19, 23, 27, 31);
  explicit Rl12Bytes(int shift) {
    // Word j of lane k: the two bytes of pair 4k + j % 4 that hold sample j / 4, in group g. The
    // group starts at byte 48g of the step, so at byte 48g mod 64 of the load it starts in.
    const int lane[16] = {0, 1, 3, 4, 6, 7, 9, 10, 1, 2, 4, 5, 7, 8, 10, 11};
    for (int g = 0; g < 4; ++g) {
      alignas(64) uint8_t idx[64];
      for (int b = 0; b < 64; ++b) idx[b] = static_cast<uint8_t>(48 * g % 64 + 12 * (b / 16) + lane[b % 16]);
      words[g] = _mm512_load_si512(idx);
    }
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
  __m512i cut(__m512i v) const { return _mm512_and_si512(_mm512_srlv_epi16(v, counts), masks); }
};

}  // namespace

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
      const __m512i l0 = load(p), l1 = load(p + 64), l2 = load(p + 128);
      // Dword j of lane k: pairs 4k.. of group j / 2, sample j % 2.
      const __m512i a = _mm512_packus_epi16(m.cut(_mm512_permutexvar_epi8(m.words[0], l0)),
                                            m.cut(_mm512_permutex2var_epi8(l0, m.words[1], l1)));
      const __m512i b = _mm512_packus_epi16(m.cut(_mm512_permutex2var_epi8(l1, m.words[2], l2)),
                                            m.cut(_mm512_permutexvar_epi8(m.words[3], l2)));
      store(d0 + i, _mm512_permutex2var_epi32(a, m.second, b));
      store(d1 + i, _mm512_permutex2var_epi32(a, m.first, b));
    }
    if (i < width) avx512::kKernels.rl12To8(s + 3 * i, width - i, 1, srcStride, shift, d0 + i, d1 + i);
  }
}

// ---- RL16 to 8 bits: both samples of a pair shift at once as 16-bit lanes; two two-vector byte
// permutes take the low bytes of 32 pairs each, one destination's bytes in each half, and a
// blend and a lane shuffle put the halves together. The pairs before the first destination's
// next cache line go to the AVX-512 kernel, so that its stores write whole lines (a store across
// two lines costs about as much as two).
void rl16To8(const uint8_t* src, ptrdiff_t width, ptrdiff_t height, ptrdiff_t srcStride, int shift, uint8_t* dst0,
             uint8_t* dst1) {
  const __m128i count = _mm_cvtsi32_si128(shift);
  // Byte 4i of a pair of vectors is sample 0 of pair i, byte 4i + 2 sample 1.
  alignas(64) uint8_t first[64], second[64];
  for (int i = 0; i < 32; ++i) {
    first[i] = static_cast<uint8_t>(4 * i + 2);  // pairs 0-31: dst0 low, dst1 high
    first[32 + i] = static_cast<uint8_t>(4 * i);
    second[i] = static_cast<uint8_t>(4 * i);  // pairs 32-63: dst1 low, dst0 high
    second[32 + i] = static_cast<uint8_t>(4 * i + 2);
  }
  const __m512i toFirst = _mm512_load_si512(first), toSecond = _mm512_load_si512(second);
  for (ptrdiff_t r = 0; r < height; ++r) {
    const uint8_t* s = src + r * srcStride;
    uint8_t* d0 = dst0 + r * width;
    uint8_t* d1 = dst1 + r * width;
    ptrdiff_t i = static_cast<ptrdiff_t>((64 - reinterpret_cast<uintptr_t>(d0) % 64) % 64);
    if (i + 64 > width) i = 0;
    if (i > 0) avx512::kKernels.rl16To8(s, i, 1, srcStride, shift, d0, d1);
    for (; i + 64 <= width; i += 64) {
      const uint8_t* p = s + 4 * i;
      const __m512i a = _mm512_permutex2var_epi8(_mm512_srl_epi16(load(p), count), toFirst,
                                                 _mm512_srl_epi16(load(p + 64), count));
      const __m512i b = _mm512_permutex2var_epi8(_mm512_srl_epi16(load(p + 128), count), toSecond,
                                                 _mm512_srl_epi16(load(p + 192), count));
      store(d0 + i, _mm512_mask_blend_epi64(0xF0, a, b));
      store(d1 + i, _mm512_shuffle_i64x2(a, b, 0x4E));
    }
    if (i < width) avx512::kKernels.rl16To8(s + 4 * i, width - i, 1, srcStride, shift, d0 + i, d1 + i);
  }
}

namespace {

// ---- RAW10 demosaic to RGB8: the AVX-512 kernel's rows and formula (the SSSE3 one) with its
// shuffles made byte permutes, since they bound it: one two-vector permute takes the 64 high bytes
// of a step from its 80, one each its left and right neighbours, and two per output vector put the
// channels in place (the AVX-512 kernel spends 8 and 15 shuffles on these). BGRA8 stays with the
// AVX-512 kernel: its stores bound it, and permutes gained nothing there.
struct Raw10Rgb {
  alignas(64) uint8_t even[3][kRaw10MaxWidth];
  alignas(64) uint8_t odd[3][kRaw10MaxWidth];
  __m512i highBytes, toLeft, toRight;
  // Output vector o: the bytes of R and G from a two-vector permute, then those of B (the marked
  // ones) from a masked one.
  __m512i twoOf[3], third[3];
  __mmask64 thirdAt[3] = {};
  Raw10Rgb() {
    alignas(64) uint8_t hb[64], l[64], r[64];
    for (int i = 0; i < 64; ++i) {
      hb[i] = static_cast<uint8_t>(5 * (i / 4) + i % 4);
      l[i] = static_cast<uint8_t>(63 + i);  // s(x - 1): the last byte of the vector before, then ours
      r[i] = static_cast<uint8_t>(i + 1);   // s(x + 1): ours, then the first byte of the vector after
    }
    highBytes = _mm512_load_si512(hb);
    toLeft = _mm512_load_si512(l);
    toRight = _mm512_load_si512(r);
    for (int o = 0; o < 3; ++o) {
      alignas(64) uint8_t two[64], one[64];
      for (int i = 0; i < 64; ++i) {
        const int k = 64 * o + i, pixel = k / 3, channel = k % 3;
        two[i] = static_cast<uint8_t>(channel == 1 ? 64 + pixel : pixel);
        one[i] = static_cast<uint8_t>(pixel);
        if (channel == 2) thirdAt[o] |= __mmask64{1} << i;
      }
      twoOf[o] = _mm512_load_si512(two);
      third[o] = _mm512_load_si512(one);
    }
  }

  const uint8_t* e(ptrdiff_t y) const { return even[y % 3]; }
  const uint8_t* o(ptrdiff_t y) const { return odd[y % 3]; }

  // The high 8 bits of the 64 samples at pixel x of a row (the second load stops at the 80 bytes).
  __m512i samples(const uint8_t* row, int x) const {
    const uint8_t* p = row + 5 * x / 4;
    return _mm512_permutex2var_epi8(load(p), highBytes, _mm512_maskz_loadu_epi8(0xFFFFULL, p + 64));
  }

  // Expands source row y into E and O, as the AVX-512 kernel: s(-1) = s(1), s(W) = s(W - 2).
  void expand(const uint8_t* src, ptrdiff_t y, int width) {
    const uint8_t* row = src + y * (5 * width / 4);
    uint8_t* ev = even[y % 3];
    uint8_t* od = odd[y % 3];
    constexpr __mmask64 kEven = 0x5555555555555555ULL;
    __m512i cur = samples(row, 0);
    __m512i prev = _mm512_permutexvar_epi8(_mm512_set1_epi8(1), cur);
    for (int x = 0; x < width; x += 64) {
      const __m512i next =
          x + 64 < width ? samples(row, x + 64) : _mm512_permutexvar_epi8(_mm512_set1_epi8(62), cur);
      const __m512i between = _mm512_avg_epu8(_mm512_permutex2var_epi8(prev, toLeft, cur),
                                              _mm512_permutex2var_epi8(cur, toRight, next));
      store(ev + x, _mm512_mask_blend_epi8(kEven, between, cur));
      store(od + x, _mm512_mask_blend_epi8(kEven, cur, between));
      prev = cur;
      cur = next;
    }
  }

  // Output vector o of a step.
  __m512i piece(int o, __m512i r, __m512i g, __m512i b) const {
    return _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(r, twoOf[o], g), thirdAt[o], third[o], b);
  }
};

void raw10ToRgb(const uint8_t* src, int width, int height, uint8_t* dst) {
  Raw10Rgb rows;
  rows.expand(src, 0, width);
  rows.expand(src, 1, width);
  for (ptrdiff_t y = 0; y < height; ++y) {
    if (y + 1 < height && y >= 1) rows.expand(src, y + 1, width);
    const ptrdiff_t up = y == 0 ? 1 : y - 1;
    const ptrdiff_t down = y + 1 < height ? y + 1 : y - 1;
    const bool evenRow = (y & 1) == 0;
    const uint8_t* own = evenRow ? rows.e(y) : rows.o(y);
    const uint8_t* mine = evenRow ? rows.o(y) : rows.e(y);
    const uint8_t* gUp = evenRow ? rows.e(up) : rows.o(up);
    const uint8_t* gDown = evenRow ? rows.e(down) : rows.o(down);
    const uint8_t* otherUp = evenRow ? rows.o(up) : rows.e(up);
    const uint8_t* otherDown = evenRow ? rows.o(down) : rows.e(down);
    uint8_t* out = dst + y * width * 3;
    for (int x = 0; x < width; x += 64) {
      const __m512i g0 = load(mine + x);
      const __m512i g = _mm512_avg_epu8(_mm512_avg_epu8(load(gUp + x), g0), _mm512_avg_epu8(g0, load(gDown + x)));
      const __m512i a = load(own + x);
      const __m512i c = _mm512_avg_epu8(load(otherUp + x), load(otherDown + x));
      const __m512i r = evenRow ? a : c;
      const __m512i b = evenRow ? c : a;
      uint8_t* o = out + 3 * x;
      store(o, rows.piece(0, r, g, b));
      store(o + 64, rows.piece(1, r, g, b));
      store(o + 128, rows.piece(2, r, g, b));
    }
  }
}

}  // namespace

void raw10ToRGB8(const uint8_t* src, int width, int height, uint8_t* dst) {
  if (width % 64 != 0) return avx512::kKernels.raw10ToRGB8(src, width, height, dst);
  raw10ToRgb(src, width, height, dst);
}

}  // namespace hx::image::avx512vbmi
