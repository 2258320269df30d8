// Images and audio buffers: the access rules, conversion on read, the release service, the
// allocator and image pools.
#include <cstring>
#include <string>
#include <thread>

#include "ImageFixture.h"
#include "ImagePool.h"
#include "platform/clock.h"

namespace {

using namespace sdktest;
using namespace std::chrono_literals;
constexpr Image::PixelFormat kYUY2 = Image::PIXEL_FORMAT_YUY2;
constexpr Image::PixelFormat kNV12 = Image::PIXEL_FORMAT_NV12;
constexpr Image::PixelFormat kY8 = Image::PIXEL_FORMAT_Y8;
constexpr Image::PixelFormat kRGB32 = Image::PIXEL_FORMAT_RGB32;

// An image is reference counted and an outstanding access also holds a count, so the smart pointer
// gives back its own count with Release instead of deleting the object.
struct Releaser {
    void operator()(KZTBase* b) const {
        if (b) b->Release();
    }
};
using Held = std::unique_ptr<KZTImage, Releaser>;

// A state of an image with a valid YUY2 buffer, and a request against it.
enum class HeldBy { Nobody, Reader, Writer };
// Each row runs on its own image and its own fake clock, so no row depends on what an earlier one
// left behind.
struct AccessCase {
    HeldBy held;
    Image::Access request;
    kztStatus immediate;  // the answer while the holder keeps its access (writer: after 5 s)
};

TEST_F(ImageTest, AccessMatrix) {
    const AccessCase cases[] = {
        {HeldBy::Nobody, Image::ACCESS_READ, 0},
        {HeldBy::Nobody, Image::ACCESS_WRITE, 0},
        {HeldBy::Nobody, Image::ACCESS_READ_WRITE, 0},
        {HeldBy::Reader, Image::ACCESS_READ, 0},
        {HeldBy::Reader, Image::ACCESS_WRITE, KZT_STATUS_PARAM_UNSUPPORTED},
        {HeldBy::Reader, Image::ACCESS_READ_WRITE, KZT_STATUS_PARAM_UNSUPPORTED},
        {HeldBy::Writer, Image::ACCESS_READ, KZT_STATUS_PARAM_UNSUPPORTED},
        {HeldBy::Writer, Image::ACCESS_WRITE, KZT_STATUS_PARAM_UNSUPPORTED},
        {HeldBy::Writer, Image::ACCESS_READ_WRITE, KZT_STATUS_PARAM_UNSUPPORTED},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.held)) + " " + std::to_string(c.request));
        platform::FakeClockScope fake;
        Held image(make(kYUY2));
        // The YUY2 buffer is valid and every request asks for YUY2, so no conversion is involved
        // and a refusal can only come from the holder's access.
        ASSERT_EQ(write(image.get(), kYUY2, 1), 0);
        Data holder{};
        if (c.held != HeldBy::Nobody) {
            ASSERT_EQ(image->AcquireAccess(c.held == HeldBy::Reader ? Image::ACCESS_READ : Image::ACCESS_WRITE, kYUY2, 0,
                                           &holder),
                      0);
        }
        Data data{};
        kztStatus status = 0;
        // This flag is atomic because the main thread polls it while the requester runs. The
        // status and the record are plain variables, which is sound because they are read only
        // after the join.
        std::atomic<bool> done{false};
        const auto start = fake.clock().now();
        // The request needs its own thread: while a writer holds the image it sleeps on the fake
        // clock, and only this thread moves that clock. Made here directly, it would never come
        // back.
        std::thread requester([&] {
            status = image->AcquireAccess(c.request, kYUY2, 0, &data);
            done = true;
        });
        // The fake clock moves in 10 ms steps, each once the requester sleeps, until it gives up.
        while (!done)
            if (fake.clock().awaitWaiters(1, 50ms)) fake.advance(10ms);
        requester.join();
        EXPECT_EQ(status, c.immediate);
        if (c.held == HeldBy::Writer) {
            EXPECT_GE(fake.clock().now() - start, 5000ms);
        } else {
            // The clock moves only after a sleeper was seen, so an unchanged time shows that the
            // request was answered without waiting. That covers refused writes against a reader as
            // well as granted requests.
            EXPECT_EQ(fake.clock().now(), start);
        }
        if (status == 0) {
            // A granted access holds one count on the image. The test's own count and this access
            // make 2, and a reader that still holds its access makes 3.
            EXPECT_EQ(refCount(image.get()), c.held == HeldBy::Nobody ? 2 : 3);
            EXPECT_EQ(image->ReleaseAccess(&data), 0);
        } else {
            // A refused request must leave the whole record zero, not just its plane pointers, so
            // that a caller cannot mistake it for a granted access.
            Data cleared{};
            EXPECT_EQ(std::memcmp(&data, &cleared, sizeof data), 0);
        }
        if (c.held == HeldBy::Reader) {
            EXPECT_EQ(data.planes[0], nullptr);  // cleared by its release, or never filled
        }
        if (c.held != HeldBy::Nobody) {
            EXPECT_EQ(image->ReleaseAccess(&holder), 0);
        }
        // With both accesses given back only the test's count is left, so neither a grant nor a
        // refusal leaks a count.
        EXPECT_EQ(refCount(image.get()), 1);
    }
}

TEST_F(ImageTest, AReadWaitsForTheWriterOnTheFakeClock) {
    platform::FakeClockScope fake;
    Held image(make(kYUY2));
    Data writer{};
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, kYUY2, 0, &writer), 0);
    Data reader{};
    // Starting from -1 means that the 0 expected below can only have been stored by the request
    // itself.
    kztStatus status = -1;
    std::thread requester([&] { status = image->AcquireAccess(Image::ACCESS_READ, kYUY2, 0, &reader); });
    // 100 steps of 10 ms make 1000 ms, well inside the 5000 ms after which a request against a
    // writer gives up, so the reader must still be waiting when the loop ends.
    for (int step = 0; step < 100; ++step) {
        // The clock may move only once the requester is asleep. An advance made before that would
        // not count towards its wait, and the number of steps would depend on thread scheduling.
        ASSERT_TRUE(fake.clock().awaitWaiters(1));
        fake.advance(10ms);
    }
    // The requester has to be asleep again before the writer stores and releases, so that the
    // grant can come only from the wake-up after the next advance.
    ASSERT_TRUE(fake.clock().awaitWaiters(1));
    // The value is stored while the write access is still held. The reader finding 42 shows that
    // it was let in after the release and sees the finished contents.
    writer.planes[0][0] = 42;
    ASSERT_EQ(image->ReleaseAccess(&writer), 0);
    fake.advance(10ms);
    requester.join();
    ASSERT_EQ(status, 0);
    EXPECT_EQ(reader.planes[0][0], 42);
    EXPECT_EQ(image->ReleaseAccess(&reader), 0);
}

// Readers on several threads share one buffer while writers take turns; every reader sees a
// whole write, never one in progress.
TEST_F(ImageTest, ConcurrentReadersAndWriters) {
    Held image(make(kY8, 64, 4));
    Data first{};
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, kY8, 0, &first), 0);
    // The buffer must be valid before the threads start, or early reads would have nothing to
    // read. One value throughout also lets a reader that comes before the first write find a
    // uniform picture.
    std::memset(first.planes[0], 0, static_cast<size_t>(first.pitches[0]) * 4);
    ASSERT_EQ(image->ReleaseAccess(&first), 0);
    std::atomic<int> torn{0};
    std::atomic<int> writes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Data data{};
                // Only thread 0 writes, on every third of its 300 turns, which gives the 100
                // writes checked at the end. Its other 200 turns and all turns of the other three
                // threads are reads.
                const bool writer = t == 0 && i % 3 == 0;
                kztStatus status =
                    image->AcquireAccess(writer ? Image::ACCESS_WRITE : Image::ACCESS_READ, kY8, 0, &data);
                // A write is refused while reads are held; the writer tries again, at the latest once the
                // readers are done, so every run writes however the threads are scheduled.
                while (writer && status != 0) {
                    std::this_thread::yield();
                    status = image->AcquireAccess(Image::ACCESS_WRITE, kY8, 0, &data);
                }
                // Only a read can get here with a refusal, since the writer retries until it is
                // granted. Nothing was granted, so the turn ends without a release.
                if (status != 0) continue;
                if (writer) {
                    // The counter runs from 1 to 100, so each write has its own byte value with no
                    // wrap, and none equals the initial 0. Any mixture of two pictures therefore
                    // shows up as unequal pixels.
                    const uint8_t value = static_cast<uint8_t>(writes.fetch_add(1) + 1);
                    // Rows are filled one at a time, stepping by the pitch because it may exceed
                    // the 64 visible bytes. A reader let in between two rows would see two values.
                    for (int row = 0; row < 4; ++row) std::memset(data.planes[0] + row * data.pitches[0], value, 64);
                } else {
                    // The first pixel is the reference for all 256. A reader need not know which
                    // write it sees, only that every pixel comes from the same one.
                    const uint8_t first = data.planes[0][0];
                    for (int row = 0; row < 4; ++row)
                        for (int x = 0; x < 64; ++x)
                            if (data.planes[0][row * data.pitches[0] + x] != first) ++torn;
                }
                image->ReleaseAccess(&data);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(writes.load(), 100);
    EXPECT_EQ(refCount(image.get()), 1);
}

TEST_F(ImageTest, BadRequests) {
    Held image(make(kYUY2));
    Data data{};
    // The messages are checked by position below, so whatever was logged while the image was made
    // has to go first.
    logger_.Clear();
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_READ, kYUY2, 0, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(image->ReleaseAccess(nullptr), KZT_STATUS_HANDLE_INVALID);
    // None of these is one of the three accepted access values. The check comes before any look at
    // the buffers, so each logs the access condition and not a failed conversion.
    for (int32_t access : {0, 4, -1, 7})
        EXPECT_EQ(image->AcquireAccess(static_cast<Image::Access>(access), kYUY2, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    // Nothing to read from yet.
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_READ, kYUY2, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_READ, 0, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    // The record was never granted, so it is not on the image's list of accesses. This is the last
    // error logged before the messages are fetched, which is why it is looked for at the back.
    EXPECT_EQ(image->ReleaseAccess(&data), KZT_STATUS_HANDLE_INVALID);
    const auto errors = logger_.Messages(tqsdk::LOG_ERROR);
    EXPECT_EQ(errors[0], "failed on data");
    // Index 0 is the acquire without a record and index 1 the release without one, so index 2 is
    // the first bad access value. Moving the calls above means renumbering these checks.
    EXPECT_EQ(errors[2], "failed on access == BASE::ACCESS_WRITE || access == BASE::ACCESS_READ || access == "
                         "BASE::ACCESS_READ_WRITE");
    EXPECT_EQ(errors.back(), "failed on it != access_list.end()");
    // The brackets list the buffers the image has. They are empty here because nothing was written
    // and the refused reads left no buffer behind.
    EXPECT_TRUE(contains(errors, "Format conversion [] -> YUY2 conversion failed"));
    // A format of 0 with a rotation is not the image's own format, and has no layout.
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, 0, 90, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    // An unknown format has no layout.
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, 0x12345, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    // None of the refused requests may keep a count, or the image would never be destroyed.
    EXPECT_EQ(refCount(image.get()), 1);

    // A write in any format succeeds; the record is cleared by its release, and a second release fails.
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, 0, 0, &data), 0);
    EXPECT_EQ(data.format, kYUY2);
    EXPECT_EQ(data.pitches[0], 128);
    EXPECT_EQ(image->ReleaseAccess(&data), 0);
    EXPECT_EQ(data.planes[0], nullptr);
    EXPECT_EQ(image->ReleaseAccess(&data), KZT_STATUS_HANDLE_INVALID);
}

TEST_F(ImageTest, AWriteLeavesOnlyItsBufferValidAndReadsConvertFromIt) {
    StandInConversion conversion;
    conversion.direct = {{kYUY2, kNV12}, {kNV12, kYUY2}, {kYUY2, kY8}};
    Held image(make(kYUY2));
    static_cast<KZTImageServiceOld*>(image->QueryInstance(KZTImageServiceOld::CUID))->SetCustomImageFormat(&conversion);
    ASSERT_EQ(write(image.get(), kYUY2, 7), 0);
    Data data{};
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, kNV12, 0, &data), 0);
    // The first byte of the second row is checked, so a conversion that filled just the first row
    // would be noticed.
    EXPECT_EQ(data.planes[0][data.pitches[0]], 7);
    // A second read in the same format shares the buffer and converts nothing.
    Data second{};
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, kNV12, 0, &second), 0);
    EXPECT_EQ(second.planes[0], data.planes[0]);
    EXPECT_EQ(conversion.Calls().size(), 1u);
    image->ReleaseAccess(&second);
    image->ReleaseAccess(&data);

    ASSERT_EQ(write(image.get(), kNV12, 9), 0);
    // Each pair is a format and whether that buffer is valid. The write to NV12 makes YUY2 stale
    // but keeps its buffer in the list, where a later request can fill it again.
    EXPECT_EQ(bufferOf(image.get())->BuffersForTesting(),
              (std::vector<std::pair<uint32_t, bool>>{{kYUY2, false}, {kNV12, true}}));
    // Read-write of a stale buffer converts first and ends as a write.
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ_WRITE, kYUY2, 0, &data), 0);
    EXPECT_EQ(data.planes[0][0], 9);
    image->ReleaseAccess(&data);
    EXPECT_EQ(bufferOf(image.get())->BuffersForTesting(),
              (std::vector<std::pair<uint32_t, bool>>{{kYUY2, true}, {kNV12, false}}));
    EXPECT_EQ(conversion.Calls().back(), (StandInConversion::Pair{kNV12, kYUY2}));
}

// The stand-in converts and routes only pairs the core's own table lacks, naming the intermediates
// the table names for them; the core's answers come after the stand-in's.
TEST_F(ImageTest, ConversionThroughAnIntermediateFormat) {
    constexpr Image::PixelFormat kDepth = Image::PIXEL_FORMAT_DEPTH;
    constexpr Image::PixelFormat kPlanar = Image::PIXEL_FORMAT_PLANAR420;
    StandInConversion conversion;
    conversion.direct = {{kNV12, kDepth}};
    conversion.routes = {{{kYUY2, kDepth}, kNV12}};
    Held image(make(kYUY2));
    static_cast<KZTImageServiceOld*>(image->QueryInstance(KZTImageServiceOld::CUID))->SetCustomImageFormat(&conversion);
    ASSERT_EQ(write(image.get(), kYUY2, 5), 0);
    logger_.Clear();
    Data data{};
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, kDepth, 0, &data), 0);
    EXPECT_EQ(data.planes[0][0], 5);
    using P = StandInConversion::Pair;
    // DEPTH asked, NV12 named; NV12 made from YUY2 (by the core); DEPTH made from NV12 alone.
    EXPECT_EQ(conversion.Calls(), (std::vector<P>{{kYUY2, kDepth}, {kYUY2, kNV12}, {kNV12, kDepth}}));
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_DEBUG),
                         "Format conversion [YUY2(*)] -> DEPTH conversion failed interm_format=" + std::to_string(kNV12)));
    // DEPTH is already listed, as invalid, while NV12 is being made: the target buffer exists
    // before the search for a path is finished.
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_VERBOSE), "Format conversion [YUY2(*),DEPTH(invalid)] -> NV12"));
    image->ReleaseAccess(&data);
    // The buffers made on the way stay in the image but hold no count on it, so only the test's
    // own count is left.
    EXPECT_EQ(refCount(image.get()), 1);

    // No buffer has a path to planar 4:2:0: the buffers are tried in format order for the target,
    // then from the intermediates named (NV12 names YUY2, YUY2 names NV12), until the passes end.
    conversion.calls.clear();
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_READ, kPlanar, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_EQ(conversion.Calls(), (std::vector<P>{{kYUY2, kPlanar}, {kNV12, kPlanar}, {kDepth, kPlanar},
                                                  {kYUY2, kPlanar}, {kNV12, kPlanar}}));
}

// A custom format object comes only from the service call: 8 bytes under its metadata id are
// data, never an address the core calls.
TEST_F(ImageTest, APlantedAddressIsNeverCalled) {
    StandInConversion planted;
    planted.direct = {{kYUY2, kNV12}};
    Held image(make(kYUY2));
    KZTCustomImageFormat* address = &planted;
    auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
    // The attached bytes are the value of the pointer itself. The size is 8 where pointers have 64
    // bits, and the last check of the test relies on that.
    ASSERT_EQ(metadata->AttachBuffer(0x24740F79, reinterpret_cast<const uint8_t*>(&address), sizeof address), 0);
    ASSERT_EQ(write(image.get(), kYUY2, 5), 0);
    Data data{};
    // The core's own table converts; the planted object is never asked.
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, kNV12, 0, &data), KZT_STATUS_NO_ERROR);
    image->ReleaseAccess(&data);
    // The plane query and the write in an unknown format need a layout, the other thing a custom
    // object can be asked for. The core answers both alone, so the count of plane queries stays 0.
    EXPECT_EQ(serviceOf(image.get())->QueryPlaneInfo(nullptr), 1);
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, 0x7777, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    EXPECT_TRUE(planted.Calls().empty());
    EXPECT_EQ(planted.planeQueries.load(), 0);
    // The entry is still there with its full size, so the core treated it like any other metadata
    // and did not consume or drop it.
    EXPECT_EQ(metadata->QueryBufferSize(0x24740F79), 8);
}

TEST_F(ImageTest, RotationFollowsTheMirroredCapabilities) {
    StandInConversion conversion;
    for (uint32_t angle : {90u, 270u}) conversion.direct.insert({kYUY2, kYUY2 + (angle << 21)});
    struct Case {
        std::vector<KZTImageService::ImageCap> caps;
        size_t padding;  // extra bytes of the entry
        uint32_t angle;
    };
    // Each case asks for 90. A positive value for capability 304 turns that into 270, while a
    // later negative value for the same id, a zero, or a positive value under another id leaves it
    // at 90.
    const Case cases[] = {
        {{}, 0, 90},
        {{{304, 1.0f}}, 0, 270},
        {{{304, 1.0f}, {304, -2.0f}}, 0, 90},
        {{{304, 0.0f}, {12, 1.0f}}, 0, 90},
        {{{1, 0.0f}, {304, 1.0f}}, 4, 270},  // a partial record at the end is not read
        {{{304, 1.0f}}, 8192, 90},           // an entry over 8192 bytes is ignored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps.size());
        Held image(make(kYUY2));
        static_cast<KZTImageServiceOld*>(image->QueryInstance(KZTImageServiceOld::CUID))->SetCustomImageFormat(&conversion);
        ASSERT_EQ(write(image.get(), kYUY2, 5), 0);
        if (!c.caps.empty()) {
            // A record takes 8 bytes and the padding follows as zeros. Two records with 4 extra
            // bytes make 20, so two whole records are read; one record with 8192 extra bytes makes
            // 8200, over the limit.
            std::vector<uint8_t> bytes(c.caps.size() * 8 + c.padding);
            std::memcpy(bytes.data(), c.caps.data(), c.caps.size() * 8);
            auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
            // The capabilities reach the image through its metadata, so they have to be attached
            // before the read that looks them up.
            ASSERT_EQ(metadata->AttachBuffer(KZTImageService::kImageCapsId, bytes.data(), static_cast<int32_t>(bytes.size())),
                      0);
        }
        Data data{};
        ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, kYUY2, 90, &data), 0);
        // The format in the record shows which turn was really made, since the request is for 90
        // in every case.
        EXPECT_EQ(data.format, kYUY2 + (c.angle << 21));
        EXPECT_EQ(data.pitches[0], 64);  // 8 rows of 2 bytes turned into rows of 16 bytes, padded
        image->ReleaseAccess(&data);
    }
}

// A read turned by the angle of its options, against the picture turned pixel by pixel: a quarter
// turn clockwise moves source column y', row h-1-x' to x', y'. Every other angle is refused before a
// buffer is made; laid out unturned and converted turned, it wrote past the block (32000x2), or
// answered with the pixels of another layout (5x3).
TEST_F(ImageTest, ReadsTurnOnlyByQuarterTurns) {
    struct Size {
        int32_t w, h;
    };
    // The three formats have 1, 2 and 4 bytes per pixel. The sizes cover a single pixel, odd
    // sides, and a very wide picture whose quarter turn has 32000 rows of 2 pixels.
    for (Image::PixelFormat format : {kY8, Image::PIXEL_FORMAT_DEPTH, kRGB32})
        for (Size size : {Size{1, 1}, Size{5, 3}, Size{32000, 2}})
            for (int32_t angle : {0, 45, 90, 180, 270, 360, 450, 511}) {
                SCOPED_TRACE(std::to_string(format) + " " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                             " turned " + std::to_string(angle));
                const int32_t bytes = format == kY8 ? 1 : format == kRGB32 ? 4 : 2;
                Held image(make(format, size.w, size.h));
                // The value depends on column, row and byte, so swapped axes, a shift or exchanged
                // bytes give mismatches. In the 5x3 picture the first bytes of all 15 pixels
                // differ; column 4 of row 2 gives 28 + 26 = 54.
                auto pixel = [&](int32_t x, int32_t y, int32_t b) { return uint8_t(x * 7 + y * 13 + b * 3); };
                Data data{};
                ASSERT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, format, 0, &data), 0);
                for (int32_t y = 0; y < size.h; ++y)
                    for (int32_t x = 0; x < size.w; ++x)
                        for (int32_t b = 0; b < bytes; ++b)
                            data.planes[0][int64_t(y) * data.pitches[0] + x * bytes + b] = pixel(x, y, b);
                ASSERT_EQ(image->ReleaseAccess(&data), 0);
                Data turned{};
                const kztStatus status = image->AcquireAccess(Image::ACCESS_READ, format, angle, &turned);
                if (angle % 90 != 0 || angle >= 360) {
                    EXPECT_EQ(status, KZT_STATUS_PARAM_UNSUPPORTED);
                    EXPECT_EQ(bufferOf(image.get())->BuffersForTesting(),
                              (std::vector<std::pair<uint32_t, bool>>{{format, true}}));
                    continue;
                }
                ASSERT_EQ(status, 0);
                // Angle 0 adds nothing to the format, so that read is answered in the plain
                // format, as an ordinary read would be.
                EXPECT_EQ(turned.format, format + (uint32_t(angle) << 21));
                const bool quarter = angle == 90 || angle == 270;
                // A quarter turn swaps the sides, so 5x3 is read back as 3 wide and 5 high; a half
                // turn keeps them.
                const int32_t w = quarter ? size.h : size.w, h = quarter ? size.w : size.h;
                // Mismatches are counted and checked once. The largest case compares 32000 x 2 x 4
                // = 256000 bytes, and a check on each could bury the log.
                int wrong = 0;
                for (int32_t y = 0; y < h; ++y)
                    for (int32_t x = 0; x < w; ++x) {
                        // The loop runs over the turned picture and looks up the source of each
                        // pixel. For 5x3, the top left pixel comes from column 0, row 2 at 90
                        // degrees, from column 4, row 2 at 180, and from column 4, row 0 at 270.
                        int32_t sx = x, sy = y;
                        if (angle == 90) sx = y, sy = size.h - 1 - x;
                        if (angle == 180) sx = size.w - 1 - x, sy = size.h - 1 - y;
                        if (angle == 270) sx = size.w - 1 - y, sy = x;
                        for (int32_t b = 0; b < bytes; ++b)
                            wrong += turned.planes[0][int64_t(y) * turned.pitches[0] + x * bytes + b] != pixel(sx, sy, b);
                    }
                EXPECT_EQ(wrong, 0);
                image->ReleaseAccess(&turned);
            }
}

TEST_F(ImageTest, AttachableBuffersBypassTheAccessList) {
    Held image(make(Image::PIXEL_FORMAT_DEPTH));
    ASSERT_EQ(write(image.get(), Image::PIXEL_FORMAT_DEPTH, 3), 0);
    Data data{};
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_READ, Image::KZT_COLOR_FORMAT_UVMAP, 0, &data),
              KZT_STATUS_DATA_UNAVAILABLE);
    // Reading and writing reads too: a map never written is not there to read, and is not made.
    EXPECT_EQ(image->AcquireAccess(Image::ACCESS_READ_WRITE, Image::KZT_COLOR_FORMAT_UVMAP, 0, &data),
              KZT_STATUS_DATA_UNAVAILABLE);
    EXPECT_EQ(bufferOf(image.get())->BuffersForTesting(),
              (std::vector<std::pair<uint32_t, bool>>{{Image::PIXEL_FORMAT_DEPTH, true}}));
    Data writer{};
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, Image::KZT_COLOR_FORMAT_UVMAP, 0, &writer), 0);
    // An ordinary access would raise the count to 2. The map is handed out without being recorded
    // as an access, so it does not keep the image alive.
    EXPECT_EQ(refCount(image.get()), 1);
    EXPECT_EQ(writer.pitches[0], 512);
    // No release needed; a read hands out the same planes, and the picture keeps its buffer.
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, Image::KZT_COLOR_FORMAT_UVMAP, 0, &data), 0);
    // The write is still unreleased, yet the read is granted with the same memory. The access
    // rules do not guard this buffer, so callers have to arrange their own turns.
    EXPECT_EQ(data.planes[0], writer.planes[0]);
    // The release reports success although no access was recorded, so callers can pair acquire and
    // release as they do for other formats.
    EXPECT_EQ(image->ReleaseAccess(&data), 0);
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ_WRITE, Image::KZT_COLOR_FORMAT_UVMAP, 0, &data), 0);
    EXPECT_EQ(data.planes[0], writer.planes[0]);
    EXPECT_EQ(image->ReleaseAccess(&data), 0);
    // Writing the map leaves the DEPTH buffer valid, whereas a write in an ordinary format makes
    // the other ordinary buffers stale.
    EXPECT_EQ(bufferOf(image.get())->BuffersForTesting(),
              (std::vector<std::pair<uint32_t, bool>>{{Image::PIXEL_FORMAT_DEPTH, true},
                                                      {Image::KZT_COLOR_FORMAT_UVMAP, true}}));
    // Reads of the picture are not blocked by it.
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, 0, 0, &data), 0);
    image->ReleaseAccess(&data);
}

TEST_F(ImageTest, DataAccessNotification) {
    struct Case {
        Image::PixelFormat format;
        int32_t kind;
    };
    const Case cases[] = {{Image::PIXEL_FORMAT_DEPTH, 2}, {Image::PIXEL_FORMAT_Y16, 2}, {kYUY2, 1}, {kY8, 1}};
    for (const Case& c : cases) {
        Held image(make(c.format));
        image->SetOptions(0x1234);
        // This value acts as a switch for the notifications and is not stored, so the options set
        // just before must still read back unchanged.
        image->SetOptions(static_cast<int32_t>(0xE3861150u));
        EXPECT_EQ(image->QueryOptions(), 0x1234);
        ASSERT_EQ(write(image.get(), c.format, 1), 0);
    }
    // Each image is written once after the switch. DEPTH and Y16 give the two notices of kind 2,
    // YUY2 and Y8 the two of kind 1.
    EXPECT_EQ(session_.notification.Kinds(), (std::map<int32_t, int>{{1, 2}, {2, 2}}));
    // Off until asked, and off again after a re-initialisation.
    Held image(make(kYUY2));
    ASSERT_EQ(write(image.get(), kYUY2, 1), 0);
    image->SetOptions(static_cast<int32_t>(0xE3861150u));
    const Info info{8, 8, kYUY2, 0};
    ASSERT_EQ(serviceOf(image.get())->ReInitImpl(nullptr, &info, nullptr, 5), 0);
    EXPECT_EQ(image->QueryOptions(), 5);
    ASSERT_EQ(write(image.get(), kYUY2, 1), 0);
    // The totals are unchanged, so neither the write before the switch nor the one after the
    // re-initialisation gave a notice.
    EXPECT_EQ(session_.notification.Kinds(), (std::map<int32_t, int>{{1, 2}, {2, 2}}));
}

// The callback is a plain function that gets one number, so what it saw is kept in globals. A test
// has to reset the counter before it registers the callback.
int g_callbacks = 0;
uint64_t g_user = 0;
void countCallback(uint64_t user) {
    ++g_callbacks;
    g_user = user;
}
class Counted final : public KZTAddRefImpl<KZTBaseImpl<KZTImageService>> {
public:
    kztStatus ReInitImpl(void*, const Info*, const Data*, int32_t) override { return 0; }
    kztStatus InvalidateData() override { return 0; }
    int32_t HoldsPlane(const void*) override { return 0; }
    kztStatus DetachPlane(const void*) override { return 0; }
    int32_t QueryPlaneInfo(KZTImageService::PlaneInfo*) override { return 0; }
    int32_t QueryRefCount() override { return m_refCount.load(); }
};

TEST_F(ImageTest, ReleaseCallbackRunsOnce) {
    // The callback can be set off by invalidating the image or by its destruction. Both ways are
    // run, and in the first the later destruction must not call it again.
    for (bool invalidate : {true, false}) {
        g_callbacks = 0;
        KZTImage* image = make(kYUY2);
        auto* release = static_cast<KZTReleaseService*>(image->QueryInstance(KZTReleaseService::CUID));
        auto* extra = new Counted;
        // One count stays with the test and the other is passed to the image, which gives it back
        // along with the callback. A count of 1 afterwards means exactly one release.
        extra->AddRef();
        ASSERT_EQ(release->SetReleaseCallback(&countCallback, 77), 0);
        ASSERT_EQ(release->AddReleasable(extra), 0);
        ASSERT_EQ(write(image, kYUY2, 1), 0);
        auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
        const uint8_t byte = 1;
        metadata->AttachBuffer(0x1000, &byte, 1);
        if (invalidate) {
            // Invalidating does the work of a release on a living image: the callback runs, the
            // extra object is let go, the metadata is dropped and the old picture can no longer be
            // read.
            ASSERT_EQ(serviceOf(image)->InvalidateData(), 0);
            EXPECT_EQ(g_callbacks, 1);
            EXPECT_EQ(extra->QueryRefCount(), 1);
            EXPECT_EQ(metadata->QueryBufferSize(0x1000), 0);
            Data data{};
            EXPECT_EQ(image->AcquireAccess(Image::ACCESS_READ, kYUY2, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
        }
        // The object outlives its last client hold while an access is outstanding.
        Data data{};
        ASSERT_EQ(image->AcquireAccess(Image::ACCESS_WRITE, kYUY2, 0, &data), 0);
        // The pointer stays usable after this only because the write access still holds a count.
        image->Release();
        EXPECT_EQ(g_callbacks, invalidate ? 1 : 0);
        // This gives back the last count and destroys the image, so nothing after this line may
        // touch it or the metadata pointer.
        image->ReleaseAccess(&data);
        EXPECT_EQ(g_callbacks, 1);
        EXPECT_EQ(g_user, 77u);
        EXPECT_EQ(extra->QueryRefCount(), 1);
        extra->Release();
    }
}

TEST_F(ImageTest, FacesOfAnImage) {
    Held image(make(kYUY2));
    KZTImage* self = image.get();
    // These ids must give the very address the client already holds, while the ids below need only
    // give some face of the object.
    for (uint32_t id : {0u, Image::CUID, Image::CUID_EX}) EXPECT_EQ(image->QueryInstance(id), self) << id;
    EXPECT_NE(image->QueryInstance(KZTImageService::CUID), nullptr);
    EXPECT_NE(image->QueryInstance(KZTFourCC("IMGS")), nullptr);
    EXPECT_NE(image->QueryInstance(KZTFourCC("RELS")), nullptr);
    EXPECT_NE(image->QueryInstance(KZTFourCC("BASS")), nullptr);
    EXPECT_NE(image->QueryInstance(KZTMetadata::CUID), nullptr);
    EXPECT_NE(image->QueryInstance(KZTMetadataInternal::CUID), nullptr);
    EXPECT_EQ(image->QueryInstance(KZTAudio::CUID), nullptr);
    EXPECT_EQ(image->QueryInstance(0x12345678), nullptr);
    // The count was still 1 after all the queries above, so asking for a face adds no count and
    // its result must not be released.
    EXPECT_EQ(addRefOf(self)->AddRef(), 2);
    EXPECT_EQ(refCount(self), 2);
    self->Release();
    auto* old = static_cast<KZTImageServiceOld*>(image->QueryInstance(KZTImageServiceOld::CUID));
    EXPECT_EQ(old->Reserved5(), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(old->QueryRefCount(), 1);
    EXPECT_EQ(old->SetDepthShift(5, 0.03125f), 0);
    auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
    int32_t shift = 0;
    // The shift set through the old service is kept as a metadata entry of 4 bytes, so other code
    // can read it without knowing that service.
    ASSERT_EQ(metadata->QueryBuffer(0x24740F77, reinterpret_cast<uint8_t*>(&shift), 4), 0);
    EXPECT_EQ(shift, 5);
    EXPECT_EQ(serviceOf(self)->HoldsPlane(nullptr), 0);
    image->SetTimeStamp(123);
    image->SetStreamType(2);
    EXPECT_EQ(image->QueryTimeStamp(), 123);
    EXPECT_EQ(image->QueryStreamType(), 2);
}

TEST_F(ImageTest, ReInitImpl) {
    Held image(make(kYUY2));
    auto* service = serviceOf(image.get());
    const Info bad{8, 8, 0x999, 0};
    logger_.Clear();
    // An unknown format yields no planes, so re-initialising fails as an allocation failure and
    // logs the plane count condition.
    EXPECT_EQ(service->ReInitImpl(nullptr, &bad, nullptr, 0), KZT_STATUS_ALLOC_FAILED);
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), std::vector<std::string>{"failed on numberPlanes"});
    Data caller{};
    // The block is sized by the pitch and not the width: 8 rows of 64 bytes, though the picture is
    // 16 pixels wide.
    std::vector<uint8_t> memory(64 * 8);
    caller.format = kY8;
    caller.pitches[0] = 64;
    caller.planes[0] = memory.data();
    // Memory without a description is refused, since the image would not know its size.
    EXPECT_EQ(service->ReInitImpl(nullptr, nullptr, &caller, 0), KZT_STATUS_PARAM_UNSUPPORTED);
    const Info info{16, 8, kY8, 0};
    ASSERT_EQ(service->ReInitImpl(nullptr, &info, &caller, 3), 0);
    Data data{};
    ASSERT_EQ(image->AcquireAccess(Image::ACCESS_READ, 0, 0, &data), 0);
    // The image hands out the caller's own block and not a copy, so the block has to live until
    // the image drops it, which the last ReInitImpl of this test does.
    EXPECT_EQ(data.planes[0], memory.data());
    // Buffers in use are not dropped under their reader.
    EXPECT_EQ(service->ReInitImpl(nullptr, &info, nullptr, 0), KZT_STATUS_PARAM_UNSUPPORTED);
    image->ReleaseAccess(&data);
    // The same call that was refused during the read now succeeds. It drops the old buffers and
    // makes no new one until an access asks for it.
    ASSERT_EQ(service->ReInitImpl(nullptr, &info, nullptr, 0), 0);
    EXPECT_TRUE(bufferOf(image.get())->BuffersForTesting().empty());
}

TEST_F(ImageTest, AllocatorFacesAndCreation) {
    AllocatorImpl& allocator = session_.allocator();
    // The comparison is made with the allocator face, because an object with several bases can
    // have a different address for each of them.
    KZTAllocator* face = &allocator;
    for (uint32_t id : {0u, 0x492D6A23u, 0x492D6A24u}) EXPECT_EQ(allocator.QueryInstance(id), face) << id;
    EXPECT_NE(allocator.QueryInstance(KZTAddRef::CUID), nullptr);
    EXPECT_EQ(allocator.QueryInstance(KZTImage::CUID), nullptr);
    EXPECT_EQ(allocator.Reserved2(), 0);
    EXPECT_EQ(allocator.Reserved3(), 0);
    EXPECT_EQ(allocator.Reserved4(), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(allocator.Reserved5(), KZT_STATUS_FEATURE_UNSUPPORTED);
    EXPECT_EQ(allocator.Reserved6(), KZT_STATUS_FEATURE_UNSUPPORTED);

    logger_.Clear();
    Data data{};
    // The pointer starts out as a non-null value that is never dereferenced, so the null check
    // below can pass only if a failing creation clears it.
    KZTImage* image = reinterpret_cast<KZTImage*>(1);
    EXPECT_EQ(allocator.CreateImage(nullptr, 0, &data, &image), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(allocator.CreateImage(nullptr, 0, nullptr, nullptr), KZT_STATUS_HANDLE_INVALID);
    Info bad{8, 8, 0x999, 0};
    EXPECT_EQ(allocator.CreateImage(&bad, 0, nullptr, &image), KZT_STATUS_ALLOC_FAILED);
    EXPECT_EQ(image, nullptr);
    // One message is expected for each refused call, in call order: data without info, no place
    // for the result, and a format without planes.
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR),
              (std::vector<std::string>{"failed on info || !data", "failed on buffer", "failed on numberPlanes"}));
    // Neither info nor data: an image of no description.
    ASSERT_EQ(allocator.CreateImage(nullptr, 0, nullptr, &image), 0);
    EXPECT_EQ(image->QueryInfo().width, 0);
    image->Release();

    KZTAudio* audio = nullptr;
    KZTAudio::AudioData audioData{};
    EXPECT_EQ(allocator.CreateAudio(nullptr, 0, &audioData, &audio), KZT_STATUS_HANDLE_INVALID);
}

TEST_F(ImageTest, AudioBuffers) {
    KZTAudio::AudioInfo info{480, KZTAudio::AUDIO_FORMAT_PCM, 48000, 2, 3, {}};
    KZTAudio* audio = session_.CreateAudio(&info, nullptr);
    ASSERT_NE(audio, nullptr);
    for (uint32_t id : {0u, KZTAudio::CUID, KZTAudio::CUID_EX, KZTAudioService::CUID, KZTReleaseService::CUID,
                        KZTAddRef::CUID, KZTMetadata::CUID})
        EXPECT_NE(audio->QueryInstance(id), nullptr) << id;
    EXPECT_EQ(audio->QueryInstance(KZTImageService::CUID), nullptr);
    KZTAudio::AudioData data{};
    // As with images, a buffer that was never written has nothing to read and the request is
    // refused.
    EXPECT_EQ(audio->AcquireAccess(KZTAudio::ACCESS_READ, 0, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    ASSERT_EQ(audio->AcquireAccess(KZTAudio::ACCESS_WRITE, 0, 0, &data), 0);
    ASSERT_NE(data.samples, nullptr);
    std::memset(data.samples, 1, 480 * 2);
    // The writer stores how many samples it really delivered. The release takes that number from
    // the record, so a later read reports 441 and not the 480 the buffer was made for.
    data.sampleCount = 441;
    ASSERT_EQ(audio->ReleaseAccess(&data), 0);
    EXPECT_EQ(data.samples, nullptr);
    ASSERT_EQ(audio->AcquireAccess(KZTAudio::ACCESS_READ, KZTAudio::AUDIO_FORMAT_PCM, 0, &data), 0);
    EXPECT_EQ(data.sampleCount, 441);
    audio->SetOptions(static_cast<int32_t>(0xE3861150u));
    KZTAudio::AudioData second{};
    ASSERT_EQ(audio->AcquireAccess(KZTAudio::ACCESS_READ, 0, 0, &second), 0);
    // One notice of kind 3 is expected: the write and the first read came before the switch, and
    // only the second read came after it.
    EXPECT_EQ(session_.notification.Kinds(), (std::map<int32_t, int>{{3, 1}}));
    audio->ReleaseAccess(&second);
    audio->ReleaseAccess(&data);
    // The release above cleared the record and ended its access, so a second release finds nothing
    // to end.
    EXPECT_EQ(audio->ReleaseAccess(&data), KZT_STATUS_HANDLE_INVALID);
    audio->Release();
}

// Pools: reuse once a client's count is back, the spare limit, and a new description.
class Pool : public ImageTest {
protected:
    Pool() : pool_(new ImagePoolImpl(&session_)) {}
    // This runs before the base fixture is torn down, so the pool lets go of its images while the
    // session they came from still exists.
    ~Pool() override { pool_->Release(); }
    KZTImage* request(int32_t spares = 4, Info info = {64, 8, kYUY2, 0}) { return pool_->CreateImage(&info, spares); }
    ImagePoolImpl* pool_;
};

TEST_F(Pool, ReuseAfterRelease) {
    KZTImage* first = request();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pool_->QueryPoolSize(), 1);
    // The pool keeps one count on each of its images and the client has the other. An image whose
    // count is back to 1 belongs to the pool alone and is free.
    EXPECT_EQ(refCount(first), 2);
    EXPECT_EQ(pool_->QueryNumberFreeImages(), 0);
    ASSERT_EQ(write(first, kYUY2, 4), 0);
    auto* metadata = static_cast<KZTMetadata*>(first->QueryInstance(KZTMetadata::CUID));
    const uint8_t byte = 1;
    metadata->AttachBuffer(0x1000, &byte, 1);
    g_callbacks = 0;
    static_cast<KZTReleaseService*>(first->QueryInstance(KZTReleaseService::CUID))->SetReleaseCallback(&countCallback, 1);
    Data before{};
    first->AcquireAccess(Image::ACCESS_WRITE, 0, 0, &before);
    // The address is noted so that the next user's plane can be compared with it. The access is
    // closed at once, because an open one would hold a count and keep the image from being free.
    const uint8_t* plane = before.planes[0];
    first->ReleaseAccess(&before);
    first->Release();
    // The client's pointer may still be used here only because the pool's count keeps the image
    // alive.
    EXPECT_EQ(refCount(first), 1);
    EXPECT_EQ(pool_->QueryNumberFreeImages(), 1);

    KZTImage* again = request();
    EXPECT_EQ(again, first);
    // Handing the image out again cleans up after the previous client: its callback has run and
    // its metadata is gone by the time the request returns.
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(metadata->QueryBufferSize(0x1000), 0);
    Data data{};
    // The memory is reused but its contents are stale, so the new client has to write before it
    // can read.
    EXPECT_EQ(again->AcquireAccess(Image::ACCESS_READ, 0, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    ASSERT_EQ(again->AcquireAccess(Image::ACCESS_WRITE, 0, 0, &data), 0);
    EXPECT_EQ(data.planes[0], plane);  // the memory is kept
    again->ReleaseAccess(&data);
    EXPECT_EQ(session_.imagesMade.load(), 1);

    // Three in use and none free: a fourth is made.
    KZTImage* b = request();
    KZTImage* c = request();
    EXPECT_EQ(pool_->QueryPoolSize(), 3);
    KZTImage* d = request();
    EXPECT_EQ(pool_->QueryPoolSize(), 4);
    EXPECT_EQ(session_.imagesMade.load(), 4);
    for (KZTImage* i : {again, b, c, d}) i->Release();
    EXPECT_EQ(pool_->QueryNumberFreeImages(), 4);
}

TEST_F(Pool, SpareLimit) {
    struct Case {
        int free;
        int32_t limit;
        int32_t sizeAfter;
    };
    // The request reuses one free image and keeps at most the limit of the others. With 3 free and
    // limit 1, one is reused, one stays and one is dropped, leaving 2; with limit 5 all 3 stay.
    for (const Case& c : {Case{2, 0, 1}, Case{3, 1, 2}, Case{3, 5, 3}, Case{1, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.free) + " free, limit " + std::to_string(c.limit));
        ImagePoolImpl fresh(&session_);
        std::vector<KZTImage*> images;
        const Info info{64, 8, kYUY2, 0};
        for (int i = 0; i < c.free; ++i) images.push_back(fresh.CreateImage(&info, 9));
        // The images are given back only after all have been made. Released one by one, the first
        // would be reused for each request and the pool would never hold more than one.
        for (KZTImage* i : images) i->Release();
        KZTImage* image = fresh.CreateImage(&info, c.limit);
        EXPECT_EQ(image, images[0]);
        EXPECT_EQ(refCount(image), 2);
        EXPECT_EQ(fresh.QueryPoolSize(), c.sizeAfter);
        // The image just handed out is in the pool but not free, hence one less than the pool
        // size.
        EXPECT_EQ(fresh.QueryNumberFreeImages(), c.sizeAfter - 1);
        image->Release();
    }
}

TEST_F(Pool, NewDescriptionDropsThePooledImages) {
    KZTImage* held = request();
    KZTImage* freed = request();
    freed->Release();
    ASSERT_EQ(write(held, kYUY2, 6), 0);
    KZTImage* other = request(4, {32, 8, kYUY2, 0});
    // The width differs from the pooled images, so the pool lets go of both the free and the held
    // one and keeps just the new image.
    EXPECT_EQ(pool_->QueryPoolSize(), 1);
    // The held image stays its client's, now alone.
    EXPECT_EQ(refCount(held), 1);
    Data data{};
    // Dropping an image from the pool does not invalidate it, so its client still reads the 6 it
    // wrote.
    ASSERT_EQ(held->AcquireAccess(Image::ACCESS_READ, 0, 0, &data), 0);
    EXPECT_EQ(data.planes[0][0], 6);
    held->ReleaseAccess(&data);
    held->Release();
    // The fourth word alone is not compared: the pool keeps its image, still held, and grows.
    KZTImage* another = request(4, {32, 8, kYUY2, 9});
    EXPECT_NE(another, other);
    EXPECT_EQ(pool_->QueryPoolSize(), 2);
    other->Release();
    another->Release();

    logger_.Clear();
    EXPECT_EQ(pool_->CreateImage(nullptr, 1), nullptr);
    EXPECT_EQ(logger_.Messages(tqsdk::LOG_ERROR), std::vector<std::string>{"failed on info"});
    EXPECT_EQ(pool_->QueryPoolSize(), 2);
    // From here the session makes no new images. The next two requests succeed because the pool
    // still has two free ones; the third would need a new image and gets null.
    session_.refuseImages = true;
    KZTImage* a = request(4, {32, 8, kYUY2, 0});
    KZTImage* b = request(4, {32, 8, kYUY2, 0});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(request(4, {32, 8, kYUY2, 0}), nullptr);
    // The failed creation must not leave an empty entry in the pool.
    EXPECT_EQ(pool_->QueryPoolSize(), 2);
    // The text (nil) is how glibc prints a null pointer, so this check depends on that C library.
    EXPECT_TRUE(contains(logger_.Messages(tqsdk::LOG_DEBUG), "Created new image (nil) 32x8"));
    a->Release();
    b->Release();
}

TEST_F(Pool, InvalidateInUseAndDetachPlane) {
    KZTImage* used = request();
    KZTImage* idle = request();
    ASSERT_EQ(write(used, kYUY2, 1), 0);
    ASSERT_EQ(write(idle, kYUY2, 1), 0);
    idle->Release();
    Data data{};
    used->AcquireAccess(Image::ACCESS_READ, 0, 0, &data);
    // The address is kept beyond the access because the calls below identify an image by the plane
    // it owns.
    uint8_t* plane = data.planes[0];
    used->ReleaseAccess(&data);
    EXPECT_FALSE(pool_->InvalidateInUse(plane));
    // The image was invalidated while its client still holds it. The client keeps the object, but
    // there is no valid buffer left to read from.
    EXPECT_EQ(used->AcquireAccess(Image::ACCESS_READ, 0, 0, &data), KZT_STATUS_PARAM_UNSUPPORTED);
    KZTImage* reused = request();
    // The other image is still held by its client, so the idle one is the only free image the pool
    // can hand out.
    EXPECT_EQ(reused, idle);
    EXPECT_EQ(pool_->DetachPlane(plane), 0);
    ASSERT_EQ(used->AcquireAccess(Image::ACCESS_WRITE, 0, 0, &data), 0);
    // Once the plane is detached the image must not use that memory again, so the next write has
    // to be given a different block.
    EXPECT_NE(data.planes[0], plane);
    used->ReleaseAccess(&data);
    used->Release();
    reused->Release();
    auto* service = static_cast<KZTImagePoolService*>(pool_->QueryInstance(KZTImagePoolService::CUID));
    EXPECT_NE(service, nullptr);
    // The expected pointer is cast to the pool face first, since the address of that base can
    // differ from the address of the whole object.
    EXPECT_EQ(pool_->QueryInstance(0xF1328464), static_cast<KZTImagePool*>(pool_));
    EXPECT_EQ(pool_->QueryInstance(KZTImage::CUID), nullptr);
}

}  // namespace
