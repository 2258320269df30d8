/*
 * Gives a test its own temporary folder, points the process environment at it, and runs the
 * service and its control tool as child processes that inherit those variables. The constructor
 * must therefore succeed before the service is installed or started, and ok() tells whether it
 * did. The environment belongs to the whole process, so two sandboxes alive at once would
 * overwrite each other's paths. The destructor ends the service before it takes the variables and
 * the folder away.
 */
#include "hxtest/ServiceSandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "hxtest/DetachedLogs.h"
#include "platform/service.h"
#include "platform/service_sim.h"
#include "platform/shm.h"

namespace fs = std::filesystem;

namespace hxtest {

namespace {

const char* const kServiceName = "TavrixKIVM710";

// The service's state, and its process while that process lives (0 when none does).
SERVICE_STATUS_PROCESS QueryService() {
    // Stays all zero on every failure path, so callers read process id 0 as nothing to wait for.
    SERVICE_STATUS_PROCESS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return status;
    if (SC_HANDLE service = OpenServiceW(manager, u"TavrixKIVM710", SERVICE_QUERY_STATUS)) {
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                  &needed))
            status = {};
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return status;
}

bool WaitReadable(int fd) {
    pollfd polled{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&polled, 1, 30000)) < 0 && errno == EINTR) {
    }
    // A timeout (0) and a poll error (-1) both count as not readable.
    return ready == 1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, std::string* output) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program; the copy dup2 puts on
    // descriptor 1 does not inherit the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The pipe is drained before waitpid: a child that filled it would block on writing and never
    // exit.
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buffer, size_t(n));
    ::close(out[0]);
    if (output) *output = text;
    if (child < 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, while a program that could not be executed gives 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

pid_t ServicePid() {
    const std::string record = ReadFile(platform::service::ServiceStatusPath(u"TavrixKIVM710"));
    const size_t at = record.find("pid=");
    // For "pid=412" the number starts four characters after the match, and atoi stops at the first
    // non-digit.
    return at == std::string::npos ? 0 : std::atoi(record.c_str() + at + 4);
}

bool WaitGone(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // A process that no longer exists counts as gone; any other failure does not.
    if (fd < 0) return errno == ESRCH;
    const bool gone = WaitReadable(fd);
    ::close(fd);
    return gone;
}

void KillAndWait(pid_t pid) {
    // Opened before the kill, so the wait follows this very process even if its number is reused
    // afterwards.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGKILL);
    if (fd >= 0) {
        WaitReadable(fd);
        ::close(fd);
    }
}

int Sc(const std::string& verb, std::string* output) {
    return RunProgram({HX_SC, verb, kServiceName}, output);
}

ServiceSandbox::ServiceSandbox(const std::string& name, Scope scope) : scope_(scope) {
    const std::string suffix = "XXXXXX";
    // "hx-XXXXXX" has 9 characters, so the comparison starts at index 3.
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        std::string folder = (fs::temp_directory_path() / name).string();
        // mkdtemp writes the unique name into the string itself. On failure dir_ stays empty,
        // which makes the destructor do nothing.
        if (!::mkdtemp(folder.data())) return;
        dir_ = folder;
    } else {
        dir_ = fs::temp_directory_path() / name;
        std::error_code error;
        fs::remove_all(dir_, error);
        // create_directories returns false for a folder that already exists, so leftovers that
        // could not be removed also end here.
        if (!fs::create_directories(dir_, error)) return;
    }
    ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    if (scope_ != Scope::Runtime) ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
    if (scope_ == Scope::Service) {
        std::error_code error;
        fs::create_directories(dir_ / "run", error);
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) return;
        if (!(std::ofstream(dir_ / "cameras") << "camera serial=1000001\n")) return;
        ::setenv("HX_EVENTLOG_FILE", (dir_ / "events").c_str(), 1);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
    }
    ok_ = true;
}

ServiceSandbox::~ServiceSandbox() {
    if (dir_.empty()) return;
    // The folder's list of sections goes with it: the sections of processes a test killed are
    // removed first, as a service start would remove them. A service that has said it stopped may
    // still be ending, and one a failed test left running would outlive its folder: neither would
    // count as dead, so the first is waited for and the second ended.
    const SERVICE_STATUS_PROCESS service = QueryService();
    if (const pid_t pid = static_cast<pid_t>(service.dwProcessId); pid > 0) {
        if (service.dwCurrentState == SERVICE_STOPPED)
            WaitGone(pid);
        else
            KillAndWait(pid);
    }
    // Needs the runtime folder and its variable still in place, hence before the unsetting and
    // removal below.
    platform::CleanStaleSections();
    hxtest::ShowSanitizerReports(dir_ / "run");
    ::unsetenv("HX_RUNTIME_DIR");
    if (scope_ != Scope::Runtime) ::unsetenv("HX_REGISTRY_PATH");
    if (scope_ == Scope::Service)
        for (const char* name : {"HX_EVENTLOG_FILE", "HX_SIMCAM_CONFIG"}) ::unsetenv(name);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
}

int ServiceSandbox::Install() { return RunProgram({HX_SERVICE_PROGRAM, "-Service"}); }

}  // namespace hxtest
