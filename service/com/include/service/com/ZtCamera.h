#pragma once
// The class object of Zt3dCameraM710 as a client meets it: counts the service's cameras, hands out a
// new device object per GetDevice, reads a camera's record and (un)subscribes device-list callbacks.
// It keeps no state: every method forwards to the process's device list (kiv::GetPlatform()).
//
// Threads: any method on any RPC thread; no lock of its own. While it exists it holds one server
// process lock.

#include "platform/comobject.h"
#include "platform/comserver.h"
#include "service/ZtServiceMavo.h"

class CZt3dCamera final : public platform::com::Object<IZt3dCamera> {
  public:
    CZt3dCamera();

    // Also answers IHxSectionSource: the descriptors of the frame pools' sections for a client that
    // may not open their names itself. A client of another process gets it by creating the class for
    // IID_IHxSectionSource (a proxy answers only the interfaces it was made for).
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;

    HRESULT QueryDeviceNum(int32_t unblockOEMid, int32_t* pNum) override;
    HRESULT GetDevice(uint32_t index, int32_t unblockOEMid, IZt3dDevice** device) override;
    HRESULT GetDeviceInfo(uint32_t index, int32_t unblockOEMid, uint32_t clientType,
                          _DeviceBaseInfo* devInfo) override;
    HRESULT SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* deviceListChangedCallback) override;
    HRESULT UnsubscribeToDeviceListChanged(
        IZt3dDeviceListChangedCallback* deviceListChangedCallback) override;

  private:
    ~CZt3dCamera() override;

    platform::com::ServerProcessLock m_serverLock;
};

// What the service registers for CLSID_Zt3dCameraM710: refuses aggregation (CLASS_E_NOAGGREGATION).
using CZt3dCameraFactory = platform::com::ClassFactory<CZt3dCamera>;
