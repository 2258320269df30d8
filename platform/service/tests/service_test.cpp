// The service-control stand-in: the service database, a service program started, controlled and
// stopped through it (stop control, signals, the control socket), the dispatcher's refusal from a
// console, and device notifications from a provider, in process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/service_sim.h"
#include "platform/strings.h"
#include "platform/synch.h"
#include "trust_cases.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::service;

// Upper bound for WaitServiceState and for the timed condition waits below. A condition wait
// returns as soon as its predicate holds, so a long limit costs time only when a test is failing.
constexpr auto kWait = std::chrono::seconds(30);
// The tool tests spell this name again as the narrow literal "HxTestService", in their arguments
// and in the expected messages, so a change here has to be made there too.
const std::u16string kName = u"HxTestService";

// A file that can't be opened yields an empty string, not an error. Controls() and ServicePid()
// rely on that: before the service has written anything they report no lines and pid 0.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives each test a scratch directory and points the registry, the runtime directory and the
// service's log at it through environment variables, which processes started from here inherit.
// The pid in the directory name keeps test programs running side by side apart. A test usually
// puts the handle from Install() into service_, and TearDown stops and closes whatever is left
// there.
class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("platform_service_test_" + std::to_string(::getpid()));
        // Tests run in one process share the same directory name, so anything an earlier one left
        // behind has to go before this one starts from an empty registry and log.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        // The replace option sets the mode to exactly 0700, whatever the umask gave the new
        // directory.
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("HX_TEST_SERVICE_LOG", (dir_ / "controls").c_str(), 1);
        ::unsetenv("HX_TEST_SERVICE_HOLD");
        ::unsetenv("HX_TEST_SERVICE_LINGER");
        // Opened after the variables are set, so nothing done through this handle can have picked
        // up the paths of an earlier test.
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    void TearDown() override {
        ::unsetenv("HX_TEST_SERVICE_LINGER");
        // A test that failed before it released a lingering or holding service: let that process end.
        for (const char* fifo : {"linger", "hold"}) {
            // Without O_NONBLOCK this open would hang on a FIFO that has no reader. With it, a
            // FIFO nobody reads fails with ENXIO and a missing one with ENOENT, and both are
            // skipped.
            const int fd = ::open((dir_ / fifo).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                // One byte is enough to wake a blocked reader, and the close that follows gives it
                // end of file.
                ssize_t written = ::write(fd, "x", 1);
                (void)written;
                ::close(fd);
            }
        }
        // Null when the test has closed the handle itself. The stop comes before the directory is
        // removed, because a live service still keeps its log, socket and record in there.
        if (service_) {
            SERVICE_STATUS status{};
            // The wait is made only when the stop was accepted. A service that is already stopped
            // refuses the control, and teardown goes straight on.
            if (ControlService(service_, SERVICE_CONTROL_STOP, &status)) WaitServiceState(kName, SERVICE_STOPPED, kWait);
            CloseServiceHandle(service_);
        }
        CloseServiceHandle(manager_);
        ::unsetenv("HX_TEST_SERVICE_HOLD");
        // With an error_code, a failed removal is reported in the variable and does not throw out
        // of teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Creates the record for kName without starting anything. On failure it returns null and the
    // tests read the reason from GetLastError(). The default program is the test service; other
    // callers pass a path that is missing or one built for a trust case.
    SC_HANDLE Install(const std::u16string& program = platform::toUtf16(HX_TEST_SERVICE)) {
        const std::u16string command = u"\"" + program + u"\"";
        // The command is quoted so that a path with spaces stays one program name. The dependency
        // list is a multi-string: the explicit \0 plus the literal's own terminator form the
        // double null that ends it.
        return CreateServiceW(manager_, kName.c_str(), kName.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                              u"RPCSS\0", nullptr, nullptr);
    }
    // The control log, one entry per line, read afresh at each call so that counts taken before
    // and after a control can be compared. The entries the tests look for are "<control> <event
    // type> <data or ->", plus the word "holding".
    std::vector<std::string> Controls() {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(dir_ / "controls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Takes the digits after the first "pid=" in the status record: "pid=812" gives 812, since the
    // 4 skips the key and atoi stops at the first non-digit. Without a record or without that key
    // the result is 0.
    pid_t ServicePid() {
        const std::string record = ReadFile(ServiceStatusPath(kName));
        const size_t at = record.find("pid=");
        return at == std::string::npos ? 0 : std::atoi(record.c_str() + at + 4);
    }

    fs::path dir_;
    // Owned by the fixture: opened in SetUp and closed in TearDown.
    SC_HANDLE manager_ = nullptr;
    // Closed in TearDown if not null. A test that closes it early has to set it to nullptr, or the
    // handle would be closed twice.
    SC_HANDLE service_ = nullptr;
};

// Follows one record from creation through deletion without a process ever running: stored values,
// refused controls, the marked state, and removal at the last close.
TEST_F(ServiceControl, TheDatabaseKeepsOneRecordPerNameWithTheInstallParameters) {
    // Nothing is expected at this path. Creating the service succeeds all the same, and the
    // missing program shows only at the start further down.
    service_ = Install(u"/opt/hx/bin/TavrixKIVM710");
    ASSERT_NE(service_, nullptr);
    // The name alone decides: the program differs from the first install, yet the second is
    // refused and the first record stays.
    EXPECT_EQ(Install(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + kName;
    DWORD value = 0, size = sizeof value;
    // The expected numbers are the constants Install() passes: own process is 0x10, demand start
    // is 3, normal error control is 1.
    for (auto [name, expected] : {std::pair{u"Type", 0x10u}, {u"Start", 3u}, {u"ErrorControl", 1u}}) {
        // The size goes in as the buffer's capacity and comes out as the length of the data, so it
        // is set again before each read.
        size = sizeof value;
        ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(value, expected);
    }
    char16_t text[256] = {};
    size = sizeof text;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"ObjectName", RRF_RT_REG_SZ, nullptr, text, &size),
              ERROR_SUCCESS);
    // Install() passes a null account, and the record names the default one.
    EXPECT_EQ(std::u16string(text), u"LocalSystem");
    size = sizeof text;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, text,
                           &size),
              ERROR_SUCCESS);
    // Building the string from the buffer stops at the first null, so this compares the first
    // entry of the list.
    EXPECT_EQ(std::u16string(text), u"RPCSS");
    // Not running: nothing to stop, nothing listens.
    SERVICE_STATUS status{};
    // The call fails but still fills in the status, which is why the state can be checked after
    // the error.
    EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The control socket's route gives the same error as the handle's, and the reply pointer may
    // be null.
    EXPECT_EQ(SendServiceControl(kName, "suspend", nullptr), ERROR_SERVICE_NOT_ACTIVE);
    // The program does not exist.
    EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // Succeeds as a mark, not a removal, because service_ itself still holds the record.
    EXPECT_TRUE(DeleteService(service_));
    // Marked while a handle holds it: it can be opened, not deleted, started or created again.
    SC_HANDLE again = OpenServiceW(manager_, kName.c_str(), SERVICE_ALL_ACCESS);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(DeleteService(again));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_FALSE(StartServiceW(again, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // The error is now "marked for delete" where the same call before the deletion gave "exists",
    // so a caller can tell a name that is about to become free.
    EXPECT_EQ(Install(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // Closing this one leaves service_ as the last handle; the record goes when that is closed
    // too.
    EXPECT_TRUE(CloseServiceHandle(again));
    EXPECT_TRUE(CloseServiceHandle(service_));
    service_ = nullptr;
    // The last handle closed on a stopped service: the record is gone.
    EXPECT_EQ(OpenServiceW(manager_, kName.c_str(), SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // Looks at the registry directly, to show the key itself was removed and is not just hidden
    // from OpenServiceW.
    HKEY record = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &record), ERROR_FILE_NOT_FOUND);
}

// The child opens the service and keeps it open while the parent deletes it and closes its own
// handle. Two pipes set the order: over `ready` the child says whether its open worked, and
// closing `release` lets it end.
TEST_F(ServiceControl, AHandleInAnotherProcessKeepsADeletedServiceUntilThatProcessEnds) {
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The child opens a manager of its own, so the hold on the service belongs wholly to this
        // process.
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // A failed gtest assertion in the child would not reach the parent's results, so the
        // outcome travels as a byte.
        const char opened = OpenServiceW(manager, kName.c_str(), SERVICE_QUERY_STATUS) ? 1 : 0;
        ssize_t n = ::write(ready[1], &opened, 1);
        char byte;
        // No byte is ever sent. The read returns 0 when the parent closes its write end, which
        // also happens if the parent dies, so the child can't be left behind.
        n = ::read(release[0], &byte, 1);
        (void)n;
        ::_exit(0);  // ends without closing its handle
    }
    ::close(ready[1]);
    ::close(release[0]);
    char opened = 0;
    // The parent has closed its copy of the write end, so a child that dies early makes this read
    // return 0 and fail the test where it would otherwise hang.
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ASSERT_EQ(opened, 1);
    EXPECT_TRUE(DeleteService(service_));
    EXPECT_TRUE(CloseServiceHandle(service_));
    service_ = nullptr;
    SC_HANDLE still = OpenServiceW(manager_, kName.c_str(), SERVICE_QUERY_STATUS);
    ASSERT_NE(still, nullptr);  // the holder keeps it
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The structure is nine DWORDs, 9 x 4 = 36 bytes. One byte less is refused, and the size
    // needed is still reported.
    EXPECT_FALSE(QueryServiceStatusEx(still, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), 35, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 36u);
    ASSERT_TRUE(QueryServiceStatusEx(still, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), 36, &needed));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwProcessId, 0u);
    // This handle must go before the child is released, or this process would keep the service
    // alive by itself.
    EXPECT_TRUE(CloseServiceHandle(still));
    ::close(release[1]);
    int exitStatus = 0;
    // Waiting for the child first makes sure its process is really gone before the service is
    // looked up again.
    ASSERT_EQ(::waitpid(holder, &exitStatus, 0), holder);
    ::close(ready[0]);
    // Its process ended, so its lock went with it.
    EXPECT_EQ(OpenServiceW(manager_, kName.c_str(), SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Empty names, the two directory entries, both kinds of separator and an overlong name are refused
// as invalid, not reported as a service that doesn't exist.
TEST_F(ServiceControl, NamesThatCannotBeFileNamesAreRefused) {
    for (const char16_t* name : {u"", u".", u"..", u"a/b", u"a\\b"}) {
        EXPECT_EQ(OpenServiceW(manager_, name, SERVICE_ALL_ACCESS), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // One character more than the 256 that Windows allows in a service name.
    EXPECT_EQ(OpenServiceW(manager_, std::u16string(257, u'x').c_str(), SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // Naming another machine gives no handle.
    EXPECT_EQ(OpenSCManagerW(u"\\\\elsewhere", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
}

TEST_F(ServiceControl, StartedFromAConsoleTheDispatcherCannotConnect) {
    // First with no service name in the environment, then with a name this program does not serve.
    // The cast gives both elements of the list the same type, which the range loop needs to deduce
    // it.
    for (const char* name : {static_cast<const char*>(nullptr), "AnotherService"}) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Changed after the fork, so the test process keeps its own environment.
            if (name)
                ::setenv("HX_SERVICE_NAME", name, 1);
            else
                ::unsetenv("HX_SERVICE_NAME");
            ::execl(HX_TEST_SERVICE, HX_TEST_SERVICE, nullptr);
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // An exit status has eight bits: error 1063 is 0x427, and its low byte 0x27 arrives as 39.
        // That also differs from the 127 the child returns when the program can't be executed.
        EXPECT_EQ(WEXITSTATUS(status), int(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
    }
}

// One run from start to stop: each line sent over the control socket is checked by its result and
// by what the handler logged, and the stop must leave exit code 0 and no socket.
TEST_F(ServiceControl, AStartedServiceTakesItsControlsAndStops) {
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    EXPECT_FALSE(StartServiceW(service_, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    struct stat st {};
    ASSERT_EQ(::stat(ServiceControlPath(kName).c_str(), &st), 0);
    // The mask drops the file type bits. What remains has to be read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Line, the tool's result, and what the handler saw (empty: nothing).
    const struct {
        std::string line;
        DWORD result;
        std::string seen;
    } cases[] = {
        {"suspend", ERROR_SUCCESS, "13 4 -"},
        {"resume", ERROR_SUCCESS, "13 18 -"},
        {"display off", ERROR_SUCCESS, "13 32787 0"},
        {"display on", ERROR_SUCCESS, "13 32787 1"},
        {"display dimmed", ERROR_SUCCESS, "13 32787 2"},
        {"display bright", ERROR_INVALID_PARAMETER, ""},
        {"reboot", ERROR_INVALID_FUNCTION, ""},
        {std::string(300, 'x'), ERROR_INVALID_PARAMETER, ""},
    };
    // The refusals differ: an unknown word is an invalid function, while a known word with a bad
    // argument, or a line of 300 characters, is an invalid parameter. In these cases the log must
    // not grow.
    for (const auto& c : cases) {
        const size_t before = Controls().size();
        std::string reply;
        // The log is read right after this returns, with no wait, so the reply may come only once
        // the handler has written its line. The cut to 20 characters keeps the long case from
        // flooding the message.
        EXPECT_EQ(SendServiceControl(kName, c.line, &reply), c.result) << c.line.substr(0, 20) << ": " << reply;
        const std::vector<std::string> after = Controls();
        if (c.seen.empty()) {
            EXPECT_EQ(after.size(), before) << c.line.substr(0, 20);
        } else {
            // Has to be fatal, because back() on an empty list is undefined.
            ASSERT_EQ(after.size(), before + 1) << c.line;
            EXPECT_EQ(after.back(), c.seen);
        }
    }
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_STOPPED, kWait));
    ASSERT_TRUE(QueryServiceStatus(service_, &status));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    // Control 1 is the stop, with event type 0 and no data, and it must be the last thing the
    // handler saw.
    EXPECT_EQ(Controls().back(), "1 0 -");
    // Checked without a further wait, so the socket has to be gone by the time the service is seen
    // as stopped.
    EXPECT_FALSE(fs::exists(ServiceControlPath(kName)));
}

// Covers the gap between a service reporting stopped and its process ending. The FIFO keeps the
// first process in that gap, and the second start has to get through once it is released.
TEST_F(ServiceControl, AStartRightAfterAStopWaitsForTheStoppedProcessToEnd) {
    const fs::path linger = dir_ / "linger";
    // Must exist before the start, since the service process gets only its path through the
    // environment.
    ASSERT_EQ(::mkfifo(linger.c_str(), 0600), 0);
    ::setenv("HX_TEST_SERVICE_LINGER", linger.c_str(), 1);
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    const pid_t first = ServicePid();
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status));
    // Stopped as reported, while the process still holds its record.
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_STOPPED, kWait));
    ::unsetenv("HX_TEST_SERVICE_LINGER");
    // Opening a FIFO for writing blocks until there is a reader, and the start below waits for the
    // old process. Doing one after the other in a single thread could wait forever, so the release
    // gets its own thread.
    std::thread release([&] { std::ofstream(linger) << "go\n"; });
    const bool started = StartServiceW(service_, 0, nullptr);
    // Saved at once, before the join or a later call can replace it.
    const DWORD error = GetLastError();
    release.join();
    // Asserted only after the join: a fatal failure returns from the test, and destroying a thread
    // that is still joinable ends the program.
    ASSERT_TRUE(started) << error;
    EXPECT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    // A different pid shows that a new process was started and the old one was not taken up again.
    EXPECT_NE(ServicePid(), first);
}

// A killed run leaves "running" in its record. The next run takes the record's life with its own
// first words, so a reader watching the start never sees the dead run's "running" as the new one's.
TEST_F(ServiceControl, AStartAfterAKillNeverShowsTheDeadRunsRunning) {
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    const pid_t killed = ServicePid();
    // Checked before the kill, because kill() with pid 0 signals the sender's whole process group.
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // SIGKILL leaves the service no chance to report anything, so "stopped" here has to be
    // concluded from the process being gone.
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_STOPPED, kWait));
    // The new run holds before it reports running: whatever "running" is read now is the dead run's.
    const fs::path hold = dir_ / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    ::setenv("HX_TEST_SERVICE_HOLD", hold.c_str(), 1);
    std::atomic<bool> watching{true};
    std::atomic<int> runningSeen{0};
    // Polls without a pause for the whole length of the start, to make even a short glimpse of the
    // old state likely to be counted.
    std::thread reader([&] {
        while (watching.load()) {
            SERVICE_STATUS status{};
            if (QueryServiceStatus(service_, &status) && status.dwCurrentState == SERVICE_RUNNING) ++runningSeen;
        }
    });
    // Returns although the new run is still held, so a start does not wait for the service to
    // report running.
    const bool started = StartServiceW(service_, 0, nullptr);
    const DWORD error = GetLastError();
    watching.store(false);
    // Joined before the assertions, which may leave the test, and before the counter is read.
    reader.join();
    ::unsetenv("HX_TEST_SERVICE_HOLD");
    ASSERT_TRUE(started) << error;
    EXPECT_EQ(runningSeen.load(), 0);
    SERVICE_STATUS now{};
    ASSERT_TRUE(QueryServiceStatus(service_, &now));
    // The new run can't get past its hold yet, so start pending is the one state that fits.
    EXPECT_EQ(now.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    // The open waits until the service is reading. The temporary stream flushes and closes at the
    // end of the statement, which lets the service go on.
    std::ofstream(hold) << "go\n";
    EXPECT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    EXPECT_NE(ServicePid(), killed);
}

// A signal that comes between the dispatcher's connection and the handler's registration has to be
// kept and delivered later as a stop control.
TEST_F(ServiceControl, AStopSignalReachesTheHandlerEvenBeforeItIsRegistered) {
    const fs::path hold = dir_ / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    ::setenv("HX_TEST_SERVICE_HOLD", hold.c_str(), 1);
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    const pid_t pid = ServicePid();
    ASSERT_GT(pid, 0);
    // The dispatcher has connected; ServiceMain waits on the FIFO, no handler yet.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // Written only after the signal was sent, so that the handler can't have been registered
    // before it.
    std::ofstream(hold) << "go\n";
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_STOPPED, kWait));
    const std::vector<std::string> lines = Controls();
    ASSERT_FALSE(lines.empty());
    // Shows that the service had reached the hold; without this the test could pass without
    // covering the early signal.
    EXPECT_EQ(lines.front(), "holding");
    // Searched for anywhere in the log, since the order of later entries is not what matters here.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1 0 -"), lines.end());
}

// SIGINT must arrive as the same control 1 as a stop through the service handle.
TEST_F(ServiceControl, SigintStopsARunningService) {
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    ASSERT_EQ(::kill(ServicePid(), SIGINT), 0);
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_STOPPED, kWait));
    EXPECT_EQ(Controls().back(), "1 0 -");
}

// A service runs with the rights of the one who starts it: only a program no other user can change
// is started.
class ServiceProgramRule : public ServiceControl, public ::testing::WithParamInterface<trusttest::Case> {};

// Each case builds a program path in a layout around the test service and says whether it should
// be trusted. Installing succeeds either way, because the rule is applied at the start.
TEST_P(ServiceProgramRule, StartsOnlyWhatNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    // Some cases can't be set up everywhere; a non-empty reason skips them and is shown in the
    // result.
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    trusttest::Layout layout(HX_TEST_SERVICE, true);
    service_ = Install(platform::toUtf16(c.make(layout)));
    ASSERT_NE(service_, nullptr);
    const bool started = StartServiceW(service_, 0, nullptr);
    const DWORD error = GetLastError();
    if (c.trusted) {
        ASSERT_TRUE(started) << error;
        EXPECT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    } else {
        EXPECT_FALSE(started);
        // The path may be refused for its rights or because it can't be resolved, so either error
        // counts as a refusal.
        EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_PATH_NOT_FOUND) << error;
        // No pid in the record and an empty log show that the program did not run, not just that
        // the call reported failure.
        EXPECT_EQ(ServicePid(), 0);
        EXPECT_TRUE(Controls().empty());
    }
}

// One test per path case, named by CaseName so that a failure tells which path it was.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceProgramRule, ::testing::ValuesIn(trusttest::PathCases()),
                         trusttest::CaseName());

// ---- Device notifications in this process ---------------------------------------------------------------

class FakeProvider final : public DeviceEventProvider {
public:
    // Tokens count up from 1 and are not reused: the first call stores under 1, returns 1 and
    // leaves 2 for the next. So 0 is not handed out as a token.
    uint64_t subscribe(DeviceChangeCallback callback) override {
        std::lock_guard lock(mutex);
        callbacks[next] = std::move(callback);
        return next++;
    }
    // Erasing a token that is not there does nothing.
    void unsubscribe(uint64_t token) override {
        std::lock_guard lock(mutex);
        callbacks.erase(token);
    }
    // Calls each subscriber in the calling thread, in the order of the tokens. The callbacks are
    // copied under the lock and run after it is released, because one that subscribed or
    // unsubscribed from inside would otherwise deadlock on the mutex. A callback removed after the
    // copy can still get this one event.
    void Raise(DeviceChange change, const std::u16string& name) {
        std::vector<DeviceChangeCallback> copy;
        {
            std::lock_guard lock(mutex);
            for (auto& [t, c] : callbacks) copy.push_back(c);
        }
        for (auto& c : copy) c(change, name);
    }
    std::mutex mutex;
    // Public so that a test can check that nothing is left subscribed.
    std::map<uint64_t, DeviceChangeCallback> callbacks;
    uint64_t next = 1;
};

// With no device-event provider the host has no devices: a registration stands, nothing reaches
// it, and it is undone once.
TEST(DeviceCallbacks, WithoutAProviderARegistrationStandsAndIsUndoneOnce) {
    // The provider is shared by the whole process, so the earlier one is kept and put back at the
    // end.
    auto previous = setDeviceEventProvider(nullptr);
    // Static, so the lambda below needs no capture and can convert to the plain function pointer
    // the parameters take.
    static std::atomic<int> calls{0};
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS parameters{[](PVOID, ULONG, PVOID) -> ULONG { return ++calls, 0; }, nullptr};
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // With the callback flag the first argument is read as subscribe parameters, not as a service
    // or window handle.
    const HDEVNOTIFY handle = RegisterDeviceNotificationW(&parameters, &filter, DEVICE_NOTIFY_CALLBACK);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(UnregisterDeviceNotification(handle));
    EXPECT_FALSE(UnregisterDeviceNotification(handle));
    EXPECT_EQ(calls.load(), 0);
    setDeviceEventProvider(previous);
}

// State shared by the test, the service body and its handler while the service runs on threads of
// this process. The mutex guards it, and `changed` is signalled when something is added or a flag
// is set.
struct InProcess {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;  // "<event type> <name>"
    SERVICE_STATUS_HANDLE status = nullptr;
    HDEVNOTIFY cameras = nullptr, everything = nullptr;
    // `ready` tells the test that the handles above are filled in; `stop` tells the service body
    // to finish.
    bool ready = false, stop = false;
};
// The service body has a fixed signature with no context argument, so the state is reached through
// this. It must be set before the dispatcher starts and stay valid until it has been joined.
InProcess* g_in = nullptr;

// Turns a stop into a flag and a device event into a line of `seen`. The data pointer is read as a
// device interface only for device events. Other controls are accepted and change nothing.
DWORD InProcessHandler(DWORD control, DWORD type, LPVOID data, LPVOID) {
    std::lock_guard lock(g_in->mutex);
    if (control == SERVICE_CONTROL_STOP) {
        g_in->stop = true;
    } else if (control == SERVICE_CONTROL_DEVICEEVENT) {
        const auto* device = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
        g_in->seen.push_back(std::to_string(type) + " " + platform::toUtf8(device->dbcc_name));
    }
    g_in->changed.notify_all();
    return NO_ERROR;
}

// The service body: it registers the handler, makes two device registrations, reports running,
// hands its handles to the test, and sleeps until the handler has seen a stop.
void InProcessMain(DWORD, LPWSTR*) {
    const SERVICE_STATUS_HANDLE status = RegisterServiceCtrlHandlerExW(u"HxInProcess", InProcessHandler, nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // The same class as the one ending the `usb` name in the test, so the registration kept in
    // `cameras` gets that device's events and not those of `camera`.
    filter.dbcc_classguid = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
    const HDEVNOTIFY cameras = RegisterDeviceNotificationW(status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    // Same filter, but the added flag makes the registration ignore the class and take every
    // interface.
    const HDEVNOTIFY everything =
        RegisterDeviceNotificationW(status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
    SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(status, &running);
    std::unique_lock lock(g_in->mutex);
    g_in->status = status;
    g_in->cameras = cameras;
    g_in->everything = everything;
    g_in->ready = true;
    g_in->changed.notify_all();
    // The wait gives up the mutex, which the handler needs to set `stop`. The predicate also
    // covers a stop that came first and wake-ups without cause.
    g_in->changed.wait(lock, [] { return g_in->stop; });
    SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    // After this the dispatcher has no running service left and can return to its thread.
    SetServiceStatus(status, &stopped);
}

// Raises events from a fake provider and follows them through two registrations into the handler,
// dropping the registrations one by one to see the deliveries shrink.
TEST_F(ServiceControl, DeviceEventsReachTheHandlerByClassUntilUnregistered) {
    auto provider = std::make_shared<FakeProvider>();
    // In place before the service starts, since its body registers for notifications straight
    // away.
    setDeviceEventProvider(provider);
    InProcess state;
    g_in = &state;
    ::setenv("HX_SERVICE_NAME", "HxInProcess", 1);
    // An array and not a literal, because the table's name field points to characters that may be
    // written.
    char16_t name[] = u"HxInProcess";
    // The dispatcher blocks until the service has stopped, so it needs a thread of its own. The
    // null entry ends the table.
    std::thread dispatcher([&] {
        const SERVICE_TABLE_ENTRYW table[] = {{name, InProcessMain}, {nullptr, nullptr}};
        EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
    });
    {
        std::unique_lock lock(state.mutex);
        ASSERT_TRUE(state.changed.wait_for(lock, kWait, [&] { return state.ready; }));
        EXPECT_NE(state.cameras, nullptr);
        EXPECT_NE(state.everything, nullptr);
    }
    // Bad registrations.
    DEV_BROADCAST_HDR small{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
    EXPECT_EQ(RegisterDeviceNotificationW(state.status, &small, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(RegisterDeviceNotificationW(nullptr, &small, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const std::u16string usb = u"\\\\?\\USB#VID_2F5E&PID_0A80#1000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::u16string camera = u"\\\\?\\usb#vid_2f5e&pid_0a80&mi_00#7&000f4241&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
    // Returns once at least this many events are in; the exact number is checked at the end.
    const auto waitFor = [&](size_t count) {
        std::unique_lock lock(state.mutex);
        return state.changed.wait_for(lock, kWait, [&] { return state.seen.size() >= count; });
    };
    provider->Raise(DeviceChange::Arrival, usb);     // both registrations
    provider->Raise(DeviceChange::Arrival, camera);  // all classes only
    // The usb arrival counts twice and the camera's once, which makes three.
    ASSERT_TRUE(waitFor(3));
    EXPECT_TRUE(UnregisterDeviceNotification(state.cameras));
    EXPECT_FALSE(UnregisterDeviceNotification(state.cameras));
    // Only the all-classes registration is left, so this adds one event, the fourth.
    provider->Raise(DeviceChange::RemoveComplete, usb);
    ASSERT_TRUE(waitFor(4));
    EXPECT_TRUE(UnregisterDeviceNotification(state.everything));
    // Undoing the registrations must also drop their subscriptions at the provider.
    EXPECT_TRUE(provider->callbacks.empty());
    {
        std::lock_guard lock(state.mutex);
        std::vector<std::string> seen = state.seen;
        std::sort(seen.begin(), seen.begin() + 2);
        // The type comes first, in decimal: an arrival is 32768 (0x8000) and a completed removal
        // 32772 (0x8004).
        EXPECT_EQ(seen[0], "32768 " + platform::toUtf8(usb));
        EXPECT_EQ(seen[1], "32768 " + platform::toUtf8(usb));
        EXPECT_EQ(seen[2], "32768 " + platform::toUtf8(camera));
        EXPECT_EQ(seen[3], "32772 " + platform::toUtf8(usb));
        // A late event to the registration already undone would show up as a fifth entry.
        EXPECT_EQ(seen.size(), 4u);
    }
    EXPECT_EQ(SendServiceControl(u"HxInProcess", "stop", nullptr), ERROR_SUCCESS);
    // The service threads use `state`, which lives on this stack, so they must have ended before
    // the provider and the pointer are reset.
    dispatcher.join();
    ::unsetenv("HX_SERVICE_NAME");
    setDeviceEventProvider(nullptr);
    g_in = nullptr;
}

// ---- Power callbacks of any process --------------------------------------------------------------------

struct PowerHeard {
    std::mutex mutex;
    std::vector<std::string> events;  // "<type> <first data byte or ->"
};

// The context is the PowerHeard given at registration. Suspend and resume come without a setting
// and are noted as "-"; a display change notes the first data byte, so off becomes "32787 0".
ULONG HearPower(PVOID context, ULONG type, PVOID setting) {
    auto* heard = static_cast<PowerHeard*>(context);
    std::lock_guard lock(heard->mutex);
    heard->events.push_back(std::to_string(type) + " " +
                            (setting ? std::to_string(static_cast<POWERBROADCAST_SETTING*>(setting)->Data[0]) : "-"));
    return 0;
}

// The tool's exit status; what it wrote on its standard error into `errors` when given.
int RunTool(const std::vector<std::string>& args, std::string* errors = nullptr) {
    int pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe's own descriptors out of the tool. The copy made on descriptor
    // 2 does not inherit that flag and stays open as its standard error.
    if (errors && ::pipe2(pipe, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (errors) ::dup2(pipe[1], 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The parent's write end has to be closed first, or the read below would never see end of
    // file.
    if (errors) {
        ::close(pipe[1]);
        errors->clear();
        char buffer[512];
        ssize_t n;
        // Goes on after data and after an interrupted read, and ends at end of file or another
        // error. Reading everything before waitpid keeps a tool with much to say from blocking on
        // a full pipe.
        while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) errors->append(buffer, size_t(n));
        ::close(pipe[0]);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A tool ended by a signal gives -1, which no exit status can equal; a tool that could not be
    // executed gives 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compares the tool's whole standard error, newline included, so any additional output fails the
// test as well. The installed service is never started, which is what produces error 1062.
TEST_F(ServiceControl, TheToolSaysWhyBesideTheErrorNumber) {
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    SC_HANDLE missing = OpenServiceW(manager_, u"HxMissingProgram", SERVICE_ALL_ACCESS);
    EXPECT_EQ(missing, nullptr);
    // The service is created although its program does not exist; only the start reports it.
    missing = CreateServiceW(manager_, u"HxMissingProgram", u"HxMissingProgram", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             u"/nonexistent/hx-program", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(missing, nullptr);
    struct Row {
        std::vector<std::string> args;
        const char* said;
    };
    const Row rows[] = {
        {{"stop", "HxTestService"},
         "hxsc: cannot stop HxTestService: error 1062 (the service has not been started)\n"},
        {{"suspend", "HxTestService"},
         "hxsc: cannot send \"suspend\" to HxTestService: error 1062 (the service has not been started)\n"},
        {{"stop", "HxNoService"}, "hxsc: cannot open HxNoService: error 1060 (no such service is installed)\n"},
        {{"status", "HxNoService"}, "hxsc: cannot open HxNoService: error 1060 (no such service is installed)\n"},
        {{"start", "HxMissingProgram"},
         "hxsc: cannot start HxMissingProgram: error 3 (the service's program is not an executable file)\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args{HX_SC};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string errors;
        EXPECT_EQ(RunTool(args, &errors), 1) << row.said;
        EXPECT_EQ(errors, row.said);
    }
    EXPECT_TRUE(DeleteService(missing));
    CloseServiceHandle(missing);
}

// Registers in this process and lets the tool, a separate process, raise the events. They arrive
// through a socket in the runtime directory that carries this process's pid.
TEST_F(ServiceControl, TheToolRaisesPowerEventsForEveryProcessThatAskedForThem) {
    PowerHeard heard;
    DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS parameters{HearPower, &heard};
    // Window notifications are refused; the callback kind is the one that works here.
    EXPECT_EQ(RegisterSuspendResumeNotification(&parameters, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    HPOWERNOTIFY suspend = RegisterSuspendResumeNotification(&parameters, DEVICE_NOTIFY_CALLBACK);
    HPOWERNOTIFY display = RegisterPowerSettingNotification(&parameters, &GUID_CONSOLE_DISPLAY_STATE, DEVICE_NOTIFY_CALLBACK);
    ASSERT_NE(suspend, nullptr);
    ASSERT_NE(display, nullptr);
    const fs::path listener = dir_ / "run" / "power" / (std::to_string(::getpid()) + ".sock");
    EXPECT_TRUE(fs::exists(listener));
    // No service of that name runs: the other processes still take it.
    for (auto [verb, value] : {std::pair{"suspend", ""}, {"resume", ""}, {"display", "off"}, {"display", "dimmed"}}) {
        // The empty string stands for "no value", so suspend and resume go out without a third
        // argument.
        std::vector<std::string> args{HX_SC, verb, "HxNoService"};
        if (*value) args.push_back(value);
        EXPECT_EQ(RunTool(args), 0) << verb << " " << value;
    }
    {
        std::lock_guard lock(heard.mutex);
        // Read as soon as the tool has ended, so it may finish only after this process has taken
        // the event. The exact list also shows that registering alone delivers nothing.
        EXPECT_EQ(heard.events, (std::vector<std::string>{"4 -", "18 -", "32787 0", "32787 2"}));
    }
    EXPECT_TRUE(UnregisterSuspendResumeNotification(suspend));
    EXPECT_FALSE(UnregisterSuspendResumeNotification(suspend));
    EXPECT_TRUE(UnregisterPowerSettingNotification(display));
    // The socket must be gone once both registrations are undone.
    EXPECT_FALSE(fs::exists(listener));
    EXPECT_EQ(RunTool({HX_SC, "suspend", "HxNoService"}), 1);  // nobody took it
}

// Status-change notices: what one registration of mask 9 delivers at the next alertable wait.
struct Notices {
    std::vector<DWORD> triggered;
    std::vector<DWORD> pids;
    // Static, because the record holds a plain function pointer; the object is found again through
    // pContext.
    static void Callback(PVOID parameter) {
        auto* record = static_cast<SERVICE_NOTIFY_2A*>(parameter);
        auto* self = static_cast<Notices*>(record->pContext);
        EXPECT_EQ(record->dwNotificationStatus, ERROR_SUCCESS);
        // The state in the record has to agree with the bit that triggered the notice: running
        // with the running bit, anything else with the stopped bit.
        EXPECT_EQ(record->ServiceStatus.dwCurrentState == SERVICE_RUNNING ? SERVICE_NOTIFY_RUNNING : SERVICE_NOTIFY_STOPPED,
                  record->dwNotificationTriggered);
        self->triggered.push_back(record->dwNotificationTriggered);
        self->pids.push_back(record->ServiceStatus.dwProcessId);
    }
};

// Each registration is good for one notice, and a callback runs only while this thread is in an
// alertable wait. The steps alternate registering, changing the service and waiting.
TEST_F(ServiceControl, StatusChangesAreNoticedOnceEachAtTheNextAlertableWait) {
    service_ = Install();
    ASSERT_NE(service_, nullptr);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE watched = OpenServiceA(manager, "HxTestService", SERVICE_QUERY_STATUS);
    ASSERT_NE(watched, nullptr);
    EXPECT_EQ(OpenServiceA(manager, "NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // The service handle goes on working after the manager it was opened from is closed.
    EXPECT_TRUE(CloseServiceHandle(manager));
    // Never signalled, so a wait on it without a limit can end only because a notice was
    // delivered.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Notices notices;
    SERVICE_NOTIFY_2A record{};
    record.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    record.pfnNotifyCallback = &Notices::Callback;
    record.pContext = &notices;
    // The same record serves every registration, so the previous notice must have been delivered
    // before it is used again.
    auto next = [&] {
        EXPECT_EQ(NotifyServiceStatusChangeA(watched, SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_RUNNING, &record),
                  ERROR_SUCCESS);
    };
    auto awaitNotice = [&] { EXPECT_EQ(WaitForSingleObjectEx(never, INFINITE, TRUE), WAIT_IO_COMPLETION); };

    // Already stopped: noticed at once on the first registration, and only inside an alertable wait.
    next();
    // The mask 9 is stopped (1) plus running (8), the same as in the lambda. A second registration
    // is refused while the first is pending.
    EXPECT_EQ(NotifyServiceStatusChangeA(watched, 9, &record), ERROR_ALREADY_REGISTERED);
    awaitNotice();
    ASSERT_EQ(notices.triggered, (std::vector<DWORD>{SERVICE_NOTIFY_STOPPED}));
    // Started: the next registration waits for it.
    next();
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    awaitNotice();
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    // Kept to tell the two runs apart when the pids in the notices are compared.
    const DWORD firstRun = static_cast<DWORD>(ServicePid());
    // Stopped and started again before anyone asked: a registration then sees the new run at once.
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_STOPPED, kWait));
    ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitServiceState(kName, SERVICE_RUNNING, kWait));
    next();
    awaitNotice();
    // Stopped while registered.
    next();
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    awaitNotice();
    // Stopped at first, the first run, the second run, the last stop. The stop between the two
    // runs fell between registrations and has no entry of its own.
    EXPECT_EQ(notices.triggered, (std::vector<DWORD>{1, 8, 8, 1}));
    ASSERT_EQ(notices.pids.size(), 4u);
    EXPECT_EQ(notices.pids[1], firstRun);
    // The third notice belongs to the new process, not to a repeat of the first run's.
    EXPECT_NE(notices.pids[2], firstRun);
    EXPECT_NE(notices.pids[2], 0u);

    // Refused registrations.
    SERVICE_NOTIFY_2A oldVersion = record;
    oldVersion.dwVersion = 1;
    SERVICE_NOTIFY_2A noCallback = record;
    noCallback.pfnNotifyCallback = nullptr;
    // Each row breaks one thing: the handle, the record, its version, its callback, an empty mask,
    // or a mask bit that is not accepted.
    const struct {
        SC_HANDLE handle;
        DWORD mask;
        SERVICE_NOTIFY_2A* record;
        DWORD error;
    } refused[] = {
        {nullptr, 9, &record, ERROR_INVALID_HANDLE},          {watched, 9, nullptr, ERROR_INVALID_PARAMETER},
        {watched, 9, &oldVersion, ERROR_INVALID_PARAMETER},   {watched, 9, &noCallback, ERROR_INVALID_PARAMETER},
        {watched, 0, &record, ERROR_INVALID_PARAMETER},       {watched, 0x100, &record, ERROR_INVALID_PARAMETER},
    };
    for (const auto& r : refused) EXPECT_EQ(NotifyServiceStatusChangeA(r.handle, r.mask, r.record), r.error) << r.mask;

    // A handle closed before its notice was delivered: the record is left alone.
    SC_HANDLE closing = OpenServiceW(manager_, kName.c_str(), SERVICE_QUERY_STATUS);
    ASSERT_NE(closing, nullptr);
    Notices late;
    SERVICE_NOTIFY_2A lateRecord = record;
    lateRecord.pContext = &late;
    // Cleared, because the copied record still carries the last notice and a write to it would not
    // show.
    lateRecord.dwNotificationTriggered = 0;
    ASSERT_EQ(NotifyServiceStatusChangeA(closing, 9, &lateRecord), ERROR_SUCCESS);
    EXPECT_TRUE(CloseServiceHandle(closing));
    // The service is stopped, so a notice would be due at once. The alertable wait of zero length
    // gives it its chance to run without blocking.
    WaitForSingleObjectEx(never, 0, TRUE);
    EXPECT_TRUE(late.triggered.empty());
    EXPECT_EQ(lateRecord.dwNotificationTriggered, 0u);

    EXPECT_TRUE(CloseServiceHandle(watched));
    CloseHandle(never);
}

TEST(PowerInformation, ConnectedStandbyIsReportedOnlyWhenAskedFor) {
    // Unset, "0" and "1" in turn; only the last may switch the capability on.
    for (const char* value : {static_cast<const char*>(nullptr), "0", "1"}) {
        if (value)
            ::setenv("HX_POWER_CONNECTED_STANDBY", value, 1);
        else
            ::unsetenv("HX_POWER_CONNECTED_STANDBY");
        SYSTEM_POWER_CAPABILITIES capabilities;
        // Filled with a value that is neither 0 nor 1, so a field the call leaves untouched can't
        // pass as a zero.
        std::memset(&capabilities, 0xAB, sizeof capabilities);
        ASSERT_EQ(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, &capabilities, sizeof capabilities),
                  STATUS_SUCCESS);
        EXPECT_EQ(capabilities.AoAc, value && std::string(value) == "1" ? 1 : 0);
        EXPECT_EQ(capabilities.SystemS3, 0);
    }
    ::unsetenv("HX_POWER_CONNECTED_STANDBY");
    // Eight bytes are less than the structure needs, and the call has to say so with its own
    // status.
    unsigned char small[8];
    EXPECT_EQ(CallNtPowerInformation(SystemPowerCapabilities, nullptr, 0, small, sizeof small), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
