// The camera's capture sources through the Media Foundation stand-in: enumeration, media types,
// frame layouts and numbering, timing and faults.

#include <cstdlib>
#include <functional>

#include "VideoFixture.h"
#include "simcam/VideoModes.h"

using namespace videotest;
using simcam::Stream;
using simcam::VideoCamera;
using simcam::VideoFault;

namespace {

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class VideoEnumeration : public VideoTest {};

TEST_F(VideoEnumeration, ThreeSourcesPerCameraWithTheirNamesAndInterfaces) {
    attach(1000001);
    auto sources = enumerate();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].name, kDepth);
    EXPECT_EQ(sources[1].name, kLeftRight);
    EXPECT_EQ(sources[2].name, kRgb);
    // The order of the list is not the order of the interfaces: depth comes first but sits on
    // interface 02, left/right on 00.
    EXPECT_NE(sources[0].link.find("vid_2f5e&pid_0a80&mi_02"), std::string::npos);
    EXPECT_NE(sources[1].link.find("vid_2f5e&pid_0a80&mi_00"), std::string::npos);
    EXPECT_NE(sources[2].link.find("vid_2f5e&pid_0a80&mi_04"), std::string::npos);
    EXPECT_NE(sources[0].link, sources[1].link);
}

TEST_F(VideoEnumeration, OrderIsChosenPerCameraAndArrivalAndRemovalReachIt) {
    auto first = attach(1000001);
    simcam::VideoOptions options;
    options.timing = simcam::Timing::Stepped;
    options.order = {simcam::SourceKind::LeftRight, simcam::SourceKind::Depth, simcam::SourceKind::Third,
                     simcam::SourceKind::Unclassified};
    // The options belong to this one camera. 1000002, attached later, keeps the default order of
    // three sources, so the list grows from four to seven.
    VideoCamera::of(first)->setOptions(options);
    EXPECT_EQ(enumerate().size(), 4u);
    attach(1000002);
    auto sources = enumerate();
    ASSERT_EQ(sources.size(), 7u);
    std::vector<std::string> names;
    for (auto& s : sources) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{kLeftRight, kDepth, kRgb, "HX7 Diagnostics", kDepth, kLeftRight, kRgb}));

    // The unclassified source activates but cannot stream.
    CComPtr<IHXCaptureSource> odd;
    ASSERT_EQ(sources[3].activate->ActivateObject(IID_IHXCaptureSource, reinterpret_cast<void**>(&odd)), S_OK);
    CComPtr<IKsTopologyInfo> none;
    EXPECT_EQ(odd.QueryInterface(&none), E_NOINTERFACE);

    // The activation objects from the earlier enumeration are kept on purpose. Once their camera
    // is detached, activating one must fail with the device-lost code instead of giving a dead
    // source.
    ASSERT_TRUE(simcam::CameraRegistry::instance().detach(1000001));
    EXPECT_EQ(enumerate().size(), 3u);
    CComPtr<IMFMediaSource> gone;
    EXPECT_EQ(sources[0].activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&gone)),
              MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
}

TEST_F(VideoEnumeration, StreamSourcesCarryTheCamerasKernelStreamingObjects) {
    // The controls are reached from the media source by QueryInterface: the topology on left/right
    // and the picture controls on the colour source.
    attach(1000001);
    auto sources = enumerate();
    CComPtr<IMFMediaSource> lr;
    ASSERT_EQ(sources[1].activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&lr)), S_OK);
    CComPtr<IKsTopologyInfo> topology;
    ASSERT_EQ(lr.QueryInterface(&topology), S_OK);
    DWORD nodes = 0;
    EXPECT_EQ(topology->get_NumNodes(&nodes), S_OK);
    EXPECT_GE(nodes, 2u);
    CComPtr<IMFMediaSource> third;
    ASSERT_EQ(sources[2].activate->ActivateObject(IID_IMFMediaSource, reinterpret_cast<void**>(&third)), S_OK);
    CComPtr<IAMVideoProcAmp> procAmp;
    EXPECT_EQ(third.QueryInterface(&procAmp), S_OK);
}

TEST(VideoModes, AnnouncedTypesFollowTheLayoutAndFirmware) {
    auto depth = simcam::sourceModes(Stream::Depth, "1.0.72.0");
    auto lr = simcam::sourceModes(Stream::LeftRight, "1.0.72.0");
    for (auto* list : {&depth, &lr}) EXPECT_LE(list->size(), 48u);
    // Compares only the numerator of the frame rate, so it suits modes announced in whole frames
    // per second.
    auto has = [](const std::vector<simcam::VideoMode>& list, simcam::PixelFormat f, uint32_t w, uint32_t h,
                  uint32_t fps) {
        for (auto& m : list)
            if (m.format == f && m.width == w && m.height == h && m.fpsNumerator == fps) return true;
        return false;
    };
    EXPECT_TRUE(has(depth, simcam::PixelFormat::Z16, 628, 469, 30));
    EXPECT_TRUE(has(depth, simcam::PixelFormat::Z16, 628, 361, 60));
    EXPECT_TRUE(has(depth, simcam::PixelFormat::Z16, 320, 242, 60));
    EXPECT_TRUE(has(lr, simcam::PixelFormat::Y12i, 640, 481, 30));
    EXPECT_TRUE(has(lr, simcam::PixelFormat::Y8i, 332, 254, 60));
    // The full-width line cropped to the smallest calibrated left/right size.
    EXPECT_TRUE(has(depth, simcam::PixelFormat::Z16, 628, 242, 90));
    EXPECT_TRUE(has(lr, simcam::PixelFormat::Y16i, 640, 254, 30));
    EXPECT_TRUE(has(simcam::sourceModes(Stream::Third, "1.0.72.0"), simcam::PixelFormat::RAW10, 2400, 1081, 30));
    EXPECT_TRUE(has(simcam::sourceModes(Stream::Third, "1.0.0.60"), simcam::PixelFormat::RAW10, 1920, 1081, 30));
    EXPECT_TRUE(has(simcam::sourceModes(Stream::Third, "1.0.0.60"), simcam::PixelFormat::YUY2, 640, 480, 60));

    // Among these versions a fourth part of 60 means pixels whatever stands before it. A 60 in
    // third place does not count, and a version with no fourth part falls to bytes.
    struct Case {
        const char* version;
        bool inBytes;
    } cases[] = {{"1.0.0.60", false}, {"1.0.0.61", true}, {"2.3.0.60", false}, {"1.0.60.0", true}, {"1.0.72", true}, {"", true}};
    for (auto& c : cases) EXPECT_EQ(simcam::rawWidthInBytes(c.version), c.inBytes) << c.version;

    auto l = simcam::frameLayout(Stream::Depth, {simcam::PixelFormat::Z16, 628, 469});
    // The trailer takes the last of the 469 rows, so it starts after 468 rows of 1256 bytes.
    EXPECT_EQ(l.trailerOffset, 2 * 628 * 468);
    // The clock is the last 32-bit word of the frame.
    EXPECT_EQ(l.clockOffset, 2 * 628 * 469 - 16 + 12);
    auto y12 = simcam::frameLayout(Stream::LeftRight, {simcam::PixelFormat::Y12i, 640, 481});
    // Y12i packs a left and a right pixel of 12 bits each into three bytes.
    EXPECT_EQ(y12.trailerOffset, 640 * 3 * 480);
    auto raw = simcam::frameLayout(Stream::Third, {simcam::PixelFormat::RAW10, 2400, 1081});
    EXPECT_EQ(raw.rowBytes, 2400u);
    EXPECT_EQ(raw.trailerOffset, 2400 * 1080);
    // A format that does not belong to the stream gives a layout of zero bytes, not an error.
    EXPECT_EQ(simcam::frameLayout(Stream::LeftRight, {simcam::PixelFormat::Z16, 628, 469}).frameBytes, 0u);
}

TEST(VideoModes, EmbeddedNumbersUseBitZeroOfEveryOtherByte) {
    uint8_t bytes[64] = {};
    // 64 bytes hold 32 bits, one in each even byte. Bytes 60 and 62 carry the two lowest, so both
    // set read as 3.
    bytes[60] = 1, bytes[62] = 1;
    EXPECT_EQ(simcam::embeddedFrameNumber(bytes), 3u);
    uint8_t again[64];
    // 0xAA has bit zero clear, so a set bit found afterwards can only have been put there by the
    // embedding.
    std::memset(again, 0xAA, sizeof again);
    simcam::embedFrameNumber(again, 0x80000001u);
    EXPECT_EQ(simcam::embeddedFrameNumber(again), 0x80000001u);
    EXPECT_EQ(again[1], 0xAA);  // chroma untouched
    EXPECT_EQ(again[2] & 1, 1);  // bit 31
}

class VideoFrames : public VideoTest {};

// Each step is one tick of the camera. Depth and left/right deliver on all six with equal numbers,
// and colour at 15 frames per second delivers on every second one, numbered by the same count.
TEST_F(VideoFrames, DepthAndLeftRightShareOneCounterAndColourStepsByTheRatio) {
    auto camera = attach(1000001);
    auto video = VideoCamera::of(camera);
    auto z = open(kDepth, "Z16 ", 320, 242, 30);
    auto lr = open(kLeftRight, "Y8i ", 332, 254, 30);
    auto rgb = open(kRgb, "YUY2", 640, 480, 15);
    ASSERT_TRUE(z.reader && lr.reader && rgb.reader);
    z.start(), lr.start(), rgb.start();
    // One bit per running stream, so three streams give 7. The camera's own state must agree with
    // the video side, here and after closing.
    EXPECT_EQ(video->runningBits(), 7u);
    EXPECT_EQ(camera->streaming(), 7u);
    std::vector<uint32_t> clocks;
    for (int i = 0; i < 6; ++i) {
        // The camera clock is read before the step, with time standing still, so it must equal the
        // stamp in the frame exactly.
        clocks.push_back(uint32_t(camera->clockTicks()));
        video->step();
        clock_.advance(std::chrono::microseconds(33333));
    }
    auto zf = z.collector->waitFor(6), lf = lr.collector->waitFor(6), cf = rgb.collector->waitFor(3);
    ASSERT_EQ(zf.size(), 6u);
    ASSERT_EQ(lf.size(), 6u);
    ASSERT_EQ(cf.size(), 3u);
    for (int i = 0; i < 6; ++i) {
        const Frame& d = zf[i];
        ASSERT_FALSE(d.null);
        // The trailer begins after 241 rows at byte 154240. Behind the magic come the frame number
        // at 4 and the frame status at 8; 36 holds the module status and 56 the vdf status, zero
        // meaning no fault.
        EXPECT_EQ(d.word(2 * 320 * 241), simcam::kMagicDepth);
        EXPECT_EQ(d.word(2 * 320 * 241 + 4), uint32_t(i + 1));
        EXPECT_EQ(d.word(2 * 320 * 241 + 8), 0u);
        EXPECT_EQ(d.word(2 * 320 * 241 + 56), 0u);
        EXPECT_EQ(d.word(2 * 320 * 242 - 16 + 12), clocks[i]);
        EXPECT_TRUE(d.used2D);
        EXPECT_EQ(d.currentLength, 2u * 320 * 242);
        const Frame& l = lf[i];
        EXPECT_EQ(l.word(332 * 2 * 253), simcam::kMagicLeftRight);
        EXPECT_EQ(l.word(332 * 2 * 253 + 4), uint32_t(i + 1));
        EXPECT_EQ(l.word(332 * 2 * 253 + 36), 0u);
    }
    // The YUY2 mode has no trailer row, so the number hides in the last 64 bytes of the picture.
    // The three frames read 2, 4 and 6.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(simcam::embeddedFrameNumber(cf[i].bytes.data() + 640 * 2 * 480 - 64), uint32_t(2 * (i + 1)));
    z.close(), lr.close(), rgb.close();
    EXPECT_EQ(video->runningBits(), 0u);
    EXPECT_EQ(camera->streaming(), 0u);
}

TEST_F(VideoFrames, Raw10ColourFramesCarryTheColourTrailer) {
    auto camera = attach(1000001);
    auto rgb = open(kRgb, "RW10", 800, 481, 30);
    ASSERT_TRUE(rgb.reader);
    rgb.start();
    VideoCamera::of(camera)->step(3);
    auto frames = rgb.collector->waitFor(3);
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // The width is already in bytes here, so the trailer starts at 800 * 480 with no factor
        // per pixel.
        EXPECT_EQ(frames[i].word(800 * 480), simcam::kMagicThird);
        EXPECT_EQ(frames[i].word(800 * 480 + 4), uint32_t(i + 1));
    }
    // The library asks for 10 x 800 / 8 bytes per row and so reads this mode through the plain lock.
    EXPECT_FALSE(frames[0].used2D);
    rgb.close();
}

TEST_F(VideoFrames, OldFirmwareAnnouncesRaw10InPixels) {
    attach(1000001, simcam::Timing::Stepped, "1.0.0.60");
    // With this firmware the 640 pixel picture is offered as 640 wide. The byte width 800 must
    // then find no type, and so no reader.
    EXPECT_TRUE(open(kRgb, "RW10", 640, 481, 30).reader);
    EXPECT_FALSE(open(kRgb, "RW10", 800, 481, 30).reader);
}

TEST_F(VideoFrames, FreeRunningFollowsThePlatformClock) {
    auto camera = attach(1000001, simcam::Timing::FreeRunning);
    auto z = open(kDepth, "Z16 ", 320, 242, 60);
    ASSERT_TRUE(z.reader);
    z.start();
    // Waits until the streaming side sleeps on the test clock. Advancing before that could pass
    // the moment it was going to wait for and leave the frame undelivered.
    ASSERT_TRUE(clock_.clock().awaitWaiters(1));
    EXPECT_EQ(z.collector->count(), 0u);
    // One period at 60 frames per second is about 16.67 ms, so 17 ms releases exactly one frame.
    clock_.advance(std::chrono::milliseconds(17));
    ASSERT_EQ(z.collector->waitFor(1).size(), 1u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(clock_.clock().awaitWaiters(1));
        clock_.advance(std::chrono::microseconds(16667));
    }
    auto frames = z.collector->waitFor(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[3].word(2 * 320 * 241 + 4), 4u);
    z.close();
}

TEST_F(VideoFrames, TheCameraClockWrapsInTheDepthFrames) {
    auto camera = attach(1000001);
    // The 32-bit counter of the 270 MHz clock wraps after about 15.9 s.
    clock_.advance(std::chrono::nanoseconds(uint64_t(4294967296.0 / 0.27) - 2000));
    auto z = open(kDepth, "Z16 ", 320, 242, 30);
    z.start();
    auto video = VideoCamera::of(camera);
    video->step();
    clock_.advance(std::chrono::microseconds(33333));
    video->step();
    auto frames = z.collector->waitFor(2);
    ASSERT_EQ(frames.size(), 2u);
    // The first stamp lies within the last 65536 values before the wrap. A frame later about 9
    // million ticks have passed, so the second stamp is a small number again.
    uint32_t before = frames[0].word(2 * 320 * 242 - 4), after = frames[1].word(2 * 320 * 242 - 4);
    EXPECT_GT(before, 0xFFFF0000u);
    EXPECT_LT(after, before);
    z.close();
}

TEST_F(VideoFrames, SeveralCamerasStreamAtOnce) {
    auto a = attach(1000001), b = attach(1000002);
    // The last argument picks the camera among sources of the same name, in order of attachment.
    auto za = open(kDepth, "Z16 ", 320, 242, 30, 0), zb = open(kDepth, "Z16 ", 320, 242, 30, 1);
    ASSERT_TRUE(za.reader && zb.reader);
    za.start(), zb.start();
    // Unequal step counts show that the cameras count apart: the fifth frame of the second one is
    // number 5, whatever the first has done.
    VideoCamera::of(a)->step(2);
    VideoCamera::of(b)->step(5);
    EXPECT_EQ(za.collector->waitFor(2).size(), 2u);
    auto fb = zb.collector->waitFor(5);
    ASSERT_EQ(fb.size(), 5u);
    EXPECT_EQ(fb[4].word(2 * 320 * 241 + 4), 5u);
    za.close(), zb.close();
}

class VideoFaults : public VideoTest {};

TEST_F(VideoFaults, EachFaultShowsInTheDeliveredFrames) {
    // Start of the trailer row. The checks hold it by reference, so it has to outlive the table.
    const int64_t trailer = 2 * 320 * 241;
    // One fault, how many frames or ticks it lasts, and a check on the frames received. Where the
    // count is 1, the second frame often serves as proof that the fault has ended.
    struct Case {
        VideoFault fault;
        int count;
        const char* name;
        std::function<void(const std::vector<Frame>&)> check;
    } cases[] = {
        {VideoFault::BadMagic, 1, "magic",
         [&](auto& f) {
             EXPECT_NE(f[0].word(trailer), simcam::kMagicDepth);
             EXPECT_EQ(f[1].word(trailer), simcam::kMagicDepth);
         }},
        {VideoFault::BadFrameStatus, 1, "frame status", [&](auto& f) { EXPECT_NE(f[0].word(trailer + 8), 0u); }},
        {VideoFault::BadModuleStatus, 1, "module status", [&](auto& f) { EXPECT_NE(f[0].word(trailer + 36), 0u); }},
        {VideoFault::BadVdfStatus, 1, "vdf status", [&](auto& f) { EXPECT_NE(f[0].word(trailer + 56), 0u); }},
        {VideoFault::DropFrames, 2, "drop",
         [&](auto& f) {
             // The counter runs on while frames are lost, so after two dropped frames the first to
             // arrive is number 3.
             EXPECT_EQ(f[0].word(trailer + 4), 3u);
             EXPECT_EQ(f[1].word(trailer + 4), 4u);
         }},
        {VideoFault::RepeatFrames, 1, "repeat",
         [&](auto& f) { EXPECT_EQ(f[1].word(trailer + 4), f[0].word(trailer + 4)); }},
        {VideoFault::ShortBuffer, 1, "short",
         [&](auto& f) {
             // The cut frame is read through the plain lock and its trailer word reads as 0, so a
             // reader cannot take it for a full frame.
             EXPECT_LT(f[0].currentLength, 2u * 320 * 242);
             EXPECT_FALSE(f[0].used2D);
             EXPECT_EQ(f[0].word(trailer), 0u);
             EXPECT_EQ(f[1].word(trailer), simcam::kMagicDepth);
         }},
        {VideoFault::PitchMismatch, 1, "pitch",
         [&](auto& f) {
             // Only the way of locking differs: a pitch that does not fit makes the reader turn to
             // the plain lock for that frame.
             EXPECT_FALSE(f[0].used2D);
             EXPECT_TRUE(f[1].used2D);
         }},
        {VideoFault::NullSample, 1, "null",
         [&](auto& f) {
             // A missing sample with a good status is not the end of the stream. The unplug test
             // below gets a null sample too, but with an error status.
             EXPECT_TRUE(f[0].null);
             EXPECT_EQ(f[0].status, S_OK);
             EXPECT_FALSE(f[1].null);
         }},
        {VideoFault::Stall, 2, "stall", [&](auto& f) { EXPECT_EQ(f[0].word(trailer + 4), 3u); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new camera per case starts counting at 1 and carries no fault over from the case
        // before.
        simcam::CameraRegistry::instance().clear();
        auto camera = attach(1000001);
        auto video = VideoCamera::of(camera);
        auto z = open(kDepth, "Z16 ", 320, 242, 30);
        ASSERT_TRUE(z.reader);
        z.start();
        // Injected after the start and before the first step, so the fault hits the first frame.
        video->inject(Stream::Depth, c.fault, c.count);
        // Drop and stall swallow two ticks, so four are needed to get two frames. The other faults
        // still deliver on each tick.
        int ticks = (c.fault == VideoFault::DropFrames || c.fault == VideoFault::Stall) ? 4 : 2;
        video->step(ticks);
        auto frames = z.collector->waitFor(2);
        // The checks read the first two entries without testing the size, so fewer must end the
        // test here.
        ASSERT_GE(frames.size(), 2u);
        c.check(frames);
        z.close();
    }
}

// The loss comes with the unplug itself, without another tick (the timing is stepped), also to a
// stream that delivers nothing at the time.
TEST_F(VideoFaults, UnpluggedWhileStreamingEndsTheStreamWithAnError) {
    for (const bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "stalled" : "streaming");
        auto camera = attach(1000001);
        auto z = open(kDepth, "Z16 ", 320, 242, 30);
        z.start();
        auto video = VideoCamera::of(camera);
        video->step();
        // A count of -1 has no end. The first frame is already out by then, so the loss is the
        // second entry in both passes.
        if (stalled) video->inject(Stream::Depth, VideoFault::Stall, -1);
        camera->unplug();
        auto frames = z.collector->waitFor(2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].status, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
        EXPECT_TRUE(frames[1].null);
        EXPECT_EQ(video->runningBits(), 0u);
        EXPECT_TRUE(enumerate().empty());
        // A request made after the loss is refused directly with the same code, so a caller does
        // not wait for a callback.
        EXPECT_EQ(z.reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr),
                  MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED);
        z.close();
        simcam::CameraRegistry::instance().clear();
    }
}

}  // namespace

namespace {

// Asks for 30 frames per second each time. 3005/100 = 30.05 is accepted, but 299/10 = 29.9 is not,
// nor are an interlaced type or one with 4:3 pixels.
TEST_F(VideoEnumeration, ExtraTypesLetTestsOfferRatesAndOddTypes) {
    auto camera = attach(1000001);
    simcam::VideoOptions options;
    options.timing = simcam::Timing::Stepped;
    // The four heights differ, so each open below can match only the type it is meant to try.
    simcam::VideoMode near{simcam::PixelFormat::Z16, 400, 301, 3005, 100};   // 30.05 fps
    simcam::VideoMode far{simcam::PixelFormat::Z16, 400, 311, 299, 10};      // 29.9 fps
    simcam::VideoMode laced{simcam::PixelFormat::Z16, 400, 321, 30, 1};
    laced.interlaced = true;
    simcam::VideoMode wide{simcam::PixelFormat::Z16, 400, 331, 30, 1};
    wide.aspectNumerator = 4, wide.aspectDenominator = 3;
    // Index 0 is the depth source, through which these types are then opened.
    options.extraModes[0] = {near, far, laced, wide};
    VideoCamera::of(camera)->setOptions(options);
    EXPECT_TRUE(open(kDepth, "Z16 ", 400, 301, 30).reader);
    EXPECT_FALSE(open(kDepth, "Z16 ", 400, 311, 30).reader);
    EXPECT_FALSE(open(kDepth, "Z16 ", 400, 321, 30).reader);
    EXPECT_FALSE(open(kDepth, "Z16 ", 400, 331, 30).reader);
    auto z = open(kDepth, "Z16 ", 400, 301, 30);
    z.start();
    VideoCamera::of(camera)->step();
    auto frames = z.collector->waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].word(2 * 400 * 300), simcam::kMagicDepth);
    z.close();
}

// A stall holds back frames but not the counter: five silent ticks use up numbers 1 to 5, and the
// first frame after resume is number 6.
TEST_F(VideoFaults, AStalledStreamDeliversNothingUntilResumed) {
    auto camera = attach(1000001);
    auto video = VideoCamera::of(camera);
    auto z = open(kDepth, "Z16 ", 320, 242, 30);
    z.start();
    video->inject(Stream::Depth, VideoFault::Stall, -1);
    video->step(5);
    EXPECT_EQ(video->framesDelivered(Stream::Depth), 0u);
    video->resume(Stream::Depth);
    video->step();
    auto frames = z.collector->waitFor(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].word(2 * 320 * 241 + 4), 6u);
    z.close();
}

}  // namespace
