/*
 * Decides whether a calibration record is fit for rectification and turns it into the integers for
 * an imager's registers. The checks build up from intrinsics and rotation to a whole mode, whose
 * rectified border is mapped into both raw images to see how far it stays inside. imagerGeometry
 * folds rotation and rectified intrinsics into one homography, and imagerFixedPoint shifts its
 * origin and scales everything to fixed point. Checks report by return value, while the register
 * conversion throws on a value it cannot represent.
 */
#include "hxdevice/RectificationSetup.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "calib/CalibPlausibility.h"
#include "calib/CalibRectValidation.h"
#include "hxdevice/CalibQuantityStatistics.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Scales of the 18 registers of an imager block, as powers of two.
constexpr int kHomographyShift = 30;
constexpr int kDistortionShift[5] = {23, 18, 25, 25, 17};
// A focal length of 600.5 becomes 600.5 * 64 = 38432.
constexpr int kFocalShift = 6;
constexpr int kPrincipalShift = 8;

// Beyond this a value times its scale no longer fits the 64-bit arithmetic of the conversion.
constexpr double kFixedLimit = 9.0e18;

// Range of the raw coordinates seen, per axis. The limits start as NaN, and comparisons with NaN
// are false, so the any flags make the first value an outright assignment.
struct Extremes {
    double minU = kNaN, maxU = kNaN, minV = kNaN, maxV = kNaN;
    bool anyU = false, anyV = false;
    void take(float u, float v) {
        if (!std::isnan(u)) {
            if (!anyU) minU = maxU = u;
            if (u < minU) minU = u;
            if (u > maxU) maxU = u;
            anyU = true;
        }
        if (!std::isnan(v)) {
            if (!anyV) minV = maxV = v;
            if (v < minV) minV = v;
            if (v > maxV) maxV = v;
            anyV = true;
        }
    }
    // Smallest distance in pixels to an image edge, negative when a point lies outside: width 640
    // with u from 2 to 640.5 gives min(2, 639 - 640.5) = -1.5. An axis without numbers is left
    // out; with neither, the result is NaN.
    double margin(const HXCalibIntrinsicsNonRectified& raw) const {
        if (!anyU && !anyV) return kNaN;
        double m = std::numeric_limits<double>::infinity();
        auto lower = [&m](double x) {
            if (x < m) m = x;
        };
        if (anyU) {
            lower(minU);
            lower((static_cast<double>(raw.w) - 1.0) - maxU);
        }
        if (anyV) {
            lower(minV);
            lower((static_cast<double>(raw.h) - 1.0) - maxV);
        }
        return m;
    }
};

// The scaled value is tested before toFixed because converting a double outside the integer's
// range is undefined in C++. isfinite is needed as well, since NaN would pass the size comparison.
int64_t checkedFixed(double v, int shift) {
    const double scaled = v * std::ldexp(1.0, shift);
    // A value that is not a number, or one too large for the register arithmetic, must never
    // reach the camera as some arbitrary integer.
    if (!std::isfinite(scaled) || std::fabs(scaled) > kFixedLimit) {
        throw std::runtime_error("Invalid calib rect parameters");
    }
    return RectificationSetup::toFixed(v, std::ldexp(1.0, shift));
}

}  // namespace

// --- plausibility ---

bool RectificationSetup::isIntrinsicsPlausible(const HXCalibIntrinsicsNonRectified& c) {
    const uint32_t w = c.w;
    const uint32_t h = c.h;
    // The tests are negated passes, so a NaN focal length or principal point fails. For 640x480,
    // fx must exceed 213 and fy 160, each must be more than half the other, px must lie between
    // 106 and 533 and py between 80 and 400.
    if (!(w > 15 && h > 15)) return false;
    if (!(c.fx > static_cast<float>(w / 3) && c.fy > static_cast<float>(h / 3))) return false;
    if (!(c.fx > 0.5f * c.fy && c.fy > 0.5f * c.fx)) return false;
    const float w5 = static_cast<float>(static_cast<uint32_t>(w * 5) / 6);
    const float h5 = static_cast<float>(static_cast<uint32_t>(h * 5) / 6);
    if (!(static_cast<float>(w / 6) < c.px && c.px < w5)) return false;
    if (!(static_cast<float>(h / 6) < c.py && c.py < h5)) return false;
    return maxAbsOf5(c.k) < 2.0;
}

bool RectificationSetup::isRectifiedModePlausible(const HXCalibIntrinsicsRectified& m) {
    return m.rh > 15 && m.rfx > static_cast<float>(m.rw / 3) && m.rpx > static_cast<float>(m.rh / 3) &&
           !std::isnan(m.rpx) && !std::isnan(m.rpy);
}

// The index tests come first because later terms use s as an array index; s < 2 bounds it even
// when the record's own count is larger.
bool RectificationSetup::isLRSetValid(const CalibRectParameters& r, int s) {
    return s >= 0 && s < r.numIntrinsicsRight && s < 2 && isIntrinsicsPlausible(r.intrinsicsLeft) &&
           isIntrinsicsPlausible(r.intrinsicsRight[s]) && isRotationPlausible(r.Rleft[s]) &&
           isRotationPlausible(r.Rright[s]) && !std::isnan(r.B[s]);
}

bool RectificationSetup::isLRModeValid(const CalibRectParameters& r, int s, int m) {
    if (!isLRSetValid(r, s) || !(m >= 0 && m < r.numRectifiedModesLR && m < 4)) return false;
    const HXCalibIntrinsicsRectified& mode = r.modesLR[s][m];
    if (!(mode.rw > 15) || !isRectifiedModePlausible(mode)) return false;
    // Up to one pixel outside the raw image is tolerated: a margin of -0.8 passes, -1.5 does not.
    return rectifiedBorderMargin(r, s, m) >= -1.0;  // false for NaN
}

bool RectificationSetup::isValidForRectification(const CalibRectParameters& r) {
    if (!(r.numIntrinsicsRight >= 1 && r.numIntrinsicsRight <= 2)) return false;
    if (!(r.numRectifiedModesLR >= 1 && r.numRectifiedModesLR <= 4)) return false;
    for (int s = 0; s < r.numIntrinsicsRight; ++s) {
        if (!isLRSetValid(r, s)) return false;
        for (int m = 0; m < r.numRectifiedModesLR; ++m)
            if (!isLRModeValid(r, s, m)) return false;
    }
    return true;
}

bool RectificationSetup::isFormatUsable(const CalibRectParameters& r, int f) {
    return r.numIntrinsicsRight > 0 && isLRSetValid(r, 0) && f < r.numRectifiedModesLR &&
           r.modesLR[0][f].rw > 15 && isRectifiedModePlausible(r.modesLR[0][f]) &&
           rectifiedBorderMargin(r, 0, f) >= -1.0;
}

// --- distortion model ---

void RectificationSetup::rectifiedToRaw(double x, double y, const HXCalibIntrinsicsRectified& mode,
                                        const float R[9], const HXCalibIntrinsicsNonRectified& in, float& u,
                                        float& v) {
    // The pixel becomes a ray on the plane at depth 1, which R, stored by rows, turns into the raw
    // camera's frame; dividing by c projects it again.
    const double X = (x - mode.rpx) / mode.rfx;
    const double Y = (y - mode.rpy) / mode.rfy;
    const double a = R[0] * X + R[1] * Y + R[2];
    const double b = R[3] * X + R[4] * Y + R[5];
    const double c = R[6] * X + R[7] * Y + R[8];
    const float xp = static_cast<float>(a / c);
    const float yp = static_cast<float>(b / c);
    const float r2 = xp * xp + yp * yp;
    // The radial factor uses r2 from before distortion, while the tangential terms below use the
    // already scaled xr and yr. With k[0] = 0.1, the other factors 0 and r2 = 0.25, rho is 1.025.
    const float rho = 1.0f + in.k[0] * r2 + in.k[1] * r2 * r2 + in.k[4] * r2 * r2 * r2;
    const float xr = rho * xp;
    const float yr = rho * yp;
    u = in.fx * (xr + 2.0f * in.k[2] * xr * yr + in.k[3] * (r2 + 2.0f * xr * xr)) + in.px;
    v = in.fy * (yr + in.k[2] * (r2 + 2.0f * yr * yr) + 2.0f * in.k[3] * xr * yr) + in.py;
}

void RectificationSetup::rectifiedToRaw(double x, double y, const HXCalibIntrinsicsRectified& mode,
                                        const float R[9], const HXCalibIntrinsicsNonRectified& in,
                                        CalibParamQarlim::CalibQuantityStatistics& us,
                                        CalibParamQarlim::CalibQuantityStatistics& vs) {
    float u = 0.0f;
    float v = 0.0f;
    rectifiedToRaw(x, y, mode, R, in, u, v);
    us.add(u);
    vs.add(v);
}

double RectificationSetup::rectifiedBorderMargin(const CalibRectParameters& r, int s, int m) {
    if (s < 0 || s > 1 || m < 0 || m > 3) return kNaN;
    const HXCalibIntrinsicsRectified& mode = r.modesLR[s][m];
    const uint32_t rw = mode.rw;
    const uint32_t rh = mode.rh;
    // A corrupt size would make the walk visit billions of points.
    if (rw == 0 || rh == 0 || rw > kMaxCalibImageSide || rh > kMaxCalibImageSide) return kNaN;
    Extremes left;
    Extremes right;
    auto visit = [&](double x, double y) {
        float u = 0.0f;
        float v = 0.0f;
        rectifiedToRaw(x, y, mode, r.Rleft[s], r.intrinsicsLeft, u, v);
        left.take(u, v);
        rectifiedToRaw(x, y, mode, r.Rright[s], r.intrinsicsRight[s], u, v);
        right.take(u, v);
    };
    // Only the four edges are walked: 2240 points instead of 307200 for 640x480. The margin
    // therefore does not measure inner points.
    for (uint32_t y = 0; y < rh; ++y) {
        visit(0.0, y);
        visit(rw - 1.0, y);
    }
    for (uint32_t x = 0; x < rw; ++x) {
        visit(x, 0.0);
        visit(x, rh - 1.0);
    }
    const double a = left.margin(r.intrinsicsLeft);
    const double b = right.margin(r.intrinsicsRight[s]);
    // Without this test a NaN in a would be lost, since a < b is then false and b would be
    // returned.
    if (std::isnan(a) || std::isnan(b)) return kNaN;
    return a < b ? a : b;
}

void RectificationSetup::rectifiedToRawWithHomography(double x, double y, const double H[9],
                                                      const HXCalibIntrinsicsNonRectified& in, float& u,
                                                      float& v) {
    // H already contains the inverse rectified intrinsics, so pixels go in directly. The
    // distortion lines repeat those of rectifiedToRaw and must change together with them.
    const double p[3] = {x, y, 1.0};
    double q[3];
    multiply(H, p, q);
    const float xp = static_cast<float>(q[0] / q[2]);
    const float yp = static_cast<float>(q[1] / q[2]);
    const float r2 = xp * xp + yp * yp;
    const float rho = 1.0f + in.k[0] * r2 + in.k[1] * r2 * r2 + in.k[4] * r2 * r2 * r2;
    const float xr = rho * xp;
    const float yr = rho * yp;
    u = in.fx * (xr + 2.0f * in.k[2] * xr * yr + in.k[3] * (r2 + 2.0f * xr * xr)) + in.px;
    v = in.fy * (yr + in.k[2] * (r2 + 2.0f * yr * yr) + 2.0f * in.k[3] * xr * yr) + in.py;
}

void RectificationSetup::multiply(const double m[9], const double v[3], double out[3]) {
    // The local result lets out be the same array as v.
    double r[3];
    for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
    std::memcpy(out, r, sizeof r);
}

int64_t RectificationSetup::convertFixedScale(double value, int a, int b) {
    // Moves a value from a to b fractional bits: 5 with a = 8 and b = 6 becomes 1.25 and rounds to
    // 1; with a = 6 and b = 8 it becomes 20.
    const double scaled = a < b ? value * std::ldexp(1.0, b - a) : value / std::ldexp(1.0, a - b);
    return toFixed(scaled, 1.0);
}

void RectificationSetup::formatNumbers(int format, int out[4]) {
    static constexpr int kNumbers[2][4] = {{0, 108, 148, 148}, {156, 114, 308, 1}};
    // For a format other than 1 or 2, out keeps what the caller put there.
    if (format == 1 || format == 2) std::memcpy(out, kNumbers[format - 1], sizeof kNumbers[0]);
}

// --- register values ---

RectificationSetup::ImagerGeometry RectificationSetup::imagerGeometry(const CalibRectParameters& r, int f,
                                                                      bool left) {
    const HXCalibIntrinsicsRectified& mode = r.modesLR[0][f];
    const float* R = left ? r.Rleft[0] : r.Rright[0];
    const HXCalibIntrinsicsNonRectified& in = left ? r.intrinsicsLeft : r.intrinsicsRight[0];
    const double rfx = mode.rfx;
    const double rfy = mode.rfy;
    const double rpx = mode.rpx;
    const double rpy = mode.rpy;
    ImagerGeometry g{};
    for (int row = 0; row < 3; ++row) {
        // Each row is R's row times the inverse rectified camera matrix. With R the identity, rfx
        // 600 and rpx 320, the first row is 1/600, 0, -0.533, so x = 320 maps to 0.
        const double r0 = R[3 * row];
        const double r1 = R[3 * row + 1];
        const double r2 = R[3 * row + 2];
        g.h[3 * row] = r0 / rfx;
        g.h[3 * row + 1] = r1 / rfy;
        g.h[3 * row + 2] = r0 * (-rpx / rfx) + r1 * (-rpy / rfy) + r2;
    }
    for (int i = 0; i < 5; ++i) g.k[i] = in.k[i];
    g.focal[0] = in.fx;
    g.focal[1] = in.fy;
    g.principal[0] = in.px;
    g.principal[1] = in.py;
    return g;
}

// Rounds halves upwards: 2.5 gives 3, -1.5 gives -1. A negative value that would round to 0
// becomes -1 and so keeps its sign, as -0.3 does at scale 1.
int64_t RectificationSetup::toFixed(double v, double scale) {
    int64_t q = static_cast<int64_t>(std::floor(v * scale + 0.5));
    if (v < 0.0 && q == 0) q = -1;
    return q;
}

RectificationSetup::ImagerBlock RectificationSetup::imagerFixedPoint(const double h[9], const double k[5],
                                                                     const double focal[2],
                                                                     const double principal[2], int c,
                                                                     int d) {
    double hh[9];
    std::memcpy(hh, h, sizeof hh);
    // Moves the origin by c in x and d in y: replacing x by x - c reduces the third column by c
    // times the first, so with c = 8 the pixel x = 8 maps where x = 0 did. The copy hh leaves the
    // caller's h alone.
    if (c != 0)
        for (int row = 0; row < 3; ++row) hh[3 * row + 2] -= c * hh[3 * row];
    if (d != 0)
        for (int row = 0; row < 3; ++row) hh[3 * row + 2] -= d * hh[3 * row + 1];
    ImagerBlock b{};
    // checkedFixed throws on the first value out of range, so the caller gets either a full block
    // or none.
    for (int i = 0; i < 9; ++i) b.h[i] = checkedFixed(hh[i], kHomographyShift);
    for (int i = 0; i < 5; ++i) b.k[i] = checkedFixed(k[i], kDistortionShift[i]);
    for (int i = 0; i < 2; ++i) b.focal[i] = checkedFixed(focal[i], kFocalShift);
    for (int i = 0; i < 2; ++i) b.principal[i] = checkedFixed(principal[i], kPrincipalShift);
    return b;
}
