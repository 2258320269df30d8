#pragma once
// Rectified focal lengths and principal point of one stream mode: the largest rectangle of the
// rectified plane inside both raw images, optionally centred, of a fixed aspect ratio and limited
// in field of view, scaled to fill the mode's rectified image. One thread at a time.

#include <cstdio>

#include "geometry/RectificationMode.h"
#include "maths/RectArray.h"

struct CalibrationData;
struct CalibrationOptions;
struct StereoCalibration;

// Builds the solver records for the mode from fullPars, computes the rectified intrinsics, applies
// the crop and fills rectArray; returns 1/fx, 1/fy and |B| fx of the left rectified camera.
// Refused (false, outputs untouched, a message on standard error) when an entry of fullPars that
// it reads is not finite or a size of the mode is outside 1 .. kMaxModeSize.
constexpr int kMaxModeSize = 16384;
bool computeModeRectification(const double fullPars[kFullParsSize], const RectificationMode& mode,
                              FOVProperties fovProp, double rectArray[kRectArraySize], double& invFx,
                              double& invFy, double& baselineFx);

void computeRectFLAndPPMode(CalibrationData& left, CalibrationData& right, const CalibrationOptions& options,
                            StereoCalibration& stereo, const RectificationMode& mode, FOVProperties fovProp,
                            const double rectFL[2], const double rectPP[2]);

// Scales the rectified intrinsics of both sides from the interior rectangle. A field-of-view limit
// that is not positive is a programming error (std::logic_error).
void adjustFLandPP(StereoCalibration& stereo, const RectificationMode& mode, double xmin, double xmax,
                   double ymin, double ymax, FILE* log, int forceRectAspectRatioFloats,
                   int forcePrincPointFloats, double maxHFOVDeg, double maxVFOVDeg);

// The same without the field-of-view limit, on loose intrinsics.
void adjustFLandPPSimple(double& fx, double& fy, double& cx, double& cy, const RectificationMode& mode,
                         double xmin, double xmax, double ymin, double ymax, FILE* log, bool zoom,
                         int forceRectAspectRatioFloats);

void getModeDescription();

// Nearest integer of a margin, halves away from zero; false for NaN or values beyond +-1e9.
bool roundMargin(double margin, long& rounded);
