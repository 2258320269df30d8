// Capture, grab and the frames of the last grab. The bodies are in CaptureControl.cpp.

#include "live/CaptureControl.h"
#include "live/HX7Impl.h"

bool HX7Impl::startCapture() {
    return HXTry(lastError, [this] { startCaptureBody(*this); });
}

bool HX7Impl::stopCapture() {
    return HXTry(lastError, [this] { stopCaptureBody(*this); });
}

bool HX7Impl::grab() {
    return HXTry(lastError, [this] { grabBody(*this); });
}

void* HX7Impl::getZImage() { return streamImage(*this, HX_STREAM_Z); }
void* HX7Impl::getLeftImage() { return streamImage(*this, HX_STREAM_LEFT); }
void* HX7Impl::getRightImage() { return streamImage(*this, HX_STREAM_RIGHT); }
void* HX7Impl::getThirdImage() { return streamImage(*this, HX_STREAM_THIRD); }

int HX7Impl::getZWidth() { return state.lrzMode.zOutput.getWidth(); }
int HX7Impl::getZHeight() { return state.lrzMode.zOutput.getHeight(); }
int HX7Impl::getLRWidth() { return state.lrShape().getWidth(); }
int HX7Impl::getLRHeight() { return state.lrShape().getHeight(); }
int HX7Impl::getLRUsedChannelBits() { return state.lrShape().getUsedChannelBits(); }
int HX7Impl::getThirdWidth() { return state.thirdMode.thirdOutput.getWidth(); }
int HX7Impl::getThirdHeight() { return state.thirdMode.thirdOutput.getHeight(); }

double HX7Impl::getFrameTime(bool secondTime) { return lrzFrameTime(*this, secondTime); }
int HX7Impl::getFrameNumber() { return lrzFrameNumber(*this); }
double HX7Impl::getThirdFrameTime(bool secondTime) { return thirdFrameTime(*this, secondTime); }
int HX7Impl::getThirdFrameNumber() { return thirdFrameNumber(*this); }
