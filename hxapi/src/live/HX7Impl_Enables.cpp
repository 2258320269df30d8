// Stream enables; the accessors answer from the camera state.

#include "live/HX7Impl.h"

#include "live/StreamChoices.h"

// Each setter passes the stage, the camera state and, except for the crop switch, the device to a
// shared body inside HXTry, so failures end up in lastError. The device pointer goes in untested
// and may be null. The accessors read the same state and need no device.
bool HX7Impl::enableZ(bool on) {
    return HXTry(lastError, [&] { enableZBody(stage, device.get(), state, on); });
}
bool HX7Impl::enableLeft(bool on) {
    return HXTry(lastError, [&] { enableLeftBody(stage, device.get(), state, on); });
}
bool HX7Impl::enableRight(bool on) {
    return HXTry(lastError, [&] { enableRightBody(stage, device.get(), state, on); });
}
bool HX7Impl::enableLRCrop(bool on) {
    return HXTry(lastError, [&] { enableLRCropBody(stage, state, on); });
}
bool HX7Impl::enableThird(bool on) {
    return HXTry(lastError, [&] { enableThirdBody(stage, device.get(), state, on); });
}

bool HX7Impl::isZEnabled() { return state.zEnabled; }
bool HX7Impl::isLeftEnabled() { return state.leftEnabled; }
bool HX7Impl::isRightEnabled() { return state.rightEnabled; }
bool HX7Impl::isLRCropEnabled() { return state.lrCropEnabled; }
bool HX7Impl::isThirdEnabled() { return state.thirdEnabled; }
