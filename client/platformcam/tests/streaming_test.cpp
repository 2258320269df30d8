// The capture engine wrapper over the simulated host camera: media types, sinks, stops, controls,
// time-outs and the sample callback.

#include "platformcam/MFStreaming.h"

#include <future>

#include "Support.h"
#include "platform/clock.h"
#include "platform/ks.h"
#include "platform/mfapi.h"
#include "platformcam/CameraDetector.h"

namespace {

using ATL::CComPtr;

// Builds a YUY2 video type whose 64-bit attributes come from the caller's list, so a test can
// leave any of them out. The stride is set to 2560 whatever the frame width is. The 640-wide rows
// of the table below still expect 2560, which shows that the description reads the attribute and
// does not derive the stride from the width.
CComPtr<IMFMediaType> Type(std::initializer_list<std::pair<const GUID*, UINT64>> ratios, UINT32 interlace = 2) {
    CComPtr<IMFMediaType> type;
    MFCreateMediaType(&type);
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
    type->SetUINT32(MF_MT_INTERLACE_MODE, interlace);
    type->SetUINT32(MF_MT_DEFAULT_STRIDE, 2560);
    for (const auto& [key, value] : ratios) type->SetUINT64(*key, value);
    return type;
}

TEST(MediaTypeDescription, Table) {
    // The first number goes into the high 32 bits and the second into the low ones. Frame sizes
    // and frame rates share this layout, so one helper packs both.
    auto rate = [](UINT32 n, UINT32 d) { return Pack2UINT32AsUINT64(n, d); };
    struct Case {
        CComPtr<IMFMediaType> type;
        int32_t width, height, stride;
        // The expected rates are ordered, whichever attribute held them: a minimum of 30/1 with a
        // maximum of 15/1 comes out as 15 to 30. A missing rate gives 0, and so does 30/0, whose
        // zero denominator must not be divided by. 30000/1001 stays fractional here, about 29.97.
        float min, max;
    } cases[] = {
        {Type({{&MF_MT_FRAME_SIZE, rate(1280, 720)}, {&MF_MT_FRAME_RATE_RANGE_MIN, rate(30, 1)},
               {&MF_MT_FRAME_RATE_RANGE_MAX, rate(15, 1)}}),
         1280, 720, 2560, 15.0f, 30.0f},
        {Type({{&MF_MT_FRAME_SIZE, rate(640, 480)}, {&MF_MT_FRAME_RATE_RANGE_MAX, rate(30000, 1001)}}), 640, 480, 2560,
         0.0f, 30000.0f / 1001.0f},
        {Type({{&MF_MT_FRAME_SIZE, rate(640, 480)}, {&MF_MT_FRAME_RATE_RANGE_MIN, rate(30, 0)},
               {&MF_MT_FRAME_RATE_RANGE_MAX, rate(30, 1)}}),
         640, 480, 2560, 0.0f, 30.0f},
        {Type({{&MF_MT_FRAME_SIZE, rate(1280, 720)}}, MFVideoInterlace_FieldInterleavedUpperFirst), 0, 0, 0, 0, 0},
        {Type({}), 0, 0, 2560, 0, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const MediaTypeInfo info = DescribeMediaType(cases[i].type);
        EXPECT_EQ(info.width, cases[i].width) << i;
        EXPECT_EQ(info.height, cases[i].height) << i;
        EXPECT_EQ(info.stride, cases[i].stride) << i;
        EXPECT_FLOAT_EQ(info.frameRateMin, cases[i].min) << i;
        EXPECT_FLOAT_EQ(info.frameRateMax, cases[i].max) << i;
    }
    // Type always sets YUY2 and a stride, so the null subtype here and the zero stride in the
    // table show that an interlaced type yields an empty description, not a partly filled one. The
    // last row differs: without a frame size it still keeps its stride.
    const MediaTypeInfo interlaced = DescribeMediaType(cases[3].type);
    EXPECT_EQ(interlaced.subtype, GUID_NULL);
}

TEST(SampleCallback, RefusesWhatItCannotDescribe) {
    // The object is reference counted, so it is made with new and ended by the Release at the
    // bottom of the test, not by delete or by scope.
    auto* callback = new MFCaptureEngineSampleCallback();
    int delivered = 0;
    callback->SetCallback([&](IMFSample*) { ++delivered; });
    CComPtr<IMFSample> sample;
    MFCreateSample(&sample);
    EXPECT_EQ(callback->OnSample(sample), E_HANDLE);  // no media type yet
    EXPECT_EQ(callback->OnSample(nullptr), E_HANDLE);
    auto interlaced = Type({{&MF_MT_FRAME_SIZE, Pack2UINT32AsUINT64(1280, 720)}}, 3);
    EXPECT_EQ(callback->SetMediaType(interlaced), E_INVALIDARG);  // kept all the same
    // The code changes from E_HANDLE to E_INVALIDARG, which proves that the refused type was
    // stored and is judged again for each sample.
    EXPECT_EQ(callback->OnSample(sample), E_INVALIDARG);
    // SetMediaType accepts a height of 1, but OnSample refuses to deliver with it, so a successful
    // SetMediaType does not by itself mean that samples will flow.
    auto oneRow = Type({{&MF_MT_FRAME_SIZE, Pack2UINT32AsUINT64(1280, 1)}});
    EXPECT_EQ(callback->SetMediaType(oneRow), S_OK);
    EXPECT_EQ(callback->OnSample(sample), E_INVALIDARG);
    auto good = Type({{&MF_MT_FRAME_SIZE, Pack2UINT32AsUINT64(1280, 720)}});
    EXPECT_EQ(callback->SetMediaType(good), S_OK);
    EXPECT_EQ(callback->OnSample(sample), S_OK);
    // One delivery in total: none of the four refused OnSample calls reached the function.
    EXPECT_EQ(delivered, 1);
    // The sample was created without attributes, so the size, stride and subtype read back here
    // were put on it by OnSample from the current media type.
    UINT32 w = 0, h = 0, stride = 0;
    GUID subtype{};
    EXPECT_EQ(MFGetAttributeSize(sample, MF_MT_FRAME_SIZE, &w, &h), S_OK);
    sample->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride);
    sample->GetGUID(MF_MT_SUBTYPE, &subtype);
    EXPECT_EQ(w, 1280u);
    EXPECT_EQ(h, 720u);
    EXPECT_EQ(stride, 2560u);
    EXPECT_EQ(subtype, MFVideoFormat_YUY2);
    callback->Release();
}

class CaptureEngineStreaming : public pctest::HostFixture {
protected:
    // The camera has to be attached before detection, which fills record_ with the activation
    // object that the tests pass to InitializeEngine. A failed assertion here keeps the test body
    // from running.
    void SetUp() override {
        HostFixture::SetUp();
        simcam::HostCameras::attach(PlatformCamera());
        ASSERT_TRUE(VarekDetector(u"").Detect(&record_));
    }
    // The event filter is global, so it is cleared here even when a test leaves early through a
    // failed assertion. Otherwise it would withhold events from later tests.
    void TearDown() override {
        platform::mf::setEngineEventFilter(nullptr);
        HostFixture::TearDown();
    }
    CaptureSourceRecord record_;
};

TEST_F(CaptureEngineStreaming, DescribesTheDeviceTypesOfEachStream) {
    MFStreaming streaming;
    ASSERT_EQ(streaming.InitializeEngine(record_.activate), S_OK);
    MediaTypeInfo info{};
    ASSERT_EQ(streaming.GetAvailableMediaType(0, 0, &info), S_OK);
    EXPECT_EQ(info.subtype, MFVideoFormat_YUY2);
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    EXPECT_FLOAT_EQ(info.frameRateMax, 30.0f);
    ASSERT_EQ(streaming.GetAvailableMediaType(1, 1, &info), S_OK);
    EXPECT_NEAR(info.frameRateMax, 29.97f, 0.001f);
    ASSERT_EQ(streaming.GetAvailableMediaType(2, 0, &info), S_OK);
    EXPECT_EQ(info.width, 1920);
    // Two different ends are told apart: an index past the stream's last type gives
    // MF_E_NO_MORE_TYPES, while a stream number that does not exist gives E_FAIL.
    EXPECT_EQ(streaming.GetAvailableMediaType(2, 2, &info), MF_E_NO_MORE_TYPES);
    EXPECT_EQ(streaming.GetAvailableMediaType(3, 0, &info), E_FAIL);
    // Stream 2 has media types but cannot be stopped through StopStream, which answers as it does
    // for a negative number.
    EXPECT_EQ(streaming.StopStream(2), E_HANDLE);
    EXPECT_EQ(streaming.StopStream(-1), E_HANDLE);
}

TEST_F(CaptureEngineStreaming, WithoutAnEngineCallsAnswerEHandleOrEFail) {
    MFStreaming streaming;
    MediaTypeInfo info{};
    LONG value = 0, flags = 0;
    EXPECT_EQ(streaming.GetAvailableMediaType(0, 0, &info), E_FAIL);
    // Stream 0 is a valid number, so E_HANDLE here comes from the missing engine and not from the
    // argument.
    EXPECT_EQ(streaming.StopStream(0), E_HANDLE);
    EXPECT_EQ(streaming.SetFocus(10), E_HANDLE);
    EXPECT_EQ(streaming.GetControl(false, VideoProcAmp_Brightness, &value, &flags), E_HANDLE);
    EXPECT_EQ(streaming.SetupPreviewSink(0), E_HANDLE);
    EXPECT_EQ(streaming.TakePhoto(), E_HANDLE);
}

// The 29.97 fps types go to the sinks with a whole frame rate of 29/1, the 30 fps ones with 30/1.
TEST_F(CaptureEngineStreaming, SinkTypesCarryTheTruncatedFrameRate) {
    MFStreaming streaming;
    ASSERT_EQ(streaming.InitializeEngine(record_.activate), S_OK);
    struct Case {
        int32_t stream;
        uint32_t index;
        UINT32 rate;
    } cases[] = {{1, 1, 29}, {1, 0, 30}, {0, 1, 29}, {0, 2, 30}};
    for (const auto& c : cases) {
        ASSERT_EQ(c.stream == 0 ? streaming.SetupPreviewSink(c.index) : streaming.SetupRecordSink(c.index), S_OK);
        CComPtr<IMFMediaType> type;
        // MediaType returns a reference that the caller owns. Attach takes it over without adding
        // another; a plain assignment would add one and leak the type.
        type.Attach(streaming.SampleCallback(c.stream)->MediaType());
        ASSERT_TRUE(type);
        UINT32 n = 0, d = 0, independent = 0;
        ASSERT_EQ(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &n, &d), S_OK);
        EXPECT_EQ(n, c.rate) << c.stream << " " << c.index;
        EXPECT_EQ(d, 1u);
        type->GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent);
        EXPECT_EQ(independent, 1u);
    }
    ASSERT_EQ(streaming.SetupPhotoSink(0), S_OK);
    CComPtr<IMFMediaType> photo;
    photo.Attach(streaming.SampleCallback(2)->MediaType());
    UINT32 w = 0, h = 0;
    ASSERT_EQ(MFGetAttributeSize(photo, MF_MT_FRAME_SIZE, &w, &h), S_OK);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(streaming.SetupPhotoSink(5), MF_E_NO_MORE_TYPES);
}

TEST_F(CaptureEngineStreaming, AnEngineThatNeverInitialisesTimesOutAfterFiveSeconds) {
    auto clock = std::make_shared<platform::FakeClock>();
    auto previous = platform::setClock(clock);
    platform::mf::setEngineEventFilter([](const GUID& type) { return type == MF_CAPTURE_ENGINE_INITIALIZED; });
    {
        MFStreaming streaming;
        auto result = std::async(std::launch::async, [&] { return streaming.InitializeEngine(record_.activate); });
        // The call must already be waiting before the fake time moves. If the clock advanced
        // first, the five seconds would be counted from the later time and the wait would not end.
        ASSERT_TRUE(clock->awaitWaiters(1));
        clock->advance(std::chrono::milliseconds(4999));
        // A zero wait only polls: at 4999 ms the call is still blocked, and the next millisecond
        // reaches the 5000 ms limit.
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        clock->advance(std::chrono::milliseconds(1));
        EXPECT_EQ(result.get(), E_FAIL);
    }
    platform::setClock(previous);
}

TEST_F(CaptureEngineStreaming, AStopWithoutItsEventGivesEFail) {
    auto clock = std::make_shared<platform::FakeClock>();
    auto previous = platform::setClock(clock);
    {
        MFStreaming streaming;
        ASSERT_EQ(streaming.InitializeEngine(record_.activate), S_OK);
        // Set only after initialisation has succeeded, so that the stop event is the only one
        // withheld and the E_FAIL comes from StopStream.
        platform::mf::setEngineEventFilter([](const GUID& type) { return type == MF_CAPTURE_ENGINE_PREVIEW_STOPPED; });
        auto result = std::async(std::launch::async, [&] { return streaming.StopStream(0); });
        ASSERT_TRUE(clock->awaitWaiters(1));
        clock->advance(std::chrono::milliseconds(5000));
        EXPECT_EQ(result.get(), E_FAIL);
        platform::mf::setEngineEventFilter(nullptr);
    }
    platform::setClock(previous);
}

TEST_F(CaptureEngineStreaming, ControlsAndFocusReachTheCamera) {
    MFStreaming streaming;
    ASSERT_EQ(streaming.InitializeEngine(record_.activate), S_OK);
    LONG value = 0, flags = 0;
    ASSERT_EQ(streaming.SetFocus(120), S_OK);
    ASSERT_EQ(streaming.GetControl(true, CameraControl_Focus, &value, &flags), S_OK);
    EXPECT_EQ(value, 120);
    EXPECT_EQ(flags, CameraControl_Flags_Manual);
    // A negative focus switches to automatic, whereas 120 above set both the value and the manual
    // flag.
    ASSERT_EQ(streaming.SetFocus(-1), S_OK);
    ASSERT_EQ(streaming.GetControl(true, CameraControl_Focus, &value, &flags), S_OK);
    EXPECT_EQ(flags, CameraControl_Flags_Auto);
    ASSERT_EQ(streaming.SetControl(false, VideoProcAmp_Brightness, 12, 2), S_OK);
    ASSERT_EQ(streaming.GetControl(false, VideoProcAmp_Brightness, &value, &flags), S_OK);
    EXPECT_EQ(value, 12);
    EXPECT_NE(streaming.SetControl(false, VideoProcAmp_Brightness, 1000, 2), S_OK);
}

TEST_F(CaptureEngineStreaming, EngineErrorsReachTheErrorFunction) {
    // SetUp has already attached a camera and filled record_ from it. Both are replaced, so that
    // the engine opens the camera configured to fail after two samples.
    simcam::HostCameras::detachAll();
    auto config = PlatformCamera();
    config.errorAfter = 2;
    simcam::HostCameras::attach(config);
    ASSERT_TRUE(VarekDetector(u"").Detect(&record_));
    MFStreaming streaming;
    ASSERT_EQ(streaming.InitializeEngine(record_.activate), S_OK);
    std::promise<void> failed;
    std::atomic<int> samples{0};
    // A promise can be set only once and throws the second time, so this test also relies on the
    // error function being called a single time.
    streaming.SetErrorCallback([&] { failed.set_value(); });
    // Both functions are in place before StartPreview, so neither the first sample nor an early
    // error can be missed. The count is atomic because samples may arrive on another thread.
    streaming.SampleCallback(0)->SetCallback([&](IMFSample*) { ++samples; });
    ASSERT_EQ(streaming.SetupPreviewSink(0), S_OK);
    ASSERT_EQ(streaming.StartPreview(), S_OK);
    // Twenty seconds is only an upper bound: the wait ends as soon as the error function runs.
    EXPECT_EQ(failed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(samples.load(), 2);
}

}  // namespace
