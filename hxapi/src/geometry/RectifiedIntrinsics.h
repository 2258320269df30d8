#pragma once
// The calibration solver's choice of rectified intrinsics: one focal length shared by both rectified
// cameras, the principal point at the image centre, no skew and no distortion, then shrunk to the
// largest rectangle both raw images cover and adjusted to the wanted field of view. Log lines go to
// the solver's log stream (getLogFile) when it is set. Single-threaded, like the solver.

#include "geometry/RectificationMode.h"

struct CalibrationData;
struct StereoCalibration;

// Runs the whole step (recompute nonzero: the rectifying rotations are recomputed first) and prints
// the final field of view and the rectified intrinsics to the log stream.
void computeAndReportRectification(FOVProperties fovProp, StereoCalibration& stereo,
                                   const RectificationMode& mode, double initialFL[2], double initialPP[2],
                                   double maxRect[4], int width, int height, int recompute,
                                   CalibrationData& left, CalibrationData& right);

void computeRectFLAndPP(CalibrationData& left, CalibrationData& right, StereoCalibration& stereo,
                        const RectificationMode& mode, FOVProperties fovProp, double initialFL[2],
                        double initialPP[2], double maxRect[4], int width, int height);

// Maps the border of a w x h rectified image into both raw images; each output needs room for
// 2 w + 2 h (x, y) pairs.
void rectifiedBorderToRaw(const CalibrationData& left, const CalibrationData& right,
                          const StereoCalibration& stereo, int w, int h, double* leftPoints, int& leftCount,
                          double* rightPoints, int& rightCount);
