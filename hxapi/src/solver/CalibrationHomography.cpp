/*
 * Estimates the plane-to-image homography of a calibration image by a normalised linear solve and
 * derives focal lengths from such homographies. initIntrinsics drives the sequence: it checks the
 * record, writes and refines H for each valid slot, and then, if estFocal is set, stacks the
 * constraints of those same H into one system for fc. The homographies must therefore be in place
 * before the focal step, and data.cc must already hold the principal point. Matrix elements are
 * indexed from 1, the plain arrays beside them from 0.
 */
#include "solver/CalibrationHomography.h"

#include <cmath>
#include <cstdio>

#include "core/HXError.h"
#include "geometry/HomographyRefinement.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationLimits.h"
#include "maths/FatalError.h"

namespace {

constexpr const char* kSource = "Calibration";

// A NaN in u marks a missing corner; v is not looked at. The three passes of computeHomography
// share this test, so they agree on which m corners are counted, scaled and given rows in A.
bool isObservation(const double (*x)[2], const bool* selected, int i) {
    return (selected == nullptr || selected[i]) && !std::isnan(x[i][0]);
}

// The two constraints of one homography on (1/fx^2, 1/fy^2): orthogonal columns, equal lengths.
void focalEquations(const Matrix& H, double cx, double cy, double A[2][2], double b[2]) {
    double h1[3], h2[3];
    for (int r = 0; r < 3; ++r) {
        h1[r] = H[r + 1][1];
        h2[r] = H[r + 1][2];
    }
    // Hc = C H with C moving the principal point to the origin.
    h1[0] -= cx * h1[2];
    h1[1] -= cy * h1[2];
    h2[0] -= cx * h2[2];
    h2[1] -= cy * h2[2];
    double a[3], bb[3], c[3], d[3];
    // Unit length takes the arbitrary scale of H out of the equations, so images stacked by
    // initIntrinsics weigh comparably whatever the size of their H.
    const double n1 = norm3(h1[0], h1[1], h1[2]), n2 = norm3(h2[0], h2[1], h2[2]);
    for (int r = 0; r < 3; ++r) {
        a[r] = h1[r] / n1;
        bb[r] = h2[r] / n2;
        // Equal length is the same as (h1 + h2) . (h1 - h2) = 0, because that product is |h1|^2 -
        // |h2|^2. This gives the second constraint the dot-product form of the first; the halves
        // cancel in the scaling below.
        c[r] = (h1[r] + h2[r]) / 2;
        d[r] = (h1[r] - h2[r]) / 2;
    }
    const double nc = norm3(c[0], c[1], c[2]), nd = norm3(d[0], d[1], d[2]);
    for (int r = 0; r < 3; ++r) {
        c[r] /= nc;
        d[r] /= nd;
    }
    // With the principal point at the origin a column of H is (fx r1, fy r2, r3) up to scale, so
    // orthogonality reads a0 b0 / fx^2 + a1 b1 / fy^2 + a2 b2 = 0. The term without a focal length
    // moves to the right-hand side.
    A[0][0] = a[0] * bb[0];
    A[0][1] = a[1] * bb[1];
    b[0] = -a[2] * bb[2];
    A[1][0] = c[0] * d[0];
    A[1][1] = c[1] * d[1];
    b[1] = -c[2] * d[2];
}

// With fx = fy = f each row becomes s = b f^2, s being the row sum of A, and f^2 is the
// least-squares fit s.b / b.b. Row sums (4, 8) with b = (1, 2) give 20 / 5 = 4, so f = 2. The
// absolute value keeps the root real when noise turns the quotient negative.
double singleFocal(const double A[2][2], const double b[2]) {
    return std::sqrt(std::fabs(((A[0][0] + A[0][1]) * b[0] + (A[1][0] + A[1][1]) * b[1]) / (b[0] * b[0] + b[1] * b[1])));
}

}  // namespace

void computeHomography(const double (*x)[2], const double (*targetPts)[3], Matrix& H, int n, const bool* selected) {
    checkCornerCapacity(n, "computeHomography");
    hx::maths::require(H.rows() == 3 && H.cols() == 3, kSource, "H.rows() == 3 && H.cols() == 3");
    int m = 0;
    double su = 0, sv = 0, sX = 0, sY = 0;
    for (int i = 0; i < n; ++i) {
        if (!isObservation(x, selected, i)) continue;
        ++m;
        su += x[i][0];
        sv += x[i][1];
        sX += targetPts[i][0];
        sY += targetPts[i][1];
    }
    // H has eight degrees of freedom and each corner supplies two equations, hence the minimum of
    // four.
    if (m < 4) tsFatalError("There are just %i valid observations. 4 or more are needed", m);
    const double mu = su / m, mv = sv / m, mX = sX / m, mY = sY / m;

    double dI = 0, dT = 0;
    for (int i = 0; i < n; ++i) {
        if (!isObservation(x, selected, i)) continue;
        const double du = x[i][0] - mu, dv = x[i][1] - mv;
        const double dX = targetPts[i][0] - mX, dY = targetPts[i][1] - mY;
        // The 1 under the root is part of the rule.
        dI += std::sqrt(du * du + dv * dv + 1);
        dT += std::sqrt(dX * dX + dY * dY + 1);
    }
    dI /= m;
    dT /= m;
    // Brings the mean of those roots to sqrt(2), so pixel and target units enter A at similar size
    // and the SVD stays well conditioned. The added 1 also keeps dI and dT at 1 or above, so the
    // divisions are defined even for coincident points.
    const double sI = std::sqrt(2.0) / dI, sT = std::sqrt(2.0) / dT;

    Matrix A(2 * m, 9);
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (!isObservation(x, selected, i)) continue;
        const double u = (x[i][0] - mu) * sI, v = (x[i][1] - mv) * sI;
        const double X = (targetPts[i][0] - mX) * sT, Y = (targetPts[i][1] - mY) * sT;
        // v (h7 X + h8 Y + h9) = h4 X + h5 Y + h6 and the matching equation for u, multiplied out
        // so that they are linear in the nine elements of H taken row by row.
        const double row0[9] = {0, 0, 0, -X, -Y, -1, v * X, v * Y, v};
        const double row1[9] = {X, Y, 1, 0, 0, 0, -u * X, -u * Y, -u};
        for (int c = 0; c < 9; ++c) {
            A[2 * k + 1][c + 1] = row0[c];
            A[2 * k + 2][c + 1] = row1[c];
        }
        ++k;
    }

    const int numSVD = std::min(2 * m, 9);
    Matrix U(2 * m, numSVD), S(numSVD, 9), Vt(9, 9);
    svdDecompose(A, U, S, Vt);
    int column = 8;  // m = 4: the ninth right singular vector spans the null space
    // Four corners give 8 rows and 8 singular values; five or more give at least 10 rows and 9
    // values. In that case the smallest is searched for, so the result does not rest on the order
    // in which they are returned.
    if (numSVD != 8) {
        double smallest = 1e9;
        column = -1;
        for (int i = 0; i < numSVD; ++i)
            if (S[i + 1][i + 1] < smallest) {
                smallest = S[i + 1][i + 1];
                column = i;
            }
        // Every singular value at or above the bound (or NaN): the last one is the smallest.
        if (column < 0) column = numSVD - 1;
    }
    double h[9], len = 0;
    for (int c = 0; c < 9; ++c) {
        h[c] = Vt[column + 1][c + 1];
        len += h[c] * h[c];
    }
    len = std::sqrt(len);
    Matrix Hn(3, 3);
    for (int c = 0; c < 9; ++c) Hn[c / 3 + 1][c % 3 + 1] = h[c] / len;

    // H = TI^-1 Hn TT.
    const double TIinv[3][3] = {{1 / sI, 0, mu}, {0, 1 / sI, mv}, {0, 0, 1}};
    const double TT[3][3] = {{sT, 0, -sT * mX}, {0, sT, -sT * mY}, {0, 0, 1}};
    double tmp[3][3], out[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int j = 0; j < 3; ++j) s += Hn[r + 1][j + 1] * TT[j][c];
            tmp[r][c] = s;
        }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int j = 0; j < 3; ++j) s += TIinv[r][j] * tmp[j][c];
            out[r][c] = s;
        }
    // Fixes the free scale by making H[3][3] equal 1, which needs the target origin to have a
    // finite image. The length and sign of h cancel in this division.
    const double last = out[2][2];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) H[r + 1][c + 1] = out[r][c] / last;
}

void computeHomographyRefined(const double (*x)[2], const double (*targetPts)[3], Matrix& H, int n,
                              const bool* selected) {
    // The linear solution is the starting point of the refinement. The selection reaches only this
    // step, so an unselected but present corner still influences the final H.
    computeHomography(x, targetPts, H, n, selected);
    refineHomography(&x[0][0], &targetPts[0][0], H, n);
}

bool focalFromHomography(const Matrix& H, double cx, double cy, double& fx, double& fy) {
    hx::maths::require(H.rows() == 3 && H.cols() == 3, kSource, "H.rows() == 3 && H.cols() == 3");
    double A[2][2], b[2];
    focalEquations(H, cx, cy, A, b);
    fx = fy = singleFocal(A, b);
    return true;
}

void initIntrinsics(CalibrationData& data, const CalibrationOptions& options) {
    checkCalibrationCapacity(data, options, "initIntrinsics");
    const int n = options.cornerCnt;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        computeHomography(data.x[i], data.targetPts[i], data.H[i], n, data.selected[i]);
        // The refinement ignores the selection and skips missing corners itself.
        refineHomography(&data.x[i][0][0], &data.targetPts[i][0][0], data.H[i], n);
    }
    if (!options.estFocal) return;

    const int valid = countValidImages(data);
    if (valid == 0) throw HXError(HX_INVALID_ARG, "initIntrinsics: no valid image to take focal lengths from");
    Matrix A(2 * valid, 2), b(2 * valid, 1), q(2, 1);
    // The first valid image's equations are kept apart for the fx = fy fallback below, which uses
    // that image alone.
    double first[2][2] = {}, firstB[2] = {};
    int k = 0;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        double Ai[2][2], bi[2];
        focalEquations(data.H[i], data.cc[0], data.cc[1], Ai, bi);
        for (int r = 0; r < 2; ++r) {
            A[2 * k + r + 1][1] = Ai[r][0];
            A[2 * k + r + 1][2] = Ai[r][1];
            b[2 * k + r + 1][1] = bi[r];
        }
        if (k == 0)
            for (int r = 0; r < 2; ++r) {
                first[r][0] = Ai[r][0];
                first[r][1] = Ai[r][1];
                firstB[r] = bi[r];
            }
        ++k;
    }
    if (k != data.imageCnt) {
        std::printf("Only %i out of %i images have valid data\n", k, data.imageCnt);
        hx::maths::require(false, kSource, "cal.imageCnt == p");
    }
    svdSolveMatrix(A, b, q);
    // q holds (1/fx^2, 1/fy^2), so both must be positive to have real roots: q = (1e-6, 4e-6)
    // gives fc = (1000, 500). A NaN fails the comparison as well and takes the fallback.
    if (q[1][1] > 0 && q[2][1] > 0) {
        data.fc[0] = std::sqrt(1 / q[1][1]);
        data.fc[1] = std::sqrt(1 / q[2][1]);
    } else {
        std::printf("need to use fx = fy model\n");
        data.fc[0] = data.fc[1] = singleFocal(first, firstB);
    }
}
