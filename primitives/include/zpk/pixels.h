// Runs and small planes of whole pixels: fills with one element or one pixel, moves of one 8-bit
// channel into and out of four-channel rows, masked sets and copies, copies keeping the fourth
// channel, grey to four channels, reversed rows of 16-byte pixels, 16- and 32-bit channel
// reorders between three and four channels, and the transpose tiles of 4-byte (streamed) and
// 16-byte pixels. C linkage. Included by zpk.h.
//
// Counts are pixels (elements for the one-element fills). Checks in order: -8 a null pointer,
// -6 a count, width or height not above 0 (tiles: above 64; square pairs: s above 32 or n above
// s), -14 a step of 0 (square pairs: a step below the block's row), -60 an order entry out of
// range, -9999 source and destination share a byte. Nothing is written when a check fails.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

ZPK_API ZpkResult zpkFill_8u(uint8_t value, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkFill_16s(int16_t value, int16_t* dst, int32_t count);
ZPK_API ZpkResult zpkFill_32s(int32_t value, int32_t* dst, int32_t count);
// Every pixel of dst takes the pixel at `pixel` (3 or 4 elements).
ZPK_API ZpkResult zpkFillPixels_8u_C3(const uint8_t* pixel, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkFillPixels_8u_C4(const uint8_t* pixel, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkFillPixels_16u_C3(const uint16_t* pixel, uint16_t* dst, int32_t count);
ZPK_API ZpkResult zpkFillPixels_16u_C4(const uint16_t* pixel, uint16_t* dst, int32_t count);
ZPK_API ZpkResult zpkFillPixels_32s_C3(const int32_t* pixel, int32_t* dst, int32_t count);
ZPK_API ZpkResult zpkFillPixels_32s_C4(const int32_t* pixel, int32_t* dst, int32_t count);

// dst[4i] = src[i], and dst[i] = src[4i]: point at the channel's first byte; the other bytes of
// the four-channel row are neither read nor written.
ZPK_API ZpkResult zpkCopyChannelToC4_8u(const uint8_t* src, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkCopyChannelFromC4_8u(const uint8_t* src, uint8_t* dst, int32_t count);

// Pixels whose mask byte is non-zero take the value (or the source pixel); the others are not
// written.
ZPK_API ZpkResult zpkSetMasked_8u_C1(uint8_t value, uint8_t* dst, const uint8_t* mask, int32_t count);
ZPK_API ZpkResult zpkSetMasked_8u_C3(const uint8_t* value, uint8_t* dst, const uint8_t* mask, int32_t count);
ZPK_API ZpkResult zpkCopyMasked_8u_C1(const uint8_t* src, uint8_t* dst, const uint8_t* mask, int32_t count);
ZPK_API ZpkResult zpkCopyMasked_8u_C3(const uint8_t* src, uint8_t* dst, const uint8_t* mask, int32_t count);

// The first three channels of every four-channel pixel; the destination's fourth stays.
ZPK_API ZpkResult zpkCopyKeepAlpha_8u_C4(const uint8_t* src, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkCopyKeepAlpha_16u_C4(const uint16_t* src, uint16_t* dst, int32_t count);
// Every grey byte into all four bytes of its pixel.
ZPK_API ZpkResult zpkGrayToFourChannelsRow_8u_C1C4(const uint8_t* src, uint8_t* dst, int32_t count);

// Pixels of 16 bytes in reverse order: into a second row (streaming stores when asked, the
// same bytes), or in place.
ZPK_API ZpkResult zpkReverseRowCopy_32s_C4(const int32_t* src, int32_t* dst, int32_t count, uint32_t streaming);
ZPK_API ZpkResult zpkReverseRowInPlace_32s_C4(int32_t* row, int32_t count);

// Four to three channels: destination channel k takes source channel order[k] (0 to 3). Three
// to four: entries 0 to 2 copy that source channel, 3 writes value, 4 or more keeps the
// destination's element (negative: -60). Steps of any sign but 0.
ZPK_API ZpkResult zpkReorderPlane_16u_C4C3(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const int32_t* order);
ZPK_API ZpkResult zpkReorderPlane_32s_C4C3(const int32_t* src, int32_t srcStep, int32_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const int32_t* order);
ZPK_API ZpkResult zpkReorderPlane_16u_C3C4(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const int32_t* order, uint16_t value);
ZPK_API ZpkResult zpkReorderPlane_32s_C3C4(const int32_t* src, int32_t srcStep, int32_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const int32_t* order, int32_t value);

// One tile of at most 64 x 64 pixels: destination row i, pixel j is source row j, pixel i.
// The 4-byte form writes with streaming stores and one fence. Steps of any sign.
ZPK_API ZpkResult zpkTransposeTileStream_8u_C4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                               int32_t width, int32_t height);
ZPK_API ZpkResult zpkTransposeTile_32s_C4(const int32_t* src, int32_t srcStep, int32_t* dst, int32_t dstStep,
                                          int32_t width, int32_t height);
// Exchanges pixel (upper row i, column j) with (lower row j, column i), i below s, j below n,
// for 16-byte pixels; the upper block is s rows of n pixels, the lower n rows of s pixels.
ZPK_API ZpkResult zpkTransposeSquareInPlace_32s_C4(int32_t* upper, int32_t* lower, int32_t step, int32_t n,
                                                   int32_t s);

#ifdef __cplusplus
}
#endif
