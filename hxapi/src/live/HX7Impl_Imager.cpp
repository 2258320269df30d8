// Imager controls: exposure, gain, registers and the left/right auto-exposure parameters.

#include "live/HX7Impl.h"

bool HX7Impl::setAutoExposure(HXwhichImager, bool) { return notBuilt("setAutoExposure"); }
bool HX7Impl::getAutoExposure(HXwhichImager, bool&) { return notBuilt("getAutoExposure"); }
bool HX7Impl::setImagerGain(float, HXwhichImager, int) { return notBuilt("setImagerGain"); }
bool HX7Impl::getImagerGain(float&, HXwhichImager, int) { return notBuilt("getImagerGain"); }
bool HX7Impl::getImagerMinMaxGain(float&, float&, float&, float&, HXwhichImager, int) {
    return notBuilt("getImagerMinMaxGain");
}
bool HX7Impl::setImagerExposure(float, HXwhichImager, int) { return notBuilt("setImagerExposure"); }
bool HX7Impl::getImagerExposure(float&, HXwhichImager, int) { return notBuilt("getImagerExposure"); }
bool HX7Impl::getImagerMinMaxExposure(float&, float&, float&, float&, HXwhichImager, int) {
    return notBuilt("getImagerMinMaxExposure");
}
bool HX7Impl::setImagerRegister(HXwhichImager, uint16_t, uint32_t, bool) {
    return notBuilt("setImagerRegister");
}
bool HX7Impl::setImagerRegister(HXwhichImager, uint16_t, uint16_t, bool) {
    return notBuilt("setImagerRegister");
}
bool HX7Impl::setImagerRegister(HXwhichImager, uint16_t, uint8_t, bool) {
    return notBuilt("setImagerRegister");
}
bool HX7Impl::getImagerRegister(HXwhichImager, uint16_t, uint32_t&) { return notBuilt("getImagerRegister"); }
bool HX7Impl::getImagerRegister(HXwhichImager, uint16_t, uint16_t&) { return notBuilt("getImagerRegister"); }
bool HX7Impl::getImagerRegister(HXwhichImager, uint16_t, uint8_t&) { return notBuilt("getImagerRegister"); }
bool HX7Impl::setLRAutoExposureParameters(float, float, float, float, float, uint16_t, uint16_t, uint16_t,
                                          uint16_t) {
    return notBuilt("setLRAutoExposureParameters");
}
bool HX7Impl::getLRAutoExposureParameters(float&, float&, float&, float&, float&, uint16_t&, uint16_t&,
                                          uint16_t&, uint16_t&) {
    return notBuilt("getLRAutoExposureParameters");
}
