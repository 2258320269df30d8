// Construction, faces, last error, logging, probing, stream modes and enables, and the refused
// depth settings of the playback camera.

#include "playback/HX7FileImpl.h"

#include <utility>

#include "core/HXLog.h"
#include "frame/HXFrameSet.h"
#include "live/StreamModeTables.h"

// Runs the set-up side of playback: it loads a recording's header into memory, then answers
// questions about modes, streams and depth settings from that copy. probeConfiguration fills
// cameraState and modes and moves the stage to HX_STAGE_PROBED; the setters here check that stage
// first, while the plain getters read the copy without checking. Operations that can fail run
// inside HXTry, which turns a thrown HXError into a false result and the stored last error. Mode
// and stream choices change only cameraState, and depth settings stay as recorded.
HX7FileImpl::HX7FileImpl() = default;

// The capture ends in the body because the reader, recorder and frame set still exist there;
// members are destroyed only after it returns.
HX7FileImpl::~HX7FileImpl() {
    // Trapped: a failure would only change the last error.
    stopCapture();
}

// Nothing is opened: the frames come from the recording.
bool HX7FileImpl::openDevice(int) { return true; }
// Changes nothing: the stage, the probed state and a running capture all stay as they are.
bool HX7FileImpl::closeDevice() { return true; }

HXPlatform HX7FileImpl::getPlatform() { return HX_PLATFORM_FILE; }

// Null here, as for the emitter and platform camera faces, so callers must test the pointer before
// use.
HXHardware* HX7FileImpl::getHardwareInterface() { return nullptr; }
// The returned face is this same object, so it lives no longer than the camera. It is returned
// even when the recording has no third stream; isThirdRecorded answers that.
HXThird* HX7FileImpl::getThirdInterface() { return this; }
HXEmitter* HX7FileImpl::getEmitterInterface() { return nullptr; }
HXFile* HX7FileImpl::getFileInterface() { return this; }
HXPlatformCamera* HX7FileImpl::getPlatformCameraInterface() { return nullptr; }

HXStatus HX7FileImpl::getLastErrorStatus() { return lastError.status; }
// The pointer leads into lastError's own string, so a later call that changes the last error can
// invalidate it. Copy the text to keep it.
const char* HX7FileImpl::getLastErrorText() { return lastError.text.c_str(); }

void HX7FileImpl::setLoggingLevel(HXLoggingLevel level, const char* logFile) { applyLoggingLevel(level, logFile); }

// The leading :: is needed: inside the class the plain name finds this two-argument member and
// hides the free function.
void HX7FileImpl::logCustomMessage(HXLoggingLevel level, const char* message) {
    ::logCustomMessage(level, message, LOG4CXX_LOCATION);
}

bool HX7FileImpl::probeConfiguration() {
    return HXTry(lastError, [this] {
        // The header is held in a local, so a read failure throws before any member of this object
        // is replaced.
        HXRecordingHeader header = reader.readHeader();
        // Allocates before anything changes: a failure leaves the object as it was.
        reader.prepareImages(header.state);
        // A running capture ends before its camera state goes.
        if (state.value >= HX_STAGE_CAPTURING) {
            endCapture();
        }
        // Moved only now, because prepareImages above still needed header.state. Probing again
        // therefore replaces any modes and enables the caller had chosen with those from the
        // header.
        cameraState = std::move(header.state);
        modes = std::move(header.modes);
        // Set last, so the stage says probed only once both the state and the mode tables are in
        // place.
        state.value = HX_STAGE_PROBED;
    });
}

// ---- Modes

int HX7FileImpl::getLRZResolutionModeCount(bool rectified) { return countLRZModes(modes, rectified); }

// Before probing, the stage check throws first and the output arguments are left untouched.
bool HX7FileImpl::getLRZResolutionMode(bool rectified, int index, int& zWidth, int& zHeight, int& framerate,
                                       HXPixelFormat& lrPixelFormat) {
    return HXTry(lastError, [&] {
        state.requireCalled(HX_STAGE_PROBED, "getLRZResolutionMode");
        getLRZMode(modes, rectified, index, zWidth, zHeight, framerate, lrPixelFormat);
    });
}

bool HX7FileImpl::setLRZResolutionMode(bool rectified, int zWidth, int zHeight, int framerate,
                                       HXPixelFormat lrPixelFormat) {
    return HXTry(lastError, [&] {
        state.requireCalled(HX_STAGE_PROBED, "setLRZResolutionMode");
        // The assignment happens only after the lookup returns, so a lookup that throws keeps the
        // previous mode.
        cameraState.lrzMode = findLRZMode(modes, rectified, zWidth, zHeight, framerate, lrPixelFormat);
    });
}

int HX7FileImpl::getLRZFramerate() { return cameraState.lrzMode.framerate; }
HXPixelFormat HX7FileImpl::getLRPixelFormat() { return cameraState.lrShape().getPixelFormat(); }
// Asks the whole mode table, not the selected mode, so true does not mean the format is in use
// now.
bool HX7FileImpl::isLRPixelFormatSupported(HXPixelFormat pixelFormat) { return hasLRPixelFormat(modes, pixelFormat); }
bool HX7FileImpl::isLRRectified() { return cameraState.lrShape().isRectified(); }

int HX7FileImpl::getZWidth() { return cameraState.lrzMode.zOutput.getWidth(); }
int HX7FileImpl::getZHeight() { return cameraState.lrzMode.zOutput.getHeight(); }
int HX7FileImpl::getLRWidth() { return cameraState.lrShape().getWidth(); }
int HX7FileImpl::getLRHeight() { return cameraState.lrShape().getHeight(); }
int HX7FileImpl::getLRUsedChannelBits() { return cameraState.lrShape().getUsedChannelBits(); }

int HX7FileImpl::getThirdResolutionModeCount(bool rectified) { return countThirdModes(modes, rectified); }

bool HX7FileImpl::getThirdResolutionMode(bool rectified, int index, int& width, int& height, int& framerate,
                                         HXPixelFormat& pixelFormat) {
    return HXTry(lastError, [&] {
        state.requireCalled(HX_STAGE_PROBED, "getThirdResolutionMode");
        getThirdMode(modes, rectified, index, width, height, framerate, pixelFormat);
    });
}

bool HX7FileImpl::setThirdResolutionMode(bool rectified, int width, int height, int framerate,
                                         HXPixelFormat pixelFormat) {
    return HXTry(lastError, [&] {
        state.requireCalled(HX_STAGE_PROBED, "setThirdResolutionMode");
        cameraState.thirdMode = findThirdMode(modes, rectified, width, height, framerate, pixelFormat);
    });
}

// This and the third-stream getters below read the selected mode, so a successful
// setThirdResolutionMode shows in them at once.
int HX7FileImpl::getThirdFramerate() { return cameraState.thirdMode.framerate; }
HXPixelFormat HX7FileImpl::getThirdPixelFormat() { return cameraState.thirdMode.thirdOutput.getPixelFormat(); }
bool HX7FileImpl::isThirdPixelFormatSupported(HXPixelFormat pixelFormat) {
    return hasThirdPixelFormat(modes, pixelFormat);
}
bool HX7FileImpl::isThirdRectified() { return cameraState.thirdMode.thirdOutput.isRectified(); }
int HX7FileImpl::getThirdWidth() { return cameraState.thirdMode.thirdOutput.getWidth(); }
int HX7FileImpl::getThirdHeight() { return cameraState.thirdMode.thirdOutput.getHeight(); }

// ---- Stream enables

void HX7FileImpl::enableStream(bool on, bool recorded, bool& enabled, const char* operation, const char* name) {
    // The stage is checked before the stream, so an unprobed camera reports the missing probe and
    // not a missing stream.
    state.requireCalled(HX_STAGE_PROBED, operation);
    // Switching off is accepted even for a stream that was not recorded. For example,
    // enableLeft(true) without a left stream fails with "Cannot enable left from this recording,
    // left was not recorded." and the flag keeps its value, while enableLeft(false) succeeds.
    if (on && !recorded) {
        throw HXError(HX_FILE_ERROR, "Cannot enable %s from this recording, %s was not recorded.", name, name);
    }
    enabled = on;
}

bool HX7FileImpl::enableZ(bool on) {
    // isZRecorded() is an argument, so it runs before the stage check inside enableStream, even on
    // an unprobed camera. The other three enables work the same way.
    return HXTry(lastError, [&] { enableStream(on, isZRecorded(), cameraState.zEnabled, "enableZ", "Z"); });
}

bool HX7FileImpl::enableLeft(bool on) {
    return HXTry(lastError,
                 [&] { enableStream(on, isLeftRecorded(), cameraState.leftEnabled, "enableLeft", "left"); });
}

bool HX7FileImpl::enableRight(bool on) {
    return HXTry(lastError,
                 [&] { enableStream(on, isRightRecorded(), cameraState.rightEnabled, "enableRight", "right"); });
}

bool HX7FileImpl::enableThird(bool on) {
    return HXTry(lastError,
                 [&] { enableStream(on, isThirdRecorded(), cameraState.thirdEnabled, "enableThird", "third"); });
}

// Accepted only between probing and the start of capture; the stream enables above have no such
// upper limit.
bool HX7FileImpl::enableLRCrop(bool on) {
    return HXTry(lastError, [&] {
        state.requireCalled(HX_STAGE_PROBED, "enableLRCrop");
        state.requireNotCalled(HX_STAGE_CAPTURING, "enableLRCrop");
        cameraState.lrCropEnabled = on;
    });
}

// Reports the switch only. A stream that is on still has a null image before the first capture or
// after capture stops.
bool HX7FileImpl::isZEnabled() { return cameraState.zEnabled; }
bool HX7FileImpl::isLeftEnabled() { return cameraState.leftEnabled; }
bool HX7FileImpl::isRightEnabled() { return cameraState.rightEnabled; }
bool HX7FileImpl::isThirdEnabled() { return cameraState.thirdEnabled; }
bool HX7FileImpl::isLRCropEnabled() { return cameraState.lrCropEnabled; }

// ---- Depth settings: recorded, never changed

bool HX7FileImpl::refuse(const char* operation, const char* text) {
    return HXTry(lastError, [&] {
        state.requireCalled(HX_STAGE_PROBED, operation);
        // Reached on every probed call, so refuse never returns true. The text goes in as an
        // argument, so a percent sign in it would not be read as a format.
        throw HXError(HX_FILE_ERROR, "%s", text);
    });
}

// The arguments are ignored: even the values getMinMaxZ returns are refused.
bool HX7FileImpl::setMinMaxZ(uint16_t, uint16_t) {
    return refuse("setMinMaxZ", "Cannot specify min/max Z when playing back from a recording.");
}

bool HX7FileImpl::setDisparityMultiplier(double) {
    return refuse("setDisparityMultiplier", "Cannot set disparity multiplier when playing back from a recording.");
}

bool HX7FileImpl::setZUnits(int) {
    return refuse("setZUnits", "Cannot set Z units when playing back from a recording.");
}

// Refused for false as well as true, even when the output is already in the requested state.
bool HX7FileImpl::enableDisparityOutput(bool) {
    return refuse("enableDisparityOutput", "Cannot enable disparity output when playing back from a recording.");
}

// The depth getters need no probe and cannot fail; before probing they return whatever cameraState
// was initialised with, not recorded values.
int HX7FileImpl::getDisparityShift() { return cameraState.disparityShift; }
bool HX7FileImpl::isDisparityOutputEnabled() { return cameraState.disparityOutputEnabled; }
double HX7FileImpl::getDisparityMultiplier() { return cameraState.disparityMultiplier; }

void HX7FileImpl::getMinMaxZ(uint16_t& minZ, uint16_t& maxZ) {
    minZ = cameraState.minZ;
    maxZ = cameraState.maxZ;
}

int HX7FileImpl::getZUnits() { return cameraState.zUnits; }
