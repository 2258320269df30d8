#pragma once
// A client module's view of the service's cameras: the counts, records and device objects of the
// service's class object, and the device-list subscriptions. It owns the connection: the class
// object is created as a local server, and created again once when a call finds the server gone.
//
// Threads: every operation may be called from any thread, several at once; each joins its thread
// to the multithreaded apartment for the service call. m_connectionMutex serialises reconnects
// with each other and with subscription changes, so that concurrent callers that meet a dead
// server reconnect once and the subscriptions follow the connection.

#include <atomic>
#include <boost/noncopyable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "client/service/CComGitPtr.h"
#include "kiv/Platform.h"

namespace kiv::com {

class PlatformClient : public PlatformBase, private boost::noncopyable {
  public:
    // Connects; `classId` is used for every connect and must outlive the client. Throws Connect's
    // failure.
    explicit PlatformClient(const CLSID& classId);
    ~PlatformClient() override;

    int DeviceCount(int oem) override;
    // A new device object with its own registration for every call, even for the same index.
    std::shared_ptr<CaptureDeviceBase> GetCaptureDevice(unsigned index, int oem) override;
    // Every text of the record ends within its field.
    _DeviceBaseInfo DeviceBaseInfo(int index, int oem, ClientType clientType) override;
    // Forwarded with the raw pointer. A callback the service took is subscribed again, once, after
    // a reconnect; one it let go is not.
    void Subscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) override;
    void Unsubscribe(std::shared_ptr<IZt3dDeviceListChangedCallback> callback) override;

  protected:
    // Creates the service's class object (local server, 32-bit server activation) and registers it;
    // quorin::win32::Win32Exception "CoCreateInstance" with the HRESULT when that fails.
    void Connect();
    // Runs `call`; when its HRESULT's code is 1722 (server unavailable) reconnects, unless another
    // thread did since this call began, and runs it once more. Any result but S_OK then throws the
    // Win32Exception of this function's trace text; a failed reconnect throws Connect's.
    void TryAgainIfRpcServerUnavaiable(std::function<long()> call);

  private:
    // Subscribes the kept callbacks on the new class object; failures are logged at WARN.
    void Resubscribe();

    CComGitPtr<IZt3dCamera, IID_IZt3dCamera> m_camera;
    const CLSID& m_classId;
    std::recursive_mutex m_connectionMutex;  // held by reconnects and by subscription changes
    std::atomic<uint64_t> m_connection{0};   // counts reconnects
    std::map<IZt3dDeviceListChangedCallback*, std::shared_ptr<IZt3dDeviceListChangedCallback>>
        m_subscriptions;  // GUARDED_BY(m_connectionMutex)
};

}  // namespace kiv::com
