// The module as an application's session finds it, against the real service program on the
// simulated camera: the session loads it from the service's modules folder and creates its capture;
// the camera's record, its profile sets and a chosen set's streams are compared with what the
// service answers itself. Each test has its own registry, runtime folder and camera description.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ServiceRecords.h"
#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTSession.h"

namespace {

using Set = KZTCapture::Device::StreamProfileSet;
using namespace hxtest;

constexpr uint32_t kHX7C = KZTFourCC("HX7C");
constexpr int32_t kServerExecFailure = static_cast<int32_t>(0x80080005u);  // CO_E_SERVER_EXEC_FAILURE

class CameraModuleService : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("camera_module_service_" + std::to_string(::getpid()));
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(ServiceSandbox::Install(), 0);
    }
    void TearDown() override {
        if (session_) session_->Release();
        if (const pid_t pid = ServicePid(); pid > 0 && ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
        sandbox_.reset();
    }

    void Start() { ASSERT_EQ(ServiceSandbox::Start(), 0); }
    void OpenSession() { ASSERT_EQ(KZTSession_Create(&session_), KZT_STATUS_NO_ERROR); }

    // The module's entry as the session listed it from the service's folder.
    const KZTSessionService::DLLExportTable* Entry() {
        auto* service = static_cast<KZTSessionService*>(session_->QueryInstance(KZTSessionService::CUID));
        KZTSession::ImplDesc templat{};
        templat.iuid = kHX7C;
        const KZTSessionService::DLLExportTable* entry = nullptr;
        void** slot = nullptr;
        if (!service || service->QueryImplEntry(&templat, 0, &entry, &slot) < 0) return nullptr;
        return entry;
    }
    KZTCapture* CreateCapture(kztStatus* status) {
        void* made = nullptr;
        *status = session_->CreateImpl(nullptr, kHX7C, KZTCapture::CUID, &made);
        return static_cast<KZTCapture*>(made);
    }

    std::optional<ServiceSandbox> sandbox_;
    KZTSession* session_ = nullptr;
};

TEST_F(CameraModuleService, TheSessionListsTheCameraWithItsProfileSetsAndStartsTheChosenSet) {
    Start();
    OpenSession();
    const KZTSessionService::DLLExportTable* entry = Entry();
    ASSERT_NE(entry, nullptr) << "the module beside the service was not listed";
    EXPECT_EQ(entry->desc.iuid, kHX7C);
    kztStatus status = 0;
    KZTCapture* capture = CreateCapture(&status);
    ASSERT_EQ(status, KZT_STATUS_NO_ERROR);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->QueryDeviceCount(), 1);

    const int32_t clientType = session_->QueryVersion().major > 6 ? 3 : 2;
    KZTCapture::DeviceInfo info;
    std::memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(capture->QueryDeviceInfo(0, &info), KZT_STATUS_NO_ERROR);
    const _DeviceBaseInfo base = camtest::ServiceDeviceRecord(0, clientType);
    EXPECT_EQ(std::u16string(info.name), std::u16string(base.name));
    EXPECT_EQ(std::u16string(info.serial), std::u16string(base.serial));
    EXPECT_EQ(std::u16string(info.did), std::u16string(base.did));
    EXPECT_FALSE(std::u16string(info.serial).empty());
    EXPECT_EQ(std::memcmp(info.firmware, base.firmware, sizeof info.firmware), 0);
    EXPECT_EQ(info.offsetX, static_cast<float>(base.offsetX));
    EXPECT_EQ(info.offsetY, static_cast<float>(base.offsetY));
    EXPECT_EQ(info.deviceModel, KZTCapture::DEVICE_MODEL_M710);
    EXPECT_EQ(info.deviceModel, base.deviceModel);
    EXPECT_EQ(info.orientation, base.orientation);
    EXPECT_EQ(info.streamTypes, base.streamTypes);
    EXPECT_EQ(info.deviceIndex, 0);
    EXPECT_EQ(static_cast<uint32_t>(info.deviceUniqueId), kHX7C);
    EXPECT_EQ(info.rotation, base.rotation);
    for (uint8_t b : info.reserved) EXPECT_EQ(b, 0);
    EXPECT_EQ(capture->QueryDeviceInfo(1, &info), KZT_STATUS_ITEM_UNAVAILABLE);

    KZTCapture::Device* device = capture->CreateDevice(0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(capture->CreateDevice(1), nullptr);

    // Every stream mask's combinations, in the adapter's order, as the module reports them.
    const kiv::camera::ProfileTable table = camtest::AdapterTable(clientType);
    ASSERT_FALSE(table.empty());
    for (uint32_t mask = 1; mask < 32; ++mask) {
        const auto expected = table.find(mask);
        const int count = expected == table.end() ? 0 : static_cast<int>(expected->second.size());
        ASSERT_EQ(device->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(mask)), count)
            << mask;
        for (int i = 0; i < count; ++i) {
            Set set;
            ASSERT_EQ(device->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(mask), i, &set), 0);
            Set want{};
            for (const kiv::camera::Profile& p : expected->second[static_cast<size_t>(i)]) {
                int slot = 0;
                while ((1u << slot) != p.streamType) ++slot;
                KZTCapture::Device::StreamProfile& w = want.profiles[slot];
                w.width = static_cast<int32_t>(p.width);
                w.height = static_cast<int32_t>(p.height);
                w.format = static_cast<int32_t>(p.format);
                w.frameRateMin = w.frameRateMax = static_cast<float>(p.fps);
                w.options = p.options;
            }
            EXPECT_EQ(std::memcmp(&set, &want, sizeof set), 0) << "mask " << mask << " index " << i;
        }
    }

    // Colour and depth together, the first such set.
    ASSERT_GT(device->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(3)), 0);
    Set chosen;
    ASSERT_EQ(device->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(3), 0, &chosen), 0);
    ASSERT_TRUE(device->IsStreamProfileSetValid(&chosen));
    EXPECT_TRUE(camtest::WaitStreamingClients(1, 0));
    ASSERT_EQ(device->SetStreamProfileSet(&chosen), KZT_STATUS_NO_ERROR);
    EXPECT_TRUE(camtest::WaitStreamingClients(1, 1));
    EXPECT_TRUE(camtest::WaitStreamingClients(2, 1));
    EXPECT_EQ(device->SetStreamProfileSet(&chosen), KZT_STATUS_DEVICE_BUSY);
    EXPECT_TRUE(camtest::WaitStreamingClients(1, 1));
    Set current;
    ASSERT_EQ(device->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(0), -1, &current), 0);
    EXPECT_EQ(std::memcmp(&current, &chosen, sizeof current), 0);

    // Releasing the device ends its share at the service.
    device->Release();
    EXPECT_TRUE(camtest::WaitStreamingClients(1, 0));
    capture->Release();
}

TEST_F(CameraModuleService, WithTheServiceStoppedCreationGivesTheConnectionsErrorAndLaterSucceeds) {
    OpenSession();
    const KZTSessionService::DLLExportTable* entry = Entry();
    ASSERT_NE(entry, nullptr);
    KZTBase* sentinel = reinterpret_cast<KZTBase*>(0x1234);
    KZTBase* out = sentinel;
    // No service starter in this process: activation cannot start the stopped service.
    EXPECT_EQ(entry->createInstance(session_, nullptr, nullptr, entry, KZTCapture::CUID, &out),
              kServerExecFailure);
    EXPECT_EQ(out, sentinel);

    Start();
    kztStatus status = 0;
    KZTCapture* capture = CreateCapture(&status);
    ASSERT_EQ(status, KZT_STATUS_NO_ERROR);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->QueryDeviceCount(), 1);
    capture->Release();
}

// Counts the service's device-list notices, which arrive on its RPC threads.
class ListHandler final : public KZTCapture::Handler {
  public:
    void OnDeviceListChanged() override {
        std::lock_guard lock(m_mutex);
        ++m_notices;
        m_changed.notify_all();
    }
    // Waits for the notice after the `seen` first; 30 s only bounds a broken service.
    bool WaitForNotice(int seen) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_notices > seen; });
    }
    int Notices() {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_notices = 0;
};

TEST_F(CameraModuleService, DeviceListChangesReachTheSubscribedHandler) {
    Start();
    OpenSession();
    kztStatus status = 0;
    KZTCapture* capture = CreateCapture(&status);
    ASSERT_NE(capture, nullptr);
    ListHandler handler;
    ASSERT_EQ(capture->SubscribeCaptureCallbacks(&handler), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(capture->SubscribeCaptureCallbacks(&handler), KZT_STATUS_HANDLE_INVALID);

    int seen = handler.Notices();
    std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc) << "none\n";
    ASSERT_TRUE(handler.WaitForNotice(seen));
    EXPECT_EQ(capture->QueryDeviceCount(), 0);
    KZTCapture::DeviceInfo info;
    EXPECT_EQ(capture->QueryDeviceInfo(0, &info), KZT_STATUS_ITEM_UNAVAILABLE);
    EXPECT_EQ(capture->CreateDevice(0), nullptr);

    seen = handler.Notices();
    std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc) << "camera serial=1000001\n";
    ASSERT_TRUE(handler.WaitForNotice(seen));
    EXPECT_EQ(capture->QueryDeviceCount(), 1);
    EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&handler), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(capture->UnsubscribeCaptureCallbacks(&handler), KZT_STATUS_HANDLE_INVALID);
    capture->Release();
}

}  // namespace
