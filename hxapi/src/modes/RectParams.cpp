/*
 * Maps points between the rectified and the raw image of a calibrated camera, and ties the two
 * cameras of a stereo rig to fullPars, a flat array of doubles. A single camera keeps its lens
 * intrinsics, raw and rectified sizes and a camera matrix; the rectified-to-raw point mappings go
 * through mapCombined, and the validity tests build on them. The stereo type holds two such
 * cameras beside the array: setFromFullPars derives the cameras from the array, fillFullPars packs
 * the cameras back into it. Some methods change just one of the two sides, so check which side is
 * current before using the other. Lens values start as NaN and must be set before points are
 * mapped.
 */
#include "modes/RectParams.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "geometry/CalibrationParametersHX.h"
#include "geometry/RectifiedIntrinsics.h"
#include "geometry/RectifyPt.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "maths/RadialDistortion.h"
#include "modes/CalibrationFileReader.h"
#include "modes/CommonFOV.h"
#include "solver/CalibrationData.h"
#include "solver/StereoParameterFiles.h"
#include "solver/StereoRectification.h"

namespace {

using hx::maths::require;
constexpr const char* kSource = "RectParams";
// Marks a lens value as not set. It spreads through the arithmetic, so a mapping from an unset
// camera gives NaN instead of a plausible pixel.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kDefaultW = 640;
constexpr int kDefaultH = 480;

// The centre is narrowed to float before the subtraction, so both operands have the same precision
// as the mapped point.
float squaredDistanceF(float ax, float ay, double bx, double by) {
    const float dx = ax - static_cast<float>(bx);
    const float dy = ay - static_cast<float>(by);
    return dx * dx + dy * dy;
}

void rotationVector(const Matrix& R, double* out) { rotationToVector(R, out, out + 1, out + 2); }

Matrix identity3() {
    Matrix m(3, 3);
    m.setIdentity();
    return m;
}

}  // namespace

IntrinsicsD toIntrinsicsD(const HXCalibIntrinsicsNonRectified& c) {
    IntrinsicsD d{};
    for (int i = 0; i < 5; ++i) d.k[i] = c.k[i];
    d.fx = c.fx;
    d.fy = c.fy;
    d.px = c.px;
    d.py = c.py;
    d.w = c.w;
    d.h = c.h;
    return d;
}

// ---------------------------------------------------------------------------------------------
// RectParams

RectParams::RectParams()
    : distortion{kNaN, kNaN, kNaN, kNaN, kNaN},
      rawFL{kNaN, kNaN},
      rawPP{kNaN, kNaN},
      rawImSz{kDefaultW, kDefaultH},
      maxRadius2(-1),
      recImSz{kDefaultW, kDefaultH} {}

// A size counts only when both of its sides are positive: (800, 0) is dropped as a whole and the
// raw size stays 640 x 480. An unusable rectified size follows the raw one, so (1280, 720, 0, 0)
// gives 1280 x 720 for both.
RectParams::RectParams(int w, int h, int recW, int recH) : RectParams() {
    if (w > 0 && h > 0) {
        rawImSz[0] = w;
        rawImSz[1] = h;
    }
    if (recW > 0 && recH > 0) {
        recImSz[0] = recW;
        recImSz[1] = recH;
    } else {
        recImSz[0] = rawImSz[0];
        recImSz[1] = rawImSz[1];
    }
}

// The rectified size is copied after setIntrinsics, because that call brings in the raw size. The
// identity matrix makes rectified coordinates equal to normalised ray coordinates until a real
// camera matrix is assigned.
RectParams::RectParams(const IntrinsicsD& in) : RectParams() {
    setIntrinsics(in);
    recImSz[0] = rawImSz[0];
    recImSz[1] = rawImSz[1];
    maxRadius2 = -1;
    cameraMatrix = CameraMatrix(identity3());
}

IntrinsicsD RectParams::intrinsics() const {
    IntrinsicsD d{};
    std::copy(distortion, distortion + 5, d.k);
    d.fx = rawFL[0];
    d.fy = rawFL[1];
    d.px = rawPP[0];
    d.py = rawPP[1];
    d.w = static_cast<uint32_t>(rawImSz[0]);
    d.h = static_cast<uint32_t>(rawImSz[1]);
    return d;
}

// Replaces the lens values and the raw size together; the rectified size and the camera matrix
// keep their state.
void RectParams::setIntrinsics(const IntrinsicsD& in) {
    std::copy(in.k, in.k + 5, distortion);
    rawFL[0] = in.fx;
    rawFL[1] = in.fy;
    rawPP[0] = in.px;
    rawPP[1] = in.py;
    rawImSz[0] = static_cast<int32_t>(in.w);
    rawImSz[1] = static_cast<int32_t>(in.h);
}

// The left camera starts at entry 0 and the right one at entry 10, each as two focal lengths, two
// principal point values, one entry skipped here, then five distortion values. For the right
// camera that reads 10 to 13 and 15 to 19.
void RectParams::setFromFullPars(const double p[kFullParsSize], bool left, int w, int h) {
    const int base = left ? 0 : 10;
    std::copy(p + base + 5, p + base + 10, distortion);
    rawFL[0] = p[base];
    rawFL[1] = p[base + 1];
    rawPP[0] = p[base + 2];
    rawPP[1] = p[base + 3];
    rawImSz[0] = w;
    rawImSz[1] = h;
}

void RectParams::setFromIntrinsics(const HXCalibIntrinsicsNonRectified& c) {
    setIntrinsics(toIntrinsicsD(c));
}

void RectParams::toIntrinsics(HXCalibIntrinsicsNonRectified& c) const {
    for (int i = 0; i < 5; ++i) c.k[i] = static_cast<float>(distortion[i]);
    c.fx = static_cast<float>(rawFL[0]);
    c.fy = static_cast<float>(rawFL[1]);
    c.px = static_cast<float>(rawPP[0]);
    c.py = static_cast<float>(rawPP[1]);
    c.w = static_cast<uint32_t>(rawImSz[0]);
    c.h = static_cast<uint32_t>(rawImSz[1]);
}

void RectParams::setFromCalibrationData(const CalibrationData& data) {
    std::copy(data.kc, data.kc + 5, distortion);
    std::copy(data.fc, data.fc + 2, rawFL);
    std::copy(data.cc, data.cc + 2, rawPP);
    rawImSz[0] = data.width;
    rawImSz[1] = data.height;
}

// NaN is refused before anything is copied, so a throw leaves the old coefficients in place.
// radialValidityLimit makes the same demand on the radial ones.
void RectParams::setDistortion(const double* k) {
    require(k != nullptr, kSource, "k");
    require(
        !std::isnan(k[0]) && !std::isnan(k[1]) && !std::isnan(k[2]) && !std::isnan(k[3]) && !std::isnan(k[4]),
        kSource,
        "!std::isnan(k[0]) && !std::isnan(k[1]) && !std::isnan(k[2]) && !std::isnan(k[3]) && "
        "!std::isnan(k[4])");
    std::copy(k, k + 5, distortion);
}

// Unlike the constructor, which starts from the defaults, this overwrites whatever size was there:
// a raw size that is not positive becomes 640 x 480, and the rectified size then follows that
// replacement unless it is usable itself.
void RectParams::setRawImSz(int w, int h, int recW, int recH) {
    if (w <= 0 || h <= 0) {
        std::printf("\n\tRectParams::setRawImSz (%i, %i) : Using default image size %i x %i\n\n", w, h,
                    kDefaultW, kDefaultH);
        w = kDefaultW;
        h = kDefaultH;
    }
    rawImSz[0] = w;
    rawImSz[1] = h;
    if (recW > 0 && recH > 0) {
        recImSz[0] = recW;
        recImSz[1] = recH;
    } else {
        recImSz[0] = w;
        recImSz[1] = h;
    }
}

// Layout of the 27 values: 0 to 8 the inverse rotation, 9 to 17 the inverse camera matrix, 18 to
// 22 distortion, 23 and 24 focal lengths, 25 and 26 the principal point.
void RectParams::setFromHalfRectArray(const double* half) {
    require(half != nullptr, kSource, "halfRectArray");
    // The inverse of a rotation is its transpose, so no general inversion is needed here, while K
    // does need one.
    Matrix invRot(3, 3, half);
    Matrix R(3, 3);
    matTranspose(invRot, R);
    Matrix K(3, 3, half + 9);
    // The array holds the inverse camera matrix; one that cannot be inverted gives no camera.
    require(matInverse(K), kSource, "the inverse camera matrix of halfRectArray is invertible");
    cameraMatrix.setR(R);
    cameraMatrix.setK(K);
    std::copy(half + 18, half + 23, distortion);
    std::copy(half + 23, half + 25, rawFL);
    std::copy(half + 25, half + 27, rawPP);
    // Written as a positive test so that a NaN focal length fails as well as zero or a negative
    // one.
    require(rawFL[0] > 0 && rawFL[1] > 0, kSource, "f[0] > 0 && f[1] > 0");
}

void RectParams::setRotationVector(double x, double y, double z) {
    Matrix R(3, 3);
    rotationFromVector(R, x, y, z);
    cameraMatrix.setR(R);
}

void RectParams::getRectIntrinsics(HXCalibIntrinsicsRectified& out) {
    // Matrix rows and columns count from 1, so K[1][3] and K[2][3] hold the principal point.
    const Matrix& K = cameraMatrix.getK();
    out.rfx = static_cast<float>(K[1][1]);
    out.rfy = static_cast<float>(K[2][2]);
    out.rpx = static_cast<float>(K[1][3]);
    out.rpy = static_cast<float>(K[2][3]);
    out.rw = static_cast<uint32_t>(recImSz[0]);
    out.rh = static_cast<uint32_t>(recImSz[1]);
}

// Works in double throughout. Callers narrow the result to float themselves, which lets
// rectToRawValidated map a tiny step before any rounding of the result.
void RectParams::mapCombined(double u, double v, double& uRaw, double& vRaw) {
    rectifiedPtToRawCombined(u, v, cameraMatrix.getInvRotInvK(), distortion, rawFL, rawPP, uRaw, vRaw);
}

void RectParams::rectToRaw(const PointF& rect, PointF& raw) {
    double u = 0, v = 0;
    mapCombined(rect.x, rect.y, u, v);
    raw.x = static_cast<float>(u);
    raw.y = static_cast<float>(v);
}

// The result is built in a separate vector and swapped in at the end, so both arguments may be the
// same vector.
void RectParams::rectToRawList(const std::vector<PointF>& rect, std::vector<PointF>& raw) {
    std::vector<PointF> out(rect.size());
    for (size_t i = 0; i < rect.size(); ++i) rectToRaw(rect[i], out[i]);
    raw.swap(out);
}

// Computed on first use and then kept; a negative maxRadius2 means not computed yet. Infinity is a
// valid stored answer and is not recomputed. Distortion that is still NaN makes the first call
// throw.
double RectParams::maxRadiusSquared() {
    if (maxRadius2 < 0) maxRadius2 = radialValidityLimit(distortion[0], distortion[1], distortion[4]);
    return maxRadius2;
}

// Two tests guard against the far side of the distortion curve, where a ray further out lands
// closer to the centre again. The first compares the squared ray radius with the limit of the
// radial model; the second checks locally that a small step outwards also moves outwards in the
// raw image. The output is already written when the second test fails.
bool RectParams::rectToRawValidated(const PointF& p, PointF& out) {
    const double limit = maxRadiusSquared();
    if (std::isfinite(limit)) {
        float x = 0, y = 0;
        if (!cameraMatrix.rectifiedToRay(p.x, p.y, x, y)) return false;
        if (limit <= static_cast<double>(x) * x + static_cast<double>(y) * y) return false;
    }
    rectToRaw(p, out);
    const float d0 = squaredDistanceF(out.x, out.y, rawPP[0], rawPP[1]);
    const Matrix& K = cameraMatrix.getK();
    const double cx = K[1][3], cy = K[2][3];
    // Steps 0.1 percent away from the rectified principal point: with p.x = 1100 and cx = 600 the
    // probe is at 1100.5.
    const float px = static_cast<float>(p.x + 0.001 * (p.x - cx));
    const float py = static_cast<float>(p.y + 0.001 * (p.y - cy));
    double qu = 0, qv = 0;
    mapCombined(px, py, qu, qv);
    const float d1 = squaredDistanceF(static_cast<float>(qu), static_cast<float>(qv), rawPP[0], rawPP[1]);
    // A NaN on either side makes the comparison false, so a point that maps to no number is
    // rejected.
    return d0 < d1;
}

// X is in the rectified camera frame, since K is applied with no rotation before it. Points behind
// the camera or with almost no depth are refused before the division by X[2].
bool RectParams::projectToRaw(const double* X, PointF& out) {
    require(X != nullptr, kSource, "X");
    require(!std::isnan(X[0]), kSource, "!std::isnan(X[0])");
    if (X[2] < DBL_EPSILON) return false;
    const double x = X[0] / X[2], y = X[1] / X[2];
    const double limit = maxRadiusSquared();
    if (std::isfinite(limit) && limit <= x * x + y * y) return false;
    const Matrix& K = cameraMatrix.getK();
    const PointF p{static_cast<float>(K[1][1] * x + K[1][3]), static_cast<float>(K[2][2] * y + K[2][3])};
    if (!rectToRawValidated(p, out)) return false;
    // The upper bounds are exclusive: with a raw width of 640, x = 639.9 is inside and 640 is not.
    // The output holds the mapped point even when this test fails.
    if (out.x >= 0 && out.x < rawImSz[0] && out.y >= 0 && out.y < rawImSz[1]) return true;
    // Without a raw width there is no image to be outside of, so a point that passed the earlier
    // tests is accepted.
    return rawImSz[0] < 1;
}

// Returns 0 on success. On failure the code is not 0 and rect is left untouched, which the list
// version relies on.
int RectParams::rawToRect(const PointF& raw, PointF& rect) {
    double u = 0, v = 0;
    const int r = inverseRectifyPt(raw.x, raw.y, cameraMatrix.getInvRotInvK(), distortion, rawFL, rawPP, -1,
                                   false, 1e-12, u, v);
    if (r != 0) return r;
    // A raw point that is no number has no pre-image, whatever the inverse made of it.
    if (!std::isfinite(u) || !std::isfinite(v)) return 1;
    rect.x = static_cast<float>(u);
    rect.y = static_cast<float>(v);
    return 0;
}

// Keeps one output per input so that indices still match. A point that cannot be inverted stays at
// (0, 0), and its return code is dropped.
void RectParams::rawToRectList(const std::vector<PointF>& raw, std::vector<PointF>& rect) {
    std::vector<PointF> out(raw.size(), PointF{0, 0});
    for (size_t i = 0; i < raw.size(); ++i) rawToRect(raw[i], out[i]);
    rect.swap(out);
}

void RectParams::rectToRawJacobian(const PointF& p, std::vector<float>& jacobian) {
    double j[4];
    rectifiedPtToRawJacobian(p.x, p.y, cameraMatrix.getInvRotInvK(), distortion, rawFL, rawPP, j[0], j[1],
                             j[2], j[3]);
    jacobian.assign({static_cast<float>(j[0]), static_cast<float>(j[1]), static_cast<float>(j[2]),
                     static_cast<float>(j[3])});
}

// Compares the raw distance from the principal point before and after a 1 percent step outwards; a
// distance that does not grow means the mapping has folded back. With p.x = 1100 and cx = 600 the
// step goes to 1105.
bool RectParams::isWrapping(const PointF& p) {
    PointF r0;
    rectToRaw(p, r0);
    const float d0 = squaredDistanceF(r0.x, r0.y, rawPP[0], rawPP[1]);
    const Matrix& K = cameraMatrix.getK();
    const double cx = K[1][3], cy = K[2][3];
    const PointF q{static_cast<float>(p.x + 0.01 * (p.x - cx)), static_cast<float>(p.y + 0.01 * (p.y - cy))};
    PointF r1;
    rectToRaw(q, r1);
    const float d1 = squaredDistanceF(r1.x, r1.y, rawPP[0], rawPP[1]);
    // Here NaN counts as not wrapping, the opposite of rectToRawValidated, where NaN makes the
    // point invalid.
    if (d0 < d1 || std::isnan(d0) || std::isnan(d1)) return false;
    std::printf(
        "Wrapping detected: (%.1f, %.1f) -> (%.1f, %.1f)   and   (%.1f, %.1f) -> (%.1f, %.1f). "
        "PP=(%.1f,%.1f)\n",
        p.x, p.y, r0.x, r0.y, q.x, q.y, r1.x, r1.y, cx, cy);
    return true;
}

// Walks just the four border lines of the rectified image, not its inside. The margin is the
// smallest signed distance from a mapped border point to the raw image edge, negative when a point
// falls outside.
bool RectParams::checkValidity(int /*ignored*/, float* minDistance) {
    // The start value caps the result: the margin reported is never larger than the longer
    // rectified side.
    float margin = static_cast<float>(std::max(recImSz[0], recImSz[1]));
    bool wrap = false;
    const float rawW1 = static_cast<float>(rawImSz[0] - 1), rawH1 = static_cast<float>(rawImSz[1] - 1);
    auto visit = [&](int u, int v) {
        const PointF p{static_cast<float>(u), static_cast<float>(v)};
        PointF r;
        rectToRaw(p, r);
        // For a raw width of 640 the last column is 639, so a point at x = 638.5 leaves 0.5 on the
        // right, and one at 641 leaves -2.
        margin = std::min({margin, r.x, rawW1 - r.x, r.y, rawH1 - r.y});
        if (isWrapping(p)) wrap = true;
    };
    for (int v : {0, recImSz[1] - 1})
        for (int u = 0; u < recImSz[0]; ++u) visit(u, v);
    for (int u : {0, recImSz[0] - 1})
        for (int v = 0; v < recImSz[1]; ++v) visit(u, v);
    // The small tolerance lets a border that touches the raw edge pass despite float rounding.
    const bool valid = !wrap && margin >= -1e-4f;
    if (margin < -1e-4f)
        std::printf(
            "RectParams::checkValidity(): Whoa! rectified image maps up to %.2f pixels out of raw image\n",
            -margin);
    if (wrap) std::printf("RectParams::checkValidity(): Whoa! Some wrapping has been detected.\n");
    // Takes the minimum with the value already there, so the caller must initialise it, and one
    // variable can collect the worst margin of several cameras.
    if (minDistance) *minDistance = std::min(*minDistance, margin);
    return valid;
}

// The distorted radius is r(1 + k1 r^2 + k2 r^4 + k3 r^6). Its slope, with s = r^2, is 1 + 3 k1 s
// + 5 k2 s^2 + 7 k3 s^3, and the model stops being one-to-one where that first reaches zero. The
// result is that s, a squared radius: k1 = -0.3 alone gives 1 - 0.9 s = 0, so s = 1.11. Without a
// positive root the limit is infinity.
double radialValidityLimit(double k1, double k2, double k3) {
    require(!std::isnan(k1) && !std::isnan(k2) && !std::isnan(k3), kSource,
            "!std::isnan(radCoeff0) && !std::isnan(radCoeff1) && !std::isnan(radCoeff2)");
    double roots[3] = {0, 0, 0};
    const int n = solveCubicEquation(7 * k3, 5 * k2, 3 * k1, 1, roots);
    double best = std::numeric_limits<double>::infinity();
    // A count of 3 from the quadratic fallback means every coefficient vanished: no root.
    const bool allNegligible = k3 == 0 && k2 == 0 && k1 == 0;
    for (int i = 0; i < n && i < 3 && !allNegligible; ++i)
        if (roots[i] > DBL_EPSILON && roots[i] < best) best = roots[i];
    return best;
}

// ---------------------------------------------------------------------------------------------
// StereoRectParams

StereoRectParams::StereoRectParams() : invFx(kNaN), invFy(kNaN), baselineFx(kNaN) {
    std::fill(fullPars, fullPars + kFullParsSize, 0.0);
    setDefaultFullPars(fullPars);
    setFromFullPars(kDefaultW, kDefaultH, kDefaultW, kDefaultH);
}

// If p[0] is zero, setFromFullPars stops early; its result is not passed on here, but invFx, invFy
// and baselineFx are then still NaN.
StereoRectParams::StereoRectParams(const double p[kFullParsSize], int w, int h, int recW, int recH)
    : recL(w, h, recW, recH), recR(w, h, recW, recH), invFx(kNaN), invFy(kNaN), baselineFx(kNaN) {
    std::copy(p, p + kFullParsSize, fullPars);
    setFromFullPars(w, h, recW, recH);
}

StereoRectParams::StereoRectParams(const IntrinsicsD& left, const IntrinsicsD& right, const Matrix& RL,
                                   const Matrix& RR, const double T[3], int recW, int recH,
                                   const FOVProperties& properties)
    : invFx(kNaN), invFy(kNaN), baselineFx(kNaN) {
    // fillFullPars does not write entries 4, 14 and 35 to 42, so the zeros give them a defined
    // value.
    std::fill(fullPars, fullPars + kFullParsSize, 0.0);
    recL.setIntrinsics(left);
    recL.recImSz[0] = recW;
    recL.recImSz[1] = recH;
    recL.cameraMatrix.setR(RL);
    recR.setIntrinsics(right);
    recR.recImSz[0] = recW;
    recR.recImSz[1] = recH;
    recR.cameraMatrix.setR(RR);
    // The array is packed twice. This first pass gives the field-of-view computation a record with
    // the rotations and the translation already in it.
    fillFullPars(T, fullPars);
    CommonFOV fov(properties);
    fov.addStereoRectParams(*this);
    fov.computeBounds();
    fov.getFullCalibration(1, *this);
    // getFullCalibration has this object as its output, so the array is packed again to pick up
    // the rectified camera matrix it left in the left camera.
    fillFullPars(T, fullPars);
}

// Derives both cameras from fullPars for the given sizes. A rectified width below 1 selects the
// raw size for both dimensions. A first entry of exactly zero is taken as an array never filled,
// since it is the left focal length.
bool StereoRectParams::setFromFullPars(int w, int h, int recW, int recH) {
    if (recW < 1) {
        recW = w;
        recH = h;
    }
    if (fullPars[0] == 0.0) {
        std::printf("setFromFullPars called, but fullPars not initialized.\n");
        return false;
    }
    recL.setRawImSz(w, h, recW, recH);
    recR.setRawImSz(w, h, recW, recH);
    RectificationMode mode;
    // The sizes are read back from the left camera because setRawImSz may have replaced unusable
    // ones by the defaults.
    mode.rawSourceImageWidth = recL.rawImSz[0];
    mode.rawSourceImageHeight = recL.rawImSz[1];
    mode.rectImageWidth = recL.recImSz[0];
    mode.rectImageHeight = recL.recImSz[1];
    mode.rawROI[3] = recL.rawImSz[0];
    mode.rawROI[4] = recL.rawImSz[1];
    const FOVProperties fovProp(0, 1, 180.0f, 180.0f);
    double rectArray[kRectArraySize];
    // Refused parameters (not finite, unusable sizes) leave both halves as they were.
    if (!computeModeRectification(fullPars, mode, fovProp, rectArray, invFx, invFy, baselineFx)) return false;
    // One call unpacks the lens values straight into both cameras and the combined inverse of
    // rotation and K into iL and iR, from which the camera matrices are then built.
    Matrix iL(3, 3), iR(3, 3);
    rectArrayToInvRotInvK(iL, recL.distortion, recL.rawFL, recL.rawPP, iR, recR.distortion, recR.rawFL,
                          recR.rawPP, rectArray);
    recL.cameraMatrix = CameraMatrix(iL);
    recR.cameraMatrix = CameraMatrix(iR);
    recPP[0] = fullPars[45];
    recPP[1] = fullPars[46];
    return true;
}

// The rectified size in use is kept, whatever the file holds. The raw size from the file is
// remembered in fileImSz even when it is missing, and saveFullPars writes that same value back.
bool StereoRectParams::loadStereoRectParams(const char* path) {
    uint32_t w = 0, h = 0;
    if (!readAnyCalibrationFile(fullPars, path, &w, &h)) return false;
    fileImSz[0] = static_cast<int32_t>(w);
    fileImSz[1] = static_cast<int32_t>(h);
    // A file that carries its raw size is set up for that size; otherwise the current one is kept.
    if (w > 0 && h > 0 && w <= static_cast<uint32_t>(kMaxModeSize) &&
        h <= static_cast<uint32_t>(kMaxModeSize))
        return setFromFullPars(static_cast<int>(w), static_cast<int>(h), recL.recImSz[0], recL.recImSz[1]);
    // Reached with a zero size or one above kMaxModeSize; the cameras are then set up for the raw
    // size they already have.
    std::printf("\n\tStereoRectParams::loadStereoRectParams ('%s') : No Image size in file\n\n", path);
    require(recL.rawImSz[0] > 0 && recL.rawImSz[1] > 0, kSource,
            "recL.rawImSz[0] > 0 && recL.rawImSz[1] > 0");
    return setFromFullPars(recL.rawImSz[0], recL.rawImSz[1], recL.recImSz[0], recL.recImSz[1]);
}

bool StereoRectParams::saveFullPars(const char* path) const {
    if (!path) return false;
    const size_t n = std::strlen(path);
    const uint32_t w = static_cast<uint32_t>(fileImSz[0]), h = static_cast<uint32_t>(fileImSz[1]);
    // The length test comes first because path + n - 4 would point before the start of a shorter
    // name. The suffix match is case-sensitive, so "a.TXT" is written as binary, while "--"
    // selects the text writer.
    if (std::strcmp(path, "--") == 0 || (n >= 4 && std::strcmp(path + n - 4, ".txt") == 0))
        return writeStereoCalibrationText(path, fullPars, w, h);
    return writeStereoCalibrationBinary(path, fullPars, w, h);
}

// Packs the cameras into the array: left lens from 0, right lens from 10, relative rotation at 20,
// translation at 23, left and right rectifying rotations at 26 and 29, rotated translation at 32,
// rectified intrinsics at 43. Entries not listed keep their old value.
void StereoRectParams::fillFullPars(const double T[3], double out[kFullParsSize]) {
    // T may be out's own stereo translation: keep a copy before anything is written.
    const double t[3] = {T[0], T[1], T[2]};
    out[0] = recL.rawFL[0];
    out[1] = recL.rawFL[1];
    out[2] = recL.rawPP[0];
    out[3] = recL.rawPP[1];
    std::copy(recL.distortion, recL.distortion + 5, out + 5);
    out[10] = recR.rawFL[0];
    out[11] = recR.rawFL[1];
    out[12] = recR.rawPP[0];
    out[13] = recR.rawPP[1];
    std::copy(recR.distortion, recR.distortion + 5, out + 15);
    const Matrix RL = recL.cameraMatrix.getR();
    const Matrix RR = recR.cameraMatrix.getR();
    Matrix rel(3, 3);
    matMultiplyTransposed(RL, RR, rel);
    rotationVector(rel, out + 20);
    std::copy(t, t + 3, out + 23);
    rotationVector(RL, out + 26);
    rotationVector(RR, out + 29);
    // The translation turned into the rectified frame by the right rotation; setBaseline uses the
    // same relation in reverse.
    matVecMultiply(RR, t, out + 32);
    // Just one set of rectified intrinsics is stored, and it comes from the left camera; the right
    // camera's K is not consulted.
    const Matrix& K = recL.cameraMatrix.getK();
    out[43] = K[1][1];
    out[44] = K[2][2];
    out[45] = K[1][3];
    out[46] = K[2][3];
}

// Puts this rig on the rectified plane of another one. It takes over the left rectifying rotation
// and entries 35 to 46, but keeps its own relative rotation and translation, from which the right
// rotation and the rotated translation are worked out anew. The camera matrices receive just the
// rotations; the copied intrinsics go to the array alone.
void StereoRectParams::setImagePlaneFrom(const StereoRectParams& first) {
    const double* f = first.fullPars;
    Matrix RL(3, 3), RRel(3, 3), RR(3, 3);
    rotationFromVector(RL, f[26], f[27], f[28]);
    // Negating a rotation vector keeps the axis and reverses the angle, which gives the inverse
    // rotation.
    rotationFromVector(RRel, -fullPars[20], -fullPars[21], -fullPars[22]);
    matMultiply(RRel, RL, RR);
    std::copy(f + 26, f + 29, fullPars + 26);
    recL.cameraMatrix.setR(RL);
    rotationVector(RR, fullPars + 29);
    recR.cameraMatrix.setR(RR);
    const double t[3] = {fullPars[23], fullPars[24], fullPars[25]};
    matVecMultiply(RR, t, fullPars + 32);
    std::copy(f + 35, f + 47, fullPars + 35);
}

// Chooses the translation so that the right rotation turns it into (-b, 0, 0), a shift purely
// along the rectified x axis. With an identity rotation and b = 0.05, entries 23 to 25 become
// (-0.05, 0, 0).
void StereoRectParams::setBaseline(double b) {
    const Matrix& RR = recR.cameraMatrix.getR();
    Matrix RRt(3, 3);
    matTranspose(RR, RRt);
    const double v[3] = {-b, 0, 0};
    matVecMultiply(RRt, v, fullPars + 23);
}

// Builds a second rig from the array and compares it with the cameras held here at four points, a
// quarter in from the sides. If the mapped points differ, equal rectifying rotations are still
// enough for a pass.
bool StereoRectParams::checkFullParsConsistency() {
    require(recL.rawImSz[0] > 0, kSource, "recL.rawImSz[0] > 0");
    StereoRectParams rebuilt(fullPars, recL.rawImSz[0], recL.rawImSz[1], recL.recImSz[0], recL.recImSz[1]);
    require(recL.rawImSz[0] == recR.rawImSz[0] && recL.rawImSz[1] == recR.rawImSz[1], kSource,
            "recL.rawImSz[0] == recR.rawImSz[0] && recL.rawImSz[1] == recR.rawImSz[1]");
    require(recL.recImSz[0] == recR.recImSz[0] && recL.recImSz[1] == recR.recImSz[1], kSource,
            "recL.recImSz[0] == recR.recImSz[0] && recL.recImSz[1] == recR.recImSz[1]");
    const int W = recL.recImSz[0], H = recL.recImSz[1];
    const int pts[4][2] = {{W / 4, H / 4}, {W / 4, 3 * H / 4}, {3 * W / 4, H / 4}, {3 * W / 4, 3 * H / 4}};
    bool allPass = true;
    for (const auto& q : pts) {
        const PointF p{static_cast<float>(q[0]), static_cast<float>(q[1])};
        PointF a, b, c, d;
        recL.rectToRaw(p, a);
        rebuilt.recL.rectToRaw(p, b);
        recR.rectToRaw(p, c);
        rebuilt.recR.rectToRaw(p, d);
        // Floats near 100 are about 7.6e-6 apart, so this tolerance in practice demands identical
        // pixels. The negated form makes NaN count as a mismatch.
        if (!(distance(a, b) < 1e-8f && distance(c, d) < 1e-8f)) {
            allPass = false;
            break;
        }
    }
    if (allPass) return true;
    double v1[3], v2[3], v3[3], v4[3];
    rotationVector(recL.cameraMatrix.getR(), v1);
    rotationVector(rebuilt.recL.cameraMatrix.getR(), v2);
    rotationVector(recR.cameraMatrix.getR(), v3);
    rotationVector(rebuilt.recR.cameraMatrix.getR(), v4);
    return distance3(v1, v2) < 1e-6 && distance3(v3, v4) < 1e-6;
}

void StereoRectParams::rectToRawPairs(const std::vector<PointPairF>& rect, std::vector<PointPairF>& raw) {
    std::vector<PointPairF> out(rect.size());
    for (size_t i = 0; i < rect.size(); ++i) {
        PointF l, r;
        recL.rectToRaw(PointF{rect[i][0], rect[i][1]}, l);
        recR.rectToRaw(PointF{rect[i][2], rect[i][3]}, r);
        out[i] = {l.x, l.y, r.x, r.y};
    }
    raw.swap(out);
}

// A pair is kept only when both of its points can be inverted, so the output can be shorter than
// the input and its indices no longer match. The return value is the number of pairs dropped.
int StereoRectParams::rawToRectPairs(std::vector<PointPairF>& rect, const std::vector<PointPairF>& raw) {
    // raw may be rect itself: work on a copy of the input.
    const std::vector<PointPairF> in = raw;
    rect.clear();
    rect.reserve(in.size());
    int failed = 0;
    for (const PointPairF& q : in) {
        PointF l{0, 0}, r{0, 0};
        const bool ok =
            recL.rawToRect(PointF{q[0], q[1]}, l) == 0 && recR.rawToRect(PointF{q[2], q[3]}, r) == 0;
        if (!ok) {
            ++failed;
            continue;
        }
        rect.push_back({l.x, l.y, r.x, r.y});
    }
    if (failed > 0) std::printf("Failed %i / %i rectificatons\n", failed, static_cast<int>(rect.size()));
    return failed;
}

// Works from the two camera matrices, not from the rotation stored in the array, so it shows the
// state of the cameras.
void StereoRectParams::printStereoRotation() {
    Matrix rel(3, 3);
    Matrix RRt(3, 3);
    matTranspose(recR.cameraMatrix.getR(), RRt);
    matMultiply(RRt, recL.cameraMatrix.getR(), rel);
    double v[3];
    rotationVector(rel, v);
    std::printf("Stereo rot params are : %8.5f, %8.5f, %8.5f\n", v[0], v[1], v[2]);
}

// Runs the solver's rectification on the parameters in fullPars and stores the result there; recL
// and recR are not refreshed. When memory runs out it returns false before the array has been
// touched.
bool StereoRectParams::recomputeFullPars(int option) {
    require(recL.rawImSz[0] > 0, kSource, "recL.rawImSz[0] > 0");
    // The solver's records are several megabytes each; a failed allocation is an answer, not a crash.
    auto options = std::unique_ptr<CalibrationOptions>(new (std::nothrow) CalibrationOptions());
    if (!options) return false;
    initCalibrationOptions(*options, 0, 0, 180);
    const int w = recL.rawImSz[0], h = recL.rawImSz[1];
    std::unique_ptr<CalibrationData> left, right;
    std::unique_ptr<StereoCalibration> stereo;
    try {
        left = std::make_unique<CalibrationData>(*options, w, h);
        right = std::make_unique<CalibrationData>(*options, w, h);
        stereo = std::make_unique<StereoCalibration>();
    } catch (const std::bad_alloc&) {
        return false;
    }
    unpackCalibrationParameters(fullPars, *left, *right, *stereo);
    RectificationMode mode;
    mode.rawSourceImageWidth = w;
    mode.rawSourceImageHeight = h;
    mode.rectImageWidth = recL.recImSz[0];
    mode.rectImageHeight = recL.recImSz[1];
    mode.rawROI[3] = w;
    mode.rawROI[4] = h;
    const FOVProperties fovProp(0, 1, 180.0f, 180.0f);
    // Writes the starting focal lengths and principal point directly into entries 35 to 38, so it
    // must run before they are copied into the local arrays below.
    computeRectFLAndPPMode(*left, *right, *options, *stereo, mode, fovProp, fullPars + 35, fullPars + 37);
    double initialFL[2] = {fullPars[35], fullPars[36]};
    double initialPP[2] = {fullPars[37], fullPars[38]};
    double maxRect[4] = {fullPars[39], fullPars[40], fullPars[41], fullPars[42]};
    // The local arrays go in as starting values and are handed to packCalibrationParameters
    // afterwards, which puts them back into the array with both cameras.
    computeAndReportRectification(fovProp, *stereo, mode, initialFL, initialPP, maxRect, w, h, option, *left,
                                  *right);
    packCalibrationParameters(*left, *right, *stereo, initialFL, initialPP, maxRect, fullPars);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Free functions

void printFeaturePairBounds(const std::vector<PointPairF>& pairs) {
    struct Range {
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        bool any = false;
    };
    // Kept across calls on purpose: the bounds accumulate over every batch printed.
    static Range acc[4];
    for (const PointPairF& q : pairs)
        for (int i = 0; i < 4; ++i) {
            const float v = q[i];
            // NaN would spoil the bounds if it came first, since no later value compares as larger
            // or smaller than it.
            if (std::isnan(v)) continue;
            Range& r = acc[i];
            // The first value sets both ends, which is why the two tests after it can exclude each
            // other: 5, 3, 9 gives [5, 5], then [3, 5], then [3, 9].
            if (!r.any) {
                r.lo = r.hi = v;
                r.any = true;
            } else if (v > r.hi) {
                r.hi = v;
            } else if (v < r.lo) {
                r.lo = v;
            }
        }
    // The count covers this batch alone, while the bounds cover the batches so far. A column that
    // has had no usable value prints as [inf,-inf].
    std::printf("Bound of  %i feature pairs: ", static_cast<int>(pairs.size()));
    std::printf("[%.1f,%.1f] x [%.1f,%.1f] and [%.1f,%.1f] x [%.1f,%.1f]\n", acc[0].lo, acc[0].hi, acc[1].lo,
                acc[1].hi, acc[2].lo, acc[2].hi, acc[3].lo, acc[3].hi);
}

void dumpDoubles(int count, const double* values) {
    if (!values) {
        std::printf("dump (0, ..)");
        return;
    }
    for (int i = 0; i < count; ++i) {
        std::printf("%14.8f ", values[i]);
        // Breaks the line after nine values and after the last one; the single condition avoids an
        // empty line when both fall together, as with 18 values.
        if ((i + 1) % 9 == 0 || i + 1 == count) std::printf("\n");
    }
}

// Takes the relative rotation as a vector and expands it to a matrix, the form
// computeStereoRectification needs; the results go to M1 and M2.
void stereoRectificationFromVector(const IntrinsicsD& left, const IntrinsicsD& right,
                                   const double rotation[3], const double T[3], Matrix& M1, Matrix& M2) {
    auto raw = [](const IntrinsicsD& d) {
        RawIntrinsics r;
        std::copy(d.k, d.k + 5, r.kc);
        r.fc[0] = d.fx;
        r.fc[1] = d.fy;
        r.cc[0] = d.px;
        r.cc[1] = d.py;
        r.width = static_cast<int32_t>(d.w);
        r.height = static_cast<int32_t>(d.h);
        return r;
    };
    Matrix R(3, 3);
    rotationFromVector(R, rotation[0], rotation[1], rotation[2]);
    computeStereoRectification(raw(left), raw(right), R, T, M1, M2);
}

void distortionToFloat(const double in[5], float out[5]) {
    for (int i = 0; i < 5; ++i) out[i] = static_cast<float>(in[i]);
}

// Widening is exact, but digits lost in distortionToFloat do not return: 0.1 comes back as about
// 0.1000000015.
void distortionFromFloat(const float in[5], double out[5]) {
    for (int i = 0; i < 5; ++i) out[i] = in[i];
}

double squaredDistance3(const double a[3], const double b[3]) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

double distance3(const double a[3], const double b[3]) { return std::sqrt(squaredDistance3(a, b)); }
