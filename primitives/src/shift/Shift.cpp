// Entries of the plane shift family and the checks their variants share (baseline code).
#include "core/Dispatch.h"
#include "core/Overlap.h"
#include "shift/ShiftKernels.h"

// Checks shift arguments in a fixed order, the first failure deciding the result, and makes the
// family's entries from ZPK_SHIFT_LIST.
extern "C" ZpkResult zpkCheckShiftPlane(const void* src, int32_t srcStep, const void* dst, int32_t dstStep,
                                        ZpkRoiSize roi, int32_t pixelBytes, const void* counts) {
  if (!src || !dst || !counts) return ZPK_ERR_NULL;
  if (srcStep <= 0 || dstStep <= 0) return ZPK_ERR_STEP;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // Must precede the overlap test, which would refuse this permitted in-place case.
  if (src == dst && srcStep == dstStep) return ZPK_OK;
  // Widened first, so width times pixelBytes cannot overflow 32 bits.
  const int64_t w = int64_t{roi.width} * pixelBytes, h = roi.height;
  if (zpkRegionsShareByte(src, srcStep, w, h, dst, dstStep, w, h)) return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

#define ZPK_SHIFT_ENTRY(name, T, dir, ch, keep, one, byValue, PARAMS, ARGS) \
  ZPK_DISPATCHED(ZpkResult, name, PARAMS, ARGS)
ZPK_SHIFT_LIST(ZPK_SHIFT_ENTRY)
#undef ZPK_SHIFT_ENTRY
