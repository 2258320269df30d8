// Page reads, page writes and sector erases over the command channel of a simulated camera.

#include <gtest/gtest.h>

#include "FlashFixture.h"

namespace flashtest {
namespace {

using FlashAccess = FlashFixture;

// Runs flash operations against a simulated camera and checks the result, the printed text, the
// exchanges in the channel's log and the flash contents. The table-driven cases settle which
// addresses and page counts are accepted and what the firmware lock refuses. The later tests take
// the log apart: an erase or write opens a bracket with command 28 and argument 0, does its work
// and closes it with argument 1, also after a failure. The tests count on an empty log at their
// start, so commands sent earlier must not be left in it.
struct OperationCase {
  const char* name;
  enum { Erase, Read, Write } operation;
  uint32_t address;
  uint32_t pages;
  bool unlock;
  bool expected;
  const char* message;  // printed on standard output, "" for none
  // False means the request is refused before anything is sent, so not even the command that opens
  // the bracket may appear in the log.
  bool reachesCamera;
};

// The flash ends at 0x100000 and the locked firmware lies below 0xA0000. Sixteen pages from
// 0xFF000 are 4096 bytes and end exactly at the limit; a seventeenth passes it. 0xFFFFFF00 plus
// one page wraps to 0 in 32 bits, so a range check on that plain sum would accept it. Only the
// lock prints a message; bad ranges and zero pages are refused silently.
const OperationCase kOperations[] = {
    {"EraseLastSector", OperationCase::Erase, 0xFF000, 0, false, true, "", true},
    {"EraseBeyondEnd", OperationCase::Erase, 0xFF001, 0, false, false, "", false},
    {"EraseFirmwareLocked", OperationCase::Erase, 0x9F000, 0, false, false, "Erase sector at 651264 is not allowed\n", false},
    {"EraseFirstFirmwareSectorLocked", OperationCase::Erase, 0x0, 0, false, false, "Erase sector at 0 is not allowed\n", false},
    {"EraseFirmwareUnlocked", OperationCase::Erase, 0x9F000, 0, true, true, "", true},
    {"EraseDataAreaStart", OperationCase::Erase, 0xA0000, 0, false, true, "", true},
    {"WriteFirmwareLocked", OperationCase::Write, 0x9FF00, 1, false, false, "Write page at 655104 is not allowed\n", false},
    {"WriteFirmwareUnlocked", OperationCase::Write, 0x9FF00, 1, true, true, "", true},
    {"WriteDataArea", OperationCase::Write, 0xA0000, 1, false, true, "", true},
    {"WriteNoPages", OperationCase::Write, 0xA0000, 0, false, false, "", false},
    {"WriteBeyondEnd", OperationCase::Write, 0xFFF00, 2, false, false, "", false},
    {"WriteFarBeyondEnd", OperationCase::Write, 0xFFFFFF00, 1, false, false, "", false},
    {"ReadSixteenPagesAtEnd", OperationCase::Read, 0xFF000, 16, false, true, "", true},
    {"ReadSeventeenPagesAtEnd", OperationCase::Read, 0xFF000, 17, false, false, "", false},
    {"ReadNoPages", OperationCase::Read, 0xA0000, 0, false, false, "", false},
    {"ReadFirmwareLocked", OperationCase::Read, 0x0, 1, false, true, "", true},
};

class FlashOperations : public FlashFixture, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(FlashOperations, RefusesOrSends) {
  const OperationCase& c = GetParam();
  // The lock opens only with both the flag and the guard value set.
  if (c.unlock) {
    flash->setWriteEnabled(true);
    flash->setGuard(kFlashUnlockValue);
  }
  // Seventeen pages cover the largest count in the table, so even a read that is wrongly accepted
  // stays inside the buffer.
  std::vector<uint8_t> buffer(17 * 256, 0x5A);
  testing::internal::CaptureStdout();
  bool ok = false;
  switch (c.operation) {
    case OperationCase::Erase: ok = flash->eraseSector(c.address); break;
    case OperationCase::Read: ok = flash->readPages(c.address, buffer.data(), c.pages); break;
    case OperationCase::Write: ok = flash->writePages(c.address, buffer.data(), c.pages); break;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
  EXPECT_EQ(ok, c.expected);
  EXPECT_EQ(!channel->log.empty(), c.reachesCamera);
  // Holds for refused and completed operations alike: none may leave the bracket open.
  EXPECT_FALSE(camera->flashBracketOpen());
}

INSTANTIATE_TEST_SUITE_P(Flash, FlashOperations, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// A second access on its own channel shows what the constructor sends: a single command 28 with
// argument 1, the closing half of the bracket.
TEST_F(FlashAccess, ConstructionClosesTheBracketOnce) {
  SimChannel fresh(*camera);
  HXFlash access(fresh);
  ASSERT_EQ(fresh.log.size(), 1u);
  EXPECT_EQ(fresh.log[0].command, 28u);
  EXPECT_EQ(fresh.log[0].argument1, 1u);
  EXPECT_TRUE(access.isOpened());
}

TEST_F(FlashAccess, TheFlagAloneOrTheGuardAloneDoesNotUnlock) {
  flash->setWriteEnabled(true);
  testing::internal::CaptureStdout();
  // 0x10000 is 65536, inside the firmware area, and each half of the unlock is tried without the
  // other.
  EXPECT_FALSE(flash->eraseSector(0x10000));
  flash->setWriteEnabled(false);
  flash->setGuard(kFlashUnlockValue);
  EXPECT_FALSE(flash->eraseSector(0x10000));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Erase sector at 65536 is not allowed\nErase sector at 65536 is not allowed\n");
  EXPECT_TRUE(channel->log.empty());
}

TEST_F(FlashAccess, EraseAndWriteAreBracketed) {
  std::vector<uint8_t> page(256, 0x12);
  ASSERT_TRUE(flash->eraseSector(0xB0000));
  ASSERT_TRUE(flash->writePages(0xB0000, page.data(), 1));
  const auto& log = channel->log;
  // Seven exchanges: entries 0 to 2 are open, erase and close; entries 3 to 6 are open, write
  // command, page transfer and close. The write command carries the length in bytes, 256 for one
  // page, and each operation has a bracket of its own.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0].command, 28u);
  EXPECT_EQ(log[0].argument1, 0u);
  EXPECT_EQ(log[1].command, 27u);
  EXPECT_EQ(log[1].subCode, 32u);
  EXPECT_EQ(log[1].argument1, 0xB0000u);
  EXPECT_EQ(log[2].command, 28u);
  EXPECT_EQ(log[2].argument1, 1u);
  EXPECT_EQ(log[4].command, 25u);
  EXPECT_EQ(log[4].argument2, 256u);
  EXPECT_EQ(log[5].kind, Exchange::PageWrite);
  EXPECT_EQ(log[6].argument1, 1u);
  EXPECT_EQ(camera->readFlash(0xB0000, 256), page);
}

TEST_F(FlashAccess, PagesRoundTripAndFollowNorRules) {
  std::vector<uint8_t> data(512);
  // 7 is odd, so the products modulo 256 give each byte value exactly once per page, and every bit
  // is seen both set and clear.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  ASSERT_TRUE(flash->eraseSector(0xB1000));
  ASSERT_TRUE(flash->writePages(0xB1000, data.data(), 2));
  std::vector<uint8_t> back(512);
  ASSERT_TRUE(flash->readPages(0xB1000, back.data(), 2));
  EXPECT_EQ(back, data);
  // Programming cannot set bits again: only an erase does.
  std::vector<uint8_t> ones(256, 0xFF);
  // The write reports success although the page keeps its old bytes: true means the transfer went
  // through, not that the flash now equals the buffer.
  ASSERT_TRUE(flash->writePages(0xB1000, ones.data(), 1));
  ASSERT_TRUE(flash->readPages(0xB1000, back.data(), 1));
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 256, back.begin()));
}

TEST_F(FlashAccess, AFailedWriteCommandSendsNoPageAndStillClosesTheBracket) {
  camera->failCommand(25, 1);
  std::vector<uint8_t> page(256, 0);
  EXPECT_FALSE(flash->writePages(0xB0000, page.data(), 1));
  EXPECT_EQ(channel->pageTransfers(), 0);
  // The log holds the opening command, the failed command 25 and the closing command, so a failed
  // command is logged too.
  ASSERT_EQ(channel->log.size(), 3u);
  EXPECT_EQ(channel->log.back().command, 28u);
  EXPECT_EQ(channel->log.back().argument1, 1u);
  EXPECT_FALSE(camera->flashBracketOpen());
}

TEST_F(FlashAccess, AFailedPageLeavesTheEarlierPagesWritten) {
  ASSERT_TRUE(flash->eraseSector(0xB2000));
  std::vector<uint8_t> data(3 * 256, 0x00);
  // One page transfer passes and the next one fails, so of the three pages only the first is
  // written.
  channel->failPageTransferAfter(1);
  EXPECT_FALSE(flash->writePages(0xB2000, data.data(), 3));
  EXPECT_EQ(camera->readFlash(0xB2000, 256), std::vector<uint8_t>(256, 0x00));
  // 0xB2200 is the third page. It is still blank, so the write stops at the failed page instead of
  // going on to the next.
  EXPECT_EQ(camera->readFlash(0xB2200, 256), std::vector<uint8_t>(256, 0xFF));
  EXPECT_EQ(channel->log.back().command, 28u);
  EXPECT_FALSE(camera->flashBracketOpen());
}

TEST_F(FlashAccess, AFailedPageReadStopsTheRead) {
  std::vector<uint8_t> buffer(4 * 256);
  channel->failPageTransferAfter(2);
  EXPECT_FALSE(flash->readPages(0xA0000, buffer.data(), 4));
  // Two good transfers and the failed one are counted; the fourth page is never asked for.
  EXPECT_EQ(channel->pageTransfers(), 3);
}

TEST_F(FlashAccess, ReadsTheFirmwareVersion) {
  char version[16] = {};
  ASSERT_TRUE(flash->readVersion(version));
  // The length is bounded by 16 because the version may fill the array and leave no terminating
  // zero.
  EXPECT_EQ(std::string(version, strnlen(version, 16)), camera->firmwareVersion());
  camera->failCommand(33, 1);
  EXPECT_FALSE(flash->readVersionText(version));
}

struct CountingProgress : HXDeviceCallback {
  int calls = 0;
  // Counts only reports of the value 0; any other value passes unnoticed.
  void onProgress(int value) override { calls += value == 0; }
};

TEST_F(FlashAccess, ProgressIsReportedPerPageOnlyWhileWritingIsEnabled) {
  CountingProgress progress;
  flash->setProgress(&progress);
  std::vector<uint8_t> buffer(4 * 256, 0xFF);
  ASSERT_TRUE(flash->readPages(0xA0000, buffer.data(), 4));
  EXPECT_EQ(progress.calls, 0);
  flash->setWriteEnabled(true);
  ASSERT_TRUE(flash->readPages(0xA0000, buffer.data(), 4));
  ASSERT_TRUE(flash->writePages(0xB3000, buffer.data(), 2));
  // Four pages read plus two written after writing was enabled; the first read adds nothing. The
  // guard is not needed here because 0xB3000 lies above the firmware area.
  EXPECT_EQ(progress.calls, 6);
}

}  // namespace
}  // namespace flashtest
