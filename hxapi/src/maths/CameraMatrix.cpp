/*
 * Holds a 3 x 3 camera mapping in two forms, the inverse of K R and the separate K and R, and
 * converts between them on demand. invRotInvKset and RKset tell which form is current;
 * constructors and setters leave at least one set. Setters first bring K and R up to date, change
 * one part and mark the inverse stale, and getInvRotInvK rebuilds it. Even the getters may write
 * members, so concurrent use needs an outside lock. Matrix indices start at 1.
 */
#include "maths/CameraMatrix.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "maths/FatalError.h"

namespace {
using hx::maths::require;
constexpr const char* kSource = "CameraMatrix";
}  // namespace

CameraMatrix::CameraMatrix() : invRotInvK(3, 3), R(3, 3), K(3, 3), invRotInvKset(true), RKset(false) {
    invRotInvK.setIdentity();
}

CameraMatrix::CameraMatrix(const Matrix& iRiK)
    : invRotInvK(3, 3), R(3, 3), K(3, 3), invRotInvKset(true), RKset(false) {
    require(iRiK.rows() == 3 && iRiK.cols() == 3, kSource, "iRiK.rows() == 3 && iRiK.cols() == 3");
    invRotInvK = iRiK;
}

const Matrix& CameraMatrix::getInvRotInvK() {
    if (!invRotInvKset) {
        require(RKset, kSource, "RKset");
        Matrix m(3, 3);
        matMultiply(K, R, m);
        // A singular K R (zero focal length) has no ray mapping at all.
        if (!matInverse(m)) tsFatalError("CameraMatrix: K R is singular, no invRotInvK");
        // The flag is raised only once the inversion has succeeded. The returned reference is to
        // the member, so a later rebuild changes what the caller sees.
        invRotInvK = m;
        invRotInvKset = true;
    }
    return invRotInvK;
}

// For a rotation R the matrix is R transposed times the inverse of K, so column 1 is row 1 of R
// divided by fx, column 2 likewise with fy, and column 3 is row 3 of R minus px/fx and py/fy times
// the first two rows. R and K are overwritten even when the result is false.
bool CameraMatrix::decompose() {
    require(invRotInvKset, kSource, "invRotInvKset");
    const Matrix& M = invRotInvK;
    R.setZero();
    K.setZero();
    for (int c = 1; c <= 3; ++c) R[3][c] = M[c][3];
    for (int i = 1; i <= 2; ++i) {
        // The column's length is 1/f. With fx 500 and px 320 the norm is 0.002 and g is 500; a
        // comes out as -320 / 500 = -0.64, and K[1][3] as -500 * -0.64 = 320. Subtracting a times
        // the row leaves row 3 of R.
        const double g = 1.0 / M.columnNorm(i);
        K[i][i] = g;
        for (int c = 1; c <= 3; ++c) R[i][c] = M[c][i] * g;
        double a = 0;
        for (int c = 1; c <= 3; ++c) a += R[i][c] * M[c][3];
        for (int c = 1; c <= 3; ++c) R[3][c] -= a * R[i][c];
        K[i][3] = -K[i][i] * a;
    }
    K[3][3] = 1.0;

    Matrix P(3, 3);
    matMultiplyTransposed(R, R, P);
    const double nx = std::sqrt(P[1][1]), ny = std::sqrt(P[2][2]), nz = std::sqrt(P[3][3]);
    // Tolerance of about 0.000345. Rows 1 and 2 have unit length by construction, so the test
    // really catches skew between them and a wrong overall scale: a matrix multiplied by 2 gives
    // nz = 2. A zero column produces NaN, which fails every <= as well.
    const double t = static_cast<float>(std::sqrt(1.1920928955078125e-7));
    const bool ok = std::fabs(nx - 1) <= t && std::fabs(ny - 1) <= t && std::fabs(nz - 1) <= t &&
                    std::fabs(P[1][2]) <= t && std::fabs(P[1][3]) <= t && std::fabs(P[2][3]) <= t;
    if (!ok) {
        const double toDeg = 180.0 / 3.141592653589793;
        std::printf(
            "Note X, Y and Z axes have norms %f, %f, %f and angles X-Y, X-Z and Y-Z are %f, %f and %f deg: "
            "%s\n",
            nx, ny, nz, std::acos(P[1][2] / (nx * ny)) * toDeg, std::acos(P[1][3] / (nx * nz)) * toDeg,
            std::acos(P[2][3] / (ny * nz)) * toDeg, "(Not a rotation!!!)");
        std::printf("Error!! No way to decompose invRotInvK\n");
        return false;
    }
    RKset = true;
    return true;
}

// Decomposes afresh and compares with the stored R and K. The diagonal of P holds the cosines
// between old and new axes, and 0.9999 allows about 0.8 degrees. On agreement the freshly computed
// R and K stay in place.
void CameraMatrix::checkConsistency(const char* caller) {
    const Matrix Rold(R), Kold(K);
    if (!decompose()) tsFatalError("%s: no way to decompose invRotInvK", caller);
    Matrix P(3, 3);
    matMultiplyTransposed(Rold, R, P);
    const double m = std::min(P[1][1], std::min(P[2][2], P[3][3]));
    const double db = matNoiseLevelDB(Kold, K);
    if (m >= 0.9999 && db >= 100.0) return;
    // Tells "getK()" from "getR()" by the fourth character, so caller must be at least that long.
    if (caller[3] == 'K') {
        Kold.printBracketed();
        K.printBracketed();
        Rold.printBracketed();
        R.printBracketed();
        P.printBracketed();
    }
    tsFatalError(
        "%s: RKset is true, but R, K differ from the decomposed invRotInvK %f (= 1 - cos angle error), %f "
        "(DB)",
        caller, 1.0 - m, db);
}

// Decomposes when R and K are stale, cross-checks when both forms are current, and returns R as it
// stands when only K and R are.
const Matrix& CameraMatrix::getR() {
    if (!RKset) {
        if (!decompose()) tsFatalError("getR(): no way to decompose invRotInvK");
    } else if (invRotInvKset) {
        checkConsistency("getR()");
    }
    return R;
}

const Matrix& CameraMatrix::getK() {
    if (!RKset) {
        if (!decompose()) tsFatalError("getK(): no way to decompose invRotInvK");
    } else if (invRotInvKset) {
        checkConsistency("getK()");
    }
    return K;
}

void CameraMatrix::getFocalLength(double& fx, double& fy) {
    const Matrix& k = getK();
    fx = k[1][1];
    fy = k[2][2];
}

void CameraMatrix::getFocalLength(float& fx, float& fy) {
    double x, y;
    getFocalLength(x, y);
    fx = static_cast<float>(x);
    fy = static_cast<float>(y);
}

void CameraMatrix::getPrincipalPoint(double& px, double& py) {
    const Matrix& k = getK();
    px = k[1][3];
    py = k[2][3];
}

void CameraMatrix::getPrincipalPoint(float& px, float& py) {
    double x, y;
    getPrincipalPoint(x, y);
    px = static_cast<float>(x);
    py = static_cast<float>(y);
}

// Maps a pixel to the ray (x, y, 1). Without rotation, fx 500 and px 320 take u = 820 to x = 1. A
// ray with Z at or below zero returns false and leaves x and y untouched.
bool CameraMatrix::rectifiedToRay(float u, float v, float& x, float& y) {
    const Matrix& m = getInvRotInvK();
    const double X = m[1][1] * u + m[1][2] * v + m[1][3];
    const double Y = m[2][1] * u + m[2][2] * v + m[2][3];
    const float Z =
        static_cast<float>(m[3][1]) * u + static_cast<float>(m[3][2]) * v + static_cast<float>(m[3][3]);
    if (Z < 2.220446e-16f) return false;
    x = static_cast<float>(X / Z);
    y = static_cast<float>(Y / Z);
    return true;
}

// Setters replace only part of K and R, so the rest must be valid before they mark the inverse
// stale; otherwise the only current form would be lost.
void CameraMatrix::makeRKCurrent() {
    if (!RKset) {
        if (invRotInvKset) {
            if (!decompose()) tsFatalError("CameraMatrix: no way to decompose invRotInvK");
        } else {
            R.setIdentity();
            K.setIdentity();
        }
    }
    RKset = true;
}

void CameraMatrix::setR(const Matrix& _R) {
    require(_R.rows() == 3 && _R.cols() == 3, kSource, "_R.rows() == 3 && _R.cols() == 3");
    // Must come before the assignment, because decomposing writes both R and K and would overwrite
    // the new value.
    makeRKCurrent();
    R = _R;
    invRotInvKset = false;
}

void CameraMatrix::setK(const Matrix& _K) {
    require(_K.rows() == 3 && _K.cols() == 3, kSource, "_K.rows() == 3 && _K.cols() == 3");
    makeRKCurrent();
    K = _K;
    invRotInvKset = false;
}

void CameraMatrix::setFocalLength(double fl, double fly) {
    // A zero fly means square pixels: fl 500 with fly 0 sets both focal lengths to 500. Negative
    // values pass the check below, values near zero do not, as K could then not be inverted.
    if (fly == 0) fly = fl;
    require(
        std::fabs(static_cast<float>(fl)) > DBL_EPSILON && std::fabs(static_cast<float>(fly)) > DBL_EPSILON,
        kSource, "fabsf((float)fl) > DBL_EPSILON && fabsf((float)fly) > DBL_EPSILON");
    makeRKCurrent();
    K[1][1] = fl;
    K[2][2] = fly;
    invRotInvKset = false;
}

void CameraMatrix::setPrincipalPoint(double px, double py) {
    makeRKCurrent();
    K[1][3] = px;
    K[2][3] = py;
    invRotInvKset = false;
}
