#pragma once
// Local servers: the seam through which activation starts a class's registered service, and the
// server process's locks, which tell a local server when its last client has gone.

#include <chrono>
#include <functional>
#include <string>

#include "platform/com.h"

namespace platform::com {

// Starts the service named by HKCR\AppID\{appid}\LocalService of a class being activated; S_OK once
// the start was asked for (the activation then waits for the class's socket). Until one is
// installed, activating such a class fails with CO_E_SERVER_EXEC_FAILURE. Returns the previous one.
using ServiceStarter = std::function<HRESULT(const std::u16string& serviceName)>;
HX_COM_API ServiceStarter SetServiceStarter(ServiceStarter starter);

// The locks CoAddRefServerProcess took and CoReleaseServerProcess has not yet given back.
HX_COM_API ULONG ServerProcessLocks();

// Blocks until the locks, taken at least once, are all given back and no new one is taken for
// `linger` of the platform clock, counted from the last release: what ends local-server mode.
HX_COM_API void WaitServerReleased(std::chrono::milliseconds linger);

// One server lock for the lifetime of the holder, e.g. a member of each object a local server makes.
class ServerProcessLock {
  public:
    ServerProcessLock() { CoAddRefServerProcess(); }
    ~ServerProcessLock() { CoReleaseServerProcess(); }
    ServerProcessLock(const ServerProcessLock&) = delete;
    ServerProcessLock& operator=(const ServerProcessLock&) = delete;
};

}  // namespace platform::com
