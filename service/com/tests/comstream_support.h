#pragma once
// What the stream tests share: a real capture device over the camera adapter on a simulated camera,
// registered in the process's device list and reached through the class object, and client
// callbacks that count what reaches them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RecordingLogger.h"
#include "comobjects_support.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Platform.h"
#include "platform/comobject.h"
#include "service/com/ZtCamera.h"
#include "simcam/CameraRegistry.h"

namespace comtest {

constexpr uint32_t kSerial = 1000001;

// Each test runs in its own process with its own description file, registry store and camera.
class CameraFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("service_comstream_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        logger_.SetLevel(tqsdk::LOG_DEBUG);
        std::ofstream(dir_ / "cameras", std::ios::trunc) << "camera serial=" << kSerial << "\n";
        std::filesystem::last_write_time(
            dir_ / "cameras", std::filesystem::file_time_type::clock::now() + std::chrono::seconds(1));
        HXGetNumberOfCameras(true);
        kind_ = std::make_shared<hx7::Camera>();
        auto wrapper = std::make_shared<hx7::CameraWrapper>(kSerial);
        wrapper->OnDeviceConnected(kind_->AllCamerasExist());
        device_ = std::make_shared<kiv::CaptureDevice>(wrapper, kind_);
        kiv::GetPlatform().AddDevice(device_);
        CZt3dCameraFactory factory;
        ASSERT_EQ(factory.CreateInstance(nullptr, IID_IZt3dCamera, reinterpret_cast<void**>(&camera_)), S_OK);
        ASSERT_EQ(camera_->GetDevice(0, 0, &device), S_OK);
    }
    void TearDown() override {
        if (device) device->Release();
        if (camera_) camera_->Release();
        kiv::GetPlatform().RemoveAllDevices();
        device_.reset();
        simcam::CameraRegistry::instance().clear();
        ::unsetenv("HX_SIMCAM_CONFIG");
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code error;
        std::filesystem::remove_all(dir_, error);
    }
    size_t Count(int32_t level, const std::string& text) {
        size_t n = 0;
        for (const kivtest::Record& r : logger_.Records())
            n += r.level == level && r.message.find(text) != std::string::npos;
        return n;
    }
    // Waits until `text` has been written at `level` at least `n` times.
    bool AwaitRecord(int32_t level, const std::string& text, size_t n = 1) {
        return logger_.WaitFor([&](const std::vector<kivtest::Record>& records) {
            size_t seen = 0;
            for (const kivtest::Record& r : records)
                seen += r.level == level && r.message.find(text) != std::string::npos;
            return seen >= n;
        });
    }
    // The profiles offered to an SDK client of priority 1, as a client module reads them.
    std::vector<_ZtProfileInfo> Offered() {
        IZt3dDataEnum* profiles = nullptr;
        EXPECT_EQ(device->GetDataEnum(0, 1, 1, &profiles), S_OK);
        std::vector<_ZtProfileInfo> offered;
        _ZtProfileInfo record{};
        while (profiles && profiles->GetNext(&record) == S_OK) offered.push_back(record);
        if (profiles) profiles->Release();
        return offered;
    }

    kivtest::RecordingLogger logger_;
    std::filesystem::path dir_;
    std::shared_ptr<hx7::Camera> kind_;
    std::shared_ptr<kiv::CaptureDevice> device_;
    IZt3dCamera* camera_ = nullptr;
    IZt3dDevice* device = nullptr;
};

// A client's buffer callback: counts frames and messages and answers what the test sets. It can hold
// a frame: the callback then waits inside until the test lets it go.
class StreamCallback final : public platform::com::Object<IZt3dBufferCb> {
  public:
    HRESULT OnBufferAvailable(IZt3dBuffer* buffer, _ZtSampleMetaData* metadata) override {
        std::unique_lock lock(m_mutex);
        ++m_frames;
        m_lastScope = metadata ? metadata->streamTypeScope : 0;
        if (keepLocked && buffer && SUCCEEDED(buffer->Lock())) {
            buffer->AddRef();
            m_kept.push_back(buffer);
        }
        m_cv.notify_all();
        if (m_hold) {
            m_held = true;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return !m_hold; });
        }
        return frameAnswer;
    }
    HRESULT OnServiceMessage(_Zt3dBufferFlag flag) override {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(flag);
        m_cv.notify_all();
        return messageAnswer;
    }
    ULONG AddRef() override {
        {
            std::lock_guard lock(m_refMutex);
            ++m_refs;
        }
        return Object::AddRef();
    }
    ULONG Release() override {
        {
            std::lock_guard lock(m_refMutex);
            --m_refs;
            m_refsChanged.notify_all();
        }
        return Object::Release();  // may delete this object: nothing of it is touched after
    }
    ULONG Refs() {
        AddRef();
        return Release();
    }
    // Releasing a stream does not wait for a delivery still running on the service's side, which
    // lets go of its reference once the callback returned: waits until the caller's is the only one.
    bool AwaitSoleReference() {
        std::unique_lock lock(m_refMutex);
        return m_refsChanged.wait_for(lock, std::chrono::seconds(60), [&] { return m_refs == 1; });
    }
    size_t Frames() {
        std::lock_guard lock(m_mutex);
        return m_frames;
    }
    std::vector<_Zt3dBufferFlag> Messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    bool AwaitFrames(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_frames >= n; });
    }
    bool AwaitMessage(_Zt3dBufferFlag flag) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(m_messages.begin(), m_messages.end(), flag) != m_messages.end();
        });
    }
    // The next frame callback waits inside until Let().
    void Hold() {
        std::lock_guard lock(m_mutex);
        m_hold = true;
        m_held = false;
    }
    bool AwaitHeld() {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_held; });
    }
    void Let() {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_cv.notify_all();
    }
    // The buffers kept locked (keepLocked), handed over with their lock and reference.
    std::vector<IZt3dBuffer*> TakeKept() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_kept, {});
    }

    std::atomic<HRESULT> frameAnswer{S_OK};
    std::atomic<HRESULT> messageAnswer{S_OK};
    std::atomic<bool> keepLocked{false};

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    size_t m_frames = 0;
    uint32_t m_lastScope = 0;
    std::vector<_Zt3dBufferFlag> m_messages;
    std::vector<IZt3dBuffer*> m_kept;
    bool m_hold = false;
    bool m_held = false;
    std::mutex m_refMutex;
    std::condition_variable m_refsChanged;
    ULONG m_refs = 1;  // as the object's own count, which starts with the creator's reference
};

// A streaming-status subscriber: keeps every record it receives and answers what the test sets.
class StatusCallback final : public platform::com::Object<IZt3dClientsStreamingStatusCb> {
  public:
    HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) override {
        std::function<void()> call;
        {
            std::lock_guard lock(m_mutex);
            m_records.push_back(info);
            call = std::exchange(inside, nullptr);
        }
        if (call) call();  // once, from inside this notification
        std::lock_guard lock(m_mutex);
        m_cv.notify_all();
        return answer;
    }
    ULONG Refs() {
        AddRef();
        return Release();
    }
    std::vector<_ZtDeviceStreamingInfo> Records() {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    bool AwaitRecords(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_records.size() >= n; });
    }
    // Runs once, from inside the next notification.
    void CallInside(std::function<void()> call) {
        std::lock_guard lock(m_mutex);
        inside = std::move(call);
    }
    std::atomic<HRESULT> answer{S_OK};

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<_ZtDeviceStreamingInfo> m_records;  // guarded by m_mutex
    std::function<void()> inside;                   // guarded by m_mutex
};

}  // namespace comtest
