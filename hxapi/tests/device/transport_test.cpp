// The video transport against the simulated camera: capture-source enumeration, opening and
// streaming each mode, trailer faults on the wire, the stream-start time-out, extension-unit calls
// through the transport, the camera reset and the video properties. Time is a fake clock.

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/HXLog.h"
#include "core/MemoryAppender.h"
#include "core/SleepPump.h"
#include "device/CaptureSources.h"
#include "device/ExtensionUnit.h"
#include "device/HXUVCImpl.h"
#include "platform/clock.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"
#include "simcam/VideoModes.h"
#include "simcam/Wire.h"

namespace {

using namespace std::chrono_literals;
using simcam::SourceKind;

class DeviceTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& registry = simcam::CameraRegistry::instance();
    // The host attaches a camera of its own on its first look when none is there; look once now.
    registry.attach(simcam::Camera::create({}));
    simcam::VideoHost::refresh();
    registry.clear();
  }
  void TearDown() override {
    transport.reset();
    simcam::CameraRegistry::instance().clear();
    clock.clock().release();
    EXPECT_TRUE(ExtensionUnit::awaitNoWorkers(10s));
  }

  std::shared_ptr<simcam::Camera> attach(uint32_t serial,
                                         std::vector<SourceKind> order = {SourceKind::Depth, SourceKind::LeftRight,
                                                                          SourceKind::Third}) {
    simcam::CameraConfig config;
    config.serial = serial;
    auto camera = simcam::Camera::create(config);
    simcam::VideoOptions options;
    options.timing = simcam::Timing::Stepped;
    options.order = std::move(order);
    simcam::VideoCamera::of(camera)->setOptions(options);
    EXPECT_TRUE(simcam::CameraRegistry::instance().attach(camera));
    return camera;
  }

  // Its start-up pause comes with the first camera it finds, on the test's thread: the pump ends it.
  void makeTransport() { transport = std::make_unique<CHXUVC>(); }

  // Starts `bits`, stepping the camera until the first frames arrived. The clock never moves
  // here: the start succeeds on frames alone, however slowly they come. A start that is still
  // waiting after a generous real time is let go by releasing the clock, and fails the test.
  bool startWithSteps(uint32_t bits, simcam::VideoCamera& video) {
    auto started = std::async(std::launch::async, [&] { return transport->startStreams(bits); });
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (started.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp)
      video.step();
    if (started.wait_for(0ms) != std::future_status::ready) {
      ADD_FAILURE() << "the streams did not start on stepped frames";
      clock.clock().release();
    }
    return started.get();
  }

  // Real time a test waits for work on other threads before it counts as failed; load and
  // sanitizers slow those threads, never the fake clock.
  static constexpr auto kPatience = 60s;

  platform::FakeClockScope clock;
  hxtest::SleepPump pump{clock.clock()};
  std::unique_ptr<CHXUVC> transport;
};

TEST_F(DeviceTransport, EnumerationGivesOneEntryPerStreamSourceWithPerKindIndices) {
  attach(1, {SourceKind::LeftRight, SourceKind::Depth, SourceKind::Third});
  attach(2, {SourceKind::Depth, SourceKind::Unclassified, SourceKind::LeftRight, SourceKind::Third});
  std::vector<HXCameraEntry> list;
  enumerateCaptureSources(list, false);
  ASSERT_EQ(list.size(), 6u);
  const std::vector<std::pair<int, int>> expected = {{0, 1}, {0, 0}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].index, expected[i].first) << i;
    EXPECT_EQ(list[i].kind, expected[i].second) << i;
    EXPECT_EQ(list[i].serial, 0u);
  }
}

// Opening waits for a camera that may be arriving; counting takes the empty list as the answer.
TEST_F(DeviceTransport, EnumerationWithoutCameraWaitsOnlyWhenACameraIsAwaited) {
  const struct {
    bool awaitCamera;
    int pauses;
  } cases[] = {{true, 30}, {false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.awaitCamera ? "awaited" : "counted");
    std::vector<HXCameraEntry> list{{5, 5, 5, "stale"}};
    const auto start = clock.clock().now();
    auto done = std::async(std::launch::async, [&] { enumerateCaptureSources(list, c.awaitCamera); });
    int advances = 0;
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (!clock.clock().awaitWaiters(1, 200ms)) continue;
      clock.advance(100ms);
      ++advances;
    }
    done.get();
    EXPECT_TRUE(list.empty());
    // A step that lands while a finished pause is still leaving only adds time.
    EXPECT_GE(clock.clock().now() - start, c.pauses * 100ms);
    EXPECT_GE(advances, c.pauses);
    if (c.pauses == 0) {
      EXPECT_EQ(clock.clock().now(), start) << "the count waited";
    }
  }
}

// The start-up pause belongs to a transport that found a camera to start: it comes once, just
// before the first source is activated; looking for a camera that is not there waits for nothing.
TEST_F(DeviceTransport, TheStartUpPauseComesOnceBeforeTheFirstSourceIsActivated) {
  makeTransport();
  EXPECT_FALSE(transport->openControlsByName(nullptr, false));
  EXPECT_FALSE(transport->openControls(1, 2));
  EXPECT_FALSE(transport->openStream(0, 0, 628, 469, 30, 10, true));
  EXPECT_EQ(pump.takeSleepsMs(), std::vector<int64_t>{});
  attach(1);
  ASSERT_TRUE(transport->openControls(1, 2));
  EXPECT_EQ(pump.takeSleepsMs(), std::vector<int64_t>{100});
  ASSERT_TRUE(transport->openStream(0, 0, 628, 469, 30, 10, true));
  EXPECT_EQ(pump.takeSleepsMs(), std::vector<int64_t>{});
}

struct ModeCase {
  int stream;
  int code;
  simcam::PixelFormat format;
  int width, height, fps;
};

TEST_F(DeviceTransport, OpensAndStreamsEachMode) {
  auto camera = attach(7);
  auto video = simcam::VideoCamera::of(camera);
  const std::vector<ModeCase> cases = {
      {0, 10, simcam::PixelFormat::Z16, 628, 469, 30},   {0, 10, simcam::PixelFormat::Z16, 320, 242, 90},
      {1, 2, simcam::PixelFormat::Y8i, 640, 481, 30},    {1, 4, simcam::PixelFormat::Y12i, 640, 481, 60},
      {1, 3, simcam::PixelFormat::Y16i, 492, 373, 90},   {2, 20, simcam::PixelFormat::YUY2, 1920, 1080, 30},
      {2, 20, simcam::PixelFormat::YUY2, 640, 480, 60},  {2, 21, simcam::PixelFormat::RAW10, 800, 481, 30},
  };
  hxtest::ScopedMemoryAppender log(hxLogger());
  makeTransport();
  ASSERT_TRUE(transport->openControls(1, 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "stream " << c.stream << " code " << c.code << " " << c.width << "x"
                                    << c.height << "@" << c.fps);
    const HXUVCMode mode{c.code, c.width, c.height, c.fps};
    EXPECT_TRUE(transport->isModeSupported(c.stream, mode, c.stream));
    ASSERT_TRUE(transport->openStream(c.stream, c.stream, c.width, c.height, c.fps, c.code, true));
    simcam::VideoMode simMode;
    simMode.format = c.format;
    simMode.width = c.width;
    simMode.height = c.height;
    simMode.fpsNumerator = c.fps;
    const simcam::FrameLayout layout = simcam::frameLayout(simcam::Stream(c.stream), simMode);
    ASSERT_GT(layout.frameBytes, 0u);
    if (c.stream == 0)
      transport->setFrameInfo(0, int(layout.trailerOffset / 2), 0, false, false, 1, int(layout.clockOffset - 12));
    else if (c.stream == 1)
      transport->setFrameInfo(int(layout.trailerOffset), 0, 0, false, false, 1, 0);
    else if (c.code == 20)
      transport->setFrameInfo(0, 0, int(layout.frameBytes - 64), true, false, 1, 0);
    else
      transport->setFrameInfo(0, 0, int(layout.trailerOffset), false, false, 1, 0);

    ASSERT_TRUE(startWithSteps(1u << c.stream, *video));
    uint8_t* data = nullptr;
    uint32_t numbers[2] = {};
    double times[2] = {};
    for (int i = 0; i < 2; ++i) {
      double counterTime = 0;
      // Frames reach the ring on the reader's worker thread; step until one is there.
      data = nullptr;
      const auto giveUp = std::chrono::steady_clock::now() + kPatience;
      while (data == nullptr && std::chrono::steady_clock::now() < giveUp) {
        video->step();
        ASSERT_TRUE(transport->takeFrame(c.stream, &data, &numbers[i], &times[i], &counterTime, 0));
        if (data == nullptr) std::this_thread::sleep_for(1ms);
      }
      if (data == nullptr) {
        for (const auto& e : log.events()) ADD_FAILURE() << e.message;
      }
      ASSERT_NE(data, nullptr);
      if (c.stream == 0) {
        EXPECT_GT(times[i], 1.0e9);  // seconds since 1970
        EXPECT_GT(counterTime, 0.0);
      } else {
        EXPECT_EQ(times[i], -1.0);
        EXPECT_EQ(counterTime, -1.0);
      }
    }
    EXPECT_GT(numbers[1], numbers[0]);
    EXPECT_GT(numbers[0], 0u);
    EXPECT_TRUE(transport->stopStreams());
  }
}

TEST_F(DeviceTransport, BadTrailerIsLoggedAndTheFrameDropped) {
  auto camera = attach(8);
  auto video = simcam::VideoCamera::of(camera);
  const auto previous = hxLogger()->getLevel();
  hxLogger()->setLevel(log4cxx::Level::getError());
  hxtest::ScopedMemoryAppender log(hxLogger());
  makeTransport();
  ASSERT_TRUE(transport->openStream(1, 1, 640, 481, 30, 2, true));
  simcam::VideoMode m;
  m.format = simcam::PixelFormat::Y8i;
  m.width = 640;
  m.height = 481;
  transport->setFrameInfo(int(simcam::frameLayout(simcam::Stream::LeftRight, m).trailerOffset), 0, 0, false, false,
                          1, 0);
  ASSERT_TRUE(startWithSteps(2, *video));
  // Frames of the start may still be queued; the one made bad must never come out of the ring.
  video->inject(simcam::Stream::LeftRight, simcam::VideoFault::BadVdfStatus);
  video->step();
  const uint32_t bad = video->frameCounter();
  uint8_t* data = nullptr;
  uint32_t number = 0;
  bool pastBad = false;
  for (int tries = 0; tries < 2000 && !pastBad; ++tries) {
    video->step();
    ASSERT_TRUE(transport->takeFrame(1, &data, &number, nullptr, nullptr, 0));
    if (data == nullptr) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    EXPECT_NE(number, bad);
    pastBad = number > bad;
  }
  EXPECT_TRUE(pastBad);
  transport->stopStreams();
  hxLogger()->setLevel(previous);
  bool found = false;
  for (const auto& e : log.events()) found = found || e.message.rfind("LR VDF status 0x", 0) == 0;
  EXPECT_TRUE(found);
}

TEST_F(DeviceTransport, StartTimesOutAfterSixSecondsAndControlsWaitMeanwhile) {
  attach(9);
  makeTransport();
  ASSERT_TRUE(transport->openControls(1, -2));
  ASSERT_TRUE(transport->openStream(0, 0, 628, 469, 30, 10, true));
  const auto start = clock.clock().now();
  auto started = std::async(std::launch::async, [&] { return transport->startStreams(3); });
  ASSERT_TRUE(clock.clock().awaitWaiters(1, 10s));
  uint32_t status = 0, length = 4;
  EXPECT_FALSE(transport->XURead(simcam::kStatus, &status, &length));  // busy while starting
  clock.advance(5999ms);
  EXPECT_EQ(started.wait_for(50ms), std::future_status::timeout);
  clock.advance(1ms);
  EXPECT_FALSE(started.get());
  EXPECT_EQ(clock.clock().now() - start, 6000ms);
  EXPECT_TRUE(transport->XURead(simcam::kStatus, &status, &length));
  EXPECT_TRUE(transport->startStreams(0));
}

TEST_F(DeviceTransport, SmallContracts) {
  attach(10);
  makeTransport();
  EXPECT_FALSE(transport->openStream(0, 0, 628, 469, 30, 5, true));  // no such format code
  EXPECT_FALSE(transport->openStreamByName(0, "HX7", 628, 469, 30, 10, true));
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(transport->nextSequenceNumber(), n);
  uint8_t* data = reinterpret_cast<uint8_t*>(1);
  EXPECT_FALSE(transport->takeFrame(2, &data, nullptr, nullptr, nullptr, 0));  // never opened: no ring
  ASSERT_TRUE(transport->openStreamByName(0, "HX7 Depth Camera", 628, 469, 30, 10, false) ||
              transport->openStream(0, 0, 628, 469, 30, 10, false));
  EXPECT_TRUE(transport->takeFrame(0, &data, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(data, nullptr);
  const HXUVCMode* modes = nullptr;
  const int n = transport->getModes(0, &modes, 0);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, CamControl::kMaxModes);
  int count = 0, pause = 0;
  EXPECT_TRUE(transport->setRetries(5, 3));
  EXPECT_TRUE(transport->getRetries(&count, &pause));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(pause, 3);
}

TEST_F(DeviceTransport, CommandsThroughTheTransportAndTheReset) {
  auto camera = attach(11);
  makeTransport();
  ASSERT_TRUE(transport->openControls(1, -2));
  uint32_t block[64] = {simcam::kCmdVersion, 16, transport->nextSequenceNumber()};
  uint8_t reply[256] = {};
  ASSERT_TRUE(transport->SendCommand(reinterpret_cast<uint8_t*>(block), reply));
  EXPECT_STREQ(reinterpret_cast<const char*>(reply + 20), "1.0.72.0");
  transport->setBusy(1);
  EXPECT_FALSE(transport->SendCommand(reinterpret_cast<uint8_t*>(block), reply));
  transport->setBusy(0);

  // The reset write is sent once, whatever comes back; then the controls are gone.
  const uint8_t one = 1;
  camera->failControl(simcam::kReset, 1, E_FAIL);
  EXPECT_TRUE(transport->XUWrite(simcam::kReset, &one, 1));
  uint32_t status = 0, length = 4;
  EXPECT_FALSE(transport->XURead(simcam::kStatus, &status, &length));
  EXPECT_FALSE(transport->XUWrite(simcam::kReset, &one, 1));
}

TEST_F(DeviceTransport, VideoPropertiesOfTheThirdStream) {
  attach(12);
  makeTransport();
  ASSERT_TRUE(transport->openControls(1, 2));
  long flags = 0, value = 0;
  EXPECT_FALSE(transport->SetProperty(2, 12, 2, 5));
  EXPECT_FALSE(transport->GetProperty(2, 12, &flags, &value));
  EXPECT_EQ(flags, 2);
  long minimum = 0, maximum = 0, step = 0, def = 0, caps = 0;
  ASSERT_TRUE(transport->GetPropertyRange(2, 7, &minimum, &maximum, &step, &def, &caps));
  ASSERT_TRUE(transport->SetProperty(2, 11, 0, minimum));  // kind 11 is the white balance of kind 7
  ASSERT_TRUE(transport->GetProperty(2, 7, &flags, &value));
  EXPECT_EQ(value, minimum);
  EXPECT_EQ(flags, 2);
  EXPECT_FALSE(transport->SetProperty(0, 1, 2, 5));  // the depth source has no processing amplifier
}

}  // namespace
