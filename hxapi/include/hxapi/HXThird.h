#pragma once
// The Third (colour) camera of a camera object. Reached through HXAPI::getThirdInterface; never
// made or deleted by a caller. Callers bind to the order of the operations: append nothing
// in between.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXEnums.h"

class HXThird {
  public:
    HXThird(const HXThird&) = delete;
    HXThird& operator=(const HXThird&) = delete;

    virtual int getThirdResolutionModeCount(bool rectified) = 0;
    virtual bool getThirdResolutionMode(bool rectified, int index, int& width, int& height, int& framerate,
                                        HXPixelFormat& pixelFormat) = 0;
    virtual bool setThirdResolutionMode(bool rectified, int width, int height, int framerate,
                                        HXPixelFormat pixelFormat) = 0;
    virtual int getThirdFramerate() = 0;
    // First time stamp when `secondTime` is false, the second (host counter) when true.
    virtual double getThirdFrameTime(bool secondTime) = 0;
    virtual int getThirdFrameNumber() = 0;
    virtual HXPixelFormat getThirdPixelFormat() = 0;
    virtual bool isThirdPixelFormatSupported(HXPixelFormat pixelFormat) = 0;
    virtual bool isThirdRectified() = 0;
    virtual bool enableThird(bool on) = 0;
    virtual bool isThirdEnabled() = 0;
    virtual void* getThirdImage() = 0;
    virtual int getThirdWidth() = 0;
    virtual int getThirdHeight() = 0;
    virtual bool getCalibIntrinsicsRectThird(HXCalibIntrinsicsRectified& intrinsics) = 0;
    virtual bool getCalibExtrinsicsZToRectThird(double translation[3]) = 0;
    virtual bool getCalibIntrinsicsNonRectThird(HXCalibIntrinsicsNonRectified& intrinsics) = 0;
    virtual bool getCalibExtrinsicsZToNonRectThird(double rotation[9], double translation[3]) = 0;
    virtual bool getCalibExtrinsicsRectThirdToNonRectThird(double rotation[9]) = 0;

  protected:
    HXThird() = default;
    virtual ~HXThird() = default;
};
