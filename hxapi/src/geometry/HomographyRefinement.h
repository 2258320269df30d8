#pragma once
// Gauss-Newton refinement of a plane-to-image homography on its eight free entries (H[3][3] stays 1).
// Reentrant: the work storage belongs to each call.

#include "maths/Matrix.h"

constexpr int kMaxHomographyPairs = 600;

// measured: n (x, y) pairs, a NaN x marks a pair without a measurement; pattern: n (X, Y, unused)
// triples. Fills rows 2j, 2j + 1 of J with the derivatives of the projection of pattern point j
// by h0 .. h7 and of r with the residual (measured - projected), both rows 0 for pairs without a
// measurement. J must be at least 2n x 8 and r 2n x 1. Returns the number of measured pairs.
int homographyJacobian(const double* measured, const double* pattern, const Matrix& H, int n, Matrix& J,
                       Matrix& r);

// Refines H (3 x 3) in place: at most 10 steps, until a step is no longer than 2e-9. More than 600
// pairs, or a negative count, are refused with a message and H is left unchanged.
void refineHomography(const double* measured, const double* pattern, Matrix& H, int n);
