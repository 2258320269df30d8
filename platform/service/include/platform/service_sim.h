#pragma once
// What the service-control stand-in offers beyond the platform's calls: the seam through which the
// host's devices announce their interfaces, and the controls a tool sends to a running service
// (there is no power source here: hxsc raises suspend, resume and the display state).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/hresult.h"
#include "platform/service.h"

namespace platform::service {

// ---- Device events ---------------------------------------------------------------------------------
enum class DeviceChange { Arrival, RemoveComplete };
using DeviceChangeCallback = std::function<void(DeviceChange change, const std::u16string& interfaceName)>;

// Whoever knows the devices of this host and raises their interfaces' arrival and removal.
class DeviceEventProvider {
public:
    virtual ~DeviceEventProvider() = default;
    // Callbacks run on the provider's threads, outside its locks. Returns a token, never 0.
    virtual uint64_t subscribe(DeviceChangeCallback callback) = 0;
    // No callback of that token runs once this returns (unless called from inside that callback).
    virtual void unsubscribe(uint64_t token) = 0;
};

// The provider RegisterDeviceNotificationW subscribes to; with none (null) registrations stand and
// no event arrives. Returns the previous one.
std::shared_ptr<DeviceEventProvider> setDeviceEventProvider(std::shared_ptr<DeviceEventProvider> provider);

// ---- Controls from a tool -------------------------------------------------------------------------
// Where a service keeps its status and listens for controls.
std::string ServiceStatusPath(const std::u16string& serviceName);
std::string ServiceControlPath(const std::u16string& serviceName);

// Sends one control line to the running service: "stop", "suspend", "resume" or "display on|off|dimmed".
// ERROR_SUCCESS with the handler's answer in `reply` ("ok <result>"), ERROR_SERVICE_NOT_ACTIVE when
// no process of the service listens, else the error the service answered.
DWORD SendServiceControl(const std::u16string& serviceName, const std::string& line, std::string* reply);

// Raises a power control line ("suspend", "resume", "display on|off|dimmed") for every other process
// of this user that registered power callbacks. Returns how many took it.
size_t BroadcastPowerControl(const std::string& line);

// Waits until the service's state is `state` (SERVICE_STOPPED also when its process has gone), at
// most `timeout` of the platform clock, or until a service that ran has stopped. True when it got
// there.
bool WaitServiceState(const std::u16string& serviceName, DWORD state, std::chrono::milliseconds timeout);

// Tests: waits, at most `timeout` of the platform clock, until this process has made `count`
// successful status-change registrations (NotifyServiceStatusChangeA) for the service; true when it
// has. A watcher's re-registration is what tells a test that it has taken a notice.
bool WaitStatusRegistrations(const std::u16string& serviceName, uint64_t count, std::chrono::milliseconds timeout);
uint64_t StatusRegistrations(const std::u16string& serviceName);

// Starts a service for COM activation, as platform::com::SetServiceStarter expects: S_OK once it
// was started or when it runs already, else the Win32 error as an HRESULT.
HRESULT StartServiceForActivation(const std::u16string& serviceName);

// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING", or the number.
std::string StateName(DWORD state);

}  // namespace platform::service
