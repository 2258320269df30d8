/*
 * Maps numbered SDK properties to calls on the camera library and converts units both ways. Info
 * supplies the range of a property, and SetProperty checks a value against it before writing.
 * Successful writes are kept in m_recorded, which RestoreProperties replays through SetProperty
 * and SetPropertyAuto. A missing handle or an unsupported property throws
 * ItemUnavailableException, a value that is refused throws UnsupportedOperationException, and a
 * library call that answers false throws DeviceFailedException through HXCheck.
 */
#include "PropertiesManager.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>

#include "LibraryFailure.h"
#include "hxapi/HXAPI.h"
#include "kiv/Exceptions.h"
#include "kiv/ScopeLog.h"

namespace hx7 {

namespace {

using Property = PropertiesManager::Property;
using PropertyInfo = PropertiesManager::PropertyInfo;

constexpr Property kColorExposure = 1;
constexpr Property kColorGain = 10;
constexpr Property kColorPowerLine = 11;
constexpr Property kColorWhiteBalance = 7;
constexpr Property kDepthUnit = 204;
constexpr Property kColorFovX = 1000, kColorFovY = 1001;
// These four ids must stay consecutive and in this order: QueryProperty subtracts kColorFocalX to
// index an array of fx, fy, px, py.
constexpr Property kColorFocalX = 1006, kColorFocalY = 1007, kColorPrincipalX = 1008, kColorPrincipalY = 1009;
constexpr Property kDepthFovX = 2000, kDepthFovY = 2001;
constexpr Property kDepthFocalX = 2006, kDepthFocalY = 2007, kDepthPrincipalX = 2008, kDepthPrincipalY = 2009;
constexpr Property kCrop = 0x20000;
constexpr Property kEmitter = 0x20001;
constexpr Property kDisparityOutput = 0x20003;
constexpr Property kDisparityMultiplier = 0x20004;
constexpr Property kDisparityShift = 0x20005;
constexpr Property kMinZ = 0x20006, kMaxZ = 0x20007;
constexpr Property kColorRectified = 0x20008;
constexpr Property kLRZRectified = 0x20009;
constexpr Property kLRExposure = 0x2000A;
constexpr Property kLRGain = 0x2000B;
constexpr Property kZToDisparity = 0x2000C;
// The ids between these two are consecutive, and their distance from the first selects both the
// limits row and the word in the library's parameter record.
constexpr Property kDepthControlFirst = 0x2000D, kDepthControlLast = 0x20016;
constexpr Property kTemperature = 0x040003E8;

constexpr int kAnyRate = -1;
constexpr double kPi = 3.1415927410125732;  // single-precision pi, as the SDK's clients compute it

// The picture controls of the colour imager: integers on both sides.
struct PictureRow {
    Property id;
    bool (HXHardware::*range)(int&, int&, int&, int&, HXwhichImager);
    bool (HXHardware::*get)(int&, HXwhichImager);
    bool (HXHardware::*set)(int, HXwhichImager);
};
// Info, QueryProperty and SetProperty look here before their own switch, so an integer control
// with these three calls needs just a row. Colour exposure and gain (1 and 10) are floats with a
// rate argument and are handled in the switches instead.
constexpr PictureRow kPictureRows[] = {
    {2, &HXHardware::getMinMaxBrightness, &HXHardware::getBrightness, &HXHardware::setBrightness},
    {3, &HXHardware::getMinMaxContrast, &HXHardware::getContrast, &HXHardware::setContrast},
    {4, &HXHardware::getMinMaxSaturation, &HXHardware::getSaturation, &HXHardware::setSaturation},
    {5, &HXHardware::getMinMaxHue, &HXHardware::getHue, &HXHardware::setHue},
    {6, &HXHardware::getMinMaxGamma, &HXHardware::getGamma, &HXHardware::setGamma},
    {7, &HXHardware::getMinMaxWhiteBalance, &HXHardware::getWhiteBalance, &HXHardware::setWhiteBalance},
    {8, &HXHardware::getMinMaxSharpness, &HXHardware::getSharpness, &HXHardware::setSharpness},
    {9, &HXHardware::getMinMaxBacklightCompensation, &HXHardware::getBacklightCompensation,
     &HXHardware::setBacklightCompensation},
};

// Null means that the property has no row, which callers take as the sign to try the next group.
const PictureRow* PictureRowOf(Property id) {
    for (const PictureRow& row : kPictureRows)
        if (row.id == id) return &row;
    return nullptr;
}

// Maximum and default of each depth-control word; minimum 0 and step 1 for all.
struct DepthControlLimits {
    uint32_t maximum, defaultValue;
};
// The order must follow the words of HXDepthControlParameters, because one index serves both. Id
// 0x2000F, for example, is index 2: maximum 1023, default 192.
constexpr DepthControlLimits kDepthControl[] = {{255, 5},    {255, 5},  {1023, 192}, {1023, 1},   {1023, 512},
                                                {31, 6},     {1023, 24}, {1023, 27}, {1023, 7},   {2047, 24}};
// Ids 0x2000D to 0x20016 make ten rows; a range and table of different lengths would let an
// accepted id index past the end.
static_assert(std::size(kDepthControl) == kDepthControlLast - kDepthControlFirst + 1);

bool IsDepthControl(Property id) { return id >= kDepthControlFirst && id <= kDepthControlLast; }

// Views the record as an array of 32-bit words. The id must have passed IsDepthControl, since
// nothing here checks it; the last id, 0x20016, gives word 9. The assertion stops the build if the
// record no longer has one word per limits row.
uint32_t* DepthControlWord(HXDepthControlParameters& parameters, Property id) {
    static_assert(sizeof(HXDepthControlParameters) == std::size(kDepthControl) * sizeof(uint32_t));
    return reinterpret_cast<uint32_t*>(&parameters) + (id - kDepthControlFirst);
}

[[noreturn]] void NotSupported() {
    throw kiv::ItemUnavailableException("property not supported", KZT_STATUS_ITEM_UNAVAILABLE);
}

[[noreturn]] void HandleMissing() {
    throw kiv::ItemUnavailableException("HX7 handle not available", KZT_STATUS_ITEM_UNAVAILABLE);
}

// Hands the pointer back so that a call can be chained onto it, and throws before a null one could
// be dereferenced.
template <class T>
T* Require(T* object) {
    if (!object) HandleMissing();
    return object;
}

// A value the row cannot take never reaches the camera or the recorded table.
[[noreturn]] void RefuseValue(Property id, double value) {
    char text[128];
    std::snprintf(text, sizeof text, "value %g is not accepted by property %u (0x%X)", value, id, id);
    throw kiv::UnsupportedOperationException(text);
}

float Finite(Property id, float value) {
    if (!std::isfinite(value)) RefuseValue(id, value);
    return value;
}

// Inside [minimum, maximum]; NaN fails both comparisons.
float Within(Property id, float value, double minimum, double maximum) {
    if (!(value >= minimum && value <= maximum)) RefuseValue(id, value);
    return value;
}

// The integer part, when the type can hold it.
uint32_t ToUnsigned(Property id, float value) {
    // The test is made in double, which holds 4294967295 exactly where float does not. It must
    // come before the cast, because converting an out-of-range floating value to an integer is
    // undefined; NaN fails it too. -0.5 truncates to zero and is accepted here.
    const double whole = std::trunc(double(value));
    if (!(whole >= 0.0 && whole <= 4294967295.0)) RefuseValue(id, value);
    return static_cast<uint32_t>(whole);
}

int32_t ToSigned(Property id, float value) {
    // Truncation is toward zero, so 1.7 gives 1 and -1.7 gives -1. As in ToUnsigned, the range
    // test has to precede the cast.
    const double whole = std::trunc(double(value));
    if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) RefuseValue(id, value);
    return static_cast<int32_t>(whole);
}

// 2^value seconds in milliseconds, when that is a finite positive float.
float Log2SecondsToExposure(Property id, float value) {
    // An input of -5 gives 1/32 s, which is 31.25 ms. A finite input can still leave the range of
    // float: -200 underflows to 0 and is refused by the test below.
    const float milliseconds = static_cast<float>(std::exp2(double(Finite(id, value))) * 1000.0);
    if (!(std::isfinite(milliseconds) && milliseconds > 0.0f)) RefuseValue(id, value);
    return milliseconds;
}

// Adds the angles from the principal point to the two image edges, so an off-centre principal
// point is handled. With size 640, focal length 320 and principal point 319.5, both sides are
// atan(320/320), 45 degrees each, and the result is about 90.
float FieldOfView(float principal, float focal, uint32_t size) {
    const double angle = std::atan2(principal + 0.5, double(focal)) +
                         std::atan2(double(size) - principal - 0.5, double(focal));
    return static_cast<float>(angle * 180.0 / kPi);
}

PropertyInfo Range(float minimum, float maximum, float step, float defaultValue, bool autoCapable = false) {
    PropertyInfo info{};
    info.min = minimum;
    info.max = maximum;
    info.step = step;
    info.defaultValue = defaultValue;
    info.isAutoCapable = autoCapable ? 1 : 0;
    return info;
}

// The rows with information that no write serves.
bool ReadOnly(Property id) { return id == kColorRectified || id == kLRZRectified || id == kTemperature; }

// The emitter is a separate interface that the camera may not have; its absence is reported as an
// unavailable item rather than a failed call.
HXEmitter* RequireEmitter(HXAPI* camera) {
    HXEmitter* emitter = camera->getEmitterInterface();
    if (!emitter) throw kiv::ItemUnavailableException("emitter not initialized", KZT_STATUS_ITEM_UNAVAILABLE);
    return emitter;
}

}  // namespace

// The result is rounded to a whole power of two, halves away from zero: 33 ms is about -4.92,
// becomes -5.42 and is cut to -5. Writing -5 back sets 31.25 ms, so a round trip does not keep the
// exact exposure. Zero, negative and NaN inputs all fail the negated comparison and throw, since
// they have no usable logarithm.
float ExposureToLog2Seconds(float milliseconds) {
    if (!(milliseconds > 0.0f))
        throw kiv::ItemUnavailableException("failed to convert HX exposure to KIV exposure",
                                            KZT_STATUS_ITEM_UNAVAILABLE);
    const double f = std::log(double(milliseconds) / 1000.0) / std::log(2.0);
    return static_cast<float>(static_cast<int>(f >= 0.0 ? f + 0.5 : f - 0.5));
}

// The library's option value is taken as a frequency in hertz. This and PowerLineFrequencyToCamera
// are inverses, so a new frequency has to be added to both.
int PowerLineFrequencyToSdk(int hertz) {
    switch (hertz) {
        case 50: return 1;
        case 60: return 2;
        case 0: return 0;
        default:
            throw kiv::ItemUnavailableException("unsupported power line frequency value", KZT_STATUS_ITEM_UNAVAILABLE);
    }
}

int PowerLineFrequencyToCamera(int sdk) {
    switch (sdk) {
        case 1: return 50;
        case 2: return 60;
        case 0: return 0;
        default:
            throw kiv::ItemUnavailableException("unsupported power line frequency value", KZT_STATUS_ITEM_UNAVAILABLE);
    }
}

// Serves the on/off rows. Info returns it unchanged for those that default to off and raises the
// default in a copy for crop and emitter.
PropertiesManager::PropertiesManager() { m_twoState = Range(0, 1, 1, 0); }

// Unlike HX7_CHECK, which logs and goes on, this logs and throws, so statements after a failed
// call do not run. The source text and line are fixed, so the log does not tell which call failed.
// The camera must not be null, and its lock must be held for the failure record.
void PropertiesManager::HXCheck(bool result, HXAPI* camera) {
    if (result) return;
    WriteLibraryFailureRecord(camera, "_studio/service/libkiv_camera_hx7/PropertiesManager", 59);
    throw kiv::DeviceFailedException(camera->getLastErrorText(), KZT_STATUS_DEVICE_FAILED);
}

PropertyInfo PropertiesManager::QueryPropertyInfo(Property property, HXAPI* camera, HXHardware* hardware) {
    TQ_LOG(tqsdk::LOG_DEBUG, "QueryPropertyInfo for property : %d", int(property));
    return Info(property, camera, hardware);
}

// Both handles are demanded up front, even for rows whose range is a constant, so a property with
// a range cannot be written without the hardware handle either. Picture and depth-control rows are
// tried before the switch.
PropertyInfo PropertiesManager::Info(Property property, HXAPI* camera, HXHardware* hardware) {
    Require(camera);
    Require(hardware);
    if (const PictureRow* row = PictureRowOf(property)) {
        int minimum = 0, maximum = 0, defaultValue = 0, step = 0;
        HXCheck((hardware->*row->range)(minimum, maximum, defaultValue, step, HX_THIRD_IMAGER), camera);
        return Range(float(minimum), float(maximum), float(step), float(defaultValue), property == kColorWhiteBalance);
    }
    if (IsDepthControl(property)) {
        const DepthControlLimits& limits = kDepthControl[property - kDepthControlFirst];
        return Range(0, float(limits.maximum), 1, float(limits.defaultValue));
    }
    switch (property) {
        case kColorExposure: {
            float minimum = 0, maximum = 0, defaultValue = 0, step = 0;
            HXCheck(hardware->getImagerMinMaxExposure(minimum, maximum, defaultValue, step, HX_THIRD_IMAGER, kAnyRate),
                    camera);
            // All three limits go through the same rounding as a reading, which is why the step is
            // 1. A limit of zero or less makes the whole query throw.
            return Range(ExposureToLog2Seconds(minimum), ExposureToLog2Seconds(maximum), 1,
                         ExposureToLog2Seconds(defaultValue), true);
        }
        case kColorGain:
        case kLRExposure:
        case kLRGain: {
            // Left/right exposure shares this branch with the gains because it stays in
            // milliseconds, unlike colour exposure, which is given in log2 seconds.
            const HXwhichImager imager = property == kColorGain ? HX_THIRD_IMAGER : HX_BOTH_IMAGERS;
            float minimum = 0, maximum = 0, defaultValue = 0, step = 0;
            HXCheck(property == kLRExposure
                        ? hardware->getImagerMinMaxExposure(minimum, maximum, defaultValue, step, imager, kAnyRate)
                        : hardware->getImagerMinMaxGain(minimum, maximum, defaultValue, step, imager, kAnyRate),
                    camera);
            return Range(minimum, maximum, step, defaultValue);
        }
        case kColorPowerLine: {
            HXPowerLineFreqOption minimum{}, maximum{}, defaultValue{};
            HXCheck(hardware->getMinMaxPowerLineFequency(minimum, maximum, defaultValue, HX_THIRD_IMAGER), camera);
            // The limits are SDK codes, not hertz: a camera maximum of 60 becomes 2.
            return Range(float(PowerLineFrequencyToSdk(minimum)), float(PowerLineFrequencyToSdk(maximum)), 0,
                         float(PowerLineFrequencyToSdk(defaultValue)), true);
        }
        case kCrop:
        case kEmitter: {
            PropertyInfo info = m_twoState;
            info.defaultValue = 1;
            return info;
        }
        case kDisparityOutput:
        case kColorRectified:
        case kLRZRectified: return m_twoState;
        case kDisparityMultiplier: return Range(1, 1000, 1, 32);
        case kDisparityShift: return Range(0, 512, 1, 0);
        // The upper limit of both depth bounds is the largest 16-bit value, which lets SetProperty
        // narrow a checked value to uint16_t without loss.
        case kMinZ: return Range(0, 65535, 1, 0);
        case kMaxZ: return Range(0, 65535, 1, 65535);
        case kTemperature: {
            int8_t current = 0, lowest = 0, highest = 0, fourth = 0;
            HXCheck(hardware->getTemperature(current, lowest, highest, fourth), camera);
            return Range(float(lowest), float(highest), 0, 0);
        }
        // Some readable properties, such as the fields of view, focal lengths and the depth unit,
        // have no range and end here. For all of these but the depth unit, this is also what stops
        // a write.
        default: NotSupported();
    }
}

// Needs the camera for every property, but the hardware and third handles only in the rows that
// use them, so depth calibration can be read while both are null.
float PropertiesManager::QueryProperty(Property property, HXAPI* camera, HXThird* third, HXHardware* hardware) {
    TQ_LOG(tqsdk::LOG_DEBUG, "QueryProperty for property : %d", int(property));
    Require(camera);
    if (const PictureRow* row = PictureRowOf(property)) {
        int value = 0;
        HXCheck((Require(hardware)->*row->get)(value, HX_THIRD_IMAGER), camera);
        return float(value);
    }
    if (IsDepthControl(property)) {
        // The library hands out the ten words together; the one asked for is picked from the
        // filled record.
        HXDepthControlParameters parameters{};
        HXCheck(Require(hardware)->getDepthControlParameters(parameters), camera);
        return float(*DepthControlWord(parameters, property));
    }
    switch (property) {
        case kColorExposure: {
            float milliseconds = 0;
            HXCheck(Require(hardware)->getImagerExposure(milliseconds, HX_THIRD_IMAGER, kAnyRate), camera);
            // Reported in log2 seconds, whereas kLRExposure below returns the library's
            // milliseconds unchanged.
            return ExposureToLog2Seconds(milliseconds);
        }
        case kColorGain:
        case kLRGain: {
            float gain = 0;
            HXCheck(Require(hardware)->getImagerGain(gain, property == kColorGain ? HX_THIRD_IMAGER : HX_BOTH_IMAGERS,
                                                     kAnyRate),
                    camera);
            return gain;
        }
        case kLRExposure: {
            float milliseconds = 0;
            HXCheck(Require(hardware)->getImagerExposure(milliseconds, HX_BOTH_IMAGERS, kAnyRate), camera);
            return milliseconds;
        }
        case kColorPowerLine: {
            HXPowerLineFreqOption option{};
            HXCheck(Require(hardware)->getPowerLineFrequency(option, HX_THIRD_IMAGER), camera);
            return float(PowerLineFrequencyToSdk(option));
        }
        case kDepthUnit: return float(static_cast<uint32_t>(camera->getZUnits()));
        case kColorFovX:
        case kColorFovY: {
            Require(third);
            // Field of view needs the rectified record, while the focal length and principal point
            // rows below can read either record.
            if (!third->isThirdRectified())
                throw kiv::ItemUnavailableException("FOV for not rectified is not supported",
                                                    KZT_STATUS_ITEM_UNAVAILABLE);
            HXCalibIntrinsicsRectified r{};
            HXCheck(third->getCalibIntrinsicsRectThird(r), camera);
            return property == kColorFovX ? FieldOfView(r.rpx, r.rfx, r.rw) : FieldOfView(r.rpy, r.rfy, r.rh);
        }
        case kColorFocalX:
        case kColorFocalY:
        case kColorPrincipalX:
        case kColorPrincipalY: {
            Require(third);
            float values[4] = {};  // fx, fy, px, py: both records begin with them
            if (third->isThirdRectified()) {
                HXCalibIntrinsicsRectified r{};
                HXCheck(third->getCalibIntrinsicsRectThird(r), camera);
                values[0] = r.rfx, values[1] = r.rfy, values[2] = r.rpx, values[3] = r.rpy;
            } else {
                HXCalibIntrinsicsNonRectified n{};
                HXCheck(third->getCalibIntrinsicsNonRectThird(n), camera);
                values[0] = n.fx, values[1] = n.fy, values[2] = n.px, values[3] = n.py;
            }
            // For kColorPrincipalX the index is 1008 - 1006 = 2, the px entry.
            return values[property - kColorFocalX];
        }
        case kDepthFovX:
        case kDepthFovY:
        case kDepthFocalX:
        case kDepthFocalY:
        case kDepthPrincipalX:
        case kDepthPrincipalY: {
            HXCalibIntrinsicsRectified r{};
            HXCheck(camera->getCalibIntrinsicsZ(r), camera);
            switch (property) {
                case kDepthFovX: return FieldOfView(r.rpx, r.rfx, r.rw);
                case kDepthFovY: return FieldOfView(r.rpy, r.rfy, r.rh);
                case kDepthFocalX: return r.rfx;
                case kDepthFocalY: return r.rfy;
                case kDepthPrincipalX: return r.rpx;
                default: return r.rpy;
            }
        }
        case kCrop: return camera->isLRCropEnabled() ? 1.0f : 0.0f;
        case kEmitter: {
            bool on = false;
            HXCheck(RequireEmitter(camera)->getEmitterStatus(on), camera);
            return on ? 1.0f : 0.0f;
        }
        case kDisparityOutput: return camera->isDisparityOutputEnabled() ? 1.0f : 0.0f;
        case kDisparityMultiplier: return float(camera->getDisparityMultiplier());
        case kDisparityShift: return float(static_cast<uint32_t>(camera->getDisparityShift()));
        case kMinZ:
        case kMaxZ: {
            uint16_t minimum = 0, maximum = 0;
            // This call gives no result to check; the bounds start at zero in case it leaves them
            // untouched.
            camera->getMinMaxZ(minimum, maximum);
            return float(property == kMinZ ? minimum : maximum);
        }
        case kColorRectified: return Require(third)->isThirdRectified() ? 1.0f : 0.0f;
        case kLRZRectified: return camera->isLRRectified() ? 1.0f : 0.0f;
        case kZToDisparity:
            try {
                return camera->getZToDisparityConstant();
            } catch (const HXError& e) {
                // The library's own exception is no std::exception: callers up to the COM boundary
                // could not catch it.
                throw kiv::DeviceFailedException(e.message, KZT_STATUS_DEVICE_FAILED);
            }
        case kTemperature: {
            int8_t current = 0, lowest = 0, highest = 0, fourth = 0;
            HXCheck(Require(hardware)->getTemperature(current, lowest, highest, fourth), camera);
            return float(current);
        }
        default: NotSupported();
    }
}

// Reads the mode alone: the second half of the pair is 0 in every answer and carries no reading.
std::pair<bool, float> PropertiesManager::QueryPropertyAuto(Property property, HXAPI* camera, HXHardware* hardware) {
    TQ_LOG(tqsdk::LOG_DEBUG, "QueryPropertyAuto for property : %d", int(property));
    Require(camera);
    Require(hardware);
    bool on = false;
    switch (property) {
        case kColorExposure:
        case kLRExposure:
            HXCheck(hardware->getAutoExposure(property == kColorExposure ? HX_THIRD_IMAGER : HX_BOTH_IMAGERS, on),
                    camera);
            break;
        case kColorWhiteBalance: HXCheck(hardware->getUseAutoWhiteBalance(on, HX_THIRD_IMAGER), camera); break;
        case kColorPowerLine: {
            HXPowerLineFreqOption option{};
            HXCheck(hardware->getPowerLineFrequency(option, HX_THIRD_IMAGER), camera);
            // Power line frequency has no separate automatic flag. The OFF option stands for
            // automatic, matching what SetPropertyAuto writes.
            on = option == HX_POWER_LINE_FREQ_OFF;
            break;
        }
        default: NotSupported();
    }
    return {on, 0.0f};
}

void PropertiesManager::SetPropertyAuto(Property property, int isAuto, float value, HXAPI* camera, HXThird* third,
                                        HXHardware* hardware) {
    // The value is only traced; the mode is what this call sets.
    static_cast<void>(value);
    TQ_LOG(tqsdk::LOG_DEBUG, "SetPropertyAuto for property : %d, value : %d", int(property), isAuto);
    Require(camera);
    Require(hardware);
    // This list and the switch below must stay in step: the switch's default branch assumes power
    // line frequency, so another property let through here would change that setting.
    if (property != kColorExposure && property != kLRExposure && property != kColorWhiteBalance &&
        property != kColorPowerLine)
        NotSupported();
    if (isAuto != 0 && isAuto != 1) RefuseValue(property, isAuto);
    const bool on = isAuto != 0;
    switch (property) {
        case kColorExposure:
        case kLRExposure:
            HXCheck(hardware->setAutoExposure(property == kColorExposure ? HX_THIRD_IMAGER : HX_BOTH_IMAGERS, on),
                    camera);
            break;
        case kColorWhiteBalance: HXCheck(hardware->setUseAutoWhiteBalance(on, HX_THIRD_IMAGER), camera); break;
        default:
            // Manual mode has no option of its own to write here; a fixed frequency is chosen
            // through SetProperty.
            if (!on)
                throw kiv::UnsupportedOperationException(
                    "Setting PROPERTY_COLOR_POWER_LINE_FREQUENCY with auto=false is not supported on M710");
            HXCheck(hardware->setPowerLineFrequency(HX_POWER_LINE_FREQ_OFF, HX_THIRD_IMAGER), camera);
            break;
    }
    // Reached only after the camera took the mode, so a failed call leaves the recorded table as
    // it was.
    Record& record = m_recorded[property];
    record.autoModeSet = true;
    record.autoMode = on;
    // The value is read back in SDK units, the form SetProperty expects on a restore. If this read
    // throws, the new mode is already recorded and the value keeps its earlier content.
    record.value = QueryProperty(property, camera, third, hardware);
}

void PropertiesManager::SetProperty(Property property, float value, HXAPI* camera, HXHardware* hardware) {
    TQ_LOG(tqsdk::LOG_DEBUG, "SetProperty for property : %d, value : %f", int(property), double(value));
    Require(camera);
    // Must come before the range check: these rows do have information, so a value inside their
    // range would otherwise pass it.
    if (ReadOnly(property)) NotSupported();
    // A row takes only what its information answers, before anything reaches the camera; the depth
    // unit has no information.
    if (property != kDepthUnit) {
        // For many rows this asks the camera for its current limits, so a write can fail on the
        // range query before any value is sent. The step is not enforced.
        const PropertyInfo info = Info(property, camera, hardware);
        Within(property, value, info.min, info.max);
    }
    if (const PictureRow* row = PictureRowOf(property)) {
        const int32_t whole = ToSigned(property, value);
        HXCheck((Require(hardware)->*row->set)(whole, HX_THIRD_IMAGER), camera);
    } else if (IsDepthControl(property)) {
        Require(hardware);
        HXDepthControlParameters parameters{};
        // The setter takes the whole record, so the current words are read first and one is
        // replaced. Without this read, the other nine would be written as zero.
        HXCheck(hardware->getDepthControlParameters(parameters), camera);
        *DepthControlWord(parameters, property) = ToUnsigned(property, value);
        HXCheck(hardware->setDepthControlParameters(parameters), camera);
    } else {
        switch (property) {
            case kColorExposure: {
                // Fractions are allowed between the limits: -4.5 sets about 44.19 ms, although it
                // reads back as a whole number.
                const float milliseconds = Log2SecondsToExposure(property, value);
                HXCheck(Require(hardware)->setImagerExposure(milliseconds, HX_THIRD_IMAGER, kAnyRate), camera);
                break;
            }
            case kColorGain:
            case kLRGain:
                HXCheck(Require(hardware)->setImagerGain(Finite(property, value),
                                                         property == kColorGain ? HX_THIRD_IMAGER : HX_BOTH_IMAGERS,
                                                         kAnyRate),
                        camera);
                break;
            case kLRExposure:
                HXCheck(Require(hardware)->setImagerExposure(Finite(property, value), HX_BOTH_IMAGERS, kAnyRate),
                        camera);
                break;
            case kColorPowerLine: {
                Require(hardware);
                // The fraction is dropped before the lookup, so 1.7 selects code 1, which is 50
                // Hz.
                const int hertz = PowerLineFrequencyToCamera(ToSigned(property, value));
                HXCheck(hardware->setPowerLineFrequency(static_cast<HXPowerLineFreqOption>(hertz), HX_THIRD_IMAGER),
                        camera);
                break;
            }
            case kDepthUnit:
                // With no range to check against, the conversion is the sole test here: negative
                // whole numbers, NaN and values beyond 32 bits are refused.
                HXCheck(camera->setZUnits(static_cast<int>(ToUnsigned(property, value))), camera);
                break;
            // The range check has limited the value to 0 to 1, and anything but zero switches on,
            // so 0.5 counts as on.
            case kCrop: HXCheck(camera->enableLRCrop(value != 0.0f), camera); break;
            case kEmitter: HXCheck(RequireEmitter(camera)->enableEmitter(value != 0.0f), camera); break;
            case kDisparityOutput: HXCheck(camera->enableDisparityOutput(value != 0.0f), camera); break;
            case kDisparityMultiplier: HXCheck(camera->setDisparityMultiplier(double(value)), camera); break;
            case kDisparityShift:
                HXCheck(Require(hardware)->setDisparityShift(static_cast<int>(ToUnsigned(property, value))), camera);
                break;
            case kMinZ:
            case kMaxZ: {
                uint16_t minimum16 = 0, maximum16 = 0;
                // The library sets both bounds in one call, so the bound that is not being changed
                // is read first and passed back as it was.
                camera->getMinMaxZ(minimum16, maximum16);
                const auto z = static_cast<uint16_t>(ToUnsigned(property, value));
                HXCheck(property == kMinZ ? camera->setMinMaxZ(z, maximum16) : camera->setMinMaxZ(minimum16, z),
                        camera);
                break;
            }
            default: NotSupported();
        }
    }
    // Records the value as given, before truncation or unit conversion, so that a replay takes the
    // same path. An auto mode recorded earlier is left in place, and RestoreProperties looks at
    // that first.
    m_recorded[property].value = value;
}

// Replays the table in ascending property order. The first failure throws out of the loop and
// leaves the later properties unapplied.
void PropertiesManager::RestoreProperties(HXAPI* camera, HXThird* third, HXHardware* hardware) {
    TQ_LOG(tqsdk::LOG_INFO, "Restoring Properties Values");
    // A copy: re-applying an auto mode reads the value back into the live table.
    const std::map<Property, Record> recorded = m_recorded;
    for (const auto& [property, record] : recorded) {
        if (!record.autoModeSet) {
            SetProperty(property, record.value, camera, hardware);
        } else if (record.autoMode) {
            // With auto on, the camera governs the value, so the recorded one is not written.
            SetPropertyAuto(property, 1, 0.0f, camera, third, hardware);
        } else {
            // The mode goes first: SetPropertyAuto stores whatever value the camera has at that
            // moment, and SetProperty then puts the recorded value back in both the camera and the
            // live table. In the reverse order, the value would be written while auto might still
            // be on.
            SetPropertyAuto(property, 0, 0.0f, camera, third, hardware);
            SetProperty(property, record.value, camera, hardware);
        }
    }
}

}  // namespace hx7
