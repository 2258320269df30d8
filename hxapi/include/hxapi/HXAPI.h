#pragma once
// The main interface of a camera object and the library's entry points. Objects come from
// HXCreate and go back to HXDestroy; a caller never deletes through an interface. Texts and
// pointers an operation returns stay owned by the object. The operations of one object are
// called from one thread at a time. Callers bind to the order of the operations.
//
// Operations returning bool (unless said otherwise) report failure as false; the object's
// getLastErrorStatus and getLastErrorText then tell what failed.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXEmitter.h"
#include "hxapi/HXEnums.h"
#include "hxapi/HXError.h"
#include "hxapi/HXFile.h"
#include "hxapi/HXHardware.h"
#include "hxapi/HXPlatformCamera.h"
#include "hxapi/HXPrivate.h"
#include "hxapi/HXThird.h"
#include "hxapi/HXTypes.h"
#include "hxapi/export.h"

class HXAPI_EXPORT HXAPI {
  public:
    HXAPI(const HXAPI&) = delete;
    HXAPI& operator=(const HXAPI&) = delete;

    // -1 opens the first camera found.
    virtual bool openDevice(int serialNumber) = 0;
    virtual bool closeDevice() = 0;
    virtual bool probeConfiguration() = 0;
    virtual HXPlatform getPlatform() = 0;
    virtual const char* getFirmwareVersionString() = 0;
    // Throws when the stored firmware text is not four numbers.
    virtual void getFirmwareVersion(int& a, int& b, int& c, int& d) = 0;
    virtual const char* getSoftwareVersionString() = 0;
    virtual bool getCameraSerialNumber(uint32_t& serialNumber) = 0;
    virtual HXHardware* getHardwareInterface() = 0;
    virtual HXThird* getThirdInterface() = 0;
    virtual HXEmitter* getEmitterInterface() = 0;
    virtual HXFile* getFileInterface() = 0;
    // Null unless the camera module carries a platform camera.
    virtual HXPlatformCamera* getPlatformCameraInterface() = 0;

    // Stream modes; width and height of an LRZ mode are the depth image's.
    virtual int getLRZResolutionModeCount(bool rectified) = 0;
    virtual bool getLRZResolutionMode(bool rectified, int index, int& zWidth, int& zHeight, int& framerate,
                                      HXPixelFormat& lrPixelFormat) = 0;
    virtual bool setLRZResolutionMode(bool rectified, int zWidth, int zHeight, int framerate,
                                      HXPixelFormat lrPixelFormat) = 0;
    virtual int getLRZFramerate() = 0;
    virtual HXPixelFormat getLRPixelFormat() = 0;
    virtual bool isLRPixelFormatSupported(HXPixelFormat pixelFormat) = 0;
    virtual bool isLRRectified() = 0;

    // Stream enables, chosen before capture.
    virtual bool enableZ(bool on) = 0;
    virtual bool isZEnabled() = 0;
    virtual bool enableLeft(bool on) = 0;
    virtual bool isLeftEnabled() = 0;
    virtual bool enableRight(bool on) = 0;
    virtual bool isRightEnabled() = 0;
    virtual bool enableLRCrop(bool on) = 0;
    virtual bool isLRCropEnabled() = 0;

    // Capture and the frames of the last grab.
    virtual bool startCapture() = 0;
    virtual bool stopCapture() = 0;
    virtual bool grab() = 0;
    virtual void* getZImage() = 0;
    virtual void* getLeftImage() = 0;
    virtual void* getRightImage() = 0;
    virtual int getZWidth() = 0;
    virtual int getZHeight() = 0;
    virtual int getLRWidth() = 0;
    virtual int getLRHeight() = 0;
    virtual int getLRUsedChannelBits() = 0;
    // First time stamp (seconds since 1970, UTC) when `secondTime` is false, the host counter's
    // when true.
    virtual double getFrameTime(bool secondTime) = 0;
    virtual int getFrameNumber() = 0;

    virtual HXStatus getLastErrorStatus() = 0;
    virtual const char* getLastErrorText() = 0;
    // Level 0 switches the log off; a null file name means "HXAPI.log".
    virtual void setLoggingLevel(HXLoggingLevel level, const char* logFile) = 0;
    virtual void logCustomMessage(HXLoggingLevel level, const char* message) = 0;

    // Depth output settings.
    virtual int getDisparityShift() = 0;
    virtual bool enableDisparityOutput(bool on) = 0;
    virtual bool isDisparityOutputEnabled() = 0;
    virtual bool setDisparityMultiplier(double multiplier) = 0;
    virtual double getDisparityMultiplier() = 0;
    virtual bool setMinMaxZ(uint16_t minZ, uint16_t maxZ) = 0;
    virtual void getMinMaxZ(uint16_t& minZ, uint16_t& maxZ) = 0;
    virtual int getZUnits() = 0;
    virtual bool setZUnits(int units) = 0;

    // Calibration. Rotations are nine values row by row, translations three; a refused call
    // leaves its outputs as they were.
    virtual bool isCalibrationValid() = 0;
    virtual bool getCalibIntrinsicsZ(HXCalibIntrinsicsRectified& intrinsics) = 0;
    virtual bool getCalibIntrinsicsRectLeftRight(HXCalibIntrinsicsRectified& intrinsics) = 0;
    virtual bool getCalibExtrinsicsRectLeftToRectRight(double& baseline) = 0;
    virtual bool getCalibIntrinsicsNonRectLeft(HXCalibIntrinsicsNonRectified& intrinsics) = 0;
    virtual bool getCalibIntrinsicsNonRectRight(HXCalibIntrinsicsNonRectified& intrinsics) = 0;
    virtual bool getCalibExtrinsicsNonRectLeftToNonRectRight(double rotation[9], double translation[3]) = 0;
    // Throws HXError when refused (the last error is left alone).
    virtual float getZToDisparityConstant() = 0;
    virtual bool getCalibZToWorldTransform(double rotation[9], double translation[3]) = 0;
    virtual bool getCalibRectParameters(CalibRectParameters& parameters) = 0;

    // Recording of the grabbed frames.
    virtual void setRecordingDirectory(const char* directory) = 0;
    // Returns true when PNM was chosen; any value but HX_PNM chooses PNG.
    virtual bool setRecordingFileFormat(HXImageFileFormat format) = 0;
    virtual void startRecording(bool enable, int interval, bool overwrite) = 0;
    virtual void stopRecording() = 0;
    virtual bool isRecording() = 0;
    virtual int getRecordingInterval() = 0;
    virtual void takeSnapshot(bool overwrite) = 0;

    // Frame memory from the client's pool; taken only after probing, before capture, all five set.
    virtual void setClientBufferCallbacks(HXCreatePoolFunction createPool, HXGetBufferFunction getBuffer,
                                          HXReleaseBufferFunction releaseBuffer,
                                          HXDestroyPoolFunction destroyPool, void* context) = 0;

  protected:
    HXAPI();
    virtual ~HXAPI();
};

// A new camera object for the platform value, or null for a value other than HX_PLATFORM_LIVE and
// HX_PLATFORM_FILE. Out of memory reaches the caller as std::bad_alloc.
HXAPI_EXPORT HXAPI* HXCreate(HXPlatform platform);
// Destroys an object HXCreate made; null and any other object are left alone.
HXAPI_EXPORT void HXDestroy(HXAPI* object);
// The number of attached cameras; with `rescan` the capture sources are enumerated afresh first.
HXAPI_EXPORT int HXGetNumberOfCameras(bool rescan);
// The serial number of the camera at `index`, or 0xFFFFFFFF when no camera is listed there.
HXAPI_EXPORT uint32_t HXGetCameraSerialNumber(int index);
