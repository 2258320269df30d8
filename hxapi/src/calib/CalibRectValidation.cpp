/*
 * Answers whether a calibration record can be used, building up from single values to the whole
 * record. The public validators check the counts, then walk the arrays, and the checks of a mode
 * build on those of its cameras. A rectified mode must be plausible by itself, and its border,
 * carried into the raw image by coverageMargin, may stick out by at most one pixel. Platform data
 * has its own, looser test.
 */
#include "calib/CalibRectValidation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calib/CalibPlausibility.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

bool allFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// The left camera is checked here too, because both right cameras are paired with it, each through
// its own Rleft[i].
bool isRightCameraValid(const CalibRectParameters& c, unsigned i) {
  return i < c.numIntrinsicsRight && i < 2 && isIntrinsicsPlausible(c.intrinsicsLeft) &&
         isIntrinsicsPlausible(c.intrinsicsRight[i]) && isRotationPlausible(c.Rleft[i]) &&
         isRotationPlausible(c.Rright[i]) && std::isfinite(c.B[i]);
}

// Only entries 0 and 1 can be paired with a translation, so entry 2 never passes.
bool isThirdCameraValid(const CalibRectParameters& c, unsigned t) {
  return t < c.numIntrinsicsThird && t < 3 && isIntrinsicsPlausible(c.intrinsicsThird[t]) && t < 2 &&
         allFinite(c.T[t], 3);
}

bool isLRModeValid(const CalibRectParameters& c, unsigned i, unsigned j) {
  if (!isRightCameraValid(c, i) || !(j < c.numRectifiedModesLR && j < 4)) return false;
  const HXCalibIntrinsicsRectified& m = c.modesLR[i][j];
  if (!isRectifiedModePlausible(m)) return false;
  const float margin = std::min(coverageMargin(m, c.intrinsicsLeft, c.Rleft[i]),
                                coverageMargin(m, c.intrinsicsRight[i], c.Rright[i]));
  // A margin of -1 still passes, -1.5 fails, and so does the minus infinity returned for an
  // unmappable border.
  return margin >= -1.0f;
}

bool isThirdModeValid(const CalibRectParameters& c, unsigned i, unsigned t, unsigned m) {
  if (!isThirdCameraValid(c, t) || !(i < c.numIntrinsicsRight && i < 2) ||
      !(m < c.numRectifiedModesThird && m < 3))
    return false;
  const HXCalibIntrinsicsRectified& mode = c.modesThird[i][t][m];
  // Rthird is indexed by the right camera i, not by t, so the Third cameras share one rotation per
  // right camera.
  return isRectifiedModePlausible(mode) && coverageMargin(mode, c.intrinsicsThird[t], c.Rthird[i]) >= -1.0f;
}

// Rthird of every right camera, when a Third camera is declared.
bool thirdRotationsPlausible(const CalibRectParameters& c) {
  if (c.numIntrinsicsThird == 0) return true;
  // The bound on i matters when validateThirdCalibration calls this, as it does not limit
  // numIntrinsicsRight itself.
  for (unsigned i = 0; i < c.numIntrinsicsRight; ++i)
    if (i >= 2 || !isRotationPlausible(c.Rthird[i])) return false;
  return true;
}

// Every Third camera and each of its modes; stops at the first failure, so no index passes
// the array dimensions whatever the counts say.
bool thirdCamerasValid(const CalibRectParameters& c) {
  for (unsigned t = 0; t < c.numIntrinsicsThird; ++t) {
    if (!isThirdCameraValid(c, t)) return false;
    for (unsigned i = 0; i < c.numIntrinsicsRight; ++i)
      for (unsigned m = 0; m < c.numRectifiedModesThird; ++m)
        if (!isThirdModeValid(c, i, t, m)) return false;
  }
  return true;
}

// Starts inverted so that the first value sets both ends. A NaN compares false and leaves the
// range unchanged, which is why coverageMargin tracks bad points separately.
struct Range {
  float min = kInf;
  float max = -kInf;
  void widen(float v) {
    min = std::min(min, v);
    max = std::max(max, v);
  }
};

}  // namespace

bool isIntrinsicsPlausible(const HXCalibIntrinsicsNonRectified& c) {
  const uint64_t w = c.w;
  const uint64_t h = c.h;
  if (!(w > 15 && h > 15 && w <= kMaxCalibImageSide && h <= kMaxCalibImageSide)) return false;
  // The bounds use integer division: a 1920 x 1080 image needs fx above 640, fy above 360, px
  // between 320 and 1600 and py between 180 and 900. The negated form also refuses NaN.
  if (!(c.fx > static_cast<float>(w / 3) && c.fy > static_cast<float>(h / 3))) return false;
  // This also stops infinities, since an infinite fx would need an fy greater than infinity.
  if (!(c.fx > c.fy / 2 && c.fy > c.fx / 2)) return false;
  if (!(static_cast<float>(w / 6) < c.px && c.px < static_cast<float>(5 * w / 6))) return false;
  if (!(static_cast<float>(h / 6) < c.py && c.py < static_cast<float>(5 * h / 6))) return false;
  // A NaN or infinite coefficient would make every mapped point meaningless.
  return allFinite(c.k, 5) && maxAbsOf5(c.k) < 2.0;
}

bool isRectifiedModePlausible(const HXCalibIntrinsicsRectified& m) {
  if (!(m.rw > 15 && m.rh > 15 && m.rw <= kMaxCalibImageSide && m.rh <= kMaxCalibImageSide)) return false;
  if (!(m.rfx > static_cast<float>(m.rw / 3) && m.rfy > static_cast<float>(m.rh / 3))) return false;
  // No test compares rfx with rfy here, so infinities must be caught explicitly.
  return std::isfinite(m.rfx) && std::isfinite(m.rfy) && std::isfinite(m.rpx) && std::isfinite(m.rpy);
}

float coverageMargin(const HXCalibIntrinsicsRectified& mode, const HXCalibIntrinsicsNonRectified& raw,
                     const float R[9]) {
  Range rx;
  Range ry;
  bool allNumbers = true;
  // Takes a rectified pixel to its viewing ray at depth 1, turns the ray by the row-major R,
  // divides by depth, applies the raw lens distortion and scales to raw pixels.
  auto map = [&](uint32_t u, uint32_t v) {
    const float ray[3] = {(static_cast<float>(u) - mode.rpx) / mode.rfx,
                          (static_cast<float>(v) - mode.rpy) / mode.rfy, 1.0f};
    float q[3];
    for (int r = 0; r < 3; ++r)
      q[r] = static_cast<float>(static_cast<double>(R[3 * r]) * ray[0] + static_cast<double>(R[3 * r + 1]) * ray[1] +
                                static_cast<double>(R[3 * r + 2]) * ray[2]);
    float xd;
    float yd;
    distortNormalised(q[0] / q[2], q[1] / q[2], raw.k, xd, yd);
    const float X = xd * raw.fx + raw.px;
    const float Y = yd * raw.fy + raw.py;
    // A border point that maps nowhere is not inside the raw image.
    if (!std::isfinite(X) || !std::isfinite(Y)) allNumbers = false;
    rx.widen(X);
    ry.widen(Y);
  };
  if (mode.rw == 0 || mode.rh == 0) return -kInf;
  // Only the border is walked: a 1280 x 720 mode costs 4000 mapped points instead of 921600.
  for (uint32_t v = 0; v < mode.rh && allNumbers; ++v) {
    map(0, v);
    map(mode.rw - 1, v);
  }
  for (uint32_t u = 0; u < mode.rw && allNumbers; ++u) {
    map(u, 0);
    map(u, mode.rh - 1);
  }
  if (!allNumbers) return -kInf;
  const float w1 = static_cast<float>(raw.w) - 1.0f;
  const float h1 = static_cast<float>(raw.h) - 1.0f;
  // With a raw width of 1920 the last column is 1919, so a border reaching X = 1921 gives -2 on
  // that side. The smallest of the four sides is returned.
  return std::min(std::min(rx.min, ry.min), std::min(w1 - rx.max, h1 - ry.max));
}

bool validateCalibRectParameters(const CalibRectParameters& c) {
  // The platform counts belong to the platform check: they never cost the depth and left/right
  // calibration its validity.
  if (!(c.numIntrinsicsRight >= 1 && c.numIntrinsicsRight <= 2 && c.numIntrinsicsThird <= 3 &&
        c.numRectifiedModesLR >= 1 && c.numRectifiedModesLR <= 4 && c.numRectifiedModesThird <= 3))
    return false;
  for (unsigned i = 0; i < c.numIntrinsicsRight; ++i) {
    if (!isRightCameraValid(c, i)) return false;
    if (c.numIntrinsicsThird > 0 && !isRotationPlausible(c.Rthird[i])) return false;
    for (unsigned j = 0; j < c.numRectifiedModesLR; ++j)
      if (!isLRModeValid(c, i, j)) return false;
  }
  if (!thirdCamerasValid(c)) return false;
  // The depth-to-world transform is handed out as it stands, so it must hold numbers.
  return allFinite(c.Rworld, 9) && allFinite(c.Tworld, 3);
}

bool validateThirdCalibration(const CalibRectParameters& c, int minThirdCameras, int minThirdModes) {
  // Minimums of 0 let a record without Third cameras pass. The right count is not bounded here:
  // with no Third camera nothing is indexed by it, otherwise thirdRotationsPlausible refuses more
  // than two before the modes are read.
  if (!(static_cast<int>(c.numIntrinsicsThird) >= minThirdCameras &&
        static_cast<int>(c.numRectifiedModesThird) >= minThirdModes && c.numIntrinsicsThird <= 3 &&
        c.numRectifiedModesThird <= 3))
    return false;
  return thirdRotationsPlausible(c) && thirdCamerasValid(c);
}

// Tests for finite numbers, not plausibility. Even with zero platform cameras, the first platform
// rotation and translation must be finite.
bool acceptCalibRectParametersExtra(const CalibRectParameters& c) {
  // The platform mode lists index the arrays by these counts.
  if (c.numIntrinsicsPlatform > 4 || c.numRectifiedModesPlatform > 1) return false;
  for (unsigned p = 0; p < c.numIntrinsicsPlatform; ++p) {
    const HXCalibIntrinsicsNonRectified& n = c.intrinsicsPlatform[p];
    if (!std::isfinite(n.fx) || !std::isfinite(n.fy) || !std::isfinite(n.px) || !std::isfinite(n.py) ||
        !allFinite(n.k, 5))
      return false;
    for (unsigned m = 0; m < c.numRectifiedModesPlatform; ++m) {
      const HXCalibIntrinsicsRectified& r = c.modesPlatform[0][p][m];
      if (!std::isfinite(r.rfx) || !std::isfinite(r.rfy) || !std::isfinite(r.rpx) || !std::isfinite(r.rpy))
        return false;
    }
  }
  // Only the first platform extrinsics are read.
  return allFinite(c.Rplatform[0], 9) && allFinite(c.Tplatform[0], 3);
}
