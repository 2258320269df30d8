#pragma once
// Checks of a finished stereo calibration against its own input: every corner of every pair mapped
// into the rectified images (xRect), triangulated (triangulatedPts), and compared with the target's
// known geometry; and a text dump of one camera's data set.

#include <cstdio>

#include "solver/CalibrationData.h"

// Both need exactly stereo.pairCnt slots valid in both sets (the library's check otherwise). width
// and height, halved, are the image centre of the triangulation.
void rectifyAndTriangulateCorners(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
                                  StereoCalibration& stereo, int width, int height);
// The y alignment of the rectified corners, the distances between the grid's four outer corners and
// the width and height errors per grid position, written to report. Grids above 300 rows or
// columns are refused with HXError HX_INVALID_ARG.
void reportRegistrationError(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
                             StereoCalibration& stereo, int width, int height, FILE* report);
// level 1: sizes, counts, intrinsics; above 1: every corner and translation too.
void dumpCalibrationData(const CalibrationData& data, const CalibrationOptions& options, FILE* stream, int level);
// Creates the file when it is missing; an existing file is left as it is. Writes no dump.
void dumpCalibrationDataFile(const char* path);
