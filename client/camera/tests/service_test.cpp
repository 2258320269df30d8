// The module as an application's session finds it, against the real service program on the
// simulated camera: the session loads it from the service's modules folder and creates its capture;
// the camera's record, its profile sets and a chosen set's streams are compared with what the
// service answers itself. Each test has its own registry, runtime folder and camera description.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceRecords.h"
#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTProjection.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "simcam/VideoModes.h"
#include "simcam/VideoScene.h"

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

// The module makes one platform client for the life of its process: only a process's first creation
// meets the stopped service, so that part runs in a process of its own (the test run again with it
// alone), whatever ran before it here.
TEST_F(CameraModuleService, WithTheServiceStoppedCreationGivesTheConnectionsErrorAndLaterSucceeds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            OpenSession();
            const KZTSessionService::DLLExportTable* entry = Entry();
            KZTBase* sentinel = reinterpret_cast<KZTBase*>(0x1234);
            KZTBase* out = sentinel;
            // No service starter in this process: activation cannot start the stopped service.
            const bool refused =
                entry != nullptr &&
                entry->createInstance(session_, nullptr, nullptr, entry, KZTCapture::CUID, &out) == kServerExecFailure &&
                out == sentinel;
            std::fprintf(stderr, refused ? "refused\n" : "not refused\n");
            TearDown();
            std::_Exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "(^|\n)refused\n");

    OpenSession();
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

// ---- Reads from the real service --------------------------------------------------------------------

constexpr int32_t kGuardMs = 30000;  // bounds a broken service only

template <class T>
std::optional<T> MetadataValue(KZTImage* image, uint32_t id) {
    auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
    if (!metadata || metadata->QueryBufferSize(id) != static_cast<int32_t>(sizeof(T))) return std::nullopt;
    T value{};
    if (metadata->QueryBuffer(id, reinterpret_cast<uint8_t*>(&value), sizeof value) < 0) return std::nullopt;
    return value;
}

void ReleaseImages(KZTCapture::Sample& sample) {
    for (KZTImage*& image : sample.images) {
        if (image) image->Release();
        image = nullptr;
    }
}

class CameraModuleReads : public CameraModuleService {
  protected:
    void SetUp() override {
        CameraModuleService::SetUp();
        Start();
        OpenSession();
        // The projection module beside the camera module, as the session would load it.
        projectionModule_ = ::dlopen(KZTPROJECTION_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(projectionModule_, nullptr) << ::dlerror();
        auto* table = static_cast<const KZTSessionService::DLLExportTable*>(
            ::dlsym(projectionModule_, "KZTDLLExportTable"));
        ASSERT_NE(table, nullptr);
        auto* service = static_cast<KZTSessionService*>(session_->QueryInstance(KZTSessionService::CUID));
        ASSERT_EQ(service->LoadImplFromTable(table), KZT_STATUS_NO_ERROR);
        kztStatus status = 0;
        capture_ = CreateCapture(&status);
        ASSERT_NE(capture_, nullptr);
        device_ = capture_->CreateDevice(0);
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override {
        if (device_) device_->Release();
        if (capture_) capture_->Release();
        CameraModuleService::TearDown();
    }
    // The first colour and depth set, both profiles synced.
    Set SyncedColourAndDepth() {
        Set set{};
        EXPECT_EQ(device_->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(3), 0, &set), 0);
        set.profiles[0].options |= 0x2;
        set.profiles[1].options |= 0x2;
        return set;
    }
    kztStatus Read(KZTCapture::StreamType streams, KZTCapture::Sample* sample) {
        KZTSyncPoint* point = nullptr;
        const kztStatus status = device_->ReadStreamsAsync(streams, sample, &point);
        if (status < 0) return status;
        const kztStatus done = point->Synchronize(kGuardMs);
        point->Release();
        return done;
    }

    void* projectionModule_ = nullptr;
    KZTCapture* capture_ = nullptr;
    KZTCapture::Device* device_ = nullptr;
};

TEST_F(CameraModuleReads, SynchronisedColourAndDepthWithMetadataTheRenderedDepthAndTheProjection) {
    Set set = SyncedColourAndDepth();
    KZTCapture::Sample sample{};
    EXPECT_EQ(Read(0, &sample), KZT_STATUS_INIT_FAILED);  // before any set
    ASSERT_TRUE(device_->IsStreamProfileSetValid(&set));
    ASSERT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
    const int32_t depthWidth = set.profiles[1].width, depthHeight = set.profiles[1].height;

    // The simulated camera's depth picture of that mode (one trailer row under the picture).
    simcam::VideoMode mode;
    mode.format = simcam::PixelFormat::Z16;
    mode.width = static_cast<uint32_t>(depthWidth);
    mode.height = static_cast<uint32_t>(depthHeight) + 1;
    const std::vector<uint8_t> rendered = simcam::renderImage(
        simcam::Scene::standard(), simcam::factoryCalibration(), simcam::Stream::Depth, mode);
    ASSERT_GE(rendered.size(), size_t(depthWidth) * depthHeight * 2);

    // The service may send one stream's first frames on their own while the other starts: a read
    // of both then pairs a lone depth frame with the next frame's colour. Wait for the first sample
    // of one frame; from then on every frame carries both.
    bool settled = false;
    for (int i = 0; i < 10 && !settled; ++i) {
        ASSERT_EQ(Read(0, &sample), KZT_STATUS_NO_ERROR);
        ASSERT_NE(sample.images[0], nullptr);
        ASSERT_NE(sample.images[1], nullptr);
        const auto group = MetadataValue<uint32_t>(sample.images[0], 0x24740F7D);
        settled = group && MetadataValue<uint32_t>(sample.images[1], 0x24740F7D) == group;
        ReleaseImages(sample);
    }
    ASSERT_TRUE(settled) << "no sample of one frame in 10 reads";

    int64_t lastColour = -1, lastDepth = -1;
    std::optional<uint32_t> lastGroup;
    int paired = 0;
    for (int reads = 0; paired < 30 && reads < 300; ++reads) {
        SCOPED_TRACE(reads);
        ASSERT_EQ(Read(0, &sample), KZT_STATUS_NO_ERROR);
        KZTImage* colour = sample.images[0];
        KZTImage* depth = sample.images[1];
        ASSERT_NE(colour, nullptr);
        ASSERT_NE(depth, nullptr);
        for (int slot = 2; slot < 8; ++slot) EXPECT_EQ(sample.images[slot], nullptr);
        // Host times count whole milliseconds: frames that queued behind a stall share one.
        EXPECT_GE(colour->QueryTimeStamp(), lastColour);
        EXPECT_GE(depth->QueryTimeStamp(), lastDepth);
        lastColour = colour->QueryTimeStamp();
        lastDepth = depth->QueryTimeStamp();
        // One frame of both streams: one sync group, rising. A loaded service may drop a grab's
        // repeated colour frame and send its depth on its own, without a group; such a lone frame
        // is paired with the next colour, as at the start.
        const auto group = MetadataValue<uint32_t>(colour, 0x24740F7D);
        const auto depthGroup = MetadataValue<uint32_t>(depth, 0x24740F7D);
        if (!group || !depthGroup) {
            ReleaseImages(sample);
            continue;
        }
        const int i = paired++;
        EXPECT_EQ(depthGroup, group);
        if (lastGroup) {
            EXPECT_GT(*group, *lastGroup);
        }
        lastGroup = group;
        EXPECT_EQ(MetadataValue<uint32_t>(colour, 0x24740F7E), 3u);
        EXPECT_EQ(MetadataValue<uint32_t>(depth, 0x24740F7E), 3u);
        for (KZTImage* image : {colour, depth}) {
            const auto mirror = MetadataValue<std::pair<int32_t, float>>(image, 0x61516733);
            ASSERT_TRUE(mirror.has_value());
            EXPECT_EQ(mirror->first, 304);
            EXPECT_EQ(mirror->second, 0.0f);
        }
        auto* depthMetadata = static_cast<KZTMetadata*>(depth->QueryInstance(KZTMetadata::CUID));
        EXPECT_GT(depthMetadata->QueryBufferSize(0x3546785A), 640);
        if (i == 0) {
            KZTImage::ImageData data{};
            ASSERT_EQ(depth->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_DEPTH, 0, &data), 0);
            size_t differing = 0;
            for (int32_t y = 0; y < depthHeight; ++y)
                differing +=
                    std::memcmp(data.planes[0] + size_t(y) * data.pitches[0],
                                rendered.data() + size_t(y) * depthWidth * 2, size_t(depthWidth) * 2) != 0;
            depth->ReleaseAccess(&data);
            EXPECT_EQ(differing, 0u) << "rows unlike the rendered depth";
            // The projection the depth image carries is the module's, made from the device's record.
            void* made = nullptr;
            ASSERT_EQ(depthMetadata->CreateSerializable(0x3546785A, KZTProjection::CUID, &made), 0);
            static_cast<KZTProjection*>(made)->Release();
        }
        ReleaseImages(sample);
    }
    EXPECT_EQ(paired, 30) << "samples of one frame in 300 reads";

    // The published projection: the service's record, with the mirror byte following property 304.
    const std::vector<unsigned char> blob = camtest::ServiceProjectionBlob();
    ASSERT_EQ(blob.size(), 2424u);
    auto* metadata = static_cast<KZTMetadata*>(session_->QueryInstance(KZTMetadata::CUID));
    for (float mirror : {0.0f, 1.0f, 0.0f}) {
        SCOPED_TRACE(mirror);
        ASSERT_EQ(device_->SetProperty(304, mirror), 0);
        float id = 0;
        ASSERT_EQ(device_->QueryProperty(3003, &id), 0);
        ASSERT_GT(id, 0.0f);
        const auto uid = static_cast<uint32_t>(id);
        ASSERT_EQ(metadata->QueryBufferSize(uid), static_cast<int32_t>(640 + blob.size()));
        std::vector<uint8_t> stored(640 + blob.size());
        ASSERT_EQ(metadata->QueryBuffer(uid, stored.data(), int32_t(stored.size())), 0);
        std::vector<unsigned char> want = blob;
        want[1861] = mirror != 0 ? 1 : 0;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), stored.begin() + 640));
        uint32_t iuid = 0;
        std::memcpy(&iuid, stored.data() + 12, 4);
        EXPECT_EQ(iuid, kHX7C);
        KZTProjection* projection = device_->CreateProjection();
        ASSERT_NE(projection, nullptr);
        projection->Release();
    }
    // The depth images follow the mirror setting too.
    ASSERT_EQ(device_->SetProperty(304, 1.0f), 0);
    ASSERT_EQ(Read(0, &sample), 0);
    ReleaseImages(sample);
    ASSERT_EQ(Read(0, &sample), 0);  // a frame filled after the change
    const auto mirrored = MetadataValue<std::pair<int32_t, float>>(sample.images[1], 0x61516733);
    ASSERT_TRUE(mirrored.has_value());
    EXPECT_EQ(mirrored->second, 1.0f);
    ReleaseImages(sample);
}

TEST_F(CameraModuleReads, TheAdaptersRefusalsReachTheApplicationUnchanged) {
    float value = 0;
    ASSERT_EQ(device_->QueryProperty(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, &value), 0);
    KZTCapture::Device::PropertyInfo info{};
    ASSERT_EQ(device_->QueryPropertyInfo(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, &info), 0);
    EXPECT_LE(info.minimum, info.maximum);
    // The adapter's own answers pass unchanged: -2 for a value that is no number, its refusal of
    // one outside the range.
    EXPECT_EQ(device_->SetProperty(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS,
                                   std::numeric_limits<float>::quiet_NaN()),
              KZT_STATUS_PARAM_UNSUPPORTED);
    for (float bad : {info.maximum + 1000.0f, info.minimum - 1000.0f})
        EXPECT_LT(device_->SetProperty(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, bad), 0) << bad;
    float after = 0;
    ASSERT_EQ(device_->QueryProperty(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, &after), 0);
    EXPECT_EQ(after, value);
    // An id the camera does not know: refused, and the preset stays in the caller's value.
    value = 0;
    const kztStatus unknown = device_->QueryProperty(0x7777, &value);
    EXPECT_LT(unknown, 0);
    EXPECT_EQ(value, 32767.0f);
    EXPECT_LT(device_->SetProperty(0x7777, 1.0f), 0);
}

TEST_F(CameraModuleReads, BufferedAndQueuedSingleStreamReadsAndAnyStream) {
    Set set = SyncedColourAndDepth();
    ASSERT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
    KZTCapture::Sample sample{};
    // A stream outside the set is refused at once; so are null arguments.
    KZTSyncPoint* point = nullptr;
    EXPECT_EQ(device_->ReadStreamsAsync(4, &sample, &point), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(device_->ReadStreamsAsync(1, &sample, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(device_->ReadStreamsAsync(1, nullptr, &point), KZT_STATUS_HANDLE_INVALID);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(Read(1, &sample), 0);
        ASSERT_NE(sample.images[0], nullptr);
        EXPECT_EQ(sample.images[1], nullptr);
        ReleaseImages(sample);
        ASSERT_EQ(Read(2, &sample), 0);
        ASSERT_NE(sample.images[1], nullptr);
        ReleaseImages(sample);
        // Any stream: whatever is there, at least one image.
        ASSERT_EQ(
            device_->ReadStreamsAsync(static_cast<KZTCapture::StreamType>(0x80000000u), &sample, nullptr), 0);
        EXPECT_TRUE(sample.images[0] || sample.images[1]);
        ReleaseImages(sample);
    }
}

// The 480x360 Y8 left and right profiles: the service delivers the imagers' 12-bit values in 16
// bits, and each image read as Y8 holds their top 8 bits, as the camera's own 8-bit mode gives them,
// read against the Y16 picture of the same image.
TEST_F(CameraModuleReads, EightBitLeftAndRightHoldTheTopBitsOfTheSameFramesTwelveBitPicture) {
    constexpr int32_t kY8 = KZTImage::PIXEL_FORMAT_Y8, kY16 = KZTImage::PIXEL_FORMAT_Y16;
    constexpr auto kLeftRight = static_cast<KZTCapture::StreamType>(KZTCapture::STREAM_TYPE_LEFT | KZTCapture::STREAM_TYPE_RIGHT);
    constexpr int32_t kSlots[2] = {3, 4};  // log2 of the stream bits
    std::optional<Set> chosen;
    Set set{};
    for (int32_t i = 0; !chosen && device_->QueryStreamProfileSet(kLeftRight, i, &set) >= 0; ++i) {
        bool fits = true;
        for (int32_t slot : kSlots)
            fits = fits && set.profiles[slot].width == 480 && set.profiles[slot].height == 360 &&
                   set.profiles[slot].format == kY8;
        if (fits) chosen = set;
    }
    ASSERT_TRUE(chosen) << "no 480x360 Y8 set of left and right";
    for (int32_t slot : kSlots) chosen->profiles[slot].options |= 0x2;
    ASSERT_EQ(device_->SetStreamProfileSet(&*chosen), KZT_STATUS_NO_ERROR);
    KZTCapture::Sample sample{};
    ASSERT_EQ(Read(kLeftRight, &sample), 0);
    for (int32_t slot : kSlots) {
        SCOPED_TRACE(slot == 3 ? "left" : "right");
        KZTImage* image = sample.images[slot];
        ASSERT_NE(image, nullptr);
        KZTImage::ImageData wide{}, narrow{};
        ASSERT_EQ(image->AcquireAccess(KZTImage::ACCESS_READ, kY16, 0, &wide), 0);
        ASSERT_EQ(image->AcquireAccess(KZTImage::ACCESS_READ, kY8, 0, &narrow), 0);
        int wrong = 0, below255 = 0;
        uint16_t largest = 0;
        for (int32_t y = 0; y < 360; ++y)
            for (int32_t x = 0; x < 480; ++x) {
                const uint16_t v = reinterpret_cast<const uint16_t*>(wide.planes[0] + int64_t(y) * wide.pitches[0])[x];
                const uint8_t b = narrow.planes[0][int64_t(y) * narrow.pitches[0] + x];
                largest = std::max(largest, v);
                wrong += b != (v >> 4);
                below255 += b < 255;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_LE(largest, 4095);
        EXPECT_GT(below255, 480 * 360 / 2) << "a picture, not a field of 255";
        image->ReleaseAccess(&narrow);
        image->ReleaseAccess(&wide);
    }
    ReleaseImages(sample);
}

TEST_F(CameraModuleReads, ReadsAndProfileUpdatesFromSeveralThreadsWhileFramesArrive) {
    Set set = SyncedColourAndDepth();
    ASSERT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (KZTCapture::StreamType streams : {0, 1, 2})
        readers.emplace_back([&, streams] {
            for (int i = 0; i < 15; ++i) {
                KZTCapture::Sample sample{};
                if (Read(streams, &sample) != 0) ++failures;
                ReleaseImages(sample);
            }
        });
    // Profile re-reads (allow-profile-change both ways) and a second set while frames arrive.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(device_->SetProperty(302, float(i % 2)), 0);
    EXPECT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_DEVICE_BUSY);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(CameraModuleReads, AKilledServiceCompletesEveryPendingReadWithDeviceLost) {
    Set set = SyncedColourAndDepth();
    ASSERT_EQ(device_->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
    KZTCapture::Sample sample{};
    ASSERT_EQ(Read(0, &sample), 0);  // frames flow
    ReleaseImages(sample);
    // Reads that frames cannot complete before the service dies: every colour frame is synced
    // with depth, so queue more than one frame can satisfy.
    std::vector<KZTSyncPoint*> points;
    std::vector<KZTCapture::Sample> samples(12);
    for (KZTCapture::Sample& s : samples) {
        KZTSyncPoint* point = nullptr;
        ASSERT_EQ(device_->ReadStreamsAsync(0, &s, &point), 0);
        points.push_back(point);
    }
    hxtest::KillAndWait(ServicePid());
    int lost = 0;
    for (KZTSyncPoint* point : points) {
        const kztStatus status = point->Synchronize(kGuardMs);
        EXPECT_TRUE(status == 0 || status == KZT_STATUS_DEVICE_LOST) << status;
        lost += status == KZT_STATUS_DEVICE_LOST;
        point->Release();
    }
    EXPECT_GT(lost, 0);
    for (KZTCapture::Sample& s : samples) ReleaseImages(s);
    EXPECT_EQ(Read(0, &sample), KZT_STATUS_DEVICE_LOST);
    EXPECT_EQ(Read(1, &sample), KZT_STATUS_DEVICE_LOST);
    EXPECT_EQ(device_->ReadStreamsAsync(static_cast<KZTCapture::StreamType>(0x80000000u), &sample, nullptr),
              KZT_STATUS_DEVICE_LOST);
    // Releasing the device of a dead service ends quietly.
    device_->Release();
    device_ = nullptr;
}

// The service stopped and started, killed between calls, killed while reads wait, and the camera
// unplugged and back, three times each. The device of the old service reports the loss on every
// later read and is not brought back (device objects never reconnect); the capture's next call
// reconnects once to the new service, and a device made then streams.
TEST_F(CameraModuleReads, EveryLossIsReportedAndANewDeviceStreamsAfterTheReturn) {
    const auto countFrames = [&](KZTCapture::Device* device) {
        Set set = SyncedColourAndDepth();
        EXPECT_EQ(device->SetStreamProfileSet(&set), KZT_STATUS_NO_ERROR);
        int frames = 0;
        for (int i = 0; i < 10; ++i) {
            KZTCapture::Sample sample{};
            KZTSyncPoint* point = nullptr;
            kztStatus status = device->ReadStreamsAsync(0, &sample, &point);
            if (status == 0) status = point->Synchronize(kGuardMs);
            if (point) point->Release();
            frames += status == 0 && sample.images[0] && sample.images[1];
            ReleaseImages(sample);
        }
        return frames;
    };
    const auto awaitCount = [&](int32_t count) {
        for (int i = 0; i < 1500 && capture_->QueryDeviceCount() != count; ++i) ::usleep(20000);
        return capture_->QueryDeviceCount() == count;
    };
    // Reads that wait while the service dies end with the loss.
    std::vector<KZTSyncPoint*> pending;
    std::vector<KZTCapture::Sample> samples(6);
    const auto queueReads = [&] {
        for (KZTCapture::Sample& s : samples) {
            KZTSyncPoint* point = nullptr;
            EXPECT_EQ(device_->ReadStreamsAsync(0, &s, &point), 0);
            pending.push_back(point);
        }
    };
    const auto kill = [] { hxtest::KillAndWait(ServicePid()); };
    const auto start = [] { ASSERT_EQ(ServiceSandbox::Start(), 0); };
    const struct {
        const char* what;
        std::function<void()> away, back;
        bool serviceGone;
    } events[] = {
        {"stopped and started", [] { ASSERT_EQ(ServiceSandbox::Stop(), 0); }, start, true},
        {"killed between calls",
         [&] {
             kill();
             // The reconnect finds no service (this process cannot start it) and ends the call.
             EXPECT_LT(capture_->QueryDeviceCount(), 0);
             EXPECT_EQ(capture_->CreateDevice(0), nullptr);
         },
         start, true},
        {"killed while reads wait",
         [&] {
             queueReads();
             kill();
         },
         start, true},
        {"camera unplugged and back",
         [&] {
             std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc) << "none\n";
             ASSERT_TRUE(awaitCount(0));
         },
         [&] { std::ofstream(sandbox_->dir() / "cameras", std::ios::trunc) << "camera serial=1000001\n"; }, false},
    };
    ASSERT_EQ(countFrames(device_), 10);
    for (const auto& event : events)
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(std::string(event.what) + " " + std::to_string(round));
            ASSERT_NO_FATAL_FAILURE(event.away());
            for (KZTSyncPoint* point : pending) {
                const kztStatus status = point->Synchronize(kGuardMs);
                EXPECT_TRUE(status == 0 || status == KZT_STATUS_DEVICE_LOST) << status;
                point->Release();
            }
            pending.clear();
            for (KZTCapture::Sample& s : samples) ReleaseImages(s);
            // A sample the module still buffered from before the loss may come first: the end of a
            // stopped service's connection, like an unplug, reaches the module a moment later.
            KZTCapture::Sample sample{};
            kztStatus status = KZT_STATUS_NO_ERROR;
            for (int i = 0; i < 5 && status == KZT_STATUS_NO_ERROR; ++i) {
                status = Read(0, &sample);
                ReleaseImages(sample);
            }
            EXPECT_EQ(status, KZT_STATUS_DEVICE_LOST);
            ASSERT_NO_FATAL_FAILURE(event.back());
            if (event.serviceGone) {
                // The old service's device stays lost: it is not reconnected.
                EXPECT_EQ(Read(0, &sample), KZT_STATUS_DEVICE_LOST);
                ReleaseImages(sample);
                float value = 0;
                EXPECT_LT(device_->QueryProperty(KZTCapture::Device::PROPERTY_HX_EMITTER, &value), 0);
            }
            ASSERT_TRUE(awaitCount(1));
            device_->Release();
            device_ = capture_->CreateDevice(0);
            ASSERT_NE(device_, nullptr);
            EXPECT_EQ(countFrames(device_), 10);
        }
}

}  // namespace
