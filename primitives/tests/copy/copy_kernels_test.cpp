// The byte, move, row and pattern kernels called directly: exact bytes for every count and
// offset that matters, overlap-safe moves, the class 1 to 3 leaf-2 probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CopyTestUtil.h"
#include "FakeCpu.h"
#include "GuardedBuffer.h"
#include "core/Testing.h"

namespace {

using zpk::test::firstDifference;
using zpk::test::GuardedBuffer;

bool runs(int cls) { return zpk::testing::hardwareRunsClass(cls); }

struct Kernel {
  const char* name;
  int cls;
  void (*fn)(const uint8_t*, uint8_t*, int32_t);
};

void copyBytes1(const uint8_t* s, uint8_t* d, int32_t n) { zpkCopyBytes_cpu1(s, d, uint32_t(n)); }
void copyBytes2(const uint8_t* s, uint8_t* d, int32_t n) { zpkCopyBytes_cpu2(s, d, uint32_t(n)); }
template <uint8_t* (*F)(const uint8_t*, uint8_t*, int32_t)>
void dropResult(const uint8_t* s, uint8_t* d, int32_t n) {
  F(s, d, n);
}

const Kernel kByteCopies[] = {
    {"CopyBytes_cpu1", 1, copyBytes1},
    {"CopyBytes_cpu2", 2, copyBytes2},
    {"CopyBytes_cpu3", 3, zpkCopyBytes_cpu3},
    {"Vector_cpu4", 4, dropResult<zpkCopyBytesVector_cpu4>},
    {"Vector_cpu5", 5, dropResult<zpkCopyBytesVector_cpu5>},
    {"Vector_cpu6", 6, dropResult<zpkCopyBytesVector_cpu6>},
    {"Vector_cpu7", 7, dropResult<zpkCopyBytesVector_cpu7>},
    {"String_cpu4", 4, zpkCopyBytesString_cpu4},
    {"String_cpu7", 7, zpkCopyBytesString_cpu7},
    {"Auto_cpu5", 5, dropResult<zpkCopyBytesAuto_cpu5>},
    {"Auto_cpu6", 6, dropResult<zpkCopyBytesAuto_cpu6>},
    {"Auto_cpu7", 7, dropResult<zpkCopyBytesAuto_cpu7>},
};

class ByteCopies : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!runs(GetParam().cls)) GTEST_SKIP() << "class " << GetParam().cls << " cannot run here";
  }
};

// n 1 to 300 at every source and destination offset in a line (the string copy needs n >= 8),
// writing exactly the n bytes; then counts around 16, 32, 128, 512 KiB and 1 MiB.
TEST_P(ByteCopies, ExactBytes) {
  const Kernel& k = GetParam();
  const int32_t minN = std::string(k.name).rfind("String", 0) == 0 ? 8 : 1;
  std::vector<uint8_t> src(512), dst(512), expect(512);
  zpk::test::fillPattern(src.data(), src.size(), 1);
  for (int32_t n = minN; n <= 300; ++n) {
    for (int so = 0; so < 64; ++so) {
      const int dof = (so * 29 + n) % 64;
      std::fill(dst.begin(), dst.end(), 0xEE);
      std::fill(expect.begin(), expect.end(), 0xEE);
      std::copy(src.begin() + so, src.begin() + so + n, expect.begin() + dof);
      k.fn(src.data() + so, dst.data() + dof, n);
      ASSERT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1) << n << " " << so << "/" << dof;
    }
  }
  for (int32_t base : {16384, 32768, 131072, 524288, 1048576}) {
    for (int32_t n : {base - 1, base, base + 1, base + 63}) {
      GuardedBuffer s(size_t(n) + 3, GuardedBuffer::Place::Tail), d(size_t(n) + 5, GuardedBuffer::Place::Tail);
      zpk::test::fillPattern(s.data(), s.size(), uint32_t(n));
      std::fill(d.begin(), d.end(), 0xEE);
      k.fn(s.data() + 3, d.data() + 5, n);
      ASSERT_EQ(firstDifference(d.data() + 5, s.data() + 3, size_t(n)), -1) << n;
      for (int i = 0; i < 5; ++i) ASSERT_EQ(d.data()[i], 0xEE);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ByteCopies, ::testing::ValuesIn(kByteCopies),
                         [](const auto& info) { return std::string(info.param.name); });

void move1(const uint8_t* s, uint8_t* d, int32_t n) { zpkMoveBytes_cpu1(s, d, uint32_t(n)); }

const Kernel kMoves[] = {
    {"Move_cpu1", 1, move1},
    {"Move_cpu2", 2, zpkMoveBytes_cpu2},
    {"Move_cpu3", 3, zpkMoveBytes_cpu3},
    {"Move_cpu4", 4, zpkMoveBytes_cpu4},
};

class Moves : public ByteCopies {};

// Overlapping by one byte either way (and by 16, 64, 256), n 1 to 300, at several alignments.
TEST_P(Moves, OverlapSafe) {
  const Kernel& k = GetParam();
  std::vector<uint8_t> buf(1024), expect(1024);
  for (int shift : {-1, 1, -16, 16, -64, 64, -256, 256}) {
    for (int32_t n = 1; n <= 300; ++n) {
      for (int base : {300, 301, 316, 333}) {
        zpk::test::fillPattern(buf.data(), buf.size(), uint32_t(n));
        expect = buf;
        std::memmove(expect.data() + base + shift, expect.data() + base, size_t(n));
        k.fn(buf.data() + base, buf.data() + base + shift, n);
        ASSERT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1) << shift << " " << n << " " << base;
      }
    }
  }
  zpk::test::fillPattern(buf.data(), buf.size(), 5);
  expect = buf;
  k.fn(buf.data() + 10, buf.data() + 10, 200);
  EXPECT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Moves, ::testing::ValuesIn(kMoves),
                         [](const auto& info) { return std::string(info.param.name); });

// The vector copy below 16 KiB is forward-safe for a source more than 256 bytes above.
TEST(VectorCopy, ForwardSafeWithTheSourceMoreThan256BytesAbove) {
  for (int cls = 4; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    using V = uint8_t* (*)(const uint8_t*, uint8_t*, int32_t);
    const V v[] = {zpkCopyBytesVector_cpu4, zpkCopyBytesVector_cpu5, zpkCopyBytesVector_cpu6,
                   zpkCopyBytesVector_cpu7};
    std::vector<uint8_t> buf(20000), expect(20000);
    for (int32_t n : {300, 1000, 16383}) {
      for (int gap : {257, 300, 1000}) {
        zpk::test::fillPattern(buf.data(), buf.size(), uint32_t(n + gap));
        expect = buf;
        std::memmove(expect.data() + 33, expect.data() + 33 + gap, size_t(n));
        v[cls - 4](buf.data() + 33 + gap, buf.data() + 33, n);
        ASSERT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1) << cls << " " << n << " " << gap;
      }
    }
  }
}

// The string copy is forward-safe whenever the source does not lie below the destination, also
// a few bytes above it (the sample move downwards), around the sizes its callers pass.
TEST(StringCopy, ForwardSafeWithTheSourceJustAbove) {
  using K = void (*)(const uint8_t*, uint8_t*, int32_t);
  const K kernels[] = {zpkCopyBytesString_cpu4, zpkCopyBytesString_cpu7};
  for (int i = 0; i < 2; ++i) {
    const int cls = i == 0 ? 4 : 7;
    if (!runs(cls)) continue;
    std::vector<uint8_t> buf(70000), expect(70000);
    for (int32_t n : {8, 63, 64, 65, 200, 32768, 32831, 65536 + 7}) {
      for (int gap : {1, 2, 4, 8, 33, 63, 64, 65}) {
        for (int dof : {0, 3, 60}) {
          zpk::test::fillPattern(buf.data(), buf.size(), uint32_t(n + gap + dof));
          expect = buf;
          std::memmove(expect.data() + dof, expect.data() + dof + gap, size_t(n));
          kernels[i](buf.data() + dof + gap, buf.data() + dof, n);
          ASSERT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1)
              << cls << " " << n << " " << gap << " " << dof;
        }
      }
    }
  }
}

TEST(StreamAndBackward, MultiplesOf64) {
  using K = void (*)(const uint8_t*, uint8_t*, int32_t);
  const K stream[] = {zpkCopyBytesStream_cpu5, zpkCopyBytesStream_cpu6, zpkCopyBytesStream_cpu7};
  const K backward[] = {zpkCopyBytesBackward_cpu5, zpkCopyBytesBackward_cpu6, zpkCopyBytesBackward_cpu7};
  for (int cls = 5; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    for (int32_t n : {64, 128, 192, 64 * 100}) {
      alignas(64) static uint8_t src[64 * 101], dst[64 * 102];
      zpk::test::fillPattern(src, sizeof src, uint32_t(n));
      for (const K k : {stream[cls - 5], backward[cls - 5]}) {
        std::fill(std::begin(dst), std::end(dst), 0xEE);
        k(src + 7, dst + 64, n);
        EXPECT_EQ(firstDifference(dst + 64, src + 7, size_t(n)), -1);
        EXPECT_EQ(dst[63], 0xEE);
        EXPECT_EQ(dst[64 + n], 0xEE);
      }
    }
  }
}

// Row copy: n 0 writes nothing; below 64 never streams; 64 and more to an odd destination for
// 16-byte, 8-byte and other source alignments once the destination is aligned (source offset 9
// is 8 bytes off), with and without the flag.
TEST(RowCopy, EveryClass) {
  for (int cls = 1; cls < 8; ++cls) {
    if (!runs(cls)) continue;
    const auto row = zpk::test::rowCopyOf(cls);
    alignas(64) uint8_t src[512];
    alignas(64) uint8_t dst[512];
    zpk::test::fillPattern(src, sizeof src, uint32_t(cls));
    for (uint32_t flag : {0u, 1u}) {
      for (uint32_t n : {0u, 1u, 7u, 63u, 64u, 65u, 127u, 200u, 300u}) {
        for (int so : {0, 8, 3, 9}) {
          std::fill(std::begin(dst), std::end(dst), 0xEE);
          zpk::testing::startPathRecord();
          row(src + so, dst + 1, n, flag);
          const auto path = zpk::testing::stopPathRecord();
          EXPECT_EQ(dst[0], 0xEE);
          EXPECT_EQ(firstDifference(dst + 1, src + so, n), -1) << cls << " " << n << " " << so;
          EXPECT_EQ(dst[1 + n], 0xEE);
          if (n < 64) {
            EXPECT_TRUE(path.empty()) << "a short row never streams";
          }
        }
      }
    }
  }
}

// 16-bit pattern fill: every element at an even offset from the row start, nothing outside.
TEST(FillRowPattern16, EveryClass) {
  using F = void (*)(const uint8_t*, uint8_t*, uint32_t, uint32_t);
  const F fills[] = {zpkFillRowPattern_16u_cpu1, zpkFillRowPattern_16u_cpu2, zpkFillRowPattern_16u_cpu3,
                     zpkFillRowPattern_16u_cpu4};
  uint8_t pattern[32];
  for (int i = 0; i < 32; i += 2) pattern[i] = 0x34, pattern[i + 1] = 0x12;
  for (int cls = 1; cls <= 4; ++cls) {
    if (!runs(cls)) continue;
    for (uint32_t flag : {0u, 1u}) {
      for (uint32_t n = 0; n <= 200; n += 2) {
        for (int off : {0, 1, 2, 15}) {
          alignas(64) uint8_t dst[300];
          std::fill(std::begin(dst), std::end(dst), 0xEE);
          fills[cls - 1](pattern, dst + 16 + off, n, flag);
          for (int i = 0; i < 300; ++i) {
            const int rel = i - 16 - off;
            const uint8_t want = rel >= 0 && rel < int(n) ? (rel % 2 ? 0x12 : 0x34) : 0xEE;
            ASSERT_EQ(dst[i], want) << "class " << cls << " n " << n << " offset " << off << " byte " << i;
          }
        }
      }
    }
  }
}

// The class 1 to 3 byte copies stream only with the maker's string and a single leaf-2 reading;
// the descriptor words that are kept count even when the first word is dropped.
TEST(Leaf2Probe, DescriptorFixtures) {
  using zpk::test::FakeCpu;
  struct Fixture {
    const char* name;
    const char* vendor;
    uint32_t eax, ebx;
    uint32_t leaf4eax;  // cores - 1 in bits 26 to 31
    bool streams1, streams3;
  };
  // 3 MiB copied: class 3 streams from S/2, class 1 from (S / cores) / 2.
  const Fixture fixtures[] = {
      {"Found", zpk::test::kTestMaker, 0x00000001u, 0x00000049u, 0, true, true},
      {"FirstWordDropped", zpk::test::kTestMaker, 0x80000001u, 0x00000049u, 0, true, true},
      {"ByteInFirstWord", zpk::test::kTestMaker, 0x00490001u, 0, 0, true, true},
      // 16 MiB over 4 cores: class 1 streams from 2 MiB, class 3 only from 8 MiB.
      {"DividedByCores", zpk::test::kTestMaker, 0x00000001u, 0x0000004Du, 3u << 26, true, false},
      {"TwoReadings", zpk::test::kTestMaker, 0x00000002u, 0x00000049u, 0, false, false},
      {"OtherVendor", "OtherVendorX", 0x00000001u, 0x00000049u, 0, false, false},
      {"UnknownDescriptors", zpk::test::kTestMaker, 0x00000001u, 0x00002C30u, 0, false, false},
  };
  const size_t n = 3 << 20;
  std::vector<uint8_t> src(n + 64), dst(n + 64);
  zpk::test::fillPattern(src.data(), src.size(), 11);
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    FakeCpu cpu({zpk::test::vendorRow(4, f.vendor), {2, 0, f.eax, f.ebx, 0, 0}, {4, 0, f.leaf4eax, 0, 0, 0}}, 0);
    zpk::test::ScopedCpu scoped(cpu);
    struct Run {
      int cls;
      bool streams;
      void (*fn)(const uint8_t*, uint8_t*, int32_t);
    };
    for (const Run r : {Run{1, f.streams1, copyBytes1}, Run{3, f.streams3, zpkCopyBytes_cpu3}}) {
      if (!runs(r.cls)) continue;
      std::fill(dst.begin(), dst.end(), 0);
      zpk::testing::startPathRecord();
      r.fn(src.data() + 16, dst.data() + 16, int32_t(n));
      const auto path = zpk::testing::stopPathRecord();
      EXPECT_EQ(std::find(path.begin(), path.end(), "cpu" + std::to_string(r.cls) + ":bytes:stream") != path.end(),
                r.streams)
          << "class " << r.cls;
      EXPECT_EQ(firstDifference(dst.data() + 16, src.data() + 16, n), -1);
    }
  }
}

}  // namespace
