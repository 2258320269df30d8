// The frame provider base over a scripted capture module, one read at a time: the read statuses
// and what follows each, the mirror setting of each frame, the availability inputs, calibration,
// and a stop while a configuration change is pending.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "capture_logger.h"
#include "fixture/FakeCamera.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/clock.h"
#include "platform/perception_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/FrameProviderBase.h"

namespace fs = std::filesystem;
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

template <class F>
bool WaitFor(F condition) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::clock()->sleepFor(std::chrono::milliseconds(2));
    }
    return true;
}

HString DepthKind() {
    return KnownText<IKnownPerceptionFrameKindStatics>(kFrameKindClass, &IKnownPerceptionFrameKindStatics::get_Depth);
}
HString VideoKey(HRESULT (IKnownPerceptionVideoFrameSourcePropertiesStatics::*getter)(HSTRING*)) {
    return KnownText<IKnownPerceptionVideoFrameSourcePropertiesStatics>(
        u"Windows.Devices.Perception.KnownPerceptionVideoFrameSourceProperties", getter);
}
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

class Manager final : public platform::winrt::RuntimeObject<IPerceptionFrameProviderManager> {
public:
    explicit Manager(IPerceptionFrameProvider* provider) : RuntimeObject(u"Test.Manager"), provider_(provider) {}
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo*, IPerceptionFrameProvider** result) override {
        return provider_.CopyTo(result);
    }

private:
    ATL::CComPtr<IPerceptionFrameProvider> provider_;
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

class ScriptedProvider : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.emplace("sp_provider_XXXXXX", hxtest::ServiceSandbox::Scope::Process);
        ASSERT_TRUE(sandbox_->ok());
        const fs::path folder = sandbox_->dir() / "Quorin/TQKIV";
        fs::create_directories(folder);
        fs::permissions(sandbox_->dir() / "Quorin", fs::perms(0755));
        fs::permissions(folder, fs::perms(0755));
        const std::string module = (folder / "libsp_fixture_camera.so").string();
        fs::copy_file(HX_SP_FIXTURE_MODULE, module);
        fs::permissions(module, fs::perms(0755));
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Quorin\\TQSDK\\v8\\Dispatch\\HX7C", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        auto number = [&](const char16_t* name, uint32_t value) {
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        };
        number(u"group", 4);
        number(u"subgroup", 2);
        number(u"iuid", KZTFourCC("HX7C"));
        number(u"cuid", KZTCapture::CUID);
        number(u"versionMajor", 2);
        number(u"versionMinor", 0);
        const std::u16string file = platform::toUtf16(module);
        RegSetValueExW(key, u"path", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                       static_cast<DWORD>((file.size() + 1) * 2));
        RegCloseKey(key);
        handle_ = LoadLibraryW(file.c_str());
        ASSERT_NE(handle_, nullptr);
        auto world = reinterpret_cast<spfixture::World* (*)()>(GetProcAddress(handle_, "spFixtureWorld"));
        ASSERT_NE(world, nullptr);
        world_ = world();
        world_->Reset();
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
        wrapper_ = std::make_shared<M710DeviceWrapper>();
        ASSERT_TRUE(wrapper_->ConnectToCamera());
        platform::winrt::WaitThreadPoolIdle();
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
        PerceptionHost::Instance().Reset();
        platform::winrt::WaitThreadPoolIdle();
        wrapper_.reset();
        platform::winrt::WaitThreadPoolIdle();
        if (handle_) FreeLibrary(handle_);
        sandbox_.reset();
    }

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
    // Completes the read the streaming item waits in.
    void Complete(kztStatus status) {
        ASSERT_TRUE(WaitFor([&] { return Pending() == 1; }));
        ASSERT_TRUE(world_->CompletePending(status));
    }
    size_t Count(const std::string& prefix) {
        size_t n = 0;
        for (const auto& r : log_.logger.records) n += r.message.rfind(prefix, 0) == 0;
        return n;
    }
    bool Available() {
        boolean available = false;
        provider_->get_Available(&available);
        return available;
    }

    sourceprovider_test::CaptureScope log_{5000};
    std::optional<hxtest::ServiceSandbox> sandbox_;
    HMODULE handle_ = nullptr;
    spfixture::World* world_ = nullptr;
    std::shared_ptr<DeviceWrapperBase> wrapper_;
    ATL::CComPtr<DepthProvider> provider_;
    ATL::CComPtr<Manager> manager_;
    std::shared_ptr<platform::winrt::FrameReader> reader_;
    std::u16string id_;
    std::atomic<bool> stopped_{false};
};

TEST_F(ScriptedProvider, ReadStatusesThatDropTheFrameAndReadOn) {
    MakeProvider();
    ASSERT_EQ(provider_->Start(), S_OK);
    struct Row {
        const char* what;
        std::function<void(spfixture::World&)> script;
        kztStatus status;
        bool published;
    } rows[] = {
        {"image", [](spfixture::World&) {}, 0, true},
        {"image of another size (-1)", [](spfixture::World& w) { w.read.width = kWidth + 1; }, 0, false},
        {"no access (-3)", [](spfixture::World& w) { w.read.acquireStatus = -1; }, 0, false},
        {"image again", [](spfixture::World&) {}, 0, true},
    };
    int64_t stamp = 1000;
    for (const Row& row : rows) {
        {
            std::lock_guard lock(world_->mutex);
            world_->read.width = kWidth;
            world_->read.acquireStatus = 0;
            world_->read.timeStamp = ++stamp;
            row.script(*world_);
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
    for (int i = 0; i < 20; ++i) {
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
    Complete(KZT_STATUS_DEVICE_LOST);
    ASSERT_TRUE(WaitFor([&] { return !PerceptionHost::Instance().Available(id_); }));
    platform::winrt::WaitThreadPoolIdle();  // the streaming item has ended: the pool runs dry
    const int reads = Reads();
    platform::clock()->sleepFor(std::chrono::milliseconds(50));
    EXPECT_EQ(Reads(), reads);
    EXPECT_EQ(Pending(), 0);
    EXPECT_EQ(Count("updating MS Provider manager service on the camera availability"), availabilityBefore + 1);
    EXPECT_FALSE(Available());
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
            world_->NotifyStreaming();
            platform::winrt::WaitThreadPoolIdle();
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
        world_->NotifyStreaming();
        platform::winrt::WaitThreadPoolIdle();
        if (!row.present) {
            ASSERT_TRUE(wrapper_->ConnectToCamera());
        }
    }
}

TEST_F(ScriptedProvider, CalibrationGivesIntrinsicsAndTheTransformAFailedQueryTheIdentity) {
    MakeProvider();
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
}

}  // namespace
