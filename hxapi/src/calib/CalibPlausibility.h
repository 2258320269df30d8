#pragma once
// Numeric checks of calibration values before they are turned into a rectification set-up.
// Inputs are single precision; the arithmetic is double precision.

#include <cstddef>

// Largest deviation from orthonormality of a row-major 3 x 3 matrix: unit row lengths and
// orthogonal rows. A NaN term never raises it.
double rotationError(const float r[9]);

// False when any value is NaN; otherwise true when rotationError is at most 1e10, which in
// practice turns away NaN and infinite values rather than merely inexact rotations.
bool isRotationPlausible(const float r[9]);

bool hasNaN(const float v[9]);

// Largest |k_i| over the coefficients that are numbers; a quiet NaN when all five are NaN.
double maxAbsOf5(const float k[5]);

// The camera's lens model on a normalised point: radial k0, k1, k4; tangential k2, k3 acting
// on the radially scaled point while r^2 stays that of the unscaled one.
void distortNormalised(float x, float y, const float k[5], float& xOut, float& yOut);

// out = a * b with a 3 x 3 float and b 3 x 3 double, all row-major.
void multiply3x3(const float a[9], const double b[9], double out[9]);
// out = m * v.
void multiply3x3(const double m[9], const double v[3], double out[3]);
void copyFloatsToDoubles(const float* in, double* out, std::size_t n);
