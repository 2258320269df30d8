// Imager controls: auto exposure, gain and exposure with their selector rules, raw imager
// registers and the left/right auto-exposure parameters. Every operation checks its selector
// before it touches the device and makes exactly one device call.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/ImagerSelector.h"

// Converts the public selector to the device's sensor code. Left, right, both and Third pass
// through with their numeric value unchanged, so those enumerators have to stay equal to the
// device's codes; only HX_ALL_IMAGERS is translated, to kSensorAll. The picture controls use this
// conversion too, so a change here reaches them as well.
int toDeviceImager(HXwhichImager imager) {
    switch (imager) {
        case HX_LEFT_IMAGER:
        case HX_RIGHT_IMAGER:
        case HX_BOTH_IMAGERS:
        case HX_THIRD_IMAGER:
            return static_cast<int>(imager);
        case HX_ALL_IMAGERS:
            return HXDevice::kSensorAll;
    }
    // Reached only by a number outside the enumeration, such as an int cast by the caller. Leaving
    // out a default label lets the compiler point at a newly added enumerator that has no case.
    throw HXError(HX_INVALID_ARG, "Bad HXwhichImager");
}

namespace {

// Left and right are set together: only both, or the Third imager.
int setRule(HXwhichImager imager, const char* operation) {
    // HX_LEFT_IMAGER or HX_RIGHT_IMAGER alone falls through both tests and is refused, as is
    // HX_ALL_IMAGERS; the message carries the calling operation's name.
    if (imager == HX_BOTH_IMAGERS) return HXDevice::kSensorLR;
    if (imager == HX_THIRD_IMAGER) return HXDevice::kSensorThird;
    throw HXError(HX_INVALID_ARG, "Invalid sensor for %s", operation);
}

// Left, right and both read the one value the two infrared imagers share.
int getRule(HXwhichImager imager, const char* operation) {
    // A left-only query therefore returns the same number as a right-only one. HX_ALL_IMAGERS is
    // still refused, because the pair and the Third imager could not both answer through one
    // output.
    if (imager == HX_LEFT_IMAGER || imager == HX_RIGHT_IMAGER || imager == HX_BOTH_IMAGERS) {
        return HXDevice::kSensorLR;
    }
    if (imager == HX_THIRD_IMAGER) return HXDevice::kSensorThird;
    throw HXError(HX_INVALID_ARG, "Invalid sensor for %s", operation);
}

}  // namespace

bool HX7Impl::setAutoExposure(HXwhichImager imager, bool on) {
    return HXTry(lastError, [&] {
        // The selector is resolved before requireDevice runs, so a bad selector is the error
        // reported even when no device is open.
        const int code = setRule(imager, "setAutoExposure");
        checkDevice("setAutoExposure", requireDevice("setAutoExposure").setAutoExposure(on, code));
    });
}

// Reads under setRule, not getRule: asking for the left or right imager alone fails here, although
// the gain and exposure getters accept it.
bool HX7Impl::getAutoExposure(HXwhichImager imager, bool& on) {
    return HXTry(lastError, [&] {
        const int code = setRule(imager, "getAutoExposure");
        checkDevice("getAutoExposure", requireDevice("getAutoExposure").getAutoExposure(on, code));
    });
}

// The gain is not compared with the range from getImagerMinMaxGain; whether a value is acceptable
// is left to the device's answer.
bool HX7Impl::setImagerGain(float gain, HXwhichImager imager, int framerate) {
    return HXTry(lastError, [&] {
        const int code = setRule(imager, "setImagerGain");
        checkDevice("setImagerGain",
                    requireDevice("setImagerGain").setImagerGain(gain, code, framerate));
    });
}

// The device writes straight into the caller's variable, and nothing here restores it on failure,
// so the value counts only when the call returns true.
bool HX7Impl::getImagerGain(float& gain, HXwhichImager imager, int framerate) {
    return HXTry(lastError, [&] {
        const int code = getRule(imager, "getImagerGain");
        checkDevice("getImagerGain",
                    requireDevice("getImagerGain").getImagerGain(gain, code, framerate));
    });
}

bool HX7Impl::getImagerMinMaxGain(float& minimum, float& maximum, float& defaultValue, float& step,
                         HXwhichImager imager, int framerate) {
    return HXTry(lastError, [&] {
        const int code = getRule(imager, "getImagerMinMaxGain");
        HXDevice& device = requireDevice("getImagerMinMaxGain");
        // The device takes these outputs in the interface's own order, default before step. The
        // picture ranges differ: there the device puts step before default.
        checkDevice("getImagerMinMaxGain",
                    device.getImagerMinMaxGain(minimum, maximum, defaultValue, step, code, framerate));
    });
}

// The framerate is forwarded as given. It is neither filled in from nor compared with the stream
// mode held in the camera state, so the caller has to name the rate it means.
bool HX7Impl::setImagerExposure(float milliseconds, HXwhichImager imager, int framerate) {
    return HXTry(lastError, [&] {
        const int code = setRule(imager, "setImagerExposure");
        HXDevice& device = requireDevice("setImagerExposure");
        checkDevice("setImagerExposure", device.setImagerExposure(milliseconds, code, framerate));
    });
}

bool HX7Impl::getImagerExposure(float& milliseconds, HXwhichImager imager, int framerate) {
    return HXTry(lastError, [&] {
        // With HX_LEFT_IMAGER the code becomes kSensorLR, so the exposure read is the one that
        // setImagerExposure sets through HX_BOTH_IMAGERS.
        const int code = getRule(imager, "getImagerExposure");
        HXDevice& device = requireDevice("getImagerExposure");
        checkDevice("getImagerExposure", device.getImagerExposure(milliseconds, code, framerate));
    });
}

bool HX7Impl::getImagerMinMaxExposure(float& minimum, float& maximum, float& defaultValue,
                             float& step, HXwhichImager imager, int framerate) {
    return HXTry(lastError, [&] {
        // getRule lets a range be queried for the left imager alone, while setting a value from
        // that range still needs HX_BOTH_IMAGERS or HX_THIRD_IMAGER.
        const int code = getRule(imager, "getImagerMinMaxExposure");
        HXDevice& device = requireDevice("getImagerMinMaxExposure");
        checkDevice("getImagerMinMaxExposure",
                    device.getImagerMinMaxExposure(minimum, maximum, defaultValue, step, code, framerate));
    });
}

// ignoreFailure hides only a false result (a command to several imagers that failed); an error
// the device raises still fails the call.
bool HX7Impl::setImagerRegister(HXwhichImager imager, uint16_t address, uint32_t value,
                       bool ignoreFailure) {
    return HXTry(lastError, [&] {
        // Registers go through toDeviceImager instead of setRule, so a single infrared imager or
        // all imagers can be addressed.
        const int code = toDeviceImager(imager);
        // The write is done first and its result kept. Folded into one expression behind
        // ignoreFailure, short-circuit evaluation would skip the write whenever failures are to be
        // ignored.
        const bool ok = requireDevice("setImagerRegister").writeImagerRegThree(code, address, value);
        checkDevice("setImagerRegister", ok || ignoreFailure);
    });
}

// The type of the value picks the device call: 32 bits go to writeImagerRegThree, 16 bits to
// writeImagerRegTwo and 8 bits to writeImagerReg. Changing a caller's variable type therefore
// changes the access made on the imager.
bool HX7Impl::setImagerRegister(HXwhichImager imager, uint16_t address, uint16_t value,
                       bool ignoreFailure) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        const bool ok = requireDevice("setImagerRegister").writeImagerRegTwo(code, address, value);
        checkDevice("setImagerRegister", ok || ignoreFailure);
    });
}

bool HX7Impl::setImagerRegister(HXwhichImager imager, uint16_t address, uint8_t value,
                       bool ignoreFailure) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        const bool ok = requireDevice("setImagerRegister").writeImagerReg(code, address, value);
        // With ignoreFailure set, a false result reaches checkDevice as true and the operation
        // succeeds; a bad selector has already thrown above and still fails.
        checkDevice("setImagerRegister", ok || ignoreFailure);
    });
}

// A non-const reference binds only to its exact type, so the caller's variable decides which of
// the three read widths is used.
bool HX7Impl::getImagerRegister(HXwhichImager imager, uint16_t address, uint32_t& value) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getImagerRegister",
                    requireDevice("getImagerRegister").readImagerRegThree(code, address, value));
    });
}

bool HX7Impl::getImagerRegister(HXwhichImager imager, uint16_t address, uint16_t& value) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getImagerRegister",
                    requireDevice("getImagerRegister").readImagerRegTwo(code, address, value));
    });
}

bool HX7Impl::getImagerRegister(HXwhichImager imager, uint16_t address, uint8_t& value) {
    return HXTry(lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getImagerRegister",
                    requireDevice("getImagerRegister").readImagerReg(code, address, value));
    });
}

bool HX7Impl::setLRAutoExposureParameters(float p0, float p1, float p2, float p3, float p4,
                                 uint16_t q0, uint16_t q1, uint16_t q2, uint16_t q3) {
    return HXTry(lastError, [&] {
        // There is no selector to check, as the parameters belong to the left/right pair. The nine
        // values go to the device unchecked and in the same order.
        HXDevice& device = requireDevice("setLRAutoExposureParameters");
        checkDevice("setLRAutoExposureParameters",
                    device.setAutoExposureParameters(p0, p1, p2, p3, p4, q0, q1, q2, q3));
    });
}

bool HX7Impl::getLRAutoExposureParameters(float& p0, float& p1, float& p2, float& p3, float& p4,
                                 uint16_t& q0, uint16_t& q1, uint16_t& q2, uint16_t& q3) {
    return HXTry(lastError, [&] {
        // Outputs match the setter's argument order, so a set read back this way can be passed to
        // setLRAutoExposureParameters unchanged.
        HXDevice& device = requireDevice("getLRAutoExposureParameters");
        checkDevice("getLRAutoExposureParameters",
                    device.getAutoExposureParameters(p0, p1, p2, p3, p4, q0, q1, q2, q3));
    });
}
