// Entries of the plane fill and the sample-buffer primitives, and the checks and allocation every
// class shares (baseline code).
#include <cstddef>

#include "copy/CopyKernels.h"
#include "core/Dispatch.h"
#include "core/Overlap.h"
#include "fill/FillKernels.h"

// Steps are not tested by themselves: zero or negative ones go straight to the overlap test.
extern "C" ZpkResult zpkCheckPlaneCopy16(const uint16_t* src, int32_t srcStep, const uint16_t* dst, int32_t dstStep,
                                        ZpkRoiSize roi) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // Tested before the overlap, since identical regions share every byte and would be refused. The
  // separate code lets a caller tell a copy with no work from one that has to run.
  if (src == dst && srcStep == dstStep) return kZpkNothingToCopy;
  const int64_t rowBytes = 2 * int64_t{roi.width};
  return zpkRegionsShareByte(src, srcStep, rowBytes, roi.height, dst, dstStep, rowBytes, roi.height)
             ? ZPK_ERR_OVERLAP
             : ZPK_OK;
}

extern "C" ZpkResult zpkCheckBlockCopy8(const uint8_t* src, const uint8_t* dst, int32_t n) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (n <= 0) return ZPK_ERR_SIZE;
  if (src == dst) return kZpkNothingToCopy;
  const uintptr_t s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t len = static_cast<uintptr_t>(n);
  // Both ranges are half-open. With src at 100 and n = 16, dst at 116 is accepted because 116 <
  // 116 fails, while dst at 115 overlaps by one byte.
  return (s < d + len && d < s + len) ? ZPK_ERR_OVERLAP : ZPK_OK;
}

extern "C" int16_t* zpkAllocateSamples(int32_t n) {
  if (n <= 0) return nullptr;
  // In 64 bits: 2n of 2^30 samples or more does not fit the allocator's length.
  const int64_t bytes = 2 * int64_t{n};
  // The largest count passed on is 2^30 - 1, which makes 2147483646 bytes. A refused count returns
  // null without calling the allocator, just as a count of zero or less does.
  if (bytes > INT32_MAX) return nullptr;
  return static_cast<int16_t*>(zpkAlignedMalloc(static_cast<int32_t>(bytes)));
}

// The parameters match the per-class declarations in FillKernels.h and have to change with them.
ZPK_DISPATCHED(ZpkResult, zpkiFill_8u_C1, (uint8_t value, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi),
               (value, dst, dstStep, roi))
ZPK_DISPATCHED(int16_t*, zpksAllocate_16s, (int32_t n), (n))
ZPK_DISPATCHED(void, zpksRelease, (void* buffer), (buffer))
ZPK_DISPATCHED(ZpkResult, zpksCopyBlock_16s, (const int16_t* src, int16_t* dst, int32_t n), (src, dst, n))
ZPK_DISPATCHED(ZpkResult, zpksClear_16s, (int16_t* dst, int32_t n), (dst, n))
ZPK_DISPATCHED(ZpkResult, zpksCopyBlock_8u, (const uint8_t* src, uint8_t* dst, int32_t n), (src, dst, n))
