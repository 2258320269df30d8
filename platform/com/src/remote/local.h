#pragma once
// Local servers: the runtime directory and a class's paths in it, the handshake both sides speak
// before the transport starts, the class-object interface that crosses, the process's deadline
// thread, and the two sides (endpoints of this process's registrations; activation of another's).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/comremote.h"

// What a local server offers on each connection: its class object's two operations, with the created
// object sent by identity (the client makes its proxy for the interface the server found).
struct IRemoteClassObject : IUnknown {
    virtual HRESULT CreateInstance(IID* riid, IUnknown** object) = 0;
    virtual HRESULT LockServer(LONG lock) = 0;

  protected:
    ~IRemoteClassObject() = default;
};
HX_DEFINE_IID(IRemoteClassObject, 0x3F0A61C4, 0x9E27, 0x4C55, 0xB8, 0x1D, 0x2E, 0x74, 0x0C, 0x93, 0x5A, 0x16);

namespace platform::com::local {

// ---- Runtime directory and paths -----------------------------------------------------------------------
struct Paths {
    std::string dir;     // <runtime>/com
    std::string socket;  // <runtime>/com/{clsid}.sock
    std::string fresh;   // <runtime>/com/{clsid}.new, bound and then renamed over `socket`
    std::string lock;    // held by the serving process
    std::string start;   // held by whoever starts a server
};

// The class's paths in "<runtime>/com" (platform::RuntimeFolderPath). `create`: the folders are made
// and held to the runtime folder's rule (platform::OpenRuntimeFolder), as a server that writes there
// needs; E_INVALIDARG for an HX_SERVICE_GROUP that names no group. Otherwise the folder only has to
// pass the trust rule (platform/trust.h), as a client that connects there needs; missing, it
// answers S_FALSE. A refused folder answers E_ACCESSDENIED, a relative HX_RUNTIME_DIR E_INVALIDARG,
// a socket path longer than the system allows HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE). Each
// refusal is logged.
HRESULT ClassPaths(REFCLSID clsid, bool create, Paths* paths);

// ---- Handshake ------------------------------------------------------------------------------------------
// Client: "HXCOMCLI" and the class id; server: "HXCOMSRV" and an HRESULT (little-endian), S_OK before
// the transport starts, otherwise the reason the connection is closed.
constexpr char kHelloMagic[8] = {'H', 'X', 'C', 'O', 'M', 'C', 'L', 'I'};
constexpr char kReplyMagic[8] = {'H', 'X', 'C', 'O', 'M', 'S', 'R', 'V'};
constexpr size_t kHelloSize = 8 + sizeof(CLSID);
constexpr size_t kReplySize = 8 + 4;

struct Settings {
    size_t maxConnections = 64;          // "HX_COM_MAX_CONNECTIONS"
    size_t maxConnectionsPerUser = 16;   // "HX_COM_MAX_CONNECTIONS_PER_USER", default a quarter of the above
    uint32_t handshakeTimeoutMs = 5000;  // "HX_COM_HANDSHAKE_TIMEOUT_MS"
    static const Settings& Process();    // read once
};

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};
bool ReadPeerCredentials(int fd, PeerCredentials* peer);

// ---- Deadlines on the platform clock -------------------------------------------------------------------
// One thread of the process waits for the earliest deadline. `fire` runs on it, under the table's
// lock: it must be short and must not call Add or Remove. After Remove returns, `fire` is not running
// and never will.
class Deadlines {
  public:
    static Deadlines& Process();
    uint64_t Add(Clock::TimePoint deadline, std::function<void()> fire);
    void Remove(uint64_t id);

    struct Impl;
    Impl* impl_;
};

// Waits until one of `fds` is readable (or hung up) or `deadline` passes. The index of a ready
// descriptor, or -1 at the deadline.
int WaitReadable(const int* fds, size_t count, Clock::TimePoint deadline);

// ---- Server side -----------------------------------------------------------------------------------------
class Endpoint;

// Takes the class's lock (CO_E_OBJISREG when another process holds it). The endpoint borrows
// `classObject`, which must stay alive until Close. Not yet accepting.
HRESULT OpenEndpoint(REFCLSID clsid, IUnknown* classObject, bool singleUse,
                     std::shared_ptr<Endpoint>* endpoint);
// Binds the socket and accepts connections from now on (a stale socket file is replaced).
HRESULT Publish(const std::shared_ptr<Endpoint>& endpoint);
// Stops accepting and removes the socket, keeps the lock and the connections.
void Withdraw(const std::shared_ptr<Endpoint>& endpoint);
// Stops accepting, removes the socket, cuts every connection of the endpoint off and gives up the lock.
void Close(const std::shared_ptr<Endpoint>& endpoint);

// ---- Client side -----------------------------------------------------------------------------------------
// The class object of a local server, connecting to the running one or starting the registered one.
HRESULT GetLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace platform::com::local

namespace platform::com::remote {
// The proxy for `riid` of the remote object whose proxy `object` is (without asking the peer).
HRESULT ProxyForInterface(IUnknown* object, REFIID riid, void** ppv);
// Ends the connection when the last proxy it carried is released.
void CloseWhenUnused(Connection& connection);
// `action` runs once, on a worker, after the connection has ended and its rundown ran (at once when
// that already happened).
void WhenClosed(Connection& connection, std::function<void()> action);
// Cuts the connection off now, from any thread: its peer sees it end.
void CutOff(Connection& connection);
size_t EnvNumber(const char* name, size_t fallback, size_t lo, size_t hi);
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace platform::com::remote
