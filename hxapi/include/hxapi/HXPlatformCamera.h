/*
 * Declares the abstract access to a platform camera's stream modes, focus, image size and
 * calibration. The `rectified` flag selects which set of modes is counted, listed or chosen, so
 * keep it the same through those three calls.
 */
#pragma once
// A platform camera that the camera module reports. Reached through
// HXAPI::getPlatformCameraInterface, and only while the module carries one.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"

class HXPlatformCamera {
  public:
    HXPlatformCamera(const HXPlatformCamera&) = delete;
    HXPlatformCamera& operator=(const HXPlatformCamera&) = delete;

    virtual int getPlatformCameraResolutionModeCount(bool rectified) = 0;
    virtual bool getPlatformCameraResolutionMode(bool rectified, int index, int& width, int& height) = 0;
    virtual bool setPlatformCameraResolutionMode(bool rectified, int width, int height) = 0;
    virtual bool getPlatformCameraFocus(int32_t& focus) = 0;
    virtual int getPlatformCameraWidth() = 0;
    virtual int getPlatformCameraHeight() = 0;
    virtual bool getCalibIntrinsicsRectPlatformCamera(HXCalibIntrinsicsRectified& intrinsics) = 0;
    virtual bool getCalibExtrinsicsZToRectPlatformCamera(double translation[3]) = 0;
    virtual bool getCalibIntrinsicsNonRectPlatformCamera(HXCalibIntrinsicsNonRectified& intrinsics) = 0;
    // The array sizes in the signature are not enforced, as the parameters are plain pointers; the
    // caller must supply room for nine and three doubles.
    virtual bool getCalibExtrinsicsZToNonRectPlatformCamera(double rotation[9], double translation[3]) = 0;
    // Rotation only: there is no translation output between the two views.
    virtual bool getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(double rotation[9]) = 0;

  protected:
    HXPlatformCamera() = default;
    virtual ~HXPlatformCamera() = default;
};
