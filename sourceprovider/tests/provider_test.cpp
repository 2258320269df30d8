// The frame provider base over the device wrapper, against the real service program on the
// simulated camera, publishing into the stand-in's perception host: provider information,
// availability, start and stop, streaming (frames compared with a second wrapper's reads of the
// same grabs), camera loss and return, profiles, change requests and the teardown. A minimal
// depth provider stands in for the subclasses.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_logger.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/clock.h"
#include "platform/perception_host.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "platform/winrt_vector.h"
#include "provider_support.h"
#include "sourceprovider/DeviceWrapper.h"
#include "sourceprovider/FrameProviderBase.h"
#include "sourceprovider/PropertyKeys.h"
#include "sourceprovider/ProviderUtils.h"

using namespace TavrixCam;
using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Graphics::Imaging;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using platform::winrt::PerceptionHost;

namespace {

// An upper limit for one wait, not a delay: DepthProvider's Wait returns as soon as its flag is
// set, so the whole half minute is spent just where a test is failing.
constexpr auto kWait = std::chrono::seconds(30);

using sptest::DepthKind;
using sptest::Manager;
using sptest::VideoKey;
using sptest::WaitFor;
// The getter is a pointer to a member of the statics interface, so the tests take key texts from
// the runtime class and not from literals. The result owns its text, and a View() of the temporary
// must be used within the same expression.
HString SourceKey(HRESULT (IKnownPerceptionFrameSourcePropertiesStatics::*getter)(HSTRING*)) {
    return KnownText<IKnownPerceptionFrameSourcePropertiesStatics>(
        u"Windows.Devices.Perception.KnownPerceptionFrameSourceProperties", getter);
}
using VK = IKnownPerceptionVideoFrameSourcePropertiesStatics;
using SK = IKnownPerceptionFrameSourcePropertiesStatics;

// A failed lookup and a stored null both come back as a null pointer. A caller that goes straight
// on with QueryInterface needs the key to be there.
ATL::CComPtr<IInspectable> Lookup(IPropertySet* set, std::u16string_view key) {
    ATL::CComPtr<IInspectable> value;
    if (FAILED(set->Lookup(HString(key).Get(), &value))) return nullptr;
    return value;
}
// found starts false and the HRESULT is dropped, so a failing HasKey counts as an absent key.
bool Has(IPropertySet* set, std::u16string_view key) {
    boolean found = false;
    set->HasKey(HString(key).Get(), &found);
    return found;
}
// T is the type the value is unboxed as. The expectation is not fatal: after a mismatch the test
// goes on with whatever value holds, zero unless Unbox wrote to it, and the key text in the
// message tells which lookup it was.
template <class T>
T Get(IPropertySet* set, std::u16string_view key) {
    T value{};
    EXPECT_EQ(platform::winrt::Unbox(Lookup(set, key), &value), S_OK) << platform::toUtf8(std::u16string(key));
    return value;
}
// Unbox hands out a raw HSTRING that the caller has to free. Attach passes it to owned, which
// releases it after the text has been copied out. It starts as null, which is the empty string in
// WinRT.
std::u16string Text(IPropertySet* set, std::u16string_view key) {
    HSTRING text = nullptr;
    EXPECT_EQ(platform::winrt::Unbox(Lookup(set, key), &text), S_OK) << platform::toUtf8(std::u16string(key));
    HString owned;
    owned.Attach(text);
    return owned.Text();
}

// The argument's type picks the overload and so the type in the box: Box(1.0f) makes a Single,
// Box(INT32(1)) an Int32. The tests use this to send a key a value of the wrong type on purpose.
ATL::CComPtr<IInspectable> Box(FLOAT value) {
    ATL::CComPtr<IInspectable> box;
    PropertyValues()->CreateSingle(value, &box);
    return box;
}
ATL::CComPtr<IInspectable> Box(INT32 value) {
    ATL::CComPtr<IInspectable> box;
    PropertyValues()->CreateInt32(value, &box);
    return box;
}
// Without this overload Box(true) would promote to the integer one and make an Int32, which the
// mirror key answers with E_NOINTERFACE in the change request test.
ATL::CComPtr<IInspectable> Box(bool value) {
    ATL::CComPtr<IInspectable> box;
    PropertyValues()->CreateBoolean(value, &box);
    return box;
}

// The depth provider of these tests: the base as it stands, with the allocator reachable. Once
// held, its next frame waits inside its publish until let go; it counts the frames whose publish
// went on after the host's stop had returned.
class DepthProvider final : public FrameProviderBase {
public:
    // The DepthKind() temporary lives until the base constructor has returned, so the raw handle
    // is good for that call and no longer.
    DepthProvider() : FrameProviderBase(DepthKind().Get(), u"Test.DepthFrameProvider") {}
    using FrameProviderBase::CreatePerceptionVideoFrameAllocator;
    using FrameProviderBase::Device;

    // Runs on the publishing side, once for a frame. The base does its part before the lock is
    // taken, so none of its work happens under holdMutex_.
    void UpdateSourceSpecificFrameProperties(IPerceptionFrame* frame) override {
        FrameProviderBase::UpdateSourceSpecificFrameProperties(frame);
        std::unique_lock lock(holdMutex_);
        // hold_ is false again by the time the wait below ends, so the copy is what tells the
        // later block that this frame was the held one.
        const bool holding = hold_;
        if (holding) {
            // Set and announced under the lock. The lock is next given up inside the wait, so once
            // WaitHeld returns true the frame is parked there.
            held_ = true;
            holdChanged_.notify_all();
            // The wait gives up holdMutex_ while it sleeps, which lets LetGo, StopReturned and
            // HasStopReturned in. It has no time limit: a test that holds a frame must let it go
            // on every path out.
            holdChanged_.wait(lock, [&] { return !hold_; });
        }
        // Looked at after the wait, under the mutex that StopReturned takes. If Stop returns while
        // the frame is parked, stopReturned_ is true by now and the count goes from 0 to 1; if
        // Stop is still waiting, it stays 0.
        if (stopReturned_) ++publishedAfterStop_;
        if (holding) {
            // Set after the count, so a test that has seen WaitLetGo return true finds the held
            // frame already reckoned in PublishedAfterStop.
            letGo_ = true;
            holdChanged_.notify_all();
        }
    }
    // Acts on the next frame to reach the check above; one that is already past it goes on
    // unhindered.
    void Hold() { Set(hold_, true); }
    void LetGo() { Set(hold_, false); }
    void StopReturned() { Set(stopReturned_, true); }
    bool WaitHeld() { return Wait(held_); }
    bool WaitLetGo() { return Wait(letGo_); }  // until the held frame has gone on
    bool HasStopReturned() {
        std::lock_guard lock(holdMutex_);
        return stopReturned_;
    }
    int PublishedAfterStop() {
        std::lock_guard lock(holdMutex_);
        return publishedAfterStop_;
    }

private:
    // Every waiter sleeps on the same condition variable with a condition of its own, so
    // notify_all is needed: notify_one could wake the one whose flag has not changed.
    void Set(bool& flag, bool value) {
        std::lock_guard lock(holdMutex_);
        flag = value;
        holdChanged_.notify_all();
    }
    // flag is a reference to a member and is read again under the lock at each wake, so a change
    // made after the call is seen. Returns false if it is still unset after kWait.
    bool Wait(const bool& flag) {
        std::unique_lock lock(holdMutex_);
        return holdChanged_.wait_for(lock, kWait, [&] { return flag; });
    }

    std::mutex holdMutex_;
    std::condition_variable holdChanged_;
    bool hold_ = false;
    // held_ and letGo_ are set and never cleared, so a provider serves for one hold. After a
    // second Hold both waits would return at once on the old values.
    bool held_ = false;
    bool letGo_ = false;
    bool stopReturned_ = false;
    int publishedAfterStop_ = 0;
};

// Counts its calls and the provider it was given.
class Destructing final : public platform::com::Object<SourceDestructingEventHandler> {
public:
    // The source is kept as a plain pointer without a reference, which is enough to compare its
    // address afterwards.
    HRESULT Invoke(FrameProviderBase* source) override {
        ++calls;
        last = source;
        return S_OK;
    }
    int calls = 0;
    FrameProviderBase* last = nullptr;
};

// GoogleTest makes a new fixture for each test, so each has its own sandbox, service run, wrapper
// and mutex. The perception host is one instance for the process and is reset on both sides of a
// test instead.
class ProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test programs that run at the same time out of each
        // other's sandbox.
        sandbox_.emplace("sourceprovider_provider_" + std::to_string(::getpid()));
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs. That is why
        // TearDown has to cope with members that were never set.
        ASSERT_TRUE(sandbox_->ok());
        // The wrapper below connects to this service, so it is installed and running before the
        // wrapper is made.
        ASSERT_EQ(hxtest::ServiceSandbox::Install(), 0);
        ASSERT_EQ(hxtest::ServiceSandbox::Start(), 0);
        PerceptionHost::Instance().Reset();
        {
            // Captures the log of the connection attempt alone. The records are printed ahead of
            // the ASSERT, which leaves SetUp at once and would by itself report no more than a
            // false.
            sourceprovider_test::CaptureScope capture(10000);
            wrapper_ = std::make_shared<M710DeviceWrapper>();
            const bool connected = wrapper_->ConnectToCamera();
            if (!connected)
                for (const auto& r : capture.logger.Snapshot()) std::fprintf(stderr, "%d %s\n", r.level, r.message.c_str());
            ASSERT_TRUE(connected);
        }
        // As the manager would: connect again when the camera comes back.
        std::weak_ptr<DeviceWrapperBase> weak = wrapper_;
        // The wrapper keeps this callback, so capturing the shared pointer would make the wrapper
        // own itself and never be destroyed. With the weak one, a call that comes after its end
        // does nothing. The tests that bring the camera back depend on this reconnect.
        wrapper_->SetConnectionCallbacks(
            [weak] {
                if (auto w = weak.lock()) w->ConnectToCamera();
            },
            {});
        // Attach takes over the new object without adding a reference, so the Release in TearDown
        // is the counterpart of this line.
        sources_.Attach(new TavrixSourcesManager());
        sources_->SetDeviceWrapper(wrapper_);
        mutex_ = std::make_shared<std::mutex>();
    }
    // Goes from the users to what they use: provider, host registration and pool work end first,
    // then the wrappers, then the service, and the sandbox last. Close has a stream to end and
    // needs the wrapper and the service still there.
    void TearDown() override {
        if (provider_) {
            // Releasing the pointer would not be enough: the manager holds a second reference to
            // the provider, so the object lives on. Close ends the stream and the work item at a
            // known point.
            provider_->Close();
            provider_.Release();
        }
        manager_.Release();
        PerceptionHost::Instance().Reset();
        // Comes after Close and Reset, which may leave work items running, and before the wrappers
        // go, so that no item is still at work on an object being torn down.
        platform::winrt::WaitThreadPoolIdle();
        // Taken off before the service stops, or the loss and return of the camera during the
        // teardown could start another ConnectToCamera.
        if (wrapper_) wrapper_->SetConnectionCallbacks({}, {});
        reference_.reset();
        wrapper_.reset();
        sources_.Release();
        // The id is read before the stop, so there is still a target if Stop fails. The test for a
        // positive id matters for kill as well: 0 or a negative number would signal a whole
        // process group.
        if (const pid_t pid = hxtest::ServicePid(); pid > 0 && hxtest::ServiceSandbox::Stop() != 0) ::kill(pid, SIGKILL);
        sandbox_.reset();
    }

    // A depth provider, initialised and registered with the host.
    void MakeProvider(bool faceAuth = false) {
        provider_.Attach(new DepthProvider());
        // Initialize comes before the provider information is asked for, because the id that the
        // registration and the tests go by is read from it.
        provider_->Initialize(wrapper_, mutex_, sources_, faceAuth);
        // The host is given the manager, not the provider, and gets the provider through
        // GetFrameProvider. The manager holds a reference of its own.
        manager_.Attach(new Manager(provider_));
        ATL::CComPtr<IPerceptionFrameProviderInfo> info;
        // An ASSERT in a helper leaves the helper and not the test that called it, so the test
        // goes on after a failure here.
        ASSERT_EQ(provider_->get_FrameProviderInfo(&info), S_OK);
        HString id;
        info->get_Id(id.GetAddressOf());
        // The name under which the tests address this provider at the host: for opening a reader,
        // changing a property and asking for availability.
        id_ = id.Text();
        auto service = GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
            u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService");
        ASSERT_EQ(service->RegisterFrameProviderInfo(manager_, info), S_OK);
    }
    // Hands out the provider's live set, not a snapshot: the change request test fetches it once
    // and then sees each accepted value through the same pointer.
    ATL::CComPtr<IPropertySet> Properties() {
        ATL::CComPtr<IPropertySet> set;
        EXPECT_EQ(provider_->get_Properties(&set), S_OK);
        return set;
    }
    PerceptionFrameSourcePropertyChangeStatus Change(std::u16string_view name, IInspectable* value, HRESULT* hr = nullptr,
                                                     int* completions = nullptr) {
        // Starts as a status that no test here expects, so a request that is never completed
        // cannot pass for one that was answered.
        PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_LostControl;
        int done = 0;
        const HRESULT result = PerceptionHost::Instance().ChangeProperty(id_, name, value, &status, &done);
        if (hr) *hr = result;
        if (completions) *completions = done;
        return status;
    }
    // Replaces the description of the simulated camera: "none" takes it away, a "camera
    // serial=..." line brings it back. The stream is a temporary, so the file is written and
    // closed before Describe returns. HX_SIMCAM_CONFIG must be set, as a null path is not a valid
    // argument.
    static void Describe(const std::string& text) {
        std::ofstream(std::getenv("HX_SIMCAM_CONFIG"), std::ios::trunc) << text;
    }

    // An optional, so that the sandbox starts in SetUp and ends at a chosen point of TearDown, not
    // whenever the fixture is destroyed.
    std::optional<hxtest::ServiceSandbox> sandbox_;
    std::shared_ptr<DeviceWrapperBase> wrapper_;
    // The second client of the streaming test. It is a member so that TearDown lets go of it
    // before the service stops, even if the test leaves early.
    std::shared_ptr<DeviceWrapperBase> reference_;
    ATL::CComPtr<TavrixSourcesManager> sources_;
    std::shared_ptr<std::mutex> mutex_;
    ATL::CComPtr<DepthProvider> provider_;
    ATL::CComPtr<Manager> manager_;
    std::u16string id_;
};

// The expected values are read from the device through the wrapper and then compared with what the
// provider publishes, so the test is not tied to one description of the camera.
TEST_F(ProviderTest, ProviderInfoTextsAndTheInitialProperties) {
    MakeProvider();
    KZTCapture::DeviceInfo info{};
    ASSERT_GE(wrapper_->Device()->QueryDeviceInfo(&info), 0);
    const KZTSession::ImplVersion version = wrapper_->ModuleVersion();
    const std::u16string kind = DepthKind().Text();
    char expected[128];
    std::snprintf(expected, sizeof expected, "M710%d.%d %d.%d.%d.%d ", version.major, version.minor, info.firmware[0],
                  info.firmware[1], info.firmware[2], info.firmware[3]);
    ATL::CComPtr<IPerceptionFrameProviderInfo> pi;
    ASSERT_EQ(provider_->get_FrameProviderInfo(&pi), S_OK);
    HString deviceKind, displayName, id, frameKind;
    // Starts as the opposite of the expected answer, as available does below, so a getter that
    // writes nothing fails the check.
    boolean hidden = true;
    pi->get_DeviceKind(deviceKind.GetAddressOf());
    pi->get_DisplayName(displayName.GetAddressOf());
    pi->get_Id(id.GetAddressOf());
    pi->get_FrameKind(frameKind.GetAddressOf());
    pi->get_Hidden(&hidden);
    EXPECT_EQ(platform::toUtf8(deviceKind.Text()), expected);
    EXPECT_EQ(displayName.Text(), std::u16string(info.name) + u" " + kind);
    // The frame kind is part of the id, so providers of different kinds on one device do not share
    // an id.
    EXPECT_EQ(id.Text(), std::u16string(info.did) + u" " + kind);
    EXPECT_EQ(frameKind.Text(), kind);
    EXPECT_FALSE(hidden);
    boolean available = false;
    EXPECT_EQ(provider_->get_Available(&available), S_OK);
    EXPECT_TRUE(available);

    ATL::CComPtr<IPropertySet> set = Properties();
    // The first available profile is current.
    ATL::CComPtr<IVectorView<IPropertySet*>> availableView;
    ASSERT_EQ(Lookup(set, VideoKey(&VK::get_AvailableVideoProfiles).View())->QueryInterface(&availableView), S_OK);
    UINT32 count = 0;
    ASSERT_EQ(availableView->get_Size(&count), S_OK);
    ASSERT_GT(count, 0u);
    ATL::CComPtr<IPropertySet> first;
    availableView->GetAt(0, &first);
    EXPECT_TRUE(VideoSourceDescription::FromProperties(first)->Equals(provider_->SourceDescription()));
    // Compares addresses: the current profile is the very object at index 0 of the available ones,
    // where the line above asks just for equal values.
    EXPECT_EQ(Lookup(set, VideoKey(&VK::get_VideoProfile).View()).p, static_cast<IInspectable*>(first.p));
    ATL::CComPtr<IVectorView<IPropertySet*>> supported;
    ASSERT_EQ(Lookup(set, VideoKey(&VK::get_SupportedVideoProfiles).View())->QueryInterface(&supported), S_OK);
    UINT32 supportedCount = 0;
    supported->get_Size(&supportedCount);
    EXPECT_GE(supportedCount, count);
    // The sources manager and the provider hold the same description object. The cast brings the
    // provider's pointer to the interface type first, since the address of a base can differ from
    // that of the object.
    EXPECT_EQ(sources_->VideoProfile(kind).p, static_cast<IVideoSourceDescription*>(provider_->SourceDescription().p));

    // The base's known keys.
    char firmware[64];
    std::snprintf(firmware, sizeof firmware, "%d.%d.%d.%d", info.firmware[0], info.firmware[1], info.firmware[2], info.firmware[3]);
    EXPECT_EQ(platform::toUtf8(Text(set, SourceKey(&SK::get_DeviceModelVersion).View())),
              platform::toUtf8(info.name) + ", M710, " + firmware);
    // Orientations 1 and 2 are passed on as they are, and any other value becomes 0: an
    // orientation of 3 is published as 0.
    const int32_t enclosure = info.orientation == 1 || info.orientation == 2 ? info.orientation : 0;
    EXPECT_EQ(Get<INT32>(set, SourceKey(&SK::get_EnclosureLocation).View()), enclosure);
    EXPECT_EQ(Text(set, SourceKey(&SK::get_FrameKind).View()), kind);
    EXPECT_EQ(Text(set, SourceKey(&SK::get_Id).View()), id.Text());
    EXPECT_EQ(Text(set, SourceKey(&SK::get_PhysicalDeviceIds).View()), std::u16string(info.did));
    float mirror = 0;
    ASSERT_GE(wrapper_->Device()->QueryProperty(KZTCapture::Device::PROPERTY_DEVICE_MIRROR, &mirror), 0);
    // The device reports the mirror state as a float. It is cut to an integer first, so 1.0 counts
    // as mirrored and 0.0 does not.
    EXPECT_EQ(Get<boolean>(set, VideoKey(&VK::get_IsMirrored).View()) != 0, static_cast<int>(mirror) == 1);

    // The SDK keys of a depth provider on the M710: groups 2, 4 and 6, and the control keys at 0.
    EXPECT_EQ(Get<INT32>(set, kVideoProfileOptionsKey), 0);
    EXPECT_EQ(Get<INT32>(set, kSimultaneousStartKey), 0);
    ATL::CComPtr<IPropertySet> deviceInfo;
    ASSERT_EQ(Lookup(set, kDeviceInfoKey)->QueryInterface(&deviceInfo), S_OK);
    EXPECT_EQ(Text(deviceInfo, u"SerialNumber"), std::u16string(info.serial));
    EXPECT_EQ(Get<INT32>(deviceInfo, u"DeviceModel"), KZTCapture::DEVICE_MODEL_M710);
    ATL::CComPtr<IPropertySet> fw;
    ASSERT_EQ(Lookup(deviceInfo, u"FirmwareVersion")->QueryInterface(&fw), S_OK);
    EXPECT_EQ(Get<INT32>(fw, u"Revision"), info.firmware[3]);
    float unit = 0;
    ASSERT_GE(wrapper_->Device()->QueryProperty(KZTCapture::Device::PROPERTY_DEPTH_UNIT, &unit), 0);
    EXPECT_EQ(Get<FLOAT>(set, u"Quorin.Tavrix.DepthUnit"), unit);
    // Checks one direction: a group that does not apply to depth on this model must leave none of
    // its keys in the set. Keys of groups that do apply are looked at one by one around this loop.
    for (const PropertyKeyGroup& group : DevicePropertyKeyTable) {
        const bool applies = group.AppliesTo(KZTCapture::STREAM_TYPE_DEPTH, KZTCapture::DEVICE_MODEL_M710);
        for (const PropertyKeyEntry& entry : group.entries) {
            if (applies) continue;
            EXPECT_FALSE(Has(set, entry.key)) << platform::toUtf8(std::u16string(entry.key));
        }
    }
    float emitter = 0;
    // A device that refuses the query is no failure here; the check is then left out. The exposure
    // block below does the same.
    if (wrapper_->Device()->QueryProperty(KZTCapture::Device::PROPERTY_HX_EMITTER, &emitter) >= 0) {
        EXPECT_EQ(Get<FLOAT>(set, u"Quorin.Tavrix.M710.Emitter"), emitter);
    }
    KZTCapture::Device::PropertyInfo exposureInfo{};
    if (wrapper_->Device()->QueryPropertyInfo(KZTCapture::Device::PROPERTY_HX_LEFTRIGHT_EXPOSURE, &exposureInfo) >= 0) {
        ATL::CComPtr<IPropertySet> meta;
        ASSERT_EQ(Lookup(set, u"Quorin.Tavrix.M710.LeftRightExposure.Info")->QueryInterface(&meta), S_OK);
        EXPECT_EQ(Get<FLOAT>(meta, u"RangeMax"), exposureInfo.maximum);
        EXPECT_EQ(Get<INT32>(meta, u"Automatic"), exposureInfo.automatic);
        // The ".Auto" key is there exactly when the device reports an automatic mode for the
        // property.
        EXPECT_EQ(Has(set, u"Quorin.Tavrix.M710.LeftRightExposure.Auto"), exposureInfo.automatic != 0);
    }
}

// Whether the camera has a calibration is asked at run time, and each answer has its own
// expectations, so the test holds in both cases.
TEST_F(ProviderTest, WithoutCalibrationTheTransformIsTheIdentityAndNoIntrinsicsArePublished) {
    MakeProvider();
    _CalibrationData data{};
    const bool calibrated = wrapper_->QueryCalibrationData(DepthKind().Get(), &data);
    ATL::CComPtr<TavrixSourceTransform> transform = provider_->CreateSourceTransform();
    Numerics::Quaternion q{};
    Numerics::Vector3 p{};
    transform->get_Orientation(&q);
    transform->get_Position(&p);
    if (!calibrated) {
        // W = 1 with X, Y and Z at 0 is the rotation that turns nothing. The values are constants
        // and not computed, so they are compared exactly.
        EXPECT_EQ(q.W, 1.0f);
        EXPECT_EQ(q.X, 0.0f);
        EXPECT_EQ(q.Y, 0.0f);
        EXPECT_EQ(q.Z, 0.0f);
        EXPECT_EQ(p.X, 0.0f);
        EXPECT_FALSE(Has(Properties(), VideoKey(&VK::get_CameraIntrinsics).View()));
    } else {
        EXPECT_TRUE(Has(Properties(), VideoKey(&VK::get_CameraIntrinsics).View()));
        // A quaternion that stands for a rotation has length 1: 0.5 in all four parts gives 4 *
        // 0.25 = 1. The tolerance leaves room for rounding in the calibration data.
        EXPECT_NEAR(q.W * q.W + q.X * q.X + q.Y * q.Y + q.Z * q.Z, 1.0f, 1e-3);
    }
}

TEST_F(ProviderTest, StreamsFramesEqualToTheWrappersReadsOfTheSameGrabs) {
    MakeProvider();
    auto reader = PerceptionHost::Instance().OpenReader(id_);
    ASSERT_EQ(provider_->Start(), S_OK);
    EXPECT_EQ(provider_->Start(), E_FAIL);  // "Cannot start a source that is already started"

    ATL::CComPtr<VideoSourceDescription> d = provider_->SourceDescription();
    ASSERT_EQ(d->Format(), static_cast<UINT32>(BitmapPixelFormat_Gray16));
    // A second client reading the same stream gets the same grabs with the same time stamps.
    reference_ = std::make_shared<M710DeviceWrapper>();
    ASSERT_TRUE(reference_->ConnectToCamera());
    bool changed = false;
    // The reference has to join the stream as it already runs. If its start changed anything, the
    // two sides could no longer be compared image by image.
    ASSERT_TRUE(reference_->StartStream(DepthKind().Get(), d, &changed));
    ASSERT_FALSE(changed);
    const int32_t width = d->Width(), height = d->Height();
    platform::winrt::PlaneLayout layout;
    ASSERT_TRUE(platform::winrt::LayoutPlanes(BitmapPixelFormat_Gray16, width, height, &layout));
    // The host's rows may be padded, so its stride can exceed width * 2. The reference buffer
    // below is packed without gaps.
    const INT32 stride = layout.planes[0].Stride;
    // The reference reads on a thread of its own while the provider's frames are read here; each
    // side keeps its latest images, and a frame and a read of the same time stamp must be equal.
    std::mutex readsMutex;
    std::map<int64_t, std::vector<uint8_t>> reads, frames;  // the latest 60 of each
    // The map is ordered by time stamp, so begin() is the oldest image, and a 61st entry pushes it
    // out. A stamp that is already there gets the newer image. Calls on reads need readsMutex,
    // since two threads use that map.
    auto keep = [](std::map<int64_t, std::vector<uint8_t>>& images, int64_t stamp, std::vector<uint8_t> image) {
        images[stamp] = std::move(image);
        if (images.size() > 60) images.erase(images.begin());
    };
    std::atomic<bool> enough{false};
    std::thread referenceReads([&] {
        std::vector<uint8_t> buffer(static_cast<size_t>(width) * height * 2);
        while (!enough) {
            int64_t stamp = 0;
            // A read without an image is tried again; the loop ends through enough alone.
            if (reference_->ReadImage(DepthKind().Get(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                      BitmapPixelFormat_Gray16, height, width, width * 2, &stamp) != ISOURCE_STATUS_NO_ERROR)
                continue;
            std::lock_guard lock(readsMutex);
            // The image is passed by value, so the map gets a copy and buffer can take the next
            // read.
            keep(reads, stamp, buffer);
        }
    });
    std::set<int64_t> matches;
    int64_t previous = -1;
    // Ends at three matching pairs, at the latest after 600 frames, or earlier if no frame arrives
    // within kWait.
    for (int i = 0; i < 600 && matches.size() < 3; ++i) {
        ATL::CComPtr<IPerceptionFrame> frame = reader->Read(kWait);
        if (!frame) break;
        TimeSpan time{};
        frame->get_RelativeTime(&time);
        // Host times count whole milliseconds: frames taken within one share a time.
        EXPECT_GE(time.Duration, previous);
        previous = time.Duration;
        ATL::CComPtr<IPropertySet> properties;
        frame->get_Properties(&properties);
        EXPECT_EQ(Lookup(properties, VideoKey(&VK::get_VideoProfile).View()).p, static_cast<IInspectable*>(d->Properties()));
        EXPECT_TRUE(Has(properties, VideoKey(&VK::get_IsMirrored).View()));
        ATL::CComPtr<IMemoryBuffer> data;
        frame->get_FrameData(&data);
        ATL::CComQIPtr<IMemoryBufferByteAccess> access(data.p);
        ASSERT_TRUE(access);
        BYTE* bytes = nullptr;
        UINT32 capacity = 0;
        ASSERT_EQ(access->GetBuffer(&bytes, &capacity), S_OK);
        // The last row needs no padding behind it. With width 3, height 2 and stride 8 the least
        // size is 8 * 1 + 6 = 14 bytes, not 16.
        ASSERT_GE(capacity, static_cast<UINT32>(stride * (height - 1) + width * 2));
        std::vector<uint8_t> image;
        // Copies row by row and leaves the padding out, which gives the same packing as the
        // reference image and lets the two vectors be compared directly.
        for (int32_t row = 0; row < height; ++row) image.insert(image.end(), bytes + row * stride, bytes + row * stride + width * 2);
        std::lock_guard lock(readsMutex);
        keep(frames, time.Duration, std::move(image));
        // Either side may be first with a grab, so all kept reads are looked up among the frames
        // each time. Stamps in matches have been compared already and are passed over.
        for (const auto& [stamp, read] : reads) {
            auto found = frames.find(stamp);
            if (found == frames.end() || matches.count(stamp)) continue;
            EXPECT_TRUE(found->second == read) << "frame at " << stamp;
            matches.insert(stamp);
        }
    }
    // Must come before the join, as the reading thread runs until it sees this.
    enough = true;
    referenceReads.join();
    const size_t matched = matches.size();
    EXPECT_GE(matched, 3u) << "no published frame had the time stamp of a reference read";

    EXPECT_EQ(provider_->Stop(), S_OK);
    EXPECT_EQ(provider_->Stop(), S_OK);
    // Takes out frames that were published before the stop and may still be waiting, so that the
    // Read below would return a later one.
    reader->TryRead();
    reader->TryRead();
    const uint64_t published = reader->Published();
    EXPECT_EQ(reader->Read(std::chrono::milliseconds(200)), nullptr);  // nothing after the stop
    EXPECT_EQ(reader->Published(), published);
}

TEST_F(ProviderTest, ChangeRequestsAreRoutedAndAnsweredWithTheirStatus) {
    MakeProvider();
    ATL::CComPtr<IPropertySet> set = Properties();
    // A supported profile that is not the current one, and one that is not available at all.
    ATL::CComPtr<IVectorView<IPropertySet*>> available;
    ASSERT_EQ(Lookup(set, VideoKey(&VK::get_AvailableVideoProfiles).View())->QueryInterface(&available), S_OK);
    UINT32 count = 0;
    available->get_Size(&count);
    ATL::CComPtr<IPropertySet> other;
    // Stays null if the camera offers no second profile, and the accepted profile change further
    // down is then left out.
    for (UINT32 i = 0; i < count && !other; ++i) {
        ATL::CComPtr<IPropertySet> entry;
        available->GetAt(i, &entry);
        if (!VideoSourceDescription::FromProperties(entry)->Equals(provider_->SourceDescription())) other = entry;
    }
    // TimeSpan counts in units of 100 ns, so 333333 is about 33.3 ms.
    auto unavailable = VideoSourceDescription::FromValues(BitmapPixelFormat_Gray16, 3, 3, TimeSpan{333333}, 30);
    const auto before = provider_->SourceDescription();
    ATL::CComPtr<IInspectable> currentValue = Lookup(set, VideoKey(&VK::get_VideoProfile).View());

    // hr says whether the call failed, status how the request was completed, and they vary
    // separately. A key that is not known gives Unknown with S_OK; a wrong type for IsMirrored
    // gives Unknown with E_NOINTERFACE, and a null there E_POINTER.
    struct Row {
        std::u16string name;
        ATL::CComPtr<IInspectable> value;
        PerceptionFrameSourcePropertyChangeStatus status;
        HRESULT hr;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    std::vector<Row> rows = {
        {SourceKey(&SK::get_DeviceModelVersion).Text(), Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {SourceKey(&SK::get_FrameKind).Text(), Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {SourceKey(&SK::get_Id).Text(), Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {SourceKey(&SK::get_EnclosureLocation).Text(), Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {SourceKey(&SK::get_PhysicalDeviceIds).Text(), Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {VideoKey(&VK::get_SupportedVideoProfiles).Text(), nullptr, PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {VideoKey(&VK::get_AvailableVideoProfiles).Text(), nullptr, PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {VideoKey(&VK::get_CameraIntrinsics).Text(), nullptr, PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        // A profile that is not available is refused, and the stored one stays.
        {VideoKey(&VK::get_VideoProfile).Text(), unavailable->Properties(), PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange, S_OK},
        {VideoKey(&VK::get_VideoProfile).Text(), nullptr, PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange, S_OK},
        {VideoKey(&VK::get_VideoProfile).Text(), Box(INT32(3)), PerceptionFrameSourcePropertyChangeStatus_Unknown, E_NOINTERFACE},
        {VideoKey(&VK::get_IsMirrored).Text(), Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_Unknown, E_NOINTERFACE},
        {VideoKey(&VK::get_IsMirrored).Text(), nullptr, PerceptionFrameSourcePropertyChangeStatus_Unknown, E_POINTER},
        {u"Some.Other.Key", Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_Unknown, S_OK},
        {u"Quorin.Tavrix.DepthUnit", Box(1.0f), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {u"Quorin.Tavrix.DeviceInfo", Box(1.0f), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {u"Quorin.Tavrix.M710.Emitter.Info", Box(1.0f), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        // The automatic mode of a read-only property is read-only too.
        {u"Quorin.Tavrix.DepthFieldOfView.Auto", Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {u"Quorin.Tavrix.SerializedProjection.Auto", Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_PropertyReadOnly, S_OK},
        {u"Quorin.Tavrix.NoSuchKey", Box(1.0f), PerceptionFrameSourcePropertyChangeStatus_Unknown, S_OK},
        {u"Quorin.Tavrix.NoSuchKey.Auto", Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_Unknown, S_OK},
        // Nothing that is no number reaches the camera.
        {u"Quorin.Tavrix.M710.Emitter", Box(nan), PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange, S_OK},
        {u"Quorin.Tavrix.M710.Emitter", Box(inf), PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange, S_OK},
        {u"Quorin.Tavrix.M710.Emitter", Box(-inf), PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange, S_OK},
        {u"Quorin.Tavrix.M710.Emitter", Box(INT32(1)), PerceptionFrameSourcePropertyChangeStatus_Unknown, E_NOINTERFACE},
        {u"Quorin.Tavrix.M710.Emitter", nullptr, PerceptionFrameSourcePropertyChangeStatus_Unknown, E_POINTER},
        {u"Quorin.Tavrix.M710.LeftRightExposure.Auto", Box(1.0f), PerceptionFrameSourcePropertyChangeStatus_Unknown, E_NOINTERFACE},
        {u"Quorin.Tavrix.VideoProfileOptions", Box(1.0f), PerceptionFrameSourcePropertyChangeStatus_Unknown, E_NOINTERFACE},
        {u"Quorin.Tavrix.SimultaneousStart", nullptr, PerceptionFrameSourcePropertyChangeStatus_Unknown, E_POINTER},
    };
    // Read ahead of the refused requests to show afterwards that none of them reached the camera.
    // It also decides which value the accepted request asks for.
    float emitterBefore = 0;
    ASSERT_GE(wrapper_->Device()->QueryProperty(KZTCapture::Device::PROPERTY_HX_EMITTER, &emitterBefore), 0);
    for (const Row& row : rows) {
        // Starts as a code that no row expects, so the result has to come from the call.
        HRESULT hr = E_UNEXPECTED;
        int completions = 0;
        EXPECT_EQ(Change(row.name, row.value, &hr, &completions), row.status) << platform::toUtf8(row.name);
        EXPECT_EQ(hr, row.hr) << platform::toUtf8(row.name);
        // Each request is completed exactly once, including those whose call returns an error.
        EXPECT_EQ(completions, 1) << platform::toUtf8(row.name);
    }
    float emitterAfter = -1;
    ASSERT_GE(wrapper_->Device()->QueryProperty(KZTCapture::Device::PROPERTY_HX_EMITTER, &emitterAfter), 0);
    EXPECT_EQ(emitterAfter, emitterBefore);
    EXPECT_TRUE(provider_->SourceDescription()->Equals(before));
    // The same object as before the refused requests: the stored profile was not replaced, not
    // even by an equal one.
    EXPECT_EQ(Lookup(set, VideoKey(&VK::get_VideoProfile).View()).p, currentValue.p);
    EXPECT_FALSE(Has(set, u"Quorin.Tavrix.NoSuchKey"));
    EXPECT_EQ(Get<FLOAT>(set, u"Quorin.Tavrix.DepthUnit") > 0, true);

    // Accepted requests reach the camera and are stored as requested.
    const float emitter = emitterBefore == 0 ? 1.0f : 0.0f;
    // Asks for the opposite of the state read earlier, 0 becoming 1 and anything else 0, so the
    // check on the camera cannot pass without a real change.
    EXPECT_EQ(Change(u"Quorin.Tavrix.M710.Emitter", Box(emitter)), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    ASSERT_GE(wrapper_->Device()->QueryProperty(KZTCapture::Device::PROPERTY_HX_EMITTER, &emitterAfter), 0);
    EXPECT_EQ(emitterAfter != 0, emitter != 0);
    EXPECT_EQ(Get<FLOAT>(set, u"Quorin.Tavrix.M710.Emitter"), emitter);

    EXPECT_EQ(Change(VideoKey(&VK::get_IsMirrored).View(), Box(true)), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    float mirror = 0;
    ASSERT_GE(wrapper_->Device()->QueryProperty(KZTCapture::Device::PROPERTY_DEVICE_MIRROR, &mirror), 0);
    EXPECT_EQ(mirror, 1.0f);
    EXPECT_NE(Get<boolean>(set, VideoKey(&VK::get_IsMirrored).View()), 0);

    // The option is kept in two places, the current source description and the property set, and
    // both must follow.
    EXPECT_EQ(Change(kVideoProfileOptionsKey, Box(INT32(5))), PerceptionFrameSourcePropertyChangeStatus_Accepted);
    EXPECT_EQ(provider_->SourceDescription()->ProfileOptions(), 5);
    EXPECT_EQ(Get<INT32>(set, kVideoProfileOptionsKey), 5);

    if (other) {
        EXPECT_EQ(Change(VideoKey(&VK::get_VideoProfile).View(), other), PerceptionFrameSourcePropertyChangeStatus_Accepted);
        EXPECT_TRUE(provider_->SourceDescription()->Equals(VideoSourceDescription::FromProperties(other)));
        // The set that came with the request is stored itself, not a copy of it.
        EXPECT_EQ(Lookup(set, VideoKey(&VK::get_VideoProfile).View()).p, static_cast<IInspectable*>(other.p));
        // The current profile again: true, nothing republished.
        EXPECT_TRUE(provider_->TrySetVideoProfile(other));
    }

    // An automatic mode reaches the camera under the property's own id.
    KZTCapture::Device::PropertyInfo exposure{};
    if (wrapper_->Device()->QueryPropertyInfo(KZTCapture::Device::PROPERTY_HX_LEFTRIGHT_EXPOSURE, &exposure) >= 0 &&
        exposure.automatic) {
        EXPECT_EQ(Change(u"Quorin.Tavrix.M710.LeftRightExposure.Auto", Box(INT32(1))),
                  PerceptionFrameSourcePropertyChangeStatus_Accepted);
        int32_t automatic = 0;
        ASSERT_GE(wrapper_->Device()->QueryPropertyAuto(KZTCapture::Device::PROPERTY_HX_LEFTRIGHT_EXPOSURE, &automatic), 0);
        EXPECT_NE(automatic, 0);
        EXPECT_EQ(Get<INT32>(set, u"Quorin.Tavrix.M710.LeftRightExposure.Auto"), 1);
    }

    // The simultaneous start hands the recorded profiles to the wrapper, which starts depth.
    EXPECT_EQ(Change(kSimultaneousStartKey, Box(INT32(KZTCapture::STREAM_TYPE_DEPTH))),
              PerceptionFrameSourcePropertyChangeStatus_Accepted);
    // The active streams are a bit mask, so the depth bit is tested by itself and other streams
    // would not disturb the check.
    EXPECT_NE(DeviceWrapperBase::ActiveStreams(wrapper_->CurrentConfig()) & KZTCapture::STREAM_TYPE_DEPTH, 0);
    // The stream was started through the wrapper and not by the provider's Start, so it is stopped
    // there too.
    wrapper_->StopStream(DepthKind().Get());

    // A null request completes nothing and fails nothing.
    EXPECT_EQ(provider_->SetProperty(nullptr), S_OK);
}

TEST_F(ProviderTest, ANegativeWidthIsRefusedByTheAllocator) {
    MakeProvider();
    auto d = VideoSourceDescription::FromValues(BitmapPixelFormat_Gray16, -1, 468, TimeSpan{333333}, 30);
    try {
        // The allocator is the return value, so a refusal comes as an exception that carries the
        // HRESULT. Reaching the next line means that the width was accepted.
        provider_->CreatePerceptionVideoFrameAllocator(d);
        ADD_FAILURE() << "accepted";
    } catch (const platform::winrt::Exception& e) {
        EXPECT_EQ(e.HResult(), E_INVALIDARG);
    }
    // The same call succeeds for the current profile, which shows that the allocator does not
    // simply refuse everything.
    EXPECT_TRUE(provider_->CreatePerceptionVideoFrameAllocator(provider_->SourceDescription()));
}

TEST_F(ProviderTest, CameraLostWhileActiveAndBackAgain) {
    MakeProvider();
    auto reader = PerceptionHost::Instance().OpenReader(id_);
    ASSERT_EQ(provider_->Start(), S_OK);
    // A frame has to arrive first, so that the camera is lost while the provider is really
    // streaming.
    ASSERT_TRUE(reader->Read(kWait));
    sourceprovider_test::CaptureScope capture(20000);
    // rfind with position 0 tests for the start of the message. Lines that report the camera as
    // available again lack "isAvailable : 0" and are not counted.
    auto availabilityLines = [&] {
        int n = 0;
        for (const auto& r : capture.logger.Snapshot())
            n += r.message.rfind("updating MS Provider manager service on the camera availability", 0) == 0 &&
                 r.message.find("isAvailable : 0") != std::string::npos;
        return n;
    };
    Describe("none\n");
    // Waits for both the log line and the host's state, as the two need not change at the same
    // moment.
    ASSERT_TRUE(WaitFor([&] { return availabilityLines() >= 1 && !PerceptionHost::Instance().Available(id_); }))
        << "loss lines " << availabilityLines() << ", available " << PerceptionHost::Instance().Available(id_);
    // The loss is published once, however often the reads and the device list report it.
    platform::clock()->sleepFor(std::chrono::milliseconds(300));
    EXPECT_EQ(availabilityLines(), 1);
    boolean available = true;
    provider_->get_Available(&available);
    EXPECT_FALSE(available);
    // Empties the reader of frames from before the loss; otherwise the Read after the return could
    // be satisfied by an old one.
    while (reader->TryRead()) {
    }
    Describe("camera serial=1000001\n");
    ASSERT_TRUE(WaitFor([&] { return PerceptionHost::Instance().Available(id_); }));
    EXPECT_TRUE(reader->Read(kWait)) << "streaming restarts when the camera is back";
    EXPECT_EQ(provider_->Stop(), S_OK);
}

TEST_F(ProviderTest, StoppedWhileTheCameraIsLostStaysStoppedWhenItReturns) {
    MakeProvider();
    auto reader = PerceptionHost::Instance().OpenReader(id_);
    ASSERT_EQ(provider_->Start(), S_OK);
    ASSERT_TRUE(reader->Read(kWait));
    Describe("none\n");
    ASSERT_TRUE(WaitFor([&] { return !PerceptionHost::Instance().Available(id_); }));
    // Stopping succeeds with the camera gone, and it is this call that must keep the provider from
    // restarting.
    EXPECT_EQ(provider_->Stop(), S_OK);
    while (reader->TryRead()) {
    }
    Describe("camera serial=1000001\n");
    ASSERT_TRUE(WaitFor([&] { return PerceptionHost::Instance().Available(id_); }));
    // The provider is available again but idle: half a second without a frame is taken as proof
    // that it did not restart.
    EXPECT_EQ(reader->Read(std::chrono::milliseconds(500)), nullptr);
}

TEST_F(ProviderTest, AStopWhileTheLossEndsTheStreamReturnsOnlyAfterTheFrameOnItsWay) {
    MakeProvider();
    auto reader = PerceptionHost::Instance().OpenReader(id_);
    ASSERT_EQ(provider_->Start(), S_OK);
    ASSERT_TRUE(reader->Read(kWait));
    sourceprovider_test::CaptureScope capture(10000);
    provider_->Hold();
    // A failing ASSERT below leaves the test at once. The destructor then frees the parked frame,
    // whose wait has no limit, before TearDown closes the provider.
    struct LetGoAtEnd {
        DepthProvider* provider;
        ~LetGoAtEnd() { provider->LetGo(); }
    } letGo{provider_.p};
    ASSERT_TRUE(provider_->WaitHeld());
    // The loss ends the stream first and waits for the held frame; then the host stops the source.
    Describe("none\n");
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& r : capture.logger.Snapshot())
            if (r.message == "Waiting for stoppedStreamingEvent") return true;
        return false;
    }));
    // Stop is expected to block until the held frame has gone on. Called on the test's own thread
    // it would keep LetGo from ever being reached.
    std::thread stop([&] {
        EXPECT_EQ(provider_->Stop(), S_OK);
        provider_->StopReturned();
    });
    // A stop that does not wait for the frame returns meanwhile.
    WaitFor([&] { return provider_->HasStopReturned(); }, std::chrono::seconds(1));
    provider_->LetGo();
    EXPECT_TRUE(provider_->WaitLetGo());  // not an ASSERT: the stopping thread is joined first
    stop.join();
    // Traced through the provider: if Stop waited, the frame passed with stopReturned_ still false
    // and the count is 0; if it returned during the hold, the count is 1.
    EXPECT_EQ(provider_->PublishedAfterStop(), 0);
}

TEST_F(ProviderTest, AKilledServiceEndsStreamingWithoutABusyLoop) {
    MakeProvider();
    auto reader = PerceptionHost::Instance().OpenReader(id_);
    ASSERT_EQ(provider_->Start(), S_OK);
    ASSERT_TRUE(reader->Read(kWait));
    sourceprovider_test::CaptureScope capture(20000);
    const pid_t pid = hxtest::ServicePid();
    ASSERT_GT(pid, 0);
    hxtest::KillAndWait(pid);
    ASSERT_TRUE(WaitFor([&] { return !PerceptionHost::Instance().Available(id_); }));
    // Gives a read loop that did not end the time to fill the log with dropped frames before they
    // are counted.
    platform::clock()->sleepFor(std::chrono::milliseconds(500));
    int dropped = 0;
    for (const auto& r : capture.logger.Snapshot()) dropped += r.message.rfind("new Frame dropped", 0) == 0;
    // A few failed reads may happen before the loss is noticed; a loop without an end would log
    // far more in half a second.
    EXPECT_LE(dropped, 3) << "the read loop went on after the loss";
    EXPECT_EQ(provider_->Stop(), S_OK);
}

TEST_F(ProviderTest, CloseTearsDownOnceAndRaisesSourceDestructing) {
    MakeProvider();
    ATL::CComPtr<Destructing> handler;
    handler.Attach(new Destructing());
    EventRegistrationToken token{};
    ASSERT_EQ(provider_->add_SourceDestructing(handler, &token), S_OK);
    auto reader = PerceptionHost::Instance().OpenReader(id_);
    ASSERT_EQ(provider_->Start(), S_OK);
    ASSERT_TRUE(reader->Read(kWait));
    // Starts before the first Close, so the count of disposal lines covers both calls.
    sourceprovider_test::CaptureScope capture(20000);
    EXPECT_EQ(provider_->Close(), S_OK);  // an active provider: its stream and work item end here
    EXPECT_EQ(handler->calls, 1);
    EXPECT_EQ(handler->last, provider_.p);
    // A second Close succeeds but does nothing: the handler's count stays at 1, and the log shows
    // a single disposal.
    EXPECT_EQ(provider_->Close(), S_OK);
    EXPECT_EQ(handler->calls, 1);
    int disposedLines = 0;
    for (const auto& r : capture.logger.Snapshot()) disposedLines += r.message == "Is source Disposed : true";
    EXPECT_EQ(disposedLines, 1);
    ATL::CComPtr<IPerceptionFrameProviderInfo> info;
    // The information getter still answers S_OK after Close, with a null result, while
    // availability, start and stop answer RO_E_CLOSED.
    EXPECT_EQ(provider_->get_FrameProviderInfo(&info), S_OK);
    EXPECT_EQ(info, nullptr);
    boolean available = false;
    EXPECT_EQ(provider_->get_Available(&available), RO_E_CLOSED);
    EXPECT_EQ(provider_->Start(), RO_E_CLOSED);
    EXPECT_EQ(provider_->Stop(), RO_E_CLOSED);
    // Frames from before the Close may still be waiting in the reader and are taken out, so the
    // Read below can find newer ones alone.
    while (reader->TryRead()) {
    }
    EXPECT_EQ(reader->Read(std::chrono::milliseconds(300)), nullptr);
    // The stream is free for another client.
    EXPECT_EQ(DeviceWrapperBase::ActiveStreams(wrapper_->CurrentConfig()), 0);
}

TEST_F(ProviderTest, AFaceAuthenticationSourceCountsAsAvailableWithoutProfiles) {
    // The flag is passed on to Initialize, the one difference from the provider the other tests
    // use.
    MakeProvider(true);
    boolean available = false;
    EXPECT_EQ(provider_->get_Available(&available), S_OK);
    EXPECT_TRUE(available);
}

}  // namespace
