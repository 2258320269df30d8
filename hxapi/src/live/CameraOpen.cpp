#include "live/CameraOpen.h"

#include <chrono>
#include <memory>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "calib/CalibRectValidation.h"
#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HXCameraState.h"
#include "live/HXResolutionModeTables.h"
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

}  // namespace

void openCameraDevice(std::shared_ptr<HXDevice>& device, int serialNumber, std::string& firmwareVersion) {
    if (tryOpen(device, serialNumber, firmwareVersion)) return;
    if (device && device->wasBusyAtOpen()) throw HXError(HX_HARDWARE_IN_USE, "Open device failed.");
    auto clock = platform::clock();
    for (int i = 0; i < kOpenRetries; ++i) {
        clock->sleepFor(kOpenRetryPause);
        if (tryOpen(device, serialNumber, firmwareVersion)) return;
    }
    throw HXError(HX_HARDWARE_MISSING, "Open device failed.");
}

void parseFirmwareVersion(const std::string& text, int& a, int& b, int& c, int& d) {
    std::string blanks = text;
    for (char& ch : blanks) {
        if (ch == '.') ch = ' ';
    }
    std::istringstream in(blanks);
    int values[4] = {};
    for (int& v : values) {
        if (!(in >> v)) throw std::runtime_error("Malformed version string: " + blanks);
    }
    a = values[0];
    b = values[1];
    c = values[2];
    d = values[3];
}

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

void repairCameraHead(HXCameraHeadContents& head) {
    if (head.headVersion < 10 || head.oemId == -1) head.oemId = 0;
    if (head.headVersion < 11) {
        head.platformCameraFocus = 0;
        // The field lies at an odd offset of the packed block: no int reference may bind to it.
        std::memset(head.nominalBaselinePlatform, 0, sizeof head.nominalBaselinePlatform);
        head.lensTypePlatform = HX_LENS_UNKNOWN;
        head.imagerTypePlatform = HX_IMAGER_UNKNOWN;
    }
    if (head.headVersion < 12) head.platformCameraSupport = 0;
}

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

std::string getSoftwareVersion() {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&getSoftwareVersion), &module);
    char path[2048] = {};
    GetModuleFileNameA(module, path, sizeof path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0)
        throw std::runtime_error("Unable to obtain software version (GetFileVersionInfoSize() failed).");
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoA(path, handle, size, block.data())) {
        throw std::runtime_error("Unable to obtain software version (GetFileVersionInfo() failed).");
    }
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\FileVersion", &value, &length) || !value) {
        throw std::runtime_error("Unable to obtain software version (VerQueryValue() failed).");
    }
    // The length counts the terminating zero.
    const char* text = static_cast<const char*>(value);
    return std::string(text, strnlen(text, length));
}

void probeCamera(ProbeTarget& t) {
    HXCameraState& state = t.state;
    if (!t.device) checkDevice("openDevice", t.openDevice(-1));
    HXDevice& device = *t.device;
    if (!device.isAcquired()) throw HXError(HX_HARDWARE_ERROR, "Unable to acquire device!");
    if (!device.isCompanionImageGood()) {
        throw HXError(HX_HARDWARE_ERROR, "QARLIM image is bad on the device-> Please update your firmware.");
    }
    state.softwareVersion = getSoftwareVersion();
    const char* firmware = device.getFirmwareVersion();
    if (!firmware) throw HXError(HX_HARDWARE_ERROR, "Cannot determine firmware version!");
    state.firmwareVersion = firmware;
    checkFirmware(device, state.firmwareVersion, [&](const char* text) { t.log(3, text); });

    // A write cut short leaves slot 0 undecodable in part; the recovery copy stands in for it, and
    // what neither holds is reported missing rather than read from erased words.
    auto slot = std::make_unique<HXDevice::WorkingSlot>();
    checkDevice("probeConfiguration", device.readWorkingSlot(*slot));
    if (slot->calibrationFromRecovery)
        t.log(3, "The camera's calibration does not decode; its recovery copy is used.");
    if (slot->infoFromRecovery)
        t.log(3, "The camera's module information does not decode; its recovery copy is used.");
    if (!slot->infoDecodes) t.log(3, "The camera holds no readable module information.");
    state.cameraInfoValid = slot->infoDecodes;
    if (slot->infoDecodes) {
        std::memcpy(&state.cameraInfo, slot->bytes + HXDevice::kHalfBytes, sizeof state.cameraInfo);
    } else {
        std::memset(&state.cameraInfo, 0, sizeof state.cameraInfo);
    }
    repairCameraHead(state.cameraInfo);

    const PreparedCalibration prepared = prepareCalibration(*slot, state.cameraInfo.platformCameraSupport != 0);
    // All three are built before any replaces the old tables.
    auto platformModes = buildPlatformModes(prepared.record);
    auto thirdModes = buildThirdModes(device, prepared.record);
    auto lrzModes = buildLRZModes(device, prepared.record, prepared.valid);
    t.modeTables.platformModes = std::move(platformModes);
    t.modeTables.thirdModes = std::move(thirdModes);
    t.modeTables.lrzModes = std::move(lrzModes);
    state.assignCalibration(prepared.valid, prepared.platformValid, prepared.record);
    t.stage.value = HX_STAGE_PROBED;

    const std::pair<const std::function<bool(bool)>*, bool> defaults[] = {{&t.enableZ, false},
                                                                          {&t.enableLeft, false},
                                                                          {&t.enableRight, false},
                                                                          {&t.enableThird, false},
                                                                          {&t.enableLRCrop, true}};
    for (const auto& [operation, on] : defaults) {
        if (!(*operation)(on)) throw std::runtime_error(t.lastErrorText());
    }

    uint32_t zUnits = 0;
    checkDevice("probeConfiguration", device.getZUnits(zUnits));
    state.zUnits = static_cast<int32_t>(zUnits);
    checkDevice("probeConfiguration", device.getMinMaxZ(state.minZ, state.maxZ));
    uint32_t shift = 0;
    checkDevice("probeConfiguration", device.getDisParityShift(shift));
    state.disparityShift = static_cast<int32_t>(shift);
    checkDevice("probeConfiguration",
                device.getDisparityOutputMode(state.disparityOutputEnabled, state.disparityMultiplier));
}
