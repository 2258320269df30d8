/*
 * Guards the order of camera operations by comparing an object's stage number with the stage an
 * operation needs. A broken order, a failed device result or a pixel format outside the table
 * becomes an HXError. The stage is only read here, so whoever completes an operation has to
 * advance it.
 */
#include "core/HXStage.h"

#include "core/HXError.h"

namespace {
constexpr const char* kStageNames[] = {"HXCreate", "probeConfiguration", "startCapture", "grab"};

// A null pointer must not reach a %s conversion, so a stage outside 0..3 or a null operation name
// prints as "?".
const char* nameOr(const char* text) { return text != nullptr ? text : "?"; }

struct DeviceFormat {
  HXPixelFormat format;
  int code;
};

// Interleaved 12-bit is 4 and 16-bit is 3 on the device side.
constexpr DeviceFormat kDeviceFormats[] = {
    {HX_NATIVE_L_LUMINANCE8, 0},  {HX_NATIVE_L_LUMINANCE16, 1}, {HX_NATIVE_RL_LUMINANCE8, 2},
    {HX_NATIVE_RL_LUMINANCE12, 4}, {HX_NATIVE_RL_LUMINANCE16, 3}, {HX_NATIVE_RAW10, 21},
    {HX_NATIVE_YUY2, 20},         {HX_LUMINANCE16, 10},
};
}  // namespace

const char* stageName(int stage) {
  return stage >= 0 && stage < 4 ? kStageNames[stage] : nullptr;
}

// With value 1, requireCalled(2, "grab") throws "Must call startCapture() before calling grab()";
// with value 2 or 3 it returns.
void HXOperationStage::requireCalled(int stage, const char* operation) const {
  if (value < stage) {
    throw HXError(HX_INVALID_CALL, "Must call %s() before calling %s()", nameOr(stageName(stage)),
                  nameOr(operation));
  }
}

void HXOperationStage::requireNotCalled(int stage, const char* operation) const {
  if (value >= stage) {
    throw HXError(HX_INVALID_CALL, "Can't call %s() after calling %s()", nameOr(operation),
                  nameOr(stageName(stage)));
  }
}

void checkDevice(const char* operation, bool deviceResult) {
  if (!deviceResult) {
    throw HXError(HX_HARDWARE_ERROR, "Device error in %s()", nameOr(operation));
  }
}

int toDevicePixelFormat(HXPixelFormat format) {
  for (const DeviceFormat& row : kDeviceFormats) {
    if (row.format == format) {
      return row.code;
    }
  }
  throw HXError(HX_INVALID_ARG, "Invalid pixel format");
}

// No code occurs twice in the table, so converting a format to its code and back gives the same
// format.
HXPixelFormat fromDevicePixelFormat(int code) {
  for (const DeviceFormat& row : kDeviceFormats) {
    if (row.code == code) {
      return row.format;
    }
  }
  throw HXError(HX_INVALID_ARG, "Invalid pixel format");
}
