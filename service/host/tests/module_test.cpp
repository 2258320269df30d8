// The service module in process: HandlerEx's tables of controls, device and power events driven
// directly against a recording service object, with the log and the event log captured; the
// multi-camera switch; COM security.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "platform/comsecurity.h"
#include "platform/service_sim.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/security.h"
#include "platform/strings.h"
#include "service/host/ServiceModule.h"

namespace {

using kivtest::RecordingLogger;

// What the module told its service object, one line a call.
struct Calls {
    // Guards lines. Under ServiceMain the service object is driven from the dispatcher's side
    // while the test reads from its own thread, so both Add and Take lock it. throwOnPower is
    // outside it and is set before the control that reads it is sent.
    std::mutex mutex;
    std::vector<std::string> lines;
    bool throwOnPower = false;
    void Add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    // Moves the lines out and leaves the list empty, so a check sees just the calls made since the
    // previous Take. The table-driven tests rely on this: a leftover call from one row would fail
    // the next.
    std::vector<std::string> Take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

// Filters the logger's records by level and keeps their order. Nothing is cleared by reading: a
// second call returns the earlier messages again.
std::vector<std::string> Messages(RecordingLogger& logger, int32_t level) {
    std::vector<std::string> out;
    for (const auto& r : logger.Records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

// Stands in for the real service object and turns each callback into one text line. The lines live
// in a shared Calls rather than in this object, because the module creates the object itself and
// the test holds no pointer to it.
class RecordingService final : public kiv::IService {
public:
    explicit RecordingService(std::shared_ptr<Calls> calls) : m_calls(std::move(calls)) {}
    void OnConnect(std::u16string name) override { m_calls->Add("OnConnect " + platform::toUtf8(name)); }
    void OnDisconnect(std::u16string name) override { m_calls->Add("OnDisconnect " + platform::toUtf8(name)); }
    void OnResume() override { Power("OnResume"); }
    void OnSuspend() override { Power("OnSuspend"); }
    void OnBusQueryRemove() override { m_calls->Add("OnBusQueryRemove"); }
    void OnStop() override { m_calls->Add("OnStop"); }

private:
    // Records the call before throwing, so a test of a failing power event can check both that the
    // callback was reached and what the module did with the exception. For "OnSuspend" the
    // exception text is "OnSuspend failed".
    void Power(const char* what) {
        m_calls->Add(what);
        if (m_calls->throwOnPower) throw std::runtime_error(std::string(what) + " failed");
    }
    std::shared_ptr<Calls> m_calls;
};

// Replaces just the creation of the service object; the control handling under test stays that of
// CZtServiceMavoModule.
class TestModule final : public CZtServiceMavoModule {
public:
    explicit TestModule(std::shared_ptr<Calls> calls) : CZtServiceMavoModule(nullptr), m_calls(std::move(calls)) {}
    kiv::IService* CreateServiceObject() override { return new RecordingService(m_calls); }

private:
    std::shared_ptr<Calls> m_calls;
};

// Calls HandlerEx straight from the test thread, with no dispatcher and no ServiceMain running.
// What the module does is seen through three channels: the calls on the service object, the log
// records and the event-log entries.
class ServiceModule : public ::testing::Test {
protected:
    void SetUp() override {
        // Entries are kept as "<type> <text>", so "4 Bad service request" is an entry of the
        // platform's information type and a leading 1 marks an error.
        platform::setEventLogSink([this](const platform::EventLogEntry& entry) {
            std::lock_guard lock(m_eventsMutex);
            m_events.push_back(std::to_string(entry.type) + " " + entry.text);
        });
        // ServiceMain does not run in these tests, so the service object has to be built here; the
        // recorder must exist before a control can reach it.
        module_.BuildServiceObjectForTesting();
    }
    // The sink captures this fixture, and m_events and its mutex are declared after module_ and so
    // destroyed before it. Dropping the sink first keeps a late entry from reaching destroyed
    // members.
    void TearDown() override { platform::setEventLogSink(nullptr); }

    // Takes the entries and empties the list, as Calls::Take does, so comparing with a one-element
    // vector also proves that nothing else was written since the last look.
    std::vector<std::string> Events() {
        std::lock_guard lock(m_eventsMutex);
        return std::exchange(m_events, {});
    }
    // The same filter over the fixture's own logger. The records pile up over a test, so a loop
    // that wants one step's messages notes the size beforehand and erases that many from the
    // front.
    std::vector<std::string> Messages(int32_t level) {
        std::vector<std::string> out;
        for (const auto& r : logger_.Records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // Builds a device-interface record as the platform delivers it: a fixed header followed
    // directly by the name. The structure declares only the start of the name, so the buffer is
    // sized from the offset of dbcc_name plus the UTF-16 units and their terminator; a 3-character
    // name takes (3 + 1) * 2 = 8 bytes there. The vector zeroes the fields that are not set. The
    // record is valid only while the returned vector lives.
    static std::vector<unsigned char> Interface(const std::u16string& name) {
        std::vector<unsigned char> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * 2);
        auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
        header->dbcc_size = static_cast<DWORD>(record.size());
        header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        std::memcpy(header->dbcc_name, name.c_str(), (name.size() + 1) * 2);
        return record;
    }

    // Not handed to the module: being alive is enough for it to collect the log. It is declared
    // before module_, so it exists for the module's whole life.
    RecordingLogger logger_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    // Takes a copy of calls_, which therefore has to be declared above it; members are initialized
    // in declaration order.
    TestModule module_{calls_};
    std::mutex m_eventsMutex;
    std::vector<std::string> m_events;
};

TEST_F(ServiceModule, ControlsOutsideTheTableAreBadRequestsAndTheRestChangeNothing) {
    // Pause, continue, interrogate and shutdown (2 to 5) are taken silently: result 0, no call and
    // no event-log entry.
    for (DWORD control : {2u, 3u, 4u, 5u}) {
        EXPECT_EQ(module_.HandlerEx(control, 0, nullptr), 0u) << control;
        EXPECT_TRUE(calls_->Take().empty()) << control;
        EXPECT_TRUE(Events().empty()) << control;
    }
    // The values left out are stop (1), device event (11) and power event (13), which have tests
    // of their own. A refused control returns 0 just like an accepted one, so the event-log entry
    // is what tells them apart.
    for (DWORD control : {0u, 6u, 7u, 8u, 9u, 10u, 12u, 14u, 0x100u}) {
        EXPECT_EQ(module_.HandlerEx(control, 0, nullptr), 0u) << control;
        EXPECT_TRUE(calls_->Take().empty()) << control;
        EXPECT_EQ(Events(), std::vector<std::string>{"4 Bad service request"}) << control;
    }
}

// For a device interface the event type alone picks the callback, and the path is passed on
// unchanged. A type with no callback still leaves its log records.
TEST_F(ServiceModule, DeviceInterfaceEventsReachTheServiceObjectByType) {
    const std::u16string path = u"\\\\?\\USB#VID_2F5E&PID_0A80#1000001#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const std::string text = platform::toUtf8(path);
    // A pending removal is treated as a completed one: the same OnDisconnect call and the same
    // DBT_DEVICEREMOVECOMPLETE text. A query for removal is logged but not passed on. The rows
    // with an empty record leave just the two records that are common to every type.
    const struct {
        DWORD type;
        std::vector<std::string> calls;
        std::string record;  // the INFO record after "OnDeviceEvent: <path>", or empty
    } cases[] = {
        {DBT_DEVICEARRIVAL, {"OnConnect " + text}, "DBT_DEVICEARRIVAL: " + text},
        {DBT_DEVICEQUERYREMOVE, {}, "DBT_DEVICEQUERYREMOVE: " + text},
        {DBT_DEVICEQUERYREMOVEFAILED, {}, ""},
        {DBT_DEVICEREMOVEPENDING, {"OnDisconnect " + text}, "DBT_DEVICEREMOVECOMPLETE: " + text},
        {DBT_DEVICEREMOVECOMPLETE, {"OnDisconnect " + text}, "DBT_DEVICEREMOVECOMPLETE: " + text},
        {0x8006, {}, ""},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> record = Interface(path);
        // Remembers how many messages the earlier rows left, so that they can be cut off before
        // this row's are compared.
        const size_t before = Messages(tqsdk::LOG_INFO).size();
        EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_DEVICEEVENT, c.type, record.data()), 0u);
        EXPECT_EQ(calls_->Take(), c.calls) << std::hex << c.type;
        std::vector<std::string> info = Messages(tqsdk::LOG_INFO);
        info.erase(info.begin(), info.begin() + long(before));
        // The type is logged in decimal: DBT_DEVICEARRIVAL, 0x8000, appears as "OnDeviceEvent
        // Type: 32768". The whole list is compared, so the order of the records matters and an
        // additional one fails the row.
        std::vector<std::string> expected{"OnDeviceEvent Type: " + std::to_string(c.type), "OnDeviceEvent: " + text};
        if (!c.record.empty()) expected.push_back(c.record);
        EXPECT_EQ(info, expected) << std::hex << c.type;
    }
}

TEST_F(ServiceModule, HandleEventsOnlyQueryRemoveTheBusAndOtherDeviceTypesAreIgnored) {
    DEV_BROADCAST_HANDLE handle{};
    handle.dbch_size = sizeof handle;
    handle.dbch_devicetype = DBT_DEVTYP_HANDLE;
    handle.dbch_handle = reinterpret_cast<HANDLE>(0x1234);
    // With a handle record a pending removal goes with the query, not with the completed removal
    // as it does for an interface: both the query and the pending event call OnBusQueryRemove and
    // log the query's text. Arrival and completion are logged and call nothing.
    const struct {
        DWORD type;
        bool busQueryRemove;
        const char* record;
    } cases[] = {{DBT_DEVICEQUERYREMOVE, true, "DBT_DEVICEQUERYREMOVE: "},
                 {DBT_DEVICEREMOVEPENDING, true, "DBT_DEVICEQUERYREMOVE: "},
                 {DBT_DEVICEREMOVECOMPLETE, false, "DBT_DEVICEREMOVECOMPLETE: "},
                 {DBT_DEVICEARRIVAL, false, "DBT_DEVICEARRIVAL: "}};
    for (const auto& c : cases) {
        EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_DEVICEEVENT, c.type, &handle), 0u);
        EXPECT_EQ(calls_->Take(), c.busQueryRemove ? std::vector<std::string>{"OnBusQueryRemove"} : std::vector<std::string>{});
        const std::vector<std::string> info = Messages(tqsdk::LOG_INFO);
        ASSERT_FALSE(info.empty());
        // rfind with position 0 can match only at the start, so this is a prefix test. The text
        // after the colon is left open, since a handle record carries no device path.
        EXPECT_EQ(info.back().rfind(c.record, 0), 0u) << info.back();
    }
    // A bare header of device type 2 with nothing behind it. The type has to be judged from the
    // header alone, before the record is taken for one of the larger structures.
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), 2, 0};
    EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, &volume), 0u);
    EXPECT_TRUE(calls_->Take().empty());
}

TEST_F(ServiceModule, PowerEventsSuspendAndResumeAndTheDisplayStateByItsFirstByte) {
    // Laid out as a POWERBROADCAST_SETTING: a 16-byte GUID, a 4-byte length and then the data,
    // which starts at byte 20. The 24 bytes leave room for a 4-byte value.
    unsigned char record[24] = {};
    auto* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(record);
    setting->PowerSetting = GUID_CONSOLE_DISPLAY_STATE;
    setting->DataLength = 4;
    // A display state of 0 suspends the service object, 1 resumes it and 2 is handled without a
    // call. Result 0 means handled, even when nothing was called; the types that are not handled
    // return 1.
    const struct {
        DWORD type;
        int data;  // -1: no setting record
        DWORD result;
        std::vector<std::string> calls;
    } cases[] = {
        {PBT_APMSUSPEND, -1, 0, {"OnSuspend"}},
        {PBT_APMRESUMEAUTOMATIC, -1, 0, {"OnResume"}},
        {PBT_POWERSETTINGCHANGE, 0, 0, {"OnSuspend"}},
        {PBT_POWERSETTINGCHANGE, 1, 0, {"OnResume"}},
        {PBT_POWERSETTINGCHANGE, 2, 0, {}},
        {0x7, -1, 1, {}},  // resume suspend and the rest: not handled
        {0xA, -1, 1, {}},
    };
    for (const auto& c : cases) {
        // Changes only the first data byte. The other three stay zero, so the record also reads as
        // the same number when taken as a little-endian 32-bit value.
        if (c.data >= 0) record[20] = static_cast<unsigned char>(c.data);
        const size_t before = Messages(tqsdk::LOG_DEBUG).size();
        EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_POWEREVENT, c.type, c.data >= 0 ? record : nullptr), c.result);
        EXPECT_EQ(calls_->Take(), c.calls) << std::hex << c.type << " " << c.data;
        std::vector<std::string> debug = Messages(tqsdk::LOG_DEBUG);
        debug.erase(debug.begin(), debug.begin() + long(before));
        char hex[16];
        // The log prints the type in hex without a prefix: PBT_POWERSETTINGCHANGE, 0x8013, becomes
        // "8013".
        std::snprintf(hex, sizeof hex, "%x", c.type);
        // One opening record for each event, one more for a setting, and a closing one only when
        // the event was handled. A display state of 1 gives "OnPowerEvent 8013", the line ending
        // in "data 1" and "OnPowerEvent DONE 8013"; type 0x7 gives only "OnPowerEvent 7".
        std::vector<std::string> expected{std::string("OnPowerEvent ") + hex};
        if (c.data >= 0) expected.push_back("OnPowerEvent, event type PBT_POWERSETTINGCHANGE, data " + std::to_string(c.data));
        if (c.result == 0) expected.push_back(std::string("OnPowerEvent DONE ") + hex);
        EXPECT_EQ(debug, expected);
    }
}

// An exception from the service object does not leave HandlerEx. The control still returns 0, and
// the exception's text appears once in the error log and once in the event log.
TEST_F(ServiceModule, AFailedSuspendIsLoggedAndWrittenToTheEventLog) {
    calls_->throwOnPower = true;
    EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr), 0u);
    EXPECT_EQ(calls_->Take(), std::vector<std::string>{"OnSuspend"});
    EXPECT_EQ(Messages(tqsdk::LOG_ERROR), std::vector<std::string>{"OnSuspend failed"});
    EXPECT_EQ(Events(), std::vector<std::string>{"4 OnSuspend failed"});
}

// The stop control returns at once with the state at stop pending. No ServiceMain runs here to
// carry the stop through, so the state goes no further.
TEST_F(ServiceModule, StopPostsTheQuitAndMarksStopPending) {
    EXPECT_EQ(module_.HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr), 0u);
    EXPECT_EQ(module_.CurrentState(), SERVICE_STOP_PENDING);
    EXPECT_TRUE(calls_->Take().empty());  // the service object's own OnStop comes at the end of ServiceMain
}

// ---- ServiceMain under the dispatcher, in this process ----------------------------------------------------

class CountingProvider final : public platform::service::DeviceEventProvider {
public:
    // Drops the callback, so no device event arrives in these runs; the provider just keeps count.
    // The comma expression raises both counters and returns the second, which makes the first id
    // 1.
    uint64_t subscribe(platform::service::DeviceChangeCallback) override {
        std::lock_guard lock(mutex);
        return ++live, ++next;
    }
    void unsubscribe(uint64_t) override {
        std::lock_guard lock(mutex);
        --live;
    }
    // Public, because the tests lock it themselves while they read the counters.
    std::mutex mutex;
    // Registrations still standing; next counts those ever made, so next 1 with live 0 means one
    // was registered and undone.
    int live = 0;
    uint64_t next = 0;
};

// A module whose service object's construction fails, or waits until the test lets it go.
class StagedModule final : public CZtServiceMavoModule {
public:
    explicit StagedModule(std::shared_ptr<Calls> calls) : CZtServiceMavoModule(nullptr), m_calls(std::move(calls)) {}
    // Called by ServiceMain while the service is starting. It announces itself through building,
    // then either throws or holds the start at this point until go is set. The wait releases the
    // mutex, which is what lets the test take it and set go.
    kiv::IService* CreateServiceObject() override {
        std::unique_lock lock(mutex);
        building = true;
        changed.notify_all();
        if (fail) throw std::runtime_error("no camera service today");
        changed.wait(lock, [&] { return go; });
        return new RecordingService(m_calls);
    }
    std::mutex mutex;
    std::condition_variable changed;
    // building and go cross between threads under mutex. fail is set before the dispatcher thread
    // is created, so it needs no lock.
    bool fail = false, building = false, go = false;

private:
    std::shared_ptr<Calls> m_calls;
};

// The service table takes a plain function pointer with no context argument, so StagedMain finds
// the module through this global. SetUp sets it and TearDown clears it; a test has to join its
// dispatcher thread before it ends.
StagedModule* g_staged = nullptr;
void StagedMain(DWORD argc, LPWSTR* argv) { g_staged->ServiceMain(argc, argv); }

// Runs ServiceMain under the dispatcher on a second thread of this process, with its own runtime
// folder and a counting device-event provider. Environment and provider belong to the whole
// process, so TearDown puts them back.
class ServiceMainRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests of this fixture share one process id and so one path, which is why what an
        // earlier one left is removed first.
        dir_ = std::filesystem::temp_directory_path() / ("service_module_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        ::setenv("HX_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("HX_SERVICE_NAME", "TavrixKIVM710", 1);
        // The call hands back the provider it replaces, which TearDown installs again.
        previous_ = platform::service::setDeviceEventProvider(provider_);
        platform::setEventLogSink([this](const platform::EventLogEntry& entry) {
            std::lock_guard lock(m_eventsMutex);
            m_events.push_back(std::to_string(entry.type) + " " + entry.text);
        });
        g_staged = &module_;
    }
    void TearDown() override {
        g_staged = nullptr;
        platform::setEventLogSink(nullptr);
        platform::service::setDeviceEventProvider(previous_);
        ::unsetenv("HX_SERVICE_NAME");
        ::unsetenv("HX_RUNTIME_DIR");
        // Uses the overload that reports through an error code, so a cleanup that fails does not
        // throw out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // The dispatcher call blocks until the service has stopped, so joining the returned thread
    // waits for the end of the run. The caller must join it. The name and the table are locals of
    // the thread and live as long as the call that uses them; the pair of nulls ends the table.
    std::thread Dispatch() {
        return std::thread([] {
            char16_t name[] = u"TavrixKIVM710";
            const SERVICE_TABLE_ENTRYW table[] = {{name, StagedMain}, {nullptr, nullptr}};
            EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
        });
    }
    // The status record that is kept in the runtime folder, as text. It is empty when the file
    // cannot be opened.
    std::string Record() {
        std::ifstream in(platform::service::ServiceStatusPath(u"TavrixKIVM710"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Returns a copy and keeps the list, unlike the taking version in ServiceModule, so it can be
    // read again.
    std::vector<std::string> Events() {
        std::lock_guard lock(m_eventsMutex);
        return m_events;
    }

    std::filesystem::path dir_;
    RecordingLogger logger_;
    std::shared_ptr<CountingProvider> provider_ = std::make_shared<CountingProvider>();
    std::shared_ptr<platform::service::DeviceEventProvider> previous_;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
    StagedModule module_{calls_};
    std::mutex m_eventsMutex;
    std::vector<std::string> m_events;
};

// Mended: a failure while the service starts is reported as one, with nothing left registered.
TEST_F(ServiceMainRun, AFailureWhileStartingStopsWithItsCodeAndUndoesTheRegistrations) {
    module_.fail = true;
    std::thread dispatcher = Dispatch();
    dispatcher.join();
    EXPECT_EQ(module_.CurrentState(), SERVICE_STOPPED);
    // A plain std::runtime_error carries no result code of its own and is reported as E_FAIL.
    EXPECT_EQ(module_.ExitCode(), static_cast<DWORD>(E_FAIL));
    // The record holds the same code in unsigned decimal: E_FAIL, 0x80004005, is 2147500037. State
    // 1 is SERVICE_STOPPED.
    EXPECT_NE(Record().find("state=1 controls=1 exit=2147500037"), std::string::npos) << Record();
    EXPECT_EQ(Events(), std::vector<std::string>{"1 no camera service today"});
    std::lock_guard lock(provider_->mutex);
    EXPECT_EQ(provider_->next, 1u);  // the device notification was registered ...
    EXPECT_EQ(provider_->live, 0);   // ... and undone
    std::vector<std::string> errors = Messages(logger_, tqsdk::LOG_ERROR);
    EXPECT_EQ(errors, std::vector<std::string>{"no camera service today"});
}

// A stop while the service object is being built: the state never reaches running.
TEST_F(ServiceMainRun, AStopBeforeRunningWins) {
    std::thread dispatcher = Dispatch();
    {
        std::unique_lock lock(module_.mutex);
        // Waits until ServiceMain is inside CreateServiceObject. Without this the stop could
        // arrive before the service has got that far.
        ASSERT_TRUE(module_.changed.wait_for(lock, std::chrono::seconds(30), [&] { return module_.building; }));
    }
    std::string reply;
    // Answered while the construction is still held, since go is set only afterwards. A control
    // that waited for the service object would block here for good.
    ASSERT_EQ(platform::service::SendServiceControl(u"TavrixKIVM710", "stop", &reply), 0u) << reply;
    {
        std::lock_guard lock(module_.mutex);
        module_.go = true;
        module_.changed.notify_all();
    }
    dispatcher.join();
    EXPECT_EQ(module_.CurrentState(), SERVICE_STOPPED);
    const std::vector<std::string> events = Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "4 Service started/resumed"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "4 Service stopped"), 1);
    // The object was completed after the stop came in, and it still gets its OnStop although the
    // service never ran.
    EXPECT_EQ(calls_->Take(), std::vector<std::string>{"OnStop"});
    const std::vector<std::string> info = Messages(logger_, tqsdk::LOG_INFO);
    EXPECT_NE(std::find(info.begin(), info.end(), "CONNECTED STANDBY mode is not supported"), info.end());
    // Looks for exactly one start message, whatever stands between the fixed ends. Prefix and
    // suffix are 10 characters each, so a size above 19 makes sure that they do not overlap and
    // that substr starts inside the text.
    EXPECT_EQ(std::count_if(info.begin(), info.end(), [](const std::string& m) {
                  return m.rfind("TavrixKIV ", 0) == 0 && m.size() > 19 && m.substr(m.size() - 10) == " Starting.";
              }),
              1);
    std::lock_guard lock(provider_->mutex);
    EXPECT_EQ(provider_->live, 0);
}

TEST(ServiceProgram, TheStartArgumentsAreLoggedAndAMissingApplicationIdEndsTheRun) {
    // A store that nothing has been written to, so the lookup of the application id finds no key.
    const std::filesystem::path store =
        std::filesystem::temp_directory_path() / ("service_program_registry_" + std::to_string(::getpid()));
    const char* previous = std::getenv("HX_REGISTRY_PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string kept = previous ? previous : "";
    ::setenv("HX_REGISTRY_PATH", store.c_str(), 1);
    RecordingLogger logger;
    for (const char16_t* arguments : {u"", u"-Embedding"}) {
        EXPECT_EQ(ServiceProgramMain(arguments, u"\"/opt/hx/TavrixKIVM710\" " + std::u16string(arguments), 1),
                  int(ERROR_FILE_NOT_FOUND));
        const std::vector<std::string> info = Messages(logger, tqsdk::LOG_INFO);
        ASSERT_FALSE(info.empty());
        // Being the last info record, it shows that the arguments are logged before the missing
        // key ends the run. Empty arguments leave the bare text with its trailing space.
        EXPECT_EQ(info.back(), "Service start arguments: " + platform::toUtf8(arguments));
    }
    if (previous)
        ::setenv("HX_REGISTRY_PATH", kept.c_str(), 1);
    else
        ::unsetenv("HX_REGISTRY_PATH");
    std::error_code ignored;
    std::filesystem::remove(store, ignored);
    std::filesystem::remove(store.string() + ".lock", ignored);
}

// The text looked for includes its leading hyphen and may stand anywhere in the line.
// "/x-multi-experimentalish" matches in the middle of a word, while "/multi-experimental" has no
// hyphen before "multi" and does not.
TEST(ServiceModuleSwitch, TheMultiCameraTextIsACaseSensitiveSubstring) {
    const struct {
        const char16_t* line;
        bool multi;
    } cases[] = {{u"", false},
                 {u"-multi-experimental", true},
                 {u"/x-multi-experimentalish -Service", true},
                 {u"-MULTI-EXPERIMENTAL", false},
                 {u"/multi-experimental", false},
                 {u"-Embedding", false}};
    for (const auto& c : cases) EXPECT_EQ(SelectsMultiCamera(c.line), c.multi) << platform::toUtf8(c.line);
}

TEST(ComSecurity, TheServiceDescriptorIsAcceptedOnceAndBadOnesAreRefused) {
    // Initialized but left without owner, group and access list; the call refuses it.
    SECURITY_DESCRIPTOR empty{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&empty, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_EQ(CoInitializeSecurity(&empty, -1, nullptr, nullptr, 6, 2, nullptr, 0x3040, nullptr), E_INVALIDARG);
    {
        // Read through the binary layout: a null or malformed access list, an owner that is no SID
        // and the self-relative form are all refused before the once-a-process flag is touched.
        PSID admins = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &admins));
        // 32 bytes is exactly the list with one entry: an 8-byte header plus an entry of 8 bytes
        // and the 16-byte SID S-1-5-32-544. A claimed second entry would therefore start at the
        // end of the buffer. The alignment suits the 32-bit fields inside.
        alignas(8) BYTE good[32], broken[32];
        ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(good), sizeof good, ACL_REVISION));
        ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(good), ACL_REVISION, COM_RIGHTS_EXECUTE, admins));
        std::memcpy(broken, good, sizeof good);
        reinterpret_cast<PACL>(broken)->AceCount = 2;  // the second entry runs past the list
        BYTE notSid[8] = {};
        // Returns an absolute descriptor, which holds pointers to the owner, group and list and
        // not copies of them. These have to outlive the descriptor, which is why admins is freed
        // only at the end of the block.
        const auto made = [&](PSID owner, BOOL present, PACL dacl) {
            SECURITY_DESCRIPTOR sd;
            EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
            EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, owner, FALSE));
            EXPECT_TRUE(SetSecurityDescriptorGroup(&sd, admins, FALSE));
            EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, present, dacl, FALSE));
            return sd;
        };
        SECURITY_DESCRIPTOR refused[] = {made(admins, TRUE, nullptr), made(admins, TRUE, reinterpret_cast<PACL>(broken)),
                                         made(notSid, TRUE, reinterpret_cast<PACL>(good))};
        for (auto& sd : refused)
            EXPECT_EQ(CoInitializeSecurity(&sd, -1, nullptr, nullptr, 6, 2, nullptr, 0x3040, nullptr), E_INVALIDARG);
        SECURITY_DESCRIPTOR absolute = made(admins, TRUE, reinterpret_cast<PACL>(good));
        DWORD length = 0;
        // The first call has no buffer and is expected to fail; it is made for the size it writes
        // to length, so its result is not checked.
        MakeSelfRelativeSD(&absolute, nullptr, &length);
        std::vector<BYTE> relative(length);
        ASSERT_TRUE(MakeSelfRelativeSD(&absolute, relative.data(), &length));
        // Carries the same owner, group and list as the absolute one, so the form is the one thing
        // that can be refused here.
        EXPECT_EQ(CoInitializeSecurity(relative.data(), -1, nullptr, nullptr, 6, 2, nullptr, 0x3040, nullptr),
                  E_INVALIDARG);
        LocalFree(admins);
    }
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(u"S-1-5-x", &sid));
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &sid));
    LocalFree(sid);
    TestModule module(std::make_shared<Calls>());
    // Once a process: a ServiceMain run earlier in this process may have set it.
    const HRESULT first = module.InitializeSecurity();
    EXPECT_TRUE(first == S_OK || first == RPC_E_TOO_LATE) << std::hex << first;
    // Holds whichever way the first call went: after either accepted result the security of this
    // process is already set.
    EXPECT_EQ(module.InitializeSecurity(), RPC_E_TOO_LATE);
}

}  // namespace
