// PNG files: what each kind writes, round trips through both writers, the mapped writer's faults
// and every kind of bad input to the reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "PngTestSupport.h"
#include "core/HXLog.h"
#include "core/MemoryAppender.h"
#include "core/TempDir.h"
#include "imagefiles/PngIO.h"
#include "imagefiles/shmemIO.h"
#include "platform/file.h"
#include "platform/strings.h"

namespace {

using imagetest::fileBytes;
using imagetest::writeBytes;

// Writes patterned pixels through the mapped and the direct writer, then checks the files both by
// taking their chunks and inflated rows apart and by reading them back. The choice between the two
// writers is held outside the writer objects, so the fixture's destructor turns direct writing off
// even when an assertion ends a test early. The reader tests start from files plain libpng wrote
// and go on to interlaced, changed, damaged and oversized ones. The reader's image calls compare
// the file with what an earlier readInfo found, while readExact takes the dimensions from its
// caller.
class PngTest : public ::testing::Test {
 protected:
  ~PngTest() override { directPngWritingOff(); }
  std::string path(const std::string& name) const { return dir_ / name; }
  hxtest::TempDir dir_;
};

// Bgra8 stands apart: it has no direct form and no matching reader call here, so the tests skip it
// in direct mode and decode it with decodeRgba.
enum class Kind { Gray8, Gray16, Rgb8, Bgra8 };

// Bit depth and colour type are the values expected in the IHDR chunk; bytesPerPixel describes the
// pixels in memory.
struct KindInfo {
  const char* name;
  Kind kind;
  int bitDepth;
  int colourType;
  size_t bytesPerPixel;
};

// The colour types are PNG's own: 0 is gray, 2 is RGB and 6 is RGBA. Bgra8 expects 6 because its
// file holds the channels in RGBA order.
const std::vector<KindInfo>& kinds() {
  static const std::vector<KindInfo> list = {{"gray8", Kind::Gray8, 8, 0, 1},
                                             {"gray16", Kind::Gray16, 16, 0, 2},
                                             {"rgb8", Kind::Rgb8, 8, 2, 3},
                                             {"bgra8", Kind::Bgra8, 8, 6, 4}};
  return list;
}

// Takes untyped pixels so that one byte buffer can serve all kinds. Gray16 reads that buffer as
// uint16_t, so its samples are in host byte order. The default level 0 stores the rows
// uncompressed, which the size checks rely on.
bool write(PngFileWriter& writer, Kind kind, const std::string& file, int width, int height, const void* pixels,
           int level = 0) {
  const auto* bytes = static_cast<const unsigned char*>(pixels);
  switch (kind) {
    case Kind::Gray8: return writer.writeGray8(file.c_str(), width, height, bytes, level);
    case Kind::Gray16:
      return writer.writeGray16(file.c_str(), width, height, static_cast<const uint16_t*>(pixels), level);
    case Kind::Rgb8: return writer.writeRGB8(file.c_str(), width, height, bytes, level);
    case Kind::Bgra8: return writer.writeBGRA8(file.c_str(), width, height, bytes, level);
  }
  return false;
}

// The first expectation holds after other tests in the same process because the fixture's
// destructor restores the off state.
TEST_F(PngTest, DirectWritingStartsOff) {
  EXPECT_TRUE(isDirectPngWritingOff());
  directPngWritingOn();
  EXPECT_FALSE(isDirectPngWritingOff());
  directPngWritingOff();
  EXPECT_TRUE(isDirectPngWritingOff());
}

TEST_F(PngTest, EachKindWritesItsHeaderAndUnfilteredRows) {
  PngFileWriter writer;
  const int width = 640;
  const int height = 480;
  for (bool direct : {false, true}) {
    direct ? directPngWritingOn() : directPngWritingOff();
    for (const KindInfo& k : kinds()) {
      if (direct && k.kind == Kind::Bgra8) continue;
      SCOPED_TRACE(std::string(k.name) + (direct ? " direct" : " mapped"));
      const size_t stride = width * k.bytesPerPixel;
      const auto pixels = imagetest::patternBytes(stride * height);
      const std::string file = path("a.png");
      ASSERT_TRUE(write(writer, k.kind, file, width, height, pixels.data()));
      const std::string png = fileBytes(file);
      const pngtest::Ihdr h = pngtest::ihdr(png);
      EXPECT_EQ(h.width, 640u);
      EXPECT_EQ(h.height, 480u);
      EXPECT_EQ(h.bitDepth, k.bitDepth);
      EXPECT_EQ(h.colourType, k.colourType);
      EXPECT_EQ(h.interlace, 0);
      // Level 0 stores the rows: a little larger than the raw bytes.
      EXPECT_GT(png.size(), pixels.size());
      // For gray8 the raw size is 307200 bytes, so the file must stay below 307200 + 3072 + 1024 =
      // 311296. The 480 filter bytes and the chunk and block headers have to fit in that margin.
      EXPECT_LT(png.size(), pixels.size() + pixels.size() / 100 + 1024);
      // Each inflated row is one filter byte and the pixels: 641 bytes for gray8, 307680 for the
      // whole image. A wrong total fails the next assertion before any row is indexed.
      const std::string rows = pngtest::inflatedRows(png, (stride + 1) * height);
      ASSERT_EQ(rows.size(), (stride + 1) * height);
      // The filter byte of row y sits at y * (stride + 1), and 0 means that the row is stored
      // unfiltered.
      for (int y = 0; y < height; ++y) ASSERT_EQ(rows[y * (stride + 1)], 0) << "row " << y << " is filtered";
    }
  }
}

TEST_F(PngTest, SampleOrderInTheFile) {
  PngFileWriter writer;
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "mapped");
    direct ? directPngWritingOn() : directPngWritingOff();
    const uint16_t sample[2] = {0x0102, 0xA0B0};
    ASSERT_TRUE(writer.writeGray16(path("g16.png").c_str(), 2, 1, sample, 0));
    // PNG stores 16-bit samples high byte first, so 0x0102 becomes 01 02 whatever the host order.
    // The explicit length 5 is needed because the expected string starts with a zero byte, the
    // row's filter type.
    EXPECT_EQ(pngtest::inflatedRows(fileBytes(path("g16.png")), 5), std::string("\0\x01\x02\xA0\xB0", 5));
    PngFileReader reader;
    int w, h, depth, type;
    // readGray16 refuses a file whose size is not known from readInfo, so this call has to come
    // first.
    ASSERT_TRUE(reader.readInfo(path("g16.png").c_str(), &w, &h, &depth, &type));
    uint16_t back[2] = {};
    ASSERT_TRUE(reader.readGray16(path("g16.png").c_str(), back, sizeof back));
    EXPECT_EQ(back[0], 0x0102);
    EXPECT_EQ(back[1], 0xA0B0);
  }
  // The loop left direct writing on, in which writeBGRA8 fails.
  directPngWritingOff();
  const unsigned char bgra[4] = {1, 2, 3, 4};
  ASSERT_TRUE(writer.writeBGRA8(path("bgra.png").c_str(), 1, 1, bgra, 0));
  // Blue 1, green 2, red 3, alpha 4 in memory become 3, 2, 1, 4 in the file, after the filter
  // byte.
  EXPECT_EQ(pngtest::inflatedRows(fileBytes(path("bgra.png")), 5), std::string("\0\x03\x02\x01\x04", 5));
  uint32_t w = 0;
  uint32_t h = 0;
  EXPECT_EQ(pngtest::decodeRgba(path("bgra.png"), &w, &h), (std::vector<unsigned char>{3, 2, 1, 4}));
}

TEST_F(PngTest, EveryKindRoundTrips) {
  PngFileWriter writer;
  PngFileReader reader;
  unsigned seed = 11;
  for (const imagetest::Size& size : imagetest::roundTripSizes()) {
    for (bool direct : {false, true}) {
      direct ? directPngWritingOn() : directPngWritingOff();
      for (const KindInfo& k : kinds()) {
        if (direct && k.kind == Kind::Bgra8) continue;
        SCOPED_TRACE(std::string(k.name) + (direct ? " direct " : " mapped ") + std::to_string(size.width) + "x" +
                     std::to_string(size.height));
        const size_t bytes = static_cast<size_t>(size.width) * size.height * k.bytesPerPixel;
        // All rounds reuse one file name. A new seed each time keeps a file left over from the
        // round before from passing as the current one.
        const auto pixels = imagetest::patternBytes(bytes, seed++);
        const std::string file = path("r.png");
        ASSERT_TRUE(write(writer, k.kind, file, size.width, size.height, pixels.data()));
        if (k.kind == Kind::Bgra8) {
          uint32_t w = 0;
          uint32_t h = 0;
          auto rgba = pngtest::decodeRgba(file, &w, &h);
          ASSERT_EQ(rgba.size(), bytes);
          // Swapping the first and third byte of each pixel turns the decoded RGBA back into the
          // BGRA that was written, so it compares directly with the source.
          for (size_t i = 0; i < bytes; i += 4) std::swap(rgba[i], rgba[i + 2]);
          EXPECT_EQ(rgba, pixels);
          continue;
        }
        int w = 0, h = 0, depth = 0, type = 0;
        ASSERT_TRUE(reader.readInfo(file.c_str(), &w, &h, &depth, &type));
        EXPECT_EQ(w, size.width);
        EXPECT_EQ(h, size.height);
        EXPECT_EQ(depth, k.bitDepth);
        EXPECT_EQ(type, k.colourType);
        // One guard byte follows the image. The reader is told only the image's size, so a changed
        // guard means that it wrote past the end; the guard is removed before the comparison.
        std::vector<unsigned char> back(bytes + 1, 0xEE);
        // For Gray16 the buffer is filled with host-order samples, the same form the writer was
        // given, so comparing bytes is valid on any host.
        const bool read = k.kind == Kind::Gray8    ? reader.readGray8(file.c_str(), back.data(), bytes)
                          : k.kind == Kind::Rgb8   ? reader.readRGB8(file.c_str(), back.data(), bytes)
                                                   : reader.readGray16(file.c_str(),
                                                                       reinterpret_cast<uint16_t*>(back.data()), bytes);
        ASSERT_TRUE(read);
        EXPECT_EQ(back.back(), 0xEE);
        back.pop_back();
        EXPECT_EQ(back, pixels);
      }
    }
  }
}

TEST_F(PngTest, TheEncoderGrowsPastTwiceTheRawSize) {
  // One pixel is 2 raw bytes against some 67 of PNG; rows of one byte add a filter byte each.
  for (const imagetest::Size& size : {imagetest::Size{1, 1}, imagetest::Size{1, 4000}}) {
    const auto pixels = imagetest::patternBytes(static_cast<size_t>(size.width) * size.height);
    ImageFileDesc desc;
    desc.width = size.width;
    desc.height = size.height;
    desc.byteSize = static_cast<int64_t>(pixels.size());
    const EncodedPng encoded = encodePngToMemory(pixels.data(), desc);
    ASSERT_TRUE(encoded.ok);
    // For 1 x 4000 the raw size is 4000 bytes, while the rows with their filter bytes come to
    // 8000. The signature, chunk headers and zlib framing come on top, so a buffer of twice the
    // raw size cannot hold the stored form.
    EXPECT_GT(encoded.used, 2 * pixels.size());
    const std::string png(reinterpret_cast<const char*>(encoded.buffer.get()), encoded.used);
    // IEND as the last chunk shows that the end of the file survived the buffer's growth.
    EXPECT_EQ(pngtest::chunks(png).back().type, "IEND");
    // The test leaves desc.rows empty; the encoder fills it with one entry per image row.
    EXPECT_EQ(desc.rows.size(), static_cast<size_t>(size.height));
  }
}

TEST_F(PngTest, AnEncodingErrorFailsAndLeavesNoFile) {
  // libpng refuses widths above a million: an error in the middle of the header.
  const int width = 1000001;
  const std::vector<unsigned char> pixels(width);
  PngFileWriter writer;
  EXPECT_FALSE(writer.writeGray8(path("wide.png").c_str(), width, 1, pixels.data(), 0));
  EXPECT_FALSE(std::filesystem::exists(path("wide.png")));
  // The encoder alone reports the same error through ok, with no file involved.
  ImageFileDesc desc;
  desc.width = width;
  desc.height = 1;
  desc.byteSize = width;
  EXPECT_FALSE(encodePngToMemory(pixels.data(), desc).ok);
  // An existing file of that name is left as it was.
  writeBytes(path("keep.png"), "old");
  // The mapped writer must meet the encoding error before it changes the target, or the old
  // content would be lost.
  EXPECT_FALSE(writer.writeGray8(path("keep.png").c_str(), width, 1, pixels.data(), 0));
  EXPECT_EQ(fileBytes(path("keep.png")), "old");
  // The direct writer removes what it began.
  directPngWritingOn();
  EXPECT_FALSE(writer.writeGray8(path("wide.png").c_str(), width, 1, pixels.data(), 0));
  EXPECT_FALSE(std::filesystem::exists(path("wide.png")));
}

TEST_F(PngTest, RefusedArgumentsCreateNothing) {
  // Sixteen bytes cover a 2 x 2 image of the widest kind, at 4 bytes per pixel, so only the
  // argument named by the case is at fault.
  const unsigned char pixels[16] = {};
  PngFileWriter writer;
  struct Case {
    const char* label;
    int width;
    int height;
    const unsigned char* pixels;
  };
  const std::vector<Case> cases = {{"width 0", 0, 2, pixels},     {"height 0", 2, 0, pixels},
                                   {"negative width", -2, 2, pixels}, {"negative height", 2, -1, pixels},
                                   {"null pixels", 2, 2, nullptr}};
  for (bool direct : {false, true}) {
    direct ? directPngWritingOn() : directPngWritingOff();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (direct ? " direct" : " mapped"));
      // Bgra8 stays in the loop in direct mode too, since a refusal is what each case expects.
      for (const KindInfo& k : kinds()) {
        EXPECT_FALSE(write(writer, k.kind, path("x.png"), c.width, c.height, c.pixels)) << k.name;
      }
      EXPECT_FALSE(std::filesystem::exists(path("x.png")));
    }
  }
  ImageFileDesc desc;
  desc.width = -1;
  desc.height = 1;
  // Called without the PngFileWriter in front, the mapped writer has to check the dimensions
  // itself; it returns -1 for failure and 0 for success.
  EXPECT_EQ(writePngThroughMapping(path("x.png").c_str(), pixels, desc), -1);
  EXPECT_FALSE(std::filesystem::exists(path("x.png")));
}

TEST_F(PngTest, UnwritablePathsFail) {
  const unsigned char pixels[4] = {};
  PngFileWriter writer;
  for (bool direct : {false, true}) {
    direct ? directPngWritingOn() : directPngWritingOff();
    // The writers do not create missing parent folders.
    EXPECT_FALSE(writer.writeGray8(path("no/such/folder/a.png").c_str(), 2, 2, pixels, 0));
    EXPECT_FALSE(writer.writeGray8(dir_.path().c_str(), 2, 2, pixels, 0));  // a folder
  }
}

// With direct writing on, the BGRA call is refused; it does not fall back to the mapped writer.
TEST_F(PngTest, BgraHasNoDirectForm) {
  directPngWritingOn();
  const unsigned char pixels[4] = {1, 2, 3, 4};
  PngFileWriter writer;
  EXPECT_FALSE(writer.writeBGRA8(path("bgra.png").c_str(), 1, 1, pixels, 0));
  EXPECT_FALSE(std::filesystem::exists(path("bgra.png")));
}

TEST_F(PngTest, AnOverwriteLeavesExactlyTheNewLength) {
  writeBytes(path("over.png"), std::string(100000, 'x'));
  const auto pixels = imagetest::patternBytes(64);
  ImageFileDesc desc;
  desc.width = 8;
  desc.height = 8;
  desc.byteSize = 64;
  // The old file is 100000 bytes and the new image far smaller, so the writer must cut the file to
  // encodedSize. Were the old tail left, the chunk walk would read "xxxx" as a chunk type after
  // IEND and the last check would fail too.
  ASSERT_EQ(writePngThroughMapping(path("over.png").c_str(), pixels.data(), desc), 0);
  EXPECT_GT(desc.encodedSize, 0);
  EXPECT_EQ(std::filesystem::file_size(path("over.png")), static_cast<uintmax_t>(desc.encodedSize));
  EXPECT_EQ(pngtest::chunks(fileBytes(path("over.png"))).back().type, "IEND");
}

TEST_F(PngTest, ASecondWriterOfTheSamePathFails) {
  const auto pixels = imagetest::patternBytes(64);
  ASSERT_TRUE(writeGray8PngMapped(path("busy.png").c_str(), 8, 8, pixels.data(), 0));
  const std::string before = fileBytes(path("busy.png"));
  // Another writer holds the file as the mapped writer does: unshared.
  const std::u16string wide = platform::toUtf16(path("busy.png"));
  // Share mode 0 keeps other handles out while this one is open, and OPEN_ALWAYS opens an existing
  // file without truncating it, so the bytes read before stay valid for the comparison.
  HANDLE holder = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto other = imagetest::patternBytes(100, 9);
  EXPECT_FALSE(writeGray8PngMapped(path("busy.png").c_str(), 10, 10, other.data(), 0));
  EXPECT_EQ(fileBytes(path("busy.png")), before);  // the refused writer truncated nothing
  CloseHandle(holder);
  // The same call succeeds once the handle is closed, which shows that the holder was the reason
  // for the refusal.
  EXPECT_TRUE(writeGray8PngMapped(path("busy.png").c_str(), 10, 10, other.data(), 0));
}

// Reader input, from files plain libpng writes.
class PngReaderTest : public PngTest {
 protected:
  // Writes a file into the test's folder and keeps its source pixels in pixels_, replacing those
  // of the call before. The depth must be 8 or 16, because depth / 8 gives the bytes per sample. A
  // failed write is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value.
  std::string plain(const std::string& name, uint32_t width, uint32_t height, int depth, int type,
                    int interlace = PNG_INTERLACE_NONE) {
    const int channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    pixels_ = imagetest::patternBytes(width * height * channels * (depth / 8), width + height);
    if (type == PNG_COLOR_TYPE_PALETTE) {
      // writePlain defines a palette of two colours, so the indices are reduced to 0 and 1.
      for (auto& p : pixels_) p &= 1;
    }
    const std::string file = path(name);
    EXPECT_TRUE(pngtest::writePlain(file, width, height, depth, type, interlace, pixels_));
    return file;
  }
  // Holds the samples in file order: 16-bit ones are big-endian here, unlike those readGray16
  // returns on a little-endian host.
  std::vector<unsigned char> pixels_;
  // Keeps what the last readInfo found, so the outcome of an image call depends on the calls
  // before it.
  PngFileReader reader_;
  int w_ = 0, h_ = 0, depth_ = 0, type_ = 0;
};

TEST_F(PngReaderTest, OtherColourTypesReadInfoButNoImage) {
  struct Case {
    const char* label;
    int depth;
    int type;
  };
  const std::vector<Case> cases = {{"palette", 8, PNG_COLOR_TYPE_PALETTE},
                                   {"gray and alpha", 8, PNG_COLOR_TYPE_GRAY_ALPHA},
                                   {"16-bit RGB", 16, PNG_COLOR_TYPE_RGB},
                                   {"RGBA", 8, PNG_COLOR_TYPE_RGBA}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = plain("other.png", 5, 3, c.depth, c.type);
    ASSERT_TRUE(reader_.readInfo(file.c_str(), &w_, &h_, &depth_, &type_));
    EXPECT_EQ(type_, c.type);
    EXPECT_EQ(depth_, c.depth);
    // The largest case, 16-bit RGB at 5 x 3, needs 90 bytes. With 1000 on offer, the refusals must
    // come from the colour type or depth and not from the space.
    std::vector<unsigned char> buffer(1000, 0xEE);
    EXPECT_FALSE(reader_.readGray8(file.c_str(), buffer.data(), buffer.size()));
    EXPECT_FALSE(reader_.readRGB8(file.c_str(), buffer.data(), buffer.size()));
    EXPECT_FALSE(reader_.readGray16(file.c_str(), reinterpret_cast<uint16_t*>(buffer.data()), buffer.size()));
    // A refusal has to come before any row is decoded into the destination.
    EXPECT_EQ(buffer, std::vector<unsigned char>(1000, 0xEE));
  }
}

// Sizes whose later passes are empty, down to one pixel, and one with every pass.
TEST_F(PngReaderTest, InterlacedFilesAreDeinterlaced) {
  const struct {
    uint32_t width, height;
  } sizes[] = {{17, 11}, {1, 1}, {2, 1}, {1, 2}, {5, 3}, {1, 9}, {9, 1}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    const std::string file = plain("adam7.png", size.width, size.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7);
    ASSERT_TRUE(reader_.readInfo(file.c_str(), &w_, &h_, &depth_, &type_));
    // Starts as zeros, so pixels of a pass that was not merged would stay zero and show in the
    // comparison.
    std::vector<unsigned char> back(size.width * size.height);
    ASSERT_TRUE(reader_.readGray8(file.c_str(), back.data(), back.size()));
    EXPECT_EQ(back, pixels_);
  }
}

TEST_F(PngReaderTest, DestinationSizes) {
  const std::string file = plain("g.png", 7, 5, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(reader_.readInfo(file.c_str(), &w_, &h_, &depth_, &type_));
  std::vector<unsigned char> buffer(35, 0xEE);
  // The image needs 7 x 5 = 35 bytes, so 34 is one short and must be refused whole, without a
  // partial read.
  EXPECT_FALSE(reader_.readGray8(file.c_str(), buffer.data(), 34));
  EXPECT_FALSE(reader_.readGray8(file.c_str(), buffer.data(), 0));
  EXPECT_EQ(buffer, std::vector<unsigned char>(35, 0xEE));
  // The size is sufficient here, which leaves the null pointer as the reason for the refusal.
  EXPECT_FALSE(reader_.readGray8(file.c_str(), nullptr, 35));
  EXPECT_TRUE(reader_.readGray8(file.c_str(), buffer.data(), 35));
  EXPECT_EQ(buffer, pixels_);
}

TEST_F(PngReaderTest, AFileThatChangedAfterReadInfoIsRefused) {
  const std::string file = plain("c.png", 6, 4, 8, PNG_COLOR_TYPE_GRAY);
  ASSERT_TRUE(reader_.readInfo(file.c_str(), &w_, &h_, &depth_, &type_));
  // The changed files need 28, 30 and 48 bytes, so 200 is enough for each and the refusals come
  // from the mismatch with readInfo.
  std::vector<unsigned char> buffer(200, 0xEE);
  // plain overwrites the file under the same name, while the reader still expects 6 x 4 at 8 bits.
  plain("c.png", 7, 4, 8, PNG_COLOR_TYPE_GRAY);  // wider
  EXPECT_FALSE(reader_.readGray8(file.c_str(), buffer.data(), buffer.size()));
  plain("c.png", 6, 5, 8, PNG_COLOR_TYPE_GRAY);  // taller
  EXPECT_FALSE(reader_.readGray8(file.c_str(), buffer.data(), buffer.size()));
  plain("c.png", 6, 4, 16, PNG_COLOR_TYPE_GRAY);  // deeper
  // The call suits the new file's 16-bit depth, but readInfo saw 8 bits.
  EXPECT_FALSE(reader_.readGray16(file.c_str(), reinterpret_cast<uint16_t*>(buffer.data()), buffer.size()));
  EXPECT_EQ(buffer, std::vector<unsigned char>(200, 0xEE));
  // A read without readInfo knows no size.
  PngFileReader fresh;
  EXPECT_FALSE(fresh.readGray16(file.c_str(), reinterpret_cast<uint16_t*>(buffer.data()), buffer.size()));
}

TEST_F(PngReaderTest, DamagedFilesFail) {
  const std::string good = fileBytes(plain("good.png", 64, 64, 8, PNG_COLOR_TYPE_GRAY));
  const auto list = pngtest::chunks(good);
  const auto find = [&](const std::string& type) {
    for (const auto& c : list) {
      if (c.type == type) return c;
    }
    // The lambda must return a chunk, so a missing type is recorded as a failure and the first
    // chunk stands in for it.
    ADD_FAILURE() << "no " << type;
    return list.front();
  };
  const pngtest::Chunk ihdr = find("IHDR");
  const pngtest::Chunk idat = find("IDAT");

  // infoReads says whether readInfo still succeeds. The image read must fail in each case.
  struct Case {
    const char* label;
    std::string bytes;
    bool infoReads;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", "", false});
  // The string copies the pattern before the temporary vector is destroyed at the end of the
  // statement.
  cases.push_back({"random bytes", std::string(reinterpret_cast<const char*>(imagetest::patternBytes(300).data()), 300),
                   false});
  cases.push_back({"a PNM file", "P5\n2 2\n255\nabcd", false});
  cases.push_back({"only the first signature half", good.substr(0, 4), false});
  std::string sig = good;
  // Index 5 lies in the second four bytes of the 8-byte signature, so a check of the first four
  // alone would miss it.
  sig[5] = 'x';
  cases.push_back({"damaged second signature half", sig, false});
  std::string crc = good;
  // A chunk is a 4-byte length, a 4-byte type, the data and the CRC. For IHDR at offset 8 with 13
  // data bytes, the CRC starts at 8 + 8 + 13 = 29.
  crc[ihdr.offset + 8 + ihdr.length] ^= 1;
  cases.push_back({"bad IHDR CRC", crc, false});
  std::string idatCrc = good;
  idatCrc[idat.offset + 8 + idat.length] ^= 1;
  // readInfo succeeds because the damage lies in the image data, whose CRC is first checked when
  // the image is read.
  cases.push_back({"bad IDAT CRC", idatCrc, true});
  // The header still claims the full IDAT length, more than the file has left, so readInfo already
  // fails.
  cases.push_back({"truncated IDAT", good.substr(0, idat.offset + 8 + idat.length / 2), false});
  // An IEND chunk has no data and takes 12 bytes. All the rows are present, yet the image read
  // must still fail.
  cases.push_back({"no IEND", good.substr(0, good.size() - 12), true});
  std::string corrupt = good;
  // The two-byte zlib header is kept. The 0xFF after it selects the reserved deflate block type,
  // which no inflater accepts.
  for (uint32_t i = 2; i < idat.length; ++i) corrupt[idat.offset + 8 + i] = static_cast<char>(0xFF);
  // With a matching CRC the chunk passes its checksum, so the failure has to come from inflating
  // it.
  pngtest::fixCrc(corrupt, idat);
  cases.push_back({"IDAT that does not inflate", corrupt, true});
  // 16385 is an ordinary number just past the reader's limit, and 0x7FFFFFFF is the largest
  // dimension PNG itself allows.
  for (uint32_t size : {16385u, 0x7FFFFFFFu}) {
    std::string huge = good;
    pngtest::putBe32(huge, 16, size);
    // The CRC is made valid again, or the checksum would refuse the file before the size limit is
    // tested.
    pngtest::fixCrc(huge, ihdr);
    cases.push_back({"width past the limit", huge, false});
    // The width goes back to 64 so that the second case fails for its height alone.
    pngtest::putBe32(huge, 16, 64);
    pngtest::putBe32(huge, 20, size);
    pngtest::fixCrc(huge, ihdr);
    cases.push_back({"height past the limit", huge, false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeBytes(path("bad.png"), c.bytes);
    PngFileReader reader;
    // The -7 values show whether a failed readInfo leaves the caller's width alone.
    int w = -7, h = -7, depth = -7, type = -7;
    EXPECT_EQ(reader.readInfo(path("bad.png").c_str(), &w, &h, &depth, &type), c.infoReads);
    if (!c.infoReads) {
      EXPECT_EQ(w, -7);
    }
    std::vector<unsigned char> buffer(64 * 64);
    EXPECT_FALSE(reader.readGray8(path("bad.png").c_str(), buffer.data(), buffer.size()));
  }
  EXPECT_FALSE(reader_.readInfo(path("absent.png").c_str(), &w_, &h_, &depth_, &type_));
}

// A chunk of `type` around `data`, with its CRC.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string chunk(4, '\0');
  pngtest::putBe32(chunk, 0, static_cast<uint32_t>(data.size()));
  // The four spaces reserve room for the CRC, which is written over them below.
  chunk += type + data + "    ";
  const auto* bytes = reinterpret_cast<const Bytef*>(chunk.data() + 4);
  // The CRC covers the type and the data but not the length, hence the start at offset 4 and the 4
  // extra bytes.
  pngtest::putBe32(chunk, chunk.size() - 4, static_cast<uint32_t>(crc32(0, bytes, static_cast<uInt>(data.size() + 4))));
  return chunk;
}

// A gray image whose one zlib stream holds its rows and then `blocks` x 16 MiB of zeros, in about
// `blocks` x 16 KB: copies of one flushed block of 16 MiB of zeros, the check value combined
// without inflating. Interlaced, its rows are those of the seven passes, each pass's rows of that
// pass's pixels, and a pass without pixels has none.
std::string zlibBomb(uint32_t width, uint32_t height, bool interlaced, int blocks) {
  const std::string rows = [&] {
    std::string r;
    // Column and row of the first pixel of each Adam7 pass; the next table holds the distances
    // between its pixels.
    const uint32_t start[7][2] = {{0, 0}, {4, 0}, {0, 4}, {2, 0}, {0, 2}, {1, 0}, {0, 1}};
    const uint32_t step[7][2] = {{8, 8}, {8, 8}, {4, 8}, {4, 4}, {2, 4}, {2, 2}, {1, 2}};
    // Counts the positions first, first + every, ... below size, rounding up. For size 17, first
    // 4, every 8 it gives (17 - 4 + 7) / 8 = 2, columns 4 and 12. The size > first test also keeps
    // the unsigned subtraction from wrapping.
    const auto count = [](uint32_t size, uint32_t first, uint32_t every) {
      return size > first ? (size - first + every - 1) / every : 0;
    };
    for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
      const uint32_t passWidth = interlaced ? count(width, start[p][0], step[p][0]) : width;
      const uint32_t passHeight = interlaced ? count(height, start[p][1], step[p][1]) : height;
      // A pass without columns must add no rows at all; otherwise stray filter bytes would shift
      // the passes after it. A pass without rows drops out in the loop below.
      if (passWidth == 0) continue;
      for (uint32_t y = 0; y < passHeight; ++y)
        r += std::string(1, '\0') + std::string(passWidth, static_cast<char>(p * 30 + y));
    }
    return r;
  }();
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::string out(1 << 20, '\0');
  // Compresses one input and returns the bytes it produced. The deflate state carries over between
  // calls, and the loop repeats until deflate leaves output space unused, which means that the
  // flush is complete.
  const auto flushed = [&](const std::string& input, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::string piece;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      piece.append(out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
    return piece;
  };
  const std::string zeros(16u << 20, '\0');
  // The rows go first, so the zlib header lands here and not in the block that is repeated. A full
  // flush ends on a byte boundary and forgets earlier data, so the next block can be copied any
  // number of times.
  std::string stream = flushed(rows, Z_FULL_FLUSH);
  const std::string block = flushed(zeros, Z_FULL_FLUSH);
  // The stream is dropped without Z_FINISH, since the final block and the check value are appended
  // by hand.
  deflateEnd(&z);
  uLong check = adler32(1, reinterpret_cast<const Bytef*>(rows.data()), static_cast<uInt>(rows.size()));
  const uLong zerosCheck = adler32(1, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  for (int i = 0; i < blocks; ++i) {
    stream += block;
    // Derives the Adler-32 of the joined data from the two check values and the length of the
    // second part, so the zeros are summed only once.
    check = adler32_combine(check, zerosCheck, static_cast<z_off_t>(zeros.size()));
  }
  stream += std::string("\x03\x00", 2);  // an empty final block
  std::string tail(4, '\0');
  // A zlib stream ends with its Adler-32, high byte first. A correct value keeps the stream valid
  // to its end, so a refusal can only be due to the surplus data.
  pngtest::putBe32(tail, 0, static_cast<uint32_t>(check));
  stream += tail;
  std::string header(13, '\0');
  pngtest::putBe32(header, 0, width);
  pngtest::putBe32(header, 4, height);
  header[8] = 8;  // 8 bits, gray
  header[12] = interlaced ? 1 : 0;
  std::string png = "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header);
  // Splitting the stream into 64 KiB chunks lets a reader stop after a few of them instead of
  // facing one large chunk.
  for (size_t at = 0; at < stream.size(); at += 65536) png += pngChunk("IDAT", stream.substr(at, 65536));
  return png + pngChunk("IEND", "");
}

// What reading `bytes` through a pipe cost a child process: whether the image was read, how many
// bytes the reader took before it let go of the pipe, and how far its resident memory grew.
struct PipeRead {
  bool read = false;
  // Counted by the sending side, so it includes bytes still waiting in the pipe when the reader
  // closed it.
  size_t taken = 0;
  // Growth of the peak, in the KiB that Linux reports; -1 stays if the child gives no answer.
  long grownKiB = -1;
};

PipeRead readThroughAPipe(const std::string& bytes, int width, int height) {
  // One pipe carries the file to the child, the other brings its result back.
  int data[2], answer[2];
  EXPECT_EQ(::pipe(data), 0);
  EXPECT_EQ(::pipe(answer), 0);
  const pid_t child = ::fork();
  // Each process closes the ends it does not use. An open write end in the child would hide the
  // end of the file from its reader, and an open read end in the parent would keep its writes from
  // failing once the child stops.
  if (child == 0) {
    ::close(data[1]);
    ::close(answer[0]);
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    FILE* file = ::fdopen(data[0], "rb");
    // Allocated after the first measurement, so the image buffer, 1 MiB for 1024 x 1024, counts
    // towards the growth.
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    PngFileReader reader;
    long result[2] = {reader.readExact(file, PngPixels::Gray8, width, height, pixels.data(), pixels.size()) ? 1 : 0,
                      0};
    // Closing the read end makes a parent that is still sending fail its write and leave the loop.
    std::fclose(file);
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    result[1] = after.ru_maxrss - before.ru_maxrss;
    // The two numbers fit in the pipe, so this does not wait for the parent. _exit then ends the
    // child without running the test program's exit handlers.
    const ssize_t written = ::write(answer[1], result, sizeof result);
    ::_exit(written == sizeof result ? 0 : 1);
  }
  ::close(data[0]);
  ::close(answer[1]);
  // Writing to a pipe whose reader is gone raises SIGPIPE, which would end the test program.
  // Ignored, it lets write return -1; the former action is put back after the loop.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  PipeRead r;
  while (r.taken < bytes.size()) {
    const ssize_t n = ::write(data[1], bytes.data() + r.taken, std::min<size_t>(bytes.size() - r.taken, 4096));
    if (n <= 0) break;  // the reader closed its end
    r.taken += static_cast<size_t>(n);
  }
  ::close(data[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
  long result[2] = {0, -1};
  // Waits for the child's answer. If the child dies first, read returns 0 and the preset values,
  // not read and -1, remain.
  EXPECT_EQ(::read(answer[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  r.read = result[0] == 1;
  r.grownKiB = result[1];
  return r;
}

// The reader takes what the image needs and a few chunk headers more, from a file of any kind: a
// chunk that claims 2 GiB is refused from its header, and compressed data past the image's rows
// is not inflated to its end. The pipe's own buffer holds 64 KiB of what the reader never took.
TEST_F(PngReaderTest, ReadsAreBoundedByTheImageForAnyFileKind) {
  const std::string good = fileBytes(plain("good.png", 8, 8, 8, PNG_COLOR_TYPE_GRAY));
  const pngtest::Chunk ihdr = pngtest::chunks(good).front();
  std::string claim(8, '\0');
  // Only the length and the type are built. The claimed 2147483392 bytes have to be refused on
  // these 8 bytes alone.
  pngtest::putBe32(claim, 0, 0x7fffff00);
  claim.replace(4, 4, "zTXt");
  const std::string bomb = zlibBomb(8, 8, false, 64);
  // 64 blocks of 16 MiB inflate to 1 GiB, yet the file stays small enough to send through a pipe.
  ASSERT_LT(bomb.size(), 2u << 20);
  // Within what the image data of its size may take, and inflating to 512 MiB more.
  const std::string interlacedBomb = zlibBomb(1024, 1024, true, 32);
  ASSERT_LT(interlacedBomb.size(), 1u << 20);
  struct Case {
    const char* label;
    std::string bytes;
    int width, height;
    // Whether the image must be read; it also selects the bound on how much of the file may be
    // consumed.
    bool read;
  };
  const std::vector<Case> cases = {
      {"a sound file", good, 8, 8, true},
      {"a chunk claiming 2 GiB, then 32 MiB", good.substr(0, ihdr.offset + 12 + ihdr.length) + claim + std::string(32u << 20, 'z'),
       8, 8, false},
      {"1 GiB of zeros after the rows", bomb, 8, 8, false},
      {"a sound interlaced file",
       fileBytes(plain("adam7.png", 1024, 1024, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7)), 1024, 1024, true},
      {"512 MiB of zeros after the rows of the last pass", interlacedBomb, 1024, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PipeRead piped = readThroughAPipe(c.bytes, c.width, c.height);
    EXPECT_EQ(piped.read, c.read);
    // A sound file may be taken whole. The others must stop within 512 KiB, including what is left
    // in the pipe's buffer.
    EXPECT_LT(piped.taken, c.read ? c.bytes.size() + 1 : size_t{512} << 10);
    EXPECT_GE(piped.grownKiB, 0);
    // The limit equals one of the bomb's 16 MiB blocks, so a reader that kept even one inflated
    // block in memory would exceed it.
    EXPECT_LT(piped.grownKiB, 16 * 1024);
    // The same file, regular: refused at the same place.
    writeBytes(path("bounded.png"), c.bytes);
    FILE* file = std::fopen(path("bounded.png").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    std::vector<unsigned char> pixels(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    PngFileReader reader;
    EXPECT_EQ(reader.readExact(file, PngPixels::Gray8, c.width, c.height, pixels.data(), pixels.size()), c.read);
    // The stream position stands in for the count of bytes taken, under the same bounds as for the
    // pipe.
    EXPECT_LT(std::ftell(file), c.read ? static_cast<long>(c.bytes.size()) + 1 : 512L << 10);
    std::fclose(file);
  }
}

// A chunk that claims more bytes than the file has left is refused from its header, before libpng
// allocates its claimed length: a 41-byte file whose zTXt claims 0x7fffff00 bytes, and one whose
// claim sits after the image data.
TEST_F(PngReaderTest, AChunkLongerThanTheRestOfTheFileIsRefusedFromItsHeader) {
  const std::string good = fileBytes(plain("good.png", 8, 8, 8, PNG_COLOR_TYPE_GRAY));
  const auto list = pngtest::chunks(good);
  const pngtest::Chunk& ihdr = list.front();
  std::string claim(8, '\0');
  pngtest::putBe32(claim, 0, 0x7fffff00);
  claim.replace(4, 4, "zTXt");
  struct Case {
    const char* label;
    std::string bytes;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"after the header", good.substr(0, ihdr.offset + 12 + ihdr.length) + claim,
       "PNG chunk zTXt claims 2147483392 bytes where 0 are left"},
      {"after the image data", good.substr(0, good.size() - 12) + claim + std::string(100, 'z') + good.substr(good.size() - 12),
       "PNG chunk zTXt claims 2147483392 bytes where 112 are left"},
  };
  // 8 signature bytes, 25 for IHDR and 8 for the claim's header, so nothing follows the claim. In
  // the other case 100 filler bytes and the 12 of IEND make the 112 in its message.
  ASSERT_EQ(cases[0].bytes.size(), 41u);
  const log4cxx::LevelPtr level = hxLogger()->getLevel();
  // Set to error so that lesser messages do not add to the events counted below.
  hxLogger()->setLevel(log4cxx::Level::getError());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeBytes(path("claim.png"), c.bytes);
    hxtest::ScopedMemoryAppender log{hxLogger()};
    PngFileReader reader;
    // This fails for the claim after the image data too, so that chunk header is already examined
    // here.
    EXPECT_FALSE(reader.readInfo(path("claim.png").c_str(), &w_, &h_, &depth_, &type_));
    std::vector<unsigned char> buffer(64, 0xEE);
    FILE* file = std::fopen(path("claim.png").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // readExact gets the dimensions from its caller, so it can be tried even though readInfo
    // failed.
    EXPECT_FALSE(reader.readExact(file, PngPixels::Gray8, 8, 8, buffer.data(), buffer.size()));
    std::fclose(file);
    EXPECT_EQ(buffer, std::vector<unsigned char>(64, 0xEE));
    // One message from readInfo and one from readExact, both with the same text.
    ASSERT_EQ(log.events().size(), 2u);
    for (const auto& event : log.events()) EXPECT_EQ(event.message, c.logged);
  }
  hxLogger()->setLevel(level);
}

}  // namespace
