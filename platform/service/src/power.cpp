// Power callbacks of any process: a listener on "<runtime>/power/<pid>.sock" while a callback is
// registered, and the broadcast with which hxsc reaches every such process of the user.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/errors.h"
#include "platform/service_sim.h"
#include "platform/shm.h"

namespace platform::service {

namespace detail {

namespace {

// The first registration in a process starts a thread that accepts one connection at a time, reads
// one text line, runs the matching callbacks and answers "ok <count>" or "error <code>". The
// broadcast is the client side: it visits the sockets in the power folder one after another and
// counts the processes that answered ok. Registrations and listener state share one mutex, which
// is released before callbacks run and before the thread is joined. Removing the last registration
// ends the thread, except when a callback does it.
constexpr size_t kMaxLine = 128;

struct Registration {
    // A copy of the caller's structure, so only what Context points to has to stay valid while
    // registered.
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS parameters;
    std::optional<GUID> setting;  // none: suspend and resume
};

// Fields guarded by mutex.
struct Listener {
    std::mutex mutex;
    std::map<uint64_t, Registration> registrations;
    // Counts up and is not reset when the listener ends, so the handle of a removed registration
    // does not come to name a later one.
    uint64_t next = 1;
    std::thread thread;
    // Compared in RemovePowerCallback to notice a call from a callback, where joining would make
    // the thread wait for itself.
    std::thread::id threadId;
    // Also tells whether a listener runs: -1 means the next registration has to start one.
    int socket = -1;
    int stop = -1;
    std::string path;
};

Listener& L() {
    static Listener* listener = new Listener;  // never destroyed: its thread may outlive statics
    return *listener;
}

std::string PowerFolder() {
    return platform::RuntimeFolder("power").path();
}

// Asks the kernel who is at the other end and accepts this user or root; a failed query counts as
// a refusal. Both the listener and the broadcast use it.
bool TrustedPeer(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && (peer.uid == ::geteuid() || peer.uid == 0);
}

// Calls every registration the line concerns; how many were called, or -1 for a bad line.
int Raise(const std::string& line) {
    ULONG type;
    std::optional<DWORD> display;
    if (line == "suspend") {
        type = PBT_APMSUSPEND;
    } else if (line == "resume") {
        type = PBT_APMRESUMEAUTOMATIC;
    } else if (line == "display off" || line == "display on" || line == "display dimmed") {
        type = PBT_POWERSETTINGCHANGE;
        display = line == "display off" ? 0 : line == "display on" ? 1 : 2;
    } else {
        return -1;
    }
    // Copies are called after the lock is released, so a callback can add or remove registrations
    // without deadlocking on the mutex.
    std::vector<Registration> called;
    {
        std::lock_guard lock(L().mutex);
        // A display line reaches only registrations for the console display state, and suspend or
        // resume only those without a setting. A registration for another setting is stored but
        // matches no line.
        for (const auto& [id, r] : L().registrations)
            if (display ? r.setting == GUID_CONSOLE_DISPLAY_STATE : !r.setting) called.push_back(r);
    }
    // Data is the variable tail of the structure, so the buffer is sized from its offset plus the
    // four bytes of the display state. For "display dimmed" those bytes hold 2.
    unsigned char record[offsetof(POWERBROADCAST_SETTING, Data) + sizeof(DWORD)] = {};
    auto* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(record);
    if (display) {
        setting->PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
        setting->DataLength = sizeof(DWORD);
        std::memcpy(setting->Data, &*display, sizeof(DWORD));
    }
    for (const Registration& r : called) r.parameters.Callback(r.parameters.Context, type, display ? setting : nullptr);
    return static_cast<int>(called.size());
}

void Serve(int socket, int stop) {
    for (;;) {
        pollfd polled[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(polled, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before accepting, so a stop request wins over a connection that arrives at the
        // same time.
        if (polled[1].revents) return;
        const int fd = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string reply = "error " + std::to_string(ERROR_ACCESS_DENIED);
        if (TrustedPeer(fd)) {
            // One short line from a tool that is already connected: read with a bound.
            const Clock::TimePoint deadline = platform::clock()->deadlineAfter(std::chrono::seconds(5));
            std::string line;
            char chunk[kMaxLine + 1];
            // A line may have 128 characters before its newline. Reading goes on at 128
            // characters, since the newline may still come, and stops at 129 without one.
            while (line.find('\n') == std::string::npos && line.size() <= kMaxLine) {
                if (WaitReadable(&fd, 1, deadline) != 0) break;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) break;
                line.append(chunk, size_t(n));
            }
            const size_t end = line.find('\n');
            // A chunk can bring more than the limit at once, so the newline's position is checked
            // again; text after it is ignored. The reply waits for the callbacks to return, which
            // the sender sees as a slow answer.
            const int called = end == std::string::npos || end > kMaxLine ? -1 : Raise(line.substr(0, end));
            reply = called < 0 ? "error " + std::to_string(ERROR_INVALID_PARAMETER) : "ok " + std::to_string(called);
        }
        reply += "\n";
        ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        (void)sent;
        ::close(fd);
    }
}

// With L().mutex held.
bool StartLocked() {
    Listener& l = L();
    if (l.socket >= 0) return true;
    const std::string folder = PowerFolder();
    sockaddr_un addr{};
    const std::string path = folder + "/" + std::to_string(::getpid()) + ".sock";
    // The terminating zero must fit in sun_path too, hence >= and not >.
    if (folder.empty() || path.size() >= sizeof addr.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a dead process with this pid left it
    // The mode is set between bind and listen: until listen, connections are refused, so none is
    // taken under the wider mode.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    // Set only after every socket step succeeded, so a failed start can be tried again by the next
    // registration.
    l.socket = fd;
    l.stop = ::eventfd(0, EFD_CLOEXEC);
    l.path = path;
    l.thread = std::thread(Serve, l.socket, l.stop);
    l.threadId = l.thread.get_id();
    return true;
}

}  // namespace

HPOWERNOTIFY AddPowerCallback(const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS& parameters, std::optional<GUID> setting) {
    if (!parameters.Callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard lock(L().mutex);
    if (!StartLocked()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The mutex is still held from starting the thread, so a line that arrives at once finds this
    // registration in the map.
    const uint64_t id = L().next++;
    L().registrations[id] = {parameters, setting};
    // Ids start at 1, so the first handle is 0x4000000000000001.
    return reinterpret_cast<HPOWERNOTIFY>(static_cast<uintptr_t>(id | kCallbackHandleBit));
}

bool RemovePowerCallback(HPOWERNOTIFY handle) {
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) & ~kCallbackHandleBit;
    std::thread ended;
    int socket = -1, stop = -1;
    std::string path;
    {
        std::lock_guard lock(L().mutex);
        if (!L().registrations.erase(id)) return false;
        // The last one ends the listener, unless it is called from the listener's own callback.
        if (!L().registrations.empty() || std::this_thread::get_id() == L().threadId) return true;
        // Taken out under the lock but joined after it, because the thread may itself be waiting
        // for the mutex in Raise.
        ended = std::move(L().thread);
        socket = std::exchange(L().socket, -1);
        stop = std::exchange(L().stop, -1);
        path = std::move(L().path);
        L().threadId = {};
    }
    const uint64_t one = 1;
    ssize_t written = ::write(stop, &one, sizeof one);
    (void)written;
    // The descriptors are closed only after the join, since the thread polls them until it
    // returns.
    if (ended.joinable()) ended.join();
    ::unlink(path.c_str());
    ::close(socket);
    ::close(stop);
    return true;
}

}  // namespace detail

// The calling process is skipped, so its own callbacks are not run. A process that answers "ok 0"
// still counts.
size_t BroadcastPowerControl(const std::string& line) {
    const std::string folder = detail::PowerFolder();
    if (folder.empty()) return 0;
    std::vector<std::string> sockets;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0 &&
                name != std::to_string(::getpid()) + ".sock")
                sockets.push_back(folder + "/" + name);
        }
        ::closedir(dir);
    }
    size_t taken = 0;
    for (const std::string& path : sockets) {
        sockaddr_un addr{};
        if (path.size() >= sizeof addr.sun_path) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (errno == ECONNREFUSED) ::unlink(path.c_str());  // its process has gone
            ::close(fd);
            continue;
        }
        const std::string sent = line + "\n";
        std::string answer;
        if (detail::TrustedPeer(fd) && ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == ssize_t(sent.size())) {
            // The limit applies to each process in turn, so several slow ones add up. One whose
            // callbacks take longer is not counted, though it did get the line.
            const Clock::TimePoint deadline = platform::clock()->deadlineAfter(std::chrono::seconds(30));
            char chunk[64];
            while (answer.find('\n') == std::string::npos && answer.size() < 256) {
                if (detail::WaitReadable(&fd, 1, deadline) != 0) break;
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n <= 0) break;
                answer.append(chunk, size_t(n));
            }
        }
        ::close(fd);
        if (answer.rfind("ok", 0) == 0) ++taken;
    }
    return taken;
}

}  // namespace platform::service
