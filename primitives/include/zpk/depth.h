// Bit-depth conversion, float rounding, shifts and scaled arithmetic of one-channel planes. C
// linkage. Steps are bytes, signed; row r lies at its plane's start plus r x step. Nothing is
// written when a check fails, and nothing outside the rows' own elements is written.
//
// Overlap: source and destination may be the same plane with the same step where the element
// size is kept (shift, add-constant, scale); any other sharing of a byte returns -9999.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rounding of zpkiRoundToUShort_32f16u_C1: 0 toward zero, 1 nearest (ties to even), any other
// value half away from zero.

// Each byte widened, each 16-bit value saturated to a byte, each 16-bit value as a float: 0;
// -8 null pointer, -6 width or height not above 0, -14 a step not above 0 (in that order).
// Identical results in every class; contiguous rows are one run; large planes are written with
// streaming stores when the largest cache is known and the traffic reaches it.
ZPK_API ZpkResult zpkiByteToUShort_8u16u_C1(const uint8_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                            ZpkRoiSize roi);
ZPK_API ZpkResult zpkiSaturateToByte_16u8u_C1(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                              ZpkRoiSize roi);
ZPK_API ZpkResult zpkiUShortToFloat_16u32f_C1(const uint16_t* src, int32_t srcStep, float* dst, int32_t dstStep,
                                              ZpkRoiSize roi);

// Floats to 0..65535 by the rounding mode; a NaN gives 0, except 65535 in modes 0 and 1 of
// classes 1 to 3. The caller's MXCSR is the same after the call as before. -8, -6, -14.
ZPK_API ZpkResult zpkiRoundToUShort_32f16u_C1(const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                              ZpkRoiSize roi, ZpkRounding rounding);

// (v << shift) mod 65536; shift 0 copies, above 15 (unsigned) fills zeros without reading the
// source. -8, then -14 for a step not above 0, then -6.
ZPK_API ZpkResult zpkiShiftLeft_16u_C1(const uint16_t* src, int32_t srcStep, uint32_t shift, uint16_t* dst,
                                       int32_t dstStep, ZpkRoiSize roi);

// (v + value) x 2^-scale, rounded to nearest with ties to even, saturated to 0..65535. Steps
// are used as passed. -8, -6.
ZPK_API ZpkResult zpkiAddConstScaled_16u_C1(const uint16_t* src, int32_t srcStep, uint16_t value, uint16_t* dst,
                                            int32_t dstStep, ZpkRoiSize roi, int32_t scale);

// dst = src x value, one single-precision multiply per element under the caller's MXCSR. Steps
// are used as passed. -8, -6.
ZPK_API ZpkResult zpkiScaleByConst_32f_C1(const float* src, int32_t srcStep, float value, float* dst,
                                          int32_t dstStep, ZpkRoiSize roi);

#ifdef __cplusplus
}
#endif
