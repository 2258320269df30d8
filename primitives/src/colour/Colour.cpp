// Entries of the colour conversions and the checks their variants share (baseline code).
#include "colour/ColourKernels.h"
#include "core/Dispatch.h"
#include "core/Overlap.h"

// Rejects bad arguments for the colour conversions and lists the conversions' public entries.
// Three checks cover the stretch, the NV12 split and the packed-to-packed cases; each tests null
// pointers first, then the size, then shared bytes, and returns the status of the first test that
// fails. The checks only compare addresses and sizes and never read a pixel. The ZPK_DISPATCHED
// rows below them each tie one entry name to its parameters and to the arguments handed on.
extern "C" ZpkResult zpkCheckStretch(const uint16_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                                     ZpkRoiSize roi) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // Widened before the multiplication: a width of 600000000 makes 2400000000 destination bytes per
  // row, which no longer fits in 32 bits.
  const int64_t w = roi.width, h = roi.height;
  if (zpkRegionsShareByte(src, srcStep, 2 * w, h, dst, dstStep, 4 * w, h)) return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

extern "C" ZpkResult zpkCheckNV12(const uint8_t* src, int32_t srcStep, const uint8_t* luma, int32_t lumaStep,
                                  const uint8_t* chroma, int32_t chromaStep, ZpkRoiSize roi) {
  if (!src || !luma || !chroma) return ZPK_ERR_NULL;
  // A side of 1 would round down to 0 below, so it is refused here and the overlap test always
  // sees at least a 2 x 2 region.
  if (roi.width < 2 || roi.height < 2) return ZPK_ERR_SIZE;
  // Only the even part is read and written.
  const int64_t w = roi.width & ~1, h = roi.height & ~1;
  // All three pairs are compared, the two outputs with each other as well. A 7 x 5 region counts
  // as 6 x 4: 12 source bytes on each of 4 rows, 6 luma bytes on 4 rows and 6 chroma bytes on 2
  // rows.
  if (zpkRegionsShareByte(src, srcStep, 2 * w, h, luma, lumaStep, w, h) ||
      zpkRegionsShareByte(src, srcStep, 2 * w, h, chroma, chromaStep, w, h / 2) ||
      zpkRegionsShareByte(luma, lumaStep, w, h, chroma, chromaStep, w, h / 2))
    return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

extern "C" ZpkResult zpkCheckPacked(const uint8_t* src, int32_t srcStep, int32_t srcBytesPerPixel, const uint8_t* dst,
                                    int32_t dstStep, int32_t dstBytesPerPixel, ZpkRoiSize roi, int32_t minWidth) {
  if (!src || !dst) return ZPK_ERR_NULL;
  // An odd width passes unchanged here, unlike in the NV12 check; a minWidth of 1 or less adds
  // nothing to the test for positive sizes.
  if (roi.width <= 0 || roi.height <= 0 || roi.width < minWidth) return ZPK_ERR_SIZE;
  const int64_t w = roi.width, h = roi.height;
  if (zpkRegionsShareByte(src, srcStep, w * srcBytesPerPixel, h, dst, dstStep, w * dstBytesPerPixel, h))
    return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

// The parenthesised argument list must repeat the parameter names in their order. Both steps have
// the same type, so swapping them would not be caught as a type error.
ZPK_DISPATCHED(ZpkResult, zpkiStretchToGray_16u8u_C1C4,
               (const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi, uint16_t invalid,
                uint8_t alpha),
               (src, srcStep, dst, dstStep, roi, invalid, alpha))
ZPK_DISPATCHED(ZpkResult, zpkiYUY2ToNV12_8u_C2P2,
               (const uint8_t* src, int32_t srcStep, uint8_t* luma, int32_t lumaStep, uint8_t* chroma,
                int32_t chromaStep, ZpkRoiSize roi),
               (src, srcStep, luma, lumaStep, chroma, chromaStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiYUY2ToGray_8u_C2C1,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiWeightedGray_8u_C3C1,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                const float* weights),
               (src, srcStep, dst, dstStep, roi, weights))
ZPK_DISPATCHED(ZpkResult, zpkiWeightedGray_8u_C4C1,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                const float* weights),
               (src, srcStep, dst, dstStep, roi, weights))
ZPK_DISPATCHED(ZpkResult, zpkiYUY2ToBGRA_8u_C2C4,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi, uint8_t alpha),
               (src, srcStep, dst, dstStep, roi, alpha))
ZPK_DISPATCHED(ZpkResult, zpkiYUY2ToBGR_8u_C2C3,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiBGRToYUY2_8u_C3C2,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiBGRAToYUY2_8u_C4C2,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
ZPK_DISPATCHED(ZpkResult, zpkiGrayToBGR_8u_C1C3,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))
