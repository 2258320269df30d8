// The per-class 16-bit plane fill and copy (no entries: called as the class's own functions):
// every element of the region and nothing else, odd addresses and steps, negative steps, the
// streaming fill, the check order and the overlap statuses.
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

using zpk::test::copy16Of;
using zpk::test::fill16Of;
using zpk::test::firstDifference;
using zpk::test::GuardedBuffer;
using zpk::test::has;
using zpk::test::PerClassTest;
using zpk::test::tag;

constexpr uint8_t kSentinel = 0xEE;

std::vector<int32_t> widths16() {
  std::vector<int32_t> w;
  for (int32_t i = 1; i <= 70; ++i) w.push_back(i);
  for (int32_t c : {73, 145, 569, 1024})
    for (int32_t d = -1; d <= 1; ++d) w.push_back(c + d);
  return w;
}

// Element (r, x) of a plane addressed in bytes: row r at r x step.
void referenceFill16(uint8_t* dst, int32_t step, int32_t w, int32_t h, uint16_t v) {
  for (int64_t r = 0; r < h; ++r)
    for (int32_t x = 0; x < w; ++x) std::memcpy(dst + r * step + 2 * x, &v, 2);
}

class Plane16 : public PerClassTest {};

// Even and odd starts, even and odd steps, contiguous and padded, both step signs, guard pages at
// both ends; the value's upper 16 bits are ignored (all 32 bits set give 65535).
TEST_P(Plane16, FillSetsEveryElementAndNothingElse) {
  const auto fill = fill16Of(cls());
  for (int32_t w : widths16()) {
    for (int32_t h : {1, 2, 3}) {
      for (int32_t extra : {0, 1, 6, 7}) {
        const int32_t step = 2 * w + extra;
        for (int start : {0, 1}) {
          const size_t bytes = size_t(start) + size_t(step) * size_t(h - 1) + 2 * size_t(w);
          for (auto place : {GuardedBuffer::Place::Head, GuardedBuffer::Place::Tail}) {
            GuardedBuffer buf(bytes, place);
            for (int32_t sign : {1, -1}) {
              std::memset(buf.data(), kSentinel, bytes);
              std::vector<uint8_t> expect(bytes, kSentinel);
              const int64_t first = start + (sign > 0 ? 0 : int64_t(step) * (h - 1));
              referenceFill16(expect.data() + first, sign * step, w, h, 0xFFFF);
              ASSERT_EQ(fill(0xFFFFFFFFu, reinterpret_cast<uint16_t*>(buf.data() + first), sign * step, {w, h}),
                        ZPK_OK);
              ASSERT_EQ(firstDifference(buf.data(), expect.data(), bytes), -1)
                  << "width " << w << " height " << h << " step " << sign * step << " start " << start;
              // A value with distinct bytes shows the byte order at odd addresses.
              std::memset(buf.data(), kSentinel, bytes);
              std::fill(expect.begin(), expect.end(), kSentinel);
              referenceFill16(expect.data() + first, sign * step, w, h, 0xA51C);
              ASSERT_EQ(fill(0x7777A51Cu, reinterpret_cast<uint16_t*>(buf.data() + first), sign * step, {w, h}),
                        ZPK_OK);
              ASSERT_EQ(firstDifference(buf.data(), expect.data(), bytes), -1)
                  << "width " << w << " height " << h << " step " << sign * step << " start " << start;
            }
          }
        }
      }
    }
  }
}

TEST_P(Plane16, CopyMovesEveryElementAndNothingElse) {
  const auto copy = copy16Of(cls());
  for (int32_t w : widths16()) {
    for (int32_t h : {1, 3}) {
      for (int32_t extra : {0, 2, 7}) {
        const int32_t step = 2 * w + extra;
        const size_t bytes = size_t(step) * size_t(h - 1) + 2 * size_t(w);
        for (auto place : {GuardedBuffer::Place::Head, GuardedBuffer::Place::Tail}) {
          GuardedBuffer src(bytes, place), dst(bytes, place);
          zpk::test::fillPattern(src.data(), bytes, uint32_t(w * 7 + extra));
          for (int32_t sign : {1, -1}) {
            const int64_t first = sign > 0 ? 0 : int64_t(step) * (h - 1);
            std::memset(dst.data(), kSentinel, bytes);
            std::vector<uint8_t> expect(bytes, kSentinel);
            zpk::test::referenceCopy(src.data() + first, sign * step, expect.data(), step, 2 * w, h);
            ASSERT_EQ(copy(reinterpret_cast<const uint16_t*>(src.data() + first), sign * step,
                           reinterpret_cast<uint16_t*>(dst.data()), step, {w, h}),
                      ZPK_OK);
            ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1)
                << "width " << w << " height " << h << " step " << sign * step;
          }
        }
      }
    }
  }
  // Source and destination offsets within 64 bytes (even, as the elements are).
  std::vector<uint8_t> src(4096 + 128), dst(4096 + 128);
  zpk::test::fillPattern(src.data(), src.size(), 5);
  for (int so = 0; so < 64; so += 2) {
    const int dof = (so * 7 + 10) % 64 & ~1;
    std::fill(dst.begin(), dst.end(), kSentinel);
    std::vector<uint8_t> expect(dst.size(), kSentinel);
    zpk::test::referenceCopy(src.data() + so, 1300, expect.data() + dof, 1300, 1290, 3);
    ASSERT_EQ(copy(reinterpret_cast<const uint16_t*>(src.data() + so), 1300,
                   reinterpret_cast<uint16_t*>(dst.data() + dof), 1300, {645, 3}),
              ZPK_OK);
    ASSERT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1) << so << "/" << dof;
  }
}

struct CheckCase {
  const char* name;
  int srcOffset;  // -1: null
  int32_t srcStep;
  int dstOffset;  // -1: null
  int32_t dstStep;
  ZpkRoiSize roi;
  ZpkResult fillStatus, copyStatus;
};

// Offsets in bytes into one 4 KiB buffer.
const CheckCase kChecks[] = {
    {"NullDestinationWidthZero", 0, 64, -1, 64, {0, 4}, ZPK_ERR_NULL, ZPK_ERR_NULL},
    {"NullSourceWidthZero", -1, 64, 2048, 64, {0, 4}, ZPK_OK, ZPK_ERR_NULL},
    {"WidthZero", 0, 64, 2048, 64, {0, 4}, ZPK_ERR_SIZE, ZPK_ERR_SIZE},
    {"WidthOneHeightZero", 0, 64, 2048, 64, {1, 0}, ZPK_ERR_SIZE, ZPK_ERR_SIZE},
    {"HeightNegative", 0, 64, 2048, 64, {1, -2}, ZPK_ERR_SIZE, ZPK_ERR_SIZE},
    {"SameRegion", 0, 64, 0, 64, {16, 4}, ZPK_OK, ZPK_OK},
    {"SameStartOtherStep", 0, 64, 0, 96, {16, 4}, ZPK_OK, ZPK_ERR_OVERLAP},
    {"DestinationTwoBytesOn", 0, 64, 2, 64, {16, 4}, ZPK_OK, ZPK_ERR_OVERLAP},
    {"RowsInterleavedApart", 0, 128, 64, 128, {32, 4}, ZPK_OK, ZPK_OK},
    {"LastByteMeetsFirst", 0, 64, 64 * 3 + 31, 64, {16, 4}, ZPK_OK, ZPK_ERR_OVERLAP},
};

TEST_P(Plane16, ChecksAndOverlaps) {
  for (const CheckCase& c : kChecks) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(4096);
    zpk::test::fillPattern(buf.data(), buf.size(), 11);
    std::vector<uint8_t> expect = buf;
    const auto* src = c.srcOffset < 0 ? nullptr : reinterpret_cast<const uint16_t*>(buf.data() + c.srcOffset);
    auto* dst = c.dstOffset < 0 ? nullptr : reinterpret_cast<uint16_t*>(buf.data() + c.dstOffset);
    if (c.copyStatus == ZPK_OK && c.srcOffset != c.dstOffset)
      zpk::test::referenceCopy(buf.data() + c.srcOffset, c.srcStep, expect.data() + c.dstOffset, c.dstStep,
                               2 * c.roi.width, c.roi.height);
    EXPECT_EQ(copy16Of(cls())(src, c.srcStep, dst, c.dstStep, c.roi), c.copyStatus);
    EXPECT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1);
    if (c.fillStatus != ZPK_OK) {
      EXPECT_EQ(fill16Of(cls())(1, dst, c.dstStep, c.roi), c.fillStatus);
      EXPECT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1);
    }
  }
}

ZPK_INSTANTIATE_PER_CLASS(Plane16);

// Classes 5 to 7 stream the even layout above 3,145,728 elements when the count is at least half
// the cache; the bytes are those of the cached fill at every start offset within 64 bytes.
TEST(Plane16Streaming, ThresholdAndSameBytes) {
  const int32_t w = 1024;
  std::vector<uint8_t> buf(size_t(w) * 2 * 3073 + 128);
  for (int cls = 5; cls < 8; ++cls) {
    if (!zpk::testing::hardwareRunsClass(cls)) continue;
    SCOPED_TRACE(cls);
    auto run = [&](int off, int32_t h, int32_t cache, ZpkResult status = ZPK_OK) {
      zpk::testing::injectCacheAnswer(status, cache, 64);
      std::fill(buf.begin(), buf.end(), kSentinel);
      zpk::testing::startPathRecord();
      EXPECT_EQ(fill16Of(cls)(0xBEEF, reinterpret_cast<uint16_t*>(buf.data() + off), 2 * w, {w, h}), ZPK_OK);
      auto path = zpk::testing::stopPathRecord();
      std::vector<uint8_t> expect(buf.size(), kSentinel);
      referenceFill16(expect.data() + off, 2 * w, w, h, 0xBEEF);
      EXPECT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1) << "offset " << off;
      return path;
    };
    // 3,145,728 elements exactly: cached; 1024 more: streams with a cache of at most twice the count.
    EXPECT_TRUE(has(run(0, 3072, 1024), tag(cls, "fill16:cached")));
    for (int off : {0, 2, 30, 62}) EXPECT_TRUE(has(run(off, 3073, 2 * w * 3073), tag(cls, "fill16:stream")));
    EXPECT_TRUE(has(run(0, 3073, 2 * w * 3073 + 2), tag(cls, "fill16:cached")));
    EXPECT_TRUE(has(run(4, 3073, -1, ZPK_WARN_NO_CPU_INFO), tag(cls, "fill16:cached")));
  }
  zpk::testing::resetOnceState();
}

}  // namespace
