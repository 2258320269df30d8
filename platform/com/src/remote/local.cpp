// What both sides of a local server share: the runtime directory, settings, peer credentials, the
// deadline thread and the class-object interface's table.

#include "remote/local.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/shm.h"

namespace platform::com::local {

namespace {

HRESULT RuntimeDir(std::string* dir) {
    *dir = platform::RuntimeFolderPath();
    if (dir->empty()) {
        remote::Log("HX_RUNTIME_DIR=\"%s\" is not an absolute path", std::getenv("HX_RUNTIME_DIR"));
        return E_INVALIDARG;
    }
    return S_OK;
}

// S_FALSE: missing and not to be made.
HRESULT CheckFolder(const std::string& path, bool create, gid_t group) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            remote::Log("cannot look at the runtime folder %s: %s", path.c_str(), std::strerror(errno));
            return E_ACCESSDENIED;
        }
        if (!create) return S_FALSE;
        const mode_t mode = group == static_cast<gid_t>(-1) ? 0700 : 0750;
        if (::mkdir(path.c_str(), mode) == 0) {
            // Set explicitly: the umask may have taken bits, and the group must be able to pass.
            if (group != static_cast<gid_t>(-1) && ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
                remote::Log("cannot give %s to group %u: %s", path.c_str(), group, std::strerror(errno));
            ::chmod(path.c_str(), mode);
        } else if (errno != EEXIST) {
            remote::Log("cannot make the runtime folder %s: %s", path.c_str(), std::strerror(errno));
            return E_ACCESSDENIED;
        }
        if (::lstat(path.c_str(), &st) != 0) {
            remote::Log("cannot look at the runtime folder %s: %s", path.c_str(), std::strerror(errno));
            return E_ACCESSDENIED;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        remote::Log("the runtime folder %s is not a folder; refused", path.c_str());
        return E_ACCESSDENIED;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        remote::Log("the runtime folder %s belongs to uid %u, neither this user (uid %u) nor root; refused",
                    path.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
        return E_ACCESSDENIED;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        remote::Log("the runtime folder %s can be written by others (mode %03o); refused", path.c_str(),
                    static_cast<unsigned>(st.st_mode & 0777));
        return E_ACCESSDENIED;
    }
    return S_OK;
}

}  // namespace

HRESULT ServiceGroup(gid_t* gid) {
    *gid = static_cast<gid_t>(-1);
    const char* name = std::getenv("HX_SERVICE_GROUP");
    if (!name || !*name) return S_OK;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        remote::Log("HX_SERVICE_GROUP=\"%s\" names no group", name);
        return E_INVALIDARG;
    }
    *gid = found->gr_gid;
    return S_OK;
}

HRESULT ClassPaths(REFCLSID clsid, bool create, Paths* paths) {
    std::string runtime;
    HRESULT hr = RuntimeDir(&runtime);
    if (FAILED(hr)) return hr;
    while (runtime.size() > 1 && runtime.back() == '/') runtime.pop_back();
    const std::string name = platform::guidToString(clsid);
    paths->dir = runtime + "/com";
    paths->socket = paths->dir + "/" + name + ".sock";
    paths->fresh = paths->dir + "/" + name + ".new";
    paths->lock = paths->dir + "/" + name + ".lock";
    paths->start = paths->dir + "/" + name + ".start";
    constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
    if (paths->socket.size() + 1 > kRoom) {
        remote::Log(
            "the socket path %s is %zu bytes long; at most %zu fit (set HX_RUNTIME_DIR to a shorter folder)",
            paths->socket.c_str(), paths->socket.size(), kRoom - 1);
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    gid_t group = static_cast<gid_t>(-1);
    if (create) {
        hr = ServiceGroup(&group);
        if (FAILED(hr)) return hr;
    }
    hr = CheckFolder(runtime, create, group);
    if (hr != S_OK) return hr;
    return CheckFolder(paths->dir, create, group);
}

const Settings& Settings::Process() {
    static const Settings settings = [] {
        Settings s;
        s.maxConnections = remote::EnvNumber("HX_COM_MAX_CONNECTIONS", s.maxConnections, 1, 65536);
        // A quarter by default: one user's connections that never greet leave room for the others.
        s.maxConnectionsPerUser = remote::EnvNumber("HX_COM_MAX_CONNECTIONS_PER_USER",
                                                    std::max<size_t>(1, s.maxConnections / 4), 1, 65536);
        s.handshakeTimeoutMs = static_cast<uint32_t>(
            remote::EnvNumber("HX_COM_HANDSHAKE_TIMEOUT_MS", s.handshakeTimeoutMs, 1, 3600000));
        return s;
    }();
    return settings;
}

bool ReadPeerCredentials(int fd, PeerCredentials* peer) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    peer->pid = cred.pid;
    peer->uid = cred.uid;
    peer->gid = cred.gid;
    return true;
}

// ---- Deadlines ------------------------------------------------------------------------------------------

struct Deadlines::Impl {
    struct Entry {
        Clock::TimePoint deadline;
        std::function<void()> fire;
    };
    std::mutex mutex;
    std::condition_variable_any cv;
    std::map<uint64_t, Entry> entries;  // GUARDED_BY(mutex)
    uint64_t next = 1;                  // GUARDED_BY(mutex)
    uint64_t changes = 0;               // GUARDED_BY(mutex)

    void Main() {
        std::unique_lock lock(mutex);
        for (;;) {
            Clock::TimePoint earliest = Clock::kNever;
            for (const auto& [id, e] : entries) earliest = std::min(earliest, e.deadline);
            const uint64_t seen = changes;
            auto clk = platform::clock();  // fetched per wait: a test may have installed another
            clk->waitUntil(lock, cv, earliest, [&] { return changes != seen; });
            // The clock in place now: a test may have put its fake one away during the wait.
            const Clock::TimePoint now = platform::clock()->now();
            for (auto it = entries.begin(); it != entries.end();) {
                if (it->second.deadline <= now) {
                    it->second.fire();
                    it = entries.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

Deadlines& Deadlines::Process() {
    static Deadlines* deadlines = [] {
        auto* d = new Deadlines{new Impl()};  // never destroyed: its thread runs to the end
        std::thread([impl = d->impl_] { impl->Main(); }).detach();
        return d;
    }();
    return *deadlines;
}

uint64_t Deadlines::Add(Clock::TimePoint deadline, std::function<void()> fire) {
    std::lock_guard lock(impl_->mutex);
    const uint64_t id = impl_->next++;
    impl_->entries.emplace(id, Impl::Entry{deadline, std::move(fire)});
    ++impl_->changes;
    impl_->cv.notify_all();
    return id;
}

void Deadlines::Remove(uint64_t id) {
    std::function<void()> dropped;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(id);
    if (it == impl_->entries.end()) return;
    dropped = std::move(it->second.fire);
    impl_->entries.erase(it);
}

int WaitReadable(const int* fds, size_t count, Clock::TimePoint deadline) {
    const int bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bell < 0) return -1;
    uint64_t id = 0;
    if (deadline != Clock::kNever)
        id = Deadlines::Process().Add(deadline, [bell] {
            const uint64_t one = 1;
            ssize_t written = ::write(bell, &one, sizeof one);
            (void)written;
        });
    std::vector<pollfd> polled(count + 1);
    for (size_t i = 0; i < count; ++i) polled[i] = {fds[i], POLLIN, 0};
    polled[count] = {bell, POLLIN, 0};
    int ready = -1;
    for (;;) {
        int n = ::poll(polled.data(), polled.size(), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (size_t i = 0; i < count; ++i)
            if (polled[i].revents) {
                ready = static_cast<int>(i);
                break;
            }
        break;
    }
    if (id) Deadlines::Process().Remove(id);
    ::close(bell);
    return ready;
}

}  // namespace platform::com::local

// ---- The class object's table -----------------------------------------------------------------------------

namespace remote = platform::com::remote;

template <>
struct platform::com::remote::InterfaceTable<IRemoteClassObject> {
    using Methods =
        std::tuple<Method<&IRemoteClassObject::CreateInstance, In<Record<IID>>, Out<Iface<IUnknown>>>,
                   Method<&IRemoteClassObject::LockServer, In<I32>>>;
};

namespace {

class RemoteClassObjectProxy final : public remote::InterfaceProxy<IRemoteClassObject> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT CreateInstance(IID* riid, IUnknown** object) override { return Call<0>(riid, object); }
    HRESULT LockServer(LONG lock) override { return Call<1>(lock); }
};

const remote::InterfaceRegistration<IRemoteClassObject, RemoteClassObjectProxy> g_registration;

}  // namespace
