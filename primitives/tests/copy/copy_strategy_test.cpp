// Strategy edges through the path record: each threshold taken and not taken either side, with
// the cache size injected through the core's seams, and the same bytes either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CopyTestUtil.h"
#include "FakeCpu.h"
#include "core/Testing.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::firstDifference;
using zpk::test::referenceCopy;

// Matches a whole tag, not a prefix: looking for "cpu5:rows:stream" does not find
// "cpu5:rows:stream-aligned". Tests that accept either kernel must therefore ask for both.
bool has(const std::vector<std::string>& path, const std::string& tag) {
  return std::find(path.begin(), path.end(), tag) != path.end();
}

// Builds the exact text the path record is searched for, so tag(5, "rows:narrow") gives
// "cpu5:rows:narrow".
std::string tag(int cls, const char* what) { return "cpu" + std::to_string(cls) + ":" + what; }

// A 4 KiB-aligned pool so page offsets can be chosen.
struct Pool {
  // Rounding up to a page in at() skips at most 4095 bytes, so with 8192 extra more than a page
  // still remains past the requested size.
  explicit Pool(size_t bytes) : raw(bytes + 8192) {}
  // Rounds the vector's address up to the next multiple of 4096 and then adds the offset. With the
  // data at 0x1010, at(0) is 0x2000 and at(64) is 0x2040, so offset modulo 4096 is the page
  // offset.
  uint8_t* at(size_t offset) {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw.data()) + 4095) & ~uintptr_t{4095}) + offset;
  }
  std::vector<uint8_t> raw;
};

// Each test picks sizes just either side of a threshold, runs them through copy() and looks for a
// tag in the returned path. A cache answer injected by a test stays in force for its later copies
// until another replaces it.
class CopyStrategy : public ::testing::Test {
 protected:
  // Also runs when a test body skips or stops at an ASSERT. The tests force a dispatch index and
  // inject cache answers, and this is the one place that clears up after them.
  void TearDown() override { zpk::testing::resetOnceState(); }

  // Copies through the entry under class `cls` and returns the path; checks the bytes.
  std::vector<std::string> copy(int cls, const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                int32_t w, int32_t h) {
    zpk::testing::forceDispatchIndex(cls);
    // One step per row plus a row width leaves room for the last row even when the step equals the
    // width.
    std::vector<uint8_t> expect(size_t(std::abs(dstStep)) * size_t(h) + size_t(w));
    const size_t span = size_t(dstStep) * size_t(h - 1) + size_t(w);
    zpk::testing::startPathRecord();
    EXPECT_EQ(zpkiCopyPlane_8u_C1(src, srcStep, dst, dstStep, {w, h}), ZPK_OK);
    auto path = zpk::testing::stopPathRecord();
    // The reference is read from the source after the kernel has run, so source and destination
    // must not overlap.
    referenceCopy(src, srcStep, expect.data(), dstStep, w, h);
    // Compares w bytes in each row and leaves the padding between rows unchecked. The 64-bit r
    // keeps r * dstStep from overflowing 32 bits.
    for (int64_t r = 0; r < h; ++r)
      EXPECT_EQ(firstDifference(dst + r * dstStep, expect.data() + r * dstStep, size_t(w)), -1)
          << "class " << cls << " row " << r << " span " << span;
    return path;
  }
};

bool runs(int cls) { return zpk::testing::hardwareRunsClass(cls); }

TEST_F(CopyStrategy, Class5To7NarrowRowsBelow512Bytes) {
  Pool pool(64 * 1024);
  zpk::test::fillPattern(pool.at(0), 20000, 1);
  for (int cls : {5, 6, 7}) {
    if (!runs(cls)) continue;
    EXPECT_TRUE(has(copy(cls, pool.at(0), 600, pool.at(32768), 640, 511, 8), tag(cls, "rows:narrow")));
    const auto wide = copy(cls, pool.at(0), 600, pool.at(32768), 640, 512, 8);
    EXPECT_FALSE(has(wide, tag(cls, "rows:narrow")));
    EXPECT_TRUE(has(wide, tag(cls, "rows:aligned")));
  }
}

// The lead is the destination's page offset minus the source's. The pool base is page-aligned and
// 128 KiB is a whole number of pages, so l.lead is that difference, and equal steps of 1024 keep
// it the same in every row. Leads 1 and 161 both give the unaligned kernel, while of the multiples
// of 16 here 0 and 64 give alias-safe and 160 gives aligned.
TEST_F(CopyStrategy, Class5To7PageOffsetRules) {
  Pool pool(256 * 1024);
  zpk::test::fillPattern(pool.at(0), 60000, 2);
  struct Lead {
    size_t lead;
    const char* kernel;
  };
  for (int cls : {5, 6, 7}) {
    if (!runs(cls)) continue;
    for (const Lead l : {Lead{64, "rows:alias-safe"}, Lead{0, "rows:alias-safe"}, Lead{1, "rows:unaligned"},
                         Lead{160, "rows:aligned"}, Lead{161, "rows:unaligned"}}) {
      SCOPED_TRACE(l.lead);
      const auto path = copy(cls, pool.at(0), 1024, pool.at(128 * 1024 + l.lead), 1024, 992, 20);
      EXPECT_TRUE(has(path, tag(cls, l.kernel)));
    }
  }
}

// Steps equal the width, so the rows are contiguous and could be merged. The limit applies to
// width and height separately, not to their product: 32767 by 2 is 65534 bytes and still merges,
// while 1 by 32768 does not.
TEST_F(CopyStrategy, Class1MergesOnlyBelow32768) {
  if (!runs(1)) GTEST_SKIP();
  std::vector<uint8_t> src(70000), dst(70000);
  zpk::test::fillPattern(src.data(), src.size(), 3);
  EXPECT_TRUE(has(copy(1, src.data(), 32767, dst.data(), 32767, 32767, 2), tag(1, "plane:merged")));
  EXPECT_FALSE(has(copy(1, src.data(), 32768, dst.data(), 32768, 32768, 2), tag(1, "plane:merged")));
  EXPECT_FALSE(has(copy(1, src.data(), 1, dst.data(), 1, 1, 32768), tag(1, "plane:merged")));
  EXPECT_TRUE(has(copy(1, src.data(), 1, dst.data(), 1, 1, 32767), tag(1, "plane:merged")));
}

// The total is width times height without padding: 1024 rows of 1024 bytes are exactly 1 MiB and
// stay cached, although they span 1100 * 1024 bytes of memory. One more row crosses the limit.
TEST_F(CopyStrategy, Class1StreamsAbove1MiBWhateverTheVendor) {
  if (!runs(1)) GTEST_SKIP();
  std::vector<uint8_t> src(1100 * 1026), dst(src.size());
  zpk::test::fillPattern(src.data(), src.size(), 4);
  EXPECT_TRUE(has(copy(1, src.data(), 1100, dst.data(), 1100, 1024, 1024), tag(1, "plane:cached")));
  EXPECT_TRUE(has(copy(1, src.data(), 1100, dst.data(), 1100, 1024, 1025), tag(1, "plane:stream")));
}

TEST_F(CopyStrategy, Class4StreamsOnlyPastTwiceTheTotalAndTheCache) {
  if (!runs(4)) GTEST_SKIP();
  // The 64 bytes of padding keep the plane from being contiguous, so it is copied as rows.
  const int32_t w = 2048, step = 2112;
  std::vector<uint8_t> src(size_t(step) * 1100), dst(src.size());
  zpk::test::fillPattern(src.data(), src.size(), 5);
  // 2T = 4 MiB exactly stays cached; one more row streams with a 1 MiB cache.
  zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
  EXPECT_TRUE(has(copy(4, src.data(), step, dst.data(), step, w, 1024), tag(4, "rows:cached")));
  EXPECT_TRUE(has(copy(4, src.data(), step, dst.data(), step, w, 1025), tag(4, "rows:stream")));
  // A cache at least twice the total, or a failing query: cached.
  zpk::testing::injectCacheAnswer(ZPK_OK, 8 << 20, 64);
  EXPECT_TRUE(has(copy(4, src.data(), step, dst.data(), step, w, 1025), tag(4, "rows:cached")));
  zpk::testing::injectCacheAnswer(ZPK_WARN_NO_CPU_INFO, -1, 0);
  EXPECT_TRUE(has(copy(4, src.data(), step, dst.data(), step, w, 1025), tag(4, "rows:cached")));
  // Rows below 1024 bytes never reach the chooser.
  zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
  EXPECT_FALSE(has(copy(4, src.data(), step, dst.data(), step, 1023, 1025), tag(4, "rows:stream")));
}

// 768 rows of 4096 bytes are exactly 3 MiB and do not stream; 769 rows do, being also above half
// of the 4 MiB cache. With 16 MiB, half the cache is 8 MiB and the same plane no longer streams,
// nor does it when the query fails.
TEST_F(CopyStrategy, Class5To7StreamPast3MiBAndHalfTheCache) {
  const int32_t w = 4096, step = 4096 + 64;
  std::vector<uint8_t> src(size_t(step) * 800 + 4096), dst(src.size());
  zpk::test::fillPattern(src.data(), src.size(), 6);
  for (int cls : {5, 6, 7}) {
    if (!runs(cls)) continue;
    zpk::testing::injectCacheAnswer(ZPK_OK, 4 << 20, 64);
    EXPECT_FALSE(has(copy(cls, src.data(), step, dst.data(), step, w, 768), tag(cls, "rows:stream")));
    const auto p = copy(cls, src.data(), step, dst.data(), step, w, 769);
    // Either streaming kernel is accepted, since this test is about the size threshold and not the
    // choice between them.
    EXPECT_TRUE(has(p, tag(cls, "rows:stream")) || has(p, tag(cls, "rows:stream-aligned")));
    zpk::testing::injectCacheAnswer(ZPK_OK, 16 << 20, 64);  // total below half the cache
    const auto q = copy(cls, src.data(), step, dst.data(), step, w, 769);
    EXPECT_FALSE(has(q, tag(cls, "rows:stream")) || has(q, tag(cls, "rows:stream-aligned")));
    zpk::testing::injectCacheAnswer(ZPK_WARN_NO_CPU_INFO, -1, 0);
    const auto r = copy(cls, src.data(), step, dst.data(), step, w, 769);
    EXPECT_FALSE(has(r, tag(cls, "rows:stream")) || has(r, tag(cls, "rows:stream-aligned")));
  }
}

// 1D copies of classes 5 to 7 through the contiguous plane path and directly.
TEST_F(CopyStrategy, Class5To7OneDimensionalThresholds) {
  // Source and destination lie 10 MiB apart, so the longest copy of 4194305 bytes cannot make them
  // overlap.
  Pool pool(20 << 20);
  uint8_t* src = pool.at(0);
  uint8_t* dst = pool.at((10 << 20) + 1000);  // page lead 1000: no backward copy
  zpk::test::fillPattern(src, 4194305 + 64, 7);
  struct Case {
    int32_t n;
    const char* path;
  };
  for (int cls : {5, 6, 7}) {
    if (!runs(cls)) continue;
    zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
    for (const Case c : {Case{32767, "bytes:vector"}, Case{32768, "bytes:string"}, Case{32769, "bytes:string"},
                         Case{4194304, "bytes:string"}, Case{4194305, "bytes:stream"}}) {
      SCOPED_TRACE(c.n);
      // A height of 1 with the step equal to n makes the plane a single run of bytes, which leads
      // to the bytes: tags.
      EXPECT_TRUE(has(copy(cls, src, c.n, dst, c.n, c.n, 1), tag(cls, c.path)));
    }
    // A failing query never streams; a page lead below 160 copies backwards, 160 forwards.
    zpk::testing::injectCacheAnswer(ZPK_WARN_NO_CPU_INFO, -1, 0);
    EXPECT_TRUE(has(copy(cls, src, 4194305, dst, 4194305, 4194305, 1), tag(cls, "bytes:string")));
    for (const size_t lead : {size_t{159}, size_t{160}}) {
      SCOPED_TRACE(lead);
      // Both pointers are moved by 5, so the lead is a difference of page offsets and not the
      // destination's own offset: for 160 they are 5 and 165.
      uint8_t* near = pool.at((10 << 20) + lead + 5);
      const auto path = copy(cls, src + 5, 40000, near, 40000, 40000, 1);
      // 40000 bytes fall in the string range, so the forward copy shows up as bytes:string.
      EXPECT_EQ(has(path, tag(cls, "bytes:backward")), lead == 159);
      EXPECT_EQ(has(path, tag(cls, "bytes:string")), lead == 160);
    }
  }
}

// Classes 1 to 3 find their cache through leaf 2 of a processor carrying the maker's string.
TEST_F(CopyStrategy, Class2And3StreamByTheirLeaf2Probe) {
  using zpk::test::FakeCpu;
  // Leaf 2: count 1 in EAX, descriptor 0x49 (4 MiB) in EBX.
  FakeCpu cpu({zpk::test::vendorRow(2, zpk::test::kTestMaker), {2, 0, 0x00000001u, 0x00000049u, 0, 0}}, 0);
  // Declared after cpu and so destroyed before it, which keeps the fake processor alive for as
  // long as it is in use.
  zpk::test::ScopedCpu scoped(cpu);
  // At 1024 bytes a row, 2048 rows are exactly 2 MiB, half of the 4 MiB descriptor. Classes 2 and
  // 3 differ at just that size: class 2 needs more, class 3 streams already.
  const int32_t w = 1024, step = 1088;
  std::vector<uint8_t> src(size_t(step) * 2100), dst(src.size());
  zpk::test::fillPattern(src.data(), src.size(), 8);
  if (runs(2)) {
    // T > S/2 = 2 MiB streams; exactly 2 MiB stays cached.
    EXPECT_TRUE(has(copy(2, src.data(), step, dst.data(), step, w, 2048), tag(2, "rows:cached")));
    EXPECT_TRUE(has(copy(2, src.data(), step, dst.data(), step, w, 2049), tag(2, "rows:stream")));
  }
  if (runs(3)) {
    // T >= S/2 streams.
    EXPECT_FALSE(has(copy(3, src.data(), step, dst.data(), step, w, 2047), tag(3, "rows:stream")));
    EXPECT_TRUE(has(copy(3, src.data(), step, dst.data(), step, w, 2048), tag(3, "rows:stream")));
  }
}

// The difference counts modulo the 4096-byte page: 3936 is the same as -160 and goes backward,
// 3920 the same as -176 and goes forward. The backward cases thus have the destination 16 to 160
// bytes ahead within the page.
TEST_F(CopyStrategy, Class3DirectionByPageOffsets) {
  if (!runs(3)) GTEST_SKIP();
  Pool pool(64 * 1024);
  zpk::test::fillPattern(pool.at(0), 64 * 1024, 9);
  struct Case {
    int m;  // source page offset minus destination page offset
    const char* path;
  };
  for (const Case c : {Case{0, "rows:forward"}, Case{-16, "rows:backward"}, Case{-160, "rows:backward"},
                       Case{-176, "rows:forward"}, Case{3936, "rows:backward"}, Case{3920, "rows:forward"},
                       Case{16, "rows:forward"}}) {
    SCOPED_TRACE(c.m);
    const size_t so = c.m >= 0 ? size_t(c.m) : 0, dof = c.m >= 0 ? 0 : size_t(-c.m);
    // A step of 8192 is two whole pages, so all three rows keep the page offsets of the first.
    EXPECT_TRUE(has(copy(3, pool.at(so), 8192, pool.at(32768 + dof), 8192, 1000, 3), tag(3, c.path)));
  }
}

TEST_F(CopyStrategy, StoreModeBodyCopiesBackwardOnlyFor1To160BytesLead) {
  Pool pool(64 * 1024);
  zpk::test::fillPattern(pool.at(0), 64 * 1024, 10);
  for (int cls = 1; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    for (size_t lead : {size_t{1}, size_t{16}, size_t{160}, size_t{161}, size_t{176}}) {
      SCOPED_TRACE(lead);
      // This test calls another entry than copy() does, so it has to force the class and record
      // the path itself.
      zpk::testing::forceDispatchIndex(cls);
      uint8_t* dst = pool.at(32768 + lead);
      // The step equals the width, so the four rows have no padding and one comparison covers all
      // 1200 bytes.
      std::vector<uint8_t> expect(300 * 4);
      zpk::testing::startPathRecord();
      ASSERT_EQ(zpkiCopyPlaneStoreMode_8u_C1(pool.at(0), 300, dst, 300, {300, 4}, 0), ZPK_OK);
      const auto path = zpk::testing::stopPathRecord();
      referenceCopy(pool.at(0), 300, expect.data(), 300, 300, 4);
      EXPECT_EQ(firstDifference(dst, expect.data(), expect.size()), -1);
      // Class 1 is expected never to go backward. For the other classes leads 16 and 160 do, while
      // 1, 161 and 176 do not.
      const bool backward = cls >= 2 && (lead == 16 || lead == 160);
      EXPECT_EQ(has(path, tag(cls, "body:backward")), backward) << "class " << cls;
    }
  }
}

}  // namespace
