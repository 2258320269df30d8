// Variants of the projection primitives and the checks every class shares (baseline code in
// Proj.cpp). A variant makes its primitive's checks in order, then runs its own class's kernel.
#pragma once

#include <cstdint>

#include "ProjPrimitives.h"

// The layout mark a spec records (static: no class unit shares code with another).
static constexpr int32_t zpkProjLayout(bool blocked) { return blocked ? 2 : 1; }

extern "C" {

// Spec bytes in 64 bits: 64 + 8 x width x height, the width rounded up to 8 in the blocked
// layout. The size must be positive.
int64_t zpkProjSpecBytes(ZpkRoiSize size, bool blocked);


ZpkResult zpkProjCheckSpecSize(ZpkRoiSize size, const int32_t* bytes);
ZpkResult zpkProjCheckSpecInit(ZpkRoiSize size, const ZpkProjIntrinsics* intrinsics, const ZpkProjSpec* spec,
                               bool blocked);
// Also refuses a spec whose table another layout (or another size) built.
ZpkResult zpkProjCheckMapPlane(const uint16_t* depth, ZpkRoiSize size, const float* dst, const ZpkProjSpec* spec,
                               bool blocked);
ZpkResult zpkProjCheckMapPoints(const float* src, const float* dst, int32_t count);
ZpkResult zpkProjCheckFillMap(const float* map, ZpkRoiSize size);
// A fill of a non-null value pointer: -8, -6 or 0.
ZpkResult zpkProjCheckFill(const void* value, const void* dst, ZpkRoiSize size);
ZpkResult zpkProjCheckCopy32(const void* src, const void* dst, ZpkRoiSize size);
// Elements of the next piece of a vector copy of `left` elements: whole up to 536,870,911, else
// 536,870,904 (2,147,483,616 bytes), so that every count is copied in pieces of 32-bit bytes.
int64_t zpkProjVectorPiece(int64_t left);
// Also refuses a destination wider than 2^30 - 1 pixels, whose row of floats has no 32-bit count.
ZpkResult zpkProjCheckInvUVMap(const float* src, ZpkRoiSize srcSize, const ZpkRect* region, const float* dst,
                               ZpkRoiSize dstSize);
ZpkResult zpkProjCheckRemap(const uint16_t* src, ZpkRoiSize srcSize, const float* map, const uint16_t* dst,
                            ZpkRoiSize dstSize, int32_t channels);
ZpkResult zpkProjCheckQRFactor(const double* src, int32_t srcRowStep, int32_t srcElemStep, const double* buffer,
                               const double* dst, int32_t dstRowStep, int32_t dstElemStep, int32_t width,
                               int32_t height);
ZpkResult zpkProjCheckQRSolve(const double* factors, int32_t factorsRowStep, int32_t factorsElemStep,
                              const double* buffer, const double* rhs, int32_t rhsVectorStep, int32_t rhsElemStep,
                              const double* solutions, int32_t solutionVectorStep, int32_t solutionElemStep,
                              int32_t width, int32_t height, int32_t count);

// Variant A (classes 0, 1), B (2), C (3) and D (4 to 7) of the spec size.
ZpkResult zpkProjSpecSize_cpu0(ZpkRoiSize size, int32_t* bytes);
ZpkResult zpkProjSpecSize_cpu2(ZpkRoiSize size, int32_t* bytes);
ZpkResult zpkProjSpecSize_cpu3(ZpkRoiSize size, int32_t* bytes);
ZpkResult zpkProjSpecSize_cpu4(ZpkRoiSize size, int32_t* bytes);

#define ZPK_PROJ_VARIANTS(N)                                                                                       \
  ZpkResult zpkProjSpecInit_cpu##N(ZpkRoiSize size, const ZpkProjIntrinsics* intrinsics,                          \
                                   const ZpkProjDistortion* distortion, ZpkProjSpec* spec);                       \
  ZpkResult zpkProjMapPlane_cpu##N(const uint16_t* depth, ZpkRoiSize size, int32_t depthStep, float* dst,         \
                                   int32_t dstStep, const float* rotation, const float* translation,              \
                                   const ZpkProjDistortion* distortion, const ZpkProjIntrinsics* intrinsics,      \
                                   const ZpkProjSpec* spec);                                                      \
  ZpkResult zpkProjMapPoints_cpu##N(const float* src, float* dst, int32_t count,                                  \
                                    const ZpkProjIntrinsics* srcIntrinsics, const ZpkProjDistortion* srcDistortion, \
                                    const float* rotation, const float* translation,                             \
                                    const ZpkProjDistortion* dstDistortion, const ZpkProjIntrinsics* dstIntrinsics); \
  ZpkResult zpkProjFillMap_cpu##N(float* map, int32_t mapStep, ZpkRoiSize size, const uint16_t* depth,            \
                                  int32_t depthStep, uint16_t invalidDepth);                                      \
  ZpkResult zpkProjSetFloat_cpu##N(float value, float* dst, int32_t step, ZpkRoiSize size);                     \
  ZpkResult zpkProjCopyVector32_cpu##N(const void* src, void* dst, int32_t n);                                    \
  ZpkResult zpkProjInvUVMap_cpu##N(const float* src, int32_t srcStep, ZpkRoiSize srcSize, const ZpkRect* region,  \
                                   float* dst, int32_t dstStep, ZpkRoiSize dstSize, int32_t normalise);           \
  ZpkResult zpkProjRemap_cpu##N(const uint16_t* src, ZpkRoiSize srcSize, int32_t srcStep, const float* map,       \
                                int32_t mapStep, uint16_t* dst, ZpkRoiSize dstSize, int32_t dstStep,              \
                                int32_t channels, uint16_t fill);                                                 \
  ZpkResult zpkProjQRFactor_64f_cpu##N(const double* src, int32_t srcRowStep, int32_t srcElemStep, double* buffer, \
                                       double* dst, int32_t dstRowStep, int32_t dstElemStep, int32_t width,       \
                                       int32_t height);                                                           \
  ZpkResult zpkProjQRSolve_64f_cpu##N(const double* factors, int32_t factorsRowStep, int32_t factorsElemStep,     \
                                      double* buffer, const double* rhs, int32_t rhsVectorStep,                   \
                                      int32_t rhsElemStep, double* solutions, int32_t solutionVectorStep,         \
                                      int32_t solutionElemStep, int32_t width, int32_t height, int32_t count);
ZPK_PROJ_VARIANTS(0)
ZPK_PROJ_VARIANTS(1)
ZPK_PROJ_VARIANTS(2)
ZPK_PROJ_VARIANTS(3)
ZPK_PROJ_VARIANTS(4)
ZPK_PROJ_VARIANTS(5)
ZPK_PROJ_VARIANTS(6)
#undef ZPK_PROJ_VARIANTS

// The colour fills and the plane copy have a variant of their own in every class 0 to 7.
#define ZPK_PROJ_FILL_VARIANTS(N)                                                                         \
  ZpkResult zpkProjSetColor3_cpu##N(const uint8_t* value, uint8_t* dst, int32_t step, ZpkRoiSize size);   \
  ZpkResult zpkProjSetColor4_cpu##N(const uint8_t* value, uint8_t* dst, int32_t step, ZpkRoiSize size);   \
  ZpkResult zpkProjCopy32_cpu##N(const void* src, int32_t srcStep, void* dst, int32_t dstStep, ZpkRoiSize size);
ZPK_PROJ_FILL_VARIANTS(0)
ZPK_PROJ_FILL_VARIANTS(1)
ZPK_PROJ_FILL_VARIANTS(2)
ZPK_PROJ_FILL_VARIANTS(3)
ZPK_PROJ_FILL_VARIANTS(4)
ZPK_PROJ_FILL_VARIANTS(5)
ZPK_PROJ_FILL_VARIANTS(6)
ZPK_PROJ_FILL_VARIANTS(7)
#undef ZPK_PROJ_FILL_VARIANTS

}  // extern "C"
