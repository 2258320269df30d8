// Defaults of the camera seams and the stream base's frame-callback swap.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "RecordingLogger.h"
#include "kiv/CameraSeams.h"
#include "kiv/CameraWrapperBase.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"

namespace {

// Overrides nothing, so calls on it reach the interface's own defaults.
struct NoPlatformCamera final : kiv::ISupportPlatformCamera {};

TEST(CoreSeams, PlatformCameraDefaults) {
    NoPlatformCamera camera;
    _ZtPlatformCameraInfo info{};
    // The 9 is a marker that must survive the call, because the default reports -1 without
    // touching the caller's structure.
    info.supportedFocus = 9;
    EXPECT_EQ(camera.QueryPlatformCameraInfo(&info), -1);
    EXPECT_EQ(info.supportedFocus, 9);  // nothing written
    EXPECT_EQ(camera.SetPlatformCameraResolution(true, {640, 480}), -1);
    try {
        // A query that returns data has no status to hand back, so the default throws where the
        // two calls above return -1. The status is available as a number and is also appended to
        // the text in parentheses.
        camera.GetPlatformCameraSerializedProjectionData(640, 480, false);
        FAIL() << "no exception";
    } catch (const kiv::UnsupportedOperationException& e) {
        EXPECT_EQ(e.Status(), -2);
        EXPECT_STREQ(e.what(), "CameraException: Operation not supported (-2)");
    }
    struct Kind final : kiv::IPlatformCamera {} kind;
    EXPECT_FALSE(kind.SupportsPlatformCamera());
    EXPECT_THROW(kind.CreatePlatformCameraProjection({}, 1, false, 640, 480, true), kiv::UnsupportedOperationException);
}

// Something to pass to frame callbacks and no more; its data pointer is null, so a callback in
// these tests must not read pixels.
class Image final : public kiv::IImageWrapper {
public:
    std::vector<kiv::ImageInfo> ImageInfos() const override { return {}; }
    std::vector<std::vector<KZTImageService::ImageCap>> ImageCaps() const override { return {}; }
    uint32_t StreamTypeScope() const override { return 1; }
    int32_t DataOffset() const override { return 0; }
    unsigned char* Data() const override { return nullptr; }
};

// A stream that delivers when the test asks.
class Stream final : public kiv::IStreamWrapper {
public:
    using IStreamWrapper::IStreamWrapper;
    bool ReadStreamAsync() override { return true; }
    void SetPowerState(KZTCapture::StreamType, KZTPowerState::State) override {}
    KZTPowerState::State QueryPowerState(KZTCapture::StreamType) override { return 0; }
    void Close() override {}
    void Deliver(Image& image) { DeliverFrame(image); }
    // Goes through the stored callbacks, so a test can see whether the failure entry outlived a
    // swap of the frame entry.
    void Fail(long hr) { Callbacks().onFrameFailure(hr); }
};

// The first delivery reaches the original callback and the second its replacement, so both
// counters end at 1. The failure callback was set once and must still receive -5 after the swap.
TEST(CoreSeams, SetFrameCallbackSwapsOnlyTheFrameEntry) {
    int first = 0, second = 0;
    long failure = 0;
    kiv::IStreamWrapper::StreamCallbacks callbacks;
    callbacks.onFrame = [&](kiv::IImageWrapper&) { ++first; };
    callbacks.onFrameFailure = [&](long hr) { failure = hr; };
    // The single profile has stream type 1, and the set combines its profiles' types into streams,
    // which is therefore 1.
    Stream stream(kiv::ProfileSet::Of({{0x10000, 1, 640, 480, 30, 0, kiv::ClientType{1}}}, false), callbacks);
    EXPECT_EQ(stream.Profiles().streams, 1u);
    Image image;
    stream.Deliver(image);
    stream.SetFrameCallback([&](kiv::IImageWrapper&) { ++second; });
    stream.Deliver(image);
    stream.Fail(-5);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(failure, -5);
    // An empty callback is accepted here without complaint; the exception appears only at the next
    // delivery.
    stream.SetFrameCallback({});
    EXPECT_THROW(stream.Deliver(image), std::bad_function_call);
    try {
        stream.ReservedOperation();
        FAIL() << "no exception";
    } catch (const kiv::CameraException& e) {
        // Compared letter for letter, so the spelling and the missing status number are part of
        // the expected text.
        EXPECT_STREQ(e.what(), "CameraException: Not SUpported Operation");
    }
}

// One thread delivers 2000 frames while this one swaps the callback 2000 times. Each delivery must
// run one complete callback, the previous or the new, and never a mixture.
TEST(CoreSeams, SwapDuringDeliveriesGivesOldOrNewWhole) {
    // Each callback owns state that dies with it; a torn callback would touch freed state.
    std::atomic<int> oldCalls{0}, newCalls{0};  // each whole call adds exactly 1
    kiv::IStreamWrapper::StreamCallbacks callbacks;
    auto oldState = std::make_shared<int>(1);
    callbacks.onFrame = [oldState, &oldCalls](kiv::IImageWrapper&) { oldCalls += *oldState; };
    Stream stream(kiv::ProfileSet{}, callbacks);
    // Together with the reset below this drops the test's own references to the old state, so a
    // swap can really free it while deliveries are going on.
    callbacks = {};
    oldState.reset();
    std::thread deliverer([&] {
        Image image;
        for (int i = 0; i < 2000; ++i) stream.Deliver(image);
    });
    for (int i = 0; i < 2000; ++i) {
        // A new state per round means that each swap also retires the state of the callback before
        // it.
        auto state = std::make_shared<int>(1);
        stream.SetFrameCallback([state, &newCalls](kiv::IImageWrapper&) { newCalls += *state; });
    }
    deliverer.join();
    // How the calls divide between old and new depends on scheduling, but their sum must equal the
    // 2000 deliveries.
    EXPECT_EQ(oldCalls + newCalls, 2000);
}

TEST(CoreSeams, HardwareWrapperAndStreamingInfo) {
    _DeviceBaseInfo info{};
    info.panel = 6;
    kiv::IHardwareWrapper hardware(info);
    EXPECT_EQ(hardware.GetDeviceBaseInfo().panel, 6);
    kiv::ClientsNotification::DeviceStreamingInfo a{}, b{};
    // The two values differ in entry 7 alone, so a comparison that stopped at an earlier entry
    // would wrongly call them equal.
    a.streams[7].numSDKClient = 1;
    EXPECT_FALSE(a == b);  // compared whole, every entry
    b.streams[7].numSDKClient = 1;
    EXPECT_TRUE(a == b);
}

// A wrapper whose supported list and property information the test chooses.
class MetadataWrapper final : public kiv::CameraWrapperBase {
public:
    std::vector<uint32_t> supported;
    bool supportedFails = false;
    std::shared_ptr<kiv::IStreamWrapper> CreateVideoStream(const kiv::ProfileSet&,
                                                           kiv::IStreamWrapper::StreamCallbacks&,
                                                           KZTPowerState::State) override {
        return nullptr;
    }
    _DeviceBaseInfo GetDeviceInfo(kiv::ClientType) override { return {}; }
    KZTCapture::DeviceModel DeviceModel(kiv::ClientType) override { return KZTCapture::DEVICE_MODEL_M710; }
    KZTCapture::Device::PropertyInfo QueryPropertyInfo(uint32_t property) override {
        // Property 3 plays the supported property whose query fails, so the metadata call has one
        // exception to handle in the middle of its list.
        if (property == 3) throw kiv::ItemUnavailableException("no contrast here", -3);
        KZTCapture::Device::PropertyInfo info{};
        // Stores the id in the result, which lets the test see that each information block is
        // paired with its own property.
        info.max = float(property);
        return info;
    }
    float QueryProperty(uint32_t) override { return 0; }
    std::pair<bool, float> QueryPropertyAuto(uint32_t) override { return {false, 0}; }
    void SetPropertyAuto(uint32_t, int, float) override {}
    void SetProperty(uint32_t, float) override {}
    uint32_t GetSerializedProjectionSize() override { return 0; }
    std::vector<unsigned char> GetSerializedProjectionData() override { return {}; }
    std::u16string Name(kiv::ClientType) override { return {}; }
    bool IsMatchingFirmwareVersion(std::string&, std::string&) override { return false; }
    void RestoreProperties(bool) override {}
    void PrepareSuspend() override {}
    std::vector<uint32_t> SupportedProperties() override {
        if (supportedFails) throw kiv::UnsupportedOperationException("no list");
        return supported;
    }
    std::vector<kiv::ProfileInfo> Profiles() override { return m_profiles; }
    std::vector<KZTCapture::StreamType> SupportedStreamTypes() override { return m_types; }
    bool IsStreamProfileSetValid(const kiv::ProfileSet&) override { return false; }
    void OnDeviceConnected(std::shared_ptr<kiv::IHardwareWrapper>) override {}
    kztStatus SuspendDevice() override { return 0; }
    kztStatus ResumeDevice(bool) override { return 0; }
    std::vector<kiv::ProfileInfo> DriverProfiles() override { return {}; }
    std::vector<kiv::ProfileInfo> ColorProfiles() override { return {}; }

private:
    std::vector<kiv::ProfileInfo> m_profiles;
    std::vector<KZTCapture::StreamType> m_types;
};

// The supported list is walked in its own order, and an entry without a control or with a failing
// query is left out without ending the walk. A failure to get the list itself gives an empty
// result and a warning instead of an exception.
TEST(CoreSeams, MediaFoundationMetadataFromTheSupportedList) {
    kivtest::RecordingLogger logger;
    logger.SetLevel(tqsdk::LOG_DEBUG);
    MetadataWrapper wrapper;
    // Kept in order: ids with a control; left out: ids without one, 0x040003EA, a failing query.
    wrapper.supported = {11, 12, 0x040003EA, 1, 3, 0x2000A, 0x30000, 0x040003EC};
    const auto metadata = wrapper.GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation();
    std::vector<uint32_t> ids;
    for (const auto& [id, info] : metadata) {
        ids.push_back(id);
        // Both sides make the same conversion, so it does not matter that a large id such as
        // 0x040003EC is rounded as a float.
        EXPECT_EQ(info.max, float(id));
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{11, 1, 0x30000, 0x040003EC}));
    std::vector<std::string> errors, warnings;
    for (const auto& r : logger.Records()) {
        if (r.level == tqsdk::LOG_ERROR) errors.push_back(r.message);
        if (r.level == tqsdk::LOG_WARN) warnings.push_back(r.message);
    }
    // The failed query for property 3 is the only error; ids skipped for lack of a control must
    // log neither an error nor a warning.
    EXPECT_EQ(errors, std::vector<std::string>{"CameraException: no contrast here (-3)"});
    EXPECT_TRUE(warnings.empty());

    wrapper.supportedFails = true;
    EXPECT_TRUE(wrapper.GetPropertiesMetadataOfPropertiesSupportedByMediaFoundation().empty());
    warnings.clear();
    // Reads the whole log again, including the first call's records. That call left no warning, so
    // the one expected here comes from the failed list.
    for (const auto& r : logger.Records())
        if (r.level == tqsdk::LOG_WARN) warnings.push_back(r.message);
    EXPECT_EQ(warnings, std::vector<std::string>{"Failed to get Supported Properties : CameraException: no list (-2)"});

    const auto exposure = kiv::MediaFoundationControlOf(1);
    // Ends the test if property 1 has no control, because the checks below dereference the result.
    ASSERT_TRUE(exposure);
    const GUID cameraControl = {0xC6E13370, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
    EXPECT_TRUE(exposure->propertySet == cameraControl);
    EXPECT_EQ(exposure->index, 4u);
}

}  // namespace
