// The flash and its file system through the device layer's extension-unit access (attempts with
// time-outs and retry phases) to a simulated camera.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "device/ExtensionUnit.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "platform/clock.h"
#include "platform/ks.h"
#include "simcam/Camera.h"
#include "simcam/Wire.h"

namespace flashtest {
namespace {

IKsControl* extensionUnitOf(simcam::Camera& camera) {
  IUnknown* filter = camera.createKsFilter(simcam::Stream::LeftRight);
  IKsTopologyInfo* topology = nullptr;
  IKsControl* control = nullptr;
  if (filter && SUCCEEDED(filter->QueryInterface(hx_uuidof<IKsTopologyInfo>(), reinterpret_cast<void**>(&topology)))) {
    IUnknown* node = nullptr;
    if (SUCCEEDED(topology->CreateNodeInstance(1, IID_IUnknown, reinterpret_cast<void**>(&node)))) {
      node->QueryInterface(hx_uuidof<IKsControl>(), reinterpret_cast<void**>(&control));
      node->Release();
    }
    topology->Release();
  }
  if (filter) filter->Release();
  return control;
}

// The command channel as the transport offers it: the extension unit and a sequence counter.
class UnitChannel : public HXFlashChannel {
public:
  explicit UnitChannel(ExtensionUnit& unit) : unit_(unit) {}
  bool sendCommand(const uint8_t* block, uint8_t* reply) override { return unit_.sendCommand(block, reply); }
  bool xuRead(uint32_t control, void* buffer, uint32_t& length) override {
    ULONG n = length;
    bool ok = unit_.read(control, buffer, &n);
    length = n;
    return ok;
  }
  bool xuWrite(uint32_t control, const void* buffer, uint32_t length) override {
    return unit_.write(control, buffer, length);
  }
  uint32_t nextSequenceNumber() override { return sequence_++; }

private:
  ExtensionUnit& unit_;
  uint32_t sequence_ = 0;
};

class FlashCommandPath : public ::testing::Test {
protected:
  void SetUp() override {
    simcam::CameraConfig config;
    config.clock = std::make_shared<platform::FakeClock>();
    camera = simcam::Camera::create(config);
    IKsControl* control = extensionUnitOf(*camera);
    ASSERT_NE(control, nullptr);
    unit.attach(control);
    control->Release();
    unit.setRetries(5, 0);
    channel = std::make_unique<UnitChannel>(unit);
    flash = std::make_unique<HXFlash>(*channel);
  }
  void TearDown() override {
    flash.reset();
    unit.close();
  }

  std::shared_ptr<simcam::Camera> camera;
  ExtensionUnit unit;
  std::unique_ptr<UnitChannel> channel;
  std::unique_ptr<HXFlash> flash;
};

TEST_F(FlashCommandPath, FileSystemRoundTripAcrossRemount) {
  std::vector<uint32_t> words(100);
  for (size_t i = 0; i < words.size(); ++i) words[i] = 0xCC000000u | uint32_t(i);
  std::vector<uint8_t> record(1024, 0x42);
  {
    HXFlashFileSystem fs(flash.get());
    ASSERT_TRUE(fs.mount(true));
    ASSERT_TRUE(fs.storeRoutine(204, words.data(), int(words.size())));
    ASSERT_TRUE(fs.writeRecord(2, record.data(), 1024));
    ASSERT_TRUE(fs.close());
  }
  HXFlashFileSystem fs(flash.get());
  ASSERT_TRUE(fs.mount(false));
  std::vector<uint32_t> back(1024);
  ASSERT_EQ(fs.readRoutine(204, back.data()), 112);
  EXPECT_TRUE(std::equal(words.begin(), words.end(), back.begin()));
  std::vector<uint8_t> latest(1024);
  ASSERT_TRUE(fs.readLatestRecord(2, 1024, latest.data(), 0, 1024));
  EXPECT_EQ(latest, record);
  EXPECT_FALSE(camera->flashBracketOpen());
}

TEST_F(FlashCommandPath, TransientControlFailuresAreRetriedBeneathTheFlash) {
  camera->failControl(1, 2, E_FAIL);
  char version[16] = {};
  ASSERT_TRUE(flash->readVersion(version));
  EXPECT_EQ(std::string(version, strnlen(version, 16)), camera->firmwareVersion());
}

TEST_F(FlashCommandPath, ARefusedCommandFailsTheOperation) {
  camera->failErase(1);
  EXPECT_FALSE(flash->eraseSector(0xB0000));
  EXPECT_FALSE(camera->flashBracketOpen());
  EXPECT_TRUE(flash->eraseSector(0xB0000));
}

// The unit and the camera on one fake clock, which moves only while a page transfer hangs: the
// caller waits out its attempts beside the hung worker.
class FlashSlowTransfers : public ::testing::Test {
protected:
  void SetUp() override {
    camera = simcam::Camera::create({});
    IKsControl* control = extensionUnitOf(*camera);
    ASSERT_NE(control, nullptr);
    unit.attach(control);
    control->Release();
    unit.setRetries(5, 0);
    channel = std::make_unique<UnitChannel>(unit);
    flash = std::make_unique<HXFlash>(*channel);
  }
  void TearDown() override {
    flash.reset();
    unit.close();
    clock.clock().release();
    EXPECT_TRUE(ExtensionUnit::awaitNoWorkers(std::chrono::seconds(10)));
  }

  // Steps 50 ms whenever the caller and a hung worker both wait having seen the last step.
  template <class Call>
  bool pumped(Call call) {
    uint64_t since = clock.clock().waitsBegun();
    auto result = std::async(std::launch::async, call);
    while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (!clock.clock().awaitFreshWaiters(2, since, std::chrono::milliseconds(200))) continue;
      since = clock.clock().waitsBegun();
      clock.advance(std::chrono::milliseconds(50));
    }
    return result.get();
  }

  platform::FakeClockScope clock;
  std::shared_ptr<simcam::Camera> camera;
  ExtensionUnit unit;
  std::unique_ptr<UnitChannel> channel;
  std::unique_ptr<HXFlash> flash;
};

TEST_F(FlashSlowTransfers, PagesAnsweredPastTheirAttemptLandWhereTheyBelong) {
  constexpr uint32_t kAddress = 0xB0000, kPages = 8;
  std::vector<uint8_t> data(kPages * 256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + i / 256);
  camera->writeFlashRaw(kAddress, std::vector<uint8_t>(data.size(), 0xFF));
  // Control 1 carries the opening bracket (2 transfers) and the command (2) before the pages:
  // the 4th page's transfer and the one after it answer only after 150 ms, past their attempt.
  camera->hangControl(simcam::kCommandChannel, 2, std::chrono::milliseconds(150), 4 + 3);
  ASSERT_TRUE(pumped([&] { return flash->writePages(kAddress, data.data(), kPages); }));
  EXPECT_EQ(camera->readFlash(kAddress, uint32_t(data.size())), data);

  // A read has no bracket: the command, then the pages.
  camera->hangControl(simcam::kCommandChannel, 2, std::chrono::milliseconds(150), 2 + 3);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(pumped([&] { return flash->readPages(kAddress, back.data(), kPages); }));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(camera->flashBracketOpen());
}

}  // namespace
}  // namespace flashtest
