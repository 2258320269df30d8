#pragma once
// Opening and probing a camera: the open tries, the firmware gate, the head-block repairs, the
// calibration defaults and the probing sequence that ties them to a camera object. Failures
// throw HXError or standard exceptions for the caller's error trap. Called from the object's one
// calling thread; no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hxapi/CalibRectParameters.h"
#include "hxapi/HXCameraHeadContents.h"
#include "hxapi/HXEnums.h"
#include "hxdevice/HXDevice.h"

struct HXCameraState;
struct HXResolutionModeTables;
struct HXOperationStage;

// Open tries: one, then up to 30 more 100 ms apart (on the platform clock) unless the first left
// a busy device. Each try replaces `device`, opened or not. Throws HX_HARDWARE_IN_USE or
// HX_HARDWARE_MISSING "Open device failed."; on success `firmwareVersion` holds the device's text.
void openCameraDevice(std::shared_ptr<HXDevice>& device, int serialNumber, std::string& firmwareVersion);

// The version text as four numbers, dots read as blanks. Throws std::runtime_error
// "Malformed version string: <text with blanks>" when any of the four is missing.
void parseFirmwareVersion(const std::string& text, int& a, int& b, int& c, int& d);

// Refuses recovery firmware and firmware older than 0.0.0.58 with HX_FIRMWARE_OUT_OF_DATE. A
// standard error on the way (malformed text, failed status read) goes to `warn` and ends the check.
void checkFirmware(HXDevice& device, const std::string& firmwareVersion,
                   const std::function<void(const char*)>& warn);

// Clears the fields an older head layout leaves undefined (cached block only).
void repairCameraHead(HXCameraHeadContents& head);

struct PreparedCalibration {
    CalibRectParameters record;
    bool valid = false;
    bool thirdValid = false;
    bool platformValid = false;
};
// The working calibration slot's record with defaults for what is missing or implausible.
PreparedCalibration prepareCalibration(const HXDevice::WorkingSlot& slot, bool platformSupported);

// FileVersion of the library's own version resource; std::runtime_error on failure.
std::string getSoftwareVersion();

// What probing needs of its camera object. The operations are the object's own trapped ones.
struct ProbeTarget {
    std::shared_ptr<HXDevice>& device;
    HXCameraState& state;
    HXResolutionModeTables& modeTables;
    HXOperationStage& stage;
    std::function<bool(int)> openDevice;
    std::function<bool(bool)> enableZ, enableLeft, enableRight, enableThird, enableLRCrop;
    std::function<std::string()> lastErrorText;
    std::function<void(HXLoggingLevel, const char*)> log;
};
// The probing sequence; the first failure ends it and leaves what was done before in place.
void probeCamera(ProbeTarget& target);
