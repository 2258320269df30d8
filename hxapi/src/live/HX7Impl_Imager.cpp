// Imager controls: exposure, gain, registers and the left/right auto-exposure parameters. The
// bodies are in ImagerControls.cpp.

#include "live/HX7Impl.h"
#include "live/LiveControls.h"

bool HX7Impl::setAutoExposure(HXwhichImager imager, bool on) {
    return hxlive::setAutoExposure(*this, imager, on);
}
bool HX7Impl::getAutoExposure(HXwhichImager imager, bool& on) {
    return hxlive::getAutoExposure(*this, imager, on);
}
bool HX7Impl::setImagerGain(float gain, HXwhichImager imager, int framerate) {
    return hxlive::setImagerGain(*this, gain, imager, framerate);
}
bool HX7Impl::getImagerGain(float& gain, HXwhichImager imager, int framerate) {
    return hxlive::getImagerGain(*this, gain, imager, framerate);
}
bool HX7Impl::getImagerMinMaxGain(float& minimum, float& maximum, float& defaultValue, float& step,
                                  HXwhichImager imager, int framerate) {
    return hxlive::getImagerMinMaxGain(*this, minimum, maximum, defaultValue, step, imager, framerate);
}
bool HX7Impl::setImagerExposure(float milliseconds, HXwhichImager imager, int framerate) {
    return hxlive::setImagerExposure(*this, milliseconds, imager, framerate);
}
bool HX7Impl::getImagerExposure(float& milliseconds, HXwhichImager imager, int framerate) {
    return hxlive::getImagerExposure(*this, milliseconds, imager, framerate);
}
bool HX7Impl::getImagerMinMaxExposure(float& minimum, float& maximum, float& defaultValue, float& step,
                                      HXwhichImager imager, int framerate) {
    return hxlive::getImagerMinMaxExposure(*this, minimum, maximum, defaultValue, step, imager, framerate);
}
bool HX7Impl::setImagerRegister(HXwhichImager imager, uint16_t address, uint32_t value, bool ignoreFailure) {
    return hxlive::setImagerRegister(*this, imager, address, value, ignoreFailure);
}
bool HX7Impl::setImagerRegister(HXwhichImager imager, uint16_t address, uint16_t value, bool ignoreFailure) {
    return hxlive::setImagerRegister(*this, imager, address, value, ignoreFailure);
}
bool HX7Impl::setImagerRegister(HXwhichImager imager, uint16_t address, uint8_t value, bool ignoreFailure) {
    return hxlive::setImagerRegister(*this, imager, address, value, ignoreFailure);
}
bool HX7Impl::getImagerRegister(HXwhichImager imager, uint16_t address, uint32_t& value) {
    return hxlive::getImagerRegister(*this, imager, address, value);
}
bool HX7Impl::getImagerRegister(HXwhichImager imager, uint16_t address, uint16_t& value) {
    return hxlive::getImagerRegister(*this, imager, address, value);
}
bool HX7Impl::getImagerRegister(HXwhichImager imager, uint16_t address, uint8_t& value) {
    return hxlive::getImagerRegister(*this, imager, address, value);
}
bool HX7Impl::setLRAutoExposureParameters(float p0, float p1, float p2, float p3, float p4, uint16_t q0,
                                          uint16_t q1, uint16_t q2, uint16_t q3) {
    return hxlive::setLRAutoExposureParameters(*this, p0, p1, p2, p3, p4, q0, q1, q2, q3);
}
bool HX7Impl::getLRAutoExposureParameters(float& p0, float& p1, float& p2, float& p3, float& p4, uint16_t& q0,
                                          uint16_t& q1, uint16_t& q2, uint16_t& q3) {
    return hxlive::getLRAutoExposureParameters(*this, p0, p1, p2, p3, p4, q0, q1, q2, q3);
}
