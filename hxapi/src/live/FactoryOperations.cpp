// Factory operations that reach the camera: the module-information block and its recovery copy,
// the calibration record (written to the working slot, or applied at once without a write) and its
// recovery copy, raw camera registers and the retry setting of control requests.

#include "calib/CalibRectValidation.h"
#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/LiveControls.h"

namespace hxlive {

namespace {

static_assert(sizeof(HXCameraHeadContents) == HXDevice::kHalfBytes);

void requirePointer(const void* pointer) {
    if (pointer == nullptr) throw HXError(HX_INVALID_ARG, "Null pointer argument");
}

}  // namespace

// Neither direction touches the cached block: the head getters keep their values until the next probe.
bool setCameraModuleInfo(HX7Impl& camera, const HXCameraHeadContents* block, bool recovery) {
    const char* operation = recovery ? "setRecoveryCameraModuleInfo" : "setCameraModuleInfo";
    return HXTry(camera.lastError, [&] {
        requirePointer(block);
        if (!camera.requireDevice(operation).writeCameraModuleInfo(block, HXDevice::kHalfBytes, recovery)) {
            throw HXError(HX_HARDWARE_ERROR, recovery ? "Unable to write recovery camera module info!"
                                                      : "Unable to write camera module info!");
        }
    });
}

bool getCameraModuleInfo(HX7Impl& camera, HXCameraHeadContents* block, bool recovery) {
    const char* operation = recovery ? "getRecoveryCameraModuleInfo" : "getCameraModuleInfo";
    return HXTry(camera.lastError, [&] {
        requirePointer(block);
        if (!camera.requireDevice(operation).readCameraModuleInfo(block, HXDevice::kHalfBytes, recovery)) {
            throw HXError(HX_HARDWARE_ERROR, recovery ? "Unable to read recovery camera module info!"
                                                      : "Unable to read camera module info!");
        }
    });
}

bool setCalibRectParameters(HX7Impl& camera, const CalibRectParameters* parameters, bool writeToFlash) {
    return HXTry(camera.lastError, [&] {
        requirePointer(parameters);
        HXDevice& device = camera.requireDevice("setCalibRectParameters");
        const CalibRectParameters& record = *parameters;
        if (!writeToFlash) {
            // Applied to the camera at once; the object keeps reporting its previous calibration.
            if (!device.applyCalibRectParametersImmediate(record)) {
                throw HXError(HX_HARDWARE_ERROR,
                              "Unable to write-immediate calibration/rectification parameters!");
            }
            return;
        }
        // The record is checked as probing checks it, so an implausible record is never reported as a
        // valid calibration; it is still written, as the caller asked.
        const bool valid = validateCalibRectParameters(record);
        const bool platformValid =
            camera.state.cameraInfo.platformCameraSupport != 0 && acceptCalibRectParametersExtra(record);
        rebuildModeTables(device, record, valid, camera.modeTables);
        camera.state.assignCalibration(valid, platformValid, record);
        // A failed write leaves the new tables and calibration in effect in the object.
        if (!device.writeCalibRectParamters(record, false)) {
            throw HXError(HX_HARDWARE_ERROR, "Unable to write calibration/rectification parameters!");
        }
    });
}

bool setRecoveryCalibRectParameters(HX7Impl& camera, const CalibRectParameters* parameters) {
    return HXTry(camera.lastError, [&] {
        requirePointer(parameters);
        if (!camera.requireDevice("setRecoveryCalibRectParameters")
                 .writeCalibRectParamters(*parameters, true)) {
            throw HXError(HX_HARDWARE_ERROR,
                          "Unable to write recovery calibration/rectification parameters!");
        }
    });
}

bool getRecoveryCalibRectParameters(HX7Impl& camera, CalibRectParameters* parameters) {
    return HXTry(camera.lastError, [&] {
        requirePointer(parameters);
        if (!camera.requireDevice("getRecoveryCalibRectParameters")
                 .readCalibRectParameters(*parameters, true)) {
            throw HXError(HX_HARDWARE_ERROR, "Unable to read recovery calibration/rectification parameters!");
        }
    });
}

// The flag has no effect: a failed write is raised by the device whatever it says.
bool setRegister(HX7Impl& camera, uint32_t address, uint32_t value, bool /*ignoreFailure*/) {
    return HXTry(camera.lastError, [&] {
        checkDevice("setRegister", camera.requireDevice("setRegister").WriteRegister(address, value));
    });
}

bool getRegister(HX7Impl& camera, uint32_t address, uint32_t* value) {
    return HXTry(camera.lastError, [&] {
        requirePointer(value);
        uint32_t word = 0;
        checkDevice("getRegister", camera.requireDevice("getRegister").ReadRegister(address, word));
        *value = word;
    });
}

bool setControlRetry(HX7Impl& camera, int32_t attempts, int32_t intervalMs) {
    return HXTry(camera.lastError, [&] {
        checkDevice("configTryOut",
                    camera.requireDevice("setControlRetry").setControlRetry(attempts, intervalMs));
    });
}

}  // namespace hxlive
