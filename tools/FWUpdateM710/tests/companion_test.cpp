// The companion image update on the simulated camera: what it replaces, what it keeps, and how a
// second run repairs an update stopped at any point.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "CameraFixture.h"
#include "DeviceVersionInfo.h"
#include "QarlimUpdater.h"
#include "flash/HXFlashFileSystem.h"

namespace fwtest {
namespace {

// Runs QarlimUpdater against simulated cameras and judges the result by comparing raw flash. SetUp
// copies the companion area of one camera into an image file, and makeTarget then replaces that
// camera with the one to update, so image and qbin outlive the camera they came from. The camera
// and flash members are shared and replaced together, so a fault must be set after makeTarget and
// before update. The backup file outlives a call of update and is what links an interrupted run to
// the next one.
constexpr uint32_t kArea = 0xA0000, kAreaSize = 0x60000;
// Both are absolute flash addresses. Offsets into image are relative to kArea, so the slot at
// 0xA3000 is found at image offset 0x3000.
constexpr uint32_t kSetupSlot = 0xA3000, kStatusSector = 0xA9000;
constexpr uint32_t kKept[] = {0xA1000, 0xA6000, 0xA7000, 0xA8000};
constexpr uint32_t kImageVersion = 0x00004620;  // 0.0.70.32

// The position is a byte offset, not a word index: word 11 of a record is read at 44.
uint32_t word(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class CompanionUpdate : public CameraFixture {
protected:
  // The backup's file name carries this serial, and the refusal test spells it out as
  // qarlim-1000001.backup, so the two must change together.
  static constexpr uint32_t kSerial = 1000001;

  void SetUp() override {
    CameraFixture::SetUp();
    // The image: a camera of another serial with its own lens shading, set-up words and sector 0xA9000.
    makeCamera(0, 2000002);
    writeRoutine204(30, 0xB0);
    setWords(kSetupSlot, 0xB0000000);
    setWord(0xA0000 + 24, kImageVersion);
    camera->writeFlashRaw(kStatusSector, pattern(0x0F, 4096));
    // Taken after all the edits above, because the file and its digest must cover them.
    image = flashBytes(kArea, kAreaSize);
    const std::string text = "0.0.70.32";
    const Bytes digest = sha256(image.data(), image.size());
    // Layout: a four-byte text length, the text, a 32-byte SHA-256 of the image, then the image.
    // With nine characters of text the image starts at byte 45.
    Bytes file(4 + text.size() + 32 + image.size(), 0);
    file[0] = uint8_t(text.size());
    std::memcpy(file.data() + 4, text.data(), text.size());
    std::memcpy(file.data() + 4 + text.size(), digest.data(), 32);
    std::memcpy(file.data() + 36 + text.size(), image.data(), image.size());
    qbin = writeFile("image.qbin", file);
  }

  // The camera to update, with items of its own in every region the update keeps or carries over.
  void makeTarget() {
    makeCamera(0, kSerial);
    // Twenty words against the image's thirty, with another top byte, so both length and content
    // tell whose routine is in flash.
    writeRoutine204(20, 0xA0);
    setWords(kSetupSlot, 0x0A000000);
    setWord(kSetupSlot + 8, 0xFFFFFFFF);  // word 2 erased: the image's value stays
    // Seed 0xF0 is the complement of the image's 0x0F, so the patterns differ in every bit: byte 1
    // is 0xF7 here and 0x08 there. Programming flash without an erase only clears bits, so a
    // forgotten erase would leave zeros.
    camera->writeFlashRaw(kStatusSector, pattern(0xF0, 4096));
    // Each sector gets its own seed (0xA6, 0xA7, 0xA8), so swapped sectors would show. The fourth
    // kept sector, 0xA1000, is left alone because a pattern there would make the calibration
    // undecodable.
    for (uint32_t at : {0xA6000u, 0xA7000u, 0xA8000u}) camera->writeFlashRaw(at, pattern(uint8_t(at >> 12), 4096));
  }

  static Bytes pattern(uint8_t seed, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed ^ (i * 7));
    return b;
  }
  // Replaces the bytes directly in the simulated flash, so it can also set bits again, as
  // makeTarget needs to turn word 2 back to 0xFFFFFFFF.
  void setWord(uint32_t at, uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    camera->writeFlashRaw(at, b);
  }
  // Words 1-11 of the slot's first (and only) record.
  void setWords(uint32_t slot, uint32_t base) {
    for (uint32_t w = 1; w <= 11; ++w) setWord(slot + 4 * w, base + w);
  }
  void writeRoutine204(int words, uint32_t seed) {
    std::vector<uint32_t> data(static_cast<size_t>(words), 0u);
    // The seed is the top byte and the index the rest: seed 0xA0, word 3 gives 0xA0000003. No word
    // equals 0xFFFFFFFF, which routine204 relies on when it trims the end.
    for (int i = 0; i < words; ++i) data[size_t(i)] = seed << 24 | uint32_t(i);
    HXFlashFileSystem fs(flash.get());
    ASSERT_TRUE(fs.mount(true));
    ASSERT_TRUE(fs.writeRoutine(204, data.data(), words));
    ASSERT_TRUE(fs.close());
  }
  // An empty result means the routine is absent or unreadable. It uses EXPECT because the ASSERT
  // macros cannot be used in a function that returns a value.
  std::vector<uint32_t> routine204() {
    HXFlashFileSystem fs(flash.get());
    EXPECT_TRUE(fs.mount(false));
    // readRoutine is given no buffer size, so this must be larger than any routine the tests
    // store.
    std::vector<uint32_t> buffer(1024);
    const int n = fs.readRoutine(204, buffer.data());
    fs.close();
    buffer.resize(n > 0 ? size_t(n) : 0);
    // Routines are stored in 64-byte blocks: the rest of the last one reads erased.
    while (!buffer.empty() && buffer.back() == 0xFFFFFFFF) buffer.pop_back();
    return buffer;
  }

  // The result is that of WriteQarlimImage alone; a file that fails to load is reported as a test
  // failure of its own. Only output printed during the write is captured, so messages from loading
  // are not in printed.
  bool update(bool restoreLensShading, std::string* printed = nullptr) {
    QarlimUpdater updater(flash.get());
    EXPECT_TRUE(updater.LoadQarlimFile(qbin));
    testing::internal::CaptureStdout();
    const bool ok = updater.WriteQarlimImage(restoreLensShading);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return ok;
  }
  bool backupExists() const {
    struct stat st {};
    return ::stat(QarlimUpdater::BackupPath(kSerial).c_str(), &st) == 0;
  }

  Bytes image;
  std::string qbin;
};

TEST_F(CompanionUpdate, KeepsTheCamerasSectorsAndCarriesItsItemsOver) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restoring lens shading" : "keeping the image's lens shading");
    makeTarget();
    const Bytes before = flashBytes();
    const std::vector<uint32_t> own204 = routine204();
    ASSERT_TRUE(update(restore));
    const Bytes after = flashBytes();
    // The sectors that must keep the camera's own bytes whichever way lens shading is handled.
    for (uint32_t at : kKept) {
      EXPECT_TRUE(std::equal(after.begin() + at, after.begin() + at + 4096, before.begin() + at)) << std::hex << at;
    }
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kArea, before.begin())) << "boot partitions untouched";
    EXPECT_TRUE(std::equal(after.begin() + 0xA2000, after.begin() + 0xA3000, image.begin() + 0x2000));

    // Set-up records: the image's, then the merged one, then the set-up stored from the calibration.
    const uint32_t mask = word(after, kSetupSlot + 0xFF8);
    // The word at 0xFF8 of the slot has a bit cleared for each 1024-byte record in use: 0xFFFFFFF8
    // has bits 0 to 2 clear, so the records start at 0, 1024 and 2048.
    ASSERT_EQ(mask, 0xFFFFFFF8u) << "three records";
    const Bytes merged(after.begin() + kSetupSlot + 1024, after.begin() + kSetupSlot + 2048);
    EXPECT_EQ(word(merged, 0), word(image, 0x3000));
    // The camera's words win except where they are erased: word 5 is 0x0A000005, but word 2 falls
    // back to the image's 0xB0000002.
    for (uint32_t w = 1; w <= 10; ++w) EXPECT_EQ(word(merged, 4 * w), w == 2 ? 0xB0000002 : 0x0A000000 + w) << w;
    EXPECT_EQ(word(merged, 44), 0xB000000Bu) << "word 11 is the image's";
    const Bytes latest(after.begin() + kSetupSlot + 2048, after.begin() + kSetupSlot + 3072);
    EXPECT_EQ(word(latest, 4), 1000u);
    EXPECT_EQ(word(latest, 12), 65535u);

    EXPECT_EQ(routine204(), restore ? own204 : std::vector<uint32_t>([] {
                std::vector<uint32_t> b(30);
                for (uint32_t i = 0; i < 30; ++i) b[i] = 0xB0u << 24 | i;
                return b;
              }()));
    // Only byte 0 may differ from what the camera held, going from 0xF0 to 0.
    Bytes status = pattern(0xF0, 4096);
    status[0] = 0;
    EXPECT_EQ(Bytes(after.begin() + kStatusSector, after.begin() + kStatusSector + 4096), status)
        << "the camera's sector, erased before it is written back";
    EXPECT_FALSE(backupExists());
    EXPECT_FALSE(flash->writeEnabled());
    EXPECT_EQ(flash->guard(), 0u);
    DeviceVersionInfo info(flash.get());
    EXPECT_STREQ(info.qarlimVersion(), "0.0.70.32");
  }
}

TEST_F(CompanionUpdate, NoLensShadingOfItsOwnLeavesTheImages) {
  makeCamera(0, kSerial);  // a factory camera has no routine 204
  ASSERT_TRUE(routine204().empty());
  ASSERT_TRUE(update(true));
  EXPECT_EQ(routine204().size(), 30u);
}

// The backupLeft column also pins the order of work: failures while reading the camera leave no
// backup, while a failed first erase does, so the backup is saved before anything is erased.
TEST_F(CompanionUpdate, RefusalsBeforeAnyEraseLeaveTheCameraAsItWas) {
  enum class Fault { Calibration, PageReads, FirstErase, DamagedBackup, Status, OpenStateFolder, OpenAbove, OpenBackup,
                     TheirBackup };
  const struct Case {
    const char* name;
    Fault fault;
    const char* message;
    bool backupLeft;
  } cases[] = {
      {"undecodable calibration", Fault::Calibration, "The camera's calibration cannot be read", false},
      {"page reads fail", Fault::PageReads, nullptr, false},
      {"the first erase fails", Fault::FirstErase, "Erase of sector 0xA0000 failed", true},
      {"a damaged backup", Fault::DamagedBackup, "cannot be used; it is left as it is", true},
      {"the status cannot be read", Fault::Status, "XURead failed", false},
      // The camera's data come back only from where no other user can plant them.
      {"a state folder others can write", Fault::OpenStateFolder, "/state can be written by other users", true},
      {"a state folder below one others can write", Fault::OpenAbove, "/open can be written by other users", true},
      {"a backup others can write", Fault::OpenBackup, "The QARLIM backup cannot be trusted", true},
      {"a backup of another user", Fault::TheirBackup, "belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, since a remaining backup would change how the next one
    // fails.
    std::system(("rm -rf '" + dir + "/state' '" + dir + "/open'").c_str());
    ::setenv("HX_FIRMWARE_STATE_DIR", (dir + "/state").c_str(), 1);
    if (c.fault == Fault::TheirBackup && ::geteuid() != 0) {
      std::printf("skipped: %s needs root to make a file of another user\n", c.name);
      continue;
    }
    makeTarget();
    // Modes are set with chmod because the umask can trim those given at creation. The content is
    // no valid backup, yet the expected messages concern access, so ownership and modes must be
    // checked before the content.
    auto plant = [&](const std::string& folder, mode_t folderMode, mode_t fileMode, uid_t owner) {
      ::mkdir(folder.c_str(), 0700);
      const std::string path = folder + "/qarlim-1000001.backup";
      std::ofstream(path) << "planted";
      ::chmod(path.c_str(), fileMode);
      if (owner != ::geteuid()) {
        ASSERT_EQ(::chown(path.c_str(), owner, gid_t(-1)), 0);
      }
      ::chmod(folder.c_str(), folderMode);
    };
    switch (c.fault) {
      case Fault::Calibration: camera->writeFlashRaw(0xA1000, Bytes(16, 0x5A)); break;
      case Fault::PageReads: camera->failPageTransfer(1000000, E_FAIL); break;
      case Fault::FirstErase: camera->failErase(1); break;
      case Fault::DamagedBackup:
        ::mkdir((dir + "/state").c_str(), 0700);
        writeFile("state/qarlim-1000001.backup", std::string("not a backup"));
        break;
      case Fault::Status: camera->failControl(20, 1000000, E_FAIL); break;
      case Fault::OpenStateFolder: plant(dir + "/state", 0777, 0600, ::geteuid()); break;
      // The state folder itself is private here and only its parent is open, so checking the last
      // folder alone would miss it.
      case Fault::OpenAbove:
        ::mkdir((dir + "/open").c_str(), 0777);
        ::chmod((dir + "/open").c_str(), 0777);
        ::setenv("HX_FIRMWARE_STATE_DIR", (dir + "/open/state").c_str(), 1);
        plant(dir + "/open/state", 0700, 0600, ::geteuid());
        break;
      case Fault::OpenBackup: plant(dir + "/state", 0700, 0666, ::geteuid()); break;
      case Fault::TheirBackup: plant(dir + "/state", 0700, 0600, 54321); break;
    }
    // Taken after the fault is in place, so a deliberately damaged calibration counts as the
    // starting state. It is read from the camera object, not through the failing transfers.
    const Bytes before = flashBytes();
    std::string printed;
    EXPECT_FALSE(update(false, &printed));
    EXPECT_TRUE(flashBytes() == before);
    if (c.message) {
      EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
    EXPECT_EQ(backupExists(), c.backupLeft);
    EXPECT_FALSE(flash->writeEnabled());
  }
  ::setenv("HX_FIRMWARE_STATE_DIR", (dir + "/state").c_str(), 1);
}

// A host that dies at any point of the update: the next run, from the backup, ends where an update
// that was never stopped ends.
TEST_F(CompanionUpdate, ASecondRunAfterAnyStopEndsLikeAnUninterruptedUpdate) {
  makeTarget();
  ASSERT_TRUE(update(true));
  const Bytes reference = flashBytes(kArea, kAreaSize);

  // The area has 96 sectors of 4096 bytes; less the four kept, 92 remain, so 91 erases stop one
  // short. Likewise 1472 is 92 times 16 pages, and the larger counts stop in the writes that
  // follow the image.
  const struct Stop {
    bool erases;
    int count;
  } stops[] = {{true, 0}, {true, 1}, {true, 45}, {true, 91}, {false, 0},   {false, 8},   {false, 16},
               {false, 50}, {false, 80}, {false, 700}, {false, 1471}, {false, 1472}, {false, 1475}, {false, 1490}};
  for (const auto& stop : stops) {
    SCOPED_TRACE((stop.erases ? "after erases: " : "after pages: ") + std::to_string(stop.count));
    makeTarget();
    if (stop.erases) {
      camera->stopFlashAfterErases(stop.count);
    } else {
      camera->stopFlashWritesAfter(stop.count);
    }
    EXPECT_FALSE(update(true));
    // Holds even for a stop at zero erases or pages: the camera's data are on disk before flash
    // changes.
    EXPECT_TRUE(backupExists());
    // Lifts the stop for both kinds; otherwise the second run would fail too.
    camera->stopFlashWritesAfter(-1);
    openFlash();  // a new run of the tool
    std::string printed;
    ASSERT_TRUE(update(true, &printed));
    EXPECT_NE(printed.find("Using the camera data saved by an interrupted QARLIM update"), std::string::npos);
    EXPECT_TRUE(flashBytes(kArea, kAreaSize) == reference);
    // Also keeps the stops independent: makeTarget does not clear the state folder, so a leftover
    // backup would be picked up by the next round's first run.
    EXPECT_FALSE(backupExists());
  }
}

}  // namespace
}  // namespace fwtest
