#pragma once
// Conversion of older calibration record layouts into the current one (version 2), the fast path
// that carries Third modes over by formula. The full conversion, which recomputes the Third modes
// with the mode builders, is in modes/CalibrationConversion.h.

#include "calib/CalibRectParametersV0.h"
#include "hxapi/CalibRectParameters.h"

// Version 0 -> 1 -> 2. True when both steps succeeded and no count had to be cut down to the
// current limits (the record is filled all the same). False, out untouched, when in is not
// version 0.
bool HXConvertFromV0Fast(const CalibRectParametersV0& in, CalibRectParameters& out);

// Version 1 -> 2: moves the Third 1080p calibration into the current frame, derives the VGA
// entry and carries the Third modes along by formula. in and out may be the same record. False
// when in is not version 1; out is then untouched.
bool HXConvertFromV1Fast(const CalibRectParameters& in, CalibRectParameters& out);

// The steps both paths share.
// Version 0 -> 1 (widened, doubles narrowed to floats) into out; true when no count was cut down.
// Does not check in's version.
bool HXWidenFromV0(const CalibRectParametersV0& in, CalibRectParameters& out);
// Marks the version-1 record r as version 2 and moves its Third intrinsics into the current frame.
// False when Third entry 0 is not 1080p: the message is printed and the Third part stays as it was.
bool HXMoveThirdIntrinsicsFromV1(CalibRectParameters& r);
