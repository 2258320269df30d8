#pragma once
// Rectifying rotations of a stereo pair (rectified = Rrect * raw): both rectified cameras share one
// orientation whose x axis runs along the baseline (or y, for a vertical pair) and whose optical axis
// bisects the vertical field of view common to both cameras. Xright = R * Xleft + T.

#include <cstdint>

#include "maths/Matrix.h"

struct CalibrationData;
struct StereoCalibration;

// Raw intrinsics of one camera; default: every double NaN, 640 x 480.
struct RawIntrinsics {
    RawIntrinsics();
    double kc[5];
    double fc[2];
    double cc[2];
    int32_t width;
    int32_t height;
};

// RrectLeft and RrectRight must be 3 x 3. A baseline of length <= sqrt(DBL_EPSILON) gives
// RrectLeft = I and RrectRight = R^T.
void computeStereoRectification(const RawIntrinsics& left, const RawIntrinsics& right, const Matrix& R,
                                const double T[3], Matrix& RrectLeft, Matrix& RrectRight);
// Turns both rotations so that the rectified baseline lies on the x (or y) axis.
void alignBaselineWithAxis(const double T[3], Matrix& RrectLeft, Matrix& RrectRight);
// Runs computeStereoRectification for two calibrated cameras into RL and RR.
void computeRectificationRotations(const CalibrationData& left, const CalibrationData& right, const Matrix& R,
                                   const double T[3], Matrix& RL, Matrix& RR);
// Fills the rectification fields of the stereo record; without recompute it starts from the record's
// stored rotation vectors.
void updateStereoRectification(const CalibrationData& left, const CalibrationData& right, const Matrix& R,
                               const double T[3], StereoCalibration& stereo, bool recompute);
