// Routines stored in, read from and replaced in the routine store of the flash file system.

#include <gtest/gtest.h>

#include <numeric>

#include "FlashFixture.h"
#include "flash/HXFlashFileSystem.h"

namespace flashtest {
namespace {

using namespace hxflash;

// Stores, replaces and reads routines in a flash file system and checks where they land, what
// survives a failure and what a remount finds. Routines come from this helper, which puts the
// number in the top byte of each word and the index below it, so a word read back shows which
// routine and position it came from. store() and readBack() go through the mounted file system,
// while the descriptors and raw flash words show the placement behind it. A new mountStore() after
// close() sees only what reached the flash.
std::vector<uint32_t> routine(int number, int words) {
  std::vector<uint32_t> r(size_t(words), 0);
  for (int i = 0; i < words; ++i) r[size_t(i)] = uint32_t(number) << 24 | uint32_t(i);
  return r;
}

class FlashRoutineStore : public FlashFixture {
protected:
  void SetUp() override {
    makeCamera(true);
    mountStore();
  }
  void mountStore() {
    fs = std::make_unique<HXFlashFileSystem>(flash.get());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(fs->mount(true));
    testing::internal::GetCapturedStdout();
  }
  bool store(int number, const std::vector<uint32_t>& words) {
    return fs->storeRoutine(number, words.data(), int(words.size()));
  }
  std::vector<uint32_t> readBack(int number) {
    // 1024 words are the 4096 bytes of a whole sector, enough for the largest routine. An empty
    // result means that the routine was not found, since storing an empty one is refused.
    std::vector<uint32_t> buffer(1024, 0);
    int n = fs->readRoutine(number, buffer.data());
    if (n < 0) return {};
    buffer.resize(size_t(n));
    return buffer;
  }
  // The low ten bits count 256-byte pages from 0xC0000: 1024 pages, or 64 sectors of 16.
  static uint32_t page(uint16_t descriptor) { return descriptor & 0x3FF; }
  // The upper six bits count 64-byte units, so 63 is the largest length they can hold.
  static uint32_t length(uint16_t descriptor) { return descriptor >> 10; }

  std::unique_ptr<HXFlashFileSystem> fs;
};

TEST_F(FlashRoutineStore, PlacesRoutinesInTheCheapestBlock) {
  ASSERT_TRUE(store(5, routine(5, 100)));
  // 100 words are 400 bytes: seven units of 64, held in two pages.
  EXPECT_EQ(length(fs->routineDescriptor(5)), 7u);
  EXPECT_EQ(page(fs->routineDescriptor(5)), 0u);
  ASSERT_TRUE(store(6, routine(6, 100)));
  EXPECT_EQ(page(fs->routineDescriptor(6)), 2u) << "next to the first, not in a fresh sector";
  auto back = readBack(5);
  ASSERT_EQ(back.size(), 112u) << "whole 64-byte units";
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, routine(5, 100).begin()));
  EXPECT_EQ(flashWord(0xC0000), 0x05000000u);
}

TEST_F(FlashRoutineStore, RefusesWhatDoesNotFit) {
  EXPECT_FALSE(store(1, routine(1, 1024)));
  EXPECT_FALSE(store(256, routine(1, 10)));
  EXPECT_FALSE(store(-1, routine(1, 10)));
  EXPECT_FALSE(fs->storeRoutine(1, nullptr, 10));
  EXPECT_FALSE(store(1, {}));
  // 1023 words fill a sector up to its last word, which holds the erase counter. They would need
  // 64 units, so the length stays at 63, and yet all 1023 words are read back.
  ASSERT_TRUE(store(1, routine(1, 1023)));
  EXPECT_EQ(length(fs->routineDescriptor(1)), 63u);
  EXPECT_EQ(page(fs->routineDescriptor(1)), 0u);
  EXPECT_EQ(readBack(1), routine(1, 1023));
}

TEST_F(FlashRoutineStore, AOnePageRoutineNeverCoversTheEraseCounter) {
  // 64 words fill a page completely, so fifteen of them take pages 0 to 14. On page 15 such a
  // routine would cover the counter at 0xC0FFC.
  for (int n = 0; n < 15; ++n) ASSERT_TRUE(store(n, routine(n, 64))) << n;
  for (int n = 0; n < 15; ++n) EXPECT_EQ(page(fs->routineDescriptor(n)) / 16, 0u) << n;
  ASSERT_TRUE(store(15, routine(15, 64)));
  EXPECT_EQ(page(fs->routineDescriptor(15)), 16u) << "page 15 of the first sector is skipped";
  // A routine that leaves room for the counter may take the last page.
  ASSERT_TRUE(store(16, routine(16, 63)));
  EXPECT_EQ(page(fs->routineDescriptor(16)), 15u);
  // 63 words are 252 bytes, rounded up to four units, so the read returns 64 words and the last
  // one is the counter word.
  EXPECT_EQ(readBack(16).size(), 64u);
  EXPECT_EQ(flashWord(0xC0FFC), 0xFFFFFFFFu);
}

TEST_F(FlashRoutineStore, ReStoringInTheSameBlockSizeRewritesItsSectorInPlace) {
  ASSERT_TRUE(store(5, routine(5, 100)));
  ASSERT_TRUE(store(6, routine(6, 100)));
  const uint16_t before = fs->routineDescriptor(5);
  const uint32_t counter = flashWord(0xC0FFC);
  auto replacement = routine(0x55, 90);
  ASSERT_TRUE(store(5, replacement));
  EXPECT_EQ(page(fs->routineDescriptor(5)), page(before));
  // A sector that has not been rewritten yet holds 0xFFFFFFFF here, so the sum wraps to 0.
  EXPECT_EQ(flashWord(0xC0FFC), counter + 1);
  auto back = readBack(5);
  EXPECT_TRUE(std::equal(replacement.begin(), replacement.end(), back.begin()));
  auto other = readBack(6);
  EXPECT_TRUE(std::equal(other.begin(), other.begin() + 100, routine(6, 100).begin())) << "its neighbour is kept";
}

TEST_F(FlashRoutineStore, AGrownRoutineMovesAndItsOldBlockIsReused) {
  ASSERT_TRUE(store(5, routine(5, 60)));
  ASSERT_TRUE(store(6, routine(6, 60)));
  ASSERT_TRUE(store(5, routine(5, 200)));
  const uint16_t moved = fs->routineDescriptor(5);
  // 200 words are 800 bytes and need a block of four pages. It starts at page 4, a multiple of its
  // size, although pages 2 and 3 are free.
  EXPECT_EQ(page(moved), 4u);
  // Clearing bits needs no erase, so the first word of the old copy can be zeroed in place without
  // touching routine 6 in the same sector.
  EXPECT_EQ(flashWord(0xC0000), 0u) << "the old copy cannot be found any more";
  EXPECT_EQ(readBack(5).size(), 208u);
  // The abandoned page is now the smallest free block: reusing it rewrites the sector.
  ASSERT_TRUE(store(7, routine(7, 60)));
  EXPECT_EQ(page(fs->routineDescriptor(7)), 0u);
  auto back = readBack(7);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 60, routine(7, 60).begin()));
  auto kept = readBack(6);
  EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 60, routine(6, 60).begin()));
}

// The fuzzer's case: the newest table record's clean map calls routine 5's own pages abandoned.
// Its replacement used to be written onto them and then zeroed as the old routine was given up.
TEST_F(FlashRoutineStore, AReplacementNeverLandsOnThePagesItReplaces) {
  for (int n = 0; n < 40; ++n) ASSERT_TRUE(store(n, routine(n, 100))) << n;
  const uint32_t oldPage = page(fs->routineDescriptor(5));
  // The damage below changes only the map bits of the first sector, so the routine has to lie
  // there.
  ASSERT_LT(oldPage, 16u) << "routine 5 lies in the first sector";
  ASSERT_TRUE(fs->close());
  const uint32_t slot = 0xA2000;
  // Each record in use has cleared one bit of the mask word, so the number of zero bits is the
  // number of records and the newest is at that number minus one.
  const int records = 32 - __builtin_popcount(flashWord(slot + kRecordMaskOffset));
  ASSERT_GT(records, 0);
  const uint32_t clean0 = slot + uint32_t(records - 1) * kRoutineTableRecordSize + 640;
  // A zero bit marks a page as abandoned. Routine 5 takes two pages, so two bits are cleared from
  // its first page on; at page 10 the mask would be 0x0C00. The cast keeps the 16 bits of the
  // first sector.
  const uint16_t clean = uint16_t(flashWord(clean0) & ~(3u << oldPage));
  camera->writeFlashRaw(clean0, {uint8_t(clean), uint8_t(clean >> 8)});
  mountStore();

  // 21 words need one page instead of two, so this is a move and not a rewrite in place, and the
  // pages marked as abandoned are tempting candidates.
  ASSERT_TRUE(store(5, routine(0x55, 21)));
  EXPECT_NE(page(fs->routineDescriptor(5)), oldPage);
  auto back = readBack(5);
  ASSERT_GE(back.size(), 21u);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 21, routine(0x55, 21).begin()));
  // The neighbours are checked too, since reusing pages can rewrite a whole sector.
  for (int n = 0; n < 40; ++n) {
    if (n == 5) continue;
    auto kept = readBack(n);
    ASSERT_GE(kept.size(), 100u) << n;
    EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + 100, routine(n, 100).begin())) << n;
  }
}

TEST_F(FlashRoutineStore, TheTableAndMapsSurviveARemount) {
  ASSERT_TRUE(store(5, routine(5, 100)));
  ASSERT_TRUE(store(6, routine(6, 300)));
  ASSERT_TRUE(fs->close());
  mountStore();
  EXPECT_EQ(readBack(5).size(), 112u);
  // 300 words are 1200 bytes, rounded up to 19 units, which is 304 words.
  EXPECT_EQ(readBack(6).size(), 304u);
  ASSERT_TRUE(store(7, routine(7, 100)));
  EXPECT_NE(page(fs->routineDescriptor(7)), page(fs->routineDescriptor(5))) << "the erased map came back";
  EXPECT_EQ(fs->readRoutine(8, std::vector<uint32_t>(1024).data()), -1);
}

// The maps can call pages erased that still hold old routines: a format over a full store (the
// fuzzer's case, directory entry 1 blank), or a damaged erased map. The store must not program over
// them and report success.
TEST_F(FlashRoutineStore, PagesTheMapsCallErasedButAreNotAreNeverProgrammedOver) {
  const struct {
    const char* name;
    bool blankDirectoryEntry;  // else: the newest record's erased map calls sector 0 erased
  } cases[] = {{"format over old routines", true}, {"erased map damaged", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh camera, so damage from the first does not reach the second.
    makeCamera(true);
    mountStore();
    for (int n = 0; n < 40; ++n) ASSERT_TRUE(store(n, routine(n, 20 + 7 * n))) << n;
    ASSERT_TRUE(fs->close());
    if (c.blankDirectoryEntry) {
      // Directory entries are four bytes each, so this is entry 1.
      camera->writeFlashRaw(0xA0004, {0xFF, 0xFF, 0xFF, 0xFF});
    } else {
      const uint32_t slot = 0xA2000;
      const int records = 32 - __builtin_popcount(flashWord(slot + kRecordMaskOffset));
      ASSERT_GT(records, 0);
      const uint32_t erased0 = slot + uint32_t(records - 1) * kRoutineTableRecordSize + 512;
      // Sets all sixteen bits of the first sector, which declares its pages erased while routines
      // still lie there.
      camera->writeFlashRaw(erased0, {0xFF, 0xFF});
    }
    mountStore();
    // The top byte 0x87 has its highest bit set, while the old routines use numbers up to 39.
    // Programmed over old words without an erase, that bit would stay 0 and the comparison would
    // fail.
    const auto words = routine(0x87, 100);
    if (store(7, words)) {
      auto back = readBack(7);
      ASSERT_GE(back.size(), words.size());
      EXPECT_TRUE(std::equal(words.begin(), words.end(), back.begin()));
    } else {
      ADD_FAILURE() << "the store refused a routine it has room for";
    }
  }
}

TEST_F(FlashRoutineStore, AFailedStoreKeepsTheOldRoutine) {
  ASSERT_TRUE(store(5, routine(5, 60)));
  auto original = readBack(5);
  // Moving to a larger block: the new pages fail, the old routine and its descriptor stay.
  const uint16_t before = fs->routineDescriptor(5);
  // The first page transfer fails. The old routine can survive only if the new pages are written
  // before the old copy is zeroed and the descriptor changed.
  channel->failPageTransferAfter(0);
  EXPECT_FALSE(store(5, routine(5, 200)));
  EXPECT_EQ(fs->routineDescriptor(5), before);
  EXPECT_EQ(readBack(5), original);
  // Rewriting in place: the sector is read, erased and its new image fails; the old one comes back.
  channel->failPageTransferAfter(16 + 1);
  // 50 words take one page like the 60 before, so the sector is rewritten in place. Sixteen
  // transfers read it and one writes the first page back; the next fails, after the erase, so the
  // old image has to be written again from memory.
  EXPECT_FALSE(store(5, routine(0x66, 50)));
  EXPECT_EQ(readBack(5), original);
  ASSERT_TRUE(store(5, routine(0x66, 50)));
  EXPECT_EQ(readBack(5)[0], 0x66000000u);
}

TEST_F(FlashRoutineStore, NoFreeBlockKeepsTheOldRoutine) {
  // Fill the store with full-sector routines.
  for (int n = 0; n < 64; ++n) ASSERT_TRUE(store(n, routine(n, 1023))) << n;
  // The 64 routines take one sector each, which uses up all 64 sectors, so not even a single page
  // is free.
  ASSERT_TRUE(store(100, routine(100, 10)) == false);
  // All ones is the descriptor of a number that has no routine.
  EXPECT_EQ(fs->routineDescriptor(100), 0xFFFF);
  const uint16_t before = fs->routineDescriptor(3);
  EXPECT_FALSE(store(3, routine(3, 10))) << "a smaller block is not free anywhere";
  EXPECT_EQ(fs->routineDescriptor(3), before);
  EXPECT_EQ(readBack(3), routine(3, 1023));
}

TEST_F(FlashRoutineStore, AReadOnlyMountStoresNothing) {
  fs->close();
  fs = std::make_unique<HXFlashFileSystem>(flash.get());
  ASSERT_TRUE(fs->mount(false));
  // Mounting reads the flash and fills the log, so it is cleared to show that the refused store
  // sends nothing.
  channel->log.clear();
  EXPECT_FALSE(store(5, routine(5, 10)));
  EXPECT_TRUE(channel->log.empty());
}

TEST_F(FlashRoutineStore, TheFactoryRectificationRoutinesAreFound) {
  makeCamera(false);
  mountStore();
  auto r11 = readBack(11);
  ASSERT_FALSE(r11.empty());
  // The top byte of the first word is the routine's own number, so this shows that the descriptor
  // leads to the right routine.
  EXPECT_EQ(r11[0] >> 24, 11u);
  auto r13 = readBack(13);
  ASSERT_FALSE(r13.empty());
  EXPECT_EQ(r13[0] >> 24, 13u);
  ASSERT_TRUE(store(204, routine(204, 100)));
  EXPECT_EQ(page(fs->routineDescriptor(204)), 6u) << "after the factory routines in pages 0-5";
}

}  // namespace
}  // namespace flashtest
