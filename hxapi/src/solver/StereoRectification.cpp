/*
 * Finds the rotations that bring both cameras of a stereo pair into one orientation with the
 * baseline along the x or y axis. computeStereoRectification derives a viewing direction from the
 * image corners, builds the left rotation on it and obtains the right one through R; one further
 * rotation, applied to both, aligns the baseline. updateStereoRectification takes that result or
 * the stored rotation vectors, aligns them to T and refreshes the dependent fields of the stereo
 * record together.
 */
#include "solver/StereoRectification.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "maths/MatrixTools.h"
#include "solver/CalibrationData.h"

namespace {

struct Vec {
    double x, y, z;
};

Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double norm(Vec a) { return std::sqrt(dot(a, a)); }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Vec normalised(Vec a) { return (1.0 / norm(a)) * a; }

Vec times(const Matrix& M, Vec a) {
    return {M[1][1] * a.x + M[1][2] * a.y + M[1][3] * a.z, M[2][1] * a.x + M[2][2] * a.y + M[2][3] * a.z,
            M[3][1] * a.x + M[3][2] * a.y + M[3][3] * a.z};
}

// The ray of a pixel, seen from the left camera (through D for the right one), without its part along
// the baseline.
Vec perpendicularRay(const RawIntrinsics& cam, double u, double v, const Matrix* D, Vec b) {
    Vec d{u - cam.cc[0], v - cam.cc[1], cam.fc[1]};
    if (D) d = times(*D, d);
    // With the baseline part removed, just the angle around the baseline is left, so the rays can
    // be compared by that angle.
    return normalised(d - dot(d, b) * b);
}

double closeness(Vec d, Vec f) { return dot(d, f) / std::sqrt(dot(d, d) * dot(f, f)); }

// Rotation that turns the rectified baseline RrectRight * T onto the nearer of the x and y axes.
Matrix alignmentRotation(const double T[3], const Matrix& RrectRight) {
    constexpr double eps = DBL_EPSILON;
    const Vec v = times(RrectRight, Vec{T[0], T[1], T[2]});
    Vec u = std::fabs(v.x) >= std::fabs(v.y) - eps ? Vec{1, 0, 0} : Vec{0, 1, 0};
    // Pointing u the same way as v keeps the turn within 90 degrees. For v = (-100, 1, 0), u
    // becomes (-1, 0, 0), the axis a is (0, 0, 1) and theta about 0.01.
    if (dot(u, v) < -eps) u = -1.0 * u;
    Vec a = cross(v, u);
    if (norm(a) > std::sqrt(eps)) a = normalised(a);
    // Rounding may take the cosine a hair beyond 1.
    const double c = std::fmin(1.0, std::fabs(dot(u, v)) / (norm(u) * norm(v)));
    const double theta = std::acos(c);
    Matrix Rn(3, 3);
    rotationFromVector(Rn, theta * a.x, theta * a.y, theta * a.z);
    return Rn;
}

void setRows(Matrix& M, Vec r1, Vec r2, Vec r3) {
    const Vec rows[3] = {r1, r2, r3};
    for (int i = 0; i < 3; ++i) {
        M[i + 1][1] = rows[i].x;
        M[i + 1][2] = rows[i].y;
        M[i + 1][3] = rows[i].z;
    }
}

RawIntrinsics intrinsicsOf(const CalibrationData& data) {
    RawIntrinsics r;
    for (int i = 0; i < 5; ++i) r.kc[i] = data.kc[i];
    for (int i = 0; i < 2; ++i) {
        r.fc[i] = data.fc[i];
        r.cc[i] = data.cc[i];
    }
    r.width = data.width;
    r.height = data.height;
    return r;
}

}  // namespace

// NaN in an unset value spreads into whatever is computed from it, instead of passing for a
// plausible camera.
RawIntrinsics::RawIntrinsics() : width(640), height(480) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double& k : kc) k = nan;
    fc[0] = fc[1] = cc[0] = cc[1] = nan;
}

void computeStereoRectification(const RawIntrinsics& left, const RawIntrinsics& right, const Matrix& R,
                                const double T[3], Matrix& RrectLeft, Matrix& RrectRight) {
    Matrix D(3, 3);
    matTranspose(R, D);
    const Vec t{T[0], T[1], T[2]};
    // Too short a baseline has no usable direction to normalise, so the left camera keeps its
    // orientation and the right one is merely turned back by the transpose of R.
    if (norm(t) <= std::sqrt(DBL_EPSILON)) {
        RrectLeft.setIdentity();
        RrectRight = D;
        return;
    }
    const Vec b = normalised(t);
    const Vec axis{0, 0, 1};
    // The optical axis without its baseline part. The baseline must not run along that axis, or f
    // has no length to normalise.
    const Vec f = normalised(axis - dot(axis, b) * b);

    const double lw = left.width, lh = left.height, rw = right.width, rh = right.height;
    auto pick = [&](Vec leftA, Vec leftB, Vec rightA, Vec rightB) {
        Vec best = closeness(leftA, f) > closeness(leftB, f) ? leftA : leftB;
        if (closeness(rightA, f) > closeness(best, f)) best = rightA;
        if (closeness(rightB, f) > closeness(best, f)) best = rightB;
        return best;
    };
    const Vec top =
        pick(perpendicularRay(left, 0, 0, nullptr, b), perpendicularRay(left, lw - 1, 0, nullptr, b),
             perpendicularRay(right, 0, 0, &D, b), perpendicularRay(right, rw, 0, &D, b));
    const Vec bottom = pick(perpendicularRay(left, 0, lh - 1, nullptr, b),
                            perpendicularRay(left, lw - 1, lh - 1, nullptr, b),
                            perpendicularRay(right, 0, rh, &D, b), perpendicularRay(right, rw, rh, &D, b));

    // Both are unit rays perpendicular to b, so their sum halves the angle between them and stays
    // perpendicular to b.
    const Vec sum = top + bottom;
    const Vec z = (1.0 / norm3(sum.x, sum.y, sum.z)) * sum;
    const Vec w = cross(z, b);
    // The two minus signs cancel: (-b) x (-w) = z, so the rows form a proper rotation and not a
    // mirror image.
    setRows(RrectLeft, -1.0 * b, -1.0 * w, z);
    // As D is the transpose of R, RrectRight R = RrectLeft, which is what gives both cameras the
    // same orientation.
    matMultiply(RrectLeft, D, RrectRight);
    alignBaselineWithAxis(T, RrectLeft, RrectRight);
}

void alignBaselineWithAxis(const double T[3], Matrix& RrectLeft, Matrix& RrectRight) {
    // Rn depends on RrectRight as passed in, so it must be computed before that matrix is
    // overwritten. Turning both matrices by Rn preserves their relation.
    const Matrix Rn = alignmentRotation(T, RrectRight);
    matMultiply(Rn, RrectRight, RrectRight);
    matMultiply(Rn, RrectLeft, RrectLeft);
}

void computeRectificationRotations(const CalibrationData& left, const CalibrationData& right, const Matrix& R,
                                   const double T[3], Matrix& RL, Matrix& RR) {
    computeStereoRectification(intrinsicsOf(left), intrinsicsOf(right), R, T, RL, RR);
}

// Without recompute the cameras and R are not read: the stored rotation vectors are just realigned
// to T.
void updateStereoRectification(const CalibrationData& left, const CalibrationData& right, const Matrix& R,
                               const double T[3], StereoCalibration& stereo, bool recompute) {
    Matrix RL(3, 3), RR(3, 3);
    if (recompute) {
        computeRectificationRotations(left, right, R, T, RL, RR);
    } else {
        const double* l = stereo.rotVectRectLeft;
        const double* r = stereo.rotVectRectRight;
        rotationFromVector(RL, l[0], l[1], l[2]);
        rotationFromVector(RR, r[0], r[1], r[2]);
    }
    const Matrix Rn = alignmentRotation(T, RR);
    matMultiply(Rn, RR, stereo.RrectRight);
    matMultiply(Rn, RL, stereo.RrectLeft);
    double* l = stereo.rotVectRectLeft;
    double* r = stereo.rotVectRectRight;
    rotationToVector(stereo.RrectLeft, &l[0], &l[1], &l[2]);
    rotationToVector(stereo.RrectRight, &r[0], &r[1], &r[2]);
    matTranspose(stereo.RrectLeft, stereo.RrectLeftT);
    matTranspose(stereo.RrectRight, stereo.RrectRightT);
    stereo.Rrect.setIdentity();
    for (double& v : stereo.rotVectRect) v = 0;
    // Needs the realigned matrix, not RR, so that the translation falls on one axis: T = (-100, 1,
    // 0) with RR the identity becomes about (-100.005, 0, 0).
    const Vec t = times(stereo.RrectRight, Vec{T[0], T[1], T[2]});
    stereo.translationRect[0] = t.x;
    stereo.translationRect[1] = t.y;
    stereo.translationRect[2] = t.z;
}
