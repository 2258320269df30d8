// Register scripts compiled into routines, the MIPI bands, and the version and name helpers.

#include <gtest/gtest.h>

#include <vector>

#include "TempFiles.h"
#include "flash/RegisterScript.h"
#include "flash/RoutineCompiler.h"

namespace flashtest {
namespace {

// Compiles short register scripts and compares the exact instruction words, the printed messages
// and the listing. The fixture gives the compiler a zeroed buffer, compile() writes the script to
// a temporary file and captures what is printed, and words() then returns the words emitted so
// far. A compiled script starts with a word holding the routine number and version and ends with
// 0x28000000. The tests after these check plain functions that need no compiler: MIPI bands, mask
// fields, version packing and frame rates taken from names.
class FlashScript : public ::testing::Test {
protected:
  void SetUp() override {
    buffer.assign(kRoutineBufferWords, 0);
    // The compiler writes through this pointer, so the vector must not be resized while a test
    // runs.
    compiler.attachBuffer(buffer.data());
  }
  // Compiles text as routine 204; stdout is kept in `output`.
  bool compile(const std::string& text) {
    const std::string path = files.write("script.txt", text);
    testing::internal::CaptureStdout();
    bool ok = compileRegisterScript(compiler, path.c_str(), 204);
    output = testing::internal::GetCapturedStdout();
    return ok;
  }
  std::vector<uint32_t> words() const { return {buffer.begin(), buffer.begin() + compiler.wordCount()}; }

  TempFiles files;
  std::vector<uint32_t> buffer;
  RoutineCompiler compiler;
  std::string output;
};

TEST_F(FlashScript, CompilesAVersionAndARegisterWrite) {
  ASSERT_TRUE(compile("; version 1.2.3\nREG = 0x3012, 0x0100\n"));
  // 204 is 0xCC, followed by one byte for each version part. The register write takes two words:
  // 0x65000030 selects the high address byte 0x30, and 0x6D010012 carries the value 0x0100 and the
  // low address byte 0x12.
  EXPECT_EQ(words(), (std::vector<uint32_t>{0xCC010203, 0x65000030, 0x6D010012, 0x28000000}));
  EXPECT_EQ(output, "");
}

TEST_F(FlashScript, AcceptsAHexadecimalVersion) {
  ASSERT_TRUE(compile("; version 0x1.0xa.0x10\nREG = 0x10, 0x1\n"));
  EXPECT_EQ(words()[0], 0xCC010A10u);
}

// The leading comment line is already enough to end the search for a version, so the start word
// carries 0.0.0 and a warning is printed, yet compilation succeeds. Text after the value becomes
// the comment of the listed write.
TEST_F(FlashScript, AVersionAfterTheFirstStatementIsOnlyListed) {
  ASSERT_TRUE(compiler.openListing(files.path("out.c").c_str()));
  ASSERT_TRUE(compile("// first\n; version 1.2.3\nREG = 0x10, 0x1 exposure\n"));
  compiler.closeListing();
  EXPECT_EQ(words()[0], 0xCC000000u);
  EXPECT_EQ(output, "Warning: no version specified for file '" + files.path("script.txt") + "'\n");
  EXPECT_EQ(files.read("out.c"), "// " + files.path("script.txt") +
                                     "\nstartRoutine(204, 0x0, 0x0, 0x0);\n// first\n// version 1.2.3\n"
                                     "i2cWriteWebImm(2, 0x10, 0x1); // 0x10 exposure\nendRoutine();\n");
}

TEST_F(FlashScript, CompilesPolls) {
  ASSERT_TRUE(compile("; version 0.0.1\nPOLL_REG = 0x3040, 0x0008, !=0, DELAY=5, TIMEOUT=100\n"
                      "POLL_REG = 0x3042, 0x0F00, <0x3, DELAY=1, TIMEOUT=100\n"));
  // Each poll becomes a sleep, a register read and a test. DELAY=5 gives 5000 microseconds,
  // 0x1388. Mask 0x0F00 gives shift 8 and width minus one 3, the digits 8 and 3 in 0x3A830003,
  // whose low end is the limit 3. TIMEOUT leaves no trace in the words.
  EXPECT_EQ(words(), (std::vector<uint32_t>{0xCC000001, 0xF8001388, 0x4DFF3040, 0x3C300000, 0xF80003E8,
                                            0x4DFF3042, 0x3A830003, 0x28000000}));
}

TEST_F(FlashScript, AnotherPollFormWaits) {
  ASSERT_TRUE(compile("; version 0.0.1\nPOLL_REG = 0x3040, 0x0008, ==1\n"));
  EXPECT_EQ(output, "TODO: handle other polls...\n");
  // Instead of the test there is one fixed sleep of 100000 microseconds, 0x186A0, and compilation
  // still succeeds.
  EXPECT_EQ(words(), (std::vector<uint32_t>{0xCC000001, 0xF80186A0, 0x28000000}));
}

TEST_F(FlashScript, UnknownStatementsAndSectionsEmitNothing) {
  // The REG line begins with a space, which is enough for it not to be taken as a statement.
  ASSERT_TRUE(compile("; version 0.0.1\n[SECTION]\nSOMETHING ELSE\n\n REG = 0x1, 0x2\n"));
  EXPECT_EQ(words(), (std::vector<uint32_t>{0xCC000001, 0x28000000}));
}

TEST_F(FlashScript, AnUnreadableFileIsRefusedWithoutWords) {
  testing::internal::CaptureStdout();
  // Called directly because compile() would create the file first.
  EXPECT_FALSE(compileRegisterScript(compiler, files.path("absent.txt").c_str(), 204));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(compiler.wordCount(), 0);
}

TEST_F(FlashScript, CallsTheMipiRoutineOfTheBand) {
  compiler.defineRoutine("SETUP_WEB_MIPI_2_360_400_SUB", 0x30);
  // 384 falls in the band 360 to 400, which together with the two lanes forms the routine name;
  // its number 0x30 ends up in the call word.
  ASSERT_TRUE(compile("; version 0.0.1\n// MIPI_LANES = 2\n// MIPI_DATA_RATE = 384.0\n// MIPI_LANES = 2\n"));
  EXPECT_EQ(words(), (std::vector<uint32_t>{0xCC000001, 0x20000030, 0x28000000})) << "a lane count before a rate emits nothing";
}

TEST_F(FlashScript, AMissingMipiRoutineIsAnErrorAndNoWordOfAllOnes) {
  // Nothing waits for a key here: the call returns at once.
  ASSERT_FALSE(compile("; version 0.0.1\n// MIPI_DATA_RATE = 455\n// MIPI_LANES = 4\nREG = 0x10, 0x1\n"));
  EXPECT_EQ(output,
            "cannot find routine SETUP_WEB_MIPI_4_450_500_SUB\nCannot find routine SETUP_WEB_MIPI_4_450_500_SUB\n");
  // The lookup of a missing name returns -1, which is 0xFFFFFFFF as a word and must not get into
  // the routine.
  for (uint32_t w : words()) EXPECT_NE(w, 0xFFFFFFFFu);
}

TEST_F(FlashScript, TooLowARateIsAnError) {
  ASSERT_FALSE(compile("; version 0.0.1\n// MIPI_DATA_RATE = 80\n// MIPI_LANES = 1\n"));
  // Only the start of the output is compared, so more text may follow the message.
  EXPECT_EQ(output.rfind("Cannot support mipi rates less than 80mbits\n", 0), 0u) << output;
}

struct BandCase {
  int rate, lo, hi;
};

class MipiBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(MipiBands, ChoosesTheBand) {
  // Starting from -1 shows that a refused rate sets both limits to 0 rather than leaving them
  // alone.
  int lo = -1, hi = -1;
  EXPECT_EQ(mipiRateBand(GetParam().rate, lo, hi), GetParam().rate > 80);
  EXPECT_EQ(lo, GetParam().lo);
  EXPECT_EQ(hi, GetParam().hi);
}

// The bands overlap, and a rate on an edge can get another band than its neighbour: 110 gives 110
// to 120 but 111 gives 105 to 120. A change to the order of the comparisons shows up in such
// pairs.
INSTANTIATE_TEST_SUITE_P(Flash, MipiBands,
                         ::testing::Values(BandCase{384, 360, 400}, BandCase{455, 450, 500}, BandCase{400, 400, 450},
                                           BandCase{125, 120, 135}, BandCase{81, 80, 90}, BandCase{110, 110, 120},
                                           BandCase{111, 105, 120}, BandCase{140, 135, 150}, BandCase{141, 140, 150},
                                           BandCase{161, 160, 180}, BandCase{200, 200, 220}, BandCase{201, 200, 210},
                                           BandCase{211, 210, 240}, BandCase{245, 240, 250}, BandCase{260, 250, 270},
                                           BandCase{270, 270, 300}, BandCase{359, 330, 360}, BandCase{80, 0, 0},
                                           BandCase{0, 0, 0}));

struct FieldCase {
  uint32_t mask;
  int shift, widthMinus1;
};

class MaskFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(MaskFields, FindsTheLowestRun) {
  int shift = -1, width = -1;
  maskBitField(GetParam().mask, shift, width);
  EXPECT_EQ(shift, GetParam().shift);
  EXPECT_EQ(width, GetParam().widthMinus1);
}

// 0x0B is binary 1011: the lowest run is bits 0 and 1, so the shift is 0 and the width minus one
// is 1, and bit 3 is ignored. An empty mask gives shift 32 and -1, which callers must not use as a
// field.
INSTANTIATE_TEST_SUITE_P(Flash, MaskFields,
                         ::testing::Values(FieldCase{0x0F00, 8, 3}, FieldCase{0x0008, 3, 0}, FieldCase{0x0, 32, -1},
                                           FieldCase{0xFFFFFFFF, 0, 31}, FieldCase{0x80000000, 31, 0},
                                           FieldCase{0x0B, 0, 1}));

TEST(FlashVersions, PackAndPrint) {
  EXPECT_EQ(packVersion(1, 2, 3, 4), 0x01020304u);
  EXPECT_STREQ(versionText(0x01020304), "1.2.3.4");
  EXPECT_STREQ(versionText(0xFFFFFFFF), "255.255.255.255");
  // Each part is cut to eight bits, so 0x102 becomes 2 and does not spill into the part above it.
  EXPECT_EQ(packVersion(1, 0x102, 3, 4), 0x01020304u);
}

TEST(FlashFrameRates, ReadFromModeNames) {
  EXPECT_EQ(frameRateFromName("a_12b"), 12);
  // The sizes 640 and 480 in the name must not be mistaken for the rate.
  EXPECT_EQ(frameRateFromName("x_640x480_30fps"), 30);
  EXPECT_EQ(frameRateFromName("mode_60fps_2"), 60);
  testing::internal::CaptureStdout();
  EXPECT_EQ(frameRateFromName("nothing"), -1);
  EXPECT_EQ(frameRateFromName(""), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to find framerate! from 'nothing'\nFailed to find framerate! from ''\n");
}

}  // namespace
}  // namespace flashtest
