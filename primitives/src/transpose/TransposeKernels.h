// Transpose variants of every class and the checks they share (internal).
#pragma once

#include <cstdint>

#include "zpk/zpk.h"

extern "C" {

#define ZPK_TRANSPOSE_VARIANT(N, T, layout)                                                                     \
  ZpkResult zpkiTransposeImage_##layout##_cpu##N(const T* src, int32_t srcStep, T* dst, int32_t dstStep,          \
                                                 ZpkRoiSize roi);                                               \
  ZpkResult zpkTransposeInPlace_##layout##_cpu##N(T* image, int32_t step, ZpkRoiSize roi);
#define ZPK_TRANSPOSE_VARIANTS(N)                \
  ZPK_TRANSPOSE_VARIANT(N, uint8_t, 8u_C1)       \
  ZPK_TRANSPOSE_VARIANT(N, uint8_t, 8u_C3)       \
  ZPK_TRANSPOSE_VARIANT(N, uint8_t, 8u_C4)       \
  ZPK_TRANSPOSE_VARIANT(N, uint16_t, 16u_C1)     \
  ZPK_TRANSPOSE_VARIANT(N, uint16_t, 16u_C4)
ZPK_TRANSPOSE_VARIANTS(0)
ZPK_TRANSPOSE_VARIANTS(1)
ZPK_TRANSPOSE_VARIANTS(2)
ZPK_TRANSPOSE_VARIANTS(3)
ZPK_TRANSPOSE_VARIANTS(4)
ZPK_TRANSPOSE_VARIANTS(5)
ZPK_TRANSPOSE_VARIANTS(6)
ZPK_TRANSPOSE_VARIANTS(7)
#undef ZPK_TRANSPOSE_VARIANTS
#undef ZPK_TRANSPOSE_VARIANT

// Out of place, after the in-place hand-over: -8, -6, -9999 (the regions share a byte), else 0.
ZpkResult zpkCheckTranspose(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, ZpkRoiSize roi,
                            int32_t pixelBytes);
// In place: -8, -6 (a size not above 0, or not square), else 0.
ZpkResult zpkCheckTransposeInPlace(const void* image, ZpkRoiSize roi);

}  // extern "C"
