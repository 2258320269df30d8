// The single-camera service object over the real core, the M710 adapter and simulated cameras:
// event sequences against the device list, suspend and resume on the fake clock, the firmware
// check, storms of events and destruction while a watchdog sleeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hx7/Camera.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Drivers.h"
#include "kiv/Platform.h"
#include "RecordingLogger.h"
#include "kiv/StreamPinManagerBase.h"
#include "kiv/Service.h"
#include "platform/clock.h"
#include "platform/setupapi_sim.h"
#include "platform/strings.h"
#include "service/common/LogUtil.h"
#include "simcam/CameraRegistry.h"

// The library's log set-up reconfigures log4cxx, whose 1.0 release deletes a rolling appender's
// private state through the wrong type: harmless with the system allocator, but AddressSanitizer
// stops on it in sanitizer builds.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace {

namespace fs = std::filesystem;
using platform::setupapi::CameraNode;
using platform::setupapi::CameraNodeId;

constexpr uint32_t kSerial = 1000001;
constexpr const char* kTask = "lambda []()-><unknown-type>::operator()()-><unknown-type>";
constexpr auto kWatchdog = std::chrono::seconds(6);
constexpr auto kRealTimeout = std::chrono::seconds(60);
constexpr CameraNode kNodes[] = {CameraNode::Composite, CameraNode::Interface0, CameraNode::Interface2,
                                 CameraNode::Interface4};

using kivtest::Record;

// The records of a test, with waits for the ends of posted tasks.
class TaskLogger {
public:
    // Waits, in real time and as a guard only, until `count` posted tasks have ended.
    bool AwaitTaskExits(size_t count) {
        return m_logger.WaitFor([&](const std::vector<Record>& records) { return Exits(records) >= count; },
                                kRealTimeout);
    }
    size_t TaskExits() { return Exits(m_logger.Records()); }
    std::vector<std::string> Messages(int32_t level, const std::string& prefix = "") {
        std::vector<std::string> out;
        for (const auto& r : m_logger.Records())
            if (r.level == level && r.file == "Service" && r.message.rfind(prefix, 0) == 0) out.push_back(r.message);
        return out;
    }
    size_t Count(int32_t level, const std::string& text) {
        const auto all = Messages(level);
        return size_t(std::count(all.begin(), all.end(), text));
    }
    size_t CountAnywhere(const std::string& text) {
        const auto records = m_logger.Records();
        return size_t(std::count_if(records.begin(), records.end(), [&](const Record& r) { return r.message == text; }));
    }
    std::vector<Record> Records() { return m_logger.Records(); }

private:
    // A posted task's scope ends with the dispatcher's exit trace.
    static size_t Exits(const std::vector<Record>& records) {
        return size_t(std::count_if(records.begin(), records.end(), [](const Record& r) {
            return r.file == "common/ztlog" && r.line == 42 && r.message == kTask;
        }));
    }
    kivtest::RecordingLogger m_logger;
};

// The clock the tests install: the camera library's short pauses and time-outs (under a second) run
// in real time, as they do against a real camera, while the long waits (the 6-second resume watchdog)
// are on a fake clock that only the test moves.
class SplitClock final : public platform::Clock {
public:
    explicit SplitClock(std::shared_ptr<platform::FakeClock> fake) : m_fake(std::move(fake)) {}

    TimePoint now() override { return m_fake->now(); }
    std::chrono::system_clock::time_point systemNow() override { return m_real.systemNow(); }
    void sleepUntil(TimePoint deadline) override {
        if (IsShort(deadline))
            m_real.sleepFor(std::max(Duration::zero(), deadline - m_fake->now()));
        else
            m_fake->sleepUntil(deadline);
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                   const std::function<bool()>& ready) override {
        if (deadline == kNever) return m_real.waitUntil(lock, cv, kNever, ready);
        if (IsShort(deadline))
            return m_real.waitUntil(lock, cv, m_real.deadlineAfter(deadline - m_fake->now()), ready);
        return m_fake->waitUntil(lock, cv, deadline, ready);
    }

private:
    bool IsShort(TimePoint deadline) {
        return deadline != kNever && deadline - m_fake->now() < std::chrono::seconds(1);
    }
    std::shared_ptr<platform::FakeClock> m_fake;
    platform::SystemClock m_real;
};

class SplitClockScope {
public:
    SplitClockScope() : m_previous(platform::setClock(std::make_shared<SplitClock>(m_fake))) {}
    ~SplitClockScope() {
        platform::setClock(m_previous);
        m_fake->release();
    }
    platform::FakeClock& clock() { return *m_fake; }
    void advance(platform::Clock::Duration d) { m_fake->advance(d); }

private:
    std::shared_ptr<platform::FakeClock> m_fake = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::Clock> m_previous;
};

// The device-interface name the system hands over for one of the camera's nodes.
std::u16string InterfaceName(uint32_t serial, CameraNode node) {
    std::u16string id = CameraNodeId(serial, node);
    std::replace(id.begin(), id.end(), u'\\', u'#');
    return u"\\\\?\\" + id + u"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

std::string Exists(bool complete, bool suspended, long long connects, long long disconnects) {
    return std::string("cameraExists ") + (complete ? "true" : "false") +
           " ( m_suspendResumeState = " + (suspended ? "true" : "false") +
           ", m_connectCounter = " + std::to_string(connects) + ", m_disconnectCounter = " +
           std::to_string(disconnects) + " ).";
}

class SingleCameraService : public ::testing::Test {
public:  // the case table drives the fixture
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("service_host_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "cameras") << "none\n";
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        Reset();
    }
    void TearDown() override {
        service_.reset();
        Reset();
        ::unsetenv("HX_SIMCAM_CONFIG");
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    static void Reset() {
        simcam::CameraRegistry::instance().clear();
        platform::setupapi::ResetSimulation();
        kiv::GetPlatform().RemoveAllDevices();
    }

    std::shared_ptr<simcam::Camera> Attach(const std::string& firmware = "1.0.72.0") {
        simcam::CameraConfig config;
        config.serial = kSerial;
        config.firmwareVersion = firmware;
        auto camera = simcam::Camera::create(config);
        EXPECT_TRUE(simcam::CameraRegistry::instance().attach(camera));
        return camera;
    }
    static void Detach() { EXPECT_TRUE(simcam::CameraRegistry::instance().detach(kSerial)); }

    void Start() {
        auto events = events_;
        service_ = std::make_unique<kiv::Service>(
            std::make_shared<hx7::Camera>(),
            [events](std::u16string text, unsigned short type) {
                std::lock_guard lock(events->mutex);
                events->entries.emplace_back(platform::toUtf8(text), type);
            },
            std::make_shared<kiv::DriverM710>(nullptr));
    }

    // Device events as the control handler passes them; each camera name posts one task.
    void Arrive(CameraNode node) {
        service_->OnConnect(InterfaceName(kSerial, node));
        ++posted_;
    }
    void ArriveAll() {
        for (CameraNode node : kNodes) Arrive(node);
    }
    void Remove(CameraNode node) {
        service_->OnDisconnect(InterfaceName(kSerial, node));
        ++posted_;
    }
    void RemoveAll() {
        for (CameraNode node : kNodes) Remove(node);
    }
    void Resume(bool posts) {
        service_->OnResume();
        if (posts) ++sleeping_;
    }
    // Every task posted so far but the sleeping watchdogs has ended.
    void Settle() { ASSERT_TRUE(logger_->AwaitTaskExits(posted_ + watchdogsDone_)); }
    // The sleeping watchdogs wake and end.
    void Elapse() {
        ASSERT_TRUE(clock_.clock().awaitWaiters(sleeping_));
        clock_.advance(kWatchdog);
        watchdogsDone_ += sleeping_;
        sleeping_ = 0;
        Settle();
    }

    static int Listed() { return kiv::GetPlatform().DeviceCount(0); }
    std::vector<std::pair<std::string, unsigned short>> Events() {
        std::lock_guard lock(events_->mutex);
        return events_->entries;
    }
    std::vector<std::string> ExistsLines() { return logger_->Messages(tqsdk::LOG_DEBUG, "cameraExists"); }
    size_t Inits() { return logger_->Count(tqsdk::LOG_DEBUG, "Platform Init Start!!"); }

    struct Events_ {
        std::mutex mutex;
        std::vector<std::pair<std::string, unsigned short>> entries;
    };

    fs::path dir_;
    SplitClockScope clock_;
    std::unique_ptr<TaskLogger> logger_ = std::make_unique<TaskLogger>();
    std::shared_ptr<Events_> events_ = std::make_shared<Events_>();
    std::unique_ptr<kiv::Service> service_;
    size_t posted_ = 0;         // arrival and removal tasks
    size_t sleeping_ = 0;       // watchdogs not yet elapsed
    size_t watchdogsDone_ = 0;  // watchdogs elapsed
};

const std::string kMismatch = "FW Version Mismatch. Expected Version:1.0.72.6 Actual Version: 1.0.72.0";

// Event sequences from either start; each ends settled, with what the device list and the log say.
TEST_F(SingleCameraService, EventSequencesDriveTheDeviceList) {
    struct Case {
        const char* name;
        bool presentAtStart;
        std::function<void(SingleCameraService&)> events;
        int listed;
        std::vector<std::string> exists;  // the cameraExists lines in order
        size_t inits;                     // set-ups past their early return
    };
    const Case cases[] = {
        {"absent at start, then plugged in: one set-up by the first complete arrival", false,
         [](SingleCameraService& t) {
             t.Attach();
             t.ArriveAll();
         },
         1,
         {Exists(true, false, 0, 1), Exists(true, false, 1, 1), Exists(true, false, 1, 1), Exists(true, false, 1, 1)},
         1},
        {"present at start: arrivals change nothing", true, [](SingleCameraService& t) { t.ArriveAll(); }, 1,
         std::vector<std::string>(4, Exists(true, false, 0, 0)), 1},
        {"absent, arrivals while incomplete do nothing", false, [](SingleCameraService& t) { t.ArriveAll(); }, 0,
         std::vector<std::string>(4, Exists(false, false, 0, 1)), 0},
        {"unplugged: removal tears down, replugging sets up again", true,
         [](SingleCameraService& t) {
             Detach();
             t.Remove(CameraNode::Interface2);
             t.Settle();
             EXPECT_EQ(Listed(), 0);
             t.Attach();
             t.Arrive(CameraNode::Interface2);
         },
         1, {Exists(true, false, 0, 1)}, 2},
        {"interfaces one by one after a removal: only the completing one sets up", true,
         [](SingleCameraService& t) {
             using platform::setupapi::SetNodeProblem;
             for (CameraNode node : {CameraNode::Composite, CameraNode::Interface2, CameraNode::Interface4}) {
                 SetNodeProblem(CameraNodeId(kSerial, node), CM_PROB_DISABLED);
                 t.Remove(node);
             }
             t.Settle();
             EXPECT_EQ(Listed(), 0);
             for (CameraNode node : {CameraNode::Interface2, CameraNode::Interface4, CameraNode::Composite}) {
                 SetNodeProblem(CameraNodeId(kSerial, node), 0);
                 t.Arrive(node);
                 t.Settle();
             }
         },
         1, {Exists(false, false, 0, 3), Exists(true, false, 0, 3), Exists(true, false, 3, 3)}, 2},
        {"names that are not the camera's post nothing", true,
         [](SingleCameraService& t) {
             for (const std::u16string& name :
                  {std::u16string(), std::u16string(100000, u'A'), std::u16string(u"\\\\?\\USB#VID_1234&PID_0A80#1"),
                   std::u16string(u"\\\\?\\ACPI#PNP0A08#0#{a5dcbf10-6530-11d2-901f-00c04fb951ed}")}) {
                 t.service_->OnConnect(name);
                 t.service_->OnDisconnect(name);
             }
         },
         1, {}, 1},
        {"a resume without a suspend does nothing", true, [](SingleCameraService& t) { t.Resume(false); }, 1, {}, 1},
        {"suspend and resume: the watchdog confirms and the device stays", true,
         [](SingleCameraService& t) {
             t.service_->OnSuspend();
             t.Resume(true);
             t.Elapse();
         },
         1, {}, 1},
        {"unplugged during sleep: the removal keeps the device, the watchdog tears it down", true,
         [](SingleCameraService& t) {
             t.service_->OnSuspend();
             Detach();
             t.RemoveAll();
             t.Settle();
             EXPECT_EQ(Listed(), 1);
             t.Resume(true);
             t.Elapse();
             EXPECT_EQ(Listed(), 0);
             t.Attach();
             t.Arrive(CameraNode::Interface0);
         },
         1, {Exists(true, false, 0, 4)}, 2},
        {"plugged in during sleep: the arrival only resumes, the watchdog builds the device", false,
         [](SingleCameraService& t) {
             t.service_->OnSuspend();
             t.Attach();
             t.Arrive(CameraNode::Interface0);
             t.Settle();
             EXPECT_EQ(Listed(), 0);
             t.Resume(true);
             t.Elapse();
         },
         1, {Exists(true, true, 0, 1)}, 2},
        {"a suspend after a resume voids that resume's watchdog", true,
         [](SingleCameraService& t) {
             t.service_->OnSuspend();
             t.Resume(true);
             t.service_->OnSuspend();
             t.Elapse();
             // Still suspended: an unplug keeps the device until a confirmed resume.
             Detach();
             t.Remove(CameraNode::Interface0);
             t.Settle();
             EXPECT_EQ(Listed(), 1);
             t.Resume(true);
             t.Elapse();
         },
         0, {}, 1},
        {"two resumes after one suspend: both watchdogs confirm", true,
         [](SingleCameraService& t) {
             t.service_->OnSuspend();
             t.Resume(true);
             t.Resume(true);
             t.Elapse();
             EXPECT_EQ(t.logger_->Count(tqsdk::LOG_DEBUG, "Platform Init Start  - return with nothing!!"), 2u);
             EXPECT_EQ(t.logger_->CountAnywhere("void kiv::CaptureDevice::Resumed()"), 4u) << "two entries, two exits";
         },
         1, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.presentAtStart) Attach();
        Start();
        EXPECT_EQ(Listed(), c.presentAtStart ? 1 : 0);
        c.events(*this);
        Settle();
        EXPECT_EQ(Listed(), c.listed);
        EXPECT_EQ(ExistsLines(), c.exists);
        EXPECT_EQ(Inits(), c.inits);
        service_.reset();
        EXPECT_EQ(Listed(), 0) << "destruction empties the device list";
        EXPECT_EQ(logger_->TaskExits(), posted_ + watchdogsDone_) << "no task beyond those expected";
        // Next case from scratch.
        Reset();
        posted_ = sleeping_ = watchdogsDone_ = 0;
        logger_.reset();
        logger_ = std::make_unique<TaskLogger>();
        std::lock_guard lock(events_->mutex);
        events_->entries.clear();
    }
}

// The default simulated camera's firmware is older than the expected one: the device is still listed,
// with an ERROR record and one error entry in the event log; a matching firmware gives an INFO record.
TEST_F(SingleCameraService, FirmwareCheck) {
    Attach();
    Start();
    EXPECT_EQ(Listed(), 1);
    EXPECT_EQ(logger_->Count(tqsdk::LOG_ERROR, kMismatch), 1u);
    EXPECT_EQ(Events(), (std::vector<std::pair<std::string, unsigned short>>{{kMismatch, 1}}));
    service_.reset();
    Reset();

    Attach("1.0.72.6");
    Start();
    EXPECT_EQ(Listed(), 1);
    EXPECT_EQ(logger_->Count(tqsdk::LOG_INFO, "FW Version Matches. Expected Version:1.0.72.6 Actual Version: 1.0.72.6"),
              1u);
    EXPECT_EQ(Events().size(), 1u) << "only the first camera's mismatch";
}

// A removal is written to the event log with the camera's device identifier, as its arrival's
// firmware check is; a removal while suspended removes nothing and a stop is no removal.
TEST_F(SingleCameraService, CameraRemovalsReachTheEventLog) {
    Attach("1.0.72.6");
    Start();
    const std::u16string did = kiv::GetPlatform().GetCaptureDevice(0, 0)->GetDeviceInfo(kiv::ClientType{1}).did;
    Detach();
    Remove(CameraNode::Interface0);
    Settle();
    EXPECT_EQ(Listed(), 0);
    const std::string removed = "Camera removed: " + platform::toUtf8(did.c_str());
    EXPECT_EQ(Events(), (std::vector<std::pair<std::string, unsigned short>>{{removed, 4}}));
    Remove(CameraNode::Interface2);  // nothing left to remove
    Settle();
    Attach("1.0.72.6");
    Arrive(CameraNode::Interface0);
    Settle();
    ASSERT_EQ(Listed(), 1);
    service_->OnSuspend();
    Detach();
    Remove(CameraNode::Interface0);
    Settle();
    Attach("1.0.72.6");
    Arrive(CameraNode::Interface0);
    Settle();
    service_->OnStop();
    EXPECT_EQ(Events().size(), 1u);
}

// The platform set-up's own records: a second set-up only logs, a tear-down while suspended keeps
// the device, the stop tears down.
TEST_F(SingleCameraService, PlatformSetUpAndTearDownRecords) {
    Start();
    service_->OnStop();  // no device: nothing but the trace
    EXPECT_TRUE(logger_->Messages(tqsdk::LOG_DEBUG, "m_suspendResumeState").empty());

    Attach();
    ArriveAll();
    Settle();
    EXPECT_EQ(logger_->Count(tqsdk::LOG_DEBUG, "Platform Init Start!!"), 1u);
    service_->OnSuspend();
    service_->OnStop();
    EXPECT_EQ(logger_->Messages(tqsdk::LOG_DEBUG, "m_suspendResumeState"),
              std::vector<std::string>{"m_suspendResumeState = true."});
    EXPECT_EQ(Listed(), 1);
    Resume(true);
    Elapse();
    EXPECT_EQ(logger_->Count(tqsdk::LOG_DEBUG, "Platform Init Start  - return with nothing!!"), 1u);
    EXPECT_EQ(logger_->CountAnywhere("void kiv::CaptureDevice::Resumed()"), 2u) << "entry and exit";
    service_->OnStop();
    EXPECT_EQ(logger_->Messages(tqsdk::LOG_DEBUG, "m_suspendResumeState"),
              (std::vector<std::string>{"m_suspendResumeState = true.", "m_suspendResumeState = false."}));
    EXPECT_EQ(Listed(), 0);
}

// A resume whose stream resumption fails: one ERROR record, one information entry in the event log,
// and the watchdog still confirms the resume.
TEST_F(SingleCameraService, ResumeStreamsFailureIsReported) {
    auto camera = Attach("1.0.72.6");
    Start();
    auto device = kiv::GetPlatform().GetCaptureDevice(0, 0);
    ASSERT_EQ(device->AttachClient(), 0);
    device->SetProperty(0x20004, 64);  // recorded, so the resume restores it
    service_->OnSuspend();
    camera->setStreaming(1);  // another process holds the camera: it cannot reopen
    Resume(true);
    const auto errors = logger_->Messages(tqsdk::LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::make_pair(errors[0], static_cast<unsigned short>(4)));
    camera->setStreaming(0);
    Elapse();
    EXPECT_EQ(Listed(), 1);
    EXPECT_EQ(logger_->CountAnywhere("StartResumedWatchdog elapsed."), 1u);
    device->DetachClient();
}

// 100 alternating removals and arrivals with the camera unplugged and plugged in between: the tasks
// run in any order, and at the end the device list matches the camera's presence.
TEST_F(SingleCameraService, StormsEndWithTheListMatchingThePresence) {
    for (bool endPresent : {true, false}) {
        SCOPED_TRACE(endPresent ? "ends present" : "ends absent");
        Attach();
        Start();
        for (int i = 0; i < 50; ++i) {
            Detach();
            Remove(kNodes[i % 4]);
            if (!endPresent && i == 49) break;
            Attach();
            Arrive(kNodes[(i + 1) % 4]);
        }
        Settle();
        EXPECT_EQ(Listed(), endPresent ? 1 : 0);
        service_.reset();
        Reset();
        posted_ = 0;
        logger_.reset();
        logger_ = std::make_unique<TaskLogger>();
    }
}

// The destructor waits for a sleeping watchdog, which then still runs to its end over live members.
TEST_F(SingleCameraService, DestructionWaitsForASleepingWatchdog) {
    Attach();
    Start();
    service_->OnSuspend();
    Resume(true);
    ASSERT_TRUE(clock_.clock().awaitWaiters(1));
    std::thread destroy([this] { service_.reset(); });
    EXPECT_EQ(Listed(), 1);
    clock_.advance(kWatchdog);
    destroy.join();
    EXPECT_EQ(logger_->CountAnywhere("StartResumedWatchdog elapsed."), 1u);
    EXPECT_EQ(logger_->CountAnywhere("void kiv::CaptureDevice::Resumed()"), 2u);
    EXPECT_EQ(Listed(), 0);
}

}  // namespace

namespace {

// A drivers object that claims names with a marker and fails its tests on another, recording calls.
class RecordingDrivers final : public kiv::IDrivers {
public:
    bool IsDriverDevice(std::u16string path) override { return Test(path, u"DRIVER"); }
    void AttachDevice(std::shared_ptr<kiv::CaptureDevice>&, int, unsigned int) override { Note("attach key"); }
    void AttachDevice(std::shared_ptr<kiv::CaptureDevice>&, int) override { Note("attach"); }
    void DetachDevice(unsigned int) override { Note("detach key"); }
    void DetachDevice() override { Note("detach"); }
    bool IsDriverArrival(std::u16string path) override { return Test(path, u"CAPABILITY"); }
    void Start() override { Note("start"); }
    void Stop() override { Note("stop"); }
    void RemoveDriver(unsigned int) override { Note("remove"); }
    void AddDriver(unsigned int, std::vector<kiv::ProfileInfo>,
                   std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>) override {
        Note("add");
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    bool Test(const std::u16string& path, const std::u16string& marker) {
        if (path == u"THROW") throw std::runtime_error("drivers object failed");
        return path.find(marker) != std::u16string::npos;
    }
    void Note(const char* call) {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(call);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

}  // namespace

// Driver names go to the driver tasks ahead of the camera's test; a failing test is logged once at
// ERROR and reaches no further. The M710 adapter's model asks for no capabilities or attachment.
TEST_F(SingleCameraService, DriverNamesAndFailingTestsAtTheHandlerBoundary) {
    Attach();
    auto drivers = std::make_shared<RecordingDrivers>();
    service_ = std::make_unique<kiv::Service>(std::make_shared<hx7::Camera>(), nullptr, drivers);
    EXPECT_EQ(drivers->Calls(), std::vector<std::string>{"start"});
    service_->OnConnect(u"CAPABILITY VID_2F5E&PID_0A80");  // the capability test comes first
    service_->OnConnect(u"DRIVER VID_2F5E&PID_0A80");
    service_->OnDisconnect(u"DRIVER VID_2F5E&PID_0A80");
    posted_ += 3;
    Settle();
    auto calls = drivers->Calls();
    std::sort(calls.begin() + 1, calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "attach", "detach", "start"}));
    EXPECT_EQ(logger_->Messages(tqsdk::LOG_DEBUG, "cameraExists").size(), 0u) << "no camera task";

    service_->OnConnect(u"THROW");
    service_->OnDisconnect(u"THROW");
    // The firmware mismatch has no event callback to go to: that failure is logged too.
    auto errors = logger_->Messages(tqsdk::LOG_ERROR);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].rfind("FW Version Mismatch.", 0), 0u);
    errors.erase(errors.begin());
    EXPECT_EQ(errors, (std::vector<std::string>{"bad_function_call", "drivers object failed", "drivers object failed"}));
    EXPECT_EQ(Listed(), 1);
    service_->OnStop();
    EXPECT_EQ(drivers->Calls().back(), "detach");
    EXPECT_EQ(Listed(), 0);
}

// A camera kind that can refuse to make the stream pin manager, so that building the capture device
// fails.
class RefusingCamera final : public hx7::Camera {
public:
    std::unique_ptr<kiv::StreamPinManagerBase> CreateStreamPinManager(
        const std::shared_ptr<kiv::ICameraWrapper>& camera) override {
        if (refuse) return nullptr;
        return hx7::Camera::CreateStreamPinManager(camera);
    }
    std::atomic<bool> refuse{false};
};

// A watchdog whose set-up fails (the camera came back during the sleep, but its capture device cannot
// be built) reports the failure at ERROR and as an error entry in the event log; the resume is still
// confirmed, and the next arrival sets the platform up.
TEST_F(SingleCameraService, WatchdogFailureIsReported) {
    auto kind = std::make_shared<RefusingCamera>();
    service_ = std::make_unique<kiv::Service>(
        kind, [this](std::u16string text, unsigned short type) {
            std::lock_guard lock(events_->mutex);
            events_->entries.emplace_back(platform::toUtf8(text), type);
        },
        std::make_shared<kiv::DriverM710>(nullptr));
    service_->OnSuspend();
    Attach("1.0.72.6");
    Arrive(CameraNode::Interface0);
    Settle();
    kind->refuse = true;
    Resume(true);
    Elapse();
    const auto errors = logger_->Messages(tqsdk::LOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Events(), (std::vector<std::pair<std::string, unsigned short>>{{errors[0], 1}}));
    EXPECT_EQ(Listed(), 0);

    kind->refuse = false;
    Remove(CameraNode::Interface0);
    Arrive(CameraNode::Interface0);
    Settle();
    EXPECT_EQ(Listed(), 1);
}
