#pragma once
// The largest axis-aligned rectangle of the rectified plane whose pixels all come from inside the raw
// region of interest of both cameras of a stereo pair. A rectified pixel maps to raw through that
// camera's inverse rotation and inverse rectified camera matrix (rectifiedPtToRaw). Sides are
// inclusive pixel coordinates. One thread at a time (the point maps are not shared, but the records
// are the caller's).

#include <cstdint>
#include <cstdio>
#include <vector>

#include "geometry/RectificationMode.h"
#include "maths/Matrix.h"

struct CalibrationData;

// Label image of the block-subdivision search: codes 1 left of, 2 right of, 3 above, 4 below and
// 5 inside the camera's raw region of interest; 0 unlabelled.
struct LabelImage {
    int32_t x0 = 0, y0 = 0;  // rectified coordinates of cell (0, 0)
    int32_t width = 0, height = 0;
    std::vector<int32_t> cells;  // row-major, row length width
};

// Labels columns c1 .. c2 - 1 and rows r1 .. r2 - 1 (cell indices) with block size S; needs
// c2 > c1 + 1 and r2 > r1 + 1 (std::logic_error otherwise).
void labelRegion(LabelImage& labels, int c1, int r1, int c2, int r2, const CalibrationData& camera,
                 const Matrix& invRot, const Matrix& kinv, const RectificationMode& modeDesc,
                 bool rightCamera, int S);

// Label subdivision over a rawSourceImage-sized area extended by half its size on every side. True when
// all four sides were found; the sides are returned either way. A mode whose raw size is below
// 2 x 2 is refused (false, sides untouched).
bool InteriorRect(const CalibrationData& leftCalibration, const CalibrationData& rightCalibration,
                  const Matrix& invRotLeftMatrix, const Matrix& kinvLeft, const Matrix& invRotRightMatrix,
                  const Matrix& kinvRight, const RectificationMode& modeDesc, double& left, double& right,
                  double& top, double& bottom, FILE* log);

// Samples every pixel, also rejects places where the mapping folds back, and grows a rectangle from
// a seed. False when the seed is not inside, a side reached the searched area's edge or the mode's
// raw size is below 1 x 1. No pixel inside both cameras raises HXError (HX_INVALID_CALIBRATION)
// through the calibration fatal report.
bool InteriorRect_mine(const CalibrationData& leftCalibration, const CalibrationData& rightCalibration,
                       const Matrix& invRotLeftMatrix, const Matrix& kinvLeft,
                       const Matrix& invRotRightMatrix, const Matrix& kinvRight,
                       const RectificationMode& modeDesc, double& left, double& right, double& top,
                       double& bottom, FILE* log);

// Angle in degrees between the rays through raw columns (or rows) a and b of a camera with focal
// length f and principal point p.
double rawImagerFOVDeg(double a, double b, double f, double p);
