// The engine under each processor class this machine can execute (forced through the test-only
// switch); classes it cannot execute are skipped. Every source and target lives in a buffer with
// inaccessible pages on both sides, so any read or write outside it faults.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "RectifyTestSupport.h"
#include "rectify/RectifyOpt.h"
#include "rectify/RectifyRows.h"

// Counts the program's C++ heap allocations, so a test can show that a frame allocates nothing.
namespace {
// Atomic because an engine's worker threads may allocate at the same moment. It is
// constant-initialised, so allocations made while other globals are being constructed find it
// ready.
std::atomic<long> allocations{0};
}
// The replacements pair malloc with free, which the compiler cannot see through once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Only the total matters, so relaxed order is enough. The default array form of new comes
  // through here as well; direct calls to malloc do not.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using hx::rectify::ProcessorClass;
using namespace rectify_test;

// Runs each test body once per processor class. The forced class is state outside the fixture that
// an engine picks up while it is being set up, so SetUp has to force it before the body builds
// one, and TearDown has to clear it before the next test.
class RectifyPerClass : public testing::TestWithParam<ProcessorClass> {
protected:
  void SetUp() override {
    if (!hx::rectify::canRun(GetParam())) {
      GTEST_SKIP() << hx::rectify::processorClassName(GetParam()) << " is not supported by this processor";
    }
    ASSERT_TRUE(hx::rectify::forceProcessorClassForTesting(GetParam()));
  }
  void TearDown() override { hx::rectify::clearForcedProcessorClassForTesting(); }

  // Builds an initialised engine for four-byte input. The default of four threads makes tests that
  // say nothing about threads ask for a team too.
  static std::unique_ptr<RectifyOptFast> engine(const HXCalibIntrinsicsNonRectified& raw, const double* rotation,
                                                const HXCalibIntrinsicsRectified& rect, int outType, int threads = 4) {
    auto e = std::make_unique<RectifyOptFast>();
    e->init(raw, rotation, rect, mycv::HX_8UC4, outType);
    e->setNumThreads(threads);
    return e;
  }
};

std::string className(const testing::TestParamInfo<ProcessorClass>& info) {
  return hx::rectify::processorClassName(info.param);
}

int channelsOf(int outType) { return outType == mycv::HX_8UC3 ? 3 : 4; }

// Rectifies a random source through a fresh engine and compares with the reference resampler.
struct Geometry {
  const char* name;
  HXCalibIntrinsicsNonRectified raw;
  // Borrowed: nine doubles that must outlive the geometry, since only their address is stored.
  const double* rotation;
  HXCalibIntrinsicsRectified rect;
};

// Target widths here are multiples of 8 and source sides at least 2, as init demands; a new entry
// must keep to both. The scale is the source focal length over the target's: 40 / 80 moves half a
// source pixel per target column, 30 / 12 moves 2.5. A two by two source leaves pixel (0, 0) as
// the one possible corner of the blended block.
const Geometry kGeometries[] = {
    {"identity", rawIntrinsics(64, 16, 1, 1, 0, 0), kIdentity, rectIntrinsics(64, 16, 1, 1, 0, 0)},
    {"distorted same size", rawIntrinsics(96, 40, 60, 61, 47.3f, 19.8f, -0.21f, 0.07f, 0.003f, -0.002f, -0.01f),
     kTilt, rectIntrinsics(96, 40, 55, 55, 48.1f, 20.2f)},
    {"zoomed in", rawIntrinsics(64, 32, 40, 40, 31.5f, 15.5f), kIdentity, rectIntrinsics(64, 32, 80, 80, 31.5f, 15.5f)},
    {"zoomed out past the edges", rawIntrinsics(48, 24, 30, 30, 23.5f, 11.5f, 0.1f), kTilt,
     rectIntrinsics(48, 24, 12, 12, 23.5f, 11.5f)},
    {"larger source", rawIntrinsics(160, 90, 100, 100, 80, 45, -0.1f), kTilt, rectIntrinsics(80, 48, 50, 50, 40, 24)},
    {"smaller source", rawIntrinsics(24, 10, 20, 20, 12, 5), kIdentity, rectIntrinsics(40, 16, 33, 33, 20, 8)},
    {"shifted by whole pixels", rawIntrinsics(64, 8, 1, 1, 3, 1), kIdentity, rectIntrinsics(64, 8, 1, 1, 0, 0)},
    {"width 8", rawIntrinsics(8, 4, 1, 1, 0, 0), kIdentity, rectIntrinsics(8, 4, 1, 1, 0, 0)},
    {"two by two source", rawIntrinsics(2, 2, 4, 4, 0.5f, 0.5f), kIdentity, rectIntrinsics(16, 3, 4, 4, 8, 1.5f)},
};

TEST_P(RectifyPerClass, MatchesReferenceForEveryGeometryAndFormat) {
  for (const Geometry& g : kGeometries) {
    for (int outType : {mycv::HX_8UC4, mycv::HX_8UC3}) {
      SCOPED_TRACE(std::string(g.name) + (outType == mycv::HX_8UC3 ? " RGB8" : " BGRA8"));
      // Sized to the byte, so reading one pixel past the last row reaches the inaccessible page.
      // Both formats of a geometry use the same seed and thus the same pixels.
      GuardedBuffer src(std::size_t{4} * g.raw.w * g.raw.h);
      fillRandom(src.data(), src.size(), g.raw.w * 31 + g.rect.rw);
      GuardedBuffer dst(std::size_t{g.rect.rw} * g.rect.rh * channelsOf(outType));
      auto e = engine(g.raw, g.rotation, g.rect, outType);
      // Without this check a silent fallback to another class would still match the reference.
      EXPECT_EQ(e->processorClass(), GetParam());
      e->rectify(src.data(), dst.data());
      const auto expected =
          referenceRectify(packedTable(g.raw, g.rotation, g.rect), src.data(), static_cast<int>(g.raw.w),
                           channelsOf(outType));
      ASSERT_EQ(dst.bytes(), expected);
    }
  }
}

TEST_P(RectifyPerClass, IdentityCopiesExceptLastColumnAndRow) {
  const uint32_t w = 32, h = 6;
  GuardedBuffer src(4 * w * h);
  fillRandom(src.data(), src.size(), 5);
  GuardedBuffer dst(4 * w * h);
  engine(rawIntrinsics(w, h, 1, 1, 0, 0), kIdentity, rectIntrinsics(w, h, 1, 1, 0, 0), mycv::HX_8UC4)
      ->rectify(src.data(), dst.data());
  const auto px = [&](const uint8_t* img, uint32_t x, uint32_t y, int c) { return img[4 * (y * w + x) + c]; };
  // Whole positions give the neighbours weight 0, so the source byte comes through unchanged. The
  // bottom right corner, which blends four pixels, is left to the comparison with the reference.
  for (uint32_t y = 0; y + 1 < h; ++y) {
    for (uint32_t x = 0; x + 1 < w; ++x)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(px(dst.data(), x, y, c), px(src.data(), x, y, c)) << x << "," << y;
    // The last column samples w - 2 with x weight 15.
    for (int c = 0; c < 4; ++c) {
      // The clamp puts the last column at 30 + 31/32, and 31 parts of 32 become weight 15 of 16.
      // With 16 on the left and 32 on the right the result is (16 + 480) >> 4 = 31, so the edge
      // value is not quite reached.
      const int expected = (px(src.data(), w - 2, y, c) + 15 * px(src.data(), w - 1, y, c)) >> 4;
      ASSERT_EQ(px(dst.data(), w - 1, y, c), expected) << "row " << y;
    }
  }
  for (uint32_t x = 0; x + 1 < w; ++x)
    for (int c = 0; c < 4; ++c) {
      const int expected = (px(src.data(), x, h - 2, c) + 15 * px(src.data(), x, h - 1, c)) >> 4;
      ASSERT_EQ(px(dst.data(), x, h - 1, c), expected) << "column " << x;
    }
}

TEST_P(RectifyPerClass, UniformSourceGivesUniformOutput) {
  for (const Geometry& g : kGeometries) {
    SCOPED_TRACE(g.name);
    GuardedBuffer src(std::size_t{4} * g.raw.w * g.raw.h);
    for (std::size_t i = 0; i < src.size(); i += 4) {
      // Position cannot matter in a uniform image, so four different values leave lost weight or
      // swapped channels as the causes of a mismatch.
      src.data()[i] = 10, src.data()[i + 1] = 20, src.data()[i + 2] = 30, src.data()[i + 3] = 40;
    }
    const std::size_t n = std::size_t{g.rect.rw} * g.rect.rh;
    GuardedBuffer bgra(4 * n), rgb(3 * n);
    engine(g.raw, g.rotation, g.rect, mycv::HX_8UC4)->rectify(src.data(), bgra.data());
    engine(g.raw, g.rotation, g.rect, mycv::HX_8UC3)->rectify(src.data(), rgb.data());
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bgra.data()[4 * i], 10);
      ASSERT_EQ(bgra.data()[4 * i + 1], 20);
      ASSERT_EQ(bgra.data()[4 * i + 2], 30);
      ASSERT_EQ(bgra.data()[4 * i + 3], 40);
      // RGB output reverses the first three source bytes and drops the fourth: 10, 20, 30, 40
      // becomes 30, 20, 10.
      ASSERT_EQ(rgb.data()[3 * i], 30);
      ASSERT_EQ(rgb.data()[3 * i + 1], 20);
      ASSERT_EQ(rgb.data()[3 * i + 2], 10);
    }
  }
}

TEST_P(RectifyPerClass, PositionsOutsideTheSourceTakeTheEdge) {
  // Target column j maps to source x = j - 4 and row i to y = i - 2.
  const uint32_t w = 16, h = 8;
  GuardedBuffer src(4 * w * h);
  fillRandom(src.data(), src.size(), 9);
  GuardedBuffer dst(4 * w * h);
  engine(rawIntrinsics(w, h, 1, 1, 0, 0), kIdentity, rectIntrinsics(w, h, 1, 1, 4, 2), mycv::HX_8UC4)
      ->rectify(src.data(), dst.data());
  // Here x runs from -4 to -1 and y from -2 to -1. Both clamp to 0 without a fraction, so the
  // result is source pixel (0, 0) exactly, with no blending.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) EXPECT_EQ(dst.data()[4 * (y * w + x) + c], src.data()[c]);
  // Left of the image only: column 0 of the source row.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(dst.data()[4 * (3 * w + 1) + c], src.data()[4 * (1 * w) + c]);
}

TEST_P(RectifyPerClass, NonFiniteGeometryStaysInsideTheSource) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const double nanRotation[9] = {1, 0, 0, 0, std::nan(""), 0, 0, 0, 1};
  const uint32_t w = 24, h = 8;
  const struct {
    const char* name;
    HXCalibIntrinsicsNonRectified raw;
    const double* rotation;
    HXCalibIntrinsicsRectified rect;
  } cases[] = {
      {"NaN focal length", rawIntrinsics(w, h, nan, 1, 0, 0), kIdentity, rectIntrinsics(w, h, 1, 1, 0, 0)},
      {"NaN rotation", rawIntrinsics(w, h, 1, 1, 0, 0), nanRotation, rectIntrinsics(w, h, 1, 1, 0, 0)},
      {"infinite distortion", rawIntrinsics(w, h, 10, 10, 12, 4, inf), kIdentity, rectIntrinsics(w, h, 10, 10, 12, 4)},
      {"huge positions", rawIntrinsics(w, h, 1e30f, -1e30f, 0, 0), kIdentity, rectIntrinsics(w, h, 1, 1, 5, 3)},
      {"zero rectified focal length", rawIntrinsics(w, h, 1, 1, 0, 0), kIdentity, rectIntrinsics(w, h, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is examined before the engine runs, so a position out of range is reported with
    // its value instead of ending in a fault on a guard page.
    const auto table = packedTable(c.raw, c.rotation, c.rect);
    for (uint32_t e : table) {
      // The low half of an entry is x in 1/32 pixel: five fraction bits, then the column. The high
      // half holds y in the same way, so the row starts at bit 21. The blend also reads the next
      // column and row, hence the limits w - 2 = 22 and h - 2 = 6.
      ASSERT_LE((e & 0xFFFFu) >> 5, w - 2);
      ASSERT_LE(e >> 21, h - 2);
    }
    GuardedBuffer src(4 * w * h), dst(3 * w * h);
    fillRandom(src.data(), src.size(), 3);
    engine(c.raw, c.rotation, c.rect, mycv::HX_8UC3)->rectify(src.data(), dst.data());
    ASSERT_EQ(dst.bytes(), referenceRectify(table, src.data(), w, 3));
  }
  // Not a number becomes 0: every pixel then reads source pixel (0, 0) alone.
  const auto table = packedTable(rawIntrinsics(w, h, nan, nan, 0, 0), kIdentity, rectIntrinsics(w, h, 1, 1, 0, 0));
  // Entry 0 means column 0, row 0 and no fraction. NaN has to be replaced before the conversion to
  // an integer, which C++ leaves undefined for it.
  for (uint32_t e : table) ASSERT_EQ(e, 0u);
}

TEST_P(RectifyPerClass, GroupsOfALargerSourceAreAllIrregular) {
  // Target column j maps to source column (j - 40) / 50 * 100 + 80 = 2j, so neighbouring target
  // pixels lie two source columns apart.
  const auto raw = rawIntrinsics(160, 90, 100, 100, 80, 45);
  const auto rect = rectIntrinsics(80, 48, 50, 50, 40, 24);
  auto e = engine(raw, kIdentity, rect, mycv::HX_8UC4);
  const int g = hx::rectify::rowRoutines(GetParam()).groupSize;
  for (const auto& row : e->getIrregularGroups()) {
    // Entries are the first columns of the groups: a group size of 4 gives 20 of them, 0, 4 and so
    // on up to 76.
    ASSERT_EQ(row.size(), 80u / g);
    for (std::size_t k = 0; k < row.size(); ++k) ASSERT_EQ(row[k], k * g);
  }
}

TEST_P(RectifyPerClass, RegularGroupsOfASameSizeTarget) {
  // Width 8, identity: the first group maps to four consecutive pixels, the last is irregular.
  auto straight = engine(rawIntrinsics(8, 3, 1, 1, 0, 0), kIdentity, rectIntrinsics(8, 3, 1, 1, 0, 0), mycv::HX_8UC4);
  // Halved focal length: every second target pixel repeats a source column.
  auto stretched =
      engine(rawIntrinsics(8, 3, 1, 1, 0, 0), kIdentity, rectIntrinsics(8, 3, 2, 1, 0, 0), mycv::HX_8UC4);
  // The lists assume groups of four. In the straight map columns 4 to 7 are irregular because
  // column 7 is clamped to 6 + 31/32. In the stretched map columns 0 to 3 land on 0, 0.5, 1 and
  // 1.5, whose whole parts 0, 0, 1, 1 are not consecutive.
  if (GetParam() != ProcessorClass::Scalar) {
    for (const auto& row : straight->getIrregularGroups()) EXPECT_EQ(row, std::vector<uint16_t>({4}));
    for (const auto& row : stretched->getIrregularGroups()) EXPECT_EQ(row, std::vector<uint16_t>({0, 4}));
  } else {
    // Scalar groups are single pixels, so the clamped column is listed alone.
    for (const auto& row : straight->getIrregularGroups()) EXPECT_EQ(row, std::vector<uint16_t>({7}));
  }
}

TEST_P(RectifyPerClass, RgbRowsWriteNothingBeyondTheRow) {
  // Same size with whole-pixel shifts: all groups but the last are regular. Each row is checked
  // against the reference, and the guard page catches a store past the last row.
  const uint32_t w = 64, h = 5;
  const auto raw = rawIntrinsics(w, h, 1, 1, 0, 0);
  const auto rect = rectIntrinsics(w, h, 1, 1, 0, 0);
  GuardedBuffer src(4 * w * h), dst(3 * w * h);
  fillRandom(src.data(), src.size(), 21);
  std::memset(dst.data(), 0xEE, dst.size());
  engine(raw, kIdentity, rect, mycv::HX_8UC3)->rectify(src.data(), dst.data());
  EXPECT_EQ(dst.bytes(), referenceRectify(packedTable(raw, kIdentity, rect), src.data(), w, 3));
}

TEST_P(RectifyPerClass, ThreadCountDoesNotChangeTheResult) {
  const auto raw = rawIntrinsics(96, 64, 70, 70, 48, 32, -0.2f, 0.05f);
  const auto rect = rectIntrinsics(96, 64, 60, 60, 48, 32);
  GuardedBuffer src(4 * 96 * 64);
  fillRandom(src.data(), src.size(), 77);
  std::vector<std::vector<uint8_t>> results;
  // 64 rows do not divide evenly by 3, and 128 threads outnumber the rows, yet the getter still
  // has to report the number asked for.
  for (int threads : {1, 2, 3, 128}) {
    GuardedBuffer dst(4 * 96 * 64);
    auto e = engine(raw, kTilt, rect, mycv::HX_8UC4, threads);
    EXPECT_EQ(e->getNumThreads(), threads);
    e->rectify(src.data(), dst.data());
    results.push_back(dst.bytes());
  }
  for (const auto& r : results) EXPECT_EQ(r, results.front());
}

// One engine's team across frames: it grows, shrinks and grows again, and each frame's rows are
// all written once, by no more threads than asked for.
TEST_P(RectifyPerClass, ThreadCountChangesBetweenFramesOfOneEngine) {
  const auto raw = rawIntrinsics(96, 64, 70, 70, 48, 32, -0.2f, 0.05f);
  const auto rect = rectIntrinsics(96, 64, 60, 60, 48, 32);
  GuardedBuffer src(4 * 96 * 64);
  fillRandom(src.data(), src.size(), 78);
  std::vector<uint8_t> want;
  {
    GuardedBuffer dst(4 * 96 * 64);
    engine(raw, kTilt, rect, mycv::HX_8UC4, 1)->rectify(src.data(), dst.data());
    want = dst.bytes();
  }
  auto e = engine(raw, kTilt, rect, mycv::HX_8UC4, 1);
  // The engine is kept across the series, so threads left from a larger team must stay out of a
  // smaller frame: after 4 comes 1, after 5 comes 3. The last 5 needs them back.
  for (int threads : {4, 1, 2, 5, 3, 1, 5}) {
    e->setNumThreads(threads);
    GuardedBuffer dst(4 * 96 * 64);
    // A row that no thread takes keeps this value and shows up in the comparison.
    std::memset(dst.data(), 0xEE, dst.size());
    e->rectify(src.data(), dst.data());
    EXPECT_EQ(dst.bytes(), want) << threads << " threads";
    EXPECT_GE(e->threadsOfLastRectify(), 1);
    EXPECT_LE(e->threadsOfLastRectify(), threads);
  }
}

TEST_P(RectifyPerClass, EmptyTargetWritesNothing) {
  // The target is a real buffer although nothing may be written, because rectify refuses null
  // pointers. Both a height of 0 and a width of 0 pass init, 0 being a multiple of 8.
  std::vector<uint8_t> src(4 * 16 * 4, 1), dst(64, 0xAB);
  engine(rawIntrinsics(16, 4, 1, 1, 0, 0), kIdentity, rectIntrinsics(16, 0, 1, 1, 0, 0), mycv::HX_8UC4)
      ->rectify(src.data(), dst.data());
  engine(rawIntrinsics(16, 4, 1, 1, 0, 0), kIdentity, rectIntrinsics(0, 4, 1, 1, 0, 0), mycv::HX_8UC3)
      ->rectify(src.data(), dst.data());
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xAB));
}

// The full list is used; classes this processor lacks are reported as skipped instead of vanishing
// from the results.
INSTANTIATE_TEST_SUITE_P(Classes, RectifyPerClass, testing::ValuesIn(hx::rectify::kProcessorClasses), className);

// Every class beside the per-pixel routines on a camera-sized frame, bit for bit, with and without
// the contiguous groups of a same-size target.
TEST(RectifyClasses, GroupRoutinesEqualPerPixelRoutines) {
  const auto raw = rawIntrinsics(640, 480, 610, 612, 318.7f, 241.2f, -0.28f, 0.09f, 0.0012f, -0.0008f, -0.012f);
  const auto rect = rectIntrinsics(640, 480, 560, 560, 322.5f, 238.5f);
  const auto larger = rectIntrinsics(320, 240, 280, 280, 160.5f, 120.5f);
  const auto straight = rectIntrinsics(640, 480, 610, 612, 318.7f, 241.2f);
  GuardedBuffer src(4 * 640 * 480);
  fillRandom(src.data(), src.size(), 2024);
  for (const auto& target : {rect, larger, straight}) {
    for (int outType : {mycv::HX_8UC4, mycv::HX_8UC3}) {
      // Filled by the Scalar pass and compared by the later ones, so Scalar has to come first in
      // kProcessorClasses; otherwise a class would be compared with an empty vector.
      std::vector<uint8_t> reference;
      for (ProcessorClass c : hx::rectify::kProcessorClasses) {
        if (!hx::rectify::canRun(c)) continue;
        ASSERT_TRUE(hx::rectify::forceProcessorClassForTesting(c));
        RectifyOptFast e;
        e.init(raw, kTilt, target, mycv::HX_8UC4, outType);
        // The engine keeps the class it took during init, as the next check confirms. Clearing at
        // once means that no later failure can leave the class forced for other tests.
        hx::rectify::clearForcedProcessorClassForTesting();
        EXPECT_EQ(e.processorClass(), c);
        e.setNumThreads(0);
        std::vector<uint8_t> out(std::size_t{target.rw} * target.rh * channelsOf(outType));
        e.rectify(src.data(), out.data());
        if (c == ProcessorClass::Scalar) {
          reference = out;
        } else {
          EXPECT_EQ(out, reference) << processorClassName(c) << " width " << target.rw << " channels "
                                    << channelsOf(outType);
        }
      }
    }
  }
}

TEST_P(RectifyPerClass, FramesAllocateNothing) {
  const auto raw = rawIntrinsics(96, 64, 70, 70, 48, 32, -0.2f, 0.05f);
  const auto rect = rectIntrinsics(96, 64, 60, 60, 48, 32);
  std::vector<uint8_t> src(4 * 96 * 64, 9), dst(4 * 96 * 64);
  for (int threads : {1, 3}) {
    auto e = engine(raw, kTilt, rect, mycv::HX_8UC4, threads);
    // The first frame is left out of the count, since it may still have one-time work such as
    // starting the team.
    e->rectify(src.data(), dst.data());
    const long before = allocations.load();
    for (int frame = 0; frame < 3; ++frame) e->rectify(src.data(), dst.data());
    // The difference is computed before the macro builds a failure message, so the macro's own
    // allocations do not count.
    EXPECT_EQ(allocations.load() - before, 0) << threads << " threads";
    EXPECT_GE(e->threadsOfLastRectify(), 1);
    EXPECT_LE(e->threadsOfLastRectify(), threads);
  }
}

TEST(RectifyEngine, SetNumThreads) {
  RectifyOptFast e;
  EXPECT_EQ(e.getNumThreads(), 1);
  // The setter returns the count now in effect. Zero and negative requests both become 128.
  EXPECT_EQ(e.setNumThreads(0), 128);
  EXPECT_EQ(e.setNumThreads(-3), 128);
  EXPECT_EQ(e.setNumThreads(6), 6);
  EXPECT_EQ(e.getNumThreads(), 6);
}

TEST(RectifyEngine, RefusedArguments) {
  const auto raw = rawIntrinsics(64, 48, 50, 50, 32, 24);
  const auto rect = rectIntrinsics(64, 48, 50, 50, 32, 24);
  // Each case changes one thing in a valid set, so the message belongs to that change. A blend
  // needs two columns and two rows, hence the minimum of 2; 60 leaves 4 when divided by 8. The
  // output type is not varied because init accepts types that rectify does not write.
  const struct {
    const char* name;
    HXCalibIntrinsicsNonRectified raw;
    const double* rotation;
    HXCalibIntrinsicsRectified rect;
    int inType;
    const char* message;
  } cases[] = {
      {"input type", raw, kIdentity, rect, mycv::HX_8UC3, "inImageType == HX_8UC4"},
      {"one column source", rawIntrinsics(1, 48, 50, 50, 0, 24), kIdentity, rect, mycv::HX_8UC4,
       "nonRect.w >= 2 && nonRect.w <= 2048 && nonRect.h >= 2 && nonRect.h <= 2048"},
      {"empty source", rawIntrinsics(0, 0, 50, 50, 0, 0), kIdentity, rect, mycv::HX_8UC4,
       "nonRect.w >= 2 && nonRect.w <= 2048 && nonRect.h >= 2 && nonRect.h <= 2048"},
      {"source beyond 2048", rawIntrinsics(2049, 48, 50, 50, 0, 24), kIdentity, rect, mycv::HX_8UC4,
       "nonRect.w >= 2 && nonRect.w <= 2048 && nonRect.h >= 2 && nonRect.h <= 2048"},
      {"target width", raw, kIdentity, rectIntrinsics(60, 48, 50, 50, 32, 24), mycv::HX_8UC4,
       "rect.rw % 8 == 0 && rect.rw <= 65535 && rect.rh <= 65535"},
      {"target height", raw, kIdentity, rectIntrinsics(64, 70000, 50, 50, 32, 24), mycv::HX_8UC4,
       "rect.rw % 8 == 0 && rect.rw <= 65535 && rect.rh <= 65535"},
      {"no rotation", raw, nullptr, rect, mycv::HX_8UC4, "rotation != nullptr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine per case, so that the refusal by rectify below cannot depend on an earlier
    // init.
    RectifyOptFast e;
    try {
      e.init(c.raw, c.rotation, c.rect, c.inType, mycv::HX_8UC4);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& ex) {
      EXPECT_STREQ(ex.what(), c.message);
    }
    // Not initialised: rectify refuses.
    uint8_t px[4] = {};
    EXPECT_THROW(e.rectify(px, px), std::invalid_argument);
  }
}

TEST(RectifyEngine, RectifyRefusesNullBuffers) {
  RectifyOptFast e;
  e.init(rawIntrinsics(8, 2, 1, 1, 0, 0), kIdentity, rectIntrinsics(8, 2, 1, 1, 0, 0), mycv::HX_8UC4, mycv::HX_8UC4);
  std::vector<uint8_t> buf(64);
  // The list takes its element type from the first pair, so the second can stay a plain brace
  // list. The engine is initialised, which leaves the null pointer as the one reason to refuse.
  for (auto [in, out] : {std::pair<const void*, void*>{buf.data(), nullptr}, {nullptr, buf.data()}}) {
    try {
      e.rectify(in, out);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& ex) {
      EXPECT_STREQ(ex.what(), "in != nullptr && out != nullptr && this->isInitialized == true");
    }
  }
}

TEST(RectifyEngine, OtherOutputTypesWriteNothing) {
  RectifyOptFast e;
  // init takes this single-channel type without complaint, and rectify then returns normally with
  // the target untouched. HXRectifier stops such formats earlier, in configure.
  e.init(rawIntrinsics(8, 2, 1, 1, 0, 0), kIdentity, rectIntrinsics(8, 2, 1, 1, 0, 0), mycv::HX_8UC4, mycv::HX_8UC1);
  std::vector<uint8_t> src(64, 9), dst(64, 0);
  e.rectify(src.data(), dst.data());
  EXPECT_EQ(dst, std::vector<uint8_t>(64, 0));
}

TEST(RectifyLut, PackedLayoutAndClamp) {
  // Target pixel (j, i) -> source (j / 4 + 1.3, i / 2 + 0.6) on a 10 x 6 source.
  const auto raw = rawIntrinsics(10, 6, 1, 1, 1.3f, 0.6f);
  const auto rect = rectIntrinsics(40, 12, 4, 2, 0, 0);
  const auto table = packedTable(raw, kIdentity, rect);
  const auto at = [&](int j, int i) { return table[static_cast<std::size_t>(i) * 40 + j]; };
  // Scales to 1/32 pixel and cuts off the rest: 1.3 * 32 = 41.6 gives 41, and 0.6 * 32 = 19.2
  // gives 19. The first entry is therefore 19 in the high half and 41 in the low half.
  const auto expect = [](double pos) { return static_cast<uint32_t>(static_cast<int>(static_cast<float>(pos) * 32)); };
  EXPECT_EQ(at(0, 0), (expect(0.6) << 16) | expect(1.3));
  // Column 9 maps to 9 / 4 + 1.3 = 3.55, stored as 113, and row 3 to 3 / 2 + 0.6 = 2.1, stored as
  // 67.
  EXPECT_EQ(at(9, 3), (expect(2.1) << 16) | expect(3.55));
  // Past the last column and row: (w - 1) - 1/32 and (h - 1) - 1/32, so the neighbour exists.
  EXPECT_EQ(at(39, 11) & 0xFFFFu, 8u * 32 + 31);
  EXPECT_EQ(at(39, 11) >> 16, 4u * 32 + 31);
  // x is clamped on its own: column 32 maps to 9.3, past the last column, while row 0 is still
  // inside the source.
  EXPECT_EQ(at(32, 0) & 0xFFFFu, 8u * 32 + 31);
}

}  // namespace
