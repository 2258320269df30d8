#pragma once
// Values and records that the camera object interfaces take and hand out.

#include <cstdint>

// What HXCreate makes: 0 a live camera, 2 a recording player; any other value makes nothing.
enum HXPlatform : int32_t {
    HX_PLATFORM_LIVE = 0,
    HX_PLATFORM_FILE = 2,
};

// Imager selector of the imager and picture controls; the values read as a bit set.
enum HXwhichImager : int32_t {
    HX_LEFT_IMAGER = 1,
    HX_RIGHT_IMAGER = 2,
    HX_BOTH_IMAGERS = 3,
    HX_THIRD_IMAGER = 16,
    HX_ALL_IMAGERS = 19,
};

// Power-line frequency compensation of the Third camera, in hertz (0 off).
enum HXPowerLineFreqOption : int32_t {
    HX_POWER_LINE_FREQ_OFF = 0,
    HX_POWER_LINE_FREQ_50 = 50,
    HX_POWER_LINE_FREQ_60 = 60,
};

// The camera's ten depth-processing thresholds, in the order of its control.
struct HXDepthControlParameters {
    uint32_t robinsMunroeMinusIncrement;
    uint32_t robinsMunroePlusIncrement;
    uint32_t medianThreshold;
    uint32_t scoreMinThreshold;
    uint32_t scoreMaxThreshold;
    uint32_t textureCountThreshold;
    uint32_t textureDifferenceThreshold;
    uint32_t secondPeakThreshold;
    uint32_t neighborThreshold;
    uint32_t leftRightThreshold;
};
static_assert(sizeof(HXDepthControlParameters) == 40);

// Frame-buffer callbacks a client installs with setClientBufferCallbacks; the context is the
// client's own and is handed back untouched as the last argument.
using HXCreatePoolFunction = bool (*)(int32_t size, void* context);
using HXGetBufferFunction = bool (*)(void** block, void* context);
using HXReleaseBufferFunction = bool (*)(void* block, void* context);
using HXDestroyPoolFunction = bool (*)(int32_t size, void* context);
