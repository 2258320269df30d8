// Shifts of 16-bit planes with one, three and four channels: left (times 2^n modulo 65536),
// logical right (unsigned, zeros enter) and arithmetic right (signed, the sign enters). Counts
// of 16 and more give 0, or the sign fill for the arithmetic shifts; nothing saturates. C
// linkage. Included by zpk.h.
//
// Steps are positive byte counts; row r starts r x step bytes after the plane. The same plane
// with the same step shifts in place; any other sharing of a byte is -9999. Checks in order:
// -8 a null pointer (counts included), -14 a step not above 0, -6 a width or height not above
// 0, -9999. Nothing is written when a check fails. The KeepAlpha forms leave channel 3 of every
// destination pixel as it was; the OneCount forms apply counts[0] to channels 0 to 2.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

ZPK_API ZpkResult zpkShiftRightLogicalPlane_16u(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                                ZpkRoiSize roi, uint32_t count);
ZPK_API ZpkResult zpkShiftRightArithmeticPlane_16s(const int16_t* src, int32_t srcStep, int16_t* dst,
                                                   int32_t dstStep, ZpkRoiSize roi, uint32_t count);

// counts: 3 entries (C3, KeepAlpha), 4 (C4), 1 used (KeepAlphaOneCount), in channel order.
ZPK_API ZpkResult zpkShiftLeftPlaneKeepAlphaOneCount_16u_C4(const uint16_t* src, int32_t srcStep, uint16_t* dst,
                                                            int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftLeftPlane_16u_C3(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftLeftPlane_16u_C4(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftLeftPlaneKeepAlpha_16u_C4(const uint16_t* src, int32_t srcStep, uint16_t* dst,
                                                    int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightLogicalPlaneKeepAlphaOneCount_16u_C4(const uint16_t* src, int32_t srcStep,
                                                                    uint16_t* dst, int32_t dstStep, ZpkRoiSize roi,
                                                                    const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightLogicalPlane_16u_C3(const uint16_t* src, int32_t srcStep, uint16_t* dst,
                                                   int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightLogicalPlane_16u_C4(const uint16_t* src, int32_t srcStep, uint16_t* dst,
                                                   int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightLogicalPlaneKeepAlpha_16u_C4(const uint16_t* src, int32_t srcStep, uint16_t* dst,
                                                            int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightArithmeticPlaneKeepAlphaOneCount_16s_C4(const int16_t* src, int32_t srcStep,
                                                                       int16_t* dst, int32_t dstStep, ZpkRoiSize roi,
                                                                       const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightArithmeticPlane_16s_C3(const int16_t* src, int32_t srcStep, int16_t* dst,
                                                      int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightArithmeticPlane_16s_C4(const int16_t* src, int32_t srcStep, int16_t* dst,
                                                      int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts);
ZPK_API ZpkResult zpkShiftRightArithmeticPlaneKeepAlpha_16s_C4(const int16_t* src, int32_t srcStep, int16_t* dst,
                                                               int32_t dstStep, ZpkRoiSize roi,
                                                               const uint32_t* counts);

#ifdef __cplusplus
}
#endif
