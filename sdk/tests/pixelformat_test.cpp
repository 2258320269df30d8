// Pixel formats and plane layout, and the system-memory buffers laid out by them.
#include <algorithm>
#include <cstring>
#include <string>

#include "ImageFixture.h"
#include "SysMem.h"

namespace {

using namespace sdktest;
using Plane = KZTImageService::PlaneInfo;

// Compares the plane layouts that the library computes with a small table kept here, then checks
// that buffers built from those layouts really have the memory they claim. A row of the table says
// how many planes a format has, how wide a pixel is and which planes are halved; the helpers turn
// it into expected planes for a given size. The buffer tests create a buffer, ask for its planes,
// write or compare them and release it. Later tests cover custom layouts, memory supplied by the
// caller, detaching planes, and audio blocks.
struct Layout {
    Image::PixelFormat format;
    int32_t count;
    int32_t bytes[3];
    // 0 full size, 1 half height (NV12 chroma), 2 half width and height (4:2:0 chroma)
    int halving[3];
};
// NV12 reads as two planes of one byte per pixel, the second with full width and half height.
// Entries left out of the braces are zero.
const Layout kLayouts[] = {
    {Image::PIXEL_FORMAT_YUY2, 1, {2}, {0}},
    {Image::PIXEL_FORMAT_NV12, 2, {1, 1}, {0, 1}},
    {Image::PIXEL_FORMAT_RGB32, 1, {4}, {0}},
    {Image::PIXEL_FORMAT_RGB24, 1, {3}, {0}},
    {Image::PIXEL_FORMAT_Y8, 1, {1}, {0}},
    {Image::PIXEL_FORMAT_PLANAR420, 3, {1, 1, 1}, {0, 2, 2}},
    {Image::PIXEL_FORMAT_DEPTH, 1, {2}, {0}},
    {Image::PIXEL_FORMAT_DEPTH_NATIVE, 1, {2}, {0}},
    {Image::PIXEL_FORMAT_DEPTH_FLOAT, 1, {4}, {0}},
    {Image::PIXEL_FORMAT_Y16, 1, {2}, {0}},
    {Image::PIXEL_FORMAT_Y8_IR_RELATIVE, 1, {1}, {0}},
    {Image::KZT_COLOR_FORMAT_UVMAP, 1, {8}, {0}},
    {Image::KZT_COLOR_FORMAT_CUSTOM16, 1, {2}, {0}},
    {Image::KZT_COLOR_FORMAT_CUSTOM8, 1, {1}, {0}},
};
// An even size, an odd one whose halves round down (641 to 320, 481 to 240), and 1x1, where a
// halved side becomes 0.
const std::pair<int32_t, int32_t> kSizes[] = {{640, 480}, {641, 481}, {1, 1}};

// Gives the plane before any rotation. Integer division rounds down, so the NV12 chroma of a 1x1
// image is 1 wide and 0 high.
Plane expected(const Layout& layout, int i, int32_t w, int32_t h) {
    if (layout.halving[i] == 1) return {w, h / 2, layout.bytes[i]};
    if (layout.halving[i] == 2) return {w / 2, h / 2, layout.bytes[i]};
    return {w, h, layout.bytes[i]};
}

// Takes its list by value because it pads it to four. The padding makes a caller's short list also
// demand that the remaining records were set to zero.
void expectPlanes(const Plane* planes, std::vector<Plane> want) {
    want.resize(4, Plane{0, 0, 0});
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(planes[i].width, want[i].width);
        EXPECT_EQ(planes[i].height, want[i].height);
        EXPECT_EQ(planes[i].bytesPerPixel, want[i].bytesPerPixel);
    }
}

TEST(PixelFormats, EveryFormatAtEverySizeAndRotation) {
    for (const Layout& layout : kLayouts) {
        for (auto [w, h] : kSizes) {
            for (int32_t angle : {0, 90, 180, 270}) {
                SCOPED_TRACE(std::to_string(layout.format) + " " + std::to_string(w) + "x" + std::to_string(h) + " @" +
                             std::to_string(angle));
                // The angle is added to the format from bit 21 up. 90 << 21 is 0x0B400000, so YUY2
                // (0x00010000) turned by 90 degrees becomes 0x0B410000.
                const Info info{w, h, layout.format + (static_cast<uint32_t>(angle) << 21), 0};
                Plane planes[4];
                // Filling with a pattern first exposes records that the call leaves untouched,
                // which would otherwise pass as zeros by luck.
                std::memset(planes, 0x55, sizeof planes);
                ASSERT_EQ(kzt::QueryPlaneInfo(&info, 0, planes), layout.count);
                std::vector<Plane> want;
                for (int i = 0; i < layout.count; ++i) {
                    Plane p = expected(layout, i, w, h);
                    // The swap comes after the halving. NV12 at 640x480 has chroma 640x240, which
                    // turns into 240x640; swapping first would give 480x320.
                    if (angle == 90 || angle == 270) std::swap(p.width, p.height);
                    want.push_back(p);
                }
                expectPlanes(planes, want);
                // Null planes are allowed and just ask for the number of planes.
                EXPECT_EQ(kzt::QueryPlaneInfo(&info, 0, nullptr), layout.count);
            }
        }
    }
}

TEST(PixelFormats, WorkedLayouts) {
    Plane planes[4];
    // Three rows halve to one: the chroma plane is 4 wide and 1 high.
    Info nv12{4, 3, Image::PIXEL_FORMAT_NV12, 0};
    ASSERT_EQ(kzt::QueryPlaneInfo(&nv12, 0, planes), 2);
    expectPlanes(planes, {{4, 3, 1}, {4, 1, 1}});
    // Both sides of the chroma planes are halved, 5 / 2 = 2.
    Info planar{5, 5, Image::PIXEL_FORMAT_PLANAR420, 0};
    ASSERT_EQ(kzt::QueryPlaneInfo(&planar, 0, planes), 3);
    expectPlanes(planes, {{5, 5, 1}, {2, 2, 1}, {2, 2, 1}});
    // This is YUY2 with 90 degrees added, so a 640x480 image is laid out as 480x640.
    Info turned{640, 480, 0x0B410000, 0};
    ASSERT_EQ(kzt::QueryPlaneInfo(&turned, 0, planes), 1);
    expectPlanes(planes, {{480, 640, 2}});
    // The format's own bit 30 stays clear of the angle bits even at 270 degrees, where the angle
    // adds 0x21C00000.
    EXPECT_EQ(Image::KZT_COLOR_FORMAT_UVMAP + (90u << 21), 0x4B400002u);
    EXPECT_EQ(Image::KZT_COLOR_FORMAT_UVMAP + (270u << 21), 0x61C00002u);
}

TEST(PixelFormats, UnusableDescriptionsGiveNoPlanes) {
    RecordingLogger logger;
    struct Case {
        Info info;
        const char* error;  // null: no message
    };
    // The messages show which check stops each row. Zero is caught before the upper limit, and a
    // negative size passes both and is stopped by the sign check. An unknown format gives 0 planes
    // without a message, so callers cannot rely on the log to notice it.
    const Case cases[] = {
        {{0, 480, Image::PIXEL_FORMAT_YUY2, 0}, "failed on info->width && info->height"},
        {{640, 0, Image::PIXEL_FORMAT_YUY2, 0}, "failed on info->width && info->height"},
        {{32768, 480, Image::PIXEL_FORMAT_YUY2, 0}, "failed on info->width < 32768 && info->height < 32768"},
        {{640, 32768, Image::PIXEL_FORMAT_YUY2, 0}, "failed on info->width < 32768 && info->height < 32768"},
        {{-640, 480, Image::PIXEL_FORMAT_YUY2, 0}, "failed on info->width > 0 && info->height > 0"},
        {{640, -1, Image::PIXEL_FORMAT_Y8, 0}, "failed on info->width > 0 && info->height > 0"},
        {{640, 480, 0, 0}, nullptr},
        {{640, 480, 0x00010005, 0}, nullptr},
        // Rows padded to 262,144 bytes times 32,767 rows overflow the 32-bit sizes of the records.
        {{32767, 32767, Image::KZT_COLOR_FORMAT_UVMAP, 0}, "failed on pitch * height <= INT32_MAX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.info.width) + "x" + std::to_string(c.info.height));
        logger.Clear();
        Plane planes[4];
        std::memset(planes, 0x55, sizeof planes);
        EXPECT_EQ(kzt::QueryPlaneInfo(&c.info, 0, planes), 0);
        // An empty list pads to four zero records: a refused description must still clear whatever
        // the caller had in the array.
        expectPlanes(planes, {});
        const auto errors = logger.Messages(tqsdk::LOG_ERROR);
        // Comparing the whole list also rejects a second message for the same row.
        if (c.error) EXPECT_EQ(errors, std::vector<std::string>{c.error});
        else EXPECT_TRUE(errors.empty());
    }
    // The largest plane that fits is still laid out.
    Info largest{32767, 8191, Image::KZT_COLOR_FORMAT_UVMAP, 0};
    // 32767 * 8 = 262,136 bytes round up to 262,144, and times 8191 rows that is 2,147,221,504,
    // still below INT32_MAX. One more row would make exactly 2^31 and no longer fit.
    EXPECT_EQ(kzt::QueryPlaneInfo(&largest, 0, nullptr), 1);
}

TEST(PixelFormats, Names) {
    // The lookup wants the bare code: a turned YUY2 (0x0B410000) is Unknown because the angle is
    // not stripped first. The UV map code 0x40000002 has a layout but no name.
    const std::pair<uint32_t, std::u16string> names[] = {
        {0x00010000, u"YUY2"},  {0x00010001, u"NV12"},         {0x00010002, u"RGB32"},        {0x00010003, u"RGB24"},
        {0x00010004, u"Y8"},    {0x00018000, u"Unknown"},      {0x00020000, u"DEPTH"},        {0x00020001, u"DEPTH(NATIVE)"},
        {0x00020002, u"DEPTH(FLOAT)"}, {0x00040000, u"Y16"},   {0x00080000, u"Y8_REL"},       {0x40000002, u"Unknown"},
        {0x0B410000, u"Unknown"}, {0, u"Unknown"},             {0xFFFFFFFF, u"Unknown"},
    };
    for (const auto& [code, name] : names)
        EXPECT_EQ(std::u16string(kzt::PixelFormatName(static_cast<int32_t>(code))), name) << code;
}

// Native buffers own their planes: pitch is the row rounded up to 64 bytes, blocks below 153,600
// bytes aligned to 64 and others to 4096. Every byte of every block is written, so a block shorter
// than its layout is caught by AddressSanitizer.
TEST(SystemMemory, AllocatedLayoutsForEveryFormat) {
    RecordingLogger logger;
    for (const Layout& layout : kLayouts) {
        for (auto [w, h] : kSizes) {
            SCOPED_TRACE(std::to_string(layout.format) + " " + std::to_string(w) + "x" + std::to_string(h));
            BaseImage* buffer = nullptr;
            // The info carries format 0 and the real one is passed as a separate argument, so the
            // checks below show that the argument decides. The 7 must come back unchanged in
            // QueryInfo().
            const Info info{w, h, 0, 7};
            ASSERT_EQ(CreateNativeBuffer(info, layout.format, nullptr, 0, Image::CUID_EX, nullptr, nullptr, &buffer),
                      KZT_STATUS_NO_ERROR);
            Data data{};
            ASSERT_EQ(buffer->AcquireNativeAccess(Image::ACCESS_READ, 0, &data), KZT_STATUS_NO_ERROR);
            EXPECT_EQ(data.format, layout.format);
            EXPECT_EQ(buffer->QueryInfo().reserved, 7u);
            for (int i = 0; i < 4; ++i) {
                if (i >= layout.count) {
                    EXPECT_EQ(data.planes[i], nullptr);
                    continue;
                }
                const Plane p = expected(layout, i, w, h);
                // Adding 63 and clearing the low six bits rounds up to a multiple of 64: 640 stays
                // 640, while 641 becomes 704.
                const int32_t pitch = (p.width * p.bytesPerPixel + 63) & ~63;
                EXPECT_EQ(data.pitches[i], pitch);
                // Holds for empty planes too: the chroma of a 1x1 NV12 image needs 64 * 0 = 0
                // bytes but must still have an address.
                ASSERT_NE(data.planes[i], nullptr);
                const size_t size = static_cast<size_t>(pitch) * p.height;
                // The limit itself belongs to the large side. NV12 chroma at 640x480 takes 640 *
                // 240 = 153,600 bytes and must start on a 4096 boundary, whereas a PLANAR420
                // chroma plane of 320 * 240 = 76,800 needs just 64.
                const uintptr_t alignment = size < 153600 ? 64 : 4096;
                EXPECT_EQ(reinterpret_cast<uintptr_t>(data.planes[i]) % alignment, 0u) << size;
                std::memset(data.planes[i], 0xA5, size);
            }
            // The same addresses, whatever the access.
            Data again{};
            // An access value and an option with odd numbers are accepted, since native access to
            // an image hands out the stored planes without looking at them.
            ASSERT_EQ(buffer->AcquireNativeAccess(static_cast<Image::Access>(7), 99, &again), KZT_STATUS_NO_ERROR);
            EXPECT_EQ(std::memcmp(&again, &data, sizeof data), 0);
            buffer->Release();
        }
    }
}

TEST(SystemMemory, WorkedSizesAndLog) {
    RecordingLogger logger;
    struct Case {
        Info info;
        int32_t pitch;
        size_t size;
        uintptr_t alignment;
    };
    // Row one is 640 * 2 = 1280 bytes, times 480 rows. Row two rounds 100 up to 128, times 10. Row
    // three is turned, so 480 * 2 = 960 bytes times 640 rows gives the same total as row one with
    // another pitch.
    const Case cases[] = {
        {{640, 480, Image::PIXEL_FORMAT_YUY2, 0}, 1280, 614400, 4096},
        {{100, 10, Image::PIXEL_FORMAT_Y8, 0}, 128, 1280, 64},
        {{640, 480, Image::PIXEL_FORMAT_YUY2 + (90u << 21), 0}, 960, 614400, 4096},
    };
    for (const Case& c : cases) {
        logger.Clear();
        BaseImage* buffer = nullptr;
        ASSERT_EQ(CreateNativeBuffer(c.info, c.info.format, nullptr, 0, Image::CUID, nullptr, nullptr, &buffer), 0);
        Data data{};
        buffer->AcquireNativeAccess(Image::ACCESS_WRITE, 0, &data);
        EXPECT_EQ(data.pitches[0], c.pitch);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data.planes[0]) % c.alignment, 0u);
        std::memset(data.planes[0], 1, c.size);
        // The turned format is logged as Unknown, because the name lookup does not remove the
        // angle.
        const std::string name = c.info.format == Image::PIXEL_FORMAT_Y8 ? "Y8" : c.info.format == Image::PIXEL_FORMAT_YUY2 ? "YUY2" : "Unknown";
        EXPECT_EQ(logger.Messages(tqsdk::LOG_VERBOSE),
                  std::vector<std::string>{"Allocated " + std::to_string(c.size) + " bytes for " + name});
        buffer->Release();
    }
}

TEST(SystemMemory, CreationErrors) {
    RecordingLogger logger;
    // A non-null start value shows that a failed creation clears the output pointer instead of
    // leaving it alone.
    BaseImage* buffer = reinterpret_cast<BaseImage*>(1);
    const Info info{64, 8, 0, 0};
    // An audio id asked of an image buffer: no such face exists, so nothing is handed back and
    // there is nothing to release.
    EXPECT_EQ(CreateNativeBuffer(info, Image::PIXEL_FORMAT_Y8, nullptr, 0, KZTAudio::CUID, nullptr, nullptr, &buffer),
              KZT_STATUS_ALLOC_FAILED);
    EXPECT_EQ(buffer, nullptr);
    // No layout: the buffer comes back with the status, for the caller to release.
    EXPECT_EQ(CreateNativeBuffer(info, 0x12345, nullptr, 0, Image::CUID, nullptr, nullptr, &buffer),
              KZT_STATUS_PARAM_UNSUPPORTED);
    ASSERT_NE(buffer, nullptr);
    buffer->Release();
    // Just the layout failure is logged; the request for a wrong interface above returns its
    // status silently.
    EXPECT_EQ(logger.Messages(tqsdk::LOG_ERROR), std::vector<std::string>{"failed on num_planes"});
    BaseAudio* audio = nullptr;
    // The same mismatch the other way round, an image id asked of an audio buffer.
    const KZTAudio::AudioInfo audioInfo{100, KZTAudio::AUDIO_FORMAT_PCM, 48000, 2, 3, {}};
    EXPECT_EQ(CreateNativeBuffer(audioInfo, KZTAudio::AUDIO_FORMAT_PCM, nullptr, 0, Image::CUID, nullptr, nullptr, &audio),
              KZT_STATUS_ALLOC_FAILED);
    EXPECT_EQ(audio, nullptr);
}

// Lays out formats the core does not know with the number of planes it is told.
class CustomLayout final : public KZTBaseImpl<KZTCustomImageFormat> {
public:
    explicit CustomLayout(int32_t count) : m_count(count) {}
    kztStatus QueryPlaneInfo(const Info* info, Plane* planes, int32_t* count) override {
        // Writes at most the four records the caller has room for, but reports the full number
        // below. With 5, 0 or -1 the buffer code thus gets a count it has to refuse by itself.
        for (int32_t i = 0; i < std::min(m_count, 4); ++i) planes[i] = {info->width, info->height, 1};
        *count = m_count;
        return 0;
    }
    // Copying is not needed for these tests, so it answers with a plain refusal.
    kztStatus CopySystemBuffer(const Info*, const Data*, const Info*, Data*, Image::PixelFormat*) override {
        return KZT_STATUS_PARAM_UNSUPPORTED;
    }

private:
    int32_t m_count;
};

TEST(SystemMemory, ACustomFormatLaysOutUnknownFormats) {
    RecordingLogger logger;
    for (int32_t count : {1, 4, 5, 0, -1}) {
        SCOPED_TRACE(count);
        CustomLayout custom(count);
        BaseImage* buffer = nullptr;
        const kztStatus status =
            CreateNativeBuffer({16, 4, 0, 0}, 0x7777, nullptr, 0, Image::CUID, nullptr, &custom, &buffer);
        // Both outcomes hand back a buffer, so the release at the end of the round is needed even
        // when the status is an error.
        ASSERT_NE(buffer, nullptr);
        // More than four planes cannot be recorded: no layout.
        if (count >= 1 && count <= 4) {
            EXPECT_EQ(status, 0);
            Data data{};
            buffer->AcquireNativeAccess(Image::ACCESS_READ, 0, &data);
            // Exactly the first planes, as many as the layout reported, have memory.
            for (int i = 0; i < 4; ++i) EXPECT_EQ(data.planes[i] != nullptr, i < count);
        } else {
            EXPECT_EQ(status, KZT_STATUS_PARAM_UNSUPPORTED);
        }
        buffer->Release();
    }
}

TEST(SystemMemory, CallerMemoryIsWrappedWithTheBuffersFormat) {
    // Eight rows at a pitch of 64 bytes. The vector keeps ownership, so it must outlive the
    // buffer, and the buffer must not free it.
    std::vector<uint8_t> memory(64 * 8);
    Data caller{};
    caller.format = Image::PIXEL_FORMAT_RGB32;  // another format than the buffer's
    caller.pitches[0] = 64;
    caller.planes[0] = memory.data();
    BaseImage* buffer = nullptr;
    // The image is 16 pixels wide at one byte each, so the caller's pitch of 64 is wider than a
    // row needs and must be kept as given.
    ASSERT_EQ(CreateNativeBuffer({16, 8, 0, 0}, Image::PIXEL_FORMAT_Y8, &caller, 0, Image::CUID, nullptr, nullptr, &buffer),
              0);
    Data data{};
    ASSERT_EQ(buffer->AcquireNativeAccess(Image::ACCESS_READ, 0, &data), 0);
    EXPECT_EQ(data.format, Image::PIXEL_FORMAT_Y8);
    EXPECT_EQ(data.planes[0], memory.data());
    EXPECT_EQ(data.pitches[0], 64);
    EXPECT_EQ(buffer->AcquireNativeAccess(Image::ACCESS_READ, 0, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(buffer->ReleaseNativeAccess(&data), 0);
    // Image buffers have no access list, re-initialisation or further faces of their own.
    EXPECT_EQ(buffer->AcquireAccess(Image::ACCESS_READ, 0, 0, &data), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(buffer->ReleaseAccess(&data), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(buffer->ReInitImpl(nullptr, nullptr, 0), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(buffer->InvalidateData(), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(buffer->QueryRefCount(), 1);
    // The buffer answers for both image ids and both service ids. Those in the second list must
    // give null, as a caller would otherwise cast the pointer to an interface the object lacks.
    for (uint32_t id : {0u, Image::CUID, Image::CUID_EX, KZTImageService::CUID, KZTImageServiceOld::CUID})
        EXPECT_NE(buffer->QueryInstance(id), nullptr) << id;
    for (uint32_t id : {KZTReleaseService::CUID, KZTAddRef::CUID, KZTMetadata::CUID, KZTAudio::CUID})
        EXPECT_EQ(buffer->QueryInstance(id), nullptr) << id;
    buffer->Release();
}

TEST(SystemMemory, DetachPlaneMovesToNewPlanesAndFreesItsOwn) {
    // Runs once with planes the buffer allocated and once with the caller's, since the two differ
    // in who frees the old memory.
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped);
        // Six bytes per row round up to a pitch of 64, with four rows of luma and two of chroma,
        // so both runs use the same layout.
        std::vector<uint8_t> y(64 * 4), uv(64 * 2);
        Data caller{};
        caller.pitches[0] = caller.pitches[1] = 64;
        caller.planes[0] = y.data();
        caller.planes[1] = uv.data();
        BaseImage* buffer = nullptr;
        ASSERT_EQ(CreateNativeBuffer({6, 4, 0, 0}, Image::PIXEL_FORMAT_NV12, wrapped ? &caller : nullptr, 0,
                                     Image::CUID, nullptr, nullptr, &buffer),
                  0);
        Data before{};
        buffer->AcquireNativeAccess(Image::ACCESS_WRITE, 0, &before);
        // Each row gets its own value, 10 to 13 here and 20 to 21 for chroma, so a copy that mixes
        // up rows or pitches shows.
        for (int row = 0; row < 4; ++row) std::memset(before.planes[0] + row * before.pitches[0], 10 + row, 6);
        for (int row = 0; row < 2; ++row) std::memset(before.planes[1] + row * before.pitches[1], 20 + row, 6);
        const int other = 0;
        // The address must be one of the buffer's current planes. A foreign pointer or null is
        // refused, and the comparison below checks that the refusal changed nothing.
        EXPECT_EQ(buffer->DetachPlane(&other), KZT_STATUS_ITEM_UNAVAILABLE);
        EXPECT_EQ(buffer->DetachPlane(nullptr), KZT_STATUS_ITEM_UNAVAILABLE);
        Data still{};
        buffer->AcquireNativeAccess(Image::ACCESS_READ, 0, &still);
        EXPECT_EQ(std::memcmp(&still, &before, sizeof still), 0);

        // Naming one plane moves them all: plane 0 gets a new address too, although plane 1 was
        // asked for.
        ASSERT_EQ(buffer->DetachPlane(before.planes[1]), 0);
        Data after{};
        buffer->AcquireNativeAccess(Image::ACCESS_READ, 0, &after);
        EXPECT_NE(after.planes[0], before.planes[0]);
        EXPECT_NE(after.planes[1], before.planes[1]);
        EXPECT_EQ(after.format, Image::PIXEL_FORMAT_NV12);
        // Steps by the new pitch and compares six bytes per row, because the bytes after them are
        // padding with no promised content.
        for (int row = 0; row < 4; ++row)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(after.planes[0] + row * after.pitches[0]), 6),
                      std::string(6, static_cast<char>(10 + row)));
        for (int row = 0; row < 2; ++row)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(after.planes[1] + row * after.pitches[1]), 6),
                      std::string(6, static_cast<char>(20 + row)));
        // The caller's memory is left alone; the blocks the buffer had made are freed (the leak check
        // of AddressSanitizer sees any left behind).
        if (wrapped) {
            EXPECT_EQ(y[0], 10);
        }
        // The old address is merely compared with the current planes. It is no longer one of them
        // after the move, so a second detach finds nothing.
        EXPECT_EQ(buffer->DetachPlane(before.planes[0]), KZT_STATUS_ITEM_UNAVAILABLE);
        buffer->Release();
    }
}

TEST(SystemMemory, AudioBlocksAndTheWritersCount) {
    RecordingLogger logger;
    const KZTAudio::AudioInfo info{1024, KZTAudio::AUDIO_FORMAT_FLOAT32, 48000, 2, 3, {}};
    BaseAudio* audio = nullptr;
    // The info says FLOAT32 but the argument says PCM, and the argument wins in both QueryInfo()
    // and the acquired data.
    ASSERT_EQ(CreateNativeBuffer(info, KZTAudio::AUDIO_FORMAT_PCM, nullptr, 0, KZTAudio::CUID_EX, nullptr, nullptr, &audio),
              0);
    EXPECT_EQ(audio->QueryInfo().format, KZTAudio::AUDIO_FORMAT_PCM);
    KZTAudio::AudioData data{};
    ASSERT_EQ(audio->AcquireNativeAccess(KZTAudio::ACCESS_WRITE, 0, &data), 0);
    EXPECT_EQ(data.format, KZTAudio::AUDIO_FORMAT_PCM);
    // A new block holds no samples yet, whatever its capacity of 1024.
    EXPECT_EQ(data.sampleCount, 0);
    ASSERT_NE(data.samples, nullptr);
    std::memset(data.samples, 0x11, 1024 * 2);
    // The writer reports how much it filled by setting the count before the release.
    // ReleaseNativeAccess stores it, and the next reader gets 441.
    data.sampleCount = 441;
    ASSERT_EQ(audio->ReleaseNativeAccess(&data), 0);
    // The release also clears the caller's pointer, so the block is not used by accident after
    // access has ended.
    EXPECT_EQ(data.samples, nullptr);
    KZTAudio::AudioData next{};
    audio->AcquireNativeAccess(KZTAudio::ACCESS_READ, 0, &next);
    EXPECT_EQ(next.sampleCount, 441);
    // Both sides are compared as void*, so the lookup must return the address of the service face
    // itself and not that of another base.
    EXPECT_EQ(audio->QueryInstance(KZTAudioService::CUID), static_cast<void*>(static_cast<KZTAudioService*>(audio)));
    EXPECT_NE(audio->QueryInstance(KZTAudio::CUID_EX), nullptr);
    EXPECT_EQ(audio->QueryInstance(KZTMetadata::CUID), nullptr);
    EXPECT_EQ(audio->AcquireNativeAccess(KZTAudio::ACCESS_READ, 0, nullptr), KZT_STATUS_HANDLE_INVALID);
    audio->Release();

    logger.Clear();
    // A block of size 0 cannot be allocated. Unlike the wrong interface id, which gives null, this
    // failure still hands back the object, and the caller has to release it.
    const KZTAudio::AudioInfo empty{0, KZTAudio::AUDIO_FORMAT_PCM, 48000, 1, 1, {}};
    EXPECT_EQ(CreateNativeBuffer(empty, KZTAudio::AUDIO_FORMAT_PCM, nullptr, 0, KZTAudio::CUID, nullptr, nullptr, &audio),
              KZT_STATUS_ALLOC_FAILED);
    ASSERT_NE(audio, nullptr);
    audio->Release();
    EXPECT_EQ(logger.Messages(tqsdk::LOG_ERROR), std::vector<std::string>{"failed on alloc_buffer"});
}

}  // namespace
