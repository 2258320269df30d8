// Reference copies, patterned buffers and per-class kernel tables of the copy tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "copy/CopyKernels.h"

namespace zpk::test {

inline void fillPattern(uint8_t* p, size_t n, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p[i] = static_cast<uint8_t>(x);
  }
}

// Row r starts r * step after each pointer; the reference is one byte at a time.
inline void referenceCopy(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t w, int32_t h) {
  for (int64_t r = 0; r < h; ++r)
    for (int32_t x = 0; x < w; ++x) dst[r * dstStep + x] = src[r * srcStep + x];
}

// Index of the first differing byte, or -1.
inline int64_t firstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<int64_t>(i);
  return -1;
}

using ByteCopy32 = void (*)(const uint8_t*, uint8_t*, int32_t);
using ByteCopyU32 = void (*)(const uint8_t*, uint8_t*, uint32_t);
using RowCopy = void (*)(const uint8_t*, uint8_t*, uint32_t, uint32_t);

inline RowCopy rowCopyOf(int cls) {
  static const RowCopy t[8] = {nullptr,           zpkCopyRow_cpu1, zpkCopyRow_cpu2, zpkCopyRow_cpu3,
                               zpkCopyRow_cpu4,   zpkCopyRow_cpu5, zpkCopyRow_cpu6, zpkCopyRow_cpu7};
  return t[cls];
}

}  // namespace zpk::test
