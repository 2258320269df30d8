// The enhanced device's SDK side with a real session's images: the pairing tolerance, the colour and
// depth rings, the photo control over a scripted back end, and the back end's stream callback.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "PlatformCameraDevice.h"
#include "Serialised.h"
#include "kzt/KZTMetadata.h"
#include "kzt/KZTSession.h"
#include "platform/clock.h"

namespace {

using kiv::ColourDepthRings;
using Profile = KZTCapture::Device::StreamProfile;

constexpr int64_t kMs = 10000;  // 100-ns units

// Owns one SDK session for a test. Images made from it belong to the caller, who has to release
// each one.
struct Session {
    Session() { EXPECT_EQ(KZTSession_Create(&session), KZT_STATUS_NO_ERROR); }
    ~Session() {
        if (session) session->Release();
    }
    // Only the stream type tells a colour image from a depth one here; the format is always depth
    // at 4 by 2. That is enough for the ring tests, which look only at time stamps.
    KZTImage* Image(int64_t timeStamp, KZTCapture::StreamType type = KZTCapture::STREAM_TYPE_DEPTH) {
        KZTImage::ImageInfo info{4, 2, KZTImage::PIXEL_FORMAT_DEPTH, 0};
        KZTImage* image = session->CreateImage(&info, nullptr);
        image->SetTimeStamp(timeStamp);
        image->SetStreamType(type);
        return image;
    }
    KZTSession* session = nullptr;
};

TEST(EnhancedTolerance, HalfADepthFramePeriodWithoutDividingByZero) {
    // The tolerance is half the period of the slowest rate: at 30 frames a second 10,000,000 / 30
    // / 2 = 166666 units, at 15 it is 333333. A minimum of zero gives way to the maximum, and if
    // neither is positive there is no tolerance at all.
    struct Case {
        float minimum, maximum;
        std::optional<int64_t> tolerance;
    } cases[] = {{30.0f, 30.0f, 166666}, {15.0f, 30.0f, 333333}, {0.0f, 30.0f, 166666},
                 {0.0f, 0.0f, std::nullopt}, {-1.0f, 0.0f, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minimum);
        EXPECT_EQ(kiv::DepthTolerance(c.minimum, c.maximum), c.tolerance);
    }
}

class EnhancedRings : public ::testing::Test {
  protected:
    // Stores an image made for the test; the ring keeps its own hold.
    void Colour(int64_t at) {
        KZTImage* image = session_.Image(at, KZTCapture::STREAM_TYPE_COLOR);
        rings_.StoreColour(image);
        image->Release();
    }
    void Depth(int64_t at) {
        KZTImage* image = session_.Image(at);
        rings_.StoreDepth(image);
        image->Release();
    }
    // Uses the tolerance for 30 frames a second, 166666 units or about 16.7 ms, and reduces the
    // pair to its time stamps, colour first. The images are held only until the stamps have been
    // read.
    std::optional<std::pair<int64_t, int64_t>> Pair() {
        auto pair = rings_.NextPair(166666);
        if (!pair) return std::nullopt;
        return std::make_pair(pair->first->QueryTimeStamp(), pair->second->QueryTimeStamp());
    }
    Session session_;
    ColourDepthRings rings_;
};

// A colour image is used up by its pairing, a depth image is not: the one at 1033 serves the
// colour images at 1020 and at 1040, 13 ms and 7 ms away.
TEST_F(EnhancedRings, PairsWithinHalfAFrameAtThirtyFramesASecond) {
    Depth(1000 * kMs);
    Colour(1010 * kMs);  // 10 ms apart: pairs
    EXPECT_EQ(Pair(), std::make_pair(1010 * kMs, 1000 * kMs));
    Colour(1020 * kMs);  // 20 ms after the only depth image: not yet
    // At 20 ms the gap is over the tolerance, but no later depth image has arrived yet, so the
    // colour image is kept for another try.
    EXPECT_EQ(Pair(), std::nullopt);
    Depth(1033 * kMs);  // 13 ms after it: pairs, the depth image stays for the next
    EXPECT_EQ(Pair(), std::make_pair(1020 * kMs, 1033 * kMs));
    Colour(1040 * kMs);
    EXPECT_EQ(Pair(), std::make_pair(1040 * kMs, 1033 * kMs));
}

TEST_F(EnhancedRings, ColourThatCanNeverPairIsDroppedAndTheNextTriedAtOnce) {
    Depth(2000 * kMs);
    Colour(1900 * kMs);  // older than every depth image by more than the tolerance
    Colour(1995 * kMs);
    // One call does both steps: it drops the image at 1900, which is 100 ms too old, and goes on
    // to the one at 1995, 5 ms from the depth image. Otherwise a stale image would cost the caller
    // a round.
    EXPECT_EQ(Pair(), std::make_pair(1995 * kMs, 2000 * kMs));
    EXPECT_EQ(Pair(), std::nullopt);  // the first one is gone
    // A later depth image proves that a colour image 50 ms before it finds no partner.
    Depth(2100 * kMs);
    Colour(2050 * kMs);
    // The image at 2050 lies 50 ms from both depth images. With one at 2100 already there, waiting
    // cannot bring a closer one, as depth arrives in time order.
    EXPECT_EQ(Pair(), std::nullopt);
}

TEST_F(EnhancedRings, WithoutDepthColourAccumulatesAndTheOldestGivesWay) {
    // Five images, 33 ms apart from 3000 to 3132, go into a ring that keeps four.
    for (int i = 0; i < 5; ++i) Colour((3000 + 33 * i) * kMs);
    EXPECT_EQ(Pair(), std::nullopt);
    Depth(3034 * kMs);
    // The first (3000) was replaced by the fifth; the oldest kept is 3033.
    EXPECT_EQ(Pair(), std::make_pair(3033 * kMs, 3034 * kMs));
    rings_.Reset();
    EXPECT_EQ(Pair(), std::nullopt);
}

TEST_F(EnhancedRings, TheDepthRingKeepsTwelve) {
    for (int i = 0; i < 13; ++i) Depth((4000 + 33 * i) * kMs);
    Colour(4000 * kMs);  // its partner was the oldest, replaced by the thirteenth
    auto pair = rings_.NextPair(166666);
    // After thirteen images the oldest one kept is at 4033. That is 33 ms after the colour image
    // and beyond the tolerance, so there is no partner left.
    EXPECT_EQ(pair, std::nullopt);
}

// When no depth image is near enough, the wait flag says whether a later one could still match. A
// photo should be held back only then; otherwise it would wait for an image that cannot come.
TEST_F(EnhancedRings, PhotosFindTheirDepthOrLearnWhetherToWait) {
    auto nearest = rings_.NearestDepth(5000 * kMs, 166666);
    EXPECT_FALSE(nearest.depth);
    EXPECT_TRUE(nearest.wait);  // nothing kept yet
    Depth(5005 * kMs);
    nearest = rings_.NearestDepth(5000 * kMs, 166666);
    ASSERT_TRUE(nearest.depth);
    EXPECT_EQ(nearest.depth->QueryTimeStamp(), 5005 * kMs);
    nearest = rings_.NearestDepth(5100 * kMs, 166666);  // later than every depth image: may come
    EXPECT_FALSE(nearest.depth);
    EXPECT_TRUE(nearest.wait);
    // The only depth image is 205 ms later than this photo, and those still to come will be later
    // still.
    nearest = rings_.NearestDepth(4800 * kMs, 166666);  // older than every one: never
    EXPECT_FALSE(nearest.depth);
    EXPECT_FALSE(nearest.wait);
}

}  // namespace

// Asks twice: the first call passes no buffer and learns the size, the second fills a buffer of
// that size. An object without the serialisation interface, or a failing first call, gives a
// negative status and no data.
camtest::Serialised camtest::Serialise(KZTBase& object) {
    Serialised out;
    auto* serializable = static_cast<KZTSerializableService*>(object.QueryInstance(KZTSerializableService::CUID));
    if (!serializable) return {KZT_STATUS_ITEM_UNAVAILABLE, 0, {}};
    KZTSerializableService::ProfileInfo profile{};
    out.status = serializable->QueryProfile(&profile, nullptr);
    if (out.status < 0) return out;
    out.data.resize(profile.dataSize);
    out.status = serializable->QueryProfile(&profile, out.data.data());
    out.iuid = profile.implDesc.iuid;
    return out;
}

namespace {

TEST(EnhancedDepthCopy, TheCopyKeepsTimeStreamAndSyncGroup) {
    Session session;
    // Gives nothing unless the entry is exactly four bytes and can be read, so a missing group is
    // told apart from a group numbered 0.
    auto group = [](KZTImage* image) -> std::optional<uint32_t> {
        auto* metadata = static_cast<KZTMetadata*>(image->QueryInstance(KZTMetadata::CUID));
        uint32_t value = 0;
        if (metadata->QueryBufferSize(0x24740F7D) != 4 ||
            metadata->QueryBuffer(0x24740F7D, reinterpret_cast<uint8_t*>(&value), 4) < 0)
            return std::nullopt;
        return value;
    };
    // Runs once with group 7 and once with none: the copy has to carry a group over, but must not
    // make one up.
    for (std::optional<uint32_t> grouped : {std::optional<uint32_t>(7), std::optional<uint32_t>()}) {
        SCOPED_TRACE(grouped.has_value());
        KZTImage* depth = session.Image(6000 * kMs);
        uint16_t pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        KZTImage::ImageData data{};
        data.format = KZTImage::PIXEL_FORMAT_DEPTH;
        data.planes[0] = reinterpret_cast<unsigned char*>(pixels);
        // The pitch is in bytes: four pixels of two bytes each.
        data.pitches[0] = 8;
        ASSERT_EQ(depth->ImportData(&data, 0), 0);
        // Set again after the import, so that the stamp being checked does not depend on what the
        // import does to it.
        depth->SetTimeStamp(6000 * kMs);
        if (grouped) {
            auto* metadata = static_cast<KZTMetadata*>(depth->QueryInstance(KZTMetadata::CUID));
            ASSERT_EQ(metadata->AttachBuffer(0x24740F7D, reinterpret_cast<const uint8_t*>(&*grouped), 4), 0);
        }
        KZTImage* copy = kiv::CopyWithSyncGroup(*session.session, depth);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, depth);
        EXPECT_EQ(copy->QueryTimeStamp(), 6000 * kMs);
        EXPECT_EQ(copy->QueryStreamType(), KZTCapture::STREAM_TYPE_DEPTH);
        EXPECT_EQ(group(copy), grouped);
        copy->Release();
        depth->Release();
    }
}

// ---- Photo control --------------------------------------------------------------------------------

// A back end that answers photos when the test says so.
class PhotoBackend final : public KZTBaseImpl<KZTPlatformCameraBase> {
  public:
    std::vector<Profile> photos;
    // Photos may be taken from several threads at once, and each of them appends to the list.
    std::mutex mutex;
    std::vector<KZTPlatformCameraControl::Handler*> taken;  // guarded by mutex
    // A negative value refuses the photo before its handler is recorded, so a refused photo leaves
    // no trace here.
    kztStatus takeStatus = 0;

    kztStatus QueryProfileNum(int32_t*) override { return 0; }
    kztStatus SetStreamProfile(const Profile&) override { return 0; }
    kztStatus QueryStreamProfile(int32_t, Profile*) override { return -3; }
    // An index past the end gives -3, which is how a caller walking the list finds where it stops.
    kztStatus QueryPhotoProfile(int32_t index, Profile* profile) override {
        if (index < 0 || static_cast<size_t>(index) >= photos.size()) return -3;
        *profile = photos[static_cast<size_t>(index)];
        return 0;
    }
    kztStatus StartStreaming(KZTPlatformCameraControl::Handler*) override { return 0; }
    kztStatus StopStreaming() override { return 0; }
    // Only stores the handler and never calls it. The tests play the engine themselves by calling
    // OnSample or OnError on the controller.
    kztStatus TakePhoto(const Profile&, KZTPlatformCameraControl::Handler* handler) override {
        if (takeStatus < 0) return takeStatus;
        std::lock_guard lock(mutex);
        taken.push_back(handler);
        return 0;
    }
    kztStatus QueryProperty(Property, float*) override { return -3; }
    kztStatus QueryPropertyInfo(Property, PropertyInfo*) override { return -3; }
    kztStatus QueryPropertyAuto(Property, int32_t*, float*) override { return -3; }
    kztStatus SetPropertyAuto(Property, int32_t, float) override { return -3; }
    kztStatus SetProperty(Property, float) override { return -3; }
};

TEST(EnhancedPhotoDepth, TheCopyCarriesTheProjectionOfTheFirstPhotoProfileOfThePhotosSize) {
    Session session;
    auto* backend = new PhotoBackend;
    // The adapter takes over the reference from new. The raw pointer stays usable for as long as
    // the adapter lives, which is why it is declared for the whole test.
    const auto adapter = kiv::AdaptPlatformBackend(backend);  // releases it
    Profile large{};
    large.width = 1920, large.height = 1080, large.format = KZTImage::PIXEL_FORMAT_YUY2;
    Profile small = large;
    small.width = 640, small.height = 480;
    // The same size as the small profile and different only in frame rate, so a lookup by size
    // meets two candidates and has to take the earlier one.
    Profile slower = small;
    slower.frameRateMax = 15;
    backend->photos = {large, small, slower};
    // Makes a projection whose record is 100 bytes of one value, so that a single stored byte
    // identifies it.
    auto projection = [](unsigned char fill) {
        return std::shared_ptr<KZTBase>(
            kiv::camera::MakePlatformCameraProjection([fill] { return std::vector<unsigned char>(100, fill); }, false),
            [](KZTBase* b) { b->Release(); });
    };
    // Runs parallel to the photo profiles by index: fill 1 belongs to the large one, 2 to the
    // small one and 3 to the slower one.
    const std::vector<std::shared_ptr<KZTBase>> all{projection(1), projection(2), projection(3)};
    struct Case {
        const char* name;
        int32_t width, height;
        std::vector<std::shared_ptr<KZTBase>> projections;
        int expected;  // the record's fill, -1: no projection
    } cases[] = {
        {"the first of its size", 640, 480, all, 2},
        {"the large one", 1920, 1080, all, 1},
        {"no profile of its size", 320, 240, all, -1},
        {"fewer projections than profiles", 640, 480, {all[0]}, -1},
        {"its projection failed", 640, 480, {all[0], nullptr, all[2]}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KZTImage* depth = session.Image(7000 * kMs);
        auto* metadata = static_cast<KZTMetadata*>(depth->QueryInstance(KZTMetadata::CUID));
        const uint8_t stale[4] = {9, 9, 9, 9};  // the stereo camera's projection of the kept image
        ASSERT_EQ(metadata->AttachBuffer(0x3546785A, stale, 4), 0);
        // Finds the profile by the photo's size and takes the projection at the same index. An
        // index beyond the list, or a null entry, counts as no projection; it does not fall back
        // to the next profile of that size.
        kiv::AttachPhotoProjection(depth, {c.width, c.height, KZTImage::PIXEL_FORMAT_YUY2, 0}, backend, c.projections);
        const int32_t size = metadata->QueryBufferSize(0x3546785A);
        if (c.expected < 0) {
            // The stale entry has to be gone even when nothing replaces it, since it describes a
            // different camera geometry from the photo's.
            EXPECT_LE(size, 0);
        } else {
            // The stored entry has 640 bytes in front of the 100-byte record, so the byte at
            // offset 640 is the first one of the fill.
            ASSERT_EQ(size, 640 + 100);
            std::vector<uint8_t> stored(static_cast<size_t>(size));
            ASSERT_EQ(metadata->QueryBuffer(0x3546785A, stored.data(), size), 0);
            EXPECT_EQ(stored[640], c.expected);
        }
        depth->Release();
    }
}

// Notes each answer as its number, positive for a sample and negative for an error. Numbers have
// to start at 1, because 0 would look the same either way.
class Answers final : public KZTPlatformCameraControl::Handler {
  public:
    explicit Answers(std::vector<int>* order, int id) : order_(order), id_(id) {}
    void OnSample(KZTCapture::Sample&) override { order_->push_back(id_); }
    void OnError() override { order_->push_back(-id_); }

  private:
    std::vector<int>* order_;
    int id_;
};

class EnhancedPhotos : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_ = new PhotoBackend;
        Profile p{};
        p.width = 1920, p.height = 1080, p.format = KZTImage::PIXEL_FORMAT_YUY2;
        backend_->photos.push_back(p);
        photo_ = p;
        adapter_ = kiv::AdaptPlatformBackend(backend_);  // releases it
        // The first callback completes a photo before its handler is answered, the second makes a
        // projection. Both can be told to throw. The controller starts with one reference, which
        // TearDown or the test itself gives back.
        control_ = new kiv::PlatformCameraController(
            [this](KZTCapture::Sample&) {
                if (photoFails_) throw std::runtime_error("no depth face");
                ++completed_;
            },
            [this](int32_t width, int32_t height, bool rectified) -> KZTProjection* {
                if (projectionFails_) throw std::runtime_error("no projection");
                // Records the request and returns null, so a made projection and a refused one
                // look alike to the caller. Tests have to compare this list to tell them apart.
                projections_.push_back({width, height, rectified});
                return nullptr;
            },
            adapter_, backend_);
    }
    void TearDown() override {
        // A test that releases the controller itself sets the pointer to null, which prevents a
        // second release here.
        if (control_) control_->Release();
    }
    // Not an owner: adapter_ keeps the back end alive.
    PhotoBackend* backend_ = nullptr;
    std::shared_ptr<kiv::camera::PlatformBackend> adapter_;
    kiv::PlatformCameraController* control_ = nullptr;
    Profile photo_{};
    int completed_ = 0;
    bool photoFails_ = false;
    bool projectionFails_ = false;
    std::vector<std::tuple<int32_t, int32_t, bool>> projections_;
    std::vector<int> order_;
};

TEST_F(EnhancedPhotos, ProfilesAndRefusedPhotos) {
    Profile p{};
    EXPECT_EQ(control_->QueryPhotoProfile(0, &p), 0);
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(control_->QueryPhotoProfile(1, &p), -3);
    EXPECT_EQ(control_->TakePhoto(photo_, nullptr), -3);
    backend_->takeStatus = -3;
    Answers a(&order_, 1);
    // A refused photo must not stay in the queue. If it did, the release below would wait for an
    // answer and the handler would get an error.
    EXPECT_EQ(control_->TakePhoto(photo_, &a), -3);
    Profile missing = photo_;
    missing.width = 7;
    EXPECT_EQ(control_->CreatePhotoProjection(missing), nullptr);
    control_->Release();  // nothing pending: no wait, no answer
    control_ = nullptr;
    EXPECT_TRUE(order_.empty());
}

// Answers carry nothing that names their photo, so the controller gives each one to the oldest
// photo still waiting.
TEST_F(EnhancedPhotos, AnswersGoToTheHandlersInOrder) {
    Answers first(&order_, 1), second(&order_, 2), third(&order_, 3);
    ASSERT_EQ(control_->TakePhoto(photo_, &first), 0);
    ASSERT_EQ(control_->TakePhoto(photo_, &second), 0);
    ASSERT_EQ(control_->TakePhoto(photo_, &third), 0);
    KZTCapture::Sample sample{};
    control_->OnSample(sample);
    control_->OnError();  // the engine's error notice answers the next one
    control_->OnSample(sample);
    EXPECT_EQ(order_, (std::vector<int>{1, -2, 3}));
    // Only the two samples run the completion callback; the error goes straight to its handler.
    EXPECT_EQ(completed_, 2);
}

TEST_F(EnhancedPhotos, AFailedCompletionIsAnsweredWithAnError) {
    Answers first(&order_, 1), second(&order_, 2);
    ASSERT_EQ(control_->TakePhoto(photo_, &first), 0);
    ASSERT_EQ(control_->TakePhoto(photo_, &second), 0);
    KZTCapture::Sample sample{};
    photoFails_ = true;
    // The exception must not reach the engine's calling thread. The first handler gets an error in
    // its place and leaves the queue, so the next sample goes to the second handler and not to the
    // first again.
    EXPECT_NO_THROW(control_->OnSample(sample));
    photoFails_ = false;
    control_->OnSample(sample);
    EXPECT_EQ(order_, (std::vector<int>{-1, 2}));
}

TEST_F(EnhancedPhotos, ProjectionsOnlyForOfferedProfilesWithTheirSizeAndRectification) {
    Profile unrectified{};
    unrectified.width = 640, unrectified.height = 480, unrectified.format = KZTImage::PIXEL_FORMAT_YUY2;
    // This option marks an unrectified photo and reaches the projection callback as rectified =
    // false. The fixture's profile lacks it and gives true.
    unrectified.options = 0x10000;
    backend_->photos.push_back(unrectified);
    EXPECT_EQ(control_->CreatePhotoProjection(photo_), nullptr);
    EXPECT_EQ(control_->CreatePhotoProjection(unrectified), nullptr);
    Profile other = unrectified;
    other.options = 0;  // every byte counts
    EXPECT_EQ(control_->CreatePhotoProjection(other), nullptr);
    // Two entries for three calls: the profile that is not offered was refused before the callback
    // was reached.
    EXPECT_EQ(projections_, (std::vector<std::tuple<int32_t, int32_t, bool>>{{1920, 1080, true}, {640, 480, false}}));
    projectionFails_ = true;  // logged, and null
    EXPECT_EQ(control_->CreatePhotoProjection(photo_), nullptr);
}

TEST_F(EnhancedPhotos, ConcurrentPhotosAreEachAnsweredOnce) {
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::vector<int>> orders(kThreads);
    std::vector<std::unique_ptr<Answers>> handlers;
    // Each handler writes to its own vector. The outer vector has its full size from the start, so
    // the pointers into it stay valid.
    for (int t = 0; t < kThreads; ++t) handlers.push_back(std::make_unique<Answers>(&orders[t], t + 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) EXPECT_EQ(control_->TakePhoto(photo_, handlers[t].get()), 0);
        });
    for (auto& thread : threads) thread.join();
    KZTCapture::Sample sample{};
    // All 4 * 25 = 100 photos are pending by now and are answered from this one thread, so only
    // the queueing runs concurrently. A lost or doubled entry would show up as a wrong count for
    // some handler.
    for (int i = 0; i < kThreads * kEach; ++i) control_->OnSample(sample);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(orders[t].size(), static_cast<size_t>(kEach));
}

TEST_F(EnhancedPhotos, TeardownWaitsFiveSecondsThenAnswersWhatIsLeft) {
    // The five seconds are counted on this clock, so they pass only when the test advances it.
    platform::FakeClockScope scoped;
    auto& clock = scoped.clock();
    Answers first(&order_, 1), second(&order_, 2);
    ASSERT_EQ(control_->TakePhoto(photo_, &first), 0);
    ASSERT_EQ(control_->TakePhoto(photo_, &second), 0);
    std::atomic<bool> released{false};
    // Read before the thread starts, so that a wait begun at once is still seen as new.
    uint64_t since = clock.waitsBegun();
    // Takes the pointer out of the fixture, because the thread gives back the only reference and
    // TearDown must not do so again.
    kiv::PlatformCameraController* control = std::exchange(control_, nullptr);
    std::thread teardown([&] {
        control->Release();
        released = true;
    });
    ASSERT_TRUE(clock.awaitFreshWaiters(1, since));
    since = clock.waitsBegun();
    KZTCapture::Sample sample{};
    // The first answer comes while the teardown waits; the second never does.
    control->OnSample(sample);
    // The answer wakes the teardown, which finds one photo left and waits again. Advancing the
    // clock before that second wait has begun would make the timing below unreliable.
    ASSERT_TRUE(clock.awaitFreshWaiters(1, since));
    clock.advance(std::chrono::milliseconds(4999));
    // At 4999 ms it still has to be waiting; the one millisecond more reaches 5000 and lets it go.
    EXPECT_FALSE(released.load());
    clock.advance(std::chrono::milliseconds(1));
    teardown.join();
    // The photo that was never answered gets an error from the teardown itself, so no handler is
    // left without an answer.
    EXPECT_EQ(order_, (std::vector<int>{1, -2}));
}

// ---- Stream callback ------------------------------------------------------------------------------

class MessageSink final : public kiv::camera::StreamSink {
  public:
    void OnFrame(const kiv::camera::Frame&) override {}
    void OnServiceMessage(int32_t flag) override { messages.push_back(flag); }
    std::vector<int32_t> messages;
};

TEST(EnhancedStreamCallback, SamplesReachTheDeviceAndErrorsBecomeServiceMessageOne) {
    MessageSink sink;
    kiv::camera::StreamRelay relay(sink);
    int samples = 0;
    // The first entry receives samples, the second decides where an error notice runs. With the
    // second one null the notice runs directly within OnError, so the sink already has its message
    // on the checks below.
    auto callback = kiv::camera::MakeBufferCallback(relay.Handler(), {[&](void*) { ++samples; }, nullptr});
    KZTPlatformCameraControl::Handler* face = kiv::HandlerOf(callback.get());
    KZTCapture::Sample sample{};
    face->OnSample(sample);
    face->OnError();
    EXPECT_EQ(samples, 1);
    EXPECT_EQ(sink.messages, (std::vector<int32_t>{1}));

    // A sample entry that fails, or none: logged or ignored, nothing reaches the back end's thread.
    auto failing = kiv::camera::MakeBufferCallback(relay.Handler(), {[](void*) { throw std::runtime_error("refused"); }, nullptr});
    EXPECT_NO_THROW(kiv::HandlerOf(failing.get())->OnSample(sample));
    auto none = kiv::camera::MakeBufferCallback(relay.Handler(), {});
    EXPECT_NO_THROW(kiv::HandlerOf(none.get())->OnSample(sample));
    // A device that runs the notice on a thread of its own gets it to run there.
    std::vector<std::function<void()>> deferred;
    // This entry only stores the notice. The sink's count stays at 1 after OnError and rises to 2
    // once the stored function is called.
    auto handed = kiv::camera::MakeBufferCallback(
        relay.Handler(), {nullptr, [&](std::function<void()> notify) { deferred.push_back(std::move(notify)); }});
    kiv::HandlerOf(handed.get())->OnError();
    EXPECT_EQ(sink.messages.size(), 1u);
    ASSERT_EQ(deferred.size(), 1u);
    deferred[0]();
    EXPECT_EQ(sink.messages, (std::vector<int32_t>{1, 1}));
    // From here on the relay no longer reaches the sink. The callback may outlive the device, so a
    // late error has to end in the relay.
    relay.Detach();
    EXPECT_NO_THROW(face->OnError());  // the device has gone: dropped
    EXPECT_EQ(sink.messages.size(), 2u);
}

}  // namespace
