// The colour, depth and infrared providers over the scripted capture module: what their refresh
// publishes from the camera's values and what their change requests write to it.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "M710FrameProviders.h"
#include "capture_logger.h"
#include "fixture/ScriptedModule.h"
#include "scripted_camera.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/perception_host.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/ProviderUtils.h"

using namespace TavrixCam;
using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using platform::winrt::PerceptionHost;
using Set = KZTCapture::Device::StreamProfileSet;

namespace {

using S = PerceptionFrameSourcePropertyChangeStatus;

// Builds a profile set in which just the entry for the given stream type is filled in; the
// value-initialised rest stays zero.
Set OneStream(KZTCapture::StreamType type, uint32_t format) {
    Set s{};
    StreamProfile& p = DeviceWrapperBase::Entry(s, type);
    p.width = 16;
    p.height = 12;
    p.format = static_cast<int32_t>(format);
    // Equal minimum and maximum pin the stream to one rate, 30.
    p.frameRateMin = p.frameRateMax = 30;
    return s;
}

// Hands out whatever provider the fixture has stored in it, so Make must fill the field before it
// registers with the host. While the field is empty, CopyTo gives back null with a success code.
class Manager final : public platform::winrt::RuntimeObject<IPerceptionFrameProviderManager> {
public:
    Manager() : RuntimeObject(u"Test.Manager") {}
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo*, IPerceptionFrameProvider** result) override {
        return provider.CopyTo(result);
    }
    ATL::CComPtr<IPerceptionFrameProvider> provider;
};

// Fixture holding one live provider at a time, along with the manager that serves it and the id it
// was registered under. Tests set camera values with SetProperties, call Make so that a new
// provider reads them, then look at Published, Change and Writes.
class ScriptedProviders : public sptest::ScriptedCameraTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(OpenSandbox("sp_providers_XXXXXX", 2, 0));
        KZTCapture::DeviceInfo info{};
        const std::u16string name = u"Camera 0", did = u"USB#CAM0";
        // The copies carry no terminator; the zeros from the value-initialised info end both
        // strings.
        std::copy(name.begin(), name.end(), info.name);
        std::copy(did.begin(), did.end(), info.did);
        info.deviceModel = KZTCapture::DEVICE_MODEL_M710;
        // The same bits 1, 2 and 8 serve as the keys of profileSets below, one set for each stream
        // type.
        info.streamTypes = 1 | 2 | 8;
        info.deviceUniqueId = static_cast<int32_t>(KZTFourCC("HX7C"));
        world_->devices = {info};
        world_->profileSets[1] = {OneStream(KZTCapture::STREAM_TYPE_COLOR, KZTImage::PIXEL_FORMAT_YUY2)};
        world_->profileSets[2] = {OneStream(KZTCapture::STREAM_TYPE_DEPTH, KZTImage::PIXEL_FORMAT_DEPTH)};
        world_->profileSets[8] = {OneStream(KZTCapture::StreamType(8), KZTImage::PIXEL_FORMAT_Y8)};
        world_->properties[KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE] = 0.0f;
        world_->properties[KZTCapture::Device::PROPERTY_DEVICE_MIRROR] = 0.0f;
        PerceptionHost::Instance().Reset();
        // The scripted world is filled in before this point, so the wrapper finds the device and
        // its profiles when it connects.
        ASSERT_NO_FATAL_FAILURE(ConnectWrapper());
        manager_.Attach(new Manager());
    }
    // Drop goes first because it reaches through manager_. If SetUp stopped early there is no
    // provider, and Drop returns before it touches the manager.
    void TearDown() override {
        Drop();
        manager_.Release();
        CloseSandbox();
    }
    // Takes the current provider down: the host forgets it, it is closed, then both references
    // held here (the fixture's and the manager's) go. The final wait lets queued pool work finish
    // before the next provider or the sandbox teardown. Does nothing when there is no provider.
    void Drop() {
        if (!provider_) return;
        PerceptionHost::Instance().Reset();
        provider_->Close();
        provider_.Release();
        manager_->provider.Release();
        platform::winrt::WaitThreadPoolIdle();
    }
    // Merges the values into the camera's properties, leaving ids not listed as they were, and
    // empties the write log. Writes therefore reports just what came after the latest call, and an
    // empty list serves to clear the log alone.
    void SetProperties(std::initializer_list<std::pair<int32_t, float>> values) {
        std::lock_guard lock(world_->mutex);
        for (const auto& [id, value] : values) world_->properties[id] = value;
        world_->propertyWrites.clear();
    }
    // A provider made and initialised now, registered with the host; its refresh ran.
    template <class P>
    void Make() {
        Drop();
        provider_.Attach(new P());
        provider_->Initialize(wrapper_, std::make_shared<std::mutex>(), nullptr, false);
        // Must precede the registration, since the manager answers GetFrameProvider from this
        // field.
        manager_->provider = provider_;
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        ASSERT_EQ(provider_->get_FrameProviderInfo(&info), S_OK);
        HString id;
        info->get_Id(id.GetAddressOf());
        // Kept for Change, which addresses the provider by this id.
        id_ = id.Text();
        ASSERT_EQ(GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
                      u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService")
                      ->RegisterFrameProviderInfo(manager_, info),
                  S_OK);
        // Waits for the pool so that Published sees the outcome of the refresh, not a
        // half-finished state.
        platform::winrt::WaitThreadPoolIdle();
    }
    // Gives nullopt when the property set, the key or a successful unboxing to T is lacking, so a
    // value that was not published stays distinct from a published 0 or false.
    template <class T>
    std::optional<T> Published(const char16_t* key) {
        ATL::CComPtr<IPropertySet> set;
        if (FAILED(provider_->get_Properties(&set)) || !set) return std::nullopt;
        ATL::CComPtr<IInspectable> boxed;
        if (FAILED(set->Lookup(HString(key).Get(), &boxed))) return std::nullopt;
        T value{};
        if (FAILED(platform::winrt::Unbox(boxed, &value))) return std::nullopt;
        return value;
    }
    S Change(const char16_t* key, IInspectable* value) {
        // Starts from a status that no test here expects, so a request that leaves it unset shows
        // up as a mismatch.
        S status = PerceptionFrameSourcePropertyChangeStatus_LostControl;
        int completions = 0;
        PerceptionHost::Instance().ChangeProperty(id_, key, value, &status, &completions);
        // Each request must complete exactly once. This is EXPECT because ASSERT cannot be used in
        // a function that returns a value.
        EXPECT_EQ(completions, 1);
        return status;
    }
    // Returns a copy made under the lock, in the order the writes were logged.
    std::vector<std::pair<int32_t, float>> Writes() {
        std::lock_guard lock(world_->mutex);
        return world_->propertyWrites;
    }
    // Boxes a TimeSpan, counted in 100 ns ticks: 312500 is 31.25 ms, or 1/32 s.
    ATL::CComPtr<IInspectable> Ticks(INT64 ticks) {
        ATL::CComPtr<IInspectable> box;
        PropertyValues()->CreateTimeSpan({ticks}, &box);
        return box;
    }
    ATL::CComPtr<IInspectable> Millimetres(UINT16 value) {
        ATL::CComPtr<IInspectable> box;
        PropertyValues()->CreateUInt16(value, &box);
        return box;
    }

    ATL::CComPtr<Manager> manager_;
    ATL::CComPtr<FrameProviderBase> provider_;
    std::u16string id_;
};

TEST_F(ScriptedProviders, ColourPublishesWholePowersOfTwoAndWritesTheLogarithm) {
    // The camera value is a base-2 logarithm of seconds, and its fraction is dropped towards zero
    // before the power is taken: -6.64 becomes -6, so 1/64 s or 156250 ticks, and 0.5 becomes 0,
    // so one second. For -13, 10000000 / 8192 = 1220.7 is cut to 1220. NaN publishes nothing.
    const struct {
        float camera;
        std::optional<TimeSpan> published;
    } refreshes[] = {{-5.0f, TimeSpan{312500}}, {-6.64f, TimeSpan{156250}}, {-13.0f, TimeSpan{1220}},
                     {0.5f, TimeSpan{10000000}}, {std::nanf(""), std::nullopt}};
    for (const auto& r : refreshes) {
        SCOPED_TRACE(r.camera);
        SetProperties({{KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, r.camera}});
        Make<M710ColorFrameProvider>();
        const auto published = Published<TimeSpan>(u"ColorFrameSource.Exposure");
        // Fatal on a mismatch, so the dereferences below are reached only when both sides hold a
        // value.
        ASSERT_EQ(published.has_value(), r.published.has_value());
        if (published) {
            EXPECT_EQ(published->Duration, r.published->Duration);
        }
        // The scripted camera has no automatic mode to report.
        EXPECT_FALSE(Published<boolean>(u"ColorFrameSource.AutoExposureEnabled"));
    }
    // The provider left by the loop is the NaN one, with no exposure published. 312500 ticks are
    // 2^-5 s, hence the -5 expected in the log.
    EXPECT_EQ(Change(u"ColorFrameSource.Exposure", Ticks(312500)), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    // Zero has no logarithm, so the request is refused; the single entry in the log shows that it
    // wrote nothing.
    EXPECT_EQ(Change(u"ColorFrameSource.Exposure", Ticks(0)), PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange);
    EXPECT_EQ(Writes(), (std::vector<std::pair<int32_t, float>>{{KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, -5.0f}}));
    // An accepted change is published too, where the NaN refresh had left the key absent.
    EXPECT_EQ(Published<TimeSpan>(u"ColorFrameSource.Exposure")->Duration, 312500);
    // The camera refuses the automatic mode.
    ATL::CComPtr<IInspectable> on;
    PropertyValues()->CreateBoolean(true, &on);
    EXPECT_EQ(Change(u"ColorFrameSource.AutoExposureEnabled", on), PerceptionFrameSourcePropertyChangeStatus_Unknown);
}

TEST_F(ScriptedProviders, DepthPublishesMillimetresThatFitAndRefusesAnUnusableUnit) {
    // Millimetres are the raw depth times the unit divided by 1000, with the fraction cut: 1500 *
    // 100 / 1000 = 150, and 65535 * 31.25 / 1000 = 2047.97 gives 2047. Ids 0x20006 and 0x20007
    // hold the raw minimum and maximum.
    const struct {
        float unit, minZ, maxZ;
        std::optional<UINT16> minDepth, maxDepth;
    } refreshes[] = {
        {1000, 0, 65535, 0, 65535},
        {100, 1500, 40000, 150, 4000},
        {31.25f, 0, 65535, 0, 2047},
        {2000, 100, 65535, 200, std::nullopt},  // 131070 mm does not fit: not published
    };
    for (const auto& r : refreshes) {
        SCOPED_TRACE(r.unit);
        SetProperties({{KZTCapture::Device::PROPERTY_DEPTH_UNIT, r.unit}, {0x20006, r.minZ}, {0x20007, r.maxZ}});
        Make<M710DepthFrameProvider>();
        EXPECT_EQ(Published<UINT16>(u"DepthFrameSource.MinDepth"), r.minDepth);
        EXPECT_EQ(Published<UINT16>(u"DepthFrameSource.MaxDepth"), r.maxDepth);
    }
    SetProperties({{KZTCapture::Device::PROPERTY_DEPTH_UNIT, 100}});
    EXPECT_EQ(Change(u"DepthFrameSource.MinDepth", Millimetres(500)), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    // Also clears the log of the MinDepth write. The provider was made with a unit of 2000, which
    // would turn 3000 mm into 1500; the expected 3000 needs the unit set here.
    SetProperties({{KZTCapture::Device::PROPERTY_DEPTH_UNIT, 1000}});
    EXPECT_EQ(Change(u"DepthFrameSource.MaxDepth", Millimetres(3000)), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    const auto accepted = Writes();
    EXPECT_EQ(accepted, (std::vector<std::pair<int32_t, float>>{{0x20007, 3000.0f}}));
    // Converting millimetres to raw depth divides by the unit, so a unit of 0 has no usable
    // result.
    SetProperties({{KZTCapture::Device::PROPERTY_DEPTH_UNIT, 0}});
    EXPECT_EQ(Change(u"DepthFrameSource.MinDepth", Millimetres(500)), PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange);
    EXPECT_TRUE(Writes().empty()) << "nothing is written for a unit of 0";
    // The refused request leaves the maximum from the earlier accepted change in place.
    EXPECT_EQ(Published<UINT16>(u"DepthFrameSource.MaxDepth"), UINT16(3000));
}

TEST_F(ScriptedProviders, DepthSendsTheRequestInDepthUnits) {
    SetProperties({{KZTCapture::Device::PROPERTY_DEPTH_UNIT, 100}, {0x20006, 0}, {0x20007, 100}});
    Make<M710DepthFrameProvider>();
    // Empties the log after the refresh, so that what follows is the request's own write.
    SetProperties({});
    EXPECT_EQ(Change(u"DepthFrameSource.MinDepth", Millimetres(500)), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    // 500 mm * 1000 / 100 = 5000 raw units. The request is accepted although the camera's maximum
    // reads 100.
    EXPECT_EQ(Writes(), (std::vector<std::pair<int32_t, float>>{{0x20006, 5000.0f}}));
}

TEST_F(ScriptedProviders, InfraredPublishesTheEmitterAndTheFixedKeysAndTakesItsExposure) {
    for (const float emitter : {0.0f, 1.0f}) {
        SCOPED_TRACE(emitter);
        SetProperties({{KZTCapture::Device::PROPERTY_HX_EMITTER, emitter},
                       {KZTCapture::Device::PROPERTY_HX_LEFTRIGHT_EXPOSURE, -5.7f}});
        Make<M710InfraredLeftFrameProvider>();
        EXPECT_EQ(Published<boolean>(u"InfraredFrameSource.ActiveIlluminationEnabled"), boolean(emitter != 0));
        // These stay false for both emitter states, and must be present: an absent key would
        // compare unequal to false.
        for (const char16_t* key : {u"InfraredFrameSource.AmbientSubtractionEnabled",
                                    u"InfraredFrameSource.InterleavedIlluminationEnabled",
                                    u"InfraredFrameSource.StructureLightPatternEnabled"})
            EXPECT_EQ(Published<boolean>(key), boolean(false));
        // -5.7 is cut to -5, giving 1/32 s as in the colour test.
        EXPECT_EQ(Published<TimeSpan>(u"InfraredFrameSource.Exposure")->Duration, 312500);
    }
    ATL::CComPtr<IInspectable> off;
    PropertyValues()->CreateBoolean(false, &off);
    EXPECT_EQ(Change(u"InfraredFrameSource.ActiveIlluminationEnabled", off),
              PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly);
    EXPECT_EQ(Change(u"InfraredFrameSource.Exposure", Ticks(312500)), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    // One entry only: the read-only illumination request reached the camera with no write, and the
    // exposure went out as the whole power -5.
    EXPECT_EQ(Writes(), (std::vector<std::pair<int32_t, float>>{{KZTCapture::Device::PROPERTY_HX_LEFTRIGHT_EXPOSURE, -5.0f}}));
}

}  // namespace
