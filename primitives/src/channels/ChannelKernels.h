// Channel reorder variants of every class and the checks they share (internal).
#pragma once

#include <cstdint>

#include "zpk/zpk.h"

extern "C" {

#define ZPK_CHANNEL_VARIANTS(N)                                                                                       \
  ZpkResult zpkiReorderChannels_8u_C3_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,      \
                                             ZpkRoiSize roi, const int32_t order[3]);                                 \
  ZpkResult zpkiReorderChannelsKeepAlpha_8u_C4_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst,              \
                                                      int32_t dstStep, ZpkRoiSize roi, const int32_t order[3]);       \
  ZpkResult zpkiReorderChannels_8u_C3C4_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,    \
                                               ZpkRoiSize roi, const int32_t order[4], uint8_t value);                \
  ZpkResult zpkiReorderChannels_8u_C4C3_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,    \
                                               ZpkRoiSize roi, const int32_t order[3]);
ZPK_CHANNEL_VARIANTS(0)
ZPK_CHANNEL_VARIANTS(1)
ZPK_CHANNEL_VARIANTS(2)
ZPK_CHANNEL_VARIANTS(3)
ZPK_CHANNEL_VARIANTS(4)
ZPK_CHANNEL_VARIANTS(5)
ZPK_CHANNEL_VARIANTS(6)
ZPK_CHANNEL_VARIANTS(7)
#undef ZPK_CHANNEL_VARIANTS

// The check lists of each form, in their own orders, then the overlap rule: ZPK_OK out of place,
// kZpkReorderInPlace for the same address with equal steps (forms that have it), else a status.
enum { kZpkReorderInPlace = 1 };
ZpkResult zpkCheckReorderC3(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                            const int32_t* order);
ZpkResult zpkCheckReorderKeepAlpha(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep,
                                   ZpkRoiSize roi, const int32_t* order);
ZpkResult zpkCheckReorderC3C4(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                              const int32_t* order);
ZpkResult zpkCheckReorderC4C3(const uint8_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                              const int32_t* order);

}  // extern "C"
