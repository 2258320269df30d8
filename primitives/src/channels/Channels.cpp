// Entries of the channel reorders and the check lists every class shares (baseline code).
#include "channels/ChannelKernels.h"
#include "core/Dispatch.h"
#include "core/Overlap.h"

namespace {

// Same address with equal steps: in place where the form has it. Any other shared byte: -9999
// (pointer equality alone let other steps and partial overlaps through, corrupting the image).
ZpkResult overlapRule(const uint8_t* src, int32_t srcStep, int32_t srcPixel, const uint8_t* dst, int32_t dstStep,
                      int32_t dstPixel, ZpkRoiSize roi, bool inPlaceForm) {
  // Must come before the region test, since a region shares every byte with itself and would give
  // -9999. The result 1 is neither 0 nor negative, so a caller that treats any non-zero status as
  // failure would reject valid in-place calls.
  if (inPlaceForm && src == dst && srcStep == dstStep) return kZpkReorderInPlace;
  // Row lengths are passed in bytes and widened before multiplying: 600,000,000 pixels of 4 bytes
  // make 2,400,000,000, beyond 32 bits.
  const bool meet = zpkRegionsShareByte(src, srcStep, int64_t{roi.width} * srcPixel, roi.height, dst, dstStep,
                                        int64_t{roi.width} * dstPixel, roi.height);
  return meet ? ZPK_ERR_OVERLAP : ZPK_OK;
}

}  // namespace

extern "C" ZpkResult zpkCheckReorderC3(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                                       ZpkRoiSize roi, const int32_t* order) {
  if (!src || !dst || !order) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  if (srcStep == 0 || dstStep == 0) return ZPK_ERR_STEP;
  // The unsigned cast catches both ends with one comparison: -1 becomes 4294967295 and fails like
  // 3 does. Repeated entries pass, so {0, 0, 0} is valid.
  for (int k = 0; k < 3; ++k)
    if (static_cast<uint32_t>(order[k]) > 2) return ZPK_ERR_CHANNEL_ORDER;
  return overlapRule(src, srcStep, 3, dst, dstStep, 3, roi, true);
}

extern "C" ZpkResult zpkCheckReorderKeepAlpha(const uint8_t* src, int32_t srcStep, const uint8_t* dst,
                                              int32_t dstStep, ZpkRoiSize roi, const int32_t* order) {
  if (!src || !dst) return ZPK_ERR_NULL;
  // Steps are tested before the size here, unlike in the other three checks: zero width with a
  // zero step gives -14, not -6.
  if (srcStep == 0 || dstStep == 0) return ZPK_ERR_STEP;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  // A null order is reported only after steps and size, but still before the loop reads it.
  if (!order) return ZPK_ERR_NULL;
  for (int k = 0; k < 3; ++k)
    if (static_cast<uint32_t>(order[k]) > 2) return ZPK_ERR_CHANNEL_ORDER;
  // Pixels count as 4 bytes on both sides, so the fourth channel belongs to the compared regions
  // too.
  return overlapRule(src, srcStep, 4, dst, dstStep, 4, roi, true);
}

extern "C" ZpkResult zpkCheckReorderC3C4(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                                         ZpkRoiSize roi, const int32_t* order) {
  if (!src || !dst || !order) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  if (srcStep == 0 || dstStep == 0) return ZPK_ERR_STEP;
  // Reads four entries, one per destination channel, and refuses only negatives. {2, 1, 0, 3} and
  // larger values pass, so the variants must cope with entries that name no source channel.
  for (int k = 0; k < 4; ++k)
    if (order[k] < 0) return ZPK_ERR_CHANNEL_ORDER;
  // With 3 bytes in and 4 out there is no in-place form: the same address falls through to the
  // region test.
  return overlapRule(src, srcStep, 3, dst, dstStep, 4, roi, false);
}

extern "C" ZpkResult zpkCheckReorderC4C3(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                                         ZpkRoiSize roi, const int32_t* order) {
  if (!src || !dst || !order) return ZPK_ERR_NULL;
  if (roi.width <= 0 || roi.height <= 0) return ZPK_ERR_SIZE;
  if (srcStep == 0 || dstStep == 0) return ZPK_ERR_STEP;
  // The limit is 3 because the source has four channels; {3, 2, 1} is valid here but would fail
  // the three-channel check.
  for (int k = 0; k < 3; ++k)
    if (static_cast<uint32_t>(order[k]) > 3) return ZPK_ERR_CHANNEL_ORDER;
  return overlapRule(src, srcStep, 4, dst, dstStep, 3, roi, false);
}

ZPK_DISPATCHED(ZpkResult, zpkiReorderChannels_8u_C3,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                const int32_t order[3]),
               (src, srcStep, dst, dstStep, roi, order))
ZPK_DISPATCHED(ZpkResult, zpkiReorderChannelsKeepAlpha_8u_C4,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                const int32_t order[3]),
               (src, srcStep, dst, dstStep, roi, order))
ZPK_DISPATCHED(ZpkResult, zpkiReorderChannels_8u_C3C4,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                const int32_t order[4], uint8_t value),
               (src, srcStep, dst, dstStep, roi, order, value))
ZPK_DISPATCHED(ZpkResult, zpkiReorderChannels_8u_C4C3,
               (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                const int32_t order[3]),
               (src, srcStep, dst, dstStep, roi, order))
