// Stream modes, mode tables and stream enables. A choice checks the stage, tells the device and
// only then is stored in the camera state, so a failure leaves the stored choice as it was; the
// accessors answer from the camera state.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/StreamModeTables.h"

// Counts from the mode tables without a stage check or an error trap. The tables are rebuilt
// during probing, so the count describes the camera only after that.
int HX7Impl::getLRZResolutionModeCount(bool rectified) { return countLRZModes(modeTables, rectified); }

bool HX7Impl::getLRZResolutionMode(bool rectified, int index, int& zWidth, int& zHeight, int& framerate,
                                   HXPixelFormat& lrPixelFormat) {
    return HXTry(lastError, [&] {
        // Probing builds the tables from the device and its calibration; an index has no meaning
        // before then.
        stage.requireCalled(HX_STAGE_PROBED, "getLRZResolutionMode");
        getLRZMode(modeTables, rectified, index, zWidth, zHeight, framerate, lrPixelFormat);
    });
}

bool HX7Impl::setLRZResolutionMode(bool rectified, int zWidth, int zHeight, int framerate,
                                   HXPixelFormat lrPixelFormat) {
    return HXTry(lastError, [&] {
        HXDevice& held = requireDevice("setLRZResolutionMode");
        // A true result means the device stayed busy, and the change is refused before anything is
        // sent. This test precedes the stage check, so a busy, unprobed camera reports
        // HX_HARDWARE_IN_USE.
        if (held.waitWhileBusy()) throw HXError(HX_HARDWARE_IN_USE, "Device is in Use.");
        stage.requireCalled(HX_STAGE_PROBED, "setLRZResolutionMode");
        const HXLRZResolutionMode m = findLRZMode(modeTables, rectified, zWidth, zHeight, framerate, lrPixelFormat);
        // The device takes the full transferred depth line.
        const int bytesPerPixel = 2;
        // The width sent is derived from the line stride, not from the zWidth the caller asked
        // for: a stride of 1280 bytes at 2 bytes per pixel gives 640. Any extra pixels the device
        // transfers per line are thereby included.
        checkDevice("setLRZResolutionMode", held.setLRZResolutionMode(m.zDevice.getStrideInBytes() / bytesPerPixel,
                                                                      m.zDevice.getHeight(), m.framerate));
        checkDevice("setLRZResolutionMode", held.setLRRectification(rectified));
        // The format depends on whether the right image is enabled, so the current flag goes
        // along; enableRight applies the format again when that flag changes.
        checkDevice("setLRZResolutionMode", applyLRPixelFormat(held, m, state.rightEnabled));
        // Stored only after resolution, rectification and pixel format have all been accepted.
        state.lrzMode = m;
    });
}

bool HX7Impl::isLRPixelFormatSupported(HXPixelFormat pixelFormat) { return hasLRPixelFormat(modeTables, pixelFormat); }

int HX7Impl::getThirdResolutionModeCount(bool rectified) { return countThirdModes(modeTables, rectified); }

bool HX7Impl::getThirdResolutionMode(bool rectified, int index, int& width, int& height, int& framerate,
                                     HXPixelFormat& pixelFormat) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "getThirdResolutionMode");
        getThirdMode(modeTables, rectified, index, width, height, framerate, pixelFormat);
    });
}

bool HX7Impl::setThirdResolutionMode(bool rectified, int width, int height, int framerate,
                                     HXPixelFormat pixelFormat) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "setThirdResolutionMode");
        // The lookup comes before requireDevice, so an unknown combination is reported first.
        // Unlike the depth mode, no wait for a busy device is made here.
        const HXThirdResolutionMode m = findThirdMode(modeTables, rectified, width, height, framerate, pixelFormat);
        HXDevice& held = requireDevice("setThirdResolutionMode");
        // The device gets the shape in thirdDevice, while the accessors below answer from
        // thirdOutput, the shape meant for the client. The two must not be interchanged.
        checkDevice("setThirdResolutionMode",
                    held.setThirdResolutionMode(m.thirdDevice.getWidth(), m.thirdDevice.getHeight(), m.framerate));
        checkDevice("setThirdResolutionMode",
                    held.setThirdPixelFormat(toDevicePixelFormat(m.thirdDevice.getPixelFormat())));
        state.thirdMode = m;
    });
}

bool HX7Impl::isThirdPixelFormatSupported(HXPixelFormat pixelFormat) {
    return hasThirdPixelFormat(modeTables, pixelFormat);
}

int HX7Impl::getPlatformCameraResolutionModeCount(bool rectified) { return countPlatformModes(modeTables, rectified); }

bool HX7Impl::getPlatformCameraResolutionMode(bool rectified, int index, int& width, int& height) {
    // No stage check here, unlike the depth and Third queries; the table is consulted as it
    // stands.
    return HXTry(lastError, [&] { getPlatformMode(modeTables, rectified, index, width, height); });
}

bool HX7Impl::setPlatformCameraResolutionMode(bool rectified, int width, int height) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "setPlatformCameraResolutionMode");
        // The choice is only recorded: no device call is made for the platform camera, so success
        // says nothing about that camera's own state.
        state.platformMode = findPlatformMode(modeTables, rectified, width, height);
    });
}

// enableRight takes a framerate above 0 as the sign that a depth mode has been chosen.
int HX7Impl::getLRZFramerate() { return state.lrzMode.framerate; }

// Format and rectification both come from lrShape, so the two answers describe the same left/right
// images.
HXPixelFormat HX7Impl::getLRPixelFormat() { return state.lrShape().getPixelFormat(); }

bool HX7Impl::isLRRectified() { return state.lrShape().isRectified(); }

int HX7Impl::getThirdFramerate() { return state.thirdMode.framerate; }

HXPixelFormat HX7Impl::getThirdPixelFormat() { return state.thirdMode.thirdOutput.getPixelFormat(); }

bool HX7Impl::isThirdRectified() { return state.thirdMode.thirdOutput.isRectified(); }

bool HX7Impl::getPlatformCameraFocus(int32_t& focus) {
    // Read from the camera head by field offset, so the type of `focus` has to agree with the
    // field found there.
    return getCameraHeadField(offsetof(HXCameraHeadContents, platformCameraFocus), &focus);
}

int HX7Impl::getPlatformCameraWidth() { return state.platformMode.getWidth(); }

int HX7Impl::getPlatformCameraHeight() { return state.platformMode.getHeight(); }

bool HX7Impl::enableZ(bool on) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "enableZ");
        checkDevice("enableZ", requireDevice("enableZ").enableZ(on));
        // The flag follows the device: if the call fails, isZEnabled keeps its former answer.
        state.zEnabled = on;
    });
}

bool HX7Impl::enableLeft(bool on) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "enableLeft");
        // One left/right stream serves both images.
        checkDevice("enableLeft", requireDevice("enableLeft").enableLR(on || state.rightEnabled));
        // Only the left flag changes. With right on, enableLeft(false) sends enableLR(true) and
        // the stream keeps running for the right image. When probing switches both off in turn, it
        // is the enableRight call that stops the stream.
        state.leftEnabled = on;
    });
}

bool HX7Impl::enableRight(bool on) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "enableRight");
        HXDevice& held = requireDevice("enableRight");
        checkDevice("enableRight", held.enableLR(state.leftEnabled || on));
        // The stream's format follows the right flag: interleaved pair or left only.
        if (state.lrzMode.framerate > 0) checkDevice("enableRight", applyLRPixelFormat(held, state.lrzMode, on));
        state.rightEnabled = on;
    });
}

bool HX7Impl::enableThird(bool on) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "enableThird");
        // The Third stream has its own switch on the device, so no other flag has to be combined
        // with it.
        checkDevice("enableThird", requireDevice("enableThird").enableThird(on));
        state.thirdEnabled = on;
    });
}

// No device call: the crop only changes what the library hands out.
bool HX7Impl::enableLRCrop(bool on) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "enableLRCrop");
        // The crop cannot change during a capture, which keeps it the same for all frames of one
        // run.
        stage.requireNotCalled(HX_STAGE_CAPTURING, "enableLRCrop");
        state.lrCropEnabled = on;
    });
}

// These return the last accepted settings without asking the device. After a successful probe all
// streams are off and the crop is on.
bool HX7Impl::isZEnabled() { return state.zEnabled; }
bool HX7Impl::isLeftEnabled() { return state.leftEnabled; }
bool HX7Impl::isRightEnabled() { return state.rightEnabled; }
bool HX7Impl::isLRCropEnabled() { return state.lrCropEnabled; }
bool HX7Impl::isThirdEnabled() { return state.thirdEnabled; }
