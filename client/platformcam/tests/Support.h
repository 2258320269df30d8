/*
 * Gives each test its own surroundings and observes the back end from both sides. HostFixture
 * replaces process-wide state, the environment variables and the capture device provider, and
 * TearDown() undoes this, so tests in one process must run one after the other. BackEndFixture
 * then attaches a camera, and Make() builds the back end over it with a face whose answers come
 * from plain members. Results flow back through the sizes the face records and through the
 * handler, which copies what it needs from each sample under its mutex and wakes the waiting test.
 */
#pragma once
// Fixtures of the platform camera tests: a private registry, a host with only the host cameras
// the test attaches, a platform camera face with chosen resolutions, and a handler that records.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzt/KZTBaseImpl.h"
#include "kzt/KZTPlatformCamera.h"
#include "kzt/KZTSession.h"
#include "platform/mfcapture.h"
#include "platformcam/VarekPlatformCamera.h"
#include "simcam/HostCamera.h"

namespace pctest {

// Raises a power event for every process of this user through hxsc (no service listens under that
// name); the tests' own runtime folder keeps it inside the test.
inline void RaisePower(const std::string& command, const std::string& value = {}) {
    const std::string line =
        std::string(HXSC_PATH) + " " + command + " hxsc_platformcam_none " + value + " >/dev/null 2>&1";
    // ASSERT_EQ leaves this helper only, so after a failed command the calling test is marked as
    // failed but carries on.
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Lists the attached host cameras only, counting how often it is asked.
class HostOnlyProvider final : public platform::mf::CaptureDeviceProvider {
public:
    std::vector<platform::mf::CaptureDevice> devices() override {
        ++calls;
        std::vector<platform::mf::CaptureDevice> out;
        // The list is built anew on each call, so a camera attached or detached in between shows
        // up in the next one.
        for (const auto& host : simcam::HostCameras::present()) out.push_back(simcam::HostCameraDevice(host));
        return out;
    }
    std::atomic<int> calls{0};
};

// A private registry and host for each test.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("platformcam_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_ / "run");
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
        setenv("HX_REGISTRY_PATH", (folder_ / "registry").c_str(), 1);
        setenv("HX_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        provider_ = std::make_shared<HostOnlyProvider>();
        // The old provider is kept so that TearDown() can put it back for whatever runs next in
        // this process.
        previous_ = platform::mf::setCaptureDeviceProvider(provider_);
        simcam::HostCameras::detachAll();
    }
    void TearDown() override {
        simcam::HostCameras::detachAll();
        platform::mf::setCaptureDeviceProvider(previous_);
        unsetenv("HX_REGISTRY_PATH");
        unsetenv("HX_RUNTIME_DIR");
        std::error_code ignored;
        // The overload with an error code reports failure through it instead of throwing, so
        // leftovers do not fail the test.
        std::filesystem::remove_all(folder_, ignored);
    }
    // A back-panel camera the link test finds.
    static simcam::HostCameraConfig PlatformCamera() {
        simcam::HostCameraConfig config;
        config.name = "Rear Camera";
        config.link = "\\\\?\\usb#vid_0bda&pid_5850&mi_00#QRN3412#6&1f2a&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}";
        config.panel = 5;
        return config;
    }

    std::filesystem::path folder_;
    std::shared_ptr<HostOnlyProvider> provider_;
    std::shared_ptr<platform::mf::CaptureDeviceProvider> previous_;
};

class FakePlatformCamera final : public KZTBaseImpl<KZTPlatformCamera> {
public:
    struct Size {
        int32_t width, height;
    };
    // These three give the full set of profiles: 1280x720 for preview, 640x480 for record and
    // 1920x1080 as the photo size. A test that wants others must set them before it builds the
    // camera, which reads them in its constructor.
    std::vector<Size> resolutions{{1280, 720}, {640, 480}, {1920, 1080}};
    int32_t focus = 40;
    std::mutex mutex;
    std::vector<Size> reported;  // guarded by mutex
    std::vector<bool> reportedRectified;  // guarded by mutex

    int32_t QueryResolutionCount(int32_t rectified) override { return rectified ? 0 : int32_t(resolutions.size()); }
    kztStatus QueryResolution(int32_t rectified, int32_t index, Resolution* resolution) override {
        if (rectified || index < 0 || size_t(index) >= resolutions.size()) return KZT_STATUS_DATA_UNAVAILABLE;
        resolution->width = resolutions[size_t(index)].width;
        resolution->height = resolutions[size_t(index)].height;
        return KZT_STATUS_NO_ERROR;
    }
    kztStatus SetResolution(int32_t rectified, Resolution resolution) override {
        // Tests take the same mutex before they look at the reported sizes.
        std::lock_guard lock(mutex);
        reported.push_back({resolution.width, resolution.height});
        reportedRectified.push_back(rectified != 0);
        return KZT_STATUS_NO_ERROR;
    }
    int32_t QuerySupportedFocus() override { return focus; }
    KZTProjection* CreateProjection() override { return nullptr; }
};

// Records what the back end delivers; waits (in real time, bounded) for deliveries.
class RecordingHandler final : public KZTPlatformCameraControl::Handler {
public:
    struct Delivery {
        bool image;
        int32_t width, height;
        uint32_t format;
        int64_t timestamp;
        uint64_t counter;
    };
    explicit RecordingHandler(std::vector<std::string>* order = nullptr, std::string name = {})
        : order_(order), name_(std::move(name)) {}

    void OnSample(KZTCapture::Sample& sample) override {
        // Zeroed, so a sample without a first image is still counted, with image false.
        Delivery d{};
        if (KZTImage* image = sample.images[0]) {
            d.image = true;
            const auto info = image->QueryInfo();
            d.width = info.width, d.height = info.height, d.format = info.format;
            d.timestamp = image->QueryTimeStamp();
            KZTImage::ImageData data{};
            // The planes may be used only until ReleaseAccess(), so the handler keeps numbers and
            // no pointers.
            if (image->AcquireAccess(KZTImage::ACCESS_READ, info.format, 0, &data) == KZT_STATUS_NO_ERROR) {
                // Takes the first eight bytes of the picture as a number; the streaming test
                // expects it to grow between deliveries.
                std::memcpy(&d.counter, data.planes[0], sizeof d.counter);
                image->ReleaseAccess(&data);
            }
        }
        std::lock_guard lock(mutex_);
        deliveries_.push_back(d);
        cv_.notify_all();
    }
    void OnError() override {
        std::lock_guard lock(mutex_);
        ++errors_;
        // mutex_ belongs to this handler alone, so handlers that share one order vector must get
        // their errors one after the other.
        if (order_) order_->push_back(name_);
        cv_.notify_all();
    }
    bool WaitSamples(size_t count) {
        std::unique_lock lock(mutex_);
        // Returns at once if enough samples are already there, and false if 20 seconds pass first.
        // More than count also satisfies it.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return deliveries_.size() >= count; });
    }
    bool WaitErrors(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return errors_ >= count; });
    }
    std::vector<Delivery> Deliveries() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the test can walk it while further samples
        // arrive.
        return deliveries_;
    }
    int Errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::vector<std::string>* order_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Delivery> deliveries_;  // guarded by mutex_
    int errors_ = 0;                    // guarded by mutex_
};

struct SessionHolder {
    // EXPECT_EQ does not stop the test, so after a failed creation session may still be null; the
    // destructor checks for that.
    SessionHolder() { EXPECT_EQ(KZTSession_Create(&session), KZT_STATUS_NO_ERROR); }
    ~SessionHolder() {
        if (session) session->Release();
    }
    KZTSession* session = nullptr;
};

// The back end over the attached platform camera, with a session and a face of its own.
class BackEndFixture : public HostFixture {
protected:
    using Profile = KZTCapture::Device::StreamProfile;
    void SetUp() override {
        // The base has to go first: it detaches every host camera, so one attached earlier would
        // be lost.
        HostFixture::SetUp();
        simcam::HostCameras::attach(PlatformCamera());
    }
    std::unique_ptr<VarekPlatformCamera> Make() {
        // The camera gets a plain pointer to face_, so it must be gone before the fixture is; the
        // tests hold it in a local variable.
        return std::make_unique<VarekPlatformCamera>(std::make_shared<VarekDetector>(u""), session_.session, &face_);
    }
    static Profile Yuy(int32_t w, int32_t h) {
        Profile p{};
        p.width = w, p.height = h, p.format = int32_t(KZTImage::PIXEL_FORMAT_YUY2);
        p.frameRateMin = p.frameRateMax = 30.0f;
        // All fields have to match the back end's YuyProfile(), since SetStreamProfile() compares
        // the profiles byte by byte.
        p.options = 0x10000;
        return p;
    }
    SessionHolder session_;
    FakePlatformCamera face_;
};

}  // namespace pctest
