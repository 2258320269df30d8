#pragma once
// The plain export every client camera module carries beside its SDK table: a factory that counts
// the module's cameras, fills their device records and makes a temperature control per camera,
// without an SDK session. Outside programs (the device-list server) load a module and call
// GetKZTAdvancedCameraControlFactory by name. Slot orders are fixed.

#include <cstdint>

#include "kzt/KZTCapture.h"

// What QueryTemperature writes: 12 bytes, little-endian.
struct KZTTemperatureRecord {
    uint32_t deviceModel;  // 0x0020000F
    uint32_t reserved;     // 0
    float temperature;     // the camera's property 0x040003E8
};
static_assert(sizeof(KZTTemperatureRecord) == 12);

class KZTAdvancedCameraControl : public KZTBase {
  public:
    static constexpr uint32_t CUID = 1;

    // `size` in bytes. Null size -101; a size below 12 (negative included) is set to 12 with -102;
    // a null buffer -101; a camera no longer there -201. Otherwise one record, the size unchanged.
    // Any thread.
    virtual kztStatus QueryTemperature(void* buffer, int32_t* size) = 0;

  protected:
    ~KZTAdvancedCameraControl() = default;
};

class KZTAdvancedCameraControlFactory : public KZTBase {
  public:
    static constexpr uint32_t CUID = 0x46434341;
    static constexpr uint32_t CUID_EX = 0x46434342;

    // The cameras the module's service reports; -1 when asking fails.
    virtual int32_t QueryDeviceCount() = 0;
    // -3 for an index out of range, -2 for a null record.
    virtual kztStatus QueryDeviceInfo(int32_t index, KZTCapture::DeviceInfo* info) = 0;
    // A new control with one hold for the caller, or null.
    virtual KZTAdvancedCameraControl* CreateAdvancedCameraControl(int32_t index) = 0;

  protected:
    ~KZTAdvancedCameraControlFactory() = default;
};

// A new factory with one hold for the caller, or null (logged).
using GetKZTAdvancedCameraControlFactoryFn = KZTAdvancedCameraControlFactory* (*)();
