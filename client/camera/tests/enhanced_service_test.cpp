// The enhanced module as an application's session finds it, against the real service program on the
// simulated camera (with a platform camera in its calibration) and the simulated host colour camera
// of the same description: the gate, the device record, streaming colour with depth, and photos.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTProjection.h"
#include "kzt/KZTPlatformCamera.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"

namespace {

using Set = KZTCapture::Device::StreamProfileSet;
using namespace hxtest;

constexpr uint32_t kVRPC = KZTFourCC("VRPC");
constexpr int32_t kGuardMs = 30000;  // bounds a broken service only
constexpr char kHostCamera[] =
    "hostcam name=\"Rear Camera\" link=\"\\\\?\\usb#vid_0bda&pid_5850&mi_00#QRN3412#6&1f2a&0&0000#"
    "{e5323777-f976-4f5b-9b55-b94699c46e44}\" panel=back";

// One read of `streams` to its end; the sample's images are released with it.
struct Reading {
    Reading(KZTCapture::Device* device, int streams) {
        KZTSyncPoint* point = nullptr;
        status = device->ReadStreamsAsync(static_cast<KZTCapture::StreamType>(streams), &sample, &point);
        if (status < 0) return;
        status = point->Synchronize(kGuardMs);
        point->Release();
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() {
        for (KZTImage* image : sample.images)
            if (image) image->Release();
    }
    kztStatus status = KZT_STATUS_NO_ERROR;
    KZTCapture::Sample sample{};
};

class EnhancedModuleService : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox_.emplace("camera_enhanced_service_" + std::to_string(::getpid()));
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(ServiceSandbox::Install(), 0);
    }
    void TearDown() override {
        if (device_) device_->Release();
        if (capture_) capture_->Release();
        if (session_) session_->Release();
        ServiceSandbox::Stop();
        sandbox_.reset();
    }
    void Describe(const std::string& text) {
        const auto file = sandbox_->dir() / "cameras";
        std::ofstream(file, std::ios::trunc) << text;
        // A new stamp, so that every process sees the change.
        std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++stamp_));
    }
    void Open() {
        ASSERT_EQ(ServiceSandbox::Start(), 0);
        ASSERT_EQ(KZTSession_Create(&session_), KZT_STATUS_NO_ERROR);
        // The projection module, as an installation's dispatch table would list it.
        const std::string projection = KZTPROJECTION_PATH;
        ASSERT_EQ(session_->LoadImplFromFile(std::u16string(projection.begin(), projection.end()).c_str()),
                  KZT_STATUS_NO_ERROR);
        void* made = nullptr;
        ASSERT_EQ(session_->CreateImpl(nullptr, kVRPC, KZTCapture::CUID, &made), KZT_STATUS_NO_ERROR);
        capture_ = static_cast<KZTCapture*>(made);
    }
    // The service's camera beside the host camera (with `hostOptions`), opened as the enhanced device.
    void OpenDevice(const std::string& hostOptions = "") {
        Describe(std::string("camera serial=1000001 platform=1\n") + kHostCamera + hostOptions + "\n");
        ASSERT_NO_FATAL_FAILURE(Open());
        device_ = capture_->CreateDevice(0);
        ASSERT_NE(device_, nullptr);
    }
    // A colour 640-wide set with depth at 30 frames a second.
    bool FindVgaSetWithDepthAt30(Set* set) {
        for (int32_t i = 0; device_->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(3), i, set) == 0; ++i)
            if (set->profiles[1].frameRateMin == 30.0f && set->profiles[0].width == 640) return true;
        return false;
    }
    // The device's first colour and depth set, streaming.
    void StreamFirstSet() {
        Set set{};
        ASSERT_EQ(device_->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(3), 0, &set), KZT_STATUS_NO_ERROR);
        ASSERT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
    }

    std::optional<ServiceSandbox> sandbox_;
    KZTSession* session_ = nullptr;
    KZTCapture* capture_ = nullptr;
    KZTCapture::Device* device_ = nullptr;
    int stamp_ = 0;
};

TEST_F(EnhancedModuleService, DevicesOnlyWhileTheHostCameraIsPresent) {
    Describe("camera serial=1000001 platform=1\n");
    Open();
    // No host camera, no friendly name: nothing.
    EXPECT_EQ(capture_->QueryDeviceCount(), 0);
    EXPECT_EQ(capture_->CreateDevice(0), nullptr);

    // The host camera arrives: the service's camera as the enhanced device.
    Describe(std::string("camera serial=1000001 platform=1\n") + kHostCamera + "\n");
    EXPECT_EQ(capture_->QueryDeviceCount(), 1);
    KZTCapture::DeviceInfo info{};
    ASSERT_EQ(capture_->QueryDeviceInfo(0, &info), KZT_STATUS_NO_ERROR);
    const std::u16string name(info.name);
    EXPECT_EQ(name, u"Quorin(R) Tavrix(TM) 3D Camera M710 Enhanced");
    EXPECT_EQ(static_cast<uint32_t>(info.deviceModel), 0x0020001Fu);

    device_ = capture_->CreateDevice(0);
    ASSERT_NE(device_, nullptr);
    KZTCapture::Device* second = capture_->CreateDevice(0);
    ASSERT_NE(second, nullptr);  // a wrapper and back end of its own over the same service device
    EXPECT_NE(second, device_);
    second->Release();
    EXPECT_NE(device_->QueryInstance(KZTPlatformCameraControl::CUID), nullptr);
    EXPECT_EQ(device_->QueryInstance(KZTPlatformCameraControl::CUID),
              device_->QueryInstance(KZTPlatformCameraControl::CUID_EX));

    // The service without cameras: none, and no detection needed.
    Describe(std::string("none\n") + kHostCamera + "\n");
    for (int i = 0; i < 200 && capture_->QueryDeviceCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the service's own device event
    EXPECT_EQ(capture_->QueryDeviceCount(), 0);
}

TEST_F(EnhancedModuleService, ColourFromTheHostCameraWithDepthFromTheServiceAndPhotos) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    // The colour profiles are the host camera's.
    // A set with depth at 30 frames a second, so that a photo lies within half a depth frame of one.
    Set set{};
    ASSERT_TRUE(FindVgaSetWithDepthAt30(&set));
    EXPECT_EQ(set.profiles[0].format, KZTImage::PIXEL_FORMAT_YUY2);
    ASSERT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Reading read(device_, 3);
        ASSERT_EQ(read.status, KZT_STATUS_NO_ERROR);
        const KZTCapture::Sample& sample = read.sample;
        ASSERT_NE(sample.images[0], nullptr);
        ASSERT_NE(sample.images[1], nullptr);
        EXPECT_EQ(sample.images[0]->QueryInfo().width, set.profiles[0].width);
    }

    // A photo while depth streams: answered with a copy of the nearest depth image when one lies
    // within half a depth frame.
    auto* control = static_cast<KZTPlatformCameraControl*>(device_->QueryInstance(KZTPlatformCameraControl::CUID));
    ASSERT_NE(control, nullptr);
    KZTCapture::Device::StreamProfile photo{};
    ASSERT_EQ(control->QueryPhotoProfile(0, &photo), KZT_STATUS_NO_ERROR);
    EXPECT_EQ(photo.width, 1920);
    struct Photo final : KZTPlatformCameraControl::Handler {
        std::mutex mutex;
        std::condition_variable cv;
        int answers = 0, errors = 0;
        bool colour = false;
        std::optional<int64_t> apart;  // from the colour image to its depth copy
        int32_t projectionSize = -1;   // of the depth copy's projection
        void OnSample(KZTCapture::Sample& sample) override {
            std::lock_guard lock(mutex);
            ++answers;
            colour = sample.images[0] != nullptr;
            apart.reset();
            if (colour && sample.images[1]) {
                apart = sample.images[1]->QueryTimeStamp() - sample.images[0]->QueryTimeStamp();
                auto* metadata = static_cast<KZTMetadata*>(sample.images[1]->QueryInstance(KZTMetadata::CUID));
                if (metadata) projectionSize = metadata->QueryBufferSize(0x3546785A);
            }
            cv.notify_all();
        }
        void OnError() override {
            std::lock_guard lock(mutex);
            ++errors;
            cv.notify_all();
        }
    } handler;
    EXPECT_EQ(control->TakePhoto(photo, nullptr), KZT_STATUS_ITEM_UNAVAILABLE);
    // An application that keeps reading while it takes its photos.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading)
            if (Reading(device_, 2).status < 0) return;
    });
    struct StopReading {
        std::atomic<bool>& reading;
        std::thread& reader;
        void operator()() {
            reading = false;
            if (reader.joinable()) reader.join();
        }
        ~StopReading() { (*this)(); }
    } stopReading{reading, reader};
    // At 30 depth frames a second one lies within half a frame of a photo, and the photo waits for it;
    // a depth frame the loaded service dropped leaves a photo without depth, so a few are taken.
    int withDepth = 0;
    for (int shot = 1; shot <= 5 && withDepth == 0; ++shot) {
        SCOPED_TRACE(shot);
        ASSERT_EQ(control->TakePhoto(photo, &handler), KZT_STATUS_NO_ERROR);
        std::unique_lock lock(handler.mutex);
        ASSERT_TRUE(handler.cv.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return handler.answers + handler.errors >= shot; }));
        EXPECT_EQ(handler.answers, shot);
        EXPECT_TRUE(handler.colour);
        if (!handler.apart) continue;
        ++withDepth;
        EXPECT_LE(std::llabs(*handler.apart), 166666);
        // The projection of the photo's resolution, serialised: header and record.
        EXPECT_GT(handler.projectionSize, 640);
    }
    EXPECT_EQ(withDepth, 1);
    stopReading();

    // The photo profile's projection, made by the projection module from the service's record.
    KZTProjection* projection = control->CreatePhotoProjection(photo);
    ASSERT_NE(projection, nullptr);
    projection->Release();
    KZTCapture::Device::StreamProfile missing = photo;
    missing.width = 7;
    EXPECT_EQ(control->CreatePhotoProjection(missing), nullptr);
    // The device's own projection names the enhanced implementation.
    float id = 0;
    ASSERT_EQ(device_->QueryProperty(KZTCapture::Device::PROPERTY_PROJECTION_SERIALIZABLE, &id), KZT_STATUS_NO_ERROR);
    auto* metadata = static_cast<KZTMetadata*>(session_->QueryInstance(KZTMetadata::CUID));
    ASSERT_NE(metadata, nullptr);
    std::vector<uint8_t> stored(static_cast<size_t>(metadata->QueryBufferSize(static_cast<uint32_t>(id))));
    ASSERT_GE(stored.size(), sizeof(KZTSerializableService::ProfileInfo));
    ASSERT_EQ(metadata->QueryBuffer(static_cast<uint32_t>(id), stored.data(), static_cast<int32_t>(stored.size())), 0);
    KZTSerializableService::ProfileInfo header{};
    std::memcpy(&header, stored.data(), sizeof header);
    EXPECT_EQ(header.implDesc.iuid, KZTFourCC("SLZS"));
}

TEST_F(EnhancedModuleService, AnEngineErrorOfTheHostCameraFailsTheReads) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice(" errorafter=5"));
    ASSERT_NO_FATAL_FAILURE(StreamFirstSet());
    kztStatus status = KZT_STATUS_NO_ERROR;
    for (int i = 0; i < 200 && status == KZT_STATUS_NO_ERROR; ++i) status = Reading(device_, 1).status;
    EXPECT_EQ(status, KZT_STATUS_EXEC_ABORTED);
}

// The host camera's line taken out of the description and put back, three times: the streaming
// device's colour reads fail as an unplug fails them, the device goes from the list, and a device
// made after the camera is back streams colour again.
TEST_F(EnhancedModuleService, AHostCameraUnpluggedFailsTheReadsAndANewDeviceStreamsWhenItIsBack) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    ASSERT_NO_FATAL_FAILURE(StreamFirstSet());
    const auto awaitCount = [&](int32_t count) {
        for (int i = 0; i < 1500 && capture_->QueryDeviceCount() != count; ++i) ::usleep(20000);
        return capture_->QueryDeviceCount() == count;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Reading(device_, 1).status, KZT_STATUS_NO_ERROR);
        Describe("camera serial=1000001 platform=1\n");
        kztStatus status = KZT_STATUS_NO_ERROR;
        for (int i = 0; i < 200 && status == KZT_STATUS_NO_ERROR; ++i) status = Reading(device_, 1).status;
        EXPECT_EQ(status, KZT_STATUS_EXEC_ABORTED);
        ASSERT_TRUE(awaitCount(0));
        device_->Release();
        device_ = nullptr;
        Describe(std::string("camera serial=1000001 platform=1\n") + kHostCamera + "\n");
        ASSERT_TRUE(awaitCount(1));
        device_ = capture_->CreateDevice(0);
        ASSERT_NE(device_, nullptr);
        ASSERT_NO_FATAL_FAILURE(StreamFirstSet());
        for (int i = 0; i < 3; ++i) {
            const Reading read(device_, 1);
            ASSERT_EQ(read.status, KZT_STATUS_NO_ERROR);
            EXPECT_NE(read.sample.images[0], nullptr);
        }
    }
}

TEST_F(EnhancedModuleService, StrongSynchronisationPairsColourWithTheNearestDepth) {
    // The host camera's frames 10 ms after the stereo camera's on the same clock.
    ASSERT_NO_FATAL_FAILURE(OpenDevice(" phase=10"));
    Set set{};
    ASSERT_TRUE(FindVgaSetWithDepthAt30(&set));
    set.profiles[0].options |= 0x2;
    set.profiles[1].options |= 0x2;
    // The colour stream starts only once the service took its resolution from the back end.
    ASSERT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Reading read(device_, 3);
        ASSERT_EQ(read.status, KZT_STATUS_NO_ERROR);
        const KZTCapture::Sample& sample = read.sample;
        ASSERT_NE(sample.images[0], nullptr);
        ASSERT_NE(sample.images[1], nullptr);
        EXPECT_LE(std::llabs(sample.images[0]->QueryTimeStamp() - sample.images[1]->QueryTimeStamp()), 166666);
    }
}

TEST_F(EnhancedModuleService, ColourStreamsOnAfterTheHostSuspendsAndResumes) {
    ASSERT_NO_FATAL_FAILURE(OpenDevice());
    ASSERT_NO_FATAL_FAILURE(StreamFirstSet());
    auto readColour = [&]() -> kztStatus {
        const Reading read(device_, 1);
        if (read.status == KZT_STATUS_NO_ERROR && !read.sample.images[0]) return KZT_STATUS_DATA_UNAVAILABLE;
        return read.status;
    };
    ASSERT_EQ(readColour(), KZT_STATUS_NO_ERROR);
    // The power events reach every process of this user that listens, the test's among them.
    for (const char* command : {"suspend", "suspend", "resume"}) {
        const std::string line = std::string(HXSC_PATH) + " " + command + " hxsc_enhanced_none >/dev/null 2>&1";
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    // The camera is reopened and the same stream restarted: colour keeps coming to the same reads.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(readColour(), KZT_STATUS_NO_ERROR);
    }
}

}  // namespace
