// Largest-cache queries from CPUID leaf 4 or leaf 2, computed once and answered from memory.
#include <gtest/gtest.h>

#include <vector>

#include "FakeCpu.h"
#include "core/Core.h"
#include "core/Testing.h"

namespace {

using zpk::test::CpuidRow;
using zpk::test::FakeCpu;
using zpk::test::ScopedCpu;
using zpk::test::vendorRow;

// Values of the type field in the low five bits of leaf 4 EAX. The value 0 also ends the list of
// sub-leaves.
enum CacheType : uint32_t { kNone = 0, kData = 1, kInstruction = 2, kUnified = 3 };

// Builds one leaf 4 row. Ways, partitions, line size and sets are stored less one, as CPUID does,
// so none of them may be passed as 0. For 16 ways, 1 partition, 64-byte lines and 8192 sets, EBX
// holds 15 << 22 | 63 and ECX 8191, which stands for 16 * 64 * 8192 = 8 MiB. Bit 5 gives each
// cache level 1, so the tests cannot depend on the level.
CpuidRow leaf4(uint32_t sub, CacheType type, uint32_t ways, uint32_t partitions, uint32_t line, uint32_t sets) {
  return {4, sub, type | (1u << 5), ((ways - 1) << 22) | ((partitions - 1) << 12) | (line - 1), sets - 1, 0};
}

struct CacheCase {
  const char* name;
  std::vector<CpuidRow> rows;
  bool maker;
  ZpkResult status;
  // A size of -1 goes with ZPK_WARN_NO_CPU_INFO and 0 with ZPK_WARN_NO_CACHE. The line is 0 in
  // both cases, and also when the size came from leaf 2.
  int32_t size, line;
};

// The maximum leaf in the vendor row steers the query: 4 leads to leaf 4, 2 or 3 to leaf 2, and 1
// to no answer. In the capped case the product is 1024 * 1024 * 4096 * 1024 = 2^42, which would
// become 0 in 32 bits, so INT32_MAX is expected instead.
std::vector<CacheCase> cacheCases() {
  const auto maker = [](uint32_t maxLeaf) { return vendorRow(maxLeaf, zpk::test::kTestMaker); };
  return {
      {"InstructionCachesOnly",
       {maker(4), leaf4(0, kInstruction, 8, 1, 64, 64), leaf4(1, kInstruction, 8, 1, 64, 128)},
       true, ZPK_WARN_NO_CACHE, 0, 0},
      {"TypeZeroAtFirstSubleaf", {maker(4)}, true, ZPK_WARN_NO_CACHE, 0, 0},
      {"LargestUnifiedWins",
       {maker(4), leaf4(0, kData, 8, 1, 64, 64), leaf4(1, kInstruction, 8, 1, 64, 64),
        leaf4(2, kUnified, 16, 1, 64, 1024), leaf4(3, kUnified, 16, 1, 64, 32768)},
       true, ZPK_OK, 32 << 20, 64},
      // 1 MiB both: 16 ways x 64-byte lines x 1024 sets, then 8 ways x 128-byte lines x 1024 sets.
      {"TwoEqualLargestKeepTheLowerSubleaf",
       {maker(4), leaf4(0, kData, 8, 1, 64, 64), leaf4(1, kUnified, 16, 1, 64, 1024),
        leaf4(2, kUnified, 8, 1, 128, 1024)},
       true, ZPK_OK, 1 << 20, 64},
      {"SizeBeyond32BitsIsCapped", {maker(4), leaf4(0, kUnified, 1024, 1024, 4096, 1024)}, true, ZPK_OK,
       0x7FFFFFFF, 4096},
      {"Leaf2With2CAnd49", {maker(3), {2, 0, 0x00492C01u, 0, 0, 0}}, true, ZPK_OK, 4194304, 0},
      {"Leaf2DescriptorsInEveryRegister", {maker(2), {2, 0, 0x00002C01u, 0x00000030u, 0x00430000u, 0x7D000000u}},
       true, ZPK_OK, 2097152, 0},
      {"Leaf2UnknownDescriptors", {maker(3), {2, 0, 0x00302C01u, 0, 0, 0}}, true, ZPK_WARN_NO_CACHE, 0, 0},
      {"Leaf2RepeatCountNotOne", {maker(3), {2, 0, 0x00492C02u, 0, 0, 0}}, true, ZPK_WARN_NO_CACHE, 0, 0},
      {"Leaf2RegisterWithBit31CarriesNothing", {maker(3), {2, 0, 0x00002C01u, 0x80000049u, 0, 0}}, true,
       ZPK_WARN_NO_CACHE, 0, 0},
      {"MaxLeafBelow2", {maker(1)}, true, ZPK_WARN_NO_CPU_INFO, -1, 0},
      {"OtherVendor",
       {vendorRow(4, "OtherVendorX"), leaf4(0, kUnified, 16, 1, 64, 32768)},
       false, ZPK_WARN_NO_CPU_INFO, -1, 0},
  };
}

// The instantiated cases run as Processors/CacheQuery, so they do not clash with the plain TEST
// cases below that use the suite name CacheQuery without this fixture.
class CacheQuery : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheQuery, SizeStatusAndLine) {
  const CacheCase& c = GetParam();
  FakeCpu cpu(c.rows, 0);
  ScopedCpu scoped(cpu);
  for (int call = 0; call < 3; ++call) {
    // A value that no case expects, so an output the query fails to write is noticed.
    int32_t size = 12345;
    EXPECT_EQ(zpkQueryBiggestCacheBytes(&size), c.status) << "call " << call;
    EXPECT_EQ(size, c.size) << "call " << call;
    int32_t line = 12345;
    zpkQueryBiggestCacheLineBytes(&line);
    EXPECT_EQ(line, c.line) << "call " << call;
  }
  // Worked out once: leaf 2 or the first leaf-4 sub-leaf read a single time.
  EXPECT_LE(cpu.calls(2), 1);
  // Leaf 4 is read once per sub-leaf, so its count differs between cases; the test asks only that
  // a further query does not raise it.
  const int leaf4Calls = cpu.calls(4);
  int32_t size = 0;
  zpkQueryBiggestCacheBytes(&size);
  EXPECT_EQ(cpu.calls(4), leaf4Calls);
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Processors, CacheQuery, ::testing::ValuesIn(cacheCases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<CpuidRow> l3Processor() {
  return {vendorRow(4, zpk::test::kTestMaker), leaf4(0, kData, 8, 1, 64, 64), leaf4(1, kUnified, 16, 1, 64, 8192)};
}

TEST(CacheQuery, NullPointerComputesNothingAndLaterCallsWork) {
  FakeCpu cpu(l3Processor(), 0);
  ScopedCpu scoped(cpu);
  EXPECT_EQ(zpkQueryBiggestCacheBytes(nullptr), ZPK_ERR_NULL);
  zpkQueryBiggestCacheLineBytes(nullptr);  // ignored
  // Neither leaf 0 nor leaf 4 has been read, so the null checks come before any detection and
  // leave nothing half computed for the valid call that follows.
  EXPECT_EQ(cpu.calls(4), 0);
  EXPECT_EQ(cpu.calls(0), 0);
  int32_t size = 0;
  EXPECT_EQ(zpkQueryBiggestCacheBytes(&size), ZPK_OK);
  EXPECT_EQ(size, 8 << 20);
  // Null is still refused once the answer is in memory.
  EXPECT_EQ(zpkQueryBiggestCacheBytes(nullptr), ZPK_ERR_NULL);
  int32_t line = 0;
  zpkQueryBiggestCacheLineBytes(&line);
  EXPECT_EQ(line, 64);
}

TEST(CacheQuery, LineFirstComputesOnceForBoth) {
  FakeCpu cpu(l3Processor(), 0);
  ScopedCpu scoped(cpu);
  int32_t line = 0;
  zpkQueryBiggestCacheLineBytes(&line);
  EXPECT_EQ(line, 64);
  // Taken after the line query, so the size query that follows must be answered without another
  // leaf 4 read.
  const int calls = cpu.calls(4);
  int32_t size = 0;
  EXPECT_EQ(zpkQueryBiggestCacheBytes(&size), ZPK_OK);
  EXPECT_EQ(size, 8 << 20);
  EXPECT_EQ(cpu.calls(4), calls);
  EXPECT_EQ(cpu.calls(1), 1);  // detection shared with zpkInit
  zpkInit();
  EXPECT_EQ(cpu.calls(1), 1);
}

// With the build's maker setting (empty by default) the real processor is another vendor's.
TEST(CacheQuery, HardwareUnderTheDefaultSetting) {
  if (zpk::zpkMakerVendor()[0] != '\0') {
    GTEST_SKIP() << "built with a maker vendor string";
  }
  // Drops answers kept from earlier tests, which would otherwise be returned in place of the real
  // processor's.
  zpk::testing::resetOnceState();
  for (int call = 0; call < 2; ++call) {
    // The line starts at 7 because 0 is the expected answer, and an untouched 0 would pass
    // unnoticed.
    int32_t size = 0, line = 7;
    EXPECT_EQ(zpkQueryBiggestCacheBytes(&size), ZPK_WARN_NO_CPU_INFO);
    EXPECT_EQ(size, -1);
    zpkQueryBiggestCacheLineBytes(&line);
    EXPECT_EQ(line, 0);
  }
  zpk::testing::resetOnceState();
}

// Puts an answer in place directly, and both queries must return it. The reset at the end keeps it
// from reaching later tests.
TEST(CacheQuery, InjectedAnswer) {
  zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
  int32_t size = 0, line = 0;
  EXPECT_EQ(zpkQueryBiggestCacheBytes(&size), ZPK_OK);
  zpkQueryBiggestCacheLineBytes(&line);
  EXPECT_EQ(size, 1 << 20);
  EXPECT_EQ(line, 64);
  zpk::testing::resetOnceState();
}

}  // namespace
