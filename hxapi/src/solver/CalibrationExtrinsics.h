#pragma once
// First poses of the calibration images from their homographies, and their refinement by
// Gauss-Newton on the distortion-free pinhole reprojection error with the intrinsics held fixed.
// Not reentrant: the refinement keeps its residuals for rmsXYOfResiduals, and the solver runs one
// calibration at a time per process.

#include "maths/Matrix.h"
#include "solver/CalibrationData.h"

// Kinv from K (a K that is not finite or not invertible is refused with HXError HX_INVALID_ARG), and
// R, translation and rotVect of every valid image from its H.
void initExtrinsics(CalibrationData& data);

// Rows 2i, 2i + 1 of J (at least 2n x 6, n = options.cornerCnt) and e (at least 2n x 1) for corner i:
// the derivatives of its pinhole projection by (rotVect, translation) and its residual. Corners not
// selected (when flags are given) or missing get zero rows.
void extrinsicJacobian(const double (*x)[2], const double (*targetPts)[3], const double rotVect[3], const Matrix& R,
                       const double translation[3], const double fc[2], const double cc[2],
                       const CalibrationOptions& options, const bool* selected, Matrix& J, Matrix& e);

// Refines every valid image's pose: at most 20 steps, until a step is no longer than 2e-9. An image
// whose Jacobian is not of rank 6 is dropped (imageValid cleared, imageCnt decremented) with two
// log lines; its pose keeps the values of the failed step.
void computeExtrinsicRefine(CalibrationData& data, const CalibrationOptions& options);

// sqrt(sum over i < n of (e[2i]^2 + e[2i+1]^2) / n) of a column of at least 2n rows.
double rmsOfResiduals(const Matrix& e, int n);
// The x and y rms of the residuals of the last refinement step.
void rmsXYOfResiduals(int n, double& rmsx, double& rmsy);
