// Names, the status file, the control line a tool sends and the waits on them.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "internal.h"
#include "platform/errors.h"
#include "platform/service_sim.h"
#include "platform/shm.h"
#include "platform/strings.h"

namespace platform::service {

namespace detail {

// Maps a service name to the files that stand for it and lets a process outside the service read
// its state, send it a control or wait for it to change. A checked name becomes a status file
// path, and the control socket's path is that plus a suffix. ReadStatus joins the words of the
// status record with a lock test that tells whether their writer still runs. WaitServiceState
// repeats that read whenever the folder changes or the process ends, and SendServiceControl
// exchanges one line with the service's socket. Both sleep in WaitReadable, which turns a deadline
// of the platform clock into something poll can wake on.
bool CheckName(LPCWSTR name, std::u16string* out) {
    std::u16string text = name ? std::u16string(name) : std::u16string();
    const bool bad = text.empty() || text.size() > 256 || text == u"." || text == u".." ||
                     text.find_first_of(u"/\\") != std::u16string::npos;
    if (bad) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    *out = std::move(text);
    return true;
}

std::string ServicesFolder() {
    // Only a folder no one else can change holds what decides who controls a service.
    return platform::RuntimeFolder("services").path();
}

// The record has a fixed size: spaces fill the rest and a newline ends it. One write at offset 0
// therefore covers the previous record completely, and no tail of a longer one is left behind.
std::string FormatRecord(const SERVICE_STATUS& s, pid_t pid) {
    char line[kRecordSize];
    std::memset(line, ' ', sizeof line);
    const int n = std::snprintf(line, sizeof line, "state=%u controls=%u exit=%u specific=%u pid=%d checkpoint=%u hint=%u",
                                s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                                s.dwServiceSpecificExitCode, static_cast<int>(pid), s.dwCheckPoint, s.dwWaitHint);
    // snprintf puts a terminating zero after the text; it becomes a space so that the record stays
    // plain text. If the text was cut, the zero sits in the last byte, which the newline replaces.
    if (n > 0 && size_t(n) < sizeof line) line[n] = ' ';
    line[sizeof line - 1] = '\n';
    return std::string(line, sizeof line);
}

// Starts from "stopped, not live, no pid", which is also the answer for a bad name, an absent file
// or a record that cannot be parsed while nobody holds the life lock.
Status ReadStatus(const std::u16string& name) {
    Status out;
    out.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    out.status.dwCurrentState = SERVICE_STOPPED;
    const std::string path = ServiceStatusPath(name);
    if (path.empty()) return out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return out;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = kRecordSize;
    // The extra byte stays zero, so sscanf finds an end even after a full record.
    char text[kRecordSize + 1] = {};
    ssize_t got = -1;
    struct flock life {};
    life.l_type = F_WRLCK;
    life.l_whence = SEEK_SET;
    life.l_start = kLifeByte;
    life.l_len = 1;
    // The writer holds the record's range only for one write, and while a new run takes the life
    // lock: the words and the life read here belong to one run.
    if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) {
        got = ::pread(fd, text, kRecordSize, 0);
        // F_OFD_GETLK takes no lock. It sets l_type to F_UNLCK when the write lock could be had,
        // so any other value means that a process still holds the life byte.
        out.live = ::fcntl(fd, F_OFD_GETLK, &life) == 0 && life.l_type != F_UNLCK;
        lock.l_type = F_UNLCK;
        ::fcntl(fd, F_OFD_SETLK, &lock);
    } else {
        // Without the read lock the words are not read, and got stays -1, but the life test still
        // gives an answer.
        out.live = ::fcntl(fd, F_OFD_GETLK, &life) == 0 && life.l_type != F_UNLCK;
    }
    ::close(fd);
    unsigned state = SERVICE_STOPPED, controls = 0, exitCode = 0, specific = 0, checkPoint = 0, hint = 0;
    int pid = 0;
    // Five matches reach as far as pid. A record without checkpoint and hint is accepted too, and
    // those two stay 0.
    if (got > 0 && std::sscanf(text, "state=%u controls=%u exit=%u specific=%u pid=%d checkpoint=%u hint=%u", &state,
                               &controls, &exitCode, &specific, &pid, &checkPoint, &hint) >= 5) {
        out.pid = pid;
        out.status.dwCurrentState = state;
        out.status.dwControlsAccepted = controls;
        out.status.dwWin32ExitCode = exitCode;
        out.status.dwServiceSpecificExitCode = specific;
        out.status.dwCheckPoint = checkPoint;
        out.status.dwWaitHint = hint;
    }
    // The words of a process that is gone are corrected. A record that says running, with the life
    // lock free, is returned as stopped with ERROR_PROCESS_ABORTED; one that says stopped keeps
    // its own exit code. The pid is kept, and WaitServiceState uses it to tell a finished run from
    // no run.
    if (!out.live) {
        if (out.status.dwCurrentState != SERVICE_STOPPED) out.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        out.status.dwCurrentState = SERVICE_STOPPED;
        out.status.dwControlsAccepted = 0;
        out.status.dwCheckPoint = 0;
        out.status.dwWaitHint = 0;
    }
    return out;
}

// Returns the index of the first descriptor with an event, hangups and errors included, or -1 on
// the deadline or a failure. The descriptors are not read, so the caller must drain them before it
// waits again.
int WaitReadable(const int* fds, size_t count, Clock::TimePoint deadline) {
    const int bell = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bell < 0) return -1;
    // The deadline is the platform clock's, which poll cannot see: a thread waits on it.
    std::mutex mutex;
    std::condition_variable_any cv;
    bool done = false;
    std::thread timer;
    // With kNever there is no timer thread, and only the given descriptors can end the wait.
    if (deadline != Clock::kNever)
        timer = std::thread([&] {
            std::unique_lock lock(mutex);
            if (!platform::clock()->waitUntil(lock, cv, deadline, [&] { return done; })) {
                const uint64_t one = 1;
                ssize_t written = ::write(bell, &one, sizeof one);
                (void)written;
            }
        });
    std::vector<pollfd> polled(count + 1);
    for (size_t i = 0; i < count; ++i) polled[i] = {fds[i], POLLIN, 0};
    // The bell takes the slot after the caller's. When it alone fires, the search below finds
    // nothing and ready stays -1; when a descriptor is ready as well, the descriptor wins.
    polled[count] = {bell, POLLIN, 0};
    int ready = -1;
    for (;;) {
        const int n = ::poll(polled.data(), polled.size(), -1);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0)
            for (size_t i = 0; i < count; ++i)
                if (polled[i].revents) {
                    ready = static_cast<int>(i);
                    break;
                }
        break;
    }
    {
        // done is set under the mutex the timer tests it with, so the notification cannot fall
        // between its test and its sleep. The join comes before the bell is closed, or the timer
        // could write to a closed descriptor.
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
    if (timer.joinable()) timer.join();
    ::close(bell);
    return ready;
}

}  // namespace detail

// Returns an empty path for a refused name or a missing folder, and callers test for that.
std::string ServiceStatusPath(const std::u16string& serviceName) {
    std::u16string name;
    if (!detail::CheckName(serviceName.c_str(), &name)) return {};
    const std::string folder = detail::ServicesFolder();
    return folder.empty() ? std::string() : folder + "/" + platform::toUtf8(name);
}

std::string ServiceControlPath(const std::u16string& serviceName) {
    const std::string status = ServiceStatusPath(serviceName);
    return status.empty() ? std::string() : status + ".control";
}

DWORD SendServiceControl(const std::u16string& serviceName, const std::string& line, std::string* reply) {
    const std::string path = ServiceControlPath(serviceName);
    if (path.empty()) return ERROR_INVALID_NAME;
    sockaddr_un addr{};
    // The terminating zero has to fit as well: with Linux's 108 bytes of sun_path, a path of 107
    // passes and one of 108 does not.
    if (path.size() >= sizeof addr.sun_path) return ERROR_FILENAME_EXCED_RANGE;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    // The listener must be this user or root, or the line goes to whoever took the path.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) {
        ::close(fd);
        return ERROR_ACCESS_DENIED;
    }
    const std::string sent = line + "\n";
    // MSG_NOSIGNAL makes a service that hung up an error here instead of a SIGPIPE that would end
    // the tool.
    if (::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
        ::close(fd);
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    std::string answer;
    char buffer[256];
    // A service whose handler hangs does not hang the tool.
    const Clock::TimePoint deadline = platform::clock()->deadlineAfter(std::chrono::seconds(30));
    for (;;) {
        // The deadline is set once before the loop, so a reply that trickles in does not extend
        // it.
        if (detail::WaitReadable(&fd, 1, deadline) != 0) break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, size_t(n));
        if (answer.find('\n') != std::string::npos || answer.size() > 1024) break;
    }
    ::close(fd);
    if (const size_t end = answer.find('\n'); end != std::string::npos) answer.resize(end);
    if (reply) *reply = answer;
    // "ok 5" is a success too: the number is the handler's result, and the caller finds it in
    // reply. "error 87 line too long" returns 87. No answer means the service is not active, and
    // other text gives ERROR_INVALID_FUNCTION.
    if (answer.rfind("ok", 0) == 0) return ERROR_SUCCESS;
    unsigned code = 0;
    if (std::sscanf(answer.c_str(), "error %u", &code) == 1 && code != 0) return code;
    return answer.empty() ? ERROR_SERVICE_NOT_ACTIVE : ERROR_INVALID_FUNCTION;
}

bool WaitServiceState(const std::u16string& serviceName, DWORD state, std::chrono::milliseconds timeout) {
    const std::string folder = detail::ServicesFolder();
    if (folder.empty()) return false;
    const Clock::TimePoint deadline = platform::clock()->deadlineAfter(timeout);
    // The watch exists before the first status read. A change made between a read and the wait is
    // then already queued and wakes the loop.
    const int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (changes < 0) return false;
    ::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    bool reached = false;
    for (;;) {
        const detail::Status now = detail::ReadStatus(serviceName);
        if (now.status.dwCurrentState == state) {
            reached = true;
            break;
        }
        // A service that stopped gets no further by itself; one not yet connected may still start,
        // and so may one that holds the record but has not yet replaced its last run's words.
        if (now.status.dwCurrentState == SERVICE_STOPPED && now.pid > 0 && !now.live) break;
        // A process that dies writes nothing: its pid is watched as well.
        int watched[2] = {changes, -1};
        // A pidfd becomes readable when its process ends. If it cannot be opened, the wait goes on
        // with the folder alone.
        if (now.live && now.pid > 0) watched[1] = static_cast<int>(::syscall(SYS_pidfd_open, now.pid, 0));
        const int ready = detail::WaitReadable(watched, watched[1] >= 0 ? 2 : 1, deadline);
        if (watched[1] >= 0) ::close(watched[1]);
        if (ready < 0) {
            // One last read catches a state that was reached just as the time ran out.
            reached = detail::ReadStatus(serviceName).status.dwCurrentState == state;
            break;
        }
        char events[4096];
        // The descriptor does not block, so this empties the queue and stops. Undrained events
        // would make the next wait return at once. Their content is not needed, as the status is
        // read again anyway.
        while (::read(changes, events, sizeof events) > 0) {
        }
    }
    ::close(changes);
    return reached;
}

std::string StateName(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return "STOPPED";
        case SERVICE_START_PENDING: return "START_PENDING";
        case SERVICE_STOP_PENDING: return "STOP_PENDING";
        case SERVICE_RUNNING: return "RUNNING";
        default: return std::to_string(state);
    }
}

}  // namespace platform::service
