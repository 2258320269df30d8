// The program killed (SIGKILL) in the middle of its writes: the progress dots are read from its
// output and the kill comes a number of dots after a step's first words. A second run on the same
// camera state always completes the update.
#include <gtest/gtest.h>

#include "ProgramFixture.h"

namespace fwtest {
namespace {

enum class Expect { MainRuns, RecoveryRuns, Either, NewMainRuns };

struct KillPoint {
  const char* name;
  const char* marker;  // the step's text
  int dots;            // dots after it
  Expect left;         // what the killed run leaves booting
};

void PrintTo(const KillPoint& point, std::ostream* os) { *os << point.name; }

// The steps' dots: recovery erase (one dot a sector, after the key block's 48), its page writes,
// the main partition's erase and writes, the verify read and the mark, the companion area.
const KillPoint kPoints[] = {
    {"RecoveryErase", "Recovery firmware version is", 54, Expect::MainRuns},
    {"RecoveryWrite", "Recovery firmware size:", 64, Expect::MainRuns},
    {"MainErase", "Recovery firmware upload succeeded.", 56, Expect::RecoveryRuns},
    {"MainWrite", "\nFirmware size:", 120, Expect::RecoveryRuns},
    {"MainMark", "\nFirmware size:", 1546, Expect::Either},
    {"CompanionErase", "Starting QARLIM update.", 200, Expect::NewMainRuns},
    {"CompanionWrite", "Starting QARLIM update.", 700, Expect::NewMainRuns},
    {"CompanionEnd", "Starting QARLIM update.", 1500, Expect::NewMainRuns},
};

class KilledUpdate : public ProgramFixture, public ::testing::WithParamInterface<KillPoint> {
protected:
  // Runs the whole update and kills it at the point; false when it ended before.
  bool runAndKill(const KillPoint& point, std::string& out) {
    int outFd = -1, inFd = -1;
    const pid_t pid = start(allFiles(), "", outFd, inFd);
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
        } else if (buffer[i] == '.' && ++dots >= point.dots) {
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
  std::string out;
  ASSERT_TRUE(runAndKill(point, out)) << out;

  const CameraFacts left = facts();
  switch (point.left) {
    case Expect::MainRuns:
      EXPECT_FALSE(left.bootsRecovery);
      EXPECT_EQ(left.running, "1.0.72.0");
      break;
    case Expect::RecoveryRuns:
      EXPECT_TRUE(left.bootsRecovery);
      EXPECT_EQ(left.running, "2.0.72.5");
      break;
    case Expect::NewMainRuns:
      EXPECT_FALSE(left.bootsRecovery);
      EXPECT_EQ(left.running, "1.0.72.5");
      break;
    case Expect::Either: break;
  }
  EXPECT_TRUE(left.boots) << "some firmware always boots";

  const ToolRun again = run(allFiles());
  EXPECT_TRUE(again.code == 0 || again.code == 101) << again.code << "\n" << again.out;
  const CameraFacts after = facts();
  EXPECT_TRUE(after.boots);
  EXPECT_FALSE(after.bootsRecovery);
  EXPECT_EQ(after.running, "1.0.72.5");
  EXPECT_EQ(after.qarlimWord, kImageQarlimWord);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.flash.data() + 0x50000 + kManifestSize + 8)), "2.0.72.5");
  // The camera's own sectors came through.
  EXPECT_TRUE(std::equal(after.flash.begin() + 0xA1000, after.flash.begin() + 0xA2000, left.flash.begin() + 0xA1000));
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledUpdate, ::testing::ValuesIn(kPoints),
                         [](const ::testing::TestParamInfo<KillPoint>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
