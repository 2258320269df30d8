// The colour and float fills and the 32-bit plane and vector copies in every class: exact bytes
// inside guard pages for run lengths around every store block, gaps between rows, unaligned
// destinations, bottom-up steps, the hand-out of a UV map, the vector copy's pieces, the
// streaming-store choice with an injected cache size, and rows whose offsets pass 4 GiB.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "ProjKernels.h"
#include "ProjPrimitives.h"
#include "core/Testing.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

class ProjFillTest : public PerClassTest {
 public:
  // The float fill and the vector copy have no entry: each class's variant is called directly,
  // class 7 running class 6's as the inverse UV map and the spec init of class 7 do.
  using SetFloatFn = ZpkResult (*)(float, float*, int32_t, ZpkRoiSize);
  using CopyVectorFn = ZpkResult (*)(const void*, void*, int32_t);
  SetFloatFn setFloat() const {
    static const SetFloatFn fns[8] = {zpkProjSetFloat_cpu0, zpkProjSetFloat_cpu1, zpkProjSetFloat_cpu2,
                                      zpkProjSetFloat_cpu3, zpkProjSetFloat_cpu4, zpkProjSetFloat_cpu5,
                                      zpkProjSetFloat_cpu6, zpkProjSetFloat_cpu6};
    return fns[cls()];
  }
  CopyVectorFn copyVector() const {
    static const CopyVectorFn fns[8] = {zpkProjCopyVector32_cpu0, zpkProjCopyVector32_cpu1, zpkProjCopyVector32_cpu2,
                                        zpkProjCopyVector32_cpu3, zpkProjCopyVector32_cpu4, zpkProjCopyVector32_cpu5,
                                        zpkProjCopyVector32_cpu6, zpkProjCopyVector32_cpu6};
    return fns[cls()];
  }
};
ZPK_INSTANTIATE_PER_CLASS(ProjFillTest);

// Run lengths in elements around the 16-, 32-, 48-, 64-, 96-, 128- and 384-byte blocks and the
// small-run limit of each class.
std::vector<int32_t> runLengths() {
  std::vector<int32_t> n;
  for (int32_t k = 1; k <= 24; ++k) n.push_back(k);
  for (int32_t centre : {32, 48, 64, 96, 112, 128, 144, 160, 192, 256, 384, 448, 512, 1024})
    for (int32_t d = -2; d <= 2; ++d) n.push_back(centre + d);
  return n;
}

// One fill kind: its element size and a call for the current class.
struct FillKind {
  const char* name;
  int32_t bytes;
  std::function<ZpkResult(const uint8_t* value, uint8_t* dst, int32_t step, ZpkRoiSize size)> call;
};

std::vector<FillKind> fillKinds(ProjFillTest& t) {
  ProjFillTest::SetFloatFn setFloat = t.setFloat();
  return {{"colour3", 3, zpkProjSetColor3},
          {"colour4", 4, zpkProjSetColor4},
          {"float", 4, [setFloat](const uint8_t* v, uint8_t* d, int32_t s, ZpkRoiSize r) {
             float f;
             std::memcpy(&f, v, 4);
             return setFloat(f, reinterpret_cast<float*>(d), s, r);
           }}};
}

TEST_P(ProjFillTest, RunsOfEveryLengthAtEveryOffsetWriteExactlyTheirBytes) {
  const uint8_t value[4] = {0x11, 0x82, 0x7F, 0xC3};  // a float bit pattern (NaN-free) too
  for (const FillKind& kind : fillKinds(*this)) {
    for (int32_t n : runLengths()) {
      const std::size_t run = std::size_t(n) * kind.bytes;
      for (std::size_t offset : {0, 1, 2, 3, 5, 16, 17, 33, 63}) {
        SCOPED_TRACE(std::string(kind.name) + " n=" + std::to_string(n) + " offset=" + std::to_string(offset));
        // The run ends at the guard page; the bytes before it must stay.
        GuardedBuffer buf(run + offset, GuardedBuffer::Place::Tail);
        std::memset(buf.data(), 0xEE, buf.size());
        ASSERT_EQ(kind.call(value, buf.data() + offset, int32_t(run), {n, 1}), ZPK_OK);
        for (std::size_t k = 0; k < offset; ++k) ASSERT_EQ(buf.data()[k], 0xEE) << k;
        for (std::size_t k = 0; k < run; ++k) ASSERT_EQ(buf.data()[offset + k], value[k % kind.bytes]) << k;
      }
    }
  }
}

TEST_P(ProjFillTest, RowsLeaveTheirGapsAndFollowNegativeSteps) {
  const uint8_t value[4] = {9, 8, 7, 6};
  for (const FillKind& kind : fillKinds(*this)) {
    for (int32_t w : {1, 5, 21, 67, 200}) {
      for (int32_t gap : {0, 1, 13, 64}) {
        SCOPED_TRACE(std::string(kind.name) + " w=" + std::to_string(w) + " gap=" + std::to_string(gap));
        const int32_t rowBytes = w * kind.bytes, step = rowBytes + gap, h = 4;
        std::vector<uint8_t> down(std::size_t(step) * h + 8, 0xEE), up = down;
        ASSERT_EQ(kind.call(value, down.data() + 1, step, {w, h}), ZPK_OK);
        // The same rows walked upward from the last one.
        ASSERT_EQ(kind.call(value, up.data() + 1 + std::size_t(step) * (h - 1), -step, {w, h}), ZPK_OK);
        EXPECT_EQ(down, up);
        for (std::size_t k = 0; k < down.size(); ++k) {
          const std::ptrdiff_t at = std::ptrdiff_t(k) - 1;
          const bool inRow = at >= 0 && at < std::ptrdiff_t(step) * h && at % step < rowBytes;
          ASSERT_EQ(down[k], inRow ? value[(at % step) % kind.bytes] : 0xEE) << k;
        }
      }
    }
  }
}

TEST_P(ProjFillTest, GoldensAndChecks) {
  // (1, 2, 3) over 5 x 2 at step 16: bytes 15 and 31 stay.
  const uint8_t rgb[3] = {1, 2, 3};
  std::vector<uint8_t> img(32, 0xAA);
  ASSERT_EQ(zpkProjSetColor3(rgb, img.data(), 16, {5, 2}), ZPK_OK);
  for (int r = 0; r < 2; ++r) {
    for (int k = 0; k < 15; ++k) EXPECT_EQ(img[16 * r + k], rgb[k % 3]);
    EXPECT_EQ(img[16 * r + 15], 0xAA);
  }
  // One pixel.
  std::vector<uint8_t> one(8, 0xAA);
  const uint8_t rgba[4] = {4, 5, 6, 7};
  ASSERT_EQ(zpkProjSetColor4(rgba, one.data() + 1, 0, {1, 1}), ZPK_OK);
  EXPECT_EQ(one, (std::vector<uint8_t>{0xAA, 4, 5, 6, 7, 0xAA, 0xAA, 0xAA}));

  // A step of 0 fills the one row again.
  std::vector<uint8_t> same(12, 0xAA);
  ASSERT_EQ(zpkProjSetColor4(rgba, same.data(), 0, {2, 3}), ZPK_OK);
  EXPECT_EQ(same, (std::vector<uint8_t>{4, 5, 6, 7, 4, 5, 6, 7, 0xAA, 0xAA, 0xAA, 0xAA}));

  // Any bit pattern: a NaN with a payload, and -1 over a W x H map of pairs.
  const uint32_t nanBits = 0x7FC12345u;
  float nan;
  std::memcpy(&nan, &nanBits, 4);
  std::vector<float> map(2 * 7 * 3 + 1, 0.0f);
  ASSERT_EQ(setFloat()(nan, map.data(), 56, {14, 3}), ZPK_OK);
  for (int k = 0; k < 42; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &map[k], 4);
    ASSERT_EQ(bits, nanBits);
  }
  EXPECT_EQ(map[42], 0.0f);
  ASSERT_EQ(setFloat()(-1.0f, map.data(), 56, {14, 3}), ZPK_OK);
  for (int k = 0; k < 42; ++k) ASSERT_EQ(map[k], -1.0f);

  // The checks write nothing: a null value or destination (-8) before a bad size (-6).
  std::vector<uint8_t> untouched(64, 0x5A);
  uint8_t* d = untouched.data();
  EXPECT_EQ(zpkProjSetColor3(nullptr, d, 16, {0, 0}), ZPK_ERR_NULL);
  EXPECT_EQ(zpkProjSetColor4(rgba, nullptr, 16, {1, 1}), ZPK_ERR_NULL);
  EXPECT_EQ(zpkProjSetColor3(rgb, d, 16, {0, 1}), ZPK_ERR_SIZE);
  EXPECT_EQ(zpkProjSetColor4(rgba, d, 16, {1, 0}), ZPK_ERR_SIZE);
  EXPECT_EQ(zpkProjSetColor4(rgba, d, 16, {-3, 2}), ZPK_ERR_SIZE);
  EXPECT_EQ(setFloat()(1.0f, nullptr, 16, {1, 1}), ZPK_ERR_NULL);
  EXPECT_EQ(setFloat()(1.0f, reinterpret_cast<float*>(d), 16, {1, -1}), ZPK_ERR_SIZE);
  EXPECT_EQ(zpkProjCopy32(nullptr, 16, d, 16, {1, 1}), ZPK_ERR_NULL);
  EXPECT_EQ(zpkProjCopy32(d, 16, nullptr, 16, {1, 1}), ZPK_ERR_NULL);
  EXPECT_EQ(zpkProjCopy32(d + 32, 16, d, 16, {0, 1}), ZPK_ERR_SIZE);
  EXPECT_EQ(copyVector()(nullptr, d, 1), ZPK_ERR_NULL);
  EXPECT_EQ(copyVector()(d + 32, d, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(copyVector()(d + 32, d, -1), ZPK_ERR_SIZE);
  EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0x5A), 64);
}

TEST_P(ProjFillTest, PlaneCopiesAreExactInsideGuardPages) {
  for (int32_t w : runLengths()) {
    for (int32_t h : {1, 3}) {
      for (int32_t srcGap : {0, 12}) {
        for (std::size_t offset : {0, 1, 4, 6, 60}) {
          SCOPED_TRACE("w=" + std::to_string(w) + " h=" + std::to_string(h) + " gap=" + std::to_string(srcGap) +
                       " offset=" + std::to_string(offset));
          const int32_t rowBytes = 4 * w, srcStep = rowBytes + srcGap, dstStep = rowBytes;
          GuardedBuffer src(std::size_t(srcStep) * h, GuardedBuffer::Place::Tail);
          for (std::size_t k = 0; k < src.size(); ++k) src.data()[k] = uint8_t(k * 7 + 1);
          // The destination's last row ends at the guard page, its first byte at `offset`.
          GuardedBuffer dst(std::size_t(dstStep) * h + offset, GuardedBuffer::Place::Tail);
          std::memset(dst.data(), 0xEE, dst.size());
          ASSERT_EQ(zpkProjCopy32(src.data(), srcStep, dst.data() + offset, dstStep, {w, h}), ZPK_OK);
          for (std::size_t k = 0; k < offset; ++k) ASSERT_EQ(dst.data()[k], 0xEE);
          for (int32_t r = 0; r < h; ++r)
            ASSERT_EQ(std::memcmp(dst.data() + offset + std::size_t(r) * dstStep, src.data() + std::size_t(r) * srcStep,
                                  std::size_t(rowBytes)),
                      0)
                << r;
        }
      }
    }
  }
}

TEST_P(ProjFillTest, AUvMapIsHandedOutPackedAndGapsStay) {
  // A 13 x 5 map of pairs at a padded step into a packed array: region (2W, H), step 8W.
  const int32_t W = 13, H = 5, mapStep = 8 * W + 24;
  std::vector<float> map(std::size_t(mapStep / 4) * H);
  for (std::size_t k = 0; k < map.size(); ++k) map[k] = float(k) * 0.25f;
  std::vector<float> out(std::size_t(2) * W * H + 1, -7.0f);
  ASSERT_EQ(zpkProjCopy32(map.data(), mapStep, out.data(), 8 * W, {2 * W, H}), ZPK_OK);
  for (int32_t r = 0; r < H; ++r)
    for (int32_t k = 0; k < 2 * W; ++k) ASSERT_EQ(out[std::size_t(r) * 2 * W + k], map[std::size_t(r) * mapStep / 4 + k]);
  EXPECT_EQ(out.back(), -7.0f);

  // A destination with gaps keeps them; bottom-up steps copy the same rows.
  std::vector<uint8_t> gapped(std::size_t(8 * W + 16) * H, 0xEE), flipped = gapped;
  ASSERT_EQ(zpkProjCopy32(map.data(), mapStep, gapped.data(), 8 * W + 16, {2 * W, H}), ZPK_OK);
  ASSERT_EQ(zpkProjCopy32(reinterpret_cast<const uint8_t*>(map.data()) + std::size_t(mapStep) * (H - 1), -mapStep,
                          flipped.data() + std::size_t(8 * W + 16) * (H - 1), -(8 * W + 16), {2 * W, H}),
            ZPK_OK);
  EXPECT_EQ(gapped, flipped);
  for (int32_t r = 0; r < H; ++r)
    for (int32_t k = 8 * W; k < 8 * W + 16; ++k) ASSERT_EQ(gapped[std::size_t(r) * (8 * W + 16) + k], 0xEE);
}

TEST_P(ProjFillTest, VectorCopiesAreExactAndCountsAreCutIntoPieces) {
  for (int32_t n : runLengths()) {
    for (std::size_t offset : {0, 1, 3, 8}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " offset=" + std::to_string(offset));
      GuardedBuffer src(std::size_t(n) * 4, GuardedBuffer::Place::Tail);
      for (std::size_t k = 0; k < src.size(); ++k) src.data()[k] = uint8_t(k * 13 + 5);
      GuardedBuffer dst(std::size_t(n) * 4 + offset, GuardedBuffer::Place::Tail);
      std::memset(dst.data(), 0xEE, dst.size());
      ASSERT_EQ(copyVector()(src.data(), dst.data() + offset, n), ZPK_OK);
      for (std::size_t k = 0; k < offset; ++k) ASSERT_EQ(dst.data()[k], 0xEE);
      ASSERT_EQ(std::memcmp(dst.data() + offset, src.data(), src.size()), 0);
    }
  }
  // Five elements are 20 bytes, not one more.
  std::vector<uint8_t> five(24, 0xEE);
  const float coeffs[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(copyVector()(coeffs, five.data(), 5), ZPK_OK);
  EXPECT_EQ(std::memcmp(five.data(), coeffs, 20), 0);
  EXPECT_EQ(five[20], 0xEE);

  // Counts above 536,870,911 go in pieces of 2,147,483,616 bytes, each a 32-bit byte count.
  EXPECT_EQ(zpkProjVectorPiece(1), 1);
  EXPECT_EQ(zpkProjVectorPiece(536870911), 536870911);
  EXPECT_EQ(zpkProjVectorPiece(536870912), 536870904);
  int64_t left = INT32_MAX, pieces = 0;
  while (left > 0) {
    const int64_t p = zpkProjVectorPiece(left);
    ASSERT_LE(p * 4, int64_t{INT32_MAX});
    left -= p;
    ++pieces;
  }
  EXPECT_EQ(left, 0);
  EXPECT_EQ(pieces, 5);
}

TEST_P(ProjFillTest, StreamingStoresFollowTheThresholdsAndTheInjectedCache) {
  struct Row {
    int64_t bytes;
    ZpkResult cacheStatus;
    int32_t cacheBytes;
    bool streams14, streams57;
  };
  // The region is one contiguous run of `bytes` bytes (4-byte pixels).
  const Row rows[] = {
      {524288, ZPK_OK, 65536, false, false},       {524288 + 64, ZPK_OK, 65536, true, false},
      {524288 + 64, ZPK_OK, 1 << 30, false, false}, {524288 + 64, ZPK_WARN_NO_CACHE, 0, false, false},
      {524288 + 64, ZPK_OK, 524288 + 64, true, false}, {6291456, ZPK_OK, 65536, true, false},
      {6291456 + 64, ZPK_OK, 65536, true, true},   {6291456 + 64, ZPK_WARN_NO_CPU_INFO, 0, false, false},
  };
  std::vector<uint8_t> buf(6291456 + 128);
  const uint8_t value[4] = {1, 2, 3, 4};
  std::vector<uint8_t> expectedBytes(buf.size());
  for (std::size_t k = 0; k < expectedBytes.size(); ++k) expectedBytes[k] = value[k % 4];
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.bytes) + " bytes, cache " + std::to_string(r.cacheBytes));
    zpk::testing::injectCacheAnswer(r.cacheStatus, r.cacheBytes, 64);
    const int32_t w = int32_t(r.bytes / 4);
    zpk::testing::startPathRecord();
    ASSERT_EQ(zpkProjSetColor4(value, buf.data() + 3, 4 * w, {w, 1}), ZPK_OK);
    const std::vector<std::string> tags = zpk::testing::stopPathRecord();
    const bool expected = cls() == 0 ? false : cls() <= 4 ? r.streams14 : r.streams57;
    const std::string tag = "proj" + std::to_string(cls()) + ":fill:stream";
    EXPECT_EQ(std::count(tags.begin(), tags.end(), tag) > 0, expected);
    ASSERT_EQ(std::memcmp(buf.data() + 3, expectedBytes.data(), std::size_t(r.bytes)), 0);
  }
  zpk::testing::resetOnceState();
  zpk::testing::forceDispatchIndex(cls());

  // Class 1's plane copy streams above 1 MiB, whatever the cache.
  if (cls() != 1) return;
  for (const int64_t bytes : {int64_t{1048576}, int64_t{1048576 + 64}}) {
    const int32_t w = int32_t(bytes / 4);
    zpk::testing::startPathRecord();
    ASSERT_EQ(zpkProjCopy32(expectedBytes.data(), 4 * w, buf.data() + 1, 4 * w, {w, 1}), ZPK_OK);
    const std::vector<std::string> tags = zpk::testing::stopPathRecord();
    EXPECT_EQ(std::count(tags.begin(), tags.end(), std::string("proj1:copy:stream")) > 0, bytes > 1048576) << bytes;
    ASSERT_EQ(std::memcmp(buf.data() + 1, expectedBytes.data(), std::size_t(bytes)), 0);
  }
}

// Rows 2^31 - 64 bytes apart: the third row starts past 4 GiB, where a 32-bit offset would wrap.
class FarRows {
 public:
  static constexpr int64_t kStep = int64_t{INT32_MAX} - 63;
  FarRows() {
    bytes_ = std::size_t(2 * kStep + 4096);
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~FarRows() {
    if (base_) munmap(base_, bytes_);
  }
  uint8_t* row(int r) const { return base_ + r * kStep; }
  bool ok() const { return base_ != nullptr; }

 private:
  uint8_t* base_ = nullptr;
  std::size_t bytes_ = 0;
};

TEST_P(ProjFillTest, RowsPastFourGibibytesAreAddressedIn64Bits) {
  FarRows a, b;
  if (!a.ok() || !b.ok()) GTEST_SKIP() << "no 4 GiB of address space";
  const int32_t step = int32_t(FarRows::kStep);
  const uint8_t value[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  ASSERT_EQ(zpkProjSetColor4(value, a.row(0), step, {16, 3}), ZPK_OK);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 64; ++k) ASSERT_EQ(a.row(r)[k], value[k % 4]) << r;
  ASSERT_EQ(zpkProjCopy32(a.row(0), step, b.row(0) + 4, step, {16, 3}), ZPK_OK);
  for (int r = 0; r < 3; ++r) ASSERT_EQ(std::memcmp(b.row(r) + 4, a.row(r), 64), 0) << r;

  // The remap reads source rows and writes destination rows at such steps.
  std::vector<float> map(2 * 4 * 3);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) map[std::size_t(8 * r + 2 * k)] = float(k), map[std::size_t(8 * r + 2 * k + 1)] = float(2 - r);
  uint16_t* src = reinterpret_cast<uint16_t*>(b.row(0) + 4);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) reinterpret_cast<uint16_t*>(b.row(r) + 4)[k] = uint16_t(100 * r + k);
  ASSERT_EQ(zpkProjRemap(src, {4, 3}, step, map.data(), 32, reinterpret_cast<uint16_t*>(a.row(0) + 8), {4, 3}, step,
                         1, 0),
            ZPK_OK);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) ASSERT_EQ(reinterpret_cast<uint16_t*>(a.row(r) + 8)[k], uint16_t(100 * (2 - r) + k));
}

}  // namespace
