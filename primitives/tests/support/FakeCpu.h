// A processor described by its CPUID register words and XCR0, for the core's information seam.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Testing.h"

namespace zpk::test {

struct CpuidRow {
  uint32_t leaf, subleaf;
  uint32_t eax, ebx, ecx, edx;
};

// Answers each (leaf, subleaf) from its rows, zeros for any other; counts the calls per leaf.
class FakeCpu final : public testing::CpuInfoSource {
 public:
  FakeCpu(std::vector<CpuidRow> rows, uint64_t xcr0) : rows_(std::move(rows)), xcr0_(xcr0) {}
  CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) override;
  uint64_t xgetbv0() override;
  int calls(uint32_t leaf) const;
  int xgetbvCalls() const;

 private:
  std::vector<CpuidRow> rows_;
  uint64_t xcr0_;
  mutable std::mutex mutex_;
  std::map<uint32_t, int> calls_;
  int xgetbvCalls_ = 0;
};

// Leaf 0's EBX, EDX, ECX for a 12-character vendor string.
CpuidRow vendorRow(uint32_t maxBasicLeaf, const std::string& vendor);

// The vendor string the tests' processors use as the kit maker's.
inline constexpr const char* kTestMaker = "ZpkTestMaker";

// Installs a fake processor (and the test maker string) for its lifetime; restores the hardware
// and the build setting after, with a fresh once-state either way.
class ScopedCpu {
 public:
  explicit ScopedCpu(FakeCpu& cpu, const char* maker = kTestMaker) {
    testing::setMakerVendor(maker);
    testing::setCpuInfoSource(&cpu);
  }
  ~ScopedCpu() {
    testing::setCpuInfoSource(nullptr);
    testing::setMakerVendor(nullptr);
  }
  ScopedCpu(const ScopedCpu&) = delete;
  ScopedCpu& operator=(const ScopedCpu&) = delete;
};

}  // namespace zpk::test
