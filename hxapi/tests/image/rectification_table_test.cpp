#include "hxapi/HXRectificationTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/HXLog.h"
#include "core/MemoryAppender.h"

namespace {

constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr unsigned kGuard = 0xA5A5A5A5u;

HXCalibIntrinsicsNonRectified source(uint32_t w, uint32_t h, float f = 1, float px = 0, float py = 0) {
  HXCalibIntrinsicsNonRectified s{};
  s.fx = s.fy = f;
  s.px = px;
  s.py = py;
  s.w = w;
  s.h = h;
  return s;
}

HXCalibIntrinsicsRectified target(uint32_t w, uint32_t h, float f = 1, float px = 0, float py = 0) {
  return HXCalibIntrinsicsRectified{f, f, px, py, w, h};
}

uint32_t entry(uint32_t u32, uint32_t v32) { return (v32 << 16) | u32; }

std::vector<unsigned> build(const HXCalibIntrinsicsNonRectified& s, const double* r,
                            const HXCalibIntrinsicsRectified& t) {
  std::vector<unsigned> table(static_cast<size_t>(t.rw) * t.rh + 1, kGuard);
  HXRectificationTable(s, r, t, table.data());
  EXPECT_EQ(table.back(), kGuard) << "wrote past the table";
  table.pop_back();
  return table;
}

TEST(RectificationTable, IdentityGeometryMapsEveryPixelToItself) {
  const auto table = build(source(8, 6), kIdentity, target(8, 6));
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(table[y * 8 + x], entry(x * 32, y * 32)) << x << "," << y;
}

TEST(RectificationTable, EmptyTargetWritesNothing) {
  for (auto [w, h] : {std::pair{0u, 4u}, {4u, 0u}}) {
    std::vector<unsigned> table(4, kGuard);
    HXRectificationTable(source(8, 6), kIdentity, target(w, h), table.data());
    for (unsigned e : table) EXPECT_EQ(e, kGuard);
  }
}

// A refused source still leaves a defined table, which a later apply may read: every entry at
// pixel 0 with fraction 0. The refusal is logged.
TEST(RectificationTable, SourcesThatDoNotFitTheEntryAreRefused) {
  const log4cxx::LevelPtr level = hxLogger()->getLevel();
  hxLogger()->setLevel(log4cxx::Level::getWarn());
  for (auto [w, h] : {std::pair{2049u, 10u}, {10u, 2049u}, {0u, 10u}, {10u, 0u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    hxtest::ScopedMemoryAppender log(hxLogger());
    const auto table = build(source(w, h), kIdentity, target(4, 4));
    for (unsigned e : table) EXPECT_EQ(e, 0u);
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].level, "WARN");
    EXPECT_NE(log.events()[0].message.find(std::to_string(w) + " x " + std::to_string(h)), std::string::npos)
        << log.events()[0].message;
  }
  {
    hxtest::ScopedMemoryAppender log(hxLogger());
    const auto table = build(source(8, 6), nullptr, target(4, 4));
    for (unsigned e : table) EXPECT_EQ(e, 0u);
    EXPECT_EQ(log.events().size(), 1u);
  }
  hxLogger()->setLevel(level);
  // The largest source that fits.
  const auto table = build(source(2048, 2048), kIdentity, target(1, 1, 1, -2047.5f, -2047.5f));
  EXPECT_EQ(table[0], entry(2047 * 32, 2047 * 32));
}

TEST(RectificationTable, PositionsAreClampedToTheSourceImage) {
  // Target x maps to source column x + offset along both axes (principal point shifts).
  struct Case {
    float offset;
    uint32_t expected[4];  // entry halves for target columns 0..3 of an 8-pixel-wide source
  };
  const Case cases[] = {
      {-3.0f, {0, 0, 0, 0 * 32}},            // left of / above the image: 0
      {5.0f, {5 * 32, 6 * 32, 7 * 32, 7 * 32}},  // at or beyond the right edge: the last column
      {5.5f, {5 * 32 + 16, 6 * 32 + 16, 7 * 32, 7 * 32}},
      // Between the last column and the size: held on the last column, never past it.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const auto table = build(source(8, 8), kIdentity, target(4, 1, 1, -c.offset, -c.offset));
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(table[x] & 0xFFFF, c.expected[x]) << x;
      EXPECT_EQ(table[x] >> 16, c.expected[0]) << x;  // one row: v is the offset itself
    }
  }
}

TEST(RectificationTable, RotationRowsMapRectifiedToRawDirections) {
  // Swapping the axes: target (x, y) reads source (y, x).
  const double swap[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
  const auto table = build(source(8, 8), swap, target(3, 5));
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(table[y * 3 + x], entry(y * 32, x * 32)) << x << "," << y;
  // The third row divides: z = 2 halves the ray.
  const double half[9] = {1, 0, 0, 0, 1, 0, 0, 0, 2};
  const auto halved = build(source(8, 8), half, target(4, 1, 1, 0, 0));
  EXPECT_EQ(halved[3], entry(48, 0));  // x 3 -> 1.5
}

TEST(RectificationTable, RayWithoutPositionGivesZero) {
  const double zero[9] = {};
  const auto table = build(source(8, 8), zero, target(2, 2));
  for (unsigned e : table) EXPECT_EQ(e, 0u);
}

TEST(RectificationTable, DistortionTerms) {
  // Target (90, 40) with f 100 and principal point (50, 40) is the ray (0.4, 0): r2 = 0.16.
  struct Case {
    float k[5];
    uint32_t u32, v32;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, 2880, 1280},      // u = 90
      {{0.1f, 0, 0, 0, 0}, 2900, 1280},   // f = 1.016: u = 90.64
      {{0, 0, 0, 0, 1}, 2885, 1280},      // k3 r2^3: u = 90.16384
      {{0.1f, 0, 0.01f, 0, 0}, 2900, 1285},  // p1 moves y by p1 r2: v = 40.16
      {{0.1f, 0, 0, 0.01f, 0}, 2916, 1280},  // p2 (r2 + 2 x'^2) on the radially scaled x: u = 91.13
  };
  for (const Case& c : cases) {
    HXCalibIntrinsicsNonRectified s = source(200, 100, 100, 50, 40);
    for (int i = 0; i < 5; ++i) s.k[i] = c.k[i];
    const auto table = build(s, kIdentity, target(91, 41, 100, 50, 40));
    SCOPED_TRACE(testing::Message() << c.k[0] << " " << c.k[2] << " " << c.k[3] << " " << c.k[4]);
    EXPECT_EQ(table[40 * 91 + 90], entry(c.u32, c.v32));
  }
}

// ---- Applying tables

std::vector<uint8_t> randomImage(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(RectifyImage, IdentityTableCopiesTheImage) {
  const int w = 9, h = 7;
  const auto table = build(source(w, h), kIdentity, target(w, h));
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const auto src = randomImage(static_cast<size_t>(w) * h * channels, channels);
    std::vector<uint8_t> dst(src.size() + 1, 0xA5);
    if (channels == 3) HXRectifyRGB8ToRGB8(table.data(), src.data(), w, w, h, dst.data());
    else HXRectifyBGRA8ToBGRA8(table.data(), src.data(), w, w, h, dst.data());
    EXPECT_EQ(dst.back(), 0xA5);
    dst.pop_back();
    EXPECT_EQ(dst, src);
  }
}

TEST(RectifyImage, BilinearWeightsInThirtySeconds) {
  // A 2 x 2 BGRA source; entries pick fractions between its four pixels.
  const uint8_t src[16] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 131, 141, 151, 161};
  struct Case {
    uint32_t entry;
    uint8_t expected[4];
  };
  const Case cases[] = {
      {entry(0, 0), {10, 20, 30, 40}},           // fractions 0: exactly P00
      {entry(32, 32), {131, 141, 151, 161}},     // P11
      {entry(16, 16), {70, 80, 90, 100}},        // (10 + 50 + 90 + 131) / 4 = 70.25, rounded down
      {entry(8, 0), {20, 30, 40, 50}},           // a quarter of the way to P01
      {entry(0, 24), {70, 80, 90, 100}},         // three quarters of the way to P10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    uint8_t bgra[4] = {}, rgb[3] = {};
    HXRectifyBGRA8ToBGRA8(&c.entry, src, 2, 1, 1, bgra);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bgra[i], c.expected[i]) << i;
    // The same source read as RGB8 rows of 2 pixels (6 bytes a row).
    const uint8_t rgbSrc[12] = {src[0], src[1], src[2], src[4], src[5], src[6],
                                src[8], src[9], src[10], src[12], src[13], src[14]};
    HXRectifyRGB8ToRGB8(&c.entry, rgbSrc, 2, 1, 1, rgb);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rgb[i], c.expected[i]) << i;
  }
}

// Entries on the last column or row (clamped rays) read no neighbour outside the image: the
// source here is exactly the image, so a read past it would be out of bounds.
TEST(RectifyImage, TablesNeverReadPastTheSourceImage) {
  const int sw = 5, sh = 4;
  const auto src = randomImage(static_cast<size_t>(sw) * sh * 4, 3);
  // A target that sees well beyond the source on every side, at sub-pixel steps.
  const auto table = build(source(sw, sh, 1, 0, 0), kIdentity, target(40, 40, 4, 20, 20));
  std::vector<uint8_t> dst(40 * 40 * 4);
  HXRectifyBGRA8ToBGRA8(table.data(), src.data(), sw, 40, 40, dst.data());
  // The bottom-right corner of the target is the last source pixel.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(dst[(40 * 40 - 1) * 4 + c], src[(sw * sh - 1) * 4 + c]);
  // A hand-made entry past the last column repeats the edge pixel.
  const unsigned past = entry((sw - 1) * 32 + 16, 0);
  uint8_t out[4];
  HXRectifyBGRA8ToBGRA8(&past, src.data(), sw, 1, 1, out);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(out[c], src[(sw - 1) * 4 + c]);
}

TEST(RectifyImage, EmptySizesWriteNothing) {
  const unsigned e = 0;
  const uint8_t src[4] = {1, 2, 3, 4};
  uint8_t dst[4] = {9, 9, 9, 9};
  HXRectifyBGRA8ToBGRA8(&e, src, 1, 0, 1, dst);
  HXRectifyBGRA8ToBGRA8(&e, src, 1, 1, 0, dst);
  HXRectifyRGB8ToRGB8(&e, src, 0, 1, 1, dst);
  for (uint8_t b : dst) EXPECT_EQ(b, 9);
}

}  // namespace
