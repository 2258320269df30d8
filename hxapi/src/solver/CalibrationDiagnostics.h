#pragma once
// Comparisons of solver results with reference data kept in files; the calibration itself does not
// use them.

#include "maths/Matrix.h"
#include "solver/CalibrationData.h"

// Reads M1 and M2 from "OutputMatrix.dat" in the working folder (per matrix: int32 rows, int32
// columns, then the doubles in row order, little-endian). 1 when both were read; 0 when the file
// cannot be opened, is short, or a stored shape is not the target matrix's shape (nothing is read
// past the file then, and a matrix is written only once its whole block is read).
int readOutputMatrices(Matrix& M1, Matrix& M2);
// Entries that differ: one of a, b zero and the other not, or |a - b| / |a| > 0.01. Matrices of
// different shapes are a programming error.
int countMatrixDifferences(const Matrix& a, const Matrix& b);
// Estimated values that differ by more than 3e-7: fc, cc, kc, then rotVect, translation and R of
// every image slot valid in both.
int countCalibrationDifferences(const CalibrationData& a, const CalibrationData& b);
// 80 doubles from "OutputDelta.dat" into the first column of M (at least 80 rows). 1 when all were
// read, 0 when the file cannot be opened or is short.
int readOutputDelta(Matrix& M);
