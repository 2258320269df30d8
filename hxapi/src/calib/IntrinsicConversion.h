#pragma once
// Mapping camera intrinsics between image geometries of the Third imager: a per-axis scale
// and offset (a source coordinate c maps to (c + offset) * scale).

#include <cstdint>

#include "hxapi/CalibRectParameters.h"

struct IntrinsicConversionParams {
  float fScaleX;
  float fScaleY;
  float fOffsetX;
  float fOffsetY;
  int32_t srcW;
  int32_t srcH;
  int32_t dstW;
  int32_t dstH;
};

// The Third imager's mappings, all from its 1920 x 1080 sensor image. The digits select exact
// floats: 0.4444444f is two units in the last place below the float nearest to 4/9.
extern const IntrinsicConversionParams third1080pIdentity;
extern const IntrinsicConversionParams thirdRawShift1080p;      // raw frame -> calibration frame
extern const IntrinsicConversionParams third1080pToVGACentred;  // centred 1440 x 1080 window
extern const IntrinsicConversionParams third1080pToVGA;         // what the VGA mode delivers

// out = in scaled and offset; false (out untouched) when in is not of the mapping's source
// size. in and out may be the same record.
bool convertIntrinsics(const HXCalibIntrinsicsNonRectified& in, const IntrinsicConversionParams& p,
                       HXCalibIntrinsicsNonRectified& out);

// Scales and offsets rfx, rfy, rpx, rpy; rw and rh are copied, the size is not checked.
void convertRectifiedIntrinsics(const HXCalibIntrinsicsRectified& in, const IntrinsicConversionParams& p,
                                HXCalibIntrinsicsRectified& out);

// The inverse mapping; false (out untouched) when a scale is too small to invert.
bool invertConversion(const IntrinsicConversionParams& p, IntrinsicConversionParams& out);

bool applyThirdRawShift(const HXCalibIntrinsicsNonRectified& in, HXCalibIntrinsicsNonRectified& out);
bool undoThirdRawShift(const HXCalibIntrinsicsNonRectified& in, HXCalibIntrinsicsNonRectified& out);
bool thirdIntrinsicsToVGA(const HXCalibIntrinsicsNonRectified& in, HXCalibIntrinsicsNonRectified& out);

// Carries a rectified mode derived under mapping `from` over to mapping `to`; writes rfx, rfy,
// rpx, rpy of out and leaves rw, rh alone. False (out untouched) when `from` cannot be inverted.
bool convertRectifiedMode(const IntrinsicConversionParams& from, const HXCalibIntrinsicsRectified& in,
                          const IntrinsicConversionParams& to, HXCalibIntrinsicsRectified& out);

// Refits intrinsics in place to newW x newH cut centred from the old image with the largest
// window of the new aspect ratio. False (unchanged) for an empty old or new size.
bool fitIntrinsicsToSize(HXCalibIntrinsicsNonRectified& intrinsics, uint32_t newW, uint32_t newH);
