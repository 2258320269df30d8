// Channel reorder of three- and four-channel 8-bit images. Included by zpk.h.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Destination channel k of every pixel takes source channel order[k]. Steps of any sign but 0.
// The same address with equal steps runs in place (three-channel and keep-alpha forms); the same
// address with other steps, or any other overlap, is -9999. Nothing is written on error.

// 0; -8 (src, dst, order), -6, -14, -60 (an entry above 2, taken unsigned).
ZPK_API ZpkResult zpkiReorderChannels_8u_C3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                            ZpkRoiSize roi, const int32_t order[3]);
// Channels 0 to 2 reordered, the destination's fourth byte kept. 0; -8 (src, dst), -14, -6,
// -8 (order), -60.
ZPK_API ZpkResult zpkiReorderChannelsKeepAlpha_8u_C4(const uint8_t* src, int32_t srcStep, uint8_t* dst,
                                                     int32_t dstStep, ZpkRoiSize roi, const int32_t order[3]);
// Three to four: entries 0 to 2 copy, 3 writes value, 4 or more keeps the destination byte.
// 0; -8, -6, -14, -60 (a negative entry).
ZPK_API ZpkResult zpkiReorderChannels_8u_C3C4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                              ZpkRoiSize roi, const int32_t order[4], uint8_t value);
// Four to three: entries 0 to 3. 0; -8, -6, -14, -60 (an entry above 3, taken unsigned).
ZPK_API ZpkResult zpkiReorderChannels_8u_C4C3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                              ZpkRoiSize roi, const int32_t order[3]);

#ifdef __cplusplus
}
#endif
