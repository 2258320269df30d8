#pragma once
// The per-pixel bilinear kernel, shared by the row routines of every processor class. Internal
// linkage on purpose: each translation unit keeps its own copy, built with its own flags.
#include <cstddef>
#include <cstdint>

#include "rectify/RectifyRows.h"

namespace hx::rectify {
namespace {

// Weights fx, fy in 1/16 pixel. The sum stays below 16 * 16 * 255, so 16-bit arithmetic is exact.
template <int kOutChannels>
inline void interpolatePixel(const BilinearTaps& t, int32_t offset, unsigned fx, unsigned fy, uint8_t* o) {
  const uint8_t* p00 = t.p00 + offset;
  const uint8_t* p01 = t.p01 + offset;
  const uint8_t* p10 = t.p10 + offset;
  const uint8_t* p11 = t.p11 + offset;
  const uint16_t wx0 = static_cast<uint16_t>(16u - fx), wx1 = static_cast<uint16_t>(fx);
  const uint16_t wy0 = static_cast<uint16_t>(16u - fy), wy1 = static_cast<uint16_t>(fy);
  uint8_t v[4];
  for (int c = 0; c < 4; ++c) {
    const uint16_t top = static_cast<uint16_t>(wx0 * p00[c] + wx1 * p01[c]);
    const uint16_t bottom = static_cast<uint16_t>(wx0 * p10[c] + wx1 * p11[c]);
    const uint16_t s = static_cast<uint16_t>(wy0 * top + wy1 * bottom);
    v[c] = static_cast<uint8_t>(s >> 8);
  }
  if constexpr (kOutChannels == 4) {
    o[0] = v[0];
    o[1] = v[1];
    o[2] = v[2];
    o[3] = v[3];
  } else {
    o[0] = v[2];
    o[1] = v[1];
    o[2] = v[0];
  }
}

}  // namespace
}  // namespace hx::rectify
