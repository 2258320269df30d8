// The multi-camera service with the M710 camera adapter over several simulated cameras (one serial
// number above 2^31): cameras arriving and leaving one by one while the others stream, a camera busy
// in another process, quick successive events, suspend and resume of streaming devices; and the
// plug-in's serial list and matcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "HarnessClient.h"
#include "RecordingLogger.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hx7/MultiCamServicePlugin.h"
#include "hxapi/HXAPI.h"
#include "kiv/Drivers.h"
#include "kiv/MultiCamService.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

// The library's log set-up reconfigures log4cxx, whose 1.0 release deletes a rolling appender's
// private state through the wrong type: harmless with the system allocator, but AddressSanitizer
// stops on it in sanitizer builds.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace {

namespace fs = std::filesystem;
using hx7test::HarnessClient;
using Service = kiv::MultiCamService<unsigned int, hx7::CameraWrapper, hx7::MultiCamServicePlugin>;
using Serials = std::vector<std::string>;

constexpr uint32_t kA = 1000001, kB = 1000002, kHigh = 3000000001u;

// The M710 camera kind; the presence test of one camera may first make it busy in another process,
// as if that process opened it between the service's serial list and its own open.
class Kind final : public hx7::Camera {
  public:
    std::shared_ptr<kiv::IHardwareWrapper> AllCamerasExist(std::string serial) override {
        if (serial == busyOnOpen)
            if (auto camera = simcam::CameraRegistry::instance().find(uint32_t(std::stoul(serial))))
                camera->setStreaming(1);
        if (serial == goneOnOpen) simcam::CameraRegistry::instance().detach(uint32_t(std::stoul(serial)));
        return hx7::Camera::AllCamerasExist(serial);
    }
    // Set before the enumeration that reads them.
    std::string busyOnOpen;
    std::string goneOnOpen;  // unplugged between the serial list and its open
};

// Each test runs in its own process with its own description file and registry store.
class MultiCamCameras : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("hx7_multicam_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        logger_.SetLevel(tqsdk::LOG_VERBOSE);
        stepper_ = std::thread([this] {
            while (!stop_) {
                for (const auto& camera : simcam::CameraRegistry::instance().present())
                    simcam::VideoCamera::of(camera)->step();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void TearDown() override {
        clients_.clear();  // their streams go before the service and its devices
        service_.reset();
        stop_ = true;
        stepper_.join();
        simcam::CameraRegistry::instance().clear();
        ::unsetenv("HX_SIMCAM_CONFIG");
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    // The attached cameras, stepped. The service's own rescan reads the file.
    void Describe(std::vector<uint32_t> serials) {
        const fs::path path = dir_ / "cameras";
        {
            std::ofstream file(path, std::ios::trunc);
            for (uint32_t serial : serials) file << "camera serial=" << serial << " timing=stepped\n";
        }
        static int bump = 0;  // a new time stamp each time, so the host notices the change
        fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++bump));
    }
    void Start() {
        service_ = std::make_unique<Service>(kind_, nullptr, std::make_shared<kiv::DriverM710>(nullptr));
    }

    static Serials Listed() {
        Serials out;
        kiv::Platform& list = kiv::GetPlatform();
        for (int i = 0; i < list.DeviceCount(0); ++i)
            out.push_back(
                platform::toUtf8(std::u16string(list.DeviceBaseInfo(i, 0, kiv::ClientType{1}).serial)));
        return out;
    }
    static std::shared_ptr<kiv::CaptureDeviceBase> Device(const std::string& serial) {
        kiv::Platform& list = kiv::GetPlatform();
        for (int i = 0; i < list.DeviceCount(0); ++i)
            if (platform::toUtf8(std::u16string(list.DeviceBaseInfo(i, 0, kiv::ClientType{1}).serial)) ==
                serial)
                return list.GetCaptureDevice(unsigned(i), 0);
        return nullptr;
    }
    bool AwaitEnumerations(size_t count) {
        return logger_.WaitFor([&](const std::vector<kivtest::Record>& records) {
            return size_t(std::count_if(records.begin(), records.end(), [](const kivtest::Record& r) {
                       return r.line == 42 && r.message == kiv::multicam::kEnumerateDevices;
                   })) >= count;
        });
    }
    size_t Count(int32_t level, const std::string& text) {
        size_t n = 0;
        for (const auto& r : logger_.Records())
            if (r.level == level && r.message == text) ++n;
        return n;
    }
    // A client streaming depth from the device of `serial`.
    HarnessClient& Stream(const std::string& serial) {
        std::shared_ptr<kiv::CaptureDeviceBase> device = Device(serial);
        EXPECT_NE(device, nullptr) << serial;
        HarnessClient& client = clients_.emplace_back();
        if (!device) return client;
        EXPECT_EQ(device->AttachClient(), KZT_STATUS_NO_ERROR);
        const auto profiles = device->Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{1});
        const auto depth = std::find_if(profiles.begin(), profiles.end(), [](const kiv::ProfileInfo& p) {
            return p.streamType == KZTCapture::STREAM_TYPE_DEPTH && p.fps == 30;
        });
        EXPECT_NE(depth, profiles.end());
        if (depth == profiles.end()) return client;
        client.id = clients_.size();
        client.stream = device->AddClient(
            kiv::StreamStartParameters::FromRequest(1, 0, 1, client.handler, client.id, {*depth}, 0));
        return client;
    }

    fs::path dir_;
    kivtest::RecordingLogger logger_;
    std::atomic<bool> stop_{false};
    std::thread stepper_;
    std::shared_ptr<Kind> kind_ = std::make_shared<Kind>();
    std::deque<HarnessClient> clients_;
    std::unique_ptr<Service> service_;
};

// Two cameras served side by side; one leaves and comes back while the other keeps streaming from
// the same device. A camera the service holds keeps its serial number, so one that is unplugged
// while its client still streams leaves at once, and the other keeps streaming.
TEST_F(MultiCamCameras, TwoCamerasAreServedSideBySideAndEachLeavesOnItsOwn) {
    Describe({kHigh, kA});
    Start();
    ASSERT_EQ(Listed(), (Serials{"1000001", "3000000001"}));
    HarnessClient& high = Stream("3000000001");
    ASSERT_TRUE(high.AwaitFrames(3));
    const auto highDevice = Device("3000000001");

    Describe({kHigh});
    service_->OnDisconnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(2));
    EXPECT_EQ(Listed(), (Serials{"3000000001"}));
    EXPECT_EQ(Device("3000000001"), highDevice);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Remove: 1000001"), 1u);
    size_t highFrames = high.Frames();
    EXPECT_TRUE(high.AwaitFrames(highFrames + 3));

    Describe({kHigh, kA});
    service_->OnConnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(3));
    EXPECT_EQ(Listed(), (Serials{"3000000001", "1000001"}));
    EXPECT_EQ(Device("3000000001"), highDevice);
    HarnessClient& a = Stream("1000001");
    ASSERT_TRUE(a.AwaitFrames(3));

    Describe({kHigh});  // unplugged while both stream
    service_->OnDisconnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(4));
    EXPECT_EQ(Listed(), (Serials{"3000000001"}));
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Remove: 1000001"), 2u);
    a.stream.reset();
    service_->OnDisconnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(5));
    EXPECT_EQ(Listed(), (Serials{"3000000001"}));
    EXPECT_EQ(Device("3000000001"), highDevice);
    highFrames = high.Frames();
    EXPECT_TRUE(high.AwaitFrames(highFrames + 3));
    EXPECT_EQ(a.Bad() + high.Bad(), 0u);
}

// A camera taken by another process between the serial list and its open is logged and skipped,
// the other is added; it counts as known until it has left and come back. A camera that is busy
// when the list is read has no readable serial number and is not listed at all.
TEST_F(MultiCamCameras, ACameraBusyInAnotherProcessIsLoggedWhileTheOtherIsServed) {
    Describe({kA, kHigh});
    kind_->busyOnOpen = "1000001";
    Start();
    EXPECT_EQ(Listed(), (Serials{"3000000001"}));
    EXPECT_EQ(Count(tqsdk::LOG_ERROR,
                    "Failed to add the camera CameraException: the camera 1000001 could not be "
                    "opened (-201)."),
              1u);
    kind_->busyOnOpen.clear();
    simcam::CameraRegistry::instance().find(kA)->setStreaming(0);
    service_->OnConnect(u"other device");
    ASSERT_TRUE(AwaitEnumerations(2));
    EXPECT_EQ(Listed(), (Serials{"3000000001"}));  // not tried again

    // Still taken at the next list: unreadable, so it counts as gone; freed, it is added.
    simcam::CameraRegistry::instance().find(kA)->setStreaming(1);
    service_->OnConnect(u"other device");
    ASSERT_TRUE(AwaitEnumerations(3));
    EXPECT_EQ(Listed(), (Serials{"3000000001"}));
    simcam::CameraRegistry::instance().find(kA)->setStreaming(0);
    service_->OnConnect(u"other device");
    ASSERT_TRUE(AwaitEnumerations(4));
    EXPECT_EQ(Listed(), (Serials{"3000000001", "1000001"}));

    // Served, and then streamed by another process: still attached, so it stays.
    simcam::CameraRegistry::instance().find(kA)->setStreaming(1);
    service_->OnConnect(u"other device");
    ASSERT_TRUE(AwaitEnumerations(5));
    EXPECT_EQ(Listed(), (Serials{"3000000001", "1000001"}));
    simcam::CameraRegistry::instance().find(kA)->setStreaming(0);
}

// A camera unplugged between the serial list and its open is logged; the other is added, and the
// one that left is not looked for again.
TEST_F(MultiCamCameras, ACameraGoneBeforeItsOpenIsLoggedAndForgotten) {
    Describe({kB, kA});  // attached last: the other's place in the library's list stays
    kind_->goneOnOpen = "1000001";
    Start();
    EXPECT_EQ(Listed(), (Serials{"1000002"}));
    EXPECT_EQ(Count(tqsdk::LOG_ERROR,
                    "Failed to add the camera CameraException: the camera 1000001 could not be "
                    "opened (-201)."),
              1u);
    kind_->goneOnOpen.clear();
    service_->OnDisconnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(2));
    EXPECT_EQ(Listed(), (Serials{"1000002"}));
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Remove: 1000001"), 1u);
}

// Events in quick succession, some while a camera arrives: each causes one enumeration, the list
// ends with every camera once, and destruction empties it.
TEST_F(MultiCamCameras, QuickSuccessiveEventsLeaveEachCameraListedOnce) {
    Describe({kA});
    Start();
    Describe({kA, kB, kHigh});
    for (int i = 0; i < 4; ++i) service_->OnConnect(u"\\\\?\\usb#vid_2f5e");
    service_->OnDisconnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(6));
    EXPECT_EQ(Listed(), (Serials{"1000001", "1000002", "3000000001"}));
    Describe({kB});
    service_->OnDisconnect(u"\\\\?\\usb#vid_2f5e");
    service_->OnDisconnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(8));
    EXPECT_EQ(Listed(), (Serials{"1000002"}));
    service_.reset();
    EXPECT_TRUE(Listed().empty());
}

// Suspend pauses the streams of every device and resume brings them all back.
TEST_F(MultiCamCameras, SuspendAndResumeReachEveryStreamingDevice) {
    Describe({kA, kHigh});
    Start();
    HarnessClient& a = Stream("1000001");
    HarnessClient& high = Stream("3000000001");
    ASSERT_TRUE(a.AwaitFrames(3));
    ASSERT_TRUE(high.AwaitFrames(3));
    service_->OnSuspend();
    service_->OnResume();
    const size_t aFrames = a.Frames(), highFrames = high.Frames();
    EXPECT_TRUE(a.AwaitFrames(aFrames + 3));
    EXPECT_TRUE(high.AwaitFrames(highFrames + 3));
    EXPECT_EQ(a.Bad() + high.Bad(), 0u);
    EXPECT_EQ(Listed(), (Serials{"1000001", "3000000001"}));
}

// Cameras the service holds open keep their devices across a device arrival: one streaming, one
// only opened whose flash would not answer a fresh serial read (as when its holder's own exchange
// is under way). Neither is read again, so the count stays and both devices keep working.
TEST_F(MultiCamCameras, OpenCamerasKeepTheirDevicesAcrossAnArrival) {
    Describe({kA, kB});
    Start();
    ASSERT_EQ(Listed(), (Serials{"1000001", "1000002"}));
    HarnessClient& a = Stream("1000001");
    ASSERT_TRUE(a.AwaitFrames(3));
    const auto aDevice = Device("1000001");
    const auto bDevice = Device("1000002");
    ASSERT_NE(bDevice, nullptr);
    ASSERT_EQ(bDevice->AttachClient(), KZT_STATUS_NO_ERROR);
    simcam::CameraRegistry::instance().find(kB)->failPageTransfer(1 << 30, E_FAIL);

    service_->OnConnect(u"\\\\?\\usb#vid_2f5e");
    ASSERT_TRUE(AwaitEnumerations(2));
    EXPECT_EQ(Listed(), (Serials{"1000001", "1000002"}));
    EXPECT_EQ(Device("1000001"), aDevice);
    EXPECT_EQ(Device("1000002"), bDevice);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Remove: 1000002"), 0u);
    const size_t frames = a.Frames();
    EXPECT_TRUE(a.AwaitFrames(frames + 3));
    EXPECT_FALSE(bDevice->Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{1}).empty());
    EXPECT_EQ(bDevice->DetachClient(), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(a.Bad(), 0u);
}

// A service rescans on its queue's worker while a client opens and closes a camera: every open
// succeeds and both cameras stay listed with their devices. Run under ThreadSanitizer.
TEST_F(MultiCamCameras, OpensDuringRescansLeaveBothCamerasListed) {
    Describe({kA, kB});
    Start();
    const auto aDevice = Device("1000001");
    ASSERT_NE(aDevice, nullptr);
    constexpr int kRounds = 3;
    for (int i = 0; i < kRounds; ++i) service_->OnConnect(u"\\\\?\\usb#vid_2f5e");
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(aDevice->AttachClient(), KZT_STATUS_NO_ERROR);
        EXPECT_EQ(aDevice->DetachClient(), KZT_STATUS_NO_ERROR);
    }
    ASSERT_TRUE(AwaitEnumerations(1 + kRounds));
    EXPECT_EQ(Listed(), (Serials{"1000001", "1000002"}));
    EXPECT_EQ(Device("1000001"), aDevice);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Remove: 1000001"), 0u);
}

// The library's cameras, last index first; a busy camera's serial number cannot be read.
TEST_F(MultiCamCameras, PluginListsTheLibrarysCamerasLastIndexFirst) {
    Describe({kHigh, kA, kB});
    hx7::MultiCamServicePlugin plugin;
    std::vector<unsigned> listed = plugin.CameraSerialNumbers(nullptr);
    std::vector<unsigned> byIndex;
    for (int i = HXGetNumberOfCameras(false) - 1; i >= 0; --i) byIndex.push_back(HXGetCameraSerialNumber(i));
    EXPECT_EQ(listed, byIndex);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<unsigned>{kA, kB, kHigh}));
    simcam::CameraRegistry::instance().find(kB)->setStreaming(1);
    listed = plugin.CameraSerialNumbers(nullptr);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<unsigned>{kA, kHigh}));
}

TEST(MultiCamPlugin, TheMatcherComparesTheUnsignedDecimalTextExactly) {
    struct Case {
        const char16_t* serial;  // the device's text
        unsigned number;
        bool matches;
    } cases[] = {
        {u"26", 26, true},
        {u"026", 26, false},
        {u"26 ", 26, false},
        {u" 26", 26, false},
        {u"", 26, false},
        {u"2", 26, false},
        {u"0", 0, true},
        {u"3000000001", 3000000001u, true},
        {u"-1294967295", 3000000001u, false},  // the signed text of the same number
        {u"4294967295", 0xFFFFFFFFu, true},
        {u"12345678901234567890123456789012", 1234567890u, false},  // the field full, no terminator
    };
    const auto matches = hx7::MultiCamServicePlugin().SerialNumberMatcher();
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.serial));
        kivtest::RecordedDevice recorded;
        _DeviceBaseInfo info{};
        std::memcpy(info.serial, c.serial,
                    std::min(sizeof info.serial, std::char_traits<char16_t>::length(c.serial) * 2));
        recorded.wrapper->info = info;
        EXPECT_EQ(matches(recorded.device, c.number), c.matches);
    }
    EXPECT_FALSE(matches(nullptr, 0));
}

}  // namespace
