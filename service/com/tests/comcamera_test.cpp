// The class object and the device object over the process's device list, a real capture device and
// the camera adapter on a simulated camera: in this process, and from a client process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "child_process.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Platform.h"
#include "platform/comobject.h"
#include "platform/comremote.h"
#include "platform/strings.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/com/ZtCamera.h"
#include "simcam/CameraRegistry.h"

// The camera module library's log set-up frees through a mismatched pair; not ours to mend here.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace {

namespace fs = std::filesystem;
namespace remote = platform::com::remote;

constexpr uint32_t kSerial = 1000001;

// Each test runs in its own process with its own description file, registry store and camera.
class ComCamera : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("service_comcamera_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        logger_.SetLevel(tqsdk::LOG_DEBUG);
        std::ofstream(dir_ / "cameras", std::ios::trunc) << "camera serial=1000001\n";
        fs::last_write_time(dir_ / "cameras", fs::file_time_type::clock::now() + std::chrono::seconds(1));
        HXGetNumberOfCameras(true);
        kind_ = std::make_shared<hx7::Camera>();
        auto wrapper = std::make_shared<hx7::CameraWrapper>(kSerial);
        wrapper->OnDeviceConnected(kind_->AllCamerasExist());
        device_ = std::make_shared<kiv::CaptureDevice>(wrapper, kind_);
        kiv::GetPlatform().AddDevice(device_);
        CZt3dCameraFactory factory;
        ASSERT_EQ(factory.CreateInstance(nullptr, IID_IZt3dCamera, reinterpret_cast<void**>(&camera_)), S_OK);
    }
    void TearDown() override {
        if (camera_) camera_->Release();
        kiv::GetPlatform().RemoveAllDevices();
        device_.reset();
        simcam::CameraRegistry::instance().clear();
        ::unsetenv("HX_SIMCAM_CONFIG");
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    size_t Count(int32_t level, const std::string& text) {
        size_t n = 0;
        for (const kivtest::Record& r : logger_.Records())
            n += r.level == level && r.message.find(text) != std::string::npos;
        return n;
    }
    // After a client connection ended: the transport releases what it held on its workers, so wait
    // until the class object (released here too) and `devices` device objects have gone.
    void WaitObjectsGone(std::shared_ptr<remote::Connection>& connection, size_t devices) {
        connection.reset();  // it holds the object it offered
        camera_->Release();
        camera_ = nullptr;
        const auto traces = [](const std::vector<kivtest::Record>& records, const char* text) {
            size_t n = 0;
            for (const kivtest::Record& r : records)
                n += r.level == tqsdk::LOG_VERBOSE && r.message.find(text) != std::string::npos;
            return n;
        };
        // Entry and exit trace of each destructor.
        EXPECT_TRUE(logger_.WaitFor([&](const std::vector<kivtest::Record>& records) {
            return traces(records, "CZt3dCamera::~CZt3dCamera()") == 2 &&
                   traces(records, "CZt3dDevice::~CZt3dDevice()") == 2 * devices;
        })) << traces(logger_.Records(), "CZt3dCamera::~CZt3dCamera()")
            << " " << traces(logger_.Records(), "CZt3dDevice::~CZt3dDevice()");
    }
    // The wrapper's records of opening and closing the camera.
    size_t Opens() { return Count(tqsdk::LOG_INFO, "setting log level "); }
    size_t Closes() { return Count(tqsdk::LOG_DEBUG, "suspend HX7 device"); }

    kivtest::RecordingLogger logger_;
    fs::path dir_;
    std::shared_ptr<hx7::Camera> kind_;
    std::shared_ptr<kiv::CaptureDevice> device_;
    IZt3dCamera* camera_ = nullptr;
};

TEST_F(ComCamera, FactoryRefusesAggregationAndNullResults) {
    CZt3dCameraFactory factory;
    void* made = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory.CreateInstance(camera_, IID_IZt3dCamera, &made), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IZt3dCamera, nullptr), E_POINTER);
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IZt3dDevice, &made), E_NOINTERFACE);
    EXPECT_EQ(made, nullptr);
    // Each object holds one server process lock while it lives.
    const ULONG locks = platform::com::ServerProcessLocks();
    IZt3dCamera* other = nullptr;
    ASSERT_EQ(factory.CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&other)), S_OK);
    EXPECT_EQ(platform::com::ServerProcessLocks(), locks + 1);
    other->Release();
    EXPECT_EQ(platform::com::ServerProcessLocks(), locks);
}

TEST_F(ComCamera, NullPointersAnswerEPointerWithAnErrorRecord) {
    EXPECT_EQ(camera_->QueryDeviceNum(0, nullptr), E_POINTER);
    EXPECT_EQ(camera_->GetDevice(0, 0, nullptr), E_POINTER);
    EXPECT_EQ(camera_->GetDeviceInfo(0, 0, 1, nullptr), E_POINTER);
    EXPECT_EQ(camera_->SubscribeToDeviceListChanged(nullptr), E_POINTER);
    EXPECT_EQ(camera_->UnsubscribeToDeviceListChanged(nullptr), E_POINTER);
    EXPECT_EQ(Count(tqsdk::LOG_ERROR, "NULL pointer"), 5u);
}

TEST_F(ComCamera, CountsReadsAndHandsOutDevices) {
    for (int32_t oem : {0, 1, -7}) {
        int32_t count = 0;
        EXPECT_EQ(camera_->QueryDeviceNum(oem, &count), S_OK);
        EXPECT_EQ(count, 1);
    }
    _DeviceBaseInfo info{};
    EXPECT_EQ(camera_->GetDeviceInfo(0, 0, 1, &info), S_OK);
    EXPECT_EQ(platform::toUtf8(info.serial), "1000001");
    EXPECT_EQ(platform::toUtf8(info.name), "Quorin(R) Tavrix(TM) 3D Camera M710");

    _DeviceBaseInfo untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    const _DeviceBaseInfo copy = untouched;
    EXPECT_EQ(camera_->GetDeviceInfo(1, 0, 1, &untouched), E_FAIL);
    EXPECT_EQ(std::memcmp(&copy, &untouched, sizeof copy), 0);
    IZt3dDevice* none = reinterpret_cast<IZt3dDevice*>(1);
    EXPECT_EQ(camera_->GetDevice(1, 0, &none), E_FAIL);
    EXPECT_EQ(none, nullptr);

    // Two objects over one camera: the first opens it, the last release closes it.
    const size_t opens = Opens(), closes = Closes();
    IZt3dDevice* a = nullptr;
    IZt3dDevice* b = nullptr;
    ASSERT_EQ(camera_->GetDevice(0, 0, &a), S_OK);
    ASSERT_EQ(camera_->GetDevice(0, 0, &b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(Opens(), opens + 1);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(Closes(), closes);
    EXPECT_EQ(b->Release(), 0u);
    EXPECT_EQ(Closes(), closes + 1);
}

// A list entry without a device: an all-zero record, and a device object whose calls find it gone.
TEST_F(ComCamera, EntryWithoutADevice) {
    kiv::GetPlatform().AddDevice(nullptr);
    _DeviceBaseInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(camera_->GetDeviceInfo(1, 0, 1, &info), S_OK);
    const _DeviceBaseInfo zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
    IZt3dDevice* device = nullptr;
    ASSERT_EQ(camera_->GetDevice(1, 0, &device), S_OK);
    ASSERT_NE(device, nullptr);
    float value = 0;
    EXPECT_EQ(device->QueryProperty(2, &value), MakeHResult(0x80000037u));
    EXPECT_EQ(device->Release(), 0u);
}

TEST_F(ComCamera, DeviceObjectOverTheCamera) {
    IZt3dDevice* device = nullptr;
    ASSERT_EQ(camera_->GetDevice(0, 0, &device), S_OK);

    IZt3dDataEnum* profiles = nullptr;
    ASSERT_EQ(device->GetDataEnum(0, 1, 1, &profiles), S_OK);
    std::vector<_ZtProfileInfo> offered;
    _ZtProfileInfo record{};
    HRESULT hr;
    while ((hr = profiles->GetNext(&record)) == S_OK) offered.push_back(record);
    EXPECT_EQ(hr, S_FALSE);
    profiles->Release();
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.size(),
              device_->Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{1}).size());
    EXPECT_TRUE(std::any_of(offered.begin(), offered.end(),
                            [](const _ZtProfileInfo& p) { return p.format == ZT_VIDEO_FORMAT_YUY2; }));

    // The first profile offered, sent back as a client module sends it, is a valid set.
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_ARRAY | VT_UI1;
    element.parray = SafeArrayCreateVector(VT_UI1, 0, sizeof(_ZtProfileInfo));
    std::memcpy(element.parray->pvData, &offered.front(), sizeof(_ZtProfileInfo));
    VARIANT set;
    VariantInit(&set);
    set.vt = VT_ARRAY | VT_VARIANT;
    set.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    static_cast<VARIANT*>(set.parray->pvData)[0] = element;
    int32_t valid = 7;
    EXPECT_EQ(device->IsStreamProfileSetValid(set, 0, &valid), S_OK);
    EXPECT_EQ(valid, 1);
    VariantClear(&set);

    // Brightness, then an id the camera does not know.
    float value = 0;
    EXPECT_EQ(device->SetProperty(2, 10), S_OK);
    EXPECT_EQ(device->QueryProperty(2, &value), S_OK);
    EXPECT_EQ(value, 10);
    float min = 0, max = 0, step = 0, def = 0;
    int32_t isAuto = -1;
    EXPECT_EQ(device->QueryPropertyInfo(2, &min, &max, &step, &def, &isAuto), S_OK);
    EXPECT_LT(min, max);
    EXPECT_TRUE(isAuto == 0 || isAuto == 1);
    value = 7;
    EXPECT_LT(device->QueryProperty(0x7FFFFFFF, &value), 0);
    EXPECT_LT(device->SetProperty(-1, 1), 0);
    EXPECT_EQ(value, 7);
    device->Release();
}

// A device-list callback that counts its calls and can unsubscribe itself from inside one.
class ListCallback final : public platform::com::Object<IZt3dDeviceListChangedCallback> {
  public:
    explicit ListCallback(IZt3dCamera* camera) : m_camera(camera) {}
    HRESULT OnDeviceListChanged() override {
        ++calls;
        if (unsubscribeInside) unsubscribeResult = m_camera->UnsubscribeToDeviceListChanged(this);
        return S_OK;
    }
    ULONG Refs() {
        AddRef();
        return Release();
    }
    std::atomic<int> calls{0};
    bool unsubscribeInside = false;
    HRESULT unsubscribeResult = E_UNEXPECTED;

  private:
    IZt3dCamera* m_camera;
};

TEST_F(ComCamera, SubscriptionsOfCallbacks) {
    auto* callback = new ListCallback(camera_);
    EXPECT_EQ(camera_->UnsubscribeToDeviceListChanged(callback), E_FAIL);
    EXPECT_EQ(callback->Refs(), 1u);
    EXPECT_EQ(camera_->SubscribeToDeviceListChanged(callback), S_OK);
    EXPECT_EQ(camera_->SubscribeToDeviceListChanged(callback), E_FAIL);
    EXPECT_EQ(callback->Refs(), 2u);  // the second subscription's reference went back at once
    kiv::GetPlatform().AddDevice(device_);
    ASSERT_TRUE(kiv::GetPlatform().WaitNotified(std::chrono::seconds(20)));
    EXPECT_EQ(callback->calls, 1);

    // Unsubscribing from inside the callback neither deadlocks nor stops later arrivals.
    callback->unsubscribeInside = true;
    kiv::GetPlatform().RemoveDevices([](std::shared_ptr<kiv::CaptureDevice>&) { return true; });
    ASSERT_TRUE(kiv::GetPlatform().WaitNotified(std::chrono::seconds(20)));
    EXPECT_EQ(callback->calls, 2);
    EXPECT_EQ(callback->unsubscribeResult, S_OK);
    EXPECT_EQ(callback->Refs(), 1u);
    kiv::GetPlatform().AddDevice(device_);
    ASSERT_TRUE(kiv::GetPlatform().WaitNotified(std::chrono::seconds(20)));
    EXPECT_EQ(callback->calls, 2);
    callback->unsubscribeInside = false;
    EXPECT_EQ(camera_->SubscribeToDeviceListChanged(callback), S_OK);
    kiv::GetPlatform().AddDevice(device_);
    ASSERT_TRUE(kiv::GetPlatform().WaitNotified(std::chrono::seconds(20)));
    EXPECT_EQ(callback->calls, 3);
    int32_t count = 0;
    EXPECT_EQ(camera_->QueryDeviceNum(0, &count), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(camera_->UnsubscribeToDeviceListChanged(callback), S_OK);
    EXPECT_EQ(callback->Refs(), 1u);
    callback->Release();
}

// A client process lists the camera, opens two device objects, enumerates profiles and sets a
// property; killed, its device objects go and the camera closes.
TEST_F(ComCamera, ClientProcessUsesTheCameraAndItsDeathDetaches) {
    logger_.SetLevel(tqsdk::LOG_VERBOSE);
    RegisterZtServiceMavoProxyStubs();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<remote::Connection> connection;
    ASSERT_EQ(remote::Runtime::Process().Attach(fds[0], remote::Role::Server, camera_, &connection), S_OK);
    comtest::Child client({HX_COMOBJECTS_CLIENT, std::to_string(fds[1])}, fds[1]);
    ::close(fds[1]);

    EXPECT_EQ(client.Ask("count"), "00000000 1");
    EXPECT_EQ(client.Ask("info"), "00000000 1000001");
    const size_t opens = Opens(), closes = Closes();
    EXPECT_EQ(client.Ask("open"), "00000000 00000000 1");
    EXPECT_EQ(Opens(), opens + 1);
    const std::string profiles = client.Ask("profiles");
    const size_t offered = device_->Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{1}).size();
    ASSERT_GT(offered, 0u);
    EXPECT_EQ(profiles.substr(0, profiles.rfind(' ')), std::to_string(offered) + " 00000001") << profiles;
    EXPECT_EQ(client.Ask("set 2 12"), "00000000 00000000 12");
    const std::string bad = client.Ask("bad");
    EXPECT_EQ(bad.substr(0, 11), "80004005 1 ") << bad;
    EXPECT_EQ(bad[11], 'f') << bad;  // a negative status
    EXPECT_EQ(client.Ask("hold"), "held");

    client.Kill();
    ASSERT_TRUE(connection->WaitClosed(60000));
    WaitObjectsGone(connection, 2);
    EXPECT_EQ(Closes(), closes + 1);
}

// A client whose callback unsubscribes itself from inside its call: no deadlock, and later cameras
// still arrive.
TEST_F(ComCamera, ClientUnsubscribingInsideItsCallback) {
    logger_.SetLevel(tqsdk::LOG_VERBOSE);
    RegisterZtServiceMavoProxyStubs();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<remote::Connection> connection;
    ASSERT_EQ(remote::Runtime::Process().Attach(fds[0], remote::Role::Server, camera_, &connection), S_OK);
    comtest::Child client({HX_COMOBJECTS_CLIENT, std::to_string(fds[1])}, fds[1]);
    ::close(fds[1]);

    EXPECT_EQ(client.Ask("subscribe"), "00000000 80004005");
    kiv::GetPlatform().AddDevice(device_);  // the client is told on a queue of its own
    ASSERT_TRUE(kiv::GetPlatform().WaitNotified(std::chrono::seconds(60)));
    EXPECT_EQ(client.Ask("calls"), "1 00000000");
    kiv::GetPlatform().AddDevice(device_);
    ASSERT_TRUE(kiv::GetPlatform().WaitNotified(std::chrono::seconds(60)));
    EXPECT_EQ(client.Ask("calls"), "1 00000000");
    EXPECT_EQ(client.Ask("count"), "00000000 3");
    client.Kill();
    ASSERT_TRUE(connection->WaitClosed(60000));
    WaitObjectsGone(connection, 0);
}

}  // namespace
