// Entries of the resampler and the sample conversions, the checks every class shares, and the
// dispatched float and double conversions (baseline code).
#include <cstdint>

#include "audio/AudioKernels.h"
#include "core/Dispatch.h"

// Vets the buffers of a sample conversion and defines the entries that pass their arguments
// unchanged to the variant of the running class. The check takes element sizes in bytes, so one
// routine serves pairs of different widths, such as float to 16-bit. It lives in baseline code,
// and the entries below do not call it themselves. The four void conversions at the end have no
// status to return, so their callers must supply a valid count.
extern "C" ZpkResult zpkCheckSampleConvert(const void* src, int32_t srcElem, const void* dst, int32_t dstElem,
                                           int32_t length) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (length <= 0) return ZPK_ERR_SIZE;
  if (src == dst) return ZPK_OK;  // the variants convert the same address in an order that is safe
  const uintptr_t s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
  // The length is known to be positive here, so widening it cannot wrap. Ten floats at 1000 end at
  // 1040, the first byte past the buffer.
  const uintptr_t sEnd = s + uintptr_t(length) * uintptr_t(srcElem), dEnd = d + uintptr_t(length) * uintptr_t(dstElem);
  // Both ranges exclude their end: 16-bit output starting at 1040 is accepted after those ten
  // floats, while output at 1038 shares two bytes and gives -9999.
  return (s < dEnd && d < sEnd) ? ZPK_ERR_OVERLAP : ZPK_OK;
}

ZPK_DISPATCHED(ZpkResult, zpksResamplePolyphaseFixedGetSize_16s,
               (int32_t inRate, int32_t outRate, int32_t length, int32_t* size, int32_t* filterLength,
                int32_t* filterCount, int32_t hint),
               (inRate, outRate, length, size, filterLength, filterCount, hint))
ZPK_DISPATCHED(ZpkResult, zpksResamplePolyphaseFixedInit_16s,
               (int32_t inRate, int32_t outRate, int32_t length, float rollOff, float alpha,
                ZpkPolyphaseFixedState_16s* state, int32_t hint),
               (inRate, outRate, length, rollOff, alpha, state, hint))
ZPK_DISPATCHED(ZpkResult, zpksResamplePolyphaseFixed_16s,
               (const int16_t* src, int32_t length, int16_t* dst, float norm, double* time, int32_t* outLength,
                const ZpkPolyphaseFixedState_16s* state),
               (src, length, dst, norm, time, outLength, state))
ZPK_DISPATCHED(ZpkResult, zpksFloatToShortScaled_32f16s,
               (const float* src, int16_t* dst, int32_t length, ZpkRounding rounding, int32_t scale),
               (src, dst, length, rounding, scale))
ZPK_DISPATCHED(ZpkResult, zpksShortToFloatScaled_16s32f, (const int16_t* src, float* dst, int32_t length, int32_t scale),
               (src, dst, length, scale))

ZPK_DISPATCHED(void, zpkConvert_32f64f, (const float* src, double* dst, int32_t n), (src, dst, n))
ZPK_DISPATCHED(void, zpkConvertSaturate_64f32f, (const double* src, float* dst, int32_t n), (src, dst, n))
ZPK_DISPATCHED(void, zpkConvertScaled_16s64f, (const int16_t* src, double* dst, int32_t n, const double* factor),
               (src, dst, n, factor))
ZPK_DISPATCHED(void, zpkConvertUnscaled_16s64f, (const int16_t* src, double* dst, int32_t n), (src, dst, n))
