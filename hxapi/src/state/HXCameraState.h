#pragma once
// What a camera object knows of its camera's configuration without asking the device:
// calibration with its validity flags, stream enables, current modes, depth settings, the cached
// camera-head block, version texts and the capture start time. The calibration getters check and
// compute here; the interface operations forward to them under the error trap. Refusals throw
// HXError and change nothing, outputs included. Read and written in place by the object's one
// calling thread; no lock.

#include <cstdint>
#include <string>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXCameraHeadContents.h"
#include "hxapi/HXImageShape.h"
#include "state/HXResolutionMode.h"

struct HXCameraState {
    HXCameraState();

    // Takes a new record and forgets the current modes, which were derived from the old one.
    void assignCalibration(bool valid, bool platformValid, const CalibRectParameters& record);

    // The left/right output shape callers get: the cropped one while the crop is on.
    const HXImageShape& lrShape() const { return lrCropEnabled ? lrzMode.lrOutputCropped : lrzMode.lrOutput; }

    // Calibration getters; rotations are nine values row by row, translations three.
    void getCalibIntrinsicsZ(HXCalibIntrinsicsRectified& intrinsics) const;
    void getCalibIntrinsicsRectLeftRight(HXCalibIntrinsicsRectified& intrinsics) const;
    void getCalibExtrinsicsRectLeftToRectRight(double& baseline) const;
    void getCalibIntrinsicsNonRectLeft(HXCalibIntrinsicsNonRectified& intrinsics) const;
    void getCalibIntrinsicsNonRectRight(HXCalibIntrinsicsNonRectified& intrinsics) const;
    void getCalibExtrinsicsNonRectLeftToNonRectRight(double rotation[9], double translation[3]) const;
    float getZToDisparityConstant() const;
    void getCalibZToWorldTransform(double rotation[9], double translation[3]) const;
    void getCalibRectParameters(CalibRectParameters& record) const;
    void setCalibZToWorldTransform(const double rotation[9], const double translation[3]);

    void getCalibIntrinsicsRectThird(HXCalibIntrinsicsRectified& intrinsics) const;
    void getCalibExtrinsicsZToRectThird(double translation[3]) const;
    void getCalibIntrinsicsNonRectThird(HXCalibIntrinsicsNonRectified& intrinsics) const;
    void getCalibExtrinsicsZToNonRectThird(double rotation[9], double translation[3]) const;
    void getCalibExtrinsicsRectThirdToNonRectThird(double rotation[9]) const;

    void getCalibIntrinsicsRectPlatformCamera(HXCalibIntrinsicsRectified& intrinsics) const;
    void getCalibExtrinsicsZToRectPlatformCamera(double translation[3]) const;
    void getCalibIntrinsicsNonRectPlatformCamera(HXCalibIntrinsicsNonRectified& intrinsics) const;
    void getCalibExtrinsicsZToNonRectPlatformCamera(double rotation[9], double translation[3]) const;
    void getCalibExtrinsicsRectPlatformCameraToNonRectPlatformCamera(double rotation[9]) const;

    bool calibrationValid;
    bool platformCalibrationValid;
    CalibRectParameters calibration;
    bool zEnabled;
    bool leftEnabled;
    bool rightEnabled;
    bool thirdEnabled;
    int32_t disparityShift;
    double disparityMultiplier;
    HXCameraHeadContents cameraInfo;
    bool cameraInfoValid;  // false: the camera holds no readable module information
    std::string firmwareVersion;
    std::string softwareVersion;
    HXLRZResolutionMode lrzMode;
    HXThirdResolutionMode thirdMode;
    HXImageShape platformMode;
    int32_t zUnits;
    uint16_t minZ;
    uint16_t maxZ;
    bool disparityOutputEnabled;
    bool emitterEnabled;
    double captureStartTime;  // seconds since 1970-01-01 UTC
    bool lrCropEnabled;
};
