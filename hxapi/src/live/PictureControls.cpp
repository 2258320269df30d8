// Picture controls of the Third camera and its power-line frequency. The selector passes the
// library's conversion; the device then refuses every imager but the Third with its own text.

#include "core/HXError.h"
#include "core/HXStage.h"
#include "hxdevice/HXDevice.h"
#include "live/HX7Impl.h"
#include "live/LiveControls.h"

namespace hxlive {

bool setPicture(HX7Impl& camera, const char* operation, PictureSet call, int value, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice(operation, (camera.requireDevice(operation).*call)(value, code));
    });
}

bool getPicture(HX7Impl& camera, const char* operation, PictureGet call, int& value, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice(operation, (camera.requireDevice(operation).*call)(value, code));
    });
}

bool getPictureRange(HX7Impl& camera, const char* operation, PictureRange call, int& minimum, int& maximum,
                     int& defaultValue, int& step, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        // The device fills minimum, maximum, step, default in that order of its arguments.
        checkDevice(operation,
                    (camera.requireDevice(operation).*call)(minimum, maximum, step, defaultValue, code));
    });
}

bool setUseAutoWhiteBalance(HX7Impl& camera, bool on, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("setUseAutoWhiteBalance",
                    camera.requireDevice("setUseAutoWhiteBalance").setUseAutoWhiteBalance(on, code));
    });
}

bool getUseAutoWhiteBalance(HX7Impl& camera, bool& on, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        checkDevice("getUseAutoWhiteBalance",
                    camera.requireDevice("getUseAutoWhiteBalance").getUseAutoWhiteBalance(on, code));
    });
}

namespace {

bool isPowerLineOption(int value) {
    return value == HX_POWER_LINE_FREQ_OFF || value == HX_POWER_LINE_FREQ_50 ||
           value == HX_POWER_LINE_FREQ_60;
}

// A value the camera answered outside the three options is a device error of `operation`.
HXPowerLineFreqOption powerLineOption(int value, const char* operation) {
    checkDevice(operation, isPowerLineOption(value));
    return static_cast<HXPowerLineFreqOption>(value);
}

}  // namespace

bool setPowerLineFrequency(HX7Impl& camera, HXPowerLineFreqOption option, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        // The option is checked before the selector.
        if (!isPowerLineOption(option)) throw HXError(HX_INVALID_ARG, "Bad HXPowerLineFreqOption");
        const int code = toDeviceImager(imager);
        checkDevice("setPowerLineFrequency",
                    camera.requireDevice("setPowerLineFrequency").setThirdPowerLineFrequency(option, code));
    });
}

bool getPowerLineFrequency(HX7Impl& camera, HXPowerLineFreqOption& option, HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const int code = toDeviceImager(imager);
        const int hertz = camera.requireDevice("getPowerLineFrequency").getPowerLineFrequency(code);
        option = powerLineOption(hertz, "getPowerLineFrequency");
    });
}

bool getMinMaxPowerLineFequency(HX7Impl& camera, HXPowerLineFreqOption& minimum,
                                HXPowerLineFreqOption& maximum, HXPowerLineFreqOption& defaultValue,
                                HXwhichImager imager) {
    return HXTry(camera.lastError, [&] {
        const char* operation = "getMinMaxPowerLineFequency";
        const int code = toDeviceImager(imager);
        int mn = 0, mx = 0, df = 0;
        checkDevice(operation,
                    camera.requireDevice(operation).getDefaultPowerLineFrequency(mn, mx, df, code));
        // Stored in order; the first value outside the options ends it with the earlier ones written.
        minimum = powerLineOption(mn, operation);
        maximum = powerLineOption(mx, operation);
        defaultValue = powerLineOption(df, operation);
    });
}

}  // namespace hxlive
