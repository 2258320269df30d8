// Per-class tables of the fill family's variants and kernels that have no entry, and helpers of
// the fill tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fill/FillKernels.h"

namespace zpk::test {

using Fill16 = ZpkResult (*)(uint32_t, uint16_t*, int32_t, ZpkRoiSize);
using Copy16 = ZpkResult (*)(const uint16_t*, int32_t, uint16_t*, int32_t, ZpkRoiSize);
using Clear = void (*)(uint8_t*, int32_t);

inline Fill16 fill16Of(int cls) {
  static const Fill16 t[8] = {zpkiFillPlane_16u_C1_cpu0, zpkiFillPlane_16u_C1_cpu1, zpkiFillPlane_16u_C1_cpu2,
                              zpkiFillPlane_16u_C1_cpu3, zpkiFillPlane_16u_C1_cpu4, zpkiFillPlane_16u_C1_cpu5,
                              zpkiFillPlane_16u_C1_cpu6, zpkiFillPlane_16u_C1_cpu7};
  return t[cls];
}

inline Copy16 copy16Of(int cls) {
  static const Copy16 t[8] = {zpkiCopyPlane_16u_C1_cpu0, zpkiCopyPlane_16u_C1_cpu1, zpkiCopyPlane_16u_C1_cpu2,
                              zpkiCopyPlane_16u_C1_cpu3, zpkiCopyPlane_16u_C1_cpu4, zpkiCopyPlane_16u_C1_cpu5,
                              zpkiCopyPlane_16u_C1_cpu6, zpkiCopyPlane_16u_C1_cpu7};
  return t[cls];
}

// The cached zeroing kernel each class's clear uses at small sizes.
inline Clear clearKernelOf(int cls) {
  static const Clear t[8] = {zpkZeroBytes_cpu0,  zpkClearBytes_cpu1, zpkClearBytes_cpu2, zpkClearBytes_cpu3,
                             zpkClearBytes_cpu4, zpkClearBytes_cpu5, zpkClearBytes_cpu6, zpkClearBytes_cpu7};
  return t[cls];
}

inline bool has(const std::vector<std::string>& path, const std::string& tag) {
  return std::find(path.begin(), path.end(), tag) != path.end();
}

inline std::string tag(int cls, const char* what) { return "cpu" + std::to_string(cls) + ":" + what; }

// Index of the first byte of [p, p + n) that is not v, or -1.
inline int64_t firstNot(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return static_cast<int64_t>(i);
  return -1;
}

}  // namespace zpk::test
