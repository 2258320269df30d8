// Mirror variants of every class, the kernels other families may share (row exchange, overlap
// test) and the checks every class runs (internal: none leaves the library but the entries).
#pragma once

#include <cstdint>

#include "zpk/zpk.h"

extern "C" {

#define ZPK_FLIP_OUT(N, T, name) \
  ZpkResult name##_cpu##N(const T* src, int32_t srcStep, T* dst, int32_t dstStep, ZpkRoiSize roi, ZpkFlipAxis axis);
#define ZPK_FLIP_IN(N, T, name) ZpkResult name##_cpu##N(T* image, int32_t step, ZpkRoiSize roi, ZpkFlipAxis axis);
#define ZPK_MIRROR_VARIANTS(N)                                                                                    \
  ZPK_FLIP_OUT(N, uint8_t, zpkiFlip_8u_C1)                                                                        \
  ZPK_FLIP_OUT(N, uint8_t, zpkiFlip_8u_C3)                                                                        \
  ZPK_FLIP_OUT(N, uint8_t, zpkiFlip_8u_C4)                                                                        \
  ZPK_FLIP_OUT(N, uint16_t, zpkiFlip_16u_C1)                                                                      \
  ZPK_FLIP_OUT(N, uint16_t, zpkiFlip_16u_C4)                                                                      \
  ZPK_FLIP_OUT(N, int32_t, zpkiFlip_32s_C1)                                                                       \
  ZPK_FLIP_IN(N, uint8_t, zpkiFlipInPlace_8u_C1)                                                                  \
  ZPK_FLIP_IN(N, uint8_t, zpkiFlipInPlace_8u_C3)                                                                  \
  ZPK_FLIP_IN(N, uint8_t, zpkiFlipInPlace_8u_C4)                                                                  \
  ZPK_FLIP_IN(N, uint16_t, zpkiFlipInPlace_16u_C1)                                                                \
  ZPK_FLIP_IN(N, uint16_t, zpkiFlipInPlace_16u_C4)                                                                \
  ZPK_FLIP_IN(N, int32_t, zpkiFlipInPlace_32s_C1)                                                                 \
  ZpkResult zpkiFlipYUY2_8u_C2_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,         \
                                      ZpkRoiSize roi, ZpkFlipAxis axis, int32_t streamingHint);                   \
  ZpkResult zpkiFlipUVMap_32f_C2_cpu##N(const float* src, int32_t srcStep, float* dst, int32_t dstStep,           \
                                        ZpkRoiSize roi, ZpkFlipAxis axis, int32_t streamingHint);                 \
  int32_t zpkImagesOverlap_cpu##N(int32_t elementCode, const void* a, int32_t stepA, ZpkRoiSize sizeA, const void* b, \
                                  int32_t stepB, ZpkRoiSize sizeB);
ZPK_MIRROR_VARIANTS(0)
ZPK_MIRROR_VARIANTS(1)
ZPK_MIRROR_VARIANTS(2)
ZPK_MIRROR_VARIANTS(3)
ZPK_MIRROR_VARIANTS(4)
ZPK_MIRROR_VARIANTS(5)
ZPK_MIRROR_VARIANTS(6)
ZPK_MIRROR_VARIANTS(7)
#undef ZPK_MIRROR_VARIANTS
#undef ZPK_FLIP_OUT
#undef ZPK_FLIP_IN

// Row exchange of classes 1 to 7: rows i and H-1-i of rowBytes bytes for i below H/2 (H >= 2).
#define ZPK_SWAP_ROWS(N)                                                                   \
  void zpkSwapRows_cpu##N(uint8_t* image, int32_t step, int32_t rowBytes, int32_t height); \
  void zpkSwapRowPair_cpu##N(uint8_t* a, uint8_t* b, int32_t n);
ZPK_SWAP_ROWS(1)
ZPK_SWAP_ROWS(2)
ZPK_SWAP_ROWS(3)
ZPK_SWAP_ROWS(4)
ZPK_SWAP_ROWS(5)
ZPK_SWAP_ROWS(6)
ZPK_SWAP_ROWS(7)
#undef ZPK_SWAP_ROWS

// Check lists, the same in every class. Out of place, after the same-region hand-over: -8, -6,
// -21 (axis above 2), -6 (minimum sizes), -9999 (the regions share a byte), else 0.
ZpkResult zpkCheckFlip(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, ZpkRoiSize roi,
                       ZpkFlipAxis axis, int32_t pixelBytes);
// In place: -8, -6, -21, -6, else 0.
ZpkResult zpkCheckFlipInPlace(const void* image, ZpkRoiSize roi, ZpkFlipAxis axis);
// Diagonal axes: -8, -14 (a step not positive or not a multiple of the element), -6, -9999 (the
// overlap test of the calling class, through its own function), else 0.
typedef int32_t (*ZpkOverlapTest)(int32_t, const void*, int32_t, ZpkRoiSize, const void*, int32_t, ZpkRoiSize);
ZpkResult zpkCheckFlipDiagonal(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, ZpkRoiSize roi,
                               int32_t elementBytes, int32_t elementCode, ZpkOverlapTest overlap);
// YUY2 (minWidth 2) and UV map (minWidth 1): -8, -6, -21, -9999, else 0.
ZpkResult zpkCheckFlipPacked(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, ZpkRoiSize roi,
                             ZpkFlipAxis axis, int32_t minWidth, int32_t pixelBytes);
// The exact overlap test behind zpkImagesOverlap_cpuN.
int32_t zpkImagesOverlapExact(int32_t elementCode, const void* a, int32_t stepA, ZpkRoiSize sizeA, const void* b,
                              int32_t stepB, ZpkRoiSize sizeB);

}  // extern "C"
