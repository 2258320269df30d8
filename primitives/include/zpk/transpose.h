// Image transposes: destination pixel (x, y) is source pixel (y, x); the destination is H wide
// and W high. Included by zpk.h.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// The same pointer with equal steps transposes in place (square images only: -6 otherwise).
// 0; -8 null, -6 width or height not above 0, -9999 the regions share a byte. Steps of any sign.
// Nothing is written on error.
ZPK_API ZpkResult zpkiTransposeImage_8u_C1(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi);
ZPK_API ZpkResult zpkiTransposeImage_8u_C3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi);
ZPK_API ZpkResult zpkiTransposeImage_8u_C4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                           ZpkRoiSize roi);
ZPK_API ZpkResult zpkiTransposeImage_16u_C1(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                            ZpkRoiSize roi);
ZPK_API ZpkResult zpkiTransposeImage_16u_C4(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                            ZpkRoiSize roi);

#ifdef __cplusplus
}
#endif
