// Four-pixel row routines (G = 4): byte shuffles spread the weights and order the RGB8 output,
// the rest is SSE2 16-bit arithmetic. Bit-identical to the per-pixel kernel: every intermediate
// stays below 16 * 16 * 255, so the saturating additions never saturate.
#include <tmmintrin.h>

#include <cstdint>

#include "rectify/RectifyPixel.h"
#include "rectify/RectifyRows.h"

namespace hx::rectify::ssse3 {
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
      for (; cursor < c; cursor += 4) {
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

}  // namespace hx::rectify::ssse3
