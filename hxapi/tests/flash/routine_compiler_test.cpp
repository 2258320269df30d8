// Instruction words and listing lines of the routine compiler, and its names file.

#include <gtest/gtest.h>

#include <vector>

#include "TempFiles.h"
#include "flash/RoutineCompiler.h"

namespace flashtest {
namespace {

// Drives the routine compiler call by call and checks its two outputs: instruction words in an
// attached buffer and readable lines in a listing file. listed() opens a listing, runs the given
// calls and closes it before reading the text, while words() returns what the same calls put into
// the buffer. A table covers the instruction forms; the remaining tests cover state kept between
// calls, such as the current register page, the word count and the loaded names.
class FlashCompiler : public ::testing::Test {
protected:
  void SetUp() override {
    // The filler makes a word that was never written recognisable, which the overflow test relies
    // on.
    buffer.assign(kRoutineBufferWords, 0xDEADBEEF);
    compiler.attachBuffer(buffer.data());
  }
  std::vector<uint32_t> words() const { return {buffer.begin(), buffer.begin() + compiler.wordCount()}; }
  // Runs emit with a listing open and returns what it printed.
  template <typename Emit>
  std::string listed(Emit&& emit) {
    EXPECT_TRUE(compiler.openListing(files.path("listing.c").c_str()));
    emit(compiler);
    compiler.closeListing();
    return files.read("listing.c");
  }

  TempFiles files;
  std::vector<uint32_t> buffer;
  RoutineCompiler compiler;
};

// The calls are a plain function pointer, so the lambdas in the table cannot capture anything and
// take their compiler as the argument.
struct WordCase {
  const char* name;
  void (*emit)(RoutineCompiler&);
  std::vector<uint32_t> words;
  const char* listing;
};

// At namespace scope so that a lambda without captures can use it. The five bytes are packed
// lowest first into 0x04030201 and 0xFFFFFF05, with the unused bytes filled with 0xFF.
const uint8_t kFiveBytes[5] = {1, 2, 3, 4, 5};

// Fields can be read off the expected words. In 0x20433421 the low byte is the routine 0x21, then
// comes 0x34, and the count 3 sits beside the flag 0x40. In 0x3C310002 the digits 3 and 1 are the
// shift and the width minus one, and 2 is the value compared. A value too wide for its field is
// cut: 0x1AB is written and listed as 0xab.
const WordCase kWordCases[] = {
    {"StartRoutine", [](RoutineCompiler& c) { c.startRoutine(204, 1, 2, 3); }, {0xCC010203},
     "startRoutine(204, 0x1, 0x2, 0x3);\n"},
    {"StartRoutineWithoutVersion", [](RoutineCompiler& c) { c.startRoutine(11, 0, 0, 0); }, {0x0B000000},
     "startRoutine(11, 0x0, 0x0, 0x0);\n"},
    {"EndRoutine", [](RoutineCompiler& c) { c.endRoutine(); }, {0x28000000}, "endRoutine();\n"},
    {"CallSubroutine", [](RoutineCompiler& c) { c.callSubroutine(12); }, {0x2000000C}, "\ncallSubroutine(12);\n\n"},
    {"CallSubroutineIndexed", [](RoutineCompiler& c) { c.callSubroutineIndexed(0x21, 0x34, 3); }, {0x20433421},
     "\ncallSubroutineIndexed(33, 52, 3);\n\n"},
    {"CallSubroutineIndexedImmediate", [](RoutineCompiler& c) { c.callSubroutineIndexedImmediate(7, 5, kFiveBytes); },
     {0x20850700, 0x04030201, 0xFFFFFF05}, "\ncallSubroutineIndexedImmediate(7, 5, 1, 2, 3, 4, 5);\n\n"},
    {"Poll", [](RoutineCompiler& c) { c.poll(1, 0, 3, 1, 2, "ready"); }, {0x3C310002},
     "poll(1, 0, 3, 1, 0x2); // !(((reg >> 3) & 0x3) = 0x2) ready\n"},
    {"PollLess", [](RoutineCompiler& c) { c.poll(0, 1, 8, 3, 0x10, "low"); }, {0x3A830010},
     "poll(0, 1, 8, 3, 0x10); // (((reg >> 8) & 0xf) < 0x10) low\n"},
    {"I2cWriteWeb", [](RoutineCompiler& c) { c.i2cWriteWeb(2, 0x3012, 0x1AB, "gain"); }, {0x45AB3012},
     "i2cWriteWeb(2, 0x3012, 0xab); // 0x3012 gain\n"},
    {"I2cWriteWebOtherKind", [](RoutineCompiler& c) { c.i2cWriteWeb(3, 0x10, 0x5); }, {0x40050010},
     "i2cWriteWeb(3, 0x10, 0x5); // 0x10 \n"},
    {"I2cReadWeb", [](RoutineCompiler& c) { c.i2cReadWeb(0x3040, "status"); }, {0x4DFF3040},
     "i2cReadWeb(2, 0x3040, 0xff); // 0x3040 status\n"},
    {"I2cWriteWebImmSharesItsPage",
     [](RoutineCompiler& c) {
       // The first two addresses share the high byte 0x30, so its page word is emitted once.
       // 0x3100 needs a new page word, 0x65000031, before its write. The listing shows full
       // addresses and no page changes.
       c.i2cWriteWebImm(0x3012, 0x0100, "a");
       c.i2cWriteWebImm(0x3014, 0x0200, "b");
       c.i2cWriteWebImm(0x3100, 0x0001, "c");
     },
     {0x65000030, 0x6D010012, 0x6D020014, 0x65000031, 0x6D000100},
     "i2cWriteWebImm(2, 0x3012, 0x100); // 0x3012 a\ni2cWriteWebImm(2, 0x3014, 0x200); // 0x3014 b\n"
     "i2cWriteWebImm(2, 0x3100, 0x1); // 0x3100 c\n"},
    {"MicroSleep", [](RoutineCompiler& c) { c.microSleep(5000); }, {0xF8001388}, "microSleep(5000);\n"},
    {"MicroSleepWithComment", [](RoutineCompiler& c) { c.microSleep(100000, "wait"); }, {0xF80186A0},
     "microSleep(100000); // wait\n"},
    {"WriteRegister", [](RoutineCompiler& c) { c.writeRegister(0x100004, 0x12345678); }, {0xC0100004, 0x12345678}, ""},
    {"OtherWordForms",
     [](RoutineCompiler& c) {
       // Only the low 21 bits of the address are kept: 0x3FFFFF becomes 0x1FFFFF under the leading
       // 0xA0000000.
       c.emitAddressWord(0x3FFFFF);
       // The first argument sits above the 21 address bits: 3 shifted left by 21 is 0x600000.
       c.emitByteAddressWord(0x3, 0x100);
     },
     {0xA01FFFFF, 0x80600100}, ""},
};

class CompilerWords : public FlashCompiler, public ::testing::WithParamInterface<WordCase> {};

TEST_P(CompilerWords, EmitsWordsAndListsThem) {
  const WordCase& c = GetParam();
  // The listing check has to come first, because listed() is what runs the calls that fill the
  // buffer.
  EXPECT_EQ(listed(c.emit), c.listing);
  EXPECT_EQ(words(), c.words);
}

INSTANTIATE_TEST_SUITE_P(Flash, CompilerWords, ::testing::ValuesIn(kWordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashCompiler, StartRoutineForgetsThePage) {
  compiler.i2cWriteWebImm(0x3012, 1);
  compiler.startRoutine(1, 0, 0, 0);
  compiler.i2cWriteWebImm(0x3014, 2);
  // Both addresses are on page 0x30, yet the page word appears again after the start word, so a
  // routine does not depend on a page selected by the one before it.
  EXPECT_EQ(words(), (std::vector<uint32_t>{0x65000030, 0x6D000112, 0x01000000, 0x65000030, 0x6D000214}));
}

TEST_F(FlashCompiler, FinishEndsTheRoutineOnceAndRewinds) {
  uint32_t* out = nullptr;
  int count = 0;
  // With nothing emitted, finish() supplies the end word itself and hands out a pointer into the
  // attached buffer, not a copy. The next routine overwrites those words.
  compiler.finish(out, count);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(out, buffer.data());
  EXPECT_EQ(out[0], kRoutineEndWord);

  compiler.startRoutine(3, 0, 0, 1);
  compiler.endRoutine();
  compiler.finish(out, count);
  // The count is 2 only because the earlier finish() rewound to the start of the buffer; otherwise
  // its end word would be counted as well.
  EXPECT_EQ(count, 2) << "an end word already there is not doubled";
  EXPECT_EQ(compiler.wordCount(), 0);
}

TEST_F(FlashCompiler, DropsWordsBeyondTheBuffer) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < 1025; ++i) compiler.emitWord(uint32_t(i));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Overflow!!!\nOverflow!!!\n");
  // Words 0 to 1022 are kept. The last two of the 1025 are dropped, each with its own message, and
  // the count stays where it was.
  EXPECT_EQ(compiler.wordCount(), 1023);
  EXPECT_EQ(buffer[1023], 0xDEADBEEF) << "the last word of the buffer is never written";
}

TEST_F(FlashCompiler, WithoutABufferOnlyLists) {
  RoutineCompiler listingOnly;
  ASSERT_TRUE(listingOnly.openListing(files.path("only.c").c_str()));
  listingOnly.startRoutine(5, 0, 1, 0);
  listingOnly.endRoutine();
  listingOnly.closeListing();
  EXPECT_EQ(files.read("only.c"), "startRoutine(5, 0x0, 0x1, 0x0);\nendRoutine();\n");
  // Without a buffer the words are discarded and not counted, and no overflow is printed, so a
  // listing can be made on its own.
  EXPECT_EQ(listingOnly.wordCount(), 0);
}

TEST_F(FlashCompiler, CommentsKeepTheirForms) {
  // comment() adds a space and a line end, while commentRaw() puts only the two slashes in front,
  // so its text must bring both.
  EXPECT_EQ(listed([](RoutineCompiler& c) {
              c.comment("plain");
              c.commentRaw(" raw\n");
            }),
            "// plain\n// raw\n");
}

// The two bracketed comment lines switch between routines and constants; a definition before the
// first of them is ignored. The text also mixes hexadecimal with decimal numbers and has one
// definition with a space after the hash sign.
const char* kNames =
    "; names of this camera\n"
    "[header]\n"
    "#define IGNORED 0x1\n"
    "// [ROUTINES]\n"
    "#define SETUP_WEB_MIPI_2_360_400_SUB 0x30\n"
    "# define INIT_SUB 12\n"
    "// [REGISTERS AND CONSTANTS]\n"
    "#define SENSOR_STATUS 0x3040\n"
    "#define LANE_SELECT 52\n";

TEST_F(FlashCompiler, LoadsNamesAndListsWithThem) {
  const std::string path = files.write("names.h", kNames);
  ASSERT_TRUE(compiler.openListing(files.path("listing.c").c_str()));
  testing::internal::CaptureStdout();
  ASSERT_TRUE(compiler.loadNames(path.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "defining routine 'SETUP_WEB_MIPI_2_360_400_SUB' = 0x30\n"
            "defining routine 'INIT_SUB' = 0xc\n"
            "defining constant 'SENSOR_STATUS' = 0x3040\n"
            "defining constant 'LANE_SELECT' = 0x34\n");
  // Decimal 12 in the file is printed as 0xc but is the same number.
  EXPECT_EQ(compiler.routineNumber("INIT_SUB"), 12);
  EXPECT_EQ(compiler.routineName(0x30), "SETUP_WEB_MIPI_2_360_400_SUB");
  EXPECT_EQ(compiler.constantValue("SENSOR_STATUS"), 0x3040);
  EXPECT_EQ(compiler.constantName(52), "LANE_SELECT");
  // An unknown number gives a fixed text rather than an error, so callers have to compare the text
  // to notice it.
  EXPECT_EQ(compiler.routineName(1), "Unknown routine");
  EXPECT_EQ(compiler.constantName(1), "Unknown register");
  compiler.callSubroutine(12);
  compiler.callSubroutineIndexed(12, 52, 1);
  compiler.closeListing();
  // Known numbers are listed by name, and the count stays a number. The header line is copied into
  // the listing as a comment.
  EXPECT_EQ(files.read("listing.c"),
            "//[header]\n\ncallSubroutine(INIT_SUB);\n\n\ncallSubroutineIndexed(INIT_SUB, LANE_SELECT, 1);\n\n");
}

TEST_F(FlashCompiler, MissingNamesAreReported) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(compiler.routineNumber("NOPE"), -1);
  // A missing constant gives 0, which a real constant could also hold, so only the printed message
  // tells them apart.
  EXPECT_EQ(compiler.constantValue("NOPE"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "cannot find routine NOPE\nBomb: cannot find constant or register\n");
}

TEST_F(FlashCompiler, ANamesFileNeedsBothSections) {
  const std::string path = files.write("half.h", "// [ROUTINES]\n#define ONLY_SUB 0x7\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(compiler.loadNames(path.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Didn't see all sections\n");
  // The load fails but is not undone: names read before the failure stay defined.
  EXPECT_EQ(compiler.routineNumber("ONLY_SUB"), 7);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(compiler.loadNames(files.path("absent.h").c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open '" + files.path("absent.h") + "'\n");
}

TEST(FlashCompilerText, CutsAtTheFirstSeparator) {
  // Both functions shorten the text in place, so they need a writable array and not a string
  // literal.
  char a[] = "REG, 0x12)";
  RoutineCompiler::cutAtComma(a);
  EXPECT_STREQ(a, "REG");
  char b[] = "value) more)";
  RoutineCompiler::cutAtParenthesis(b);
  EXPECT_STREQ(b, "value");
}

}  // namespace
}  // namespace flashtest
