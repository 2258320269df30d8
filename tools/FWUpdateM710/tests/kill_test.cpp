// The program killed (SIGKILL) in the middle of its writes: the progress dots are read from its
// output and the kill comes a number of dots after a step's first words, inside every erase and
// write window. A second run with the same command line (no -force) on the same camera state always
// completes the update, keeps the camera's own sectors and says first what it found.
#include <gtest/gtest.h>

#include "ProgramFixture.h"

namespace fwtest {
namespace {

// What the next run finds first.
enum class Found {
  Nothing,          // no trace the tool reports
  RecoveryInvalid,  // the recovery partition is not valid
  RecoveryRuns,     // the main firmware does not boot
  Companion,        // an interrupted companion update
  Any,              // a point at the edge of two steps
};

struct KillPoint {
  const char* name;
  const char* marker;  // the step's text
  int dots;            // dots after it
  Found found;
};

void PrintTo(const KillPoint& point, std::ostream* os) { *os << point.name; }

// Dots after each step's text, one for every page read or written while the flash is unlocked and
// for every sector a progress-reporting step erases (the texts' own dots count too):
//   recovery: 8 in its version line and its unsigned-file line, the key check before the write and
//     the one the write makes (2 pages each), its first sector's erase, its key block (read 16,
//     erase, write 16, read back 16), its erase (no dots), its 129 pages, the verify read (1280) and
//     the mark (16);
//   main: its key block (48), its 16 sectors' erase, then after its size line its 241 pages, a step,
//     the signature sector (read 16, erase, write 16), the verify read (1280), 16 compared words and
//     the mark (16);
//   companion: 37 reads, the 92 sectors' erase, 16 + 64 + 1392 pages with a step after each part,
//     then the file-system records and the camera sector at 0xA9000 (about 120 more).
constexpr const char* kRecovery = "Recovery firmware version is";
constexpr const char* kMain = "Recovery firmware upload succeeded.";
constexpr const char* kMainPages = "\nFirmware size:";
constexpr const char* kCompanion = "Starting QARLIM update.";
const KillPoint kPoints[] = {
    {"RecoveryKeyRead", kRecovery, 20, Found::RecoveryInvalid},
    {"RecoveryKeyWriteStart", kRecovery, 29, Found::RecoveryInvalid},
    {"RecoveryKeyWrite", kRecovery, 38, Found::RecoveryInvalid},
    {"RecoveryKeyReadBack", kRecovery, 52, Found::RecoveryInvalid},
    {"RecoveryErase", kRecovery, 60, Found::RecoveryInvalid},
    {"RecoveryWriteStart", kRecovery, 64, Found::RecoveryInvalid},
    {"RecoveryWrite", kRecovery, 122, Found::RecoveryInvalid},
    {"RecoveryWriteEnd", kRecovery, 187, Found::RecoveryInvalid},
    {"RecoveryVerify", kRecovery, 712, Found::RecoveryInvalid},
    {"RecoveryMark", kRecovery, 1474, Found::Any},
    {"RecoveryMarkEnd", kRecovery, 1483, Found::Any},
    {"MainKeyRead", kMain, 10, Found::Nothing},
    {"MainKeyWrite", kMain, 24, Found::Nothing},
    {"MainKeyReadBack", kMain, 40, Found::Nothing},
    {"MainEraseStart", kMain, 50, Found::Any},
    {"MainErase", kMain, 56, Found::RecoveryRuns},
    {"MainEraseEnd", kMain, 63, Found::RecoveryRuns},
    {"MainWriteStart", kMainPages, 10, Found::RecoveryRuns},
    {"MainWrite", kMainPages, 120, Found::RecoveryRuns},
    {"MainWriteEnd", kMainPages, 238, Found::RecoveryRuns},
    {"MainSignatureRead", kMainPages, 248, Found::RecoveryRuns},
    {"MainSignatureWrite", kMainPages, 265, Found::RecoveryRuns},
    {"MainVerify", kMainPages, 900, Found::RecoveryRuns},
    {"MainCompare", kMainPages, 1560, Found::RecoveryRuns},
    {"MainMark", kMainPages, 1576, Found::Any},
    {"MainMarkEnd", kMainPages, 1585, Found::Any},
    {"CompanionReads", kCompanion, 20, Found::Nothing},
    {"CompanionErase10", kCompanion, 47, Found::Companion},
    {"CompanionErase20", kCompanion, 57, Found::Companion},
    {"CompanionErase30", kCompanion, 67, Found::Companion},
    {"CompanionErase40", kCompanion, 77, Found::Companion},
    {"CompanionErase50", kCompanion, 87, Found::Companion},
    {"CompanionErase60", kCompanion, 97, Found::Companion},
    {"CompanionErase70", kCompanion, 107, Found::Companion},
    {"CompanionErase80", kCompanion, 117, Found::Companion},
    {"CompanionErase90", kCompanion, 127, Found::Companion},
    {"CompanionDirectoryWrite", kCompanion, 138, Found::Companion},
    {"CompanionSlotsWrite", kCompanion, 180, Found::Companion},
    {"CompanionAreaWrite", kCompanion, 400, Found::Companion},
    {"CompanionAreaWriteLate", kCompanion, 1000, Found::Companion},
    {"CompanionAreaWriteEnd", kCompanion, 1600, Found::Companion},
    {"CompanionRecords", kCompanion, 1616, Found::Companion},
    {"CompanionSetup", kCompanion, 1660, Found::Companion},
    {"CompanionStatusSector", kCompanion, 1712, Found::Companion},
};

// Every run names the tests' key with HX_FIRMWARE_KEY and lets the tool write it, so that the key
// block's own window is one of those killed.
std::vector<std::string> withKeyWrite(std::vector<std::string> args) {
  args.push_back("-writeKey");
  return args;
}

class KilledUpdate : public ProgramFixture, public ::testing::WithParamInterface<KillPoint> {
protected:
  // True when the dot just read ends a prefix of the temporary folder's own path as the tool prints
  // its files: those dots depend on TMPDIR, so the table counts only the ones below it.
  static bool inTempDir(const std::string& out) {
    static const std::string base = ::testing::TempDir();
    for (size_t k = base.find('.'); k != std::string::npos; k = base.find('.', k + 1))
      if (out.size() >= k + 1 && out.compare(out.size() - (k + 1), k + 1, base, 0, k + 1) == 0) return true;
    return false;
  }

  // Runs the whole update and kills it at the point; false when it ended before.
  bool runAndKill(const KillPoint& point, std::string& out) {
    int outFd = -1, inFd = -1;
    const pid_t pid = start(withKeyWrite(allFiles()), "", outFd, inFd);
    size_t markerEnd = std::string::npos;
    int dots = 0;
    bool killed = false;
    char buffer[512];
    while (!killed) {
      const ssize_t n = ::read(outFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && !killed; ++i) {
        out.push_back(buffer[i]);
        if (markerEnd == std::string::npos) {
          const size_t at = out.find(point.marker, out.size() > 200 ? out.size() - 200 : 0);
          if (at != std::string::npos) markerEnd = at + std::strlen(point.marker);
        } else if (buffer[i] == '.' && !inTempDir(out) && ++dots >= point.dots) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
      }
    }
    const ToolRun r = finish(pid, outFd, inFd, out);
    out = r.out;
    return killed && r.killed;
  }
};

TEST_P(KilledUpdate, ASecondRunCompletesTheUpdate) {
  const KillPoint& point = GetParam();
  makeState({});
  const CameraFacts before = facts();
  std::string out;
  ASSERT_TRUE(runAndKill(point, out)) << out;
  const CameraFacts left = facts();
  EXPECT_TRUE(left.boots) << "some firmware always boots";

  if (point.found == Found::Companion) {
    // An interrupted companion update is older than any file.
    const ToolRun compare = run({"-confirmed", "-cmpVer", "-f", firmwarePath, "-y", qarlimPath});
    EXPECT_EQ(compare.code, 1) << compare.out;
    EXPECT_NE(compare.out.find("Upgrade required."), std::string::npos) << compare.out;
  }

  const ToolRun again = run(withKeyWrite(allFiles()));
  EXPECT_TRUE(again.code == 0 || again.code == 101) << again.code << "\n" << again.out;
  const std::string first = again.out.substr(0, again.out.find('\n'));
  switch (point.found) {
    case Found::Nothing:
      EXPECT_EQ(first.rfind("checking signatures against the key in ", 0), 0u) << again.out;
      break;
    case Found::RecoveryInvalid:
      EXPECT_EQ(first.rfind("Found an interrupted recovery firmware write", 0), 0u) << again.out;
      break;
    case Found::RecoveryRuns:
      EXPECT_EQ(first.rfind("The camera runs its recovery firmware", 0), 0u) << again.out;
      EXPECT_NE(first.find("Run the update again"), std::string::npos) << again.out;
      break;
    case Found::Companion:
      EXPECT_EQ(first.rfind("Found an interrupted QARLIM update", 0), 0u) << again.out;
      break;
    case Found::Any: break;
  }
  const CameraFacts after = facts();
  EXPECT_TRUE(after.boots);
  EXPECT_FALSE(after.bootsRecovery);
  EXPECT_EQ(after.running, "1.0.72.5");
  EXPECT_EQ(after.qarlimWord, kImageQarlimWord);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.flash.data() + 0x50000 + kManifestSize + 8)), "2.0.72.5");
  // The camera's own sectors are as they were before the update began (the killed run may have
  // changed them already), and its key is the one named.
  for (const uint32_t own : {0xA1000u, 0xA6000u}) {
    EXPECT_TRUE(std::equal(after.flash.begin() + own, after.flash.begin() + own + 0x1000, before.flash.begin() + own))
        << std::hex << own;
  }
  EXPECT_TRUE(std::equal(toolKey().block.begin(), toolKey().block.end(), after.flash.begin() + 0xA8000));
  EXPECT_EQ(after.flash[0xA9000], 0) << "the companion image is marked good";
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledUpdate, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
