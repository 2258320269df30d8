// The transposes through their entries, once per class and layout, against a plain transpose:
// sizes around the tile side, both source step signs, offsets, guard pages on both sides of both
// buffers; in place; the streamed and aligned paths through the path record; the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CopyTestUtil.h"
#include "FakeCpu.h"
#include "GuardedBuffer.h"
#include "PerClass.h"
#include "core/Testing.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::fillPattern;
using zpk::test::firstDifference;
using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// Fills destinations before a call, so that a pixel left unwritten or a gap byte written shows up
// in the comparison.
constexpr uint8_t kSentinel = 0xEE;

using Fn = ZpkResult (*)(const uint8_t*, int32_t, uint8_t*, int32_t, ZpkRoiSize);

// Gives a typed entry the byte-pointer signature of Fn. The entry is a template argument, so each
// instance is a plain function whose address fits the layout table.
template <typename T, ZpkResult (*F)(const T*, int32_t, T*, int32_t, ZpkRoiSize)>
ZpkResult call(const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ZpkRoiSize r) {
  return F(reinterpret_cast<const T*>(s), ss, reinterpret_cast<T*>(d), ds, r);
}

// pixel is the size of a whole pixel in bytes, channels included; the tests compute their steps
// from it.
struct Layout {
  const char* name;
  int pixel;
  Fn fn;
};
// The order matters: the path tests below pick layouts by index, 0 for 8u_C1, 2 for 8u_C4, 3 for
// 16u_C1 and 4 for 16u_C4.
const Layout kLayouts[] = {{"8u_C1", 1, call<uint8_t, zpkiTransposeImage_8u_C1>},
                           {"8u_C3", 3, call<uint8_t, zpkiTransposeImage_8u_C3>},
                           {"8u_C4", 4, call<uint8_t, zpkiTransposeImage_8u_C4>},
                           {"16u_C1", 2, call<uint16_t, zpkiTransposeImage_16u_C1>},
                           {"16u_C4", 8, call<uint16_t, zpkiTransposeImage_16u_C4>}};

// Copies source pixel (x, y) to row x, column y of the destination; w and h are the source's size.
// A negative ss works when s points at the row that is last in memory. Source and destination must
// not overlap, since nothing is buffered.
void referenceTranspose(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t w, int32_t h, int p) {
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) std::memcpy(d + x * ds + y * p, s + y * ss + x * p, size_t(p));
}

class Transpose : public PerClassTest {};

TEST_P(Transpose, SizesAgainstTheReference) {
  const int32_t sizes[] = {1, 2, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};
  std::vector<std::pair<int32_t, int32_t>> shapes;
  for (int32_t w : sizes)
    for (int32_t h : sizes) shapes.push_back({w, h});
  shapes.push_back({100, 100});
  shapes.push_back({1000, 10});
  shapes.push_back({1000, 1100});  // images past the core's caches: the tiles' order for large images
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    for (auto [w, h] : shapes) {
      // The source has a gap of one pixel after each row but the last, and the destination is
      // packed. For 8u_C3 at 7 x 8, ss is 24 and sBytes is 24 * 7 + 21 = 189, so both buffers end
      // exactly with their last pixel.
      const int32_t ss = w * l.pixel + l.pixel, ds = h * l.pixel;
      const size_t sBytes = size_t(ss) * size_t(h - 1) + size_t(w) * l.pixel, dBytes = size_t(ds) * size_t(w);
      for (auto place : {GuardedBuffer::Place::Head, GuardedBuffer::Place::Tail}) {
        GuardedBuffer src(sBytes, place), dst(dBytes, place);
        fillPattern(src.data(), sBytes, uint32_t(w * 131 + h));
        std::vector<uint8_t> expect(dBytes);
        // With sign -1 the source is read from its last row upwards. This pass must come second,
        // because the way back below starts from its result.
        for (int sign : {1, -1}) {
          const int64_t first = sign > 0 ? 0 : int64_t(ss) * (h - 1);
          // Filled again for each sign, or the first pass's pixels could hide ones the second
          // leaves unwritten.
          std::memset(dst.data(), kSentinel, dBytes);
          referenceTranspose(src.data() + first, sign * ss, expect.data(), ds, w, h, l.pixel);
          ASSERT_EQ(l.fn(src.data() + first, sign * ss, dst.data(), ds, {w, h}), ZPK_OK);
          ASSERT_EQ(firstDifference(dst.data(), expect.data(), dBytes), -1) << w << "x" << h << " sign " << sign;
        }
        // Transposed back: the image again.
        std::vector<uint8_t> back(size_t(w) * l.pixel * h);
        // dst holds the transpose of the upside-down image, so row y of the way back equals source
        // row h - 1 - y.
        ASSERT_EQ(l.fn(dst.data(), ds, back.data(), w * l.pixel, {h, w}), ZPK_OK);
        for (int64_t y = 0; y < h; ++y)
          ASSERT_EQ(std::memcmp(back.data() + y * w * l.pixel, src.data() + int64_t(ss) * (h - 1 - y), size_t(w) * l.pixel), 0);
      }
    }
  }
}

TEST_P(Transpose, OffsetsWithinALine) {
  for (const Layout& l : kLayouts) {
    const int32_t w = 67, h = 35, ss = w * l.pixel + 64, ds = h * l.pixel + 64;
    // The 64 spare bytes leave room for the largest offset, 63.
    std::vector<uint8_t> src(size_t(ss) * h + 64), dst(size_t(ds) * w + 64), expect(dst.size());
    fillPattern(src.data(), src.size(), 3);
    for (int off = 0; off < 64; ++off) {
      // As 29 is odd, dof takes each value from 0 to 63 once: 3, 32, 61, 26 and so on. dof - off
      // is always odd, so the two offsets never agree.
      const int dof = (off * 29 + 3) % 64;
      std::fill(dst.begin(), dst.end(), kSentinel);
      std::fill(expect.begin(), expect.end(), kSentinel);
      referenceTranspose(src.data() + off, ss, expect.data() + dof, ds, w, h, l.pixel);
      ASSERT_EQ(l.fn(src.data() + off, ss, dst.data() + dof, ds, {w, h}), ZPK_OK);
      // Compares the whole buffers, so a write before the offset or into the 64-byte row gaps is
      // found too.
      ASSERT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1) << l.name << " " << off;
    }
  }
}

TEST_P(Transpose, InPlaceSquares) {
  for (const Layout& l : kLayouts) {
    for (int32_t n : {1, 33, 40, 48, 65, 100, 130}) {
      for (int32_t pad : {0, 32}) {
        const int32_t step = n * l.pixel + pad;
        std::vector<uint8_t> raw(size_t(step) * n + 64);
        // Rounds the start up to a multiple of 32, which costs at most 31 of the 64 spare bytes.
        uint8_t* img = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw.data()) + 31) & ~uintptr_t{31});
        fillPattern(raw.data(), raw.size(), uint32_t(n));
        std::vector<uint8_t> before(raw), expect(raw);
        const size_t at = size_t(img - raw.data());
        // Reads from the untouched copy, because the reference cannot transpose in place. The
        // offset at lines the copies up with img.
        referenceTranspose(before.data() + at, step, expect.data() + at, step, n, n, l.pixel);
        ASSERT_EQ(l.fn(img, step, img, step, {n, n}), ZPK_OK);
        ASSERT_EQ(firstDifference(raw.data(), expect.data(), raw.size()), -1) << l.name << " " << n << " " << pad;
        ASSERT_EQ(l.fn(img, step, img, step, {n, n}), ZPK_OK);
        // Transposing twice must restore every byte, including the gaps and the bytes around the
        // image.
        ASSERT_EQ(raw, before);
      }
    }
    std::vector<uint8_t> img(64 * 8);
    fillPattern(img.data(), img.size(), 1);
    const auto before = img;
    // In place needs a square: 4 x 5 would become 5 x 4 on the same rows, so it is refused before
    // anything is written.
    EXPECT_EQ(l.fn(img.data(), 64, img.data(), 64, {4, 5}), ZPK_ERR_SIZE);
    EXPECT_EQ(img, before);
  }
}

TEST_P(Transpose, ChecksWriteNothing) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.name);
    std::vector<uint8_t> buf(8192);
    fillPattern(buf.data(), buf.size(), 2);
    const auto before = buf;
    EXPECT_EQ(l.fn(nullptr, 64, nullptr, 64, {4, 4}), ZPK_ERR_NULL);  // the in-place list's -8
    // A null pointer with an empty size must report the null pointer, which pins the order of the
    // two checks.
    EXPECT_EQ(l.fn(nullptr, 64, buf.data(), 64, {0, 0}), ZPK_ERR_NULL);
    EXPECT_EQ(l.fn(buf.data(), 64, nullptr, 64, {4, 4}), ZPK_ERR_NULL);
    EXPECT_EQ(l.fn(buf.data(), 64, buf.data() + 4096, 64, {0, 4}), ZPK_ERR_SIZE);
    EXPECT_EQ(l.fn(buf.data(), 64, buf.data() + 4096, 64, {4, -1}), ZPK_ERR_SIZE);
    // The same start with another step is an overlap, not an in-place call; so is a start one row
    // further on.
    EXPECT_EQ(l.fn(buf.data(), 64, buf.data(), 128, {4, 4}), ZPK_ERR_OVERLAP);
    EXPECT_EQ(l.fn(buf.data(), 64, buf.data() + 64, 64, {4, 4}), ZPK_ERR_OVERLAP);
    EXPECT_EQ(buf, before);
    // Comes after the comparison because it does write. With a step of 256, source rows use at
    // most bytes 0 to 31 and destination rows bytes 128 to 159, so the two address ranges
    // interleave without sharing a byte.
    EXPECT_EQ(l.fn(buf.data(), 256, buf.data() + 128, 256, {4, 4}), ZPK_OK);  // rows interleave apart
  }
}

ZPK_INSTANTIATE_PER_CLASS(Transpose);

bool has(const std::vector<std::string>& p, const std::string& t) { return std::find(p.begin(), p.end(), t) != p.end(); }

// Storage whose data() starts on a 64-byte boundary. Rounding up skips at most 63 of the 64 extra
// bytes, so n bytes remain.
struct Aligned {
  explicit Aligned(size_t n) : raw(n + 64) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw.data()) + 63) & ~uintptr_t{63}); }
  std::vector<uint8_t> raw;
};

class TransposePaths : public ::testing::Test {
 protected:
  void TearDown() override {
    zpk::testing::resetOnceState();
    zpk::testing::forceDispatchIndex(-1);
  }
  // Runs class cls and returns the path; checks the bytes.
  std::vector<std::string> run(int cls, const Layout& l, const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds,
                               int32_t w, int32_t h) {
    zpk::testing::forceDispatchIndex(cls);
    zpk::testing::startPathRecord();
    // EXPECT rather than ASSERT: ASSERT cannot be used in a function that returns a value, and the
    // record must be stopped even when the call fails.
    EXPECT_EQ(l.fn(s, ss, d, ds, {w, h}), ZPK_OK);
    auto path = zpk::testing::stopPathRecord();
    std::vector<uint8_t> expect(size_t(ds) * w);
    // Starting from the output itself makes the bytes between rows equal, so only the pixels
    // written by the reference are compared.
    std::memcpy(expect.data(), d, expect.size());
    referenceTranspose(s, ss, expect.data(), ds, w, h, l.pixel);
    EXPECT_EQ(firstDifference(d, expect.data(), expect.size()), -1) << "class " << cls;
    return path;
  }
};

// Large aligned images stream when the cache answer is smaller than 2 x P x W x H, never when it
// holds both images or when no cache size is known.
TEST_F(TransposePaths, StreamedWhenTheConditionsHold) {
  struct Case {
    int layout;
    int32_t w, h;
    bool streams;
  };
  // The second case differs from the first only in its width, 1024 against 1088, and is expected
  // not to stream even when the cache is too small.
  for (const Case c : {Case{0, 17 * 64, 64, true}, Case{0, 1024, 64, false}, Case{4, 392, 72, true},
                       Case{3, 800, 64, true}, Case{2, 528, 16, true}}) {
    const Layout& l = kLayouts[c.layout];
    SCOPED_TRACE(std::string(l.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const int32_t ss = c.w * l.pixel, ds = c.h * l.pixel;
    Aligned src(size_t(ss) * c.h), dst(size_t(ds) * c.w);
    fillPattern(src.data(), size_t(ss) * c.h, 4);
    // Bytes of source and destination together: 2 * 1 * 1088 * 64 = 139264 for the first case.
    const int64_t both = 2 * int64_t(l.pixel) * c.w * c.h;
    for (int cls = 0; cls < 8; ++cls) {
      if (!zpk::testing::hardwareRunsClass(cls)) continue;
      const bool can = cls >= 2 && c.streams;
      const std::string tag = "cpu" + std::to_string(cls) + ":transpose:stream";
      // Four answers in turn: no processor information, no cache, a cache that just holds both
      // images, and one that is a byte too small. Only the last lets classes 2 and up stream.
      zpk::testing::injectCacheAnswer(ZPK_WARN_NO_CPU_INFO, -1, 0);
      EXPECT_FALSE(has(run(cls, l, src.data(), ss, dst.data(), ds, c.w, c.h), tag));
      zpk::testing::injectCacheAnswer(ZPK_WARN_NO_CACHE, 0, 0);
      EXPECT_FALSE(has(run(cls, l, src.data(), ss, dst.data(), ds, c.w, c.h), tag));
      zpk::testing::injectCacheAnswer(ZPK_OK, int32_t(both), 64);
      EXPECT_FALSE(has(run(cls, l, src.data(), ss, dst.data(), ds, c.w, c.h), tag));
      zpk::testing::injectCacheAnswer(ZPK_OK, int32_t(both - 1), 64);
      EXPECT_EQ(has(run(cls, l, src.data(), ss, dst.data(), ds, c.w, c.h), tag), can);
      // A negative source step (a multiple of 16) still streams when aligned.
      EXPECT_EQ(has(run(cls, l, src.data() + int64_t(ss) * (c.h - 1), -ss, dst.data(), ds, c.w, c.h), tag), can);
    }
  }
}

// On a processor of another vendor than the kit's maker, the size comes from leaf 4 or leaf
// 0x8000001D (the latter only where the highest extended leaf reaches it); with neither the
// image stays tiled. 8u C1 17 x 64 by 64 moves 139264 bytes.
TEST_F(TransposePaths, AnotherVendorsProcessor) {
  using zpk::test::CpuidRow;
  const auto cache = [](uint32_t leaf, uint32_t sets) {  // 16 ways of 64-byte lines, unified
    // CPUID stores ways, line size and sets less one, and the cache size is their product: 16 * 64
    // * 64 sets is 64 KiB, 16 * 64 * 8192 is 8 MiB. FakeCpu answers zeros for subleaf 1, which
    // stands for no further cache.
    return CpuidRow{leaf, 0, 3 | (3u << 5), (15u << 22) | 63u, sets - 1, 0};
  };
  const CpuidRow vendor = zpk::test::vendorRow(7, "OtherVendorX");
  // The first highest extended leaf lies past 0x8000001D, the second stops short of it, so a row
  // for that leaf must then be ignored.
  const CpuidRow ext = {0x80000000u, 0, 0x80000021u, 0, 0, 0}, shortExt = {0x80000000u, 0, 0x80000008u, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<CpuidRow> rows;
    bool streams;
  };
  // The 139264 bytes moved lie between the two cache sizes: 64 KiB is too small and allows
  // streaming, 8 MiB holds both images.
  const Case cases[] = {
      {"no cache leaves", {vendor, ext}, false},
      {"leaf 4, 64 KiB", {vendor, cache(4, 64)}, true},
      {"leaf 4, 8 MiB", {vendor, cache(4, 8192)}, false},
      {"leaf 0x8000001D, 64 KiB", {vendor, ext, cache(0x8000001Du, 64)}, true},
      {"leaf 0x8000001D, 8 MiB", {vendor, ext, cache(0x8000001Du, 8192)}, false},
      {"leaf 0x8000001D past the highest extended leaf", {vendor, shortExt, cache(0x8000001Du, 64)}, false},
  };
  const Layout& l = kLayouts[0];
  const int32_t w = 17 * 64, h = 64;
  Aligned src(size_t(w) * h), dst(size_t(h) * w);
  fillPattern(src.data(), size_t(w) * h, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be declared before scoped: destruction runs in reverse, so the source is uninstalled
    // before the fake it points to is gone.
    zpk::test::FakeCpu cpu(c.rows, 0);
    zpk::test::ScopedCpu scoped(cpu);
    int32_t size = 0;
    EXPECT_EQ(zpkQueryBiggestCacheBytes(&size), ZPK_WARN_NO_CPU_INFO);  // the maker's query stays silent
    for (int cls = 0; cls < 8; ++cls) {
      if (!zpk::testing::hardwareRunsClass(cls)) continue;
      const std::string tag = "cpu" + std::to_string(cls) + ":transpose:stream";
      EXPECT_EQ(has(run(cls, l, src.data(), w, dst.data(), h, w, h), tag), cls >= 2 && c.streams) << cls;
    }
  }
}

// 8u C4 classes 4 to 7: the aligned cached path when the image is small; in place N 48 on a
// 32-byte grid takes the 16 x 16 shortcut, N 40 the blocked exchange.
TEST_F(TransposePaths, AlignedFourChannel) {
  const Layout& l = kLayouts[2];
  Aligned src(256 * 48), dst(256 * 64);
  fillPattern(src.data(), 64 * 4 * 48, 5);
  for (int cls = 0; cls < 8; ++cls) {
    if (!zpk::testing::hardwareRunsClass(cls)) continue;
    const std::string p = "cpu" + std::to_string(cls) + ":";
    EXPECT_EQ(has(run(cls, l, src.data(), 256, dst.data(), 256, 64, 48), p + "transpose:aligned"), cls >= 4);
    // Same addresses and steps as above; the width of 62 alone must keep the call off the aligned
    // path.
    EXPECT_FALSE(has(run(cls, l, src.data(), 256, dst.data(), 256, 62, 48), p + "transpose:aligned"));
    for (int32_t n : {48, 40}) {
      // run() does not fit here, because it reads the source after the call and an in-place call
      // has overwritten it. Only the path is checked.
      zpk::testing::forceDispatchIndex(cls);
      zpk::testing::startPathRecord();
      ASSERT_EQ(zpkiTransposeImage_8u_C4(dst.data(), 256, dst.data(), 256, {n, n}), ZPK_OK);
      EXPECT_EQ(has(zpk::testing::stopPathRecord(), p + "transpose:in-place-aligned"), cls >= 4 && n == 48);
    }
  }
}

}  // namespace
