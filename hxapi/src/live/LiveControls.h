#pragma once
// Bodies of the live camera's control operations: depth output settings, imager and picture
// controls, emitter and status reads, and the factory operations that reach the camera. Each runs
// under the object's error trap and returns its trapped result; the HX7Impl operations forward here.
// Called from the object's one calling thread; no lock.
//
// A body that needs the camera takes it through requireDevice, so before openDevice and after
// closeDevice it fails with HX_INVALID_CALL instead of reaching a missing device.

#include <cstdint>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXCameraHeadContents.h"
#include "hxapi/HXTypes.h"

class HX7Impl;
class HXDevice;
struct HXResolutionModeTables;

namespace hxlive {

// HXwhichImager -> device imager code: 1, 2, 3 and 16 unchanged, 19 -> 17; anything else throws
// HX_INVALID_ARG "Bad HXwhichImager".
int toDeviceImager(HXwhichImager imager);

// ---- Depth output settings
bool setZUnits(HX7Impl& camera, int units);
bool setMinMaxZ(HX7Impl& camera, uint16_t minZ, uint16_t maxZ);
bool enableDisparityOutput(HX7Impl& camera, bool on);
bool setDisparityMultiplier(HX7Impl& camera, double multiplier);
bool setDisparityShift(HX7Impl& camera, int shift);
bool setDepthControlParameters(HX7Impl& camera, const HXDepthControlParameters& parameters);
bool getDepthControlParameters(HX7Impl& camera, HXDepthControlParameters& parameters);

// ---- Imager controls
bool setAutoExposure(HX7Impl& camera, HXwhichImager imager, bool on);
bool getAutoExposure(HX7Impl& camera, HXwhichImager imager, bool& on);
bool setImagerGain(HX7Impl& camera, float gain, HXwhichImager imager, int framerate);
bool getImagerGain(HX7Impl& camera, float& gain, HXwhichImager imager, int framerate);
bool getImagerMinMaxGain(HX7Impl& camera, float& minimum, float& maximum, float& defaultValue, float& step,
                         HXwhichImager imager, int framerate);
bool setImagerExposure(HX7Impl& camera, float milliseconds, HXwhichImager imager, int framerate);
bool getImagerExposure(HX7Impl& camera, float& milliseconds, HXwhichImager imager, int framerate);
bool getImagerMinMaxExposure(HX7Impl& camera, float& minimum, float& maximum, float& defaultValue,
                             float& step, HXwhichImager imager, int framerate);
bool setImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint32_t value,
                       bool ignoreFailure);
bool setImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint16_t value,
                       bool ignoreFailure);
bool setImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint8_t value,
                       bool ignoreFailure);
bool getImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint32_t& value);
bool getImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint16_t& value);
bool getImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint8_t& value);
bool setLRAutoExposureParameters(HX7Impl& camera, float p0, float p1, float p2, float p3, float p4,
                                 uint16_t q0, uint16_t q1, uint16_t q2, uint16_t q3);
bool getLRAutoExposureParameters(HX7Impl& camera, float& p0, float& p1, float& p2, float& p3, float& p4,
                                 uint16_t& q0, uint16_t& q1, uint16_t& q2, uint16_t& q3);

// ---- Picture controls of the Third camera. `operation` names the operation in its errors.
using PictureSet = bool (HXDevice::*)(int value, int sensor);
using PictureGet = bool (HXDevice::*)(int& value, int sensor);
using PictureRange = bool (HXDevice::*)(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);
bool setPicture(HX7Impl& camera, const char* operation, PictureSet call, int value, HXwhichImager imager);
bool getPicture(HX7Impl& camera, const char* operation, PictureGet call, int& value, HXwhichImager imager);
// Outputs in the interface's order: minimum, maximum, default, step.
bool getPictureRange(HX7Impl& camera, const char* operation, PictureRange call, int& minimum, int& maximum,
                     int& defaultValue, int& step, HXwhichImager imager);
bool setUseAutoWhiteBalance(HX7Impl& camera, bool on, HXwhichImager imager);
bool getUseAutoWhiteBalance(HX7Impl& camera, bool& on, HXwhichImager imager);
bool setPowerLineFrequency(HX7Impl& camera, HXPowerLineFreqOption option, HXwhichImager imager);
bool getPowerLineFrequency(HX7Impl& camera, HXPowerLineFreqOption& option, HXwhichImager imager);
bool getMinMaxPowerLineFequency(HX7Impl& camera, HXPowerLineFreqOption& minimum,
                                HXPowerLineFreqOption& maximum, HXPowerLineFreqOption& defaultValue,
                                HXwhichImager imager);

// ---- Emitter, temperature and status
bool enableEmitter(HX7Impl& camera, bool on);
bool getEmitterStatus(HX7Impl& camera, bool& on);
bool getTemperature(HX7Impl& camera, int8_t& t0, int8_t& t1, int8_t& t2, int8_t& t3);
bool resetMinMaxRecordedTemperture(HX7Impl& camera);
bool getHardwareStatus(HX7Impl& camera, uint32_t& status);

// ---- Factory operations that reach the camera
bool setCameraModuleInfo(HX7Impl& camera, const HXCameraHeadContents* block, bool recovery);
bool getCameraModuleInfo(HX7Impl& camera, HXCameraHeadContents* block, bool recovery);
bool setCalibRectParameters(HX7Impl& camera, const CalibRectParameters* parameters, bool writeToFlash);
bool setRecoveryCalibRectParameters(HX7Impl& camera, const CalibRectParameters* parameters);
bool getRecoveryCalibRectParameters(HX7Impl& camera, CalibRectParameters* parameters);
bool setRegister(HX7Impl& camera, uint32_t address, uint32_t value, bool ignoreFailure);
bool getRegister(HX7Impl& camera, uint32_t address, uint32_t* value);
bool setControlRetry(HX7Impl& camera, int32_t attempts, int32_t intervalMs);

// Replaces the three mode tables with those built from `record`, as probing builds them; all
// three are built before any is replaced.
void rebuildModeTables(HXDevice& device, const CalibRectParameters& record, bool valid,
                       HXResolutionModeTables& tables);

}  // namespace hxlive
