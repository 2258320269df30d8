// The conversion family's entries, one list: each row gives the name, the parameters and the
// arguments. The entries, the class variants (name_cpu0 ... name_cpu7) and the tests' tables are
// all made from it (internal: none leaves the library but the entries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "zpk/convert.h"

// Holds the signatures of the conversion family as one table and hands each row to the
// three-argument macro given as X. Convert.cpp passes a macro that makes entries, and this header
// passes one that declares the class variants, so both follow from the same row and cannot drift
// apart. A new row therefore asks for a definition in every class as well. The parentheses around
// the second and third fields keep their inner commas from splitting them, so X receives exactly
// three arguments. Argument names must repeat the parameter names in order.
#define ZPK_CONVERT_LIST(X)                                                                                       \
  X(zpkConvertScaledByMode_32f8s, (const float* src, int8_t* dst, int32_t len, int32_t flag, int32_t s),         \
    (src, dst, len, flag, s))                                                                                     \
  X(zpkConvertScaledByMode_32f8u, (const float* src, uint8_t* dst, int32_t len, int32_t flag, int32_t s),        \
    (src, dst, len, flag, s))                                                                                     \
  X(zpkConvertScaledHalfAway_32f8s, (const float* src, int8_t* dst, int32_t len, int32_t s), (src, dst, len, s)) \
  X(zpkConvertScaledHalfAway_32f8u, (const float* src, uint8_t* dst, int32_t len, int32_t s), (src, dst, len, s)) \
  X(zpkConvertScaledByMode_32f32s, (const float* src, int32_t* dst, int32_t len, int32_t flag, int32_t s),       \
    (src, dst, len, flag, s))                                                                                     \
  X(zpkConvertScaledByMode_64f32s, (const double* src, int32_t* dst, int32_t len, int32_t flag, int32_t s),      \
    (src, dst, len, flag, s))                                                                                     \
  X(zpkConvertScaledHalfAway_32f32s, (const float* src, int32_t* dst, int32_t len, int32_t s),                   \
    (src, dst, len, s))                                                                                           \
  X(zpkConvertScaledHalfAway_64f32s, (const double* src, int32_t* dst, int32_t len, int32_t s),                  \
    (src, dst, len, s))                                                                                           \
  X(zpkConvertByMode_16s16f, (const int16_t* src, uint16_t* dst, int32_t len, int32_t flag), (src, dst, len, flag)) \
  X(zpkConvertScaledByMode_16f16s, (const uint16_t* src, int16_t* dst, int32_t len, int32_t flag, int32_t s),    \
    (src, dst, len, flag, s))                                                                                     \
  X(zpkConvert_16f32f, (const uint16_t* src, float* dst, int32_t len), (src, dst, len))                          \
  X(zpkConvertByMode_32f16f, (const float* src, uint16_t* dst, int32_t len, int32_t flag), (src, dst, len, flag)) \
  X(zpkConvert_8s32f, (const int8_t* src, float* dst, int32_t len), (src, dst, len))                             \
  X(zpkConvert_8u32f, (const uint8_t* src, float* dst, int32_t len), (src, dst, len))                            \
  X(zpkConvert_16s32f, (const int16_t* src, float* dst, int32_t len), (src, dst, len))                           \
  X(zpkConvert_16u32f, (const uint16_t* src, float* dst, int32_t len), (src, dst, len))                          \
  X(zpkConvert_32s32f, (const int32_t* src, float* dst, int32_t len), (src, dst, len))                           \
  X(zpkConvert_32s64f, (const int32_t* src, double* dst, int32_t len), (src, dst, len))                          \
  X(zpkConvertScaledHalfAway_64s32s, (const int64_t* src, int32_t* dst, int32_t len, int32_t s),                 \
    (src, dst, len, s))                                                                                           \
  X(zpkSaturateRowToByte_32s8s, (const int32_t* src, int8_t* dst, int32_t count), (src, dst, count))             \
  X(zpkSaturateRowToByteKeepAlpha_32s8s_C4, (const int32_t* src, int8_t* dst, int32_t count), (src, dst, count)) \
  X(zpkSaturateRowToByte_32s8u, (const int32_t* src, uint8_t* dst, int32_t count), (src, dst, count))            \
  X(zpkSaturateRowToByteKeepAlpha_32s8u_C4, (const int32_t* src, uint8_t* dst, int32_t count), (src, dst, count)) \
  X(zpkSaturateRowToByte_16s8u, (const int16_t* src, uint8_t* dst, int32_t count), (src, dst, count))            \
  X(zpkWidenRow_8s32s, (const int8_t* src, int32_t* dst, int32_t count, uint32_t streaming),                     \
    (src, dst, count, streaming))                                                                                 \
  X(zpkWidenRowKeepAlpha_8s32s_C4, (const int8_t* src, int32_t* dst, int32_t count), (src, dst, count))          \
  X(zpkWidenRow_8u32s, (const uint8_t* src, int32_t* dst, int32_t count, uint32_t streaming),                    \
    (src, dst, count, streaming))                                                                                 \
  X(zpkWidenRowKeepAlpha_8u32s_C4, (const uint8_t* src, int32_t* dst, int32_t count), (src, dst, count))         \
  X(zpkWidenRowToFloat_8s32f, (const int8_t* src, float* dst, int32_t count, uint32_t streaming),                \
    (src, dst, count, streaming))                                                                                 \
  X(zpkWidenRowToFloatKeepAlpha_8s32f_C4, (const int8_t* src, float* dst, int32_t count), (src, dst, count))     \
  X(zpkWidenRowToFloat_8u32f, (const uint8_t* src, float* dst, int32_t count, uint32_t streaming),               \
    (src, dst, count, streaming))                                                                                 \
  X(zpkWidenRowToFloatKeepAlpha_8u32f_C4, (const uint8_t* src, float* dst, int32_t count), (src, dst, count))    \
  X(zpkWidenRowToFloat_16s32f, (const int16_t* src, float* dst, int32_t count, uint32_t streaming),              \
    (src, dst, count, streaming))                                                                                 \
  X(zpkWidenRowToFloatKeepAlpha_16s32f_C4, (const int16_t* src, float* dst, int32_t count), (src, dst, count))   \
  X(zpkWidenRowToFloatKeepAlpha_16u32f_C4, (const uint16_t* src, float* dst, int32_t count), (src, dst, count))  \
  X(zpkRoundRowByMode_32f8s, (const float* src, int8_t* dst, int32_t count), (src, dst, count))                  \
  X(zpkRoundRowByModeKeepAlpha_32f8s_C4, (const float* src, int8_t* dst, int32_t count), (src, dst, count))      \
  X(zpkRoundRowByMode_32f8u, (const float* src, uint8_t* dst, int32_t count), (src, dst, count))                 \
  X(zpkRoundRowByModeKeepAlpha_32f8u_C4, (const float* src, uint8_t* dst, int32_t count), (src, dst, count))     \
  X(zpkRoundRowByMode_32f16s, (const float* src, int16_t* dst, int32_t count), (src, dst, count))                \
  X(zpkRoundRowByModeKeepAlpha_32f16s_C4, (const float* src, int16_t* dst, int32_t count), (src, dst, count))    \
  X(zpkRoundRowByModeKeepAlpha_32f16u_C4, (const float* src, uint16_t* dst, int32_t count), (src, dst, count))

extern "C" {

// Turns one table row into declarations. For zpkConvert_8s32f, PARAMS is the whole text (const
// int8_t* src, float* dst, int32_t len) with its parentheses, and it goes on unchanged as the
// parameter list. ARGS is not used, because a prototype needs no call arguments, but it must stay
// in the macro's signature since the table passes three fields in each row. The result type is
// written here and not in the table, so every function of the family has to return ZpkResult.
#define ZPK_CONVERT_VARIANTS(name, PARAMS, ARGS) ZPK_DECLARE_CLASS_VARIANTS(ZpkResult, name, PARAMS)
// The expansion happens inside the extern "C" block, which gives all the variants C linkage. The
// table puts nothing between its rows, so the macro passed in has to produce complete
// declarations, including whatever ends them. The table is also a single logical line: each
// physical line except the last needs its closing backslash, and a // comment inside it would
// swallow all the rows that follow. A compiler message about any one row may point at this line,
// because the whole list expands here.
ZPK_CONVERT_LIST(ZPK_CONVERT_VARIANTS)
#undef ZPK_CONVERT_VARIANTS

// The checks every variant makes first (baseline code): -8, -6 (len below `minLen`, or not a
// multiple of `multiple`), -9999 when the two runs share a byte; else 0.
ZpkResult zpkCheckConvert(const void* src, size_t srcElem, const void* dst, size_t dstElem, int32_t len,
                          int32_t minLen, int32_t multiple);

}  // extern "C"
