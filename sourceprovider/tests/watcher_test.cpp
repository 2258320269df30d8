// The service status watcher over the service-control stand-in: a test service in private
// registry and runtime folders, started and stopped while it is watched.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_logger.h"
#include "platform/errors.h"
#include "platform/service_sim.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "sourceprovider/ServiceStatusNotifier.h"

namespace {

namespace fs = std::filesystem;
using sourceprovider_test::CaptureScope;
using namespace std::chrono_literals;

// Levels as the captured records carry them. CaptureScope gets one of the first two as its
// threshold, and kError picks out the error lines.
constexpr int32_t kTrace = 5000, kInfo = 20000, kError = 40000;
// An upper limit for each wait, not a delay: a wait ends as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(30);
const std::u16string kName = u"HxTestService";

// What reached the callback, with a wait for the next one.
struct Reports {
    // Guards masks, which the watcher's callback fills on another thread while the test reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> masks;
    void Add(uint32_t mask) {
        std::lock_guard lock(mutex);
        masks.push_back(mask);
        changed.notify_all();
    }
    // Returns false on timeout. Extra reports satisfy it too, so the tests compare the whole list
    // afterwards.
    bool AwaitCount(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return masks.size() >= n; });
    }
    // Returns a copy made under the lock, so a report arriving during the comparison can't disturb
    // it.
    std::vector<uint32_t> Masks() {
        std::lock_guard lock(mutex);
        return masks;
    }
};

// Each test gets a freshly registered, stopped service. A test starts and stops it through Start
// and Stop and gets a settled watcher from Watch.
class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart; the removal that follows clears what an
        // earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("sourceprovider_watcher_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "run");
        // Replaces the mode instead of adding to it, which takes away the group and other access
        // the umask may have allowed.
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        // The quotes keep a program path with spaces in it together as one command.
        const std::u16string command = u"\"" + platform::toUtf16(HX_TEST_SERVICE) + u"\"";
        service_ = CreateServiceW(manager_, kName.c_str(), kName.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
    }
    // ControlService fails for a service that is already stopped, and then there is no stop to
    // wait for. The pool is drained before the handles and folders go, so no work item outlives
    // them.
    void TearDown() override {
        SERVICE_STATUS status{};
        if (ControlService(service_, SERVICE_CONTROL_STOP, &status))
            platform::service::WaitServiceState(kName, SERVICE_STOPPED, kWait);
        platform::winrt::WaitThreadPoolIdle();
        CloseServiceHandle(service_);
        CloseServiceHandle(manager_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
public:
    // Public because the step table takes &Watcher::Start: a derived test class may not form a
    // pointer to a protected member through the base's name. The ASSERT macros leave only this
    // method, so a failure here doesn't end the calling test.
    void Start() {
        ASSERT_TRUE(StartServiceW(service_, 0, nullptr)) << GetLastError();
        ASSERT_TRUE(platform::service::WaitServiceState(kName, SERVICE_RUNNING, kWait));
    }
    void Stop() {
        SERVICE_STATUS status{};
        ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &status)) << GetLastError();
        ASSERT_TRUE(platform::service::WaitServiceState(kName, SERVICE_STOPPED, kWait));
    }
protected:
    // A watcher that has taken its first notice: it registered a second time.
    std::unique_ptr<ServiceStatusNotifier> Watch(Reports& reports) {
        // The count is taken before the watcher exists, so its first registration gives before + 1
        // and the one after the first notice before + 2. Without this wait, a quick Start could
        // itself become the first notice and be swallowed.
        const uint64_t before = platform::service::StatusRegistrations(kName);
        // The callback refers to the caller's Reports, which must outlive the watcher; the tests
        // declare it first for that reason.
        auto watcher = std::make_unique<ServiceStatusNotifier>("HxTestService", [&](uint32_t mask) { reports.Add(mask); });
        EXPECT_TRUE(platform::service::WaitStatusRegistrations(kName, before + 2, kWait));
        return watcher;
    }

    fs::path dir_;
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(Watcher, EachChangeAfterTheFirstWakeUpIsReportedOnAWorkItemWithItsMask) {
    // At this threshold the destructor's trace lines stay out, which lets the loop below demand
    // kInfo of every record.
    CaptureScope capture(kInfo);
    // The steps and the mask each one reports; the stopped state found at the start is swallowed.
    const struct {
        void (Watcher::*step)();
        uint32_t mask;
    } steps[] = {{&Watcher::Start, 0x8}, {&Watcher::Stop, 0x1}, {&Watcher::Start, 0x8}, {&Watcher::Stop, 0x1}};
    Reports reports;
    auto watcher = Watch(reports);
    std::vector<uint32_t> expected;
    for (const auto& s : steps) {
        (this->*s.step)();
        expected.push_back(s.mask);
        // Each report is awaited before the next step, so two state changes can't merge into one
        // notice or swap places.
        ASSERT_TRUE(reports.AwaitCount(expected.size()));
        EXPECT_EQ(reports.Masks(), expected);
    }
    // Destruction waits for running reports, so the last "finished" line is in the log before the
    // snapshot is taken.
    watcher.reset();
    EXPECT_EQ(reports.Masks(), expected);
    size_t started = 0, finished = 0;
    for (const auto& r : capture.logger.Snapshot()) {
        EXPECT_EQ(r.level, kInfo) << r.message;
        EXPECT_EQ(r.file, "ServiceStatusNotifier");
        started += r.message == "KIV status changed thread started";
        finished += r.message == "KIV status changed thread finished";
    }
    // Four steps give four threads; the swallowed first notice starts none.
    EXPECT_EQ(started, std::size(steps));
    EXPECT_EQ(finished, started);
}

TEST_F(Watcher, AServiceAlreadyRunningIsSwallowedOnceAndItsStopReported) {
    Start();
    Reports reports;
    auto watcher = Watch(reports);
    // Watch returns only after the second registration, so the first notice has been handled by
    // now and an empty list means it was dropped, not merely late.
    EXPECT_TRUE(reports.Masks().empty());
    Stop();
    ASSERT_TRUE(reports.AwaitCount(1));
    EXPECT_EQ(reports.Masks(), (std::vector<uint32_t>{0x1}));
}

TEST_F(Watcher, AMissingServiceGivesOneErrorLineAndNoThread) {
    CaptureScope capture(kTrace);
    const uint64_t before = platform::service::StatusRegistrations(u"NoSuchService");
    bool called = false;
    { ServiceStatusNotifier watcher("NoSuchService", [&](uint32_t) { called = true; }); }
    EXPECT_FALSE(called);
    // The watcher gives up when the service can't be opened, before it registers for anything.
    // 1060 in the line below is the system's code for a service that doesn't exist.
    EXPECT_EQ(platform::service::StatusRegistrations(u"NoSuchService"), before);
    std::vector<std::string> errors;
    for (const auto& r : capture.logger.Snapshot())
        if (r.level == kError) errors.push_back(r.message);
    EXPECT_EQ(errors, (std::vector<std::string>{"Failed open kiv service control handler, errorcode : 1060"}));
}

TEST_F(Watcher, DestructionWaitsForAReportInFlight) {
    CaptureScope capture(kTrace);
    std::mutex mutex;
    std::condition_variable cv;
    bool destroying = false;
    // The report holds on until the destructor has begun, so a destruction that did not wait for it
    // would end first.
    capture.logger.onLog = [&] {
        // Runs for logged lines and searches the whole snapshot, so it may set the flag more than
        // once, which does no harm.
        for (const auto& r : capture.logger.Snapshot())
            if (r.message == "ENTER - ServiceStatusNotifier::~ServiceStatusNotifier ") {
                std::lock_guard lock(mutex);
                destroying = true;
                cv.notify_all();
            }
    };
    bool reported = false;
    std::mutex reportMutex;
    std::condition_variable reportCv;
    const uint64_t before = platform::service::StatusRegistrations(kName);
    // The callback first tells the test that it is running, then blocks. Only the destructor's
    // ENTER line, seen by the hook above, lets it go on.
    auto watcher = std::make_unique<ServiceStatusNotifier>("HxTestService", [&](uint32_t) {
        {
            std::lock_guard lock(reportMutex);
            reported = true;
        }
        reportCv.notify_all();
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return destroying; });
    });
    ASSERT_TRUE(platform::service::WaitStatusRegistrations(kName, before + 2, kWait));
    Start();
    {
        std::unique_lock lock(reportMutex);
        ASSERT_TRUE(reportCv.wait_for(lock, kWait, [&] { return reported; }));
    }
    // The chain to follow: the destructor logs ENTER, the hook sets destroying, the callback
    // returns, its thread logs "finished", and only then may EXIT appear.
    watcher.reset();
    // The hook refers to locals declared after capture, which are destroyed before it, so it is
    // taken off while they still exist.
    capture.logger.onLog = nullptr;
    std::vector<std::string> order;
    for (const auto& r : capture.logger.Snapshot())
        if (r.message == "KIV status changed thread finished" ||
            r.message == "EXIT - ServiceStatusNotifier::~ServiceStatusNotifier - ")
            order.push_back(r.message);
    EXPECT_EQ(order, (std::vector<std::string>{"KIV status changed thread finished",
                                               "EXIT - ServiceStatusNotifier::~ServiceStatusNotifier - "}));
}

TEST_F(Watcher, TwoWatchersDoNotShareTheirWakeUp) {
    // A wake-up event shared by name would let the first watcher's destruction wake the second's
    // thread (which would then report nothing real) and leave the first's thread waiting.
    Reports first, second;
    auto a = Watch(first);
    auto b = Watch(second);
    // The first watcher goes while both threads wait. The second must then still be able to report
    // the start, and the first must have heard nothing.
    a.reset();
    Start();
    ASSERT_TRUE(second.AwaitCount(1));
    EXPECT_EQ(second.Masks(), (std::vector<uint32_t>{0x8}));
    EXPECT_TRUE(first.Masks().empty());
}

}  // namespace
