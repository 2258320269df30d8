/*
 * Holds a camera's calibration record and current modes, and answers queries about intrinsics and
 * the transforms between its imagers. assignCalibration() supplies the record and the two validity
 * flags, one for the camera's own imagers and one for the platform camera. Nearly every getter
 * first checks its flag through requireCalibration(), and those that depend on a mode then check
 * that its shape is of the right kind. Matrices are stored row by row in single precision and
 * handed out as doubles.
 */
#include "state/HXCameraState.h"

#include <cstring>

#include "core/HXError.h"

namespace {

// Throws the "requires valid calibration data" refusal of `operation` unless `valid`.
void requireCalibration(bool valid, const char* operation) {
    if (!valid) {
        throw HXError(HX_INVALID_CALIBRATION, "%s(...) requires valid calibration data", operation);
    }
}

// Float to double is exact, so the caller receives the stored values unchanged.
void widen(const float* from, double* to, int count) {
    for (int i = 0; i < count; ++i) {
        to[i] = from[i];
    }
}

// Element (i, j) of a·bᵀ (transposeB) or a·b, each element summed in double and rounded to single.
void multiplyRounded(const float a[9], const float b[9], bool transposeB, double out[9]) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                // Reading b by rows instead of columns is what transposes it, without a second
                // copy.
                sum += static_cast<double>(a[3 * i + k]) *
                       static_cast<double>(transposeB ? b[3 * j + k] : b[3 * k + j]);
            }
            out[3 * i + j] = static_cast<float>(sum);
        }
    }
}

// rotation = P widened, translation = P·t summed in double and kept in double.
void rotateTranslation(const float p[9], const float t[3], double rotation[9], double translation[3]) {
    double rotated[3];
    for (int i = 0; i < 3; ++i) {
        double sum = 0.0;
        for (int k = 0; k < 3; ++k) {
            sum += static_cast<double>(p[3 * i + k]) * static_cast<double>(t[k]);
        }
        rotated[i] = sum;
    }
    widen(p, rotation, 9);
    for (int i = 0; i < 3; ++i) {
        translation[i] = rotated[i];
    }
}

}  // namespace

// Both calibration flags start off, so getters that check them throw until assignCalibration() has
// been given a valid record.
HXCameraState::HXCameraState()
    : calibrationValid(false),
      platformCalibrationValid(false),
      calibration{},
      zEnabled(false),
      leftEnabled(false),
      rightEnabled(false),
      thirdEnabled(false),
      disparityShift(0),
      disparityMultiplier(32.0),
      cameraInfo{},
      cameraInfoValid(true),
      zUnits(1000),
      minZ(0),
      maxZ(65535),
      disparityOutputEnabled(false),
      emitterEnabled(true),
      captureStartTime(0.0),
      lrCropEnabled(true) {}

// Replaces the whole record and puts all three modes back to default objects, so a mode chosen
// before this call has to be set again. The record is stored even when the flags say it is not
// valid.
void HXCameraState::assignCalibration(bool valid, bool platformValid, const CalibRectParameters& record) {
    calibrationValid = valid;
    platformCalibrationValid = platformValid;
    std::memcpy(&calibration, &record, sizeof calibration);
    lrzMode = HXLRZResolutionMode();
    thirdMode = HXThirdResolutionMode();
    platformMode = HXImageShape();
}

// Two separate refusals: HX_INVALID_CALIBRATION without a calibration, HX_INVALID_CALL when the
// mode's depth output is not rectified. The numbers come from the mode's shape, not straight from
// the record, so they follow the current mode.
void HXCameraState::getCalibIntrinsicsZ(HXCalibIntrinsicsRectified& intrinsics) const {
    requireCalibration(calibrationValid, "getCalibIntrinsicsZ");
    if (!lrzMode.zOutput.isRectified()) {
        throw HXError(HX_INVALID_CALL,
                      "getCalibIntrinsicsZ(...) cannot be called for a non-rectified LRZ mode");
    }
    intrinsics = lrzMode.zOutput.getIntrinsicsRect();
}

void HXCameraState::getCalibIntrinsicsRectLeftRight(HXCalibIntrinsicsRectified& intrinsics) const {
    requireCalibration(calibrationValid, "getCalibIntrinsicsRectLeftRight");
    // Uses the left/right shape picked by lrShape(), which need not be the depth output's.
    const HXImageShape& shape = lrShape();
    if (!shape.isRectified()) {
        throw HXError(HX_INVALID_CALL,
                      "getCalibIntrinsicsRectLeftRight(...) cannot be called for a non-rectified LRZ mode");
    }
    intrinsics = shape.getIntrinsicsRect();
}

// Rectified left and right differ only by this signed shift along x, so a single number describes
// the transform.
void HXCameraState::getCalibExtrinsicsRectLeftToRectRight(double& baseline) const {
    requireCalibration(calibrationValid, "getCalibExtrinsicsRectLeftToRectRight");
    baseline = calibration.B[0];
}

// The non-rectified intrinsics come straight from the record, so no mode is checked and they do
// not change with the resolution.
void HXCameraState::getCalibIntrinsicsNonRectLeft(HXCalibIntrinsicsNonRectified& intrinsics) const {
    requireCalibration(calibrationValid, "getCalibIntrinsicsNonRectLeft");
    intrinsics = calibration.intrinsicsLeft;
}

void HXCameraState::getCalibIntrinsicsNonRectRight(HXCalibIntrinsicsNonRectified& intrinsics) const {
    requireCalibration(calibrationValid, "getCalibIntrinsicsNonRectRight");
    intrinsics = calibration.intrinsicsRight[0];
}

void HXCameraState::getCalibExtrinsicsNonRectLeftToNonRectRight(double rotation[9],
                                                                double translation[3]) const {
    requireCalibration(calibrationValid, "getCalibExtrinsicsNonRectLeftToNonRectRight");
    // Goes from the left imager back to the rectified frame with Rleftᵀ, then on to the right
    // imager with Rright.
    const float* r = calibration.Rright[0];
    const float b = calibration.B[0];
    multiplyRounded(r, calibration.Rleft[0], true, rotation);
    for (int i = 0; i < 3; ++i) {
        // This is Rright·(b, 0, 0), so only the first column of Rright counts: b = 50 and a column
        // of (1, 0, 0) give (50, 0, 0).
        translation[i] = b * r[3 * i];  // product in single precision
    }
}

float HXCameraState::getZToDisparityConstant() const {
    // Checked here first so that the error names this call; a non-rectified mode is refused by
    // getCalibIntrinsicsZ() under its own name.
    requireCalibration(calibrationValid, "getZToDisparityConstant");
    HXCalibIntrinsicsRectified z;
    getCalibIntrinsicsZ(z);
    // The result is positive when the stored baseline is negative: B = -50 and rfx = 600 give
    // 30000, and dividing that by a depth of 1000 gives a disparity of 30.
    return -(calibration.B[0] * z.rfx);
}

void HXCameraState::getCalibZToWorldTransform(double rotation[9], double translation[3]) const {
    requireCalibration(calibrationValid, "getCalibZToWorldTransform");
    // The stored world transform starts at the non-rectified left imager, so Rleft is applied
    // first to get there from the depth frame. Rleft is a pure turn about the same origin, which
    // leaves Tworld as it is.
    multiplyRounded(calibration.Rworld, calibration.Rleft[0], false, rotation);
    widen(calibration.Tworld, translation, 3);
}

// Copies the record without looking at the validity flags, so the caller has to know whether it
// holds a calibration.
void HXCameraState::getCalibRectParameters(CalibRectParameters& record) const {
    std::memcpy(&record, &calibration, sizeof record);
}

// Inverse of getCalibZToWorldTransform(): that getter forms W·L = G·Lᵀ·L, which is G again because
// L is a rotation, up to single precision rounding. The caller's matrix must be a rotation in row
// order; it is not checked.
void HXCameraState::setCalibZToWorldTransform(const double rotation[9], const double translation[3]) {
    requireCalibration(calibrationValid, "setCalibZToWorldTransform");
    // Stored relative to the non-rectified left imager: W = G·Lᵀ.
    const float* l = calibration.Rleft[0];
    float world[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += rotation[3 * i + k] * static_cast<double>(l[3 * j + k]);
            }
            world[3 * i + j] = static_cast<float>(sum);
        }
    }
    float shift[3];
    for (int i = 0; i < 3; ++i) {
        shift[i] = static_cast<float>(translation[i]);
    }
    // Only the world pose changes; the modes and the rest of the record stay as they were.
    std::memcpy(calibration.Rworld, world, sizeof world);
    std::memcpy(calibration.Tworld, shift, sizeof shift);
}

// Depends on the third camera's mode alone; the left, right and depth mode plays no part.
void HXCameraState::getCalibIntrinsicsRectThird(HXCalibIntrinsicsRectified& intrinsics) const {
    requireCalibration(calibrationValid, "getCalibIntrinsicsRectThird");
    if (!thirdMode.thirdOutput.isRectified()) {
        throw HXError(HX_INVALID_CALL,
                      "getCalibIntrinsicsRectThird(...) cannot be called for a non-rectified third mode");
    }
    intrinsics = thirdMode.thirdOutput.getIntrinsicsRect();
}

// Only a translation is returned, because the rectified third frame is parallel to the depth
// frame. No mode is checked, so this also works while a non-rectified third mode is set.
void HXCameraState::getCalibExtrinsicsZToRectThird(double translation[3]) const {
    requireCalibration(calibrationValid, "getCalibExtrinsicsZToRectThird");
    widen(calibration.T[0], translation, 3);
}

// The counterpart of getCalibIntrinsicsRectThird(): for a given third mode exactly one of the two
// answers and the other throws.
void HXCameraState::getCalibIntrinsicsNonRectThird(HXCalibIntrinsicsNonRectified& intrinsics) const {
    requireCalibration(calibrationValid, "getCalibIntrinsicsNonRectThird");
    if (thirdMode.thirdOutput.isRectified()) {
        throw HXError(HX_INVALID_CALL,
                      "getCalibIntrinsicsNonRectThird(...) cannot be called for a rectified third mode");
    }
    intrinsics = thirdMode.thirdOutput.getIntrinsicsNonRect();
}

// Combines the shift to the rectified third camera with the turn into its non-rectified frame, so
// the translation returned here is the turned one and differs from that of
// getCalibExtrinsicsZToRectThird().
void HXCameraState::getCalibExtrinsicsZToNonRectThird(double rotation[9], double translation[3]) const {
    requireCalibration(calibrationValid, "getCalibExtrinsicsZToNonRectThird");
    rotateTranslation(calibration.Rthird[0], calibration.T[0], rotation, translation);
}

void HXCameraState::getCalibExtrinsicsRectThirdToNonRectThird(double rotation[9]) const {
    requireCalibration(calibrationValid, "getCalibExtrinsicsRectThirdToNonRectThird");
    widen(calibration.Rthird[0], rotation, 9);
}

// The platform camera getters test platformCalibrationValid, so they can refuse while the other
// getters work, and the other way round.
void HXCameraState::getCalibIntrinsicsRectPlatformCamera(HXCalibIntrinsicsRectified& intrinsics) const {
    requireCalibration(platformCalibrationValid, "getCalibIntrinsicsRectPlatformCamera");
    if (!platformMode.isRectified()) {
        throw HXError(HX_INVALID_CALL,
                      "getCalibIntrinsicsRectPlatformCamera(...) cannot be called for a non-rectified "
                      "platform camera mode");
    }
    intrinsics = platformMode.getIntrinsicsRect();
}

void HXCameraState::getCalibExtrinsicsZToRectPlatformCamera(double translation[3]) const {
    requireCalibration(platformCalibrationValid, "getCalibExtrinsicsZToRectPlatformCamera");
    widen(calibration.Tplatform[0], translation, 3);
}

// Takes the opposite shape check to the rectified getter, so only one of the two accepts the
// current platform mode.
void HXCameraState::getCalibIntrinsicsNonRectPlatformCamera(HXCalibIntrinsicsNonRectified& intrinsics) const {
    requireCalibration(platformCalibrationValid, "getCalibIntrinsicsNonRectPlatformCamera");
    if (platformMode.isRectified()) {
        throw HXError(HX_INVALID_CALL,
                      "getCalibIntrinsicsNonRectPlatformCamera(...) cannot be called for a rectified "
                      "platform camera mode");
    }
    intrinsics = platformMode.getIntrinsicsNonRect();
}

// Built like the third camera's transform, from the platform camera's own rotation and
// translation.
void HXCameraState::getCalibExtrinsicsZToNonRectPlatformCamera(double rotation[9],
                                                               double translation[3]) const {
    requireCalibration(platformCalibrationValid, "getCalibExtrinsicsZToNonRectPlatformCamera");
    rotateTranslation(calibration.Rplatform[0], calibration.Tplatform[0], rotation, translation);
}

// Rotation only: rectifying turns the platform camera about its own centre and does not move it.
void HXCameraState::getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(double rotation[9]) const {
    requireCalibration(platformCalibrationValid,
                       "getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera");
    widen(calibration.Rplatform[0], rotation, 9);
}
