// Picture controls of the Third camera and its power-line frequency. The selector passes the
// library's conversion; the device then refuses every imager but the Third with its own text. Each
// picture operation names itself and the device call of the same name to one of three shared steps.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/ImagerSelector.h"

namespace {

// Takes a plain int so that it can judge both the caller's option and a raw answer from the camera
// before that is cast to the enumeration.
bool isPowerLineOption(int value) {
    return value == HX_POWER_LINE_FREQ_OFF || value == HX_POWER_LINE_FREQ_50 ||
           value == HX_POWER_LINE_FREQ_60;
}

// A value the camera answered outside the three options is a device error of `operation`.
HXPowerLineFreqOption powerLineOption(int value, const char* operation) {
    // checkDevice throws on false, so the cast below sees only one of the three options.
    checkDevice(operation, isPowerLineOption(value));
    return static_cast<HXPowerLineFreqOption>(value);
}

using PictureSet = bool (HXDevice::*)(int value, int sensor);
using PictureGet = bool (HXDevice::*)(int& value, int sensor);
using PictureRange = bool (HXDevice::*)(int& minimum, int& maximum, int& step, int& defaultValue, int sensor);

// Shared step behind the integer setters. It is a free function, so it reaches lastError and
// requireDevice from outside the class, and both have to stay accessible. Errors land in the
// camera's own lastError, just as for a member operation.
bool setPicture(HX7Impl& camera, const char* operation, PictureSet call, int value, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        // Converting first means an invalid selector is reported before the device is looked for.
        // A valid selector other than the Third passes here and is turned down by the device.
        const int code = toDeviceImager(imager);
        // The parentheses around the member-pointer expression are required, because a function
        // call binds tighter than `.*`. The value is passed without a range check.
        checkDevice(operation, (camera.requireDevice(operation).*call)(value, code));
    });
}

// Same path as setPicture, but PictureGet takes the value by reference, so the device writes
// directly into the caller's variable. Use it only after a true result.
bool getPicture(HX7Impl& camera, const char* operation, PictureGet call, int& value, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice(operation, (camera.requireDevice(operation).*call)(value, code));
    });
}

// Outputs in the interface's order: minimum, maximum, default, step.
bool getPictureRange(HX7Impl& camera, const char* operation, PictureRange call, int& minimum, int& maximum,
                     int& defaultValue, int& step, HXwhichImager imager) {
    // Both outputs are ints, so the compiler would not notice a swap. If the device answers 0,
    // 255, 1, 128, the caller must see step 1 and default 128; passing the references in interface
    // order would deliver default 1 and step 128.
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        // The device fills minimum, maximum, step, default in that order of its arguments.
        checkDevice(operation,
                    (camera.requireDevice(operation).*call)(minimum, maximum, step, defaultValue, code));
    });
}

}  // namespace

// The text names the operation in error messages and the member pointer selects the device call.
// They are independent arguments, so a copied wrapper needs both changed.
bool HX7Impl::setBrightness(int value, HXwhichImager imager) {
    return setPicture(*this, "setBrightness", &HXDevice::setBrightness, value, imager);
}

// The address of the device method is matched to PictureGet by its signature; a device method with
// other parameter types would not compile here.
bool HX7Impl::getBrightness(int& value, HXwhichImager imager) {
    return getPicture(*this, "getBrightness", &HXDevice::getBrightness, value, imager);
}

// Arguments are handed on in interface order, default before step. The reordering for the device
// happens once, inside getPictureRange, and must not be repeated in a wrapper.
bool HX7Impl::getMinMaxBrightness(int& minimum, int& maximum, int& defaultValue, int& step,
                                  HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxBrightness", &HXDevice::getMinMaxBrightness, minimum,
                                   maximum, defaultValue, step, imager);
}

// Nothing is cached: each picture setter goes to the device, and the matching getter asks the
// device again instead of the camera state.
bool HX7Impl::setContrast(int value, HXwhichImager imager) {
    return setPicture(*this, "setContrast", &HXDevice::setContrast, value, imager);
}

bool HX7Impl::getContrast(int& value, HXwhichImager imager) {
    return getPicture(*this, "getContrast", &HXDevice::getContrast, value, imager);
}

// The range is not remembered for setContrast, so a client that wants to stay within it has to
// compare the values itself.
bool HX7Impl::getMinMaxContrast(int& minimum, int& maximum, int& defaultValue, int& step,
                                HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxContrast", &HXDevice::getMinMaxContrast, minimum, maximum,
                                   defaultValue, step, imager);
}

bool HX7Impl::setSaturation(int value, HXwhichImager imager) {
    return setPicture(*this, "setSaturation", &HXDevice::setSaturation, value, imager);
}

bool HX7Impl::getSaturation(int& value, HXwhichImager imager) {
    return getPicture(*this, "getSaturation", &HXDevice::getSaturation, value, imager);
}

// The device fills all four outputs in one call, so they come from the same answer.
bool HX7Impl::getMinMaxSaturation(int& minimum, int& maximum, int& defaultValue, int& step,
                                  HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxSaturation", &HXDevice::getMinMaxSaturation, minimum,
                                   maximum, defaultValue, step, imager);
}

bool HX7Impl::setHue(int value, HXwhichImager imager) {
    return setPicture(*this, "setHue", &HXDevice::setHue, value, imager);
}

bool HX7Impl::getHue(int& value, HXwhichImager imager) {
    return getPicture(*this, "getHue", &HXDevice::getHue, value, imager);
}

// The values are signed ints from end to end, so a control whose minimum lies below zero passes
// through unchanged.
bool HX7Impl::getMinMaxHue(int& minimum, int& maximum, int& defaultValue, int& step, HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxHue", &HXDevice::getMinMaxHue, minimum, maximum,
                                   defaultValue, step, imager);
}

bool HX7Impl::setGamma(int value, HXwhichImager imager) {
    return setPicture(*this, "setGamma", &HXDevice::setGamma, value, imager);
}

bool HX7Impl::getGamma(int& value, HXwhichImager imager) {
    return getPicture(*this, "getGamma", &HXDevice::getGamma, value, imager);
}

bool HX7Impl::getMinMaxGamma(int& minimum, int& maximum, int& defaultValue, int& step, HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxGamma", &HXDevice::getMinMaxGamma, minimum, maximum,
                                   defaultValue, step, imager);
}

// Sets only the value. The automatic mode is a separate device call, made by
// setUseAutoWhiteBalance, and is not touched here.
bool HX7Impl::setWhiteBalance(int value, HXwhichImager imager) {
    return setPicture(*this, "setWhiteBalance", &HXDevice::setWhiteBalance, value, imager);
}

bool HX7Impl::getWhiteBalance(int& value, HXwhichImager imager) {
    return getPicture(*this, "getWhiteBalance", &HXDevice::getWhiteBalance, value, imager);
}

bool HX7Impl::getMinMaxWhiteBalance(int& minimum, int& maximum, int& defaultValue, int& step,
                                    HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxWhiteBalance", &HXDevice::getMinMaxWhiteBalance, minimum,
                                   maximum, defaultValue, step, imager);
}

// Written out instead of using setPicture because the device method takes a bool, which does not
// fit the PictureSet signature. The order of steps is the same: selector, device, result.
bool HX7Impl::setUseAutoWhiteBalance(bool on, HXwhichImager imager) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("setUseAutoWhiteBalance",
                    requireDevice("setUseAutoWhiteBalance").setUseAutoWhiteBalance(on, code));
    });
}

// A bool reference cannot bind to the int reference of PictureGet, hence the separate body.
bool HX7Impl::getUseAutoWhiteBalance(bool& on, HXwhichImager imager) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getUseAutoWhiteBalance",
                    requireDevice("getUseAutoWhiteBalance").getUseAutoWhiteBalance(on, code));
    });
}

bool HX7Impl::setSharpness(int value, HXwhichImager imager) {
    return setPicture(*this, "setSharpness", &HXDevice::setSharpness, value, imager);
}

bool HX7Impl::getSharpness(int& value, HXwhichImager imager) {
    return getPicture(*this, "getSharpness", &HXDevice::getSharpness, value, imager);
}

bool HX7Impl::getMinMaxSharpness(int& minimum, int& maximum, int& defaultValue, int& step,
                                 HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxSharpness", &HXDevice::getMinMaxSharpness, minimum,
                                   maximum, defaultValue, step, imager);
}

// No stage is required by this or the other picture operations; an open device and an accepted
// selector are enough, so they can be used before probing.
bool HX7Impl::setBacklightCompensation(int value, HXwhichImager imager) {
    return setPicture(*this, "setBacklightCompensation", &HXDevice::setBacklightCompensation, value,
                              imager);
}

bool HX7Impl::getBacklightCompensation(int& value, HXwhichImager imager) {
    return getPicture(*this, "getBacklightCompensation", &HXDevice::getBacklightCompensation, value,
                              imager);
}

bool HX7Impl::getMinMaxBacklightCompensation(int& minimum, int& maximum, int& defaultValue, int& step,
                                             HXwhichImager imager) {
    return getPictureRange(*this, "getMinMaxBacklightCompensation",
                                   &HXDevice::getMinMaxBacklightCompensation, minimum, maximum, defaultValue,
                                   step, imager);
}

bool HX7Impl::setPowerLineFrequency(HXPowerLineFreqOption option, HXwhichImager imager) {
    return HXTry(lastError, [&] {
        // The option is checked before the selector.
        if (!isPowerLineOption(option)) throw HXError(HX_INVALID_ARG, "Bad HXPowerLineFreqOption");
        // With both arguments bad, the caller therefore gets the message about the option, not the
        // one about the selector.
        const int code = toDeviceImager(imager);
        checkDevice("setPowerLineFrequency",
                    requireDevice("setPowerLineFrequency").setThirdPowerLineFrequency(option, code));
    });
}

bool HX7Impl::getPowerLineFrequency(HXPowerLineFreqOption& option, HXwhichImager imager) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        // This device call returns the frequency itself instead of a success flag, so the only
        // check made on the answer is whether it is one of the known options.
        const int hertz = requireDevice("getPowerLineFrequency").getPowerLineFrequency(code);
        // The assignment comes after the check, so an unknown answer leaves the caller's option
        // unchanged.
        option = powerLineOption(hertz, "getPowerLineFrequency");
    });
}

bool HX7Impl::getMinMaxPowerLineFequency(HXPowerLineFreqOption& minimum,
                                HXPowerLineFreqOption& maximum, HXPowerLineFreqOption& defaultValue,
                                HXwhichImager imager) {
    return HXTry(lastError, [&] {
        const char* operation = "getMinMaxPowerLineFequency";
        const int code = toDeviceImager(imager);
        // The device fills ints, which references to the enumeration cannot receive, so the
        // answers are held here until each has been checked.
        int mn = 0, mx = 0, df = 0;
        // One device call supplies minimum, maximum and default together. There is no step output,
        // since the options are a fixed set of three.
        checkDevice(operation,
                    requireDevice(operation).getDefaultPowerLineFrequency(mn, mx, df, code));
        // Stored in order; the first value outside the options ends it with the earlier ones written.
        minimum = powerLineOption(mn, operation);
        // If the maximum is not a known option, `minimum` is already written while `maximum` and
        // `defaultValue` keep their old contents, so a false result makes all three unusable as a
        // set.
        maximum = powerLineOption(mx, operation);
        defaultValue = powerLineOption(df, operation);
    });
}
