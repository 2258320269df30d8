// Picture, exposure and gain controls of the Third camera (video properties of stream 2) and of
// the left/right pair (extension-unit controls), and the register-script routine.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "device/HXUVC.h"
#include "flash/HXFlashFileSystem.h"
#include "flash/RegisterScript.h"
#include "flash/RoutineCompiler.h"
#include "hxdevice/HXDevice.h"

namespace {

// Converts milliseconds, gain factors and hertz to the integers the camera transport takes, and
// back, over two routes. Third camera calls use transport properties, where a value travels with
// an auto or manual flag; left/right calls exchange packed words through numbered extension-unit
// controls, and most then check a last-error code. The sensor-level exposure and gain methods
// check the sensor, then pick the route. Left/right code shares discoveryControls, which decides
// the block layout, and lrzFps, used when the rate is -1. Failures surface as false in some
// methods and as exceptions in others, so callers must handle both.
constexpr int kThirdStream = 2;
// These go out as the flags argument of SetProperty, and the flags read back are compared with
// kAuto by equality, not tested as a bit.
constexpr int kAuto = 1;
constexpr int kManual = 2;

// These numbers are passed straight to the transport as property kinds, so renumbering one would
// address a different control. White balance has two entries: kWhiteBalanceMode takes the
// auto/manual switch, kWhiteBalance the value itself.
enum Kind {
    kExposure = 0,
    kGain = 1,
    kBrightness = 2,
    kContrast = 3,
    kSaturation = 4,
    kHue = 5,
    kGamma = 6,
    kWhiteBalanceMode = 7,
    kSharpness = 8,
    kBacklight = 9,
    kPowerLine = 10,
    kWhiteBalance = 11
};

// Throws std::invalid_argument, which derives from std::logic_error, so a handler for the latter
// also catches what requireExposureSensor throws. The power-line methods use std::runtime_error
// for the same mistake.
void requireThird(int sensor, const char* text) {
    if (sensor != HXDevice::kSensorThird) throw std::invalid_argument(text);
}

void requireExposureSensor(int sensor) {
    if (sensor != HXDevice::kSensorThird && sensor != HXDevice::kSensorLR) {
        throw std::logic_error("Invalid sensor specified");
    }
}

// A value that cannot be sent as an unsigned 32-bit count of units must never become one.
bool fitsU32(double v) { return std::isfinite(v) && v >= 0.0 && v <= 4294967295.0; }

// Maps the property's code to hertz: 1 gives 50, 2 gives 60, and every other code gives 0.
// setThirdPowerLineFrequency holds the reverse mapping, so the two must change together.
int powerLineHertz(long value) { return value == 1 ? 50 : value == 2 ? 60 : 0; }

// The property holds a power of two in seconds: -5 gives 2^-5 * 1000 = 31.25 ms, and 0 gives 1000
// ms.
float exposureMs(long exponent) {
    return static_cast<float>(std::ldexp(1.0, static_cast<int>(exponent)) * 1000.0);
}

}  // namespace

// Writes with the manual flag, so this helper cannot switch a control to auto; the auto paths call
// SetProperty themselves. A null transport yields false.
bool HXDevice::thirdProperty(int kind, int value) {
    return transport && transport->SetProperty(kThirdStream, kind, kManual, value);
}

// The caller's value is left untouched on failure, and the flags are dropped, so auto and manual
// cannot be told apart through this helper.
bool HXDevice::thirdPropertyGet(int kind, int& value) {
    long flags = 0;
    long v = 0;
    const bool ok = transport && transport->GetProperty(kThirdStream, kind, &flags, &v);
    if (ok) value = static_cast<int>(v);
    return ok;
}

// The four results are assigned together, and only on success. Their order is minimum, maximum,
// step, default, while the getImagerMinMax methods put the default before the step.
bool HXDevice::thirdPropertyRange(int kind, int& minimum, int& maximum, int& step, int& defaultValue) {
    long mn = 0, mx = 0, st = 0, df = 0, caps = 0;
    const bool ok = transport && transport->GetPropertyRange(kThirdStream, kind, &mn, &mx, &st, &df, &caps);
    if (ok) {
        minimum = static_cast<int>(mn);
        maximum = static_cast<int>(mx);
        step = static_cast<int>(st);
        defaultValue = static_cast<int>(df);
    }
    return ok;
}

// Generates a setter, a getter and a range query for one control. The sensor check comes first, so
// a wrong sensor throws even without a transport, while a device failure returns false. The three
// messages are passed whole because their wording differs between controls.
#define HX_PICTURE_CONTROL(Name, kind, setText, getText, rangeText)                                        \
    bool HXDevice::set##Name(int value, int sensor) {                                                      \
        requireThird(sensor, setText);                                                                     \
        return thirdProperty(kind, value);                                                                 \
    }                                                                                                      \
    bool HXDevice::get##Name(int& value, int sensor) {                                                     \
        requireThird(sensor, getText);                                                                     \
        return thirdPropertyGet(kind, value);                                                              \
    }                                                                                                      \
    bool HXDevice::getMinMax##Name(int& minimum, int& maximum, int& step, int& defaultValue, int sensor) { \
        requireThird(sensor, rangeText);                                                                   \
        return thirdPropertyRange(kind, minimum, maximum, step, defaultValue);                             \
    }

// This expands to setBrightness, getBrightness and getMinMaxBrightness. A call such as
// getBrightness(v, kSensorThird) passes the check and ends in thirdPropertyGet(kBrightness, v).
HX_PICTURE_CONTROL(Brightness, kBrightness, "Bad sensor targeted in HXDevice::setBrightness",
                   "Bad sensor targeted in HXDevice::getBrightness",
                   "Bad sensor targeted in HXDevice::getMinMaxBrightness")
HX_PICTURE_CONTROL(Contrast, kContrast, "Bad sensor targeted in HXDevice::setContrast",
                   "Bad sensor targeted in HXDevice::getContrast",
                   "Bad sensor targeted in HXDevice::getMinMaxContrast")
HX_PICTURE_CONTROL(Saturation, kSaturation, "Bad sensor targeted in HXDevice::setSaturation",
                   "Invalid sensor targeted in HXDevice::getSaturation",
                   "Invalid sensor targeted in HXDevice::getMinMaxSaturation")
HX_PICTURE_CONTROL(Hue, kHue, "Invalid sensor targeted in HXDevice::setHue",
                   "Invalid sensor targeted in HXDevice::getHue",
                   "Invalid sensor targeted in HXDevice::getMinMaxHue")
HX_PICTURE_CONTROL(Gamma, kGamma, "Bad sensor targeted in HXDevice::setGamma",
                   "Bad sensor targeted in HXDevice::getGamma",
                   "Invalid sensor targeted in HXDevice::getMinMaxGamma")
HX_PICTURE_CONTROL(WhiteBalance, kWhiteBalance, "Bad sensor targeted in HXDevice::setWhiteBalance",
                   "Bad sensor targeted in HXDevice::getWhiteBalance",
                   "Bad sensor targeted in HXDevice::getMinMaxWhiteBalance")
HX_PICTURE_CONTROL(Sharpness, kSharpness, "Bad sensor targeted in HXDevice::setSharpness",
                   "Bad sensor targeted in HXDevice::getSharpness",
                   "Bad sensor targeted in HXDevice::getMinMaxSharpness")
HX_PICTURE_CONTROL(BacklightCompensation, kBacklight,
                   "Bad sensor targeted in HXDevice::setBacklightCompensation",
                   "Bad sensor targeted in HXDevice::getBacklightCompensation",
                   "Bad sensor targeted in HXDevice::getMinMaxBacklightCompensation")
#undef HX_PICTURE_CONTROL

bool HXDevice::setUseAutoWhiteBalance(bool on, int sensor) {
    requireThird(sensor, "Sensor not supported in HXDevice::setUseAutoWhiteBalance");
    bool ok = false;
    if (on) {
        ok = transport && transport->SetProperty(kThirdStream, kWhiteBalanceMode, kAuto, 0);
    } else {
        // Manual mode needs a value to go with the flag, so the mode property's own default is
        // fetched and written. Success of the range query also proves transport is non-null, which
        // the direct call after it relies on.
        int mn = 0, mx = 0, st = 0, df = 0;
        ok = thirdPropertyRange(kWhiteBalanceMode, mn, mx, st, df) &&
             transport->SetProperty(kThirdStream, kWhiteBalanceMode, kManual, df);
    }
    // Unlike the generated setters, this one reports device failure by throwing, so a normal
    // return is true.
    if (!ok) throw std::runtime_error("SetProperty failed in HXDevice::setUseAutoWhiteBalanceThird");
    return true;
}

bool HXDevice::getUseAutoWhiteBalance(bool& on, int sensor) {
    requireThird(sensor, "Sensor not supported in HXDevice::getUseAutoWhiteBalance");
    long flags = 0, value = 0;
    const bool ok = transport && transport->GetProperty(kThirdStream, kWhiteBalanceMode, &flags, &value);
    // The mode is carried by the flags, not by value: only flags equal to kAuto count as
    // automatic.
    on = flags == kAuto;
    if (!ok) throw std::runtime_error("GetProperty failed in HXDevice::getUseAutoWhiteBalance");
    return true;
}

// The sensor, the firmware support and the frequency are checked in that order before the device
// is touched. A request for 55 therefore throws without any write.
bool HXDevice::setThirdPowerLineFrequency(int hertz, int sensor) {
    if (sensor != kSensorThird)
        throw std::runtime_error("Invalid sensor in HXDevice::setThirdPowerLineFrequency");
    if (!powerLineSupported) {
        throw std::runtime_error(
            "Power line frequency is not supported by this firmware in HXDevice::setThirdPowerLineFrequency");
    }
    // 0 hertz asks for automatic and sends the auto flag with value 0; 50 sends manual with 1, and
    // 60 sends manual with 2.
    long value = 0;
    int flags = kManual;
    if (hertz == 0)
        flags = kAuto;
    else if (hertz == 50)
        value = 1;
    else if (hertz == 60)
        value = 2;
    else
        throw std::runtime_error("Invalid power line frequency");
    if (!transport || !transport->SetProperty(kThirdStream, kPowerLine, flags, value)) {
        throw std::runtime_error("Failed in HXDevice::setThirdPowerLineFrequency");
    }
    return true;
}

int HXDevice::getPowerLineFrequency(int sensor) {
    if (sensor != kSensorThird) throw std::runtime_error("Invalid sensor in HXDevice::getPowerLineFrequency");
    if (!powerLineSupported) {
        throw std::runtime_error(
            "Power line frequency is not supported by this firmware in HXDevice::getPowerLineFrequency");
    }
    long flags = 0, value = 0;
    if (!transport || !transport->GetProperty(kThirdStream, kPowerLine, &flags, &value)) {
        throw std::runtime_error("Failed in HXDevice::getPowerLineFrequency");
    }
    // The result depends on the value alone; the flags are fetched because the call returns both.
    return powerLineHertz(value);
}

bool HXDevice::getDefaultPowerLineFrequency(int& minimum, int& maximum, int& defaultValue, int sensor) {
    if (sensor != kSensorThird)
        throw std::runtime_error("Invalid sensor in HXDevice::getDefaultPowerLineFrequency");
    if (!powerLineSupported) {
        throw std::runtime_error(
            "Power line frequency is not supported by this firmware in "
            "HXDevice::getDefaultPowerLineFrequency");
    }
    long mn = 0, mx = 0, st = 0, df = 0, caps = 0;
    if (!transport || !transport->GetPropertyRange(kThirdStream, kPowerLine, &mn, &mx, &st, &df, &caps)) {
        throw std::runtime_error("Failed in HXDevice::getDefaultPowerLineFrequency");
    }
    // The range arrives as codes, not hertz. With a minimum of 0, a maximum of 2 and a default of
    // 1, the caller gets 0, 60 and 50.
    minimum = powerLineHertz(mn);
    maximum = powerLineHertz(mx);
    defaultValue = powerLineHertz(df);
    return true;
}

// --- exposure and gain by sensor ---

bool HXDevice::setAutoExposure(bool on, int sensor) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) return setLRAutoExposure(on);
    // SetProperty takes a value along with the flag, so the default exposure is looked up first.
    // Switching to manual thus also sets the default exposure; a caller wanting another one must
    // call setImagerExposure afterwards.
    long mn = 0, mx = 0, st = 0, df = 0, caps = 0;
    if (!transport || !transport->GetPropertyRange(kThirdStream, kExposure, &mn, &mx, &st, &df, &caps))
        return false;
    return transport->SetProperty(kThirdStream, kExposure, on ? kAuto : kManual, df);
}

bool HXDevice::getAutoExposure(bool& on, int sensor) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) return getLRAutoExposure(on);
    long flags = 0, value = 0;
    if (!transport || !transport->GetProperty(kThirdStream, kExposure, &flags, &value)) return false;
    on = flags == kAuto;
    return true;
}

bool HXDevice::setImagerExposure(float ms, int sensor, int fps) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) return setLRExposure(fps, ms);
    // The logarithm below needs a positive finite argument. Writing the test as !(ms > 0) also
    // rejects NaN, for which every ordered comparison is false.
    if (!(ms > 0.0f) || !std::isfinite(ms)) return false;  // no exponent for it
    // Exposure is stored as a whole power of two in seconds, so the request snaps to the nearest
    // exponent: 33 ms gives log2(0.033) = -4.92, rounded to -5, which reads back as 31.25 ms.
    const double exponent = std::round(std::log2(ms / 1000.0));
    float mn = 0, mx = 0, df = 0, st = 0;
    if (!getImagerMinMaxExposure(mn, mx, df, st, sensor, fps)) return false;
    // The limits are themselves whole exponents turned into milliseconds, so a request between
    // them also rounds to an exponent between them. The successful range query has already shown
    // that transport is non-null.
    if (ms < mn || ms > mx) return false;
    return transport->SetProperty(kThirdStream, kExposure, kManual, static_cast<long>(exponent));
}

bool HXDevice::getImagerExposure(float& ms, int sensor, int fps) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) {
        // The left/right getter may overwrite its rate argument with the one the device reports.
        // It gets a local copy, and that reported rate is not passed on to the caller.
        int rate = fps;
        return getLRExposure(ms, rate);
    }
    long flags = 0, value = 0;
    if (!transport || !transport->GetProperty(kThirdStream, kExposure, &flags, &value)) return false;
    ms = exposureMs(value);
    return true;
}

bool HXDevice::getImagerMinMaxExposure(float& minimum, float& maximum, float& defaultValue, float& step,
                                       int sensor, int fps) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) {
        int rate = fps;
        // This route throws std::logic_error when discoveryControls is off, whereas the Third
        // route reports failure with false.
        return getLRExposureDiscovery(rate, minimum, maximum, defaultValue, step);
    }
    long mn = 0, mx = 0, st = 0, df = 0, caps = 0;
    if (!transport || !transport->GetPropertyRange(kThirdStream, kExposure, &mn, &mx, &st, &df, &caps))
        return false;
    minimum = exposureMs(mn);
    maximum = exposureMs(mx);
    defaultValue = exposureMs(df);
    // The step is a fixed 0.1 ms and does not come from st, which counts exponents. One exponent
    // step has no constant length in milliseconds: from -6 to -5 the exposure goes from 15.625 to
    // 31.25 ms.
    step = 0.1f;
    return true;
}

bool HXDevice::setImagerGain(float gain, int sensor, int fps) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) return setLRGain(fps, gain);
    // NaN and infinity must be stopped here, because converting them to an integer is undefined.
    // The cast below drops the fraction, so 2.9 is sent as 2.
    if (!std::isfinite(gain) || std::fabs(gain) > 2147483647.0f) return false;
    return transport && transport->SetProperty(kThirdStream, kGain, kManual, static_cast<long>(gain));
}

bool HXDevice::getImagerGain(float& gain, int sensor, int fps) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) {
        int rate = fps;
        return getLRGain(gain, rate);
    }
    long flags = 0, value = 0;
    if (!transport || !transport->GetProperty(kThirdStream, kGain, &flags, &value)) return false;
    gain = static_cast<float>(value);
    return true;
}

bool HXDevice::getImagerMinMaxGain(float& minimum, float& maximum, float& defaultValue, float& step,
                                   int sensor, int fps) {
    requireExposureSensor(sensor);
    if (sensor == kSensorLR) {
        int rate = fps;
        return getLRGainDiscovery(rate, minimum, maximum, defaultValue, step);
    }
    long mn = 0, mx = 0, st = 0, df = 0, caps = 0;
    const bool ok = transport && transport->GetPropertyRange(kThirdStream, kGain, &mn, &mx, &st, &df, &caps);
    // The outputs are assigned whatever the query returned, and are all 0 when there is no
    // transport. Callers must check the result before using them.
    minimum = static_cast<float>(mn);
    maximum = static_cast<float>(mx);
    defaultValue = static_cast<float>(df);
    step = static_cast<float>(st);
    return ok;
}

// --- left/right ---

bool HXDevice::setLRAutoExposure(bool on) {
    // Control 18 takes a single byte. The exposure and gain methods below also call this to leave
    // automatic mode when a request ends in code 6.
    const uint8_t b = on ? 1 : 0;
    xuWrite(18, &b, 1, "XUWrite failed in HXDevice::setLRAutoExposure");
    // An unreadable last error counts as success, as after every other write.
    return lastErrorAfterWrite() != 1;
}

bool HXDevice::getLRAutoExposure(bool& on) {
    uint8_t b = 0;
    xuRead(18, &b, 1, "XURead failed in HXDevice::getLRAutoExposure");
    // Any non-zero byte counts as on. Despite its name, the last-error check is used after this
    // read too, and code 1 turns the result into false.
    on = b != 0;
    return lastErrorAfterWrite() != 1;
}

// A rate of -1 means the current stream's rate, which is taken from lrzFps only once beforeCapture
// is false; before that it throws with the caller's text. Any other number passes through
// unchecked.
int HXDevice::resolveLRFps(int fps, const char* text) const {
    if (fps != -1) return fps;
    if (beforeCapture) throw std::runtime_error(text);
    return lrzFps;
}

namespace {

// The exposure and gain controls: {fps, value} with per-rate controls, else {value}.
uint32_t packRateValue(bool perRate, int fps, uint32_t value, uint32_t out[2]) {
    if (perRate) {
        out[0] = static_cast<uint32_t>(fps);
        out[1] = value;
        return 8;
    }
    out[0] = value;
    return 4;
}

}  // namespace

bool HXDevice::setLRExposure(int fps, float ms) {
    // The rate is resolved even when the short block will not carry it, so -1 before capture
    // throws in either layout.
    fps = resolveLRFps(fps, "Set LR Exposure needs validate frame rate while not streaming");
    // The device counts tenths of a millisecond, and adding 0.5 before truncating rounds to the
    // nearest: 12.36 ms becomes 124.1 and is sent as 124. The range check must precede the cast,
    // since converting an out-of-range double is undefined.
    const double tenths = std::trunc(static_cast<double>(ms) * 10.0 + 0.5);
    if (!fitsU32(tenths)) throw std::runtime_error("setLRExposure: Out of Range");
    uint32_t block[2];
    const uint32_t length = packRateValue(discoveryControls, fps, static_cast<uint32_t>(tenths), block);
    xuWrite(14, block, length, "XUWrite failed in HXDevice::setLRExposure");
    int code = lastErrorAfterWrite();
    // Code 6 is answered by switching auto exposure off and sending the same block once more.
    // Automatic mode then stays off. A false result and an exception from either step both end in
    // the one error thrown below.
    if (code == 6) {
        bool ok = false;
        try {
            ok = setLRAutoExposure(false) && transport->XUWrite(14, block, length);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) throw std::runtime_error("setLRExposure failed");
        // Code 5 after the retry returns false, while code 5 on the first attempt throws.
        return lastErrorAfterWrite() != 5;
    }
    if (code == 5) throw std::runtime_error("setLRExposure: Out of Range");
    return true;
}

bool HXDevice::setLRGain(int fps, float gain) {
    fps = resolveLRFps(fps, "Set LR Gain needs validate framerate while not streaming");
    // Gain is sent in hundredths and truncated, not rounded: 2.5 becomes 250, and 1.239 becomes
    // 123.
    const double hundredths = std::trunc(static_cast<double>(gain) * 100.0);
    if (!fitsU32(hundredths)) throw std::runtime_error("setLRGain: Out of Range");
    uint32_t block[2];
    const uint32_t length = packRateValue(discoveryControls, fps, static_cast<uint32_t>(hundredths), block);
    xuWrite(17, block, length, "XUWrite failed in HXDevice::setLRGain");
    const int code = lastErrorAfterWrite();
    // Same recovery as in setLRExposure: setting a gain by hand can therefore leave auto exposure
    // switched off.
    if (code == 6) {
        bool ok = false;
        try {
            ok = setLRAutoExposure(false) && transport->XUWrite(17, block, length);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) throw std::runtime_error("setLRGain failed");
        return true;
    }
    if (code == 5) throw std::runtime_error("setLRGain: Out of Range");
    return true;
}

bool HXDevice::getLRExposure(float& ms, int& fps) {
    fps = resolveLRFps(fps, "Get LR Exposure needs validate frame rate while not streaming");
    // The block read from control 14 goes in as zeros, so the wanted rate is conveyed only by this
    // earlier write to the discovery control. It must stay ahead of the read. An unsupported rate
    // surfaces here as an exception.
    if (discoveryControls) setLRExposureDiscovery(fps);
    uint32_t block[2] = {0, 0};
    const uint32_t length = discoveryControls ? 8 : 4;
    xuRead(14, block, length, "XURead failed in HXDevice::getLRExposure");
    // Even this getter can change device state: on code 6 it turns auto exposure off and reads
    // again, and does not turn it back on.
    if (lastErrorAfterWrite() == 6) {
        bool ok = false;
        try {
            uint32_t n = length;
            ok = setLRAutoExposure(false) && transport->XURead(14, block, &n);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) throw std::runtime_error("getLRExposure failed");
    }
    uint32_t value = block[0];
    // With per-rate controls word 0 is the rate and word 1 the exposure, so {30, 333} sets fps to
    // 30 and ms to 33.3. Otherwise the exposure is in word 0 and fps keeps the resolved rate.
    if (discoveryControls) {
        fps = static_cast<int>(block[0]);
        value = block[1];
    }
    ms = static_cast<float>(value / 10.0);
    return true;
}

bool HXDevice::getLRGain(float& gain, int& fps) {
    fps = resolveLRFps(fps, "Get LR Gain needs validate framerate while not streaming");
    // As with exposure, the rate has to be selected through the discovery control before the gain
    // is read.
    if (discoveryControls) setLRGainDiscovery(fps);
    uint32_t block[2] = {0, 0};
    const uint32_t length = discoveryControls ? 8 : 4;
    xuRead(17, block, length, "XURead failed in HXDevice::getLRGain");
    if (lastErrorAfterWrite() == 6) {
        bool ok = false;
        try {
            uint32_t n = length;
            ok = setLRAutoExposure(false) && transport->XURead(17, block, &n);
        } catch (const std::exception&) {
            ok = false;
        }
        if (!ok) throw std::runtime_error("getLRGain failed");
    }
    uint32_t value = block[0];
    if (discoveryControls) {
        fps = static_cast<int>(block[0]);
        value = block[1];
    }
    // Undoes the scaling of setLRGain: 250 reads back as 2.5.
    gain = static_cast<float>(value / 100.0);
    return true;
}

bool HXDevice::setLRExposureDiscovery(int fps) {
    if (!discoveryControls) throw std::logic_error("setLRExposureDiscovery is for FW 62 or later");
    // Five 32-bit words make up the 20 bytes sent; only the first, the rate, carries information
    // in this direction. Here -1 becomes lrzFps without the beforeCapture check that resolveLRFps
    // makes.
    const uint32_t block[5] = {static_cast<uint32_t>(fps == -1 ? lrzFps : fps), 0, 0, 0, 0};
    xuWrite(21, block, 20, "XUWrite failed in HXDevice::setLRExposureDiscovery");
    if (lastErrorAfterWrite() == 5) throw std::logic_error("The FPS value written is not supported");
    return true;
}

bool HXDevice::getLRExposureDiscovery(int& fps, float& minimum, float& maximum, float& defaultValue,
                                      float& step) {
    if (!discoveryControls) throw std::logic_error("getLRExposureDiscovery is for FW 62 or later");
    // Writing the rate first selects which limits are read. With -1 nothing is written, so the
    // limits belong to whatever rate the device answers with, and fps is overwritten with it.
    if (fps != -1 && !setLRExposureDiscovery(fps)) return false;
    uint32_t block[5];
    xuRead(21, block, 20, "XURead failed in HXDevice::getLRExposureDiscovery");
    fps = static_cast<int>(block[0]);
    // Words 1 to 4 are minimum, maximum, default and step in tenths of a millisecond: 1, 330, 100,
    // 1 become 0.1, 33.0, 10.0 and 0.1 ms.
    minimum = static_cast<float>(block[1] / 10.0);
    maximum = static_cast<float>(block[2] / 10.0);
    defaultValue = static_cast<float>(block[3] / 10.0);
    step = static_cast<float>(block[4] / 10.0);
    return true;
}

// Works like setLRExposureDiscovery but through control 22, so selecting a rate for one does not
// write it to the other.
bool HXDevice::setLRGainDiscovery(int fps) {
    if (!discoveryControls) throw std::logic_error("setLRGainDiscovery is for FW 62 or later");
    const uint32_t block[5] = {static_cast<uint32_t>(fps == -1 ? lrzFps : fps), 0, 0, 0, 0};
    xuWrite(22, block, 20, "XUWrite failed in HXDevice::setLRGainDiscovery");
    if (lastErrorAfterWrite() == 5) throw std::logic_error("The FPS value written is not supported");
    return true;
}

bool HXDevice::getLRGainDiscovery(int& fps, float& minimum, float& maximum, float& defaultValue,
                                  float& step) {
    if (!discoveryControls) throw std::logic_error("getLRGainDiscovery is for FW 62 or later");
    if (fps != -1 && !setLRGainDiscovery(fps)) return false;
    uint32_t block[5];
    xuRead(22, block, 20, "XURead failed in HXDevice::getLRGainDiscovery");
    fps = static_cast<int>(block[0]);
    // Gain limits use hundredths, matching setLRGain, so a word of 100 means 1.0; the exposure
    // limits above are divided by 10.
    minimum = static_cast<float>(block[1] / 100.0);
    maximum = static_cast<float>(block[2] / 100.0);
    defaultValue = static_cast<float>(block[3] / 100.0);
    step = static_cast<float>(block[4] / 100.0);
    return true;
}

bool HXDevice::setAutoExposureParameters(float p0, float p1, float p2, float p3, float p4, uint16_t q0,
                                         uint16_t q1, uint16_t q2, uint16_t q3) {
    uint8_t block[28];
    const float f[5] = {p0, p1, p2, p3, p4};
    const uint16_t q[4] = {q0, q1, q2, q3};
    // The block is five 4-byte floats followed by four 2-byte integers, 20 + 8 = 28 bytes. Copying
    // from arrays keeps it free of padding and leaves the values in the host's byte order.
    // getAutoExposureParameters relies on the same offsets.
    std::memcpy(block, f, 20);
    std::memcpy(block + 20, q, 8);
    xuWrite(15, block, 28, "XUWrite failed in HXDevice::setAutoExposureParameters");
    if (lastErrorAfterWrite() == 5)
        throw std::runtime_error("Out of range error in HXDevice::setAutoExposureParameters");
    return true;
}

bool HXDevice::getAutoExposureParameters(float& p0, float& p1, float& p2, float& p3, float& p4, uint16_t& q0,
                                         uint16_t& q1, uint16_t& q2, uint16_t& q3) {
    uint8_t block[28];
    xuRead(15, block, 28, "XURead failed in HXDevice::getAutoExposureParameters");
    float f[5];
    uint16_t q[4];
    // memcpy is used instead of casting the byte pointer, which would break the alignment and
    // aliasing rules for float and uint16_t.
    std::memcpy(f, block, 20);
    std::memcpy(q, block + 20, 8);
    p0 = f[0];
    p1 = f[1];
    p2 = f[2];
    p3 = f[3];
    p4 = f[4];
    q0 = q[0];
    q1 = q[1];
    q2 = q[2];
    q3 = q[3];
    return true;
}

bool HXDevice::setAptixAPGA(const char* fileName) {
    // A null name is replaced for the log because passing null to %s is undefined. The call is
    // logged even when the next check rejects it.
    std::printf("HXDevice::setAptixAPGA(%s)\n", fileName ? fileName : "(null)");
    if (!fileName || !fileSystem) return false;
    // The compiler works on this stack buffer, so compiling, finishing and storing must all happen
    // before the function returns.
    uint32_t buffer[kRoutineBufferWords];
    RoutineCompiler compiler;
    compiler.attachBuffer(buffer);
    // A script the compiler refused (missing file, unknown set-up routine) must not be stored.
    if (!compileRegisterScript(compiler, fileName, 204)) return false;
    uint32_t* words = nullptr;
    int count = 0;
    compiler.finish(words, count);
    // 204 is also the number given to compileRegisterScript, so the script is stored under the
    // number it was compiled for. Change both together.
    return fileSystem->storeRoutine(204, words, count);
}
