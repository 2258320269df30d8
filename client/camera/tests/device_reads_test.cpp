// The device's reads, frame arrival, samples, service messages, properties and projection in one
// process: frames are forged into a real named section and handed to the handler the device gave
// the scripted back end, through the service client's frame reader; sync points, images, pools and
// metadata are a real SDK session's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "ProfileSets.h"
#include "RecordingLogger.h"
#include "ScriptedBackend.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTScheduler.h"
#include "kzt/KZTSession.h"
#include "sdktest/VersionedSession.h"

namespace {

namespace fs = std::filesystem;
using kiv::camera::FramePlane;
using kiv::camera::Profile;
using Set = KZTCapture::Device::StreamProfileSet;
using sdktest::VersionedSession;

// Format codes paired with the stream bits the tests use: 1 for colour, 2 for depth and 8 for the
// Y8 stream. NATIVE_DEPTH also belongs to stream 2 and, like DEPTH, takes two bytes a pixel in
// Pixels.
constexpr uint32_t RGB24 = 0x10003, DEPTH = 0x20000, Y8 = 0x10004, NATIVE_DEPTH = 0x20001;
constexpr uint32_t W = 64, H = 48;
// The high bit alone asks for whatever stream there is. Such a read may come without a sync point,
// and the call itself then waits for the images; joined with a stream bit (0x80000001) it is
// refused.
constexpr KZTCapture::StreamType kAny = static_cast<KZTCapture::StreamType>(0x80000000u);

// Takes the stream first, while the Profile aggregate begins with the format, so swapping the two
// arguments compiles and gives a wrong profile.
Profile P(uint32_t stream, uint32_t format, uint32_t fps = 30) { return {format, stream, W, H, fps, 0, 1}; }

// Goes by stream and not by format, so it fits the default profiles only as long as stream 1 is
// RGB24, stream 2 a 16-bit depth and anything else one byte a pixel.
uint32_t BytesPerPixel(uint32_t stream) { return stream == 1 ? 3 : stream == 2 ? 2 : 1; }

// The session's scheduler, whose MarkOutputs a test can make fail.
class Scheduler final : public KZTSchedulerService {
  public:
    // Borrows the real service, which must stay valid as long as the wrapper is in use.
    explicit Scheduler(KZTSchedulerService* real) : m_real(real) {}
    // Hands out the real service's interfaces, so calls made on what it returns go round the
    // wrapper and markFailure does not touch them.
    void* QueryInstance(uint32_t cuid) override { return m_real->QueryInstance(cuid); }
    // Does nothing because the fixture's unique_ptr owns the wrapper; a holder that releases it
    // must not destroy it.
    void Release() override {}
    kztStatus RequestInputs(int32_t n, void** inputs, Callback* callback) override {
        return m_real->RequestInputs(n, inputs, callback);
    }
    kztStatus MarkOutputs(int32_t n, void** outputs, kztStatus status) override {
        // Only marking outputs as in progress can fail. Marks that carry a final status still
        // reach the real scheduler while markFailure is set, so syncs already handed out can be
        // completed.
        if (markFailure && status == KZT_STATUS_EXEC_INPROGRESS) return *markFailure;
        return m_real->MarkOutputs(n, outputs, status);
    }
    kztStatus CreateSyncPoint(int32_t n, void** objects, KZTSyncPoint** out) override {
        return m_real->CreateSyncPoint(n, objects, out);
    }
    std::optional<kztStatus> markFailure;

  private:
    KZTSchedulerService* m_real;
};

// Reads one metadata record from an image. The stored size must equal sizeof(T) exactly, so
// nullopt means the record is absent or has another size, and a test for absence accepts both. T
// is filled byte by byte and has to be a plain type with the record's layout.
template <class T>
std::optional<T> Meta(KZTImage* image, uint32_t id) {
    auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
    if (!metadata || metadata->QueryBufferSize(id) != static_cast<int32_t>(sizeof(T))) return std::nullopt;
    T value{};
    metadata->QueryBuffer(id, reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value;
}

// Copies the first plane out through a read access, as an application would see it. When the
// access is refused the result is empty, which then fails the comparison with Filled.
std::vector<uint8_t> Pixels(KZTImage* image, uint32_t format) {
    KZTImage::ImageData data{};
    if (image->AcquireAccess(KZTImage::ACCESS_READ, format, 0, &data) < 0) return {};
    const KZTImage::ImageInfo info = image->QueryInfo();
    // The length of a row without padding: 64 pixels of RGB24 give 192 bytes. The loop below steps
    // by the image's own pitch, which may be larger, but copies only this much, so the result is
    // tightly packed.
    const size_t row = size_t(info.width) * (format == RGB24 ? 3 : format == Y8 ? 1 : 2);
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < info.height; ++y)
        out.insert(out.end(), data.planes[0] + size_t(y) * data.pitches[0],
                   data.planes[0] + size_t(y) * data.pitches[0] + row);
    image->ReleaseAccess(&data);
    return out;
}

// Drops the one reference the sample holds on each image and nulls the slot, so a second call, or
// the AppRead destructor after it, releases nothing twice.
void ReleaseImages(KZTCapture::Sample& sample) {
    for (KZTImage*& image : sample.images) {
        if (image) image->Release();
        image = nullptr;
    }
}

// A read the application made: its sample and sync point.
struct AppRead {
    KZTCapture::Sample sample{};
    KZTSyncPoint* point = nullptr;
    kztStatus status = 0;
    // The images are put into the sample when the read is queued, not when it completes, so a read
    // dropped while still pending has references to give back too.
    ~AppRead() {
        ReleaseImages(sample);
        if (point) point->Release();
    }
    // A zero timeout asks for the state without waiting: KZT_STATUS_EXEC_INPROGRESS while the read
    // is queued, then its final status. A refused read has no sync point and must not be polled.
    kztStatus Poll() { return point->Synchronize(0); }
};

// Owns the session, the scripted back end and the forge that plays the service. SetUp makes no
// device, so a test can change the script first and then call Start for a streaming device or
// MakeDevice for one without a set. The script is shared by the device's back end and the forge,
// which is how a test sees fetches, shutdowns and property calls.
class DeviceReads : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's registry
        // and runtime directories.
        dir_ = fs::temp_directory_path() / ("camera_reads_test_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "run");
        // Replacing the permissions leaves exactly 0700, whatever the umask gave the new
        // directory.
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ASSERT_EQ(KZTSession_Create(&session_), 0);
        auto* scheduler = static_cast<KZTBase*>(session_->QueryInstance(KZTSchedulerService::CUID));
        ASSERT_NE(scheduler, nullptr);
        // The session's answer is used only as a KZTBase, and that object is asked again for the
        // scheduler interface, since a void pointer may be cast only to the type it was handed out
        // as.
        scheduler_ = std::make_unique<Scheduler>(
            static_cast<KZTSchedulerService*>(scheduler->QueryInstance(KZTSchedulerService::CUID)));
        camera_ = kiv::camera::MakeCamera();
        script_->profiles = {P(1, RGB24), P(2, DEPTH), P(8, Y8)};
        script_->projection.assign(2424, 0);
        // Byte i is i * 7 modulo 256, a pattern that repeats only after 256 bytes, so a record
        // copied from a slightly wrong offset differs at once. Byte 1861, which the device
        // overwrites with the mirror state, starts as 13027 mod 256 = 227, neither of the two
        // values the tests expect there.
        for (size_t i = 0; i < script_->projection.size(); ++i) script_->projection[i] = uint8_t(i * 7);
        forge_ = std::make_unique<camtest::FrameForge>(script_);
    }
    void TearDown() override {
        // The device holds the session by reference and the scheduler by raw pointer, so it has to
        // go before the session is released.
        device_.reset();
        forge_.reset();
        // A fatal failure in SetUp skips the test body but still runs TearDown, so the session may
        // be null here.
        if (session_) session_->Release();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Without a session argument the device gets the real one; a test passes a VersionedSession to
    // have the device see another SDK version. Every device made here shares script_, so the
    // script's counters and lists add up over all of them.
    std::unique_ptr<kiv::Device> MakeDevice(KZTSession* session = nullptr) {
        return std::make_unique<kiv::Device>(camera_, camtest::ScriptedDevice(script_),
                                             KZTCapture::DeviceInfo{}, session ? *session : *session_,
                                             scheduler_.get(), 3);
    }
    // Chooses the set of the streams' profiles (all of them synced when several).
    void Start(uint32_t streams, KZTSession* session = nullptr) {
        device_ = MakeDevice(session);
        Set set{};
        for (const Profile& p : script_->profiles) {
            // Profiles of streams that were not asked for leave their slots zero. Start(3) with
            // the default script fills the slots of colour and depth and leaves Y8 out.
            if ((p.streamType & streams) == 0) continue;
            auto& s = set.profiles[kiv::camera::SlotOf(p.streamType)];
            s.width = int32_t(p.width);
            s.height = int32_t(p.height);
            s.format = int32_t(p.format);
            // Equal lower and upper bounds ask for exactly the profile's rate.
            s.frameRateMin = s.frameRateMax = float(p.fps);
            s.options = std::popcount(streams) > 1 ? 0x2 : 0;
        }
        // A failed assertion returns only from Start, not from the test that called it, and set_
        // then keeps its old value.
        ASSERT_EQ(device_->SetStreamProfileSet(&set), 0);
        set_ = set;
    }
    // The plane of a stream at its profile's size, its bytes `fill` at `offset` into the frame.
    FramePlane Plane(uint32_t stream, uint32_t offset, uint8_t fill, int64_t timeStamp = 1000) {
        // The format follows the stream and not the chosen set; a test that streams NATIVE_DEPTH
        // has to change both format fields of the plane it gets.
        const uint32_t format = stream == 1 ? RGB24 : stream == 2 ? DEPTH : Y8;
        const uint32_t pitch = W * BytesPerPixel(stream);
        // The pixels are written straight into the forge's buffer, so planes built at overlapping
        // offsets overwrite each other, and a test with its own pattern must write it after this
        // call.
        std::memset(forge_->Data() + offset, fill, size_t(pitch) * H);
        return {timeStamp, stream, format, format, W, H, pitch, offset, 0};
    }
    // One frame of the streams, each plane filled with `fill` + its stream bit.
    void Frame(uint32_t streams, uint8_t fill = 10, int64_t timeStamp = 1000) {
        std::vector<FramePlane> planes;
        uint32_t offset = 0;
        for (uint32_t b : {1u, 2u, 8u})
            if (streams & b) {
                planes.push_back(Plane(b, offset, uint8_t(fill + b), timeStamp));
                // Planes lie 64 KiB apart. The largest, colour, takes 64 * 3 * 48 = 9216 bytes, so
                // they do not overlap. Frame(3, 10) thus puts bytes of 11 at offset 0 and bytes of
                // 12 at 65536.
                offset += 65536;
            }
        // The scope equals the streams of the planes here. Tests that need the two to disagree
        // call Deliver themselves.
        forge_->Deliver(streams, planes);
    }
    std::unique_ptr<AppRead> Read(KZTCapture::StreamType streams) {
        // The read lives on the heap so that the sample and the sync point slot keep their
        // addresses when a test moves the pointer into a vector.
        auto read = std::make_unique<AppRead>();
        read->status = device_->ReadStreamsAsync(streams, &read->sample, &read->point);
        return read;
    }
    // The tightly packed bytes Pixels gives for a plane made by Frame with the same fill, the
    // stream bit added in the same way: Filled(2, 10) is 64 * 48 * 2 = 6144 bytes of 12.
    static std::vector<uint8_t> Filled(uint32_t stream, uint8_t fill) {
        return std::vector<uint8_t>(size_t(W) * H * BytesPerPixel(stream), uint8_t(fill + stream));
    }

    fs::path dir_;
    KZTSession* session_ = nullptr;
    std::unique_ptr<Scheduler> scheduler_;
    std::shared_ptr<kiv::ICamera> camera_;
    std::shared_ptr<camtest::DeviceScript> script_ = std::make_shared<camtest::DeviceScript>();
    std::unique_ptr<camtest::FrameForge> forge_;
    std::optional<VersionedSession> versioned_;  // outlives the device
    std::unique_ptr<kiv::Device> device_;
    Set set_{};  // the set Start chose
};

// ---- Reads -------------------------------------------------------------------------------------

TEST_F(DeviceReads, ArgumentsStoredStatusAndAMissingSetAreCheckedInOrder) {
    device_ = MakeDevice();
    KZTCapture::Sample sample;
    // A pattern that is neither null nor a plausible pointer tells untouched slots from cleared
    // ones. Bad arguments must leave it in place, while the missing set, which is checked after
    // them, clears the images.
    std::memset(&sample, 0x5A, sizeof sample);
    KZTSyncPoint* point = nullptr;
    EXPECT_EQ(device_->ReadStreamsAsync(0, nullptr, &point), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(device_->ReadStreamsAsync(0, &sample, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(sample.images[0]), 0x5A5A5A5A5A5A5A5Au) << "nothing touched";
    EXPECT_EQ(device_->ReadStreamsAsync(0, &sample, &point), KZT_STATUS_INIT_FAILED);
    for (KZTImage* image : sample.images) EXPECT_EQ(image, nullptr);
    // A read of any stream may leave out the sync point but not the sample, so the first call
    // fails on its argument and the second gets as far as the missing set.
    EXPECT_EQ(device_->ReadStreamsAsync(kAny, nullptr, nullptr), KZT_STATUS_HANDLE_INVALID);
    EXPECT_EQ(device_->ReadStreamsAsync(kAny, &sample, nullptr), KZT_STATUS_INIT_FAILED);
    EXPECT_EQ(point, nullptr);
}

// A stream mask of 0 stands for all streams of the set. The images are in the sample while the
// read is still pending; the one frame fills both, and the service's buffer is locked and unlocked
// once for the two planes together.
TEST_F(DeviceReads, AQueuedReadOfBothStreamsCompletesWithOneFrameAndItsMetadata) {
    Start(3);
    auto read = Read(0);
    ASSERT_EQ(read->status, 0);
    ASSERT_NE(read->point, nullptr);
    ASSERT_NE(read->sample.images[0], nullptr);
    ASSERT_NE(read->sample.images[1], nullptr);
    EXPECT_EQ(read->Poll(), KZT_STATUS_EXEC_INPROGRESS);
    Frame(3, 10, 4242);
    ASSERT_EQ(read->Poll(), 0);
    EXPECT_EQ(forge_->Locks(), 1);
    EXPECT_EQ(forge_->Unlocks(), 1);
    KZTImage* colour = read->sample.images[0];
    KZTImage* depth = read->sample.images[1];
    EXPECT_EQ(Pixels(colour, RGB24), Filled(1, 10));
    EXPECT_EQ(Pixels(depth, DEPTH), Filled(2, 10));
    EXPECT_EQ(colour->QueryTimeStamp(), 4242);
    EXPECT_EQ(colour->QueryStreamType(), 1);
    EXPECT_EQ(depth->QueryStreamType(), 2);
    for (KZTImage* image : {colour, depth}) {
        // The first record is the number of the sync group, counted from 0, and the second the
        // mask of the streams in it, here 1 | 2 = 3. Both images of a frame carry the same pair.
        EXPECT_EQ(Meta<uint32_t>(image, 0x24740F7D), 0u);
        EXPECT_EQ(Meta<uint32_t>(image, 0x24740F7E), 3u);
        const auto mirror = Meta<std::pair<int32_t, float>>(image, 0x61516733);
        ASSERT_TRUE(mirror.has_value());
        // The record pairs the mirror's property id with its value, and it is there even when the
        // mirror is off.
        EXPECT_EQ(mirror->first, 304);
        EXPECT_EQ(mirror->second, 0.0f);
        EXPECT_FALSE(Meta<uint64_t>(image, 0x24740F76).has_value()) << "no capabilities in this frame";
    }
    // The depth image carries the device's projection, serialised with its implementation id.
    auto* metadata = static_cast<KZTMetadata*>(depth->QueryInstance(KZTMetadata::CUID));
    // The serialised form puts 640 bytes before the 2424 of the service's record, 3064 in all.
    // Only the depth image gets it; the colour image reports a size of 0.
    ASSERT_EQ(metadata->QueryBufferSize(0x3546785A), 640 + 2424);
    auto* colourMetadata = static_cast<KZTMetadata*>(colour->QueryInstance(KZTMetadata::CUID));
    EXPECT_EQ(colourMetadata->QueryBufferSize(0x3546785A), 0);
    // The next frame of both streams has the next sync group.
    auto second = Read(0);
    Frame(3, 20);
    ASSERT_EQ(second->Poll(), 0);
    EXPECT_EQ(Meta<uint32_t>(second->sample.images[1], 0x24740F7D), 1u);
}

// The service's record as a depth image carries it (after the serialised header), or nothing.
std::vector<uint8_t> ProjectionRecord(KZTImage* image) {
    auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
    const int32_t size = metadata ? metadata->QueryBufferSize(0x3546785A) : 0;
    // An image without the record, or with nothing after the header, gives an empty vector. The
    // check also keeps the step of 640 bytes below inside the buffer.
    if (size <= 640) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    metadata->QueryBuffer(0x3546785A, bytes.data(), size);
    return {bytes.begin() + 640, bytes.end()};
}

// Frames one at a time, as a stepped camera makes them, each read before the next: every frame
// reaches the reader once and in order, its depth image with the projection. The record is fetched
// with the set, never by a frame: the service answers that call only between two grabs, and a
// frame waiting for it held up the frames behind it until the service dropped them.
TEST_F(DeviceReads, AReaderThatKeepsUpGetsEveryFrameOnceAndNoFrameAsksForTheRecord) {
    Start(3);
    EXPECT_EQ(script_->projectionFetches, 1) << "fetched when the set was accepted";
    std::vector<uint8_t> want = script_->projection;
    // The device writes the mirror state into this byte of its copy. The script holds 227 there,
    // and the mirror is off, so every image must show 0.
    want[1861] = 0;
    for (int i = 0; i < 30; ++i) {
        auto read = Read(0);
        ASSERT_EQ(read->status, 0);
        // A buffered frame would answer the read at once, so a read still in progress proves that
        // the frame before was handed over and not kept as well.
        ASSERT_EQ(read->Poll(), KZT_STATUS_EXEC_INPROGRESS) << "nothing left over before frame " << i;
        Frame(3, uint8_t(i), 1000 + i);
        ASSERT_EQ(read->Poll(), 0) << "frame " << i;
        KZTImage* colour = read->sample.images[0];
        KZTImage* depth = read->sample.images[1];
        EXPECT_EQ(colour->QueryTimeStamp(), 1000 + i);
        EXPECT_EQ(Pixels(depth, DEPTH), Filled(2, uint8_t(i)));
        EXPECT_EQ(Meta<uint32_t>(depth, 0x24740F7D), uint32_t(i)) << "one sync group per frame";
        EXPECT_EQ(ProjectionRecord(depth), want) << "frame " << i;
    }
    EXPECT_EQ(script_->projectionFetches, 1);
    // A status message may follow a change of the camera's modes or calibration: the next depth
    // frame asks once, and those after it serve what it got.
    script_->projection[0] ^= 0xFF;
    // This flag also stores a status that fails later reads, as the message tests below show, so
    // the test counts fetches and does not read. The two frames bring the count from 1 to 2, not
    // to 3.
    forge_->Message(2);
    Frame(3);
    Frame(3);
    EXPECT_EQ(script_->projectionFetches, 2);
}

TEST_F(DeviceReads, ARecordRefusedWithTheSetIsAskedForByTheFirstDepthFrame) {
    script_->projectionFailure = KZT_STATUS_DEVICE_BUSY;
    Start(3);  // the set itself is accepted
    // The refused attempt counts as the first fetch. The first depth frame makes the second, and
    // the two frames after it use what that one got, so the total stays at 2.
    EXPECT_EQ(script_->projectionFetches, 1);
    script_->projectionFailure.reset();
    for (int i = 0; i < 3; ++i) {
        auto read = Read(0);
        Frame(3, uint8_t(i));
        ASSERT_EQ(read->Poll(), 0);
        EXPECT_EQ(ProjectionRecord(read->sample.images[1]).size(), 2424u);
    }
    EXPECT_EQ(script_->projectionFetches, 2);
}

TEST_F(DeviceReads, BufferedAnswersAreSignalledAtOnceAndTakeTheImagesAway) {
    Start(3);
    // Colour only in the buffer: a read of both waits, a colour read is answered at once.
    Frame(1, 30);
    // A read that the buffer can satisfy only in part is queued, and the buffered colour is still
    // there for the colour read that comes after it.
    auto both = Read(3);
    ASSERT_EQ(both->status, 0);
    EXPECT_EQ(both->Poll(), KZT_STATUS_EXEC_INPROGRESS);
    auto colour = Read(1);
    ASSERT_EQ(colour->status, 0);
    ASSERT_EQ(colour->Poll(), 0);
    ASSERT_NE(colour->sample.images[0], nullptr);
    EXPECT_EQ(Pixels(colour->sample.images[0], RGB24), Filled(1, 30));
    auto again = Read(1);
    EXPECT_EQ(again->Poll(), KZT_STATUS_EXEC_INPROGRESS) << "the buffered colour went to the first read";
    // A frame of both completes the oldest matching read first.
    Frame(3, 40);
    // This read was queued before the colour read, so it takes the frame's colour, and the colour
    // read goes on waiting although that frame had the stream it wants.
    EXPECT_EQ(both->Poll(), 0);
    EXPECT_EQ(again->Poll(), KZT_STATUS_EXEC_INPROGRESS);
    Frame(1, 50);
    EXPECT_EQ(again->Poll(), 0);
    EXPECT_EQ(Pixels(again->sample.images[0], RGB24), Filled(1, 50));
    // Both streams buffered: a read of both is answered from the buffer.
    Frame(3, 60);
    auto buffered = Read(0);
    ASSERT_EQ(buffered->Poll(), 0);
    EXPECT_EQ(Pixels(buffered->sample.images[1], DEPTH), Filled(2, 60));
}

struct MatchCase {
    const char* name;
    std::vector<uint32_t> reads;   // masks, oldest first
    std::vector<uint32_t> frames;  // stream scopes delivered in order
    // Needs one entry for each read, since the test looks it up by the read's index.
    std::vector<bool> complete;    // per read, after the frames
};

class DeviceReadMatching : public DeviceReads, public ::testing::WithParamInterface<MatchCase> {};

// All reads are queued before the first frame, so no answer comes from the buffer and only the
// order of the queue decides. For reads {3, 1} and frames {1, 1}, the first colour goes to the
// read of both, which still lacks depth; the second goes to the colour read and completes it.
TEST_P(DeviceReadMatching, FramesGoToTheOldestMatchingRead) {
    const MatchCase& c = GetParam();
    Start(3);
    std::vector<std::unique_ptr<AppRead>> reads;
    for (uint32_t mask : c.reads) {
        reads.push_back(Read(static_cast<KZTCapture::StreamType>(mask)));
        ASSERT_EQ(reads.back()->status, 0);
    }
    for (uint32_t frame : c.frames) Frame(frame);
    for (size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(reads[i]->Poll(), c.complete[i] ? 0 : KZT_STATUS_EXEC_INPROGRESS) << "read " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceReadMatching,
    ::testing::Values(MatchCase{"older_of_two_colour_reads", {1, 1}, {1}, {true, false}},
                      MatchCase{"both_waits_for_depth", {3}, {1}, {false}},
                      MatchCase{"colour_then_depth_completes_both", {3}, {1, 2}, {true}},
                      MatchCase{"one_frame_serves_two_reads", {1, 2}, {3}, {true, true}},
                      MatchCase{"stream_outside_the_set_is_masked_off", {1}, {8}, {false}},
                      MatchCase{"depth_skips_a_colour_read", {1, 2}, {2}, {false, true}},
                      // A read that holds colour and waits for depth leaves the next colour frames
                      // to the reads behind it that lack colour.
                      MatchCase{"colour_read_behind_a_read_whose_depth_stopped", {3, 1}, {1, 1}, {false, true}},
                      MatchCase{"two_reads_of_both_take_one_colour_frame_each", {3, 3}, {1, 1, 2, 2}, {true, true}},
                      MatchCase{"a_newer_colour_frame_when_no_read_lacks_it", {3}, {1, 1, 2}, {true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceReads, AnyStreamTakesWhatArrivesOrWhatIsBuffered) {
    Start(3);
    // Buffered colour and depth: both at once.
    Frame(3, 70);
    KZTCapture::Sample sample{};
    // With no sync point to wait on, the return value is the final status and the images are ready
    // when the call returns.
    ASSERT_EQ(device_->ReadStreamsAsync(kAny, &sample, nullptr), 0);
    EXPECT_NE(sample.images[0], nullptr);
    EXPECT_NE(sample.images[1], nullptr);
    ReleaseImages(sample);
    // Nothing buffered: the read waits for the next frame, a depth one here.
    // Frames go on until the reader is through: one before its read is queued is buffered for it.
    std::atomic<kztStatus> status{1};
    // The call blocks until a frame arrives, so it needs its own thread while this one delivers.
    // The status starts at 1, which no answer expected here uses, and the loop below runs until it
    // changes. The sample is looked at only after the join.
    std::thread reader([&] { status = device_->ReadStreamsAsync(kAny, &sample, nullptr); });
    while (status.load() == 1) Frame(2, 80);
    reader.join();
    ASSERT_EQ(status.load(), 0);
    EXPECT_EQ(sample.images[0], nullptr);
    ASSERT_NE(sample.images[1], nullptr);
    EXPECT_EQ(Pixels(sample.images[1], DEPTH), Filled(2, 80));
    ReleaseImages(sample);
}

TEST_F(DeviceReads, APlaneOutsideTheFramesScopeIsCheckedToo) {
    Start(3);
    auto read = Read(3);
    // A depth plane lower than its profile, ending where the pool's last block ends: imported, the
    // image would read its own height of rows past the pool.
    FramePlane colour = Plane(1, 0, 1);
    FramePlane depth = Plane(2, 0, 2);
    depth.height = H - 10;
    // The plane's 38 rows of 128 bytes, 4864 in all, end exactly at the end of the last block.
    // Read with the profile's 48 rows it would run 1280 bytes further, which is why fitting by its
    // own height is not enough.
    depth.offset = camtest::FrameForge::kBlockSize - 2112 - depth.pitch * depth.height;
    camtest::FrameForge::Shape shape;
    shape.bufId = camtest::FrameForge::kBlocks - 1;
    // The scope names colour only while the plane list has depth too. The whole frame is dropped,
    // its valid colour plane included, and the read stays queued for the next one.
    forge_->Deliver(1, {colour, depth}, shape);
    EXPECT_EQ(read->Poll(), KZT_STATUS_EXEC_INPROGRESS);
    Frame(3);
    EXPECT_EQ(read->Poll(), 0);
}

TEST_F(DeviceReads, AReadOfAStreamOutsideTheSetIsRefusedAtOnce) {
    Start(1);
    // The set has colour only. A mask is refused as soon as one of its bits lies outside the set,
    // so 3 fails although colour could be served, and so does the any bit joined with colour.
    for (uint32_t mask : {2u, 3u, 4u, 32u, 0x80000001u}) {
        auto read = Read(static_cast<KZTCapture::StreamType>(mask));
        EXPECT_EQ(read->status, KZT_STATUS_PARAM_UNSUPPORTED) << mask;
        EXPECT_EQ(read->point, nullptr);
    }
}

TEST_F(DeviceReads, AFailedMarkLeavesNoReadQueuedAndNoSyncPoint) {
    Start(1);
    // The mark is what puts the sync point in progress, so its failure becomes the read's status.
    // Had the failed read stayed in the queue, it would be older than the next one and take the
    // frame checked below.
    scheduler_->markFailure = -102;
    auto read = Read(1);
    EXPECT_EQ(read->status, -102);
    EXPECT_EQ(read->point, nullptr);
    scheduler_->markFailure.reset();
    auto next = Read(1);
    ASSERT_EQ(next->status, 0);
    Frame(1, 90);
    EXPECT_EQ(next->Poll(), 0) << "the frame went to the read that was queued";
}

TEST_F(DeviceReads, PendingReadsAreCompletedWithDeviceLostWhenTheDeviceGoes) {
    Start(3);
    auto read = Read(0);
    ASSERT_EQ(read->status, 0);
    kztStatus waited = 1;
    // The wait has no timeout, so a device that went without completing its reads would hang the
    // join. The reset may come before or after the wait begins, and both must give the same
    // status.
    std::thread waiter([&] { waited = read->point->Synchronize(-1); });
    device_.reset();
    waiter.join();
    EXPECT_EQ(waited, KZT_STATUS_DEVICE_LOST);
    EXPECT_EQ(script_->shutdowns, 1);
}

TEST_F(DeviceReads, ThreeReadersAndProfileUpdatesWhileFramesArrive) {
    Start(3);
    std::atomic<int> done{0}, failures{0};
    std::vector<std::thread> readers;
    // One reader takes both streams, one colour and one depth, so they compete for the same
    // frames. Their waits have no timeout and end only because the main thread keeps delivering
    // until all three have counted themselves done.
    for (KZTCapture::StreamType streams : {0, 1, 2})
        readers.emplace_back([&, streams] {
            for (int i = 0; i < 40; ++i) {
                KZTCapture::Sample sample{};
                KZTSyncPoint* point = nullptr;
                kztStatus status = device_->ReadStreamsAsync(streams, &sample, &point);
                if (status == 0) status = point->Synchronize(-1);
                if (point) point->Release();
                // The depth reader looks at slot 1, the other two at slot 0. Failures are counted
                // and checked after the joins, so a bad read does not stop its thread and leave
                // the others waiting.
                if (status != 0 || !sample.images[streams == 2 ? 1 : 0]) ++failures;
                ReleaseImages(sample);
            }
            ++done;
        });
    // Profile-list updates and profile re-reads beside them: no status, no lock taken out of order.
    std::thread updater([&] {
        while (done.load() < 3) {
            // The message and each change of property 302 make the device read its profiles again,
            // so that path runs against the reads and the arriving frames. The flag is 32 because
            // the other flags tested below would store a status and end the reads.
            forge_->Message(32);
            device_->SetProperty(302, 1.0f);
            device_->SetProperty(302, 0.0f);
        }
    });
    // Frames until every reader is through; a service message would end them with its status.
    for (uint8_t fill = 0; done.load() < 3; ++fill) Frame(3, fill);
    for (std::thread& t : readers) t.join();
    updater.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(forge_->Failures(), 0) << forge_->LastFailure();
}

// ---- Service messages ----------------------------------------------------------------------------

struct MessageCase {
    const char* name;
    // The value handed to the service's message; the status is what pending and later reads then
    // answer.
    int32_t flag;
    kztStatus status;
};

class DeviceMessages : public DeviceReads, public ::testing::WithParamInterface<MessageCase> {};

// The two pending reads want different streams, and neither gets a frame, yet both complete. The
// stored status then outranks the buffer: after Frame(3) both streams are there, but reads of
// either kind still answer the status until a set is accepted again.
TEST_P(DeviceMessages, EveryPendingReadCompletesWithTheStoredStatusAndLaterReadsGetIt) {
    const MessageCase& c = GetParam();
    Start(3);
    auto first = Read(1);
    auto second = Read(0);
    forge_->Message(c.flag);
    EXPECT_EQ(first->Poll(), c.status);
    EXPECT_EQ(second->Poll(), c.status);
    EXPECT_EQ(forge_->Failures(), 0);
    // Frames still arrive and are buffered, but reads answer the status.
    Frame(3);
    auto later = Read(1);
    EXPECT_EQ(later->status, c.status);
    KZTCapture::Sample sample{};
    EXPECT_EQ(device_->ReadStreamsAsync(kAny, &sample, nullptr), c.status);
    for (KZTImage* image : sample.images) EXPECT_EQ(image, nullptr);

    // The set accepted again ends the failed stream client, clears the status and streams again;
    // then the device is streaming, and a further set is busy.
    Set again = set_;
    ASSERT_EQ(device_->SetStreamProfileSet(&again), 0);
    // The failed client was shut down once, and the second client added is the one for this set;
    // the first was added by Start.
    EXPECT_EQ(script_->shutdowns, 1);
    EXPECT_EQ(script_->addClientCalls, 2);
    auto resumed = Read(1);
    ASSERT_EQ(resumed->status, 0);
    Frame(3, 90);
    ASSERT_EQ(resumed->Poll(), 0);
    // The frame delivered during the failure had colour bytes of 11. Finding 91 shows that the
    // read was filled by the frame sent after the new set.
    EXPECT_EQ(Pixels(resumed->sample.images[0], RGB24), Filled(1, 90));
    EXPECT_EQ(device_->SetStreamProfileSet(&again), KZT_STATUS_DEVICE_BUSY);
    // Another failure, and another set: colour alone.
    forge_->Message(c.flag);
    Set colour{};
    colour.profiles[0] = set_.profiles[0];
    // A single stream has nothing to be synced with, so the option that Start gave the pair is
    // cleared, just as Start leaves it out for one stream.
    colour.profiles[0].options = 0;
    ASSERT_EQ(device_->SetStreamProfileSet(&colour), 0);
    auto alone = Read(0);
    ASSERT_EQ(alone->status, 0);
    Frame(3, 100);
    ASSERT_EQ(alone->Poll(), 0);
    EXPECT_EQ(Pixels(alone->sample.images[0], RGB24), Filled(1, 100));
    // The frame brought depth as well, but a read of 0 covers only the streams of the current set,
    // so the depth slot stays null.
    EXPECT_EQ(alone->sample.images[1], nullptr);
    EXPECT_EQ(forge_->Failures(), 0) << forge_->LastFailure();
}

// Flag 32 is missing because it leaves reads queued; the next test covers it. Flags without a
// status of their own, 0 and unknown bits among them, end in -301.
INSTANTIATE_TEST_SUITE_P(Flags, DeviceMessages,
                         ::testing::Values(MessageCase{"device_lost", 4, -202},
                                           MessageCase{"device_busy", 16, -203},
                                           MessageCase{"data_info_changed", 2, -601},
                                           MessageCase{"ok", 0, -301}, MessageCase{"error", 1, -301},
                                           MessageCase{"calibration_update", 8, -301},
                                           MessageCase{"unknown", 0x4000, -301}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceReads, AProfileListUpdateReReadsTheProfilesAndLeavesTheReadsQueued) {
    Start(1);
    auto read = Read(1);
    EXPECT_EQ(device_->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(1)), 1);
    // The device has its own copy of the list by now, so the new profile is counted only once the
    // message makes it read the list again.
    script_->profiles.push_back({RGB24, 1, 1280, 720, 30, 0, 1});
    forge_->Message(32);
    EXPECT_EQ(device_->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(1)), 2);
    EXPECT_EQ(read->Poll(), KZT_STATUS_EXEC_INPROGRESS);
    Frame(1);
    EXPECT_EQ(read->Poll(), 0);
}

// ---- Forged frames -------------------------------------------------------------------------------

struct ForgedCase {
    const char* name;
    // Gets a plane and a shape that would be accepted and spoils them in one respect, so that a
    // case shows one check at work.
    std::function<void(FramePlane&, camtest::FrameForge::Shape&)> forge;
};

class DeviceForgedFrames : public DeviceReads, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(DeviceForgedFrames, AreDroppedWithOneErrorRecordTheBufferUnlockedAndTheReadStillQueued) {
    Start(1);
    auto read = Read(1);
    FramePlane plane = Plane(1, 0, 5);
    camtest::FrameForge::Shape shape;
    shape.caps = {{}};
    GetParam().forge(plane, shape);
    {
        // The logger lives only for the forged delivery, so errors from the set-up before it or
        // the good frame after it are not counted.
        kivtest::RecordingLogger log;
        log.SetLevel(tqsdk::LOG_ERROR);
        forge_->Deliver(1, {plane}, shape);
        int errors = 0;
        for (const auto& r : log.Records()) errors += r.level >= tqsdk::LOG_ERROR;
        EXPECT_EQ(errors, 1);
    }
    EXPECT_EQ(forge_->Failures(), 0) << forge_->LastFailure();
    // Compares the two counts and asks for no number, so it holds both for frames refused before
    // the buffer is locked and for those refused after.
    EXPECT_EQ(forge_->Locks(), forge_->Unlocks());
    EXPECT_EQ(read->Poll(), KZT_STATUS_EXEC_INPROGRESS);
    // The good frame has bytes of 7 where the forged plane had 5, so the pixels also show that
    // nothing of the dropped frame got into the image.
    Frame(1, 6);
    EXPECT_EQ(read->Poll(), 0);
    EXPECT_EQ(Pixels(read->sample.images[0], RGB24), Filled(1, 6));
}

// The bytes a block has for plane data, the same sum as in the scope test above. An offset of this
// size leaves no room for a single byte.
constexpr uint32_t kBlockData = camtest::FrameForge::kBlockSize - 2112;

// Sizes are wrong by one on either side: 39 and 41 bytes for a plane record, 7 and 9 for a
// capability. The data offset near the end leaves 100 bytes for a plane of 9216, and the pitch of
// 191 is one short of a row's 192.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceForgedFrames,
    ::testing::Values(
        ForgedCase{"plane_record_short", [](FramePlane&, auto& s) { s.planeBytes = 39; }},
        ForgedCase{"plane_record_long", [](FramePlane&, auto& s) { s.planeBytes = 41; }},
        ForgedCase{"planes_not_a_list", [](FramePlane&, auto& s) { s.planesAsBytes = true; }},
        ForgedCase{"capability_record_short",
                   [](FramePlane&, auto& s) {
                       // The test's own shape has no capabilities, so one is added to have a
                       // record whose size can be wrong.
                       s.caps = {{{1, 2.0f}}};
                       s.capBytes = 7;
                   }},
        ForgedCase{"capability_record_long",
                   [](FramePlane&, auto& s) {
                       s.caps = {{{1, 2.0f}}};
                       s.capBytes = 9;
                   }},
        ForgedCase{"vanished_pool", [](FramePlane&, auto& s) { s.vanishedPool = true; }},
        ForgedCase{"block_beyond_the_pool", [](FramePlane&, auto& s) { s.bufId = 2; }},
        ForgedCase{"negative_block", [](FramePlane&, auto& s) { s.bufId = -1; }},
        ForgedCase{"negative_data_offset", [](FramePlane&, auto& s) { s.dataOffset = -16; }},
        ForgedCase{"data_offset_near_the_block_end",
                   [](FramePlane&, auto& s) { s.dataOffset = int32_t(kBlockData) - 100; }},
        ForgedCase{"plane_offset_past_the_block", [](FramePlane& p, auto&) { p.offset = kBlockData; }},
        ForgedCase{"rows_wrapping_32_bits",
                   [](FramePlane& p, auto&) {
                       // 0x10000 * 0x10000 is 2^32, which is 0 in 32 bits. A bounds check done in
                       // 32 bits would see an empty plane and let it through.
                       p.pitch = 0x10000;
                       p.height = 0x10000;
                   }},
        ForgedCase{"rows_longer_than_the_pitch", [](FramePlane& p, auto&) { p.pitch = W * 3 - 1; }},
        ForgedCase{"wider_than_the_profile",
                   [](FramePlane& p, auto&) {
                       // The pitch grows with the width, 65 * 3 = 195, so the rows are consistent
                       // and only the width disagrees with the profile.
                       p.width = W + 1;
                       p.pitch = (W + 1) * 3;
                   }},
        ForgedCase{"lower_than_the_profile", [](FramePlane& p, auto&) { p.height = H - 1; }},
        ForgedCase{"plane_of_two_streams", [](FramePlane& p, auto&) { p.streamType = 3; }},
        ForgedCase{"planar_format", [](FramePlane& p, auto&) { p.pixelFormat = 0x10001; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Samples -------------------------------------------------------------------------------------

TEST_F(DeviceReads, CapabilitiesNativeDepthAndASyncGroupOnlyWhileFramesHaveOne) {
    // The profiles are replaced before Start, because the device reads them and the set is built
    // from them there.
    script_->profiles = {P(1, RGB24), P(2, NATIVE_DEPTH)};
    Start(3);
    auto read = Read(0);
    FramePlane colour = Plane(1, 0, 1);
    FramePlane depth = Plane(2, 65536, 2);
    depth.nativeFormat = depth.pixelFormat = NATIVE_DEPTH;
    depth.shift = 3;
    camtest::FrameForge::Shape shape;
    // One list per plane in plane order: two capabilities for colour and none for depth. Two
    // records of a key and a value make the 16 bytes that the std::array below expects.
    shape.caps = {{{7, 1.5f}, {8, 2.5f}}, {}};
    forge_->Deliver(3, {colour, depth}, shape);
    ASSERT_EQ(read->Poll(), 0);
    using Caps = std::array<kiv::camera::FrameCap, 2>;
    const auto caps = Meta<Caps>(read->sample.images[0], 0x24740F76);
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ((*caps)[1].key, 8);
    EXPECT_EQ((*caps)[1].value, 2.5f);
    EXPECT_EQ(Meta<int32_t>(read->sample.images[1], 0x24740F77), 3);
    // The scale follows from the shift of 3: 1 / 2^3 = 0.125. Both records are on the depth image
    // only.
    EXPECT_EQ(Meta<float>(read->sample.images[1], 0x24740F78), 0.125f);
    EXPECT_FALSE(Meta<int32_t>(read->sample.images[0], 0x24740F77).has_value());
    // The same pooled image filled again by a single-stream frame carries no group any more.
    KZTImage* image = read->sample.images[0];
    read.reset();
    auto colourRead = Read(1);
    forge_->Deliver(1, {Plane(1, 0, 3)});
    ASSERT_EQ(colourRead->Poll(), 0);
    EXPECT_EQ(colourRead->sample.images[0], image) << "the pool hands the released image out again";
    // Records stay with an image unless they are removed, and this image went back to the pool
    // with a group and capabilities. A frame of one stream has neither, so filling the image has
    // to clear them.
    EXPECT_FALSE(Meta<uint32_t>(colourRead->sample.images[0], 0x24740F7D).has_value());
    EXPECT_FALSE(Meta<uint32_t>(colourRead->sample.images[0], 0x24740F7E).has_value());
    EXPECT_FALSE(Meta<Caps>(colourRead->sample.images[0], 0x24740F76).has_value());
}

struct MirrorCase {
    const char* name;
    int16_t sdkMajor;
    float mirror;
    bool mirrored;
};

class DeviceMirror : public DeviceReads, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(DeviceMirror, ColourIsMirroredByHandOnOldSessionsAndByTheImageOnNewOnes) {
    const MirrorCase& c = GetParam();
    // Kept in the fixture and not in the test, because the device refers to it until TearDown.
    VersionedSession& versioned = versioned_.emplace(*session_, c.sdkMajor);
    Start(1, &versioned);
    ASSERT_EQ(device_->SetProperty(304, c.mirror), 0);
    auto read = Read(1);
    // Each column its own value: a mirror shows as reversed columns.
    FramePlane plane = Plane(1, 0, 0);
    // Column x holds x * 3 + k for channel k. The largest value is 63 * 3 + 2 = 191, so it fits a
    // byte and no two columns look alike.
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x)
            for (uint32_t k = 0; k < 3; ++k) forge_->Data()[y * plane.pitch + x * 3 + k] = uint8_t(x * 3 + k);
    forge_->Deliver(1, {plane});
    ASSERT_EQ(read->Poll(), 0);
    const std::vector<uint8_t> got = Pixels(read->sample.images[0], RGB24);
    ASSERT_EQ(got.size(), size_t(W) * H * 3);
    const auto record = Meta<std::pair<int32_t, float>>(read->sample.images[0], 0x61516733);
    ASSERT_TRUE(record.has_value());
    // The record holds the state and not the value that was set: 0.5 is stored as 1.
    EXPECT_EQ(record->second, c.mirror != 0 ? 1.0f : 0.0f);
    // Samples the first and last rows and three columns. Mirrored, column 0 shows column 63 with
    // the bytes 189, 190 and 191: pixels change places, but the channels inside each keep their
    // order.
    for (uint32_t y : {0u, H - 1})
        for (uint32_t x : {0u, 1u, W - 1})
            for (uint32_t k = 0; k < 3; ++k)
                EXPECT_EQ(got[(y * W + x) * 3 + k], uint8_t((c.mirrored ? W - 1 - x : x) * 3 + k))
                    << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceMirror,
                         ::testing::Values(MirrorCase{"sdk2_plain", 2, 0.0f, false},
                                           MirrorCase{"sdk2_by_hand", 2, 1.0f, true},
                                           MirrorCase{"sdk8_by_the_image", 8, 1.0f, true},
                                           MirrorCase{"sdk8_half_is_on", 8, 0.5f, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceReads, TheHandMirrorRefusesAFrameOfAnotherSize) {
    VersionedSession& versioned = versioned_.emplace(*session_, 2);
    device_ = MakeDevice(&versioned);
    kiv::SampleFactoryBase factory(versioned);
    Set set{};
    set.profiles[0] = {int32_t(W), int32_t(H), int32_t(RGB24), 0, 30, 30, 0, {}};
    auto sample = factory.GetSample(1, set, nullptr);
    FramePlane plane = Plane(1, 0, 4);
    // 32 pixels where the profile has 64. The pitch stays at 192, so the rows are long enough and
    // only the size is wrong.
    plane.width = W / 2;
    EXPECT_THROW(sample->ImportData(1, {plane}, {{}}, forge_->Data(), 1, std::nullopt), std::exception);
    EXPECT_FALSE(sample->IsComplete(1));
    // The image's access was given back: a later import succeeds.
    plane.width = W;
    sample->ImportData(1, {plane}, {{}}, forge_->Data(), 1, std::nullopt);
    EXPECT_TRUE(sample->IsComplete(1));
}

TEST_F(DeviceReads, SamplesShareCompleteImagesAndCountStreamsAsTheyAreImported) {
    kiv::SampleFactoryBase factory(*session_);
    Set set{};
    set.profiles[0] = {int32_t(W), int32_t(H), int32_t(RGB24), 0, 30, 30, 0, {}};
    set.profiles[1] = {int32_t(W), int32_t(H), int32_t(DEPTH), 0, 30, 30, 0, {}};
    // This set has colour only while the sample is asked for streams 3, so depth gets no image and
    // the sample can never count as complete for both.
    auto colourOnly = factory.GetSample(3, Set{set.profiles[0]}, nullptr);
    EXPECT_FALSE(colourOnly->IsComplete(3)) << "no plane for depth: never complete";
    auto first = factory.GetSample(3, set, nullptr);
    EXPECT_FALSE(first->IsComplete(0));
    first->ImportData(3, {Plane(1, 0, 1)}, {}, forge_->Data(), 0, std::nullopt);
    EXPECT_EQ(first->CompleteStreams(), 1u);
    EXPECT_FALSE(first->IsComplete(0));
    // Given the earlier sample, the factory reuses its complete colour image and supplies a new
    // depth image, which exists but does not count until a plane is imported.
    auto second = factory.GetSample(3, set, first);
    EXPECT_EQ(second->CompleteStreams(), 1u) << "the colour image is shared";
    KZTCapture::Sample a{}, b{};
    first->GetImages(1, &a);
    second->GetImages(3, &b);
    EXPECT_EQ(a.images[0], b.images[0]);
    EXPECT_NE(b.images[1], nullptr);
    ReleaseImages(a);
    ReleaseImages(b);
    KZTCapture::Sample out{};
    // Detaching moves the image out: the second sample no longer counts colour and hands out null
    // for it, and the reference now belongs to the caller.
    second->DetachImages(1, &out);
    EXPECT_EQ(second->CompleteStreams(), 0u);
    KZTCapture::Sample none{};
    second->GetImages(1, &none);
    EXPECT_EQ(none.images[0], nullptr);
    ReleaseImages(out);
    // Asking for a stream the sample has no slot for is an error of the caller and throws, unlike
    // a slot that was emptied, which gives null.
    EXPECT_THROW(colourOnly->DetachImages(2, &out), std::out_of_range);
}

// ---- Properties and projection -------------------------------------------------------------------

TEST_F(DeviceReads, OwnPropertiesAndTheBackEndsWithTheirPresetsAndRecords) {
    device_ = MakeDevice();
    float value = 1;
    script_->value = 9;
    // Property 201 is the device's own: the 1 in value is overwritten with 0, and the back end,
    // which would have answered 9, is not asked.
    EXPECT_EQ(device_->QueryProperty(201, &value), 0);
    EXPECT_EQ(value, 0.0f);
    EXPECT_EQ(script_->queries, 0);
    EXPECT_EQ(device_->QueryProperty(1, &value), 0);
    EXPECT_EQ(value, 9.0f);
    EXPECT_EQ(device_->QueryProperty(1, nullptr), KZT_STATUS_HANDLE_INVALID);

    // The mirror: any value but 0 (NaN too) is on.
    for (auto [set, want] : {std::pair{0.5f, 1.0f},
                             {0.0f, 0.0f},
                             {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                             {-0.0f, 0.0f}}) {
        // The value is stored as on or off by comparing it with 0: 0.5 becomes 1, NaN differs from
        // everything and becomes 1, and -0.0f equals 0 and stays off.
        ASSERT_EQ(device_->SetProperty(304, set), 0);
        ASSERT_EQ(device_->QueryProperty(304, &value), 0);
        EXPECT_EQ(value, want) << set;
    }
    EXPECT_TRUE(script_->sets.empty()) << "own properties stay here";
    ASSERT_EQ(device_->SetPropertyAuto(304, 1), 0);
    ASSERT_EQ(script_->autoSets.size(), 1u) << "automatic modes always go to the back end";

    KZTCapture::Device::PropertyInfo info;
    // The pattern makes the memcmp below fail if any byte is left unwritten, the reserved ones
    // included.
    std::memset(&info, 0x5A, sizeof info);
    ASSERT_EQ(device_->QueryPropertyInfo(304, &info), 0);
    KZTCapture::Device::PropertyInfo mirror{0, 1, 1, 1, 0, {}};
    EXPECT_EQ(std::memcmp(&info, &mirror, sizeof info), 0);
    ASSERT_EQ(device_->QueryPropertyInfo(302, &info), 0);
    // Differs from the mirror's record only in the fourth value, 0 instead of 1.
    KZTCapture::Device::PropertyInfo allow{0, 1, 1, 0, 0, {}};
    EXPECT_EQ(std::memcmp(&info, &allow, sizeof info), 0);
    ASSERT_EQ(device_->QueryPropertyInfo(5, &info), 0);
    EXPECT_EQ(info.minimum, -5.0f);
    EXPECT_EQ(info.automatic, 1);
    EXPECT_EQ(info.reserved[40], 77) << "the back end's whole record";
    EXPECT_EQ(device_->QueryPropertyInfo(5, nullptr), KZT_STATUS_HANDLE_INVALID);
    int32_t automatic = 5;
    EXPECT_EQ(device_->QueryPropertyAuto(3, &automatic), 0);
    EXPECT_EQ(automatic, 1);
    EXPECT_EQ(device_->QueryPropertyAuto(3, nullptr), KZT_STATUS_HANDLE_INVALID);

    // A refused value returns the back end's status and is not recorded for the restore.
    ASSERT_EQ(device_->SetProperty(2, 40.0f), 0);
    script_->setFailure = -2;
    EXPECT_EQ(device_->SetProperty(3, std::numeric_limits<float>::quiet_NaN()), -2);
    EXPECT_EQ(device_->SetPropertyAuto(6, 1), -2);
    script_->setFailure.reset();
    script_->sets.clear();
    script_->autoSets.clear();
    // The lists were cleared, so they show only what is replayed: the accepted 40 for property 2
    // and the automatic mode of 304. The two refused calls are absent, and so is the mirror's
    // value, which the device keeps for itself.
    device_->RestorePropertiesUponFocus();
    ASSERT_EQ(script_->sets.size(), 1u);
    EXPECT_EQ(script_->sets[0], (std::pair<int32_t, float>{2, 40.0f}));
    ASSERT_EQ(script_->autoSets.size(), 1u);
    EXPECT_EQ(script_->autoSets[0].first, 304);
}

TEST_F(DeviceReads, AllowingProfileChangesReReadsTheProfilesOnlyWhenTheFlagChanges) {
    device_ = MakeDevice();
    // Changes the script after the device has read it, so the count moves from 1 to 2 only if the
    // list is read again.
    script_->profiles.push_back({RGB24, 1, 1280, 720, 30, 0, 1});
    ASSERT_EQ(device_->SetProperty(302, 1.0f), 0);
    EXPECT_EQ(device_->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(1)), 2);
    script_->profiles.pop_back();
    // 2 means on, just as 1 did, so the flag does not change. The profile taken out of the script
    // is still counted until the flag really goes back to 0.
    ASSERT_EQ(device_->SetProperty(302, 2.0f), 0);
    EXPECT_EQ(device_->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(1)), 2)
        << "not re-read";
    float value = 0;
    ASSERT_EQ(device_->QueryProperty(302, &value), 0);
    EXPECT_EQ(value, 1.0f);
    ASSERT_EQ(device_->SetProperty(302, 0.0f), 0);
    EXPECT_EQ(device_->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(1)), 1);
    Set set{};
    set.profiles[0] = {int32_t(W), int32_t(H), int32_t(RGB24), 0, 30, 30, 0, {}};
    ASSERT_EQ(device_->SetProperty(302, 1.0f), 0);
    ASSERT_EQ(device_->SetStreamProfileSet(&set), 0);
    EXPECT_TRUE(script_->lastRequest.adaptive);
}

TEST_F(DeviceReads, TheProjectionIsPublishedUnderOneIdPerDeviceAndFollowsTheMirror) {
    device_ = MakeDevice();
    auto other = MakeDevice();
    float id = 0, again = 0, otherId = 0;
    ASSERT_EQ(device_->QueryProperty(3003, &id), 0);
    ASSERT_EQ(device_->QueryProperty(3003, &again), 0);
    ASSERT_EQ(other->QueryProperty(3003, &otherId), 0);
    EXPECT_EQ(id, again);
    EXPECT_NE(id, otherId);
    // The id comes as a float but is used as an integer metadata key, so it must have no fraction
    // for the cast below to be exact.
    EXPECT_EQ(id, std::floor(id));
    auto* metadata = static_cast<KZTMetadata*>(session_->QueryInstance(KZTMetadata::CUID));
    const auto uid = static_cast<uint32_t>(id);
    // Reads the session's copy afresh on each call. A negative size, which would become a huge
    // size_t, is taken as 0 and gives an empty vector.
    auto stored = [&] {
        std::vector<uint8_t> bytes(size_t(std::max(metadata->QueryBufferSize(uid), 0)));
        if (!bytes.empty()) metadata->QueryBuffer(uid, bytes.data(), int32_t(bytes.size()));
        return bytes;
    };
    std::vector<uint8_t> bytes = stored();
    ASSERT_EQ(bytes.size(), 640u + 2424u);
    uint32_t iuid = 0;
    // Bytes 12 to 15 of the serialised header hold the id of the implementation that can restore
    // the projection.
    std::memcpy(&iuid, bytes.data() + 12, 4);
    EXPECT_EQ(iuid, KZTFourCC("HX7C"));
    std::vector<uint8_t> want = script_->projection;
    want[1861] = 0;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + 640));
    ASSERT_EQ(device_->SetProperty(304, 1.0f), 0);
    bytes = stored();
    // Byte 1861 is the only one that may differ after the change: 0 with the mirror off, 1 with it
    // on.
    want[1861] = 1;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin() + 640)) << "re-serialised with the mirror";
    // No projection module is loaded: the module's projection cannot be made.
    EXPECT_EQ(device_->CreateProjection(), nullptr);
    device_.reset();
    EXPECT_EQ(metadata->QueryBufferSize(uid), 0) << "detached with the device";
}

TEST_F(DeviceReads, OlderSessionsGetTheSerialisedCopyRefreshed) {
    // For this device a session of version 7 still counts as older, while the mirror test takes
    // version 8 for a new one.
    VersionedSession& versioned = versioned_.emplace(*session_, 7);
    device_ = MakeDevice(&versioned);
    float id = 0;
    // Asking for the id comes first, so that there is a published copy for the change of the
    // mirror to refresh.
    ASSERT_EQ(device_->QueryProperty(3003, &id), 0);
    // Without a projection module no instance restores the copy: the refresh reports it.
    EXPECT_EQ(device_->SetProperty(304, 1.0f), KZT_STATUS_PARAM_UNSUPPORTED);
}

}  // namespace
