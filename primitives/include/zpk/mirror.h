// Mirrors of every pixel layout, into a second image or in place, and the YUY2 and UV-map
// mirrors. Included by zpk.h.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Destination pixel (x, y) receives source pixel: 0 (x, H-1-y); 1 (W-1-x, y); 2 (W-1-x, H-1-y);
// 3 (y, x) and 4 (H-1-y, W-1-x), with the source H wide and W high.
typedef uint32_t ZpkFlipAxis;
enum {
  ZpkFlipRowOrder = 0,
  ZpkFlipColumnOrder = 1,
  ZpkFlipBoth = 2,
  ZpkFlipMainDiagonal = 3,
  ZpkFlipAntiDiagonal = 4
};

// Out of place: 0; -8 null, -6 size (axis 0 or 2 need a height of 2, axis 1 or 2 a width of 2),
// -21 axis, -14 a diagonal step not positive or not a multiple of the element, -9999 the regions
// share a byte. The same address and step for both runs the in-place mirror. Steps of axes 0 to 2
// are used as passed. Nothing is written on error.
ZPK_API ZpkResult zpkiFlip_8u_C1(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                                 ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlip_8u_C3(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                                 ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlip_8u_C4(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi,
                                 ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlip_16u_C1(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                  ZpkRoiSize roi, ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlip_16u_C4(const uint16_t* src, int32_t srcStep, uint16_t* dst, int32_t dstStep,
                                  ZpkRoiSize roi, ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlip_32s_C1(const int32_t* src, int32_t srcStep, int32_t* dst, int32_t dstStep, ZpkRoiSize roi,
                                  ZpkFlipAxis axis);

// In place, axes 0 to 2: 0; -8, -6, -21 as above.
ZPK_API ZpkResult zpkiFlipInPlace_8u_C1(uint8_t* image, int32_t step, ZpkRoiSize roi, ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlipInPlace_8u_C3(uint8_t* image, int32_t step, ZpkRoiSize roi, ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlipInPlace_8u_C4(uint8_t* image, int32_t step, ZpkRoiSize roi, ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlipInPlace_16u_C1(uint16_t* image, int32_t step, ZpkRoiSize roi, ZpkFlipAxis axis);
ZPK_API ZpkResult zpkiFlipInPlace_16u_C4(uint16_t* image, int32_t step, ZpkRoiSize roi, ZpkFlipAxis axis);

// Axis 1 only. YUY2: pixel pairs (Y0, U, Y1, V) come out reversed as (Y1, U, Y0, V); an odd width
// leaves the last destination pixel as it was and returns 35; width below 2 is -6. UV map: each
// pixel (u, v) becomes (1 - u, v) at the mirrored place. -9999 when the regions share a byte
// (there is no in-place mode). streamingHint never changes the bytes.
ZPK_API ZpkResult zpkiFlipYUY2_8u_C2(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                     ZpkRoiSize roi, ZpkFlipAxis axis, int32_t streamingHint);
ZPK_API ZpkResult zpkiFlipUVMap_32f_C2(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                       ZpkRoiSize roi, ZpkFlipAxis axis, int32_t streamingHint);

#ifdef __cplusplus
}
#endif
