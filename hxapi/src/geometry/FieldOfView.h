#pragma once
// How much of a raw camera image a rectified image may show: the horizontal field of view a raw
// calibration covers, the field of view of a rectangle of the rectified plane, three ways to shrink
// a rectangle to a largest field of view, the choice between the two interior-rectangle searches,
// and how far a rectified image sticks out of a raw image. Rectangles are xmin, xmax, ymin, ymax in
// rectified pixels (first and last pixel centres), changed in place. Angles are in radians unless
// a name says degrees. The rectified camera matrix is the stereo record's left KrectLeft.
// One thread at a time.

#include <cstdint>
#include <cstdio>

#include "geometry/RectificationMode.h"
#include "maths/Matrix.h"

struct CalibrationData;
struct StereoCalibration;

// Horizontal field of view along the principal row; *flag (when given) is set when a walk stopped
// because the raw column stopped growing (a lens folding back). No start inside the raw image
// raises HXError (HX_INVALID_CALIBRATION) through the calibration fatal report.
double approximateCalibrationDataFOV(const CalibrationData& calibration, bool* flag);
// Field of view of [lo, hi] along x (horizontal) or y of the left K, with half-pixel margins and
// extents clamped at 0.
double rectifiedFOVOfRange(const StereoCalibration& stereo, bool horizontal, double lo, double hi);
// Angle between the rays (-a, f) and (b, f).
double fovFromExtents(double a, double b, double f);

// Scales the rectangle about the principal point until both fields of view are at most maxH and
// maxV; with independent false both axes take the smaller scale. True when it changed.
bool restrictRectFOV(const StereoCalibration& stereo, double& xmin, double& xmax, double& ymin, double& ymax,
                     double maxH, double maxV, bool independent);
// Limits the horizontal field of view by shortening the longer side. An unsolvable limit raises
// HXError (HX_INVALID_CALIBRATION) through the calibration fatal report. Always true otherwise.
bool restrictFOV2(const StereoCalibration& stereo, double& xmin, double& xmax, double& ymin, double& ymax,
                  double maxHAng, bool verbose, FILE* log);
// Limits each of the four half-angles (no half-pixel margins) to maxHalf; true when a side moved.
bool RestrictHalfFOV(const StereoCalibration& stereo, double& xmin, double& xmax, double& ymin, double& ymax,
                     double maxHalf, bool verbose);

// Moves the ends of [a, b] inward by 6/n of its length; growByMargin undoes it (n other than 12).
void shrinkByMargin(int n, double& a, double& b);
void growByMargin(int n, double& a, double& b);

// Interior rectangle of both raw images (the slow secure search for wide-angle lenses), limited to
// maxFOVDeg horizontally; width or height <= 0 stand for the mode's rectified size. The result of
// the rectangle search.
bool findMaximalInteriorRect(const StereoCalibration& stereo, const RectificationMode& mode, double& xmin,
                             double& xmax, double& ymin, double& ymax, double maxFOVDeg, FILE* log, int width,
                             int height, const CalibrationData& left, const CalibrationData& right);

// Where the extremes of the mapped border lie: left (minU), right (maxU), top (minV), bottom (maxV).
struct BorderExtremes {
    double at[4][2];
};

// Bounding box in raw pixels of the mapped border of a w x h rectified image of one side.
void rectifiedBorderInRaw(const StereoCalibration& stereo, const CalibrationData& calibration, int w, int h,
                          bool right, double& minU, double& minV, double& maxU, double& maxV,
                          BorderExtremes* extremes);
// Smallest distance of the mapped border from the raw border, negative where it sticks out; text
// (at least kBoundsTextSize characters) receives the report when given. A border that does not map
// to finite raw coordinates, or maps beyond +-1e9 pixels, gives NaN and says so in the text.
constexpr int kBoundsTextSize = 4096;
double reportRectifiedImageBounds(const StereoCalibration& stereo, const CalibrationData& calibration, int w,
                                  int h, bool right, char* text);

// Innermost rectified coordinate of the pre-images of one edge of the raw region of interest.
// whichEdge 0 right, 1 top, 2 left, 3 bottom; whichSide 0 left, 1 right.
bool edgePreImageBound(const CalibrationData& left, const CalibrationData& right,
                       const StereoCalibration& stereo, const RectificationMode& mode, int whichEdge,
                       int whichSide, double* bound);
// Interior rectangle from the eight edge bounds.
void interiorRectFromEdges(const CalibrationData& left, const CalibrationData& right,
                           const StereoCalibration& stereo, const RectificationMode& mode, double& xmin,
                           double& xmax, double& ymin, double& ymax, FILE* log);

// Bounds of the inside region (code 5) of a label grid of 2W x 2H cells (x from -W/2, y from -H/2,
// row stride 2W); a bound without a transition becomes NaN.
void scanLabelGridBounds(double& xmin, double& xmax, double& ymin, double& ymax, const int32_t* labels, int W,
                         int H);

struct PointF {
    float x, y;
};

float squaredNorm(const PointF& p);
float norm(const PointF& p);
float squaredDistance(const PointF& a, const PointF& b);
float distance(const PointF& a, const PointF& b);
float chebyshevDistance(const PointF& a, const PointF& b);
// Marks the 3 x 3 block around (int)(x + 0.5), (int)(y + 0.5) in an 8-bit image (row stride width), clipped
// to the image: 255 at the centre and the corners, 0 elsewhere. A non-finite point marks nothing.
void markPoint(uint8_t* image, int width, int height, const PointF& p);
