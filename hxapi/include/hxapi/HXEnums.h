#pragma once
// Enumerations of the camera module library and the exported functions that name their values.

#include <cstdint>

#include "hxapi/export.h"

// Status of a library operation; the last-error record of a camera object holds one.
enum HXStatus : int32_t {
  HX_NO_ERROR = 0,
  HX_FAILURE = 1,
  HX_INVALID_CALL = 2,
  HX_INVALID_ARG = 3,
  HX_INVALID_CALIBRATION = 4,
  HX_HARDWARE_MISSING = 5,
  HX_HARDWARE_ERROR = 6,
  HX_HARDWARE_IN_USE = 7,
  HX_FILE_ERROR = 8,
  HX_MEMORY_ERROR = 9,
  HX_UNSUPPORTED_CONFIG = 10,
  HX_FIRMWARE_OUT_OF_DATE = 11,
};

enum HXPixelFormat : int32_t {
  HX_LUMINANCE8 = 0,
  HX_LUMINANCE16 = 1,
  HX_RGB8 = 2,
  HX_BGRA8 = 3,
  HX_NATIVE_L_LUMINANCE8 = 4,
  HX_NATIVE_L_LUMINANCE16 = 5,
  HX_NATIVE_RL_LUMINANCE8 = 6,
  HX_NATIVE_RL_LUMINANCE12 = 7,
  HX_NATIVE_RL_LUMINANCE16 = 8,
  HX_NATIVE_YUY2 = 9,
  HX_NATIVE_RAW10 = 10,
};

enum HXEmitterType : int32_t {
  HX_EMITTER_NONE = 0,
  HX_EMITTER_LD2 = 1,
  HX_EMITTER_LD3 = 2,
  HX_EMITTER_COUNT = 3,
};

enum HXImageFileFormat : int32_t {
  HX_PNG = 0,
  HX_PNM = 1,
};

enum HXLensCoatingType : int32_t {
  HX_LENS_COATING_UNKNOWN = 0,
  HX_LENS_COATING_IR_CUT = 1,
  HX_LENS_COATING_ALL_PASS = 2,
  HX_LENS_COATING_IR_PASS = 3,
  HX_LENS_COATING_IR_PASS_859_43 = 4,
  HX_LENS_COATING_COUNT = 5,
};

// Members after the prefix are lens part numbers.
enum HXLensType : int32_t {
  HX_LENS_UNKNOWN = 0,
  HX_LENS_HXL103 = 1,
  HX_LENS_HXL821C = 2,
  HX_LENS_HXL202A = 3,
  HX_LENS_HXL203 = 4,
  HX_LENS_PENTAR2514 = 5,
  HX_LENS_HXL924A = 6,
  HX_LENS_AZW58 = 7,
  HX_LENS_Largo9386 = 8,
  HX_LENS_HX6100 = 9,
  HX_LENS_HX6177 = 10,
  HX_LENS_HX6237 = 11,
  HX_LENS_HX6233 = 12,
  HX_LENS_HX917 = 13,
  HX_LENS_COUNT = 14,
};

enum HXPlatformImagerType : int32_t {
  HX_IMAGER_UNKNOWN = 0,
  HX_IMAGER_PLT8858 = 1,
  HX_IMAGER_COUNT = 2,
};

// Log verbosity: 0 off, 1 fatal, 2 error, 3 warn, 4 info, 5 debug, 6 trace.
using HXLoggingLevel = int32_t;

// Each returns a constant text that lives as long as the library; a value outside the
// enumeration gives "{bad <type name>}".
HXAPI_EXPORT const char* HXStatusString(HXStatus value);
HXAPI_EXPORT const char* HXPixelFormatString(HXPixelFormat value);
HXAPI_EXPORT const char* HXEmitterTypeString(HXEmitterType value);
HXAPI_EXPORT const char* HXImageFileFormatString(HXImageFileFormat value);
HXAPI_EXPORT const char* HXLensCoatingTypeString(HXLensCoatingType value);
HXAPI_EXPORT const char* HXLensTypeString(HXLensType value);
HXAPI_EXPORT const char* HXPlatformImagerTypeString(HXPlatformImagerType value);
