#pragma once
// Stereo calibration: the left-to-right transform (Xright = Rst Xleft + Tst), refined with the left
// pose of every image pair and, with estIntrinsics, both cameras' intrinsics. Slot i of the left and
// of the right data set are the two views of pair i; both sets hold single-camera calibrations.
// Parameters (1-based): left fx, fy, cx, cy, the estimated kc (a leading run of estDist), the same
// for the right camera (only with estIntrinsics), the stereo rotation vector and translation, then
// rotation vector and translation of each complete pair's left pose in slot order.
// Not reentrant: one calibration at a time per process.

#include "maths/Matrix.h"
#include "solver/CalibrationData.h"

// The entry: runs calibrateStereo_new.
void calibrateStereo(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                     CalibrationOptions& options, int pairCnt);
// Normalised, block-assembled damped Gauss-Newton with a step search. Refused with HXError
// HX_INVALID_ARG before any change: more than 200 pairs or 600 corners, a valid slot 200,
// nDistParams above 5, estimated distortion terms that are not a leading run. A pair count that
// differs from the complete pairs stops through the library's check.
void calibrateStereo_new(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                         CalibrationOptions& options, int pairCnt);
// Full Gauss-Newton steps in pixel units over the dense normal equations; missing corners skipped.
void calibrateStereoSvd(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                        CalibrationOptions& options, int pairCnt);

// The number of distortion parameters (nDistParams) and their flags: -1 decides by fx / width
// (k3 when below 1.1 for either camera), below -1 means 4, above 0 sets the first flags.
void chooseDistortionParameters(CalibrationOptions& options, const CalibrationData& left,
                                const CalibrationData& right);
// Intrinsic parameters per camera: 4 plus the set estDist flags with estIntrinsics, else 0.
int stereoIntrinsicCount(const StereoCalibration& stereo, const CalibrationOptions& options);
// 2 (P + 3) + 6 pairs.
int stereoParameterCount(const StereoCalibration& stereo, const CalibrationOptions& options, int pairs);
// Sorts values ascending and returns their median (the mean of the middle two for an even count).
double stereoMedian(double* values, int count);

// Non-finite entries of a matrix (listed column by column as "(row,col) ") or of values[1] ..
// values[count]; printed with their positions on standard output when name is given. The count.
int reportNotFinite(const Matrix& m, const char* name);
int reportNotFinite(int count, const double* values, const char* name);
