#pragma once
// Joint refinement of a camera's estimated intrinsics and every valid image's pose by damped
// Gauss-Newton. The normal equations have a dense intrinsic block, one 6 x 6 block per image and the
// cross terms; they are assembled image by image and solved by eliminating the pose blocks.
// Parameters in order: fx, fy (estFocal), cx, cy (estPrincipalPoint), each kc[i] whose estDist
// flag is set, then rotVect and translation of each valid image in slot order.
// Not reentrant, like the rest of the solver: one calibration at a time per process.

#include "solver/CalibrationData.h"

// Over the selected, present corners. False, with a line on standard error, when the normal
// equations are not of full rank; the data set then holds the parameters of the last try.
bool optimizeAllParameters_new(CalibrationData& data, const CalibrationOptions& options);

// The first form: every corner below the options' count must be present (a set with a missing
// corner is refused with HXError HX_INVALID_ARG before anything changes). Always true otherwise.
bool optimizeAllParameters(CalibrationData& data, const CalibrationOptions& options);

// Number of intrinsic parameters the options estimate (0 .. 9).
int countIntrinsicParameters(const CalibrationOptions& options);
