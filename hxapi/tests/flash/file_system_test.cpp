// The flash file system on a simulated camera: mount and format, whole-sector and record slots,
// the directory, and what a transfer failure leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "FlashFixture.h"
#include "flash/HXFlashFileSystem.h"

namespace flashtest {
namespace {

using namespace hxflash;

// Mounts leave their result and printed text in the two members, because both are needed to tell
// the outcomes apart: a failed directory read gives false and no text, a blank directory gives
// true and one line. Directory entry i lies at 0xA0000 + 4 * i, so entry 3 is the word at 0xA000C
// and holds 0xA4000, the sector of slot 3.
class FlashFileSystem : public FlashFixture {
protected:
  // Returns the object even when the mount failed, so tests look at `mounted` before they use it.
  // It is built on the fixture's current flash and must not be used after another makeCamera.
  std::unique_ptr<HXFlashFileSystem> mountNew(bool loadMaps = true) {
    auto fs = std::make_unique<HXFlashFileSystem>(flash.get());
    testing::internal::CaptureStdout();
    mounted = fs->mount(loadMaps);
    mountOutput = testing::internal::GetCapturedStdout();
    return fs;
  }
  std::vector<uint8_t> record(uint8_t fill, uint32_t size) { return std::vector<uint8_t>(size, fill); }

  bool mounted = false;
  std::string mountOutput;
};

TEST_F(FlashFileSystem, MountsTheFactoryImageWithoutWriting) {
  auto fs = mountNew();
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mountOutput, "");
  // Commands 25 and 27 are the two counted throughout to show that nothing changed the flash.
  EXPECT_EQ(channel->commands(25) + channel->commands(27), 0);
  EXPECT_EQ(fs->slotAddress(0), 0xA1000u);
  EXPECT_EQ(fs->slotAddress(10), 0xA9000u);
  uint32_t version = 0;
  ASSERT_TRUE(fs->getDirectoryValue6(version));
  EXPECT_EQ(version, 0x01000300u);
  EXPECT_NE(fs->routineDescriptor(11), 0xFFFF);
  // Emptied here so that the check below sees only what close sends.
  channel->log.clear();
  EXPECT_TRUE(fs->close());
  EXPECT_TRUE(channel->log.empty()) << "close without changes writes nothing";
}

TEST_F(FlashFileSystem, ABlankFlashIsFormatted) {
  makeCamera(true);
  auto fs = mountNew();
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mountOutput, "Uninitialized file system\n");
  // Formatting marks one record in slot 1 as present although its 768 bytes still read as erased.
  // The mask at 0xFF8 loses one low bit per record, so one record gives 0xFFFFFFFE; the word after
  // it is the erase counter.
  EXPECT_EQ(camera->readFlash(0xA2000, 768), std::vector<uint8_t>(768, 0xFF));
  EXPECT_EQ(flashWord(0xA2FF8), 0xFFFFFFFEu);
  EXPECT_EQ(flashWord(0xA2FFC), 0u);
  // Entries 5 and 6 hold values instead of sector addresses and stay erased, so the sectors run on
  // without a gap: entry 4 has 0xA5000 and entry 7 has 0xA6000.
  const uint32_t expected[11] = {0xA1000, 0xA2000, 0xA3000, 0xA4000, 0xA5000, 0xFFFFFFFF,
                                 0xFFFFFFFF, 0xA6000, 0xA7000, 0xA8000, 0xA9000};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(flashWord(0xA0000 + 4 * i), expected[i]) << i;
  EXPECT_EQ(flashWord(0xA0FFC), 0u);
  // Mounted again, the formatted flash is no longer blank.
  ASSERT_TRUE(fs->close());
  auto again = mountNew();
  EXPECT_TRUE(mounted);
  EXPECT_EQ(mountOutput, "");
}

// A read-only mount (the camera list's serial read) used to format here, and the camera's stored
// routines became unreachable.
TEST_F(FlashFileSystem, AReadOnlyMountOverABlankDirectoryWritesNothing) {
  struct BlankCase {
    const char* label;
    bool blankFlash;
    int blankEntry;  // -1: none besides a blank flash
  };
  const BlankCase cases[] = {{"blank flash", true, -1},
                             {"entry 0 erased", false, 0},
                             {"entry 1 erased", false, 1},
                             {"entry 2 erased", false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    makeCamera(c.blankFlash);
    // Erases just one directory word, leaving the routines in place; an erased entry 0, 1 or 2 is
    // enough for the directory to count as blank.
    if (c.blankEntry >= 0) camera->writeFlashRaw(0xA0000 + 4 * uint32_t(c.blankEntry), {0xFF, 0xFF, 0xFF, 0xFF});
    // Covers 0xA0000 up to 0xFFFFF, so a stray write outside the directory would show too.
    const auto before = camera->readFlash(0xA0000, 0x60000);
    auto fs = mountNew(false);
    EXPECT_TRUE(mounted);
    EXPECT_EQ(mountOutput, "Uninitialized file system\n");
    // The addresses come from the fixed layout, since the directory in flash cannot supply them
    // all.
    EXPECT_EQ(fs->slotAddress(0), 0xA1000u);
    EXPECT_EQ(fs->slotAddress(7), 0xA6000u);
    EXPECT_TRUE(fs->close());
    EXPECT_EQ(channel->commands(25) + channel->commands(27), 0);
    EXPECT_TRUE(camera->readFlash(0xA0000, 0x60000) == before) << "the flash was changed";
    // A wholly blank flash has no stored routines to find.
    if (!c.blankFlash) {
      auto again = mountNew(false);
      EXPECT_NE(again->routineDescriptor(11), 0xFFFF) << "the stored routines stay reachable";
    }
  }
}

// The camera's own mount reads until something writes: a blank directory stays blank while only
// reads come, and the first write mounts writable (formatting it) before it lands.
TEST_F(FlashFileSystem, AMountUntilWriteWritesOnlyFromTheFirstWriteOn) {
  makeCamera(true);
  auto fs = std::make_unique<HXFlashFileSystem>(flash.get());
  // One capture spans both mounts, which is why the text is expected twice below.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(fs->mountUntilWrite());
  EXPECT_FALSE(fs->isWritable());
  uint32_t value = 0;
  EXPECT_TRUE(fs->getDirectoryValue6(value));
  uint8_t slot[4096];
  EXPECT_TRUE(fs->read(fs->slotAddress(0), slot, sizeof slot));
  EXPECT_EQ(channel->commands(25) + channel->commands(27), 0);
  EXPECT_EQ(flashWord(0xA0000), 0xFFFFFFFFu);
  // This write triggers the writable mount, so the formatted entries and the new value must both
  // be in flash afterwards.
  ASSERT_TRUE(fs->setDirectoryValue5(0x02030405));
  // Once at the read-only mount, once as the write mounts writable.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Uninitialized file system\nUninitialized file system\n");
  EXPECT_TRUE(fs->isWritable());
  EXPECT_EQ(flashWord(0xA0000), 0xA1000u);
  EXPECT_EQ(flashWord(0xA0000 + 4 * 5), 0x02030405u);
  EXPECT_TRUE(fs->close());
  // The strict read-only mount still refuses.
  ASSERT_TRUE(fs->mount(false));
  EXPECT_FALSE(fs->storeRoutine(5, &value, 1));
  EXPECT_TRUE(fs->close());
}

// An erased directory is rebuilt from the fixed layout at the first write, and every record that
// reads there stays: the routine table, with the routines it leads to.
TEST_F(FlashFileSystem, TheFirstWriteOverAnErasedDirectoryKeepsTheRoutines) {
  for (int entry : {0, 1, 2}) {
    SCOPED_TRACE("entry " + std::to_string(entry) + " erased");
    makeCamera(false);
    camera->writeFlashRaw(0xA0000 + 4 * uint32_t(entry), {0xFF, 0xFF, 0xFF, 0xFF});
    std::vector<uint16_t> before;
    {
      auto fs = mountNew(false);
      ASSERT_TRUE(mounted);
      // Descriptors are available even from a mount with loadMaps false, so the state before the
      // write can be recorded without risking a format.
      for (int i = 0; i < kRoutineCount; ++i) before.push_back(fs->routineDescriptor(i));
      EXPECT_TRUE(fs->close());
    }
    // Without at least one real descriptor in the image, the comparisons below would hold even if
    // the routines had been lost.
    ASSERT_GT(std::count_if(before.begin(), before.end(), [](uint16_t d) { return d != 0xFFFF && d != 0; }), 0);
    const auto store = camera->readFlash(kRoutineStore, kRoutineStoreSectors * kSectorSize);
    auto fs = std::make_unique<HXFlashFileSystem>(flash.get());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(fs->mountUntilWrite());
    ASSERT_TRUE(fs->setDirectoryValue5(0x02030405));
    // Ends the capture and drops the text; gtest allows one stdout capture at a time, and mountNew
    // starts another below.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs->close());
    // A zero in kSlotAddresses means that the entry has no fixed sector, and its word stays
    // erased.
    EXPECT_EQ(flashWord(0xA0000 + 4 * uint32_t(entry)), kSlotAddresses[entry] ? kSlotAddresses[entry] : 0xFFFFFFFFu);
    auto again = mountNew(false);
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mountOutput, "");
    for (int i = 0; i < kRoutineCount; ++i) EXPECT_EQ(again->routineDescriptor(i), before[size_t(i)]) << i;
    EXPECT_TRUE(camera->readFlash(kRoutineStore, kRoutineStoreSectors * kSectorSize) == store) << "the routines were changed";
  }
}

TEST_F(FlashFileSystem, AFailedDirectoryReadIsAnErrorAndFormatsNothing) {
  makeCamera(true);
  for (bool loadMaps : {false, true}) {
    // The fault strikes once and then disarms itself, so each pass has to arm it again. Counting
    // from 0, it hits the very first page read of the mount.
    channel->failPageTransferAfter(0);
    channel->log.clear();
    auto fs = mountNew(loadMaps);
    EXPECT_FALSE(mounted);
    EXPECT_FALSE(fs->isMounted());
    // No text means that the failed read was not mistaken for a blank directory, which a writable
    // mount would have formatted.
    EXPECT_EQ(mountOutput, "");
    EXPECT_EQ(channel->commands(25) + channel->commands(27), 0);
  }
  EXPECT_EQ(flashWord(0xA0000), 0xFFFFFFFFu);
}

TEST_F(FlashFileSystem, AFailedRoutineTableReadIsAnError) {
  // Lets the first page read pass and fails the second, so the mount gets beyond the directory
  // before it breaks.
  channel->failPageTransferAfter(1);
  auto fs = mountNew();
  EXPECT_FALSE(mounted);
  EXPECT_FALSE(fs->isMounted());
}

TEST_F(FlashFileSystem, MountClearsTheWriteUnlockOnlyWhenWritable) {
  flash->setWriteEnabled(true);
  // The flash counts as unlocked here with both the enable flag and the guard value set.
  flash->setGuard(kFlashUnlockValue);
  auto reader = mountNew(false);
  ASSERT_TRUE(mounted);
  EXPECT_TRUE(flash->unlocked());
  reader->close();
  EXPECT_TRUE(flash->unlocked());
  auto writer = mountNew(true);
  EXPECT_FALSE(flash->writeEnabled());
  // Set again because the writable mount has just cleared it; otherwise the check after close
  // would pass even if close did nothing.
  flash->setWriteEnabled(true);
  writer->close();
  EXPECT_FALSE(flash->writeEnabled());
  EXPECT_EQ(flash->guard(), 0u);
}

TEST_F(FlashFileSystem, RecordsAreAppendedUntilTheSectorIsFull) {
  auto fs = mountNew();
  ASSERT_TRUE(mounted);
  const uint32_t counter = flashWord(0xA4FFC);
  // Slot 3 is not used by the library: a clean place for records of 768 bytes.
  for (int i = 1; i <= 6; ++i) {
    auto data = record(uint8_t(i), 768);
    ASSERT_TRUE(fs->writeRecord(3, data.data(), 768)) << i;
    // The records must end before the mask at 4088, and 4088 / 768 leaves room for 5. The fifth
    // gives mask 0xFFFFFFE0 and starts at 0xA4C00; the sixth erases the sector and is record 1
    // again.
    const int expectedCount = i <= 5 ? i : 1;
    EXPECT_EQ(flashWord(0xA4FF8), 0xFFFFFFFFu << expectedCount) << i;
    std::vector<uint8_t> back(768);
    ASSERT_TRUE(fs->readLatestRecord(3, 768, back.data(), 0, 768));
    EXPECT_EQ(back, data) << i;
    EXPECT_EQ(camera->readFlash(0xA4000 + (expectedCount - 1) * 768, 768), data) << i;
  }
  EXPECT_EQ(flashWord(0xA4FFC), counter + 2) << "erased by the first and by the sixth write";
}

TEST_F(FlashFileSystem, RecordSlotWithFourRecordsReadsTheFourth) {
  std::vector<uint8_t> sector(4096, 0xFF);
  for (int r = 0; r < 4; ++r) std::fill_n(sector.begin() + r * 768, 768, uint8_t(0x10 + r));
  // Four low bits cleared mean four records. The newest starts at 3 * 768 = 2304, so offset 100
  // within it is byte 2404 of the sector, filled with 0x13.
  const uint32_t mask = 0xFFFFFFF0;
  std::memcpy(sector.data() + 0xFF8, &mask, 4);
  camera->writeFlashRaw(0xA4000, sector);
  auto fs = mountNew();
  uint8_t back[16];
  ASSERT_TRUE(fs->readLatestRecord(3, 768, back, 100, sizeof back));
  EXPECT_EQ(back[0], 0x13);
}

TEST_F(FlashFileSystem, AnEmptyRecordSlotReadsAsErased) {
  auto fs = mountNew();
  // Starts as zeros, so the 0xFF bytes expected below must have been put there by the read, which
  // succeeds even without a record.
  uint8_t back[8] = {};
  ASSERT_TRUE(fs->readLatestRecord(4, 1024, back, 0, sizeof back));
  EXPECT_EQ(std::vector<uint8_t>(back, back + 8), std::vector<uint8_t>(8, 0xFF));
}

TEST_F(FlashFileSystem, ARecordMaskFromFlashIsBounded) {
  // Every mask bit cleared: 32 records of 1024 bytes would lie far beyond the sector.
  std::vector<uint8_t> sector(4096, 0xFF);
  // Only 3 records of 1024 bytes fit before the mask at 4088, so the third, at offset 2048, is the
  // newest that can be real.
  std::fill_n(sector.begin() + 2048, 1024, uint8_t(0x33));
  std::fill_n(sector.begin() + 0xFF8, 4, uint8_t(0));
  camera->writeFlashRaw(0xA4000, sector);
  auto fs = mountNew();
  uint8_t back[4];
  channel->log.clear();
  ASSERT_TRUE(fs->readLatestRecord(3, 1024, back, 0, sizeof back));
  EXPECT_EQ(back[0], 0x33) << "the last record the sector can hold";
  // Checks the addresses sent as well as the data: no command 26 may reach the next slot's sector
  // at 0xA5000.
  for (const auto& e : channel->log) {
    if (e.kind == Exchange::Command && e.command == 26) {
      EXPECT_LT(e.argument1, 0xA5000u);
    }
  }
  // With the mask claiming a full sector, the next write starts over at the first place.
  auto data = record(0x44, 1024);
  ASSERT_TRUE(fs->writeRecord(3, data.data(), 1024));
  EXPECT_EQ(flashWord(0xA4FF8), 0xFFFFFFFEu);
  EXPECT_EQ(camera->readFlash(0xA4000, 1024), data);
}

TEST_F(FlashFileSystem, RecordsSurviveARemount) {
  auto fs = mountNew();
  auto data = record(0x5C, 1024);
  ASSERT_TRUE(fs->writeRecord(2, data.data(), 1024));
  ASSERT_TRUE(fs->close());
  // A second object has nothing but the flash to go by, so the record must be found through its
  // stored mask.
  auto again = mountNew(false);
  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(again->readLatestRecord(2, 1024, back.data(), 0, 1024));
  EXPECT_EQ(back, data);
}

TEST_F(FlashFileSystem, AFailedAppendLeavesThePreviousRecordNewest) {
  auto fs = mountNew();
  auto first = record(0x01, 1024);
  ASSERT_TRUE(fs->writeRecord(3, first.data(), 1024));
  auto second = record(0x02, 1024);
  // One page for the mask, four for the 1024-byte target and one of the new record make 6 good
  // transfers; the seventh fails.
  channel->failPageTransferAfter(6);  // the mask and target reads and the first record page pass
  EXPECT_FALSE(fs->writeRecord(3, second.data(), 1024));
  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(fs->readLatestRecord(3, 1024, back.data(), 0, 1024));
  EXPECT_EQ(back, first);
  // The half-written place is not programmed over: the sector starts again with the new record.
  auto third = record(0x03, 1024);
  ASSERT_TRUE(fs->writeRecord(3, third.data(), 1024));
  ASSERT_TRUE(fs->readLatestRecord(3, 1024, back.data(), 0, 1024));
  EXPECT_EQ(back, third);
  // An append would have gone to 0xA4400, which now holds part of the second record; programming
  // over it could not set cleared bits again.
  EXPECT_EQ(camera->readFlash(0xA4000, 1024), third);
}

TEST_F(FlashFileSystem, AFailedRestartOfAFullSectorPutsThePreviousRecordsBack) {
  auto fs = mountNew();
  // Three records of 1024 bytes fill the sector, so the fourth write has to erase it.
  for (uint8_t i = 1; i <= 3; ++i) {
    auto data = record(i, 1024);
    ASSERT_TRUE(fs->writeRecord(3, data.data(), 1024));
  }
  auto fourth = record(0x04, 1024);
  // 1 mask page, 16 sector pages and 1 page of the new record pass; its second page fails after
  // the erase. The fault is spent by then, so writing the old records back can succeed.
  channel->failPageTransferAfter(18);  // the mask read, the sector read, then the new record's pages
  EXPECT_FALSE(fs->writeRecord(3, fourth.data(), 1024));
  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(fs->readLatestRecord(3, 1024, back.data(), 0, 1024));
  EXPECT_EQ(back, record(0x03, 1024));
}

TEST_F(FlashFileSystem, WholeSlotsCarryTheirEraseCounterAndSurviveARemount) {
  auto fs = mountNew();
  const uint32_t counter = flashWord(0xA4FFC);
  std::vector<uint8_t> data(4096, 0xA5);
  ASSERT_TRUE(fs->writeWholeSlot(3, data.data()));
  // The last 4 bytes of a whole slot belong to the erase counter, so a caller can use just 4092 of
  // its 4096 bytes, and its buffer is changed by the call.
  EXPECT_EQ(le32(data, 4092), counter + 1) << "the caller's buffer carries the counter";
  std::vector<uint8_t> other(4096, 0x5A);
  ASSERT_TRUE(fs->writeWholeSlot(3, other.data()));
  ASSERT_TRUE(fs->close());
  auto again = mountNew(false);
  std::vector<uint8_t> back(4096);
  ASSERT_TRUE(flash->readPages(again->slotAddress(3), back.data(), 16));
  // Whole buffers can be compared because the write also put the counter into `other`.
  EXPECT_EQ(back, other) << "the second write erased the first";
  EXPECT_EQ(le32(back, 4092), counter + 2);
}

TEST_F(FlashFileSystem, AFailedWholeSlotWriteLeavesThePreviousContentsReadable) {
  auto fs = mountNew();
  std::vector<uint8_t> before = camera->readFlash(0xA1000, 4096);
  std::vector<uint8_t> data(4096, 0x00);
  // Pages 0 to 6 of the new contents have already replaced the old ones when the fault strikes, so
  // the old sector has to be written back from what was read.
  channel->failPageTransferAfter(16 + 7);  // the old sector is read, then page 7 of the new one fails
  EXPECT_FALSE(fs->writeWholeSlot(0, data.data()));
  std::vector<uint8_t> after = camera->readFlash(0xA1000, 4096);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4092, after.begin()));
  // One erase for the failed write and one for putting the old contents back; the comparison above
  // stops at 4092 because the counter differs.
  EXPECT_EQ(le32(after, 4092), le32(before, 4092) + 2);
}

TEST_F(FlashFileSystem, SlotsOutsideTheDataAreaAreRefused) {
  auto fs = mountNew();
  std::vector<uint8_t> data(4096, 0);
  EXPECT_FALSE(fs->writeWholeSlot(5, data.data())) << "entry 5 holds a value, not a sector";
  // The directory's last slot is 10.
  EXPECT_FALSE(fs->writeWholeSlot(11, data.data()));
  EXPECT_FALSE(fs->writeRecord(-1, data.data(), 768));
  // 4090 bytes would run over the mask at 4088.
  EXPECT_FALSE(fs->writeRecord(3, data.data(), 4090));
  uint8_t back[8];
  // Bytes 1020 to 1027 pass the end of a 1024-byte record, although they would still lie within
  // the sector.
  EXPECT_FALSE(fs->readLatestRecord(2, 1024, back, 1020, 8));
}

TEST_F(FlashFileSystem, DirectoryValuesNeedTheRightMount) {
  HXFlashFileSystem unmounted(flash.get());
  uint32_t value = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(unmounted.getDirectoryValue5(value));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Needs to be open for reading.\n");

  auto reader = mountNew(false);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(reader->setDirectoryValue5(7));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Needs to be open for Writing.\n");
  reader->close();

  auto writer = mountNew(true);
  channel->log.clear();
  // The factory image already holds this value in entry 6.
  ASSERT_TRUE(writer->setDirectoryValue6(0x01000300));
  EXPECT_EQ(channel->commands(27), 0) << "an unchanged value writes nothing";
  ASSERT_TRUE(writer->setDirectoryValue5(0x02030405));
  writer->close();
  auto again = mountNew(false);
  ASSERT_TRUE(again->getDirectoryValue5(value));
  EXPECT_EQ(value, 0x02030405u);
  // Changing one value rewrites the directory sector, so the other entries must come through
  // intact.
  EXPECT_EQ(again->slotAddress(1), 0xA2000u);
}

TEST_F(FlashFileSystem, AFailedDirectoryWriteKeepsTheOldDirectory) {
  auto fs = mountNew(true);
  // All 16 pages of the old sector are read; the first page written then fails.
  channel->failPageTransferAfter(16);  // after the old sector was read
  EXPECT_FALSE(fs->setDirectoryValue5(0x11111111));
  uint32_t value = 0;
  ASSERT_TRUE(fs->getDirectoryValue5(value));
  // The value held by the mounted object must not run ahead of the flash when the write fails.
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_EQ(flashWord(0xA0000), 0xA1000u);
  // Address 0xA0018 is entry 6, so both a sector address and a stored value are seen to survive.
  EXPECT_EQ(flashWord(0xA0018), 0x01000300u);
  fs->close();
  auto again = mountNew();
  EXPECT_TRUE(mounted);
  EXPECT_EQ(mountOutput, "") << "not taken for a blank flash";
}

TEST_F(FlashFileSystem, ReadsAnyByteRange) {
  auto fs = mountNew();
  std::vector<uint8_t> back(700);
  // Neither end falls on a 256-byte page boundary: the range takes the last 16 bytes of the first
  // page, two whole pages and 172 bytes of a fourth.
  ASSERT_TRUE(fs->read(0xA10F0, back.data(), 700));
  EXPECT_EQ(back, camera->readFlash(0xA10F0, 700));
}

}  // namespace
}  // namespace flashtest
