// Opening, closing, probing and resetting the camera; version texts and the serial number.
// Opening tries once, then up to 30 more times 100 ms apart on the platform clock unless the
// first try left a busy device; probing gates the firmware, repairs the head block, gives the
// calibration its defaults, builds the mode tables and sets the stream defaults.

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "calib/CalibRectValidation.h"
#include "core/HXError.h"
#include "core/HXStage.h"
#include "frame/HXFrameSet.h"
#include "hxdevice/HXDevice.h"
#include "live/CameraOpen.h"
#include "live/HX7Impl.h"
#include "live/StreamModeTables.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

constexpr int kOpenRetries = 30;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(100);
constexpr int kMinimumFirmwareBuild = 58;

bool tryOpen(std::shared_ptr<HXDevice>& device, int serialNumber, std::string& firmwareVersion) {
    // The previous device goes as soon as the new one stands, opened or not.
    device = std::make_shared<HXDevice>(serialNumber, false, true, false);
    if (!device->isAcquired()) return false;
    const char* version = device->getFirmwareVersion();
    if (!version) return false;
    firmwareVersion = version;
    return true;
}

// Refuses recovery firmware and firmware older than 0.0.0.58 with HX_FIRMWARE_OUT_OF_DATE. A
// standard error on the way (malformed text, failed status read) goes to `warn` and ends the check.
void checkFirmware(HXDevice& device, const std::string& firmwareVersion,
                   const std::function<void(const char*)>& warn) {
    try {
        int a = 0, b = 0, c = 0, d = 0;
        parseFirmwareVersion(firmwareVersion, a, b, c, d);
        if (c > 66) {
            uint32_t status = 0;
            checkDevice("getHardwareStatus", device.GetStatus(status));
            if ((status & 0xC0000u) == 0x80000u) {
                throw HXError(HX_FIRMWARE_OUT_OF_DATE,
                              "Module is booted to recovery firmware. Please update your firmware.");
            }
        }
        const int build = c != 0 ? c : d;
        if (build < kMinimumFirmwareBuild) {
            throw HXError(
                HX_FIRMWARE_OUT_OF_DATE,
                "Firmware version %s is older than minimum required version. Please update to version "
                "0.0.0.58 or later.",
                firmwareVersion.c_str());
        }
    } catch (const std::exception& e) {
        // No firmware-age decision without a readable version or status.
        warn(e.what());
    }
}

struct PreparedCalibration {
    CalibRectParameters record;
    bool valid = false;
    bool thirdValid = false;
    bool platformValid = false;
};

// The working calibration slot with defaults for what is missing or implausible.
PreparedCalibration prepareCalibration(const HXDevice::WorkingSlot& slot, bool platformSupported) {
    PreparedCalibration p;
    std::memset(&p.record, 0, sizeof p.record);
    if (slot.calibrationDecodes) {
        p.record = slot.calibration;
        p.valid = validateCalibRectParameters(p.record);
        p.thirdValid = validateThirdCalibration(p.record, 1, 0);
        p.platformValid = platformSupported && acceptCalibRectParametersExtra(p.record);
    }
    if (!p.valid) {
        p.record.intrinsicsLeft.w = 640;
        p.record.intrinsicsLeft.h = 480;
    }
    if (!p.thirdValid) {
        p.record.numIntrinsicsThird = 2;
        p.record.intrinsicsThird[0].w = 1920;
        p.record.intrinsicsThird[0].h = 1080;
        p.record.intrinsicsThird[1].w = 640;
        p.record.intrinsicsThird[1].h = 480;
    }
    if (!p.platformValid) p.record.numIntrinsicsPlatform = 0;
    return p;
}

}  // namespace

bool HX7Impl::openDevice(int serialNumber) {
    return HXTry(lastError, [&] {
        if (tryOpen(device, serialNumber, state.firmwareVersion)) return;
        if (device && device->wasBusyAtOpen()) throw HXError(HX_HARDWARE_IN_USE, "Open device failed.");
        auto clock = platform::clock();
        for (int i = 0; i < kOpenRetries; ++i) {
            clock->sleepFor(kOpenRetryPause);
            if (tryOpen(device, serialNumber, state.firmwareVersion)) return;
        }
        throw HXError(HX_HARDWARE_MISSING, "Open device failed.");
    });
}

bool HX7Impl::closeDevice() {
    return HXTry(lastError, [this] {
        // Its own trapped slot: a failed stop is overwritten by this operation's outcome.
        stopCapture();
        // A stop that failed left the frame set running: its block and the client's pool go back
        // all the same, as nothing can grab into them without the device.
        if (frameSet && !frameSet->isStopped()) {
            frameSet->stop();
        }
        device.reset();
    });
}

// The first failure ends probing and leaves what was done before in place.
bool HX7Impl::probeConfiguration() {
    return HXTry(lastError, [this] {
        if (!device) checkDevice("openDevice", openDevice(-1));
        HXDevice& held = *device;
        if (!held.isAcquired()) throw HXError(HX_HARDWARE_ERROR, "Unable to acquire device!");
        if (!held.isCompanionImageGood()) {
            throw HXError(HX_HARDWARE_ERROR, "QARLIM image is bad on the device-> Please update your firmware.");
        }
        state.softwareVersion = getSoftwareVersion();
        const char* firmware = held.getFirmwareVersion();
        if (!firmware) throw HXError(HX_HARDWARE_ERROR, "Cannot determine firmware version!");
        state.firmwareVersion = firmware;
        checkFirmware(held, state.firmwareVersion, [this](const char* text) { logCustomMessage(3, text); });

        // A write cut short leaves slot 0 undecodable in part; the recovery copy stands in for it, and
        // what neither holds is reported missing rather than read from erased words.
        auto slot = std::make_unique<HXDevice::WorkingSlot>();
        checkDevice("probeConfiguration", held.readWorkingSlot(*slot));
        if (slot->calibrationFromRecovery)
            logCustomMessage(3, "The camera's calibration does not decode; its recovery copy is used.");
        if (slot->infoFromRecovery)
            logCustomMessage(3, "The camera's module information does not decode; its recovery copy is used.");
        if (!slot->infoDecodes) logCustomMessage(3, "The camera holds no readable module information.");
        state.cameraInfoValid = slot->infoDecodes;
        if (slot->infoDecodes) {
            std::memcpy(&state.cameraInfo, slot->bytes + HXDevice::kHalfBytes, sizeof state.cameraInfo);
        } else {
            std::memset(&state.cameraInfo, 0, sizeof state.cameraInfo);
        }
        repairCameraHead(state.cameraInfo);

        const PreparedCalibration prepared =
            prepareCalibration(*slot, state.cameraInfo.platformCameraSupport != 0);
        rebuildModeTables(held, prepared.record, prepared.valid, modeTables);
        state.assignCalibration(prepared.valid, prepared.platformValid, prepared.record);
        stage.value = HX_STAGE_PROBED;

        // The stream defaults go through the object's own trapped operations.
        using Enable = bool (HX7Impl::*)(bool);
        const std::pair<Enable, bool> defaults[] = {{&HX7Impl::enableZ, false},
                                                    {&HX7Impl::enableLeft, false},
                                                    {&HX7Impl::enableRight, false},
                                                    {&HX7Impl::enableThird, false},
                                                    {&HX7Impl::enableLRCrop, true}};
        for (const auto& [operation, on] : defaults) {
            if (!(this->*operation)(on)) throw std::runtime_error(lastError.text);
        }

        uint32_t zUnits = 0;
        checkDevice("probeConfiguration", held.getZUnits(zUnits));
        state.zUnits = static_cast<int32_t>(zUnits);
        checkDevice("probeConfiguration", held.getMinMaxZ(state.minZ, state.maxZ));
        uint32_t shift = 0;
        checkDevice("probeConfiguration", held.getDisParityShift(shift));
        state.disparityShift = static_cast<int32_t>(shift);
        checkDevice("probeConfiguration",
                    held.getDisparityOutputMode(state.disparityOutputEnabled, state.disparityMultiplier));
    });
}

bool HX7Impl::reset() {
    return HXTry(lastError, [this] { checkDevice("reset", requireDevice("reset").Reset()); });
}

const char* HX7Impl::getFirmwareVersionString() { return state.firmwareVersion.c_str(); }

// No trap: a malformed text reaches the caller as std::runtime_error.
void HX7Impl::getFirmwareVersion(int& a, int& b, int& c, int& d) { parseFirmwareVersion(state.firmwareVersion, a, b, c, d); }

const char* HX7Impl::getSoftwareVersionString() { return state.softwareVersion.c_str(); }

bool HX7Impl::getCameraSerialNumber(uint32_t& serialNumber) {
    // Whatever the cached head holds: meaningful after probing.
    return getCameraHeadField(offsetof(HXCameraHeadContents, serialNumber), &serialNumber);
}
