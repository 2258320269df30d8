// Removing a service: against the service-control stand-in, with a real service process and a real
// process that holds the service open. The action's waits run on a fake clock the test steps.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ActionFixture.h"
#include "platform/clock.h"
#include "platform/service.h"
#include "platform/service_sim.h"

namespace {

using std::chrono::milliseconds;
// startHolder() hands the helper this name as a narrow literal, and an expected log line contains
// it too, so all three must change together.
const std::u16string kName = u"HxDelTest";
// The two spaces after the colon are part of each expected line.
const std::string kPrefix = "DelServiceCA:  ";

// Each test has one service, at most one holder process and at most one fifo that keeps a stop
// pending. The processes are real and are waited for in real time; only the action's own sleeps,
// inside runStepped(), run on the fake clock.
class ServiceRemoval : public ActionTest {
protected:
    void SetUp() override {
        ActionTest::SetUp();
        std::filesystem::create_directories(dir_ / "run");
        // Replacing the permissions leaves owner read, write and search only, whatever the umask
        // gave the new directory.
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::unsetenv("HX_TEST_STOP_HINT");
        ::unsetenv("HX_TEST_RELEASE");
        // Opened last, so the directory and the environment are in place before the first
        // service-control call.
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    }
    void TearDown() override {
        // These two do nothing when the test has already called them, so a test that stopped half
        // way is cleaned up in the same way as one that finished.
        release();
        stopHolder();
        // In tests that delete the service it is usually gone by now, and the failed open skips
        // the block.
        if (SC_HANDLE service = OpenServiceW(manager_, kName.c_str(), SERVICE_ALL_ACCESS)) {
            SERVICE_STATUS status{};
            // A service that is not running refuses the stop, and then there is no process end to
            // wait for.
            if (ControlService(service, SERVICE_CONTROL_STOP, &status)) waitForEnd();
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager_);
        ::unsetenv("HX_TEST_STOP_HINT");
        ::unsetenv("HX_TEST_RELEASE");
        ActionTest::TearDown();
    }

    void install() {
        // The quotes keep a helper path with spaces in one piece.
        const std::u16string command = u"\"" + platform::toUtf16(HX_SERVICE_HELPER) + u"\"";
        SC_HANDLE service = CreateServiceW(manager_, kName.c_str(), kName.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        // Any handle left open here would keep the service registered after its deletion, just as
        // the holder process does on purpose.
        CloseServiceHandle(service);
    }
    // Starts the installed service and waits until it reports `state`.
    void start(DWORD state) {
        SC_HANDLE service = OpenServiceW(manager_, kName.c_str(), SERVICE_ALL_ACCESS);
        ASSERT_NE(service, nullptr);
        ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
        CloseServiceHandle(service);
        // StartServiceW can return before the service reaches the wanted state, so the state is
        // awaited for up to ten seconds.
        ASSERT_TRUE(platform::service::WaitServiceState(kName, state, milliseconds(10000)));
    }
    // A service that reports stop pending with that hint until release() is called.
    void startStopPending(DWORD hint) {
        fifo_ = (dir_ / "release").string();
        // The fifo has to exist before the service is started with its path in the environment.
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        ::setenv("HX_TEST_STOP_HINT", std::to_string(hint).c_str(), 1);
        ::setenv("HX_TEST_RELEASE", fifo_.c_str(), 1);
        start(SERVICE_STOP_PENDING);
    }
    // Lets the stop-pending service report stopped and end; returns once its process has ended.
    void release() {
        // An empty path means that no stop is being held back, which makes a second call harmless.
        if (fifo_.empty()) return;
        // Opening a fifo for writing blocks until another process has it open for reading, so the
        // byte cannot be written before the service listens.
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            const char byte = 1;
            EXPECT_EQ(::write(fd, &byte, 1), 1);
            ::close(fd);
        }
        fifo_.clear();
        waitForEnd();
    }
    // Waits, without a clock, for the service's process to end.
    void waitForEnd() {
        // The process id comes from the service's status record. A record that cannot be read
        // gives an empty string, and the search below then ends the wait at once.
        const std::string record = [] {
            std::ifstream in(platform::service::ServiceStatusPath(kName));
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }();
        const size_t at = record.find("pid=");
        if (at == std::string::npos) return;
        // The service need not be a child of the test, so waitpid() would not do; a pidfd works
        // for any process. With "pid=1234" at offset `at`, the number is read from at + 4 and atoi
        // stops at the first non-digit. A failed open, as for a process already reaped, ends the
        // wait.
        const int pidfd = int(::syscall(SYS_pidfd_open, std::atoi(record.c_str() + at + 4), 0));
        if (pidfd < 0) return;
        pollfd p{pidfd, POLLIN, 0};
        // A pidfd becomes readable when its process terminates. There is no timeout, and a signal
        // only restarts the poll.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
    }

    // Another process opens the service and keeps it open until stopHolder().
    void startHolder() {
        // `in` feeds the holder's standard input and `out` carries its standard output. All four
        // ends close on exec, while the dup2 copies stay open; otherwise the holder would keep its
        // own write end of `in` and never see end of file.
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        holder_ = ::fork();
        if (holder_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(HX_SERVICE_HELPER, HX_SERVICE_HELPER, "hold", "HxDelTest", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Kept open for as long as the holder should live; stopHolder() closes it to end the
        // process.
        holderInput_ = in[1];
        char line[5] = {};
        // Blocks until the helper reports that it has the service open, so a test cannot delete
        // the service too early. The fifth byte of the buffer stays zero and ends the string.
        ASSERT_EQ(::read(out[0], line, 4), 4);
        ::close(out[0]);
        ASSERT_EQ(std::string(line), "open");
    }
    // The holder ends without closing its handle.
    void stopHolder() {
        if (holder_ <= 0) return;
        ::close(holderInput_);
        // Reaping the child means it has really ended, and its handle with it, before the caller
        // looks at the service again.
        int status = 0;
        ::waitpid(holder_, &status, 0);
        holder_ = -1;
    }

    // Runs DelServiceCA on its own thread over a fake clock, answering each of its sleeps with one
    // step of the expected length; `between(i)` runs before the i-th step.
    Run runStepped(const std::vector<milliseconds>& sleeps, const std::function<void(size_t)>& between = {}) {
        // Installed before the action's thread starts, so that its first sleep already lands on
        // the fake clock.
        platform::FakeClockScope fake;
        const platform::Clock::TimePoint begin = fake.clock().now();
        Run out;
        std::thread action([&] { out = run(DelServiceCA, kName, false); });
        uint64_t since = 0;
        for (size_t i = 0; i < sleeps.size(); ++i) {
            // Waits for a sleep begun after the last count taken, so one sleep is not answered
            // twice.
            if (!fake.clock().awaitFreshWaiters(1, since)) {
                ADD_FAILURE() << "no sleep " << i << " of " << sleeps.size();
                break;
            }
            if (between) between(i);
            // Counted before the clock moves: the step may wake the action and let it start its
            // next sleep at once, and a later count would include that sleep and make the next
            // round miss it.
            since = fake.clock().waitsBegun();
            fake.advance(sleeps[i]);
        }
        // `sleeps` must cover every sleep of the action, as nothing steps the clock any more
        // during the join. `out` is written by that thread and may be read only after this.
        action.join();
        elapsed_ = fake.clock().now() - begin;
        return out;
    }
    // Also true for a service that is marked for deletion but still has its record. Any open error
    // other than "does not exist" fails the test.
    bool registered() {
        SC_HANDLE service = OpenServiceW(manager_, kName.c_str(), SERVICE_QUERY_STATUS);
        if (!service) {
            EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
            return false;
        }
        CloseServiceHandle(service);
        return true;
    }
    static std::vector<std::string> prefixed(std::vector<std::string> lines) {
        for (auto& l : lines) l = kPrefix + l;
        return lines;
    }

    SC_HANDLE manager_ = nullptr;
    pid_t holder_ = -1;
    int holderInput_ = -1;
    std::string fifo_;
    std::chrono::nanoseconds elapsed_{};
};

// The log of a run whose DeleteService succeeded, up to the point where the action reopens the
// service to look at its state.
const std::vector<std::string> kOpening{"Starting Custom Action DelServiceCA...", "OpenSCManager success...",
                                        "OpenService success...", "DeleteService success...",
                                        "Checking for reboot required...", "OpenSCManager success...",
                                        "opening service..."};
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The tail of the log when the final look, after the 2 s pause, no longer finds the service.
const std::vector<std::string> kGone{"OpenSCManager success...", "opening service...",
                                     "Service not found: it was deleted successfully.",
                                     "Service is deleted. Reboot is not required.", "DelServiceCA success..."};
// The other tail: the final look can still open the service, so the reboot marker is written.
const std::vector<std::string> kStillThere{"OpenSCManager success...", "opening service...",
                                           "OpenService success... This means that service is not deleted.",
                                           "Service is not deleted. Reboot is required. Scheduling reboot...",
                                           "Reboot is required. Setting registry value RebootRequired=1",
                                           "Creating registry key...", "No existing key -> created a new one.",
                                           "Setting registry value...", "Registry value set successfully.",
                                           "DelServiceCA success..."};

TEST_F(ServiceRemoval, AMissingServiceIsNoFailure) {
    // No sleeps are listed because the action ends before its first wait.
    Run r = runStepped({});
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.lines, prefixed({"Starting Custom Action DelServiceCA...", "OpenSCManager success...",
                                 "Error 0x80070424: Service 'HxDelTest' not found"}));
    EXPECT_FALSE(rebootMarker());
}

TEST_F(ServiceRemoval, AStoppedServiceNobodyHoldsGoesAtOnce) {
    install();
    Run r = runStepped({milliseconds(2000)});
    EXPECT_EQ(r.result, 0u);
    // The record went when the action closed its handles, before the wait looked for it.
    EXPECT_EQ(r.lines, prefixed(join(join(kOpening, {"Service not found."}), kGone)));
    EXPECT_EQ(elapsed_, milliseconds(2000));
    EXPECT_FALSE(rebootMarker());
    EXPECT_FALSE(registered());
}

TEST_F(ServiceRemoval, AServiceHeldOpenByAnotherProcessStaysMarkedUntilThatProcessEnds) {
    install();
    startHolder();
    Run r = runStepped({milliseconds(2000)});
    EXPECT_EQ(r.result, 0u);
    // State 1 is stopped, so there is no stop to wait for, yet the holder's open handle keeps the
    // record.
    EXPECT_EQ(r.lines, prefixed(join(join(kOpening, {"Service status is: (1)", "Service is already stopped."}),
                                     kStillThere)));
    EXPECT_EQ(rebootMarker(), u"1");

    // Deleting again: already marked.
    r = runStepped({});
    // This is Win32 error 1072, marked for deletion, as an HRESULT: 0x8007 in the upper half and
    // 0x0430 in the lower.
    EXPECT_EQ(r.result, 0x80070430u);
    EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 6),
              prefixed({"Starting Custom Action DelServiceCA...", "OpenSCManager success...", "OpenService success...",
                        "Error 0x80070430: DeleteService() failed.",
                        "Service already marked for deletion. Reboot is required...",
                        "Reboot is required. Setting registry value RebootRequired=1"}));
    EXPECT_TRUE(registered());
    // The holder's process ends without closing its handle: its lock goes with it.
    stopHolder();
    EXPECT_FALSE(registered());
}

TEST_F(ServiceRemoval, ARunningServiceIsNotWaitedForAndGoesWithItsStop) {
    install();
    start(SERVICE_RUNNING);
    // The single step is the pause before the final look; a running service adds no waiting of its
    // own.
    Run r = runStepped({milliseconds(2000)});
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.lines, prefixed(join(join(kOpening, {"Service status is: (4)", "Service is running"}), kStillThere)));
    EXPECT_EQ(rebootMarker(), u"1");
    SC_HANDLE service = OpenServiceW(manager_, kName.c_str(), SERVICE_STOP);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    waitForEnd();
    // Closed before the check, so the test's own handle cannot be what keeps the service
    // registered.
    CloseServiceHandle(service);
    EXPECT_FALSE(registered());
}

TEST_F(ServiceRemoval, AStopUnderWayIsWaitedForInStepsOfATenthOfTheHintUpToThirtySeconds) {
    install();
    // A hint of 50 s gives the longest step, 3 s: eleven of them pass 30 s, then 2 s before the check.
    startStopPending(50000);
    // Ten steps make exactly 30000 ms, which is not yet past the limit; the eleventh brings it to
    // 33000 ms, and the final pause makes the 35000 ms checked below.
    std::vector<milliseconds> sleeps(11, milliseconds(3000));
    sleeps.push_back(milliseconds(2000));
    Run r = runStepped(sleeps);
    EXPECT_EQ(r.result, 0u);
    std::vector<std::string> waiting{"Service status is: (3)"};
    for (int i = 0; i < 11; ++i) waiting.push_back("Service is in state STOP_PENDING...");
    waiting.push_back("Waiting for service stop timeout.");
    EXPECT_EQ(r.lines, prefixed(join(join(kOpening, waiting), kStillThere)));
    EXPECT_EQ(elapsed_, milliseconds(35000));
    EXPECT_EQ(rebootMarker(), u"1");
    // It stops at last: the record goes with the stop.
    release();
    EXPECT_FALSE(registered());
}

TEST_F(ServiceRemoval, AStopThatEndsDuringTheWaitLeavesTheServiceDeleted) {
    install();
    // A hint of 5 s gives a tenth below the shortest step: 1 s.
    startStopPending(5000);
    Run r = runStepped({milliseconds(1000), milliseconds(2000)}, [this](size_t step) {
        // Runs before the clock moves, so the service has already stopped when the action wakes
        // and asks for its state.
        if (step == 0) release();  // stopped while the action sleeps
    });
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.lines, prefixed(join(join(kOpening, {"Service status is: (3)", "Service is in state STOP_PENDING...",
                                                     "Service stopped successfully."}),
                                     kGone)));
    EXPECT_EQ(elapsed_, milliseconds(3000));
    EXPECT_FALSE(rebootMarker());
    EXPECT_FALSE(registered());
}

}  // namespace
