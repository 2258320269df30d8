// Video source descriptions, the property-request guard, calibration, transform and the sources
// manager.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <typeinfo>

#include "capture_logger.h"
#include "platform/perception_host.h"
#include "sourceprovider/ProviderUtils.h"
#include "sourceprovider/SourceObjects.h"

using namespace TavrixCam;
using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Foundation::Collections;
using namespace ABI::Windows::Devices::Perception;
using namespace ABI::Windows::Devices::Perception::Provider;
using platform::winrt::HString;
using Keys = IKnownPerceptionVideoProfilePropertiesStatics;

namespace {

// Checks the small objects that the source provider publishes or uses: video descriptions,
// calibration, transforms, the guard that completes property requests, and the manager that stores
// descriptions by frame kind. The helpers at the top fetch well-known key names and read, write or
// box values, so a test can inspect a property set or spoil it on purpose. The guard is tested
// through the whole route: the host sends a change to a provider registered in SetUp, whose
// SetProperty creates the guard, and the test then compares status, completion count and log line.
HString Key(HRESULT (Keys::*getter)(HSTRING*)) { return KnownText<Keys>(kVideoProfilePropertiesClass, getter); }

// Uses EXPECT because the function returns a value. A missing key is recorded as a failure and the
// test carries on with whatever pointer it got.
ATL::CComPtr<IInspectable> Lookup(IPropertySet* set, const HString& key) {
    ATL::CComPtr<IInspectable> value;
    EXPECT_EQ(set->Lookup(key.Get(), &value), S_OK);
    return value;
}

// Adds or overwrites alike, and the value may be null. A failed ASSERT leaves this helper but not
// the test that called it.
void Put(IPropertySet* set, const HString& key, IInspectable* value) {
    boolean replaced = false;
    ASSERT_EQ(set->Insert(key.Get(), value, &replaced), S_OK);
}

// Boxes a signed integer. The signedness matters, since width and height are stored as INT32 and a
// UINT32 box is rejected as the wrong type.
ATL::CComPtr<IInspectable> Int32(INT32 v) {
    ATL::CComPtr<IInspectable> box;
    PropertyValues()->CreateInt32(v, &box);
    return box;
}

TEST(VideoSourceDescriptions, FromValuesHasExactlyFiveKeysAndRoundTrips) {
    auto made = VideoSourceDescription::FromValues(87, 640, 480, {333333}, 30);
    IPropertySet* set = made->Properties();
    UINT32 size = 0;
    ASSERT_EQ(set->get_Size(&size), S_OK);
    // Pixel format, alpha mode, width, height and frame duration. The rate passed to FromValues is
    // not among them, which is why it has to be worked out again when reading back.
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(UnboxOrThrow<UINT32>(Lookup(set, Key(&Keys::get_BitmapPixelFormat))), 87u);
    // The alpha mode is not a parameter of FromValues, so 2 is the value it fills in by itself.
    EXPECT_EQ(UnboxOrThrow<UINT32>(Lookup(set, Key(&Keys::get_BitmapAlphaMode))), 2u);
    EXPECT_EQ(UnboxOrThrow<INT32>(Lookup(set, Key(&Keys::get_Width))), 640);
    EXPECT_EQ(UnboxOrThrow<INT32>(Lookup(set, Key(&Keys::get_Height))), 480);
    EXPECT_EQ(UnboxOrThrow<TimeSpan>(Lookup(set, Key(&Keys::get_FrameDuration))).Duration, 333333);

    auto back = VideoSourceDescription::FromProperties(set);
    EXPECT_EQ(back->Properties(), set);  // the very set, not a copy
    // Derived from the duration: 10000000 / 333333 = 30.00003, which becomes 30.
    EXPECT_EQ(back->FrameRate(), 30);
    EXPECT_EQ(back->AlphaMode(), 2u);
    EXPECT_EQ(back->ProfileOptions(), 0);
    // Asked in both directions, because equality has to be symmetric between an object built from
    // values and one built from a set.
    EXPECT_TRUE(back->Equals(made));
    EXPECT_TRUE(made->Equals(back));

    // Later changes to the set are not seen by the fields.
    Put(set, Key(&Keys::get_Width), Int32(1280));
    // Both descriptions share the set, so Properties() now holds 1280 while the width copied at
    // construction is still 640.
    EXPECT_EQ(back->Width(), 640);
}

// a and b share format, size and duration and differ in the rate (30 against 15) and in the
// options, so they count as equal. The unequal cases each change one compared field, down to a
// single tick of duration.
TEST(VideoSourceDescriptions, EqualityIgnoresRateAndOptions) {
    auto a = VideoSourceDescription::FromValues(87, 640, 480, {333333}, 30);
    auto b = VideoSourceDescription::FromValues(87, 640, 480, {333333}, 15);
    b->put_ProfileOptions(0x10000);
    EXPECT_TRUE(a->Equals(b));
    EXPECT_FALSE(a->Equals(nullptr));
    EXPECT_FALSE(a->Equals(VideoSourceDescription::FromValues(87, 640, 480, {333334}, 30)));
    EXPECT_FALSE(a->Equals(VideoSourceDescription::FromValues(107, 640, 480, {333333}, 30)));
    EXPECT_FALSE(a->Equals(VideoSourceDescription::FromValues(87, 640, 360, {333333}, 30)));
    INT32 options = 0;
    EXPECT_EQ(b->get_ProfileOptions(&options), S_OK);
    EXPECT_EQ(options, 0x10000);
}

TEST(VideoSourceDescriptions, RateAndDurationConversions) {
    // Ten million ticks divided by the rate, rounded to nearest: 10000000 / 15 = 666666.67 becomes
    // 666667, where cutting off would give 666666. A rate of 0 gives 0 instead of a division by
    // zero.
    const std::pair<int32_t, int64_t> rates[] = {{0, 0}, {30, 333333}, {15, 666667}, {60, 166667}, {10, 1000000}};
    for (auto [rate, duration] : rates) EXPECT_EQ(VideoSourceDescription::FrameDurationFromRate(rate), duration) << rate;
    // Rounding matters in this direction too: 10000000 / 666667 is just under 15 and would be cut
    // to 14. Zero and negative durations give 0.
    const std::pair<int64_t, int32_t> durations[] = {{333333, 30}, {666667, 15}, {166667, 60}, {1000000, 10},
                                                     {1, 10000000}, {0, 0},     {-5, 0}};
    for (auto [duration, rate] : durations) EXPECT_EQ(VideoSourceDescription::FrameRateFromDuration(duration), rate) << duration;
    auto zero = VideoSourceDescription::FromValues(87, 4, 4, {0}, 0);
    EXPECT_EQ(VideoSourceDescription::FromProperties(zero->Properties())->FrameRate(), 0);
}

TEST(VideoSourceDescriptions, BadPropertySetsRaise) {
    using namespace platform::winrt;
    // Each row spoils one key of an otherwise valid set and names the exact exception type
    // expected for that kind of damage.
    struct Row {
        const char* what;
        HRESULT (Keys::*key)(HSTRING*);
        int change;  // 0 remove, 1 wrong type, 2 null
        const std::type_info& kind;
    } rows[] = {
        {"no FrameDuration", &Keys::get_FrameDuration, 0, typeid(OutOfBoundsException)},
        {"Width as UInt32", &Keys::get_Width, 1, typeid(InvalidCastException)},
        {"null Height", &Keys::get_Height, 2, typeid(NullReferenceException)},
    };
    for (const Row& row : rows) {
        // A fresh set for each row, since the changes below alter it and would otherwise add up.
        auto made = VideoSourceDescription::FromValues(87, 640, 480, {333333}, 30);
        IPropertySet* set = made->Properties();
        const HString key = Key(row.key);
        if (row.change == 0) {
            ASSERT_EQ(set->Remove(key.Get()), S_OK);
        }
        if (row.change == 1) {
            ATL::CComPtr<IInspectable> box;
            // Same number, different box: the reader must reject the type even though 640 would
            // fit.
            PropertyValues()->CreateUInt32(640, &box);
            Put(set, key, box);
        }
        if (row.change == 2) Put(set, key, nullptr);
        try {
            VideoSourceDescription::FromProperties(set);
            // Reached only when nothing was thrown, which is a failure for all three rows.
            ADD_FAILURE() << row.what;
        } catch (const Exception& e) {
            // typeid on a reference to a polymorphic class gives the type of the object actually
            // thrown, so a base class or a sibling exception does not pass.
            EXPECT_EQ(typeid(e), row.kind) << row.what;
        }
    }
    EXPECT_THROW(VideoSourceDescription::FromProperties(nullptr), NullReferenceException);
}

TEST(SourceCalibration, IntrinsicsAreFourArraysOfTheRecordsValues) {
    // The final 7 belongs to none of the four arrays, and the size check below confirms that it
    // adds no fifth key.
    KZTCalibration::StreamCalibration record{{600.5f, 601.5f}, {320.25f, 240.75f}, {0.1f, -0.2f, 0.3f}, {0.01f, -0.02f}, 7};
    auto calibration = ATL::CComPtr<TavrixSourceCalibration>();
    calibration.Attach(new TavrixSourceCalibration(record));
    auto set = calibration->CameraIntrinsicsProperties();
    UINT32 size = 0;
    ASSERT_EQ(set->get_Size(&size), S_OK);
    EXPECT_EQ(size, 4u);
    using Intrinsics = IKnownCameraIntrinsicsPropertiesStatics;
    struct Row {
        HRESULT (Intrinsics::*key)(HSTRING*);
        std::vector<float> values;
    } rows[] = {
        {&Intrinsics::get_FocalLength, {600.5f, 601.5f}},
        {&Intrinsics::get_PrincipalPoint, {320.25f, 240.75f}},
        {&Intrinsics::get_RadialDistortion, {0.1f, -0.2f, 0.3f}},
        {&Intrinsics::get_TangentialDistortion, {0.01f, -0.02f}},
    };
    for (const Row& row : rows) {
        // The query succeeds only if the boxed value really is a float array. The ASSERT after it
        // protects the call through the pointer.
        ATL::CComQIPtr<IReferenceArray<FLOAT>> array(Lookup(set, KnownText<Intrinsics>(kCameraIntrinsicsPropertiesClass, row.key)).p);
        ASSERT_TRUE(array);
        UINT32 length = 0;
        FLOAT* values = nullptr;
        ASSERT_EQ(array->get_Value(&length, &values), S_OK);
        // Compares length and content together. The equality is exact because the floats are
        // passed on without arithmetic.
        EXPECT_EQ(std::vector<float>(values, values + length), row.values);
        // get_Value hands back an array allocated for the caller, who has to free it with the COM
        // allocator.
        CoTaskMemFree(values);
    }
}

// Builds a transform from the record and returns its quaternion. The position is read only when
// the caller passes a place for it.
Numerics::Quaternion OrientationOf(const KZTCalibration::StreamTransform& record, Numerics::Vector3* position = nullptr) {
    ATL::CComPtr<ITavrixSourceTransform> transform;
    transform.Attach(new TavrixSourceTransform(record));
    Numerics::Quaternion q{};
    EXPECT_EQ(transform->get_Orientation(&q), S_OK);
    if (position) {
        EXPECT_EQ(transform->get_Position(position), S_OK);
    }
    return q;
}

TEST(SourceTransform, MillimetresToMetresAndMatrixToQuaternion) {
    Numerics::Vector3 position{};
    auto identity = OrientationOf({{25, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}}, &position);
    // The record holds millimetres and the interface gives metres, so 25 becomes 0.025.
    EXPECT_FLOAT_EQ(position.X, 0.025f);
    EXPECT_EQ(position.Y, 0.0f);
    EXPECT_EQ(position.Z, 0.0f);
    EXPECT_EQ(identity.X, 0.0f);
    EXPECT_EQ(identity.Y, 0.0f);
    EXPECT_EQ(identity.Z, 0.0f);
    EXPECT_EQ(identity.W, 1.0f);
    // A half turn about Z is the case where W vanishes: the trace is -1, so W = sqrt(1 + trace) /
    // 2 = 0 and Z = sqrt(1 + 1 + 1 + 1) / 2 = 1. Code that divided by W to get the other parts
    // would fail here.
    auto half = OrientationOf({{0, 0, 0}, {-1, 0, 0, 0, -1, 0, 0, 0, 1}});
    EXPECT_EQ(half.X, 0.0f);
    EXPECT_EQ(half.Y, 0.0f);
    EXPECT_EQ(half.Z, 1.0f);
    EXPECT_EQ(half.W, 0.0f);
    // 90 degrees about Z: the sign comes from r10 - r01.
    auto quarter = OrientationOf({{0, 0, 0}, {0, -1, 0, 1, 0, 0, 0, 0, 1}});
    // The matrix is stored by rows, so r10 = 1 and r01 = -1, and their difference of 2 makes Z
    // positive. Its size is sqrt(1 - 0 - 0 + 1) / 2 = 0.7071. A matrix read by columns would turn
    // the sign around.
    EXPECT_NEAR(quarter.Z, std::sqrt(0.5), 1e-6);
    EXPECT_NEAR(quarter.W, std::sqrt(0.5), 1e-6);
}

TEST(SourceTransform, RoundingBelowZeroGivesNoNaN) {
    // 1 + trace is -1e-7 here and each per-axis form of X and Y is slightly negative too.
    auto q = OrientationOf({{0, 0, 0}, {-1.0f, 0, 0, 0, -1.0000001f, 0, 0, 0, 1.0f}});
    EXPECT_FALSE(std::isnan(q.W));
    EXPECT_FALSE(std::isnan(q.X));
    // The square root of a negative number is NaN, so the value has to be raised to zero first,
    // which makes W exactly 0.
    EXPECT_EQ(q.W, 0.0f);
    EXPECT_NEAR(q.Z, 1.0f, 1e-6);
    // The same near a half turn about X. Here 1 + trace is about -1e-7 and the form for Z, 1 - r00
    // - r11 + r22, is about -3e-7, so both would become NaN without the lower limit.
    auto x = OrientationOf({{0, 0, 0}, {1.0000001f, 0, 0, 0, -1.0f, 0, 0, 0, -1.0000002f}});
    EXPECT_FALSE(std::isnan(x.W));
    EXPECT_FALSE(std::isnan(x.Y));
    EXPECT_FALSE(std::isnan(x.Z));
}

// A provider whose SetProperty guards the request as the frame providers do.
class GuardingProvider final : public platform::winrt::RuntimeObject<IPerceptionFrameProvider, IPerceptionFrameProviderManager> {
public:
    // Chooses what SetProperty does while the guard is alive: leave the status alone, accept the
    // request, or leave by an exception.
    enum class Then { Nothing, Accept, Throw };
    // The id has to be in place before the fixture registers info_, because the host addresses the
    // provider by it.
    explicit GuardingProvider(std::u16string_view id) : RuntimeObject(u"Test.GuardingProvider") {
        ATL::CComPtr<IInspectable> made;
        ThrowIfFailed(RoActivateInstance(HString(u"Windows.Devices.Perception.Provider.PerceptionFrameProviderInfo").Get(), &made));
        ThrowIfFailed(made->QueryInterface(&info_));
        ThrowIfFailed(info_->put_Id(HString(id).Get()));
    }
    HRESULT get_FrameProviderInfo(IPerceptionFrameProviderInfo** value) override { return info_.CopyTo(value); }
    HRESULT get_Available(boolean* value) override {
        *value = true;
        return S_OK;
    }
    HRESULT get_Properties(IPropertySet** value) override {
        *value = nullptr;
        return S_OK;
    }
    HRESULT Start() override { return S_OK; }
    HRESULT Stop() override { return S_OK; }
    // The guard lives inside the try block, so its destructor completes the request on a normal
    // exit and also during unwinding, before the catch body runs. In each case the request is
    // complete before the result code is returned.
    HRESULT SetProperty(IPerceptionPropertyChangeRequest* request) override {
        try {
            RAIIPropertyRequest guard(request);
            // Keeps the request alive after the call, so the test can still try to use it once it
            // is completed.
            held = request;
            if (then == Then::Accept) ThrowIfFailed(request->put_Status(PerceptionFrameSourcePropertyChangeStatus_Accepted));
            if (then == Then::Throw) throw platform::winrt::InvalidCastException();
        } catch (...) {
            // Has to be called inside the handler, where the current exception still exists. An
            // InvalidCastException turns into E_NOINTERFACE.
            return platform::winrt::CurrentExceptionHResult();
        }
        return S_OK;
    }
    // Acts as its own manager and returns itself for whatever info is passed. The AddRef supplies
    // the reference that the caller will release.
    HRESULT GetFrameProvider(IPerceptionFrameProviderInfo*, IPerceptionFrameProvider** result) override {
        *result = this;
        AddRef();
        return S_OK;
    }
    Then then = Then::Nothing;
    ATL::CComPtr<IPerceptionPropertyChangeRequest> held;
    ATL::CComPtr<IPerceptionFrameProviderInfo> info_;
};

class PropertyRequests : public ::testing::Test {
protected:
    void SetUp() override {
        platform::winrt::PerceptionHost::Instance().Reset();
        provider_.Attach(new GuardingProvider(u"guarded"));
        auto service = GetFactory<IPerceptionFrameProviderManagerServiceStatics>(
            u"Windows.Devices.Perception.Provider.PerceptionFrameProviderManagerService");
        // The provider is passed as the manager too, so the host comes back to the same object
        // when it needs the provider.
        ASSERT_EQ(service->RegisterFrameProviderInfo(provider_, provider_->info_), S_OK);
    }
    void TearDown() override { platform::winrt::PerceptionHost::Instance().Reset(); }

    // Sends a boxed true for the key Mirror. Both appear in the expected log lines, so a change
    // here has to be made there as well.
    HRESULT Change(PerceptionFrameSourcePropertyChangeStatus* status, int* completions) {
        ATL::CComPtr<IInspectable> value;
        PropertyValues()->CreateBoolean(true, &value);
        return platform::winrt::PerceptionHost::Instance().ChangeProperty(u"guarded", u"Mirror", value, status, completions);
    }
    ATL::CComPtr<GuardingProvider> provider_;
};

TEST_F(PropertyRequests, CompletedOnceWithTheLastStatusAndLoggedAfterwards) {
    sourceprovider_test::CaptureScope capture(20000);
    HRESULT putAtLog = S_OK;
    // Runs at the moment a record is written and tries to change the status of the held request.
    // The refusal it gets back is the evidence that completion came before logging.
    capture.logger.onLog = [&] {
        if (provider_->held) putAtLog = provider_->held->put_Status(PerceptionFrameSourcePropertyChangeStatus_LostControl);
    };
    struct Row {
        GuardingProvider::Then then;
        HRESULT result;
        PerceptionFrameSourcePropertyChangeStatus status;
        const char* line;
    } rows[] = {
        {GuardingProvider::Then::Nothing, S_OK, PerceptionFrameSourcePropertyChangeStatus_Unknown,
         "RAIIPropertyRequest completed for Mirror, status = Unknown, (if Accepted then) new value = true"},
        {GuardingProvider::Then::Accept, S_OK, PerceptionFrameSourcePropertyChangeStatus_Accepted,
         "RAIIPropertyRequest completed for Mirror, status = Accepted, (if Accepted then) new value = true"},
        {GuardingProvider::Then::Throw, E_NOINTERFACE, PerceptionFrameSourcePropertyChangeStatus_Unknown,
         "RAIIPropertyRequest completed for Mirror, status = Unknown, (if Accepted then) new value = true"},
    };
    for (const Row& row : rows) {
        // Records, held request and result code are cleared for each row, so that a leftover from
        // the previous row cannot satisfy the checks.
        capture.logger.records.clear();
        provider_->then = row.then;
        provider_->held.Release();
        putAtLog = S_OK;
        // A status that no row expects, so an answer that was never written is noticed.
        PerceptionFrameSourcePropertyChangeStatus status = PerceptionFrameSourcePropertyChangeStatus_ValueOutOfRange;
        int completions = 0;
        EXPECT_EQ(Change(&status, &completions), row.result);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(completions, 1);
        ASSERT_EQ(capture.logger.records.size(), 1u);
        EXPECT_EQ(capture.logger.records[0].message, row.line);
        EXPECT_EQ(capture.logger.records[0].file, "RAIIPropertyRequest");
        // Had the callback never run, this would still be S_OK and the check would fail.
        EXPECT_EQ(putAtLog, E_ILLEGAL_METHOD_CALL);  // already completed when the line was written
    }
}

TEST_F(PropertyRequests, ANullRequestIsLoggedAndLeftAlone) {
    sourceprovider_test::CaptureScope capture(40000);
    { RAIIPropertyRequest guard(nullptr); }
    // Creating and destroying the guard with a null request gives a single error record. The
    // destructor must not touch the missing request.
    ASSERT_EQ(capture.logger.records.size(), 1u);
    EXPECT_EQ(capture.logger.records[0].message, "Passed a nulllptr to RAIIPropertyRequest constructor");
    EXPECT_EQ(capture.logger.records[0].level, 40000);
}

TEST(SourcesManager, KeepsTheLatestDescriptionPerFrameKind) {
    ATL::CComPtr<TavrixSourcesManager> manager;
    manager.Attach(new TavrixSourcesManager());
    auto first = VideoSourceDescription::FromValues(87, 640, 480, {333333}, 30);
    auto later = VideoSourceDescription::FromValues(87, 1280, 720, {333333}, 30);
    manager->UpdateVideoProfile(HString(u"Color").Get(), first);
    manager->UpdateVideoProfile(HString(u"Color").Get(), later);
    // A null description still makes an entry, which is why the count below is 2 and not 1.
    manager->UpdateVideoProfile(HString(u"Depth").Get(), nullptr);
    EXPECT_EQ(manager->Count(), 2u);
    // Compares the interface pointers, so it must be the very object passed last and not merely an
    // equal one.
    EXPECT_EQ(manager->VideoProfile(u"Color").p, static_cast<IVideoSourceDescription*>(later.p));
    EXPECT_FALSE(manager->VideoProfile(u"Depth"));
    // Kinds are compared with regard to case, and an unknown one gives a null pointer, the same
    // answer as the null stored for Depth.
    EXPECT_FALSE(manager->VideoProfile(u"color"));
}

}  // namespace
