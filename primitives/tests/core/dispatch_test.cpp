// Dispatch through the nine-slot tables: each forced class reaches its own variant, built with
// its class's instruction sets only; the first call initialises once and keeps every argument.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "FakeCpu.h"
#include "PerClass.h"
#include "core/Core.h"
#include "core/Testing.h"
#include "probe/ClassProbe.h"

namespace {

using zpk::test::FakeCpu;
using zpk::test::PerClassTest;
using zpk::test::ScopedCpu;

// Indexed by class. Each row must equal the whole feature word the variant reports, so a set too
// many fails just like one too few. Class 2 has no SSE4.1 even though processors with SSE4.1 but
// no SSE4.2 are placed there, and class 6 is class 5 plus AVX-512 F and CD.
constexpr uint32_t kClassFeatures[8] = {
    kProbeSSE2,
    kProbeSSE2 | kProbeSSE3,
    kProbeSSE2 | kProbeSSE3 | kProbeSSSE3,
    kProbeSSE2 | kProbeSSE3 | kProbeSSSE3 | kProbeSSE41 | kProbeSSE42 | kProbePOPCNT,
    kProbeSSE2 | kProbeSSE3 | kProbeSSSE3 | kProbeSSE41 | kProbeSSE42 | kProbePOPCNT | kProbeAVX,
    kProbeSSE2 | kProbeSSE3 | kProbeSSSE3 | kProbeSSE41 | kProbeSSE42 | kProbePOPCNT | kProbeAVX | kProbeAVX2 |
        kProbeFMA | kProbeBMI | kProbeBMI2,
    kProbeSSE2 | kProbeSSE3 | kProbeSSSE3 | kProbeSSE41 | kProbeSSE42 | kProbePOPCNT | kProbeAVX | kProbeAVX2 |
        kProbeFMA | kProbeBMI | kProbeBMI2 | kProbeAVX512F | kProbeAVX512CD,
    kProbeSSE2 | kProbeSSE3 | kProbeSSSE3 | kProbeSSE41 | kProbeSSE42 | kProbePOPCNT | kProbeAVX | kProbeAVX2 |
        kProbeFMA | kProbeBMI | kProbeBMI2 | kProbeAVX512F | kProbeAVX512CD | kProbeAVX512BW | kProbeAVX512DQ |
        kProbeAVX512VL,
};

// Mixes integers, a struct, a double and a float. Together with the record pointer there are more
// integer arguments than the six integer registers of the System V x86-64 convention, so some also
// travel on the stack.
struct Args {
  int32_t a;
  int64_t b;
  ZpkRoiSize roi;
  double d;
  int32_t e, f, g;
  float h;
};

// Values differ with i, so mixed-up calls can be told apart. For i = 5, a is -12, d is -2.875 and
// h is 7.5, all exact in binary. The value of b needs more than 32 bits, and the i & 7 keeps g at
// or below 0x7FFFFFF7, clear of signed overflow.
Args argsFor(int i) {
  return {-7 - i, (int64_t{1} << 40) + i, {1920 + i, -1080 - i}, 0.125 * i - 3.5, 100 + i, -200 - i,
          0x7FFFFFF0 + (i & 7), 1.5f * static_cast<float>(i)};
}

// Compares floating-point values exactly, since they are only passed through and never computed
// with.
void expectIntact(const ZpkProbeRecord& r, const Args& x) {
  EXPECT_EQ(r.a, x.a);
  EXPECT_EQ(r.b, x.b);
  EXPECT_EQ(r.roi.width, x.roi.width);
  EXPECT_EQ(r.roi.height, x.roi.height);
  EXPECT_EQ(r.d, x.d);
  EXPECT_EQ(r.e, x.e);
  EXPECT_EQ(r.f, x.f);
  EXPECT_EQ(r.g, x.g);
  EXPECT_EQ(r.h, x.h);
}

int32_t callProbe(ZpkProbeRecord* r, const Args& x) {
  return zpkClassProbe(r, x.a, x.b, x.roi, x.d, x.e, x.f, x.g, x.h);
}

class Dispatch : public PerClassTest {};

TEST_P(Dispatch, ReachesTheClassVariantBuiltWithItsFlagsOnly) {
  ZpkProbeRecord r{};
  const Args x = argsFor(cls());
  EXPECT_EQ(callProbe(&r, x), cls());
  EXPECT_EQ(r.cls, cls());
  // Exactly the class's sets: no SSE4.1 in class 2, no ER/PF in 6 and 7, no MOVBE, no fused
  // multiply-add from plain arithmetic.
  EXPECT_EQ(r.features, kClassFeatures[cls()]) << std::hex << (r.features ^ kClassFeatures[cls()]);
  expectIntact(r, x);
}

TEST_P(Dispatch, RecordsThePathTaken) {
  zpk::testing::startPathRecord();
  ZpkProbeRecord r{};
  callProbe(&r, argsFor(0));
  const auto path = zpk::testing::stopPathRecord();
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0], "probe_cpu" + std::to_string(cls()));
  // Made after recording has stopped, so this call must leave no entry for the second stop to
  // return.
  callProbe(&r, argsFor(0));
  EXPECT_TRUE(zpk::testing::stopPathRecord().empty());
}

ZPK_INSTANTIATE_PER_CLASS(Dispatch);

TEST(DispatchIndex, OnlyMinusOneToSevenCanBeForced) {
  EXPECT_FALSE(zpk::testing::forceDispatchIndex(8));
  EXPECT_FALSE(zpk::testing::forceDispatchIndex(-2));
  EXPECT_TRUE(zpk::testing::forceDispatchIndex(3));
  EXPECT_EQ(zpkDispatchIndex.load(), 3);
  // Back to -1, the state before initialisation, so the forced class 3 does not stay in place for
  // later tests.
  EXPECT_TRUE(zpk::testing::forceDispatchIndex(-1));
  EXPECT_EQ(zpkDispatchIndex.load(), -1);
}

// A processor of class 1, so that its variant runs on any x86-64 machine with SSE3.
FakeCpu sse3Processor() {
  // Reports MMX, SSE and SSE2 in EDX and SSE3 in ECX, with maximum leaf 1.
  return FakeCpu({zpk::test::vendorRow(1, zpk::test::kTestMaker),
                  {1, 0, 0x600, 0, 1u << 0, (1u << 23) | (1u << 25) | (1u << 26)}},
                 0);
}

TEST(FirstCall, InitialisesOnceAndGivesTheSameResultAsLaterCalls) {
  // The fake processor changes only the choice of class; the chosen variant still runs on the real
  // one, which must have SSE3.
  if (!zpk::testing::hardwareRunsClass(1)) GTEST_SKIP() << "no SSE3";
  FakeCpu cpu = sse3Processor();
  ScopedCpu scoped(cpu);
  // Without this the test could start already initialised and would not exercise a first call.
  ASSERT_EQ(zpkDispatchIndex.load(), -1);
  const Args x = argsFor(5);
  ZpkProbeRecord first{}, later{};
  EXPECT_EQ(callProbe(&first, x), 1);
  EXPECT_EQ(zpkDispatchIndex.load(), 1);
  EXPECT_EQ(callProbe(&later, x), 1);
  // The first call goes through initialisation before it reaches the variant, so its arguments
  // must survive that detour.
  expectIntact(first, x);
  expectIntact(later, x);
  EXPECT_EQ(cpu.calls(1), 1);
}

TEST(FirstCall, ManyThreadsAtOnce) {
  if (!zpk::testing::hardwareRunsClass(1)) GTEST_SKIP() << "no SSE3";
  FakeCpu cpu = sse3Processor();
  ScopedCpu scoped(cpu);
  constexpr int kThreads = 8;
  // Holds all threads until the last one arrives, so that their first calls fall as close together
  // as possible.
  std::latch start(kThreads);
  // Sized before the threads start, so nothing is reallocated and each thread writes only to its
  // own element.
  std::vector<ZpkProbeRecord> records(kThreads);
  std::vector<int32_t> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[t] = callProbe(&records[t], argsFor(t));
    });
  }
  // All threads must finish before the records and results are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], 1);
    expectIntact(records[t], argsFor(t));
  }
  // Eight competing first calls still share a single detection.
  EXPECT_EQ(cpu.calls(1), 1);
  EXPECT_EQ(zpkDispatchIndex.load(), 1);
}

}  // namespace
