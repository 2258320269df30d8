// Defaults of the camera seams and the stream base's frame-callback swap.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kiv/CameraSeams.h"
#include "kiv/CaptureDeviceBase.h"
#include "kiv/Exceptions.h"

namespace {

struct NoPlatformCamera final : kiv::ISupportPlatformCamera {};

TEST(CoreSeams, PlatformCameraDefaults) {
    NoPlatformCamera camera;
    _ZtPlatformCameraInfo info{};
    info.supportedFocus = 9;
    EXPECT_EQ(camera.QueryPlatformCameraInfo(&info), -1);
    EXPECT_EQ(info.supportedFocus, 9);  // nothing written
    EXPECT_EQ(camera.SetPlatformCameraResolution(true, {640, 480}), -1);
    try {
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
    void Fail(long hr) { Callbacks().onFrameFailure(hr); }
};

TEST(CoreSeams, SetFrameCallbackSwapsOnlyTheFrameEntry) {
    int first = 0, second = 0;
    long failure = 0;
    kiv::IStreamWrapper::StreamCallbacks callbacks;
    callbacks.onFrame = [&](kiv::IImageWrapper&) { ++first; };
    callbacks.onFrameFailure = [&](long hr) { failure = hr; };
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
    stream.SetFrameCallback({});
    EXPECT_THROW(stream.Deliver(image), std::bad_function_call);
    try {
        stream.ReservedOperation();
        FAIL() << "no exception";
    } catch (const kiv::CameraException& e) {
        EXPECT_STREQ(e.what(), "CameraException: Not SUpported Operation");
    }
}

TEST(CoreSeams, SwapDuringDeliveriesGivesOldOrNewWhole) {
    // Each callback owns state that dies with it; a torn callback would touch freed state.
    std::atomic<int> oldCalls{0}, newCalls{0};  // each whole call adds exactly 1
    kiv::IStreamWrapper::StreamCallbacks callbacks;
    auto oldState = std::make_shared<int>(1);
    callbacks.onFrame = [oldState, &oldCalls](kiv::IImageWrapper&) { oldCalls += *oldState; };
    Stream stream(kiv::ProfileSet{}, callbacks);
    callbacks = {};
    oldState.reset();
    std::thread deliverer([&] {
        Image image;
        for (int i = 0; i < 2000; ++i) stream.Deliver(image);
    });
    for (int i = 0; i < 2000; ++i) {
        auto state = std::make_shared<int>(1);
        stream.SetFrameCallback([state, &newCalls](kiv::IImageWrapper&) { newCalls += *state; });
    }
    deliverer.join();
    EXPECT_EQ(oldCalls + newCalls, 2000);
}

TEST(CoreSeams, HardwareWrapperAndStreamingInfo) {
    _DeviceBaseInfo info{};
    info.panel = 6;
    kiv::IHardwareWrapper hardware(info);
    EXPECT_EQ(hardware.GetDeviceBaseInfo().panel, 6);
    kiv::ClientsNotification::DeviceStreamingInfo a{}, b{};
    a.streams[7].numSDKClient = 1;
    EXPECT_FALSE(a == b);  // compared whole, every entry
    b.streams[7].numSDKClient = 1;
    EXPECT_TRUE(a == b);
}

}  // namespace
