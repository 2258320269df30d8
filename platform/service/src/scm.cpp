// The service database: records in the registry stand-in, starting a service's program, its status
// and the stop control.

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal.h"
#include "platform/detached.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/service_sim.h"
#include "platform/strings.h"
#include "platform/synch.h"
#include "platform/trust.h"

extern char** environ;

namespace platform::service {
namespace {

// The status-change registrations of one service handle: at most one waits at a time, on a thread
// of its own, and hands its notice to the registering thread as an asynchronous procedure call.
struct StatusNotify {
    std::mutex mutex;
    bool closed = false;       // guarded by mutex: the handle is closed, no record is touched
    bool noticed = false;      // guarded by mutex: a notice was given, of lastState and lastPid
    DWORD lastState = 0;       // guarded by mutex
    pid_t lastPid = 0;         // guarded by mutex
    bool waiting = false;      // guarded by mutex: registered and its notice not yet delivered
    int cancel = -1;           // eventfd that ends the wait
    // The registration's thread is detached (a finished, unjoined thread would be inherited by the
    // processes the stand-in forks); whoever must outlive it waits for `running` to clear.
    bool running = false;      // guarded by mutex
    std::condition_variable_any ended;
    ~StatusNotify() {
        if (cancel >= 0) ::close(cancel);
    }
};

}  // namespace
}  // namespace platform::service

struct SC_HANDLE__ {
    bool manager = false;
    std::u16string name;  // of a service handle
    int hold = -1;        // a service handle's shared lock on the record (see OpenServiceW)
    std::shared_ptr<platform::service::StatusNotify> notify;  // made on first use, under g_handlesMutex
};

namespace platform::service {

namespace {

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr auto kStartWait = std::chrono::seconds(30);

std::mutex g_handlesMutex;
std::set<SC_HANDLE> g_handles;  // GUARDED_BY(g_handlesMutex)

SC_HANDLE NewHandle(bool manager, std::u16string name, int hold = -1) {
    auto* handle = new SC_HANDLE__{manager, std::move(name), hold, nullptr};
    std::lock_guard lock(g_handlesMutex);
    g_handles.insert(handle);
    return handle;
}

// The service name of a live service handle; false with ERROR_INVALID_HANDLE otherwise.
bool ServiceOf(SC_HANDLE handle, std::u16string* name) {
    std::lock_guard lock(g_handlesMutex);
    if (!g_handles.count(handle) || handle->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *name = handle->name;
    return true;
}

bool IsManager(SC_HANDLE handle) {
    std::lock_guard lock(g_handlesMutex);
    if (g_handles.count(handle) && handle->manager) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

SERVICE_STATUS_PROCESS StatusProcessOf(const detail::Status& now) {
    SERVICE_STATUS_PROCESS out{};
    out.dwServiceType = now.status.dwServiceType ? now.status.dwServiceType : SERVICE_WIN32_OWN_PROCESS;
    out.dwCurrentState = now.status.dwCurrentState;
    out.dwControlsAccepted = now.status.dwControlsAccepted;
    out.dwWin32ExitCode = now.status.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = now.status.dwServiceSpecificExitCode;
    out.dwCheckPoint = now.status.dwCheckPoint;
    out.dwWaitHint = now.status.dwWaitHint;
    out.dwProcessId = now.live ? static_cast<DWORD>(now.pid) : 0;
    return out;
}

std::u16string KeyOf(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

// The file whose shared locks are the open handles of a service, opened; -1 without a runtime folder.
int OpenHolds(const std::u16string& name) {
    const std::string folder = detail::ServicesFolder();
    if (folder.empty()) return -1;
    return ::open((folder + "/" + platform::toUtf8(name) + ".handles").c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// A shared lock for a new handle of the service; -1 without a runtime folder.
int Hold(const std::u16string& name) {
    const int fd = OpenHolds(name);
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    return fd;
}

enum class Record { Absent, Present, Marked };
Record RecordOf(const std::u16string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return Record::Absent;
    DWORD flag = 0, size = sizeof flag;
    const bool marked = RegQueryValueExW(key, u"DeleteFlag", nullptr, nullptr, reinterpret_cast<BYTE*>(&flag), &size) ==
                            ERROR_SUCCESS &&
                        flag != 0;
    RegCloseKey(key);
    return marked ? Record::Marked : Record::Present;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LSTATUS SetText(HKEY key, const char16_t* name, DWORD type, const std::u16string& text) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// The program and the words after it.
bool ReadImagePath(const std::u16string& name, std::u16string* path, std::vector<std::string>* arguments) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    LSTATUS st = RegQueryValueExW(key, u"ImagePath", nullptr, &type, nullptr, &size);
    std::u16string text;
    if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= 2) {
        text.resize(size / 2);
        st = RegQueryValueExW(key, u"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        text.resize(size / 2);
        while (!text.empty() && text.back() == u'\0') text.pop_back();
    }
    RegCloseKey(key);
    if (st != ERROR_SUCCESS || text.empty()) return false;
    // The program: the text inside leading double quotes, else up to the first blank.
    size_t rest;
    if (text[0] == u'"') {
        const size_t end = text.find(u'"', 1);
        *path = text.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
        rest = end == std::u16string::npos ? text.size() : end + 1;
    } else {
        rest = std::min(text.find(u' '), text.size());
        *path = text.substr(0, rest);
    }
    std::string word;
    for (char c : platform::toUtf8(text.substr(rest)) + " ") {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) arguments->push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    return !path->empty();
}

// Runs `program` in a session of its own with no terminal, not as a child of this process, with
// HX_SERVICE_NAME=`name`. `ended` becomes readable when it ends (or stays -1).
bool Spawn(const platform::TrustedPath& executable, const std::string& program, std::vector<std::string> arguments,
           const std::string& name, int* ended, pid_t* pid) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "HX_SERVICE_NAME=", 16) != 0) env.emplace_back(*e);
    env.push_back("HX_SERVICE_NAME=" + name);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    std::vector<char*> argvList{programCopy.data()};
    for (auto& a : arguments) argvList.push_back(a.data());
    argvList.push_back(nullptr);
    platform::DetachedProcess started;
    if (platform::startDetached(executable.fd(), argvList.data(), envp.data(), &started) !=
        platform::DetachedStart::started)
        return false;
    *ended = started.ended;
    *pid = started.pid;
    return true;
}

}  // namespace

}  // namespace platform::service

using namespace platform::service;

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD) {
    if (machineName && *machineName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (databaseName && *databaseName && std::u16string(databaseName) != u"ServicesActive") {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return NewHandle(true, {});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD, DWORD serviceType,
                         DWORD startType, DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR loadOrderGroup,
                         LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName, LPCWSTR) {
    if (!IsManager(manager)) return nullptr;
    std::u16string name;
    if (!detail::CheckName(serviceName, &name)) return nullptr;
    if (!binaryPathName || !*binaryPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    detail::RemoveIfDeleted(name);
    if (RecordOf(name) == Record::Marked) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return nullptr;
    }
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (st != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(st));
        return nullptr;
    }
    if (disposition == REG_OPENED_EXISTING_KEY) {
        RegCloseKey(key);
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    std::u16string depends;
    if (dependencies)
        for (const char16_t* p = dependencies; *p; p += std::char_traits<char16_t>::length(p) + 1)
            depends += std::u16string(p) + u'\0';
    depends += u'\0';
    st = SetDword(key, u"Type", serviceType);
    if (!st) st = SetDword(key, u"Start", startType);
    if (!st) st = SetDword(key, u"ErrorControl", errorControl);
    if (!st) st = SetText(key, u"ImagePath", REG_EXPAND_SZ, binaryPathName);
    if (!st) st = SetText(key, u"DisplayName", REG_SZ, displayName && *displayName ? displayName : name);
    if (!st)
        st = RegSetValueExW(key, u"DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(depends.data()),
                            static_cast<DWORD>(depends.size() * sizeof(char16_t)));
    if (!st)
        st = SetText(key, u"ObjectName", REG_SZ,
                     serviceStartName && *serviceStartName ? serviceStartName : u"LocalSystem");
    if (!st && loadOrderGroup && *loadOrderGroup) st = SetText(key, u"Group", REG_SZ, loadOrderGroup);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str());
        SetLastError(static_cast<DWORD>(st));
        return nullptr;
    }
    if (tagId) *tagId = 0;
    return NewHandle(false, name, Hold(name));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD) {
    if (!IsManager(manager)) return nullptr;
    std::u16string name;
    if (!detail::CheckName(serviceName, &name)) return nullptr;
    // A marked service whose last holder has gone is removed before it could be opened again.
    detail::RemoveIfDeleted(name);
    const int hold = Hold(name);
    if (RecordOf(name) == Record::Absent) {
        if (hold >= 0) ::close(hold);
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return NewHandle(false, name, hold);
}

// True when `pid` is on its way out: killed (SIGKILL pending), exiting or a zombie. A large process
// may take a while after a kill -9 to let go of its files, and with them of its record.
bool Exiting(pid_t pid) {
    constexpr unsigned kPfExiting = 0x4;  // the kernel's flag of a task in its exit
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return true;
    text[got] = 0;
    // "pid (comm) state ppid pgrp session tty tpgid flags ...": the name may hold anything but the last ')'.
    const char* tail = std::strrchr(text, ')');
    char state = 0;
    unsigned flags = 0;
    if (!tail || std::sscanf(tail + 1, " %c %*d %*d %*d %*d %*d %u", &state, &flags) != 2) return false;
    if (state == 'Z' || state == 'X' || (flags & kPfExiting)) return true;
    // Killed, the signal not yet taken: a kill -9 puts SIGKILL among the pending signals at once.
    const int status = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (status < 0) return true;
    std::string lines;
    char chunk[4096];
    for (ssize_t n; (n = ::read(status, chunk, sizeof chunk)) > 0;) lines.append(chunk, size_t(n));
    ::close(status);
    for (const char* key : {"\nSigPnd:", "\nShdPnd:"}) {
        const size_t at = lines.find(key);
        if (at == std::string::npos) continue;
        const unsigned long long pending = std::strtoull(lines.c_str() + at + std::strlen(key), nullptr, 16);
        if (pending & (1ull << (SIGKILL - 1))) return true;
    }
    return false;
}

// True once no process holds the service's record. A run that reported stopped may still be
// ending its threads, and a run killed may still be letting go of its files: those are waited for,
// within the start wait.
bool PreviousRunEnded(const std::u16string& name) {
    const platform::Clock::TimePoint deadline = platform::clock()->deadlineAfter(kStartWait);
    for (;;) {
        const detail::Status now = detail::ReadStatus(name);
        if (!now.live) return true;
        if (now.pid <= 0) return false;
        if (now.status.dwCurrentState != SERVICE_STOPPED && !Exiting(now.pid)) return false;
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, now.pid, 0));
        // Gone already, yet the record held: a process it forked keeps it.
        if (pidfd < 0) return !detail::ReadStatus(name).live;
        const int ended = detail::WaitReadable(&pidfd, 1, deadline);
        ::close(pidfd);
        if (ended < 0) return !detail::ReadStatus(name).live;
    }
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
    std::u16string name;
    if (!ServiceOf(service, &name)) return FALSE;
    const std::string folder = detail::ServicesFolder();
    if (folder.empty()) return Fail(ERROR_ACCESS_DENIED);
    if (RecordOf(name) == Record::Marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (!PreviousRunEnded(name)) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    std::u16string image;
    std::vector<std::string> arguments;
    if (!ReadImagePath(name, &image, &arguments)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::string program = platform::toUtf8(image);
    // The program started is the file checked here: a service runs with this user's rights.
    const platform::TrustedPath executable = platform::OpenTrustedPath(program);
    if (executable.failure() == platform::TrustFailure::Untrusted) return Fail(ERROR_ACCESS_DENIED);
    if (!executable.executable())
        return Fail(ERROR_PATH_NOT_FOUND);
    const int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (changes < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    ::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    int ended = -1;
    pid_t pid = -1;
    if (!Spawn(executable, program, std::move(arguments), platform::toUtf8(name), &ended, &pid)) {
        ::close(changes);
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    // Returns once the program's dispatcher connected, as the platform's call does: it holds the
    // record's life lock and has written its first status (until then the record is empty, or the
    // previous run's).
    const auto connectedNow = [&] {
        const detail::Status now = detail::ReadStatus(name);
        return now.live && now.pid == pid;
    };
    const platform::Clock::TimePoint deadline = platform::clock()->deadlineAfter(kStartWait);
    BOOL connected = FALSE;
    for (;;) {
        if (connectedNow()) {
            connected = TRUE;
            break;
        }
        const int fds[2] = {changes, ended};
        const int ready = detail::WaitReadable(fds, ended >= 0 ? 2 : 1, deadline);
        if (ready != 0) {
            connected = connectedNow() ? TRUE : FALSE;
            break;
        }
        char events[4096];
        while (::read(changes, events, sizeof events) > 0) {
        }
    }
    ::close(changes);
    if (ended >= 0) ::close(ended);
    return connected ? TRUE : Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    std::u16string name;
    if (!ServiceOf(service, &name)) return FALSE;
    if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_PARAMETER);
    const detail::Status now = detail::ReadStatus(name);
    if (status) *status = now.status;
    if (now.status.dwCurrentState == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
    if (now.status.dwCurrentState == SERVICE_STOP_PENDING || !(now.status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
        return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    std::string reply;
    const DWORD error = SendServiceControl(name, "stop", &reply);
    if (status) *status = detail::ReadStatus(name).status;
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    std::u16string name;
    if (!ServiceOf(service, &name)) return FALSE;
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    *status = detail::ReadStatus(name).status;
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded) {
    std::u16string name;
    if (!ServiceOf(service, &name)) return FALSE;
    if (infoLevel != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
    if (!bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const SERVICE_STATUS_PROCESS out = StatusProcessOf(detail::ReadStatus(name));
    std::memcpy(buffer, &out, sizeof out);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
    std::u16string name;
    if (!ServiceOf(service, &name)) return FALSE;
    switch (RecordOf(name)) {
        case Record::Absent: return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
        case Record::Marked: return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
        case Record::Present: break;
    }
    HKEY key = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, KEY_SET_VALUE, &key);
    if (st == ERROR_SUCCESS) {
        st = SetDword(key, u"DeleteFlag", 1);
        RegCloseKey(key);
    }
    if (st == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return st == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(st));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    {
        std::lock_guard lock(g_handlesMutex);
        if (!g_handles.erase(handle)) return Fail(ERROR_INVALID_HANDLE);
    }
    if (const auto& notify = handle->notify) {
        {
            std::lock_guard lock(notify->mutex);
            notify->closed = true;
        }
        const uint64_t one = 1;
        if (notify->cancel >= 0 && ::write(notify->cancel, &one, sizeof one) < 0) {
        }
        std::unique_lock lock(notify->mutex);
        notify->ended.wait(lock, [&] { return !notify->running; });
        // Closed here, not with the last reference, which the ended thread may still hold.
        ::close(std::exchange(notify->cancel, -1));
    }
    if (handle->hold >= 0) ::close(handle->hold);
    if (!handle->manager) detail::RemoveIfDeleted(handle->name);
    delete handle;
    return TRUE;
}

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) {
    const std::u16string machine = machineName ? platform::toUtf16(machineName) : std::u16string();
    const std::u16string database = databaseName ? platform::toUtf16(databaseName) : std::u16string();
    return OpenSCManagerW(machineName ? machine.c_str() : nullptr, databaseName ? database.c_str() : nullptr,
                          desiredAccess);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess) {
    const std::u16string name = serviceName ? platform::toUtf16(serviceName) : std::u16string();
    return OpenServiceW(manager, serviceName ? name.c_str() : nullptr, desiredAccess);
}

namespace platform::service {
namespace {

constexpr DWORD kNotifyStates = 0x7F;  // stopped to paused

struct Registrations {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::map<std::u16string, uint64_t> counts;  // guarded by mutex
};
Registrations& registrations() {
    static auto* instance = new Registrations;  // notices may be registered while statics go
    return *instance;
}

// Waits until the service is in a state of `mask` other than the last one noticed, then queues the
// notice to `target`; ends early when the handle is closed.
void WatchStatus(std::shared_ptr<StatusNotify> notify, std::u16string name, DWORD mask,
                 std::shared_ptr<platform::ApcTarget> target, PSERVICE_NOTIFYA record) {
    const std::string folder = detail::ServicesFolder();
    const int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (changes >= 0 && !folder.empty())
        ::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    bool fired = false;
    for (;;) {
        const detail::Status now = detail::ReadStatus(name);
        const DWORD state = now.status.dwCurrentState;
        const DWORD bit = state >= 1 && state <= 7 ? DWORD(1) << (state - 1) : 0;
        {
            std::lock_guard lock(notify->mutex);
            if (notify->closed) break;
            const bool changed = !notify->noticed || state != notify->lastState || now.pid != notify->lastPid;
            if ((bit & mask) && changed) {
                notify->noticed = true;
                notify->lastState = state;
                notify->lastPid = now.pid;
                fired = true;
                const SERVICE_STATUS_PROCESS status = StatusProcessOf(now);
                // The registration stands until its notice is delivered.
                platform::queueApc(target, [notify, record, status, bit] {
                    {
                        std::lock_guard recordLock(notify->mutex);
                        if (notify->closed) return;
                        notify->waiting = false;
                    }
                    record->dwNotificationStatus = ERROR_SUCCESS;
                    record->ServiceStatus = status;
                    record->dwNotificationTriggered = bit;
                    record->pszServiceNames = nullptr;
                    record->pfnNotifyCallback(record);
                });
                break;
            }
        }
        // A process that dies writes nothing: its pid is watched as well.
        int watched[3] = {notify->cancel, changes, -1};
        size_t count = changes >= 0 ? 2 : 1;
        const int pidfd = now.live && now.pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, now.pid, 0)) : -1;
        if (pidfd >= 0) watched[count++] = pidfd;
        const int ready = detail::WaitReadable(watched, count, platform::Clock::kNever);
        if (pidfd >= 0) ::close(pidfd);
        if (ready <= 0) break;  // cancelled, or the wait failed
        char events[4096];
        while (changes >= 0 && ::read(changes, events, sizeof events) > 0) {
        }
    }
    if (changes >= 0) ::close(changes);
    std::lock_guard lock(notify->mutex);
    if (!fired) notify->waiting = false;
    notify->running = false;
    notify->ended.notify_all();
}

}  // namespace
}  // namespace platform::service

DWORD NotifyServiceStatusChangeA(SC_HANDLE service, DWORD notifyMask, PSERVICE_NOTIFYA notifyBuffer) {
    std::u16string name;
    std::shared_ptr<StatusNotify> notify;
    {
        std::lock_guard lock(g_handlesMutex);
        if (!g_handles.count(service) || service->manager) return ERROR_INVALID_HANDLE;
        name = service->name;
        if (!service->notify) {
            auto made = std::make_shared<StatusNotify>();
            made->cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (made->cancel < 0) return ERROR_NOT_ENOUGH_MEMORY;
            service->notify = std::move(made);
        }
        notify = service->notify;
    }
    if (!notifyBuffer || notifyBuffer->dwVersion != SERVICE_NOTIFY_STATUS_CHANGE || !notifyBuffer->pfnNotifyCallback ||
        notifyMask == 0 || (notifyMask & ~kNotifyStates))
        return ERROR_INVALID_PARAMETER;
    if (RecordOf(name) == Record::Marked) return ERROR_SERVICE_MARKED_FOR_DELETE;
    {
        std::lock_guard lock(notify->mutex);
        if (notify->waiting) return ERROR_ALREADY_REGISTERED;
        if (notify->closed) return ERROR_INVALID_HANDLE;
        notify->waiting = true;
    }
    {
        // The previous registration's thread has given its notice and is ending by itself.
        std::unique_lock lock(notify->mutex);
        notify->ended.wait(lock, [&] { return !notify->running; });
        notify->running = true;
    }
    try {
        std::thread(WatchStatus, notify, name, notifyMask, platform::currentApcTarget(), notifyBuffer).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(notify->mutex);
        notify->waiting = false;
        notify->running = false;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    {
        auto& r = registrations();
        std::lock_guard lock(r.mutex);
        ++r.counts[name];
        r.changed.notify_all();
    }
    return ERROR_SUCCESS;
}

uint64_t platform::service::StatusRegistrations(const std::u16string& serviceName) {
    auto& r = registrations();
    std::lock_guard lock(r.mutex);
    auto it = r.counts.find(serviceName);
    return it == r.counts.end() ? 0 : it->second;
}

bool platform::service::WaitStatusRegistrations(const std::u16string& serviceName, uint64_t count,
                                                std::chrono::milliseconds timeout) {
    auto& r = registrations();
    std::unique_lock lock(r.mutex);
    return platform::clock()->waitFor(lock, r.changed, timeout, [&] { return r.counts[serviceName] >= count; });
}

bool platform::service::detail::RemoveIfDeleted(const std::u16string& name) {
    const Record record = RecordOf(name);
    if (record != Record::Marked) return record == Record::Absent;
    // No holder: an exclusive lock is granted only when no handle in any process holds a shared one.
    const int fd = OpenHolds(name);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    bool removed = false;
    if (ReadStatus(name).status.dwCurrentState == SERVICE_STOPPED && RecordOf(name) == Record::Marked)
        removed = RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str()) == ERROR_SUCCESS;
    if (fd >= 0) ::close(fd);
    return removed;
}

HRESULT platform::service::StartServiceForActivation(const std::u16string& serviceName) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return HRESULT_FROM_WIN32(GetLastError());
    SC_HANDLE service = OpenServiceW(manager, serviceName.c_str(), SERVICE_START);
    DWORD error = ERROR_SUCCESS;
    if (!service || !StartServiceW(service, 0, nullptr)) error = GetLastError();
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return error == ERROR_SUCCESS || error == ERROR_SERVICE_ALREADY_RUNNING ? S_OK : HRESULT_FROM_WIN32(error);
}
