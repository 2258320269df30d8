// The pixel family's entries, one list (name, parameters, arguments); entries, class variants
// and tests are made from it (internal).
#pragma once

#include <cstdint>

#include "core/Core.h"
#include "zpk/pixels.h"

// Drives the whole family from one list: each row gives X an entry name, its parenthesised
// parameters and the matching parenthesised call arguments. The parentheses keep the commas inside
// from splitting the row into more than three macro arguments. The list is expanded below to
// declare the class variants and again in Pixels.cpp to make the entries, so both stay in step
// with a single row. Arguments repeat the parameter names in declaration order, as in (value, dst,
// mask, count) for zpkSetMasked_8u_C1; swapping two of the same type would still compile and pass
// them wrongly.
#define ZPK_PIXEL_LIST(X) \
  X(zpkFill_8u, (uint8_t value, uint8_t* dst, int32_t count), (value, dst, count)) \
  X(zpkFill_16s, (int16_t value, int16_t* dst, int32_t count), (value, dst, count)) \
  X(zpkFill_32s, (int32_t value, int32_t* dst, int32_t count), (value, dst, count)) \
  X(zpkFillPixels_8u_C3, (const uint8_t* pixel, uint8_t* dst, int32_t count), (pixel, dst, count)) \
  X(zpkFillPixels_8u_C4, (const uint8_t* pixel, uint8_t* dst, int32_t count), (pixel, dst, count)) \
  X(zpkFillPixels_16u_C3, (const uint16_t* pixel, uint16_t* dst, int32_t count), (pixel, dst, count)) \
  X(zpkFillPixels_16u_C4, (const uint16_t* pixel, uint16_t* dst, int32_t count), (pixel, dst, count)) \
  X(zpkFillPixels_32s_C3, (const int32_t* pixel, int32_t* dst, int32_t count), (pixel, dst, count)) \
  X(zpkFillPixels_32s_C4, (const int32_t* pixel, int32_t* dst, int32_t count), (pixel, dst, count)) \
  X(zpkCopyChannelToC4_8u, (const uint8_t* src, uint8_t* dst, int32_t count), (src, dst, count)) \
  X(zpkCopyChannelFromC4_8u, (const uint8_t* src, uint8_t* dst, int32_t count), (src, dst, count)) \
  X(zpkSetMasked_8u_C1, (uint8_t value, uint8_t* dst, const uint8_t* mask, int32_t count), (value, dst, mask, count)) \
  X(zpkSetMasked_8u_C3, (const uint8_t* value, uint8_t* dst, const uint8_t* mask, int32_t count), (value, dst, mask, count)) \
  X(zpkCopyMasked_8u_C1, (const uint8_t* src, uint8_t* dst, const uint8_t* mask, int32_t count), (src, dst, mask, count)) \
  X(zpkCopyMasked_8u_C3, (const uint8_t* src, uint8_t* dst, const uint8_t* mask, int32_t count), (src, dst, mask, count)) \
  X(zpkCopyKeepAlpha_8u_C4, (const uint8_t* src, uint8_t* dst, int32_t count), (src, dst, count)) \
  X(zpkCopyKeepAlpha_16u_C4, (const uint16_t* src, uint16_t* dst, int32_t count), (src, dst, count)) \
  X(zpkGrayToFourChannelsRow_8u_C1C4, (const uint8_t* src, uint8_t* dst, int32_t count), (src, dst, count)) \
  X(zpkReverseRowCopy_32s_C4, (const int32_t* src, int32_t* dst, int32_t count, uint32_t streaming), (src, dst, count, streaming)) \
  X(zpkReverseRowInPlace_32s_C4, (int32_t* row, int32_t count), (row, count)) \
  X(zpkReorderPlane_16u_C4C3, (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const int32_t* order), (src, srcStep, dst, dstStep, roi, order)) \
  X(zpkReorderPlane_32s_C4C3, (const int32_t* src, int32_t srcStep, int32_t* dst, int32_t dstStep, ZpkRoiSize roi, const int32_t* order), (src, srcStep, dst, dstStep, roi, order)) \
  X(zpkReorderPlane_16u_C3C4, (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const int32_t* order, uint16_t value), (src, srcStep, dst, dstStep, roi, order, value)) \
  X(zpkReorderPlane_32s_C3C4, (const int32_t* src, int32_t srcStep, int32_t* dst, int32_t dstStep, ZpkRoiSize roi, const int32_t* order, int32_t value), (src, srcStep, dst, dstStep, roi, order, value)) \
  X(zpkTransposeTileStream_8u_C4, (const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width, int32_t height), (src, srcStep, dst, dstStep, width, height)) \
  X(zpkTransposeTile_32s_C4, (const int32_t* src, int32_t srcStep, int32_t* dst, int32_t dstStep, int32_t width, int32_t height), (src, srcStep, dst, dstStep, width, height)) \
  X(zpkTransposeSquareInPlace_32s_C4, (int32_t* upper, int32_t* lower, int32_t step, int32_t n, int32_t s), (upper, lower, step, n, s))

extern "C" {

// Accepts all three fields because every row calls X with three, though ARGS goes unused: a
// declaration has no call to forward. The return type is fixed here and in ZPK_PIXEL_ENTRY, so a
// row cannot describe a function that returns anything but ZpkResult.
#define ZPK_PIXEL_VARIANTS(name, PARAMS, ARGS) ZPK_DECLARE_CLASS_VARIANTS(ZpkResult, name, PARAMS)
// Expanded inside extern "C", where functions cannot be overloaded on their parameter types. Each
// row therefore needs a name of its own, which is why element type and channel count are part of
// it, as in zpkReorderPlane_16u_C4C3 beside zpkReorderPlane_32s_C4C3.
ZPK_PIXEL_LIST(ZPK_PIXEL_VARIANTS)
#undef ZPK_PIXEL_VARIANTS

// Whether the two byte ranges [a, a + aBytes) and [b, b + bBytes) meet (baseline code).
bool zpkRunsShareByte(const void* a, int64_t aBytes, const void* b, int64_t bBytes);

}  // extern "C"
