// Entries of the plane copies and the checks their variants share (baseline code).
#include <cstddef>

#include "copy/CopyKernels.h"
#include "core/Dispatch.h"
#include "core/Overlap.h"

// Checks the plane-copy arguments and generates the two copy entries. A variant has to turn
// kZpkNothingToCopy into ZPK_OK before it returns.
extern "C" ZpkResult zpkCheckPlaneCopy(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                                      ZpkRoiSize roi) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // Must come before the overlap test, which would report a plane copied onto itself as an error.
  // The same pointer with a different step is not this case and goes on to that test.
  if (src == dst && srcStep == dstStep) return kZpkNothingToCopy;
  return zpkRegionsShareByte(src, srcStep, roi.width, roi.height, dst, dstStep, roi.width, roi.height)
             ? ZPK_ERR_OVERLAP
             : ZPK_OK;
}

ZPK_DISPATCHED(ZpkResult, zpkiCopyPlane_8u_C1,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (src, srcStep, dst, dstStep, roi))

ZPK_DISPATCHED(ZpkResult, zpkiCopyPlaneStoreMode_8u_C1,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                uint32_t storeMode),
               (src, srcStep, dst, dstStep, roi, storeMode))
