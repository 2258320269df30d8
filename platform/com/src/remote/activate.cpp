// Client side of local servers: connect to the class's socket, or start what the registry names
// (a service through the installed starter, else the program with "-Embedding") and wait for its
// socket, at most 10 s on the platform clock. One starter at a time per class (a lock file beside the
// socket), so concurrent activations start one server.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "inproc_server.h"
#include "platform/comobject.h"
#include "platform/comserver.h"
#include "platform/detached.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/trust.h"
#include "remote/local.h"

extern char** environ;

namespace platform::com::local {

namespace {

constexpr auto kStartWait = std::chrono::seconds(10);

struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int v) : fd(v) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int v = fd;
        fd = -1;
        return v;
    }
};

std::mutex g_starterMutex;
ServiceStarter g_starter;  // GUARDED_BY(g_starterMutex)

// The class object of another process, reached through its proxy.
class LocalClassObject final : public platform::com::Object<IClassFactory> {
  public:
    explicit LocalClassObject(IRemoteClassObject* remote) : remote_(remote) { remote_->AddRef(); }
    ~LocalClassObject() override { remote_->Release(); }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        IID iid = riid;
        IUnknown* object = nullptr;
        HRESULT hr = remote_->CreateInstance(&iid, &object);
        if (FAILED(hr)) return hr;
        if (!object) return E_UNEXPECTED;
        hr = remote::ProxyForInterface(object, riid, ppvObject);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL fLock) override { return remote_->LockServer(fLock ? 1 : 0); }

  private:
    IRemoteClassObject* remote_;
};

HRESULT Refused(const std::string& name, const char* why, HRESULT hr) {
    remote::Log("activation of %s: %s (0x%08X)", name.c_str(), why, static_cast<unsigned>(hr));
    return hr;
}

// S_OK with the class object, S_FALSE when nobody listens, or why the server cannot be used. A server
// that closes the connection before it greets is named in `closing` (its pid), since it may be ending.
HRESULT ConnectOnce(REFCLSID clsid, const Paths& paths, REFIID riid, void** ppv, pid_t* closing) {
    const std::string name = platform::guidToString(clsid);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return Refused(name, "no socket could be made", E_FAIL);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, paths.socket.c_str(), paths.socket.size() + 1);  // the length was checked
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) return S_FALSE;
        if (error == EAGAIN)
            return Refused(name, "the server's queue of connections is full", RPC_S_SERVER_TOO_BUSY_HR);
        if (error == EACCES || error == EPERM)
            return Refused(name, "its socket may not be opened", E_ACCESSDENIED);
        remote::Log("activation of %s: cannot connect to %s: %s", name.c_str(), paths.socket.c_str(),
                    std::strerror(error));
        return CO_E_SERVER_EXEC_FAILURE;
    }
    PeerCredentials peer;
    if (!ReadPeerCredentials(fd.fd, &peer))
        return Refused(name, "the server's credentials cannot be read", E_ACCESSDENIED);
    remote::Log("server of %s: pid %d uid %u", name.c_str(), static_cast<int>(peer.pid),
                static_cast<unsigned>(peer.uid));
    // Whoever took the socket path must be this user or root to be believed.
    if (peer.uid != ::geteuid() && peer.uid != 0) {
        remote::Log(
            "activation of %s: the server runs as uid %u, neither this user (uid %u) nor root; refused",
            name.c_str(), static_cast<unsigned>(peer.uid), static_cast<unsigned>(::geteuid()));
        return E_ACCESSDENIED;
    }
    unsigned char hello[kHelloSize];
    std::memcpy(hello, kHelloMagic, sizeof kHelloMagic);
    std::memcpy(hello + 8, &clsid, sizeof clsid);
    // A server that refuses answers before it reads: its answer is read even when this send fails.
    ssize_t sent = ::send(fd.fd, hello, sizeof hello, MSG_NOSIGNAL);
    (void)sent;
    unsigned char reply[kReplySize];
    size_t got = 0;
    const Clock::TimePoint deadline =
        platform::clock()->deadlineAfter(std::chrono::milliseconds(Settings::Process().handshakeTimeoutMs));
    while (got < sizeof reply) {
        if (WaitReadable(&fd.fd, 1, deadline) < 0)
            return Refused(name, "the server did not answer within the handshake time-out",
                           CO_E_SERVER_EXEC_FAILURE);
        const ssize_t n = ::recv(fd.fd, reply + got, sizeof reply - got, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            if (got == 0) *closing = peer.pid;
            return Refused(name, "the server closed the connection", RPC_S_SERVER_UNAVAILABLE_HR);
        }
        got += static_cast<size_t>(n);
    }
    if (std::memcmp(reply, kReplyMagic, sizeof kReplyMagic) != 0)
        return Refused(name, "the server's answer is not a greeting", RPC_S_CALL_FAILED_HR);
    uint32_t raw = 0;
    for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(reply[8 + i]) << (8 * i);
    const HRESULT status = MakeHResult(raw);
    if (status == RPC_S_SERVER_TOO_BUSY_HR)
        return Refused(name, "the server is at its connection cap", status);
    if (FAILED(status)) return Refused(name, "the server refused the connection", status);

    std::shared_ptr<remote::Connection> conn;
    HRESULT hr = remote::Runtime::Process().Attach(fd.release(), remote::Role::Client, nullptr, &conn);
    if (FAILED(hr)) return Refused(name, "the connection could not be attached", hr);
    IRemoteClassObject* remoteObject = nullptr;
    hr = conn->GetPeerObject(IID_IRemoteClassObject, reinterpret_cast<void**>(&remoteObject));
    if (FAILED(hr)) {
        conn->Close();
        return Refused(name, "the server offers no class object", hr);
    }
    remote::CloseWhenUnused(*conn);
    auto* classObject = new LocalClassObject(remoteObject);
    remoteObject->Release();
    hr = classObject->QueryInterface(riid, ppv);
    classObject->Release();
    return hr;
}

// A server that is ending still has its socket until it is gone, and its connections close unanswered:
// once it has ended (within the start wait) nobody listens, and the caller starts a new one.
HRESULT Connect(REFCLSID clsid, const Paths& paths, REFIID riid, void** ppv) {
    pid_t closing = 0;
    const HRESULT hr = ConnectOnce(clsid, paths, riid, ppv, &closing);
    if (hr != RPC_S_SERVER_UNAVAILABLE_HR || closing <= 0) return hr;
    OwnedFd ended(static_cast<int>(::syscall(SYS_pidfd_open, closing, 0)));
    if (ended.fd < 0) return errno == ESRCH ? S_FALSE : hr;
    if (WaitReadable(&ended.fd, 1, platform::clock()->deadlineAfter(kStartWait)) < 0) return hr;
    remote::Log("activation of %s: the server (pid %d) that closed the connection has ended",
                platform::guidToString(clsid).c_str(), static_cast<int>(closing));
    return S_FALSE;
}

struct Command {
    std::u16string service;          // the service to start, or
    std::string program;             // the program to run,
    platform::TrustedPath executable;  // opened and checked by the path rule
};

// Unquoted: the text inside leading double quotes, else up to the first blank.
std::u16string Unquote(const std::u16string& text) {
    if (!text.empty() && text[0] == u'"') {
        const size_t end = text.find(u'"', 1);
        return text.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
    }
    return text.substr(0, text.find(u' '));
}

HRESULT ReadCommand(REFCLSID clsid, Command* command) {
    const std::string name = platform::guidToString(clsid);
    const std::u16string classKey = u"CLSID\\" + platform::guidToU16String(clsid);
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, classKey.c_str(), 0, KEY_READ, &key);
    if (st != ERROR_SUCCESS) {
        if (st == ERROR_FILE_NOT_FOUND)
            return Refused(name, "the class is not registered", REGDB_E_CLASSNOTREG);
        return Refused(name, "the registry cannot be read", REGDB_E_READREGDB);
    }
    RegCloseKey(key);
    std::u16string appId;
    HRESULT hr = detail::ClassesRootText(classKey, u"AppID", &appId);
    if (hr == REGDB_E_READREGDB) return Refused(name, "the registry cannot be read", hr);
    if (SUCCEEDED(hr)) {
        hr = detail::ClassesRootText(u"AppID\\" + appId, u"LocalService", &command->service);
        if (hr == REGDB_E_READREGDB) return Refused(name, "the registry cannot be read", hr);
        if (SUCCEEDED(hr)) return S_OK;
    }
    const std::u16string serverKey = classKey + u"\\LocalServer32";
    std::u16string program;
    hr = detail::ClassesRootText(serverKey, u"ServerExecutable", &program);
    if (hr == REGDB_E_CLASSNOTREG) {
        hr = detail::ClassesRootText(serverKey, nullptr, &program);
        program = Unquote(program);
    }
    if (hr == REGDB_E_READREGDB) return Refused(name, "the registry cannot be read", hr);
    if (FAILED(hr) || program.empty()) {
        st = RegOpenKeyExW(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, KEY_READ, &key);
        if (st != ERROR_SUCCESS)
            return Refused(name, "the class has no local server registered", REGDB_E_CLASSNOTREG);
        RegCloseKey(key);
        return Refused(name, "its LocalServer32 names no program", CO_E_SERVER_EXEC_FAILURE);
    }
    command->program = platform::toUtf8(program);
    // The program started is the file checked here: it runs as this user.
    command->executable = platform::OpenTrustedPath(command->program);
    const platform::TrustFailure failure = command->executable.failure();
    if (failure == platform::TrustFailure::NotFound) {
        remote::Log("activation of %s: the registered server program \"%s\" does not exist", name.c_str(),
                    command->program.c_str());
        return CO_E_SERVER_EXEC_FAILURE;
    }
    if (failure == platform::TrustFailure::WrongKind ||
        (command->executable && !command->executable.executable())) {
        remote::Log("activation of %s: the registered server program \"%s\" is not an executable file",
                    name.c_str(), command->program.c_str());
        return CO_E_SERVER_EXEC_FAILURE;
    }
    if (!command->executable) {
        remote::Log("activation of %s: the registered server program is refused: %s", name.c_str(),
                    command->executable.refusal().c_str());
        return CO_E_SERVER_EXEC_FAILURE;
    }
    return S_OK;
}

// Whether a process holds the class's lock (it has registered and will listen once resumed).
bool ServerHoldsLock(const Paths& paths) {
    OwnedFd fd(::open(paths.lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

// Runs `program -Embedding` in a session of its own with no terminal, not as a child of this process.
// `watch` becomes a descriptor that turns readable when the program ends.
HRESULT Spawn(const std::string& name, const Command& command, pid_t* pid, OwnedFd* watch) {
    std::string programCopy = command.program;
    char embedding[] = "-Embedding";
    char* argv[] = {programCopy.data(), embedding, nullptr};
    platform::DetachedProcess started;
    switch (platform::startDetached(command.executable.fd(), argv, environ, &started)) {
        case platform::DetachedStart::started: break;
        case platform::DetachedStart::noPipe:
            return Refused(name, "no pipe for starting the server", CO_E_SERVER_EXEC_FAILURE);
        case platform::DetachedStart::noFork:
            return Refused(name, "the server could not be started (fork)", CO_E_SERVER_EXEC_FAILURE);
    }
    const pid_t server = started.pid;
    watch->fd = started.ended;
    if (watch->fd < 0 && started.endedError != ESRCH)
        remote::Log("activation of %s: cannot watch the server (pid %d): %s; only the time limit applies",
                    name.c_str(), static_cast<int>(server), std::strerror(started.endedError));
    *pid = server;
    return S_OK;
}

HRESULT StartService(const std::string& name, const std::u16string& service) {
    ServiceStarter starter;
    {
        std::lock_guard lock(g_starterMutex);
        starter = g_starter;
    }
    const std::string serviceName = platform::toUtf8(service);
    if (!starter) {
        remote::Log("activation of %s: its service \"%s\" cannot be started: no service starter is installed",
                    name.c_str(), serviceName.c_str());
        return CO_E_SERVER_EXEC_FAILURE;
    }
    HRESULT hr = starter(service);
    if (FAILED(hr)) {
        remote::Log("activation of %s: starting the service \"%s\" failed (0x%08X)", name.c_str(),
                    serviceName.c_str(), static_cast<unsigned>(hr));
        return CO_E_SERVER_EXEC_FAILURE;
    }
    remote::Log("activation of %s: asked for the service \"%s\"", name.c_str(), serviceName.c_str());
    return S_OK;
}

}  // namespace

HRESULT GetLocalClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    const std::string name = platform::guidToString(clsid);
    Paths paths;
    HRESULT hr = ClassPaths(clsid, false, &paths);
    // The folder's refusal is the answer, whatever this user's registry holds: the server is
    // there, this user may not reach it.
    if (hr == E_ACCESSDENIED) return Refused(name, "its runtime folder may not be used by this user", hr);
    if (FAILED(hr)) {
        Command ignored;
        return ReadCommand(clsid, &ignored) == REGDB_E_CLASSNOTREG ? REGDB_E_CLASSNOTREG : hr;
    }
    if (hr == S_OK) {
        hr = Connect(clsid, paths, riid, ppv);
        if (hr != S_FALSE) return hr;
    }
    Command command;
    hr = ReadCommand(clsid, &command);
    if (FAILED(hr)) return hr;
    hr = ClassPaths(clsid, true, &paths);
    if (FAILED(hr)) return hr;

    // One starter at a time; the others find its server listening when their turn comes.
    OwnedFd startLock(::open(paths.start.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (startLock.fd < 0) {
        remote::Log("activation of %s: cannot open %s (%s); starting without it", name.c_str(),
                    paths.start.c_str(), std::strerror(errno));
    } else {
        while (::flock(startLock.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    OwnedFd changes(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (changes.fd < 0 || ::inotify_add_watch(changes.fd, paths.dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
        return Refused(name, "its runtime folder cannot be watched", CO_E_SERVER_EXEC_FAILURE);
    hr = Connect(clsid, paths, riid, ppv);  // watched from here on: no socket can slip by
    if (hr != S_FALSE) return hr;

    OwnedFd ended;
    pid_t pid = -1;
    if (ServerHoldsLock(paths)) {
        remote::Log("activation of %s: a registered server does not accept connections yet; waiting",
                    name.c_str());
    } else if (!command.service.empty()) {
        hr = StartService(name, command.service);
        if (FAILED(hr)) return hr;
    } else {
        hr = Spawn(name, command, &pid, &ended);
        if (FAILED(hr)) return hr;
        remote::Log("activation of %s: started \"%s\" (pid %d)", name.c_str(), command.program.c_str(),
                    static_cast<int>(pid));
    }
    const Clock::TimePoint deadline = platform::clock()->deadlineAfter(kStartWait);
    for (;;) {
        const int fds[2] = {changes.fd, ended.fd};
        const int ready = WaitReadable(fds, ended.fd >= 0 ? 2 : 1, deadline);
        if (ready < 0) return Refused(name, "no server listened within 10 s", CO_E_SERVER_EXEC_FAILURE);
        if (ready == 0) {
            char events[4096];
            while (::read(changes.fd, events, sizeof events) > 0) {
            }
        }
        hr = Connect(clsid, paths, riid, ppv);
        if (hr != S_FALSE) return hr;
        if (ready == 1) {
            remote::Log("activation of %s: the server program \"%s\" (pid %d) ended before it listened",
                        name.c_str(), command.program.c_str(), static_cast<int>(pid));
            return CO_E_SERVER_EXEC_FAILURE;
        }
    }
}

}  // namespace platform::com::local

platform::com::ServiceStarter platform::com::SetServiceStarter(ServiceStarter starter) {
    std::lock_guard lock(local::g_starterMutex);
    std::swap(local::g_starter, starter);
    return starter;
}
