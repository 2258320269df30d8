#pragma once
// The device-list server's interfaces: the class TQDevices lists the cameras of every registered
// camera module; each listed camera is an ITQDevice with its identity record and an
// IACCTemperature for its temperatures.

#include "platform/unknown.h"

enum DeviceModel : int32_t {
    DEVICE_MODEL_GENERIC = 0,
    DEVICE_MODEL_M530 = 0x20000E,
    DEVICE_MODEL_M710 = 0x20000F,
    DEVICE_MODEL_MX820 = 0x200010,
};

// 1056 bytes, 4-byte aligned; texts are UTF-16, zero-terminated within their arrays.
struct _DeviceInfo {
    uint16_t name[224];
    uint16_t serial[32];
    uint16_t did[256];
    int32_t firmware[4];
    int32_t oemID;
    DeviceModel deviceModel;
    int32_t orientation;
    int32_t streamTypes;
};
static_assert(sizeof(_DeviceInfo) == 1056 && alignof(_DeviceInfo) == 4);

// As the camera module writes it: its model code, a code of its own, the temperature.
struct TemperatureRecord {
    uint32_t deviceModel;
    uint32_t reserved;
    float temperature;
};
static_assert(sizeof(TemperatureRecord) == 12);

struct ITQDevice : IUnknown {
    // E_POINTER for null; oemID keeps what the caller's record held.
    virtual HRESULT GetDeviceInfo(_DeviceInfo* deviceInfo) = 0;

  protected:
    ~ITQDevice() = default;
};
HX_DEFINE_IID(ITQDevice, 0xED8B47B8, 0x66D8, 0x4D68, 0x81, 0x3F, 0x34, 0xCB, 0x51, 0xCB, 0xE3, 0xB4);

struct ITQDevices : IUnknown {
    // S_FALSE once every camera was handed out (before the pointer is looked at), E_POINTER for
    // null, else a new device with one reference for the caller.
    virtual HRESULT GetNextDevice(ITQDevice** device) = 0;

  protected:
    ~ITQDevices() = default;
};
HX_DEFINE_IID(ITQDevices, 0x77551E38, 0xAFAA, 0x44E0, 0x80, 0xF6, 0x9B, 0x06, 0x5F, 0xB2, 0x22, 0xAE);

struct IACCTemperature : IUnknown {
    // The camera's records in an array the caller frees with CoTaskMemFree.
    virtual HRESULT QueryTemperatures(LONG* count, TemperatureRecord** records) = 0;

  protected:
    ~IACCTemperature() = default;
};
HX_DEFINE_IID(IACCTemperature, 0x86B8971D, 0x2696, 0x4485, 0x94, 0xC1, 0x7F, 0x39, 0xDB, 0x9E, 0x88, 0x0C);

inline constexpr CLSID CLSID_TQDevices = {
    0x79960447, 0xF923, 0x4437, {0x83, 0x5F, 0x82, 0x5C, 0xFE, 0xD0, 0x3C, 0x79}};
inline constexpr GUID LIBID_TQKIVLib = {
    0x3C64A6AD, 0x7990, 0x44E8, {0x97, 0xA1, 0xA8, 0xBC, 0xEA, 0xE3, 0x0B, 0x8B}};
