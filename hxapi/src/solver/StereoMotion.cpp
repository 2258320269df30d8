/*
 * Chains two rigid motions together with their derivatives, then uses the chained pose to measure
 * how well a stereo transform explains one camera's corners. composeMotion turns rotation vectors
 * into matrices, multiplies them and returns to a vector; its Jacobians follow the same path by
 * the chain rule, with dAB supplying the matrix product step. The rms functions compose a pose for
 * each valid image, project the target through it and compare with the measured corners.
 */
#include "solver/StereoMotion.h"

#include <cmath>
#include <cstdio>

#include "maths/Check.h"
#include "maths/MatrixTools.h"
#include "solver/CalibrationLimits.h"
#include "solver/CalibrationModel.h"

namespace {

constexpr const char* kSource = "Calibration";

}  // namespace

MotionJacobians::MotionJacobians()
    : dom3dom1(3, 3), dom3dT1(3, 3), dom3dom2(3, 3), dom3dT2(3, 3), dT3dom1(3, 3), dT3dT1(3, 3), dT3dom2(3, 3),
      dT3dT2(3, 3) {}

void dAB(const Matrix& A, const Matrix& B, Matrix& dABdA, Matrix& dABdB) {
    const int p = A.rows(), n = A.cols(), q = B.cols();
    hx::maths::require(A.cols() == B.rows(), kSource, "A.cols() == B.rows()");
    hx::maths::require(dABdA.rows() == p * q, kSource, "dABdA.rows() == p * q");
    hx::maths::require(dABdA.cols() == p * n, kSource, "dABdA.cols() == p * n");
    hx::maths::require(dABdB.rows() == p * q, kSource, "dABdB.rows() == p * q");
    hx::maths::require(dABdB.cols() == q * n, kSource, "dABdB.cols() == q * n");
    // Each row receives just n entries below, so whatever the caller left in the others has to be
    // cleared.
    dABdA.setZero();
    dABdB.setZero();
    // Product element (r, i) sits at r + i p; A element (r, k) at r + k p; B element (k, i) at k + i n.
    for (int i = 0; i < q; ++i)
        for (int r = 0; r < p; ++r)
            for (int k = 0; k < n; ++k) {
                // With 3 x 3 factors, r = 0, i = 1, k = 2 address row 4, column 7: product element
                // (1,2) changes with A(1,3) at the rate B(3,2).
                dABdA[r + i * p + 1][r + k * p + 1] = B[k + 1][i + 1];
                dABdB[r + i * p + 1][k + i * n + 1] = A[r + 1][k + 1];
            }
}

// R3 must not be the same matrix as R1, nor T3 the same array as T1: both inputs are still read
// after the output has been written to.
void composeMotion(const double om1[3], const Matrix& R1, const double T1[3], const double om2[3], const double T2[3],
                   double om3[3], Matrix& R3, double T3[3], MotionJacobians& J) {
    Matrix dR1dom1(9, 3), R2(3, 3), dR2dom2(9, 3), dom3dR3(3, 9), dR3dR2(9, 9), dR3dR1(9, 9), t93(9, 3);
    rotationVectorDerivative(om1, dR1dom1);
    rotationFromVector(R2, om2[0], om2[1], om2[2]);
    rotationVectorDerivative(om2, dR2dom2);
    matMultiply(R2, R1, R3);
    rotationToVector(R3, &om3[0], &om3[1], &om3[2]);
    // At angle 0 the small-angle limit of the log map's derivative applies.
    rotationMatrixDerivative(R3, dom3dR3);
    dAB(R2, R1, dR3dR2, dR3dR1);
    // Chain rule from right to left: om1 to R1 (9 x 3), R1 to R3 (9 x 9), R3 to om3 (3 x 9). t93
    // is scratch, reused for om2.
    matMultiply(dR3dR1, dR1dom1, t93);
    matMultiply(dom3dR3, t93, J.dom3dom1);
    matMultiply(dR3dR2, dR2dom2, t93);
    matMultiply(dom3dR3, t93, J.dom3dom2);
    J.dom3dT1.setZero();
    J.dom3dT2.setZero();

    Matrix T1m(3, 1, T1), dT3dR2(3, 9);
    for (int r = 0; r < 3; ++r) T3[r] = R2[r + 1][1] * T1[0] + R2[r + 1][2] * T1[1] + R2[r + 1][3] * T1[2] + T2[r];
    // With T1 as a 3 x 1 matrix, the derivative by the second factor is R2 itself and lands
    // directly in dT3dT1.
    dAB(R2, T1m, dT3dR2, J.dT3dT1);
    matMultiply(dT3dR2, dR2dom2, J.dT3dom2);
    J.dT3dom1.setZero();
    J.dT3dT2.setIdentity();
}

int composedRmsOf(const CalibrationData& measured, const CalibrationOptions& options, const CalibrationData& poses,
                  const double om[3], const double T[3], double& rms, double& rmsx, double& rmsy) {
    // Has to come before projected is filled, since that array has a fixed number of rows.
    checkCornerCapacity(options.cornerCnt, "computeComposedRms");
    double projected[kCalibCornerSlots][2];
    double total = 0, totalX = 0, totalY = 0;
    int n = 0;
    FILE* log = getLogFile();
    Matrix R3(3, 3);
    MotionJacobians jacobians;
    for (int j = 0; j < kCalibImageSlots; ++j) {
        if (!measured.imageValid[j]) continue;
        double om3[3], T3[3];
        // Each slot valid in measured needs a pose in poses, with R[j] matching rotVect[j]; the
        // imageValid flags of poses are not consulted.
        composeMotion(poses.rotVect[j], poses.R[j], poses.translation[j], om, T, om3, R3, T3, jacobians);
        projectPoints(measured.targetPts[j], R3, T3, measured.fc, measured.cc, measured.kc, projected, options);
        int count = 0;
        double sumX = 0, sumY = 0, sum = 0;
        for (int c = 0; c < options.cornerCnt; ++c) {
            if (!measured.selected[j][c] || std::isnan(measured.x[j][c][0])) continue;
            const double dx = measured.x[j][c][0] - projected[c][0], dy = measured.x[j][c][1] - projected[c][1];
            ++count;
            sumX += dx;
            sumY += dy;
            sum += dx * dx + dy * dy;
            total += dx * dx + dy * dy;
            totalX += dx * dx;
            totalY += dy * dy;
        }
        n += count;
        if (log && !suppressImageRmsLog)
            std::fprintf(log, "%d) image rms %lf  ave xdiff %lf ave ydiff %lf\n", j, std::sqrt(sum / count),
                         sumX / count, sumY / count);
    }
    // The divisor counts corners, not coordinates: a single corner off by (3, 4) gives rms 5, rmsx
    // 3 and rmsy 4. With no corner used, 0 / 0 makes all three NaN.
    rms = std::sqrt(total / n);
    rmsx = std::sqrt(totalX / n);
    rmsy = std::sqrt(totalY / n);
    return n;
}

int computeComposedRms(const CalibrationData& measured, const CalibrationOptions& options, const CalibrationData& poses,
                       const double om[3], const double T[3], double& rms, double& rmsx, double& rmsy) {
    const int n = composedRmsOf(measured, options, poses, om, T, rms, rmsx, rmsy);
    hx::maths::require(std::isfinite(rms), kSource, "std::isfinite(rms)");
    hx::maths::require(std::isfinite(rmsx), kSource, "std::isfinite(rmsx)");
    hx::maths::require(std::isfinite(rmsy), kSource, "std::isfinite(rmsy)");
    return n;
}
