// Picture controls of the Third camera and its power-line frequency. The bodies are in
// PictureControls.cpp; each forwarder names its operation and the device call of the same name.

#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/LiveControls.h"

bool HX7Impl::setBrightness(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setBrightness", &HXDevice::setBrightness, value, imager);
}
bool HX7Impl::getBrightness(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getBrightness", &HXDevice::getBrightness, value, imager);
}
bool HX7Impl::getMinMaxBrightness(int& minimum, int& maximum, int& defaultValue, int& step,
                                  HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxBrightness", &HXDevice::getMinMaxBrightness, minimum,
                                   maximum, defaultValue, step, imager);
}

bool HX7Impl::setContrast(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setContrast", &HXDevice::setContrast, value, imager);
}
bool HX7Impl::getContrast(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getContrast", &HXDevice::getContrast, value, imager);
}
bool HX7Impl::getMinMaxContrast(int& minimum, int& maximum, int& defaultValue, int& step,
                                HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxContrast", &HXDevice::getMinMaxContrast, minimum, maximum,
                                   defaultValue, step, imager);
}

bool HX7Impl::setSaturation(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setSaturation", &HXDevice::setSaturation, value, imager);
}
bool HX7Impl::getSaturation(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getSaturation", &HXDevice::getSaturation, value, imager);
}
bool HX7Impl::getMinMaxSaturation(int& minimum, int& maximum, int& defaultValue, int& step,
                                  HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxSaturation", &HXDevice::getMinMaxSaturation, minimum,
                                   maximum, defaultValue, step, imager);
}

bool HX7Impl::setHue(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setHue", &HXDevice::setHue, value, imager);
}
bool HX7Impl::getHue(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getHue", &HXDevice::getHue, value, imager);
}
bool HX7Impl::getMinMaxHue(int& minimum, int& maximum, int& defaultValue, int& step, HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxHue", &HXDevice::getMinMaxHue, minimum, maximum,
                                   defaultValue, step, imager);
}

bool HX7Impl::setGamma(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setGamma", &HXDevice::setGamma, value, imager);
}
bool HX7Impl::getGamma(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getGamma", &HXDevice::getGamma, value, imager);
}
bool HX7Impl::getMinMaxGamma(int& minimum, int& maximum, int& defaultValue, int& step, HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxGamma", &HXDevice::getMinMaxGamma, minimum, maximum,
                                   defaultValue, step, imager);
}

bool HX7Impl::setWhiteBalance(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setWhiteBalance", &HXDevice::setWhiteBalance, value, imager);
}
bool HX7Impl::getWhiteBalance(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getWhiteBalance", &HXDevice::getWhiteBalance, value, imager);
}
bool HX7Impl::getMinMaxWhiteBalance(int& minimum, int& maximum, int& defaultValue, int& step,
                                    HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxWhiteBalance", &HXDevice::getMinMaxWhiteBalance, minimum,
                                   maximum, defaultValue, step, imager);
}
bool HX7Impl::setUseAutoWhiteBalance(bool on, HXwhichImager imager) {
    return hxlive::setUseAutoWhiteBalance(*this, on, imager);
}
bool HX7Impl::getUseAutoWhiteBalance(bool& on, HXwhichImager imager) {
    return hxlive::getUseAutoWhiteBalance(*this, on, imager);
}

bool HX7Impl::setSharpness(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setSharpness", &HXDevice::setSharpness, value, imager);
}
bool HX7Impl::getSharpness(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getSharpness", &HXDevice::getSharpness, value, imager);
}
bool HX7Impl::getMinMaxSharpness(int& minimum, int& maximum, int& defaultValue, int& step,
                                 HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxSharpness", &HXDevice::getMinMaxSharpness, minimum,
                                   maximum, defaultValue, step, imager);
}

bool HX7Impl::setBacklightCompensation(int value, HXwhichImager imager) {
    return hxlive::setPicture(*this, "setBacklightCompensation", &HXDevice::setBacklightCompensation, value,
                              imager);
}
bool HX7Impl::getBacklightCompensation(int& value, HXwhichImager imager) {
    return hxlive::getPicture(*this, "getBacklightCompensation", &HXDevice::getBacklightCompensation, value,
                              imager);
}
bool HX7Impl::getMinMaxBacklightCompensation(int& minimum, int& maximum, int& defaultValue, int& step,
                                             HXwhichImager imager) {
    return hxlive::getPictureRange(*this, "getMinMaxBacklightCompensation",
                                   &HXDevice::getMinMaxBacklightCompensation, minimum, maximum, defaultValue,
                                   step, imager);
}

bool HX7Impl::setPowerLineFrequency(HXPowerLineFreqOption option, HXwhichImager imager) {
    return hxlive::setPowerLineFrequency(*this, option, imager);
}
bool HX7Impl::getPowerLineFrequency(HXPowerLineFreqOption& option, HXwhichImager imager) {
    return hxlive::getPowerLineFrequency(*this, option, imager);
}
bool HX7Impl::getMinMaxPowerLineFequency(HXPowerLineFreqOption& minimum, HXPowerLineFreqOption& maximum,
                                         HXPowerLineFreqOption& defaultValue, HXwhichImager imager) {
    return hxlive::getMinMaxPowerLineFequency(*this, minimum, maximum, defaultValue, imager);
}
