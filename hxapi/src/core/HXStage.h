#pragma once
// Operation stage of a camera object and the checks its operation bodies share.

#include "hxapi/HXEnums.h"

// 0 created, 1 probed, 2 capturing, 3 grabbed at least once.
enum : int { HX_STAGE_CREATED = 0, HX_STAGE_PROBED = 1, HX_STAGE_CAPTURING = 2, HX_STAGE_GRABBED = 3 };

// The name of the operation that reaches each stage: "HXCreate", "probeConfiguration",
// "startCapture", "grab"; null outside 0..3.
const char* stageName(int stage);

// The stage of one camera object. Called from the object's one calling thread only.
struct HXOperationStage {
  int value = HX_STAGE_CREATED;

  // Throws HX_INVALID_CALL "Must call <stage>() before calling <operation>()" below `stage`.
  void requireCalled(int stage, const char* operation) const;
  // Throws HX_INVALID_CALL "Can't call <operation>() after calling <stage>()" at `stage` or above.
  void requireNotCalled(int stage, const char* operation) const;
};

// Throws HX_HARDWARE_ERROR "Device error in <operation>()" when `deviceResult` is false.
void checkDevice(const char* operation, bool deviceResult);

// Library pixel format <-> device format code; anything else throws HX_INVALID_ARG
// "Invalid pixel format".
int toDevicePixelFormat(HXPixelFormat format);
HXPixelFormat fromDevicePixelFormat(int code);
