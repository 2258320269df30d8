#pragma once
// Composition of rigid motions for the stereo calibration: the right camera's pose in an image is
// the left camera's pose followed by the stereo transform. Matrix derivatives take elements in
// column-major order. Not reentrant, like the rest of the solver.

#include "maths/Matrix.h"
#include "solver/CalibrationData.h"

// dABdA (p q x p n) and dABdB (p q x n q) of the product A B (A p x n, B n x q): B^T (x) I_p and
// I_q (x) A. Shapes that do not fit are a programming error.
void dAB(const Matrix& A, const Matrix& B, Matrix& dABdA, Matrix& dABdB);

// The eight 3 x 3 Jacobians of (om3, T3) = (om2, T2) o (om1, T1).
struct MotionJacobians {
    MotionJacobians();
    Matrix dom3dom1, dom3dT1, dom3dom2, dom3dT2;
    Matrix dT3dom1, dT3dT1, dT3dom2, dT3dT2;
};

// R3 = R2 R1, T3 = R2 T1 + T2, om3 the rotation vector of R3. R1 must be the rotation of om1.
void composeMotion(const double om1[3], const Matrix& R1, const double T1[3], const double om2[3], const double T2[3],
                   double om3[3], Matrix& R3, double T3[3], MotionJacobians& jacobians);

// Reprojection rms of the measured set's selected, present corners of its valid images, with each
// image's pose taken from the pose set and composed with (om, T). Non-finite results stop through
// the library's check. The number of corners used.
int computeComposedRms(const CalibrationData& measured, const CalibrationOptions& options, const CalibrationData& poses,
                       const double om[3], const double T[3], double& rms, double& rmsx, double& rmsy);
// The same without the finiteness check, for step searches that judge a non-finite try themselves.
int composedRmsOf(const CalibrationData& measured, const CalibrationOptions& options, const CalibrationData& poses,
                  const double om[3], const double T[3], double& rms, double& rmsx, double& rmsy);
