/*
 * Answers CPUID and XCR0 queries from preset values and counts them, so a test can present a
 * processor of its choice. Queries and counters share one mutex, so they may come from different
 * threads.
 */
#include "FakeCpu.h"

#include <cstring>

namespace zpk::test {

CpuidRegs FakeCpu::cpuid(uint32_t leaf, uint32_t subleaf) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++calls_[leaf];
  for (const CpuidRow& r : rows_)
    if (r.leaf == leaf && r.subleaf == subleaf) return {r.eax, r.ebx, r.ecx, r.edx};
  return {0, 0, 0, 0};
}

uint64_t FakeCpu::xgetbv0() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++xgetbvCalls_;
  return xcr0_;
}

int FakeCpu::calls(uint32_t leaf) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = calls_.find(leaf);
  return it == calls_.end() ? 0 : it->second;
}

int FakeCpu::xgetbvCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return xgetbvCalls_;
}

// Shorter strings are padded with zeros and longer ones cut at 12 characters. "ZpkTestMaker" puts
// "ZpkT" in EBX, "estM" in EDX and "aker" in ECX.
CpuidRow vendorRow(uint32_t maxBasicLeaf, const std::string& vendor) {
  char v[12] = {};
  std::memcpy(v, vendor.data(), vendor.size() < 12 ? vendor.size() : 12);
  CpuidRow r{0, 0, maxBasicLeaf, 0, 0, 0};
  std::memcpy(&r.ebx, v, 4);
  std::memcpy(&r.edx, v + 4, 4);
  std::memcpy(&r.ecx, v + 8, 4);
  return r;
}

}  // namespace zpk::test
