// The record's text form (TCSV) and binary record files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CalibTestSupport.h"
#include "calib/CalibRectParametersIO.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Gives each test a directory of its own and removes it afterwards, so files written by one test
// cannot satisfy or disturb another.
class CalibFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart, and the test name keeps
    // tests within one process apart.
    dir_ = fs::temp_directory_path() / ("hxapi_calib_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Splits at '\n' only, and binary mode leaves a '\r' in place at the end of a line. The final
  // newline adds no empty entry, so the size of the result is the number of lines.
  static std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Returns the text with its line ends, which lines() drops, so the tests can check the
  // terminators themselves.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Creates the file or replaces its content; an empty vector leaves a file of zero bytes.
  static void writeBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir_;
};

// Finds the first line with exactly this key. The key must be followed by padding or by the comma,
// so "Rleft_0" does not match "Rleft_0_8"; the comma case is for a key that fills its column, such
// as the 25 characters of numRectifiedModesPlatform. The result points into ls and is valid only
// as long as that vector; it is null when no line matches.
const std::string* findKey(const std::vector<std::string>& ls, const std::string& key) {
  for (const auto& l : ls)
    if (l.compare(0, key.size(), key) == 0 && l.size() > key.size() && (l[key.size()] == ' ' || l[key.size()] == ','))
      return &l;
  return nullptr;
}

TEST_F(CalibFiles, LineLayoutHasOneLinePerScalar) {
  CalibRectParameters c = goodRecord();
  // A value that differs from the other camera's shows that index 1 is really read from the second
  // element.
  c.intrinsicsRight[1].fx = 1398.25f;
  const std::string file = path("line.tcsv");
  ASSERT_TRUE(saveCalibRectParametersTCSV(c, file.c_str(), false));
  const auto ls = lines(file);
  // 7 counts, 11 left, 99 for nine right, Third and platform cameras (2 + 3 + 4, 11 values each),
  // 48 LR, 108 Third and 48 platform mode values, 72 rotation, 2 baseline and 12 translation
  // values, 9 Rworld and 3 Tworld make 419.
  EXPECT_EQ(ls.size(), 419u);
  EXPECT_EQ(contents(file).back(), '\n');
  EXPECT_EQ(contents(file).find('\r'), std::string::npos);
  // The key is padded to 25 characters and each value takes 20: a comma, a space, one place for
  // the sign and 17 for the number, aligned left. A value that is not negative leaves the sign
  // place blank.
  EXPECT_EQ(ls[0], "versionNumber            ,  2                ");
  EXPECT_EQ(ls[6], "numRectifiedModesPlatform,  0                ");
  EXPECT_EQ(ls[7], "intrinsicsLeft_fx        ,  512              ");
  // The float nearest to -0.01 is not exactly that number, and ten significant digits make the
  // difference visible.
  EXPECT_EQ(ls[11], "intrinsicsLeft_k_0       , -0.009999999776   ");
  // Indices are written from the outermost to the innermost, with the field name after them; for
  // k, its own index follows the name, as in intrinsicsThird_2_k_0.
  const struct {
    const char* key;
    const char* line;
  } expected[] = {
      {"intrinsicsLeft_h", "intrinsicsLeft_h         ,  480              "},
      {"intrinsicsRight_1_fx", "intrinsicsRight_1_fx     ,  1398.25          "},
      {"intrinsicsThird_2_k_0", "intrinsicsThird_2_k_0    ,  0                "},
      {"modesLR_0_1_rw", "modesLR_0_1_rw           ,  320              "},
      {"modesThird_0_1_0_rpy", "modesThird_0_1_0_rpy     ,  240              "},
      {"modesPlatform_0_3_0_rw", "modesPlatform_0_3_0_rw   ,  0                "},
      {"Rleft_0_8", "Rleft_0_8                ,  1                "},
      {"B_0", "B_0                      ,  50               "},
      {"T_0_2", "T_0_2                    ,  0                "},
      {"Rworld_4", "Rworld_4                 ,  1                "},
      {"Tworld_2", "Tworld_2                 ,  0                "},
  };
  for (const auto& e : expected) {
    const std::string* l = findKey(ls, e.key);
    // This has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(l, nullptr) << e.key;
    EXPECT_EQ(*l, e.line);
  }
  // rfind with position 0 tests whether the line starts with the key, so this fixes the end of the
  // output order.
  EXPECT_EQ(ls.back().rfind("Tworld_2", 0), 0u);
}

TEST_F(CalibFiles, TabularLayoutHasOneRowPerLastIndex) {
  CalibRectParameters c = goodRecord();
  // Two different values show the column order: element 0 comes first. The negative baseline below
  // shows that the sign uses its own place and does not widen the cell.
  c.intrinsicsRight[0].fx = 1400.5f;
  c.intrinsicsRight[1].fx = 1398.25f;
  c.B[0] = -3.0f;
  const std::string file = path("tab.tcsv");
  ASSERT_TRUE(saveCalibRectParametersTCSV(c, file.c_str(), true));
  const auto ls = lines(file);
  // 7 counts, 11 left, 33 rows of right/Third/platform, 2 x 6 LR, 2 x 3 x 6 Third, 2 x 4 x 6
  // platform, 8 rotations, 2 baselines, 4 translations, Rworld, Tworld.
  EXPECT_EQ(ls.size(), 7u + 11 + 33 + 12 + 36 + 48 + 8 + 2 + 4 + 1 + 1);
  EXPECT_EQ(*findKey(ls, "intrinsicsRight_fx"), "intrinsicsRight_fx       ,  1400.5           ,  1398.25          ");
  EXPECT_EQ(*findKey(ls, "intrinsicsLeft_fx"), "intrinsicsLeft_fx        ,  512              ");
  EXPECT_EQ(*findKey(ls, "modesLR_0_rw"),
            "modesLR_0_rw             ,  640              ,  320              ,  0                ,  0                ");
  EXPECT_EQ(*findKey(ls, "B_0"), "B_0                      , -3                ");
  // The baselines get a row each instead of sharing one, unlike the other arrays of plain numbers.
  EXPECT_NE(findKey(ls, "B_1"), nullptr);
  EXPECT_EQ(*findKey(ls, "Rworld"),
            "Rworld                   ,  1                ,  0                ,  0                ,  0                ,  1                ,  0                ,  0                ,  0                ,  1                ");
  // The row length gives the number of columns: 25 for the key plus 20 for each value. Here the
  // last index has three values, so the row is 25 + 60 = 85 characters long.
  EXPECT_EQ(findKey(ls, "modesThird_1_2_rpy")->size(), 25u + 3 * 20);
  EXPECT_EQ(findKey(ls, "modesPlatform_0_3_rw")->size(), 25u + 20);
  EXPECT_EQ(findKey(ls, "intrinsicsPlatform_k_4")->size(), 25u + 4 * 20);
  EXPECT_EQ(findKey(ls, "Rleft_1")->size(), 25u + 9 * 20);
  EXPECT_EQ(findKey(ls, "T_1")->size(), 25u + 3 * 20);
  EXPECT_EQ(findKey(ls, "Tworld")->size(), 25u + 3 * 20);
}

TEST_F(CalibFiles, Version0TextForm) {
  // Value initialization sets versionNumber to 0, the version this writer accepts.
  CalibRectParametersV0 v{};
  v.intrinsicsLeft.k[1] = 0.5;
  v.modesThird[1][2][3].rfx = 12.0f;
  const std::string file = path("v0.tcsv");
  ASSERT_TRUE(saveCalibRectParametersTCSVV0(v, file.c_str(), false));
  const auto ls = lines(file);
  // 5 + 11 + 55 + 48 + 144 + 54 + 2 + 6 + 9 + 3
  EXPECT_EQ(ls.size(), 337u);
  EXPECT_EQ(*findKey(ls, "intrinsicsLeft_k_1"), "intrinsicsLeft_k_1       ,  0.5              ");
  EXPECT_EQ(*findKey(ls, "modesThird_1_2_3_rfx"), "modesThird_1_2_3_rfx     ,  12               ");
  EXPECT_EQ(findKey(ls, "numIntrinsicsPlatform"), nullptr);
  EXPECT_EQ(findKey(ls, "Rplatform_0_0"), nullptr);

  const std::string tab = path("v0tab.tcsv");
  ASSERT_TRUE(saveCalibRectParametersTCSVV0(v, tab.c_str(), true));
  // The temporary vector lives until the end of the full expression, so the pointer into it is
  // still valid when size() runs. It could not be kept for a later statement.
  EXPECT_EQ(findKey(lines(tab), "modesThird_1_2_rfx")->size(), 25u + 4 * 20);

  // A record of another version must be refused before the file is opened, so no empty file may be
  // left behind.
  v.versionNumber = 2;
  const std::string refused = path("refused.tcsv");
  CaptureStdout();
  EXPECT_FALSE(saveCalibRectParametersTCSVV0(v, refused.c_str(), false));
  EXPECT_EQ(GetCapturedStdout(), "saveCalibRectParametersTCSVV0(): Version is 2, should be 0\n");
  EXPECT_FALSE(fs::exists(refused));
}

TEST_F(CalibFiles, TextFilesThatCannotBeWrittenFail) {
  // The parent directories do not exist, so opening the file fails.
  const std::string file = path("missing/dir/x.tcsv");
  CaptureStdout();
  EXPECT_FALSE(saveCalibRectParametersTCSV(goodRecord(), file.c_str(), false));
  EXPECT_EQ(GetCapturedStdout(), "saveCalibRectParametersTCSV(): Can't open '" + file + "'\n");
  CaptureStdout();
  EXPECT_FALSE(saveCalibRectParametersTCSV(goodRecord(), nullptr, false));
  // Ends the capture and drops the text; for a null path only the result is checked.
  GetCapturedStdout();
  if (fs::exists("/dev/full")) {
    // Every write fails on this device: the result must say so.
    CaptureStdout();
    EXPECT_FALSE(saveCalibRectParametersTCSV(goodRecord(), "/dev/full", true));
    GetCapturedStdout();
  }
}

TEST_F(CalibFiles, BinaryFileRoundTrip) {
  CalibRectParameters c = goodRecord();
  // Negative zero equals zero under ==, so only a comparison of the bytes can show that its sign
  // survives the round trip.
  c.Tplatform[1][2] = -0.0f;
  const std::string file = path("calib.bin");
  ASSERT_TRUE(saveCalibRectParametersBin(c, file.c_str()));
  EXPECT_EQ(fs::file_size(file), 1664u);
  CalibRectParameters back;
  ASSERT_TRUE(loadCalibRectParametersBin(back, file.c_str()));
  EXPECT_TRUE(sameBytes(back, c));
}

TEST_F(CalibFiles, BinaryFileOfAVersion0BlockLoadsBothWays) {
  BlockBuilder b(kCalibRectPackedSizeV0);
  // Values are placed by byte offset: the float at 12 comes back as intrinsicsLeft.fx and the
  // double at 1164 as Rleft[0][0].
  b.u16(4, 1).u16(8, 1).f32(12, 600.0f).f64(1164, 1.0);
  const std::string file = path("v0.bin");
  writeBytes(file, b.bytes());
  CalibRectParametersV0 v0;
  ASSERT_TRUE(loadCalibRectParametersBinV0(v0, file.c_str()));
  EXPECT_EQ(v0.intrinsicsLeft.fx, 600.0f);
  EXPECT_EQ(v0.Rleft[0][0], 1.0);
  // The loader for the current record also takes this block and converts it: the version becomes 2
  // and the rotation's doubles become floats.
  CalibRectParameters c;
  ASSERT_TRUE(loadCalibRectParametersBin(c, file.c_str()));
  EXPECT_EQ(c.versionNumber, 2u);
  EXPECT_EQ(c.Rleft[0][0], 1.0f);
}

TEST_F(CalibFiles, ShortFileDecodesAsIfPaddedWithZeros) {
  CalibRectParameters c = goodRecord();
  uint8_t blob[kCalibRectPackedSize];
  int written = 0;
  ASSERT_TRUE(saveCalibRectParametersMem(c, blob, written));
  const std::string file = path("short.bin");
  // intrinsicsRight[0] starts at byte 60 and its w takes bytes 96 to 99, so a cut at 100 keeps w
  // and loses h.
  writeBytes(file, std::vector<uint8_t>(blob, blob + 100));
  CalibRectParameters back;
  ASSERT_TRUE(loadCalibRectParametersBin(back, file.c_str()));
  EXPECT_EQ(back.intrinsicsRight[0].fx, c.intrinsicsRight[0].fx);  // bytes 60..63
  // The first 100 bytes come from back itself, so the comparison below is about the rest:
  // everything behind the cut must be zero.
  CalibRectParameters expected{};
  std::memcpy(&expected, &back, 100);  // up to intrinsicsRight[0].w
  EXPECT_EQ(back.intrinsicsRight[0].w, 640u);
  EXPECT_EQ(back.intrinsicsRight[0].h, 0u);
  EXPECT_TRUE(sameBytes(back, expected));
}

TEST_F(CalibFiles, MalformedBinaryFilesFailWithClearMessages) {
  const std::string empty = path("empty.bin");
  writeBytes(empty, {});
  const std::string missing = path("nothing-here.bin");
  // Filled with 0xFF, the version field reads as 0xffffffff, which the decoder rejects.
  BlockBuilder erased(kCalibRectAreaSize, 0xFF);
  const std::string erasedFile = path("erased.bin");
  writeBytes(erasedFile, erased.bytes());
  const std::string dir = dir_.string();

  // Each case stops at a different stage, and the message names it: nothing to read, no file to
  // open, bytes that do not decode, and a read that fails. A directory serves for the last one,
  // since Linux lets it be opened for reading but not read as a file.
  const struct {
    std::string file;
    std::string message;
  } cases[] = {
      {empty, "loadCalibRectParametersBin(): No data read from '" + empty + "'\n"},
      {missing, "loadCalibRectParametersBin(): Can't open '" + missing + "'\n"},
      {erasedFile,
       "loadCalibRectParametersMem(): version number is 0xffffffff. It should be 0, 1 or 2\n\n\tPlease update your "
       "software\n\n"},
      {dir, "loadCalibRectParametersBin(): Reading '" + dir + "' failed\n"},
  };
  for (const auto& k : cases) {
    CalibRectParameters c = goodRecord();
    // Each capture must be ended before the next one starts, so the call and its output are
    // handled inside the loop.
    CaptureStdout();
    EXPECT_FALSE(loadCalibRectParametersBin(c, k.file.c_str())) << k.file;
    EXPECT_EQ(GetCapturedStdout(), k.message);
  }
  CalibRectParametersV0 v0;
  CaptureStdout();
  EXPECT_FALSE(loadCalibRectParametersBinV0(v0, empty.c_str()));
  EXPECT_EQ(GetCapturedStdout(), "loadCalibRectParametersBinV0(): No data read from '" + empty + "'\n");
  CaptureStdout();
  EXPECT_FALSE(loadCalibRectParametersBinV0(v0, missing.c_str()));
  EXPECT_EQ(GetCapturedStdout(), "loadCalibRectParametersBinV0(): Can't open '" + missing + "'\n");
}

TEST_F(CalibFiles, BinaryFilesThatCannotBeWrittenFail) {
  const std::string file = path("no/such/dir.bin");
  CaptureStdout();
  EXPECT_FALSE(saveCalibRectParametersBin(goodRecord(), file.c_str()));
  EXPECT_EQ(GetCapturedStdout(), "saveCalibRectParametersBin(): Can't open '" + file + "'\n");
  if (fs::exists("/dev/full")) {
    CaptureStdout();
    EXPECT_FALSE(saveCalibRectParametersBin(goodRecord(), "/dev/full"));
    const std::string out = GetCapturedStdout();
    // Writes are buffered, so the full device may be noticed while writing or only when closing
    // flushes the data; either message is correct.
    EXPECT_TRUE(out == "saveCalibRectParametersBin(): Writing to '/dev/full' failed\n" ||
                out == "saveCalibRectParametersBin(): Can't close '/dev/full'\n")
        << out;
  }
}

TEST(CalibText, DescribeRectifiedMode) {
  // The initializer gives the focal lengths and principal point first and the size last, while the
  // text puts the size first.
  EXPECT_EQ(describeRectifiedMode({600.5f, 600.5f, 320.0f, 240.0f, 640, 480}),
            "mode (640 x 480, rfx=600.5, rfy=600.5, rpx=320, rpy=240)");
}

TEST(CalibText, DumpBigEndianFloat) {
  // The most significant byte comes first, so these bytes form 0x40490fdb, which prints as
  // 3.141593 with six decimals.
  const uint8_t bytes[4] = {0x40, 0x49, 0x0f, 0xdb};  // pi
  CaptureStdout();
  dumpBigEndianFloat("pi", bytes);
  char expected[64];
  // The address differs between runs and the look of %p depends on the C library, so the expected
  // text is made with the same conversion.
  std::snprintf(expected, sizeof expected, "pi  %p : 3.141593\n", static_cast<const void*>(bytes));
  EXPECT_EQ(GetCapturedStdout(), expected);
}

}  // namespace
