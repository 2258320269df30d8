// Four-pixel groups (G = 4) as the SSSE3 routines, with two regular groups of a row blended at once
// in 256-bit lanes (one group per lane). The arithmetic is the SSSE3 routines' 16-bit arithmetic
// lane for lane, so the results are the per-pixel kernel's, bit for bit. This file alone is built
// with -mavx2; templates here stay in the unnamed namespace so no copy leaks to other callers.
#include <immintrin.h>

#include <cstdint>

#include "rectify/RectifyPixel.h"
#include "rectify/RectifyRows.h"

namespace hx::rectify::avx2 {
namespace {

constexpr uint8_t Z = 0x80;  // shuffle index that yields a zero byte

// The group's weights arrive as fx0 fy0 fx1 fy1 fx2 fy2 fx3 fy3; each mask fills four 16-bit lanes
// per pixel (one per channel) for two pixels.
alignas(16) const uint8_t kSpreadFx01[16] = {0, Z, 0, Z, 0, Z, 0, Z, 2, Z, 2, Z, 2, Z, 2, Z};
alignas(16) const uint8_t kSpreadFx23[16] = {4, Z, 4, Z, 4, Z, 4, Z, 6, Z, 6, Z, 6, Z, 6, Z};
alignas(16) const uint8_t kSpreadFy01[16] = {1, Z, 1, Z, 1, Z, 1, Z, 3, Z, 3, Z, 3, Z, 3, Z};
alignas(16) const uint8_t kSpreadFy23[16] = {5, Z, 5, Z, 5, Z, 5, Z, 7, Z, 7, Z, 7, Z, 7, Z};
// R, G, B of the four interpolated BGRA pixels; the last four bytes are filler that the next
// group of the same row overwrites.
alignas(16) const uint8_t kRgbOrder[16] = {2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, 0, 0, 0, 0};

inline __m128i loadMask(const uint8_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); }

// Two pixels' channels in 16-bit lanes.
inline __m128i blendHalf(__m128i ul, __m128i ur, __m128i ll, __m128i lr, __m128i fx, __m128i fy) {
  const __m128i sixteen = _mm_set1_epi16(16);
  const __m128i fx0 = _mm_subs_epi16(sixteen, fx);
  const __m128i top = _mm_adds_epu16(_mm_mullo_epi16(fx0, ul), _mm_mullo_epi16(fx, ur));
  const __m128i bottom = _mm_adds_epu16(_mm_mullo_epi16(fx0, ll), _mm_mullo_epi16(fx, lr));
  const __m128i fy0 = _mm_subs_epi16(sixteen, fy);
  const __m128i sum = _mm_adds_epu16(_mm_mullo_epi16(fy0, top), _mm_mullo_epi16(fy, bottom));
  return _mm_srli_epi16(sum, 8);
}

// Four BGRA pixels from their four neighbour vectors and their eight weight bytes.
inline __m128i blend4(__m128i ul, __m128i ur, __m128i ll, __m128i lr, const uint8_t* weights) {
  const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights));
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = blendHalf(_mm_unpacklo_epi8(ul, zero), _mm_unpacklo_epi8(ur, zero), _mm_unpacklo_epi8(ll, zero),
                               _mm_unpacklo_epi8(lr, zero), _mm_shuffle_epi8(w, loadMask(kSpreadFx01)),
                               _mm_shuffle_epi8(w, loadMask(kSpreadFy01)));
  const __m128i hi = blendHalf(_mm_unpackhi_epi8(ul, zero), _mm_unpackhi_epi8(ur, zero), _mm_unpackhi_epi8(ll, zero),
                               _mm_unpackhi_epi8(lr, zero), _mm_shuffle_epi8(w, loadMask(kSpreadFx23)),
                               _mm_shuffle_epi8(w, loadMask(kSpreadFy23)));
  return _mm_packus_epi16(lo, hi);
}

inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i loadl(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

template <int kOutChannels>
inline void store4(__m128i v, uint8_t* o) {
  if constexpr (kOutChannels == 3) v = _mm_shuffle_epi8(v, loadMask(kRgbOrder));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
}

// Regular group: four consecutive source pixels of one row and their right neighbours.
template <int kOutChannels>
inline void contiguousGroup(const BilinearTaps& t, int32_t o, const uint8_t* weights, uint8_t* out) {
  store4<kOutChannels>(blend4(loadu(t.p00 + o), loadu(t.p01 + o), loadu(t.p10 + o), loadu(t.p11 + o), weights),
                       out);
}

// Irregular group: each pixel with its right neighbour, eight bytes per source row.
template <int kOutChannels>
inline void gatheredGroup(const BilinearTaps& t, const int32_t* o, const uint8_t* weights, uint8_t* out) {
  const __m128i top01 = _mm_unpacklo_epi32(loadl(t.p00 + o[0]), loadl(t.p00 + o[1]));  // ul0 ul1 ur0 ur1
  const __m128i top23 = _mm_unpacklo_epi32(loadl(t.p00 + o[2]), loadl(t.p00 + o[3]));
  const __m128i bot01 = _mm_unpacklo_epi32(loadl(t.p10 + o[0]), loadl(t.p10 + o[1]));
  const __m128i bot23 = _mm_unpacklo_epi32(loadl(t.p10 + o[2]), loadl(t.p10 + o[3]));
  store4<kOutChannels>(blend4(_mm_unpacklo_epi64(top01, top23), _mm_unpackhi_epi64(top01, top23),
                              _mm_unpacklo_epi64(bot01, bot23), _mm_unpackhi_epi64(bot01, bot23), weights),
                       out);
}

inline __m256i loadMask2(const uint8_t* m) { return _mm256_broadcastsi128_si256(loadMask(m)); }

// The 128-bit blend of two pixels' channels, in both lanes.
inline __m256i blendHalf2(__m256i ul, __m256i ur, __m256i ll, __m256i lr, __m256i fx, __m256i fy) {
  const __m256i sixteen = _mm256_set1_epi16(16);
  const __m256i fx0 = _mm256_subs_epi16(sixteen, fx);
  const __m256i top = _mm256_adds_epu16(_mm256_mullo_epi16(fx0, ul), _mm256_mullo_epi16(fx, ur));
  const __m256i bottom = _mm256_adds_epu16(_mm256_mullo_epi16(fx0, ll), _mm256_mullo_epi16(fx, lr));
  const __m256i fy0 = _mm256_subs_epi16(sixteen, fy);
  const __m256i sum = _mm256_adds_epu16(_mm256_mullo_epi16(fy0, top), _mm256_mullo_epi16(fy, bottom));
  return _mm256_srli_epi16(sum, 8);
}

// Two regular groups: group a in the low lane, group b in the high lane; their 16 weight bytes
// follow each other.
template <int kOutChannels>
inline void contiguousGroups2(const BilinearTaps& t, int32_t a, int32_t b, const uint8_t* weights, uint8_t* out) {
  auto pair = [](const uint8_t* p, int32_t oa, int32_t ob) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(loadu(p + oa)), loadu(p + ob), 1);
  };
  const __m256i ul = pair(t.p00, a, b), ur = pair(t.p01, a, b), ll = pair(t.p10, a, b), lr = pair(t.p11, a, b);
  // Weights of group a in the low 8 bytes of the low lane, of group b in those of the high lane.
  const __m256i w = _mm256_permute4x64_epi64(_mm256_castsi128_si256(loadu(weights)), 0x50);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = blendHalf2(_mm256_unpacklo_epi8(ul, zero), _mm256_unpacklo_epi8(ur, zero),
                                _mm256_unpacklo_epi8(ll, zero), _mm256_unpacklo_epi8(lr, zero),
                                _mm256_shuffle_epi8(w, loadMask2(kSpreadFx01)), _mm256_shuffle_epi8(w, loadMask2(kSpreadFy01)));
  const __m256i hi = blendHalf2(_mm256_unpackhi_epi8(ul, zero), _mm256_unpackhi_epi8(ur, zero),
                                _mm256_unpackhi_epi8(ll, zero), _mm256_unpackhi_epi8(lr, zero),
                                _mm256_shuffle_epi8(w, loadMask2(kSpreadFx23)), _mm256_shuffle_epi8(w, loadMask2(kSpreadFy23)));
  __m256i v = _mm256_packus_epi16(lo, hi);
  if constexpr (kOutChannels == 3) {
    // Twelve bytes per lane, then the two lanes' 24 bytes together; the last 8 bytes are filler
    // that the next group of the same row overwrites.
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, loadMask2(kRgbOrder)),
                                    _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
}

template <int kOutChannels, bool kSameSize>
void rectifyRow(const RowArgs& a, int row) {
  const std::vector<uint16_t>& groups = (*a.irregularGroups)[static_cast<std::size_t>(row)];
  const std::size_t n = groups.size();
  if (n == 0) return;
  const int32_t* groupOffsets = a.groupOffsets->ptr<const int32_t>(row);
  const int32_t* pixelOffsets = a.pixelOffsets->ptr<const int32_t>(row);
  const uint8_t* w = a.fractions->ptr(row);
  uint8_t* out = a.out + row * a.outStep;
  int cursor = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const int c = groups[k];
    if constexpr (kSameSize) {
      for (; cursor + 8 <= c; cursor += 8) {
        contiguousGroups2<kOutChannels>(a.taps, groupOffsets[cursor / 4], groupOffsets[cursor / 4 + 1], w + 2 * cursor,
                                        out + kOutChannels * cursor);
      }
      if (cursor < c) {
        contiguousGroup<kOutChannels>(a.taps, groupOffsets[cursor / 4], w + 2 * cursor, out + kOutChannels * cursor);
      }
    }
    const int32_t* o = pixelOffsets + 4 * k;
    if (k + 1 < n) {
      gatheredGroup<kOutChannels>(a.taps, o, w + 2 * c, out + kOutChannels * c);
    } else {
      // The row's last group, one pixel at a time, so no store reaches past the row.
      for (int j = 0; j < 4; ++j) {
        interpolatePixel<kOutChannels>(a.taps, o[j], w[2 * (c + j)], w[2 * (c + j) + 1], out + kOutChannels * (c + j));
      }
    }
    cursor = c + 4;
  }
}

}  // namespace

const RowRoutines kRowRoutines = {4, rectifyRow<3, true>, rectifyRow<3, false>, rectifyRow<4, true>,
                                  rectifyRow<4, false>};

}  // namespace hx::rectify::avx2
