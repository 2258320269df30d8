// A client process of the real service on two simulated cameras: it registers the server in its
// private registry, names the plain camera module in the dispatch table beside bad entries, and
// lists the cameras through TQDevices as COM activates it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelist/TQKIV.h"
#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTAdvancedCameraControl.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"

namespace {

using namespace hxtest;
constexpr char16_t kDispatch[] = u"Software\\Quorin\\TQSDK\\v2\\Dispatch";
// The simulated camera's imager temperature control reads 38 degrees until a test sets another.
constexpr float kSimulatedTemperature = 38.0f;

void Entry(const std::u16string& name, DWORD flag, const std::u16string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kDispatch) + u"\\" + name).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"advanceCameraControl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag),
                   sizeof flag);
    RegSetValueExW(key, u"path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   DWORD((path.size() + 1) * 2));
    RegCloseKey(key);
}

std::u16string Fixture(const char* name) {
    return platform::toUtf16(std::string(HX_TQKIV_FIXTURES) + "/libtqkiv_fixture_" + name + ".so");
}

struct Listed {
    std::u16string serial;
    std::vector<TemperatureRecord> temperatures;
    HRESULT result = E_FAIL;
};

std::vector<Listed> List() {
    std::vector<Listed> listed;
    ITQDevices* list = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TQDevices, nullptr, CLSCTX_INPROC_SERVER, IID_ITQDevices,
                               reinterpret_cast<void**>(&list)),
              S_OK);
    if (!list) return listed;
    for (ITQDevice* device = nullptr; list->GetNextDevice(&device) == S_OK; device = nullptr) {
        Listed entry;
        _DeviceInfo info{};
        EXPECT_EQ(device->GetDeviceInfo(&info), S_OK);
        EXPECT_EQ(info.deviceModel, DEVICE_MODEL_M710);
        entry.serial = reinterpret_cast<const char16_t*>(info.serial);
        IACCTemperature* temperature = nullptr;
        EXPECT_EQ(device->QueryInterface(IID_IACCTemperature, reinterpret_cast<void**>(&temperature)), S_OK);
        LONG count = 0;
        TemperatureRecord* records = nullptr;
        if (temperature) entry.result = temperature->QueryTemperatures(&count, &records);
        if (temperature && entry.result == S_OK) {
            entry.temperatures.assign(records, records + count);
            CoTaskMemFree(records);
        }
        if (temperature) temperature->Release();
        device->Release();
        listed.push_back(std::move(entry));
    }
    list->Release();
    return listed;
}

class DeviceListService : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("devicelist_service_" + std::to_string(::getpid()));
        ASSERT_TRUE(sandbox_->ok());
        std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc)
            << "camera serial=1000002\ncamera serial=1000003\n";
        ASSERT_EQ(ServiceSandbox::Install(), 0);
        // The multi-camera service lists every attached camera.
        const std::u16string command =
            u"\"" + platform::toUtf16(HX_SERVICE_PROGRAM) + u"\" -multi-experimental";
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TavrixKIVM710", 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>((command.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(ServiceSandbox::Start(), 0);
        HMODULE server = LoadLibraryW(platform::toUtf16(HX_TQKIV_MODULE).c_str());
        ASSERT_NE(server, nullptr);
        auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(server, "DllRegisterServer"));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), S_OK);
        Entry(u"a_missing", 1, u"/no/such/camera.so");
        Entry(u"b_camera", 1, platform::toUtf16(HX_CAMERA_MODULE));
        Entry(u"c_relative", 1, u"libkztcamera_kiv_m710.so");
        Entry(u"d_no_export", 1, Fixture("noexport"));
        Entry(u"e_negative", 1, Fixture("negative"));
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // While it starts, the service may enumerate its cameras again; a camera object it replaced
        // in between answers E_OBJECT_EXPIRED. Wait until it answers for both (30 s only bounds a
        // broken service).
        const auto settled = [](const std::vector<Listed>& listed) {
            if (listed.size() != 2) return false;
            for (const Listed& camera : listed)
                if (camera.result != S_OK) return false;
            return true;
        };
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             !settled(List()) && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    void TearDown() override {
        CoUninitialize();
        if (const pid_t pid = ServicePid(); pid > 0 && ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
        sandbox_.reset();
    }

    std::optional<ServiceSandbox> sandbox_;
};

TEST_F(DeviceListService, TheCamerasAreListedLastFirstWithTheirTemperaturesAndEachListIsASnapshot) {
    const std::vector<Listed> first = List();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].serial, first[1].serial);
    for (const Listed& camera : first) {
        ASSERT_EQ(camera.temperatures.size(), 1u) << std::hex << camera.result;
        EXPECT_EQ(camera.temperatures[0].deviceModel, 0x20000Fu);
        EXPECT_EQ(camera.temperatures[0].reserved, 0u);
        EXPECT_EQ(camera.temperatures[0].temperature, kSimulatedTemperature);
    }
    const std::vector<std::u16string> serials{u"1000003", u"1000002"};
    EXPECT_EQ((std::vector<std::u16string>{first[0].serial, first[1].serial}), serials) << "index 1, then 0";

    // A camera attached between two lists appears only in the second one.
    ITQDevices* before = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TQDevices, nullptr, CLSCTX_INPROC_SERVER, IID_ITQDevices,
                               reinterpret_cast<void**>(&before)),
              S_OK);
    std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc)
        << "camera serial=1000002\ncamera serial=1000003\ncamera serial=1000004\n";
    std::vector<Listed> second;
    // The service notices the description file on its own thread; 30 s only bounds a broken one.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         second.size() != 3 && std::chrono::steady_clock::now() < deadline;) {
        second = List();
        if (second.size() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(second.size(), 3u);
    int handed = 0;
    for (ITQDevice* device = nullptr; before->GetNextDevice(&device) == S_OK; device = nullptr, ++handed)
        device->Release();
    EXPECT_EQ(handed, 2);
    before->Release();
}

// The module's export as a program without a session calls it: a new factory each call.
TEST_F(DeviceListService, TheExportMakesAFactoryPerCallWithoutASession) {
    HMODULE module = LoadLibraryW(platform::toUtf16(HX_CAMERA_MODULE).c_str());
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<GetKZTAdvancedCameraControlFactoryFn>(
        GetProcAddress(module, "GetKZTAdvancedCameraControlFactory"));
    ASSERT_NE(get, nullptr);
    KZTAdvancedCameraControlFactory* first = get();
    KZTAdvancedCameraControlFactory* second = get();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    auto* addRef = static_cast<KZTAddRef*>(first->QueryInstance(KZTAddRef::CUID));
    ASSERT_NE(addRef, nullptr);
    EXPECT_EQ(addRef->AddRef(), 2);
    first->Release();
    first->Release();

    ASSERT_EQ(second->QueryDeviceCount(), 2);
    KZTAdvancedCameraControl* control = second->CreateAdvancedCameraControl(1);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(second->CreateAdvancedCameraControl(2), nullptr);
    second->Release();
    int32_t size = 0;
    EXPECT_EQ(control->QueryTemperature(nullptr, &size), KZT_STATUS_ALLOC_FAILED);
    ASSERT_EQ(size, 12);
    KZTTemperatureRecord record{};
    ASSERT_EQ(control->QueryTemperature(&record, &size), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(record.deviceModel, 0x20000Fu);
    EXPECT_EQ(record.temperature, kSimulatedTemperature);
    control->Release();
}

}  // namespace
