// Inside the service's process: the dispatcher with its control loop, the control handler's
// registration, the status, and the device and power notifications that reach the handler.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/service_sim.h"
#include "platform/strings.h"

// Runs a service inside its own process and carries controls and notifications to its handler.
// StartServiceCtrlDispatcherW claims the status file, starts ServiceMain on a new thread and stays
// in Loop on the calling thread, polling the control socket, the stop signals and a bell. Other
// threads leave work in the State object, guarded by its mutex, and ring the bell; Drain then
// calls the handler with the mutex released. The dispatcher must have connected before a control
// handler, a status or a service-handle notification is accepted. Registrations made with a
// callback bypass the handler and work without a dispatcher.
struct SERVICE_STATUS_HANDLE__ {};

namespace platform::service {

namespace {

// Longest control line without its newline: 128 bytes are obeyed, 129 are refused.
constexpr size_t kMaxLine = 128;
// A connection beyond this number is closed without an answer, which SendServiceControl returns as
// ERROR_SERVICE_NOT_ACTIVE.
constexpr size_t kMaxClients = 8;

// The provider is kept beside its token because setDeviceEventProvider may replace the current
// one. The token must go back to the provider that issued it.
struct DeviceRegistration {
    std::shared_ptr<DeviceEventProvider> provider;
    uint64_t token = 0;
};

// One device change on its way from the provider's callback to Drain. classGuid is all zero when
// the name carried no class, and registration lets Drain drop the event if its registration is
// gone by then.
struct DeviceEvent {
    uint64_t registration;
    DWORD type;
    GUID classGuid;
    std::u16string name;
};

// The one dispatcher of the process. Fields are guarded by mutex unless said otherwise.
struct State {
    // Not recursive, and so never held while the handler runs: a handler normally calls
    // SetServiceStatus, which takes it.
    std::mutex mutex;
    // True from the dispatcher's setup to its teardown. The calls that need the service handle
    // fail while it is false.
    bool connected = false;
    std::u16string name;
    // Null until the service registers it, and null again when the dispatcher ends. context
    // belongs to it, and the two are written and read under one lock.
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    SERVICE_STATUS status{};
    // The descriptor that holds the life lock. It is -1 outside a run, and then WriteStatusLocked
    // writes nothing.
    int statusFd = -1;
    bool stopWaiting = false;  // a stop came before the handler was registered
    // Set by the ServiceMain thread, which then rings the bell; this is how Loop learns that it
    // may end.
    bool mainEnded = false;
    std::deque<DeviceEvent> events;
    std::map<uint64_t, DeviceRegistration> devices;
    // Registrations of DEVICE_NOTIFY_CALLBACK: any process, whether a service or not.
    std::map<uint64_t, DeviceRegistration> callbackDevices;
    // The settings asked for through the service handle. Obey looks here before it passes a
    // display change on.
    std::map<uint64_t, GUID> powerSettings;
    // Shared by device and power registrations, so an id names one registration across the maps.
    // It starts at 1 because the id is returned as the handle, and 0 would read as a failure.
    uint64_t nextId = 1;
    std::shared_ptr<DeviceEventProvider> provider;  // null: the host has no devices
    int bell = -1;  // eventfd: wakes the control loop; set once at connect
};

State& S() {
    static State* state = new State;  // never destroyed: provider threads may still post
    return *state;
}

// Its address is the handle: the functions below compare against it and read nothing from it.
SERVICE_STATUS_HANDLE__ g_statusHandle;
// Rung by the stop signal's handler in a thread that does not block the signal; lock-free, so the
// handler may read it.
std::atomic<int> g_signalBell{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Adds one to an eventfd's counter. Several rings before the loop reads it merge into one wake, so
// whoever wakes must look at the whole state and not count rings.
void Ring(int fd) {
    const uint64_t one = 1;
    ssize_t written = ::write(fd, &one, sizeof one);
    (void)written;
}

// Runs in signal context, so it does no more than a lock-free load and a write, which is allowed
// there. errno is put back because the interrupted code may be about to read it.
void OnStopSignal(int) {
    const int saved = errno;
    const int bell = g_signalBell.load();
    if (bell >= 0) Ring(bell);
    errno = saved;
}

// Sets the error and returns FALSE, so that a failing call can end in one return statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Best effort: without an event source the text is dropped, and the caller is not told.
void Report(const std::u16string& source, const std::string& text) {
    HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
    if (!log) return;
    const std::u16string wide = platform::toUtf16(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(log, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

// With S().mutex held.
void WriteStatusLocked() {
    State& s = S();
    if (s.statusFd < 0) return;
    // A stopped service takes no controls: its control socket goes before anyone can read "stopped".
    if (s.status.dwCurrentState == SERVICE_STOPPED && !s.name.empty()) ::unlink(ServiceControlPath(s.name).c_str());
    // The pid goes into every record because a waiting tool opens a pidfd on it.
    const std::string record = detail::FormatRecord(s.status, ::getpid());
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = detail::kRecordSize;
    // Waits for readers that are inside the record. They in turn wait for this lock, so a reader
    // does not see half a record.
    if (::fcntl(s.statusFd, F_OFD_SETLKW, &lock) != 0) return;
    ssize_t written = ::pwrite(s.statusFd, record.data(), record.size(), 0);
    (void)written;
    lock.l_type = F_UNLCK;
    ::fcntl(s.statusFd, F_OFD_SETLK, &lock);
}

// Takes the class from the last "#{...}" of a device name. In "ab#{cd}" the "#{" is at 2 and the
// "}" at 6, so substr(3, 4) yields "{cd}" with both braces. A name without such a part has no
// class.
std::optional<GUID> ClassOf(const std::u16string& name) {
    const size_t open = name.rfind(u"#{");
    if (open == std::u16string::npos) return std::nullopt;
    const size_t close = name.find(u'}', open);
    if (close == std::u16string::npos) return std::nullopt;
    return platform::parseGuid(std::u16string_view(name).substr(open + 1, close - open));
}

// Copies the handler and its context under the lock and calls with the lock released, so the
// handler may use the service functions itself. With no handler the result is
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL.
DWORD CallHandler(DWORD control, DWORD type, void* data) {
    LPHANDLER_FUNCTION_EX handler;
    LPVOID context;
    {
        std::lock_guard lock(S().mutex);
        handler = S().handler;
        context = S().context;
    }
    return handler ? handler(control, type, data, context) : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
}

// Delivers a stop that waited for the handler, and the queued device events.
void Drain() {
    State& s = S();
    bool stop = false;
    {
        std::lock_guard lock(s.mutex);
        // The flag is cleared under the lock that tests it, so a waiting stop is delivered once.
        // Without a handler it stays set for a later ring.
        if (s.stopWaiting && s.handler) {
            s.stopWaiting = false;
            stop = true;
        }
    }
    if (stop) CallHandler(SERVICE_CONTROL_STOP, 0, nullptr);
    for (;;) {
        DeviceEvent event;
        {
            std::lock_guard lock(s.mutex);
            if (s.events.empty()) return;
            // The event is taken out of the queue before the lock is released, so a provider
            // thread may append while the handler runs.
            event = std::move(s.events.front());
            s.events.pop_front();
            // Events of a registration undone since are dropped.
            if (!s.devices.count(event.registration) || !s.handler) continue;
        }
        // The structure ends in a name of variable length, so the buffer is its fixed part plus
        // the name and its terminator: a name of 10 characters adds 22 bytes. The buffer lasts for
        // this one call, and a handler that needs the name later must copy it.
        std::vector<unsigned char> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                          (event.name.size() + 1) * sizeof(char16_t));
        auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
        broadcast->dbcc_size = static_cast<DWORD>(record.size());
        broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        broadcast->dbcc_reserved = 0;
        broadcast->dbcc_classguid = event.classGuid;
        std::memcpy(broadcast->dbcc_name, event.name.c_str(), (event.name.size() + 1) * sizeof(char16_t));
        CallHandler(SERVICE_CONTROL_DEVICEEVENT, event.type, broadcast);
    }
}

// Delivers a stop at once, or remembers it if there is no handler yet. Registering the handler
// rings the bell, and Drain then delivers it. Several early stops become one.
void Stop() {
    bool now = false;
    {
        std::lock_guard lock(S().mutex);
        if (S().handler)
            now = true;
        else
            S().stopWaiting = true;
    }
    if (now) CallHandler(SERVICE_CONTROL_STOP, 0, nullptr);
}

// One control line; the answer the tool gets.
std::string Obey(const std::string& line) {
    DWORD controls;
    bool display;
    {
        // Takes what the service accepts in one locked look. The handler is called further down,
        // where the lock must not be held.
        std::lock_guard lock(S().mutex);
        controls = S().status.dwControlsAccepted;
        display = false;
        for (const auto& [id, guid] : S().powerSettings) display = display || guid == GUID_CONSOLE_DISPLAY_STATE;
    }
    const auto answer = [](DWORD result) { return "ok " + std::to_string(result); };
    const auto error = [](DWORD code) { return "error " + std::to_string(code); };
    // A stop does not look at the accepted controls and is answered "ok 0", also when it has to
    // wait for the handler.
    if (line == "stop") {
        Stop();
        return answer(0);
    }
    // Unknown words are refused before the accepted controls are looked at. They get
    // ERROR_INVALID_FUNCTION even from a service that takes no power events, and Loop logs that
    // code.
    if (line != "suspend" && line != "resume" && line.rfind("display ", 0) != 0) return error(ERROR_INVALID_FUNCTION);
    if (!(controls & SERVICE_ACCEPT_POWEREVENT)) return error(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    // The handler's own return value is the number after "ok".
    if (line == "suspend") return answer(CallHandler(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr));
    if (line == "resume") return answer(CallHandler(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, nullptr));
    // "display " is 8 characters long, so "display dimmed" leaves "dimmed", which becomes 2.
    const std::string value = line.substr(8);
    DWORD data;
    if (value == "off")
        data = 0;
    else if (value == "on")
        data = 1;
    else if (value == "dimmed")
        data = 2;
    else
        return error(ERROR_INVALID_PARAMETER);
    if (!display) return error(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);  // nobody asked for the display state
    // POWERBROADCAST_SETTING ends in a data array of variable length. The buffer is the fixed part
    // plus the one DWORD this setting carries, and DataLength says so.
    unsigned char record[offsetof(POWERBROADCAST_SETTING, Data) + sizeof(DWORD)] = {};
    auto* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(record);
    setting->PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
    setting->DataLength = sizeof(DWORD);
    std::memcpy(setting->Data, &data, sizeof data);
    return answer(CallHandler(SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, setting));
}

// A connection whose line is still incomplete. It gets one answer and is then closed, so a tool
// connects anew for another control.
struct Client {
    int fd;
    std::string buffer;
};

// Listens on the control socket; -1 when it cannot be made.
int Listen(const std::string& path) {
    // On failure the caller logs it and goes on without a socket; stop signals still reach the
    // service.
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    // Non-blocking, so an accept does not hold up the loop when the client has gone again since
    // poll reported it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a dead instance's; this process holds the service's life lock
    // The folder is private (0700), so nobody reaches the socket before its mode is set.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The control loop: runs on the dispatcher's thread until ServiceMain has returned.
void Loop(int signals, int listener, const std::u16string& name) {
    State& s = S();
    std::vector<Client> clients;
    for (;;) {
        // The order matters: the first three slots are fixed and are read by number below, then
        // comes the listener if there is one, then the clients. The list is rebuilt in each round
        // because clients come and go. poll skips a negative descriptor, so a signalfd or eventfd
        // that could not be made does no harm here.
        std::vector<pollfd> polled = {{s.bell, POLLIN, 0}, {signals, POLLIN, 0}, {g_signalBell.load(), POLLIN, 0}};
        if (listener >= 0) polled.push_back({listener, POLLIN, 0});
        for (const Client& c : clients) polled.push_back({c.fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        uint64_t count = 0;
        if (polled[0].revents) {
            // Reading resets the bell's counter before the state is looked at. A ring that comes
            // during Drain makes the next poll return again and is not lost.
            ssize_t got = ::read(s.bell, &count, sizeof count);
            (void)got;
            Drain();
            std::lock_guard lock(s.mutex);
            // Tested after Drain, so events queued before ServiceMain returned are still handed to
            // the handler.
            if (s.mainEnded) break;
        }
        bool stop = false;
        if (polled[1].revents) {
            // Empties the signalfd. SIGTERM and SIGINT arriving together cause one stop and not
            // two.
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) stop = true;
        }
        if (polled[2].revents) {
            ssize_t got = ::read(g_signalBell.load(), &count, sizeof count);
            (void)got;
            stop = true;
        }
        if (stop) Stop();
        // Slots 0 to 2 are the bell, the signalfd and the signal handler's bell.
        size_t next = 3;
        if (listener >= 0) {
            if (polled[next].revents) {
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    ucred peer{};
                    socklen_t len = sizeof peer;
                    // The kernel supplies the peer's identity, so the client cannot choose it.
                    // This user and root may control the service; others are logged and closed
                    // without an answer.
                    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
                    if (!known || (peer.uid != ::geteuid() && peer.uid != 0)) {
                        Report(name, known ? "refused a service control from uid " + std::to_string(peer.uid)
                                           : "refused a service control whose sender is unknown");
                        ::close(fd);
                    } else if (clients.size() >= kMaxClients) {
                        ::close(fd);
                    } else {
                        clients.push_back({fd, {}});
                    }
                }
            }
            ++next;
        }
        // Collects the connections that stay open. One that has been answered is closed and not
        // carried over.
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if (!polled[next + i].revents) {
                kept.push_back(std::move(c));
                continue;
            }
            char chunk[kMaxLine + 1];
            const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            // Nothing to read after all: the connection stays as it is.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                kept.push_back(std::move(c));
                continue;
            }
            if (n > 0) c.buffer.append(chunk, size_t(n));
            // Searched over everything received so far, since a line may arrive in pieces.
            const size_t end = c.buffer.find('\n');
            std::string reply;
            // Keeps waiting while the line is incomplete, still within the limit and the peer has
            // not closed. A close or a read error gives n <= 0 and goes on to the refusal.
            if (end == std::string::npos && c.buffer.size() <= kMaxLine && n > 0) {
                kept.push_back(std::move(c));
                continue;
            }
            if (end == std::string::npos || end > kMaxLine) {
                // A buffer over the limit gets the longer text. The plain error is for a peer that
                // ended before its newline.
                reply = c.buffer.size() > kMaxLine ? "error " + std::to_string(ERROR_INVALID_PARAMETER) + " line too long"
                                                   : "error " + std::to_string(ERROR_INVALID_PARAMETER);
                if (c.buffer.size() > kMaxLine) Report(name, "refused a service control line longer than 128 bytes");
            } else {
                // Anything after the first newline is ignored.
                const std::string line = c.buffer.substr(0, end);
                reply = Obey(line);
                // 1 is ERROR_INVALID_FUNCTION, Obey's answer to an unknown word. The space in the
                // prefix keeps codes that merely begin with 1 from matching. At most 64 bytes of
                // the line go into the log.
                if (reply.rfind("error 1 ", 0) == 0 || reply == "error 1")
                    Report(name, "refused an unknown service control \"" + line.substr(0, 64) + "\"");
            }
            reply += "\n";
            ssize_t sent = ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)sent;
            ::close(c.fd);
        }
        // Done after the pass, since c refers into clients while it runs.
        clients.swap(kept);
    }
    for (const Client& c : clients) ::close(c.fd);
}

}  // namespace

// Returns the provider that was set before, so a caller can put it back. Registrations already
// made stay with the provider they subscribed to.
std::shared_ptr<DeviceEventProvider> setDeviceEventProvider(std::shared_ptr<DeviceEventProvider> provider) {
    std::lock_guard lock(S().mutex);
    std::swap(S().provider, provider);
    return provider;
}

}  // namespace platform::service

using namespace platform::service;

// Blocks until ServiceMain has returned, then undoes its setup in this process, so that it may be
// called again. Only the first entry of the table is used.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
    if (!serviceTable || !serviceTable[0].lpServiceName || !serviceTable[0].lpServiceProc)
        return Fail(ERROR_INVALID_PARAMETER);
    // The variable must name this very service. Otherwise the process was not started as that
    // service and the call fails before it touches a file.
    const char* started = std::getenv("HX_SERVICE_NAME");
    const std::u16string name = serviceTable[0].lpServiceName;
    if (!started || platform::toUtf16(started) != name) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    State& s = S();
    const std::string statusPath = ServiceStatusPath(name);
    if (statusPath.empty()) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    {
        std::lock_guard lock(s.mutex);
        if (s.connected) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    // The locks taken below belong to this open file description, so the descriptor stays open for
    // the whole run. O_NOFOLLOW refuses a symbolic link in the file's place.
    const int statusFd = ::open(statusPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (statusFd < 0) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // The record's words and its life lock change together: a reader never sees the last run's
    // words (its "running") as this run's.
    struct flock words {};
    words.l_type = F_WRLCK;
    words.l_whence = SEEK_SET;
    words.l_len = detail::kRecordSize;
    // This lock is waited for, since others hold it briefly. The life lock below is only tried:
    // its holder is a running instance, and waiting would last as long as that one runs.
    if (::fcntl(statusFd, F_OFD_SETLKW, &words) != 0) {
        ::close(statusFd);
        return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    }
    struct flock life {};
    life.l_type = F_WRLCK;
    life.l_whence = SEEK_SET;
    life.l_start = detail::kLifeByte;
    life.l_len = 1;
    if (::fcntl(statusFd, F_OFD_SETLK, &life) != 0) {
        ::close(statusFd);
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    // The first record is written while the words are still locked, so whoever finds the life lock
    // taken also finds this run's pid and "start pending".
    const SERVICE_STATUS pending{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    const std::string first = detail::FormatRecord(pending, ::getpid());
    ssize_t written = ::pwrite(statusFd, first.data(), first.size(), 0);
    (void)written;
    words.l_type = F_UNLCK;
    ::fcntl(statusFd, F_OFD_SETLK, &words);
    // Stop signals go to the loop: blocked here (threads made from now on inherit the mask) and
    // caught by a handler in threads made before.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Kept so that the caller's thread gets its own mask back at the end.
    sigset_t previousMask;
    ::pthread_sigmask(SIG_BLOCK, &stops, &previousMask);
    const int signals = ::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    // Stored before the handler is installed, so the handler finds a bell from its first signal
    // on.
    g_signalBell.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    struct sigaction catchStop {}, previousTerm {}, previousInt {};
    catchStop.sa_handler = OnStopSignal;
    sigemptyset(&catchStop.sa_mask);
    ::sigaction(SIGTERM, &catchStop, &previousTerm);
    ::sigaction(SIGINT, &catchStop, &previousInt);
    const std::string controlPath = ServiceControlPath(name);
    const int listener = Listen(controlPath);
    {
        // Clears what an earlier run in this process may have left, before ServiceMain's thread
        // exists and can call in. From here on SetServiceStatus can write the record, as statusFd
        // is in place.
        std::lock_guard lock(s.mutex);
        s.connected = true;
        s.mainEnded = false;
        s.stopWaiting = false;
        s.events.clear();
        s.name = name;
        s.statusFd = statusFd;
        s.bell = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        s.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
        WriteStatusLocked();
    }
    if (listener < 0) Report(name, "the service's control socket " + controlPath + " cannot be made");

    // ServiceMain takes a writable string, so it gets its own terminated copy. The copy and argv
    // live on this stack, which the join below makes long enough.
    std::vector<char16_t> nameCopy(name.begin(), name.end());
    nameCopy.push_back(u'\0');
    LPWSTR argv[] = {nameCopy.data(), nullptr};
    const LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceTable[0].lpServiceProc;
    std::thread main([serviceMain, &argv] {
        serviceMain(1, argv);
        // The flag and the ring share one lock. Loop tests the flag after it has cleared the bell,
        // so it cannot miss the end of ServiceMain.
        std::lock_guard lock(S().mutex);
        S().mainEnded = true;
        Ring(S().bell);
    });
    Loop(signals, listener, name);
    // Loop also ends when poll fails; the join then still waits for ServiceMain, which uses argv
    // and the bell.
    main.join();

    if (listener >= 0) {
        ::close(listener);
        ::unlink(controlPath.c_str());
    }
    // Registrations are gathered under the lock and unsubscribed after it. The provider's callback
    // takes the same mutex, so an unsubscribe that waits for a running callback would deadlock
    // with the lock held.
    std::vector<DeviceRegistration> left;
    {
        std::lock_guard lock(s.mutex);
        // A ServiceMain that never reported stopped leaves it to the dispatcher.
        if (s.status.dwCurrentState != SERVICE_STOPPED) {
            // The exit codes stay as the service last reported them. This must come before
            // statusFd is reset, or the write would do nothing.
            s.status.dwCurrentState = SERVICE_STOPPED;
            s.status.dwControlsAccepted = 0;
            WriteStatusLocked();
        }
        for (auto& [id, registration] : s.devices) left.push_back(registration);
        s.devices.clear();
        s.powerSettings.clear();
        s.events.clear();
        s.handler = nullptr;
        s.connected = false;
        s.statusFd = -1;
        ::close(s.bell);
        // A provider callback that comes late sees the negative bell and drops its event.
        s.bell = -1;
    }
    for (auto& registration : left)
        if (registration.provider) registration.provider->unsubscribe(registration.token);
    ::close(statusFd);  // gives the life lock up
    // A service deleted while it ran goes with its stop, unless a handle still holds it.
    detail::RemoveIfDeleted(name);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::close(g_signalBell.exchange(-1));
    // The earlier signal handlers are back before the mask is restored, so a stop signal still
    // pending at that point meets the caller's handling and not this one's.
    if (signals >= 0) ::close(signals);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return TRUE;
}

// To be called from ServiceMain or later, with the same name the dispatcher was given, letter for
// letter. A second call replaces the handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.connected || !serviceName || s.name != serviceName) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    s.handler = handler;
    s.context = context;
    Ring(s.bell);  // a stop that came first is delivered now
    return &g_statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
    if (statusHandle != &g_statusHandle) return Fail(ERROR_INVALID_HANDLE);
    // The states run from SERVICE_STOPPED up to 7. A value outside is refused before it can reach
    // the record.
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > 7)
        return Fail(ERROR_INVALID_DATA);
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.connected) return Fail(ERROR_INVALID_HANDLE);
    // Replaces the whole status, dwControlsAccepted included, which Obey checks for the next power
    // control. Reporting stopped also removes the control socket, while Loop goes on until
    // ServiceMain returns.
    s.status = *status;
    WriteStatusLocked();
    return TRUE;
}

namespace {

HDEVNOTIFY RegisterDeviceCallback(const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS& parameters, const GUID& wanted,
                                  bool everyClass) {
    // These callbacks are run by the provider directly, without the queue or Drain, which is why
    // no connected dispatcher is needed.
    State& s = S();
    std::shared_ptr<DeviceEventProvider> provider;
    uint64_t id;
    {
        std::lock_guard lock(s.mutex);
        provider = s.provider;
        id = s.nextId++;
    }
    // With no provider the registration stands and nothing arrives.
    const uint64_t token = !provider ? 0 : provider->subscribe(
        [parameters, wanted, everyClass](DeviceChange change, const std::u16string& name) {
            const std::optional<GUID> cls = ClassOf(name);
            // A name without a class can match no wanted class, so it passes only when every class
            // was asked for.
            if (!everyClass && (!cls || *cls != wanted)) return;
            // The record with the name and its terminator, as long as dbcc_size says.
            const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2;
            // The buffer is never smaller than the structure, so a callback may read a whole one
            // even for an empty name. dbcc_size still gives the exact length.
            std::vector<uint8_t> bytes(std::max(size, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)));
            DEV_BROADCAST_DEVICEINTERFACE_W header{};
            header.dbcc_size = DWORD(size);
            header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            header.dbcc_classguid = cls.value_or(GUID{});
            // Only the fixed part comes from header; the name follows at its own offset.
            std::memcpy(bytes.data(), &header, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
            std::memcpy(bytes.data() + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name), name.c_str(),
                        (name.size() + 1) * 2);
            parameters.Callback(parameters.Context,
                                change == DeviceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                bytes.data());
        });
    std::lock_guard lock(s.mutex);
    // Stored with the provider and token that UnregisterDeviceNotification needs. Without a
    // provider the token is 0 and unused.
    s.callbackDevices[id] = {provider, token};
    return reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(id));
}

}  // namespace

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags) {
    State& s = S();
    // The flag for every class may accompany either kind, so it is masked out before the test. In
    // the callback form recipient points to the subscribe parameters and is not a handle.
    if ((flags & ~DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) == DEVICE_NOTIFY_CALLBACK) {
        const auto* header = static_cast<const DEV_BROADCAST_HDR*>(notificationFilter);
        const auto* parameters = static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient);
        if (!parameters || !parameters->Callback) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The common header is checked first, for type and size, because the class is then read
        // from the larger structure.
        if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
            header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
            SetLastError(ERROR_INVALID_DATA);
            return nullptr;
        }
        return RegisterDeviceCallback(*parameters,
                                      static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(notificationFilter)->dbcc_classguid,
                                      flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    }
    // The service form takes the handle from RegisterServiceCtrlHandlerExW and no flags beyond
    // these two.
    if (recipient != static_cast<HANDLE>(&g_statusHandle) || !(flags & DEVICE_NOTIFY_SERVICE_HANDLE) ||
        (flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto* header = static_cast<const DEV_BROADCAST_HDR*>(notificationFilter);
    if (!header || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const GUID wanted = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(notificationFilter)->dbcc_classguid;
    const bool everyClass = flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES;
    std::shared_ptr<DeviceEventProvider> provider;
    uint64_t id;
    {
        std::lock_guard lock(s.mutex);
        if (!s.connected) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        provider = s.provider;
        id = s.nextId++;
    }
    // Registered before it can fire, so its first events are not taken for an old registration's.
    {
        std::lock_guard lock(s.mutex);
        // The token is not known yet, so 0 holds its place until subscribe returns.
        s.devices[id] = {provider, 0};
    }
    // With no provider the registration stands and nothing arrives.
    if (!provider) return reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(id));
    // Called without the lock, because the callback takes it and a provider may fire during
    // subscribe. The callback only queues and rings; the handler runs later on the dispatcher's
    // thread.
    const uint64_t token = provider->subscribe([id, wanted, everyClass](DeviceChange change, const std::u16string& name) {
        const std::optional<GUID> cls = ClassOf(name);
        if (!everyClass && (!cls || *cls != wanted)) return;
        State& state = S();
        std::lock_guard lock(state.mutex);
        // Covers a registration undone in the meantime and a dispatcher that has ended. The ring
        // below happens under the same lock, so the bell cannot be closed in between.
        if (!state.devices.count(id) || state.bell < 0) return;
        state.events.push_back({id, change == DeviceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                                cls.value_or(GUID{}), name});
        Ring(state.bell);
    });
    std::lock_guard lock(s.mutex);
    // Looked up again because the lock was released: the entry may be gone, and an iterator kept
    // from before would be invalid.
    auto it = s.devices.find(id);
    if (it == s.devices.end()) {
        // The dispatcher ended meanwhile.
        provider->unsubscribe(token);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    it->second.token = token;
    return reinterpret_cast<HDEVNOTIFY>(static_cast<uintptr_t>(id));
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
    State& s = S();
    DeviceRegistration registration;
    {
        std::lock_guard lock(s.mutex);
        // Ids come from one counter, so a handle is found in at most one of the two maps, and the
        // order of the search does not matter.
        const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
        auto it = s.devices.find(id);
        auto* map = &s.devices;
        if (it == s.devices.end()) {
            it = s.callbackDevices.find(id);
            map = &s.callbackDevices;
        }
        if (it == map->end()) return Fail(ERROR_INVALID_HANDLE);
        registration = it->second;
        map->erase(it);
    }
    // Outside the lock, for the same reason as at the dispatcher's end. Events still queued for
    // this id are dropped by Drain.
    if (registration.provider) registration.provider->unsubscribe(registration.token);
    return TRUE;
}

// Answers one question, the power capabilities; the other levels are refused and the input buffer
// is ignored. Everything but AoAc is reported as zero.
NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID, ULONG, PVOID outputBuffer, ULONG outputLength) {
    if (level != SystemPowerCapabilities || !outputBuffer) return STATUS_INVALID_PARAMETER;
    if (outputLength < sizeof(SYSTEM_POWER_CAPABILITIES)) return STATUS_BUFFER_TOO_SMALL;
    SYSTEM_POWER_CAPABILITIES capabilities{};
    const char* standby = std::getenv("HX_POWER_CONNECTED_STANDBY");
    // Exactly "1" turns it on; unset or any other text leaves it off.
    capabilities.AoAc = standby && std::strcmp(standby, "1") == 0;
    std::memcpy(outputBuffer, &capabilities, sizeof capabilities);
    return STATUS_SUCCESS;
}

HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* powerSettingGuid, DWORD flags) {
    // The callback form is kept apart from this State and needs no dispatcher. The flags must
    // match exactly here.
    if (flags == DEVICE_NOTIFY_CALLBACK && recipient && powerSettingGuid)
        return detail::AddPowerCallback(*static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient),
                                        *powerSettingGuid);
    if (recipient != static_cast<HANDLE>(&g_statusHandle) || flags != DEVICE_NOTIFY_SERVICE_HANDLE ||
        !powerSettingGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.connected) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const uint64_t id = s.nextId++;
    // The same setting may be registered more than once. Each has its own id, and the display
    // state is passed on while at least one is left.
    s.powerSettings[id] = *powerSettingGuid;
    return reinterpret_cast<HPOWERNOTIFY>(static_cast<uintptr_t>(id));
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) {
    // A bit in the handle marks the callback registrations, so the handle alone tells which store
    // it belongs to.
    if (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)) & detail::kCallbackHandleBit)
        return detail::RemovePowerCallback(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE);
    State& s = S();
    std::lock_guard lock(s.mutex);
    // erase returns the number removed: 0 means an unknown handle or one already unregistered.
    if (!s.powerSettings.erase(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle))))
        return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// Exists in the callback form alone. A service gets suspend and resume through its handler, by
// accepting SERVICE_ACCEPT_POWEREVENT.
HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE recipient, DWORD flags) {
    if (flags != DEVICE_NOTIFY_CALLBACK || !recipient) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // No setting is named, which sets this registration apart from one for a power setting.
    return detail::AddPowerCallback(*static_cast<const DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS*>(recipient), std::nullopt);
}

BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY handle) {
    return detail::RemovePowerCallback(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}
