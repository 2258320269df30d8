// The shift family's entries, one list: name, element type, direction (L left, R logical right,
// A arithmetic right), channels, keep-alpha, one-count, count by value, parameters, arguments.
// The entries, the class variants and the tests are made from it (internal).
#pragma once

#include <cstdint>

#include "core/Core.h"
#include "zpk/shift.h"

// Describes each shift entry in nine fields, from which the declarations below and the entries in
// Shift.cpp are expanded. Those two expansions read only the name, parameters and arguments, so
// they do not notice a flag that disagrees with its signature. The rows keep some rules by hand: A
// goes with int16_t, L and R with uint16_t; keep-alpha appears only with four channels; one-count
// appears only with keep-alpha. For example, L, 4, 1, 1, 0 reads as left, four channels, alpha
// kept, one count, passed by pointer.
#define ZPK_SHIFT_LIST(X) \
  X(zpkShiftRightLogicalPlane_16u, uint16_t, R, 1, 0, 0, 1, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, uint32_t count), \
    (src, srcStep, dst, dstStep, roi, count)) \
  X(zpkShiftRightArithmeticPlane_16s, int16_t, A, 1, 0, 0, 1, \
    (const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, ZpkRoiSize roi, uint32_t count), \
    (src, srcStep, dst, dstStep, roi, count)) \
  X(zpkShiftLeftPlaneKeepAlphaOneCount_16u_C4, uint16_t, L, 4, 1, 1, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftLeftPlane_16u_C3, uint16_t, L, 3, 0, 0, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftLeftPlane_16u_C4, uint16_t, L, 4, 0, 0, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftLeftPlaneKeepAlpha_16u_C4, uint16_t, L, 4, 1, 0, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightLogicalPlaneKeepAlphaOneCount_16u_C4, uint16_t, R, 4, 1, 1, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightLogicalPlane_16u_C3, uint16_t, R, 3, 0, 0, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightLogicalPlane_16u_C4, uint16_t, R, 4, 0, 0, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightLogicalPlaneKeepAlpha_16u_C4, uint16_t, R, 4, 1, 0, 0, \
    (const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightArithmeticPlaneKeepAlphaOneCount_16s_C4, int16_t, A, 4, 1, 1, 0, \
    (const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightArithmeticPlane_16s_C3, int16_t, A, 3, 0, 0, 0, \
    (const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightArithmeticPlane_16s_C4, int16_t, A, 4, 0, 0, 0, \
    (const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts)) \
  X(zpkShiftRightArithmeticPlaneKeepAlpha_16s_C4, int16_t, A, 4, 1, 0, 0, \
    (const int16_t* src, int32_t srcStep, int16_t* dst, int32_t dstStep, ZpkRoiSize roi, const uint32_t* counts), \
    (src, srcStep, dst, dstStep, roi, counts))

extern "C" {

// Names all nine fields because each row passes nine, but uses only name and PARAMS. A field added
// to the list has to be added here and in ZPK_SHIFT_ENTRY as well, or the expansion fails on the
// argument count. The by-value field has to agree with PARAMS: 1 in the two rows that take
// uint32_t count, 0 in those that take const uint32_t* counts.
#define ZPK_SHIFT_VARIANTS(name, T, dir, ch, keep, one, byValue, PARAMS, ARGS) ZPK_DECLARE_CLASS_VARIANTS(ZpkResult, name, PARAMS)
// The surrounding extern "C" rules out overloads, so signed and unsigned shifts with the same
// shape need distinct names, as zpkShiftRightLogicalPlane_16u_C3 and
// zpkShiftRightArithmeticPlane_16s_C3 have.
ZPK_SHIFT_LIST(ZPK_SHIFT_VARIANTS)
#undef ZPK_SHIFT_VARIANTS

// -8 (src, dst, counts), -14, -6, then -9999 for any sharing but the same plane and step.
ZpkResult zpkCheckShiftPlane(const void* src, int32_t srcStep, const void* dst, int32_t dstStep, ZpkRoiSize roi,
                             int32_t pixelBytes, const void* counts);

}  // extern "C"
