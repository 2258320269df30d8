// zpkiFill_8u_C1 through its entry, once per class: runs, offsets and regions set exactly their
// bytes inside guard pages; the check order; the store choice through the path record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CopyTestUtil.h"
#include "FillTestUtil.h"
#include "GuardedBuffer.h"
#include "PerClass.h"
#include "core/Testing.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::firstDifference;
using zpk::test::firstNot;
using zpk::test::GuardedBuffer;
using zpk::test::has;
using zpk::test::PerClassTest;
using zpk::test::tag;

constexpr uint8_t kSentinel = 0xEE;
constexpr uint8_t kValue = 0x5C;

// The reference: rows r = 0 .. h-1 at r x step from the start.
void referenceFill(uint8_t* dst, int32_t step, int32_t w, int32_t h, uint8_t v) {
  for (int64_t r = 0; r < h; ++r) std::memset(dst + r * step, v, size_t(w));
}

class PlaneFill : public PerClassTest {};

// The row kernel's edges: each run at offsets 0 to 15 from a 16-byte boundary, with sentinels on
// both sides, and once more starting right after a guard page and ending right at one.
TEST_P(PlaneFill, RunLengthsAtEveryOffset) {
  for (int32_t n : {1, 15, 16, 17, 32, 33, 48, 49, 63, 64, 65, 127}) {
    for (int off = 0; off < 16; ++off) {
      GuardedBuffer buf(size_t(n) + 16 + 32, GuardedBuffer::Place::Head);
      std::memset(buf.data(), kSentinel, buf.size());
      ASSERT_EQ(zpkiFill_8u_C1(kValue, buf.data() + off, n, {n, 1}), ZPK_OK);
      ASSERT_EQ(firstNot(buf.data(), size_t(off), kSentinel), -1) << "run " << n << " offset " << off;
      ASSERT_EQ(firstNot(buf.data() + off, size_t(n), kValue), -1) << "run " << n << " offset " << off;
      ASSERT_EQ(firstNot(buf.data() + off + n, buf.size() - size_t(off + n), kSentinel), -1)
          << "run " << n << " offset " << off;
    }
    GuardedBuffer tail(size_t(n), GuardedBuffer::Place::Tail);
    ASSERT_EQ(zpkiFill_8u_C1(kValue, tail.data(), n, {n, 1}), ZPK_OK);
    ASSERT_EQ(firstNot(tail.data(), size_t(n), kValue), -1);
  }
}

// Merged (step = width) and row-by-row regions, step 0 and negative steps, against the reference,
// the bytes between rows untouched, the buffer's ends at guard pages.
TEST_P(PlaneFill, RegionsAgainstTheReference) {
  std::vector<int32_t> widths;
  for (int32_t w = 1; w <= 70; ++w) widths.push_back(w);
  for (int32_t w : {127, 128, 129, 1000, 4097}) widths.push_back(w);
  for (int32_t w : widths) {
    for (int32_t h : {1, 2, 3, 17}) {
      for (int32_t pad : {0, 5, 64}) {
        const int32_t step = w + pad;
        const size_t bytes = size_t(step) * size_t(h - 1) + size_t(w);
        for (auto place : {GuardedBuffer::Place::Head, GuardedBuffer::Place::Tail}) {
          GuardedBuffer buf(bytes, place);
          std::vector<uint8_t> expect(bytes, kSentinel);
          for (int32_t sign : {1, -1}) {
            std::memset(buf.data(), kSentinel, bytes);
            std::fill(expect.begin(), expect.end(), kSentinel);
            const int64_t first = sign > 0 ? 0 : int64_t(step) * (h - 1);
            referenceFill(expect.data() + first, sign * step, w, h, kValue);
            ASSERT_EQ(zpkiFill_8u_C1(kValue, buf.data() + first, sign * step, {w, h}), ZPK_OK);
            ASSERT_EQ(firstDifference(buf.data(), expect.data(), bytes), -1)
                << "width " << w << " height " << h << " step " << sign * step;
          }
        }
      }
      // Step 0: one row, height times.
      GuardedBuffer row{size_t(w)};
      std::memset(row.data(), kSentinel, size_t(w));
      ASSERT_EQ(zpkiFill_8u_C1(kValue, row.data(), 0, {w, h}), ZPK_OK);
      ASSERT_EQ(firstNot(row.data(), size_t(w), kValue), -1) << "width " << w;
    }
  }
}

// The grey chroma plane of an NV12 image: 0x80 over height / 2 rows at the plane's own pitch.
TEST_P(PlaneFill, Nv12GreyChroma) {
  const int32_t w = 640, h = 481, pitch = 704;
  std::vector<uint8_t> plane(size_t(pitch) * (h / 2) + 64, kSentinel), expect = plane;
  referenceFill(expect.data(), pitch, w, h / 2, 0x80);
  ASSERT_EQ(zpkiFill_8u_C1(0x80, plane.data(), pitch, {w, h / 2}), ZPK_OK);
  EXPECT_EQ(firstDifference(plane.data(), expect.data(), plane.size()), -1);
}

struct CheckCase {
  const char* name;
  bool nullDst;
  ZpkRoiSize roi;
  ZpkResult status;
};

const CheckCase kChecks[] = {
    {"NullWithWidthZero", true, {0, 4}, ZPK_ERR_NULL}, {"NullWithValidSize", true, {8, 8}, ZPK_ERR_NULL},
    {"WidthZero", false, {0, 4}, ZPK_ERR_SIZE},         {"WidthNegative", false, {-1, 4}, ZPK_ERR_SIZE},
    {"HeightZero", false, {8, 0}, ZPK_ERR_SIZE},        {"HeightNegative", false, {8, -7}, ZPK_ERR_SIZE},
};

TEST_P(PlaneFill, ChecksWriteNothing) {
  for (const CheckCase& c : kChecks) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(256, kSentinel);
    EXPECT_EQ(zpkiFill_8u_C1(kValue, c.nullDst ? nullptr : buf.data(), 16, c.roi), c.status);
    EXPECT_EQ(firstNot(buf.data(), buf.size(), kSentinel), -1);
  }
}

ZPK_INSTANTIATE_PER_CLASS(PlaneFill);

// Store choice with the cache answer injected: strictly above the class's threshold, the query
// succeeding and the total at least the cache. Both choices give the same bytes.
class FillStoreChoice : public ::testing::Test {
 protected:
  void TearDown() override {
    zpk::testing::resetOnceState();
    zpk::testing::forceDispatchIndex(-1);
  }
  std::vector<std::string> fill(int cls, uint8_t* dst, int32_t step, int32_t w, int32_t h) {
    zpk::testing::forceDispatchIndex(cls);
    zpk::testing::startPathRecord();
    EXPECT_EQ(zpkiFill_8u_C1(kValue, dst, step, {w, h}), ZPK_OK);
    auto path = zpk::testing::stopPathRecord();
    if (step > 0) {
      for (int64_t r = 0; r < h; ++r) EXPECT_EQ(firstNot(dst + r * step, size_t(w), kValue), -1) << "row " << r;
    }
    return path;
  }
};

TEST_F(FillStoreChoice, ThresholdsPerClass) {
  std::vector<uint8_t> buf(7 << 20, 0);
  for (int cls = 1; cls < 8; ++cls) {
    if (!zpk::testing::hardwareRunsClass(cls)) continue;
    SCOPED_TRACE(cls);
    const int32_t limit = cls <= 4 ? 524288 : 6291456;
    uint8_t* d = buf.data() + 3;
    zpk::testing::injectCacheAnswer(ZPK_OK, 4096, 64);
    // Exactly the threshold stays cached, merged or not; one byte more streams.
    EXPECT_TRUE(has(fill(cls, d, 1024, 1024, limit / 1024), tag(cls, "fill:cached")));
    EXPECT_TRUE(has(fill(cls, d, 1024, 1024, limit / 1024), tag(cls, "fill:merged")));
    const auto rows = fill(cls, d, 1100, 1024, limit / 1024);
    EXPECT_TRUE(has(rows, tag(cls, "fill:cached")));
    EXPECT_FALSE(has(rows, tag(cls, "fill:merged")));
    EXPECT_TRUE(has(fill(cls, d, limit + 1, limit + 1, 1), tag(cls, "fill:stream")));
    // The cache larger than the total, or the query failing: cached.
    zpk::testing::injectCacheAnswer(ZPK_OK, limit + 2, 64);
    EXPECT_TRUE(has(fill(cls, d, limit + 1, limit + 1, 1), tag(cls, "fill:cached")));
    zpk::testing::injectCacheAnswer(ZPK_OK, limit + 1, 64);
    EXPECT_TRUE(has(fill(cls, d, limit + 1, limit + 1, 1), tag(cls, "fill:stream")));
    zpk::testing::injectCacheAnswer(ZPK_WARN_NO_CPU_INFO, -1, 0);
    EXPECT_TRUE(has(fill(cls, d, limit + 1, limit + 1, 1), tag(cls, "fill:cached")));
  }
}

// A total past 2 GiB (step 0 keeps the buffer one row) takes the choice by its real size: as a
// signed 32-bit product it would be negative and never stream.
TEST_F(FillStoreChoice, TotalsPast2GiBStream) {
  const int32_t w = 65536, h = 32769;
  std::vector<uint8_t> row(size_t(w), 0);
  zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
  for (int cls = 1; cls < 8; ++cls) {
    if (!zpk::testing::hardwareRunsClass(cls)) continue;
    EXPECT_TRUE(has(fill(cls, row.data(), 0, w, h), tag(cls, "fill:stream"))) << cls;
    EXPECT_EQ(firstNot(row.data(), row.size(), kValue), -1);
    std::fill(row.begin(), row.end(), 0);
  }
}

}  // namespace
