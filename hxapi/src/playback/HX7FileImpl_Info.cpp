// Calibration, camera information and version texts of the playback camera, all from the recorded
// header in memory (nothing is written back to the recording), and the factory operations that
// need a camera head: stubs that warn on standard error and leave the last error alone.

#include <cstddef>

#include "hxapi/HXCameraHeadContents.h"
#include "live/CameraOpen.h"
#include "playback/HX7FileImpl.h"

// ---- Calibration: the camera state checks and computes, under the trap

bool HX7FileImpl::isCalibrationValid() { return cameraState.calibrationValid; }

bool HX7FileImpl::getCalibIntrinsicsZ(HXCalibIntrinsicsRectified& intrinsics) {
    // The lambda returns nothing: success is told by its not throwing, and HXTry makes the bool
    // from that and puts a thrown error into lastError. A getter added here has to throw HXError
    // on refusal; a flag returned inside the lambda would be lost.
    return HXTry(lastError, [&] { cameraState.getCalibIntrinsicsZ(intrinsics); });
}

bool HX7FileImpl::getCalibIntrinsicsRectLeftRight(HXCalibIntrinsicsRectified& intrinsics) {
    return HXTry(lastError, [&] { cameraState.getCalibIntrinsicsRectLeftRight(intrinsics); });
}

// One number is enough between the rectified images, whose rows are aligned: they differ by a
// shift along a single axis. The non-rectified pair needs the rotation and translation of
// getCalibExtrinsicsNonRectLeftToNonRectRight.
bool HX7FileImpl::getCalibExtrinsicsRectLeftToRectRight(double& baseline) {
    return HXTry(lastError, [&] { cameraState.getCalibExtrinsicsRectLeftToRectRight(baseline); });
}

bool HX7FileImpl::getCalibIntrinsicsNonRectLeft(HXCalibIntrinsicsNonRectified& intrinsics) {
    return HXTry(lastError, [&] { cameraState.getCalibIntrinsicsNonRectLeft(intrinsics); });
}

bool HX7FileImpl::getCalibIntrinsicsNonRectRight(HXCalibIntrinsicsNonRectified& intrinsics) {
    return HXTry(lastError, [&] { cameraState.getCalibIntrinsicsNonRectRight(intrinsics); });
}

// The array sizes are not checked by the compiler, since both parameters are plain pointers: the
// caller must supply room for nine doubles of rotation and three of translation.
bool HX7FileImpl::getCalibExtrinsicsNonRectLeftToNonRectRight(double rotation[9], double translation[3]) {
    return HXTry(lastError, [&] { cameraState.getCalibExtrinsicsNonRectLeftToNonRectRight(rotation, translation); });
}

// Untrapped, as on the live camera: a refusal reaches the caller as HXError.
float HX7FileImpl::getZToDisparityConstant() { return cameraState.getZToDisparityConstant(); }

bool HX7FileImpl::getCalibZToWorldTransform(double rotation[9], double translation[3]) {
    return HXTry(lastError, [&] { cameraState.getCalibZToWorldTransform(rotation, translation); });
}

bool HX7FileImpl::getCalibRectParameters(CalibRectParameters& parameters) {
    return HXTry(lastError, [&] { cameraState.getCalibRectParameters(parameters); });
}

// Works on the camera state in memory, so unlike setCalibRectParameters further down it is no stub
// and needs no camera head.
bool HX7FileImpl::setCalibZToWorldTransform(const double rotation[9], const double translation[3]) {
    return HXTry(lastError, [&] { cameraState.setCalibZToWorldTransform(rotation, translation); });
}

bool HX7FileImpl::getCalibIntrinsicsRectThird(HXCalibIntrinsicsRectified& intrinsics) {
    return HXTry(lastError, [&] { cameraState.getCalibIntrinsicsRectThird(intrinsics); });
}

bool HX7FileImpl::getCalibExtrinsicsZToRectThird(double translation[3]) {
    return HXTry(lastError, [&] { cameraState.getCalibExtrinsicsZToRectThird(translation); });
}

bool HX7FileImpl::getCalibIntrinsicsNonRectThird(HXCalibIntrinsicsNonRectified& intrinsics) {
    return HXTry(lastError, [&] { cameraState.getCalibIntrinsicsNonRectThird(intrinsics); });
}

bool HX7FileImpl::getCalibExtrinsicsZToNonRectThird(double rotation[9], double translation[3]) {
    return HXTry(lastError, [&] { cameraState.getCalibExtrinsicsZToNonRectThird(rotation, translation); });
}

bool HX7FileImpl::getCalibExtrinsicsRectThirdToNonRectThird(double rotation[9]) {
    return HXTry(lastError, [&] { cameraState.getCalibExtrinsicsRectThirdToNonRectThird(rotation); });
}

// ---- Versions

const char* HX7FileImpl::getFirmwareVersionString() { return cameraState.firmwareVersion.c_str(); }

// Untrapped: a text that is not four numbers throws std::runtime_error to the caller.
void HX7FileImpl::getFirmwareVersion(int& a, int& b, int& c, int& d) {
    parseFirmwareVersion(cameraState.firmwareVersion, a, b, c, d);
}

// The text is kept in a member because the caller gets a bare pointer, which would dangle if it
// came from a local string. The next call assigns the member anew, so a pointer from an earlier
// call must not be used after that.
const char* HX7FileImpl::getSoftwareVersionString() {
    // The result type is spelled out because it cannot be deduced from nullptr, the value the
    // caller gets on failure. lastError is not handed over here, in contrast to the HXTry calls.
    return HXTryReturn<const char*>(nullptr, [this] {
        softwareVersionText = getSoftwareVersion();
        return softwareVersionText.c_str();
    });
}

// ---- Camera information: fields of the recorded block, read and written by offset

#define INFO_FIELD(field) offsetof(HXCameraHeadContents, field)

// Refuses by throwing, so it must run inside a trap where the caller is to get false and a last
// error instead of an exception.
void HX7FileImpl::checkInfoField(std::size_t offset, std::size_t size, const void* value) {
    if (value == nullptr) {
        throw HXError(HX_INVALID_ARG, "Null pointer argument");
    }
    // Written with a subtraction because the sum offset + size could wrap around and pass. The
    // first test keeps the subtraction itself from wrapping. In a block of 200 bytes, offset 196
    // with size 4 passes, as 4 is not above 200 - 196, while size 8 is refused.
    if (offset > sizeof(HXCameraHeadContents) || size > sizeof(HXCameraHeadContents) - offset) {
        throw HXError(HX_INVALID_ARG, "Camera head field outside the block");
    }
}

// Besides the offset, getInfoField is given nothing but the address, so the pointer's type has to
// tell how many bytes to read. It must have the width of the field in HXCameraHeadContents, or
// neighbouring bytes are taken too. The same holds for the values given to setInfoField.
bool HX7FileImpl::getCameraSerialNumber(uint32_t& serialNumber) {
    return getInfoField(INFO_FIELD(serialNumber), &serialNumber);
}

// The unnamed flag is dropped, here and in the other setters of this group: true and false do the
// same.
bool HX7FileImpl::setCameraSerialNumber(uint32_t serialNumber, bool) {
    return setInfoField(INFO_FIELD(serialNumber), serialNumber);
}

bool HX7FileImpl::setImagerModelNumber(uint32_t number, bool) {
    return setInfoField(INFO_FIELD(imagerModelNumber), number);
}

bool HX7FileImpl::getImagerModelNumber(uint32_t* number) { return getInfoField(INFO_FIELD(imagerModelNumber), number); }

bool HX7FileImpl::setModuleRevisionNumber(uint32_t number, bool) {
    return setInfoField(INFO_FIELD(moduleRevisionNumber), number);
}

bool HX7FileImpl::getModuleRevisionNumber(uint32_t* number) {
    return getInfoField(INFO_FIELD(moduleRevisionNumber), number);
}

bool HX7FileImpl::setNominalBaselineThird(int32_t millimetres, bool) {
    return setInfoField(INFO_FIELD(nominalBaselineThird), millimetres);
}

bool HX7FileImpl::getNominalBaselineThird(int32_t* millimetres) {
    return getInfoField(INFO_FIELD(nominalBaselineThird), millimetres);
}

namespace {
// Gathers the four bytes into one value, so that a single setInfoField call stores them. An array
// of uint8_t has no padding and no byte order; a uint32_t built from the same numbers would lie
// differently on little-endian and big-endian machines.
struct ModuleModelNumber {
    uint8_t bytes[4];
};
}  // namespace

// Bytes 104 to 107, in the order of the arguments.
bool HX7FileImpl::setModuleModelNumber(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool) {
    // With the arguments 1, 2, 3 and 4, byte 104 gets 1 and byte 107 gets 4.
    return setInfoField(INFO_FIELD(moduleModelNumber), ModuleModelNumber{{a, b, c, d}});
}

bool HX7FileImpl::getModuleModelNumber(uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d) {
    return HXTry(lastError, [&] {
        // All four pointers are tested before the first write, so a refused call leaves the
        // caller's variables as they were.
        if (a == nullptr || b == nullptr || c == nullptr || d == nullptr) {
            throw HXError(HX_INVALID_ARG, "Null pointer argument");
        }
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&cameraState.cameraInfo) +
                                     INFO_FIELD(moduleModelNumber);
        *a = bytes[0];
        *b = bytes[1];
        *c = bytes[2];
        *d = bytes[3];
    });
}

bool HX7FileImpl::setLensTypeThird(HXLensType type, bool) { return setInfoField(INFO_FIELD(lensTypeThird), type); }
bool HX7FileImpl::getLensTypeThird(HXLensType* type) { return getInfoField(INFO_FIELD(lensTypeThird), type); }

bool HX7FileImpl::setLensCoatingTypeThird(HXLensCoatingType type, bool) {
    return setInfoField(INFO_FIELD(lensCoatingTypeThird), type);
}

bool HX7FileImpl::getLensCoatingTypeThird(HXLensCoatingType* type) {
    return getInfoField(INFO_FIELD(lensCoatingTypeThird), type);
}

bool HX7FileImpl::setEmitterType(HXEmitterType type, bool) { return setInfoField(INFO_FIELD(emitterType), type); }
bool HX7FileImpl::getEmitterType(HXEmitterType& type) { return getInfoField(INFO_FIELD(emitterType), &type); }

bool HX7FileImpl::setCalibrationDate(double secondsSince1970, bool) {
    return setInfoField(INFO_FIELD(calibrationDate), secondsSince1970);
}

bool HX7FileImpl::getCalibrationDate(double* secondsSince1970) {
    return getInfoField(INFO_FIELD(calibrationDate), secondsSince1970);
}

// Changes the stored number alone: the fields are still reached through the one layout of
// HXCameraHeadContents, whatever version is set.
bool HX7FileImpl::setCameraHeadVersion(uint32_t version, bool) { return setInfoField(INFO_FIELD(headVersion), version); }
bool HX7FileImpl::getCameraHeadVersion(uint32_t* version) { return getInfoField(INFO_FIELD(headVersion), version); }

bool HX7FileImpl::setNominalBaseline(int32_t millimetres, bool) {
    return setInfoField(INFO_FIELD(nominalBaseline), millimetres);
}

bool HX7FileImpl::getNominalBaseline(int32_t* millimetres) {
    return getInfoField(INFO_FIELD(nominalBaseline), millimetres);
}

bool HX7FileImpl::setLensType(HXLensType type, bool) { return setInfoField(INFO_FIELD(lensType), type); }
bool HX7FileImpl::getLensType(HXLensType* type) { return getInfoField(INFO_FIELD(lensType), type); }

bool HX7FileImpl::setLensCoatingType(HXLensCoatingType type, bool) {
    return setInfoField(INFO_FIELD(lensCoatingType), type);
}

bool HX7FileImpl::getLensCoatingType(HXLensCoatingType* type) {
    return getInfoField(INFO_FIELD(lensCoatingType), type);
}

#undef INFO_FIELD

// The newest head layout, whatever the recording holds; the last error stays.
bool HX7FileImpl::getLatestCameraHeadVersion(uint32_t* version) {
    // Tested by hand, outside the trap, so null gives a bare false and no HX_INVALID_ARG.
    if (version == nullptr) {
        return false;
    }
    *version = HX_LATEST_CAMERA_HEAD_VERSION;
    return true;
}

void HX7FileImpl::setLastErrorStatus(HXStatus status) { lastError.set(status, std::string("User specified error")); }

// ---- Stubs: a camera head, flash or platform camera would be needed

#define HX_PLAYBACK_STUB(name) warnUnimplemented(__FILE__, __LINE__, "HX7FileImpl::" name)

bool HX7FileImpl::setCalibRectParameters(const CalibRectParameters*, bool) {
    // The macro joins the class prefix and the name as adjacent string literals, so its argument
    // must be a literal. __LINE__ is filled in where the macro is used, so the warning points at
    // the stub that was called.
    HX_PLAYBACK_STUB("setCalibRectParameters");
    // False tells the caller that nothing was done, but lastError may still hold the status of an
    // earlier call and does not explain this refusal.
    return false;
}

bool HX7FileImpl::setCameraModuleInfo(const HXCameraHeadContents*) {
    HX_PLAYBACK_STUB("setCameraModuleInfo");
    return false;
}

// The caller's structure is not filled. Single fields of the recorded block can still be read,
// through the getters above.
bool HX7FileImpl::getCameraModuleInfo(HXCameraHeadContents*) {
    HX_PLAYBACK_STUB("getCameraModuleInfo");
    return false;
}

bool HX7FileImpl::setRecoveryCalibRectParameters(const CalibRectParameters*) {
    HX_PLAYBACK_STUB("setRecoveryCalibRectParameters");
    return false;
}

bool HX7FileImpl::getRecoveryCalibRectParameters(CalibRectParameters*) {
    HX_PLAYBACK_STUB("getRecoveryCalibRectParameters");
    return false;
}

bool HX7FileImpl::setRecoveryCameraModuleInfo(const HXCameraHeadContents*) {
    HX_PLAYBACK_STUB("setRecoveryCameraModuleInfo");
    return false;
}

bool HX7FileImpl::getRecoveryCameraModuleInfo(HXCameraHeadContents*) {
    HX_PLAYBACK_STUB("getRecoveryCameraModuleInfo");
    return false;
}

void HX7FileImpl::setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead(const char*) {
    HX_PLAYBACK_STUB("setPathOfCalibrationRectParamsInsteadOfParametersFromCameraHead");
}

void HX7FileImpl::setUseNullRemap(bool) { HX_PLAYBACK_STUB("setUseNullRemap"); }

// The false says nothing about the recorded block: the field getters above do not depend on it.
bool HX7FileImpl::getCameraInfoKnown() {
    HX_PLAYBACK_STUB("getCameraInfoKnown");
    return false;
}

void HX7FileImpl::enableConvertData() { HX_PLAYBACK_STUB("enableConvertData"); }

// enableConvertData stores nothing, so the answer is false even after it was called.
bool HX7FileImpl::isConvertDataEnabled() {
    HX_PLAYBACK_STUB("isConvertDataEnabled");
    return false;
}

void HX7FileImpl::enableUsingCurrentTimeForFileMode(bool) { HX_PLAYBACK_STUB("enableUsingCurrentTimeForFileMode"); }

// Playback frame times always come from frame numbers.
bool HX7FileImpl::isUsingCurrentTimeForFileModeEnabled() {
    HX_PLAYBACK_STUB("isUsingCurrentTimeForFileModeEnabled");
    return false;
}

bool HX7FileImpl::setRegister(uint32_t, uint32_t, bool) {
    HX_PLAYBACK_STUB("setRegister");
    return false;
}

// The value behind the pointer stays unwritten, so a caller that ignores the result must have
// initialised it.
bool HX7FileImpl::getRegister(uint32_t, uint32_t*) {
    HX_PLAYBACK_STUB("getRegister");
    return false;
}

bool HX7FileImpl::setOEMID(int32_t, bool) {
    HX_PLAYBACK_STUB("setOEMID");
    return false;
}

bool HX7FileImpl::getOEMID(int32_t*) {
    HX_PLAYBACK_STUB("getOEMID");
    return false;
}

bool HX7FileImpl::setPlatformCameraSupport(uint8_t, bool) {
    HX_PLAYBACK_STUB("setPlatformCameraSupport");
    return false;
}

bool HX7FileImpl::getPlatformCameraSupport(uint8_t*) {
    HX_PLAYBACK_STUB("getPlatformCameraSupport");
    return false;
}

bool HX7FileImpl::setPlatformCameraFocus(uint32_t, bool) {
    HX_PLAYBACK_STUB("setPlatformCameraFocus");
    return false;
}

bool HX7FileImpl::setNominalBaselinePlatform(const int32_t[3], bool) {
    HX_PLAYBACK_STUB("setNominalBaselinePlatform");
    return false;
}

bool HX7FileImpl::setLensTypePlatform(HXLensType, bool) {
    HX_PLAYBACK_STUB("setLensTypePlatform");
    return false;
}

bool HX7FileImpl::setImagerTypePlatform(HXPlatformImagerType, bool) {
    HX_PLAYBACK_STUB("setImagerTypePlatform");
    return false;
}

bool HX7FileImpl::getNominalBaselinePlatform(int32_t[3]) {
    HX_PLAYBACK_STUB("getNominalBaselinePlatform");
    return false;
}

bool HX7FileImpl::getLensTypePlatform(HXLensType*) {
    HX_PLAYBACK_STUB("getLensTypePlatform");
    return false;
}

bool HX7FileImpl::getImagerTypePlatform(HXPlatformImagerType*) {
    HX_PLAYBACK_STUB("getImagerTypePlatform");
    return false;
}

bool HX7FileImpl::setPRQ(uint8_t, bool) {
    HX_PLAYBACK_STUB("setPRQ");
    return false;
}

bool HX7FileImpl::getPRQ(uint8_t*) {
    HX_PLAYBACK_STUB("getPRQ");
    return false;
}

bool HX7FileImpl::setControlRetry(int32_t, int32_t) {
    HX_PLAYBACK_STUB("setControlRetry");
    return false;
}

// The playback position, the capture stage and the frames of the last grab stay as they are.
bool HX7FileImpl::reset() {
    HX_PLAYBACK_STUB("reset");
    return false;
}

bool HX7FileImpl::setLRAutoExposureParameters(float, float, float, float, float, uint16_t, uint16_t, uint16_t,
                                              uint16_t) {
    HX_PLAYBACK_STUB("setLRAutoExposureParameters");
    return false;
}

// All nine references keep the values the caller had in them, so defaults set beforehand survive
// the call.
bool HX7FileImpl::getLRAutoExposureParameters(float&, float&, float&, float&, float&, uint16_t&, uint16_t&, uint16_t&,
                                              uint16_t&) {
    HX_PLAYBACK_STUB("getLRAutoExposureParameters");
    return false;
}

#undef HX_PLAYBACK_STUB
