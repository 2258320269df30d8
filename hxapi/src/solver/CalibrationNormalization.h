#pragma once
// Moves a camera's data set into normalised units and back: image coordinates centred on the image
// and divided by half its larger side, target coordinates centred on their centroid and divided by
// a spread measure. applyNormalization with the parameters from invertNormalization undoes it.

#include "solver/CalibrationData.h"

// shift2 = ((width - 1) / 2, (height - 1) / 2), scale2 = (max(width, height) - 1) / 2; shift3 the
// centroid of the present corners' target points and scale3 = sqrt(sum of their squared norms -
// |shift3|^2), a sum over the corners, not a mean. A set without a present corner is refused with
// HXError HX_INVALID_ARG.
void computeNormalization(const CalibrationData& data, const CalibrationOptions& options, double shift2[2],
                          double& scale2, double shift3[3], double& scale3);

// Rewrites K, Kinv, H, the present corners and their target points, translation, the rms values,
// fc and cc of the valid images. Non-finite K, Kinv or parameters, or a zero scale, are refused with
// HXError HX_INVALID_ARG before anything changes.
void applyNormalization(CalibrationData& data, const CalibrationOptions& options, const double shift2[2],
                        const double shift3[3], double scale3, double scale2);

// The parameters of the inverse transformation, in place.
void invertNormalization(double shift2[2], double& scale2, double shift3[3], double& scale3);
