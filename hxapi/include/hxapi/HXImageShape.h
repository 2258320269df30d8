#pragma once
// Shape of an image without its pixels: format, significant bits, camera model and row stride.
// A plain value; concurrent const use is safe. Members that need the pixel-format table throw
// HXError (HX_INVALID_ARG, "Invalid pixel format") for a value outside it.
#include <utility>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/export.h"
#include "hxapi/HXEnums.h"
#include "hxapi/vec2.h"

class HXAPI_EXPORT HXImageShape {
public:
  HXImageShape();
  HXImageShape(HXPixelFormat format, int usedChannelBits, HXCalibIntrinsicsNonRectified intrinsics);
  HXImageShape(HXPixelFormat format, int usedChannelBits, HXCalibIntrinsicsNonRectified intrinsics,
               int strideInBytes);
  HXImageShape(HXPixelFormat format, int usedChannelBits, HXCalibIntrinsicsRectified intrinsics);
  HXImageShape(HXPixelFormat format, int usedChannelBits, HXCalibIntrinsicsRectified intrinsics,
               int strideInBytes);
  HXImageShape(const HXImageShape& other);
  HXImageShape& operator=(const HXImageShape& other);

  HXPixelFormat getPixelFormat() const;
  int getUsedChannelBits() const;
  bool isRectified() const;
  // Both views read the same storage, whichever one isRectified says is valid.
  const HXCalibIntrinsicsNonRectified& getIntrinsicsNonRect() const;
  const HXCalibIntrinsicsRectified& getIntrinsicsRect() const;
  vec2<int> getDimensions() const;
  int getWidth() const;
  int getHeight() const;
  vec2<float> getPrincipalPoint() const;
  int getStrideInBytes() const;
  int getSizeInBytes() const;
  int getPixelOffset(const vec2<int>& p) const;
  bool isInterleaved() const;
  bool isStrided() const;
  bool isMatch(bool rectified, vec2<int> dimensions, HXPixelFormat format) const;

  HXImageShape getUnstridedShape() const;
  HXImageShape flattenShape() const;
  HXImageShape getConvertedShape(HXPixelFormat format) const;
  HXImageShape convertedShape(HXPixelFormat format) const;
  HXImageShape getRectifiedShape(HXCalibIntrinsicsRectified r) const;
  // Not checked against this shape's bounds; the caller keeps the rectangle inside.
  HXImageShape getSubRectShape(vec2<int> origin, vec2<int> size) const;
  // Left and right image of an interleaved left/right image, each of the full size.
  std::pair<HXImageShape, HXImageShape> splitShape(HXPixelFormat format) const;

private:
  union Intrinsics {
    HXCalibIntrinsicsNonRectified nonRect;
    HXCalibIntrinsicsRectified rect;
  };

  HXPixelFormat pixelFormat;
  int usedChannelBits;
  bool rectified;
  Intrinsics intrinsics;
  int strideInBytes;
};
