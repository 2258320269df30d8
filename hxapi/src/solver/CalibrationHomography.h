#pragma once
// Plane-to-image homographies of the calibration images and the first focal lengths taken from them.

#include "maths/Matrix.h"
#include "solver/CalibrationData.h"

// Normalised direct linear transform over the corners i < n whose selection flag is set (all, when
// selected is null) and whose u is a number. H (3 x 3) receives the homography with H[3][3] = 1.
// Fewer than 4 such corners are reported through tsFatalError; n outside 0 .. 600 is refused with
// HXError HX_INVALID_ARG. Neither writes H.
void computeHomography(const double (*x)[2], const double (*targetPts)[3], Matrix& H, int n, const bool* selected);
// computeHomography, then refineHomography on every present corner.
void computeHomographyRefined(const double (*x)[2], const double (*targetPts)[3], Matrix& H, int n,
                              const bool* selected);
// The one focal length (fx = fy) that makes the columns of (centred) H orthogonal and equally long.
bool focalFromHomography(const Matrix& H, double cx, double cy, double& fx, double& fy);
// H of every valid image; with estFocal, fc from all homographies and the current cc.
void initIntrinsics(CalibrationData& data, const CalibrationOptions& options);
