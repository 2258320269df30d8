// Imager controls: auto exposure, gain and exposure with their selector rules, raw imager
// registers and the left/right auto-exposure parameters. Every body checks its selector before it
// touches the device and makes exactly one device call.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/LiveControls.h"

namespace hxlive {

// Used by the register operations below and by the picture controls; gain, exposure and auto
// exposure use the narrower setRule and getRule instead. The switch has no default, so a number
// cast to HXwhichImager that matches no enumerator falls through to the throw.
int toDeviceImager(HXwhichImager imager) {
    switch (imager) {
        case HX_LEFT_IMAGER:
        case HX_RIGHT_IMAGER:
        case HX_BOTH_IMAGERS:
        case HX_THIRD_IMAGER:
            return static_cast<int>(imager);
        case HX_ALL_IMAGERS:
            // The only selector whose number differs from the device's code: 19 becomes 17, so a
            // plain cast as in the cases above would send the wrong code.
            return HXDevice::kSensorAll;
    }
    throw HXError(HX_INVALID_ARG, "Bad HXwhichImager");
}

namespace {

// Left and right are set together: only both, or the Third imager.
int setRule(HXwhichImager imager, const char* operation) {
    // HX_LEFT_IMAGER, HX_RIGHT_IMAGER and HX_ALL_IMAGERS match neither test and reach the throw.
    if (imager == HX_BOTH_IMAGERS) return HXDevice::kSensorLR;
    if (imager == HX_THIRD_IMAGER) return HXDevice::kSensorThird;
    // The operation name completes the text, for example "Invalid sensor for setImagerGain".
    throw HXError(HX_INVALID_ARG, "Invalid sensor for %s", operation);
}

// Left, right and both read the one value the two infrared imagers share.
int getRule(HXwhichImager imager, const char* operation) {
    // Wider than setRule: HX_LEFT_IMAGER is refused for setting a gain, but reading it gives the
    // shared left/right value.
    if (imager == HX_LEFT_IMAGER || imager == HX_RIGHT_IMAGER || imager == HX_BOTH_IMAGERS) {
        return HXDevice::kSensorLR;
    }
    if (imager == HX_THIRD_IMAGER) return HXDevice::kSensorThird;
    // HX_ALL_IMAGERS ends here too: a read returns one value, and the infrared pair and the Third
    // imager are read separately.
    throw HXError(HX_INVALID_ARG, "Invalid sensor for %s", operation);
}

}  // namespace

// The order used throughout this file: translate the selector, obtain the device, make the call,
// then let checkDevice turn a false result into an error carrying the operation's name. Because
// the selector comes first, a bad one is reported as HX_INVALID_ARG even when no device is open.
bool setAutoExposure(HX7Impl& camera, HXwhichImager imager, bool on) {
    return HXTry(camera.lastError, [&] {
        const int code = setRule(imager, "setAutoExposure");
        checkDevice("setAutoExposure", camera.requireDevice("setAutoExposure").setAutoExposure(on, code));
    });
}

// Uses setRule although it reads, so a single left or right imager is refused here, while the gain
// and exposure reads accept it.
bool getAutoExposure(HX7Impl& camera, HXwhichImager imager, bool& on) {
    return HXTry(camera.lastError, [&] {
        const int code = setRule(imager, "getAutoExposure");
        checkDevice("getAutoExposure", camera.requireDevice("getAutoExposure").getAutoExposure(on, code));
    });
}

// Gain and framerate go to the device as given; this layer checks only the selector, so any range
// limit has to come from the device call.
bool setImagerGain(HX7Impl& camera, float gain, HXwhichImager imager, int framerate) {
    return HXTry(camera.lastError, [&] {
        const int code = setRule(imager, "setImagerGain");
        checkDevice("setImagerGain",
                    camera.requireDevice("setImagerGain").setImagerGain(gain, code, framerate));
    });
}

// The caller's variable is passed by reference down to the device call; nothing is stored in the
// camera object.
bool getImagerGain(HX7Impl& camera, float& gain, HXwhichImager imager, int framerate) {
    return HXTry(camera.lastError, [&] {
        const int code = getRule(imager, "getImagerGain");
        checkDevice("getImagerGain",
                    camera.requireDevice("getImagerGain").getImagerGain(gain, code, framerate));
    });
}

// Outputs run minimum, maximum, default, step, and the device call takes them in that same order.
// The picture range call of the device puts step before default; since all four share one type, a
// swap would compile unnoticed.
bool getImagerMinMaxGain(HX7Impl& camera, float& minimum, float& maximum, float& defaultValue, float& step,
                         HXwhichImager imager, int framerate) {
    return HXTry(camera.lastError, [&] {
        const int code = getRule(imager, "getImagerMinMaxGain");
        HXDevice& device = camera.requireDevice("getImagerMinMaxGain");
        checkDevice("getImagerMinMaxGain",
                    device.getImagerMinMaxGain(minimum, maximum, defaultValue, step, code, framerate));
    });
}

// The exposure is passed on in milliseconds without conversion.
bool setImagerExposure(HX7Impl& camera, float milliseconds, HXwhichImager imager, int framerate) {
    return HXTry(camera.lastError, [&] {
        const int code = setRule(imager, "setImagerExposure");
        HXDevice& device = camera.requireDevice("setImagerExposure");
        checkDevice("setImagerExposure", device.setImagerExposure(milliseconds, code, framerate));
    });
}

// Left, right and both all become kSensorLR here, so the three selectors ask the device the same
// question.
bool getImagerExposure(HX7Impl& camera, float& milliseconds, HXwhichImager imager, int framerate) {
    return HXTry(camera.lastError, [&] {
        const int code = getRule(imager, "getImagerExposure");
        HXDevice& device = camera.requireDevice("getImagerExposure");
        checkDevice("getImagerExposure", device.getImagerExposure(milliseconds, code, framerate));
    });
}

// Same output order as getImagerMinMaxGain: default before step, both here and in the device call.
bool getImagerMinMaxExposure(HX7Impl& camera, float& minimum, float& maximum, float& defaultValue,
                             float& step, HXwhichImager imager, int framerate) {
    return HXTry(camera.lastError, [&] {
        const int code = getRule(imager, "getImagerMinMaxExposure");
        HXDevice& device = camera.requireDevice("getImagerMinMaxExposure");
        checkDevice("getImagerMinMaxExposure",
                    device.getImagerMinMaxExposure(minimum, maximum, defaultValue, step, code, framerate));
    });
}

// ignoreFailure hides only a false result (a command to several imagers that failed); an error
// the device raises still fails the call.
bool setImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint32_t value,
                       bool ignoreFailure) {
    return HXTry(camera.lastError, [&] {
        // toDeviceImager rather than setRule: a raw register may be written on the left or right
        // imager alone, or on all of them.
        const int code = toDeviceImager(imager);
        const bool ok = camera.requireDevice("setImagerRegister").writeImagerRegThree(code, address, value);
        // The write has already been made at this point; ignoreFailure changes only how a false
        // result is reported, not whether the device is reached.
        checkDevice("setImagerRegister", ok || ignoreFailure);
    });
}

// The type of value selects the overload and with it the device call: uint32_t uses
// writeImagerRegThree, uint16_t writeImagerRegTwo and uint8_t writeImagerReg. A plain int argument
// is ambiguous among the three, so callers must pass the exact type.
bool setImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint16_t value,
                       bool ignoreFailure) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        const bool ok = camera.requireDevice("setImagerRegister").writeImagerRegTwo(code, address, value);
        checkDevice("setImagerRegister", ok || ignoreFailure);
    });
}

// The uint8_t form; a selector error or a missing device still fails the call when ignoreFailure
// is true.
bool setImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint8_t value,
                       bool ignoreFailure) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        const bool ok = camera.requireDevice("setImagerRegister").writeImagerReg(code, address, value);
        checkDevice("setImagerRegister", ok || ignoreFailure);
    });
}

// The reads have no ignoreFailure: a false result from the device always fails the call. Here too
// the type of the output variable selects the device call.
bool getImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint32_t& value) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getImagerRegister",
                    camera.requireDevice("getImagerRegister").readImagerRegThree(code, address, value));
    });
}

bool getImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint16_t& value) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getImagerRegister",
                    camera.requireDevice("getImagerRegister").readImagerRegTwo(code, address, value));
    });
}

// The output must be a uint8_t variable: a non-const reference does not bind to another integer
// type, so the width read always matches the variable.
bool getImagerRegister(HX7Impl& camera, HXwhichImager imager, uint16_t address, uint8_t& value) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getImagerRegister",
                    camera.requireDevice("getImagerRegister").readImagerReg(code, address, value));
    });
}

// Takes no selector, so the device check comes first. The nine values are positional, five floats
// and then four 16-bit numbers, and are passed on unchecked.
bool setLRAutoExposureParameters(HX7Impl& camera, float p0, float p1, float p2, float p3, float p4,
                                 uint16_t q0, uint16_t q1, uint16_t q2, uint16_t q3) {
    return HXTry(camera.lastError, [&] {
        HXDevice& device = camera.requireDevice("setLRAutoExposureParameters");
        checkDevice("setLRAutoExposureParameters",
                    device.setAutoExposureParameters(p0, p1, p2, p3, p4, q0, q1, q2, q3));
    });
}

// Same positions as the setter, so values read here can be passed back to it one for one.
bool getLRAutoExposureParameters(HX7Impl& camera, float& p0, float& p1, float& p2, float& p3, float& p4,
                                 uint16_t& q0, uint16_t& q1, uint16_t& q2, uint16_t& q3) {
    return HXTry(camera.lastError, [&] {
        HXDevice& device = camera.requireDevice("getLRAutoExposureParameters");
        checkDevice("getLRAutoExposureParameters",
                    device.getAutoExposureParameters(p0, p1, p2, p3, p4, q0, q1, q2, q3));
    });
}

}  // namespace hxlive
