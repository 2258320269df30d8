// Variants and shared checks of the colour conversions (internal: none leaves the library).
#pragma once

#include <cstdint>

#include "zpk/colour.h"

extern "C" {

// Checks every variant of a family shares: ZPK_OK or the status to return. `minWidth` is the
// smallest width the variant converts.
ZpkResult zpkCheckStretch(const uint16_t* src, int32_t srcStep, const uint8_t* dst, int32_t dstStep, ZpkRoiSize roi);
// Odd sizes are accepted, but the overlap test covers only the even part. A variant must therefore
// leave a last odd column or row alone, since nothing has been checked for it.
ZpkResult zpkCheckNV12(const uint8_t* src, int32_t srcStep, const uint8_t* luma, int32_t lumaStep,
                       const uint8_t* chroma, int32_t chromaStep, ZpkRoiSize roi);
// Packed rows: bytes per pixel of each side.
ZpkResult zpkCheckPacked(const uint8_t* src, int32_t srcStep, int32_t srcBytesPerPixel, const uint8_t* dst,
                         int32_t dstStep, int32_t dstBytesPerPixel, ZpkRoiSize roi, int32_t minWidth);

// Expands to ten prototypes, one for each conversion, with the class number pasted onto the name:
// N = 3 gives zpkiYUY2ToGray_8u_C2C1_cpu3 among others. The pasting uses the argument exactly as
// written, so N has to be a literal digit; a macro such as ZPK_CLASS would be pasted by name and
// not by value. A new conversion needs a row here as well as its entry. C linkage keeps parameter
// types out of the symbol name, so the linker would not notice a prototype that disagrees with its
// definition.
#define ZPK_COLOUR_VARIANTS(N)                                                                                   \
  ZpkResult zpkiStretchToGray_16u8u_C1C4_cpu##N(const uint16_t* src, int32_t srcStep, uint8_t* dst,              \
                                                int32_t dstStep, ZpkRoiSize roi, uint16_t invalid, uint8_t alpha); \
  ZpkResult zpkiYUY2ToNV12_8u_C2P2_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* luma, int32_t lumaStep,   \
                                          uint8_t* chroma, int32_t chromaStep, ZpkRoiSize roi);                  \
  ZpkResult zpkiYUY2ToGray_8u_C2C1_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,     \
                                          ZpkRoiSize roi);                                                       \
  ZpkResult zpkiWeightedGray_8u_C3C1_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,   \
                                            ZpkRoiSize roi, const float* weights);                               \
  ZpkResult zpkiWeightedGray_8u_C4C1_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,   \
                                            ZpkRoiSize roi, const float* weights);                               \
  ZpkResult zpkiYUY2ToBGRA_8u_C2C4_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,     \
                                          ZpkRoiSize roi, uint8_t alpha);                                        \
  ZpkResult zpkiYUY2ToBGR_8u_C2C3_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,      \
                                         ZpkRoiSize roi);                                                        \
  ZpkResult zpkiBGRToYUY2_8u_C3C2_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,      \
                                         ZpkRoiSize roi);                                                        \
  ZpkResult zpkiBGRAToYUY2_8u_C4C2_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,     \
                                          ZpkRoiSize roi);                                                       \
  ZpkResult zpkiGrayToBGR_8u_C1C3_cpu##N(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,      \
                                         ZpkRoiSize roi);
// One expansion for each class from 0 to 7, the same numbers that the class sources set as
// ZPK_CLASS before they include the shared rows. Another class would need a line here too, or its
// variants would have no prototype.
ZPK_COLOUR_VARIANTS(0)
ZPK_COLOUR_VARIANTS(1)
ZPK_COLOUR_VARIANTS(2)
ZPK_COLOUR_VARIANTS(3)
ZPK_COLOUR_VARIANTS(4)
ZPK_COLOUR_VARIANTS(5)
ZPK_COLOUR_VARIANTS(6)
ZPK_COLOUR_VARIANTS(7)
#undef ZPK_COLOUR_VARIANTS

}  // extern "C"
