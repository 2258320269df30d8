// Frame trailer checks: the trailer faults and their log texts, the frame-number sequence, the
// Third modes, and frames too short for what the check reads.

#include <gtest/gtest.h>

#include <log4cxx/level.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/MemoryAppender.h"
#include "core/HXLog.h"
#include "device/Dinghy.h"

namespace {

// Feeds hand-made frames to CDinghy::Checkup and compares the frame number it returns, or -1 for a
// dropped frame, and the error texts it logs. good builds a faultless trailer, a test spoils
// single words of it, frameWith places it in a frame and check runs the result. Each CDinghy is
// configured with the trailer's place and the expected frame-number step before its first frame,
// and it remembers the last number between calls, so the order of the checks within a test
// matters. The fixture holds the shared logger at error level and captures what it writes.
class DeviceTrailer : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = hxLogger()->getLevel();
    hxLogger()->setLevel(log4cxx::Level::getError());
  }
  void TearDown() override { hxLogger()->setLevel(previous_); }

  // Returns everything logged since the fixture was built, not since the last call, so a test that
  // calls it twice sees the earlier texts again.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : log_.events()) {
      EXPECT_EQ(e.level, "ERROR");
      EXPECT_EQ(e.logger, "HX");
      out.push_back(e.message);
    }
    return out;
  }

  log4cxx::LevelPtr previous_;
  hxtest::ScopedMemoryAppender log_{hxLogger()};
};

// Fifteen 32-bit words, 60 bytes in all. The tests use word 0 as the magic, 1 as the frame number,
// 2 as the frame status, 9 as the camera status and 14 as the VDF status.
struct Trailer {
  uint32_t words[15] = {};
};

// An image of `pixels` bytes followed by the trailer at byte `at`.
std::vector<uint8_t> frameWith(const Trailer& t, size_t at, size_t tail = 0) {
  // The filler is a non-zero pattern, so reading a trailer from the wrong place does not find
  // clean status words.
  std::vector<uint8_t> bytes(at + sizeof t.words + tail, 0x55);
  std::memcpy(bytes.data() + at, t.words, sizeof t.words);
  return bytes;
}

// The status words stay zero, which the check takes as no fault.
Trailer good(int stream, uint32_t frameNumber) {
  Trailer t;
  t.words[0] = stream == 0 ? CDinghy::kDepthMagic : stream == 1 ? CDinghy::kLRMagic : CDinghy::kThirdMagic;
  t.words[1] = frameNumber;
  return t;
}

int check(CDinghy& d, const std::vector<uint8_t>& frame) { return d.Checkup(frame.data(), frame.size()); }

// One trailer word overwritten with one value. An empty `logged` means the stream ignores that
// word and the frame is accepted.
struct FaultCase {
  const char* name;
  int stream;
  int word;
  uint32_t value;
  std::vector<std::string> logged;
};

TEST_F(DeviceTrailer, FaultsAreLoggedAndDropTheFrame) {
  const std::vector<FaultCase> cases = {
      {"depth magic", 0, 0, 0x11, {"Z bad magic: frameNumber 7, REC magic 0x11, cam 0x0 frame 0x0\n"}},
      {"depth frame status", 0, 2, 0x3, {"Z frame status 0x3\n"}},
      {"depth vdf", 0, 14, 0x40, {"Z VDF status 0x40\n"}},
      {"depth camera status is not read", 0, 9, 0x9, {}},
      {"lr magic", 1, 0, 0x22, {"LR bad magic: frameNumber 7, REC magic 0x22, cam 0x0 frame 0x0\n"}},
      {"lr frame status", 1, 2, 0x5, {"LR frame status 0x5\n"}},
      {"lr vdf", 1, 14, 0x6, {"LR VDF status 0x6\n"}},
      {"lr camera module", 1, 9, 0x7, {"LR CAM Module status 0x7\n"}},
      {"third magic", 2, 0, 0x33, {"Web bad magic: frameNumber 7, REC magic 0x33, cam 0x0 frame 0x0\n"}},
      {"third vdf", 2, 14, 0x8, {"Web VDF status 0x8\n"}},
      {"third frame status is not read", 2, 2, 0x9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An appender for each case keeps the texts of earlier cases out of the comparison.
    hxtest::ScopedMemoryAppender log(hxLogger());
    CDinghy d(c.stream);
    // Depth offsets count 16-bit units, the others bytes: 50 * 2 and 100 both put the trailer at
    // byte 100, where frameWith writes it.
    d.configure(c.stream == 0 ? 50 : 100, false, false, 1);
    Trailer t = good(c.stream, 7);
    t.words[c.word] = c.value;
    const int result = check(d, frameWith(t, 100));
    std::vector<std::string> logged;
    for (const auto& e : log.events()) logged.push_back(e.message);
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(result, c.logged.empty() ? 7 : -1);
  }
}

TEST_F(DeviceTrailer, EveryCheckRunsAndABadFrameLeavesTheSequence) {
  CDinghy d(0);
  d.configure(10, false, false, 1);
  EXPECT_EQ(check(d, frameWith(good(0, 9), 20)), 9);
  Trailer bad = good(0, 10);
  bad.words[0] = 1;
  // The depth check does not report the camera status by itself; the value only shows up as cam
  // 0x2 in the bad magic text. The VDF text that follows shows that a bad magic does not end the
  // checks.
  bad.words[9] = 2;
  bad.words[2] = 0;
  bad.words[14] = 4;
  EXPECT_EQ(check(d, frameWith(bad, 20)), -1);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Z bad magic: frameNumber 10, REC magic 0x1, cam 0x2 frame 0x0\n",
                                                  "Z VDF status 0x4\n"}));
  // Compared with frame 9, the frame before the bad one: 10 follows silently.
  EXPECT_EQ(check(d, frameWith(good(0, 10), 20)), 10);
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(DeviceTrailer, SequenceDropsRepeatsAndBadCounts) {
  CDinghy d(0);
  d.configure(0, false, false, 1);
  EXPECT_EQ(check(d, frameWith(good(0, 5), 0)), 5);
  EXPECT_EQ(check(d, frameWith(good(0, 8), 0)), 8);
  // A repeated number is logged, but the frame is still accepted.
  EXPECT_EQ(check(d, frameWith(good(0, 8), 0)), 8);
  // Read as a signed number this is -1, a bad count once there is a previous frame to compare
  // with. It is not remembered: 9 is still compared with 8 and follows silently.
  EXPECT_EQ(check(d, frameWith(good(0, 0xFFFFFFFF), 0)), -1);
  EXPECT_EQ(check(d, frameWith(good(0, 9), 0)), 9);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"3 frame(s) dropped for Quorin(R) Tavrix(TM) 3D Camera (M710) Depth after frame 5",
                                      "Repeated frame 8",
                                      "Bad Frame Count for Quorin(R) Tavrix(TM) 3D Camera (M710) Depth"}));
}

TEST_F(DeviceTrailer, FirstFrameAfterConfigurationIsNeverADrop) {
  CDinghy d(1);
  d.configure(0, false, false, 1);
  EXPECT_EQ(check(d, frameWith(good(1, 0xFFFFFFFF), 0)), -1);  // stored and returned as it is
  EXPECT_EQ(check(d, frameWith(good(1, 0), 0)), 0);             // -1 + 1
  // Configuring again forgets the previous number, so 500 after 0 is not reported.
  d.configure(0, false, false, 1);
  EXPECT_EQ(check(d, frameWith(good(1, 500), 0)), 500);
  EXPECT_TRUE(messages().empty());
}

TEST_F(DeviceTrailer, ThirdStepCountsDrops) {
  CDinghy d(2);
  d.configure(0, false, false, 2);
  EXPECT_EQ(check(d, frameWith(good(2, 4), 0)), 4);
  EXPECT_EQ(check(d, frameWith(good(2, 6), 0)), 6);
  EXPECT_TRUE(messages().empty());
  // The step is 2, so 8 was due after 6. The mismatch is logged, and frame 7 is returned all the
  // same.
  EXPECT_EQ(check(d, frameWith(good(2, 7), 0)), 7);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"1 frame(s) dropped for Quorin(R) Tavrix(TM) 3D Camera (M710) RGB after frame 6"}));
}

TEST_F(DeviceTrailer, ThirdLocalAndEmbeddedCounts) {
  std::vector<uint8_t> image(200, 0xFF);  // whatever the image holds
  CDinghy local(2);
  local.configure(0, true, true, 1);
  // With the local count on, the numbers come from the object's own counter, 1, 2, 3, and the
  // image bytes have no influence.
  for (int expected = 1; expected <= 3; ++expected) EXPECT_EQ(local.Checkup(image.data(), image.size()), expected);

  std::vector<uint8_t> pixels(200, 0xFE);  // bit 0 clear everywhere else
  // The embedded number takes bit 0 of every second byte. Bytes 60 and 62 supply the two lowest
  // bits, 1 + 2 = 3; bytes 0 and 2, set further down, add the two highest, 0xC0000000.
  pixels[10 + 60] = 1;
  pixels[10 + 62] = 1;
  CDinghy embedded(2);
  embedded.configure(10, true, false, 1);
  EXPECT_EQ(embedded.Checkup(pixels.data(), pixels.size()), 3);

  pixels[10 + 0] = 1;  // bit 30
  pixels[10 + 2] = 1;  // bit 31 makes the number negative
  EXPECT_EQ(CDinghy::embeddedNumber(pixels.data() + 10), 0xC0000003u);
  EXPECT_TRUE(messages().empty());
}

TEST_F(DeviceTrailer, ShortFramesAreRefusedBeforeAnyRead) {
  struct Case {
    const char* name;
    int stream;
    int offset;
    bool embedded;
    size_t length;
    const char* logged;
  };
  // A trailer needs 60 bytes from its offset: depth offset 100 is byte 200, and 200 + 60 = 260
  // exceeds 259. The embedded count reads up to 62 bytes past its offset, so at offset 1 it would
  // touch byte 63, the first one beyond a 63-byte frame.
  const std::vector<Case> cases = {
      {"depth trailer past the end", 0, 100, false, 259, "Z frame too short for its trailer: 259 bytes, trailer at 200\n"},
      {"depth trailer beyond", 0, 1000, false, 259, "Z frame too short for its trailer: 259 bytes, trailer at 2000\n"},
      {"lr trailer cut", 1, 10, false, 69, "LR frame too short for its trailer: 69 bytes, trailer at 10\n"},
      {"lr negative offset", 1, -4, false, 100, "LR frame too short for its trailer: 100 bytes, trailer at -4\n"},
      {"third trailer cut", 2, 0, false, 59, "Web frame too short for its trailer: 59 bytes, trailer at 0\n"},
      {"embedded count cut", 2, 1, true, 63, "Web frame too short for its embedded count: 63 bytes, count at 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hxtest::ScopedMemoryAppender log(hxLogger());
    // The bytes past `length` hold a good trailer; the check must not look at them.
    std::vector<uint8_t> bytes(4096, 0);
    Trailer t = good(c.stream, 1);
    std::memcpy(bytes.data() + c.length, t.words, sizeof t.words);
    CDinghy d(c.stream);
    d.configure(c.offset, c.embedded, false, 1);
    EXPECT_EQ(d.Checkup(bytes.data(), c.length), -1);
    // Has to be an ASSERT, since the next line indexes the first event.
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].message, c.logged);
  }
  // Exactly long enough is fine.
  CDinghy d(1);
  // The trailer ends exactly at the frame's end, 10 + 60 = 70; the same offset with 69 bytes is
  // refused above.
  d.configure(10, false, false, 1);
  std::vector<uint8_t> exact = frameWith(good(1, 3), 10);
  EXPECT_EQ(exact.size(), 70u);
  EXPECT_EQ(check(d, exact), 3);
}

TEST_F(DeviceTrailer, NothingIsFormattedWhenErrorsAreOff) {
  hxLogger()->setLevel(log4cxx::Level::getOff());
  CDinghy d(0);
  d.configure(0, false, false, 1);
  Trailer t = good(0, 1);
  t.words[0] = 0;
  // Dropping the frame does not depend on the log level: the bad magic still gives -1.
  EXPECT_EQ(check(d, frameWith(t, 0)), -1);
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(DeviceTrailer, UnknownStreamThrows) {
  // The constructor accepts any stream number; the exception comes from Checkup.
  CDinghy d(3);
  std::vector<uint8_t> bytes(100, 0);
  EXPECT_THROW(d.Checkup(bytes.data(), bytes.size()), std::runtime_error);
}

}  // namespace
