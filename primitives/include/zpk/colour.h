// Colour conversions of the primitives kit: YUY2 to NV12, grey, BGRA and BGR; BGR(A) to YUY2;
// weighted grey; grey to three channels; the 16-bit depth stretch to grey. C linkage.
//
// Every primitive returns 0, or -8 for a null pointer (tested first), -6 for a size it refuses,
// -9999 when a source row shares a byte with a destination row (or two destinations share one).
// Steps are bytes, signed, used as passed: row r lies at its plane's start plus r x step. Nothing
// is written when a check fails, and nothing outside the rows' own bytes is read or written.
// Classes may differ by one unit per channel (one grey level) where their arithmetic differs.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Four bytes (g, g, g, alpha) per 16-bit sample: the mean of the valid samples (above 0 and not
// `invalid`) maps to 128, one standard deviation spans 128 levels; invalid samples are black.
ZPK_API ZpkResult zpkiStretchToGray_16u8u_C1C4(const uint16_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                               ZpkRoiSize roi, uint16_t invalid, uint8_t alpha);

// Luma plane and interleaved U, V plane of the even rows; width and height at least 2 (-6), an
// odd last column or row is left untouched.
ZPK_API ZpkResult zpkiYUY2ToNV12_8u_C2P2(const uint8_t* src, int32_t srcStep, uint8_t* luma, int32_t lumaStep,
                                         uint8_t* chroma, int32_t chromaStep, ZpkRoiSize roi);
// The luma bytes; an odd width takes the last pixel's Y and reads nothing past 2 x width.
ZPK_API ZpkResult zpkiYUY2ToGray_8u_C2C1(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                         ZpkRoiSize roi);

// Grey from channels 0 to 2 with weights in 15-bit fixed point; null weights are
// (0.299, 0.587, 0.114). The fourth channel of C4C1 is never read into the result.
ZPK_API ZpkResult zpkiWeightedGray_8u_C3C1(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const float* weights);
ZPK_API ZpkResult zpkiWeightedGray_8u_C4C1(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi, const float* weights);

// BT.601 video range to B, G, R (and alpha). Width 1 is -6, except BGRA in classes 5 to 7.
ZPK_API ZpkResult zpkiYUY2ToBGRA_8u_C2C4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                         ZpkRoiSize roi, uint8_t alpha);
ZPK_API ZpkResult zpkiYUY2ToBGR_8u_C2C3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                        ZpkRoiSize roi);

// B, G, R (and an ignored fourth byte) to YUY2; width at least 2 (-6). An odd last pixel writes
// its Y and a U of its own.
ZPK_API ZpkResult zpkiBGRToYUY2_8u_C3C2(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                        ZpkRoiSize roi);
ZPK_API ZpkResult zpkiBGRAToYUY2_8u_C4C2(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                         ZpkRoiSize roi);

// Each grey byte into all three bytes of its pixel.
ZPK_API ZpkResult zpkiGrayToBGR_8u_C1C3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                        ZpkRoiSize roi);

#ifdef __cplusplus
}
#endif
