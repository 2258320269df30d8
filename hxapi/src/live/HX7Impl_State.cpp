// Calibration access: the camera state checks and computes; these run its methods under the
// object's error trap.

#include "live/HX7Impl.h"

// Reads the flag straight from the camera state, outside the error trap: false means only that the
// flag is unset, and lastError stays as it was.
bool HX7Impl::isCalibrationValid() { return state.calibrationValid; }

// The lambda captures by reference, so the camera state fills the caller's object directly. A
// refusal it throws is caught by the trap, which records it in lastError and makes the call return
// false; the getters below work the same way unless noted.
bool HX7Impl::getCalibIntrinsicsZ(HXCalibIntrinsicsRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsZ(intrinsics); });
}

bool HX7Impl::getCalibIntrinsicsRectLeftRight(HXCalibIntrinsicsRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsRectLeftRight(intrinsics); });
}

// The rectified pair is related by one number, so there is no rotation output as in the
// non-rectified counterpart below.
bool HX7Impl::getCalibExtrinsicsRectLeftToRectRight(double& baseline) {
    return HXTry(lastError, [&] { state.getCalibExtrinsicsRectLeftToRectRight(baseline); });
}

bool HX7Impl::getCalibIntrinsicsNonRectLeft(HXCalibIntrinsicsNonRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsNonRectLeft(intrinsics); });
}

bool HX7Impl::getCalibIntrinsicsNonRectRight(HXCalibIntrinsicsNonRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsNonRectRight(intrinsics); });
}

// The array bounds are not enforced by the language: both parameters are plain pointers, so the
// caller must provide room for nine and three doubles.
bool HX7Impl::getCalibExtrinsicsNonRectLeftToNonRectRight(double rotation[9], double translation[3]) {
    return HXTry(lastError,
                 [&] { state.getCalibExtrinsicsNonRectLeftToNonRectRight(rotation, translation); });
}

// Untrapped: a refusal reaches the caller as HXError (exported, hxapi/HXError.h) and the last
// error stays as it was.
float HX7Impl::getZToDisparityConstant() { return state.getZToDisparityConstant(); }

bool HX7Impl::getCalibZToWorldTransform(double rotation[9], double translation[3]) {
    return HXTry(lastError, [&] { state.getCalibZToWorldTransform(rotation, translation); });
}

// Hands out the whole parameter record in one call, where the other getters give one camera or one
// relation between cameras.
bool HX7Impl::getCalibRectParameters(CalibRectParameters& parameters) {
    return HXTry(lastError, [&] { state.getCalibRectParameters(parameters); });
}

// The one operation here that passes values into the camera state instead of reading them. It goes
// through the same trap, so a refused transform gives false and an entry in lastError.
bool HX7Impl::setCalibZToWorldTransform(const double rotation[9], const double translation[3]) {
    return HXTry(lastError, [&] { state.setCalibZToWorldTransform(rotation, translation); });
}

bool HX7Impl::getCalibIntrinsicsRectThird(HXCalibIntrinsicsRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsRectThird(intrinsics); });
}

// Gives a translation alone; the non-rectified form, getCalibExtrinsicsZToNonRectThird, also has a
// rotation output.
bool HX7Impl::getCalibExtrinsicsZToRectThird(double translation[3]) {
    return HXTry(lastError, [&] { state.getCalibExtrinsicsZToRectThird(translation); });
}

bool HX7Impl::getCalibIntrinsicsNonRectThird(HXCalibIntrinsicsNonRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsNonRectThird(intrinsics); });
}

bool HX7Impl::getCalibExtrinsicsZToNonRectThird(double rotation[9], double translation[3]) {
    return HXTry(lastError, [&] { state.getCalibExtrinsicsZToNonRectThird(rotation, translation); });
}

// Both frames belong to the Third camera, and the relation is given as a rotation without a
// translation.
bool HX7Impl::getCalibExtrinsicsRectThirdToNonRectThird(double rotation[9]) {
    return HXTry(lastError, [&] { state.getCalibExtrinsicsRectThirdToNonRectThird(rotation); });
}

bool HX7Impl::getCalibIntrinsicsRectPlatformCamera(HXCalibIntrinsicsRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsRectPlatformCamera(intrinsics); });
}

// As for the Third camera, the rectified relation is a translation alone, while the non-rectified
// one below adds a rotation.
bool HX7Impl::getCalibExtrinsicsZToRectPlatformCamera(double translation[3]) {
    return HXTry(lastError, [&] { state.getCalibExtrinsicsZToRectPlatformCamera(translation); });
}

bool HX7Impl::getCalibIntrinsicsNonRectPlatformCamera(HXCalibIntrinsicsNonRectified& intrinsics) {
    return HXTry(lastError, [&] { state.getCalibIntrinsicsNonRectPlatformCamera(intrinsics); });
}

bool HX7Impl::getCalibExtrinsicsZToNonRectPlatformCamera(double rotation[9], double translation[3]) {
    return HXTry(lastError, [&] { state.getCalibExtrinsicsZToNonRectPlatformCamera(rotation, translation); });
}

// The platform camera's counterpart of getCalibExtrinsicsRectThirdToNonRectThird: nine doubles of
// rotation, no translation.
bool HX7Impl::getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(double rotation[9]) {
    return HXTry(lastError,
                 [&] { state.getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(rotation); });
}
