/*
 * Moves camera intrinsics between image sizes by scaling focal lengths and by shifting, then
 * scaling, principal points. An inverse has the same form as a forward mapping, so
 * convertIntrinsics serves both directions, and convertRectifiedMode chains an inverse with a
 * second mapping. fitIntrinsicsToSize uses no parameter set and derives its crop and scale from
 * the two sizes.
 */
#include "calib/IntrinsicConversion.h"

#include <cfloat>
#include <cmath>

const IntrinsicConversionParams third1080pIdentity = {1.0f, 1.0f, 0.0f, 0.0f, 1920, 1080, 1920, 1080};
const IntrinsicConversionParams thirdRawShift1080p = {1.0f, 1.0f, 4.0f, -4.0f, 1920, 1080, 1920, 1080};
// The 1440 pixel window starts at column 240. The further -0.625 on both axes is 0.5 - 0.5 /
// (4/9), which keeps pixel centres aligned through the scaling.
const IntrinsicConversionParams third1080pToVGACentred = {0.4444444f, 0.4444444f, -240.625f, -0.625f,
                                                          1920, 1080, 640, 480};
const IntrinsicConversionParams third1080pToVGA = {0.4444444f, 0.447896f, -248.0f, -8.5f, 1920, 1080, 640, 480};

bool convertIntrinsics(const HXCalibIntrinsicsNonRectified& in, const IntrinsicConversionParams& p,
                       HXCalibIntrinsicsNonRectified& out) {
  if (in.w != static_cast<uint32_t>(p.srcW) || in.h != static_cast<uint32_t>(p.srcH)) return false;
  // The copy carries the distortion coefficients over unchanged, as they act on normalised
  // coordinates, not pixels.
  HXCalibIntrinsicsNonRectified r = in;
  r.fx = in.fx * p.fScaleX;
  r.fy = in.fy * p.fScaleY;
  // The offset is in source pixels, so it is added before scaling: under third1080pToVGA, px = 960
  // becomes (960 - 248) * 0.4444444, about 316.44.
  r.px = (in.px + p.fOffsetX) * p.fScaleX;
  r.py = (in.py + p.fOffsetY) * p.fScaleY;
  r.w = static_cast<uint32_t>(p.dstW);
  r.h = static_cast<uint32_t>(p.dstH);
  out = r;
  return true;
}

void convertRectifiedIntrinsics(const HXCalibIntrinsicsRectified& in, const IntrinsicConversionParams& p,
                                HXCalibIntrinsicsRectified& out) {
  HXCalibIntrinsicsRectified r = in;
  r.rfx = in.rfx * p.fScaleX;
  r.rfy = in.rfy * p.fScaleY;
  r.rpx = (in.rpx + p.fOffsetX) * p.fScaleX;
  r.rpy = (in.rpy + p.fOffsetY) * p.fScaleY;
  out = r;
}

bool invertConversion(const IntrinsicConversionParams& p, IntrinsicConversionParams& out) {
  // Written as a negated test so that a NaN scale is refused too.
  if (!(std::fabs(p.fScaleX) > FLT_EPSILON && std::fabs(p.fScaleY) > FLT_EPSILON)) return false;
  IntrinsicConversionParams r;
  r.fScaleX = static_cast<float>(1.0 / static_cast<double>(p.fScaleX));
  r.fScaleY = static_cast<float>(1.0 / static_cast<double>(p.fScaleY));
  // Solving y = (x + offset) * scale for x gives (y - offset * scale) / scale. For offset -248 and
  // scale 0.4444444 the inverse has offset 110.22 and scale 2.25.
  r.fOffsetX = static_cast<float>(-static_cast<double>(p.fOffsetX) * static_cast<double>(p.fScaleX));
  r.fOffsetY = static_cast<float>(-static_cast<double>(p.fOffsetY) * static_cast<double>(p.fScaleY));
  r.srcW = p.dstW;
  r.srcH = p.dstH;
  r.dstW = p.srcW;
  r.dstH = p.srcH;
  out = r;
  return true;
}

bool applyThirdRawShift(const HXCalibIntrinsicsNonRectified& in, HXCalibIntrinsicsNonRectified& out) {
  return convertIntrinsics(in, thirdRawShift1080p, out);
}

bool undoThirdRawShift(const HXCalibIntrinsicsNonRectified& in, HXCalibIntrinsicsNonRectified& out) {
  IntrinsicConversionParams inverse;
  return invertConversion(thirdRawShift1080p, inverse) && convertIntrinsics(in, inverse, out);
}

bool thirdIntrinsicsToVGA(const HXCalibIntrinsicsNonRectified& in, HXCalibIntrinsicsNonRectified& out) {
  return convertIntrinsics(in, third1080pToVGA, out);
}

bool convertRectifiedMode(const IntrinsicConversionParams& from, const HXCalibIntrinsicsRectified& in,
                          const IntrinsicConversionParams& to, HXCalibIntrinsicsRectified& out) {
  IntrinsicConversionParams inv;
  if (!invertConversion(from, inv)) return false;
  // Composite of the inverse of `from` and `to`, applied to the old destination's origin.
  const float sx = to.fScaleX * inv.fScaleX;
  const float sy = to.fScaleY * inv.fScaleY;
  // This is where the old destination's x = 0 lands: back to the source through the inverse, then
  // forward through `to`.
  const float ox = (to.fOffsetX + (inv.fOffsetX + 0.0f) * inv.fScaleX) * to.fScaleX;
  const float oy = (to.fOffsetY + (inv.fOffsetY + 0.0f) * inv.fScaleY) * to.fScaleY;
  // The larger scale serves both axes, so the ratio of rfx to rfy is kept. From
  // third1080pToVGACentred to third1080pToVGA, sx is 1 and sy about 1.0078, so both use 1.0078.
  const float s = sy > sx ? sy : sx;
  // Rectified focal lengths grow 2.5 % beyond the pure rescaling.
  const float focalScale = s * 1.025f;
  const HXCalibIntrinsicsRectified src = in;
  out.rfx = src.rfx * focalScale;
  out.rfy = src.rfy * focalScale;
  out.rpx = src.rpx * s + ox;
  out.rpy = src.rpy * s + oy;
  return true;
}

bool fitIntrinsicsToSize(HXCalibIntrinsicsNonRectified& c, uint32_t newW, uint32_t newH) {
  if (newW == 0 || newH == 0 || c.w == 0 || c.h == 0) return false;
  const float W = static_cast<float>(c.w);
  const float H = static_cast<float>(c.h);
  const float rx = W / static_cast<float>(newW);
  const float ry = H / static_cast<float>(newH);
  // The smaller ratio keeps the window inside the old image. From 1280 x 720 to 640 x 480 the
  // ratios are 2 and 1.5, so s = 1.5, the window is 960 x 720 and originX is 160.
  const float s = rx <= ry ? rx : ry;
  // The window spans one full axis, so at most one origin is non-zero.
  const int originX = static_cast<int>((W - static_cast<float>(newW) * s) * 0.5f);
  const int originY = static_cast<int>((H - static_cast<float>(newH) * s) * 0.5f);
  c.fx = c.fx / s;
  c.fy = c.fy / s;
  // Adding 0.5 moves from pixel-centre to pixel-edge coordinates, where cropping and scaling are
  // exact, and the last step moves back. In that example px = 640 becomes 480.5 / 1.5 - 0.5, about
  // 319.83.
  c.px = (c.px + 0.5f - static_cast<float>(originX)) / s - 0.5f;
  c.py = (c.py + 0.5f - static_cast<float>(originY)) / s - 0.5f;
  c.w = newW;
  c.h = newH;
  return true;
}
