// The fixed polyphase resampler of 16-bit samples and the scaled conversions between float and
// 16-bit samples. C linkage. Included by zpk.h.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The resampler state: a caller-owned buffer of the size zpksResamplePolyphaseFixedGetSize_16s
// reports. It holds absolute addresses of its own tables, so it is valid only where it was built.
typedef struct ZpkPolyphaseFixedState_16s ZpkPolyphaseFixedState_16s;

// Hint 2 builds floating taps; any other value 16-bit fixed-point taps (value x 2^14).
enum { zpkAlgHintAccurate = 2 };

// Reduces the rates to lowest terms (P/Q), rounds the filter length up to a multiple of 4 (L4)
// and reports the state size, L4 and Q. 0; -8 a null output, -6 a rate or the length not above
// 0, -5 a state above 2^31 - 2 bytes, a prototype count below Q x L4/2, or an input step per
// output above 32767 samples. Outputs are written only on 0.
ZPK_API ZpkResult zpksResamplePolyphaseFixedGetSize_16s(int32_t inRate, int32_t outRate, int32_t length,
                                                        int32_t* size, int32_t* filterLength, int32_t* filterCount,
                                                        int32_t hint);

// Builds the state in the caller's buffer (at least the reported size): a Kaiser-windowed sinc
// low-pass with cut-off rollOff x half the lower rate, one filter per output phase. 0; -8 null
// state, -6 a rate or the length not above 0, -5 rollOff outside (0, 1], alpha below 1, or the
// size limits above. Nothing is written on error.
ZPK_API ZpkResult zpksResamplePolyphaseFixedInit_16s(int32_t inRate, int32_t outRate, int32_t length, float rollOff,
                                                     float alpha, ZpkPolyphaseFixedState_16s* state, int32_t hint);

// Resamples from *time (in input samples from src[0]) the outputs whose positions lie below
// floor(*time) + length, each scaled by norm, rounded half away from zero and saturated; writes
// the count and the time of the next output. The source must hold L4/2 samples of history
// before floor(*time) and as many after floor(*time) + length - 1. 0; -8 a null pointer, -6
// length not above 0, -5 a time that is negative, not finite or not below 2^31, or a state whose
// header is not one the set-up builds. Nothing is written on error.
ZPK_API ZpkResult zpksResamplePolyphaseFixed_16s(const int16_t* src, int32_t length, int16_t* dst, float norm,
                                                 double* time, int32_t* outLength,
                                                 const ZpkPolyphaseFixedState_16s* state);

// Each float times 2^-scale, rounded (0 toward zero, 1 nearest with ties to even, any other
// value half away from zero) and saturated to -32768..32767; a NaN gives 0. The same results in
// every class and under any caller rounding mode; the caller's MXCSR is unchanged afterwards.
// 0; -8 null source or destination, -6 length not above 0, -9999 the arrays overlap other than
// at the same address. Nothing is written on error.
ZPK_API ZpkResult zpksFloatToShortScaled_32f16s(const float* src, int16_t* dst, int32_t length, ZpkRounding rounding,
                                                int32_t scale);

// Each sample times 2^-s, s the scale bounded to -112..126, exactly. 0; -8, -6, -9999 as above.
ZPK_API ZpkResult zpksShortToFloatScaled_16s32f(const int16_t* src, float* dst, int32_t length, int32_t scale);

#ifdef __cplusplus
}
#endif
