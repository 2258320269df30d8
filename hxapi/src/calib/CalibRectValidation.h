#pragma once
// Plausibility checks of a decoded calibration and rectification record. Pure functions of the
// record: they never change it and never fail with an error, they answer true or false.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"

// Largest image side a record may describe. It bounds the border walk of the coverage check,
// which would otherwise visit billions of points for a corrupt but plausible-looking size.
inline constexpr uint32_t kMaxCalibImageSide = 16384;

bool isIntrinsicsPlausible(const HXCalibIntrinsicsNonRectified& c);
bool isRectifiedModePlausible(const HXCalibIntrinsicsRectified& m);

// Smallest distance of the mode's border, mapped into the raw image, from the raw image's
// border (negative when it sticks out). Minus infinity when a border point maps to no number.
float coverageMargin(const HXCalibIntrinsicsRectified& mode, const HXCalibIntrinsicsNonRectified& raw,
                     const float R[9]);

// The whole-record check.
bool validateCalibRectParameters(const CalibRectParameters& c);

// The Third-camera part alone; the right cameras themselves are left out.
bool validateThirdCalibration(const CalibRectParameters& c, int minThirdCameras, int minThirdModes);

// The platform-camera part: counts within the record's capacity and the values in use numbers.
bool acceptCalibRectParametersExtra(const CalibRectParameters& c);
