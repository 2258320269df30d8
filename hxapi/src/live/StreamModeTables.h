#pragma once
// Building, sorting and looking up the three stream-mode lists of a camera object. The builders
// read the modes the camera reports and the calibration record; the lookups throw HXError
// (HX_INVALID_ARG) with the texts the interface operations hand on. Called from the object's one
// calling thread; no lock.

#include <vector>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXEnums.h"
#include "state/HXResolutionMode.h"
#include "state/HXResolutionModeTables.h"

class HXDevice;

// An LRZ mode as the device lists it (its heights already one line shorter than the video formats).
struct LRZDeviceMode {
    int zWidth, zHeight, zCode, lrWidth, lrHeight, lrCode, framerate;
};
// A Third mode as the device lists it.
struct ThirdDeviceMode {
    int width, height, framerate, code;
};

// Output format of an LRZ mode with the device codes it is transferred in; kNoDeviceCode until
// one is found (it translates like HX_LUMINANCE16).
struct LRFormatChoice {
    static constexpr int kNoDeviceCode = 10;
    HXPixelFormat output;
    int single = kNoDeviceCode;
    int pair = kNoDeviceCode;
};

std::vector<LRZDeviceMode> readLRZDeviceModes(HXDevice& device);
std::vector<ThirdDeviceMode> readThirdDeviceModes(HXDevice& device);

bool isDeviceLRFormatOffered(const std::vector<LRZDeviceMode>& modes, int lrWidth, int lrHeight,
                             int framerate, int code);
// The two converted choices and then one pass-through choice per offered code.
std::vector<LRFormatChoice> chooseLRFormats(const std::vector<LRZDeviceMode>& modes, int lrHeight,
                                            int framerate);

HXLRZResolutionMode makeLRZMode(bool rectified, const CalibRectParameters& calibration, int j, int zWidth,
                                int zHeight, int framerate, const LRFormatChoice& choice, int crop);

std::vector<HXLRZResolutionMode> buildLRZModes(const std::vector<LRZDeviceMode>& deviceModes,
                                               const CalibRectParameters& calibration, bool withRectified);
std::vector<HXLRZResolutionMode> buildLRZModes(HXDevice& device, const CalibRectParameters& calibration,
                                               bool withRectified);
std::vector<HXThirdResolutionMode> buildThirdModes(const std::vector<ThirdDeviceMode>& deviceModes,
                                                   const CalibRectParameters& calibration);
std::vector<HXThirdResolutionMode> buildThirdModes(HXDevice& device, const CalibRectParameters& calibration);
std::vector<HXPlatformResolutionMode> buildPlatformModes(const CalibRectParameters& calibration);

// Replaces the three tables with those built from the camera's modes and `calibration`, as probing
// and a calibration write build them; all three are built before any is replaced.
void rebuildModeTables(HXDevice& device, const CalibRectParameters& calibration, bool withRectified,
                       HXResolutionModeTables& tables);

// Sort by the list's key and keep one record of each key.
void sortUniqueLRZModes(std::vector<HXLRZResolutionMode>& modes);
void sortUniqueThirdModes(std::vector<HXThirdResolutionMode>& modes);
void sortUniquePlatformModes(std::vector<HXPlatformResolutionMode>& modes);

int countLRZModes(const HXResolutionModeTables& tables, bool rectified);
// Outputs are written only when the index is valid.
void getLRZMode(const HXResolutionModeTables& tables, bool rectified, int index, int& zWidth, int& zHeight,
                int& framerate, HXPixelFormat& format);
HXLRZResolutionMode findLRZMode(const HXResolutionModeTables& tables, bool rectified, int zWidth, int zHeight,
                                int framerate, HXPixelFormat format);
// Tests the device formats (pair and single), not the output format.
bool hasLRPixelFormat(const HXResolutionModeTables& tables, HXPixelFormat format);

int countThirdModes(const HXResolutionModeTables& tables, bool rectified);
void getThirdMode(const HXResolutionModeTables& tables, bool rectified, int index, int& width, int& height,
                  int& framerate, HXPixelFormat& format);
HXThirdResolutionMode findThirdMode(const HXResolutionModeTables& tables, bool rectified, int width,
                                    int height, int framerate, HXPixelFormat format);
bool hasThirdPixelFormat(const HXResolutionModeTables& tables, HXPixelFormat format);

int countPlatformModes(const HXResolutionModeTables& tables, bool rectified);
void getPlatformMode(const HXResolutionModeTables& tables, bool rectified, int index, int& width,
                     int& height);
HXPlatformResolutionMode findPlatformMode(const HXResolutionModeTables& tables, bool rectified, int width,
                                          int height);

// Sends the mode's left/right device format for the right flag: the pair format while the right
// image is enabled, else the single one. The device's result.
bool applyLRPixelFormat(HXDevice& device, const HXLRZResolutionMode& mode, bool rightEnabled);
