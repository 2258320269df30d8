// Stream modes and mode tables; the accessors answer from the current modes in the camera state.

#include "live/HX7Impl.h"

int HX7Impl::getLRZResolutionModeCount(bool /*rectified*/) {
    notBuilt("getLRZResolutionModeCount");
    return 0;
}

bool HX7Impl::getLRZResolutionMode(bool /*rectified*/, int /*index*/, int& /*zWidth*/, int& /*zHeight*/,
                                   int& /*framerate*/, HXPixelFormat& /*lrPixelFormat*/) {
    return notBuilt("getLRZResolutionMode");
}

bool HX7Impl::setLRZResolutionMode(bool /*rectified*/, int /*zWidth*/, int /*zHeight*/, int /*framerate*/,
                                   HXPixelFormat /*lrPixelFormat*/) {
    return notBuilt("setLRZResolutionMode");
}

int HX7Impl::getLRZFramerate() { return state.lrzMode.framerate; }

HXPixelFormat HX7Impl::getLRPixelFormat() { return state.lrShape().getPixelFormat(); }

bool HX7Impl::isLRPixelFormatSupported(HXPixelFormat /*pixelFormat*/) {
    return notBuilt("isLRPixelFormatSupported");
}

bool HX7Impl::isLRRectified() { return state.lrShape().isRectified(); }

int HX7Impl::getThirdResolutionModeCount(bool /*rectified*/) {
    notBuilt("getThirdResolutionModeCount");
    return 0;
}

bool HX7Impl::getThirdResolutionMode(bool /*rectified*/, int /*index*/, int& /*width*/, int& /*height*/,
                                     int& /*framerate*/, HXPixelFormat& /*pixelFormat*/) {
    return notBuilt("getThirdResolutionMode");
}

bool HX7Impl::setThirdResolutionMode(bool /*rectified*/, int /*width*/, int /*height*/, int /*framerate*/,
                                     HXPixelFormat /*pixelFormat*/) {
    return notBuilt("setThirdResolutionMode");
}

int HX7Impl::getThirdFramerate() { return state.thirdMode.framerate; }

HXPixelFormat HX7Impl::getThirdPixelFormat() { return state.thirdMode.thirdOutput.getPixelFormat(); }

bool HX7Impl::isThirdPixelFormatSupported(HXPixelFormat /*pixelFormat*/) {
    return notBuilt("isThirdPixelFormatSupported");
}

bool HX7Impl::isThirdRectified() { return state.thirdMode.thirdOutput.isRectified(); }

int HX7Impl::getPlatformCameraResolutionModeCount(bool /*rectified*/) {
    notBuilt("getPlatformCameraResolutionModeCount");
    return 0;
}

bool HX7Impl::getPlatformCameraResolutionMode(bool /*rectified*/, int /*index*/, int& /*width*/,
                                              int& /*height*/) {
    return notBuilt("getPlatformCameraResolutionMode");
}

bool HX7Impl::setPlatformCameraResolutionMode(bool /*rectified*/, int /*width*/, int /*height*/) {
    return notBuilt("setPlatformCameraResolutionMode");
}

bool HX7Impl::getPlatformCameraFocus(int32_t& focus) {
    return getCameraHeadField(offsetof(HXCameraHeadContents, platformCameraFocus), &focus);
}

int HX7Impl::getPlatformCameraWidth() { return state.platformMode.getWidth(); }

int HX7Impl::getPlatformCameraHeight() { return state.platformMode.getHeight(); }
