// A client's whole road through the exported interface only, against the simulated camera: create
// the camera object, open and probe, choose a rectified left/right mode and a colour mode, install
// client buffer callbacks, start, grab 30 frame sets, check their numbers, times and the layout of
// the client's blocks, stop and destroy.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "hxapi/HXAPI.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSerial = 4242001;
constexpr int kGrabs = 30;

// Two blocks handed out in turn; every request written down.
struct ClientPool {
    std::vector<std::vector<unsigned char>> blocks = std::vector<std::vector<unsigned char>>(2);
    std::vector<void*> released;
    int creates = 0, gets = 0, destroys = 0;
    int32_t createdSize = 0, destroyedSize = 0;
    void* lastHandedOut = nullptr;

    static bool create(int32_t size, void* context) {
        auto* self = static_cast<ClientPool*>(context);
        ++self->creates;
        self->createdSize = size;
        for (auto& b : self->blocks) b.assign(static_cast<size_t>(size), 0);
        return true;
    }
    static bool get(void** slot, void* context) {
        auto* self = static_cast<ClientPool*>(context);
        *slot = self->blocks[static_cast<size_t>(self->gets++) % 2].data();
        self->lastHandedOut = *slot;
        return true;
    }
    static bool release(void* block, void* context) {
        static_cast<ClientPool*>(context)->released.push_back(block);
        return true;
    }
    static bool destroy(int32_t size, void* context) {
        auto* self = static_cast<ClientPool*>(context);
        ++self->destroys;
        self->destroyedSize = size;
        return true;
    }
};

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("hxapi_end_to_end_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::ofstream(dir / "cameras") << "camera serial=" << kSerial << "\n";
        // Read at the library's first enumeration: one camera of a known serial, its own registry.
        ::setenv("HX_SIMCAM_CONFIG", (dir / "cameras").c_str(), 1);
        ::setenv("HX_REGISTRY_PATH", (dir / "registry").c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

// Finds a mode with the given size, rate and pixel format among a stream's modes.
template <typename Get>
bool findMode(int count, Get&& get, int w, int h, int fps, HXPixelFormat format) {
    for (int i = 0; i < count; ++i) {
        int mw = 0, mh = 0, mf = 0;
        HXPixelFormat p = HX_LUMINANCE8;
        if (get(i, mw, mh, mf, p) && mw == w && mh == h && mf == fps && p == format) return true;
    }
    return false;
}

TEST_F(EndToEnd, ThirtyFrameSetsIntoClientBlocks) {
    ASSERT_EQ(HXGetNumberOfCameras(true), 1);
    ASSERT_EQ(HXGetCameraSerialNumber(0), kSerial);

    HXAPI* camera = HXCreate(HX_PLATFORM_LIVE);
    ASSERT_NE(camera, nullptr);
    HXThird* third = camera->getThirdInterface();
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(camera->openDevice(static_cast<int>(kSerial))) << camera->getLastErrorText();
    ASSERT_TRUE(camera->probeConfiguration()) << camera->getLastErrorText();
    uint32_t serial = 0;
    ASSERT_TRUE(camera->getCameraSerialNumber(serial));
    EXPECT_EQ(serial, kSerial);
    ASSERT_TRUE(camera->isCalibrationValid());

    // A rectified left/right mode and an unrectified colour mode at the same rate.
    ASSERT_TRUE(findMode(camera->getLRZResolutionModeCount(true),
                         [&](int i, int& w, int& h, int& f, HXPixelFormat& p) {
                             return camera->getLRZResolutionMode(true, i, w, h, f, p);
                         },
                         480, 360, 30, HX_LUMINANCE8));
    ASSERT_TRUE(camera->setLRZResolutionMode(true, 480, 360, 30, HX_LUMINANCE8))
        << camera->getLastErrorText();
    ASSERT_TRUE(findMode(third->getThirdResolutionModeCount(false),
                         [&](int i, int& w, int& h, int& f, HXPixelFormat& p) {
                             return third->getThirdResolutionMode(false, i, w, h, f, p);
                         },
                         640, 480, 30, HX_RGB8));
    ASSERT_TRUE(third->setThirdResolutionMode(false, 640, 480, 30, HX_RGB8)) << camera->getLastErrorText();
    EXPECT_TRUE(camera->isLRRectified());
    EXPECT_FALSE(third->isThirdRectified());
    ASSERT_TRUE(camera->enableZ(true));
    ASSERT_TRUE(camera->enableLeft(true));
    ASSERT_TRUE(camera->enableRight(true));
    ASSERT_TRUE(third->enableThird(true));

    ClientPool pool;
    camera->setClientBufferCallbacks(&ClientPool::create, &ClientPool::get, &ClientPool::release,
                                     &ClientPool::destroy, &pool);

    const double before = nowSeconds();
    ASSERT_TRUE(camera->startCapture()) << camera->getLastErrorText();

    // The block holds the enabled streams' images back to back: Z, left, right, Third.
    EXPECT_EQ(camera->getZWidth(), 480);
    EXPECT_EQ(camera->getZHeight(), 360);
    EXPECT_EQ(third->getThirdWidth(), 640);
    EXPECT_EQ(third->getThirdHeight(), 480);
    const size_t zBytes = size_t(camera->getZWidth()) * size_t(camera->getZHeight()) * 2;
    const size_t lrBytes = size_t(camera->getLRWidth()) * size_t(camera->getLRHeight());
    const size_t thirdBytes = size_t(third->getThirdWidth()) * size_t(third->getThirdHeight()) * 3;
    ASSERT_GT(lrBytes, 0u);
    EXPECT_EQ(pool.creates, 1);
    EXPECT_EQ(pool.createdSize, static_cast<int32_t>(zBytes + 2 * lrBytes + thirdBytes));

    int lastNumber = -1, lastThirdNumber = -1;
    double lastTime = 0, lastSecond = 0, lastThirdTime = 0;
    for (int g = 0; g < kGrabs; ++g) {
        SCOPED_TRACE(g);
        ASSERT_TRUE(camera->grab()) << camera->getLastErrorText();
        EXPECT_EQ(pool.gets, g + 1);
        EXPECT_EQ(pool.released.size(), static_cast<size_t>(g));
        const auto* block = static_cast<unsigned char*>(pool.lastHandedOut);
        EXPECT_EQ(camera->getZImage(), block);
        EXPECT_EQ(camera->getLeftImage(), block + zBytes);
        EXPECT_EQ(camera->getRightImage(), block + zBytes + lrBytes);
        EXPECT_EQ(third->getThirdImage(), block + zBytes + 2 * lrBytes);
        if (g == kGrabs - 1) {
            // The getters wrote the scene into the block, each stream in its own part.
            const auto anyLit = [](const unsigned char* from, size_t n) {
                for (size_t i = 0; i < n; ++i)
                    if (from[i] != 0) return true;
                return false;
            };
            EXPECT_TRUE(anyLit(block + zBytes, lrBytes)) << "left";
            EXPECT_TRUE(anyLit(block + zBytes + lrBytes, lrBytes)) << "right";
            EXPECT_TRUE(anyLit(block + zBytes + 2 * lrBytes, thirdBytes)) << "Third";
        }

        const int number = camera->getFrameNumber();
        const int thirdNumber = third->getThirdFrameNumber();
        EXPECT_GT(number, lastNumber);
        EXPECT_GT(thirdNumber, lastThirdNumber);
        const double time = camera->getFrameTime(false);
        const double second = camera->getFrameTime(true);
        const double thirdTime = third->getThirdFrameTime(false);
        // Frames of a loaded machine may come in bursts: the times never go back.
        EXPECT_GE(time, lastTime);
        EXPECT_GE(second, lastSecond);
        EXPECT_GE(thirdTime, lastThirdTime);
        EXPECT_GT(second, 0.0);
        // Instants on the system clock, within this capture.
        EXPECT_GT(time, before - 1.0);
        EXPECT_LT(time, nowSeconds() + 1.0);
        EXPECT_GT(thirdTime, before - 1.0);
        EXPECT_LT(thirdTime, nowSeconds() + 1.0);
        lastNumber = number;
        lastThirdNumber = thirdNumber;
        lastTime = time;
        lastSecond = second;
        lastThirdTime = thirdTime;
    }

    ASSERT_TRUE(camera->stopCapture()) << camera->getLastErrorText();
    EXPECT_EQ(pool.gets, kGrabs);
    ASSERT_EQ(pool.released.size(), static_cast<size_t>(kGrabs));
    EXPECT_EQ(pool.released.back(), pool.lastHandedOut);
    EXPECT_EQ(pool.destroys, 1);
    EXPECT_EQ(pool.destroyedSize, pool.createdSize);
    HXDestroy(camera);
}

}  // namespace
