// The property reset and restore of capture devices, and the property-name table of their logs.
#include "kzt/KZTPropertyReset.h"

#include "service/common/LogUtil.h"

namespace {

// Brings a device's colour and depth properties back to the defaults it reports, and puts back
// values recorded earlier. A reset picks property tables by stream type and device model, then
// asks the device for each property's default before changing it. PropertyRecord collects the
// values and automatic modes under its mutex, and a restore works from a copy of them. The name
// table only serves the log text.
constexpr char kLogSource[] = "_studio/camera/common/include/propertyreset";

// The level is tested first, so the arguments, including any DevicePropertyName call, are
// evaluated only when that level is enabled. It has to stay a macro: __LINE__ and
// __PRETTY_FUNCTION__ must name the calling function. The do/while makes it one statement after an
// if.
#define KZT_RESET_LOG(level, ...)                                                                            \
    do {                                                                                                    \
        KZTLoggingService* logger_ = ::tqsdk::ModuleLogger();                                               \
        if (logger_->IsLevelEnabled(level))                                                                 \
            ::tqsdk::WriteRecord(logger_, level, kLogSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__);   \
    } while (0)

using Device = KZTCapture::Device;

constexpr Device::Property kColour[] = {
    Device::PROPERTY_COLOR_EXPOSURE,      Device::PROPERTY_COLOR_BRIGHTNESS,
    Device::PROPERTY_COLOR_CONTRAST,      Device::PROPERTY_COLOR_SATURATION,
    Device::PROPERTY_COLOR_HUE,           Device::PROPERTY_COLOR_GAMMA,
    Device::PROPERTY_COLOR_WHITE_BALANCE, Device::PROPERTY_COLOR_SHARPNESS,
    Device::PROPERTY_COLOR_BACK_LIGHT_COMPENSATION, Device::PROPERTY_COLOR_GAIN,
    Device::PROPERTY_COLOR_POWER_LINE_FREQUENCY,
};
constexpr Device::Property kDepthM530[] = {
    Device::PROPERTY_DEPTH_CONFIDENCE_THRESHOLD, Device::PROPERTY_ZELTA_LASER_POWER, Device::PROPERTY_ZELTA_ACCURACY,
    Device::PROPERTY_ZELTA_FILTER_OPTION,        Device::PROPERTY_ZELTA_MOTION_RANGE_TRADE_OFF,
};
// The same five entries as kDepthM530. ResetProperties chooses the table by model, so an edit here
// does not reach the M530.
constexpr Device::Property kDepthMX820[] = {
    Device::PROPERTY_DEPTH_CONFIDENCE_THRESHOLD, Device::PROPERTY_ZELTA_LASER_POWER, Device::PROPERTY_ZELTA_ACCURACY,
    Device::PROPERTY_ZELTA_FILTER_OPTION,        Device::PROPERTY_ZELTA_MOTION_RANGE_TRADE_OFF,
};
// Raw ids without a case in DevicePropertyName, so their log lines read "Unknown device property".
constexpr Device::Property kDepthM710[] = {0x20000, 0x20001, 0x20003, 0x20004, 0x20006, 0x20007, 0x2000A, 0x2000B};

// Takes the array by reference so that the length comes from its type; a table can grow without a
// count to update, and a plain pointer does not compile.
template <size_t N>
constexpr int32_t countOf(const Device::Property (&)[N]) {
    return static_cast<int32_t>(N);
}

}  // namespace

// Returns string literals, so the result is never null and needs no freeing. Ids in the gaps, such
// as 203, get the default text.
const char* DevicePropertyName(int32_t property) {
    switch (property) {
    case 1: return "PROPERTY_COLOR_EXPOSURE";
    case 2: return "PROPERTY_COLOR_BRIGHTNESS";
    case 3: return "PROPERTY_COLOR_CONTRAST";
    case 4: return "PROPERTY_COLOR_SATURATION";
    case 5: return "PROPERTY_COLOR_HUE";
    case 6: return "PROPERTY_COLOR_GAMMA";
    case 7: return "PROPERTY_COLOR_WHITE_BALANCE";
    case 8: return "PROPERTY_COLOR_SHARPNESS";
    case 9: return "PROPERTY_COLOR_BACK_LIGHT_COMPENSATION";
    case 10: return "PROPERTY_COLOR_GAIN";
    case 11: return "PROPERTY_COLOR_POWER_LINE_FREQUENCY";
    case 12: return "PROPERTY_COLOR_FOCAL_LENGTH_MM";
    case 201: return "PROPERTY_DEPTH_LOW_CONFIDENCE_VALUE";
    case 202: return "PROPERTY_DEPTH_CONFIDENCE_THRESHOLD";
    case 204: return "PROPERTY_DEPTH_UNIT";
    case 205: return "PROPERTY_DEPTH_FOCAL_LENGTH_MM";
    case 302: return "PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE";
    case 304: return "PROPERTY_DEVICE_MIRROR";
    case 1000: return "PROPERTY_COLOR_FIELD_OF_VIEW";
    case 1006: return "PROPERTY_COLOR_FOCAL_LENGTH";
    case 1008: return "PROPERTY_COLOR_PRINCIPAL_POINT";
    case 2000: return "PROPERTY_DEPTH_FIELD_OF_VIEW";
    case 2002: return "PROPERTY_DEPTH_SENSOR_RANGE";
    case 2006: return "PROPERTY_DEPTH_FOCAL_LENGTH";
    case 2008: return "PROPERTY_DEPTH_PRINCIPAL_POINT";
    case 3003: return "PROPERTY_PROJECTION_SERIALIZABLE";
    case 0x10000: return "PROPERTY_ZELTA_LASER_POWER";
    case 0x10001: return "PROPERTY_ZELTA_ACCURACY";
    case 0x10003: return "PROPERTY_ZELTA_FILTER_OPTION";
    case 0x10004: return "PROPERTY_ZELTA_MOTION_RANGE_TRADE_OFF";
    default: return "Unknown device property";
    }
}

namespace kzt {

// A later value for the same property replaces the earlier one.
void PropertyRecord::RecordValue(Device::Property property, float value) {
    std::lock_guard lock(m_mutex);
    m_values[property] = value;
}

// Modes have their own map, so a property can have a value, a mode or both on record.
void PropertyRecord::RecordAuto(Device::Property property, int32_t mode) {
    std::lock_guard lock(m_mutex);
    m_modes[property] = mode;
}

// Both maps are copied under one lock, so no recording can fall between them. Earlier contents of
// the arguments are replaced.
void PropertyRecord::Snapshot(std::map<int32_t, float>& values, std::map<int32_t, int32_t>& modes) const {
    std::lock_guard lock(m_mutex);
    values = m_values;
    modes = m_modes;
}

// A null list or a count of 0 or less does nothing. Failures of the setters are not reported, and
// one failing property does not stop the rest.
void ResetPropertiesToDefaults(Device& device, const Device::Property* list, int32_t count) {
    if (!list) return;
    for (int32_t i = 0; i < count; ++i) {
        const Device::Property property = list[i];
        Device::PropertyInfo info{};
        // Without the property's info there is no default to go back to, so it is skipped.
        if (device.QueryPropertyInfo(property, &info) < KZT_STATUS_NO_ERROR) continue;
        float value = 0;
        if (device.QueryProperty(property, &value) >= KZT_STATUS_NO_ERROR) {
            // A NaN on either side counts as different.
            if (!(value == info.defaultValue)) device.SetProperty(property, info.defaultValue);
        } else {
            // Gives the log line below a defined number when the read failed; nothing is set in
            // that case.
            value = 0;
        }
        int32_t automatic = 0;
        // Automatic mode is switched on only where the info offers it and the device reports it
        // off. This comes after the default value has been set.
        if (info.automatic && device.QueryPropertyAuto(property, &automatic) >= KZT_STATUS_NO_ERROR && automatic == 0)
            device.SetPropertyAuto(property, 1);
        KZT_RESET_LOG(tqsdk::LOG_VERBOSE, "Set %s: %f -> %f\n", DevicePropertyName(property), value,
                      info.defaultValue);
    }
}

void ResetProperties(Device& device, KZTCapture::StreamType streams) {
    KZT_RESET_LOG(tqsdk::LOG_INFO, "ResetProperties");
    KZTCapture::DeviceInfo info{};
    device.QueryDeviceInfo(&info);
    // 0 stands for every stream type the device reports. The info starts zeroed.
    if (streams == 0) streams = info.streamTypes;
    if (streams & KZTCapture::STREAM_TYPE_COLOR) ResetPropertiesToDefaults(device, kColour, countOf(kColour));
    // Depth and infrared share one table per model, so asking for both still resets it once.
    // Models without a case are left alone.
    if (streams & (KZTCapture::STREAM_TYPE_DEPTH | KZTCapture::STREAM_TYPE_IR)) {
        switch (info.deviceModel) {
        case KZTCapture::DEVICE_MODEL_M530: ResetPropertiesToDefaults(device, kDepthM530, countOf(kDepthM530)); break;
        case KZTCapture::DEVICE_MODEL_MX820:
            ResetPropertiesToDefaults(device, kDepthMX820, countOf(kDepthMX820));
            break;
        case KZTCapture::DEVICE_MODEL_M710:
        case KZTCapture::DEVICE_MODEL_M710_ENHANCED:
            ResetPropertiesToDefaults(device, kDepthM710, countOf(kDepthM710));
            break;
        default: break;
        }
    }
    KZT_RESET_LOG(tqsdk::LOG_INFO, "ResetProperties - end");
}

void RestoreProperties(Device& device, const PropertyRecord& record) {
    KZT_RESET_LOG(tqsdk::LOG_INFO, "RestorePropertiesUponFocus");
    std::map<int32_t, float> values;
    std::map<int32_t, int32_t> modes;
    // Working from a copy keeps the record's lock free during the device calls below.
    record.Snapshot(values, modes);
    for (const auto& [property, value] : values) device.SetProperty(property, value);
    // Modes go last, so a recorded mode has the final word over any effect that setting a value
    // had on it.
    for (const auto& [property, mode] : modes) device.SetPropertyAuto(property, mode);
    KZT_RESET_LOG(tqsdk::LOG_INFO, "RestorePropertiesUponFocus - end");
}

}  // namespace kzt
