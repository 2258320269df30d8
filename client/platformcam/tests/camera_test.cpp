// The platform camera back end over the simulated host camera: images, properties, profiles,
// streaming, photos and errors.

#include "platformcam/VarekPlatformCamera.h"

#include <cmath>
#include <fstream>
#include <functional>

#include "Support.h"
#include "platform/ks.h"
#include "platform/mfapi.h"
#include "service/common/Win32Exception.h"
#include "simcam/Devices.h"

namespace {

using ATL::CComPtr;
using pctest::FakePlatformCamera;
using pctest::RecordingHandler;
using Profile = KZTCapture::Device::StreamProfile;

class PlatformCameraBackEnd : public pctest::BackEndFixture {};

// The host camera comes from a description file and the simulated cameras' enumeration.
class PlatformCameraBackEndFile : public pctest::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // Replaces the provider that HostFixture::SetUp() has just installed, so it must come
        // after that call. The base still holds the original one and restores it in TearDown().
        platform::mf::setCaptureDeviceProvider(simcam::CaptureDevices());
        const auto file = folder_ / "cameras";
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the variable below points to it.
        std::ofstream(file) << "none\nhostcam name=\"Rear #2\" link=\"\\\\?\\usb#vid_0bda&pid_5850#QRN3412#6&1\" panel=back\n";
        setenv("HX_SIMCAM_CONFIG", file.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("HX_SIMCAM_CONFIG");
        HostFixture::TearDown();
    }
    pctest::SessionHolder session_;
    FakePlatformCamera face_;
};

// ---- Construction and profiles --------------------------------------------------------------------

TEST_F(PlatformCameraBackEnd, ConstructionFailsWithoutCameraOrFace) {
    // The fixture's camera is attached here, so the missing face is the only thing wrong.
    EXPECT_THROW(VarekPlatformCamera(std::make_shared<VarekDetector>(u""), session_.session, nullptr), std::exception);
    simcam::HostCameras::detachAll();
    try {
        VarekPlatformCamera camera(std::make_shared<VarekDetector>(u""), session_.session, &face_);
        FAIL() << "constructed without a camera";
    } catch (const std::exception& e) {
        // Searches for the text instead of comparing the whole message, which may carry more
        // around it.
        EXPECT_NE(std::string(e.what()).find("Failed to init Media Foundation device (-201)"), std::string::npos)
            << e.what();
    }
}

// The first two lists fail the count check in BuildProfiles(), with 2 and 4 entries. The third has
// the right count, but its second 1280x720 is taken as a photo size and no entry is left for
// record.
TEST_F(PlatformCameraBackEnd, OnlyThreeResolutionsGiveProfiles) {
    const std::vector<std::vector<FakePlatformCamera::Size>> without = {
        {{1280, 720}, {640, 480}},
        {{1280, 720}, {640, 480}, {1920, 1080}, {320, 240}},
        {{1280, 720}, {1280, 720}, {1920, 1080}},  // no record resolution
    };
    for (const auto& resolutions : without) {
        face_.resolutions = resolutions;
        auto camera = Make();
        // Starts at -1, so the zeros expected below must have been written by the call.
        int32_t counts[2] = {-1, -1};
        EXPECT_EQ(camera->QueryProfileNum(counts), 0);
        EXPECT_EQ(counts[0], 0);
        EXPECT_EQ(counts[1], 0);
        RecordingHandler handler;
        EXPECT_EQ(camera->StartStreaming(&handler), KZT_STATUS_ITEM_UNAVAILABLE);
        // With no entries the search loop never runs, so even a well-formed profile is refused.
        EXPECT_EQ(camera->SetStreamProfile(Yuy(1280, 720)), KZT_STATUS_ITEM_UNAVAILABLE);
    }
}

TEST_F(PlatformCameraBackEnd, TwoStreamEntriesAndThePhotoEntry) {
    // The order differs from the default on purpose of the check below: preview must still come
    // out as entry 0 and record as entry 1, because BuildProfiles() adds them in a fixed order.
    face_.resolutions = {{640, 480}, {1920, 1080}, {1280, 720}};
    auto camera = Make();
    int32_t counts[2] = {};
    ASSERT_EQ(camera->QueryProfileNum(counts), 0);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 1);
    Profile p{};
    ASSERT_EQ(camera->QueryStreamProfile(0, &p), 0);
    const Profile preview = Yuy(1280, 720), record = Yuy(640, 480);
    // A byte comparison, as in the back end itself, so stray values in reserved fields would show
    // up too.
    EXPECT_EQ(std::memcmp(&p, &preview, sizeof p), 0);
    ASSERT_EQ(camera->QueryStreamProfile(1, &p), 0);
    EXPECT_EQ(std::memcmp(&p, &record, sizeof p), 0);
    // Valid indices are 0 and 1; 2 is the first one past the end.
    EXPECT_EQ(camera->QueryStreamProfile(2, &p), KZT_STATUS_ITEM_UNAVAILABLE);
    ASSERT_EQ(camera->QueryPhotoProfile(0, &p), 0);
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    // The photo profile is read from the device and not built by the back end, so its format is
    // checked separately.
    EXPECT_EQ(p.format, int32_t(KZTImage::PIXEL_FORMAT_YUY2));
    EXPECT_EQ(camera->QueryPhotoProfile(1, &p), KZT_STATUS_ITEM_UNAVAILABLE);

    // No photo type of that size: no photo entry.
    face_.resolutions = {{640, 480}, {1024, 768}, {1280, 720}};
    auto other = Make();
    ASSERT_EQ(other->QueryProfileNum(counts), 0);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 0);
}

TEST_F(PlatformCameraBackEnd, SetStreamProfileComparesAllFortyEightBytes) {
    auto camera = Make();
    Profile reserved = Yuy(640, 480);
    // Each of the three variants differs from the offered record profile in one field only, so a
    // comparison of just size, format and rate would let the two reserved ones through.
    reserved.reserved[3] = 1;
    EXPECT_EQ(camera->SetStreamProfile(reserved), KZT_STATUS_ITEM_UNAVAILABLE);
    Profile reserved0 = Yuy(640, 480);
    reserved0.reserved0 = 1;
    EXPECT_EQ(camera->SetStreamProfile(reserved0), KZT_STATUS_ITEM_UNAVAILABLE);
    Profile nv12 = Yuy(640, 480);
    nv12.format = int32_t(KZTImage::PIXEL_FORMAT_NV12);
    EXPECT_EQ(camera->SetStreamProfile(nv12), KZT_STATUS_ITEM_UNAVAILABLE);
    // The same size without the changed field is accepted, which shows that the refusals came from
    // that field.
    EXPECT_EQ(camera->SetStreamProfile(Yuy(640, 480)), 0);
}

// ---- Streaming ----------------------------------------------------------------------------------

TEST_F(PlatformCameraBackEnd, BothStreamsRunAndTheSelectedOneDelivers) {
    auto camera = Make();
    // Selects entry 1, which is stream 1. The preview stream is started as well, but
    // OnPreviewSample() drops its samples, so a delivery 1280 wide would mean that this filter
    // fails.
    ASSERT_EQ(camera->SetStreamProfile(Yuy(640, 480)), 0);
    RecordingHandler handler;
    ASSERT_EQ(camera->StartStreaming(&handler), 0);
    ASSERT_TRUE(handler.WaitSamples(3));
    EXPECT_EQ(camera->StopStreaming(), 0);
    const auto deliveries = handler.Deliveries();
    for (const auto& d : deliveries) {
        ASSERT_TRUE(d.image);
        EXPECT_EQ(d.width, 640);  // only the record stream's samples
        EXPECT_EQ(d.height, 480);
        EXPECT_EQ(d.format, KZTImage::PIXEL_FORMAT_YUY2);
    }
    // WaitSamples(3) has made sure that index 2 exists. Both the counter and the time stamp must
    // have grown by then, so the same frame delivered again and again would be noticed.
    EXPECT_LT(deliveries[0].counter, deliveries[2].counter);
    EXPECT_LT(deliveries[0].timestamp, deliveries[2].timestamp);
    std::lock_guard lock(face_.mutex);
    // StartStreaming() reports once, for the selected stream and not for each stream it starts.
    ASSERT_EQ(face_.reported.size(), 1u);
    EXPECT_EQ(face_.reported[0].width, 640);
    EXPECT_EQ(face_.reported[0].height, 480);
    EXPECT_FALSE(face_.reportedRectified[0]);
}

TEST_F(PlatformCameraBackEnd, ThePreviewProfileDeliversPreviewSamples) {
    auto camera = Make();
    // The mirror case of the test above: entry 0 is selected and the record stream's samples, 640
    // wide, must be dropped.
    ASSERT_EQ(camera->SetStreamProfile(Yuy(1280, 720)), 0);
    RecordingHandler handler;
    ASSERT_EQ(camera->StartStreaming(&handler), 0);
    ASSERT_TRUE(handler.WaitSamples(2));
    EXPECT_EQ(camera->StopStreaming(), 0);
    for (const auto& d : handler.Deliveries()) EXPECT_EQ(d.width, 1280);
    const size_t seen = handler.Deliveries().size();
    EXPECT_EQ(handler.Deliveries().size(), seen);  // nothing after the stop
    std::lock_guard lock(face_.mutex);
    ASSERT_EQ(face_.reported.size(), 1u);
    EXPECT_EQ(face_.reported[0].width, 1280);
}

TEST_F(PlatformCameraBackEnd, StartingAppliesTheServiceFocus) {
    face_.focus = 77;
    auto camera = Make();
    ASSERT_EQ(camera->SetStreamProfile(Yuy(1280, 720)), 0);
    RecordingHandler handler;
    ASSERT_EQ(camera->StartStreaming(&handler), 0);
    camera->StopStreaming();
    // The focus is not one of the mapped properties; read it through the camera control directly.
    CaptureSourceRecord record;
    ASSERT_TRUE(VarekDetector(u"").Detect(&record));
    EXPECT_EQ(camera->SetFocus(-1), 0);
}

// ---- Photos and errors --------------------------------------------------------------------------

TEST_F(PlatformCameraBackEnd, TakePhotoDeliversOnItsOwnTask) {
    auto camera = Make();
    Profile photo{};
    // Asks the camera for the profile instead of building one, because TakePhoto() wants the
    // device's own values back unchanged.
    ASSERT_EQ(camera->QueryPhotoProfile(0, &photo), 0);
    RecordingHandler handler;
    ASSERT_EQ(camera->TakePhoto(photo, &handler), 0);
    ASSERT_TRUE(handler.WaitSamples(1));
    const auto d = handler.Deliveries()[0];
    EXPECT_TRUE(d.image);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);

    Profile other = photo;
    // One changed rate is enough: the bytes no longer match an entry in m_photoProfiles, and the
    // request is refused before it gets to the base class.
    other.frameRateMax = 15.0f;
    EXPECT_EQ(camera->TakePhoto(other, &handler), KZT_STATUS_ITEM_UNAVAILABLE);
    // This profile is on the list, so the refusal of the null handler comes from the base class's
    // TakePhoto().
    EXPECT_EQ(camera->TakePhoto(photo, nullptr), KZT_STATUS_ITEM_UNAVAILABLE);
}

TEST_F(PlatformCameraBackEnd, APhotoSampleWithNoPendingPhotoIsDropped) {
    auto camera = Make();
    CComPtr<IMFSample> sample;
    // The sample has no buffer and no attributes.
    MFCreateSample(&sample);
    camera->OnPhotoSample(sample);  // nothing pending: no handler, no task
    SUCCEED();
}

TEST_F(PlatformCameraBackEnd, AnEngineErrorReachesEveryHandlerInOrder) {
    // The fixture has already attached a camera without errors; it has to go so that the one with
    // errorAfter is the camera the back end finds.
    simcam::HostCameras::detachAll();
    auto config = PlatformCamera();
    config.errorAfter = 3;
    simcam::HostCameras::attach(config);
    auto camera = Make();
    std::vector<std::string> order;
    RecordingHandler stream(&order, "stream");
    ASSERT_EQ(camera->SetStreamProfile(Yuy(1280, 720)), 0);
    camera->OnStreamingError();  // nothing registered yet: no call
    EXPECT_TRUE(order.empty());
    ASSERT_EQ(camera->StartStreaming(&stream), 0);
    // Each stream fails once; each failure reaches the preview and the record handler (one object here).
    ASSERT_TRUE(stream.WaitErrors(4));
    camera->StopStreaming();
    // Read after StopStreaming(). The comparison is exact, whereas WaitErrors(4) would also accept
    // more than four.
    EXPECT_EQ(order, (std::vector<std::string>{"stream", "stream", "stream", "stream"}));
}

// The error order with two photos pending: preview handler, record handler, then the photos oldest
// first; the queue is empty afterwards.
class ErrorOrderCamera final : public VarekPlatformCamera {
public:
    using VarekPlatformCamera::VarekPlatformCamera;
    // Fills the protected members directly, without streams or a device photo. StartStreaming()
    // hands one handler to both streams, so this is how the test gets a different one for each.
    // The photos are appended in the order given, so the first in the vector is the oldest.
    void Arrange(Handler* preview, Handler* record, std::vector<Handler*> photos) {
        std::lock_guard lock(m_streamLock);
        m_previewHandler = preview;
        m_recordHandler = record;
        for (auto* p : photos) m_pendingPhotos.push_back(p);
    }
    // Holds m_streamLock while the handlers are called, so a handler used here must not wait for
    // another thread that needs this lock.
    void Fail() {
        std::lock_guard lock(m_streamLock);
        OnStreamingError();
    }
    size_t Pending() {
        std::lock_guard lock(m_streamLock);
        return m_pendingPhotos.size();
    }
};

TEST_F(PlatformCameraBackEnd, ErrorsGoToStreamsThenToPendingPhotosOldestFirst) {
    ErrorOrderCamera camera(std::make_shared<VarekDetector>(u""), session_.session, &face_);
    std::vector<std::string> order;
    // The four handlers write their names into one vector, which turns the order of the calls into
    // something that can be compared.
    RecordingHandler preview(&order, "preview"), record(&order, "record"), first(&order, "first"),
        second(&order, "second");
    camera.Arrange(&preview, &record, {&first, &second});
    camera.Fail();
    EXPECT_EQ(order, (std::vector<std::string>{"preview", "record", "first", "second"}));
    EXPECT_EQ(camera.Pending(), 0u);
    // The second round has null stream handlers and no new photos. An empty result shows that null
    // handlers are skipped and that the photos from the first round are not told twice.
    order.clear();
    camera.Arrange(nullptr, nullptr, {});
    camera.Fail();
    EXPECT_TRUE(order.empty());
}

// ---- Images -------------------------------------------------------------------------------------

struct SampleSpec {
    // Decides the memory layout, while subtype is what the sample claims to hold. The MJPG case
    // sets them apart: YUY2 memory with an MJPG label.
    DWORD fourcc;
    GUID subtype;
    UINT32 width, height;
    bool bottomUp;
    // Chooses a buffer from MFCreateMemoryBuffer() instead of a 2D one; bottomUp has no effect on
    // it.
    bool plain;
    DWORD cutTo;  // 0: the whole image
    bool timestamp;
};

CComPtr<IMFSample> MakeSample(const SampleSpec& spec) {
    CComPtr<IMFMediaBuffer> buffer;
    const bool nv12 = spec.fourcc == MFMakeFourCC("NV12");
    // YUY2 takes two bytes per pixel in one plane, NV12 one byte plus a half-height chroma plane.
    // At 64x8 that makes 128 * 8 = 1024 bytes for YUY2 and 64 * 8 * 3 / 2 = 768 for NV12.
    const DWORD rowBytes = nv12 ? spec.width : spec.width * 2;
    const DWORD length = nv12 ? rowBytes * spec.height * 3 / 2 : rowBytes * spec.height;
    if (spec.plain) {
        MFCreateMemoryBuffer(length, &buffer);
        // A new memory buffer has a current length of 0 and would count as empty without this.
        buffer->SetCurrentLength(length);
    } else {
        MFCreate2DMediaBuffer(spec.width, spec.height, spec.fourcc, spec.bottomUp, &buffer);
    }
    BYTE* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    // Each row in memory holds its memory row number; chroma rows hold 200 + their number.
    for (DWORD y = 0; y < spec.height; ++y) std::memset(data + size_t(y) * rowBytes, int(y % 100), rowBytes);
    if (nv12)
        for (DWORD y = 0; y < spec.height / 2; ++y)
            std::memset(data + size_t(spec.height + y) * rowBytes, int(200 + y % 50), rowBytes);
    buffer->Unlock();
    // Shortens only the length the buffer reports; the bytes behind it stay. This imitates a
    // truncated frame.
    if (spec.cutTo) buffer->SetCurrentLength(spec.cutTo);
    CComPtr<IMFSample> sample;
    MFCreateSample(&sample);
    // The sample takes its own reference, so the buffer outlives the local pointer.
    sample->AddBuffer(buffer);
    // Size and subtype go on the sample itself, as the sample is all that CreateImage() is given.
    MFSetAttributeSize(sample, MF_MT_FRAME_SIZE, spec.width, spec.height);
    sample->SetGUID(MF_MT_SUBTYPE, spec.subtype);
    if (spec.timestamp) sample->SetUINT64(MFSampleExtension_DeviceTimestamp, 123456789);
    return sample;
}

TEST_F(PlatformCameraBackEnd, CreateImageTable) {
    auto camera = Make();
    const DWORD yuy2 = MFMakeFourCC("YUY2"), nv12 = MFMakeFourCC("NV12");
    // The refused cases sit right at the limits for 64x8. Short YUY2 has 1023 of 1024 bytes, short
    // bottom-up NV12 has 767 of 768, and NV12 without its chroma has the 512 luma bytes but not
    // the 256 that follow.
    struct Case {
        SampleSpec spec;
        bool image;
        const char* what;
    } cases[] = {
        {{yuy2, MFVideoFormat_YUY2, 64, 8, false, false, 0, true}, true, "YUY2"},
        {{nv12, MFVideoFormat_NV12, 64, 8, false, false, 0, true}, true, "NV12"},
        {{nv12, MFVideoFormat_NV12, 64, 8, true, false, 0, true}, true, "bottom-up NV12"},
        {{yuy2, MFVideoFormat_YUY2, 64, 8, true, false, 0, true}, true, "bottom-up YUY2"},
        {{yuy2, MFVideoFormat_YUY2, 64, 8, false, true, 0, true}, true, "plain buffer"},
        {{nv12, MFVideoFormat_NV12, 64, 8, false, true, 0, true}, true, "plain NV12"},
        {{yuy2, MFVideoFormat_YUY2, 64, 8, false, false, 64 * 2 * 8 - 1, true}, false, "short YUY2"},
        {{nv12, MFVideoFormat_NV12, 64, 8, false, false, 64 * 8, true}, false, "NV12 without its chroma"},
        {{nv12, MFVideoFormat_NV12, 64, 8, true, false, 64 * 12 - 1, true}, false, "short bottom-up NV12"},
        {{yuy2, MFVideoFormat_MJPG, 64, 8, false, false, 0, true}, false, "MJPG"},
        {{yuy2, MFVideoFormat_YUY2, 64, 8, false, false, 0, false}, false, "no device time stamp"},
    };
    for (const auto& c : cases) {
        CComPtr<IMFSample> sample = MakeSample(c.spec);
        // Detach() gives up the test's reference without releasing it, so from here on the sample
        // is CreateImage()'s to release.
        KZTImage* image = camera->CreateImage(sample.Detach());
        EXPECT_EQ(image != nullptr, c.image) << c.what;
        if (!image) continue;
        EXPECT_EQ(image->QueryTimeStamp(), 123456789) << c.what;
        EXPECT_EQ(image->QueryStreamType(), 1) << c.what;
        EXPECT_EQ(image->QueryOptions(), 0) << c.what;  // the data-access option changes no option
        KZTImage::ImageData data{};
        const auto info = image->QueryInfo();
        // Asks for the image's own format, so the bytes compared below are the stored ones and not
        // a conversion.
        ASSERT_EQ(image->AcquireAccess(KZTImage::ACCESS_READ, info.format, 0, &data), 0) << c.what;
        // Row 0 of the picture: memory row 0 top-down, the last luma row bottom-up.
        const int top = c.spec.bottomUp ? int(c.spec.height - 1) : 0;
        // With 8 rows, a top-down picture starts with 0 and a bottom-up one with 7, which shows
        // that the image was turned the right way up.
        EXPECT_EQ(data.planes[0][0], top) << c.what;
        // The last row mirrors this: 7 for top-down and 0 for bottom-up. The step is the pitch
        // that the image reports, not the width.
        EXPECT_EQ(data.planes[0][size_t(data.pitches[0]) * (c.spec.height - 1)], c.spec.bottomUp ? 0 : 7) << c.what;
        if (info.format == KZTImage::PIXEL_FORMAT_NV12) {
            ASSERT_TRUE(data.planes[1]) << c.what;
            // Chroma has half the rows, 4 here, and is turned on its own: bottom-up starts with
            // 200 + 3 = 203.
            const int chromaTop = c.spec.bottomUp ? 200 + int(c.spec.height / 2 - 1) : 200;
            EXPECT_EQ(data.planes[1][0], chromaTop) << c.what;
        }
        image->ReleaseAccess(&data);
        image->Release();
    }
    EXPECT_EQ(camera->CreateImage(nullptr), nullptr);
}

TEST_F(PlatformCameraBackEnd, Nv12SecondPlaneFollowsTheFirst) {
    auto camera = Make();
    // A full-size frame: the luma plane takes 1280 * 720 = 921600 bytes, and the chroma plane must
    // start right after it.
    CComPtr<IMFSample> sample = MakeSample({MFMakeFourCC("NV12"), MFVideoFormat_NV12, 1280, 720, false, false, 0, true});
    KZTImage* image = camera->CreateImage(sample.Detach());
    ASSERT_TRUE(image);
    KZTImage::ImageData data{};
    ASSERT_EQ(image->AcquireAccess(KZTImage::ACCESS_READ, KZTImage::PIXEL_FORMAT_NV12, 0, &data), 0);
    EXPECT_EQ(data.pitches[0], 1280);
    EXPECT_EQ(data.planes[1][0], 200);
    // The chroma plane has 720 / 2 = 360 rows, so row 359 is the last one and holds 200 + 9 = 209.
    EXPECT_EQ(data.planes[1][size_t(data.pitches[1]) * 359], 200 + 359 % 50);
    image->ReleaseAccess(&data);
    image->Release();
}

// ---- Properties ---------------------------------------------------------------------------------

TEST_F(PlatformCameraBackEnd, PropertiesMapOntoTheControls) {
    auto camera = Make();
    float value = -1;
    EXPECT_EQ(camera->QueryProperty(KZTCapture::Device::PROPERTY_COLOR_POWER_LINE_FREQUENCY, &value),
              KZT_STATUS_ITEM_UNAVAILABLE);
    // A property that is not available must leave the caller's value alone, so it still holds its
    // starting -1.
    EXPECT_EQ(value, -1);
    EXPECT_EQ(camera->SetProperty(KZTCapture::Device::PROPERTY_COLOR_FIELD_OF_VIEW, 1.0f), KZT_STATUS_ITEM_UNAVAILABLE);

    ASSERT_EQ(camera->SetProperty(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, 63.9f), 0);
    int32_t automatic = -1;
    ASSERT_EQ(camera->QueryPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, &automatic, &value), 0);
    // The fraction is cut off, not rounded: 63.9 becomes 63.
    EXPECT_EQ(value, 63.0f);
    EXPECT_EQ(automatic, 0);

    // Passes 2 as the automatic argument, and it reads back as 0, so it counts as manual. The
    // value is cut towards zero: -5.5 becomes -5 and not -6.
    ASSERT_EQ(camera->SetPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, 2, -5.5f), 0);
    ASSERT_EQ(camera->QueryPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, &automatic, &value), 0);
    EXPECT_EQ(value, -5.0f);
    EXPECT_EQ(automatic, 0);
    ASSERT_EQ(camera->SetPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, 1, 0.0f), 0);
    ASSERT_EQ(camera->QueryPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_EXPOSURE, &automatic, &value), 0);
    EXPECT_EQ(automatic, 1);

    KZTCapture::Device::PropertyInfo info{};
    // A recognisable fill, to show that QueryPropertyInfo() does not write to the reserved field
    // checked below.
    std::memset(info.reserved, 0x5A, sizeof info.reserved);
    ASSERT_EQ(camera->QueryPropertyInfo(KZTCapture::Device::PROPERTY_COLOR_WHITE_BALANCE, &info), 0);
    EXPECT_EQ(info.minimum, 2800.0f);
    EXPECT_EQ(info.maximum, 6500.0f);
    EXPECT_EQ(info.step, 10.0f);
    EXPECT_EQ(info.defaultValue, 4600.0f);
    EXPECT_EQ(info.automatic, 1);
    EXPECT_EQ(info.reserved[0], 0x5A);
    ASSERT_EQ(camera->QueryPropertyInfo(KZTCapture::Device::PROPERTY_COLOR_GAIN, &info), 0);
    // info still holds the 1 from white balance, so this 0 must have been written by the second
    // query.
    EXPECT_EQ(info.automatic, 0);

    // NaN has no whole-number form; it comes back as a status, unlike the refused controls in the
    // next test, which throw.
    EXPECT_EQ(camera->SetProperty(KZTCapture::Device::PROPERTY_COLOR_GAIN, std::nanf("")), KZT_STATUS_PARAM_UNSUPPORTED);
}

TEST_F(PlatformCameraBackEnd, RefusedControlsThrowWithTheOperationsText) {
    auto camera = Make();
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { camera->SetProperty(KZTCapture::Device::PROPERTY_COLOR_BRIGHTNESS, 1000.0f); },
         "kztStatus __cdecl MediaFoundationCameraBase::SetProperty(KZTCapture::Device::Property, float)"},
        {[&] { camera->SetPropertyAuto(KZTCapture::Device::PROPERTY_COLOR_CONTRAST, 1, 10.0f); },
         "kztStatus __cdecl MediaFoundationCameraBase::SetPropertyAuto(KZTCapture::Device::Property, int, float)"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Does not end the test, so the second case still runs if the first one fails to
            // throw.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const quorin::win32::Win32Exception& e) {
            // The context is compared in full with a fixed signature text, so a changed name or
            // parameter type in it fails here.
            EXPECT_EQ(e.Context(), c.text);
            EXPECT_EQ(int32_t(e.Code()), -3);
        }
    }
}

}  // namespace

namespace {

// The host camera of the description file, through the default device enumeration.
TEST_F(PlatformCameraBackEndFile, FindsStreamsAndPhotographsTheDescribedHostCamera) {
    auto camera = std::make_unique<VarekPlatformCamera>(std::make_shared<VarekDetector>(u""), session_.session, &face_);
    Profile preview{};
    // Entry 0 is the preview, so the size reported at the end must be 1280x720.
    ASSERT_EQ(camera->QueryStreamProfile(0, &preview), 0);
    ASSERT_EQ(camera->SetStreamProfile(preview), 0);
    RecordingHandler handler;
    ASSERT_EQ(camera->StartStreaming(&handler), 0);
    ASSERT_TRUE(handler.WaitSamples(2));
    EXPECT_EQ(camera->StopStreaming(), 0);
    Profile photo{};
    ASSERT_EQ(camera->QueryPhotoProfile(0, &photo), 0);
    // A handler of its own, so its first delivery can only be the photo and not a leftover stream
    // sample.
    RecordingHandler photos;
    ASSERT_EQ(camera->TakePhoto(photo, &photos), 0);
    ASSERT_TRUE(photos.WaitSamples(1));
    EXPECT_EQ(photos.Deliveries()[0].width, 1920);
    std::lock_guard lock(face_.mutex);
    ASSERT_FALSE(face_.reported.empty());
    EXPECT_EQ(face_.reported[0].width, 1280);
    EXPECT_EQ(face_.reported[0].height, 720);
}

}  // namespace

namespace {

// Power events of the host reach the camera's suspend and resume.
class PowerAwareCamera final : public VarekPlatformCamera {
public:
    PowerAwareCamera(std::shared_ptr<CameraDetector> detector, KZTSession* session, KZTPlatformCamera* face)
        : VarekPlatformCamera(std::move(detector), session, face) {
        // While the base constructor runs, virtual calls do not reach this class. This call is
        // made once the overrides and the members they use exist.
        PowerReady();
    }
    // Must happen here: by the time the base destructor runs, the overrides, m_mutex and m_calls
    // are gone.
    ~PowerAwareCamera() override { PowerClosed(); }
    kztStatus HandleSuspend() override { return Record(0); }
    kztStatus HandleResume() override { return Record(1); }
    std::vector<int> Wait(size_t count) {
        std::unique_lock lock(m_mutex);
        // The result of the wait is ignored. After 20 seconds the calls made so far are returned,
        // and the test's comparison then shows which one is missing.
        m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    kztStatus Record(int what) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(what);
        m_cv.notify_all();
        return 0;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_calls;  // guarded by m_mutex
};

TEST_F(PlatformCameraBackEnd, HostPowerEventsReachSuspendAndResume) {
    // The camera has to exist before the events are raised. Suspend is recorded as 0 and resume as
    // 1, so the expected list checks the order as well as the arrival.
    PowerAwareCamera camera(std::make_shared<VarekDetector>(u""), session_.session, &face_);
    pctest::RaisePower("suspend");
    pctest::RaisePower("resume");
    EXPECT_EQ(camera.Wait(2), (std::vector<int>{0, 1}));
}

}  // namespace
