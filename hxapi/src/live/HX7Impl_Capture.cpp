// Capture, grab and the frames of the last grab.

#include "live/HX7Impl.h"

bool HX7Impl::startCapture() { return notBuilt("startCapture"); }

bool HX7Impl::stopCapture() {
    if (stage.value != HX_STAGE_CAPTURING && stage.value != HX_STAGE_GRABBED) {
        // Not capturing: nothing to stop.
        return HXTry(lastError, [] {});
    }
    return notBuilt("stopCapture");
}

bool HX7Impl::grab() { return notBuilt("grab"); }

void* HX7Impl::getZImage() {
    notBuilt("getZImage");
    return nullptr;
}

void* HX7Impl::getLeftImage() {
    notBuilt("getLeftImage");
    return nullptr;
}

void* HX7Impl::getRightImage() {
    notBuilt("getRightImage");
    return nullptr;
}

void* HX7Impl::getThirdImage() {
    notBuilt("getThirdImage");
    return nullptr;
}

int HX7Impl::getZWidth() { return state.lrzMode.zOutput.getWidth(); }
int HX7Impl::getZHeight() { return state.lrzMode.zOutput.getHeight(); }
int HX7Impl::getLRWidth() { return state.lrShape().getWidth(); }
int HX7Impl::getLRHeight() { return state.lrShape().getHeight(); }
int HX7Impl::getLRUsedChannelBits() { return state.lrShape().getUsedChannelBits(); }
int HX7Impl::getThirdWidth() { return state.thirdMode.thirdOutput.getWidth(); }
int HX7Impl::getThirdHeight() { return state.thirdMode.thirdOutput.getHeight(); }

double HX7Impl::getFrameTime(bool /*secondTime*/) {
    notBuilt("getFrameTime");
    return 0.0;
}

int HX7Impl::getFrameNumber() {
    notBuilt("getFrameNumber");
    return 0;
}

double HX7Impl::getThirdFrameTime(bool /*secondTime*/) {
    notBuilt("getThirdFrameTime");
    return 0.0;
}

int HX7Impl::getThirdFrameNumber() {
    notBuilt("getThirdFrameNumber");
    return 0;
}
