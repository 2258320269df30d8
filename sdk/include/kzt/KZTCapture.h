/*
 * Lets a program enumerate cameras, open one and read images from it through pure virtual
 * interfaces and plain records. Control starts at the capture object: a count bounds the indexes,
 * an index gives a device record or a new device, and a handler hears when the list changes. On
 * the device, a caller picks a profile set for a set of stream bits, sets it, then starts reads
 * that deliver their images in a sample and their completion through a sync point. Properties are
 * a separate path, addressed by number and carried as floats. The assertions at the end tie the
 * records to their byte layout.
 */
#pragma once
// The version-2 capture interface of the camera modules: the capture object, its devices, and the
// records they fill. The records cross module boundaries as raw memory, so their layout is fixed to
// the byte; slot orders are fixed too.

#include <cstddef>
#include <cstdint>

#include "kzt/KZTDefs.h"
#include "kzt/KZTImage.h"

// Both types are used here only as pointers, so a declaration is enough; code that calls or
// releases one needs its full definition.
class KZTProjection;
class KZTSyncPoint;

class KZTCapture : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTCapture;
    // In a composition built from KZTBaseImpl, a second id like this is answered only when the
    // interface is the first face; placed later, only CUID finds it.
    static constexpr uint32_t CUID_EX = 0x83F72A51;

    // A bit set of streams.
    using StreamType = int32_t;
    // Each stream is a single bit, so sets are made with OR: colour and depth together are 3. The
    // bit also picks the image slot in Sample, so a renumbered stream would move its image too.
    static constexpr StreamType STREAM_TYPE_COLOR = 1;
    static constexpr StreamType STREAM_TYPE_DEPTH = 2;
    static constexpr StreamType STREAM_TYPE_IR = 4;
    static constexpr StreamType STREAM_TYPE_LEFT = 8;
    static constexpr StreamType STREAM_TYPE_RIGHT = 16;

    using DeviceModel = int32_t;
    static constexpr DeviceModel DEVICE_MODEL_M530 = 0x20000E;
    static constexpr DeviceModel DEVICE_MODEL_M710 = 0x20000F;
    static constexpr DeviceModel DEVICE_MODEL_MX820 = 0x200010;
    static constexpr DeviceModel DEVICE_MODEL_M710_ENHANCED = 0x20001F;

    // Declared ahead because the methods below name them; their bodies follow outside the class.
    struct DeviceInfo;
    class Device;
    struct Sample;

    // Implemented by applications.
    class Handler {
    public:
        virtual void OnDeviceListChanged() = 0;

    protected:
        // Protected and not virtual, so the capture cannot delete a handler through this type. A
        // handler has no reference count either: the application owns it and must keep it alive
        // while it is subscribed.
        ~Handler() = default;
    };

    // Slots 2 to 6, in this order.
    virtual int32_t QueryDeviceCount() = 0;
    // An index refers to the list as it stands now. Cameras can come and go between the count and
    // this call, so the status has to be checked even for an index below an earlier count.
    virtual kztStatus QueryDeviceInfo(int32_t index, DeviceInfo* info) = 0;
    // A new device with one hold for the caller, or null.
    virtual Device* CreateDevice(int32_t index) = 0;
    virtual kztStatus SubscribeCaptureCallbacks(Handler* handler) = 0;
    virtual kztStatus UnsubscribeCaptureCallbacks(Handler* handler) = 0;

protected:
    // Callers cannot delete through the interface; they give up their hold with Release.
    ~KZTCapture() = default;
};

struct KZTCapture::DeviceInfo {
    // Text is char16_t, two bytes on the usual platforms, rather than wchar_t, whose width varies:
    // 224 units fill 448 bytes, which is where serial starts.
    char16_t name[224];
    char16_t serial[32];
    char16_t did[256];
    int32_t firmware[4];
    float offsetX;
    float offsetY;
    DeviceModel deviceModel;
    int32_t orientation;
    StreamType streamTypes;
    int32_t deviceIndex;
    int32_t deviceUniqueId;
    int32_t rotation;
    // Starts at byte 1072 and fills the record to 1120. A new field has to come out of this space,
    // or the size changes for modules already built.
    uint8_t reserved[48];
};

// The images of one read: the image of stream type t in slot log2(t), any other in slot 7.
struct KZTCapture::Sample {
    // Colour (1) lands in slot 0, depth (2) in 1, infrared (4) in 2, left (8) in 3 and right (16)
    // in 4.
    KZTImage* images[8];
};

class KZTCapture::Device : public KZTBase {
public:
    static constexpr uint32_t CUID = 0x938401C4;
    static constexpr uint32_t CUID_EX = 0x938401C5;

    // Property ids; camera-specific ones from 0x20000 up.
    using Property = int32_t;
    static constexpr Property PROPERTY_COLOR_EXPOSURE = 1;
    static constexpr Property PROPERTY_COLOR_BRIGHTNESS = 2;
    static constexpr Property PROPERTY_COLOR_CONTRAST = 3;
    static constexpr Property PROPERTY_COLOR_SATURATION = 4;
    static constexpr Property PROPERTY_COLOR_HUE = 5;
    static constexpr Property PROPERTY_COLOR_GAMMA = 6;
    static constexpr Property PROPERTY_COLOR_WHITE_BALANCE = 7;
    static constexpr Property PROPERTY_COLOR_SHARPNESS = 8;
    static constexpr Property PROPERTY_COLOR_BACK_LIGHT_COMPENSATION = 9;
    static constexpr Property PROPERTY_COLOR_GAIN = 10;
    static constexpr Property PROPERTY_COLOR_POWER_LINE_FREQUENCY = 11;
    static constexpr Property PROPERTY_COLOR_FOCAL_LENGTH_MM = 12;
    static constexpr Property PROPERTY_DEPTH_LOW_CONFIDENCE_VALUE = 201;
    static constexpr Property PROPERTY_DEPTH_CONFIDENCE_THRESHOLD = 202;
    static constexpr Property PROPERTY_DEPTH_UNIT = 204;
    static constexpr Property PROPERTY_DEPTH_FOCAL_LENGTH_MM = 205;
    static constexpr Property PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE = 302;
    static constexpr Property PROPERTY_DEVICE_MIRROR = 304;
    static constexpr Property PROPERTY_COLOR_FIELD_OF_VIEW = 1000;
    static constexpr Property PROPERTY_COLOR_FOCAL_LENGTH = 1006;
    static constexpr Property PROPERTY_COLOR_PRINCIPAL_POINT = 1008;
    static constexpr Property PROPERTY_DEPTH_FIELD_OF_VIEW = 2000;
    static constexpr Property PROPERTY_DEPTH_SENSOR_RANGE = 2002;
    static constexpr Property PROPERTY_DEPTH_FOCAL_LENGTH = 2006;
    static constexpr Property PROPERTY_DEPTH_PRINCIPAL_POINT = 2008;
    static constexpr Property PROPERTY_PROJECTION_SERIALIZABLE = 3003;
    static constexpr Property PROPERTY_ZELTA_LASER_POWER = 0x10000;
    static constexpr Property PROPERTY_ZELTA_ACCURACY = 0x10001;
    static constexpr Property PROPERTY_ZELTA_FILTER_OPTION = 0x10003;
    static constexpr Property PROPERTY_ZELTA_MOTION_RANGE_TRADE_OFF = 0x10004;
    static constexpr Property PROPERTY_HX_EMITTER = 0x20001;
    static constexpr Property PROPERTY_HX_MIN_MAX_Z = 0x20006;
    static constexpr Property PROPERTY_HX_LEFTRIGHT_EXPOSURE = 0x2000A;

    using StreamOption = int32_t;
    // No option bit is set. KZTCalibration takes options of this same kind, with 0x10000 for the
    // unrectified stream.
    static constexpr StreamOption STREAM_OPTION_ANY = 0;

    struct PropertyInfo {
        float minimum;
        float maximum;
        float step;
        float defaultValue;
        // A 32-bit integer rather than bool, so its width is the same in every module.
        int32_t automatic;  // non-zero: the property has an automatic mode
        uint8_t reserved[44];
    };
    // The first 16 bytes have the layout of a KZTImage::ImageInfo.
    struct StreamProfile {
        int32_t width;
        int32_t height;
        int32_t format;
        int32_t reserved0;
        float frameRateMin;
        float frameRateMax;
        StreamOption options;
        uint8_t reserved[20];
    };
    struct StreamProfileSet {
        StreamProfile profiles[8];
    };

    // Slots 2 to 15, in this order.
    virtual kztStatus QueryDeviceInfo(DeviceInfo* info) = 0;
    virtual KZTProjection* CreateProjection() = 0;
    virtual int32_t QueryStreamProfileSetCount(StreamType streams) = 0;
    // The index counts within the sets for `streams`, so pass the same stream bits here as to
    // QueryStreamProfileSetCount.
    virtual kztStatus QueryStreamProfileSet(StreamType streams, int32_t index, StreamProfileSet* set) = 0;
    virtual int32_t IsStreamProfileSetValid(StreamProfileSet* set) = 0;
    virtual kztStatus SetStreamProfileSet(StreamProfileSet* set) = 0;
    virtual kztStatus ReadStreamsAsync(StreamType streams, Sample* sample, KZTSyncPoint** syncPoint) = 0;
    // Every property travels as a float, whole-number ones included; integers are exact only up to
    // 2^24.
    virtual kztStatus QueryProperty(Property property, float* value) = 0;
    virtual kztStatus SetPropertyAuto(Property property, int32_t automatic) = 0;
    virtual kztStatus SetProperty(Property property, float value) = 0;
    virtual kztStatus QueryPropertyInfo(Property property, PropertyInfo* info) = 0;
    virtual kztStatus QueryPropertyAuto(Property property, int32_t* automatic) = 0;
    // Resets the properties of the streams (0: the device's) to their defaults.
    virtual void ResetProperties(StreamType streams) = 0;
    // Sets again every value and automatic mode set through this device.
    virtual void RestorePropertiesUponFocus() = 0;

protected:
    ~Device() = default;
};

static_assert(sizeof(KZTCapture::DeviceInfo) == 1120);
// Offsets are checked besides the size because swapping two fields of equal size would leave the
// total at 1120 and go unnoticed.
static_assert(offsetof(KZTCapture::DeviceInfo, serial) == 448);
static_assert(offsetof(KZTCapture::DeviceInfo, did) == 512);
static_assert(offsetof(KZTCapture::DeviceInfo, firmware) == 1024);
static_assert(offsetof(KZTCapture::DeviceInfo, deviceModel) == 1048);
static_assert(offsetof(KZTCapture::DeviceInfo, streamTypes) == 1056);
static_assert(offsetof(KZTCapture::DeviceInfo, rotation) == 1068);
// Eight pointers of 8 bytes: this holds only in a 64-bit build, and a 32-bit one stops here.
static_assert(sizeof(KZTCapture::Sample) == 64);
static_assert(sizeof(KZTCapture::Device::PropertyInfo) == 64);
static_assert(offsetof(KZTCapture::Device::PropertyInfo, automatic) == 16);
static_assert(sizeof(KZTCapture::Device::StreamProfile) == 48);
// Four 32-bit integers (16 bytes) and two frame rates (8) come before the options.
static_assert(offsetof(KZTCapture::Device::StreamProfile, options) == 24);
static_assert(sizeof(KZTCapture::Device::StreamProfileSet) == 384);
