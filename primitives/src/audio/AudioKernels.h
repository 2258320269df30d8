// Variants, kernels and shared checks of the resampler and the sample conversions (internal:
// none leaves the library but the entries).
#pragma once

#include <cstdint>

#include "zpk/audio.h"

extern "C" {

// Shared checks (baseline code). Conversions: -8 source, -8 destination, -6 length, then -9999
// when the byte ranges share a byte and the starts differ.
ZpkResult zpkCheckSampleConvert(const void* src, int32_t srcElem, const void* dst, int32_t dstElem, int32_t length);

#define ZPK_AUDIO_VARIANTS(N)                                                                                   \
  ZpkResult zpksResamplePolyphaseFixedGetSize_16s_cpu##N(int32_t inRate, int32_t outRate, int32_t length,      \
                                                         int32_t* size, int32_t* filterLength,                 \
                                                         int32_t* filterCount, int32_t hint);                  \
  ZpkResult zpksResamplePolyphaseFixedInit_16s_cpu##N(int32_t inRate, int32_t outRate, int32_t length,         \
                                                      float rollOff, float alpha,                              \
                                                      ZpkPolyphaseFixedState_16s* state, int32_t hint);        \
  ZpkResult zpksResamplePolyphaseFixed_16s_cpu##N(const int16_t* src, int32_t length, int16_t* dst, float norm, \
                                                  double* time, int32_t* outLength,                            \
                                                  const ZpkPolyphaseFixedState_16s* state);                    \
  ZpkResult zpksFloatToShortScaled_32f16s_cpu##N(const float* src, int16_t* dst, int32_t length,              \
                                                 ZpkRounding rounding, int32_t scale);                         \
  ZpkResult zpksShortToFloatScaled_16s32f_cpu##N(const int16_t* src, float* dst, int32_t length, int32_t scale); \
  /* In-place scaling and zeroing of doubles of the set-up: -8 null, -6 count below 1. */                      \
  ZpkResult zpksMulC_64f_I_cpu##N(double factor, double* vector, int32_t count);                               \
  ZpkResult zpkZeroDoubles_cpu##N(double* vector, int32_t count);                                              \
  /* Float and double, 16-bit to double (counts at least 1, no checks). */                                     \
  void zpkConvert_32f64f_cpu##N(const float* src, double* dst, int32_t n);                                     \
  void zpkConvertSaturate_64f32f_cpu##N(const double* src, float* dst, int32_t n);                             \
  void zpkConvertScaled_16s64f_cpu##N(const int16_t* src, double* dst, int32_t n, const double* factor);       \
  void zpkConvertUnscaled_16s64f_cpu##N(const int16_t* src, double* dst, int32_t n);
ZPK_AUDIO_VARIANTS(0)
ZPK_AUDIO_VARIANTS(1)
ZPK_AUDIO_VARIANTS(2)
ZPK_AUDIO_VARIANTS(3)
ZPK_AUDIO_VARIANTS(4)
ZPK_AUDIO_VARIANTS(5)
ZPK_AUDIO_VARIANTS(6)
ZPK_AUDIO_VARIANTS(7)
#undef ZPK_AUDIO_VARIANTS

// The float and double conversions through the dispatch table (no primitive of the kit calls
// them yet): the member of the running class.
void zpkConvert_32f64f(const float* src, double* dst, int32_t n);
void zpkConvertSaturate_64f32f(const double* src, float* dst, int32_t n);
void zpkConvertScaled_16s64f(const int16_t* src, double* dst, int32_t n, const double* factor);
void zpkConvertUnscaled_16s64f(const int16_t* src, double* dst, int32_t n);

// Class 0: the fixed-point dot product with its own argument tests (-8, -6) and its body; the
// nearest-even float kernel.
ZpkResult zpksDotProd_16s64s_cpu0(const int16_t* samples, const int16_t* taps, int32_t count, int64_t* sum);
void zpkDotProdBody_16s64s_cpu0(const int16_t* samples, const int16_t* taps, int32_t count, int64_t* sum);
void zpkConvertNearest_32f16s_cpu0(const float* src, int16_t* dst, int32_t length, float factor);

// Classes 1 and 2: the fixed-point dot product (pairs of products added in 32 bits).
void zpkDotProduct_16s64s_cpu1(const int16_t* samples, const int16_t* taps, int64_t* sum, int64_t n);
void zpkDotProduct_16s64s_cpu2(const int16_t* samples, const int16_t* taps, int64_t* sum, int64_t n);

// Classes 3 to 7: fixed-point (counts a multiple of 4 plus at most one) and floating dot products
// (single-precision products added in double).
#define ZPK_DOT37(N)                                                                                  \
  void zpkDotProd_16s64s_cpu##N(const int16_t* samples, const int16_t* taps, int64_t* sum, int32_t count); \
  void zpkDotProd_16s32f64f_cpu##N(const int16_t* samples, const float* taps, int32_t count, double* sum);
ZPK_DOT37(3)
ZPK_DOT37(4)
ZPK_DOT37(5)
ZPK_DOT37(6)
ZPK_DOT37(7)
#undef ZPK_DOT37

// Classes 1 to 7: float to 16-bit by rounding flag (0 truncation, else nearest even) and half
// away from zero (under the caller's toward-zero rounding, which the variant sets); classes 1
// to 4: 16-bit to float, scaled by *factor and unscaled.
#define ZPK_CONVERT17(N)                                                                                    \
  void zpkConvertScaledByMode_32f16s_cpu##N(const float* src, int16_t* dst, int32_t len, int32_t flag,     \
                                            int32_t s);                                                    \
  void zpkConvertScaledHalfAway_32f16s_cpu##N(const float* src, int16_t* dst, int32_t len, int32_t s);
ZPK_CONVERT17(1)
ZPK_CONVERT17(2)
ZPK_CONVERT17(3)
ZPK_CONVERT17(4)
ZPK_CONVERT17(5)
ZPK_CONVERT17(6)
ZPK_CONVERT17(7)
#undef ZPK_CONVERT17
// Classes 1 to 4: float to unsigned 16-bit by rounding flag; class 4: half away from zero, which
// sets toward-zero rounding itself. Negative values and NaNs give 0, 65535 and above 65535. No
// primitive calls them yet.
#define ZPK_CONVERT14U(N)                                                                                   \
  void zpkConvertScaledByMode_32f16u_cpu##N(const float* src, uint16_t* dst, int32_t len, int32_t flag,    \
                                            int32_t s);
ZPK_CONVERT14U(1)
ZPK_CONVERT14U(2)
ZPK_CONVERT14U(3)
ZPK_CONVERT14U(4)
#undef ZPK_CONVERT14U
void zpkRoundRowHalfAway_32f16u_cpu4(const float* src, uint16_t* dst, int32_t len, int32_t s);
#define ZPK_WIDEN14(N)                                                                                      \
  void zpkConvertScaled_16s32f_cpu##N(const int16_t* src, float* dst, int32_t n, const float* factor);     \
  void zpkConvertUnscaled_16s32f_cpu##N(const int16_t* src, float* dst, int32_t n);
ZPK_WIDEN14(1)
ZPK_WIDEN14(2)
ZPK_WIDEN14(3)
ZPK_WIDEN14(4)
#undef ZPK_WIDEN14

}  // extern "C"
