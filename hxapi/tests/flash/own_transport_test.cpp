// A file system given no flash access builds its own, over a video transport of its own that
// opens the first camera's controls: the whole path to a simulated camera on the registry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/SleepPump.h"
#include "device/ExtensionUnit.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "platform/clock.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace flashtest {
namespace {

using namespace std::chrono_literals;

class FlashOwnTransport : public ::testing::Test {
protected:
  void SetUp() override {
    auto& registry = simcam::CameraRegistry::instance();
    // The host attaches a camera of its own on its first look when none is there; look once now.
    registry.attach(simcam::Camera::create({}));
    simcam::VideoHost::refresh();
    registry.clear();
    simcam::CameraConfig config;
    config.serial = 4242;
    camera = simcam::Camera::create(config);
    ASSERT_TRUE(registry.attach(camera));
  }
  void TearDown() override {
    simcam::CameraRegistry::instance().clear();
    clock.clock().release();
    EXPECT_TRUE(ExtensionUnit::awaitNoWorkers(10s));
  }

  platform::FakeClockScope clock;
  // The transport's start-up pause comes on the test's thread when it finds the camera.
  hxtest::SleepPump pump{clock.clock()};
  std::shared_ptr<simcam::Camera> camera;
};

TEST_F(FlashOwnTransport, FileSystemMountsOverItsOwnFlashAndTransport) {
  auto fs = std::make_unique<HXFlashFileSystem>(nullptr);
  ASSERT_NE(fs->flashAccess(), nullptr);
  EXPECT_TRUE(fs->flashAccess()->isOpened());
  ASSERT_NE(fs->flashAccess()->uvc(), nullptr);
  ASSERT_TRUE(fs->mount(false));
  std::vector<uint8_t> head(2048);
  ASSERT_TRUE(fs->read(fs->slotAddress(0) + 2048, head.data(), 2048));
  EXPECT_EQ(head, camera->readFlash(0xA1000 + 2048, 2048));
  EXPECT_TRUE(fs->close());
}

TEST_F(FlashOwnTransport, WithoutACameraTheFlashIsNotOpened) {
  simcam::CameraRegistry::instance().clear();
  auto flash = std::make_unique<HXFlash>(static_cast<HXUVC*>(nullptr));
  EXPECT_FALSE(flash->isOpened());
  // A transport that found no camera took no start-up pause.
  EXPECT_EQ(pump.takeSleepsMs(), std::vector<int64_t>{});
  char version[16];
  EXPECT_FALSE(flash->readVersion(version));
}

}  // namespace
}  // namespace flashtest
