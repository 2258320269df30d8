// PNM files: the header grammar with its codes and texts, the readers' buffer checks, the writers'
// bytes and failures, and round trips of every form through both writers.
#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "core/HXLog.h"
#include "core/MemoryAppender.h"
#include "core/TempDir.h"
#include "imagefiles/PnmIO.h"
#include "imagefiles/shmemIO.h"

namespace {

using imagetest::fileBytes;
using imagetest::writeBytes;

// Drives the PNM readers and writers through real files and compares return codes, output sizes,
// buffer bytes and log texts with exact values. A test writes bytes under a temporary folder,
// calls one function on that path and then looks at what came back and what was logged. The
// fixture lowers the shared logger to TRACE so that records of any level down to trace reach the
// in-memory appender, and messages() hands their texts to the tests. Records pile up for the
// length of one test, so a test with several cases must look at the last text, search, or skip the
// earlier ones.
class PnmTest : public ::testing::Test {
 protected:
  // The old level is read in the initialiser list, before the body changes it. Swapping the two
  // would save TRACE and leave the logger there for later tests.
  PnmTest() : previousLevel_(hxLogger()->getLevel()) { hxLogger()->setLevel(log4cxx::Level::getTrace()); }
  // The body runs before the members are destroyed, so the level is restored while the appender
  // still exists.
  ~PnmTest() override { hxLogger()->setLevel(previousLevel_); }

  // Copies the texts in the order in which they were recorded. The result is a snapshot: messages
  // logged afterwards need a new call.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const auto& event : log_.events()) texts.push_back(event.message);
    return texts;
  }
  // Returns a string by value, so path(x).c_str() is valid only to the end of the full expression
  // it stands in. Store the string first if the pointer must live longer.
  std::string path(const std::string& name) const { return dir_ / name; }

  hxtest::TempDir dir_;
  log4cxx::LevelPtr previousLevel_;
  // Declared last and so destroyed first, before the saved level and the temporary folder.
  hxtest::ScopedMemoryAppender log_{hxLogger()};
};

// One header with the outcome expected from read_pm_header. Width and height count only in rows
// with code 0, so the zeros in failing rows are fillers.
struct HeaderCase {
  const char* label;
  std::string bytes;
  // Null asks the reader to accept any type, as the Q7 row shows.
  const char* type;
  int code;
  int width;
  int height;
  // The complete list of texts for this one call, in order; an empty list means that nothing may
  // be logged.
  std::vector<std::string> logged;
};

// Builds length + 2 bytes: the '#', the filler and the newline. comment(510) is therefore 512
// bytes long.
std::string comment(size_t length) { return "#" + std::string(length, 'c') + "\n"; }

const std::vector<HeaderCase>& headerCases() {
  // The codes follow the order of the fields: -1 nothing readable, -2 type, -3 width, -4 height,
  // -5 maximum value. Rows holding a NUL pass their length, since a plain literal would end at the
  // NUL, and one literal is split because "\03" would be read as a single octal escape. 4294967299
  // is 2^32 + 3, so a width cut to 32 bits would pass as 3. A '#' counts as a comment only
  // straight after a newline, and 511 characters is the longest comment these rows accept.
  static const std::vector<HeaderCase> cases = {
      {"plain", "P5\n3 2\n255\n", "P5", 0, 3, 2, {}},
      {"lower-case type", "p5\n3 2\n255\n", "P5", 0, 3, 2, {}},
      {"any type", "Q7\n3 2\n255\n", nullptr, 0, 3, 2, {}},
      {"wrong type", "P6\n3 2\n255\n", "P5", -2, 0, 0, {"read_pm_header: wrong type P6"}},
      {"empty file", "", "P5", -1, 0, 0, {"read_pm_header: can't read header"}},
      {"one byte", "P", "P5", -1, 0, 0, {"read_pm_header: can't read header"}},
      {"NUL in the type", std::string("P\0\n3 2\n255\n", 11), "P5", -2, 0, 0, {"read_pm_header: wrong type P"}},
      {"comment line", "P5\n# made here\n3 2\n255\n", "P5", 0, 3, 2, {}},
      {"comments before every field", "P5\n#a\n3\n#b\n2\n#c\n255\n", "P5", 0, 3, 2, {}},
      {"comment after a space", "P5 # made here\n3 2\n255\n", "P5", -3, 0, 0, {"read_pm_header: insufficient width"}},
      {"comment after a carriage return", "P5\r# made here\n3 2\n255\n", "P5", -3, 0, 0,
       {"read_pm_header: insufficient width"}},
      {"comment of 510 characters", "P5\n" + comment(510) + "3 2\n255\n", "P5", 0, 3, 2, {}},
      {"comment of 511 characters", "P5\n" + comment(511) + "3 2\n255\n", "P5", 0, 3, 2, {}},
      {"comment of 512 characters", "P5\n" + comment(512) + "3 2\n255\n", "P5", -3, 0, 0,
       {"read_pm_header: insufficient width"}},
      {"comment at the end of the file", "P5\n#", "P5", -3, 0, 0,
       {"read_comment: cannot read line", "read_pm_header: insufficient width"}},
      {"CRLF line ends", "P5\r\n3 2\r\n255\r\n", "P5", 0, 3, 2, {}},
      {"NUL before the width", std::string("P5\n\0" "3 2\n255\n", 12), "P5", -3, 0, 0,
       {"read_pm_header: insufficient width"}},
      {"no width", "P5\n", "P5", -3, 0, 0, {"read_pm_header: insufficient width"}},
      {"width 0", "P5\n0 2\n255\n", "P5", -3, 0, 0, {"read_pm_header: insufficient width"}},
      {"negative width", "P5\n-3 2\n255\n", "P5", -3, 0, 0, {"read_pm_header: insufficient width"}},
      {"width past 32 bits", "P5\n4294967299 2\n255\n", "P5", -3, 0, 0, {"read_pm_header: insufficient width"}},
      {"no height", "P5\n3\n", "P5", -4, 0, 0, {"read_pm_header: insufficient height"}},
      {"height 0", "P5\n3 0\n255\n", "P5", -4, 0, 0, {"read_pm_header: insufficient height"}},
      {"negative height", "P5\n3 -2\n255\n", "P5", -4, 0, 0, {"read_pm_header: insufficient height"}},
      {"no maximum value", "P5\n3 2\n", "P5", -5, 0, 0, {"read_pm_header: insufficient maxnum"}},
      {"letters for the maximum value", "P5\n3 2\nabc\n", "P5", -5, 0, 0, {"read_pm_header: insufficient maxnum"}},
  };
  return cases;
}

TEST_F(PnmTest, HeadersGiveTheirCodeOutputsAndTexts) {
  for (const HeaderCase& c : headerCases()) {
    SCOPED_TRACE(c.label);
    const std::string file = path("header");
    writeBytes(file, c.bytes);
    FILE* in = std::fopen(file.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // The appender still holds the records of earlier rows. Remembering the count lets the
    // comparison below start at the first record of this call.
    const size_t before = log_.events().size();
    // No row expects -7, so a value still at -7 shows that the reader did not touch the output.
    int width = -7;
    int height = -7;
    EXPECT_EQ(read_pm_header(in, &width, &height, c.type), c.code);
    std::fclose(in);
    // A refused header must leave both outputs alone, even when the width had already been parsed,
    // as in the rows with code -4 or -5.
    EXPECT_EQ(width, c.code == 0 ? c.width : -7);
    EXPECT_EQ(height, c.code == 0 ? c.height : -7);
    std::vector<std::string> logged = messages();
    // Drops the texts of earlier rows, so that the whole remaining list can be compared and an
    // extra message fails too.
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(PnmTest, ErrorsAreRecordedAtErrorAgainstPnmIO) {
  int width = 0;
  int height = 0;
  // The null buffer of size 0 would give -3 if it were looked at. Getting -1 shows that opening
  // the file comes first.
  EXPECT_EQ(read_pgm_image_and_dim(path("absent").c_str(), nullptr, 0, &width, &height), -1);
  EXPECT_TRUE(log_.events().empty());  // only the PPM reader reports a missing file
  // A P6 file given to the PGM reader is a wrong type, which produces exactly one record to
  // examine.
  writeBytes(path("p6"), "P6\n1 1\n255\nabc");
  unsigned char pixel[3];
  EXPECT_EQ(read_pgm_image_and_dim(path("p6").c_str(), pixel, sizeof pixel, &width, &height), -2);
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].logger, "HX");
  EXPECT_EQ(events[0].level, "ERROR");
  EXPECT_EQ(events[0].file, "PnmIO");
  EXPECT_NE(events[0].method.find("read_pm_header"), std::string::npos);  // log4cxx keeps the name of the signature
  EXPECT_GT(events[0].line, 0);

  // Level off: nothing is recorded.
  hxLogger()->setLevel(log4cxx::Level::getFatal());
  // The return code must not depend on the logger: the same call still gives -2 while the record
  // count stays at 1.
  EXPECT_EQ(read_pgm_image_and_dim(path("p6").c_str(), pixel, sizeof pixel, &width, &height), -2);
  EXPECT_EQ(log_.events().size(), 1u);
}

TEST_F(PnmTest, ReadersCheckTheBufferBeforeReading) {
  // The three files need the same six bytes: 3 * 2 * 1 for gray, 2 * 1 * 3 for colour and 3 * 1 *
  // 2 for 16-bit samples. One payload and one set of checks can therefore serve all of them.
  writeBytes(path("a.pgm"), "P5\n3 2\n255\nabcdef");
  writeBytes(path("a.ppm"), "P6\n2 1\n255\nabcdef");
  writeBytes(path("a.psm"), "P9\n3 1\n65535\nabcdef");
  struct Case {
    const char* file;
    // The common signature takes bytes, so the 16-bit reader joins the table through a lambda.
    int (*read)(const char*, unsigned char*, size_t, int*, int*);
    size_t needed;
  };
  // Captures nothing, which is what allows the conversion to the plain function pointer in Case.
  // The size is passed on unchanged because it is in bytes for this reader as well.
  const auto psm = [](const char* p, unsigned char* b, size_t n, int* w, int* h) {
    return read_psm_image_and_dim(p, reinterpret_cast<uint16_t*>(b), n, w, h);
  };
  const std::vector<Case> cases = {{"a.pgm", read_pgm_image_and_dim, 6},
                                   {"a.ppm", read_ppm_image_and_dim, 6},
                                   {"a.psm", psm, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // One byte too few and no room at all: the limit itself and its extreme.
    for (size_t size : {c.needed - 1, size_t{0}}) {
      // The buffer really has seven bytes while the reader is told 5 or 0. A write past the stated
      // size then lands in owned memory and shows up as a changed 0xEE.
      std::vector<unsigned char> buffer(c.needed + 1, 0xEE);
      int width = -7;
      int height = -7;
      EXPECT_EQ(c.read(path(c.file).c_str(), buffer.data(), size, &width, &height), -3) << size;
      EXPECT_EQ(width, -7);
      EXPECT_EQ(height, -7);
      EXPECT_EQ(buffer, std::vector<unsigned char>(c.needed + 1, 0xEE));
    }
    int width = -7;
    int height = -7;
    // The size of 100 would be enough, so the refusal comes from the null pointer alone.
    EXPECT_EQ(c.read(path(c.file).c_str(), nullptr, 100, &width, &height), -3);
    // Aligned for uint16_t because the 16-bit reader writes through a cast pointer. The seventh
    // byte is a guard behind the six that are needed.
    alignas(2) unsigned char buffer[7] = {0, 0, 0, 0, 0, 0, 0xEE};
    EXPECT_EQ(c.read(path(c.file).c_str(), buffer, c.needed, &width, &height), 0);
    // The same text fits the 16-bit file too, as its bytes arrive in file order without swapping.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "abcdef");
    EXPECT_EQ(buffer[6], 0xEE);
  }
}

// A short pixel read differs from a refused buffer: the header was good, so width and height are
// set although the call fails.
TEST_F(PnmTest, TruncatedFilesGiveMinus5WithTheSizesSet) {
  struct Case {
    const char* file;
    std::string bytes;
    const char* text;
  };
  // The needs are 3 * 2 = 6, 1 * 2 * 3 = 6 and 2 * 2 * 2 = 8 bytes. In the last row the file ends
  // right after the maximum value, which still counts as a good header followed by 0 pixel bytes.
  const std::vector<Case> cases = {
      {"t.pgm", "P5\n3 2\n255\nabcde", "read_pgm_image_and_dim: read 5 bytes rather than 6"},
      {"t.ppm", "P6\n1 2\n255\nabcd", "read_ppm_image_and_dim: read 4 bytes rather than 6"},
      {"t.psm", "P9\n2 2\n65535\nabc", "read_psm_image_and_dim: read 3 bytes rather than 8"},
      {"n.pgm", "P5\n3 2\n255", "read_pgm_image_and_dim: read 0 bytes rather than 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeBytes(path(c.file), c.bytes);
    // Sixteen bytes exceed the largest need of 8, so the buffer check passes and the short read is
    // reached.
    alignas(2) unsigned char buffer[16];
    int width = 0;
    int height = 0;
    const std::string p = path(c.file);
    const std::string name = c.file;
    // The suffix picks the reader; a name that is neither .pgm nor .ppm goes to the 16-bit one.
    const int code = name.ends_with(".pgm")   ? read_pgm_image_and_dim(p.c_str(), buffer, sizeof buffer, &width, &height)
                     : name.ends_with(".ppm") ? read_ppm_image_and_dim(p.c_str(), buffer, sizeof buffer, &width, &height)
                                              : read_psm_image_and_dim(p.c_str(), reinterpret_cast<uint16_t*>(buffer),
                                                                       sizeof buffer, &width, &height);
    EXPECT_EQ(code, -5);
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    ASSERT_FALSE(messages().empty());
    // Earlier rows have logged too, so only the newest text belongs to this call.
    EXPECT_EQ(messages().back(), c.text);
  }
}

// The exact reader refuses a file too short for its pixels before writing, so a caller may read
// into memory that shows the last image.
// The largest sizes a header holds: their byte count is taken in unsigned 64 bits (no signed
// overflow) and refused against the buffer.
TEST_F(PnmTest, SizesPastSixtyFourBitsAreRefused) {
  const auto psm = [](const char* p, unsigned char* b, size_t n, int* w, int* h) {
    return read_psm_image_and_dim(p, reinterpret_cast<uint16_t*>(b), n, w, h);
  };
  struct Case {
    const char* header;
    int (*read)(const char*, unsigned char*, size_t, int*, int*);
  };
  // The P6 rows pass the signed 64-bit limit of about 9.22e18: 2000000000 * 2000000000 * 3 =
  // 1.2e19, which still fits the unsigned limit of about 1.84e19. The P9 row, 2147483647 squared
  // times 2, stays just below the signed limit.
  const std::vector<Case> cases = {{"P5\n2147483647 2147483647\n255\n", read_pgm_image_and_dim},
                                   {"P6\n2000000000 2000000000\n255\n", read_ppm_image_and_dim},
                                   {"P9\n2147483647 2147483647\n65535\n", psm},
                                   {"P6\n2147483647 2147483647\n255\n", read_ppm_image_and_dim}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    writeBytes(path("huge.pnm"), std::string(c.header) + "abcdef");
    std::vector<unsigned char> buffer(6, 0xEE);
    int width = -7, height = -7;
    EXPECT_EQ(c.read(path("huge.pnm").c_str(), buffer.data(), buffer.size(), &width, &height), -3);
    EXPECT_EQ(width, -7);
    // The exact reader works on an open stream that the caller closes, and it reads the header
    // again from the start of the file.
    std::FILE* file = std::fopen(path("huge.pnm").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    int w = 0, h = 0;
    // Checks no buffer and takes any type, so it delivers the huge sizes that the next call has to
    // refuse.
    ASSERT_EQ(read_pm_dims(path("huge.pnm").c_str(), &w, &h), 0);
    // The first two characters of the header are the type, for example "P5".
    EXPECT_EQ(read_pm_image_exact(file, std::string(c.header, 2).c_str(), w, h, buffer.data(), buffer.size()), -3);
    std::fclose(file);
    // Covers both refusals at once, since the two calls were given the same buffer.
    EXPECT_EQ(buffer, std::vector<unsigned char>(6, 0xEE));
  }
}

// The caller states the type and size it expects. Code -2 means that the header differs from them,
// and -4 that fewer bytes are left than the image needs.
TEST_F(PnmTest, ExactReaderRefusesShortFilesBeforeWriting) {
  struct Case {
    std::string bytes;
    const char* type;
    int width, height;
    int code;
    std::string pixels;  // the buffer afterwards
  };
  // Each row asks for six bytes, such as 1 * 3 * 2 for P9. The last file holds six pixel bytes but
  // its header says 2 x 2 where 3 x 2 is expected, so the mismatch alone causes the refusal.
  const std::vector<Case> cases = {
      {"P5\n3 2\n255\nabcdef", "P5", 3, 2, 0, "abcdef"},
      {"P5\n3 2\n255\nabcdefgh", "P5", 3, 2, 0, "abcdef"},  // bytes past the image are left
      {"P5\n3 2\n255\nabcde", "P5", 3, 2, -4, "------"},
      {"P9\n1 3\n65535\nabcde", "P9", 1, 3, -4, "------"},
      {"P6\n1 2\n255\n", "P6", 1, 2, -4, "------"},
      {"P5\n2 2\n255\nabcdef", "P5", 3, 2, -2, "------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    writeBytes(path("e.pnm"), c.bytes);
    std::FILE* file = std::fopen(path("e.pnm").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    char buffer[6];
    // No payload contains '-', so "------" afterwards proves that not even the available bytes
    // were copied.
    std::memset(buffer, '-', sizeof buffer);
    EXPECT_EQ(read_pm_image_exact(file, c.type, c.width, c.height, buffer, sizeof buffer), c.code);
    std::fclose(file);
    EXPECT_EQ(std::string(buffer, sizeof buffer), c.pixels);
  }
  // The log now covers all the rows, and two of them have 5 bytes left of 6, so the text is
  // searched for rather than expected at a fixed place.
  const std::vector<std::string> logged = messages();
  const char* const shortText = "read_pm_image_exact: 5 bytes left rather than 6";
  EXPECT_NE(std::find(logged.begin(), logged.end(), shortText), logged.end());
}

TEST_F(PnmTest, PpmReaderOwnCodesAndTexts) {
  unsigned char buffer[6];
  int width = 0;
  int height = 0;
  EXPECT_EQ(read_ppm_image_and_dim(path("absent").c_str(), buffer, sizeof buffer, &width, &height), -1);
  // Comparing the whole list also shows that the failed open logs one message and nothing else.
  EXPECT_EQ(messages(), std::vector<std::string>{"read_ppm_image_and_dim: cannot open " + path("absent")});

  writeBytes(path("a.pgm"), "P5\n2 1\n255\nab");
  // The PGM reader gives -2 for a wrong type, this one -3, the code it also uses for a buffer that
  // is too small. Six bytes are enough for 2 x 1 pixels, so here the type is the cause.
  EXPECT_EQ(read_ppm_image_and_dim(path("a.pgm").c_str(), buffer, sizeof buffer, &width, &height), -3);

  writeBytes(path("a.ppm"), "p6\n2 1\n255\nabcdef");
  EXPECT_EQ(read_ppm_image_and_dim(path("a.ppm").c_str(), buffer, sizeof buffer, &width, &height), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "abcdef");
  const auto events = log_.events();
  ASSERT_FALSE(events.empty());
  // Visible only because the fixture set the level to TRACE; a successful read ends with this
  // record.
  EXPECT_EQ(events.back().level, "TRACE");
  EXPECT_EQ(events.back().message, "width 2, height 1");
}

TEST_F(PnmTest, DimsAcceptAnyType) {
  // There are no pixels after the header, so success shows that only the header is needed.
  writeBytes(path("a.psm"), "P9\n640 480\n65535\n");
  int width = 0;
  int height = 0;
  EXPECT_EQ(read_pm_dims(path("a.psm").c_str(), &width, &height), 0);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(read_pm_dims(path("absent").c_str(), &width, &height), -1);
  writeBytes(path("bad"), "P5\n640\n");
  // The height is missing, for which read_pm_header gives -4; this function reports -2 instead.
  EXPECT_EQ(read_pm_dims(path("bad").c_str(), &width, &height), -2);
}

TEST_F(PnmTest, CrlfHeaderShiftsTheImageByOneByte) {
  writeBytes(path("crlf.pgm"), "P5\r\n3 1\r\n255\r\nabc");
  unsigned char buffer[3];
  int width = 0;
  int height = 0;
  EXPECT_EQ(read_pgm_image_and_dim(path("crlf.pgm").c_str(), buffer, sizeof buffer, &width, &height), 0);
  // One byte is taken as the separator after 255. That is the carriage return, so the newline
  // becomes the first pixel and 'c' is left unread, while the call still returns 0.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "\nab");
}

TEST_F(PnmTest, WritersWriteHeaderAndPixelsByteForByte) {
  const unsigned char gray[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(save_image_to_pgm_file(path("a.pgm").c_str(), gray, 3, 2), 0);
  EXPECT_EQ(fileBytes(path("a.pgm")), std::string("P5\n3 2\n255\n\1\2\3\4\5\6"));
  // The same six bytes serve as two RGB pixels: 2 * 1 * 3 = 6.
  ASSERT_EQ(save_image_to_ppm_file(path("a.ppm").c_str(), gray, 2, 1), 0);
  EXPECT_EQ(fileBytes(path("a.ppm")), std::string("P6\n2 1\n255\n\1\2\3\4\5\6"));
  const uint16_t samples[2] = {0x1234, 0xABCD};
  // The maximum value goes into the header only: 0xABCD is above 4095 and is still written
  // unchanged. Samples are stored low byte first, so 0x1234 becomes 34 12.
  ASSERT_EQ(save_image_to_psm_file(path("a.psm").c_str(), samples, 2, 1, 4095), 0);
  EXPECT_EQ(fileBytes(path("a.psm")), std::string("P9\n2 1\n4095\n\x34\x12\xCD\xAB"));
  ASSERT_EQ(writeGray16PnmMapped(path("m.psm").c_str(), samples, 2, 1, 65535), 0);
  EXPECT_EQ(fileBytes(path("m.psm")), std::string("P9\n2 1\n65535\n\x34\x12\xCD\xAB"));
  ASSERT_EQ(writeGray8PnmMapped(path("m.pgm").c_str(), gray, 3, 2), 0);
  // The mapped writer must match the stream writer byte for byte, so either file can stand for the
  // other.
  EXPECT_EQ(fileBytes(path("m.pgm")), fileBytes(path("a.pgm")));
  ASSERT_EQ(writeRGB8PnmMapped(path("m.ppm").c_str(), gray, 2, 1), 0);
  EXPECT_EQ(fileBytes(path("m.ppm")), fileBytes(path("a.ppm")));

  // The maximum value is not read back.
  uint16_t back[2] = {};
  int width = 0;
  int height = 0;
  EXPECT_EQ(read_psm_image_and_dim(path("a.psm").c_str(), back, sizeof back, &width, &height), 0);
  EXPECT_EQ(back[0], 0x1234);
  // Even at TRACE, successful writes and the 16-bit read record nothing.
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(PnmTest, WriterFailuresGiveTheirCodesAndTexts) {
  const std::string missing = path("no/such/folder/a.pnm");
  const unsigned char pixels[6] = {};
  const uint16_t samples[3] = {};
  // A file that can't be opened gives 2 from the gray writers but -1 from the PPM writer, so
  // callers can't share one test for a single value.
  EXPECT_EQ(save_image_to_pgm_file(missing.c_str(), pixels, 3, 2), 2);
  EXPECT_EQ(save_image_to_ppm_file(missing.c_str(), pixels, 1, 2), -1);
  EXPECT_EQ(save_image_to_psm_file(missing.c_str(), samples, 3, 1, 65535), 2);
  EXPECT_EQ(messages(), std::vector<std::string>(3, "Couldn't open file " + missing));

  // Null pixels and sizes below 1 create nothing.
  const std::string refused = path("refused.pgm");
  EXPECT_EQ(save_image_to_pgm_file(refused.c_str(), nullptr, 3, 2), 1);
  EXPECT_EQ(save_image_to_ppm_file(refused.c_str(), pixels, 0, 2), 1);
  EXPECT_EQ(save_image_to_psm_file(refused.c_str(), samples, 3, -1, 65535), 1);
  // One check covers the three calls, as they were all given the same path.
  EXPECT_FALSE(std::filesystem::exists(refused));
  EXPECT_EQ(messages().back(), "Couldn't write file " + refused);
}

TEST_F(PnmTest, AShortPixelWriteFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Larger than the stream's buffer: the pixel write itself comes up short.
  const std::vector<unsigned char> big(64 * 1024, 7);
  // 256 * 256 is exactly the 65536 bytes in big.
  EXPECT_EQ(save_image_to_pgm_file("/dev/full", big.data(), 256, 256), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{"Couldn't write file /dev/full"});
  // Small enough to sit in the buffer: the close reports it.
  const unsigned char small[4] = {};
  // The header takes 11 bytes and the pixel 3. The code is 1 as for a failed write, so only the
  // text tells a failed close apart.
  EXPECT_EQ(save_image_to_ppm_file("/dev/full", small, 1, 1), 1);
  EXPECT_EQ(messages().back(), "Couldn't close file /dev/full");
}

TEST_F(PnmTest, EveryFormRoundTripsThroughBothWriters) {
  // Raised after each use, so that gray, colour and 16-bit data of all sizes start from different
  // seeds.
  unsigned seed = 3;
  for (const imagetest::Size& size : imagetest::roundTripSizes()) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const size_t count = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
    const auto gray = imagetest::patternBytes(count, seed++);
    const auto rgb = imagetest::patternBytes(count * 3, seed++);
    const auto samples = imagetest::patternSamples(count, seed++);
    for (bool mapped : {false, true}) {
      SCOPED_TRACE(mapped ? "mapped" : "stream");
      int width = 0;
      int height = 0;
      // The file names are reused for both writers and all sizes, so the writers also have to
      // replace an existing file.
      ASSERT_EQ(mapped ? writeGray8PnmMapped(path("g.pgm").c_str(), gray.data(), size.width, size.height)
                       : save_image_to_pgm_file(path("g.pgm").c_str(), gray.data(), size.width, size.height),
                0);
      std::vector<unsigned char> bytes(gray.size());
      ASSERT_EQ(read_pgm_image_and_dim(path("g.pgm").c_str(), bytes.data(), bytes.size(), &width, &height), 0);
      EXPECT_EQ(bytes, gray);
      EXPECT_EQ(width, size.width);
      EXPECT_EQ(height, size.height);

      ASSERT_EQ(mapped ? writeRGB8PnmMapped(path("c.ppm").c_str(), rgb.data(), size.width, size.height)
                       : save_image_to_ppm_file(path("c.ppm").c_str(), rgb.data(), size.width, size.height),
                0);
      // Resizes for three bytes per pixel and clears the gray data, so old contents can't pass for
      // a good read.
      bytes.assign(rgb.size(), 0);
      ASSERT_EQ(read_ppm_image_and_dim(path("c.ppm").c_str(), bytes.data(), bytes.size(), &width, &height), 0);
      EXPECT_EQ(bytes, rgb);

      ASSERT_EQ(mapped ? writeGray16PnmMapped(path("d.psm").c_str(), samples.data(), size.width, size.height, 65535)
                       : save_image_to_psm_file(path("d.psm").c_str(), samples.data(), size.width, size.height, 65535),
                0);
      std::vector<uint16_t> back(samples.size());
      // The size is in bytes, hence twice the number of 16-bit samples.
      ASSERT_EQ(read_psm_image_and_dim(path("d.psm").c_str(), back.data(), back.size() * 2, &width, &height), 0);
      EXPECT_EQ(back, samples);
    }
  }
}

TEST_F(PnmTest, MappedPnmWritersRefuseBadArguments) {
  const unsigned char pixels[4] = {};
  const std::string file = path("refused.pgm");
  // Bad arguments give 2 from the mapped writers, where the stream writers give 1.
  EXPECT_EQ(writeGray8PnmMapped(file.c_str(), nullptr, 2, 2), 2);
  EXPECT_EQ(writeGray8PnmMapped(file.c_str(), pixels, 0, 2), 2);
  EXPECT_EQ(writeRGB8PnmMapped(file.c_str(), pixels, 1, -1), 2);
  EXPECT_EQ(writeGray16PnmMapped(file.c_str(), nullptr, 1, 1, 65535), 2);
  EXPECT_FALSE(std::filesystem::exists(file));
  ImageFileDesc desc;
  // The sizes below describe one 8-bit pixel, which leaves the type as the field that does not
  // fit. The answer is -1, not the 2 of the wrappers, and again no file may appear.
  desc.pnmType = '7';
  desc.width = 1;
  desc.height = 1;
  desc.byteSize = 1;
  EXPECT_EQ(writePnmThroughMapping(file.c_str(), pixels, desc), -1);
  EXPECT_FALSE(std::filesystem::exists(file));
  // A missing folder gives the same 2 as a bad argument, so the code alone does not tell them
  // apart.
  EXPECT_EQ(writeGray8PnmMapped(path("no/such/folder/a.pgm").c_str(), pixels, 2, 2), 2);
}

}  // namespace
