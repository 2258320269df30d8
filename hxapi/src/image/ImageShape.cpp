/*
 * Describes how an image lies in memory and which camera geometry belongs to it: pixel format,
 * used bits, row stride and either rectified or non-rectified intrinsics. The rectified flag, set
 * by the constructor chosen, decides which view of the shared intrinsics storage the size and
 * principal point come from. Constructors without a stride derive a packed one from format and
 * width. The deriving methods build new shapes through these constructors and leave the current
 * one unchanged; only the sub-rectangle keeps the parent's stride.
 */
#include "hxapi/HXImageShape.h"

#include <cstring>

#include "calib/IntrinsicConversion.h"
#include "image/PixelFormatInfo.h"

using hx::image::getPixelFormatInfo;
using hx::image::PixelFormatInfo;

namespace {

// Multiplies before dividing, so packed formats come out right: 5 bytes per 4 pixels at width 640
// give 3200 / 4 = 800. A width that ends inside a group is rounded down.
int naturalRowSize(HXPixelFormat format, int width) {
  const PixelFormatInfo& info = getPixelFormatInfo(format);
  return info.bytesPerGroup * width / info.pixelsPerGroup;
}

// Third raw frames are offset from the frame the calibration describes. The offset is known only
// for the 1920 x 1080 sensor image: the conversion refuses other sizes, whose intrinsics are then
// kept as they are.
void correctThirdRawFrame(HXCalibIntrinsicsNonRectified& c) {
  HXCalibIntrinsicsNonRectified corrected;
  // The result is copied back only on success, so a refused conversion cannot alter c.
  if (undoThirdRawShift(c, corrected)) c = corrected;
}

}  // namespace

HXImageShape::HXImageShape()
    : pixelFormat(HX_LUMINANCE8), usedChannelBits(0), rectified(false), intrinsics(), strideInBytes(0) {
  std::memset(&intrinsics, 0, sizeof intrinsics);
}

HXImageShape::HXImageShape(HXPixelFormat format, int bits, HXCalibIntrinsicsNonRectified in)
    : HXImageShape(format, bits, in, naturalRowSize(format, static_cast<int>(in.w))) {}

HXImageShape::HXImageShape(HXPixelFormat format, int bits, HXCalibIntrinsicsNonRectified in, int stride)
    : pixelFormat(format), usedChannelBits(bits), rectified(false), intrinsics(), strideInBytes(stride) {
  intrinsics.nonRect = in;
  if (format == HX_NATIVE_RAW10) correctThirdRawFrame(intrinsics.nonRect);
}

HXImageShape::HXImageShape(HXPixelFormat format, int bits, HXCalibIntrinsicsRectified in)
    : HXImageShape(format, bits, in, naturalRowSize(format, static_cast<int>(in.rw))) {}

HXImageShape::HXImageShape(HXPixelFormat format, int bits, HXCalibIntrinsicsRectified in, int stride)
    : pixelFormat(format), usedChannelBits(bits), rectified(true), intrinsics(), strideInBytes(stride) {
  // The bytes beyond the rectified view stay zero so shapes compare and record deterministically.
  std::memset(&intrinsics, 0, sizeof intrinsics);
  intrinsics.rect = in;
}

HXImageShape::HXImageShape(const HXImageShape& other) = default;
HXImageShape& HXImageShape::operator=(const HXImageShape& other) = default;

HXPixelFormat HXImageShape::getPixelFormat() const { return pixelFormat; }
int HXImageShape::getUsedChannelBits() const { return usedChannelBits; }
bool HXImageShape::isRectified() const { return rectified; }
// Neither getter checks the rectified flag, so callers must test isRectified() first. The
// reference is valid only as long as this shape.
const HXCalibIntrinsicsNonRectified& HXImageShape::getIntrinsicsNonRect() const { return intrinsics.nonRect; }
const HXCalibIntrinsicsRectified& HXImageShape::getIntrinsicsRect() const { return intrinsics.rect; }

vec2<int> HXImageShape::getDimensions() const {
  if (rectified) return vec2<int>(static_cast<int>(intrinsics.rect.rw), static_cast<int>(intrinsics.rect.rh));
  return vec2<int>(static_cast<int>(intrinsics.nonRect.w), static_cast<int>(intrinsics.nonRect.h));
}

int HXImageShape::getWidth() const { return getDimensions().x; }
int HXImageShape::getHeight() const { return getDimensions().y; }

vec2<float> HXImageShape::getPrincipalPoint() const {
  // px/py and rpx/rpy sit at the same place in both views.
  if (rectified) return vec2<float>(intrinsics.rect.rpx, intrinsics.rect.rpy);
  return vec2<float>(intrinsics.nonRect.px, intrinsics.nonRect.py);
}

int HXImageShape::getStrideInBytes() const { return strideInBytes; }
// Counts a full stride for each row, the last included, so a narrow sub-rectangle reports more
// bytes than its own pixels fill.
int HXImageShape::getSizeInBytes() const { return getHeight() * strideInBytes; }

// With 5 bytes per 4 pixels, x = 6 gives 30 / 4 = 7, the third byte of the second group. p is not
// checked against the dimensions.
int HXImageShape::getPixelOffset(const vec2<int>& p) const {
  const PixelFormatInfo& info = getPixelFormatInfo(pixelFormat);
  return strideInBytes * p.y + (info.bytesPerGroup * p.x) / info.pixelsPerGroup;
}

bool HXImageShape::isInterleaved() const { return getPixelFormatInfo(pixelFormat).interleaved; }

bool HXImageShape::isStrided() const { return strideInBytes != naturalRowSize(pixelFormat, getWidth()); }

// Stride, used bits and the remaining intrinsics are not compared, so matching shapes may still
// differ in memory layout.
bool HXImageShape::isMatch(bool r, vec2<int> dimensions, HXPixelFormat format) const {
  return r == rectified && dimensions == getDimensions() && format == pixelFormat;
}

// Going through the constructors without a stride makes the result packed. The used bits carry
// over unchanged, whatever the new format.
HXImageShape HXImageShape::getConvertedShape(HXPixelFormat format) const {
  if (rectified) return HXImageShape(format, usedChannelBits, intrinsics.rect);
  return HXImageShape(format, usedChannelBits, intrinsics.nonRect);
}

HXImageShape HXImageShape::getUnstridedShape() const { return getConvertedShape(pixelFormat); }

HXImageShape HXImageShape::flattenShape() const { return isStrided() ? getUnstridedShape() : *this; }

HXImageShape HXImageShape::convertedShape(HXPixelFormat format) const {
  return format == pixelFormat ? flattenShape() : getConvertedShape(format);
}

HXImageShape HXImageShape::getRectifiedShape(HXCalibIntrinsicsRectified r) const {
  return HXImageShape(pixelFormat, usedChannelBits, r);
}

// Moving the origin shifts the principal point by the same amount: 960 with origin.x = 640 becomes
// 320. The stride stays because the rows still lie in the parent's buffer, where
// getPixelOffset(origin) of the parent gives the first byte. Bounds are not checked.
HXImageShape HXImageShape::getSubRectShape(vec2<int> origin, vec2<int> size) const {
  if (rectified) {
    HXCalibIntrinsicsRectified r = intrinsics.rect;
    r.rpx -= static_cast<float>(origin.x);
    r.rpy -= static_cast<float>(origin.y);
    r.rw = static_cast<uint32_t>(size.x);
    r.rh = static_cast<uint32_t>(size.y);
    return HXImageShape(pixelFormat, usedChannelBits, r, strideInBytes);
  }
  HXCalibIntrinsicsNonRectified n = intrinsics.nonRect;
  n.px -= static_cast<float>(origin.x);
  n.py -= static_cast<float>(origin.y);
  n.w = static_cast<uint32_t>(size.x);
  n.h = static_cast<uint32_t>(size.y);
  return HXImageShape(pixelFormat, usedChannelBits, n, strideInBytes);
}

// Both halves keep the full width and height, since the split kernels write one sample of each
// source pair to each output.
std::pair<HXImageShape, HXImageShape> HXImageShape::splitShape(HXPixelFormat format) const {
  HXImageShape one = format == pixelFormat ? flattenShape() : getConvertedShape(format);
  return {one, one};
}
