// The colour conversions through their entries, once per class: random images against the
// class's scalar model with guard pages on the side each step reaches, the worked values,
// the depth stretch's special planes and the refused arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ColourModel.h"
#include "GuardedBuffer.h"
#include "PerClass.h"
#include "zpk/colour.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;
namespace model = zpk::model;

uint32_t nextRandom(uint32_t& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}

// A plane of `rows` rows of `rowBytes` bytes, `pad` bytes between rows, the first byte `offset`
// past the buffer's start. A positive step ends the last row at the trailing guard page; a
// negative one starts at the last row and ends the walk at the leading guard page.
struct Plane {
  std::unique_ptr<GuardedBuffer> buf;
  uint8_t* first = nullptr;
  int32_t step = 0;

  Plane(int64_t rowBytes, int rows, int pad, int offset, bool negative) {
    const int64_t stride = rowBytes + pad;
    const auto bytes = size_t(offset + stride * (rows - 1) + rowBytes);
    buf = std::make_unique<GuardedBuffer>(bytes, negative ? GuardedBuffer::Place::Head : GuardedBuffer::Place::Tail);
    step = int32_t(negative ? -stride : stride);
    first = negative ? buf->data() + stride * (rows - 1) : buf->data() + offset;
  }
  uint8_t* row(int r) const { return first + int64_t(r) * step; }
};

std::vector<int> testWidths() {
  std::vector<int> w;
  for (int i = 1; i <= 70; ++i) w.push_back(i);
  for (int i : {127, 128, 129, 255, 256, 257}) w.push_back(i);
  return w;
}
constexpr int kHeights[] = {1, 2, 3, 17};

// One conversion case: source and destination bytes per pixel (times 2 for chroma-paired
// sources is folded in), the entry call and the model of one row.
struct Conversion {
  const char* name;
  int srcBpp, dstBpp, minWidth;
  std::function<ZpkResult(const uint8_t*, int32_t, uint8_t*, int32_t, ZpkRoiSize)> call;
  std::function<void(int cls, const uint8_t*, uint8_t*, int w)> row;
};

const float kCallerWeights[3] = {0.114f, 0.587f, 0.299f};
// Weights whose terms saturate the vector recipe's sums: the first two together, then the third.
const float kLoudWeights[3] = {1.5f, 1.2f, 0.9f};
const float kHeavyWeights[3] = {0.9f, 0.8f, 0.7f};  // Q above 32832: saturates

std::vector<Conversion> conversions(int cls) {
  std::vector<Conversion> c;
  c.push_back({"YUY2ToBGRA", 2, 4, cls >= 5 ? 1 : 2,
               [](auto s, auto ss, auto d, auto ds, auto r) { return zpkiYUY2ToBGRA_8u_C2C4(s, ss, d, ds, r, 0xA5); },
               [](int k, auto s, auto d, int w) { model::yuy2ToRgbRow(k, 4, s, d, w, 0xA5); }});
  c.push_back({"YUY2ToBGR", 2, 3, 2, zpkiYUY2ToBGR_8u_C2C3,
               [](int k, auto s, auto d, int w) { model::yuy2ToRgbRow(k, 3, s, d, w, 0); }});
  c.push_back({"BGRToYUY2", 3, 2, 2, zpkiBGRToYUY2_8u_C3C2,
               [](int k, auto s, auto d, int w) { model::toYuy2Row(k, 3, s, d, w); }});
  c.push_back({"BGRAToYUY2", 4, 2, 2, zpkiBGRAToYUY2_8u_C4C2,
               [](int k, auto s, auto d, int w) { model::toYuy2Row(k, 4, s, d, w); }});
  for (const float* wts : {static_cast<const float*>(nullptr), kCallerWeights, kHeavyWeights}) {
    c.push_back({"WeightedGrayC3", 3, 1, 1,
                 [wts](auto s, auto ss, auto d, auto ds, auto r) { return zpkiWeightedGray_8u_C3C1(s, ss, d, ds, r, wts); },
                 [wts](int k, auto s, auto d, int w) { model::greyRow(k, 3, s, d, w, wts); }});
    c.push_back({"WeightedGrayC4", 4, 1, 1,
                 [wts](auto s, auto ss, auto d, auto ds, auto r) { return zpkiWeightedGray_8u_C4C1(s, ss, d, ds, r, wts); },
                 [wts](int k, auto s, auto d, int w) { model::greyRow(k, 4, s, d, w, wts); }});
  }
  c.push_back({"YUY2ToGray", 2, 1, 1, zpkiYUY2ToGray_8u_C2C1, [](int, auto s, auto d, int w) {
                 for (int x = 0; x < w; ++x) d[x] = s[2 * x];
               }});
  c.push_back({"GrayToBGR", 1, 3, 1, zpkiGrayToBGR_8u_C1C3, [](int, auto s, auto d, int w) {
                 for (int x = 0; x < w; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
               }});
  return c;
}

class Colour : public PerClassTest {};

// One image of a conversion in the given planes: random bytes (or bytes near the ends of the
// ranges) against the model, whole buffers compared so gaps and guard sides stay untouched.
void expectModel(int cls, const Conversion& cv, int w, int h, const Plane& src, const Plane& dst, bool extremes,
                 uint32_t& rnd) {
  for (size_t i = 0; i < src.buf->size(); ++i) {
    const uint32_t v = nextRandom(rnd);
    src.buf->data()[i] = extremes ? uint8_t((v & 1) ? v % 24 : 255 - v % 24) : uint8_t(v);
  }
  std::memset(dst.buf->data(), 0xEE, dst.buf->size());
  std::vector<uint8_t> expect(dst.buf->data(), dst.buf->data() + dst.buf->size());
  for (int r = 0; r < h; ++r) cv.row(cls, src.row(r), expect.data() + (dst.row(r) - dst.buf->data()), w);
  ASSERT_EQ(cv.call(src.first, src.step, dst.first, dst.step, {w, h}), ZPK_OK) << cv.name << " width " << w;
  for (size_t i = 0; i < expect.size(); ++i)
    ASSERT_EQ(dst.buf->data()[i], expect[i]) << cv.name << " width " << w << " height " << h << " byte " << i
                                             << " steps " << src.step << "/" << dst.step;
}

// Every packed conversion over every width and height, with gaps between rows, offsets and
// negative steps varying from image to image; every other image holds bytes near the ends of the
// ranges.
TEST_P(Colour, PackedConversionsMatchTheClassModel) {
  uint32_t rnd = 12345u + uint32_t(cls());
  int round = 0;
  for (const Conversion& cv : conversions(cls())) {
    for (int w : testWidths()) {
      if (w < cv.minWidth) continue;
      for (int h : kHeights) {
        ++round;
        const bool negative = round % 2 == 1;
        const int so = int(nextRandom(rnd) % 32), dof = int(nextRandom(rnd) % 32);
        const int spad = round % 3 == 0 ? 0 : int(nextRandom(rnd) % 40), dpad = round % 5 == 0 ? 0 : int(nextRandom(rnd) % 40);
        Plane src(int64_t(w) * cv.srcBpp, h, spad, so, negative);
        Plane dst(int64_t(w) * cv.dstBpp, h, dpad, dof, round % 4 < 2);
        ASSERT_NO_FATAL_FAILURE(expectModel(cls(), cv, w, h, src, dst, round % 2 == 0, rnd));
      }
    }
  }
}

// Images whose rows follow each other without a gap in both planes, at widths of whole and
// partial vector blocks: rows may then be taken as one run, which must give each row's bytes.
TEST_P(Colour, GaplessImagesMatchTheClassModel) {
  uint32_t rnd = 4242u + uint32_t(cls());
  for (const Conversion& cv : conversions(cls())) {
    for (int w : {16, 24, 32, 48, 64, 96, 100, 128, 256}) {
      for (int h : {2, 3, 17}) {
        const Plane src(int64_t(w) * cv.srcBpp, h, 0, int(nextRandom(rnd) % 32), false);
        const Plane dst(int64_t(w) * cv.dstBpp, h, 0, int(nextRandom(rnd) % 32), false);
        ASSERT_NO_FATAL_FAILURE(expectModel(cls(), cv, w, h, src, dst, h == 3, rnd));
      }
    }
  }
}

// NV12: even rows and columns only; the odd last column and row and the odd rows' chroma unused.
TEST_P(Colour, NV12MatchesItsLayout) {
  uint32_t rnd = 777u + uint32_t(cls());
  int round = 0;
  for (int w : testWidths()) {
    if (w < 2) continue;
    for (int h : {2, 3, 17}) {
      ++round;
      const bool negative = round % 2 == 1;
      Plane src(2 * int64_t(w), h, round % 7, int(nextRandom(rnd) % 32), negative);
      Plane luma(w, h, round % 5, int(nextRandom(rnd) % 32), !negative);
      Plane chroma(w, h / 2, round % 3, int(nextRandom(rnd) % 32), negative);
      for (size_t i = 0; i < src.buf->size(); ++i) src.buf->data()[i] = uint8_t(nextRandom(rnd));
      std::memset(luma.buf->data(), 0xEE, luma.buf->size());
      std::memset(chroma.buf->data(), 0xEE, chroma.buf->size());
      std::vector<uint8_t> ey(luma.buf->data(), luma.buf->data() + luma.buf->size());
      std::vector<uint8_t> ec(chroma.buf->data(), chroma.buf->data() + chroma.buf->size());
      const int w2 = w & ~1, h2 = h & ~1;
      for (int r = 0; r < h2; ++r)
        for (int x = 0; x < w2; ++x) ey[size_t(luma.row(r) - luma.buf->data()) + x] = src.row(r)[2 * x];
      for (int k = 0; k < h2 / 2; ++k)
        for (int m = 0; m < w2 / 2; ++m) {
          ec[size_t(chroma.row(k) - chroma.buf->data()) + 2 * m] = src.row(2 * k)[4 * m + 1];
          ec[size_t(chroma.row(k) - chroma.buf->data()) + 2 * m + 1] = src.row(2 * k)[4 * m + 3];
        }
      ASSERT_EQ(zpkiYUY2ToNV12_8u_C2P2(src.first, src.step, luma.first, luma.step, chroma.first, chroma.step, {w, h}),
                ZPK_OK);
      ASSERT_EQ(std::memcmp(luma.buf->data(), ey.data(), ey.size()), 0) << "luma width " << w << " height " << h;
      ASSERT_EQ(std::memcmp(chroma.buf->data(), ec.data(), ec.size()), 0) << "chroma width " << w << " height " << h;
    }
  }
}

// ---- worked values ----

struct YuvCase {
  int clsLo, clsHi;
  bool bgra;
  int width;
  uint8_t y, u, v;
  int pixel;          // pixel whose B, G, R are checked
  uint8_t b, g, r;
};

// A row of `width` pixels all (Y, U, V).
const YuvCase kYuvCases[] = {
    {0, 7, true, 32, 16, 128, 128, 5, 0, 0, 0},
    {0, 7, false, 32, 16, 128, 128, 31, 0, 0, 0},
    {0, 7, true, 2, 128, 128, 128, 1, 130, 130, 130},
    {0, 7, false, 21, 128, 128, 128, 20, 130, 130, 130},
    {0, 0, true, 32, 235, 128, 128, 3, 255, 255, 255},
    {1, 4, true, 32, 235, 128, 128, 3, 254, 254, 254},   // truncating blocks
    {1, 4, true, 2, 235, 128, 128, 1, 254, 254, 254},    // biased pairs
    {5, 7, true, 32, 235, 128, 128, 3, 255, 255, 255},
    {0, 7, false, 32, 235, 128, 128, 30, 255, 255, 255},
    {0, 0, true, 32, 0, 0, 0, 0, 0, 136, 0},
    {1, 4, true, 32, 0, 0, 0, 0, 0, 135, 0},
    {5, 7, true, 32, 0, 0, 0, 0, 0, 136, 0},   // 16-bit rounding
    {5, 7, true, 2, 0, 0, 0, 0, 0, 136, 0},    // Q16 second set
    {0, 1, false, 32, 0, 0, 0, 0, 0, 136, 0},
    {2, 7, false, 32, 0, 0, 0, 0, 0, 136, 0},
    {2, 7, false, 2, 0, 0, 0, 0, 0, 136, 0},
    {1, 4, true, 2, 0, 0, 0, 0, 0, 135, 0},    // biased pairs
};

TEST_P(Colour, YUY2WorkedValues) {
  for (const YuvCase& c : kYuvCases) {
    if (cls() < c.clsLo || cls() > c.clsHi) continue;
    std::vector<uint8_t> src(2 * c.width), dst(4 * c.width, 0xEE);
    for (int i = 0; i < c.width; ++i) src[2 * i] = c.y, src[2 * i + 1] = (i % 2 == 0 || i == c.width - 1) ? c.u : c.v;
    const ZpkResult st = c.bgra ? zpkiYUY2ToBGRA_8u_C2C4(src.data(), 2 * c.width, dst.data(), 4 * c.width, {c.width, 1}, 7)
                                : zpkiYUY2ToBGR_8u_C2C3(src.data(), 2 * c.width, dst.data(), 3 * c.width, {c.width, 1});
    ASSERT_EQ(st, ZPK_OK);
    const int bpp = c.bgra ? 4 : 3;
    for (int i = 0; i < c.width; ++i) {
      if (i != c.pixel && !(c.width == 32 && c.pixel != 0)) continue;
      const uint8_t* p = dst.data() + bpp * i;
      EXPECT_EQ(p[0], c.b) << "pixel " << i << " width " << c.width << " Y " << int(c.y);
      EXPECT_EQ(p[1], c.g) << "pixel " << i << " width " << c.width << " Y " << int(c.y);
      EXPECT_EQ(p[2], c.r) << "pixel " << i << " width " << c.width << " Y " << int(c.y);
      if (c.bgra) {
        EXPECT_EQ(p[3], 7);
      }
    }
  }
}

// The odd last pixel's V: the preceding pair's, or its own U, by class and width.
TEST_P(Colour, OddLastPixelTakesItsVByClassAndWidth) {
  struct Case {
    bool bgra;
    int width;
    bool ownU;
  };
  const Case cases[] = {{true, 17, cls() >= 5}, {true, 3, cls() >= 5}, {false, 3, cls() >= 2}, {false, 17, false}};
  for (const Case& c : cases) {
    // Pairs carry V 255; the odd pixel's U is 128, so V 128 and V 255 give different reds.
    std::vector<uint8_t> src(2 * c.width);
    for (int i = 0; i < c.width / 2; ++i) src[4 * i] = 128, src[4 * i + 1] = 128, src[4 * i + 2] = 128, src[4 * i + 3] = 255;
    src[2 * c.width - 2] = 128, src[2 * c.width - 1] = 128;
    std::vector<uint8_t> dst(4 * c.width), ref(4 * c.width);
    const int bpp = c.bgra ? 4 : 3;
    const ZpkResult st = c.bgra ? zpkiYUY2ToBGRA_8u_C2C4(src.data(), 0, dst.data(), 0, {c.width, 1}, 255)
                                : zpkiYUY2ToBGR_8u_C2C3(src.data(), 0, dst.data(), 0, {c.width, 1});
    ASSERT_EQ(st, ZPK_OK);
    model::yuy2ToRgbRow(cls(), bpp, src.data(), ref.data(), c.width, 255);
    const uint8_t red = dst[size_t(bpp) * (c.width - 1) + 2];
    EXPECT_EQ(red, ref[size_t(bpp) * (c.width - 1) + 2]);
    EXPECT_EQ(red < 200, c.ownU) << (c.bgra ? "BGRA" : "BGR") << " width " << c.width << " red " << int(red);
  }
  // Width 1: BGRA in classes 5 to 7 only, from Y and U with U as V.
  const uint8_t one[2] = {81, 90};
  uint8_t out[4] = {1, 2, 3, 4};
  const ZpkResult st = zpkiYUY2ToBGRA_8u_C2C4(one, 2, out, 4, {1, 1}, 9);
  if (cls() >= 5) {
    ASSERT_EQ(st, ZPK_OK);
    uint8_t ref[4];
    model::yuv(model::Recipe::Q16Second, 81, 90, 90, ref);
    EXPECT_EQ(out[0], ref[0]);
    EXPECT_EQ(out[1], ref[1]);
    EXPECT_EQ(out[2], ref[2]);
    EXPECT_EQ(out[3], 9);
  } else {
    EXPECT_EQ(st, ZPK_ERR_SIZE);
    EXPECT_EQ(out[0], 1);
  }
}

struct ToYuvCase {
  int clsLo, clsHi;
  int bpp;  // 0: both primitives
  int width;
  uint8_t b, g, r;
  uint8_t expect[4];  // Y, U, Y, V of the first pair
};

const ToYuvCase kToYuvCases[] = {
    {0, 7, 0, 32, 0, 0, 0, {16, 128, 16, 128}},
    {0, 7, 0, 32, 255, 255, 255, {235, 128, 235, 128}},
    {0, 7, 0, 32, 255, 0, 0, {41, 240, 41, 110}},
    {0, 7, 0, 32, 0, 0, 255, {82, 90, 82, 240}},
    {0, 4, 0, 32, 0, 255, 0, {145, 53, 145, 34}},
    {5, 7, 0, 32, 0, 255, 0, {145, 54, 145, 34}},
    {0, 0, 0, 32, 2, 95, 25, {71, 97, 71, 103}},
    {1, 4, 0, 32, 2, 95, 25, {70, 97, 70, 104}},
    {5, 7, 0, 32, 2, 95, 25, {70, 98, 70, 104}},
    {0, 4, 0, 2, 2, 95, 25, {71, 97, 71, 103}},
    {5, 7, 0, 2, 2, 95, 25, {70, 98, 70, 104}},
};

TEST_P(Colour, ToYUY2WorkedValues) {
  for (const ToYuvCase& c : kToYuvCases) {
    if (cls() < c.clsLo || cls() > c.clsHi) continue;
    for (int bpp : {3, 4}) {
      std::vector<uint8_t> src(size_t(bpp) * c.width), dst(2 * c.width, 0);
      for (int i = 0; i < c.width; ++i) {
        src[bpp * i] = c.b, src[bpp * i + 1] = c.g, src[bpp * i + 2] = c.r;
        if (bpp == 4) src[bpp * i + 3] = uint8_t(i * 37);  // never read into the result
      }
      const ZpkResult st = bpp == 3 ? zpkiBGRToYUY2_8u_C3C2(src.data(), 0, dst.data(), 0, {c.width, 1})
                                    : zpkiBGRAToYUY2_8u_C4C2(src.data(), 0, dst.data(), 0, {c.width, 1});
      ASSERT_EQ(st, ZPK_OK);
      for (int k = 0; k < c.width / 2; ++k)
        for (int j = 0; j < 4; ++j)
          ASSERT_EQ(dst[4 * k + j], c.expect[j]) << "bpp " << bpp << " width " << c.width << " pair " << k << " byte " << j
                                                 << " colour " << int(c.b) << "," << int(c.g) << "," << int(c.r);
    }
  }
}

// Odd last pixel of width 3: green U 53 (54 in BGRA classes 5-7); (2, 95, 25) Y 71, U 97 (98).
TEST_P(Colour, ToYUY2OddPixel) {
  struct Case {
    uint8_t b, g, r, y, u, uBgraWide;
  };
  for (const Case& c : {Case{0, 255, 0, 145, 53, 54}, Case{2, 95, 25, 71, 97, 98}}) {
    for (int bpp : {3, 4}) {
      uint8_t src[12] = {}, dst[8];
      std::memset(dst, 0xEE, sizeof dst);
      for (int i = 0; i < 3; ++i) src[bpp * i] = c.b, src[bpp * i + 1] = c.g, src[bpp * i + 2] = c.r;
      ASSERT_EQ(bpp == 3 ? zpkiBGRToYUY2_8u_C3C2(src, 9, dst, 6, {3, 1}) : zpkiBGRAToYUY2_8u_C4C2(src, 12, dst, 6, {3, 1}),
                ZPK_OK);
      EXPECT_EQ(dst[4], c.y);
      EXPECT_EQ(dst[5], bpp == 4 && cls() >= 5 ? c.uBgraWide : c.u) << "bpp " << bpp;
      EXPECT_EQ(dst[6], 0xEE);
      EXPECT_EQ(dst[7], 0xEE);
    }
  }
}

TEST_P(Colour, WeightedGreyWorkedValues) {
  // Null weights are (0.299, 0.587, 0.114); (5, 5, 0) with the caller's weights: 4 exact, 3 vector.
  const float named[3] = {0.299f, 0.587f, 0.114f};
  for (int bpp : {3, 4}) {
    for (int w : {1, 2, 3, 8, 17, 31, 40, 64}) {
      std::vector<uint8_t> src(size_t(bpp) * w), a(w), b(w), c(w);
      uint32_t rnd = uint32_t(w * 11 + bpp);
      for (auto& v : src) v = uint8_t(nextRandom(rnd));
      auto call = [&](const float* wt, uint8_t* out) {
        return bpp == 3 ? zpkiWeightedGray_8u_C3C1(src.data(), 0, out, 0, {w, 1}, wt)
                        : zpkiWeightedGray_8u_C4C1(src.data(), 0, out, 0, {w, 1}, wt);
      };
      ASSERT_EQ(call(nullptr, a.data()), ZPK_OK);
      ASSERT_EQ(call(named, b.data()), ZPK_OK);
      EXPECT_EQ(a, b) << "width " << w;
      for (int i = 0; i < w; ++i) src[bpp * i] = 5, src[bpp * i + 1] = 5, src[bpp * i + 2] = 0;
      ASSERT_EQ(call(kCallerWeights, c.data()), ZPK_OK);
      int vec = 0;
      if (cls() >= 5) vec = w / 32 * 32 + (w % 32 >= 16 ? 16 : 0);
      else if (cls() >= 1) vec = bpp == 3 ? w / 8 * 8 + (w % 8 >= 4 ? 4 : 0) : w / 8 * 8;
      for (int i = 0; i < w; ++i) EXPECT_EQ(c[i], i < vec ? 3 : 4) << "width " << w << " pixel " << i;
    }
  }
}

// ---- stretch ----

void runStretch(int cls, const std::vector<uint16_t>& plane, int w, int h, uint16_t inv, uint8_t alpha, bool negative) {
  Plane src(2 * int64_t(w), h, negative ? 7 : 0, 3, negative);  // odd: no alignment is needed
  Plane dst(4 * int64_t(w), h, negative ? 0 : 12, 8, !negative);
  std::vector<const uint16_t*> rows(h);
  for (int r = 0; r < h; ++r) {
    std::memcpy(src.row(r), plane.data() + size_t(r) * w, 2 * size_t(w));
    rows[r] = plane.data() + size_t(r) * w;  // the model reads the aligned copy
  }
  std::memset(dst.buf->data(), 0xEE, dst.buf->size());
  std::vector<uint8_t> expect(dst.buf->data(), dst.buf->data() + dst.buf->size());
  const model::StretchStats st = model::stretchStats(cls, rows.data(), w, h, inv);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      uint8_t* o = expect.data() + (dst.row(r) - dst.buf->data()) + 4 * x;
      o[0] = o[1] = o[2] = model::stretchPixel(cls, rows[r][x], x, w, inv, st);
      o[3] = alpha;
    }
  ASSERT_EQ(zpkiStretchToGray_16u8u_C1C4(reinterpret_cast<const uint16_t*>(src.first), src.step, dst.first, dst.step,
                                         {w, h}, inv, alpha),
            ZPK_OK);
  for (size_t i = 0; i < expect.size(); ++i)
    ASSERT_EQ(dst.buf->data()[i], expect[i]) << "width " << w << " height " << h << " byte " << i;
}

TEST_P(Colour, StretchMatchesTheClassModel) {
  uint32_t rnd = 99u + uint32_t(cls());
  int round = 0;
  for (int w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 64, 71, 129, 257}) {
    for (int h : {1, 2, 3, 17}) {
      ++round;
      std::vector<uint16_t> plane(size_t(w) * h);
      const uint16_t inv = round % 3 == 0 ? 0 : 4000;
      for (size_t i = 0; i < plane.size(); ++i) {
        const uint32_t v = nextRandom(rnd);
        switch (v % 8) {
          case 0: plane[i] = 0; break;
          case 1: plane[i] = 4000; break;
          case 2: plane[i] = uint16_t(65535 - v % 5); break;
          case 3: plane[i] = uint16_t(32768 + v % 100); break;
          default: plane[i] = uint16_t(v >> 8); break;
        }
      }
      // A block of eight invalid samples at the start of row 0.
      for (int x = 0; x < 8 && x < w; ++x) plane[x] = x % 2 ? 0 : inv;
      runStretch(cls(), plane, w, h, inv, uint8_t(round), round % 2 == 1);
    }
  }
}

// Sums far above 2^24 with a small spread: the order of the single-precision additions moves
// the mean by a few thousandths of a level, which a scale near 50 turns into other grey levels,
// so each class's order of sums shows in its bytes.
TEST_P(Colour, StretchFollowsTheClassOrderOfSums) {
  uint32_t rnd = 4242u;
  for (int w : {7, 12, 15, 23, 64}) {
    const int h = 70;
    std::vector<uint16_t> plane(size_t(w) * h);
    for (auto& v : plane) {
      const uint32_t x = nextRandom(rnd);
      v = x % 29 == 0 ? 0 : uint16_t(65535 - x % 8);
    }
    runStretch(cls(), plane, w, h, 0, 255, false);
  }
}

TEST_P(Colour, StretchSpecialPlanes) {
  // No valid sample: (0, 0, 0, alpha) everywhere.
  for (uint16_t inv : {uint16_t(0), uint16_t(500)}) {
    std::vector<uint16_t> p(9 * 3, inv);
    p[4] = 0;
    uint8_t out[4 * 27];
    ASSERT_EQ(zpkiStretchToGray_16u8u_C1C4(p.data(), 18, out, 36, {9, 3}, inv, 200), ZPK_OK);
    for (int i = 0; i < 27; ++i) {
      EXPECT_EQ(out[4 * i], 0);
      EXPECT_EQ(out[4 * i + 3], 200);
    }
  }
  // A constant plane 128: sigma 0, every valid sample 128, invalid black.
  for (int w = 1; w <= 9; ++w) {
    std::vector<uint16_t> p(size_t(w) * 2, 128);
    p[0] = 0;
    std::vector<uint8_t> out(4 * p.size());
    ASSERT_EQ(zpkiStretchToGray_16u8u_C1C4(p.data(), 2 * w, out.data(), 4 * w, {w, 2}, 0, 255), ZPK_OK);
    for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(out[4 * i], i == 0 ? 0 : 128) << "width " << w << " sample " << i;
  }
  // Two values a and b alternating: mean (a+b)/2, sigma (b-a)/2: a gives 255, b gives 0, the
  // mean itself 128; samples of 32768 and more are valid.
  for (int w = 1; w <= 9; ++w) {
    for (uint16_t a : {uint16_t(100), uint16_t(40000)}) {
      const uint16_t b = uint16_t(a + 200), m = uint16_t(a + 100);
      std::vector<uint16_t> p(size_t(w) * 4);
      for (size_t i = 0; i < p.size(); ++i) p[i] = i % 2 ? a : b;
      if (p.size() % 2) p.back() = m;  // keeps the mean where it is
      std::vector<uint8_t> out(4 * p.size());
      ASSERT_EQ(zpkiStretchToGray_16u8u_C1C4(p.data(), 2 * w, out.data(), 4 * w, {w, 4}, 0, 1), ZPK_OK);
      for (size_t i = 0; i < p.size(); ++i) {
        const int expect = p[i] == a ? 255 : p[i] == b ? 0 : 128;
        EXPECT_NEAR(out[4 * i], expect, p[i] == m ? 1 : 0) << "width " << w << " sample " << p[i];
      }
    }
  }
}

// ---- refused arguments ----

struct BadCase {
  const char* name;
  std::function<ZpkResult(const uint8_t* s, uint8_t* d, uint8_t* d2)> call;
  ZpkResult status;
};

std::vector<BadCase> badCases(int cls) {
  const uint8_t* const ns = nullptr;
  uint8_t* const nd = nullptr;
  std::vector<BadCase> c = {
      {"NV12NullChromaBadSize", [=](auto s, auto d, auto) { return zpkiYUY2ToNV12_8u_C2P2(s, 64, d, 64, nd, 64, {0, 0}); }, ZPK_ERR_NULL},
      {"NV12NullSource", [=](auto, auto d, auto d2) { return zpkiYUY2ToNV12_8u_C2P2(ns, 64, d, 64, d2, 64, {4, 4}); }, ZPK_ERR_NULL},
      {"NV12Width1", [](auto s, auto d, auto d2) { return zpkiYUY2ToNV12_8u_C2P2(s, 64, d, 64, d2, 64, {1, 4}); }, ZPK_ERR_SIZE},
      {"NV12Height1", [](auto s, auto d, auto d2) { return zpkiYUY2ToNV12_8u_C2P2(s, 64, d, 64, d2, 64, {4, 1}); }, ZPK_ERR_SIZE},
      {"NV12LumaOverChroma", [](auto s, auto d, auto) { return zpkiYUY2ToNV12_8u_C2P2(s, 64, d, 64, d + 4, 64, {8, 2}); }, ZPK_ERR_OVERLAP},
      {"GrayNullDst", [=](auto s, auto, auto) { return zpkiYUY2ToGray_8u_C2C1(s, 64, nd, 64, {0, 4}); }, ZPK_ERR_NULL},
      {"GrayWidth0", [](auto s, auto d, auto) { return zpkiYUY2ToGray_8u_C2C1(s, 64, d, 64, {0, 4}); }, ZPK_ERR_SIZE},
      {"GrayHeightNeg", [](auto s, auto d, auto) { return zpkiYUY2ToGray_8u_C2C1(s, 64, d, 64, {4, -1}); }, ZPK_ERR_SIZE},
      {"BGRAWidth1", [](auto s, auto d, auto) { return zpkiYUY2ToBGRA_8u_C2C4(s, 64, d, 64, {1, 2}, 0); },
       cls >= 5 ? ZPK_OK : ZPK_ERR_SIZE},
      {"BGRAWidth0", [](auto s, auto d, auto) { return zpkiYUY2ToBGRA_8u_C2C4(s, 64, d, 64, {0, 2}, 0); }, ZPK_ERR_SIZE},
      {"BGRNullSrcWidth1", [=](auto, auto d, auto) { return zpkiYUY2ToBGR_8u_C2C3(ns, 64, d, 64, {1, 2}); }, ZPK_ERR_NULL},
      {"BGRWidth1", [](auto s, auto d, auto) { return zpkiYUY2ToBGR_8u_C2C3(s, 64, d, 64, {1, 2}); }, ZPK_ERR_SIZE},
      {"ToYUY2Width1", [](auto s, auto d, auto) { return zpkiBGRToYUY2_8u_C3C2(s, 64, d, 64, {1, 2}); }, ZPK_ERR_SIZE},
      {"ToYUY2NullWidth1", [=](auto s, auto, auto) { return zpkiBGRToYUY2_8u_C3C2(s, 64, nd, 64, {1, 2}); }, ZPK_ERR_NULL},
      {"BGRAToYUY2Height0", [](auto s, auto d, auto) { return zpkiBGRAToYUY2_8u_C4C2(s, 64, d, 64, {4, 0}); }, ZPK_ERR_SIZE},
      {"WeightedNullSrc", [=](auto, auto d, auto) { return zpkiWeightedGray_8u_C3C1(ns, 64, d, 64, {0, 0}, nullptr); }, ZPK_ERR_NULL},
      {"WeightedC4Width0", [](auto s, auto d, auto) { return zpkiWeightedGray_8u_C4C1(s, 64, d, 64, {0, 1}, nullptr); }, ZPK_ERR_SIZE},
      {"GreyToBGRNullDstSize0", [=](auto s, auto, auto) { return zpkiGrayToBGR_8u_C1C3(s, 64, nd, 64, {0, 0}); }, ZPK_ERR_NULL},
      {"GreyToBGRHeight0", [](auto s, auto d, auto) { return zpkiGrayToBGR_8u_C1C3(s, 64, d, 64, {3, 0}); }, ZPK_ERR_SIZE},
      {"StretchNullSrc", [=](auto, auto d, auto) { return zpkiStretchToGray_16u8u_C1C4(nullptr, 64, d, 64, {0, 0}, 0, 0); }, ZPK_ERR_NULL},
      {"StretchWidth0", [](auto s, auto d, auto) {
         return zpkiStretchToGray_16u8u_C1C4(reinterpret_cast<const uint16_t*>(s), 64, d, 64, {0, 3}, 0, 0);
       }, ZPK_ERR_SIZE},
  };
  // Overlaps: the destination inside the source's rows, in place, or rows interleaving.
  c.push_back({"BGRAInPlace", [](auto s, auto, auto) {
                 return zpkiYUY2ToBGRA_8u_C2C4(s, 64, const_cast<uint8_t*>(s), 64, {4, 2}, 0);
               }, ZPK_ERR_OVERLAP});
  c.push_back({"GreyToBGRTail", [](auto s, auto, auto) {
                 return zpkiGrayToBGR_8u_C1C3(s, 64, const_cast<uint8_t*>(s) + 70, 64, {8, 2});
               }, ZPK_ERR_OVERLAP});
  c.push_back({"StretchOverlap", [](auto s, auto, auto) {
                 return zpkiStretchToGray_16u8u_C1C4(reinterpret_cast<const uint16_t*>(s), 64, const_cast<uint8_t*>(s) + 2,
                                                     64, {2, 1}, 0, 0);
               }, ZPK_ERR_OVERLAP});
  c.push_back({"ToYUY2Overlap", [](auto s, auto, auto) {
                 return zpkiBGRToYUY2_8u_C3C2(s, 64, const_cast<uint8_t*>(s) + 200, -64, {4, 4});
               }, ZPK_ERR_OVERLAP});
  // Rows that interleave without sharing a byte are not an overlap.
  c.push_back({"InterleavedRowsApart", [](auto s, auto, auto) {
                 return zpkiYUY2ToGray_8u_C2C1(s, 64, const_cast<uint8_t*>(s) + 40, 64, {8, 3});
               }, ZPK_OK});
  return c;
}

TEST_P(Colour, RefusedArgumentsWriteNothing) {
  for (const BadCase& c : badCases(cls())) {
    std::vector<uint8_t> src(1024), dst(1024, 0xEE), dst2(1024, 0xEE);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7);
    const std::vector<uint8_t> src0 = src;
    EXPECT_EQ(c.call(src.data(), dst.data(), dst2.data()), c.status) << c.name;
    if (c.status != ZPK_OK) {
      EXPECT_EQ(src, src0) << c.name;
      for (uint8_t b : dst) ASSERT_EQ(b, 0xEE) << c.name;
      for (uint8_t b : dst2) ASSERT_EQ(b, 0xEE) << c.name;
    }
  }
}

// NV12 of 5 x 3: 4 x 2 converted, column 4 and row 2 untouched, odd-row chroma unused.
TEST_P(Colour, NV12FiveByThree) {
  uint8_t src[3][10], luma[3][6], chroma[2][6];
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 10; ++i) src[r][i] = uint8_t(10 * r + i);
  std::memset(luma, 0xEE, sizeof luma);
  std::memset(chroma, 0xEE, sizeof chroma);
  ASSERT_EQ(zpkiYUY2ToNV12_8u_C2P2(&src[0][0], 10, &luma[0][0], 6, &chroma[0][0], 6, {5, 3}), ZPK_OK);
  const uint8_t y0[6] = {0, 2, 4, 6, 0xEE, 0xEE}, y1[6] = {10, 12, 14, 16, 0xEE, 0xEE};
  const uint8_t c0[6] = {1, 3, 5, 7, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(luma[0], y0, 6), 0);
  EXPECT_EQ(std::memcmp(luma[1], y1, 6), 0);
  for (uint8_t b : luma[2]) EXPECT_EQ(b, 0xEE);
  EXPECT_EQ(std::memcmp(chroma[0], c0, 6), 0);
  for (uint8_t b : chroma[1]) EXPECT_EQ(b, 0xEE);
}

// ---- every input, through both parts of each class's rows ----
// A class's rows run one recipe in their vector part and another in their tail: every input goes
// once through rows that are all vector part (wide) and once through rows that are all tail
// (narrow), in slices of a few hundred kilobytes.
struct Layout {
  const char* name;
  int width;  // pixels
};
constexpr Layout kWide{"wide rows", 4096}, kNarrow{"narrow rows", 3};

// All 2^24 (Y, U, V) into `bpp` bytes a pixel: pair p holds U = p bits 7-14, V = bits 15-22 and
// Y = 2 (p & 127) and its odd neighbour.
void everyYuv(int cls, int bpp) {
  constexpr int kPairs = 1 << 23, kSlice = 1 << 17;
  for (const Layout& layout : {kWide, Layout{"narrow rows", 4}}) {
    if (cls == 0 && layout.width != kWide.width) continue;  // no vector part: one recipe throughout
    const int w = layout.width, rows = 2 * kSlice / w;
    std::vector<uint8_t> src(size_t(kSlice) * 4), got(size_t(kSlice) * 2 * bpp), expect(got.size());
    for (int first = 0; first < kPairs; first += kSlice) {
      for (int i = 0; i < kSlice; ++i) {
        const int p = first + i;
        uint8_t* q = src.data() + 4 * size_t(i);
        q[0] = uint8_t(2 * (p & 127)), q[1] = uint8_t(p >> 7), q[2] = uint8_t(q[0] + 1), q[3] = uint8_t(p >> 15);
      }
      for (int r = 0; r < rows; ++r)
        model::yuy2ToRgbRow(cls, bpp, src.data() + size_t(r) * 2 * w, expect.data() + size_t(r) * bpp * w, w, 0x5A);
      const ZpkResult result = bpp == 4 ? zpkiYUY2ToBGRA_8u_C2C4(src.data(), 2 * w, got.data(), 4 * w, {w, rows}, 0x5A)
                                        : zpkiYUY2ToBGR_8u_C2C3(src.data(), 2 * w, got.data(), 3 * w, {w, rows});
      ASSERT_EQ(result, ZPK_OK);
      if (got == expect) continue;
      const size_t at = size_t(std::mismatch(got.begin(), got.end(), expect.begin()).first - got.begin());
      const uint8_t* q = src.data() + at / bpp / 2 * 4;
      FAIL() << layout.name << ": Y " << int(q[at / bpp % 2 * 2]) << " U " << int(q[1]) << " V " << int(q[3])
             << " channel " << at % bpp << " gives " << int(got[at]) << " where the model gives " << int(expect[at]);
    }
  }
}

TEST_P(Colour, YUY2ToBGRMatchesTheModelForEveryYUV) { everyYuv(cls(), 3); }
TEST_P(Colour, YUY2ToBGRAMatchesTheModelForEveryYUV) { everyYuv(cls(), 4); }

// All 2^24 (B, G, R) of `bpp` bytes a pixel through the weighted grey of both layouts, with the
// default and a caller's weights, and with weights whose sums saturate: each channel's term is
// taken apart from the others in the vector recipe.
void everyBgrToGrey(int cls, int bpp) {
  constexpr int kPixels = 1 << 24, kSlice = 1 << 18;
  for (const float* weights : {static_cast<const float*>(nullptr), kCallerWeights, kLoudWeights}) {
    for (const Layout& layout : {kWide, kNarrow}) {
      if (cls == 0 && layout.width != kWide.width) continue;  // no vector part
      const int w = layout.width, rows = (kSlice + w - 1) / w;
      std::vector<uint8_t> src(size_t(rows) * w * bpp), got(size_t(rows) * w), expect(got.size());
      for (int first = 0; first < kPixels; first += kSlice) {
        for (size_t i = 0; i < got.size(); ++i) {
          const uint32_t p = uint32_t(first) + uint32_t(i);  // past the slice: wraps into the next
          uint8_t* q = src.data() + bpp * i;
          q[0] = uint8_t(p), q[1] = uint8_t(p >> 8), q[2] = uint8_t(p >> 16);
          if (bpp == 4) q[3] = uint8_t(p >> 3);
        }
        for (int r = 0; r < rows; ++r)
          model::greyRow(cls, bpp, src.data() + size_t(r) * bpp * w, expect.data() + size_t(r) * w, w, weights);
        const ZpkResult result = bpp == 3
                                     ? zpkiWeightedGray_8u_C3C1(src.data(), 3 * w, got.data(), w, {w, rows}, weights)
                                     : zpkiWeightedGray_8u_C4C1(src.data(), 4 * w, got.data(), w, {w, rows}, weights);
        ASSERT_EQ(result, ZPK_OK);
        if (got == expect) continue;
        const size_t at = size_t(std::mismatch(got.begin(), got.end(), expect.begin()).first - got.begin());
        const uint8_t* q = src.data() + bpp * at;
        FAIL() << (weights == kLoudWeights ? "saturating weights, " : weights ? "caller's weights, " : "default weights, ") << layout.name << ": (" << int(q[0])
               << ", " << int(q[1]) << ", " << int(q[2]) << ") gives " << int(got[at]) << " where the model gives "
               << int(expect[at]);
      }
    }
  }
}

TEST_P(Colour, WeightedGreyC3MatchesTheModelForEveryBGR) { everyBgrToGrey(cls(), 3); }
TEST_P(Colour, WeightedGreyC4MatchesTheModelForEveryBGR) { everyBgrToGrey(cls(), 4); }

// Every 16-bit sample once in a plane, through both layouts: each sample against the mean and
// scale of its plane. A second plane of the upper half only moves the mean and scale.
TEST_P(Colour, StretchMatchesTheModelForEverySample) {
  for (const int lowest : {0, 32768}) {
    for (const Layout& layout : {Layout{"wide rows", 256}, Layout{"narrow rows", 7}}) {
      const int w = layout.width, count = 65536 - lowest, h = (count + w - 1) / w;
      std::vector<uint16_t> plane(size_t(w) * h, 0);
      for (int i = 0; i < count; ++i) plane[size_t(i)] = uint16_t(lowest + i);
      SCOPED_TRACE(layout.name);
      runStretch(cls(), plane, w, h, 4000, 0x33, false);
    }
  }
}

ZPK_INSTANTIATE_PER_CLASS(Colour);

}  // namespace
