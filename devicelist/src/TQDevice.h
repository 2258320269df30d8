#pragma once
// One listed camera: its device-information record and a share of the module's temperature
// control, with the module library kept loaded while the control is.
//
// Threads: any. The record is read-only after creation; the control may be called from any
// thread; the count is atomic. Nothing here takes a lock.

#include <array>
#include <memory>

#include "ServerModule.h"
#include "devicelist/TQKIV.h"
#include "platform/comobject.h"

class KZTAdvancedCameraControl;

namespace TQDevice {

struct AdvancedCameraControlDevice {
    std::array<unsigned char, 1120> record{};  // the module's KZTCapture::DeviceInfo
    std::shared_ptr<KZTAdvancedCameraControl> control;
};

}  // namespace TQDevice

namespace tqkiv {

class TQDeviceObject final : public platform::com::Object<ITQDevice, IACCTemperature> {
  public:
    explicit TQDeviceObject(TQDevice::AdvancedCameraControlDevice device) : m_device(std::move(device)) {}

    HRESULT GetDeviceInfo(_DeviceInfo* deviceInfo) override;
    HRESULT QueryTemperatures(LONG* count, TemperatureRecord** records) override;

  private:
    const TQDevice::AdvancedCameraControlDevice m_device;
    ModuleLock m_lock;  // keeps the server loaded while the object lives
};

}  // namespace tqkiv
