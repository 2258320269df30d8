// The inverse UV map and the nearest-neighbour remap in every class: the cell goldens (full,
// mirrored, one corner invalid, overlapping, degenerate, one pixel wide, normalised), clipping,
// properties on random affine and perspective UV maps, and the remap's rounding against a
// brute-force loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "ProjPrimitives.h"
#include "core/Testing.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

class ProjInvMapTest : public PerClassTest {};
ZPK_INSTANTIATE_PER_CLASS(ProjInvMapTest);
class ProjRemapTest : public PerClassTest {};
ZPK_INSTANTIATE_PER_CLASS(ProjRemapTest);

// A UV map of w x h pairs, packed, every entry invalid until set.
struct UvMap {
  UvMap(int32_t w, int32_t h) : w(w), h(h), uv(std::size_t(2) * w * h, -1.0f) {}
  // Source pixel (j, i) lands on destination point (x, y) of a dw x dh destination.
  void at(int32_t j, int32_t i, float x, float y, float dw, float dh) {
    uv[std::size_t(2) * (i * w + j)] = x / dw;
    uv[std::size_t(2) * (i * w + j) + 1] = y / dh;
  }
  int32_t w, h;
  std::vector<float> uv;
};

// An inverse map destination with its guard pages, pre-set to a value the fill must replace.
struct InvDst {
  InvDst(int32_t w, int32_t h) : w(w), h(h), buf(std::size_t(8) * w * h) {
    for (std::size_t k = 0; k < std::size_t(2) * w * h; ++k) data()[k] = 7.0f;
  }
  float* data() const { return reinterpret_cast<float*>(buf.data()); }
  float u(int32_t X, int32_t Y) const { return data()[std::size_t(2) * (Y * w + X)]; }
  float v(int32_t X, int32_t Y) const { return data()[std::size_t(2) * (Y * w + X) + 1]; }
  int32_t w, h;
  GuardedBuffer buf;
};

ZpkResult inverse(const UvMap& m, InvDst& d, int32_t normalise, ZpkRect region) {
  return zpkProjInvUVMap(m.uv.data() + std::size_t(2) * (region.y * m.w + region.x), 8 * m.w, {m.w, m.h}, &region,
                         d.data(), 8 * d.w, {d.w, d.h}, normalise);
}
ZpkResult inverse(const UvMap& m, InvDst& d, int32_t normalise = 0) { return inverse(m, d, normalise, {0, 0, m.w, m.h}); }

// Counts the written pixels; each written one must hold (u, v), every other (-1, -1).
template <typename Covered>
void expectCover(const InvDst& d, Covered covered, float u, float v, int expectedCount) {
  int count = 0;
  for (int32_t Y = 0; Y < d.h; ++Y) {
    for (int32_t X = 0; X < d.w; ++X) {
      if (covered(X, Y)) {
        ++count;
        ASSERT_EQ(d.u(X, Y), u) << X << "," << Y;
        ASSERT_EQ(d.v(X, Y), v) << X << "," << Y;
      } else {
        ASSERT_EQ(d.u(X, Y), -1.0f) << X << "," << Y;
        ASSERT_EQ(d.v(X, Y), -1.0f) << X << "," << Y;
      }
    }
  }
  EXPECT_EQ(count, expectedCount);
}

TEST_P(ProjInvMapTest, EveryUInvalidLeavesMinusOneEverywhere) {
  UvMap m(6, 5);
  for (std::size_t k = 1; k < m.uv.size(); k += 2) m.uv[k] = 0.5f;  // v alone does not make a corner valid
  m.uv[0] = kNaN;
  InvDst d(9, 4);
  ASSERT_EQ(inverse(m, d), ZPK_OK);
  expectCover(d, [](int32_t, int32_t) { return false; }, 0, 0, 0);
}

// The square cell from (a, a) to (a + s, a + s): every pixel of the square but the right column
// and the bottom row below and right of the top-left corner.
bool squareCover(int32_t X, int32_t Y, int32_t a, int32_t s) {
  if (X < a || Y < a || X > a + s || Y > a + s) return false;
  return !(X == a + s && Y > a) && !(Y == a + s && X > a);
}

TEST_P(ProjInvMapTest, ASquareCellCoversItsPixelsInWideAndNarrowDestinations) {
  struct Case {
    int32_t dw, dh, a, s, count;
  };
  // 32 wide takes the four-pixel form of classes 5 to 7, 4 wide the narrow one.
  for (const Case c : {Case{32, 32, 10, 10, 102}, Case{4, 8, 1, 2, 6}, Case{8, 8, 0, 7, 51}}) {
    SCOPED_TRACE("destination " + std::to_string(c.dw) + "x" + std::to_string(c.dh));
    const float lo = float(c.a), hi = float(c.a + c.s), dw = float(c.dw), dh = float(c.dh);
    for (bool mirrored : {false, true}) {
      UvMap m(2, 2);
      m.at(0, 0, mirrored ? hi : lo, lo, dw, dh);
      m.at(1, 0, mirrored ? lo : hi, lo, dw, dh);
      m.at(0, 1, mirrored ? hi : lo, hi, dw, dh);
      m.at(1, 1, mirrored ? lo : hi, hi, dw, dh);
      for (int32_t normalise : {0, 1}) {
        InvDst d(c.dw, c.dh);
        ASSERT_EQ(inverse(m, d, normalise), ZPK_OK);
        const float value = normalise ? 0.25f : 0.5f;
        expectCover(d, [&](int32_t X, int32_t Y) { return squareCover(X, Y, c.a, c.s); }, value, value, c.count);
      }
    }
  }
}

TEST_P(ProjInvMapTest, AnInvalidCornerLeavesTheTriangleWithItsLongEdge) {
  UvMap m(2, 2);
  m.at(0, 0, 10, 10, 32, 32);
  m.at(1, 0, 20, 10, 32, 32);
  m.at(0, 1, 10, 20, 32, 32);
  InvDst d(32, 32);
  ASSERT_EQ(inverse(m, d), ZPK_OK);
  expectCover(d, [](int32_t X, int32_t Y) { return X >= 10 && Y >= 10 && X + Y <= 30; }, 0.5f, 0.5f, 66);
  EXPECT_EQ(d.u(15, 15), 0.5f);
  EXPECT_EQ(d.u(16, 15), -1.0f);
}

TEST_P(ProjInvMapTest, TheUpperThenTheLeftCellKeepsAPixelBothCover) {
  // Three source pixels in a row: cell (0, 0) over x 10..20, y 10..20; cell (1, 0) folds back to
  // x = 12 and reaches from y = 5 to 25, over most of cell (0, 0) and above it.
  UvMap row(3, 2);
  row.at(0, 0, 10, 10, 32, 32);
  row.at(1, 0, 20, 10, 32, 32);
  row.at(2, 0, 12, 5, 32, 32);
  row.at(0, 1, 10, 20, 32, 32);
  row.at(1, 1, 20, 20, 32, 32);
  row.at(2, 1, 12, 25, 32, 32);
  InvDst d(32, 32);
  ASSERT_EQ(inverse(row, d), ZPK_OK);
  EXPECT_EQ(d.u(11, 12), 0.5f);
  EXPECT_EQ(d.u(17, 15), 0.5f) << "both cover it: the left one keeps it";
  EXPECT_EQ(d.u(16, 8), 1.5f);
  EXPECT_EQ(d.v(16, 8), 0.5f);

  // Cell (0, 1) folds back up to y = 12 and widens to x 5..25.
  UvMap column(2, 3);
  column.at(0, 0, 10, 10, 32, 32);
  column.at(1, 0, 20, 10, 32, 32);
  column.at(0, 1, 10, 20, 32, 32);
  column.at(1, 1, 20, 20, 32, 32);
  column.at(0, 2, 5, 12, 32, 32);
  column.at(1, 2, 25, 12, 32, 32);
  InvDst e(32, 32);
  ASSERT_EQ(inverse(column, e), ZPK_OK);
  EXPECT_EQ(e.v(12, 11), 0.5f);
  EXPECT_EQ(e.v(15, 15), 0.5f) << "both cover it: the upper one keeps it";
  EXPECT_EQ(e.v(7, 14), 1.5f);
  EXPECT_EQ(e.u(7, 14), 0.5f);
}

TEST_P(ProjInvMapTest, DegenerateCellsAndNarrowRegionsWriteNothing) {
  UvMap point(2, 2);
  for (int32_t j = 0; j < 2; ++j)
    for (int32_t i = 0; i < 2; ++i) point.at(j, i, 12.5f, 7.25f, 32, 32);
  InvDst d(32, 16);
  ASSERT_EQ(inverse(point, d), ZPK_OK);
  expectCover(d, [](int32_t, int32_t) { return false; }, 0, 0, 0);

  // A region one pixel wide (or high) has no cells, however valid its map.
  UvMap full(4, 4);
  for (int32_t j = 0; j < 4; ++j)
    for (int32_t i = 0; i < 4; ++i) full.at(j, i, 4.0f * j, 4.0f * i, 16, 16);
  for (const ZpkRect r : {ZpkRect{1, 0, 1, 4}, ZpkRect{0, 2, 4, 1}}) {
    InvDst e(16, 16);
    ASSERT_EQ(inverse(full, e, 0, r), ZPK_OK);
    expectCover(e, [](int32_t, int32_t) { return false; }, 0, 0, 0);
  }
  // Huge, infinite and NaN positions give empty boxes or clipped ones, never a crash.
  UvMap wild(5, 4);
  const float values[] = {1e30f, -1e30f, std::numeric_limits<float>::infinity(), kNaN, 3e9f, 0.5f, 0.25f};
  for (std::size_t k = 0; k < wild.uv.size(); ++k) wild.uv[k] = values[(k * 3 + k / 7) % 7];
  InvDst f(16, 16);
  EXPECT_EQ(inverse(wild, f), ZPK_OK);
}

TEST_P(ProjInvMapTest, NormalisedCoordinatesOfA640x480Source) {
  UvMap m(640, 480);
  m.at(0, 0, 10, 10, 64, 64);
  m.at(1, 0, 20, 10, 64, 64);
  m.at(0, 1, 10, 20, 64, 64);
  m.at(1, 1, 20, 20, 64, 64);
  InvDst d(64, 64);
  ASSERT_EQ(inverse(m, d, 1), ZPK_OK);
  EXPECT_FLOAT_EQ(d.u(12, 12), 0.00078125f);
  EXPECT_FLOAT_EQ(d.v(12, 12), 0.0010416667f);
  EXPECT_EQ(d.u(12, 12), 0.5f * float(1.0 / 640.0));
}

TEST_P(ProjInvMapTest, RegionsAreClippedToTheSourceAndPlaceTheirCoordinates) {
  UvMap m(8, 6);
  for (int32_t j = 0; j < 8; ++j)
    for (int32_t i = 0; i < 6; ++i) m.at(j, i, 4.0f * j, 4.0f * i, 32, 24);
  // Inside: 0. Cell (j, i) of a region at (2, 1) writes (j + 2.5, i + 1.5).
  InvDst d(32, 24);
  ASSERT_EQ(inverse(m, d, 0, {2, 1, 4, 3}), ZPK_OK);
  EXPECT_EQ(d.u(9, 5), 2.5f);
  EXPECT_EQ(d.v(9, 5), 1.5f);
  EXPECT_EQ(d.u(7, 5), -1.0f);
  EXPECT_EQ(d.u(21, 5), -1.0f) << "the region's three columns of cells end at x = 20";
  // Past the right edge and the bottom: clipped, the same cells written, 48.
  InvDst e(32, 24);
  ASSERT_EQ(inverse(m, e, 0, {5, 3, 10, 10}), ZPK_WARN_REGION_CLIPPED);
  EXPECT_EQ(e.u(21, 13), 5.5f);
  EXPECT_EQ(e.v(21, 13), 3.5f);
  EXPECT_EQ(e.u(27, 19), 6.5f);
  InvDst f(32, 24);
  ASSERT_EQ(inverse(m, f, 0, {0, 0, 8, 7}), ZPK_WARN_REGION_CLIPPED);
  // A region starting at the width is refused before anything is written.
  InvDst g(32, 24);
  const ZpkRect atWidth{8, 0, 1, 1};
  EXPECT_EQ(zpkProjInvUVMap(m.uv.data(), 64, {8, 6}, &atWidth, g.data(), 256, {32, 24}, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(g.u(0, 0), 7.0f);
  // A destination whose float row has no 32-bit count.
  const ZpkRect inside{0, 0, 2, 2};
  EXPECT_EQ(zpkProjInvUVMap(m.uv.data(), 64, {8, 6}, &inside, g.data(), 256, {INT32_MAX / 2 + 1, 1}, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(g.u(0, 0), 7.0f);
}

// ---- Properties on random maps --------------------------------------------------------------

// A destination point of source pixel (j, i) and back, in double.
struct Warp {
  double h[9];  // homography, row-major; affine when h[6] = h[7] = 0
  void forward(double j, double i, double& x, double& y) const {
    const double w = h[6] * j + h[7] * i + h[8];
    x = (h[0] * j + h[1] * i + h[2]) / w;
    y = (h[3] * j + h[4] * i + h[5]) / w;
  }
  void backward(double x, double y, double& j, double& i) const {
    // The inverse of the 3 x 3 matrix by cofactors.
    const double a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7], l = h[8];
    const double A = e * l - f * k, B = -(d * l - f * g), C = d * k - e * g;
    const double D = -(b * l - c * k), E = a * l - c * g, F = -(a * k - b * g);
    const double G = b * f - c * e, H = -(a * f - c * d), I = a * e - b * d;
    const double w = C * x + F * y + I;
    j = (A * x + D * y + G) / w;
    i = (B * x + E * y + H) / w;
  }
};

Warp randomWarp(std::mt19937& rng, bool perspective) {
  std::uniform_real_distribution<double> u(-1, 1);
  Warp w;
  // Every corner lands inside the destination, so that no cell loses a corner.
  const double angle = 0.3 * u(rng), scale = 1.0 + 0.3 * u(rng), shear = 0.2 * u(rng);
  w.h[0] = scale * std::cos(angle);
  w.h[1] = -scale * std::sin(angle) + shear;
  w.h[2] = 14 + 2 * u(rng);
  w.h[3] = scale * std::sin(angle);
  w.h[4] = scale * std::cos(angle);
  w.h[5] = 12 + 2 * u(rng);
  w.h[6] = perspective ? 0.004 * u(rng) : 0;
  w.h[7] = perspective ? 0.004 * u(rng) : 0;
  w.h[8] = 1;
  return w;
}

struct Sample {
  int32_t sw = 24, sh = 18, dw = 72, dh = 60;
  Warp warp;
  UvMap map{24, 18};
  void build() {
    for (int32_t i = 0; i < sh; ++i)
      for (int32_t j = 0; j < sw; ++j) {
        double x, y;
        warp.forward(j, i, x, y);
        map.at(j, i, float(x), float(y), float(dw), float(dh));
      }
  }
};

// Distance of source position (j, i) from the nearest cell line, in source pixels.
double edgeDistance(double j, double i) {
  const double dj = std::fabs(j - std::round(j)), di = std::fabs(i - std::round(i));
  return dj < di ? dj : di;
}

TEST_P(ProjInvMapTest, RandomAffineAndPerspectiveMapsFillTheirCellsWithoutHoles) {
  // Single-precision positions: a pixel this close to a cell line may fall on either side.
  constexpr double kTol = 1e-2;
  std::mt19937 rng(74);
  for (int trial = 0; trial < 12; ++trial) {
    const bool perspective = trial % 2 == 1;
    SCOPED_TRACE("trial " + std::to_string(trial) + (perspective ? " perspective" : " affine"));
    Sample s;
    s.warp = randomWarp(rng, perspective);
    s.build();
    InvDst d(s.dw, s.dh);
    ASSERT_EQ(inverse(s.map, d), ZPK_OK);

    // Class 0 is the reference of the other classes.
    const int32_t own = cls();
    zpk::testing::forceDispatchIndex(0);
    InvDst ref(s.dw, s.dh);
    ASSERT_EQ(inverse(s.map, ref), ZPK_OK);
    zpk::testing::forceDispatchIndex(own);

    for (int32_t Y = 0; Y < s.dh; ++Y) {
      for (int32_t X = 0; X < s.dw; ++X) {
        double j, i;
        s.warp.backward(X, Y, j, i);
        const bool inside = j > kTol && i > kTol && j < s.sw - 1 - kTol && i < s.sh - 1 - kTol;
        const float u = d.u(X, Y), v = d.v(X, Y);
        if (u == -1.0f) {
          // No holes: a pixel strictly inside the covered area belongs to some cell.
          ASSERT_FALSE(inside && edgeDistance(j, i) > kTol) << X << "," << Y;
          ASSERT_EQ(v, -1.0f);
          continue;
        }
        // A written pixel lies in (the closure of) the cell it names.
        const double cj = u - 0.5, ci = v - 0.5;
        ASSERT_GE(j, cj - kTol) << X << "," << Y;
        ASSERT_LE(j, cj + 1 + kTol) << X << "," << Y;
        ASSERT_GE(i, ci - kTol) << X << "," << Y;
        ASSERT_LE(i, ci + 1 + kTol) << X << "," << Y;
        // The classes agree away from the cell lines.
        if (edgeDistance(j, i) > kTol) {
          ASSERT_EQ(u, ref.u(X, Y)) << X << "," << Y;
          ASSERT_EQ(v, ref.v(X, Y)) << X << "," << Y;
        }
      }
    }
  }
}

// ---- Remap ----------------------------------------------------------------------------------

// The projection's rounding, pixel by pixel, in double.
uint16_t referencePixel(const std::vector<uint16_t>& src, int32_t sw, int32_t sh, float x, float y, uint16_t fill) {
  auto index = [](float v) -> int64_t {
    const double s = double(v) + 1.5;
    if (!(s > -2147483649.0 && s < 2147483648.0)) return -1;
    return int64_t(std::trunc(s)) - 1;
  };
  const int64_t c = index(x), r = index(y);
  if (c < 0 || c >= sw || r < 0 || r >= sh) return fill;
  return src[std::size_t(r * sw + c)];
}

TEST_P(ProjRemapTest, EdgeCoordinatesRoundAsThePartSays) {
  const int32_t sw = 9, sh = 4;
  std::vector<uint16_t> src(std::size_t(sw) * sh);
  for (std::size_t k = 0; k < src.size(); ++k) src[k] = uint16_t(1000 + k);
  struct Entry {
    float x, y;
    int32_t c, r;  // -1: the fill
  };
  const float w = float(sw);
  const Entry table[] = {{-0.5f, -0.5f, 0, 0}, {-0.51f, 0, -1, -1}, {w - 0.5f, 0, -1, -1}, {w - 0.51f, 0, sw - 1, 0},
                         {-1, -1, -1, -1},     {kNaN, 1, -1, -1},   {1, kNaN, -1, -1},     {1e10f, 1, -1, -1},
                         {-1e10f, 1, -1, -1},  {2.49f, 3.4f, 2, 3}, {2.5f, 0.5f, 3, 1},    {0, 3.6f, -1, -1},
                         {3e9f, 0, -1, -1},    {-3e9f, 0, -1, -1},  {8.2f, 2.7f, 8, 3}};
  const int32_t n = int32_t(sizeof table / sizeof table[0]);
  // Every entry at every position of a row, so that each meets the groups, pairs and single pixel.
  for (int32_t width = 1; width <= 20; ++width) {
    std::vector<float> map(std::size_t(2) * width * n);
    for (int32_t row = 0; row < n; ++row)
      for (int32_t j = 0; j < width; ++j) {
        const Entry& e = table[(row + j) % n];
        map[std::size_t(2 * (row * width + j))] = e.x;
        map[std::size_t(2 * (row * width + j) + 1)] = e.y;
      }
    std::vector<uint16_t> dst(std::size_t(width) * n + 1, 0xBEEF);
    ASSERT_EQ(zpkProjRemap(src.data(), {sw, sh}, 2 * sw, map.data(), 8 * width, dst.data(), {width, n}, 2 * width, 1,
                           7),
              ZPK_OK);
    for (int32_t row = 0; row < n; ++row)
      for (int32_t j = 0; j < width; ++j) {
        const Entry& e = table[(row + j) % n];
        const uint16_t expected = e.c < 0 ? 7 : src[std::size_t(e.r * sw + e.c)];
        ASSERT_EQ(dst[std::size_t(row * width + j)], expected) << "width " << width << " entry " << (row + j) % n;
      }
    EXPECT_EQ(dst.back(), 0xBEEF);
  }
}

TEST_P(ProjRemapTest, RandomMapsMatchTheBruteForceLoopInsideGuardPages) {
  std::mt19937 rng(203);
  std::uniform_real_distribution<float> pos(-3.0f, 40.0f);
  for (int trial = 0; trial < 20; ++trial) {
    const int32_t sw = 5 + trial, sh = 3 + trial % 7, dw = 1 + (trial * 7) % 37, dh = 1 + trial % 5;
    std::vector<uint16_t> src(std::size_t(sw) * sh);
    for (uint16_t& s : src) s = uint16_t(rng());
    // Map rows padded, destination rows padded and bottom-up.
    const int32_t mapStep = 8 * dw + 8, dstStep = 2 * dw + 6;
    std::vector<float> map(std::size_t(mapStep / 4) * dh);
    for (float& m : map) {
      float v = pos(rng);
      // Away from half-way points: single and double sums then agree in every class.
      if (std::fabs(v + 0.5f - std::round(v + 0.5f)) < 1e-3f) v += 0.01f;
      m = v;
    }
    GuardedBuffer dst(std::size_t(dstStep) * (dh - 1) + 2 * dw, GuardedBuffer::Place::Tail);
    std::memset(dst.data(), 0xEE, dst.size());
    uint16_t* last = reinterpret_cast<uint16_t*>(dst.data() + std::size_t(dstStep) * (dh - 1));
    ASSERT_EQ(zpkProjRemap(src.data(), {sw, sh}, 2 * sw, map.data(), mapStep, last, {dw, dh}, -dstStep, 1, 0xFFFF),
              ZPK_OK);
    for (int32_t i = 0; i < dh; ++i)
      for (int32_t j = 0; j < dw; ++j) {
        const float x = map[std::size_t(i) * mapStep / 4 + 2 * j], y = map[std::size_t(i) * mapStep / 4 + 2 * j + 1];
        uint16_t got;
        std::memcpy(&got, dst.data() + std::size_t(dstStep) * (dh - 1 - i) + 2 * j, 2);
        ASSERT_EQ(got, referencePixel(src, sw, sh, x, y, 0xFFFF)) << trial << ": " << j << "," << i;
      }
    // The gaps between the destination rows stay.
    for (int32_t i = 0; i + 1 < dh; ++i)
      for (int32_t k = 2 * dw; k < dstStep; ++k) ASSERT_EQ(dst.data()[std::size_t(dstStep) * i + k], 0xEE);
  }
}

TEST_P(ProjRemapTest, SourceCornersAreReadWithoutLeavingTheSource) {
  // Every source corner and a few inner pixels, at exact coordinates, from a source that ends at
  // (or starts right after) a guard page; the destination's width meets every group size.
  const int32_t dw = 47, dh = 3;
  for (const GuardedBuffer::Place place : {GuardedBuffer::Place::Tail, GuardedBuffer::Place::Head})
    for (const int32_t sw : {1, 2, 3, 17})
      for (const int32_t sh : {1, 4})
        for (const bool bottomUp : {false, true}) {
          GuardedBuffer buf(std::size_t(2) * sw * sh, place);
          uint16_t* plane = reinterpret_cast<uint16_t*>(buf.data());
          for (int32_t k = 0; k < sw * sh; ++k) plane[k] = uint16_t(40000 + 3 * k);
          const uint16_t* src = bottomUp ? plane + std::size_t(sw) * (sh - 1) : plane;
          const int32_t step = bottomUp ? -2 * sw : 2 * sw;
          const int32_t picks[][2] = {{0, 0}, {sw - 1, sh - 1}, {sw - 1, 0}, {0, sh - 1}, {sw / 2, sh / 2}, {-1, 0}};
          std::vector<float> map(std::size_t(2) * dw * dh);
          for (int32_t k = 0; k < dw * dh; ++k) {
            const auto& pick = picks[(k * 5 + k / 7) % 6];
            map[std::size_t(2 * k)] = float(pick[0]);
            map[std::size_t(2 * k + 1)] = float(pick[1]);
          }
          std::vector<uint16_t> dst(std::size_t(dw) * dh);
          ASSERT_EQ(zpkProjRemap(src, {sw, sh}, step, map.data(), 8 * dw, dst.data(), {dw, dh}, 2 * dw, 1, 9), ZPK_OK);
          for (int32_t k = 0; k < dw * dh; ++k) {
            const auto& pick = picks[(k * 5 + k / 7) % 6];
            const uint16_t expected =
                pick[0] < 0 ? 9 : *reinterpret_cast<const uint16_t*>(reinterpret_cast<const char*>(src) +
                                                                    std::ptrdiff_t(pick[1]) * step + 2 * pick[0]);
            ASSERT_EQ(dst[std::size_t(k)], expected)
                << sw << "x" << sh << (bottomUp ? " bottom-up" : "") << " pixel " << k;
          }
        }
}

TEST_P(ProjRemapTest, SumsJustBelowHalfWayAreSinglePrecisionInTheGroupsOnly) {
  // x + 1.5 rounds to 3 in single precision (column 2) but truncates to 2 in double (column 1).
  const float x = std::nextafter(1.5f, 0.0f);
  const int32_t sw = 4;
  const uint16_t src[sw] = {10, 11, 12, 13};
  for (int32_t w = 1; w <= 40; ++w) {
    std::vector<float> map(std::size_t(2) * w);
    for (int32_t j = 0; j < w; ++j) map[std::size_t(2 * j)] = x, map[std::size_t(2 * j + 1)] = 0.0f;
    std::vector<uint16_t> dst(map.size() / 2);
    ASSERT_EQ(zpkProjRemap(src, {sw, 1}, 2 * sw, map.data(), 8 * w, dst.data(), {w, 1}, 2 * w, 1, 0), ZPK_OK);
    for (int32_t j = 0; j < w; ++j) {
      // Classes 4 and up (class 7 runs class 6's variant) take the sum in groups; the last single
      // pixel of an odd row takes it in double.
      const bool single = cls() >= 4 && !(w % 2 == 1 && j == w - 1);
      EXPECT_EQ(dst[std::size_t(j)], single ? 12 : 11) << "width " << w << " pixel " << j;
    }
  }
}

TEST_P(ProjRemapTest, ChannelsOtherThanOneWriteNothing) {
  const uint16_t src[4] = {1, 2, 3, 4};
  const float map[8] = {0, 0, 1, 0, 0, 1, 1, 1};
  uint16_t dst[4] = {9, 9, 9, 9};
  for (int32_t channels : {0, 3, 4, -1}) EXPECT_EQ(zpkProjRemap(src, {2, 2}, 4, map, 16, dst, {2, 2}, 4, channels, 0), ZPK_ERR_CHANNELS);
  for (uint16_t v : dst) EXPECT_EQ(v, 9);
}

}  // namespace
