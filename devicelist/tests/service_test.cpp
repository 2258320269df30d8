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
// Entry adds its subkeys beneath this path, so every module the tests offer to the service hangs
// off this one key.
constexpr char16_t kDispatch[] = u"Software\\Quorin\\TQSDK\\v8\\Dispatch";
// The simulated camera's imager temperature control reads 38 degrees until a test sets another.
constexpr float kSimulatedTemperature = 38.0f;

// Writes one dispatch subkey holding a flag and a module path. RegCreateKeyExW also creates
// missing parent keys. The write goes to whatever registry is current, so the sandbox must exist
// first. A failed ASSERT leaves only this function, but the fatal failure it records still keeps
// the test body from running after SetUp.
void Entry(const std::u16string& name, DWORD flag, const std::u16string& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(kDispatch) + u"\\" + name).c_str(), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, u"advanceCameraControl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&flag),
                   sizeof flag);
    // A REG_SZ size is in bytes and includes the terminator: the 18 characters of
    // "/no/such/camera.so" give (18 + 1) * 2 = 38.
    RegSetValueExW(key, u"path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   DWORD((path.size() + 1) * 2));
    RegCloseKey(key);
}

std::u16string Fixture(const char* name) {
    return platform::toUtf16(std::string(HX_TQKIV_FIXTURES) + "/libtqkiv_fixture_" + name + ".so");
}

// 30 s only bound a broken service.
constexpr auto kBound = std::chrono::seconds(30);

// Hands the caller one reference, or null after a recorded failure. EXPECT is used because ASSERT
// cannot appear in a function that returns a value. COM must already be initialised and the server
// registered, both done in SetUp.
ITQDevices* MakeList() {
    ITQDevices* list = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TQDevices, nullptr, CLSCTX_INPROC_SERVER, IID_ITQDevices,
                               reinterpret_cast<void**>(&list)),
              S_OK);
    return list;
}

// Every device of a new list object, in its order.
std::vector<ITQDevice*> Devices(ITQDevices* list) {
    std::vector<ITQDevice*> devices;
    // The null test turns a failed MakeList into an empty vector. The first result other than S_OK
    // ends the walk, and the caller must release each pointer collected.
    for (ITQDevice* device = nullptr; list && list->GetNextDevice(&device) == S_OK; device = nullptr)
        devices.push_back(device);
    return devices;
}

std::u16string Serial(ITQDevice* device) {
    // Zeroed first, so a failed call yields an empty serial and not stack contents.
    _DeviceInfo info{};
    EXPECT_EQ(device->GetDeviceInfo(&info), S_OK);
    EXPECT_EQ(info.deviceModel, DEVICE_MODEL_M710);
    return reinterpret_cast<const char16_t*>(info.serial);
}

// Polls with a new list every 100 ms, because a list does not pick up cameras attached after it
// was made. At the deadline it returns whatever the last pass saw, so callers must check the size
// themselves.
std::vector<std::u16string> Serials(size_t wanted) {
    std::vector<std::u16string> serials;
    for (auto deadline = std::chrono::steady_clock::now() + kBound;;) {
        // Without this, passes would add up: one camera, then two, would leave three serials and
        // miss a wanted count of 2.
        serials.clear();
        ITQDevices* list = MakeList();
        for (ITQDevice* device : Devices(list)) {
            serials.push_back(Serial(device));
            device->Release();
        }
        if (list) list->Release();
        if (serials.size() == wanted || std::chrono::steady_clock::now() >= deadline) return serials;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::vector<TemperatureRecord> Temperatures(ITQDevice* device) {
    IACCTemperature* temperature = nullptr;
    EXPECT_EQ(device->QueryInterface(IID_IACCTemperature, reinterpret_cast<void**>(&temperature)), S_OK);
    std::vector<TemperatureRecord> result;
    if (!temperature) return result;
    LONG count = 0;
    TemperatureRecord* records = nullptr;
    EXPECT_EQ(temperature->QueryTemperatures(&count, &records), S_OK);
    if (records) {
        // The records are copied out before the block is freed, since the array returned by
        // QueryTemperatures belongs to the caller.
        result.assign(records, records + count);
        CoTaskMemFree(records);
    }
    temperature->Release();
    return result;
}

// SetUp prepares the registry and COM but starts no service. Each test picks StartSingle or
// StartMulti, and TearDown stops whatever runs.
class DeviceListService : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side from sharing a sandbox name.
        sandbox_.emplace("devicelist_service_" + std::to_string(::getpid()));
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(ServiceSandbox::Install(), 0);
        // Only b_camera is meant to supply cameras. The tests expect exact counts, so they hold
        // only if the other four entries add nothing and do not stop the good one from being used.
        Entry(u"a_missing", 1, u"/no/such/camera.so");
        Entry(u"b_camera", 1, platform::toUtf16(HX_CAMERA_MODULE));
        Entry(u"c_relative", 1, u"libkztcamera_kiv_m710.so");
        Entry(u"d_no_export", 1, Fixture("noexport"));
        Entry(u"e_negative", 1, Fixture("negative"));
        // The server registers itself through its own export. This has to precede any MakeList
        // call, which finds the class by its CLSID.
        HMODULE server = LoadLibraryW(platform::toUtf16(HX_TQKIV_MODULE).c_str());
        ASSERT_NE(server, nullptr);
        auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(server, "DllRegisterServer"));
        ASSERT_NE(registerServer, nullptr);
        ASSERT_EQ(registerServer(), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    // The single-camera service on the sandbox's one camera.
    void StartSingle() { ASSERT_EQ(ServiceSandbox::Start(), 0); }
    // The multi-camera service on two cameras, once it lists both.
    void StartMulti() {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the service starts.
        std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc)
            << "camera serial=1000002\ncamera serial=1000003\n";
        const std::u16string command =
            u"\"" + platform::toUtf16(HX_SERVICE_PROGRAM) + u"\" -multi-experimental";
        HKEY key = nullptr;
        // Opened, not created: the service key must already exist, which is why Install runs in
        // SetUp.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\TavrixKIVM710", 0,
                                KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>((command.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(ServiceSandbox::Start(), 0);
        // Waits until both cameras are listed, because the test that follows takes a single list
        // without polling.
        ASSERT_EQ(Serials(2).size(), 2u);
    }
    void TearDown() override {
        CoUninitialize();
        // The pid check matters: kill with 0 would signal this process's own group. SIGKILL is
        // used only when an orderly Stop fails.
        if (const pid_t pid = ServicePid(); pid > 0 && ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
        sandbox_.reset();
    }

    // Optional, so that SetUp decides when it is built and TearDown can destroy it after the
    // service has been stopped.
    std::optional<ServiceSandbox> sandbox_;
};

TEST_F(DeviceListService, TwoCamerasAreListedLastFirstAndEachListIsASnapshot) {
    StartMulti();
    ITQDevices* first = MakeList();
    ASSERT_NE(first, nullptr);
    std::vector<std::u16string> serials;
    for (ITQDevice* device : Devices(first)) {
        serials.push_back(Serial(device));
        device->Release();
    }
    first->Release();
    EXPECT_EQ(serials, (std::vector<std::u16string>{u"1000003", u"1000002"})) << "index 1 first";

    // A camera attached between two lists appears only in the second one. Reading temperatures
    // opens the listed cameras at the service while it rescans for the new one: they stay listed
    // and keep answering.
    ITQDevices* before = MakeList();
    ASSERT_NE(before, nullptr);
    const std::vector<ITQDevice*> devices = Devices(before);
    // The devices hold their own references and must keep working once their list is gone.
    before->Release();
    ASSERT_EQ(devices.size(), 2u);
    std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc)
        << "camera serial=1000002\ncamera serial=1000003\ncamera serial=1000004\n";
    for (int round = 0; round < 3; ++round)
        for (ITQDevice* device : devices) {
            const std::vector<TemperatureRecord> records = Temperatures(device);
            ASSERT_EQ(records.size(), 1u) << round;
            EXPECT_EQ(records[0].temperature, kSimulatedTemperature);
        }
    // Polling until three appear proves that the rescan has happened. The rounds above may all
    // finish before it, so the reads below check the old devices again afterwards.
    EXPECT_EQ(Serials(3).size(), 3u);
    for (ITQDevice* device : devices) {
        EXPECT_EQ(Temperatures(device).size(), 1u);
        device->Release();
    }
}

TEST_F(DeviceListService, TheTemperatureIsTheCamerasOwnAsOneRecord) {
    StartSingle();
    ITQDevices* list = MakeList();
    ASSERT_NE(list, nullptr);
    const std::vector<ITQDevice*> devices = Devices(list);
    list->Release();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(Serial(devices[0]), u"1000001");
    const std::vector<TemperatureRecord> records = Temperatures(devices[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].deviceModel, 0x20000Fu);
    EXPECT_EQ(records[0].reserved, 0u);
    // Exact comparison works because 38 has an exact float representation.
    EXPECT_EQ(records[0].temperature, kSimulatedTemperature);
    devices[0]->Release();
}

// The module's export as a program without a session calls it: a new factory each call.
TEST_F(DeviceListService, TheExportMakesAFactoryPerCallWithoutASession) {
    StartSingle();
    HMODULE module = LoadLibraryW(platform::toUtf16(HX_CAMERA_MODULE).c_str());
    ASSERT_NE(module, nullptr);
    auto get = reinterpret_cast<GetKZTAdvancedCameraControlFactoryFn>(
        GetProcAddress(module, "GetKZTAdvancedCameraControlFactory"));
    ASSERT_NE(get, nullptr);
    KZTAdvancedCameraControlFactory* first = get();
    KZTAdvancedCameraControlFactory* second = get();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both factories are still alive here, so different addresses mean different objects.
    EXPECT_NE(first, second);
    auto* addRef = static_cast<KZTAddRef*>(first->QueryInstance(KZTAddRef::CUID));
    ASSERT_NE(addRef, nullptr);
    // A result of 2 shows that the factory starts with one reference and that QueryInstance added
    // none. Two Release calls therefore balance it.
    EXPECT_EQ(addRef->AddRef(), 2);
    first->Release();
    first->Release();

    ASSERT_EQ(second->QueryDeviceCount(), 1);
    KZTAdvancedCameraControl* control = second->CreateAdvancedCameraControl(0);
    ASSERT_NE(control, nullptr);
    // With one camera the only valid index is 0, so index 1 must give null.
    EXPECT_EQ(second->CreateAdvancedCameraControl(1), nullptr);
    // Released before the control is used, so the control must not depend on its factory staying
    // alive.
    second->Release();
    int32_t size = 0;
    // A size of 0 with no buffer asks for the space needed. The call fails but sets size to 12,
    // which the second call passes back with a real buffer.
    EXPECT_EQ(control->QueryTemperature(nullptr, &size), KZT_STATUS_ALLOC_FAILED);
    ASSERT_EQ(size, 12);
    KZTTemperatureRecord record{};
    ASSERT_EQ(control->QueryTemperature(&record, &size), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(record.deviceModel, 0x20000Fu);
    EXPECT_EQ(record.temperature, kSimulatedTemperature);
    control->Release();
}

}  // namespace
