// What both sides of a local server share: the runtime directory, settings, peer credentials, the
// deadline thread and the class-object interface's table.

#include "remote/local.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/trust.h"

namespace platform::com::local {

namespace {

// The reader's check (connecting to a server): the folder passes the trust rule, so that no other
// user than root could have put a socket there. S_FALSE: missing.
HRESULT TrustedFolder(const std::string& path) {
    platform::TrustedPath folder = platform::OpenTrustedPath(path, platform::TrustedKind::Folder);
    if (folder) return S_OK;
    // A missing folder returns before the log line. S_FALSE also passes SUCCEEDED, so a caller has
    // to compare with S_OK to know that the folder is usable.
    if (folder.failure() == platform::TrustFailure::NotFound) return S_FALSE;
    remote::Log("the runtime folder is refused: %s", folder.refusal().c_str());
    return E_ACCESSDENIED;
}

}  // namespace

// All five paths are filled in before the folder is looked at, so they are set even when the
// answer is S_FALSE or E_ACCESSDENIED. An empty runtime path returns earlier and leaves `paths`
// untouched.
HRESULT ClassPaths(REFCLSID clsid, bool create, Paths* paths) {
    const std::string runtime = platform::RuntimeFolderPath();
    if (runtime.empty()) {
        remote::Log("HX_RUNTIME_DIR=\"%s\" is not an absolute path", std::getenv("HX_RUNTIME_DIR"));
        return E_INVALIDARG;
    }
    const std::string name = platform::guidToString(clsid);
    paths->dir = runtime + "/com";
    paths->socket = paths->dir + "/" + name + ".sock";
    paths->fresh = paths->dir + "/" + name + ".new";
    paths->lock = paths->dir + "/" + name + ".lock";
    paths->start = paths->dir + "/" + name + ".start";
    // The + 1 below is the terminating NUL. With Linux's 108-byte sun_path, a 107-character path
    // passes and a 108-character one is refused. `fresh` is bound too, but ".new" is one character
    // shorter than ".sock", so this check covers both.
    constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
    if (paths->socket.size() + 1 > kRoom) {
        remote::Log(
            "the socket path %s is %zu bytes long; at most %zu fit (set HX_RUNTIME_DIR to a shorter folder)",
            paths->socket.c_str(), paths->socket.size(), kRoom - 1);
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    if (!create) return TrustedFolder(paths->dir);
    gid_t group = static_cast<gid_t>(-1);
    std::string why;
    // The group itself is not used here. Asking for it first lets a bad group setting answer
    // E_INVALIDARG instead of the E_ACCESSDENIED that a refused folder gets below.
    if (!platform::ServiceGroup(&group, &why)) {
        remote::Log("%s", why.c_str());
        return E_INVALIDARG;
    }
    // The descriptor only shows that the folder could be opened under the rule. It is closed at
    // once, since callers work with the path strings.
    const int fd = platform::OpenRuntimeFolder("com", &why);
    if (fd < 0) {
        remote::Log("%s; refused", why.c_str());
        return E_ACCESSDENIED;
    }
    ::close(fd);
    return S_OK;
}

// The function-local static is built once, by the first caller, even when threads race. Changes to
// the environment after that have no effect.
const Settings& Settings::Process() {
    static const Settings settings = [] {
        Settings s;
        // This has to be read before the per-user limit, whose default derives from it: 64 gives
        // 16, while 2 gives 0, which std::max raises to 1.
        s.maxConnections = remote::EnvNumber("HX_COM_MAX_CONNECTIONS", s.maxConnections, 1, 65536);
        // A quarter by default: one user's connections that never greet leave room for the others.
        s.maxConnectionsPerUser = remote::EnvNumber("HX_COM_MAX_CONNECTIONS_PER_USER",
                                                    std::max<size_t>(1, s.maxConnections / 4), 1, 65536);
        // The upper bound passed here, 3600000 ms or one hour, fits in 32 bits, so the cast loses
        // nothing.
        s.handshakeTimeoutMs = static_cast<uint32_t>(
            remote::EnvNumber("HX_COM_HANDSHAKE_TIMEOUT_MS", s.handshakeTimeoutMs, 1, 3600000));
        return s;
    }();
    return settings;
}

// The kernel recorded these credentials when the connection was made, so they do not follow later
// changes in the peer. On failure `peer` keeps its previous values.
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
    // Keyed by id rather than by deadline: Remove finds its entry directly, and Main scans the
    // whole table for the earliest one.
    std::map<uint64_t, Entry> entries;  // GUARDED_BY(mutex)
    // Ids start at 1, which leaves 0 free for WaitReadable to mean that no deadline was added.
    uint64_t next = 1;                  // GUARDED_BY(mutex)
    // Add raises this to end the wait in Main. Remove does not, so removing the earliest entry
    // costs at most one wake-up with nothing to fire.
    uint64_t changes = 0;               // GUARDED_BY(mutex)

    void Main() {
        std::unique_lock lock(mutex);
        for (;;) {
            // With an empty table this stays kNever, and only an Add ends the wait.
            Clock::TimePoint earliest = Clock::kNever;
            for (const auto& [id, e] : entries) earliest = std::min(earliest, e.deadline);
            // Read under the same lock as the scan above, so an Add that comes later makes the
            // predicate true and the earliest deadline is computed again.
            const uint64_t seen = changes;
            auto clk = platform::clock();  // fetched per wait: a test may have installed another
            clk->waitUntil(lock, cv, earliest, [&] { return changes != seen; });
            // The clock in place now: a test may have put its fake one away during the wait.
            const Clock::TimePoint now = platform::clock()->now();
            for (auto it = entries.begin(); it != entries.end();) {
                if (it->second.deadline <= now) {
                    // The mutex is held during the call. A Remove from another thread therefore
                    // blocks until `fire` is done, and a `fire` that called Add or Remove would
                    // lock the mutex its own thread holds.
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
        // The thread gets the pointer by value and does not go through Process(), whose static is
        // still being initialised at this point.
        std::thread([impl = d->impl_] { impl->Main(); }).detach();
        return d;
    }();
    return *deadlines;
}

uint64_t Deadlines::Add(Clock::TimePoint deadline, std::function<void()> fire) {
    std::lock_guard lock(impl_->mutex);
    const uint64_t id = impl_->next++;
    impl_->entries.emplace(id, Impl::Entry{deadline, std::move(fire)});
    // Without the new count, the notified thread would find its predicate false and sleep on until
    // the old deadline, even if the new one is earlier.
    ++impl_->changes;
    impl_->cv.notify_all();
    return id;
}

void Deadlines::Remove(uint64_t id) {
    // Declared before the lock so that it is destroyed after the unlock: whatever the callback
    // captured is released outside the mutex.
    std::function<void()> dropped;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->entries.find(id);
    // The entry has already fired, or the id was never given out. Taking the mutex has already
    // waited for a `fire` in progress.
    if (it == impl_->entries.end()) return;
    dropped = std::move(it->second.fire);
    impl_->entries.erase(it);
}

// The deadline follows the platform clock, which poll knows nothing about, so the deadline thread
// rings an eventfd that is polled with the caller's descriptors. -1 is also the answer when
// eventfd or poll fails.
int WaitReadable(const int* fds, size_t count, Clock::TimePoint deadline) {
    const int bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bell < 0) return -1;
    uint64_t id = 0;
    if (deadline != Clock::kNever)
        id = Deadlines::Process().Add(deadline, [bell] {
            // An eventfd takes exactly eight bytes, which are added to its counter; a nonzero
            // counter makes it readable.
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
        // A plain retry is enough after a signal: the time left is not kept here but in the
        // deadline table.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // The bell's slot is left out, so a descriptor that is ready together with the deadline
        // wins, and the bell alone leaves -1. Among several ready descriptors the lowest index
        // wins. Any event counts, since poll reports hang-ups and errors unasked.
        for (size_t i = 0; i < count; ++i)
            if (polled[i].revents) {
                ready = static_cast<int>(i);
                break;
            }
        break;
    }
    // This must come before the close. Otherwise the callback could still write to the closed
    // number, which might already belong to another file.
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

// The numbers given to Call are positions in the Methods tuple above: 0 is CreateInstance and 1 is
// LockServer. Reordering the tuple means changing them too.
class RemoteClassObjectProxy final : public remote::InterfaceProxy<IRemoteClassObject> {
  public:
    using InterfaceProxy::InterfaceProxy;
    HRESULT CreateInstance(IID* riid, IUnknown** object) override { return Call<0>(riid, object); }
    HRESULT LockServer(LONG lock) override { return Call<1>(lock); }
};

const remote::InterfaceRegistration<IRemoteClassObject, RemoteClassObjectProxy> g_registration;

}  // namespace
