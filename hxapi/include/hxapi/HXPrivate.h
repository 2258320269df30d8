/*
 * Declares the abstract maintenance operations that edit a live camera's stored identity, optics
 * and calibration data, along with registers and a few processing switches. The single-field
 * setters work on one cached camera-head block, so their edits add up until a call writes the
 * block to flash. Whole-block and recovery calls exchange complete structures instead. The
 * interface is unrelated to HXAPI by inheritance, so the dynamic cast gives null when the object
 * behind the pointer does not implement it; test for that before use.
 */
#pragma once
// Factory and maintenance operations of a live camera: camera-head fields, the module
// information block, the calibration record and their recovery copies, registers. Reached by a
// dynamic cast of the camera's HXAPI pointer. Setters of single head fields take `writeToFlash`:
// false edits only the cached block, true writes the whole cached block to the camera.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXCameraHeadContents.h"
#include "hxapi/HXEnums.h"
#include "hxapi/export.h"

class HXAPI_EXPORT HXPrivate {
  public:
    HXPrivate(const HXPrivate&) = delete;
    HXPrivate& operator=(const HXPrivate&) = delete;

    // To change several head fields with one flash write, pass false for all but the last. For
    // example, setLensType(type, false), setNominalBaseline(50, false) and setOEMID(1, true) store
    // all three edits together. It also means that a true here sends out earlier cached edits to
    // other fields.
    virtual bool setEmitterType(HXEmitterType type, bool writeToFlash) = 0;
    virtual bool getEmitterType(HXEmitterType& type) = 0;
    virtual bool setLensType(HXLensType type, bool writeToFlash) = 0;
    virtual bool getLensType(HXLensType* type) = 0;
    virtual bool setLensCoatingType(HXLensCoatingType type, bool writeToFlash) = 0;
    virtual bool getLensCoatingType(HXLensCoatingType* type) = 0;
    virtual bool setNominalBaseline(int32_t millimetres, bool writeToFlash) = 0;
    // The value goes into the caller's own variable. The packed block holds this field at offset
    // 1975, where an ordinary int32_t pointer into the block would be misaligned.
    virtual bool getNominalBaseline(int32_t* millimetres) = 0;
    virtual bool setLensTypeThird(HXLensType type, bool writeToFlash) = 0;
    virtual bool getLensTypeThird(HXLensType* type) = 0;
    virtual bool setLensCoatingTypeThird(HXLensCoatingType type, bool writeToFlash) = 0;
    virtual bool getLensCoatingTypeThird(HXLensCoatingType* type) = 0;
    // Takes a status but no message text.
    virtual void setLastErrorStatus(HXStatus status) = 0;
    virtual bool setCalibRectParameters(const CalibRectParameters* parameters, bool writeToFlash) = 0;
    // There is no `writeToFlash` choice here, unlike setCalibRectParameters.
    virtual bool setCalibZToWorldTransform(const double rotation[9], const double translation[3]) = 0;
    // Replaces a complete 2048-byte block. Start from the result of getCameraModuleInfo and change
    // only the wanted fields, so that the reserved bytes keep their contents.
    virtual bool setCameraModuleInfo(const HXCameraHeadContents* block) = 0;
    virtual bool getCameraModuleInfo(HXCameraHeadContents* block) = 0;
    virtual bool setRecoveryCalibRectParameters(const CalibRectParameters* parameters) = 0;
    virtual bool getRecoveryCalibRectParameters(CalibRectParameters* parameters) = 0;
    virtual bool setRecoveryCameraModuleInfo(const HXCameraHeadContents* block) = 0;
    virtual bool getRecoveryCameraModuleInfo(HXCameraHeadContents* block) = 0;
    // Returns nothing, so the call itself cannot tell the caller that a path is unusable.
    virtual void setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead(const char* path) = 0;
    virtual void setUseNullRemap(bool use) = 0;
    virtual bool setNominalBaselineThird(int32_t millimetres, bool writeToFlash) = 0;
    virtual bool getNominalBaselineThird(int32_t* millimetres) = 0;
    virtual bool getCameraInfoKnown() = 0;
    virtual bool setCameraHeadVersion(uint32_t version, bool writeToFlash) = 0;
    virtual bool getCameraHeadVersion(uint32_t* version) = 0;
    virtual bool getLatestCameraHeadVersion(uint32_t* version) = 0;
    virtual bool setImagerModelNumber(uint32_t number, bool writeToFlash) = 0;
    virtual bool getImagerModelNumber(uint32_t* number) = 0;
    virtual bool setModuleRevisionNumber(uint32_t number, bool writeToFlash) = 0;
    virtual bool getModuleRevisionNumber(uint32_t* number) = 0;
    // One byte for each part of the dotted number: 4, 1, 0, 2 is shown as 4.1.0.2. A part above
    // 255 does not fit, and 256 would arrive as 0.
    virtual bool setModuleModelNumber(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool writeToFlash) = 0;
    virtual bool getModuleModelNumber(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d) = 0;
    virtual bool setCameraSerialNumber(uint32_t serialNumber, bool writeToFlash) = 0;
    // Counted in seconds, not milliseconds: 86400.0 is one day after the epoch.
    virtual bool setCalibrationDate(double secondsSince1970, bool writeToFlash) = 0;
    virtual bool getCalibrationDate(double* secondsSince1970) = 0;
    // Takes no flag, and this interface has no call that switches it off again.
    virtual void enableConvertData() = 0;
    virtual bool isConvertDataEnabled() = 0;
    virtual void enableUsingCurrentTimeForFileMode(bool use) = 0;
    virtual bool isUsingCurrentTimeForFileModeEnabled() = 0;
    // Address and value are both 32 bits wide here, whereas HXHardware::setImagerRegister takes a
    // 16-bit address and an imager.
    virtual bool setRegister(uint32_t address, uint32_t value, bool ignoreFailure) = 0;
    virtual bool getRegister(uint32_t address, uint32_t* value) = 0;
    virtual bool setOEMID(int32_t id, bool writeToFlash) = 0;
    virtual bool getOEMID(int32_t* id) = 0;
    virtual bool setPlatformCameraSupport(uint8_t support, bool writeToFlash) = 0;
    virtual bool getPlatformCameraSupport(uint8_t* support) = 0;
    // This interface has no getter for the focus; it is read through
    // HXPlatformCamera::getPlatformCameraFocus.
    virtual bool setPlatformCameraFocus(uint32_t focus, bool writeToFlash) = 0;
    virtual bool setNominalBaselinePlatform(const int32_t millimetres[3], bool writeToFlash) = 0;
    virtual bool setLensTypePlatform(HXLensType type, bool writeToFlash) = 0;
    virtual bool setImagerTypePlatform(HXPlatformImagerType type, bool writeToFlash) = 0;
    virtual bool getNominalBaselinePlatform(int32_t millimetres[3]) = 0;
    virtual bool getLensTypePlatform(HXLensType* type) = 0;
    virtual bool getImagerTypePlatform(HXPlatformImagerType* type) = 0;
    virtual bool setPRQ(uint8_t prq, bool writeToFlash) = 0;
    virtual bool getPRQ(uint8_t* prq) = 0;
    virtual bool setControlRetry(int32_t attempts, int32_t intervalMs) = 0;
    virtual bool reset() = 0;
    // All nine values are set together, so read them with getLRAutoExposureParameters first when
    // only one is to change.
    virtual bool setLRAutoExposureParameters(float p0, float p1, float p2, float p3, float p4, uint16_t q0,
                                             uint16_t q1, uint16_t q2, uint16_t q3) = 0;
    virtual bool getLRAutoExposureParameters(float& p0, float& p1, float& p2, float& p3, float& p4,
                                             uint16_t& q0, uint16_t& q1, uint16_t& q2, uint16_t& q3) = 0;

  protected:
    HXPrivate();
    virtual ~HXPrivate();
};
