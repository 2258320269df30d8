#pragma once
// The list object: a snapshot, made at creation, of the cameras of every camera module in the
// SDK's dispatch table that offers advanced camera control, handed out one by one.
//
// Threads: any (threading model Both). m_lock guards the cursor; the list does not change after
// creation.

#include <mutex>
#include <vector>

#include "ServerModule.h"
#include "TQDevice.h"

namespace tqkiv {

// HKLM Software\Quorin\TQSDK\v8\Dispatch (the table the installed SDK and its installer write)
// walked in the registry's order; each module's cameras last index first. Failures are logged and
// skipped; never throws.
std::vector<TQDevice::AdvancedCameraControlDevice> GetDevices();

class CTQDevices final : public platform::com::Object<ITQDevices> {
  public:
    CTQDevices() : m_devices(GetDevices()) {}
    HRESULT GetNextDevice(ITQDevice** device) override;

  private:
    ModuleLock m_moduleLock;
    const std::vector<TQDevice::AdvancedCameraControlDevice> m_devices;
    std::mutex m_lock;
    size_t m_cursor = 0;  // GUARDED_BY(m_lock)
};

}  // namespace tqkiv
