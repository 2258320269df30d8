// The frame provider base over a scripted capture module, one read at a time: the read statuses
// and what follows each, the mirror setting of each frame, the availability inputs, calibration,
// and a stop while a configuration change is pending.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "capture_logger.h"
#include "fixture/ScriptedModule.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/clock.h"
#include "platform/perception_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "provider_support.h"
#include "scripted_camera.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/FrameProviderBase.h"
#include "sourceprovider/TqsdkUtils.h"

using namespace TavrixCam;
using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using platform::winrt::PerceptionHost;
using Set = KZTCapture::Device::StreamProfileSet;

namespace {

constexpr auto kWait = std::chrono::seconds(30);
constexpr int32_t kWidth = 16, kHeight = 12;

using sptest::DepthKind;
using sptest::Manager;
using sptest::VideoKey;
using sptest::WaitFor;
using VK = IKnownPerceptionVideoFrameSourcePropertiesStatics;

bool Has(IPropertySet* set, std::u16string_view key) {
    boolean found = false;
    set->HasKey(HString(key).Get(), &found);
    return found;
}

class DepthProvider final : public FrameProviderBase {
public:
    DepthProvider() : FrameProviderBase(DepthKind().Get(), u"Test.DepthFrameProvider") {}
};

KZTCapture::DeviceInfo Camera() {
    KZTCapture::DeviceInfo info{};
    const std::u16string name = u"Camera 0", did = u"USB#CAM0";
    std::copy(name.begin(), name.end(), info.name);
    std::copy(did.begin(), did.end(), info.did);
    info.deviceModel = KZTCapture::DEVICE_MODEL_M710;
    info.streamTypes = 1 | 2 | 8;
    info.deviceUniqueId = static_cast<int32_t>(KZTFourCC("HX7C"));
    info.firmware[0] = 2;
    info.firmware[2] = 5;
    info.firmware[3] = 11;
    return info;
}

Set DepthSet(int32_t width, int32_t height) {
    Set s{};
    StreamProfile& p = DeviceWrapperBase::Entry(s, KZTCapture::STREAM_TYPE_DEPTH);
    p.width = width;
    p.height = height;
    p.format = static_cast<int32_t>(KZTImage::PIXEL_FORMAT_DEPTH);
    p.frameRateMin = p.frameRateMax = 30;
    return s;
}

class ScriptedProvider : public sptest::ScriptedCameraTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenSandbox("sp_provider_XXXXXX", 1, 5));
        world_->devices = {Camera()};
        world_->profileSets[2] = {DepthSet(kWidth, kHeight), DepthSet(kWidth * 2, kHeight * 2)};
        world_->properties[KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE] = 0.0f;
        world_->properties[KZTCapture::Device::PROPERTY_DEVICE_MIRROR] = 0.0f;
        world_->read.width = kWidth;
        world_->read.height = kHeight;
        world_->read.bytesPerPixel = 2;
        world_->read.format = KZTImage::PIXEL_FORMAT_DEPTH;
        world_->read.hang = true;  // each read waits for CompletePending
        PerceptionHost::Instance().Reset();
        ASSERT_NO_FATAL_FAILURE(ConnectWrapper());
        ASSERT_TRUE(Subscribed());
    }
    // The wrapper follows the device list once its capture-callback task has subscribed.
    bool Subscribed() {
        return WaitFor([&] {
            std::lock_guard lock(world_->mutex);
            return world_->captureHandler != nullptr;
        });
    }
    void TearDown() override {
        if (provider_) {
            // Reads still pending end with the device; the provider's stop releases it.
            std::thread finisher([this] {
                while (!stopped_) {
                    world_->CompletePending(KZT_STATUS_DEVICE_LOST);
                    platform::clock()->sleepFor(std::chrono::milliseconds(1));
                }
            });
            provider_->Close();
            stopped_ = true;
            finisher.join();
            provider_.Release();
        }
        manager_.Release();
        CloseSandbox();
    }

    // A new wrapper over the world as it is now.
    void Reconnect() {
        ASSERT_NO_FATAL_FAILURE(ConnectWrapper());
        ASSERT_TRUE(Subscribed());
    }
    // Another client's streaming changed: the wrapper updates the available profiles on a thread
    // of its own, and the provider's work item follows.
    void NotifyStreaming() {
        const size_t updates = Count("Triggering AvailableProfilesUpdateCompletedEvent");
        world_->NotifyStreaming();
        ASSERT_TRUE(WaitFor([&] { return Count("Triggering AvailableProfilesUpdateCompletedEvent") > updates; }));
        platform::winrt::WaitThreadPoolIdle();
    }
    void DropProvider() {
        provider_->Close();
        provider_.Release();
        manager_.Release();
        PerceptionHost::Instance().Reset();
    }
    // Completes every read on a thread of its own until the scope ends.
    struct Feeder {
        explicit Feeder(spfixture::World* world)
            : thread([this, world] {
                  while (!stop) {
                      world->CompletePending(0);
                      platform::clock()->sleepFor(std::chrono::milliseconds(1));
                  }
              }) {}
        ~Feeder() {
            stop = true;
            thread.join();
        }
        std::atomic<bool> stop{false};
        std::thread thread;
    };

    void MakeProvider(bool faceAuth = false) {
        provider_.Attach(new DepthProvider());
        provider_->Initialize(wrapper_, std::make_shared<std::mutex>(), nullptr, faceAuth);
        manager_.Attach(new Manager(provider_));
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        ASSERT_EQ(provider_->get_FrameProviderInfo(&info), S_OK);
        HString id;
        info->get_Id(id.GetAddressOf());
        id_ = id.Text();
        auto service = GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
            u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService");
        ASSERT_EQ(service->RegisterFrameProviderInfo(manager_, info), S_OK);
        reader_ = PerceptionHost::Instance().OpenReader(id_);
        platform::winrt::WaitThreadPoolIdle();
    }
    int Pending() {
        std::lock_guard lock(world_->mutex);
        return static_cast<int>(world_->pending.size());
    }
    int Reads() {
        std::lock_guard lock(world_->mutex);
        return world_->readsStarted;
    }
    // The camera leaves the device list, without a notice: a read lost now is the camera's loss.
    void Unlist() {
        std::lock_guard lock(world_->mutex);
        world_->devices.clear();
    }
    // Completes the read the streaming item waits in.
    void Complete(kztStatus status) {
        ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));
        ASSERT_TRUE(world_->CompletePending(status));
    }
    size_t Count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& r : log_.logger.Snapshot()) n += r.message.rfind(prefix, 0) == 0;
        return n;
    }
    bool Available() {
        boolean available = false;
        provider_->get_Available(&available);
        return available;
    }
    // The loss stands: the host hears the source is gone, the streaming item has ended (the pool
    // runs dry), no read is asked for again and the source reads as unavailable.
    void ExpectTheLossStands() {
        ASSERT_TRUE(WaitFor([&] { return !PerceptionHost::Instance().Available(id_); }));
        platform::winrt::WaitThreadPoolIdle();
        const int reads = Reads();
        platform::clock()->sleepFor(std::chrono::milliseconds(50));
        EXPECT_EQ(Reads(), reads);
        EXPECT_EQ(Pending(), 0);
        EXPECT_FALSE(Available());
    }

    sourceprovider_test::CaptureScope log_{5000};
    ATL::CComPtr<DepthProvider> provider_;
    ATL::CComPtr<Manager> manager_;
    std::shared_ptr<platform::winrt::FrameReader> reader_;
    std::u16string id_;
    std::atomic<bool> stopped_{false};
};

TEST_F(ScriptedProvider, ProviderInfoTextsAndTheDeviceKeys) {
    struct Row {
        int32_t model, orientation;
        const char* deviceKind;
        const char16_t* modelName;
        int32_t enclosure;
    } rows[] = {
        {KZTCapture::DEVICE_MODEL_M710, 1, "M7101.5 2.0.5.11 ", u"M710", 1},
        {KZTCapture::DEVICE_MODEL_M710, 2, "M7101.5 2.0.5.11 ", u"M710", 2},
        {KZTCapture::DEVICE_MODEL_M710, 3, "M7101.5 2.0.5.11 ", u"M710", 0},
        {KZTCapture::DEVICE_MODEL_M710_ENHANCED, 0, "M710 Enhanced1.5 2.0.5.11 ", u"M710 Enhanced", 0},
        {0x123456, -1, "Unknown1.5 2.0.5.11 ", u"Unknown", 0},
    };
    const std::u16string kind = DepthKind().Text();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.deviceKind);
        {
            std::lock_guard lock(world_->mutex);
            KZTCapture::DeviceInfo info = Camera();
            info.deviceModel = row.model;
            info.orientation = row.orientation;
            world_->devices = {info};
        }
        Reconnect();
        MakeProvider();
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        ASSERT_EQ(provider_->get_FrameProviderInfo(&info), S_OK);
        HString deviceKind, displayName, id;
        info->get_DeviceKind(deviceKind.GetAddressOf());
        info->get_DisplayName(displayName.GetAddressOf());
        info->get_Id(id.GetAddressOf());
        EXPECT_EQ(platform::toUtf8(deviceKind.Text()), row.deviceKind);
        EXPECT_EQ(displayName.Text(), u"Camera 0 " + kind);
        EXPECT_EQ(id.Text(), u"USB#CAM0 " + kind);
        ATL::CComPtr<IPropertySet> set;
        provider_->get_Properties(&set);
        using SK = IKnownPerceptionFrameSourcePropertiesStatics;
        auto sourceKey = [](HRESULT (SK::*getter)(HSTRING*)) {
            return KnownText<SK>(u"Windows.Devices.Perception.KnownPerceptionFrameSourceProperties", getter);
        };
        ATL::CComPtr<IInspectable> value;
        set->Lookup(sourceKey(&SK::get_DeviceModelVersion).Get(), &value);
        HSTRING text = nullptr;
        ASSERT_EQ(platform::winrt::Unbox(value.p, &text), S_OK);
        HString owned;
        owned.Attach(text);
        EXPECT_EQ(owned.Text(), u"Camera 0, " + std::u16string(row.modelName) + u", 2.0.5.11");
        value.Release();
        set->Lookup(sourceKey(&SK::get_EnclosureLocation).Get(), &value);
        INT32 enclosure = -1;
        ASSERT_EQ(platform::winrt::Unbox(value.p, &enclosure), S_OK);
        EXPECT_EQ(enclosure, row.enclosure);
        DropProvider();
    }
}

TEST_F(ScriptedProvider, InitializeWithoutAnyProfileFailsWithOutOfBounds) {
    {
        std::lock_guard lock(world_->mutex);
        world_->profileSets.erase(2);
    }
    Reconnect();
    ATL::CComPtr<DepthProvider> provider;
    provider.Attach(new DepthProvider());
    try {
        provider->Initialize(wrapper_, std::make_shared<std::mutex>(), nullptr, false);
        ADD_FAILURE() << "initialised";
    } catch (const platform::winrt::Exception& e) {
        EXPECT_EQ(e.HResult(), E_BOUNDS);
    }
    provider->Close();
}

TEST_F(ScriptedProvider, ReportedProfileChangesAndStreamAvailability) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    {
        Feeder feeder(world_);
        // The current profile again: the stream goes on.
        wrapper_->notifyStreamsConfigChanged(KZTCapture::STREAM_TYPE_DEPTH, DepthSet(kWidth, kHeight));
        ASSERT_TRUE(WaitFor([&] { return Count("current video profile equals to the new changed profile") == 1; }));
        // A profile of width 0: the streaming item ends and is not started again.
        wrapper_->notifyStreamsConfigChanged(KZTCapture::STREAM_TYPE_DEPTH, DepthSet(0, kHeight));
        ASSERT_TRUE(WaitFor([&] { return provider_->SourceDescription()->Width() == 0; }));
        ASSERT_TRUE(WaitFor([&] { return Count("Streaming Thread finished") == 1; }));
    }
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(Count("going to StartStreamingThread"), 0u);
    EXPECT_EQ(Pending(), 0);
    ATL::CComPtr<IPropertySet> set;
    provider_->get_Properties(&set);
    ATL::CComPtr<IInspectable> profile;
    set->Lookup(VideoKey(&VK::get_VideoProfile).Get(), &profile);
    EXPECT_EQ(profile.p, static_cast<IInspectable*>(provider_->SourceDescription()->Properties()));

    // A stream reported unavailable while started, twice, then available again.
    wrapper_->notifyStreamsConfigChanged(KZTCapture::STREAM_TYPE_DEPTH, DepthSet(kWidth, kHeight));
    ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));  // streaming again
    const size_t updates = Count("updating MS Provider manager service on the camera availability");
    {
        Feeder feeder(world_);
        wrapper_->notifyStreamsAvailblilityChanged(KZTCapture::STREAM_TYPE_DEPTH);
        ASSERT_TRUE(WaitFor([&] { return !PerceptionHost::Instance().Available(id_); }));
        ASSERT_TRUE(WaitFor([&] { return Count("Streaming Thread finished") == 2; }));
        wrapper_->notifyStreamsAvailblilityChanged(KZTCapture::STREAM_TYPE_DEPTH);
        ASSERT_TRUE(WaitFor([&] { return Count("Finished workitem for stream availability changed") == 2; }));
    }
    EXPECT_EQ(Count("updating MS Provider manager service on the camera availability"), updates + 1);
    EXPECT_FALSE(Available());
    wrapper_->notifyStreamsAvailblilityChanged(KZTCapture::STREAM_TYPE_DEPTH, true);
    ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));
    EXPECT_TRUE(Available());
    EXPECT_TRUE(PerceptionHost::Instance().Available(id_));
}

TEST_F(ScriptedProvider, ReadStatusesThatDropTheFrameAndReadOn) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    struct Row {
        const char* what;
        std::function<void()> script;  // under the world's lock
        kztStatus status;
        bool published;
    } rows[] = {
        {"image", [] {}, 0, true},
        {"image of another size (-1)", [this] { world_->read.width = kWidth + 1; }, 0, false},
        {"no access (-3)", [this] { world_->read.acquireStatus = -1; }, 0, false},
        {"image again", [] {}, 0, true},
    };
    int64_t stamp = 1000;
    for (const Row& row : rows) {
        {
            std::lock_guard lock(world_->mutex);
            world_->read.width = kWidth;
            world_->read.acquireStatus = 0;
            world_->read.timeStamp = ++stamp;
            row.script();
        }
        const uint64_t before = reader_->Published();
        const size_t dropped = Count("new Frame dropped");
        Complete(row.status);
        if (row.published) {
            ATL::CComPtr<IPerceptionFrame> frame = reader_->Read(kWait);
            ASSERT_TRUE(frame) << row.what;
            TimeSpan time{};
            frame->get_RelativeTime(&time);
            EXPECT_EQ(time.Duration, stamp) << row.what;
        } else {
            ASSERT_TRUE(WaitFor([&] { return Count("new Frame dropped") == dropped + 1; })) << row.what;
            EXPECT_EQ(reader_->Published(), before) << row.what;
        }
        // The loop reads on.
        ASSERT_TRUE(WaitFor([&] { return Pending() == 1; })) << row.what;
    }
    EXPECT_TRUE(Available());
    // The stop handshake.
    std::thread stop([&] { EXPECT_EQ(provider_->Stop(), S_OK); });
    ASSERT_TRUE(WaitFor([&] { return Count("Waiting for stoppedStreamingEvent") == 1; }));
    world_->CompletePending(0);
    stop.join();
    EXPECT_EQ(Count("Streaming Thread finished"), 1u);
    EXPECT_EQ(Count("Setting stoppedStreamingEvent"), 1u);
    EXPECT_EQ(Count("Finished waiting for stoppedStreamingEvent successfully"), 1u);
}

TEST_F(ScriptedProvider, AConfigurationChangeRereadsTheProfileOnAnItemOfItsOwn) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));
    const int readsBefore = Reads();
    Complete(KZT_STATUS_STREAM_CONFIG_CHANGED);
    ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));
    EXPECT_EQ(Reads(), readsBefore + 1);
    EXPECT_EQ(Count("ReadImage returned status ISOURCE_STATUS_STREAM_CONFIG_CHANGED - "), 1u);
    EXPECT_EQ(Count("ENTER - TavrixCam::FrameProviderBase::SetNewStreamConfig"), 1u);
    EXPECT_EQ(reader_->Published(), 0u);
    // The module's first offered profile is the current one: nothing changed.
    EXPECT_EQ(provider_->SourceDescription()->Width(), kWidth);
    {
        std::lock_guard lock(world_->mutex);
        EXPECT_EQ(world_->properties[KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE], 1.0f);
    }
}

TEST_F(ScriptedProvider, AStopWhileAConfigurationChangeIsPendingReturns) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    for (int i = 0; i < 5; ++i) {
        Complete(KZT_STATUS_STREAM_CONFIG_CHANGED);
        EXPECT_EQ(provider_->Stop(), S_OK);
        ASSERT_EQ(provider_->Start(), S_OK);
    }
}

TEST_F(ScriptedProvider, ALostReadQueuesOneLossAndReadsNoMore) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    const size_t availabilityBefore = Count("updating MS Provider manager service on the camera availability");
    Unlist();
    Complete(KZT_STATUS_DEVICE_LOST);
    ASSERT_NO_FATAL_FAILURE(ExpectTheLossStands());
    EXPECT_EQ(Count("updating MS Provider manager service on the camera availability"), availabilityBefore + 1);
}

// The service may end this client's stream while the camera stays listed: the source starts once
// more and is announced again with the restart's first frame; a second loss before any frame came
// stays a loss.
TEST_F(ScriptedProvider, AReadLostWhileTheCameraStaysListedStartsTheStreamOnceMore) {
    const std::string announced = "updating MS Provider manager service on the camera availability";
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    for (int loss = 0; loss < 2; ++loss) {
        SCOPED_TRACE(loss);
        const size_t before = Count(announced);
        Complete(KZT_STATUS_DEVICE_LOST);
        ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));  // started again and reading
        EXPECT_FALSE(Available());
        EXPECT_FALSE(PerceptionHost::Instance().Available(id_));
        EXPECT_EQ(Count(announced), before + 1);
        Complete(0);
        ASSERT_TRUE(reader_->Read(kWait));
        ASSERT_TRUE(WaitFor([&] { return PerceptionHost::Instance().Available(id_); }));
        EXPECT_TRUE(Available());
        EXPECT_EQ(Count(announced), before + 2);
    }
    const size_t before = Count(announced);
    Complete(KZT_STATUS_DEVICE_LOST);
    Complete(KZT_STATUS_DEVICE_LOST);
    ASSERT_NO_FATAL_FAILURE(ExpectTheLossStands());
    EXPECT_EQ(Count(announced), before + 1);
    EXPECT_EQ(provider_->Stop(), S_OK);
}

// A removal fails the read before the device list hears of it, so the camera still looks listed
// and the source starts again; that start or its read then meets the missing camera. The loss is
// announced once, with no "available" between, however the device list follows.
class ScriptedProviderStaleListing : public ScriptedProvider, public ::testing::WithParamInterface<bool> {};

TEST_P(ScriptedProviderStaleListing, TheLossIsAnnouncedOnce) {
    const bool startFails = GetParam();
    const std::string announced = "updating MS Provider manager service on the camera availability";
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    const size_t before = Count(announced);
    if (startFails) {
        std::lock_guard lock(world_->mutex);
        world_->setResult = [world = world_](const spfixture::Set&) {
            world->devices.clear();  // called with the world's mutex held
            return KZT_STATUS_DEVICE_LOST;
        };
    }
    Complete(KZT_STATUS_DEVICE_LOST);
    if (!startFails) {
        ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));  // the restart reads
        Unlist();
        Complete(KZT_STATUS_DEVICE_LOST);
    }
    ASSERT_TRUE(WaitFor([&] { return Count("ENTER - TavrixCam::FrameProviderBase::OnDeviceLost - ") == (startFails ? 1u : 2u); }));
    platform::winrt::WaitThreadPoolIdle();
    world_->NotifyDeviceList();
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(Count(announced), before + 1);
    EXPECT_FALSE(PerceptionHost::Instance().Available(id_));
    EXPECT_FALSE(Available());
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(provider_->Stop(), S_OK);
    EXPECT_FALSE(PerceptionHost::Instance().Available(id_));
}

INSTANTIATE_TEST_SUITE_P(Restart, ScriptedProviderStaleListing, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "StartFails" : "ReadLost"; });

// The camera detached while a start applies its stream: the start answers, nothing streams and
// the loss is followed; attached again, the source that stayed started streams.
TEST_F(ScriptedProvider, ACameraDetachedDuringStartStreamsOnceItIsBack) {
    MakeProvider();
    std::vector<KZTCapture::DeviceInfo> devices;
    {
        std::lock_guard lock(world_->mutex);
        devices = world_->devices;
        world_->setResult = [world = world_](const spfixture::Set&) {
            world->devices.clear();  // called with the world's mutex held
            return KZT_STATUS_DEVICE_LOST;
        };
    }
    EXPECT_EQ(provider_->Start(), S_OK);
    EXPECT_EQ(Count("Failed to set camera profile, error -202"), 1u);
    world_->NotifyDeviceList();
    ASSERT_TRUE(WaitFor([&] { return !PerceptionHost::Instance().Available(id_); }));
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(Reads(), 0);
    {
        std::lock_guard lock(world_->mutex);
        world_->devices = devices;
        world_->setResult = nullptr;
    }
    world_->NotifyDeviceList();
    // Streaming resumes at once; availability comes back with the next available-profiles notice.
    Complete(0);
    EXPECT_TRUE(reader_->Read(kWait));
    EXPECT_EQ(provider_->Stop(), S_OK);
}

TEST_F(ScriptedProvider, AProfileChangeWhileStreamingRebuildsTheAllocatorWithoutANewWorkItem) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ATL::CComPtr<IPerceptionFrame> first = reader_->Read(kWait);
    ASSERT_TRUE(first);
    auto larger = ToVideoSourceDescription(DeviceWrapperBase::Entry(DepthSet(kWidth * 2, kHeight * 2), KZTCapture::STREAM_TYPE_DEPTH));
    // The request restarts the stream in the wrapper, which waits for the read in progress.
    PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_Unknown;
    int completions = 0;
    std::atomic<bool> done{false};
    std::thread request([&] {
        PerceptionHost::Instance().ChangeProperty(id_, VideoKey(&VK::get_VideoProfile).View(), larger->Properties(), &status,
                                                  &completions);
        done = true;
    });
    {
        std::lock_guard lock(world_->mutex);
        world_->read.width = kWidth * 2;
        world_->read.height = kHeight * 2;
    }
    // Reads go on until the request is done.
    while (!done) {
        world_->CompletePending(0);
        platform::clock()->sleepFor(std::chrono::milliseconds(1));
    }
    request.join();
    EXPECT_EQ(status, PerceptionFrameSourcePropertyChangeStatus_Accepted);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(provider_->SourceDescription()->Equals(larger));
    platform::winrt::PlaneLayout layout;
    platform::winrt::LayoutPlanes(ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Gray16, kWidth * 2, kHeight * 2, &layout);
    bool resized = false;
    for (int i = 0; i < 10 && !resized; ++i) {
        while (reader_->TryRead()) {
        }
        const uint64_t published = reader_->Published();
        const size_t dropped = Count("new Frame dropped");
        Complete(0);
        ASSERT_TRUE(WaitFor([&] { return reader_->Published() > published || Count("new Frame dropped") > dropped; }));
        ATL::CComPtr<IPerceptionFrame> frame = reader_->TryRead();
        if (!frame) continue;  // a pass made for the old size
        ATL::CComPtr<IMemoryBuffer> data;
        frame->get_FrameData(&data);
        UINT32 capacity = 0;
        data->get_Capacity(&capacity);
        resized = capacity == layout.bytes;
    }
    EXPECT_TRUE(resized);
    EXPECT_EQ(Count("Streaming Thread started"), 1u);
    EXPECT_EQ(Count("Updating allocator due to streaming profile change from "), 1u);
    {
        std::lock_guard lock(world_->mutex);
        ASSERT_FALSE(world_->appliedSets.empty());
        EXPECT_EQ(DeviceWrapperBase::Entry(world_->appliedSets.back(), KZTCapture::STREAM_TYPE_DEPTH).width, kWidth * 2);
    }
}

TEST_F(ScriptedProvider, AStreamNoticeUnderTheWrapperLockDoesNotWaitForAStop) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));
    std::thread stop;
    {
        // As a wrapper operation that tells the sources while it holds its lock: meanwhile a stop
        // holds the provider's mutex and waits for the streaming item, which needs that lock next.
        TqAutoLock lock(wrapper_->Lock());
        world_->CompletePending(0);
        stop = std::thread([&] { EXPECT_EQ(provider_->Stop(), S_OK); });
        ASSERT_TRUE(WaitFor([&] { return Count("Waiting for stoppedStreamingEvent") == 1; }));
        wrapper_->notifyStreamsAvailblilityChanged(KZTCapture::STREAM_TYPE_DEPTH);
        wrapper_->notifyStreamsConfigChanged(KZTCapture::STREAM_TYPE_DEPTH, DepthSet(kWidth * 2, kHeight * 2));
    }
    Feeder feeder(world_);
    stop.join();
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(Count("Finished workitem for stream availability changed"), 1u);
    EXPECT_FALSE(PerceptionHost::Instance().Available(id_));
}

TEST_F(ScriptedProvider, CloseWaitsForTheItemsItStarted) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    Unlist();
    Complete(KZT_STATUS_DEVICE_LOST);
    world_->NotifyStreaming();  // and an available-profiles item on its way
    provider_->Close();
    const size_t entered = Count("ENTER - TavrixCam::FrameProviderBase::OnDeviceLost - ");
    EXPECT_EQ(Count("EXIT - TavrixCam::FrameProviderBase::OnDeviceLost - "), entered);
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(Count("ENTER - TavrixCam::FrameProviderBase::OnDeviceLost - "), entered);
    EXPECT_EQ(Count("Started Async thread for OnAvailableProfilesChangedHandler"),
              Count("Ended Async thread for OnAvailableProfilesChangedHandler"));
}

TEST_F(ScriptedProvider, AProviderReleasedWhileItsItemsRunIsTornDownByTheLastOfThem) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    {
        // The camera stays listed, but its stream cannot start again.
        std::lock_guard lock(world_->mutex);
        world_->setResult = [](const spfixture::Set&) { return KZT_STATUS_DEVICE_LOST; };
    }
    Complete(KZT_STATUS_DEVICE_LOST);
    // Nobody holds the provider but its work items.
    manager_.Release();
    PerceptionHost::Instance().Reset();
    reader_.reset();
    provider_.Release();
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(Count("Is source Disposed : false"), 1u);
    {
        std::lock_guard lock(world_->mutex);
        EXPECT_EQ(world_->streamingHandlers.size(), 1u);  // the wrapper's own subscription stays
    }
}

TEST_F(ScriptedProvider, AStreamThatIsNotRunningInTheWrapperIsReadAtAFramesPace) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    {
        Feeder feeder(world_);
        wrapper_->StopStream(DepthKind().Get());  // every read now fails at once with -500
        ASSERT_TRUE(WaitFor([&] { return Count("new Frame dropped") >= 3; }));
    }
    EXPECT_EQ(provider_->Stop(), S_OK);
    EXPECT_EQ(Count("Streaming Thread finished"), 1u);
}

TEST_F(ScriptedProvider, EachFramesMirrorSettingIsTheTruncatedProperty) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    struct Row {
        float value;
        bool readable, mirrored;
    } rows[] = {{1.0f, true, true}, {1.7f, true, true}, {0.9f, true, false}, {2.0f, true, false}, {0.0f, false, false}};
    const HString key = VideoKey(&VK::get_IsMirrored);
    for (const Row& row : rows) {
        {
            std::lock_guard lock(world_->mutex);
            if (row.readable)
                world_->properties[KZTCapture::Device::PROPERTY_DEVICE_MIRROR] = row.value;
            else
                world_->properties.erase(KZTCapture::Device::PROPERTY_DEVICE_MIRROR);
        }
        Complete(0);
        ATL::CComPtr<IPerceptionFrame> frame = reader_->Read(kWait);
        ASSERT_TRUE(frame) << row.value;
        ATL::CComPtr<IPropertySet> properties;
        frame->get_Properties(&properties);
        ASSERT_EQ(Has(properties, key.View()), row.readable) << row.value;
        if (!row.readable) continue;
        ATL::CComPtr<IInspectable> value;
        properties->Lookup(key.Get(), &value);
        boolean mirrored = false;
        ASSERT_EQ(platform::winrt::Unbox(value.p, &mirrored), S_OK);
        EXPECT_EQ(mirrored != 0, row.mirrored) << row.value;
    }
}

TEST_F(ScriptedProvider, AvailabilityIsPresenceAndAProfileOrFaceAuthentication) {
    struct Row {
        bool present, profiles, faceAuth, available;
    } rows[] = {
        {true, true, false, true},   {true, false, false, false}, {true, false, true, true},
        {false, true, false, false}, {false, true, true, false},  {false, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.present << row.profiles << row.faceAuth);
        MakeProvider(row.faceAuth);
        if (!row.profiles) {
            {
                std::lock_guard lock(world_->mutex);
                world_->profileSets[2].clear();
            }
            NotifyStreaming();
        }
        if (!row.present) {
            {
                std::lock_guard lock(world_->mutex);
                world_->devices.clear();
            }
            world_->NotifyDeviceList();
            platform::winrt::WaitThreadPoolIdle();
        }
        EXPECT_EQ(Available(), row.available);
        EXPECT_EQ(PerceptionHost::Instance().Available(id_), row.available);

        // Back to a camera with its profiles for the next row.
        provider_->Close();
        provider_.Release();
        manager_.Release();
        PerceptionHost::Instance().Reset();
        {
            std::lock_guard lock(world_->mutex);
            world_->devices = {Camera()};
            world_->profileSets[2] = {DepthSet(kWidth, kHeight), DepthSet(kWidth * 2, kHeight * 2)};
        }
        world_->NotifyDeviceList();
        NotifyStreaming();
        if (!row.present) {
            ASSERT_TRUE(wrapper_->ConnectToCamera());
        }
    }
}

TEST_F(ScriptedProvider, CalibrationGivesIntrinsicsAndTheTransformAFailedQueryTheIdentity) {
    {
        std::lock_guard lock(world_->mutex);
        world_->blob = {'A', 0, 'B', 0, 'C'};
    }
    MakeProvider();
    auto projection = [&] {
        ATL::CComPtr<IPropertySet> set;
        provider_->get_Properties(&set);
        ATL::CComPtr<IInspectable> value;
        set->Lookup(HString(u"Quorin.Tavrix.SerializedProjection").Get(), &value);
        HSTRING text = nullptr;
        EXPECT_EQ(platform::winrt::Unbox(value.p, &text), S_OK);
        HString owned;
        owned.Attach(text);
        return owned.Text();
    };
    EXPECT_EQ(projection().substr(0, 2), u"AB");
    ATL::CComPtr<IPropertySet> calibrated;
    provider_->get_Properties(&calibrated);
    EXPECT_TRUE(Has(calibrated, VideoKey(&VK::get_CameraIntrinsics).View()));
    Numerics::Vector3 p{};
    provider_->CreateSourceTransform()->get_Position(&p);
    EXPECT_FLOAT_EQ(p.X, 2.0f / 1000.0f);  // the script's translation x is the stream type, in mm

    provider_->Close();
    provider_.Release();
    manager_.Release();
    PerceptionHost::Instance().Reset();
    {
        std::lock_guard lock(world_->mutex);
        world_->calibrationStatus = -1;
    }
    MakeProvider();
    ATL::CComPtr<IPropertySet> set;
    provider_->get_Properties(&set);
    EXPECT_FALSE(Has(set, VideoKey(&VK::get_CameraIntrinsics).View()));
    Numerics::Quaternion q{};
    provider_->CreateSourceTransform()->get_Orientation(&q);
    EXPECT_EQ(q.W, 1.0f);
    EXPECT_EQ(q.X, 0.0f);
    EXPECT_EQ(q.Y, 0.0f);
    EXPECT_EQ(q.Z, 0.0f);
    EXPECT_GE(Count("No calibration for the "), 2u);
    // A stream start brings the projection and a zero calibration record: still no intrinsics.
    {
        std::lock_guard lock(world_->mutex);
        world_->blob.clear();
    }
    ASSERT_EQ(provider_->Start(), S_OK);
    EXPECT_EQ(projection(), u"");
    EXPECT_FALSE(Has(set, VideoKey(&VK::get_CameraIntrinsics).View()));
}

}  // namespace

namespace {

// A stream restarted after each lost read, with a frame between: the restarts are bounded per
// window, the loss then stands, and the service's return brings the stream back.
TEST_F(ScriptedProvider, AStreamThatFailsAfterEachFrameRestartsAFewTimesAWindow) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    for (int restart = 0; restart < 3; ++restart) {
        SCOPED_TRACE(restart);
        Complete(0);
        ASSERT_TRUE(reader_->Read(kWait));
        Complete(KZT_STATUS_DEVICE_LOST);
        ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));  // started again and reading
    }
    Complete(0);
    ASSERT_TRUE(reader_->Read(kWait));
    Complete(KZT_STATUS_DEVICE_LOST);
    ASSERT_NO_FATAL_FAILURE(ExpectTheLossStands());
    EXPECT_EQ(Count("The stream of "), 1u);

    wrapper_->ReinitializeDueToServiceRestart();
    Complete(0);
    EXPECT_TRUE(reader_->Read(kWait));
    EXPECT_TRUE(WaitFor([&] { return PerceptionHost::Instance().Available(id_); }));
    EXPECT_EQ(provider_->Stop(), S_OK);
}

class KindProvider final : public FrameProviderBase {
public:
    explicit KindProvider(HSTRING kind) : FrameProviderBase(kind, u"Test.FrameProvider") {}
};

platform::winrt::HString Kind(HRESULT (IKnownPerceptionFrameKindStatics::*getter)(HSTRING*)) {
    return KnownText<IKnownPerceptionFrameKindStatics>(kFrameKindClass, getter);
}

StreamProfile Profile(uint32_t format) {
    StreamProfile p{};
    p.format = static_cast<int32_t>(format);
    p.width = kWidth;
    p.height = kHeight;
    p.frameRateMin = p.frameRateMax = 30;
    return p;
}

// The three sources of the camera, colour (1), depth (2) and infrared (the left imager, 8), on
// the camera's rules: colour with left (9) and depth with left (10) are refused, colour, depth and
// left together (11) run. A set runs only when it is one the camera lists.
class ScriptedSources : public ScriptedProvider {
protected:
    static constexpr int kColour = 0, kDepth = 1, kInfrared = 2;
    static constexpr KZTCapture::StreamType kTypes[3] = {1, 2, 8};

    void SetUp() override {
        ScriptedProvider::SetUp();
        if (HasFatalFailure()) return;
        Script(true);
        Reconnect();
        if (HasFatalFailure()) return;
        const platform::winrt::HString kinds[3] = {Kind(&IKnownPerceptionFrameKindStatics::get_Color), DepthKind(),
                                                   Kind(&IKnownPerceptionFrameKindStatics::get_Infrared)};
        auto service = GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
            u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService");
        for (int i = 0; i < 3; ++i) {
            Source& s = sources_[i];
            s.provider.Attach(new KindProvider(kinds[i].Get()));
            s.provider->Initialize(wrapper_, std::make_shared<std::mutex>(), nullptr, false);
            s.manager.Attach(new Manager(s.provider));
            ATL::CComPtr<IPerceptionFrameProviderInfo> info;
            ASSERT_EQ(s.provider->get_FrameProviderInfo(&info), S_OK);
            HString id;
            info->get_Id(id.GetAddressOf());
            s.id = id.Text();
            ASSERT_EQ(service->RegisterFrameProviderInfo(s.manager, info), S_OK);
            s.reader = PerceptionHost::Instance().OpenReader(s.id);
        }
        platform::winrt::WaitThreadPoolIdle();
    }
    void TearDown() override {
        {
            Feeder feeder(world_);
            for (Source& s : sources_)
                if (s.provider) s.provider->Close();
        }
        for (Source& s : sources_) {
            s.provider.Release();
            s.manager.Release();
        }
        ScriptedProvider::TearDown();
    }
    // The camera's sets; without `together` colour and left never run at once.
    void Script(bool together) {
        std::lock_guard lock(world_->mutex);
        world_->devices = {Camera()};
        const StreamProfile profiles[3] = {Profile(KZTImage::PIXEL_FORMAT_YUY2), Profile(KZTImage::PIXEL_FORMAT_DEPTH),
                                           Profile(KZTImage::PIXEL_FORMAT_Y16)};
        auto set = [&](std::initializer_list<int> which) {
            Set s{};
            for (int i : which) DeviceWrapperBase::Entry(s, kTypes[i]) = profiles[i];
            return s;
        };
        world_->profileSets.clear();
        world_->profileSets[1] = {set({kColour})};
        world_->profileSets[2] = {set({kDepth})};
        world_->profileSets[8] = {set({kInfrared})};
        world_->profileSets[3] = {set({kColour, kDepth})};
        if (together) world_->profileSets[11] = {set({kColour, kDepth, kInfrared})};
        // Called with the world's mutex held.
        world_->valid = [world = world_](const Set& s) {
            const auto listed = world->profileSets.find(DeviceWrapperBase::ActiveStreams(s));
            if (listed == world->profileSets.end()) return false;
            return std::any_of(listed->second.begin(), listed->second.end(), [&](const Set& l) {
                for (KZTCapture::StreamType t : {1, 2, 4, 8, 16}) {
                    const StreamProfile &a = DeviceWrapperBase::Entry(s, t), &b = DeviceWrapperBase::Entry(l, t);
                    if (a.format != b.format || a.width != b.width || a.height != b.height) return false;
                }
                return true;
            });
        };
        world_->setResult = [valid = world_->valid](const Set& s) { return valid(s) ? 0 : KZT_STATUS_PARAM_UNSUPPORTED; };
    }
    HRESULT Start(int i) { return sources_[i].provider->Start(); }
    HRESULT Stop(int i) { return sources_[i].provider->Stop(); }
    // A few fresh frames of the source, each as large as its profile.
    bool Streams(int i) {
        Source& s = sources_[i];
        while (s.reader->TryRead()) {
        }
        for (int n = 0; n < 3; ++n)
            if (!s.reader->Read(kWait)) return false;
        return true;
    }

    struct Source {
        ATL::CComPtr<KindProvider> provider;
        ATL::CComPtr<Manager> manager;
        std::shared_ptr<platform::winrt::FrameReader> reader;
        std::u16string id;
    };
    Source sources_[3];
};

const char* const kNames[3] = {"colour", "depth", "infrared"};

// Stopping one source leaves a union the camera refuses for two of the three: the running set goes
// on serving the others, and the stopped one streams again once started.
TEST_F(ScriptedSources, StoppingOneSourceLeavesTheOthersStreaming) {
    Feeder feeder(world_);
    for (int stopped = 0; stopped < 3; ++stopped) {
        SCOPED_TRACE(kNames[stopped]);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Start(i), S_OK) << kNames[i];
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(Streams(i)) << kNames[i];
        ASSERT_EQ(Stop(stopped), S_OK);
        for (int i = 0; i < 3; ++i) {
            if (i != stopped) {
                EXPECT_TRUE(Streams(i)) << kNames[i];
            }
        }
        ASSERT_EQ(Start(stopped), S_OK);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(Streams(i)) << kNames[i];
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(PerceptionHost::Instance().Available(sources_[i].id)) << kNames[i];
            EXPECT_EQ(Stop(i), S_OK);
        }
    }
}

// Every order of starts: a union the camera refuses on the way is carried by a larger set it runs.
TEST_F(ScriptedSources, EveryStartOrderStreamsAllThree) {
    Feeder feeder(world_);
    int order[3] = {0, 1, 2};
    do {
        SCOPED_TRACE(::testing::Message() << kNames[order[0]] << ", " << kNames[order[1]] << ", " << kNames[order[2]]);
        for (int i : order) {
            ASSERT_EQ(Start(i), S_OK) << kNames[i];
            EXPECT_TRUE(Streams(i)) << kNames[i];
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Streams(i)) << kNames[i];
            EXPECT_TRUE(PerceptionHost::Instance().Available(sources_[i].id)) << kNames[i];
        }
        for (int i : order) EXPECT_EQ(Stop(i), S_OK);
    } while (std::next_permutation(order, order + 3));
}

// Two hosts' worth of calls at once: each source started from two threads, one start wins and
// the other is refused as a second start; all three stream, and stops from two threads end them.
TEST_F(ScriptedSources, StartsAndStopsFromManyThreadsAtOnce) {
    Feeder feeder(world_);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> succeeded{0};
        std::vector<std::thread> hosts;
        for (int copy = 0; copy < 2; ++copy)
            for (int i = 0; i < 3; ++i)
                hosts.emplace_back([&, i] {
                    if (SUCCEEDED(Start(i))) ++succeeded;
                });
        for (auto& t : hosts) t.join();
        EXPECT_EQ(succeeded, 3);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(Streams(i)) << kNames[i];
        hosts.clear();
        for (int copy = 0; copy < 2; ++copy)
            for (int i = 0; i < 3; ++i) hosts.emplace_back([&, i] { EXPECT_EQ(Stop(i), S_OK); });
        for (auto& t : hosts) t.join();
    }
}

// Without a set that carries colour and the left imager, the second of them to start fails, and
// the first goes on; once it is stopped the other starts.
TEST_F(ScriptedSources, AStartTheCameraCannotServeFails) {
    Script(false);
    Reconnect();
    Feeder feeder(world_);
    ASSERT_EQ(Start(kColour), S_OK);
    ASSERT_TRUE(Streams(kColour));
    EXPECT_TRUE(FAILED(Start(kInfrared)));
    EXPECT_TRUE(Streams(kColour));
    EXPECT_TRUE(PerceptionHost::Instance().Available(sources_[kInfrared].id));
    EXPECT_EQ(Stop(kInfrared), S_OK);
    ASSERT_EQ(Stop(kColour), S_OK);
    ASSERT_EQ(Start(kInfrared), S_OK);
    EXPECT_TRUE(Streams(kInfrared));
    EXPECT_EQ(Stop(kInfrared), S_OK);
}

// The host leaves the three started while the service goes and comes back, three times: the lost
// reads' restarts and the wrapper's re-initialisation meet, and all three stream again.
TEST_F(ScriptedSources, AllThreeStreamAgainAfterEachServiceReturn) {
    {
        Feeder feeder(world_);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Start(i), S_OK) << kNames[i];
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(Streams(i)) << kNames[i];
    }
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // The old service ends every read; its successor is announced while the sources recover.
        std::atomic<bool> lost{false};
        std::thread ending([&] {
            while (!lost) {
                world_->CompletePending(KZT_STATUS_DEVICE_LOST);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(WaitFor([&] { return Count("ENTER - TavrixCam::FrameProviderBase::OnDeviceLost - ") >= 3u * round; }));
        wrapper_->ReinitializeDueToServiceRestart();
        lost = true;
        ending.join();
        Feeder feeder(world_);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Streams(i)) << kNames[i];
            EXPECT_TRUE(WaitFor([&] { return PerceptionHost::Instance().Available(sources_[i].id); })) << kNames[i];
        }
    }
    Feeder feeder(world_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Stop(i), S_OK);
}

// The service is gone and the capture waits on it: the host's stops return while a lost read's
// restart or the service's return is making the device, or while a lost read asks whether the
// camera is still listed; once the service is back the three are announced available, start and
// stream again.
TEST_F(ScriptedSources, AStopReturnsWhileTheCaptureWaitsOnTheService) {
    struct Row {
        const char* what;
        bool spfixture::World::*hold;  // the capture's call that waits
        int spfixture::World::*calls;  // counts that call
        bool serviceReturn;            // the service's return makes the device; otherwise a lost read's restart
    } rows[] = {
        {"a lost read's restart makes the device", &spfixture::World::holdCreation, &spfixture::World::creations, false},
        {"the service's return makes the device", &spfixture::World::holdCreation, &spfixture::World::creations, true},
        {"a lost read asks for the listing", &spfixture::World::holdListing, &spfixture::World::listings, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        {
            Feeder feeder(world_);
            for (int i = 0; i < 3; ++i) ASSERT_EQ(Start(i), S_OK) << kNames[i];
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(Streams(i)) << kNames[i];
        }
        int calls = 0;
        {
            std::lock_guard lock(world_->mutex);
            world_->*row.hold = true;
            calls = world_->*row.calls;
        }
        // The old service ends every read; the camera stays listed.
        std::atomic<bool> ended{false};
        std::thread ending([&] {
            while (!ended) {
                world_->CompletePending(KZT_STATUS_DEVICE_LOST);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::thread maker;
        if (row.serviceReturn) maker = std::thread([&] { wrapper_->ReinitializeDueToServiceRestart(); });
        const bool waiting = WaitFor([&] {
            std::lock_guard lock(world_->mutex);
            return world_->*row.calls > calls;
        });
        std::future<void> stops;
        if (waiting) {
            stops = std::async(std::launch::async, [&] {
                for (int i = 0; i < 3; ++i) EXPECT_EQ(Stop(i), S_OK) << kNames[i];
            });
        }
        const bool returned = waiting && stops.wait_for(kWait) == std::future_status::ready;
        {
            std::lock_guard lock(world_->mutex);
            world_->*row.hold = false;
        }
        world_->changed.notify_all();
        if (stops.valid()) stops.wait();
        if (maker.joinable()) maker.join();
        ended = true;
        ending.join();
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(returned);
        platform::winrt::WaitThreadPoolIdle();
        // The service is back: a host starts each source once it is announced available.
        wrapper_->ReinitializeDueToServiceRestart();
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(WaitFor([&] { return PerceptionHost::Instance().Available(sources_[i].id); })) << kNames[i];
        Feeder feeder(world_);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Start(i), S_OK) << kNames[i];
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(Streams(i)) << kNames[i];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Stop(i), S_OK) << kNames[i];
    }
}

}  // namespace
