// The mirrors' store choices through the path record, with the cache answer injected, and the
// same bytes either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CopyTestUtil.h"
#include "core/Testing.h"
#include "zpk/zpk.h"

namespace {

bool has(const std::vector<std::string>& path, const std::string& tag) {
  return std::find(path.begin(), path.end(), tag) != path.end();
}
std::string tag(int cls, const char* what) { return "cpu" + std::to_string(cls) + ":" + what; }
bool runs(int cls) { return zpk::testing::hardwareRunsClass(cls); }

// 64-byte aligned bytes.
struct Aligned {
  explicit Aligned(size_t n) : raw(n + 64) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw.data()) + 63) & ~uintptr_t{63}); }
  std::vector<uint8_t> raw;
};

class MirrorStrategy : public ::testing::Test {
 protected:
  void TearDown() override {
    zpk::testing::resetOnceState();
    zpk::testing::forceDispatchIndex(-1);
  }
  template <typename F>
  std::vector<std::string> record(int cls, F call) {
    zpk::testing::forceDispatchIndex(cls);
    zpk::testing::startPathRecord();
    EXPECT_EQ(call(), ZPK_OK);
    return zpk::testing::stopPathRecord();
  }
};

// T = twice the region's bytes: 512 x 256 four-byte pixels is exactly 1 MiB and stays cached;
// one row more streams when the cache holds at most T (class 2 from half the bound).
TEST_F(MirrorStrategy, FourChannelBound) {
  const int32_t w = 512, step = 2048;
  Aligned src(size_t(step) * 257), dst(size_t(step) * 257), ref(size_t(step) * 257);
  zpk::test::fillPattern(src.data(), size_t(step) * 257, 1);
  zpk::testing::forceDispatchIndex(0);
  ASSERT_EQ(zpkiFlip_8u_C4(src.data(), step, ref.data(), step, {w, 257}, 0), ZPK_OK);
  for (int cls = 1; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    SCOPED_TRACE(cls);
    auto flip = [&](int32_t h, ZpkFlipAxis axis) {
      return record(cls, [&] { return zpkiFlip_8u_C4(src.data(), step, dst.data(), step, {w, h}, axis); });
    };
    zpk::testing::injectCacheAnswer(ZPK_OK, 1052672, 64);
    EXPECT_FALSE(has(flip(256, 0), tag(cls, "flip:stream")));
    EXPECT_TRUE(has(flip(257, 0), tag(cls, "flip:stream")));
    EXPECT_EQ(zpk::test::firstDifference(dst.data(), ref.data(), size_t(step) * 257), -1);
    const auto lr = flip(257, 1);
    EXPECT_EQ(has(lr, tag(cls, "flip:stream")), cls <= 4);
    EXPECT_EQ(has(lr, tag(cls, "flip:as-32s")), cls >= 5);
    zpk::testing::injectCacheAnswer(ZPK_OK, 1048576, 64);
    EXPECT_EQ(has(flip(256, 0), tag(cls, "flip:stream")), cls == 2);
    zpk::testing::injectCacheAnswer(ZPK_OK, 1052673, 64);
    EXPECT_FALSE(has(flip(257, 0), tag(cls, "flip:stream")));
    zpk::testing::injectCacheAnswer(ZPK_WARN_NO_CPU_INFO, -1, 0);
    EXPECT_FALSE(has(flip(257, 0), tag(cls, "flip:stream")));
    EXPECT_EQ(zpk::test::firstDifference(dst.data(), ref.data(), size_t(step) * 257), -1);
  }
}

// 16u C1, W 16, H 100000, steps 32: classes 1 to 4 stream by (steps) x H; classes 5 to 7 compare
// n = 1,600,000 with 15 x ((C / 4) / 16): 1,966,080 for 8 MiB (cached), 983,040 for 4 MiB.
// 32s C1, W 8, H 200000: 983,040 for 8 MiB (streams), 1,966,080 for 16 MiB (cached).
TEST_F(MirrorStrategy, OneChannelReversalBounds) {
  struct Case {
    int elem;
    int32_t w, h;
    int32_t cacheStreams, cacheCached;
  };
  for (const Case c : {Case{2, 16, 100000, 4 << 20, 8 << 20}, Case{4, 8, 200000, 8 << 20, 16 << 20}}) {
    SCOPED_TRACE(c.elem);
    const size_t bytes = size_t(32) * size_t(c.h);
    Aligned src(bytes), dst(bytes);
    zpk::test::fillPattern(src.data(), bytes, 2);
    for (int cls = 1; cls < 8; ++cls) {
      if (!runs(cls)) continue;
      SCOPED_TRACE(cls);
      auto flip = [&](int32_t cache) {
        zpk::testing::injectCacheAnswer(ZPK_OK, cache, 64);
        return record(cls, [&] {
          return c.elem == 2 ? zpkiFlip_16u_C1(reinterpret_cast<const uint16_t*>(src.data()), 32,
                                               reinterpret_cast<uint16_t*>(dst.data()), 32, {c.w, c.h}, 1)
                             : zpkiFlip_32s_C1(reinterpret_cast<const int32_t*>(src.data()), 32,
                                               reinterpret_cast<int32_t*>(dst.data()), 32, {c.w, c.h}, 1);
        });
      };
      EXPECT_TRUE(has(flip(c.cacheStreams), tag(cls, "flip:stream")));
      EXPECT_EQ(has(flip(c.cacheCached), tag(cls, "flip:stream")), cls <= 4);
      // Row r, element k against row r, element W-1-k of the source.
      for (int32_t r : {0, c.h / 2, c.h - 1})
        EXPECT_EQ(std::memcmp(dst.data() + size_t(r) * 32, src.data() + size_t(r) * 32 + 32 - c.elem, size_t(c.elem)), 0);
    }
  }
}

// 8u C1 axes 1 and 2 on the aligned path: the 32-byte pieces stream in every class from 5 on,
// and each row comes out reversed whatever the number of pieces (one, two and one, four and one).
TEST_F(MirrorStrategy, AlignedByteReversalStreams) {
  const int32_t step = 192, h = 5;
  Aligned src(size_t(step) * h), dst(size_t(step) * h);
  zpk::test::fillPattern(src.data(), size_t(step) * h, 3);
  for (int cls = 1; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    for (int32_t w : {32, 96, 160}) {
      for (ZpkFlipAxis axis : {1u, 2u}) {
        SCOPED_TRACE(::testing::Message() << "class " << cls << " width " << w << " axis " << axis);
        std::fill(dst.raw.begin(), dst.raw.end(), uint8_t{0xA5});
        const auto path = record(cls, [&] { return zpkiFlip_8u_C1(src.data(), step, dst.data(), step, {w, h}, axis); });
        EXPECT_EQ(has(path, tag(cls, "flip:stream")), cls >= 5);
        for (int32_t y = 0; y < h; ++y) {
          const uint8_t* d = dst.data() + size_t(y) * step;
          const uint8_t* s = src.data() + size_t(axis == 1 ? y : h - 1 - y) * step;
          for (int32_t x = 0; x < w; ++x) ASSERT_EQ(d[x], s[w - 1 - x]) << "row " << y << " byte " << x;
          for (int32_t x = w; x < step; ++x) ASSERT_EQ(d[x], 0xA5) << "row " << y << " byte " << x;
        }
      }
    }
  }
}

// 8u C1 axis 0: class 1 streams above 1 MiB of image bytes, classes 2 to 4 above 2 MiB, classes
// 5 to 7 never. 8u C3 never streams.
TEST_F(MirrorStrategy, ByteAxis0Bounds) {
  const int32_t w = 1024;
  Aligned src(size_t(w) * 2049), dst(size_t(w) * 2049);
  for (int cls = 1; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    const int32_t h = cls == 1 ? 1024 : 2048;
    auto flip = [&](int32_t rows) {
      return record(cls, [&] { return zpkiFlip_8u_C1(src.data(), w, dst.data(), w, {w, rows}, 0); });
    };
    EXPECT_FALSE(has(flip(h), tag(cls, "flip:stream"))) << cls;
    EXPECT_EQ(has(flip(h + 1), tag(cls, "flip:stream")), cls <= 4) << cls;
    const auto c3 = record(cls, [&] { return zpkiFlip_8u_C3(src.data(), 3 * 300, dst.data(), 3 * 300, {300, 2000}, 2); });
    EXPECT_FALSE(has(c3, tag(cls, "flip:stream")));
  }
}

// The same region hands over to the in-place mirror; in classes 5 to 7 8u C4 axis 1 goes there,
// not to the 32-bit mirror.
TEST_F(MirrorStrategy, SameRegionHandsOver) {
  std::vector<uint8_t> img(64 * 8);
  for (int cls = 0; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    const auto path = record(cls, [&] { return zpkiFlip_8u_C4(img.data(), 64, img.data(), 64, {16, 8}, 1); });
    EXPECT_TRUE(has(path, tag(cls, "flip:in-place")));
    EXPECT_FALSE(has(path, tag(cls, "flip:as-32s")));
  }
}

}  // namespace
