// Fill, clear and sample-buffer variants and kernels of every class (internal: none leaves the
// library but the entries).
#pragma once

#include <cstdint>

#include "zpk/zpk.h"

extern "C" {

#define ZPK_FILL_VARIANTS(N)                                                                                  \
  ZpkResult zpkiFill_8u_C1_cpu##N(uint8_t value, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi);              \
  ZpkResult zpkiFillPlane_16u_C1_cpu##N(uint32_t value, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi);      \
  ZpkResult zpkiCopyPlane_16u_C1_cpu##N(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, \
                                        ZpkRoiSize roi);                                                      \
  int16_t* zpksAllocate_16s_cpu##N(int32_t n);                                                                \
  void zpksRelease_cpu##N(void* buffer);                                                                      \
  ZpkResult zpksCopyBlock_16s_cpu##N(const int16_t* src, int16_t* dst, int32_t n);                            \
  ZpkResult zpksClear_16s_cpu##N(int16_t* dst, int32_t n);                                                    \
  ZpkResult zpksCopyBlock_8u_cpu##N(const uint8_t* src, uint8_t* dst, int32_t n);
ZPK_FILL_VARIANTS(0)
ZPK_FILL_VARIANTS(1)
ZPK_FILL_VARIANTS(2)
ZPK_FILL_VARIANTS(3)
ZPK_FILL_VARIANTS(4)
ZPK_FILL_VARIANTS(5)
ZPK_FILL_VARIANTS(6)
ZPK_FILL_VARIANTS(7)
#undef ZPK_FILL_VARIANTS

// The checks and buffer handling every class shares (baseline code).
// 16-bit plane copy: -8, -6, -9999, ZPK_OK, or kZpkNothingToCopy (same region).
ZpkResult zpkCheckPlaneCopy16(const uint16_t* src, int32_t srcStep, const uint16_t* dst, int32_t dstStep,
                              ZpkRoiSize roi);
// Byte block copy: -8, -6, -9999, ZPK_OK, or kZpkNothingToCopy (identical ranges).
ZpkResult zpkCheckBlockCopy8(const uint8_t* src, const uint8_t* dst, int32_t n);
int16_t* zpkAllocateSamples(int32_t n);

// Byte fill row kernels, classes 1 to 4: 16 bytes of the value at pattern.
#define ZPK_FILL8_ROW(N) void zpkFillRowPattern_8u_cpu##N(const uint8_t* pattern, uint8_t* dst, uint32_t n, uint32_t streaming);
ZPK_FILL8_ROW(1)
ZPK_FILL8_ROW(2)
ZPK_FILL8_ROW(3)
ZPK_FILL8_ROW(4)
#undef ZPK_FILL8_ROW

// Class 5 to 7 bodies (arguments checked by the variant).
#define ZPK_BODIES57(N)                                                                           \
  void zpkFillPlaneBody_8u_cpu##N(uint8_t value, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi);  \
  void zpkFillPlaneBody_16u_cpu##N(uint32_t value, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi); \
  void zpkMoveBytes_cpu##N(const uint8_t* src, uint8_t* dst, int32_t n);
ZPK_BODIES57(5)
ZPK_BODIES57(6)
ZPK_BODIES57(7)
#undef ZPK_BODIES57

// Byte kernels: counts at least 1.
void zpkCopyBytes_cpu0(const uint8_t* src, uint8_t* dst, int32_t n);
void zpkZeroBytes_cpu0(uint8_t* dst, int32_t n);
void zpkClearBytes_cpu1(uint8_t* dst, int32_t n);
void zpkClearBytes_cpu2(uint8_t* dst, int32_t n);
void zpkClearBytes_cpu3(uint8_t* dst, int32_t n);
void zpkMoveBytesAuto_cpu4(const uint8_t* src, uint8_t* dst, int32_t n);
#define ZPK_CLEAR47(N)                                   \
  void zpkClearBytes_cpu##N(uint8_t* dst, int32_t n);    \
  void zpkZeroBytesAuto_cpu##N(uint8_t* dst, int32_t n);
ZPK_CLEAR47(4)
ZPK_CLEAR47(5)
ZPK_CLEAR47(6)
ZPK_CLEAR47(7)
#undef ZPK_CLEAR47

}  // extern "C"
