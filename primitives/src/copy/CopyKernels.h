// Byte, row and plane copy kernels of every class (internal: none leaves the library), and the
// argument checks every plane-copy variant shares.
#pragma once

#include <cstdint>

#include "zpk/zpk.h"

extern "C" {

// Plane-copy checks, the same in every class: -8, -6, -9999 (overlap), ZPK_OK to copy, or
// kZpkNothingToCopy when source and destination are the same region (the result is 0).
enum { kZpkNothingToCopy = 1 };
ZpkResult zpkCheckPlaneCopy(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                            ZpkRoiSize roi);

#define ZPK_PLANE_VARIANTS(N)                                                                          \
  ZpkResult zpkiCopyPlane_8u_C1_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, \
                                       ZpkRoiSize roi);                                                \
  ZpkResult zpkiCopyPlaneStoreMode_8u_C1_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst,        \
                                                int32_t dstStep, ZpkRoiSize roi, uint32_t storeMode);
ZPK_PLANE_VARIANTS(0)
ZPK_PLANE_VARIANTS(1)
ZPK_PLANE_VARIANTS(2)
ZPK_PLANE_VARIANTS(3)
ZPK_PLANE_VARIANTS(4)
ZPK_PLANE_VARIANTS(5)
ZPK_PLANE_VARIANTS(6)
ZPK_PLANE_VARIANTS(7)
#undef ZPK_PLANE_VARIANTS

// Row copy (classes 1 to 7) and 16-bit pattern fill (classes 1 to 4).
#define ZPK_ROW_KERNELS(N)                                                                         \
  void zpkCopyRow_cpu##N(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t streaming);        \
  void zpkCopyPlaneBody_8u_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, \
                                  int32_t width, int32_t height, uint32_t storeMode);
ZPK_ROW_KERNELS(1)
ZPK_ROW_KERNELS(2)
ZPK_ROW_KERNELS(3)
ZPK_ROW_KERNELS(4)
ZPK_ROW_KERNELS(5)
ZPK_ROW_KERNELS(6)
ZPK_ROW_KERNELS(7)
#undef ZPK_ROW_KERNELS

#define ZPK_FILL16_KERNEL(N) \
  void zpkFillRowPattern_16u_cpu##N(const uint8_t* pattern32, uint8_t* dst, uint32_t n, uint32_t streaming);
ZPK_FILL16_KERNEL(1)
ZPK_FILL16_KERNEL(2)
ZPK_FILL16_KERNEL(3)
ZPK_FILL16_KERNEL(4)
#undef ZPK_FILL16_KERNEL

#define ZPK_STREAMLOAD_KERNEL(N)                                                                    \
  void zpkCopyPlaneStreamLoad_8u_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, \
                                        int32_t width, int32_t height, uint32_t storeMode);
ZPK_STREAMLOAD_KERNEL(3)
ZPK_STREAMLOAD_KERNEL(4)
ZPK_STREAMLOAD_KERNEL(5)
ZPK_STREAMLOAD_KERNEL(6)
ZPK_STREAMLOAD_KERNEL(7)
#undef ZPK_STREAMLOAD_KERNEL

// 2D kernels and strategy choosers (no checks; width and height at least 1).
#define ZPK_ROWS_ARGS const uint8_t *src, int32_t srcStep, uint8_t *dst, int32_t dstStep, int32_t width, int32_t height
void zpkCopyRows_cpu2(ZPK_ROWS_ARGS);
void zpkCopyRows_cpu3(ZPK_ROWS_ARGS);
void zpkCopyRows_cpu4(ZPK_ROWS_ARGS);
void zpkCopyRowsAuto_cpu4(ZPK_ROWS_ARGS);
void zpkCopyRowsAuto_cpu5(ZPK_ROWS_ARGS);
void zpkCopyRowsAuto_cpu6(ZPK_ROWS_ARGS);
void zpkCopyRowsAuto_cpu7(ZPK_ROWS_ARGS);

// 1D copies. Byte counts are at least 1; stream and backward take positive multiples of 64.
void zpkCopyBytes_cpu1(const uint8_t* src, uint8_t* dst, uint32_t n);
void zpkCopyBytes_cpu2(const uint8_t* src, uint8_t* dst, uint32_t n);
void zpkCopyBytes_cpu3(const uint8_t* src, uint8_t* dst, int32_t n);
void zpkMoveBytes_cpu1(const uint8_t* src, uint8_t* dst, uint32_t n);
void zpkMoveBytes_cpu2(const uint8_t* src, uint8_t* dst, int32_t n);
void zpkMoveBytes_cpu3(const uint8_t* src, uint8_t* dst, int32_t n);
void zpkMoveBytes_cpu4(const uint8_t* src, uint8_t* dst, int32_t n);
#define ZPK_BYTES47(N)                                                         \
  uint8_t* zpkCopyBytesVector_cpu##N(const uint8_t* src, uint8_t* dst, int32_t n); \
  void zpkCopyBytesString_cpu##N(const uint8_t* src, uint8_t* dst, int32_t n);
ZPK_BYTES47(4)
ZPK_BYTES47(5)
ZPK_BYTES47(6)
ZPK_BYTES47(7)
#undef ZPK_BYTES47
#define ZPK_BYTES57(N)                                                           \
  void zpkCopyBytesStream_cpu##N(const uint8_t* src, uint8_t* dst, int32_t n);   \
  void zpkCopyBytesBackward_cpu##N(const uint8_t* src, uint8_t* dst, int32_t n); \
  uint8_t* zpkCopyBytesAuto_cpu##N(const uint8_t* src, uint8_t* dst, int32_t n);
ZPK_BYTES57(5)
ZPK_BYTES57(6)
ZPK_BYTES57(7)
#undef ZPK_BYTES57

}  // extern "C"
