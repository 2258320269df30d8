#pragma once
// Single-camera calibration from detected target corners: the entry points of the solver. They work
// in place on the data set and may change the options (the long-lens rule, the wide-angle pass).

#include "solver/CalibrationData.h"

// One pass, then, when the calibrated horizontal field of view exceeds 90 degrees while k3 is not
// estimated, a second pass on a copy with k3; the lower rms wins (the first on a tie). The result
// of the kept pass.
bool calibrateSingle(CalibrationData& data, CalibrationOptions& options);

// One pass in normalised units: first intrinsics and poses, the all-parameter optimiser, back to
// pixel units. On success K and Kinv are rebuilt from the final fc, cc and alpha (H keeps the
// first estimate). A failed pass returns false with the data set back in pixel and target units.
bool calibSingle(CalibrationData& data, CalibrationOptions& options);

// The older pass without normalisation over the first-form optimiser. With an estimation flag set,
// that optimiser's result (1); otherwise the number of corners of the reprojection error.
int calibSingleUnnormalized(CalibrationData& data, CalibrationOptions& options);
