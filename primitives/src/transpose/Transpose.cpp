// Entries of the transposes and the checks every class shares (baseline code).
#include "core/Dispatch.h"
#include "core/Overlap.h"
#include "transpose/TransposeKernels.h"

extern "C" ZpkResult zpkCheckTranspose(const void* src, int32_t srcStep, const void* dst, int32_t dstStep,
                                       ZpkRoiSize roi, int32_t pixelBytes) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // Overlapping regions (the same pointer with other steps among them) would be read after they
  // were written.
  if (zpkRegionsShareByte(src, srcStep, int64_t{roi.width} * pixelBytes, roi.height, dst, dstStep,
                          int64_t{roi.height} * pixelBytes, roi.width))
    return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

extern "C" ZpkResult zpkCheckTransposeInPlace(const void* image, ZpkRoiSize roi) {
  if (!image) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0 || roi.width != roi.height) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

#define ZPK_TRANSPOSE_ENTRY(T, layout)                                                                  \
  ZPK_DISPATCHED(ZpkResult, zpkiTransposeImage_##layout,                                                \
                 (const T* src, int32_t srcStep, T* dst, int32_t dstStep, ZpkRoiSize roi),              \
                 (src, srcStep, dst, dstStep, roi))
ZPK_TRANSPOSE_ENTRY(uint8_t, 8u_C1)
ZPK_TRANSPOSE_ENTRY(uint8_t, 8u_C3)
ZPK_TRANSPOSE_ENTRY(uint8_t, 8u_C4)
ZPK_TRANSPOSE_ENTRY(uint16_t, 16u_C1)
ZPK_TRANSPOSE_ENTRY(uint16_t, 16u_C4)
