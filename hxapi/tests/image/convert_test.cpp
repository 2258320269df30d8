// Every kernel runs under each processor class this machine can execute (forced through the
// test-only switch); classes it cannot execute are skipped.
#include "hxapi/HXConvert.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <vector>

#include "image/ConvertKernels.h"

namespace hx::image {
// Names the class in test listings.
void PrintTo(ProcessorClass c, std::ostream* os) { *os << processorClassName(c); }
}  // namespace hx::image

namespace {

using hx::image::ProcessorClass;

// Fill value for destinations, written as 0xA5A5 where samples are 16 bits wide. A sample that
// still holds it after a call was not written, which is how the tests notice both overruns and
// refused calls.
constexpr uint8_t kGuard = 0xA5;

// Runs the public HXConvert functions with one processor class forced for the length of a test.
// The forced class is global state outside the fixture, so it is set in SetUp and dropped again in
// TearDown.
class ConvertPerClass : public testing::TestWithParam<ProcessorClass> {
protected:
  void SetUp() override {
    if (!hx::image::canRun(GetParam())) {
      GTEST_SKIP() << hx::image::processorClassName(GetParam()) << " is not supported by this processor";
    }
    // A fatal failure in SetUp keeps the test body from running, so no test passes by exercising
    // another class than the one in its name.
    ASSERT_TRUE(hx::image::forceProcessorClassForTesting(GetParam()));
  }
  // GoogleTest calls this after a skip too, so clearing must also work when SetUp returned before
  // forcing a class.
  void TearDown() override { hx::image::clearForcedProcessorClassForTesting(); }
  // Every class but the scalar one takes the SSSE3 formulas where the conversion has them.
  bool ssse3() const { return GetParam() != ProcessorClass::Scalar; }
};

// GoogleTest appends this to the test name. It accepts only letters, digits and underscores there
// and needs a different name for each parameter, which the class names must satisfy.
std::string className(const testing::TestParamInfo<ProcessorClass>& info) {
  return hx::image::processorClassName(info.param);
}

// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on every
// platform and a failure can be repeated. Each byte is the low 8 bits of one 32-bit draw.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Compares from index `from` to the end. An empty range gives true, so the callers must pass
// vectors that really hold samples.
template <typename T>
bool allEqual(const std::vector<T>& v, size_t from, T value) {
  for (size_t i = from; i < v.size(); ++i)
    if (v[i] != value) return false;
  return true;
}

// Widths around the vector steps (8 to 64 pairs), strides with and without row padding.
struct RlGeometry {
  int width;
  int height;
  int padding;  // bytes after each source row
};
// Odd paddings make some strides odd: width 7 with padding 1 gives 15 bytes per row for 2-byte
// pairs, so the second row starts at an odd address and the kernels must cope with unaligned
// loads.
const RlGeometry kRlGeometries[] = {{1, 1, 0},  {7, 3, 1},  {8, 2, 0},  {15, 3, 5},  {16, 2, 0},
                                    {17, 3, 3},  {31, 2, 1}, {32, 2, 0}, {33, 4, 0},  {37, 5, 11},
                                    {63, 3, 5},  {64, 2, 7}, {65, 2, 3}, {100, 3, 2}, {129, 2, 0}};

// ---- Interleaved left/right splits

TEST_P(ConvertPerClass, RlDocumentedPairs) {
  // The bytes decode to 0x321 (0x21 plus the low nibble of 0x43 as the top digit) and 0x654 (0x65
  // followed by the high nibble of 0x43). The second sample of the pair goes to the first
  // destination.
  const uint8_t rl12[] = {0x21, 0x43, 0x65};
  unsigned short a16 = 0, b16 = 0;
  HXConvertRLLuminance12ToLuminance16(rl12, 1, 1, 3, &a16, &b16);
  EXPECT_EQ(a16, 0x654);
  EXPECT_EQ(b16, 0x321);

  const uint8_t rl16[] = {0xFF, 0x0F, 0x23, 0x01};  // pair (0x0FFF, 0x0123)
  unsigned char a8 = 0, b8 = 0;
  // With shift 4 the second sample 0x0123 becomes 0x12 in the first destination, and the first
  // sample 0x0FFF becomes 0xFF in the second one. Narrowing from 16 bits therefore swaps the pair.
  HXConvertRLLuminance16ToLuminance8(rl16, 1, 1, 4, 4, &a8, &b8);
  EXPECT_EQ(a8, 0x12);
  EXPECT_EQ(b8, 0xFF);
  // The same pair copied at full width is not swapped: the first sample stays in the first
  // destination. The two 16-bit conversions differ in this, and callers see the difference.
  HXConvertRLLuminance16ToLuminance16(rl16, 1, 1, 4, &a16, &b16);
  EXPECT_EQ(a16, 0x0FFF);
  EXPECT_EQ(b16, 0x0123);

  const uint8_t rl8[] = {0x11, 0x22};
  HXConvertRLLuminance8ToLuminance8(rl8, 1, 1, 2, &a8, &b8);
  EXPECT_EQ(a8, 0x11);
  EXPECT_EQ(b8, 0x22);

  // Narrowing keeps the low 8 bits of the shifted 12-bit sample, without saturation.
  HXConvertRLLuminance12ToLuminance8(rl12, 1, 1, 3, 0, &a8, &b8);
  // 0x654 and 0x321 cut to 8 bits without a shift. Saturation would give 0xFF for both.
  EXPECT_EQ(a8, 0x54);
  EXPECT_EQ(b8, 0x21);
  HXConvertRLLuminance12ToLuminance8(rl12, 1, 1, 3, 4, &a8, &b8);
  // Shift 4 keeps the top 8 of the 12 bits: 0x654 becomes 0x65 and 0x321 becomes 0x32.
  EXPECT_EQ(a8, 0x65);
  EXPECT_EQ(b8, 0x32);
}

// Samples of pair i of row r in every layout, decoded independently of the kernels.
int rl12Sample(const uint8_t* p, int which) {
  // Sample 0 takes byte 0 as its low 8 bits and the low nibble of byte 1 as its top 4. Sample 1
  // takes the high nibble of byte 1 as its low 4 bits and byte 2 as its top 8.
  return which == 0 ? (((p[1] & 0x0F) << 8) | p[0]) : ((p[2] << 4) | (p[1] >> 4));
}

TEST_P(ConvertPerClass, RlSplitsOverWidthsAndStrides) {
  for (const RlGeometry& g : kRlGeometries) {
    SCOPED_TRACE(testing::Message() << "width " << g.width << " height " << g.height << " padding " << g.padding);
    // Only the source has a stride. The destinations are packed, so they hold exactly width times
    // height samples whatever the padding.
    const size_t n = static_cast<size_t>(g.width) * g.height;
    for (int bytesPerPair : {2, 3, 4}) {
      SCOPED_TRACE(bytesPerPair);
      // The stride is in bytes and counts the padding. A kernel that advanced by the pair size
      // times the width would read the second row from the padding of the first.
      const int stride = bytesPerPair * g.width + g.padding;
      const auto src = randomBytes(static_cast<size_t>(stride) * g.height, 7 + g.width);
      auto pair = [&](size_t r, size_t i) { return &src[r * stride + i * bytesPerPair]; };
      // Destinations one sample longer than the image: the last one must stay untouched.
      std::vector<uint8_t> d8a(n + 1, kGuard), d8b(n + 1, kGuard);
      // All four destinations exist for every layout, although each layout writes only some of
      // them. The unused ones keep the guard value, so the four checks after the loops hold in
      // every branch.
      std::vector<uint16_t> d16a(n + 1, 0xA5A5), d16b(n + 1, 0xA5A5);
      if (bytesPerPair == 2) {
        HXConvertRLLuminance8ToLuminance8(src.data(), g.width, g.height, stride, d8a.data(), d8b.data());
      } else if (bytesPerPair == 3) {
        HXConvertRLLuminance12ToLuminance16(src.data(), g.width, g.height, stride, d16a.data(), d16b.data());
        HXConvertRLLuminance12ToLuminance8(src.data(), g.width, g.height, stride, 4, d8a.data(), d8b.data());
      } else {
        HXConvertRLLuminance16ToLuminance16(src.data(), g.width, g.height, stride, d16a.data(), d16b.data());
        HXConvertRLLuminance16ToLuminance8(src.data(), g.width, g.height, stride, 3, d8a.data(), d8b.data());
      }
      for (int r = 0; r < g.height; ++r) {
        for (int i = 0; i < g.width; ++i) {
          const uint8_t* p = pair(r, i);
          // Index into the packed destination, without the padding that `pair` steps over in the
          // source.
          const size_t o = static_cast<size_t>(r) * g.width + i;
          if (bytesPerPair == 2) {
            ASSERT_EQ(d8a[o], p[0]) << r << "," << i;
            ASSERT_EQ(d8b[o], p[1]) << r << "," << i;
          } else if (bytesPerPair == 3) {
            // The 12-bit splits swap the pair at both output widths: sample 1 goes to the first
            // destination and sample 0 to the second.
            ASSERT_EQ(d16a[o], rl12Sample(p, 1)) << r << "," << i;
            ASSERT_EQ(d16b[o], rl12Sample(p, 0)) << r << "," << i;
            ASSERT_EQ(d8a[o], (rl12Sample(p, 1) >> 4) & 0xFF) << r << "," << i;
            ASSERT_EQ(d8b[o], (rl12Sample(p, 0) >> 4) & 0xFF) << r << "," << i;
          } else {
            // Samples are little-endian. All 16 random bits are used here, so the narrowing check
            // also covers values above 12 bits: 0xF123 shifted by 3 is 0x1E24, of which 0x24 is
            // kept.
            const int s0 = p[0] | (p[1] << 8), s1 = p[2] | (p[3] << 8);
            ASSERT_EQ(d16a[o], s0) << r << "," << i;
            ASSERT_EQ(d16b[o], s1) << r << "," << i;
            // Only the narrowing conversion swaps. The copy checked just above keeps s0 in the
            // first destination.
            ASSERT_EQ(d8a[o], (s1 >> 3) & 0xFF) << r << "," << i;
            ASSERT_EQ(d8b[o], (s0 >> 3) & 0xFF) << r << "," << i;
          }
        }
      }
      EXPECT_EQ(d8a[n], kGuard);
      EXPECT_EQ(d8b[n], kGuard);
      EXPECT_EQ(d16a[n], 0xA5A5);
      EXPECT_EQ(d16b[n], 0xA5A5);
    }
  }
}

// Covers the whole accepted range of shifts. From 12 upwards no bit of a 12-bit sample is left, so
// both destinations must be zero, and at 4 or less the result is cut to the low 8 bits. The 40
// pairs are enough for a full vector step of 32 and a remainder of 8.
TEST_P(ConvertPerClass, Rl12To8EveryShift) {
  const auto src = randomBytes(3 * 40, 3);
  for (int shift = 0; shift <= 16; ++shift) {
    SCOPED_TRACE(shift);
    std::vector<uint8_t> a(40), b(40);
    HXConvertRLLuminance12ToLuminance8(src.data(), 40, 1, 3 * 40, shift, a.data(), b.data());
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(a[i], (rl12Sample(&src[3 * i], 1) >> shift) & 0xFF) << i;
      ASSERT_EQ(b[i], (rl12Sample(&src[3 * i], 0) >> shift) & 0xFF) << i;
    }
  }
}

// The overloads without a stride must give the same result as a stride of exactly one row of
// pairs. This compares the two entry points only; the values themselves are checked by the tests
// above.
TEST_P(ConvertPerClass, UnstridedOverloadsMatchPackedStride) {
  const int w = 21, h = 3;
  const size_t n = w * h;
  // Sized for the widest layout, 4 bytes per pair. The 2-byte and 3-byte layouts read just the
  // front part of the same buffer.
  const auto src = randomBytes(4 * n, 11);
  std::vector<uint8_t> a8(n), b8(n), c8(n), e8(n);
  std::vector<uint16_t> a16(n), b16(n), c16(n), e16(n);

  HXConvertRLLuminance8ToLuminance8(src.data(), w, h, 2 * w, a8.data(), b8.data());
  HXConvertRLLuminance8ToLuminance8(src.data(), w, h, c8.data(), e8.data());
  EXPECT_EQ(a8, c8);
  EXPECT_EQ(b8, e8);

  HXConvertRLLuminance16ToLuminance16(src.data(), w, h, 4 * w, a16.data(), b16.data());
  HXConvertRLLuminance16ToLuminance16(src.data(), w, h, c16.data(), e16.data());
  EXPECT_EQ(a16, c16);
  EXPECT_EQ(b16, e16);

  HXConvertRLLuminance12ToLuminance16(src.data(), w, h, 3 * w, a16.data(), b16.data());
  HXConvertRLLuminance12ToLuminance16(src.data(), w, h, c16.data(), e16.data());
  EXPECT_EQ(a16, c16);
  EXPECT_EQ(b16, e16);

  HXConvertRLLuminance12ToLuminance8(src.data(), w, h, 3 * w, 2, a8.data(), b8.data());
  HXConvertRLLuminance12ToLuminance8(src.data(), w, h, 2, c8.data(), e8.data());
  EXPECT_EQ(a8, c8);
  EXPECT_EQ(b8, e8);

  HXConvertRLLuminance16ToLuminance8(src.data(), w, h, 4 * w, 5, a8.data(), b8.data());
  HXConvertRLLuminance16ToLuminance8(src.data(), w, h, 5, c8.data(), e8.data());
  EXPECT_EQ(a8, c8);
  EXPECT_EQ(b8, e8);
}

// Sizes and shifts the functions cannot handle safely leave the destination untouched.
TEST_P(ConvertPerClass, RefusedArgumentsWriteNothing) {
  const auto src = randomBytes(4096, 5);
  std::vector<uint8_t> a(1024, kGuard), b(1024, kGuard);
  // The 16-bit calls write into the same storage as the 8-bit ones, so one pair of guard checks at
  // the end covers both.
  auto* a16 = reinterpret_cast<unsigned short*>(a.data());
  auto* b16 = reinterpret_cast<unsigned short*>(b.data());
  struct Size {
    int w, h;
  };
  // Zero and negative values, each in one dimension while the other stays valid. A negative size
  // that reached a product converted to size_t would turn into a huge count.
  for (Size s : {Size{0, 4}, Size{4, 0}, Size{-2, 4}, Size{4, -1}}) {
    HXConvertRLLuminance8ToLuminance8(src.data(), s.w, s.h, 8, a.data(), b.data());
    HXConvertRLLuminance8ToLuminance8(src.data(), s.w, s.h, a.data(), b.data());
    HXConvertRLLuminance16ToLuminance16(src.data(), s.w, s.h, 16, a16, b16);
    HXConvertRLLuminance12ToLuminance16(src.data(), s.w, s.h, a16, b16);
    HXConvertRLLuminance12ToLuminance8(src.data(), s.w, s.h, 12, 4, a.data(), b.data());
    HXConvertRLLuminance16ToLuminance8(src.data(), s.w, s.h, 4, a.data(), b.data());
    HXConvertYUY2ToLuminance8(src.data(), s.w, s.h, a.data());
    HXConvertYUY2ToLuminance16(src.data(), s.w, s.h, 2, a16);
    HXConvertNV12ToLuminance16(src.data(), s.w, s.h, 2, a16);
    HXConvertYUY2ToRGB8(src.data(), s.w, s.h, a.data());
    HXConvertYUY2ToBGRA8(src.data(), s.w, s.h, a.data());
    HXConvertRaw10ToLuminance16(src.data(), s.w, s.h, 0, a16);
    HXConvertRaw10ToRGB8(src.data(), s.w, s.h, a.data());
    HXConvertRaw10ToBGRA8(src.data(), s.w, s.h, a.data());
  }
  // -1 and 17 lie just outside the accepted range of 0 to 16. 40 is also wider than an int, where
  // the C++ shift operator has no defined result.
  for (int shift : {-1, 17, 40}) {
    HXConvertRLLuminance12ToLuminance8(src.data(), 4, 2, 12, shift, a.data(), b.data());
    HXConvertRLLuminance16ToLuminance8(src.data(), 4, 2, shift, a.data(), b.data());
    HXConvertYUY2ToLuminance16(src.data(), 4, 2, shift, a16);
    HXConvertNV12ToLuminance16(src.data(), 4, 2, shift, a16);
    HXConvertRaw10ToLuminance16(src.data(), 4, 2, shift, a16);
  }
  // Odd YUY2 widths have no whole pixel pairs for colour.
  HXConvertYUY2ToRGB8(src.data(), 3, 2, a.data());
  HXConvertYUY2ToBGRA8(src.data(), 5, 1, a.data());
  // RAW10: whole 4-pixel groups, row pairs for colour.
  HXConvertRaw10ToLuminance16(src.data(), 6, 2, 0, a16);
  // One row is too few even for luminance, although odd heights such as 3 and 5 are accepted in
  // other tests. The filter takes a neighbouring row for its mirrored edge.
  HXConvertRaw10ToLuminance16(src.data(), 4, 1, 0, a16);
  HXConvertRaw10ToRGB8(src.data(), 6, 2, a.data());
  HXConvertRaw10ToRGB8(src.data(), 4, 3, a.data());
  HXConvertRaw10ToBGRA8(src.data(), 4, 1, a.data());
  // The guards are looked at once, after all the calls, so a failure here means that at least one
  // call above wrote something. Add new refused cases before this point.
  EXPECT_TRUE(allEqual(a, 0, kGuard));
  EXPECT_TRUE(allEqual(b, 0, kGuard));
}

// ---- YUY2 and NV12 luminance

TEST_P(ConvertPerClass, LuminanceOfYuy2AndNv12) {
  const int w = 5, h = 3;  // odd widths are fine for luminance
  // YUY2 takes 2 bytes per pixel. The NV12 call reads just the first w * h bytes of the buffer as
  // its luminance plane.
  const auto src = randomBytes(2 * w * h, 13);
  std::vector<uint8_t> y8(w * h + 1, kGuard);
  std::vector<uint16_t> y16(w * h + 1, 0xA5A5), n16(w * h + 1, 0xA5A5);
  HXConvertYUY2ToLuminance8(src.data(), w, h, y8.data());
  HXConvertYUY2ToLuminance16(src.data(), w, h, 8, y16.data());
  HXConvertNV12ToLuminance16(src.data(), w, h, 6, n16.data());
  for (int i = 0; i < w * h; ++i) {
    ASSERT_EQ(y8[i], src[2 * i]) << i;
    // Shift 8 moves the 8 bits to the top of the 16-bit sample: 0xFF becomes 0xFF00, and nothing
    // is lost.
    ASSERT_EQ(y16[i], src[2 * i] << 8) << i;
    ASSERT_EQ(n16[i], src[i] << 6) << i;
  }
  EXPECT_EQ(y8[w * h], kGuard);
  EXPECT_EQ(y16[w * h], 0xA5A5);
  EXPECT_EQ(n16[w * h], 0xA5A5);
  // Shifting out of 16 bits keeps the low bits.
  HXConvertNV12ToLuminance16(src.data(), 1, 1, 16, n16.data());
  // An 8-bit value shifted left by 16 has no bits below bit 16, so the result is 0 for every
  // input. Shift 16 is accepted, not refused, otherwise the earlier value would remain.
  EXPECT_EQ(n16[0], 0);
}

// ---- YUY2 colour

struct Yuy2Case {
  // One 4-byte group in memory order: two pixels with their own Y and a shared U and V.
  uint8_t y0, u, y1, v;
  uint8_t scalar0[3], scalar1[3];  // R, G, B of both pixels
  // Results of the SSSE3 formulas, which may be a level or two away from the scalar ones.
  uint8_t ssse3_0[3], ssse3_1[3];
};

// The rows cover black and white, clamping at both ends, neutral grey, a saturated red and a mixed
// colour. Y from 16 to 235 is stretched to the full range, so grey 128 gives 130: (128 - 16) * 255
// / 219 is about 130.4. For Y 235 the scalar code reaches 255 and the SSSE3 code 254.
const Yuy2Case kYuy2Cases[] = {
    {16, 128, 235, 128, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {254, 254, 254}},
    {255, 255, 255, 255, {255, 125, 255}, {255, 125, 255}, {255, 126, 255}, {255, 126, 255}},
    {0, 0, 0, 0, {0, 135, 0}, {0, 135, 0}, {0, 135, 0}, {0, 135, 0}},
    {128, 128, 128, 128, {130, 130, 130}, {130, 130, 130}, {130, 130, 130}, {130, 130, 130}},
    {81, 90, 81, 240, {255, 0, 0}, {255, 0, 0}, {253, 0, 0}, {253, 0, 0}},
    {100, 150, 100, 100, {53, 112, 142}, {53, 112, 142}, {52, 112, 141}, {52, 112, 141}},
};

// Each case fills a run of 16 pixels (the vector step); a further pair after the last full run
// is converted by the scalar formulas in both classes.
TEST_P(ConvertPerClass, Yuy2ColourPixelTable) {
  for (const Yuy2Case& c : kYuy2Cases) {
    SCOPED_TRACE(testing::Message() << int(c.y0) << "," << int(c.u) << "," << int(c.y1) << "," << int(c.v));
    const int w = 18, h = 1;
    std::vector<uint8_t> src;
    for (int p = 0; p < w / 2; ++p) src.insert(src.end(), {c.y0, c.u, c.y1, c.v});
    std::vector<uint8_t> rgb(3 * w + 1, kGuard), bgra(4 * w + 1, kGuard);
    HXConvertYUY2ToRGB8(src.data(), w, h, rgb.data());
    HXConvertYUY2ToBGRA8(src.data(), w, h, bgra.data());
    for (int x = 0; x < w; ++x) {
      // In a vector class pixels 0 to 15 come from the SSSE3 formulas and pixels 16 and 17 from
      // the scalar ones. In the scalar class all 18 follow the scalar formulas.
      const bool vector = ssse3() && x < 16;
      const uint8_t* e = (x & 1) ? (vector ? c.ssse3_1 : c.scalar1) : (vector ? c.ssse3_0 : c.scalar0);
      SCOPED_TRACE(x);
      EXPECT_EQ(rgb[3 * x + 0], e[0]);
      EXPECT_EQ(rgb[3 * x + 1], e[1]);
      EXPECT_EQ(rgb[3 * x + 2], e[2]);
      // BGRA8 stores the same colour in reverse order and adds an opaque alpha.
      EXPECT_EQ(bgra[4 * x + 0], e[2]);
      EXPECT_EQ(bgra[4 * x + 1], e[1]);
      EXPECT_EQ(bgra[4 * x + 2], e[0]);
      EXPECT_EQ(bgra[4 * x + 3], 255);
    }
    EXPECT_EQ(rgb[3 * w], kGuard);
    EXPECT_EQ(bgra[4 * w], kGuard);
  }
}

// Pixel counts that are no multiple of 16 are converted completely, rows following each other.
TEST_P(ConvertPerClass, Yuy2ColourWholeImageOfOddSizes) {
  // Sizes are chosen by total pixel count. 6x3 is 18 pixels, so the run of 16 crosses two row ends
  // and 2 pixels remain; 66, 98 and 114 leave 2 pixels after 4, 6 and 7 runs. Widths stay even
  // because colour needs whole pairs.
  for (auto [w, h] : {std::pair{2, 1}, {6, 3}, {18, 1}, {30, 3}, {66, 1}, {98, 1}, {114, 1}, {640, 3}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const auto src = randomBytes(2 * w * h, w + h);
    std::vector<uint8_t> rgb(3 * w * h + 1, kGuard), bgra(4 * w * h + 1, kGuard);
    HXConvertYUY2ToRGB8(src.data(), w, h, rgb.data());
    HXConvertYUY2ToBGRA8(src.data(), w, h, bgra.data());
    for (int i = 0; i < w * h; ++i) {
      // The two outputs are checked against each other, not against fixed colours. A pixel that
      // one conversion skipped would keep the guard value and in general no longer match.
      ASSERT_EQ(bgra[4 * i + 0], rgb[3 * i + 2]) << i;
      ASSERT_EQ(bgra[4 * i + 1], rgb[3 * i + 1]) << i;
      ASSERT_EQ(bgra[4 * i + 2], rgb[3 * i + 0]) << i;
      ASSERT_EQ(bgra[4 * i + 3], 255) << i;
    }
    EXPECT_EQ(rgb[3 * w * h], kGuard);
    EXPECT_EQ(bgra[4 * w * h], kGuard);
  }
}

// ---- RAW10

// Packs 10-bit samples, row by row, into RAW10 groups.
std::vector<uint8_t> packRaw10(const std::vector<int>& samples, int width, int height) {
  // Each group of 4 samples becomes 5 bytes: the high 8 bits of every sample, then one byte with
  // the four low bit pairs, first sample topmost. 5, 8, 12, 19 pack to 1, 2, 3, 4 and 0x43, as
  // only 5 and 19 have low bits set (1 and 3).
  std::vector<uint8_t> out;
  for (int y = 0; y < height; ++y) {
    // Samples after the last whole group would be dropped, so the width must be a multiple of 4.
    for (int g = 0; g < width / 4; ++g) {
      uint8_t low = 0;
      for (int j = 0; j < 4; ++j) {
        const int v = samples[y * width + 4 * g + j];
        out.push_back(static_cast<uint8_t>(v >> 2));
        low = static_cast<uint8_t>(low | ((v & 3) << (6 - 2 * j)));
      }
      out.push_back(low);
    }
  }
  return out;
}

// Pins the filter's weights, edges and rounding with small numbers. The weights are 1-2-1 in both
// directions, 16 in total, and the edges mirror without repeating the edge sample.
TEST_P(ConvertPerClass, Raw10LuminanceFiltersWithBinomialKernel) {
  // Row 0: 5, 8, 12, 19 (low bits used); rows 1 and 2 zero.
  std::vector<int> s = {5, 8, 12, 19, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto src = packRaw10(s, 4, 3);
  // Checks the packer itself first, so that a wrong low-bit order is not taken for a fault of the
  // filter.
  ASSERT_EQ(src[4], 0x43);
  struct Case {
    int shift;
    uint16_t expected[12];
  };
  // The shift is applied to the full sum before the division by 16. For the first pixel the row
  // sum is 2 * 5 + 2 * 8 = 26, doubled to 52 by its row weight. 52 / 16 gives 3, while 52 * 4 / 16
  // gives 13; shifting the finished 3 would give only 12. One row down the weight is 1, so 26
  // gives 1 and 6.
  const Case cases[] = {
      {0, {3, 4, 6, 7, 1, 2, 3, 3, 0, 0, 0, 0}},
      {2, {13, 16, 25, 31, 6, 8, 12, 15, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    std::vector<uint16_t> dst(13, 0xA5A5);
    HXConvertRaw10ToLuminance16(src.data(), 4, 3, c.shift, dst.data());
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dst[i], c.expected[i]) << i;
    EXPECT_EQ(dst[12], 0xA5A5);
  }
}

// The weights add up to 16, so a constant image must come back unchanged, edges included. A wrong
// edge weight or a lost low bit would show at once, most clearly with the values 1 and 1023.
TEST_P(ConvertPerClass, Raw10LuminanceOfUniformImageIsUniform) {
  for (auto [w, h] : {std::pair{4, 2}, {8, 5}, {64, 4}, {1920, 3}}) {
    for (int v : {0, 1, 513, 1023}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " value " << v);
      const auto src = packRaw10(std::vector<int>(w * h, v), w, h);
      std::vector<uint16_t> dst(w * h, 0xA5A5);
      HXConvertRaw10ToLuminance16(src.data(), w, h, 0, dst.data());
      EXPECT_TRUE(allEqual(dst, 0, static_cast<uint16_t>(v)));
      // Shift 6 moves 10-bit samples to the top of 16 bits. The largest, 1023, becomes 65472 and
      // still fits.
      HXConvertRaw10ToLuminance16(src.data(), w, h, 6, dst.data());
      EXPECT_TRUE(allEqual(dst, 0, static_cast<uint16_t>(v << 6)));
    }
  }
}

// A mosaic whose colour sites carry: R = 200 at columns 0 mod 4 and 201 at 2 mod 4; G = 100 on
// even rows and 103 on odd rows; B = 40. The expected values follow the documented averaging of
// each class: the scalar code rounds down and leaves the last row's G unsmoothed, the SSSE3 code
// rounds up and mirrors at the edges.
std::vector<int> testMosaic(int w, int h) {
  std::vector<int> s(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int v;
      // Even rows alternate R and G, odd rows alternate G and B.
      if (y % 2 == 0) v = (x % 2 == 0) ? (x % 4 == 0 ? 200 : 201) : 100;
      else v = (x % 2 == 0) ? 103 : 40;
      // Levels are given in 8 bits and scaled to 10, so the low bits are zero and the expected
      // colours can be stated as plain 8-bit numbers.
      s[y * w + x] = v << 2;
    }
  return s;
}

struct Rgb {
  int r, g, b;
};

// Derives the expected colour from the position alone. It relies on the width being a multiple of
// 4, which makes the last column one of the `x % 4 == 3` columns.
Rgb expectedMosaic(bool ssse3, int x, int y, int w, int h) {
  int r;
  switch (x % 4) {
    case 0: r = 200; break;
    case 2: r = 201; break;
    // Lies between an R of 200 on its left and 201 on its right. The mean of 200.5 becomes 200
    // when rounded down and 201 when rounded up.
    case 1: r = ssse3 ? 201 : 200; break;
    // Here the left neighbour is 201 and the right one 200, with the same mean of 200.5. The last
    // column has no right neighbour and takes 201 from its left one.
    default: r = (ssse3 || x == w - 1) ? 201 : 200; break;
  }
  int g;
  // G blends the 100 of even rows with the 103 of odd rows to 101.5, which gives 102 rounded up
  // and 101 rounded down. The scalar code keeps 100 in row 0, where that row stands in for its
  // missing upper neighbour, and 103 in the unsmoothed last row. Mirroring makes the SSSE3 result
  // the same in every row.
  if (ssse3) g = 102;
  else if (y == 0) g = 100;
  else if (y == h - 1) g = 103;
  else g = 101;
  return {r, g, 40};
}

TEST_P(ConvertPerClass, Raw10ColourPixelTable) {
  // 64 and 128 wide take the vector path in the SSSE3 class; 68 is no multiple of 64 and is
  // converted by the scalar code in both classes.
  for (auto [w, h] : {std::pair{64, 4}, {128, 6}, {68, 4}, {64, 2}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // The path is chosen by the whole width and not per pixel: at 68 columns the first 64 are
    // scalar as well, unlike YUY2, where only the tail is.
    const bool vector = ssse3() && w % 64 == 0;
    const auto src = packRaw10(testMosaic(w, h), w, h);
    std::vector<uint8_t> rgb(3 * w * h + 1, kGuard), bgra(4 * w * h + 1, kGuard);
    HXConvertRaw10ToRGB8(src.data(), w, h, rgb.data());
    HXConvertRaw10ToBGRA8(src.data(), w, h, bgra.data());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const Rgb e = expectedMosaic(vector, x, y, w, h);
        const int i = y * w + x;
        ASSERT_EQ(rgb[3 * i + 0], e.r) << x << "," << y;
        ASSERT_EQ(rgb[3 * i + 1], e.g) << x << "," << y;
        ASSERT_EQ(rgb[3 * i + 2], e.b) << x << "," << y;
        ASSERT_EQ(bgra[4 * i + 0], e.b) << x << "," << y;
        ASSERT_EQ(bgra[4 * i + 1], e.g) << x << "," << y;
        ASSERT_EQ(bgra[4 * i + 2], e.r) << x << "," << y;
        ASSERT_EQ(bgra[4 * i + 3], 255) << x << "," << y;
      }
    EXPECT_EQ(rgb[3 * w * h], kGuard);
    EXPECT_EQ(bgra[4 * w * h], kGuard);
  }
}

TEST_P(ConvertPerClass, Raw10ColourOfUniformMosaicIsUniform) {
  for (auto [w, h] : {std::pair{4, 2}, {64, 2}, {1920, 4}, {2048, 2}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // 0x2A7 is 679. Its high 8 bits are 0xA9 and its low two bits are both set, so rounding 679 /
    // 4 = 169.75 up would give 0xAA. The test thus shows that colour uses the high byte only.
    const auto src = packRaw10(std::vector<int>(w * h, 0x2A7), w, h);
    std::vector<uint8_t> rgb(3 * w * h, 0), bgra(4 * w * h, 0);
    HXConvertRaw10ToRGB8(src.data(), w, h, rgb.data());
    HXConvertRaw10ToBGRA8(src.data(), w, h, bgra.data());
    EXPECT_TRUE(allEqual(rgb, 0, static_cast<uint8_t>(0x2A7 >> 2)));
    for (int i = 0; i < w * h; ++i) {
      ASSERT_EQ(bgra[4 * i], 0xA9) << i;
      ASSERT_EQ(bgra[4 * i + 1], 0xA9) << i;
      ASSERT_EQ(bgra[4 * i + 2], 0xA9) << i;
      ASSERT_EQ(bgra[4 * i + 3], 255) << i;
    }
  }
}

// The row buffers hold 2048 pixels: wider images are refused, not overrun.
TEST_P(ConvertPerClass, Raw10ColourRefusesWidthsAboveRowBuffers) {
  // 2112 is 33 * 64 and the height is even, so the width limit is the only reason to refuse this
  // image. The uniform mosaic test converts 2048 columns, the widest accepted size.
  const int w = 2112, h = 2;
  const auto src = packRaw10(std::vector<int>(w * h, 512), w, h);
  std::vector<uint8_t> rgb(3 * w * h, kGuard), bgra(4 * w * h, kGuard);
  HXConvertRaw10ToRGB8(src.data(), w, h, rgb.data());
  HXConvertRaw10ToBGRA8(src.data(), w, h, bgra.data());
  EXPECT_TRUE(allEqual(rgb, 0, kGuard));
  EXPECT_TRUE(allEqual(bgra, 0, kGuard));
  // The luminance filter sizes its work rows from the image.
  std::vector<uint16_t> lum(w * h, 0);
  HXConvertRaw10ToLuminance16(src.data(), w, h, 0, lum.data());
  EXPECT_TRUE(allEqual(lum, 0, uint16_t{512}));
}

// Instantiates the tests for every known class, including those this processor lacks. Those show
// up as skipped, so a report tells which classes were really exercised.
INSTANTIATE_TEST_SUITE_P(Classes, ConvertPerClass, testing::ValuesIn(hx::image::kProcessorClasses), className);

// ---- The two classes over whole images

class ConvertClassComparison : public testing::Test {
protected:
  // No class is forced here, because the tests call the kernel tables directly and so can run both
  // classes side by side in one test.
  void SetUp() override {
    if (!hx::image::canRun(ProcessorClass::SSSE3)) GTEST_SKIP() << "SSSE3 is not supported by this processor";
  }
};

// Largest absolute difference over the chosen channels. The defaults compare every byte; step 3
// with channel 1 picks G from RGB8. With a larger step, `from` must be the start of a pixel. An
// empty range gives 0.
int maxChannelDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t from, size_t to,
                         size_t step = 1, size_t channel = 0, size_t channels = 1) {
  int worst = 0;
  for (size_t i = from; i < to; i += step) {
    for (size_t c = channel; c < channel + channels; ++c) {
      const int d = std::abs(int(a[i + c]) - int(b[i + c]));
      if (d > worst) worst = d;
    }
  }
  return worst;
}

TEST_F(ConvertClassComparison, Yuy2ColourDiffersByAtMostTwoLevels) {
  const int w = 642, h = 5;  // 3210 pixels: 200 vector runs and a scalar tail of 10
  const size_t n = static_cast<size_t>(w) * h;
  const auto src = randomBytes(2 * n, 99);
  std::vector<uint8_t> s3(3 * n), v3(3 * n), s4(4 * n), v4(4 * n);
  hx::image::scalar::kKernels.yuy2ToRGB8(src.data(), n, s3.data());
  hx::image::ssse3::kKernels.yuy2ToRGB8(src.data(), n, v3.data());
  hx::image::scalar::kKernels.yuy2ToBGRA8(src.data(), n, s4.data());
  hx::image::ssse3::kKernels.yuy2ToBGRA8(src.data(), n, v4.data());
  // 3210 / 16 * 16 is 3200. The offsets below multiply it by the bytes per pixel, so the part that
  // may differ and the tail that must be identical meet exactly at a pixel.
  const size_t vectorPixels = n / 16 * 16;
  EXPECT_LE(maxChannelDifference(s3, v3, 0, 3 * vectorPixels), 2);
  // Without a lower bound the test would also pass if both tables led to the same code.
  EXPECT_GE(maxChannelDifference(s3, v3, 0, 3 * vectorPixels), 1);  // the classes do differ
  EXPECT_EQ(maxChannelDifference(s3, v3, 3 * vectorPixels, 3 * n), 0);
  EXPECT_LE(maxChannelDifference(s4, v4, 0, 4 * vectorPixels), 2);
  EXPECT_EQ(maxChannelDifference(s4, v4, 4 * vectorPixels, 4 * n), 0);
}

// The classes differ by design in their rounding (down in the scalar code, up in the SSSE3 code)
// and in G of the first and the last row: the scalar code weights row 0 as its own upper
// neighbour and leaves the last row unsmoothed, the SSSE3 code mirrors at both ends.
TEST_F(ConvertClassComparison, Raw10ColourDiffersOnlyByRoundingAndEdgeRowGreen) {
  // 192 is 3 * 64, so the SSSE3 table takes its vector path. At a width converted by the scalar
  // code the lower bound further down would fail.
  const int w = 192, h = 10;
  const auto src = randomBytes(5 * w / 4 * h, 17);
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<uint8_t> s3(3 * n), v3(3 * n), s4(4 * n), v4(4 * n);
  hx::image::scalar::kKernels.raw10ToRGB8(src.data(), w, h, s3.data());
  hx::image::ssse3::kKernels.raw10ToRGB8(src.data(), w, h, v3.data());
  hx::image::scalar::kKernels.raw10ToBGRA8(src.data(), w, h, s4.data());
  hx::image::ssse3::kKernels.raw10ToBGRA8(src.data(), w, h, v4.data());
  // Offsets in bytes of RGB8. Starting one row in and stopping before the last row leaves out the
  // two rows whose G may differ by more than rounding.
  const size_t row = 3 * static_cast<size_t>(w);
  const size_t lastRow = row * (h - 1);
  // R and B of every row.
  EXPECT_LE(maxChannelDifference(s3, v3, 0, 3 * n, 3, 0, 1), 2);
  EXPECT_LE(maxChannelDifference(s3, v3, 0, 3 * n, 3, 2, 1), 2);
  // G of the inner rows.
  EXPECT_LE(maxChannelDifference(s3, v3, row, lastRow, 3, 1, 1), 2);
  EXPECT_GE(maxChannelDifference(s3, v3, row, lastRow, 3, 1, 1), 1);  // the classes do differ
  // BGRA8 holds the same colours as RGB8 in each class.
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(v4[4 * i + 0], v3[3 * i + 2]);
    ASSERT_EQ(v4[4 * i + 1], v3[3 * i + 1]);
    ASSERT_EQ(v4[4 * i + 2], v3[3 * i + 0]);
    ASSERT_EQ(v4[4 * i + 3], 255);
    ASSERT_EQ(s4[4 * i + 0], s3[3 * i + 2]);
    ASSERT_EQ(s4[4 * i + 1], s3[3 * i + 1]);
    ASSERT_EQ(s4[4 * i + 2], s3[3 * i + 0]);
    ASSERT_EQ(s4[4 * i + 3], 255);
  }
}

TEST_F(ConvertClassComparison, RlSplitsAgreeExactly) {
  // 1283 leaves 3 pairs after steps of 16, 32 or 64, so each row ends in a remainder. The stride
  // is laid out for 4-byte pairs and used for all layouts, which gives the narrower ones a large
  // padding.
  const int w = 1283, h = 3, stride = 4 * w + 9;
  const size_t n = static_cast<size_t>(w) * h;
  const auto src = randomBytes(static_cast<size_t>(stride) * h, 23);
  const auto& s = hx::image::scalar::kKernels;
  const auto& v = hx::image::ssse3::kKernels;
  std::vector<uint8_t> a(n), b(n), c(n), d(n);
  std::vector<uint16_t> a16(n), b16(n), c16(n), d16(n);
  s.rl8To8(src.data(), w, h, stride, a.data(), b.data());
  v.rl8To8(src.data(), w, h, stride, c.data(), d.data());
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
  s.rl16To16(src.data(), w, h, stride, a16.data(), b16.data());
  v.rl16To16(src.data(), w, h, stride, c16.data(), d16.data());
  EXPECT_EQ(a16, c16);
  EXPECT_EQ(b16, d16);
  s.rl12To16(src.data(), w, h, stride, a16.data(), b16.data());
  v.rl12To16(src.data(), w, h, stride, c16.data(), d16.data());
  EXPECT_EQ(a16, c16);
  EXPECT_EQ(b16, d16);
  s.rl12To8(src.data(), w, h, stride, 3, a.data(), b.data());
  v.rl12To8(src.data(), w, h, stride, 3, c.data(), d.data());
  EXPECT_EQ(a, c);
  EXPECT_EQ(b, d);
}

// ---- Every class against the formula its conversion prescribes: the SSSE3 formula for YUY2 and
// RAW10 colour in every vector class, the scalar formula for everything else.

class ConvertClassFormula : public testing::TestWithParam<ProcessorClass> {
protected:
  // Nothing is forced and there is nothing to restore: `k()` fetches the table of the class under
  // test directly.
  void SetUp() override {
    if (!hx::image::canRun(GetParam())) {
      GTEST_SKIP() << hx::image::processorClassName(GetParam()) << " is not supported by this processor";
    }
  }
  // The kernels under test. Calling them directly bypasses the public functions, so the tests
  // below pass only sizes and shifts that the kernels accept.
  const hx::image::ConvertKernels& k() const { return hx::image::kernelsOf(GetParam()); }
  const hx::image::ConvertKernels& scalarFormula() const { return hx::image::scalar::kKernels; }
  // For colour the vector classes are held to the SSSE3 results bit for bit. A wider class must
  // therefore keep the rounding and the 16-pixel runs of SSSE3, not merely come close to them.
  const hx::image::ConvertKernels& colourFormula() const {
    return GetParam() == ProcessorClass::Scalar ? hx::image::scalar::kKernels : hx::image::ssse3::kKernels;
  }
};

TEST_P(ConvertClassFormula, RlSplitsAtEveryWidthAndShift) {
  const auto& f = scalarFormula();
  // Widths on and next to multiples of 16, 32, 64 and 128, where a kernel changes from full steps
  // to its remainder.
  for (int w : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 95, 96, 127, 128, 129, 1283}) {
    SCOPED_TRACE(w);
    const int h = 3;
    for (int bytesPerPair : {2, 3, 4}) {
      const int stride = bytesPerPair * w + 5;
      const auto src = randomBytes(static_cast<size_t>(stride) * h, 31 + w);
      const size_t n = static_cast<size_t>(w) * h;
      std::vector<uint8_t> a(n), b(n), c(n), d(n);
      std::vector<uint16_t> a16(n), b16(n), c16(n), d16(n);
      if (bytesPerPair == 2) {
        f.rl8To8(src.data(), w, h, stride, a.data(), b.data());
        k().rl8To8(src.data(), w, h, stride, c.data(), d.data());
        ASSERT_EQ(a, c);
        ASSERT_EQ(b, d);
      } else if (bytesPerPair == 3) {
        f.rl12To16(src.data(), w, h, stride, a16.data(), b16.data());
        k().rl12To16(src.data(), w, h, stride, c16.data(), d16.data());
        ASSERT_EQ(a16, c16);
        ASSERT_EQ(b16, d16);
        // The shifts share the buffers, and each call must rewrite every sample. A sample skipped
        // by one side keeps the value of the previous shift and in general no longer matches.
        for (int shift = 0; shift <= 16; ++shift) {
          f.rl12To8(src.data(), w, h, stride, shift, a.data(), b.data());
          k().rl12To8(src.data(), w, h, stride, shift, c.data(), d.data());
          ASSERT_EQ(a, c) << "shift " << shift;
          ASSERT_EQ(b, d) << "shift " << shift;
        }
      } else {
        f.rl16To16(src.data(), w, h, stride, a16.data(), b16.data());
        k().rl16To16(src.data(), w, h, stride, c16.data(), d16.data());
        ASSERT_EQ(a16, c16);
        ASSERT_EQ(b16, d16);
        for (int shift = 0; shift <= 16; ++shift) {
          f.rl16To8(src.data(), w, h, stride, shift, a.data(), b.data());
          k().rl16To8(src.data(), w, h, stride, shift, c.data(), d.data());
          ASSERT_EQ(a, c) << "shift " << shift;
          ASSERT_EQ(b, d) << "shift " << shift;
        }
      }
    }
  }
}

TEST_P(ConvertClassFormula, LuminanceAtEveryCountAndShift) {
  const auto& f = scalarFormula();
  for (size_t n : {1, 15, 16, 31, 32, 33, 63, 64, 65, 127, 130, 3210}) {
    SCOPED_TRACE(n);
    const auto src = randomBytes(2 * n, static_cast<unsigned>(n));
    // Both vectors end in a guard sample, which takes part in the comparison. A write past the end
    // by one side makes them differ without a separate check.
    std::vector<uint8_t> a(n + 1, kGuard), b(n + 1, kGuard);
    f.yuy2ToLuminance8(src.data(), static_cast<std::ptrdiff_t>(n), a.data());
    k().yuy2ToLuminance8(src.data(), static_cast<std::ptrdiff_t>(n), b.data());
    ASSERT_EQ(a, b);
    for (int shift = 0; shift <= 16; ++shift) {
      std::vector<uint16_t> a16(n + 1, 0xA5A5), b16(n + 1, 0xA5A5);
      f.yuy2ToLuminance16(src.data(), static_cast<std::ptrdiff_t>(n), shift, a16.data());
      k().yuy2ToLuminance16(src.data(), static_cast<std::ptrdiff_t>(n), shift, b16.data());
      ASSERT_EQ(a16, b16) << "shift " << shift;
      // NV12 luminance is one byte per pixel, so it reads the first n of the 2n source bytes. It
      // overwrites the YUY2 results, which were compared just before.
      f.nv12ToLuminance16(src.data(), static_cast<std::ptrdiff_t>(n), shift, a16.data());
      k().nv12ToLuminance16(src.data(), static_cast<std::ptrdiff_t>(n), shift, b16.data());
      ASSERT_EQ(a16, b16) << "shift " << shift;
    }
  }
}

// Every (Y, U, V): one run per (U, V) holds the 256 values of Y as 128 pairs.
TEST_P(ConvertClassFormula, Yuy2ColourOfEveryValue) {
  const auto& f = colourFormula();
  // A call converts 256 * 256 = 65536 pixels, a multiple of 16, so the formulas of the vector runs
  // are tested and no scalar tail occurs. With 256 values of U this makes 2^24 combinations, each
  // converted once per output format.
  constexpr int kRun = 256, kRunsPerCall = 256;
  constexpr size_t kPixels = static_cast<size_t>(kRun) * kRunsPerCall;
  std::vector<uint8_t> src(2 * kPixels), a3(3 * kPixels), b3(3 * kPixels), a4(4 * kPixels), b4(4 * kPixels);
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < kRunsPerCall; ++v) {
      uint8_t* p = &src[2 * static_cast<size_t>(v) * kRun];
      for (int y = 0; y < kRun; y += 2) {
        // y advances by two pixels of 2 bytes each, so 2 * y is the start of a 4-byte group. Even
        // Y values fall on the first pixel of a pair and odd ones on the second.
        p[2 * y] = static_cast<uint8_t>(y);
        p[2 * y + 1] = static_cast<uint8_t>(u);
        p[2 * y + 2] = static_cast<uint8_t>(y + 1);
        p[2 * y + 3] = static_cast<uint8_t>(v);
      }
    }
    f.yuy2ToRGB8(src.data(), kPixels, a3.data());
    k().yuy2ToRGB8(src.data(), kPixels, b3.data());
    ASSERT_EQ(a3, b3) << "U " << u;
    f.yuy2ToBGRA8(src.data(), kPixels, a4.data());
    k().yuy2ToBGRA8(src.data(), kPixels, b4.data());
    ASSERT_EQ(a4, b4) << "U " << u;
  }
}

// Counts around every class's step: the runs of 16 and the scalar tail fall where the formula
// puts them.
TEST_P(ConvertClassFormula, Yuy2ColourAtEveryTail) {
  const auto& f = colourFormula();
  // All counts are even, as colour needs whole pairs. Counts such as 14 have no full run at all,
  // and 46 has two runs and 14 pixels left. A wider kernel must not convert such a rest with the
  // vector formula.
  for (size_t n : {2, 14, 16, 18, 30, 32, 34, 46, 48, 62, 64, 66, 80, 96, 98, 112, 114, 126, 128, 130, 3210}) {
    SCOPED_TRACE(n);
    const auto src = randomBytes(2 * n, static_cast<unsigned>(n) + 1);
    std::vector<uint8_t> a3(3 * n + 1, kGuard), b3(3 * n + 1, kGuard), a4(4 * n + 1, kGuard), b4(4 * n + 1, kGuard);
    f.yuy2ToRGB8(src.data(), static_cast<std::ptrdiff_t>(n), a3.data());
    k().yuy2ToRGB8(src.data(), static_cast<std::ptrdiff_t>(n), b3.data());
    ASSERT_EQ(a3, b3);
    f.yuy2ToBGRA8(src.data(), static_cast<std::ptrdiff_t>(n), a4.data());
    k().yuy2ToBGRA8(src.data(), static_cast<std::ptrdiff_t>(n), b4.data());
    ASSERT_EQ(a4, b4);
  }
}

TEST_P(ConvertClassFormula, Raw10LuminanceAtEveryWidthAndShift) {
  const auto& f = scalarFormula();
  // 2080: wider than the rows a kernel may keep on its stack.
  for (int w : {4, 8, 12, 16, 20, 28, 32, 36, 60, 64, 68, 96, 100, 640, 1920, 1924, 2080}) {
    for (int h : {2, 3, 5}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      // A RAW10 row takes 5 bytes per 4 pixels, with no padding, so the source is exactly as long
      // as the image.
      const auto src = randomBytes(static_cast<size_t>(5 * w / 4) * h, static_cast<unsigned>(w * h));
      const size_t n = static_cast<size_t>(w) * h;
      for (int shift = 0; shift <= 16; ++shift) {
        std::vector<uint16_t> a(n, 0xA5A5);
        // This kernel reports success in its return value, so the result is checked before its
        // output is used as the reference.
        ASSERT_TRUE(f.raw10ToLuminance16(src.data(), w, h, shift, a.data()));
        // Destinations at every word offset within a cache line that a kernel may align its
        // stores to, between guard words.
        std::vector<uint16_t> b(n + 64, 0xA5A5);
        // Number of 16-bit words up to the next 64-byte boundary. At 16 bytes past a boundary it
        // is 48 bytes or 24 words; on a boundary the outer remainder turns 64 into 0. The most it
        // can be is 31, and with the largest offset of 28 that makes 59, so the 64 spare words
        // leave guards at the end.
        const auto lineWords = static_cast<size_t>((64 - reinterpret_cast<uintptr_t>(b.data()) % 64) % 64) / 2;
        for (size_t offset : {0, 1, 4, 8, 12, 20, 28}) {
          // The previous offset left its output in the buffer. Without a refill those samples
          // would fail the guard checks of the next one.
          std::fill(b.begin(), b.end(), uint16_t{0xA5A5});
          uint16_t* out = b.data() + lineWords + offset;
          ASSERT_TRUE(k().raw10ToLuminance16(src.data(), w, h, shift, out));
          ASSERT_TRUE(std::equal(a.begin(), a.end(), out)) << "shift " << shift << ", offset " << offset;
          ASSERT_TRUE(std::all_of(b.data(), out, [](uint16_t v) { return v == 0xA5A5; }));
          ASSERT_TRUE(std::all_of(out + n, b.data() + b.size(), [](uint16_t v) { return v == 0xA5A5; }));
        }
      }
    }
  }
}

TEST_P(ConvertClassFormula, Raw10ColourAtEveryWidth) {
  const auto& f = colourFormula();
  // 60 and 68 are no multiples of 64, so a wider class must fall back to the scalar result for
  // them just as SSSE3 does. 2048 fills the row buffers completely.
  for (int w : {4, 60, 64, 68, 128, 192, 1920, 2048}) {
    for (int h : {2, 4, 10}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h);
      const auto src = randomBytes(static_cast<size_t>(5 * w / 4) * h, static_cast<unsigned>(w + h));
      const size_t n = static_cast<size_t>(w) * h;
      // The copies take over the guard fill, so the extra last byte of both vectors is equal
      // before the calls.
      std::vector<uint8_t> a3(3 * n + 1, kGuard), b3(a3), a4(4 * n + 1, kGuard), b4(a4);
      f.raw10ToRGB8(src.data(), w, h, a3.data());
      k().raw10ToRGB8(src.data(), w, h, b3.data());
      ASSERT_EQ(a3, b3);
      f.raw10ToBGRA8(src.data(), w, h, a4.data());
      k().raw10ToBGRA8(src.data(), w, h, b4.data());
      ASSERT_EQ(a4, b4);
    }
  }
}

// Bytes whose end touches an inaccessible page: vector gathers are not seen by the address
// sanitizer, so a read past the source faults here instead.
class GuardedTail {
public:
  // Maps whole pages for the contents plus one more, blocks the last page and moves the contents
  // up against it. With 4096-byte pages, 300 bytes get a body of 4096, a mapping of 8192 and start
  // at offset 3796.
  explicit GuardedTail(const std::vector<uint8_t>& contents) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (contents.size() + page_ - 1) / page_ * page_;
    total_ = body + page_;
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The destructor does not run after a throwing constructor. That is fine here, as nothing has
    // been mapped yet.
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(m);
    mprotect(base_ + body, page_, PROT_NONE);
    // The last byte lies directly before the blocked page, so a read of even one byte too many
    // faults. The start is in general not aligned for vectors. For empty contents this points at
    // the blocked page itself, and the copy is skipped.
    data_ = base_ + body - contents.size();
    if (!contents.empty()) std::memcpy(data_, contents.data(), contents.size());
  }
  // Unmaps the body and the blocked page together, as they are one mapping.
  ~GuardedTail() { munmap(base_, total_); }
  // The object owns its mapping; a copy would unmap it a second time.
  GuardedTail(const GuardedTail&) = delete;
  GuardedTail& operator=(const GuardedTail&) = delete;
  const uint8_t* data() const { return data_; }

private:
  size_t page_ = 0, total_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// Tables with every kind of entry the applying side must handle: fractions 0 and not, the last
// column and row, columns beyond the source (clamped to its last column). Rows below the last
// are never named with a y fraction, so every read stays inside the source.
TEST_P(ConvertClassFormula, RectifyTablesAtEveryCountAndEdge) {
  const auto& f = scalarFormula();
  std::mt19937 rng(5);
  for (auto [srcW, srcH] : {std::pair{1, 1}, {2, 2}, {3, 5}, {17, 4}, {64, 9}, {641, 3}}) {
    for (size_t n : {1, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1000}) {
      SCOPED_TRACE(testing::Message() << srcW << "x" << srcH << " pixels " << n);
      std::vector<uint32_t> table(n);
      for (auto& e : table) {
        const uint32_t kind = rng() % 4;
        // x may lie up to two columns beyond the last one, which makes the kernel clamp it. y
        // stays inside the image.
        uint32_t x = rng() % (srcW + 2), y = rng() % srcH;
        if (kind == 0) {
          // The last column, often of the last row: the bytes right before the guard page.
          x = static_cast<uint32_t>(srcW - 1);
          if (rng() % 2) y = static_cast<uint32_t>(srcH - 1);
        }
        // The largest column the 11 bits of the entry can hold, far beyond even the widest source
        // of 641.
        if (kind == 1) x = 2047;
        uint32_t ax = rng() % 32, ay = rng() % 32;
        if (kind == 2) ax = 0;
        // A fraction in y blends in the row below, which the last row does not have.
        if (kind == 3 || y + 1 >= static_cast<uint32_t>(srcH)) ay = 0;
        // Layout from the low bits: 5 bits x fraction, 11 bits x, 5 bits y fraction, then y.
        // Column 2 with fraction 3 and row 1 with fraction 4 give 0x00240043.
        e = (((y << 5) | ay) << 16) | (x << 5) | ax;
      }
      for (int channels : {3, 4}) {
        // The source has exactly srcW * srcH pixels, so its last pixel ends at the blocked page.
        const GuardedTail src(randomBytes(static_cast<size_t>(srcW) * srcH * channels, static_cast<unsigned>(n)));
        std::vector<uint8_t> a(n * channels + 1, kGuard), b(a);
        if (channels == 3) {
          // The kernel gets the source width but not the height. It can clamp columns, while valid
          // rows depend on the table alone.
          f.rectifyRGB8(table.data(), src.data(), srcW, static_cast<std::ptrdiff_t>(n), a.data());
          k().rectifyRGB8(table.data(), src.data(), srcW, static_cast<std::ptrdiff_t>(n), b.data());
        } else {
          f.rectifyBGRA8(table.data(), src.data(), srcW, static_cast<std::ptrdiff_t>(n), a.data());
          k().rectifyBGRA8(table.data(), src.data(), srcW, static_cast<std::ptrdiff_t>(n), b.data());
        }
        ASSERT_EQ(a, b) << channels << " channels";
      }
    }
  }
}

// The prefix may be the same as for the first suite because the fixture name keeps the full test
// names apart.
INSTANTIATE_TEST_SUITE_P(Classes, ConvertClassFormula, testing::ValuesIn(hx::image::kProcessorClasses), className);

}  // namespace
