// Class choice from processors given as CPUID register words: class, status and detected mask.
#include <gtest/gtest.h>

#include "FakeCpu.h"
#include "core/Core.h"
#include "core/Testing.h"

namespace {

using zpk::test::CpuidRow;
using zpk::test::FakeCpu;
using zpk::test::ScopedCpu;
using zpk::test::vendorRow;

// Leaf 1 EDX and ECX bits.
constexpr uint32_t MMX = 1u << 23, SSE = 1u << 25, SSE2 = 1u << 26;
constexpr uint32_t SSE3 = 1u << 0, SSSE3 = 1u << 9, FMA = 1u << 12, SSE41 = 1u << 19, SSE42 = 1u << 20,
                   MOVBE = 1u << 22, OSXSAVE = 1u << 27, AVX = 1u << 28;
// Leaf 7 EBX bits.
constexpr uint32_t BMI1 = 1u << 3, AVX2 = 1u << 5, BMI2 = 1u << 8, F = 1u << 16, DQ = 1u << 17,
                   PF = 1u << 26, ER = 1u << 27, CD = 1u << 28, BW = 1u << 30, VL = 1u << 31;

constexpr uint32_t kBaseEdx = MMX | SSE | SSE2;
constexpr uint32_t kSse42Ecx = SSE3 | SSSE3 | SSE41 | SSE42;
// OSXSAVE goes with AVX because XCR0 can be read only when the system has enabled it. The row that
// has AVX without it falls back to class 3 with status 49.
constexpr uint32_t kAvxEcx = kSse42Ecx | AVX | OSXSAVE;
constexpr uint32_t kAvx2Ecx = kAvxEcx | FMA;
constexpr uint32_t kAvx2Ebx = AVX2 | BMI1 | BMI2;
// XCR0 masks of the register state the system saves: 0x7 is x87, SSE and AVX, and 0xE7 adds the
// three AVX-512 parts in bits 5 to 7.
constexpr uint64_t kYmm = 0x7, kZmm = 0xE7;

// The register words given to the fake processor, followed by the class, status and mask expected
// from them.
struct Processor {
  const char* name;
  uint32_t maxLeaf;
  uint32_t signature;  // leaf 1 EAX
  uint32_t ecx1, edx1, ebx7;
  uint64_t xcr0;
  const char* vendor;
  int32_t cls;
  ZpkResult status;
  // Records what CPUID reports, even where the class cannot use it. With AVX2 present but YMM
  // state off, the mask is 0x81DF instead of 0x83DF: the AVX2 bit 15 stays and only bit 9, for
  // enabled state, is gone, while the class drops from 5 to 3.
  ZpkFeatureMask mask;
};

const char* const kMaker = zpk::test::kTestMaker;
const char* const kOther = "OtherVendorX";

// The class follows the highest usable set. A missing lower set does not reduce it but gives
// status 51, as with AVX without SSE4.2, which is still class 4. AVX-512 F and CD alone stay in
// class 5; ER and PF lead to 6, and BW, DQ and VL to 7. Another vendor gets the same class with
// status 20, which also takes the place of 49 when both apply.
const Processor kProcessors[] = {
    {"SseOnly", 1, 0x600, 0, MMX | SSE, 0, 0, kMaker, 0, 36, 0x3},
    {"Sse2", 1, 0x600, 0, kBaseEdx, 0, 0, kMaker, 0, 0, 0x7},
    {"Sse3", 1, 0x600, SSE3, kBaseEdx, 0, 0, kMaker, 1, 0, 0xF},
    {"Ssse3Only", 1, 0x600, SSE3 | SSSE3, kBaseEdx, 0, 0, kMaker, 2, 0, 0x1F},
    {"MovbeWithSsse3", 1, 0x600, SSE3 | SSSE3 | MOVBE, kBaseEdx, 0, 0, kMaker, 2, 0, 0x3F},
    {"MovbeOnly", 1, 0x600, SSE3 | MOVBE, kBaseEdx, 0, 0, kMaker, 2, 51, 0x2F},
    {"Sse41", 1, 0x600, SSE3 | SSSE3 | SSE41, kBaseEdx, 0, 0, kMaker, 2, 0, 0x5F},
    {"Sse42", 1, 0x600, kSse42Ecx, kBaseEdx, 0, 0, kMaker, 3, 0, 0xDF},
    {"AvxWithoutSse42", 1, 0x600, SSE3 | SSSE3 | SSE41 | AVX | OSXSAVE, kBaseEdx, 0, kYmm, kMaker, 4, 51, 0x35F},
    {"AvxWithoutOsxsave", 1, 0x600, kSse42Ecx | AVX, kBaseEdx, 0, kYmm, kMaker, 3, 49, 0x1DF},
    {"Avx2WithoutYmmState", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx, 0x3, kMaker, 3, 49, 0x81DF},
    {"Avx2WithoutYmmStateOtherVendor", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx, 0x3, kOther, 3, 20, 0x81DF},
    {"Avx2", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx, kYmm, kMaker, 5, 0, 0x83DF},
    {"Avx512FCd", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx | F | CD, kZmm, kMaker, 5, 0, 0x3083DF},
    {"Avx512FCdWithoutAvx2", 7, 0x600, kAvxEcx, kBaseEdx, F | CD, kZmm, kMaker, 4, 0, 0x3003DF},
    {"Avx512ErPf", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx | F | CD | ER | PF, kZmm, kMaker, 6, 0, 0xF083DF},
    {"Avx512BwDqVl", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx | F | CD | BW | DQ | VL, kZmm, kMaker, 7, 0,
     0x73083DF},
    {"Avx512WithoutZmmState", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx | F | CD | BW | DQ | VL, kYmm, kMaker, 5,
     49, 0x73083DF},
    {"Avx512OtherVendor", 7, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx | F | CD | BW | DQ | VL, kZmm, kOther, 7, 20,
     0x73083DF},
    // Leaf 7 is not read below maximum leaf 7.
    {"Leaf7IgnoredBelowMaxLeaf7", 6, 0x600, kAvx2Ecx, kBaseEdx, kAvx2Ebx | F | CD | BW | DQ | VL, kZmm, kMaker,
     4, 0, 0x3DF},
    // Family 0xB, model 1: bit 31 and the family-0xB extension leaf (EDX bit 1 of 0x20000001).
    {"FamilyModelB1", 1, 0xB10, 0, kBaseEdx, 0, 0, kMaker, 0, 0, 0x80001007},
};

class ClassTable : public ::testing::TestWithParam<Processor> {};

// The leaf 7 and 0x20000001 rows are supplied for every processor, even where they must not count.
// Code that skipped the maximum leaf or family check would then pick up extra mask bits and fail
// the comparison.
TEST_P(ClassTable, ChoosesClassAndStatus) {
  const Processor& p = GetParam();
  FakeCpu cpu(
      {
          vendorRow(p.maxLeaf, p.vendor),
          {1, 0, p.signature, 0, p.ecx1, p.edx1},
          {7, 0, 0, p.ebx7, 0, 0},
          {0x20000001u, 0, 0, 0, 0, 0x2},
      },
      p.xcr0);
  ScopedCpu scoped(cpu);
  EXPECT_EQ(zpk::zpkDetectCpuFeatures().mask, p.mask);
  // Detection alone fills the mask; the class index stays at -1 until zpkInit runs.
  EXPECT_EQ(zpkDispatchIndex.load(), -1);
  EXPECT_EQ(zpkInit(), p.status);
  EXPECT_EQ(zpkDispatchIndex.load(), p.cls);
  // Later runs store the same class and answer the same status without reading CPUID again.
  EXPECT_EQ(zpkInit(), p.status);
  EXPECT_EQ(zpkDispatchIndex.load(), p.cls);
  // One detection and two zpkInit calls have run by now, and together they may read leaf 1 only
  // once.
  EXPECT_EQ(cpu.calls(1), 1);
  EXPECT_EQ(cpu.calls(0), 1);
}

INSTANTIATE_TEST_SUITE_P(Processors, ClassTable, ::testing::ValuesIn(kProcessors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClassTable, PrefetchwNeedsTheExtendedLeaf) {
  // Both runs supply the 0x80000001 row with ECX bit 8 set, and only the reported maximum differs.
  // Mask bit 18 must be clear for 0x80000000 and set for 0x80000001.
  for (uint32_t maxExt : {0x80000000u, 0x80000001u}) {
    FakeCpu cpu({vendorRow(1, zpk::test::kTestMaker), {1, 0, 0x600, 0, 0, kBaseEdx},
                 {0x80000000u, 0, maxExt, 0, 0, 0}, {0x80000001u, 0, 0, 0, 1u << 8, 0}},
                0);
    ScopedCpu scoped(cpu);
    EXPECT_EQ((zpk::zpkDetectCpuFeatures().mask >> 18) & 1, maxExt >= 0x80000001u ? 1u : 0u) << std::hex << maxExt;
  }
}

// This machine, through the real CPUID: the class the compiler's own feature test implies.
TEST(ClassTable, HardwareClass) {
  // Forgets any earlier detection, so that zpkInit below reads the real processor.
  zpk::testing::resetOnceState();
  __builtin_cpu_init();
  int expected = 0;
  // Tested from the richest class down, and the first match wins. A processor with AVX2 but
  // without FMA or one of the BMI sets falls through to class 4.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vl"))
    expected = 7;
  else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2"))
    expected = 5;
  else if (__builtin_cpu_supports("avx"))
    expected = 4;
  else if (__builtin_cpu_supports("sse4.2"))
    expected = 3;
  else if (__builtin_cpu_supports("sse4.1") || __builtin_cpu_supports("ssse3"))
    expected = 2;
  else if (__builtin_cpu_supports("sse3"))
    expected = 1;
  const ZpkResult status = zpkInit();
  // ER/PF processors (class 6) are not told apart by the compiler's test; none is in use.
  EXPECT_EQ(zpkDispatchIndex.load(), expected);
  if (zpk::zpkMakerVendor()[0] == '\0') {
    EXPECT_EQ(status, ZPK_WARN_VENDOR);
  }
  // Later tests must not start from this machine's class.
  zpk::testing::resetOnceState();
}

}  // namespace
