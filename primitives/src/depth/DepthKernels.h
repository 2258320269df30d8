// Variants and shared checks of the bit-depth family (internal: none leaves the library).
#pragma once

#include <cstdint>

#include "zpk/depth.h"

extern "C" {

// Element-size changing conversions: -8, -6, -14, then -9999 when the planes share a byte.
ZpkResult zpkCheckDepthConvert(const void* src, int32_t srcStep, int32_t srcElem, const void* dst, int32_t dstStep,
                               int32_t dstElem, ZpkRoiSize roi);
// Same-size operations: -8, then -14 for a step not above 0 when `testSteps` (before the size),
// -6, then -9999 for any sharing other than the same plane with the same step.
ZpkResult zpkCheckSameSize(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, int32_t elem,
                           ZpkRoiSize roi, bool testSteps);

#define ZPK_DEPTH_VARIANTS(N)                                                                                       \
  ZpkResult zpkiByteToUShort_8u16u_C1_cpu##N(const uint8_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,    \
                                             ZpkRoiSize roi);                                                       \
  ZpkResult zpkiSaturateToByte_16u8u_C1_cpu##N(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,  \
                                               ZpkRoiSize roi);                                                     \
  ZpkResult zpkiUShortToFloat_16u32f_C1_cpu##N(const uint16_t* src, int32_t srcStep, float* dst, int32_t dstStep,    \
                                               ZpkRoiSize roi);                                                     \
  ZpkResult zpkiRoundToUShort_32f16u_C1_cpu##N(const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,    \
                                               ZpkRoiSize roi, ZpkRounding rounding);                               \
  ZpkResult zpkiShiftLeft_16u_C1_cpu##N(const uint16_t* src, int32_t srcStep, uint32_t shift, uint16_t* dst,         \
                                        int32_t dstStep, ZpkRoiSize roi);                                           \
  ZpkResult zpkiAddConstScaled_16u_C1_cpu##N(const uint16_t* src, int32_t srcStep, uint16_t value, uint16_t* dst,    \
                                             int32_t dstStep, ZpkRoiSize roi, int32_t scale);                       \
  ZpkResult zpkiScaleByConst_32f_C1_cpu##N(const float* src, int32_t srcStep, float value, float* dst,               \
                                           int32_t dstStep, ZpkRoiSize roi);
ZPK_DEPTH_VARIANTS(0)
ZPK_DEPTH_VARIANTS(1)
ZPK_DEPTH_VARIANTS(2)
ZPK_DEPTH_VARIANTS(3)
ZPK_DEPTH_VARIANTS(4)
ZPK_DEPTH_VARIANTS(5)
ZPK_DEPTH_VARIANTS(6)
ZPK_DEPTH_VARIANTS(7)
#undef ZPK_DEPTH_VARIANTS

}  // extern "C"
