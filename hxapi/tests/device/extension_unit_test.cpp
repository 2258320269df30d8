// Extension-unit access against the simulated camera: reads, writes and command blocks, the
// time-out and retry phases on the fake clock, transfers that outlive their attempt (never sent
// twice, never overtaken, never writing into a caller's buffer), and the event thread.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "DeviceTestSupport.h"
#include "device/ExtensionUnit.h"
#include "platform/clock.h"
#include "simcam/Wire.h"

namespace {

using namespace std::chrono_literals;
using devicetest::CountingControl;
using devicetest::ScriptedControl;

class DeviceExtensionUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    camera = simcam::Camera::create();
    IKsControl* xu = devicetest::openExtensionUnit(*camera);
    ASSERT_NE(xu, nullptr);
    counting = new CountingControl(xu);
    xu->Release();
    unit.attach(counting);
  }
  void TearDown() override {
    unit.close();
    counting->Release();
    clock.clock().release();  // hung calls in the camera end now
    EXPECT_TRUE(ExtensionUnit::awaitNoWorkers(10s));
  }

  platform::Clock::TimePoint now() { return clock.clock().now(); }

  // Runs `call` on another thread and moves the fake clock by `step` each time `waiting` threads
  // (the caller and the hung workers) wait on it afresh, having seen the last step, until the call
  // returns. A woken thread that has not run yet never counts, so no step is taken twice.
  template <class Call>
  bool driveHangs(Call call, platform::Clock::Duration step, size_t waiting) {
    uint64_t since = clock.clock().waitsBegun();
    auto result = std::async(std::launch::async, call);
    while (result.wait_for(0ms) != std::future_status::ready) {
      if (!clock.clock().awaitFreshWaiters(waiting, since, 200ms)) continue;  // the call may have ended
      since = clock.clock().waitsBegun();
      clock.advance(step);
    }
    return result.get();
  }

  // Runs `call` on another thread and moves the fake clock by `step` whenever it waits while no
  // attempt is in flight, that is while it pauses between retries. A step may land just after an
  // attempt finished, which adds to the time but never times an attempt out.
  template <class Call>
  bool drivePauses(Call call, platform::Clock::Duration step) {
    auto result = std::async(std::launch::async, call);
    while (result.wait_for(0ms) != std::future_status::ready) {
      if (!clock.clock().awaitWaiters(1, 200ms)) continue;
      if (!ExtensionUnit::awaitNoWorkers(200ms)) continue;
      clock.advance(step);
    }
    return result.get();
  }

  platform::FakeClockScope clock;
  std::shared_ptr<simcam::Camera> camera;
  CountingControl* counting = nullptr;
  ExtensionUnit unit;
};

TEST_F(DeviceExtensionUnit, ReadWriteAndCommandBlocks) {
  uint32_t units = 250;
  EXPECT_TRUE(unit.write(simcam::kDepthUnits, &units, 4));
  uint32_t back = 0;
  ULONG length = 4;
  EXPECT_TRUE(unit.read(simcam::kDepthUnits, &back, &length));
  EXPECT_EQ(back, 250u);
  EXPECT_EQ(length, 4u);

  uint32_t block[64] = {simcam::kCmdVersion, 16, 0};
  uint8_t reply[256] = {};
  EXPECT_TRUE(unit.sendCommand(block, reply));
  EXPECT_STREQ(reinterpret_cast<const char*>(reply + 20), "1.0.72.0");
  EXPECT_EQ(counting->calls, 4);
}

TEST_F(DeviceExtensionUnit, WrongLengthEndsAtOnceAndReportsTheDriversCount) {
  uint8_t bytes[8] = {};
  ULONG length = 8;  // the status word has 4 bytes: E_INVALIDARG, no retries
  EXPECT_FALSE(unit.read(simcam::kStatus, bytes, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(counting->calls, 1);
}

TEST_F(DeviceExtensionUnit, RetryPhase) {
  struct Case {
    const char* name;
    HRESULT hr;
    int failures;
    int retries, pauseMs;
    bool result;
    int calls;
    std::chrono::milliseconds slept;
    uint32_t selector;  // 4-byte controls; one each, as the fault counts left over stay with it
  };
  const std::vector<Case> cases = {
      {"two failures then success", E_FAIL, 2, 300, 10, true, 3, 20ms, simcam::kDepthUnits},
      {"E_INVALIDARG ends at once", E_INVALIDARG, 5, 300, 10, false, 1, 0ms, simcam::kDepthRange},
      {"E_HANDLE ends at once", E_HANDLE, 5, 300, 10, false, 1, 0ms, simcam::kTemperatures},
      {"a camera gone from the bus ends at once", simcam::kHrGone, 5, 300, 10, false, 1, 0ms, simcam::kLRGain},
      {"count 1 ends after the first failure", E_FAIL, 5, 1, 0, false, 1, 0ms, simcam::kDisparityShift},
      {"count reached", E_FAIL, 10, 3, 5, false, 3, 10ms, simcam::kStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counting->calls = 0;
    unit.setRetries(c.retries, c.pauseMs);
    camera->failControl(c.selector, c.failures, c.hr);
    const auto start = now();
    uint32_t value = 0;
    const bool ok = drivePauses(
        [&] {
          ULONG length = 4;
          return unit.read(c.selector, &value, &length);
        },
        std::chrono::milliseconds(c.pauseMs));
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(counting->calls, c.calls);
    EXPECT_GE(now() - start, c.slept);  // spurious steps while an attempt is in flight only add
    unit.setRetries(300, 10);
    int count = 0, pause = 0;
    unit.getRetries(&count, &pause);
    EXPECT_EQ(count, 300);
    EXPECT_EQ(pause, 10);
  }
}

TEST_F(DeviceExtensionUnit, HangingControlGivesUpAfterTwentyAttemptsOfOneHundredMs) {
  camera->hangControl(simcam::kStatus, 1000, 1h);
  const auto start = now();
  // Every attempt waits beside the one hung transfer, which is sent once.
  const bool ok = driveHangs(
      [&] {
        uint32_t status = 0;
        ULONG length = 4;
        return unit.read(simcam::kStatus, &status, &length);
      },
      100ms, 2);
  EXPECT_FALSE(ok);
  EXPECT_EQ(counting->calls, 1);
  EXPECT_EQ(now() - start, 2000ms);
}

TEST_F(DeviceExtensionUnit, TimeOutInTheRetryPhaseEndsTheCall) {
  // The first request fails, the second never returns until the test lets it go.
  std::mutex m;
  std::condition_variable cv;
  bool letGo = false;
  std::atomic<bool> first{true};
  auto* scripted = new ScriptedControl([&](const KSP_NODE&, uint8_t*, ULONG, ULONG*) {
    if (first.exchange(false)) return E_FAIL;
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return letGo; });
    return S_OK;
  });
  unit.attach(scripted);
  auto result = std::async(std::launch::async, [&] {
    uint32_t status = 0;
    ULONG length = 4;
    return unit.read(simcam::kStatus, &status, &length);
  });
  // The pause after the first failure...
  while (scripted->calls < 2) {
    if (!clock.clock().awaitWaiters(1, 200ms) || !ExtensionUnit::awaitNoWorkers(200ms)) continue;
    clock.advance(10ms);
  }
  // ...then the second attempt, which the driver never answers: it times out, and that ends it.
  ASSERT_TRUE(clock.clock().awaitWaiters(1, 10s));
  clock.advance(100ms);
  const bool ok = result.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(scripted->calls, 2);
  {
    std::lock_guard<std::mutex> guard(m);
    letGo = true;
  }
  cv.notify_all();
  EXPECT_TRUE(ExtensionUnit::awaitNoWorkers(10s));
  unit.attach(nullptr);
  scripted->Release();
}

TEST_F(DeviceExtensionUnit, ATransferPastItsWindowIsWaitedForAndAnswersTheCall) {
  uint32_t units = 777;
  ASSERT_TRUE(unit.write(simcam::kDepthUnits, &units, 4));
  camera->hangControl(simcam::kDepthUnits, 1, 250ms);
  uint32_t back = 0;
  const bool ok = driveHangs(
      [&] {
        ULONG length = 4;
        return unit.read(simcam::kDepthUnits, &back, &length);
      },
      50ms, 2);
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, 777u);
  EXPECT_EQ(counting->calls, 2) << "the write and one read, not sent again";
  EXPECT_EQ(ExtensionUnit::runningWorkers(), 0u) << "nothing is left to land later";
}

// Flash pages on the command channel: each transfer takes the camera's next page, so one sent
// twice, or one landing after its attempt timed out, would shift every page after it.
TEST_F(DeviceExtensionUnit, PagesOfTheCommandChannelAreNeitherSkippedNorRepeated) {
  constexpr uint32_t kAddress = 0xC0000, kPages = 4;
  std::vector<uint8_t> pattern(kPages * simcam::kPageSize);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i / simcam::kPageSize * 37 + i % 251);
  auto transfer = [&](bool write, uint32_t page) {
    uint8_t* bytes = pattern.data() + page * simcam::kPageSize;
    std::vector<uint8_t> in(bytes, bytes + simcam::kPageSize);
    std::vector<uint8_t> out(simcam::kPageSize, 0);
    const bool ok = driveHangs(
        [&] {
          if (write) return unit.write(simcam::kCommandChannel, in.data(), simcam::kPageSize);
          ULONG length = simcam::kPageSize;
          return unit.read(simcam::kCommandChannel, out.data(), &length);
        },
        50ms, 2);
    EXPECT_TRUE(ok) << (write ? "write" : "read") << " of page " << page;
    if (!write) {
      EXPECT_EQ(out, in) << "page " << page;
    }
  };
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "page writes" : "page reads");
    camera->writeFlashRaw(kAddress, write ? std::vector<uint8_t>(pattern.size(), 0xFF) : pattern);
    uint32_t block[64] = {write ? simcam::kCmdFlashWrite : simcam::kCmdFlashRead, simcam::kSubCodeOrdinary, 1,
                          kAddress, kPages * simcam::kPageSize};
    uint8_t reply[256] = {};
    ASSERT_TRUE(unit.sendCommand(block, reply));
    counting->calls = 0;
    // The first two page transfers answer only after 150 ms, past their attempt's 100 ms.
    camera->hangControl(simcam::kCommandChannel, 2, 150ms);
    for (uint32_t page = 0; page < kPages; ++page) transfer(write, page);
    EXPECT_EQ(counting->calls, int(kPages)) << "each page went to the camera once";
    clock.advance(1s);
    ASSERT_TRUE(ExtensionUnit::awaitNoWorkers(10s));
    EXPECT_EQ(camera->readFlash(kAddress, uint32_t(pattern.size())), pattern);
  }
}

TEST_F(DeviceExtensionUnit, WritesSendACopy) {
  std::vector<uint8_t> sent;
  auto* scripted = new ScriptedControl([&](const KSP_NODE& h, uint8_t* data, ULONG length, ULONG* returned) {
    EXPECT_EQ(h.Property.Flags, ExtensionUnit::kWriteFlags);
    EXPECT_EQ(h.NodeId, 1u);
    EXPECT_TRUE(h.Property.Set == ExtensionUnit::kPropertySet);
    sent.assign(data, data + length);
    data[0] = 0xAA;  // a driver scribbling on a write's data
    *returned = 0;
    return S_OK;
  });
  unit.attach(scripted);
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_TRUE(unit.write(7, bytes, 3));
  EXPECT_EQ(sent, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(bytes[0], 1);
  scripted->Release();
}

TEST_F(DeviceExtensionUnit, CommandReplyStatus) {
  struct Case {
    uint32_t command;
    uint32_t status;
    bool result;
    int calls;
  };
  const std::vector<Case> cases = {{33, 22, true, 2}, {33, 23, false, 2}, {33, 24, true, 2}, {29, 23, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << c.command << " status " << c.status);
    auto* scripted = new ScriptedControl([&](const KSP_NODE& h, uint8_t* data, ULONG length, ULONG* returned) {
      EXPECT_EQ(h.Property.Id, 1u);
      EXPECT_EQ(length, 256u);
      if (h.Property.Flags == ExtensionUnit::kReadFlags) std::memcpy(data, &c.status, 4);
      *returned = length;
      return S_OK;
    });
    unit.attach(scripted);
    uint32_t block[64] = {c.command, 16, 1};
    uint8_t reply[256] = {};
    EXPECT_EQ(unit.sendCommand(block, reply), c.result);
    EXPECT_EQ(scripted->calls, c.calls);
    unit.attach(nullptr);
    scripted->Release();
  }
  // Nothing attached: every call fails without reaching a driver.
  uint32_t block[64] = {33};
  uint8_t reply[256] = {};
  EXPECT_FALSE(unit.sendCommand(block, reply));
  ULONG length = 4;
  EXPECT_FALSE(unit.read(20, reply, &length));
}

TEST_F(DeviceExtensionUnit, SimulatedCommandFailure) {
  camera->failCommand(simcam::kCmdVersion, 1);
  uint32_t block[64] = {simcam::kCmdVersion, 16, 0};
  uint8_t reply[256] = {};
  EXPECT_FALSE(unit.sendCommand(block, reply));
  EXPECT_TRUE(unit.sendCommand(block, reply));
}

class Receiver : public HXXUEventCallback {
 public:
  void onXUEvent(uint32_t status) override {
    std::lock_guard<std::mutex> guard(mutex);
    statuses.push_back(status);
    changed.notify_all();
  }
  bool awaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return statuses.size() >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> statuses;
};

TEST_F(DeviceExtensionUnit, EventThreadReadsTheStatusAfterEachNotification) {
  Receiver receiver;
  ASSERT_TRUE(unit.startEvents(&receiver));
  EXPECT_TRUE(unit.eventsRunning());
  ASSERT_TRUE(counting->awaitEventCalls(1));  // registered on the event thread
  camera->setStreaming(1);                    // raises the event itself
  ASSERT_TRUE(receiver.awaitCount(1));
  {
    std::lock_guard<std::mutex> guard(receiver.mutex);
    EXPECT_EQ(receiver.statuses.back() & simcam::kStatusBusyMask, 1u);
  }
  unit.stopEvents();
  EXPECT_FALSE(unit.eventsRunning());
  EXPECT_TRUE(counting->awaitEventCalls(2));  // and removed on the way out
  camera->setStreaming(0);
}

}  // namespace
