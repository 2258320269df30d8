#pragma once
// Conversion of older calibration record layouts into the current one (version 2) with the choice
// of how the Third modes come along: `fast` carries them over by formula (calib's fast path), false
// recomputes them from the converted intrinsics with computeModesThird.

#include "calib/CalibRectParametersV0.h"
#include "hxapi/CalibRectParameters.h"

// Version 0 -> 1 -> 2. True when both steps succeeded and no count had to be cut down to the
// current limits (the record is filled all the same). False, out untouched, when in is not
// version 0.
bool HXConvertFromV0(const CalibRectParametersV0& in, CalibRectParameters& out, bool fast);

// Version 1 -> 2. in and out may be the same record. False when in is not version 1; out is then
// untouched.
bool HXConvertFromV1(const CalibRectParameters& in, CalibRectParameters& out, bool fast);
