// Stream modes and mode tables; the accessors answer from the current modes in the camera state.

#include "live/HX7Impl.h"

#include "live/StreamChoices.h"
#include "live/StreamModeTables.h"

int HX7Impl::getLRZResolutionModeCount(bool rectified) { return countLRZModes(modeTables, rectified); }

bool HX7Impl::getLRZResolutionMode(bool rectified, int index, int& zWidth, int& zHeight, int& framerate,
                                   HXPixelFormat& lrPixelFormat) {
    return HXTry(lastError, [&] {
        stage.requireCalled(HX_STAGE_PROBED, "getLRZResolutionMode");
        getLRZMode(modeTables, rectified, index, zWidth, zHeight, framerate, lrPixelFormat);
    });
}

bool HX7Impl::setLRZResolutionMode(bool rectified, int zWidth, int zHeight, int framerate,
                                   HXPixelFormat lrPixelFormat) {
    return HXTry(lastError, [&] {
        setLRZResolutionModeBody(stage, device.get(), modeTables, state, rectified, zWidth, zHeight, framerate,
                                 lrPixelFormat);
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
        setThirdResolutionModeBody(stage, device.get(), modeTables, state, rectified, width, height, framerate,
                                   pixelFormat);
    });
}

bool HX7Impl::isThirdPixelFormatSupported(HXPixelFormat pixelFormat) {
    return hasThirdPixelFormat(modeTables, pixelFormat);
}

int HX7Impl::getPlatformCameraResolutionModeCount(bool rectified) { return countPlatformModes(modeTables, rectified); }

bool HX7Impl::getPlatformCameraResolutionMode(bool rectified, int index, int& width, int& height) {
    return HXTry(lastError, [&] { getPlatformMode(modeTables, rectified, index, width, height); });
}

bool HX7Impl::setPlatformCameraResolutionMode(bool rectified, int width, int height) {
    return HXTry(lastError,
                 [&] { setPlatformCameraResolutionModeBody(stage, modeTables, state, rectified, width, height); });
}

int HX7Impl::getLRZFramerate() { return state.lrzMode.framerate; }

HXPixelFormat HX7Impl::getLRPixelFormat() { return state.lrShape().getPixelFormat(); }

bool HX7Impl::isLRRectified() { return state.lrShape().isRectified(); }

int HX7Impl::getThirdFramerate() { return state.thirdMode.framerate; }

HXPixelFormat HX7Impl::getThirdPixelFormat() { return state.thirdMode.thirdOutput.getPixelFormat(); }

bool HX7Impl::isThirdRectified() { return state.thirdMode.thirdOutput.isRectified(); }

bool HX7Impl::getPlatformCameraFocus(int32_t& focus) {
    return getCameraHeadField(offsetof(HXCameraHeadContents, platformCameraFocus), &focus);
}

int HX7Impl::getPlatformCameraWidth() { return state.platformMode.getWidth(); }

int HX7Impl::getPlatformCameraHeight() { return state.platformMode.getHeight(); }
