#pragma once
// The flat rectification array (54 doubles: left half 0..26, right half 27..53; per half the inverse
// rotation, the inverse rectified camera matrix, five distortion values, raw focal lengths and raw
// principal point) and its conversions, and the 47-double full parameter record's defaults.

#include <cstdio>

#include "maths/Matrix.h"

constexpr int kRectArraySize = 54;
constexpr int kFullParsSize = 47;

void makeFullPars(const Matrix& invRotL, const Matrix& kinvL, const double distortionL[5],
                  const double rawFLL[2], const double rawPPL[2], const Matrix& invRotR, const Matrix& kinvR,
                  const double distortionR[5], const double rawFLR[2], const double rawPPR[2],
                  double rectArray[kRectArraySize]);
// The matrices must already be 3 x 3.
void splitRectArray(Matrix& invRotL, Matrix& kinvL, double distortionL[5], double rawFLL[2], double rawPPL[2],
                    Matrix& invRotR, Matrix& kinvR, double distortionR[5], double rawFLR[2], double rawPPR[2],
                    const double rectArray[kRectArraySize]);
void rectArrayToInvRotInvK(Matrix& invRotInvKL, double distortionL[5], double rawFLL[2], double rawPPL[2],
                           Matrix& invRotInvKR, double distortionR[5], double rawFLR[2], double rawPPR[2],
                           const double rectArray[kRectArraySize]);
void rectArrayFromFullPars(const double fullPars[kFullParsSize], int width, int height,
                           double rectArray[kRectArraySize]);
void printHalfRectArray(const double half[27]);
void printRectArray(const double rectArray[kRectArraySize]);
void printFullPars(const double fullPars[kFullParsSize], FILE* file);
void setDefaultFullPars(double fullPars[kFullParsSize]);
