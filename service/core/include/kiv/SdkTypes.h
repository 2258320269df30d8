#pragma once
// The SDK values the core passes through with the SDK's own numbering; they reach SDK applications
// unchanged.

#include <cstdint>

using kztStatus = int32_t;
constexpr kztStatus KZT_STATUS_NO_ERROR = 0;
constexpr kztStatus KZT_STATUS_FEATURE_UNSUPPORTED = -1;
constexpr kztStatus KZT_STATUS_PARAM_UNSUPPORTED = -2;
constexpr kztStatus KZT_STATUS_ITEM_UNAVAILABLE = -3;
constexpr kztStatus KZT_STATUS_HANDLE_INVALID = -101;
constexpr kztStatus KZT_STATUS_DEVICE_FAILED = -201;
constexpr kztStatus KZT_STATUS_DEVICE_LOST = -202;
constexpr kztStatus KZT_STATUS_DEVICE_BUSY = -203;

namespace KZTCapture {

// Stream type bits; a stream-type mask is an OR of them.
enum StreamType : uint32_t {
    STREAM_TYPE_COLOR = 1,
    STREAM_TYPE_DEPTH = 2,
    STREAM_TYPE_IR = 4,
    STREAM_TYPE_LEFT = 8,
    STREAM_TYPE_RIGHT = 16,
};

enum DeviceModel : int32_t {
    DEVICE_MODEL_M530 = 0x20000E,
    DEVICE_MODEL_M710 = 0x20000F,
    DEVICE_MODEL_MX820 = 0x200010,
};

// The SDK's record of one capture device, laid out to the byte as applications read it.
struct DeviceInfo {
    char16_t name[224];
    char16_t serial[32];
    char16_t did[256];
    int32_t firmware[4];
    float offsetX;  // where the camera sits on its panel
    float offsetY;
    int32_t deviceModel;
    int32_t orientation;
    uint32_t streamTypes;
    int32_t deviceIndex;
    int32_t deviceUniqueId;  // the module id plus the index shifted left by 24
    int32_t rotation;
    uint8_t reserved[48];
};
static_assert(sizeof(DeviceInfo) == 1120);

namespace Device {

using Property = uint32_t;

struct PropertyInfo {
    float min;
    float max;
    float step;
    float defaultValue;
    int32_t isAutoCapable;  // 0 or 1
    int32_t reserved[11];
};
static_assert(sizeof(PropertyInfo) == 64);

}  // namespace Device
}  // namespace KZTCapture

namespace KZTPowerState {
// The core tells 0 from every other value.
using State = uint32_t;
}  // namespace KZTPowerState

namespace KZTImage {
using PixelFormat = uint32_t;
}  // namespace KZTImage

namespace KZTImageService {
// An image capability record; the core only passes its bytes along.
struct ImageCap {
    uint32_t id;
    uint32_t value;
};
static_assert(sizeof(ImageCap) == 8);
}  // namespace KZTImageService
