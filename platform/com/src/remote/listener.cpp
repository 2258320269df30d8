// Server side of local servers: one endpoint per registered class (its lock, its socket, its
// connections) and one listener thread per process that accepts, greets and hands connections to the
// transport. A greeting never holds a worker: it is read on the listener thread, bounded by the
// handshake time-out on the platform clock.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/comobject.h"
#include "platform/guid.h"
#include "platform/shm.h"
#include "remote/local.h"

namespace platform::com::local {

class Endpoint {
  public:
    Endpoint(REFCLSID id, IUnknown* object, bool once)
        : clsid(id), name(platform::guidToString(id)), singleUse(once), classObject(object) {}
    ~Endpoint() {
        if (lockFd >= 0) ::close(lockFd);
    }

    const CLSID clsid;
    const std::string name;
    const bool singleUse;
    Paths paths;
    int lockFd = -1;
    // Guarded by the listener's mutex.
    IUnknown* classObject;  // the class table's reference, borrowed until Close

    int listenFd = -1;  // -1 while not accepting
    std::vector<std::shared_ptr<remote::Connection>> connections;
};

namespace {

void PutReply(unsigned char* out, HRESULT status) {
    std::memcpy(out, kReplyMagic, sizeof kReplyMagic);
    const uint32_t raw = static_cast<uint32_t>(status);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(raw >> (8 * i));
}

bool SendReply(int fd, HRESULT status) {
    unsigned char reply[kReplySize];
    PutReply(reply, status);
    return ::send(fd, reply, sizeof reply, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply);
}

// What each connection is offered: the class object's operations, with the locks this client took
// given back when its connection ends. Until the client's first call the connection itself holds a
// server lock, so that a server never ends between a client's connecting and its first object.
class RemoteClassObject final : public platform::com::Object<IRemoteClassObject> {
  public:
    explicit RemoteClassObject(std::shared_ptr<Endpoint> endpoint);
    ~RemoteClassObject() override { Settle(); }
    HRESULT CreateInstance(IID* riid, IUnknown** object) override;
    HRESULT LockServer(LONG lock) override;

  private:
    HRESULT Factory(IClassFactory** factory);
    void Settle() {
        if (arriving_.exchange(false)) CoReleaseServerProcess();
    }
    std::shared_ptr<Endpoint> endpoint_;
    std::atomic<bool> arriving_{true};
    std::mutex mutex_;
    std::vector<DWORD> locks_;  // GUARDED_BY(mutex_): rundown cookies, one per lock held
};

class Listener {
  public:
    static Listener& Process() {
        static Listener* listener = new Listener();  // never destroyed: its thread runs to the end
        return *listener;
    }

    HRESULT Publish(const std::shared_ptr<Endpoint>& ep);
    void Withdraw(const std::shared_ptr<Endpoint>& ep);
    void Close(const std::shared_ptr<Endpoint>& ep);
    HRESULT TakeClassObject(Endpoint& ep, IClassFactory** factory);

  private:
    struct Pending {
        int fd = -1;
        std::shared_ptr<Endpoint> endpoint;
        uint64_t deadline = 0;
        PeerCredentials peer;
        unsigned char hello[kHelloSize] = {};
        size_t got = 0;
    };

    Listener();
    void Main();
    void Ring();
    void WithdrawLocked(Endpoint& ep);
    void Accept(const std::shared_ptr<Endpoint>& ep);
    void Read(uint64_t id);
    void Drop(std::map<uint64_t, Pending>::iterator it, const char* why);
    void Greeted(Pending pending);
    void Leave(uid_t uid);  // one connection of `uid` (greeting or attached) has gone

    std::mutex mutex_;
    std::vector<std::shared_ptr<Endpoint>> listening_;  // GUARDED_BY(mutex_)
    std::map<uint64_t, Pending> pending_;               // GUARDED_BY(mutex_)
    uint64_t nextPending_ = 1;                          // GUARDED_BY(mutex_)
    std::vector<int> retired_;                          // GUARDED_BY(mutex_): closed by the listener thread
    size_t connections_ = 0;                            // GUARDED_BY(mutex_): greeting or attached
    std::map<uid_t, size_t> perUser_;                   // GUARDED_BY(mutex_): the same, by peer user
    int bell_ = -1;
    std::mutex expiredMutex_;
    std::vector<uint64_t> expired_;  // GUARDED_BY(expiredMutex_)
};

Listener::Listener() {
    bell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([this] { Main(); }).detach();
}

void Listener::Ring() {
    const uint64_t one = 1;
    ssize_t written = ::write(bell_, &one, sizeof one);
    (void)written;
}

HRESULT Listener::Publish(const std::shared_ptr<Endpoint>& ep) {
    gid_t group = static_cast<gid_t>(-1);
    std::string why;
    if (!platform::ServiceGroup(&group, &why)) {
        remote::Log("%s", why.c_str());
        return E_INVALIDARG;
    }
    std::lock_guard lock(mutex_);
    if (!ep->classObject) return CO_E_SERVER_STOPPING;
    if (ep->listenFd >= 0) return S_OK;
    const Paths& p = ep->paths;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        remote::Log("cannot make a socket for %s: %s", ep->name.c_str(), std::strerror(errno));
        return E_FAIL;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.fresh.c_str(), p.fresh.size() + 1);  // the length was checked
    ::unlink(p.fresh.c_str());  // ours: only the holder of the class's lock binds here
    const mode_t mode = group == static_cast<gid_t>(-1) ? 0600 : 0660;
    const char* step = "bind";
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) step = "listen", ok = ::listen(fd, SOMAXCONN) == 0;
    if (ok && group != static_cast<gid_t>(-1))
        step = "give to the group", ok = ::chown(p.fresh.c_str(), static_cast<uid_t>(-1), group) == 0;
    if (ok) step = "set the mode of", ok = ::chmod(p.fresh.c_str(), mode) == 0;
    // A stale socket of a server that is gone is replaced in one step: a client sees the old
    // file or the new listener, never a missing one.
    if (ok) step = "publish", ok = ::rename(p.fresh.c_str(), p.socket.c_str()) == 0;
    if (!ok) {
        const int error = errno;
        remote::Log("cannot %s the socket %s: %s", step, p.socket.c_str(), std::strerror(error));
        ::close(fd);
        ::unlink(p.fresh.c_str());
        return error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL;
    }
    ep->listenFd = fd;
    listening_.push_back(ep);
    Ring();
    return S_OK;
}

void Listener::WithdrawLocked(Endpoint& ep) {
    if (ep.listenFd < 0) return;
    retired_.push_back(ep.listenFd);
    ep.listenFd = -1;
    ::unlink(ep.paths.socket.c_str());
    listening_.erase(std::remove_if(listening_.begin(), listening_.end(),
                                    [&](const std::shared_ptr<Endpoint>& e) { return e.get() == &ep; }),
                     listening_.end());
    Ring();
}

void Listener::Withdraw(const std::shared_ptr<Endpoint>& ep) {
    std::lock_guard lock(mutex_);
    WithdrawLocked(*ep);
}

void Listener::Close(const std::shared_ptr<Endpoint>& ep) {
    std::vector<std::shared_ptr<remote::Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        WithdrawLocked(*ep);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.endpoint != ep) {
                ++it;
                continue;
            }
            Deadlines::Process().Remove(it->second.deadline);
            retired_.push_back(it->second.fd);
            Leave(it->second.peer.uid);
            it = pending_.erase(it);
        }
        connections.swap(ep->connections);
        ep->classObject = nullptr;
        if (ep->lockFd >= 0) ::close(ep->lockFd);  // the next server may take the class now
        ep->lockFd = -1;
        Ring();
    }
    for (auto& c : connections) remote::CutOff(*c);
}

HRESULT Listener::TakeClassObject(Endpoint& ep, IClassFactory** factory) {
    IUnknown* object = nullptr;
    {
        std::lock_guard lock(mutex_);
        object = ep.classObject;
        if (object) object->AddRef();
    }
    if (!object) return CO_E_SERVER_STOPPING;
    HRESULT hr = object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(factory));
    object->Release();
    return hr;
}

void Listener::Main() {
    std::vector<pollfd> polled;
    std::vector<std::shared_ptr<Endpoint>> polledEndpoints;
    std::vector<uint64_t> polledPending;
    std::unique_lock lock(mutex_);
    for (;;) {
        for (int fd : retired_) ::close(fd);
        retired_.clear();
        std::vector<uint64_t> expired;
        {
            std::lock_guard e(expiredMutex_);
            expired.swap(expired_);
        }
        for (uint64_t id : expired) {
            auto it = pending_.find(id);
            if (it == pending_.end()) continue;
            it->second.deadline = 0;  // it has fired
            Drop(it, "sent no greeting within the handshake time-out");
        }
        polled.assign(1, pollfd{bell_, POLLIN, 0});
        polledEndpoints.clear();
        polledPending.clear();
        for (auto& ep : listening_) {
            polled.push_back({ep->listenFd, POLLIN, 0});
            polledEndpoints.push_back(ep);
        }
        for (auto& [id, p] : pending_) {
            polled.push_back({p.fd, POLLIN, 0});
            polledPending.push_back(id);
        }
        lock.unlock();
        // Only this thread closes the descriptors polled here, so none is reused under the poll.
        int n = ::poll(polled.data(), polled.size(), -1);
        lock.lock();
        if (n < 0) continue;  // EINTR
        if (polled[0].revents) {
            uint64_t count = 0;
            while (::read(bell_, &count, sizeof count) > 0) {
            }
        }
        size_t at = 1;
        for (auto& ep : polledEndpoints) {
            const pollfd& entry = polled[at++];
            if (entry.revents && ep->listenFd == entry.fd) Accept(ep);
        }
        for (uint64_t id : polledPending)
            if (polled[at++].revents) Read(id);
    }
}

void Listener::Accept(const std::shared_ptr<Endpoint>& ep) {
    const Settings& settings = Settings::Process();
    for (;;) {
        const int fd = ::accept4(ep->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors: what waits stays in the backlog
        }
        PeerCredentials peer;
        ReadPeerCredentials(fd, &peer);
        size_t& ofUser = perUser_[peer.uid];
        const bool full = connections_ >= settings.maxConnections;
        if (full || ofUser >= settings.maxConnectionsPerUser) {
            remote::Log("connection from pid %d uid %u to %s refused: %zu connections already, the cap%s",
                        static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), ep->name.c_str(),
                        full ? connections_ : ofUser, full ? "" : " of one user");
            if (ofUser == 0) perUser_.erase(peer.uid);
            SendReply(fd, RPC_S_SERVER_TOO_BUSY_HR);
            ::close(fd);
            continue;
        }
        ++connections_;
        ++ofUser;
        const uint64_t id = nextPending_++;
        Pending& p = pending_[id];
        p.fd = fd;
        p.endpoint = ep;
        p.peer = peer;
        p.deadline = Deadlines::Process().Add(
            platform::clock()->deadlineAfter(std::chrono::milliseconds(settings.handshakeTimeoutMs)),
            [this, id] {
                {
                    std::lock_guard e(expiredMutex_);
                    expired_.push_back(id);
                }
                Ring();
            });
    }
}

void Listener::Drop(std::map<uint64_t, Pending>::iterator it, const char* why) {
    Pending& p = it->second;
    remote::Log("connection from pid %d uid %u to %s %s; dropped", static_cast<int>(p.peer.pid),
                static_cast<unsigned>(p.peer.uid), p.endpoint->name.c_str(), why);
    if (p.deadline) Deadlines::Process().Remove(p.deadline);
    ::close(p.fd);  // not polled now: this thread polls only while the lock is free
    Leave(p.peer.uid);
    pending_.erase(it);
}

void Listener::Leave(uid_t uid) {
    --connections_;
    auto it = perUser_.find(uid);
    if (it != perUser_.end() && --it->second == 0) perUser_.erase(it);
}

void Listener::Read(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending& p = it->second;
    const ssize_t n = ::recv(p.fd, p.hello + p.got, kHelloSize - p.got, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return Drop(it, "left before its greeting");
    p.got += static_cast<size_t>(n);
    if (p.got < kHelloSize) return;
    CLSID asked;
    std::memcpy(&asked, p.hello + 8, sizeof asked);
    if (std::memcmp(p.hello, kHelloMagic, sizeof kHelloMagic) != 0 || !(asked == p.endpoint->clsid))
        return Drop(it, "sent no greeting for this class");
    Pending greeted = std::move(p);
    Deadlines::Process().Remove(greeted.deadline);
    pending_.erase(it);
    Greeted(std::move(greeted));
}

// Called with the lock held; attaches without it.
void Listener::Greeted(Pending p) {
    std::shared_ptr<Endpoint> ep = p.endpoint;
    if (!ep->classObject || ep->listenFd < 0) {  // withdrawn meanwhile
        SendReply(p.fd, CO_E_SERVER_STOPPING);
        ::close(p.fd);
        Leave(p.peer.uid);
        return;
    }
    auto* offered = new RemoteClassObject(ep);  // holds the server from before the client hears yes
    if (!SendReply(p.fd, S_OK)) {
        ::close(p.fd);
        Leave(p.peer.uid);
        mutex_.unlock();
        offered->Release();
        mutex_.lock();
        return;
    }
    if (ep->singleUse) WithdrawLocked(*ep);  // handed out once
    remote::Log("client pid %d uid %u connected to %s", static_cast<int>(p.peer.pid),
                static_cast<unsigned>(p.peer.uid), ep->name.c_str());
    mutex_.unlock();
    std::shared_ptr<remote::Connection> conn;
    HRESULT hr = remote::Runtime::Process().Attach(p.fd, remote::Role::Server, offered->Identity(), &conn);
    offered->Release();
    mutex_.lock();
    if (FAILED(hr)) {
        Leave(p.peer.uid);
        return;
    }
    const bool closed = !ep->classObject;
    if (!closed) ep->connections.push_back(conn);
    mutex_.unlock();
    if (closed) remote::CutOff(*conn);
    remote::Connection* raw = conn.get();
    remote::WhenClosed(*conn, [this, weak = std::weak_ptr<Endpoint>(ep), raw, uid = p.peer.uid] {
        std::lock_guard lock(mutex_);
        Leave(uid);
        if (auto e = weak.lock()) {
            auto& list = e->connections;
            list.erase(std::remove_if(
                           list.begin(), list.end(),
                           [raw](const std::shared_ptr<remote::Connection>& c) { return c.get() == raw; }),
                       list.end());
        }
    });
    mutex_.lock();
}

RemoteClassObject::RemoteClassObject(std::shared_ptr<Endpoint> endpoint) : endpoint_(std::move(endpoint)) {
    CoAddRefServerProcess();
}

HRESULT RemoteClassObject::Factory(IClassFactory** factory) {
    return Listener::Process().TakeClassObject(*endpoint_, factory);
}

HRESULT RemoteClassObject::CreateInstance(IID* riid, IUnknown** object) {
    IClassFactory* factory = nullptr;
    HRESULT hr = Factory(&factory);
    if (FAILED(hr)) return hr;
    void* made = nullptr;
    hr = factory->CreateInstance(nullptr, *riid, &made);
    factory->Release();
    Settle();  // the object holds the server now, if it counts
    if (FAILED(hr)) return hr;
    if (!made) return E_UNEXPECTED;
    *object = static_cast<IUnknown*>(made);  // every interface begins with IUnknown's slots
    return S_OK;
}

HRESULT RemoteClassObject::LockServer(LONG lock) {
    IClassFactory* factory = nullptr;
    HRESULT hr = Factory(&factory);
    if (FAILED(hr)) return hr;
    std::lock_guard guard(mutex_);
    if (lock) {
        hr = factory->LockServer(TRUE);
        if (SUCCEEDED(hr)) {
            // A client that goes without unlocking gives its locks back.
            factory->AddRef();
            DWORD cookie = remote::RegisterRundown([factory] {
                factory->LockServer(FALSE);
                factory->Release();
            });
            if (cookie) {
                locks_.push_back(cookie);
            } else {
                factory->Release();  // not serving a remote call: nothing to undo later
            }
        }
    } else if (locks_.empty()) {
        hr = E_UNEXPECTED;  // this client holds no lock to give back
    } else {
        remote::RevokeRundown(locks_.back());
        locks_.pop_back();
        factory->Release();  // the reference the dropped rundown held
        hr = factory->LockServer(FALSE);
    }
    factory->Release();
    Settle();
    return hr;
}

}  // namespace

HRESULT OpenEndpoint(REFCLSID clsid, IUnknown* classObject, bool singleUse,
                     std::shared_ptr<Endpoint>* endpoint) {
    auto ep = std::make_shared<Endpoint>(clsid, classObject, singleUse);
    HRESULT hr = ClassPaths(clsid, true, &ep->paths);
    if (FAILED(hr)) return hr;
    ep->lockFd = ::open(ep->paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (ep->lockFd < 0) {
        remote::Log("cannot open the lock %s: %s", ep->paths.lock.c_str(), std::strerror(errno));
        return errno == EACCES ? E_ACCESSDENIED : E_FAIL;
    }
    ::fchmod(ep->lockFd, 0644);  // clients test it to see whether a server is starting
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(ep->lockFd, F_OFD_SETLK, &whole) != 0) {
        const int error = errno;
        if (error == EAGAIN || error == EACCES) {
            remote::Log("%s is already served by another process (its lock %s is held)", ep->name.c_str(),
                        ep->paths.lock.c_str());
            return CO_E_OBJISREG;
        }
        remote::Log("cannot lock %s: %s", ep->paths.lock.c_str(), std::strerror(error));
        return E_FAIL;
    }
    *endpoint = std::move(ep);
    return S_OK;
}

HRESULT Publish(const std::shared_ptr<Endpoint>& endpoint) { return Listener::Process().Publish(endpoint); }
void Withdraw(const std::shared_ptr<Endpoint>& endpoint) { Listener::Process().Withdraw(endpoint); }
void Close(const std::shared_ptr<Endpoint>& endpoint) { Listener::Process().Close(endpoint); }

}  // namespace platform::com::local
