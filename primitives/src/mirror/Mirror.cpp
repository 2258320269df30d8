// Entries of the mirrors and the checks every class shares (baseline code).
#include "core/Dispatch.h"
#include "core/Overlap.h"
#include "mirror/MirrorKernels.h"

extern "C" ZpkResult zpkCheckFlip(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, ZpkRoiSize roi,
                                  ZpkFlipAxis axis, int32_t pixelBytes) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  if (axis > ZpkFlipBoth) return ZPK_ERR_AXIS;
  if ((axis != ZpkFlipColumnOrder && roi.height < 2) || (axis != ZpkFlipRowOrder && roi.width < 2)) return ZPK_ERR_SIZE;
  // Partly overlapping regions would be read after they were written.
  const int64_t rowBytes = int64_t{roi.width} * pixelBytes;
  if (zpkRegionsShareByte(src, srcStep, rowBytes, roi.height, dst, dstStep, rowBytes, roi.height))
    return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

extern "C" ZpkResult zpkCheckFlipInPlace(const void* image, ZpkRoiSize roi, ZpkFlipAxis axis) {
  if (!image) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  if (axis > ZpkFlipBoth) return ZPK_ERR_AXIS;
  if ((axis != ZpkFlipColumnOrder && roi.height < 2) || (axis != ZpkFlipRowOrder && roi.width < 2)) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

extern "C" ZpkResult zpkCheckFlipDiagonal(const void* src, int32_t srcStep, const void* dst, int32_t dstStep,
                                          ZpkRoiSize roi, int32_t elementBytes, int32_t elementCode,
                                          ZpkOverlapTest overlap) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (srcStep <= 0 || dstStep <= 0 || srcStep % elementBytes || dstStep % elementBytes) return ZPK_ERR_STEP;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // The source is H wide and W high. The test is exact, so one direction settles it.
  if (overlap(elementCode, src, srcStep, ZpkRoiSize{roi.height, roi.width}, dst, dstStep, roi)) return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

extern "C" ZpkResult zpkCheckFlipPacked(const void* src, int32_t srcStep, const void* dst, int32_t dstStep,
                                        ZpkRoiSize roi, ZpkFlipAxis axis, int32_t minWidth, int32_t pixelBytes) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width < minWidth || roi.height <= 0) return ZPK_ERR_SIZE;
  if (axis != ZpkFlipColumnOrder) return ZPK_ERR_AXIS;
  // Rows are read from one end while written from the other: no overlap at all, not even the
  // same region.
  const int64_t rowBytes = int64_t{roi.width} * pixelBytes;
  if (zpkRegionsShareByte(src, srcStep, rowBytes, roi.height, dst, dstStep, rowBytes, roi.height))
    return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

// Element code: 1 one byte, 5 and 7 two bytes, 11 four bytes, any other none. Every row of each
// region against every row of the other, offsets in 64 bits (the corner test let interleaved rows
// through).
extern "C" int32_t zpkImagesOverlapExact(int32_t elementCode, const void* a, int32_t stepA, ZpkRoiSize sizeA,
                                         const void* b, int32_t stepB, ZpkRoiSize sizeB) {
  const int64_t e = elementCode == 1 ? 1 : (elementCode == 5 || elementCode == 7) ? 2 : elementCode == 11 ? 4 : 0;
  if (e == 0 || sizeA.height <= 0 || sizeA.width <= 0 || sizeB.height <= 0 || sizeB.width <= 0) return 0;
  return zpkRegionsShareByte(a, stepA, e * sizeA.width, sizeA.height, b, stepB, e * sizeB.width, sizeB.height) ? 1
                                                                                                                : 0;
}

#define ZPK_FLIP_ENTRY(T, name)                                                                                 \
  ZPK_DISPATCHED(ZpkResult, name,                                                                               \
                 (const T* src, int32_t srcStep, T* dst, int32_t dstStep, ZpkRoiSize roi, ZpkFlipAxis axis), \
                 (src, srcStep, dst, dstStep, roi, axis))
#define ZPK_FLIP_IN_ENTRY(T, name) \
  ZPK_DISPATCHED(ZpkResult, name, (T * image, int32_t step, ZpkRoiSize roi, ZpkFlipAxis axis), (image, step, roi, axis))

ZPK_FLIP_ENTRY(uint8_t, zpkiFlip_8u_C1)
ZPK_FLIP_ENTRY(uint8_t, zpkiFlip_8u_C3)
ZPK_FLIP_ENTRY(uint8_t, zpkiFlip_8u_C4)
ZPK_FLIP_ENTRY(uint16_t, zpkiFlip_16u_C1)
ZPK_FLIP_ENTRY(uint16_t, zpkiFlip_16u_C4)
ZPK_FLIP_ENTRY(int32_t, zpkiFlip_32s_C1)
ZPK_FLIP_IN_ENTRY(uint8_t, zpkiFlipInPlace_8u_C1)
ZPK_FLIP_IN_ENTRY(uint8_t, zpkiFlipInPlace_8u_C3)
ZPK_FLIP_IN_ENTRY(uint8_t, zpkiFlipInPlace_8u_C4)
ZPK_FLIP_IN_ENTRY(uint16_t, zpkiFlipInPlace_16u_C1)
ZPK_FLIP_IN_ENTRY(uint16_t, zpkiFlipInPlace_16u_C4)

ZPK_DISPATCHED(ZpkResult, zpkiFlipYUY2_8u_C2,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi, ZpkFlipAxis axis,
                int32_t streamingHint),
               (src, srcStep, dst, dstStep, roi, axis, streamingHint))
ZPK_DISPATCHED(ZpkResult, zpkiFlipUVMap_32f_C2,
               (const float* src, int32_t srcStep, float* dst, int32_t dstStep, ZpkRoiSize roi, ZpkFlipAxis axis,
                int32_t streamingHint),
               (src, srcStep, dst, dstStep, roi, axis, streamingHint))
