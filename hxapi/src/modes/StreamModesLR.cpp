/*
 * Fills, checks and exports the left/right part of a calibration record. setModesLR stores the
 * narrowed raw intrinsics, both rectifying rotations and the baseline, then setModeLR fits
 * rectified intrinsics for one size after another. That order matters, because each fit reads the
 * rotations and B back from the record. setPerfectModesLR fills the same mode table directly for a
 * pair that needs no rotation. The writers touch set 0 only, while the validity tests and the
 * export take a set index.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "calib/CalibPlausibility.h"
#include "calib/CalibRectValidation.h"
#include "maths/MatrixTools.h"
#include "modes/StreamModes.h"

namespace {

// setModeLR later reads these rounded floats back, so a mode is fitted to what the record holds
// and not to the caller's doubles.
void narrow(const IntrinsicsD& in, HXCalibIntrinsicsNonRectified& out) {
    for (int i = 0; i < 5; ++i) out.k[i] = static_cast<float>(in.k[i]);
    out.fx = static_cast<float>(in.fx);
    out.fy = static_cast<float>(in.fy);
    out.px = static_cast<float>(in.px);
    out.py = static_cast<float>(in.py);
    out.w = in.w;
    out.h = in.h;
}

// A row-major float rotation as a matrix, transposed when asked.
Matrix toMatrix(const float r[9], bool transpose) {
    // Matrix counts from 1 and the array from 0. With transpose set, r[1] lands in m[2][1] instead
    // of m[1][2].
    Matrix m(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[i + 1][j + 1] = transpose ? r[3 * j + i] : r[3 * i + j];
    return m;
}

void setIdentity9(float r[9]) {
    for (int i = 0; i < 9; ++i) r[i] = i % 4 == 0 ? 1.0f : 0.0f;
}

}  // namespace

namespace hx::modes {

bool isLRSetValid(const CalibRectParameters& c, int s) {
    // The index tests come first so that && stops before an array is read out of range; s < 2
    // still holds when the record's own count is too large.
    return s >= 0 && s < c.numIntrinsicsRight && s < 2 && isIntrinsicsPlausible(c.intrinsicsLeft) &&
           isIntrinsicsPlausible(c.intrinsicsRight[s]) && isRotationPlausible(c.Rleft[s]) &&
           isRotationPlausible(c.Rright[s]) && !std::isnan(c.B[s]);
}

// Does not test s or m itself; isLRModeValid calls it only after its own index tests.
double rectifiedBorderMargin(const CalibRectParameters& c, int s, int m) {
    const HXCalibIntrinsicsRectified& mode = c.modesLR[s][m];
    return std::min(coverageMargin(mode, c.intrinsicsLeft, c.Rleft[s]),
                    coverageMargin(mode, c.intrinsicsRight[s], c.Rright[s]));
}

bool isLRModeValid(const CalibRectParameters& c, int s, int m) {
    if (!isLRSetValid(c, s) || !(m >= 0 && m < c.numRectifiedModesLR && m < 4)) return false;
    const HXCalibIntrinsicsRectified& mode = c.modesLR[s][m];
    if (!(mode.rw > 15) || !isRectifiedModePlausible(mode)) return false;
    // The border may stick out by up to one raw pixel: a margin of -0.4 passes, -1.2 fails.
    return rectifiedBorderMargin(c, s, m) >= -1.0;  // NaN fails
}

}  // namespace hx::modes

using hx::modes::isLRModeValid;
using hx::modes::isLRSetValid;

bool setIntrinsicsLRAndImagePlane(CalibRectParameters& c, const IntrinsicsD& left, const IntrinsicsD& right,
                                  const double rotation[3], const double T[3]) {
    narrow(left, c.intrinsicsLeft);
    narrow(right, c.intrinsicsRight[0]);
    Matrix M1(3, 3), M2(3, 3);
    stereoRectificationFromVector(left, right, rotation, T, M1, M2);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Rworld keeps M1 in row order, while Rleft and Rright keep transposes: M1[1][2] goes
            // to Rworld[1] and to Rleft[0][3].
            c.Rworld[3 * i + j] = static_cast<float>(M1[i + 1][j + 1]);
            c.Rleft[0][3 * j + i] = static_cast<float>(M1[i + 1][j + 1]);
            c.Rright[0][3 * j + i] = static_cast<float>(M2[i + 1][j + 1]);
        }
    std::fill(c.Tworld, c.Tworld + 3, 0.0f);
    const float* Rr = c.Rright[0];
    // Elements 0, 3 and 6 of the stored transpose are the first row of M2, so this is the x
    // component of M2 * T, with its sign. An identity M2 and T = (-70, 0, 0) give -70.
    c.B[0] = static_cast<float>(Rr[0] * T[0] + Rr[3] * T[1] + Rr[6] * T[2]);
    // A count of 2 is kept, so rewriting set 0 does not drop set 1.
    if (c.numIntrinsicsRight == 0) c.numIntrinsicsRight = 1;
    return true;
}

bool setModeLR(CalibRectParameters& c, int i, int width, int height, const FOVProperties& properties) {
    if (!isLRSetValid(c, 0)) return false;
    // Only four LR modes fit the record.
    if (i < 0 || i >= 4 || width < 2 || height < 2) return false;
    // A gap is reported but not refused. With no modes set, i = 2 prints the note and raises the
    // count to 3, so modes 0 and 1 count as set whatever they hold.
    if (c.numRectifiedModesLR < i)
        std::printf("setModeLR(): Setting %i'th mode LR, but %i'th is not set. YMMV\n", i,
                    c.numRectifiedModesLR);
    // Transposing undoes the storage order and gives back M1 and M2.
    const Matrix Rl = toMatrix(c.Rleft[0], true);
    const Matrix Rr = toMatrix(c.Rright[0], true);
    // Along the first column of the right rotation, the direction the common field of view checks.
    const double T[3] = {c.B[0] * Rr[1][1], c.B[0] * Rr[2][1], c.B[0] * Rr[3][1]};
    StereoRectParams stereo(toIntrinsicsD(c.intrinsicsLeft), toIntrinsicsD(c.intrinsicsRight[0]), Rl, Rr, T,
                            width, height, properties);
    // Both imagers share one mode entry, so the left camera matrix alone is read. K refers into
    // stereo and must not outlive it.
    const Matrix& K = stereo.recL.cameraMatrix.getK();
    HXCalibIntrinsicsRectified& m = c.modesLR[0][i];
    m.rfx = static_cast<float>(K[1][1]);
    m.rfy = static_cast<float>(K[2][2]);
    m.rpx = static_cast<float>(K[1][3]);
    m.rpy = static_cast<float>(K[2][3]);
    m.rw = static_cast<uint32_t>(width);
    m.rh = static_cast<uint32_t>(height);
    if (c.numRectifiedModesLR < i + 1) c.numRectifiedModesLR = static_cast<uint16_t>(i + 1);
    return true;
}

bool setModesLR(CalibRectParameters& c, const IntrinsicsD& left, const IntrinsicsD& right,
                const double rotation[3], const double T[3]) {
    if (!setIntrinsicsLRAndImagePlane(c, left, right, rotation, T)) {
        std::printf("setModesLR(): failed to set intrinsics\n");
        return false;
    }
    const FOVProperties properties(0, 1, 180.0f, 180.0f);
    // Ascending order keeps setModeLR from reporting a gap.
    for (int i = 0; i < 3; ++i)
        if (!setModeLR(c, i, static_cast<int>(kLRModeSizes[i][0]), static_cast<int>(kLRModeSizes[i][1]),
                       properties)) {
            std::printf("setModesLR(): Failed to set %i'th mode\n", i);
            return false;
        }
    return true;
}

bool setModesLRFromFloatIntrinsics(CalibRectParameters& c, const HXCalibIntrinsicsNonRectified& left,
                                   const HXCalibIntrinsicsNonRectified& right, const double rotation[3],
                                   const double T[3]) {
    return setModesLR(c, toIntrinsicsD(left), toIntrinsicsD(right), rotation, T);
}

bool setPerfectModesLR(const HXCalibIntrinsicsNonRectified& left, const HXCalibIntrinsicsNonRectified& right,
                       double baseline, CalibRectParameters& c) {
    // Tested before the first write, so a refused pair leaves the record untouched.
    if (left.w != right.w || left.h != right.h) {
        std::printf("setPerfectModesLR(): Left (%i x %i) and right (%i x %i) have different resolution\n",
                    static_cast<int>(left.w), static_cast<int>(left.h), static_cast<int>(right.w),
                    static_cast<int>(right.h));
        return false;
    }
    if (c.numIntrinsicsRight == 0) c.numIntrinsicsRight = 1;
    // Set outright, so a fourth mode from an earlier call is no longer counted.
    c.numRectifiedModesLR = 3;
    c.intrinsicsLeft = left;
    c.intrinsicsRight[0] = right;
    setIdentity9(c.Rleft[0]);
    setIdentity9(c.Rright[0]);
    c.B[0] = static_cast<float>(baseline);
    const float f = std::max({left.fx, left.fy, right.fx, right.fy});
    for (int i = 0; i < 3; ++i) {
        const float wt = static_cast<float>(kLRModeSizes[i][0]), ht = static_cast<float>(kLRModeSizes[i][1]);
        // The largest ratio is taken so that neither axis sees past a centred, undistorted raw
        // image. For 640 x 480 raw and a 492 x 372 mode the ratios are 371 / 479 = 0.7745 and 491
        // / 639 = 0.7684. With f = 570 the first gives a focal length of 441.5; the second would
        // give 438.0 and a view taller than the raw one.
        const float s = std::max(
            {(ht - 1) / (static_cast<float>(right.h) - 1), (wt - 1) / (static_cast<float>(right.w) - 1),
             (ht - 1) / (static_cast<float>(left.h) - 1), (wt - 1) / (static_cast<float>(left.w) - 1)});
        c.modesLR[0][i] = HXCalibIntrinsicsRectified{
            f * s, f * s, (wt - 1) * 0.5f, (ht - 1) * 0.5f, kLRModeSizes[i][0], kLRModeSizes[i][1]};
    }
    return true;
}

bool isCalibRectValid(const CalibRectParameters& c) {
    // The counts bound the indices used in the loops below, so they are tested first. Platform
    // counts may be 0, and the loops do not visit platform entries.
    if (!(c.numIntrinsicsRight >= 1 && c.numIntrinsicsRight <= 2 && c.numIntrinsicsThird >= 1 &&
          c.numIntrinsicsThird <= 3 && c.numIntrinsicsPlatform <= 4 && c.numRectifiedModesLR >= 1 &&
          c.numRectifiedModesLR <= 4 && c.numRectifiedModesThird >= 1 && c.numRectifiedModesThird <= 3 &&
          c.numRectifiedModesPlatform <= 1))
        return false;
    for (int s = 0; s < c.numIntrinsicsRight; ++s) {
        if (!isLRSetValid(c, s) || !isRotationPlausible(c.Rthird[s])) return false;
        for (int m = 0; m < c.numRectifiedModesLR; ++m)
            if (!isLRModeValid(c, s, m)) return false;
    }
    for (int t = 0; t < c.numIntrinsicsThird; ++t) {
        if (!isThirdEntryValid(c, t, false)) return false;
        for (int s = 0; s < c.numIntrinsicsRight; ++s)
            for (int m = 0; m < c.numRectifiedModesThird; ++m)
                if (!isThirdModeValid(c, s, t, m)) return false;
    }
    return true;
}

namespace hx::modes::detail {

// Kept out of the unnamed namespace because StreamModesThird.cpp calls it too; out needs room for
// three doubles.
void rotationVectorOf(const Matrix& R, double* out) { rotationToVector(R, out, out + 1, out + 2); }

// Fills the parts shared by the LR and the Third exports: raw intrinsics of both imagers, Z and the
// mode-derived values.
void fillModeProjection(const HXCalibIntrinsicsNonRectified& ref, const HXCalibIntrinsicsNonRectified& other,
                        double Z, double W, double H, const HXCalibIntrinsicsRectified& mode, double* v) {
    auto put = [](const HXCalibIntrinsicsNonRectified& c, double* d) {
        d[0] = c.fx;
        d[1] = c.fy;
        d[2] = c.px;
        d[3] = c.py;
        d[4] = 0;
        for (int i = 0; i < 5; ++i) d[5 + i] = c.k[i];
    };
    put(ref, v);
    put(other, v + 10);
    // Slots 20 to 34 are left to the caller, which puts its rotations and translations there.
    v[35] = v[36] = Z;
    const double cx = (W - 1) / 2, cy = (H - 1) / 2;
    v[37] = cx;
    v[38] = cy;
    const double rfx = mode.rfx, rfy = mode.rfy, rpx = mode.rpx, rpy = mode.rpy;
    const double rw = mode.rw, rh = mode.rh;
    // Edges of the rectified image on a plane at depth Z, shifted so that the optical axis meets
    // it at (cx, cy). With Z = 570, rfx = 441.5, rpx = 245.5, rw = 492 and W = 640, the left edge
    // falls near 2.5 and the right one near 636.5.
    v[39] = cx - rpx * Z / rfx;
    v[40] = (rw - 1 - rpx) * Z / rfx + cx;
    v[41] = cy - rpy * Z / rfy;
    v[42] = (rh - 1 - rpy) * Z / rfy + cy;
    // The mode's intrinsics stretched to W x H so that pixel rw - 1 lands on W - 1: rpx = 245.5 in
    // a 492 wide mode becomes 319.5 for W = 640.
    v[43] = rfx * (W - 1) / (rw - 1);
    v[44] = rfy * (H - 1) / (rh - 1);
    v[45] = rpx * (W - 1) / (rw - 1);
    v[46] = rpy * (H - 1) / (rh - 1);
}

}  // namespace hx::modes::detail

bool exportLRModeParameters(const CalibRectParameters& c, int s, int m, ModeProjectionParameters& out) {
    using namespace hx::modes::detail;
    if (!isLRModeValid(c, s, m)) return false;
    double* v = out.values;
    const HXCalibIntrinsicsNonRectified& ref = c.intrinsicsLeft;
    const HXCalibIntrinsicsNonRectified& other = c.intrinsicsRight[s];
    const double Z = std::min({ref.fx, ref.fy, other.fx, other.fy});
    fillModeProjection(ref, other, Z, ref.w, ref.h, c.modesLR[s][m], v);
    const Matrix Rl = toMatrix(c.Rleft[s], false), Rr = toMatrix(c.Rright[s], false);
    Matrix rel(3, 3);
    matMultiplyTransposed(Rr, Rl, rel);
    rotationVectorOf(rel, v + 20);
    // The first column of the stored rotation is the first row of M2, so this turns the baseline
    // (B, 0, 0) back into the raw right camera's frame. Slots 32 to 34 hold the same vector in the
    // rectified frame.
    for (int i = 0; i < 3; ++i) v[23 + i] = static_cast<double>(c.B[s]) * Rr[i + 1][1];
    rotationVectorOf(toMatrix(c.Rleft[s], true), v + 26);
    rotationVectorOf(toMatrix(c.Rright[s], true), v + 29);
    v[32] = c.B[s];
    v[33] = v[34] = 0;
    return true;
}
