// The sample-buffer primitives through their entries, once per class: allocation sizes, the
// overlap-safe move, the clear and its kernels, the byte block copy and its overlap statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CopyTestUtil.h"
#include "FakeCpu.h"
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

class Samples : public PerClassTest {
 protected:
  void TearDown() override {
    zpk::testing::setHeap(nullptr, nullptr);
    zpk::testing::resetOnceState();
    PerClassTest::TearDown();
  }
};

std::size_t lastRequest = 0;
void* refuse(std::size_t bytes) {
  lastRequest = bytes;
  return nullptr;
}

TEST_P(Samples, AllocationSizes) {
  for (int32_t n : {0, -1, 1 << 30, INT32_MAX}) EXPECT_EQ(zpksAllocate_16s(n), nullptr) << n;
  int16_t* one = zpksAllocate_16s(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 64, 0u);
  one[0] = 7;
  zpksRelease(one);
  zpksRelease(nullptr);
  int16_t* many = zpksAllocate_16s(100000);
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(many) % 64, 0u);
  std::memset(many, 1, 200000);
  zpksRelease(many);
  // The largest count asks the heap for 2n + 72 bytes without wrapping.
  zpk::testing::setHeap(refuse, nullptr);
  EXPECT_EQ(zpksAllocate_16s((1 << 30) - 1), nullptr);
  EXPECT_EQ(lastRequest, std::size_t{2147483646} + 72);
}

// The source 2 samples above and below the destination, and the same buffer: every class gives
// what a copy through a separate buffer gives.
TEST_P(Samples, CopyBlock16sOverlaps) {
  for (int32_t n : {1, 63, 64, 127, 128, 8192, 16384, 20000}) {
    for (int shift : {2, -2, 0}) {
      for (int base : {0, 1, 7}) {  // samples from a 64-byte boundary
        std::vector<int16_t> buf(size_t(n) + 64 + 8);
        for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<int16_t>(i * 31 + 5);
        const size_t dst = size_t(base) + 4, src = size_t(int(dst) + shift);
        std::vector<int16_t> expect = buf;
        std::memmove(expect.data() + dst, expect.data() + src, 2 * size_t(n));
        ASSERT_EQ(zpksCopyBlock_16s(buf.data() + src, buf.data() + dst, n), ZPK_OK);
        ASSERT_EQ(std::memcmp(buf.data(), expect.data(), 2 * buf.size()), 0)
            << "n " << n << " shift " << shift << " base " << base;
      }
    }
  }
  // Apart, between guard pages.
  GuardedBuffer s(2 * 5000, GuardedBuffer::Place::Head), d(2 * 5000, GuardedBuffer::Place::Tail);
  zpk::test::fillPattern(s.data(), s.size(), 2);
  ASSERT_EQ(zpksCopyBlock_16s(reinterpret_cast<int16_t*>(s.data()), reinterpret_cast<int16_t*>(d.data()), 5000),
            ZPK_OK);
  EXPECT_EQ(firstDifference(s.data(), d.data(), s.size()), -1);
}

TEST_P(Samples, Statuses) {
  int16_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  EXPECT_EQ(zpksCopyBlock_16s(nullptr, b, 0), ZPK_ERR_NULL);
  EXPECT_EQ(zpksCopyBlock_16s(a, nullptr, 4), ZPK_ERR_NULL);
  EXPECT_EQ(zpksCopyBlock_16s(a, b, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(zpksCopyBlock_16s(a, b, -3), ZPK_ERR_SIZE);
  EXPECT_EQ(zpksClear_16s(nullptr, -1), ZPK_ERR_NULL);
  EXPECT_EQ(zpksClear_16s(b, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(zpksClear_16s(b, -1), ZPK_ERR_SIZE);
  const uint8_t* ab = reinterpret_cast<const uint8_t*>(a);
  uint8_t* bb = reinterpret_cast<uint8_t*>(b);
  EXPECT_EQ(zpksCopyBlock_8u(nullptr, bb, 0), ZPK_ERR_NULL);
  EXPECT_EQ(zpksCopyBlock_8u(ab, nullptr, 8), ZPK_ERR_NULL);
  EXPECT_EQ(zpksCopyBlock_8u(ab, bb, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(b[3], 8);
}

// Every count 1 to 300 at every offset within 64 bytes, through the entry (2n bytes) and through
// the class's zeroing kernel (any byte count): exactly the bytes asked.
TEST_P(Samples, ClearExactlyTheBytes) {
  const auto kernel = zpk::test::clearKernelOf(cls());
  std::vector<uint8_t> raw(1024 + 128);
  uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw.data()) + 63) & ~uintptr_t{63});
  for (int32_t n = 1; n <= 300; ++n) {
    for (int off = 0; off < 64; ++off) {
      std::memset(raw.data(), kSentinel, raw.size());
      kernel(base + off, n);
      ASSERT_EQ(firstNot(base + off, size_t(n), 0), -1) << "kernel n " << n << " offset " << off;
      ASSERT_EQ(firstNot(raw.data(), size_t(base + off - raw.data()), kSentinel), -1) << n << "/" << off;
      ASSERT_EQ(firstNot(base + off + n, raw.size() - size_t(base + off + n - raw.data()), kSentinel), -1)
          << n << "/" << off;
      if (off % 2 == 0 && 2 * n + off <= 1024) {
        std::memset(raw.data(), kSentinel, raw.size());
        ASSERT_EQ(zpksClear_16s(reinterpret_cast<int16_t*>(base + off), n), ZPK_OK);
        ASSERT_EQ(firstNot(base + off, 2 * size_t(n), 0), -1) << "entry n " << n << " offset " << off;
        ASSERT_EQ(firstNot(base + off + 2 * n, raw.size() - size_t(base + off + 2 * n - raw.data()), kSentinel), -1);
      }
    }
  }
  // Around 32 KiB and 512 KiB, inside guard pages.
  for (int32_t n : {32767, 32768, 32768 + 40, 524287, 524288, 524289, 524288 + 100}) {
    for (int off : {0, 1, 33}) {
      GuardedBuffer head(size_t(n) + size_t(off), GuardedBuffer::Place::Head);
      std::memset(head.data(), kSentinel, head.size());
      kernel(head.data() + off, n);
      ASSERT_EQ(firstNot(head.data(), size_t(off), kSentinel), -1);
      ASSERT_EQ(firstNot(head.data() + off, size_t(n), 0), -1) << "n " << n << " offset " << off;
      GuardedBuffer tail{size_t(n)};
      std::memset(tail.data(), kSentinel, tail.size());
      kernel(tail.data(), n);
      ASSERT_EQ(firstNot(tail.data(), size_t(n), 0), -1) << "n " << n;
    }
  }
}

// 1,048,577 samples (2 MiB + 2 bytes) with a smaller largest cache: classes 4 to 7 stream, and
// every sample is cleared from a start off the 64-byte grid.
TEST_P(Samples, LargeClearWithASmallCache) {
  const int32_t n = 1048577;
  zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
  for (int off : {0, 2, 46}) {
    GuardedBuffer buf(2 * size_t(n) + size_t(off), GuardedBuffer::Place::Tail);
    std::memset(buf.data(), kSentinel, buf.size());
    zpk::testing::startPathRecord();
    ASSERT_EQ(zpksClear_16s(reinterpret_cast<int16_t*>(buf.data() + off), n), ZPK_OK);
    const auto path = zpk::testing::stopPathRecord();
    EXPECT_EQ(firstNot(buf.data(), size_t(off), kSentinel), -1);
    EXPECT_EQ(firstNot(buf.data() + off, 2 * size_t(n), 0), -1) << "offset " << off;
    if (cls() >= 4) {
      EXPECT_TRUE(has(path, tag(cls(), "clear:stream"))) << off;
    }
  }
  // The cache not smaller than the clear, or no answer: cached stores.
  for (ZpkResult status : {ZPK_OK, ZPK_WARN_NO_CPU_INFO}) {
    zpk::testing::injectCacheAnswer(status, status == ZPK_OK ? 2 * n : -1, 64);
    std::vector<int16_t> buf(size_t(n), 3);
    zpk::testing::startPathRecord();
    ASSERT_EQ(zpksClear_16s(buf.data(), n), ZPK_OK);
    const auto path = zpk::testing::stopPathRecord();
    EXPECT_FALSE(has(path, tag(cls(), "clear:stream")));
    EXPECT_EQ(firstNot(reinterpret_cast<uint8_t*>(buf.data()), 2 * size_t(n), 0), -1);
  }
}

TEST_P(Samples, CopyBlock8uExactBytesAndOverlaps) {
  for (int32_t n : {1, 15, 16, 17, 255, 256, 32767, 32768, 40000}) {
    for (int so : {0, 1, 31}) {
      for (int dof : {0, 5, 32}) {
        GuardedBuffer src(size_t(n) + size_t(so), GuardedBuffer::Place::Tail);
        GuardedBuffer dst(size_t(n) + size_t(dof) + 16, GuardedBuffer::Place::Head);
        zpk::test::fillPattern(src.data(), src.size(), uint32_t(n));
        std::memset(dst.data(), kSentinel, dst.size());
        ASSERT_EQ(zpksCopyBlock_8u(src.data() + so, dst.data() + dof, n), ZPK_OK);
        ASSERT_EQ(firstNot(dst.data(), size_t(dof), kSentinel), -1);
        ASSERT_EQ(firstDifference(dst.data() + dof, src.data() + so, size_t(n)), -1) << n << " " << so << "/" << dof;
        ASSERT_EQ(firstNot(dst.data() + dof + n, 16, kSentinel), -1) << n;
      }
    }
  }
  // Identical ranges: 0 and nothing moved; any other overlap: -9999 and nothing written.
  std::vector<uint8_t> buf(1024);
  zpk::test::fillPattern(buf.data(), buf.size(), 3);
  const std::vector<uint8_t> before = buf;
  EXPECT_EQ(zpksCopyBlock_8u(buf.data() + 8, buf.data() + 8, 100), ZPK_OK);
  EXPECT_EQ(zpksCopyBlock_8u(buf.data() + 8, buf.data() + 9, 100), ZPK_ERR_OVERLAP);
  EXPECT_EQ(zpksCopyBlock_8u(buf.data() + 107, buf.data() + 8, 100), ZPK_ERR_OVERLAP);
  EXPECT_EQ(buf, before);
  EXPECT_EQ(zpksCopyBlock_8u(buf.data() + 108, buf.data() + 8, 100), ZPK_OK);  // just apart
}

ZPK_INSTANTIATE_PER_CLASS(Samples);

// The class 1 to 3 zeroing kernel finds its cache through leaf 2 of a maker's processor: 1 MiB
// streams past a 512 KiB cache and stays cached under an 8 MiB one.
TEST(ClearKernels13, StreamByTheirLeaf2Probe) {
  struct Probe {
    uint32_t descriptor;
    bool streams;
  };
  std::vector<uint8_t> buf((1 << 20) + 64, kSentinel);
  for (const Probe p : {Probe{0x22, true}, Probe{0x4B, false}}) {
    zpk::test::FakeCpu cpu({zpk::test::vendorRow(2, zpk::test::kTestMaker), {2, 0, 0x00000001u, p.descriptor, 0, 0}},
                           0);
    zpk::test::ScopedCpu scoped(cpu);
    for (int cls = 1; cls <= 3; ++cls) {
      if (!zpk::testing::hardwareRunsClass(cls)) continue;
      std::fill(buf.begin(), buf.end(), kSentinel);
      zpk::testing::startPathRecord();
      zpk::test::clearKernelOf(cls)(buf.data() + 16, 1 << 20);
      const auto path = zpk::testing::stopPathRecord();
      EXPECT_EQ(has(path, tag(cls, "clear:stream")), p.streams) << cls;
      EXPECT_EQ(firstNot(buf.data() + 16, 1 << 20, 0), -1);
      EXPECT_EQ(firstNot(buf.data() + 16 + (1 << 20), 48, kSentinel), -1);
    }
  }
}

}  // namespace
