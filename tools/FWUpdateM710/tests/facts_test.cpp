// What the tool reads from the camera before an update: versions, OEM ID, streaming, partitions.
#include <gtest/gtest.h>

#include <functional>

#include "CameraFixture.h"
#include "DeviceVersionInfo.h"

namespace fwtest {
namespace {

constexpr uint32_t kSlot0 = 0xA1000, kHead = kSlot0 + 2048;

class CameraFacts : public CameraFixture {
protected:
  void SetUp() override {
    CameraFixture::SetUp();
    makeCamera();
  }
  void setWord(uint32_t at, uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    camera->writeFlashRaw(at, b);
  }
  std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(CameraFacts, VersionsAndOemIdOfTheCamera) {
  const struct {
    const char* name;
    uint32_t contentVersion, oemWord, word5, word6;
    const char* qarlim;
    uint32_t oem;
  } cases[] = {
      {"factory camera", 12, 0, 0xFFFFFFFF, 0x01000300, "1.0.3.0", 0},
      {"content version 9 hides the OEM ID", 9, 5, 0xFFFFFFFF, 0x01000300, "1.0.3.0", 0},
      {"content version 10 shows it", 10, 5, 0xFFFFFFFF, 0x01000300, "1.0.3.0", 5},
      {"an erased OEM word is 0", 12, 0xFFFFFFFF, 0xFFFFFFFF, 0x01000300, "1.0.3.0", 0},
      {"an erased word 6 falls back to word 5", 12, 0, 0x00004612, 0xFFFFFFFF, "0.0.70.18", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setWord(kHead + 848, c.contentVersion);
    setWord(kHead + 112, c.oemWord);
    setWord(0xA0000 + 20, c.word5);
    setWord(0xA0000 + 24, c.word6);
    DeviceVersionInfo info(flash.get());
    EXPECT_STREQ(info.firmwareVersion(), "1.0.72.0");
    EXPECT_STREQ(info.qarlimVersion(), c.qarlim);
    EXPECT_EQ(info.oemId(), c.oem);
    EXPECT_FALSE(flash->writeEnabled());
  }
  DeviceVersionInfo none(nullptr);
  EXPECT_STREQ(none.firmwareVersion(), "");
  EXPECT_STREQ(none.qarlimVersion(), "");
  EXPECT_EQ(none.oemId(), 0u);
}

// What an interrupted update left is said first, and an interrupted companion update counts as
// one to complete.
TEST_F(CameraFacts, InterruptedUpdatesAreSaidFirst) {
  const struct {
    const char* name;
    std::function<void()> leave;
    bool companion;
    const char* first;
  } cases[] = {
      {"a factory camera", [] {}, false, nullptr},
      {"an erased directory", [&] { camera->writeFlashRaw(0xA0000, Bytes(4096, 0xFF)); }, true,
       "Found an interrupted QARLIM update: "},
      {"both version words erased", [&] { setWord(0xA0000 + 24, 0xFFFFFFFF); }, true,
       "Found an interrupted QARLIM update: "},
      {"a backup of this camera",
       [&] {
         ::mkdir((dir + "/state").c_str(), 0700);
         writeFile("state/qarlim-1000001.backup", std::string("saved"));
       },
       true, "Found an interrupted QARLIM update of camera 1000001"},
      {"a backup of another camera",
       [&] {
         ::mkdir((dir + "/state").c_str(), 0700);
         writeFile("state/qarlim-7.backup", std::string("saved"));
       },
       false, nullptr},
      {"a recovery partition not valid", [&] { camera->writeFlashRaw(0x50000 + 4, Bytes(16, 0xFF)); }, false,
       "Found an interrupted recovery firmware write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + dir + "/state'").c_str());
    makeCamera();
    c.leave();
    bool companion = false;
    const std::string printed = captured([&] { companion = DeviceVersionInfo(flash.get()).companionUpdateInterrupted(); });
    EXPECT_EQ(companion, c.companion);
    if (c.first)
      EXPECT_EQ(printed.rfind(c.first, 0), 0u) << printed;
    else
      EXPECT_EQ(printed, "");
  }
}

TEST_F(CameraFacts, StreamingAndUnreadableStatusRefuseTheUpdate) {
  DeviceVersionInfo info(flash.get());
  EXPECT_FALSE(info.IsCameraStreaming());
  // A streaming camera keeps the device's busy wait polling for its full second each time.
  for (uint32_t bits : {1u, 4u}) {
    camera->setStreaming(bits);
    EXPECT_TRUE(info.IsCameraStreaming()) << bits;
  }
  camera->setStreaming(0);
  EXPECT_FALSE(info.IsCameraStreaming());
  camera->failControl(20, 1000, E_FAIL);  // every status read fails
  EXPECT_TRUE(info.IsCameraStreaming()) << "a status that cannot be read counts as streaming";
}

TEST_F(CameraFacts, BootPartitionReport) {
  DeviceVersionInfo info(flash.get());
  const std::string both = captured([&] { info.PrintBootPartitions(); });
  const int length = 0x6000 + 0x24000;
  EXPECT_EQ(both, "Boot Partition information:\n"
                  "  Partition 0: Revision Number 3, SPI Speed 4, Total Code Length = " + std::to_string(length) + "\n"
                  "  Partition 1: Revision Number 1, SPI Speed 4, Total Code Length = " + std::to_string(length) + "\n");
  camera->writeFlashRaw(0x50000 + 4, Bytes(16, 0xFF));
  EXPECT_EQ(captured([&] { info.PrintBootPartitions(); }),
            "Boot Partition information:\n"
            "  Partition 0: Revision Number 3, SPI Speed 4, Total Code Length = " + std::to_string(length) + "\n"
            "  Partition 1: Empty\n");
}

}  // namespace
}  // namespace fwtest
