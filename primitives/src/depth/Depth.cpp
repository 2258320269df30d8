// Entries of the bit-depth family and the checks their variants share (baseline code).
#include "core/Dispatch.h"
#include "depth/DepthKernels.h"
#include "core/Overlap.h"

// The order of the tests decides which code a call with several bad arguments gets: null, then
// size, then step, then overlap. Nothing is read through the pointers.
extern "C" ZpkResult zpkCheckDepthConvert(const void* src, int32_t srcStep, int32_t srcElem, const void* dst,
                                          int32_t dstStep, int32_t dstElem, ZpkRoiSize roi) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  if (srcStep <= 0 || dstStep <= 0) return ZPK_ERR_STEP;
  // Widened before the multiplication: a width of 2^30 with 4-byte elements makes a row of 2^32
  // bytes, which 32 bits cannot hold.
  const int64_t w = roi.width, h = roi.height;
  // Each plane has its own row width in bytes. With 50 elements going from 1 to 2 bytes, both
  // steps 150 and dst at src + 50, source rows cover bytes 0 to 49 and destination rows 50 to 149
  // of each 150, so the call passes. There is no exemption for src == dst, which shares the first
  // byte and is refused.
  if (zpkRegionsShareByte(src, srcStep, w * srcElem, h, dst, dstStep, w * dstElem, h)) return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

extern "C" ZpkResult zpkCheckSameSize(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, int32_t elem,
                                      ZpkRoiSize roi, bool testSteps) {
  if (!src || !dst) return ZPK_ERR_NULL;
  // Steps come before the size here, so a zero step with a zero width gives ZPK_ERR_STEP, where
  // zpkCheckDepthConvert gives ZPK_ERR_SIZE. Without testSteps, zero and negative steps go on to
  // the overlap test, which takes any sign.
  if (testSteps && (srcStep <= 0 || dstStep <= 0)) return ZPK_ERR_STEP;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // Has to precede the overlap test, which would refuse the identical plane. The same pointer with
  // different steps is not in place: row 0 coincides, so it ends as an overlap.
  if (src == dst && srcStep == dstStep) return ZPK_OK;  // in place
  const int64_t w = roi.width, h = roi.height;
  if (zpkRegionsShareByte(src, srcStep, w * elem, h, dst, dstStep, w * elem, h)) return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

// The parameter lists of these entries match those of the _cpu0 to _cpu7 variants in
// DepthKernels.h; change both together.
ZPK_DISPATCHED(ZpkResult, zpkiByteToUShort_8u16u_C1,
               (const uint8_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiSaturateToByte_16u8u_C1,
               (const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiUShortToFloat_16u32f_C1,
               (const uint16_t* src, int32_t srcStep, float* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiRoundToUShort_32f16u_C1,
               (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi,
                ZpkRounding rounding),
               (src, srcStep, dst, dstStep, roi, rounding))
ZPK_DISPATCHED(ZpkResult, zpkiShiftLeft_16u_C1,
               (const uint16_t* src, int32_t srcStep, uint32_t shift, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, shift, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiAddConstScaled_16u_C1,
               (const uint16_t* src, int32_t srcStep, uint16_t value, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi,
                int32_t scale),
               (src, srcStep, value, dst, dstStep, roi, scale))
ZPK_DISPATCHED(ZpkResult, zpkiScaleByConst_32f_C1,
               (const float* src, int32_t srcStep, float value, float* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, value, dst, dstStep, roi))
