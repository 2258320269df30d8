// The wrapper's capture path over the camera module library and stepped simulated cameras: the
// shared-memory allocator over the real frame pools, the stream slots, the image of each grab in a
// pool block, repeated frames, start failures, failed grabs, a lost device and faults in callbacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "CameraWrapperStream.h"
#include "RecordingLogger.h"
#include "SharedMemoryAllocator.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "SteppedCamera.h"
#include "kiv/Exceptions.h"
#include "platform/clock.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace {

namespace fs = std::filesystem;
using kiv::ProfileInfo;

constexpr uint32_t kSerial = 1000001;
constexpr long kFail = static_cast<long>(0x80004005u);
constexpr long kDeviceLost = static_cast<long>(0xC00D3EA2u);

std::string What(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---- the allocator over the real pools ----

TEST(SharedMemoryAllocator, PoolGrowthCapAndTexts) {
    kivtest::RecordingLogger logger;
    logger.SetLevel(tqsdk::LOG_VERBOSE);
    hx7::SharedMemoryAllocator allocator(2);
    EXPECT_EQ(What([&] { allocator.CreateBufferPool(0); }),
              "void SharedMemoryAllocator::CreateBufferPool(int) @ \"SharedMemoryAllocator\"(8) : requested pool size is zero");
    EXPECT_THROW(allocator.CreateBufferPool(0), std::invalid_argument);
    EXPECT_EQ(allocator.BlockSize(), 0);

    allocator.CreateBufferPool(1000);
    allocator.CreateBufferPool(1000);  // an equal size keeps the pool
    EXPECT_EQ(allocator.BlockSize(), 3112);
    EXPECT_EQ(allocator.PoolCount(), 1u);

    std::vector<unsigned char*> held;
    for (int i = 0; i < 9; ++i) held.push_back(allocator.GetBuffer());
    EXPECT_EQ(allocator.PoolCount(), 2u);  // the ninth came from a second pool of eight
    for (unsigned char* data : held) {
        uint32_t words[2];
        std::memcpy(words, data - 2112, sizeof words);
        EXPECT_EQ(words[0], 0u);
        EXPECT_EQ(words[1], 1u);
        CZtBufferMavo* buffer = allocator.FindByImage(data);
        ASSERT_NE(buffer, nullptr);
        BYTE* block = nullptr;
        int32_t index = 0, pool = 0;
        uint32_t dataSize = 0, blockSize = 0;
        ASSERT_EQ(buffer->GetBufferInfo(&block, &index, &pool, &dataSize, &blockSize), S_OK);
        EXPECT_EQ(block + 2112, data);
        EXPECT_EQ(dataSize, 3112u);
        EXPECT_EQ(buffer->LockCount(), 1u);
    }
    for (int i = 9; i < 16; ++i) held.push_back(allocator.GetBuffer());
    // At the cap of two pools nothing more is handed out, and the set does not grow.
    EXPECT_EQ(What([&] { allocator.GetBuffer(); }),
              "unsigned char *SharedMemoryAllocator::GetBuffer() @ \"SharedMemoryAllocator\"(21) : no free buffer found");
    EXPECT_EQ(allocator.PoolCount(), 2u);

    // A client that scribbles over the header cannot redirect the release: the block is found from its
    // image in service memory.
    std::memset(held[0] - 2112, 0xA5, 2112);
    CZtBufferMavo* first = allocator.FindByImage(held[0]);
    allocator.ReleaseBuffer(held[0]);
    EXPECT_EQ(first->LockCount(), 0u);
    allocator.ReleaseBuffer(held[1] + 4);  // not an image start: left alone
    EXPECT_EQ(allocator.FindByImage(held[1])->LockCount(), 1u);
    EXPECT_EQ(What([&] { allocator.ReleaseBuffer(nullptr); }),
              "void SharedMemoryAllocator::ReleaseBuffer(unsigned char *) @ \"SharedMemoryAllocator\"(46) : buffer is nullptr");
    EXPECT_EQ(allocator.GetBuffer(), held[0]);  // the freed block is taken again

    EXPECT_EQ(What([&] { allocator.ReleaseBufferPool(0); }),
              "void SharedMemoryAllocator::ReleaseBufferPool(int) @ \"SharedMemoryAllocator\"(59) : size is zero");
    EXPECT_EQ(What([&] { allocator.ReleaseBufferPool(999); }),
              "void SharedMemoryAllocator::ReleaseBufferPool(int) @ \"SharedMemoryAllocator\"(62) : buffer pool "
              "release error, wrong block size");
    allocator.ReleaseBufferPool(1000);  // only logged: blocks stay valid for their holders
    EXPECT_EQ(allocator.PoolCount(), 2u);
    for (unsigned char* data : held) allocator.ReleaseBuffer(data);

    // Another size replaces the pools.
    allocator.CreateBufferPool(500);
    EXPECT_EQ(allocator.BlockSize(), 2612);
    EXPECT_EQ(allocator.PoolCount(), 1u);
}

TEST(SharedMemoryAllocator, CallbacksNeverThrow) {
    kivtest::RecordingLogger logger;
    logger.SetLevel(tqsdk::LOG_DEBUG);
    hx7::SharedMemoryAllocator allocator(1);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(hx7::CameraWrapper::CreateBufferPoolCallback(100, nullptr));
    EXPECT_FALSE(hx7::CameraWrapper::GetBufferCallback(&out, nullptr));
    EXPECT_FALSE(hx7::CameraWrapper::GetBufferCallback(nullptr, &allocator));
    EXPECT_FALSE(hx7::CameraWrapper::ReleaseBufferCallback(nullptr, &allocator));
    EXPECT_FALSE(hx7::CameraWrapper::ReleaseBufferPoolCallback(100, nullptr));
    EXPECT_FALSE(hx7::CameraWrapper::CreateBufferPoolCallback(0, &allocator));
    EXPECT_FALSE(hx7::CameraWrapper::GetBufferCallback(&out, &allocator));  // no pool yet
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(hx7::CameraWrapper::CreateBufferPoolCallback(100, &allocator));
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(hx7::CameraWrapper::GetBufferCallback(&out, &allocator));
        blocks.push_back(out);
    }
    EXPECT_FALSE(hx7::CameraWrapper::GetBufferCallback(&out, &allocator));  // at the cap
    EXPECT_FALSE(hx7::CameraWrapper::ReleaseBufferPoolCallback(99, &allocator));
    for (void* block : blocks) EXPECT_TRUE(hx7::CameraWrapper::ReleaseBufferCallback(block, &allocator));
    EXPECT_TRUE(hx7::CameraWrapper::ReleaseBufferPoolCallback(100, &allocator));

    std::vector<std::string> errors;
    for (const auto& r : logger.Records())
        if (r.level == tqsdk::LOG_ERROR) errors.push_back(r.message);
    const std::vector<std::string> expected{
        "user context null",
        "user context/buffer null",
        "user context/buffer null",
        "user context/buffer null",
        "user context is null",
        "void SharedMemoryAllocator::CreateBufferPool(int) @ \"SharedMemoryAllocator\"(8) : requested pool size is zero",
        "unsigned char *SharedMemoryAllocator::GetBuffer() @ \"SharedMemoryAllocator\"(21) : no free buffer found",
        "unsigned char *SharedMemoryAllocator::GetBuffer() @ \"SharedMemoryAllocator\"(21) : no free buffer found",
        "void SharedMemoryAllocator::ReleaseBufferPool(int) @ \"SharedMemoryAllocator\"(62) : buffer pool release "
        "error, wrong block size"};
    EXPECT_EQ(errors, expected);
}

TEST(CaptureTables, StreamIndexAndPixelFormats) {
    kivtest::RecordingLogger logger;
    EXPECT_EQ(hx7::StreamTypeToIndex(KZTCapture::STREAM_TYPE_DEPTH), 1);
    EXPECT_EQ(hx7::StreamTypeToIndex(KZTCapture::STREAM_TYPE_LEFT), 2);
    EXPECT_EQ(hx7::StreamTypeToIndex(KZTCapture::STREAM_TYPE_RIGHT), 3);
    EXPECT_EQ(hx7::StreamTypeToIndex(KZTCapture::STREAM_TYPE_IR), 0);
    ASSERT_FALSE(logger.Records().empty());
    EXPECT_EQ(logger.Records().back().message, "Unknown stream type !");
    struct Row {
        int format;
        uint32_t type;
        uint32_t expected;
    };
    const Row rows[] = {{HX_LUMINANCE8, 2, 0},        {HX_LUMINANCE8, 8, 0x10004},  {HX_LUMINANCE16, 2, 0x20000},
                        {HX_LUMINANCE16, 8, 0x40000}, {HX_LUMINANCE16, 16, 0x40000}, {HX_LUMINANCE16, 1, 0},
                        {HX_RGB8, 1, 0x10003},        {HX_BGRA8, 1, 0x10002},       {HX_NATIVE_YUY2, 1, 0x10000},
                        {HX_NATIVE_YUY2 + 1, 1, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(hx7::ToKztPixelFormat(r.format, r.type), r.expected) << r.format << " " << r.type;
}

// ---- streaming over a stepped simulated camera ----

struct Received {
    std::vector<kiv::ImageInfo> planes;
    uint32_t scope = 0;
    bool inPool = false;  // the data is the image of a held pool block
    int frame = -1;       // the block's token, to tell blocks apart
    int64_t fromLibrary = 0, delivered = 0;  // the wrapper's hand-over time, and the clock at the callback
};

class Capture : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.SetLevel(tqsdk::LOG_DEBUG);
        camera_sim_.Start("hx7_capture_test_", kSerial);
        wrapper_ = std::make_unique<hx7::CameraWrapper>(kSerial);
        wrapper_->OnDeviceConnected(nullptr);
        ASSERT_FALSE(wrapper_->Profiles().empty());
        ASSERT_EQ(wrapper_->ResumeDevice(true), KZT_STATUS_NO_ERROR);
        callbacks_.onFrame = [this](kiv::IImageWrapper& image) {
            Received r;
            r.planes = image.ImageInfos();
            r.scope = image.StreamTypeScope();
            r.fromLibrary = wrapper_->LastFrameFromLibrary();
            r.delivered = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              platform::clock()->now().time_since_epoch()).count();
            if (CZtBufferMavo* b = CZtBufferPoolMavoEx::FindByImageInProcess(image.Data()))
                r.inPool = b->LockCount() > 0;
            std::lock_guard lock(mutex_);
            frames_.push_back(r);
            cv_.notify_all();
            if (throwInFrame_) throw std::runtime_error("client fault");
        };
        callbacks_.onFrameFailure = [this](long hr) {
            std::lock_guard lock(mutex_);
            failures_.push_back(hr);
            cv_.notify_all();
        };
    }
    void TearDown() override {
        wrapper_.reset();
        camera_sim_.Stop();
    }
    std::shared_ptr<simcam::VideoCamera> Video() {
        return simcam::VideoCamera::of(simcam::CameraRegistry::instance().find(kSerial));
    }
    bool StepUntilFrames(size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return frames_.size() >= count; });
    }
    bool AwaitFailures(size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return failures_.size() >= count; });
    }
    ProfileInfo Find(uint32_t type) {
        const std::vector<ProfileInfo> all = wrapper_->Profiles();
        auto it = std::find_if(all.begin(), all.end(), [&](const ProfileInfo& p) {
            return p.streamType == type && (type != 1 || p.format == 0x10000);
        });
        EXPECT_NE(it, all.end());
        return it == all.end() ? ProfileInfo{} : *it;
    }
    std::vector<Received> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<long> Failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    size_t Count(int32_t level, const std::string& text) {
        size_t n = 0;
        for (const auto& r : logger_.Records()) n += r.level == level && r.message == text;
        return n;
    }

    kivtest::RecordingLogger logger_;
    std::unique_ptr<hx7::CameraWrapper> wrapper_;
    kiv::IStreamWrapper::StreamCallbacks callbacks_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> frames_;
    std::vector<long> failures_;
    bool throwInFrame_ = false;
    hx7test::SteppedCamera camera_sim_;
};

TEST_F(Capture, EveryGrabIsOneImageInAPoolBlock) {
    const ProfileInfo depth = Find(2), left = Find(8), right = Find(16), color = Find(1);
    auto stream = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({color, depth, left, right}, true), callbacks_, 0);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->ReadStreamAsync());
    ASSERT_TRUE(StepUntilFrames(6));
    stream->Close();
    const auto frames = Frames();
    ASSERT_GE(frames.size(), 6u);
    bool sawColor = false;
    int64_t lastGrab = 0;
    for (const Received& r : frames) {
        EXPECT_TRUE(r.inPool);
        // Each image's own hand-over from the library, stamped before it was passed on.
        EXPECT_GT(r.fromLibrary, lastGrab);
        EXPECT_LE(r.fromLibrary, r.delivered);
        lastGrab = r.fromLibrary;
        ASSERT_GE(r.planes.size(), 3u);
        // Colour (when its frame is new), then depth, left and right; offsets from the lowest plane.
        const size_t first = r.planes.size() - 3;
        EXPECT_EQ(r.planes[first].streamType, 2u);
        EXPECT_EQ(r.planes[first + 1].streamType, 8u);
        EXPECT_EQ(r.planes[first + 2].streamType, 16u);
        uint32_t lowest = UINT32_MAX;
        for (const auto& p : r.planes) lowest = std::min(lowest, p.offset);
        for (const auto& p : r.planes) {
            EXPECT_EQ(p.format, p.format2);
            EXPECT_EQ(p.reserved, 0u);
            EXPECT_GT(p.timeStamp, 116444736000000000LL);  // calendar time since 1601
        }
        EXPECT_EQ(r.planes[first].format, 0x20000u);
        EXPECT_EQ(r.planes[first].pitch, r.planes[first].width * 2);
        EXPECT_EQ(r.planes[first + 1].format, 0x40000u);
        if (first == 1) {
            sawColor = true;
            EXPECT_EQ(r.planes[0].streamType, 1u);
            EXPECT_EQ(r.planes[0].format, 0x10000u);
            EXPECT_EQ(r.planes[0].width, color.width);
            EXPECT_EQ(r.planes[0].pitch, color.width * 2);
            EXPECT_EQ(r.scope, 27u);
        } else {
            EXPECT_EQ(r.scope, 26u);
        }
    }
    EXPECT_TRUE(sawColor);
    EXPECT_TRUE(Failures().empty());
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "Grab Thread finished execution"), 1u);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "No Active profiles - not starting HX7"), 1u);  // Close restarts nothing
}

TEST_F(Capture, SlotsFollowTheSetsAndCloseResetsThem) {
    const ProfileInfo depth = Find(2), color = Find(1);
    // Depth only: no colour plane ever.
    auto stream = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({depth}, false), callbacks_, 0);
    ASSERT_TRUE(StepUntilFrames(2));
    // A second set without Close keeps the depth slot: depth stays enabled though only colour is asked.
    auto second = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({color}, false), callbacks_, 0);
    EXPECT_EQ(Count(tqsdk::LOG_DEBUG, "DEPTH stream active - enabling Z"), 2u);
    // Colour frames of the new set may already have arrived; the ones after it are counted from here.
    const size_t before = Frames().size();
    ASSERT_TRUE(StepUntilFrames(before + 2));
    const auto frames = Frames();
    // Depth frames, then colour frames only: depth is not in the second set.
    const auto firstColour = std::find_if(frames.begin(), frames.end(), [](const Received& r) {
        return !r.planes.empty() && r.planes[0].streamType == 1u;
    });
    ASSERT_GE(firstColour - frames.begin(), 2);
    for (auto it = frames.begin(); it != frames.end(); ++it)
        for (const auto& p : it->planes) EXPECT_EQ(p.streamType, it < firstColour ? 2u : 1u);
    second->Close();
    // After Close every slot is reset: an empty set starts nothing and fails as a device failure.
    try {
        wrapper_->CreateVideoStream(kiv::ProfileSet::Of({}, false), callbacks_, 0);
        ADD_FAILURE() << "started without an active slot";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), KZT_STATUS_DEVICE_FAILED);
    }
    EXPECT_EQ(Count(tqsdk::LOG_WARN, "Start Capture failed"), 1u);
    stream->Close();
}

TEST_F(Capture, BusyCameraIsRefusedAsBusy) {
    simcam::CameraRegistry::instance().find(kSerial)->setStreaming(1);  // another process streams
    try {
        wrapper_->CreateVideoStream(kiv::ProfileSet::Of({Find(2)}, false), callbacks_, 0);
        ADD_FAILURE() << "started on a busy camera";
    } catch (const kiv::CameraStatusException& e) {
        // The library reports the camera in use; any other start failure would be -201, never E_FAIL.
        EXPECT_EQ(e.Status(), KZT_STATUS_DEVICE_BUSY) << e.what();
    }
    simcam::CameraRegistry::instance().find(kSerial)->setStreaming(0);
}

TEST_F(Capture, UnpluggedMidStreamReportsDeviceLostOnceAndStops) {
    auto stream = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({Find(2)}, false), callbacks_, 0);
    ASSERT_TRUE(StepUntilFrames(2));
    simcam::CameraRegistry::instance().find(kSerial)->unplug();
    ASSERT_TRUE(AwaitFailures(1));
    // The task grabs no more: no second failure however long it runs.
    EXPECT_EQ(Failures(), std::vector<long>{kDeviceLost});
    stream->Close();
    EXPECT_EQ(Failures(), std::vector<long>{kDeviceLost});
}

// A stall fails the grab within the library's own time-out, and the frames flow again afterwards.
TEST_F(Capture, StallFailsTheGrabAndStreamingRecovers) {
    auto stream = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({Find(2)}, false), callbacks_, 0);
    ASSERT_TRUE(StepUntilFrames(1));
    Video()->inject(simcam::Stream::Depth, simcam::VideoFault::Stall, -1);
    ASSERT_TRUE(AwaitFailures(1));
    Video()->resume(simcam::Stream::Depth);
    const size_t frames = Frames().size();
    ASSERT_TRUE(StepUntilFrames(frames + 2));
    stream->Close();
    const auto failures = Failures();
    EXPECT_EQ(failures, std::vector<long>(failures.size(), kFail));
}

// Colour alone: the library gives up on a grab after two frame periods, which a busy machine
// overruns. Grabs that fail so while the camera is there are tried again, and the stream hears of
// them only once no frame came for 2 s; every frame starts that allowance anew. Time is the fake
// clock's, moved only while the grab task waits on it.
TEST_F(Capture, LateFramesAreRetriedAndOnlyAStallOfTwoSecondsIsAFailure) {
    platform::FakeClockScope time;
    auto stream = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({Find(1)}, false), callbacks_, 0);
    ASSERT_TRUE(StepUntilFrames(1));
    // 100 ms more, once the grab task waits on the clock again; false when it never does.
    auto step = [&] {
        const uint64_t since = time.clock().waitsBegun();
        time.advance(std::chrono::milliseconds(100));
        return time.clock().awaitFreshWaiters(1, since, std::chrono::seconds(60));
    };
    auto grabFailures = [&] {
        size_t n = 0;
        for (const auto& r : logger_.Records())
            n += r.level == tqsdk::LOG_DEBUG && r.message.rfind("HXAPI call failed", 0) == 0;
        return n;
    };
    // Fake time since the last frame reached the stream (frames already on their way may still come).
    auto sinceFrame = [&] {
        const auto last = std::chrono::nanoseconds(Frames().back().delivered);
        return time.clock().now().time_since_epoch() - last;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const size_t reported = Failures().size(), failed = grabFailures();
        Video()->inject(simcam::Stream::Third, simcam::VideoFault::Stall, -1);
        ASSERT_TRUE(time.clock().awaitWaiters(1, std::chrono::seconds(60)));
        for (int i = 0; i < 100 && sinceFrame() < std::chrono::milliseconds(1800); ++i) ASSERT_TRUE(step());
        EXPECT_GE(grabFailures(), failed + 2) << "the grabs did not fail and were not tried again";
        EXPECT_EQ(Failures().size(), reported) << "a late frame was reported as a failure";
        while (Failures().size() == reported && sinceFrame() < std::chrono::milliseconds(2600)) ASSERT_TRUE(step());
        ASSERT_GT(Failures().size(), reported) << "a stall of 2 s went unreported";
        EXPECT_EQ(Failures().back(), kFail);
        Video()->resume(simcam::Stream::Third);
        // The frames wake the grab task's waits; a step lets it out of its pause after a failure.
        const size_t frames = Frames().size();
        bool flowing = false;
        for (int i = 0; i < 300 && !flowing; ++i) {
            std::unique_lock lock(mutex_);
            flowing = cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return frames_.size() >= frames + 2; });
            lock.unlock();
            if (!flowing) {
                ASSERT_TRUE(step());
            }
        }
        ASSERT_TRUE(flowing) << "no frames after the stall";
    }
    stream->Close();
}

TEST_F(Capture, AFaultInTheFrameCallbackIsReportedAndEndsGrabbing) {
    throwInFrame_ = true;
    auto stream = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({Find(2)}, false), callbacks_, 0);
    ASSERT_TRUE(StepUntilFrames(1));
    ASSERT_TRUE(AwaitFailures(1));
    stream->Close();
    EXPECT_EQ(Frames().size(), 1u);
    EXPECT_EQ(Failures(), std::vector<long>{kFail});
    EXPECT_EQ(Count(tqsdk::LOG_ERROR, "client fault"), 1u);
}

// Clients that hold every block: the set stops at its cap, the library's grabs get no block and
// deliver nothing, and streaming comes back once the blocks are given back.
TEST_F(Capture, PoolCapDropsFramesUntilBlocksComeBack) {
    ::setenv("HX_FRAME_POOLS_MAX", "1", 1);
    wrapper_ = std::make_unique<hx7::CameraWrapper>(kSerial);
    ::unsetenv("HX_FRAME_POOLS_MAX");
    wrapper_->OnDeviceConnected(nullptr);
    ASSERT_EQ(wrapper_->ResumeDevice(true), KZT_STATUS_NO_ERROR);
    std::vector<CZtBufferMavo*> held;  // guarded by mutex_
    bool hold = true;                  // guarded by mutex_
    auto record = callbacks_.onFrame;
    callbacks_.onFrame = [&](kiv::IImageWrapper& image) {
        {
            std::lock_guard lock(mutex_);
            if (hold)
                if (CZtBufferMavo* b = CZtBufferPoolMavoEx::FindByImageInProcess(image.Data()); b && SUCCEEDED(b->Lock()))
                    held.push_back(b);
        }
        record(image);
    };
    auto stream = wrapper_->CreateVideoStream(kiv::ProfileSet::Of({Find(2)}, false), callbacks_, 0);
    // At most the eight blocks of the one pool can be held; a grab without a block brings no pool frame.
    ASSERT_TRUE(StepUntilFrames(20));
    {
        std::unique_lock lock(mutex_);
        EXPECT_LE(held.size(), 8u);
        EXPECT_LE(size_t(std::count_if(frames_.begin(), frames_.end(), [](const Received& r) { return r.inPool; })), 8u);
        hold = false;
        for (CZtBufferMavo* b : held) b->UnLock();
        held.clear();
    }
    const size_t before = Frames().size();
    EXPECT_TRUE(StepUntilFrames(before + 5));
    stream->Close();
    const auto frames = Frames();
    EXPECT_TRUE(frames.back().inPool);  // the blocks came back into use
}

}  // namespace
