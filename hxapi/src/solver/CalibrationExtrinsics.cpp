/*
 * Estimates the camera pose of each valid image, first in closed form and then by iteration.
 * initExtrinsics turns the camera matrix and each image's H into a starting rotation and
 * translation; computeExtrinsicRefine improves them by repeated least-squares steps built by
 * extrinsicJacobian, and drops images it cannot solve. fc and cc stay fixed throughout, and
 * distortion is not part of the projection used. The refinement works in two static matrices, so
 * it is not reentrant, and rmsXYOfResiduals reads what the last image left there.
 */
#include "solver/CalibrationExtrinsics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/HXError.h"
#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationLimits.h"
#include "solver/CalibrationModel.h"

namespace {

constexpr const char* kSource = "Calibration";

// The refinement's work storage; sized per image, kept so the last residuals stay readable.
Matrix& refineJacobian() {
    // Built on the first call at full capacity, 1200 x 6; computeExtrinsicRefine then resizes it
    // to the corner count of the run.
    static Matrix J(2 * kCalibCornerSlots, 6);
    return J;
}
Matrix& refineResiduals() {
    static Matrix e(2 * kCalibCornerSlots, 1);
    return e;
}

bool isFinite(const Matrix& m) {
    for (int r = 1; r <= m.rows(); ++r)
        for (int c = 1; c <= m.cols(); ++c)
            if (!std::isfinite(m[r][c])) return false;
    return true;
}

}  // namespace

void initExtrinsics(CalibrationData& data) {
    checkImageCount(data, "initExtrinsics");
    Matrix Kinv(data.K);
    // The inverse is taken on a copy and stored only after it succeeds, so a refused camera matrix
    // leaves data.Kinv unchanged.
    if (!isFinite(data.K) || !matInverse(Kinv))
        throw HXError(HX_INVALID_ARG, "initExtrinsics: the camera matrix is not finite or not invertible");
    data.Kinv = Kinv;
    Matrix M(3, 3), U(3, 3), S(3, 3), Vt(3, 3);
    int handled = 0;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        const Matrix& H = data.H[i];
        double r[3][3];  // Kinv h1, Kinv h2, Kinv h3
        // r is indexed by column first, so r[0] is the whole vector Kinv h1 and can be scaled and
        // crossed as one piece.
        for (int col = 0; col < 3; ++col)
            for (int row = 0; row < 3; ++row)
                r[col][row] = Kinv[row + 1][1] * H[1][col + 1] + Kinv[row + 1][2] * H[2][col + 1] +
                              Kinv[row + 1][3] * H[3][col + 1];
        // One scale from r1 alone: r2 is not normalised by its own length.
        const double lambda = norm3(r[0][0], r[0][1], r[0][2]);
        double r1[3], r2[3], r3[3];
        for (int k = 0; k < 3; ++k) {
            r1[k] = r[0][k] / lambda;
            r2[k] = r[1][k] / lambda;
            data.translation[i][k] = r[2][k] / lambda;
        }
        // A planar target yields only two rotation columns; the third is their cross product. This
        // makes the determinant of M equal to |r3| squared, which is not negative, so the
        // orthogonal matrix derived from M is a rotation and not a reflection.
        cross3(r1, r2, r3[0], r3[1], r3[2]);
        for (int k = 0; k < 3; ++k) {
            M[k + 1][1] = r1[k];
            M[k + 1][2] = r2[k];
            M[k + 1][3] = r3[k];
        }
        // r1 and r2 come from measured data and are only roughly perpendicular and of unit length.
        // Leaving out the singular values and multiplying U by Vt gives the orthogonal matrix
        // closest to M.
        svdDecompose(M, U, S, Vt);
        matMultiply(U, Vt, data.R[i]);
        rotationToVector(data.R[i], &data.rotVect[i][0], &data.rotVect[i][1], &data.rotVect[i][2]);
        ++handled;
    }
    // imageCnt has to equal the number of set imageValid flags; code that changes one must change
    // the other.
    hx::maths::require(handled == data.imageCnt, kSource, "cal.imageCnt == p");
}

// Fills two rows per corner, u then v: columns 1 to 3 are derivatives by the rotation vector, 4 to
// 6 by the translation. R must already match rotVect, because the projection uses R while the
// derivatives come from rotVect.
void extrinsicJacobian(const double (*x)[2], const double (*targetPts)[3], const double rotVect[3], const Matrix& R,
                       const double translation[3], const double fc[2], const double cc[2],
                       const CalibrationOptions& options, const bool* selected, Matrix& J, Matrix& e) {
    // This is a true count, used as i < n, unlike data.cornerCnt, which is the index of the last
    // corner.
    const int n = options.cornerCnt;
    checkCornerCapacity(n, "extrinsicJacobian");
    hx::maths::require(R.rows() == 3 && R.cols() == 3, kSource, "R.rows() == 3 && R.cols() == 3");
    hx::maths::require(J.rows() >= 2 * n && J.cols() == 6, kSource, "J.rows() >= 2 * n && J.cols() == 6");
    hx::maths::require(e.rows() >= 2 * n && e.cols() == 1, kSource, "e.rows() >= 2 * n && e.cols() == 1");
    // Rows 1 to 3 belong to the first column of R, 4 to 6 to the second and 7 to 9 to the third,
    // which is why X[0], X[1] and X[2] multiply those blocks below.
    Matrix dRdr(9, 3);
    rotationVectorDerivative(rotVect, dRdr);
    const double fx = fc[0], fy = fc[1];
    for (int i = 0; i < n; ++i) {
        const int ru = 2 * i + 1, rv = 2 * i + 2;
        // A skipped corner gets zero rows instead of being left out. They add nothing to the
        // least-squares sum, overwrite what an earlier image left, and keep corner i at rows 2i +
        // 1 and 2i + 2.
        if ((selected != nullptr && !selected[i]) || std::isnan(x[i][0])) {
            for (int c = 1; c <= 6; ++c) J[ru][c] = J[rv][c] = 0;
            e[ru][1] = e[rv][1] = 0;
            continue;
        }
        const double* X = targetPts[i];
        double P[3];
        for (int r = 0; r < 3; ++r) P[r] = R[r + 1][1] * X[0] + R[r + 1][2] * X[1] + R[r + 1][3] * X[2] + translation[r];
        const double xn = P[0] / P[2], yn = P[1] / P[2], Pz = P[2];
        for (int k = 0; k < 3; ++k) {
            double dP[3];
            for (int r = 0; r < 3; ++r)
                dP[r] = dRdr[1 + r][k + 1] * X[0] + dRdr[4 + r][k + 1] * X[1] + dRdr[7 + r][k + 1] * X[2];
            // Quotient rule for P[0] / P[2]: the change of depth, dP[2], acts on the image
            // position in proportion to xn.
            J[ru][k + 1] = fx * (dP[0] - xn * dP[2]) / Pz;
            J[rv][k + 1] = fy * (dP[1] - yn * dP[2]) / Pz;
        }
        // Moving along one axis changes only that component of P, so the same rule shortens to
        // constants. With fx = 800, xn = 0.1 and Pz = 400 the u row holds 2, 0 and -0.2.
        J[ru][4] = fx / Pz, J[ru][5] = 0, J[ru][6] = -fx * xn / Pz;
        J[rv][4] = 0, J[rv][5] = fy / Pz, J[rv][6] = -fy * yn / Pz;
        // Measured minus predicted, so the solved step is added to the pose, not subtracted.
        e[ru][1] = x[i][0] - (fx * xn + cc[0]);
        e[rv][1] = x[i][1] - (fy * yn + cc[1]);
    }
}

void computeExtrinsicRefine(CalibrationData& data, const CalibrationOptions& options) {
    checkCalibrationCapacity(data, options, "computeExtrinsicRefine");
    const int n = options.cornerCnt;
    // A count of 0 still gets one zero row pair, so the image drops through the rank test.
    const int rows = std::max(2 * n, 2);
    Matrix& J = refineJacobian();
    Matrix& e = refineResiduals();
    J.resize(rows, 6);
    e.resize(rows, 1);
    Matrix delta(6, 1);
    FILE* log = getLogFile();
    if (calibrationVerbosity) std::printf("computeExtrinsicRefine:\n");
    int visited = 0;
    for (int i = 0; i < kCalibImageSlots; ++i) {
        if (!data.imageValid[i]) continue;
        ++visited;
        double* omega = data.rotVect[i];
        double* T = data.translation[i];
        if (calibrationVerbosity)
            std::printf("image %2i: start = (%5.2f, %5.2f, %5.2f); rms = ", i, omega[0], omega[1], omega[2]);
        // Any value above the limit works; it makes each valid image go through at least one step.
        double change = 10;
        int iteration = 0;
        bool failed = false;
        // Running into the 20-step limit is not a failure: the image keeps its last pose and stays
        // valid.
        while (change > 2e-9 && iteration < 20) {
            extrinsicJacobian(data.x[i], data.targetPts[i], omega, data.R[i], T, data.fc, data.cc, options,
                              data.selected[i], J, e);
            const int rank = svdSolveMatrix(J, e, delta);
            // A degenerate first pose (a view whose corners lie on one line) can give a step that
            // is not finite whatever the rank count says: that image fails too.
            if (rank != 6 || !isFinite(delta)) {
                failed = true;
                if (log) {
                    std::fprintf(log, "computeExtrinsicRefine: image index %d, interation %d, not rank 6: rank = %d\n",
                                 i, iteration, rank);
                    std::fprintf(log, " rotVect: %f %f %f, translation %f %f %f\n", omega[0], omega[1], omega[2],
                                 T[0], T[1], T[2]);
                }
                break;
            }
            double length = 0;
            for (int k = 0; k < 3; ++k) {
                omega[k] += delta[k + 1][1];
                T[k] += delta[k + 4][1];
            }
            for (int k = 1; k <= 6; ++k) length += delta[k][1] * delta[k][1];
            // R must be rebuilt from the changed vector before the next pass, since
            // extrinsicJacobian projects with R.
            rotationFromVector(data.R[i], omega[0], omega[1], omega[2]);
            if (calibrationVerbosity) {
                double sum = 0;
                // e was computed before this step, so the printed value describes the pose the
                // step started from.
                for (int r = 1; r <= 2 * n; ++r) sum += e[r][1] * e[r][1];
                std::printf("%6.5g ", std::sqrt(sum / n));
            }
            change = std::sqrt(length);
            ++iteration;
        }
        if (calibrationVerbosity) std::printf("\n");
        if (failed) {
            // Flag and count change together, which keeps imageCnt in line with the valid slots
            // for later stages.
            data.imageValid[i] = false;
            --data.imageCnt;
        }
    }
    hx::maths::require(visited >= data.imageCnt, kSource, "p >= cal.imageCnt");
}

// Both squared components of a corner are summed but divided by n, not 2n: one corner with
// residuals 3 and 4 gives 5. Skipped corners enter as zeros yet still count in n, and an n of 0
// gives NaN.
double rmsOfResiduals(const Matrix& e, int n) {
    hx::maths::require(n >= 0 && e.rows() >= 2 * n && e.cols() >= 1, kSource, "e.rows() >= 2 * n");
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += e[2 * i + 1][1] * e[2 * i + 1][1] + e[2 * i + 2][1] * e[2 * i + 2][1];
    return std::sqrt(sum / n);
}

// Call this after computeExtrinsicRefine with no more corners than that run used. The values
// belong to the last image visited, before its final step was applied.
void rmsXYOfResiduals(int n, double& rmsx, double& rmsy) {
    const Matrix& e = refineResiduals();
    hx::maths::require(n >= 0 && e.rows() >= 2 * n, kSource, "residuals.rows() >= 2 * n");
    double sx = 0, sy = 0;
    for (int i = 0; i < n; ++i) {
        sx += e[2 * i + 1][1] * e[2 * i + 1][1];
        sy += e[2 * i + 2][1] * e[2 * i + 2][1];
    }
    rmsx = std::sqrt(sx / n);
    rmsy = std::sqrt(sy / n);
}
