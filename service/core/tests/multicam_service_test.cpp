// The multi-camera service over scripted cameras: which devices and driver registrations each
// enumeration leaves, the failures of one camera, the virtual-driver branches, power events, the
// event queue and the order of destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "RecordingLogger.h"
#include "kiv/MultiCamService.h"
#include "kiv/Platform.h"
#include "platform/strings.h"

namespace {

using Calls = std::vector<std::string>;

// What the scripted cameras do; the plug-in and wrappers are stateless by type, so they read it here.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<unsigned> attached;  // the plug-in's list, in its order
    bool listThrows = false;
    std::set<unsigned> incomplete;      // the presence test finds no hardware
    std::set<unsigned> unopened;        // the wrapper's device information stays empty
    std::set<unsigned> refusing;        // OnDeviceConnected throws
    std::vector<std::string> presence;  // the texts the presence test was asked with
    bool holdList = false;              // the plug-in's list waits until released
    bool listing = false;
    std::vector<std::string> order;  // wrappers made and destroyed, across objects

    void Hold() {
        std::lock_guard lock(mutex);
        holdList = true;
    }
    void Release() {
        std::lock_guard lock(mutex);
        holdList = false;
        changed.notify_all();
    }
    bool AwaitListing() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [&] { return listing; });
    }
    void Note(std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    }
    // The script lives as long as the process: each test starts from an empty one.
    void Reset() {
        std::lock_guard lock(mutex);
        attached.clear();
        listThrows = holdList = listing = false;
        incomplete.clear();
        unopened.clear();
        refusing.clear();
        presence.clear();
        order.clear();
    }
};

Script& TheScript() {
    static Script script;
    return script;
}

std::string Text(unsigned serial) { return std::to_string(serial); }

// A camera adapter built from its serial number; connecting fills its device information.
class ScriptedWrapper final : public kiv::ICameraWrapper {
  public:
    explicit ScriptedWrapper(unsigned serial) : m_serial(serial) {}
    ~ScriptedWrapper() override { TheScript().Note("~wrapper " + Text(m_serial)); }

    void OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper> hardware) override {
        Script& s = TheScript();
        std::lock_guard lock(s.mutex);
        if (s.refusing.count(m_serial))
            throw kiv::DeviceFailedException("cannot open", KZT_STATUS_DEVICE_FAILED);
        if (s.unopened.count(m_serial)) return;
        m_info = hardware->GetDeviceBaseInfo();
        platform::copyString(m_info.serial, std::size(m_info.serial), platform::toUtf16(Text(m_serial)));
    }
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType) override { return m_info; }
    std::vector<kiv::ProfileInfo> DriverProfiles() override {
        return {kiv::ProfileInfo{0x32595559, 1, m_serial % 1000, 480, 30, 0, kiv::ClientType{1}}};
    }
    std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
    GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation() override {
        return {{2, KZTCapture::Device::PropertyInfo{}}};
    }

    std::shared_ptr<kiv::IStreamWrapper> CreateVideoStream(const kiv::ProfileSet&,
                                                           kiv::IStreamWrapper::StreamCallbacks&,
                                                           KZTPowerState::State) override {
        return nullptr;
    }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType) override { return KZTCapture::DEVICE_MODEL_M710; }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(KZTCapture::Device::Property) override { return {}; }
    float QueryProperty(KZTCapture::Device::Property) override { return 0; }
    std::pair<bool, float> QueryPropertyAuto(KZTCapture::Device::Property) override { return {false, 0}; }
    void SetPropertyAuto(KZTCapture::Device::Property, int, float) override {}
    void SetProperty(KZTCapture::Device::Property, float) override {}
    uint32_t GetSerializedProjectionSize() override { return 0; }
    std::vector<unsigned char> GetSerializedProjectionData() override { return {}; }
    std::u16string Name(kiv::ClientType) override { return u"scripted"; }
    bool IsMatchingFirmwareVersion(std::string&, std::string&) override { return true; }
    void RestoreProperties(bool) override {}
    void PrepareSuspend() override {}
    std::vector<KZTCapture::Device::Property> SupportedProperties() override { return {}; }
    std::vector<kiv::ProfileInfo> Profiles() override { return m_profiles; }
    std::vector<KZTCapture::StreamType> SupportedStreamTypes() override { return m_types; }
    bool IsStreamProfileSetValid(const kiv::ProfileSet&) override { return true; }
    kztStatus SuspendDevice() override { return 0; }
    kztStatus ResumeDevice(bool) override { return 0; }
    std::vector<kiv::ProfileInfo> ColorProfiles() override { return DriverProfiles(); }

  private:
    const unsigned m_serial;
    _DeviceBaseInfo m_info{};
    std::vector<kiv::ProfileInfo> m_profiles;
    std::vector<KZTCapture::StreamType> m_types;
};

struct ScriptedPlugin {
    std::vector<unsigned> CameraSerialNumbers(const kiv::MultiCamServiceBase::EventCallback&) {
        Script& s = TheScript();
        std::unique_lock lock(s.mutex);
        std::vector<unsigned> list = s.attached;  // read before a hold, as the library would
        s.listing = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.holdList; });
        s.listing = false;
        if (s.listThrows) throw std::runtime_error("library gone");
        return list;
    }
    std::function<bool(std::shared_ptr<kiv::CaptureDevice>, const unsigned&)> SerialNumberMatcher() {
        return [](std::shared_ptr<kiv::CaptureDevice> device, const unsigned& serial) {
            const _DeviceBaseInfo info = device->GetDeviceInfo(kiv::ClientType{1});
            return std::u16string(info.serial) == platform::toUtf16(Text(serial));
        };
    }
};

// The camera kind: hardware with the panel 5 unless the script says the camera is incomplete; the
// devices' pins write into `log`.
class ScriptedKind final : public kiv::ICamera {
  public:
    std::unique_ptr<kiv::ICameraWrapper> CreateCameraWrapper() override { return nullptr; }
    KZTBase* CreateProjection(std::weak_ptr<kiv::CaptureDeviceBase>, uint64_t, bool, bool) override {
        return nullptr;
    }
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist(std::string serial) override {
        Script& s = TheScript();
        std::lock_guard lock(s.mutex);
        s.presence.push_back(serial);
        for (unsigned incomplete : s.incomplete)
            if (Text(incomplete) == serial) return nullptr;
        _DeviceBaseInfo info{};
        info.panel = 5;
        return std::make_shared<kiv::IHardwareWrapper>(info);
    }
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist() override { return nullptr; }
    bool IsCameraDevice(std::u16string) override { return true; }
    GUID ClassId() override { return {}; }
    uint32_t ImplementationId() override { return 0; }
    GUID DeviceInterfaceClass() override { return {}; }
    std::map<uint32_t, std::vector<std::vector<kiv::ProfileInfo>>> GetStreamProfileSets(
        std::map<KZTCapture::StreamType, std::vector<kiv::ProfileInfo>>) override {
        return {};
    }
    std::unique_ptr<kiv::StreamPinManagerBase> CreateStreamPinManager(
        const std::shared_ptr<kiv::ICameraWrapper>& camera) override {
        return std::make_unique<kivtest::RecordingPinManager>(camera, log);
    }
    std::u16string DeviceTag() override { return u"test"; }

    std::shared_ptr<kivtest::CallLog> log = std::make_shared<kivtest::CallLog>();
};

// Writes every call down; paths containing "VDRV" belong to a virtual driver.
class RecordingDrivers final : public kiv::IDrivers {
  public:
    bool IsDriverDevice(std::u16string path) override {
        Add("IsDriverDevice");
        return path.find(u"VDRV") != std::u16string::npos;
    }
    void AttachDevice(std::shared_ptr<kiv::CaptureDevice>& device, int panel, unsigned key) override {
        Add("AttachDevice(" + std::string(device ? "device" : "null") + "," + std::to_string(panel) + "," +
            Text(key) + ")");
    }
    void AttachDevice(std::shared_ptr<kiv::CaptureDevice>&, int) override { Add("AttachDevice"); }
    void DetachDevice(unsigned key) override { Add("DetachDevice(" + Text(key) + ")"); }
    void DetachDevice() override { Add("DetachDevice"); }
    bool IsDriverArrival(std::u16string) override { return false; }
    void Start() override { Add("Start"); }
    void Stop() override { Add("Stop"); }
    void RemoveDriver(unsigned key) override {
        Add("RemoveDriver(" + Text(key) + ")");
        if (removeThrows) throw std::runtime_error("driver store gone");
    }
    void AddDriver(unsigned key, std::vector<kiv::ProfileInfo> profiles,
                   std::vector<std::pair<KZTCapture::Device::Property, KZTCapture::Device::PropertyInfo>>
                       properties) override {
        Add("AddDriver(" + Text(key) + "," + std::to_string(profiles.size()) + "," +
            std::to_string(profiles.empty() ? 0 : profiles[0].width) + "," +
            std::to_string(properties.size()) + ")");
    }
    // The calls other than IsDriverDevice since the last Take.
    Calls Take() {
        std::lock_guard lock(m_mutex);
        Calls out;
        for (std::string& call : m_calls)
            if (call != "IsDriverDevice") out.push_back(std::move(call));
        m_calls.clear();
        return out;
    }

    bool removeThrows = false;

  private:
    void Add(std::string call) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        TheScript().Note("drivers " + m_calls.back());
    }
    std::mutex m_mutex;
    Calls m_calls;
};

using Service = kiv::MultiCamService<unsigned, ScriptedWrapper, ScriptedPlugin>;

// Each test runs in its own process, so the platform and the script start empty.
class MultiCam : public ::testing::Test {
  protected:
    void SetUp() override {
        TheScript().Reset();
        logger_.SetLevel(tqsdk::LOG_VERBOSE);
    }
    void TearDown() override { TheScript().Release(); }

    void Attach(std::vector<unsigned> serials) {
        std::lock_guard lock(TheScript().mutex);
        TheScript().attached = std::move(serials);
    }
    std::unique_ptr<Service> Make() {
        return std::make_unique<Service>(
            kind_,
            [this](std::u16string text, unsigned short type) {
                std::lock_guard lock(eventsMutex_);
                events_.push_back(platform::toUtf8(text) + "|" + std::to_string(type));
            },
            drivers_);
    }
    // The serial texts of the listed devices, in list order.
    static std::vector<std::string> Listed() {
        std::vector<std::string> out;
        kiv::Platform& list = kiv::GetPlatform();
        for (int i = 0; i < list.DeviceCount(0); ++i)
            out.push_back(
                platform::toUtf8(std::u16string(list.DeviceBaseInfo(i, 0, kiv::ClientType{1}).serial)));
        return out;
    }
    // Completed enumerations, by their exit traces.
    size_t Enumerations() {
        size_t n = 0;
        for (const auto& r : logger_.Records())
            if (r.line == 42 && r.message == kiv::multicam::kEnumerateDevices) ++n;
        return n;
    }
    bool AwaitEnumerations(size_t count) {
        return logger_.WaitFor([&](const std::vector<kivtest::Record>& records) {
            return size_t(std::count_if(records.begin(), records.end(), [](const kivtest::Record& r) {
                       return r.line == 42 && r.message == kiv::multicam::kEnumerateDevices;
                   })) >= count;
        });
    }
    std::vector<std::string> Messages(int32_t level) {
        std::vector<std::string> out;
        for (const auto& r : logger_.Records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }

    kivtest::RecordingLogger logger_;
    std::shared_ptr<ScriptedKind> kind_ = std::make_shared<ScriptedKind>();
    std::shared_ptr<RecordingDrivers> drivers_ = std::make_shared<RecordingDrivers>();
    std::mutex eventsMutex_;
    std::vector<std::string> events_;
};

constexpr unsigned kA = 1000001, kHigh = 3000000001u, kC = 42;

// Each camera is registered under its own serial number and keeps its entry when another leaves.
TEST_F(MultiCam, CamerasAreKeyedBySerialAndEachLeavesOnItsOwn) {
    Attach({kHigh, kA});
    auto service = Make();
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1000001", "3000000001"}));  // ascending
    EXPECT_EQ(drivers_->Take(), (Calls{"Start", "AddDriver(1000001,1,1,1)", "AddDriver(3000000001,1,1,1)"}));
    EXPECT_EQ(TheScript().presence, (std::vector<std::string>{"1000001", "3000000001"}));

    // A virtual driver of each camera finds that camera's own entry.
    service->OnConnect(u"\\\\?\\VDRV#SerialNumber-b2d05e01#x");
    service->OnConnect(u"\\\\?\\VDRV#SERIALNUMBER-000f4241");
    EXPECT_EQ(drivers_->Take(),
              (Calls{"AttachDevice(device,5,3000000001)", "AttachDevice(device,5,1000001)"}));

    Attach({kHigh});
    service->OnDisconnect(u"usb");
    ASSERT_TRUE(AwaitEnumerations(2));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"3000000001"}));
    EXPECT_EQ(drivers_->Take(), (Calls{"RemoveDriver(1000001)"}));
    const auto debug = Messages(tqsdk::LOG_DEBUG);
    EXPECT_NE(std::find(debug.begin(), debug.end(), "Remove: 1000001"), debug.end());
    // The remaining camera's entry is still there; the gone one's is not.
    service->OnConnect(u"VDRV SERIALNUMBER-B2D05E01");
    service->OnConnect(u"VDRV SERIALNUMBER-000F4241");
    EXPECT_EQ(drivers_->Take(), (Calls{"AttachDevice(device,5,3000000001)"}));

    Attach({kHigh, kA});  // the camera comes back
    service->OnConnect(u"usb");
    ASSERT_TRUE(AwaitEnumerations(3));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"3000000001", "1000001"}));
    EXPECT_EQ(drivers_->Take(), (Calls{"AddDriver(1000001,1,1,1)"}));

    service.reset();
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(drivers_->Take(), (Calls{"RemoveDriver(1000001)", "RemoveDriver(3000000001)", "Stop"}));
}

// One camera's failure is logged with the exception's text; the others are added; the failed one is
// not tried again until it has left and come back.
TEST_F(MultiCam, AFailedCameraIsLoggedCountedAsKnownAndRetriedOnlyAfterItCameBack) {
    struct Case {
        const char* name;
        std::set<unsigned> Script::*set;
        const char* error;  // "" for none
    } cases[] = {
        {"its open throws", &Script::refusing,
         "Failed to add the camera CameraException: cannot open (-201)."},
        {"it did not open", &Script::unopened,
         "Failed to add the camera CameraException: the camera 42 could not be opened (-201)."},
        {"its nodes are incomplete", &Script::incomplete, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (TheScript().*c.set) = {kC};
        Attach({kA, kC, kHigh});
        const size_t before = Messages(tqsdk::LOG_ERROR).size();
        auto service = Make();
        EXPECT_EQ(Listed(), (std::vector<std::string>{"1000001", "3000000001"}));
        auto errors = Messages(tqsdk::LOG_ERROR);
        errors.erase(errors.begin(), errors.begin() + std::ptrdiff_t(before));
        if (*c.error)
            EXPECT_EQ(std::count(errors.begin(), errors.end(), c.error), 1)
                << (errors.empty() ? "" : errors.back());
        else
            EXPECT_TRUE(errors.empty());
        EXPECT_EQ(drivers_->Take(),
                  (Calls{"Start", "AddDriver(1000001,1,1,1)", "AddDriver(3000000001,1,1,1)"}));

        (TheScript().*c.set).clear();
        service->EnumerateDevices();  // nothing changed in the list: not tried again
        EXPECT_EQ(Listed().size(), 2u);
        Attach({kA, kHigh});
        service->EnumerateDevices();  // it left: its removal finds no device
        EXPECT_EQ(Listed().size(), 2u);
        Attach({kA, kC, kHigh});
        service->EnumerateDevices();  // and came back, now whole
        EXPECT_EQ(Listed(), (std::vector<std::string>{"1000001", "3000000001", "42"}));
        drivers_->Take();
        service.reset();
        EXPECT_TRUE(Listed().empty());
        drivers_->Take();
        TheScript().presence.clear();
    }
}

// Two cameras reporting one serial number: the first is served, the second refused; an empty list
// and a plug-in that throws.
TEST_F(MultiCam, DuplicateSerialsAndFailingListsChangeNothingWrongly) {
    Attach({kA, kA});
    auto service = Make();
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1000001"}));
    const auto errors = Messages(tqsdk::LOG_ERROR);
    EXPECT_EQ(
        std::count(errors.begin(), errors.end(),
                   "Failed to add the camera CameraException: the serial number 1000001 is served already."),
        1);
    Attach({});
    service->EnumerateDevices();
    EXPECT_TRUE(Listed().empty());

    // A failing list: ERROR from the queue's callback, nothing changed, and the next run catches up.
    Attach({kHigh});
    TheScript().listThrows = true;
    service->OnConnect(u"usb");
    ASSERT_TRUE(logger_.WaitFor([](const std::vector<kivtest::Record>& records) {
        return std::any_of(records.begin(), records.end(), [](const kivtest::Record& r) {
            return r.level == tqsdk::LOG_ERROR && r.message == "library gone";
        });
    }));
    EXPECT_TRUE(Listed().empty());
    TheScript().listThrows = false;
    service->EnumerateDevices();
    EXPECT_EQ(Listed(), (std::vector<std::string>{"3000000001"}));
    service.reset();

    // The same during construction: the object is not made, the drivers object is stopped again.
    drivers_->Take();
    TheScript().listThrows = true;
    EXPECT_THROW(Make(), std::runtime_error);
    EXPECT_EQ(drivers_->Take(), (Calls{"Start", "Stop"}));
    TheScript().listThrows = false;
    EXPECT_THROW(Service(nullptr, nullptr, drivers_), kiv::nullptr_exception);
    EXPECT_THROW(Service(kind_, nullptr, nullptr), kiv::nullptr_exception);
}

// Events posted while an enumeration runs wait and each causes one more enumeration; the later ones
// find nothing to change. Destruction with events still queued drops them.
TEST_F(MultiCam, EventsDuringAnEnumerationQueueAndDestructionDropsTheRest) {
    Attach({kA});
    auto service = Make();
    TheScript().Hold();
    Attach({kA, kHigh});
    service->OnConnect(u"usb");
    ASSERT_TRUE(TheScript().AwaitListing());
    for (int i = 0; i < 3; ++i) service->OnConnect(u"usb");  // they return at once
    service->OnDisconnect(u"usb");
    TheScript().Release();
    ASSERT_TRUE(AwaitEnumerations(6));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1000001", "3000000001"}));
    EXPECT_EQ(drivers_->Take(), (Calls{"Start", "AddDriver(1000001,1,1,1)", "AddDriver(3000000001,1,1,1)"}));

    // One enumeration held with a new camera listed, three queued behind it, and the object
    // destroyed meanwhile: the held run finishes, the queued ones may or may not have started, and
    // whatever any of them added is gone again before the drivers object stops, with nothing after.
    TheScript().Hold();
    Attach({kA, kHigh, kC});
    service->OnConnect(u"usb");
    ASSERT_TRUE(TheScript().AwaitListing());
    for (int i = 0; i < 3; ++i) service->OnConnect(u"usb");
    {
        std::lock_guard lock(TheScript().mutex);
        TheScript().order.clear();
    }
    std::thread release([] { TheScript().Release(); });
    service.reset();
    release.join();
    EXPECT_GE(Enumerations(), 7u);
    EXPECT_LE(Enumerations(), 10u);
    EXPECT_TRUE(Listed().empty());
    const auto& order = TheScript().order;
    const auto stop = std::find(order.begin(), order.end(), "drivers Stop");
    ASSERT_NE(stop, order.end());
    EXPECT_EQ(std::count(order.begin(), order.end(), "drivers AddDriver(42,1,42,1)"), 1);
    EXPECT_EQ(std::count(order.begin(), stop, "drivers RemoveDriver(42)"), 1);
    for (auto it = stop + 1; it != order.end(); ++it) EXPECT_EQ(it->rfind("~wrapper ", 0), 0u) << *it;
}

// Suspend and resume reach every device; a failure stops at the failing device, is logged, and a
// resume failure is also reported to the event log as information.
TEST_F(MultiCam, PowerEventsReachEveryDeviceAndFailuresAreLoggedAndReported) {
    Attach({kA, kHigh});
    auto service = Make();
    kind_->log->Take();
    service->OnSuspend();
    EXPECT_EQ(kind_->log->Take(), (Calls{"pins.Pause", "pins.Pause"}));
    service->OnResume();
    EXPECT_EQ(kind_->log->Take(), (Calls{"pins.Resume", "pins.Resumed", "pins.Resume", "pins.Resumed"}));
    EXPECT_TRUE(events_.empty());

    kind_->log->ThrowAll(true);
    service->OnSuspend();
    EXPECT_EQ(kind_->log->Take(), (Calls{"pins.Pause"}));
    service->OnResume();
    EXPECT_EQ(kind_->log->Take(), (Calls{"pins.Resume"}));
    kind_->log->ThrowAll(false);
    const auto warns = Messages(tqsdk::LOG_WARN);
    EXPECT_EQ(std::count(warns.begin(), warns.end(), "CameraException: camera gone (-201)"), 1);
    const auto errors = Messages(tqsdk::LOG_ERROR);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "CameraException: camera gone (-201)"), 1);
    EXPECT_EQ(events_, (std::vector<std::string>{"CameraException: camera gone (-201)|4"}));

    // Stop and query-remove only trace: the devices stay listed.
    service->OnBusQueryRemove();
    service->OnStop();
    EXPECT_EQ(Listed().size(), 2u);
    EXPECT_EQ(drivers_->Take(), (Calls{"Start", "AddDriver(1000001,1,1,1)", "AddDriver(3000000001,1,1,1)"}));
}

// Destruction: the queue first, the registrations in key order, the list, the drivers object, then
// the wrappers. A failing registration removal is logged and destruction goes on.
TEST_F(MultiCam, DestructionOrderSurvivesAFailingDriverRemoval) {
    Attach({kHigh, kA});
    auto service = Make();
    drivers_->removeThrows = true;
    TheScript().order.clear();
    service.reset();
    std::vector<std::string> order = TheScript().order;
    ASSERT_EQ(order.size(), 5u);
    std::sort(order.begin() + 3, order.end());  // the entries go together, in no set order
    EXPECT_EQ(order,
              (std::vector<std::string>{"drivers RemoveDriver(1000001)", "drivers RemoveDriver(3000000001)",
                                        "drivers Stop", "~wrapper 1000001", "~wrapper 3000000001"}));
    const auto errors = Messages(tqsdk::LOG_ERROR);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "driver store gone"), 2);
    EXPECT_TRUE(Listed().empty());
}

// A removal that fails leaves the known list as it was, so the next enumeration tries again.
TEST_F(MultiCam, AFailedRemovalIsRetried) {
    Attach({kA, kHigh});
    auto service = Make();
    drivers_->Take();
    drivers_->removeThrows = true;
    Attach({kHigh});
    service->OnDisconnect(u"usb");
    ASSERT_TRUE(AwaitEnumerations(2));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"3000000001"}));  // the device went before the failure
    drivers_->removeThrows = false;
    service->OnDisconnect(u"usb");
    ASSERT_TRUE(AwaitEnumerations(3));
    EXPECT_EQ(drivers_->Take(), (Calls{"RemoveDriver(1000001)", "RemoveDriver(1000001)"}));
    service->OnConnect(u"VDRV SERIALNUMBER-000F4241");  // its entry is gone
    EXPECT_TRUE(drivers_->Take().empty());
}

TEST(MultiCamPath, SerialNumberFromDevicePath) {
    struct Case {
        const char16_t* path;
        long long key;  // -1: refused
    } cases[] = {
        {u"\\\\?\\root#vdrv#serialnumber-0000001a#{guid}", 26},
        {u"x SERIALNUMBER-12", 0x12},
        {u"SERIALNUMBER-FFFFFFFF", 0xFFFFFFFFll},
        {u"SERIALNUMBER-123456789", 0x12345678},  // 8 digits at most
        {u"SERIALNUMBER-00zz", 0},
        {u"SERIALNUMBER-1g2", 1},                       // stops at the first non-digit
        {u"serialnumber-AbCd SERIALNUMBER-1", 0xABCD},  // the first tag counts
        {u"", -1},
        {u"\\\\?\\usb#vid_1234#5&1&0", -1},
        {u"SERIALNUMBER", -1},
        {u"SERIALNUMBER-", -1},
        {u"SERIALNUMBER-#12", -1},
        {u"SERIAL NUMBER-12", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.path));
        if (c.key < 0) {
            try {
                Service::SerialNumberFromDevicePath(c.path);
                ADD_FAILURE() << "accepted";
            } catch (const kiv::ItemUnavailableException& e) {
                EXPECT_STREQ(e.what(),
                             "CameraException: Virtual Driver does not contain a serial number (-3)");
                EXPECT_EQ(e.Status(), KZT_STATUS_ITEM_UNAVAILABLE);
            }
        } else {
            EXPECT_EQ(Service::SerialNumberFromDevicePath(c.path), static_cast<unsigned>(c.key));
        }
    }
    // Characters beyond 8 bits are read by their low byte, as the path's text was narrowed.
    EXPECT_EQ(Service::SerialNumberFromDevicePath(u"SERIALNUMBER-\u0131"), 1u);
}

// A virtual driver's path without a key: logged on arrival, thrown on removal; the M710's drivers
// object never takes these branches.
TEST_F(MultiCam, VirtualDriverPathsWithoutAKey) {
    Attach({});
    auto service = Make();
    drivers_->Take();
    service->OnConnect(u"VDRV no key");
    const auto errors = Messages(tqsdk::LOG_ERROR);
    EXPECT_EQ(
        errors,
        (std::vector<std::string>{"CameraException: Virtual Driver does not contain a serial number (-3)"}));
    EXPECT_THROW(service->OnDisconnect(u"VDRV no key"), kiv::ItemUnavailableException);
    service->OnDisconnect(u"VDRV SERIALNUMBER-0000002A");
    EXPECT_EQ(drivers_->Take(), (Calls{"DetachDevice(42)"}));
    EXPECT_EQ(Enumerations(), 1u);  // none was posted

    kiv::DriverM710 m710(nullptr);
    EXPECT_FALSE(m710.IsDriverDevice(u"VDRV SERIALNUMBER-0000002A"));
}

}  // namespace
