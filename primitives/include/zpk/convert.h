// Element conversions of one run: floats and doubles to 8- and 32-bit integers with a power-of-two
// scale, half precision to and from 16-bit integers and floats, integer widening to floats and
// doubles, 64- to 32-bit narrowing, and the row conversions between 8-, 16-, 32-bit integers and
// floats in one-channel and fourth-channel-keeping form. C linkage. Included by zpk.h.
//
// Every entry checks, in order: -8 a null pointer, -6 a length not above 0 (or, for the
// four-channel rows, not a multiple of 4), -5 a scale out of its range where one is given,
// -9999 source and destination share a byte. Nothing is written when a check fails. Lengths are
// elements (four per pixel for the four-channel rows); any alignment is accepted.
//
// Rounding flags: 0 truncates toward zero, any other value rounds to nearest with ties to even
// (the half-to-integer conversion: in the caller's rounding control). Scales: each element is
// multiplied by 2^-s first; s = 0 multiplies nothing. The caller's rounding control and
// invalid-operation flag are the same after every call as before it.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Floats to 8-bit integers, saturated. By mode: a NaN gives 0. Half away from zero: a NaN gives
// the upper bound (127 or 255).
ZPK_API ZpkResult zpkConvertScaledByMode_32f8s(const float* src, int8_t* dst, int32_t len, int32_t flag, int32_t s);
ZPK_API ZpkResult zpkConvertScaledByMode_32f8u(const float* src, uint8_t* dst, int32_t len, int32_t flag, int32_t s);
ZPK_API ZpkResult zpkConvertScaledHalfAway_32f8s(const float* src, int8_t* dst, int32_t len, int32_t s);
ZPK_API ZpkResult zpkConvertScaledHalfAway_32f8u(const float* src, uint8_t* dst, int32_t len, int32_t s);

// Floats and doubles to 32-bit integers, saturated. By mode: a NaN source gives 0. Half away
// from zero: a NaN gives 2147483647 (floats with the sign bit set: -2147483648).
ZPK_API ZpkResult zpkConvertScaledByMode_32f32s(const float* src, int32_t* dst, int32_t len, int32_t flag,
                                                int32_t s);
ZPK_API ZpkResult zpkConvertScaledByMode_64f32s(const double* src, int32_t* dst, int32_t len, int32_t flag,
                                                int32_t s);
ZPK_API ZpkResult zpkConvertScaledHalfAway_32f32s(const float* src, int32_t* dst, int32_t len, int32_t s);
ZPK_API ZpkResult zpkConvertScaledHalfAway_64f32s(const double* src, int32_t* dst, int32_t len, int32_t s);

// Half precision (IEEE binary16 in a 16-bit word). 16s to half never overflows; half to 16s
// gives 0 for a NaN and saturates; half to float is exact; float to half saturates to infinity
// (to nearest) or to 65504 (toward zero), a NaN gives 0x7FFF / 0xFFFF to nearest and a quiet NaN
// with the top fraction bits toward zero.
ZPK_API ZpkResult zpkConvertByMode_16s16f(const int16_t* src, uint16_t* dst, int32_t len, int32_t flag);
ZPK_API ZpkResult zpkConvertScaledByMode_16f16s(const uint16_t* src, int16_t* dst, int32_t len, int32_t flag,
                                                int32_t s);
ZPK_API ZpkResult zpkConvert_16f32f(const uint16_t* src, float* dst, int32_t len);
ZPK_API ZpkResult zpkConvertByMode_32f16f(const float* src, uint16_t* dst, int32_t len, int32_t flag);

// Integers widened exactly (32s to float rounds beyond 2^24 in the caller's rounding control).
ZPK_API ZpkResult zpkConvert_8s32f(const int8_t* src, float* dst, int32_t len);
ZPK_API ZpkResult zpkConvert_8u32f(const uint8_t* src, float* dst, int32_t len);
ZPK_API ZpkResult zpkConvert_16s32f(const int16_t* src, float* dst, int32_t len);
ZPK_API ZpkResult zpkConvert_16u32f(const uint16_t* src, float* dst, int32_t len);
ZPK_API ZpkResult zpkConvert_32s32f(const int32_t* src, float* dst, int32_t len);
ZPK_API ZpkResult zpkConvert_32s64f(const int32_t* src, double* dst, int32_t len);
// x / 2^s rounded half away from zero, saturated; s 1 to 32 (else -5); len 0 converts nothing.
ZPK_API ZpkResult zpkConvertScaledHalfAway_64s32s(const int64_t* src, int32_t* dst, int32_t len, int32_t s);

// Row conversions. Integer narrowing saturates; float narrowing clamps (a NaN gives the upper
// bound) and converts in the caller's rounding control; widening is exact. The KeepAlpha rows
// convert the first three elements of each four-element pixel and leave the destination's
// fourth as it was. `streaming` non-zero writes the one-channel widening rows with streaming
// stores (the same values).
ZPK_API ZpkResult zpkSaturateRowToByte_32s8s(const int32_t* src, int8_t* dst, int32_t count);
ZPK_API ZpkResult zpkSaturateRowToByteKeepAlpha_32s8s_C4(const int32_t* src, int8_t* dst, int32_t count);
ZPK_API ZpkResult zpkSaturateRowToByte_32s8u(const int32_t* src, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkSaturateRowToByteKeepAlpha_32s8u_C4(const int32_t* src, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkSaturateRowToByte_16s8u(const int16_t* src, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkWidenRow_8s32s(const int8_t* src, int32_t* dst, int32_t count, uint32_t streaming);
ZPK_API ZpkResult zpkWidenRowKeepAlpha_8s32s_C4(const int8_t* src, int32_t* dst, int32_t count);
ZPK_API ZpkResult zpkWidenRow_8u32s(const uint8_t* src, int32_t* dst, int32_t count, uint32_t streaming);
ZPK_API ZpkResult zpkWidenRowKeepAlpha_8u32s_C4(const uint8_t* src, int32_t* dst, int32_t count);
ZPK_API ZpkResult zpkWidenRowToFloat_8s32f(const int8_t* src, float* dst, int32_t count, uint32_t streaming);
ZPK_API ZpkResult zpkWidenRowToFloatKeepAlpha_8s32f_C4(const int8_t* src, float* dst, int32_t count);
ZPK_API ZpkResult zpkWidenRowToFloat_8u32f(const uint8_t* src, float* dst, int32_t count, uint32_t streaming);
ZPK_API ZpkResult zpkWidenRowToFloatKeepAlpha_8u32f_C4(const uint8_t* src, float* dst, int32_t count);
ZPK_API ZpkResult zpkWidenRowToFloat_16s32f(const int16_t* src, float* dst, int32_t count, uint32_t streaming);
ZPK_API ZpkResult zpkWidenRowToFloatKeepAlpha_16s32f_C4(const int16_t* src, float* dst, int32_t count);
ZPK_API ZpkResult zpkWidenRowToFloatKeepAlpha_16u32f_C4(const uint16_t* src, float* dst, int32_t count);
ZPK_API ZpkResult zpkRoundRowByMode_32f8s(const float* src, int8_t* dst, int32_t count);
ZPK_API ZpkResult zpkRoundRowByModeKeepAlpha_32f8s_C4(const float* src, int8_t* dst, int32_t count);
ZPK_API ZpkResult zpkRoundRowByMode_32f8u(const float* src, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkRoundRowByModeKeepAlpha_32f8u_C4(const float* src, uint8_t* dst, int32_t count);
ZPK_API ZpkResult zpkRoundRowByMode_32f16s(const float* src, int16_t* dst, int32_t count);
ZPK_API ZpkResult zpkRoundRowByModeKeepAlpha_32f16s_C4(const float* src, int16_t* dst, int32_t count);
ZPK_API ZpkResult zpkRoundRowByModeKeepAlpha_32f16u_C4(const float* src, uint16_t* dst, int32_t count);

#ifdef __cplusplus
}
#endif
