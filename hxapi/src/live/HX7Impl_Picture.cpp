// Picture controls of the Third camera and its power-line frequency.

#include "live/HX7Impl.h"

bool HX7Impl::setBrightness(int, HXwhichImager) { return notBuilt("setBrightness"); }
bool HX7Impl::getBrightness(int&, HXwhichImager) { return notBuilt("getBrightness"); }
bool HX7Impl::getMinMaxBrightness(int&, int&, int&, int&, HXwhichImager) {
    return notBuilt("getMinMaxBrightness");
}

bool HX7Impl::setContrast(int, HXwhichImager) { return notBuilt("setContrast"); }
bool HX7Impl::getContrast(int&, HXwhichImager) { return notBuilt("getContrast"); }
bool HX7Impl::getMinMaxContrast(int&, int&, int&, int&, HXwhichImager) {
    return notBuilt("getMinMaxContrast");
}

bool HX7Impl::setSaturation(int, HXwhichImager) { return notBuilt("setSaturation"); }
bool HX7Impl::getSaturation(int&, HXwhichImager) { return notBuilt("getSaturation"); }
bool HX7Impl::getMinMaxSaturation(int&, int&, int&, int&, HXwhichImager) {
    return notBuilt("getMinMaxSaturation");
}

bool HX7Impl::setHue(int, HXwhichImager) { return notBuilt("setHue"); }
bool HX7Impl::getHue(int&, HXwhichImager) { return notBuilt("getHue"); }
bool HX7Impl::getMinMaxHue(int&, int&, int&, int&, HXwhichImager) { return notBuilt("getMinMaxHue"); }

bool HX7Impl::setGamma(int, HXwhichImager) { return notBuilt("setGamma"); }
bool HX7Impl::getGamma(int&, HXwhichImager) { return notBuilt("getGamma"); }
bool HX7Impl::getMinMaxGamma(int&, int&, int&, int&, HXwhichImager) { return notBuilt("getMinMaxGamma"); }

bool HX7Impl::setWhiteBalance(int, HXwhichImager) { return notBuilt("setWhiteBalance"); }
bool HX7Impl::getWhiteBalance(int&, HXwhichImager) { return notBuilt("getWhiteBalance"); }
bool HX7Impl::getMinMaxWhiteBalance(int&, int&, int&, int&, HXwhichImager) {
    return notBuilt("getMinMaxWhiteBalance");
}

bool HX7Impl::setUseAutoWhiteBalance(bool, HXwhichImager) { return notBuilt("setUseAutoWhiteBalance"); }
bool HX7Impl::getUseAutoWhiteBalance(bool&, HXwhichImager) { return notBuilt("getUseAutoWhiteBalance"); }

bool HX7Impl::setSharpness(int, HXwhichImager) { return notBuilt("setSharpness"); }
bool HX7Impl::getSharpness(int&, HXwhichImager) { return notBuilt("getSharpness"); }
bool HX7Impl::getMinMaxSharpness(int&, int&, int&, int&, HXwhichImager) {
    return notBuilt("getMinMaxSharpness");
}

bool HX7Impl::setBacklightCompensation(int, HXwhichImager) { return notBuilt("setBacklightCompensation"); }
bool HX7Impl::getBacklightCompensation(int&, HXwhichImager) { return notBuilt("getBacklightCompensation"); }
bool HX7Impl::getMinMaxBacklightCompensation(int&, int&, int&, int&, HXwhichImager) {
    return notBuilt("getMinMaxBacklightCompensation");
}

bool HX7Impl::setPowerLineFrequency(HXPowerLineFreqOption, HXwhichImager) {
    return notBuilt("setPowerLineFrequency");
}
bool HX7Impl::getPowerLineFrequency(HXPowerLineFreqOption&, HXwhichImager) {
    return notBuilt("getPowerLineFrequency");
}
bool HX7Impl::getMinMaxPowerLineFequency(HXPowerLineFreqOption&, HXPowerLineFreqOption&,
                                         HXPowerLineFreqOption&, HXwhichImager) {
    return notBuilt("getMinMaxPowerLineFequency");
}
