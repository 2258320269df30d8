// Factory and maintenance operations: camera-head fields through the field templates, the module
// information block, calibration and their recovery copies, registers and the control retry. The
// module information block and the calibration record go to the camera's working slot (or its
// recovery copy); a calibration is written there or applied at once without a write.

#include "calib/CalibRectValidation.h"
#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/StreamModeTables.h"

namespace {

// The block is transferred as kHalfBytes raw bytes straight from or into this struct, so the sizes
// must agree; otherwise a transfer would run past the struct or stop short of its end.
static_assert(sizeof(HXCameraHeadContents) == HXDevice::kHalfBytes);

// Call it inside an HXTry body: it reports by throwing, and HXTry turns that into the recorded
// error.
void requirePointer(const void* pointer) {
    if (pointer == nullptr) throw HXError(HX_INVALID_ARG, "Null pointer argument");
}

// Neither direction touches the cached block: the head getters keep their values until the next probe.
bool writeModuleInfo(HX7Impl& camera, const HXCameraHeadContents* block, bool recovery) {
    // The name follows the public method that was called, so a missing device is reported under
    // the name the caller used.
    const char* operation = recovery ? "setRecoveryCameraModuleInfo" : "setCameraModuleInfo";
    return HXTry(camera.lastError, [&] {
        // Tested before the device, so a null block is reported as a bad argument even when no
        // camera is open.
        requirePointer(block);
        if (!camera.requireDevice(operation).writeCameraModuleInfo(block, HXDevice::kHalfBytes, recovery)) {
            throw HXError(HX_HARDWARE_ERROR, recovery ? "Unable to write recovery camera module info!"
                                                      : "Unable to write camera module info!");
        }
    });
}

// The device fills the caller's block directly, with no local copy in between, so its content
// counts only after a true result.
bool readModuleInfo(HX7Impl& camera, HXCameraHeadContents* block, bool recovery) {
    const char* operation = recovery ? "getRecoveryCameraModuleInfo" : "getCameraModuleInfo";
    return HXTry(camera.lastError, [&] {
        requirePointer(block);
        if (!camera.requireDevice(operation).readCameraModuleInfo(block, HXDevice::kHalfBytes, recovery)) {
            throw HXError(HX_HARDWARE_ERROR, recovery ? "Unable to read recovery camera module info!"
                                                      : "Unable to read camera module info!");
        }
    });
}

}  // namespace

// The offset carries no type, so the parameter type of each accessor below must be kept equal to
// the field's type by hand; a different size would touch the neighbouring fields or only part of
// this one.
#define HEAD_FIELD(field) offsetof(HXCameraHeadContents, field)

// Like the other field setters below, it adds no check of the value: it pairs an offset with a
// value and leaves the work and the use of writeToFlash to setCameraHeadField.
bool HX7Impl::setEmitterType(HXEmitterType type, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(emitterType), type, writeToFlash);
}

bool HX7Impl::setLensType(HXLensType type, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(lensType), type, writeToFlash);
}

// The pointer is handed on untested, as in the other one-line getters below.
bool HX7Impl::getLensType(HXLensType* type) { return getCameraHeadField(HEAD_FIELD(lensType), type); }
bool HX7Impl::setLensCoatingType(HXLensCoatingType type, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(lensCoatingType), type, writeToFlash);
}

bool HX7Impl::getLensCoatingType(HXLensCoatingType* type) {
    return getCameraHeadField(HEAD_FIELD(lensCoatingType), type);
}

bool HX7Impl::setNominalBaseline(int32_t millimetres, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(nominalBaseline), millimetres, writeToFlash);
}

bool HX7Impl::getNominalBaseline(int32_t* millimetres) {
    return getCameraHeadField(HEAD_FIELD(nominalBaseline), millimetres);
}

bool HX7Impl::setLensTypeThird(HXLensType type, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(lensTypeThird), type, writeToFlash);
}

bool HX7Impl::getLensTypeThird(HXLensType* type) {
    return getCameraHeadField(HEAD_FIELD(lensTypeThird), type);
}

bool HX7Impl::setLensCoatingTypeThird(HXLensCoatingType type, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(lensCoatingTypeThird), type, writeToFlash);
}

bool HX7Impl::getLensCoatingTypeThird(HXLensCoatingType* type) {
    return getCameraHeadField(HEAD_FIELD(lensCoatingTypeThird), type);
}

bool HX7Impl::setNominalBaselineThird(int32_t millimetres, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(nominalBaselineThird), millimetres, writeToFlash);
}

bool HX7Impl::getNominalBaselineThird(int32_t* millimetres) {
    return getCameraHeadField(HEAD_FIELD(nominalBaselineThird), millimetres);
}

// This number steers other methods: getEmitterType and getModuleModelNumber compare the version in
// the cached block with 9 to decide whether a field is present or a substitute is used.
bool HX7Impl::setCameraHeadVersion(uint32_t version, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(headVersion), version, writeToFlash);
}

bool HX7Impl::getCameraHeadVersion(uint32_t* version) {
    return getCameraHeadField(HEAD_FIELD(headVersion), version);
}

bool HX7Impl::setImagerModelNumber(uint32_t number, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(imagerModelNumber), number, writeToFlash);
}

bool HX7Impl::getImagerModelNumber(uint32_t* number) {
    return getCameraHeadField(HEAD_FIELD(imagerModelNumber), number);
}

bool HX7Impl::setModuleRevisionNumber(uint32_t number, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(moduleRevisionNumber), number, writeToFlash);
}

bool HX7Impl::getModuleRevisionNumber(uint32_t* number) {
    return getCameraHeadField(HEAD_FIELD(moduleRevisionNumber), number);
}

bool HX7Impl::setCameraSerialNumber(uint32_t serialNumber, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(serialNumber), serialNumber, writeToFlash);
}

bool HX7Impl::setCalibrationDate(double secondsSince1970, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(calibrationDate), secondsSince1970, writeToFlash);
}

bool HX7Impl::getCalibrationDate(double* secondsSince1970) {
    return getCameraHeadField(HEAD_FIELD(calibrationDate), secondsSince1970);
}

bool HX7Impl::setOEMID(int32_t id, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(oemId), id, writeToFlash);
}

bool HX7Impl::getOEMID(int32_t* id) { return getCameraHeadField(HEAD_FIELD(oemId), id); }
bool HX7Impl::setPlatformCameraSupport(uint8_t support, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(platformCameraSupport), support, writeToFlash);
}

bool HX7Impl::getPlatformCameraSupport(uint8_t* support) {
    return getCameraHeadField(HEAD_FIELD(platformCameraSupport), support);
}

bool HX7Impl::setPlatformCameraFocus(uint32_t focus, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(platformCameraFocus), focus, writeToFlash);
}

bool HX7Impl::setLensTypePlatform(HXLensType type, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(lensTypePlatform), type, writeToFlash);
}

bool HX7Impl::setImagerTypePlatform(HXPlatformImagerType type, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(imagerTypePlatform), type, writeToFlash);
}

bool HX7Impl::getLensTypePlatform(HXLensType* type) {
    return getCameraHeadField(HEAD_FIELD(lensTypePlatform), type);
}

bool HX7Impl::getImagerTypePlatform(HXPlatformImagerType* type) {
    return getCameraHeadField(HEAD_FIELD(imagerTypePlatform), type);
}

bool HX7Impl::setPRQ(uint8_t prq, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(prq), prq, writeToFlash);
}

bool HX7Impl::getPRQ(uint8_t* prq) { return getCameraHeadField(HEAD_FIELD(prq), prq); }

namespace {
// An array cannot be passed by value, so the struct lets the four bytes go through
// setCameraHeadField as one field in one call.
struct ModuleModelNumber {
    uint8_t part[4];
};
// Same purpose for the three baselines: 12 bytes written as a single field, so they cannot be
// updated one without the others.
struct NominalBaselinePlatform {
    int32_t millimetres[3];
};
}  // namespace

// The arguments fill bytes 0 to 3 in the order given.
bool HX7Impl::setModuleModelNumber(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool writeToFlash) {
    return setCameraHeadField(HEAD_FIELD(moduleModelNumber), ModuleModelNumber{{a, b, c, d}}, writeToFlash);
}

// The number is worked out first and handed out last: the pointers and the camera information are
// checked in between, so either all four outputs are written or none.
bool HX7Impl::getModuleModelNumber(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d) {
    // The result of the look-up is not tested; the serial number starts at 0, and
    // requireCameraInfo below decides whether anything derived from it is handed out.
    uint32_t serialNumber = 0;
    getCameraSerialNumber(serialNumber);
    ModuleModelNumber number{};
    // From version 9 the four bytes are copied from the cached block. Below that, the serial
    // number is divided by ten million: 1349999999 gives 134 and so 4, 2, 2, 0, while 1350000000
    // gives 135 and so 4, 2, 3, 0.
    if (state.cameraInfo.headVersion >= 9) {
        std::memcpy(number.part, state.cameraInfo.moduleModelNumber, sizeof number.part);
    } else {
        // Older heads carry no model number: it follows from the serial number's range.
        number = ModuleModelNumber{{4, 2, static_cast<uint8_t>(serialNumber / 10000000u < 135u ? 2 : 3), 0}};
    }
    return HXTry(lastError, [&] {
        if (a == nullptr || b == nullptr || c == nullptr || d == nullptr) {
            throw HXError(HX_INVALID_ARG, "Null pointer argument");
        }
        // Stands before the first write, because the version tested above means nothing without
        // camera information.
        requireCameraInfo();
        *a = number.part[0];
        *b = number.part[1];
        *c = number.part[2];
        *d = number.part[3];
    });
}

bool HX7Impl::setNominalBaselinePlatform(const int32_t millimetres[3], bool writeToFlash) {
    // Tested before the copy below, which would read through the pointer. The HXTry body does
    // nothing but throw, so that the error is recorded like the others.
    if (millimetres == nullptr) {
        return HXTry(lastError, [] { throw HXError(HX_INVALID_ARG, "Null pointer argument"); });
    }
    NominalBaselinePlatform values;
    // The size comes from the struct member: the parameter is a plain pointer despite its [3], and
    // its sizeof would be that of a pointer. The caller must supply three values.
    std::memcpy(values.millimetres, millimetres, sizeof values.millimetres);
    return setCameraHeadField(HEAD_FIELD(nominalBaselinePlatform), values, writeToFlash);
}

bool HX7Impl::getNominalBaselinePlatform(int32_t millimetres[3]) {
    // A plain accessor: no trap, the last error stays.
    if (millimetres == nullptr || !state.cameraInfoValid) {
        return false;
    }
    // Served from the cached block without asking the camera. The length is the cached field's, so
    // the caller's array needs room for three values.
    std::memcpy(millimetres, state.cameraInfo.nominalBaselinePlatform,
                sizeof state.cameraInfo.nominalBaselinePlatform);
    return true;
}

// Answers with the library's own constant, not with the version of the connected head, and so
// works without a camera.
bool HX7Impl::getLatestCameraHeadVersion(uint32_t* version) {
    if (version == nullptr) {
        return false;
    }
    *version = HX_LATEST_CAMERA_HEAD_VERSION;
    return true;
}

// Operations this library never implemented: a warning, no trap, the last error stays.
void HX7Impl::setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead(const char*) {
    // The file and line macros stand in each stub, not in the helper, so the warning points at the
    // operation that was called.
    warnUnimplemented(__FILE__, __LINE__,
                      "HX7Impl::setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead");
}

void HX7Impl::setUseNullRemap(bool) { warnUnimplemented(__FILE__, __LINE__, "HX7Impl::setUseNullRemap"); }
bool HX7Impl::getCameraInfoKnown() {
    warnUnimplemented(__FILE__, __LINE__, "HX7Impl::getCameraInfoKnown");
    // A fixed answer that says nothing about the camera; whether the cached information is usable
    // is kept in state.cameraInfoValid.
    return false;
}

void HX7Impl::enableConvertData() { warnUnimplemented(__FILE__, __LINE__, "HX7Impl::enableConvertData"); }
bool HX7Impl::isConvertDataEnabled() {
    warnUnimplemented(__FILE__, __LINE__, "HX7Impl::isConvertDataEnabled");
    return false;
}

void HX7Impl::enableUsingCurrentTimeForFileMode(bool) {
    warnUnimplemented(__FILE__, __LINE__, "HX7Impl::enableUsingCurrentTimeForFileMode");
}

bool HX7Impl::isUsingCurrentTimeForFileModeEnabled() {
    warnUnimplemented(__FILE__, __LINE__, "HX7Impl::isUsingCurrentTimeForFileModeEnabled");
    return false;
}

// Operations that reach the camera.
bool HX7Impl::setCalibRectParameters(const CalibRectParameters* parameters, bool writeToFlash) {
    // With writeToFlash off the record goes to the camera and nothing in the object changes. With
    // it on, the record is judged, the mode tables and the stored calibration are replaced, and
    // the write comes last.
    return HXTry(lastError, [&] {
        requirePointer(parameters);
        HXDevice& device = requireDevice("setCalibRectParameters");
        const CalibRectParameters& record = *parameters;
        if (!writeToFlash) {
            // Applied to the camera at once; the object keeps reporting its previous calibration.
            if (!device.applyCalibRectParametersImmediate(record)) {
                throw HXError(HX_HARDWARE_ERROR,
                              "Unable to write-immediate calibration/rectification parameters!");
            }
            // Leaves only the lambda, so HXTry sees a normal end and the call counts as
            // successful.
            return;
        }
        // The record is checked as probing checks it, so an implausible record is never reported as a
        // valid calibration; it is still written, as the caller asked.
        const bool valid = validateCalibRectParameters(record);
        // Both conditions must hold: with a support value of 0 the extra check is not run and the
        // platform calibration counts as not valid.
        const bool platformValid =
            state.cameraInfo.platformCameraSupport != 0 && acceptCalibRectParametersExtra(record);
        // The tables and the stored calibration are built from the same record and the same
        // verdict, so the modes on offer and the reported calibration agree.
        rebuildModeTables(device, record, valid, modeTables);
        state.assignCalibration(valid, platformValid, record);
        // A failed write leaves the new tables and calibration in effect in the object.
        if (!device.writeCalibRectParamters(record, false)) {
            throw HXError(HX_HARDWARE_ERROR, "Unable to write calibration/rectification parameters!");
        }
    });
}

// The false selects the working slot; the recovery versions further down take the same path with
// true.
bool HX7Impl::setCameraModuleInfo(const HXCameraHeadContents* block) {
    return writeModuleInfo(*this, block, false);
}

bool HX7Impl::getCameraModuleInfo(HXCameraHeadContents* block) {
    return readModuleInfo(*this, block, false);
}

// Touches only the recovery copy: the record is not judged, and the mode tables and the stored
// calibration stay as they are.
bool HX7Impl::setRecoveryCalibRectParameters(const CalibRectParameters* parameters) {
    return HXTry(lastError, [&] {
        requirePointer(parameters);
        if (!requireDevice("setRecoveryCalibRectParameters")
                 .writeCalibRectParamters(*parameters, true)) {
            throw HXError(HX_HARDWARE_ERROR,
                          "Unable to write recovery calibration/rectification parameters!");
        }
    });
}

// Reads the recovery copy straight into the caller's record and does not adopt it; to put it to
// use, pass it to setCalibRectParameters.
bool HX7Impl::getRecoveryCalibRectParameters(CalibRectParameters* parameters) {
    return HXTry(lastError, [&] {
        requirePointer(parameters);
        if (!requireDevice("getRecoveryCalibRectParameters")
                 .readCalibRectParameters(*parameters, true)) {
            throw HXError(HX_HARDWARE_ERROR, "Unable to read recovery calibration/rectification parameters!");
        }
    });
}

bool HX7Impl::setRecoveryCameraModuleInfo(const HXCameraHeadContents* block) {
    return writeModuleInfo(*this, block, true);
}

bool HX7Impl::getRecoveryCameraModuleInfo(HXCameraHeadContents* block) {
    return readModuleInfo(*this, block, true);
}

// The flag has no effect: a failed write is raised by the device whatever it says.
bool HX7Impl::setRegister(uint32_t address, uint32_t value, bool /*ignoreFailure*/) {
    return HXTry(lastError, [&] {
        checkDevice("setRegister", requireDevice("setRegister").WriteRegister(address, value));
    });
}

bool HX7Impl::getRegister(uint32_t address, uint32_t* value) {
    return HXTry(lastError, [&] {
        // Comes first, so a null pointer is reported before the camera is asked.
        requirePointer(value);
        // The word is read into a local, so the caller's value stays as it was when the read
        // fails.
        uint32_t word = 0;
        checkDevice("getRegister", requireDevice("getRegister").ReadRegister(address, word));
        *value = word;
    });
}

// Both numbers are passed on unchanged and not kept in the object, so startCapture does not send
// them again.
bool HX7Impl::setControlRetry(int32_t attempts, int32_t intervalMs) {
    return HXTry(lastError, [&] {
        // A refusal by the camera is reported under this name, a missing device under
        // setControlRetry.
        checkDevice("configTryOut",
                    requireDevice("setControlRetry").setControlRetry(attempts, intervalMs));
    });
}
