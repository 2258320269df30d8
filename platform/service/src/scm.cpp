// The service database: records in the registry stand-in, starting a service's program, its status
// and the stop control.

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/service_sim.h"
#include "platform/strings.h"

extern char** environ;

struct SC_HANDLE__ {
    bool manager = false;
    std::u16string name;  // of a service handle
};

namespace platform::service {

namespace {

constexpr char16_t kServicesKey[] = u"SYSTEM\\CurrentControlSet\\Services";
constexpr auto kStartWait = std::chrono::seconds(30);

std::mutex g_handlesMutex;
std::set<SC_HANDLE> g_handles;  // GUARDED_BY(g_handlesMutex)

SC_HANDLE NewHandle(bool manager, std::u16string name) {
    auto* handle = new SC_HANDLE__{manager, std::move(name)};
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

std::u16string KeyOf(const std::u16string& name) { return std::u16string(kServicesKey) + u"\\" + name; }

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
bool Spawn(const std::string& program, std::vector<std::string> arguments, const std::string& name, int* ended) {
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
    char** argv = argvList.data();
    int report[2] = {-1, -1};
    int go[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
        for (int fd : {report[0], report[1], go[0], go[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        // Only async-signal-safe calls from here to the exec.
        ::close(report[0]);
        ::close(go[1]);
        const pid_t server = ::fork();
        if (server == 0) {
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::close_range(3, ~0u, 0);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        // The pid is read, and a handle taken on it, before this process ends and the server is
        // reparented, so it cannot have been reused.
        ssize_t written = ::write(report[1], &server, sizeof server);
        (void)written;
        char byte = 0;
        ssize_t got = ::read(go[0], &byte, 1);
        (void)got;
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    if (middle < 0) {
        ::close(report[0]);
        ::close(go[1]);
        return false;
    }
    pid_t server = -1;
    ssize_t n;
    do {
        n = ::read(report[0], &server, sizeof server);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof server) && server > 0)
        *ended = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
    const char byte = 1;
    ssize_t written = ::write(go[1], &byte, 1);
    (void)written;
    ::close(go[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof server) && server > 0;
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
    return NewHandle(false, name);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD) {
    if (!IsManager(manager)) return nullptr;
    std::u16string name;
    if (!detail::CheckName(serviceName, &name)) return nullptr;
    HKEY key = nullptr;
    const LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str(), 0, KEY_READ, &key);
    if (st != ERROR_SUCCESS) {
        SetLastError(st == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(st));
        return nullptr;
    }
    RegCloseKey(key);
    return NewHandle(false, name);
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*) {
    std::u16string name;
    if (!ServiceOf(service, &name)) return FALSE;
    const std::string folder = detail::ServicesFolder();
    if (folder.empty()) return Fail(ERROR_ACCESS_DENIED);
    if (detail::ReadStatus(name).live) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    std::u16string image;
    std::vector<std::string> arguments;
    if (!ReadImagePath(name, &image, &arguments)) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::string program = platform::toUtf8(image);
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        return Fail(ERROR_PATH_NOT_FOUND);
    const int changes = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (changes < 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    ::inotify_add_watch(changes, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    int ended = -1;
    if (!Spawn(program, std::move(arguments), platform::toUtf8(name), &ended)) {
        ::close(changes);
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    // Returns once the program's dispatcher connected, as the platform's call does.
    const platform::Clock::TimePoint deadline = platform::clock()->deadlineAfter(kStartWait);
    BOOL connected = FALSE;
    for (;;) {
        if (detail::ReadStatus(name).live) {
            connected = TRUE;
            break;
        }
        const int fds[2] = {changes, ended};
        const int ready = detail::WaitReadable(fds, ended >= 0 ? 2 : 1, deadline);
        if (ready != 0) {
            connected = detail::ReadStatus(name).live ? TRUE : FALSE;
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

BOOL DeleteService(SC_HANDLE service) {
    std::u16string name;
    if (!ServiceOf(service, &name)) return FALSE;
    const LSTATUS st = RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyOf(name).c_str());
    if (st == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return st == ERROR_SUCCESS ? TRUE : Fail(static_cast<DWORD>(st));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    {
        std::lock_guard lock(g_handlesMutex);
        if (!g_handles.erase(handle)) return Fail(ERROR_INVALID_HANDLE);
    }
    delete handle;
    return TRUE;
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
