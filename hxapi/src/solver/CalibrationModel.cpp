/*
 * Projects target corners through the camera model and supplies the analytic derivatives an
 * optimiser needs. One helper evaluates the model for a point and leaves its intermediate terms in
 * a struct; plain projection uses just the distorted result, while the partials reuse the other
 * terms. The derivative by the rotation vector is computed once per image and chained through the
 * projection for each corner. The reverse map, from matrix to rotation vector, has its own
 * derivative, and the error statistics are built on the plain projection.
 */
#include "solver/CalibrationModel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "maths/Check.h"
#include "solver/CalibrationLimits.h"

namespace {

constexpr const char* kSource = "Calibration";

struct Projection {
    double u, v;
};

// The model of the header for one point; the camera-frame point and the intermediate terms are
// handed back for the derivatives.
struct ModelTerms {
    double P[3];
    double xn, yn, r2, Q, xr, yr, t1, t2, t3, xd, yd;
};

// Pz divides without a test, so the point must not lie in the camera's own plane; points behind
// the camera are projected like those in front.
inline void evaluateModel(const double X[3], const Matrix& R, const double T[3], const double kc[5], ModelTerms& m) {
    for (int r = 0; r < 3; ++r) m.P[r] = R[r + 1][1] * X[0] + R[r + 1][2] * X[1] + R[r + 1][3] * X[2] + T[r];
    m.xn = m.P[0] / m.P[2];
    m.yn = m.P[1] / m.P[2];
    m.r2 = m.xn * m.xn + m.yn * m.yn;
    // kc is ordered k1, k2, p1, p2, k3, so the third radial coefficient sits at index 4, after the
    // tangential pair. With k1 = 0.1 alone and P = (1, 0, 2), xn is 0.5, r2 is 0.25, Q is 1.025
    // and xd is 0.5125.
    m.Q = 1 + kc[0] * m.r2 + kc[1] * m.r2 * m.r2 + kc[4] * m.r2 * m.r2 * m.r2;
    m.xr = m.Q * m.xn;
    m.yr = m.Q * m.yn;
    m.t1 = 2 * m.xr * m.yr;
    m.t2 = m.r2 + 2 * m.xr * m.xr;
    m.t3 = m.r2 + 2 * m.yr * m.yr;
    m.xd = m.xr + kc[2] * m.t1 + kc[3] * m.t2;
    m.yd = m.yr + kc[2] * m.t3 + kc[3] * m.t1;
}

// Rows are a minimum, so one work matrix can serve smaller corner counts; rows past 2n keep their
// old contents.
void requireShape(const Matrix& m, int minRows, int cols, const char* what) {
    hx::maths::require(m.rows() >= minRows && m.cols() == cols, kSource, what);
}

}  // namespace

void projectPoints(const double (*targetPts)[3], const Matrix& R, const double translation[3], const double fc[2],
                   const double cc[2], const double kc[5], double (*out)[2], const CalibrationOptions& options) {
    checkCornerCapacity(options.cornerCnt, "projectPoints");
    hx::maths::require(R.rows() == 3 && R.cols() == 3, kSource, "R is 3 x 3");
    ModelTerms m;
    for (int i = 0; i < options.cornerCnt; ++i) {
        evaluateModel(targetPts[i], R, translation, kc, m);
        out[i][0] = fc[0] * m.xd + cc[0];
        out[i][1] = fc[1] * m.yd + cc[1];
    }
}

void computeAllPartials(const double (*targetPts)[3], const double rotVect[3], const Matrix& R,
                        const double translation[3], const double fc[2], const double cc[2], const double kc[5],
                        double (*out)[2], Matrix& dxdom, Matrix& dxdT, Matrix& dxdf, Matrix& dxdc, Matrix& dxdk,
                        const CalibrationOptions& options) {
    const int n = options.cornerCnt;
    checkCornerCapacity(n, "computeAllPartials");
    hx::maths::require(R.rows() == 3 && R.cols() == 3, kSource, "R is 3 x 3");
    requireShape(dxdom, 2 * n, 3, "dxdom.rows() >= 2 * n && dxdom.cols() == 3");
    requireShape(dxdT, 2 * n, 3, "dxdT.rows() >= 2 * n && dxdT.cols() == 3");
    requireShape(dxdf, 2 * n, 2, "dxdf.rows() >= 2 * n && dxdf.cols() == 2");
    requireShape(dxdc, 2 * n, 2, "dxdc.rows() >= 2 * n && dxdc.cols() == 2");
    requireShape(dxdk, 2 * n, 5, "dxdk.rows() >= 2 * n && dxdk.cols() == 5");

    // The pose is the same for all corners of the image, so this is done once outside the loop.
    // rotVect feeds only the derivative and R only the projection; the two must describe the same
    // rotation or the partials will not belong to the projected points.
    Matrix dRdr(9, 3);
    rotationVectorDerivative(rotVect, dRdr);
    const double fx = fc[0], fy = fc[1];
    const double k1 = kc[0], k2 = kc[1], p1 = kc[2], p2 = kc[3], k3 = kc[4];
    ModelTerms m;
    for (int i = 0; i < n; ++i) {
        const double* X = targetPts[i];
        evaluateModel(X, R, translation, kc, m);
        const double Pz = m.P[2];
        // A = dP/domega: column k is dR/domega_k X, dR/domega_k read column-major from dRdr.
        double A[3][3];
        for (int k = 0; k < 3; ++k)
            for (int r = 0; r < 3; ++r)
                A[r][k] = dRdr[1 + r][k + 1] * X[0] + dRdr[1 + 3 + r][k + 1] * X[1] + dRdr[1 + 6 + r][k + 1] * X[2];
        // Pose parameters 0..2 rotation, 3..5 translation.
        double dxn[6], dyn[6];
        for (int k = 0; k < 3; ++k) {
            // Quotient rule: d(Px / Pz) = (dPx - xn dPz) / Pz, and likewise for y.
            dxn[k] = (A[0][k] - m.xn * A[2][k]) / Pz;
            dyn[k] = (A[1][k] - m.yn * A[2][k]) / Pz;
        }
        // P = R X + T makes dP/dT the identity, so a shift in x moves only xn, and a shift in z
        // scales both coordinates.
        dxn[3] = 1 / Pz, dxn[4] = 0, dxn[5] = -m.xn / Pz;
        dyn[3] = 0, dyn[4] = 1 / Pz, dyn[5] = -m.yn / Pz;
        // dQ/dr2, multiplied by dr2 below to give the change of the radial factor.
        const double radialSlope = k1 + 2 * k2 * m.r2 + 3 * k3 * m.r2 * m.r2;
        // Slopes of the tangential terms with r2 written out as x^2 + y^2: a is the x slope of the
        // u term, c the y slope of the v term. The two cross slopes are equal, which is why b
        // serves both du and dv. With kc = 0 all three vanish, Q is 1 and du reduces to fx dxn.
        const double a = 6 * p2 * m.xr + 2 * p1 * m.yr;
        const double b = 2 * p2 * m.yr + 2 * p1 * m.xr;
        const double c = 6 * p1 * m.yr + 2 * p2 * m.xr;
        // Matrix rows count from 1, so corner 0 fills rows 1 and 2.
        const int ru = 2 * i + 1, rv = 2 * i + 2;
        for (int p = 0; p < 6; ++p) {
            const double dr2 = 2 * m.xn * dxn[p] + 2 * m.yn * dyn[p];
            const double dQ = dr2 * radialSlope;
            const double du = fx * (dxn[p] * a + dQ * m.xr + dxn[p] * m.Q + dyn[p] * b);
            const double dv = fy * (dxn[p] * b + dQ * m.yr + dyn[p] * m.Q + dyn[p] * c);
            // p = 4, the y translation, lands in column 2 of dxdT; p = 2 lands in column 3 of
            // dxdom.
            Matrix& target = p < 3 ? dxdom : dxdT;
            const int col = p % 3 + 1;
            target[ru][col] = du;
            target[rv][col] = dv;
        }
        const double r4 = m.r2 * m.r2, r6 = r4 * m.r2;
        // The columns follow the order of kc, so the r^6 term of k3 comes last, after the two
        // tangential ones.
        dxdk[ru][1] = fx * m.r2 * m.xr;
        dxdk[ru][2] = fx * r4 * m.xr;
        dxdk[ru][3] = fx * m.t1;
        dxdk[ru][4] = fx * m.t2;
        dxdk[ru][5] = fx * r6 * m.xr;
        dxdk[rv][1] = fy * m.r2 * m.yr;
        dxdk[rv][2] = fy * r4 * m.yr;
        dxdk[rv][3] = fy * m.t3;
        dxdk[rv][4] = fy * m.t1;
        dxdk[rv][5] = fy * r6 * m.yr;
        dxdf[ru][1] = m.xd, dxdf[ru][2] = 0;
        dxdf[rv][1] = 0, dxdf[rv][2] = m.yd;
        dxdc[ru][1] = 1, dxdc[ru][2] = 0;
        dxdc[rv][1] = 0, dxdc[rv][2] = 1;
        out[i][0] = fx * m.xd + cc[0];
        out[i][1] = fy * m.yd + cc[1];
    }
}

// Differentiates R = c I + s [n]x + (1 - c) n n^T by the chain rule, as the product of a 9 x 21, a
// 21 x 4 and a 4 x 3 matrix. The steps run from omega to axis and angle, from there to the terms
// of the formula, and then to R.
void rotationVectorDerivative(const double omega[3], Matrix& dRdr) {
    hx::maths::require(dRdr.rows() == 9 && dRdr.cols() == 3, kSource, "dRdr.rows() == 9 && dRdr.cols() == 3");
    const double theta = std::sqrt(omega[0] * omega[0] + omega[1] * omega[1] + omega[2] * omega[2]);
    // An axis cannot be formed from a vector of zero length; n is then left at zero instead of
    // dividing by theta.
    const bool turned = theta > DBL_EPSILON;
    const double n[3] = {turned ? omega[0] / theta : 0, turned ? omega[1] / theta : 0, turned ? omega[2] / theta : 0};
    const double c = std::cos(theta), s = std::sin(theta), g = 1 - c;

    // M2 M1 = d(n, theta)/domega, 4 x 3.
    double M21[4][3] = {};
    // dn/domega = (I - n n^T) / theta: lengthening omega along its axis leaves n unchanged. For
    // omega = (0, 0, 2) the rows are (0.5, 0, 0), (0, 0.5, 0) and (0, 0, 0), and the theta row
    // added below is (0, 0, 1).
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            M21[r][k] = turned ? ((r == k ? 1.0 : 0.0) - n[r] * n[k]) / theta : (r == k ? 1.0 : 0.0);
    for (int k = 0; k < 3; ++k) M21[3][k] = n[k];

    // M3, 21 x 4: d(c, s, g, vec([n]x), vec(n n^T))/d(n, theta).
    double M3[21][4] = {};
    M3[0][3] = -s;
    M3[1][3] = c;
    M3[2][3] = s;
    // Rows 3 to 11 hold [n]x in the layout of skew below, so row 3 + e must carry the sign of
    // skew[e]: skew[5] = n[0] gives M3[8][0] = 1. A change to one table needs the matching change
    // in the other.
    M3[8][0] = 1, M3[10][0] = -1, M3[5][1] = -1, M3[9][1] = 1, M3[4][2] = 1, M3[6][2] = -1;
    const double nn0[9] = {2 * n[0], n[1], n[2], n[1], 0, 0, n[2], 0, 0};
    const double nn1[9] = {0, n[0], 0, n[0], 2 * n[1], n[2], 0, n[2], 0};
    const double nn2[9] = {0, 0, n[0], 0, 0, n[1], n[0], n[1], 2 * n[2]};
    for (int e = 0; e < 9; ++e) {
        M3[12 + e][0] = nn0[e];
        M3[12 + e][1] = nn1[e];
        M3[12 + e][2] = nn2[e];
    }

    // M4, 9 x 21: R = c vec(I) + s vec([n]x) + g vec(n n^T), differentiated through M3.
    double M4[9][21] = {};
    const double skew[9] = {0, n[2], -n[1], -n[2], 0, n[0], n[1], -n[0], 0};
    // Product rule: columns 0 to 2 carry the derivatives by c, s and g, the others the derivatives
    // by the skew and outer-product elements. Element e stands at row e % 3, column e / 3 of R.
    for (int e = 0; e < 9; ++e) {
        M4[e][0] = (e == 0 || e == 4 || e == 8) ? 1 : 0;
        M4[e][1] = skew[e];
        M4[e][2] = n[e % 3] * n[e / 3];
        M4[e][3 + e] = s;
        M4[e][12 + e] = g;
    }

    double M43[9][4] = {};
    for (int e = 0; e < 9; ++e)
        for (int k = 0; k < 4; ++k) {
            double sum = 0;
            for (int j = 0; j < 21; ++j) sum += M4[e][j] * M3[j][k];
            M43[e][k] = sum;
        }
    for (int e = 0; e < 9; ++e)
        for (int k = 0; k < 3; ++k) {
            double sum = 0;
            for (int j = 0; j < 4; ++j) sum += M43[e][j] * M21[j][k];
            dRdr[e + 1][k + 1] = sum;
        }
}

// Differentiates omega = theta v o, with v = 1 / (2 sin theta) and o the differences of opposite
// off-diagonal elements. A quarter turn about z has cosine 0, s = 1, v = 0.5 and o = (0, 0, 2),
// hence omega = (0, 0, pi/2).
void rotationMatrixDerivative(const Matrix& R, Matrix& dOmegadR) {
    hx::maths::require(R.rows() == 3 && R.cols() == 3, kSource, "R.rows() == 3 && R.cols() == 3");
    hx::maths::require(dOmegadR.rows() == 3 && dOmegadR.cols() == 9, kSource,
                       "dOmegadR.rows() == 3 && dOmegadR.cols() == 9");
    // Rounding can carry the cosine just past +-1; the angle needs it inside.
    const double tr = std::clamp((R[1][1] + R[2][2] + R[3][3] - 1) / 2, -1.0, 1.0);
    // The root is never negative, so atan2 returns an angle from 0 to pi; the direction of the
    // turn is carried by o alone.
    const double s = std::sqrt(1 - tr * tr);
    const double theta = std::atan2(s, tr);
    // Rows 0..2 of F: d(R21 - R12, R02 - R20, R10 - R01)/dR in column-major element order.
    static constexpr double F3[3][9] = {{0, 0, 0, 0, 0, 1, 0, -1, 0},
                                        {0, 0, -1, 0, 0, 0, 1, 0, 0},
                                        {0, 1, 0, -1, 0, 0, 0, 0, 0}};
    if (theta < std::sqrt(DBL_EPSILON)) {
        // theta / (2 sin theta) -> 1/2: the derivative of the axial vector of (R - R^T) / 2.
        for (int r = 0; r < 3; ++r)
            for (int e = 0; e < 9; ++e) dOmegadR[r + 1][e + 1] = 0.5 * F3[r][e];
        return;
    }
    // v and the terms built from it are defined only while s is not zero; the return above has
    // already taken the angles close to zero.
    const double v = 1 / (2 * s);
    const double o[3] = {R[3][2] - R[2][3], R[1][3] - R[3][1], R[2][1] - R[1][2]};
    double dtheta[9] = {};
    // theta = acos((trace - 1) / 2) depends on the diagonal only, each element contributing -1 /
    // (2 s).
    dtheta[0] = dtheta[4] = dtheta[8] = -1 / (2 * s);
    double F[5][9];
    for (int r = 0; r < 3; ++r)
        for (int e = 0; e < 9; ++e) F[r][e] = F3[r][e];
    for (int e = 0; e < 9; ++e) {
        // dv = -cos(theta) / (2 s^2) dtheta, written with v = 1 / (2 s).
        F[3][e] = (-v * tr / s) * dtheta[e];
        F[4][e] = dtheta[e];
    }
    // G applies the product rule to v o and passes theta through; Hm then applies it to theta
    // times (v o). F supplies the derivatives of o, v and theta in that row order.
    const double G[4][5] = {{v, 0, 0, o[0], 0}, {0, v, 0, o[1], 0}, {0, 0, v, o[2], 0}, {0, 0, 0, 0, 1}};
    const double Hm[3][4] = {{theta, 0, 0, v * o[0]}, {0, theta, 0, v * o[1]}, {0, 0, theta, v * o[2]}};
    double GF[4][9];
    for (int r = 0; r < 4; ++r)
        for (int e = 0; e < 9; ++e) {
            double sum = 0;
            for (int j = 0; j < 5; ++j) sum += G[r][j] * F[j][e];
            GF[r][e] = sum;
        }
    for (int r = 0; r < 3; ++r)
        for (int e = 0; e < 9; ++e) {
            double sum = 0;
            for (int j = 0; j < 4; ++j) sum += Hm[r][j] * GF[j][e];
            dOmegadR[r + 1][e + 1] = sum;
        }
}

int computeReprojectionErrors(const CalibrationData& data, const CalibrationOptions& options, double& rms,
                              double& rmsx, double& rmsy) {
    // Has to precede the projection, because projected is a fixed array of kCalibCornerSlots
    // entries.
    checkCalibrationCapacity(data, options, "computeReprojectionErrors");
    double projected[kCalibCornerSlots][2];
    int N = 0;
    double S = 0, Sx = 0, Sy = 0;
    FILE* log = getLogFile();
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        projectPoints(data.targetPts[i], data.R[i], data.translation[i], data.fc, data.cc, data.kc, projected,
                      options);
        int m = 0;
        double imageSum = 0, sumDu = 0, sumDv = 0;
        for (int j = 0; j < options.cornerCnt; ++j) {
            // Only missing corners are left out; the selection flags are not consulted, so
            // unselected corners count too.
            if (std::isnan(data.x[i][j][0])) continue;
            // Measured minus projected, so a positive average in the log means the measured
            // corners lie at larger coordinates than the model puts them.
            const double du = data.x[i][j][0] - projected[j][0];
            const double dv = data.x[i][j][1] - projected[j][1];
            S += du * du + dv * dv;
            imageSum += du * du + dv * dv;
            Sx += du * du;
            Sy += dv * dv;
            sumDu += du;
            sumDv += dv;
            ++m;
        }
        N += m;
        // An image without a present corner has no rms of its own.
        if (log && !suppressImageRmsLog && m > 0)
            std::fprintf(log, "%d) image rms %lf  ave xdiff %lf ave ydiff %lf\n", i, std::sqrt(imageSum / m),
                         sumDu / m, sumDv / m);
    }
    // The divisor is the number of corners, not of coordinates, so rms^2 = rmsx^2 + rmsy^2: one
    // corner off by (3, 4) gives 5, 3 and 4. With no present corner the three values are 0 / 0, a
    // NaN, and the returned 0 tells the caller so.
    rms = std::sqrt(S / N);
    rmsx = std::sqrt(Sx / N);
    rmsy = std::sqrt(Sy / N);
    return N;
}
