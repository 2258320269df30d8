// Largest-cache queries: worked out once per process (CPUID leaf 2 or 4 of the maker's processors,
// leaf 4 or 0x8000001D of any), then answered from the stored values.
#include <mutex>

#include "core/Cache.h"
#include "core/Core.h"
#include "core/CoreState.h"

namespace zpk {
namespace state {

std::mutex cacheMutex;
std::atomic<bool> cacheReady{false};
CacheAnswer cache{1, -1, -1, -1};

}  // namespace state

namespace {

using state::CacheAnswer;

// Leaf 4 and leaf 0x8000001D describe one cache per sub-leaf with the same fields; the largest
// data or unified cache, or size 0.
struct Largest {
  uint64_t size = 0;
  int32_t line = 0;
};

Largest largestDescribedBy(uint32_t leaf) {
  Largest best;
  for (uint32_t sub = 0; sub < 32; ++sub) {
    const CpuidRegs r = zpkCpuid(leaf, sub);
    const uint32_t type = r.eax & 0x1F;
    if (type == 0) break;
    if (type == 2) continue;  // instruction cache
    const uint64_t ways = (r.ebx >> 22) & 0x3FF;
    const uint64_t partitions = (r.ebx >> 12) & 0x3FF;
    const uint64_t lineSize = r.ebx & 0xFFF;
    const uint64_t sets = r.ecx;
    // Formed in 64 bits: the product of the fields can exceed 32 bits.
    const uint64_t size = (ways + 1) * (partitions + 1) * (lineSize + 1) * (sets + 1);
    if (size > best.size) best = {size, static_cast<int32_t>(lineSize + 1)};
  }
  return best;
}

int32_t capped(uint64_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(size); }

CacheAnswer makerAnswer(const Detected& d) {
  if (d.maxBasicLeaf < 2 || !d.makerCpu) return {ZPK_WARN_NO_CPU_INFO, -1, 0, -1};
  if (d.maxBasicLeaf <= 3) {
    const int32_t size = zpkLookupCacheDescriptor(zpkCpuid(2, 0));
    if (size > 0) return {ZPK_OK, size, 0, -1};
    return {ZPK_WARN_NO_CACHE, 0, 0, -1};
  }
  const Largest best = largestDescribedBy(4);
  if (best.size == 0) return {ZPK_WARN_NO_CACHE, 0, 0, -1};
  return {ZPK_OK, capped(best.size), best.line, -1};
}

// Whatever the vendor: leaf 4, else leaf 0x8000001D where the processor has it; -1 when neither
// describes a cache.
int32_t anyVendorSize(const Detected& d) {
  Largest best;
  if (d.maxBasicLeaf >= 4) best = largestDescribedBy(4);
  // A leaf past the highest extended leaf answers with another leaf's words.
  if (best.size == 0 && zpkCpuid(0x80000000u, 0).eax >= 0x8000001Du) best = largestDescribedBy(0x8000001Du);
  return best.size == 0 ? -1 : capped(best.size);
}

CacheAnswer computeCache() {
  const Detected& d = zpkDetectCpuFeatures();
  CacheAnswer a = makerAnswer(d);
  a.anyVendorSize = a.status == ZPK_OK ? a.size : anyVendorSize(d);
  return a;
}

const CacheAnswer& cacheAnswer() {
  using namespace state;
  if (cacheReady.load(std::memory_order_acquire)) return cache;
  std::lock_guard<std::mutex> lock(cacheMutex);
  if (!cacheReady.load(std::memory_order_relaxed)) {
    cache = computeCache();
    cacheReady.store(true, std::memory_order_release);
  }
  return cache;
}

}  // namespace

// Rows by size, largest first; closed by descriptor 0.
const CacheDescriptor zpkCacheDescriptorTable[] = {
    {0xEC, 25165824}, {0xEB, 18874368}, {0x4D, 16777216}, {0xEA, 12582912}, {0x4C, 12582912},
    {0xE4, 8388608},  {0xDE, 8388608},  {0x4B, 8388608},  {0x47, 8388608},  {0x4E, 6291456},
    {0x4A, 6291456},  {0xE3, 4194304},  {0xDD, 4194304},  {0xD8, 4194304},  {0x49, 4194304},
    {0x29, 4194304},  {0x46, 4194304},  {0x48, 3145728},  {0xE2, 2097152},  {0xDC, 2097152},
    {0xD7, 2097152},  {0xD2, 2097152},  {0x25, 2097152},  {0x7D, 2097152},  {0x85, 2097152},
    {0x45, 2097152},  {0xD6, 1048576},  {0xD1, 1048576},  {0x23, 1048576},  {0x87, 1048576},
    {0x7C, 1048576},  {0x78, 1048576},  {0x84, 1048576},  {0x44, 1048576},  {0xD0, 524288},
    {0x22, 524288},   {0x7B, 524288},   {0x80, 524288},   {0x86, 524288},   {0x3E, 524288},
    {0x7F, 524288},   {0x83, 524288},   {0x43, 524288},   {0x3D, 393216},   {0x21, 262144},
    {0x7A, 262144},   {0x82, 262144},   {0x3C, 262144},   {0x3F, 262144},   {0x42, 262144},
    {0x3A, 196608},   {0x79, 131072},   {0x39, 131072},   {0x3B, 131072},   {0x41, 131072},
    {0, 0},
};

int32_t zpkLookupCacheDescriptor(const CpuidRegs& leaf2) {
  if ((leaf2.eax & 0xFF) != 1) return -1;
  uint32_t regs[4] = {leaf2.eax, leaf2.ebx, leaf2.ecx, leaf2.edx};
  uint8_t candidates[15];
  int n = 0;
  for (int r = 0; r < 4; ++r) {
    if (regs[r] & 0x80000000u) continue;  // carries no descriptors
    for (int b = (r == 0 ? 1 : 0); b < 4; ++b) {
      const uint8_t byte = static_cast<uint8_t>(regs[r] >> (8 * b));
      if (byte != 0) candidates[n++] = byte;
    }
  }
  for (const CacheDescriptor* row = zpkCacheDescriptorTable; row->descriptor != 0; ++row) {
    for (int i = 0; i < n; ++i)
      if (candidates[i] == row->descriptor) return static_cast<int32_t>(row->bytes);
  }
  return -1;
}

int32_t zpkLargestCacheAnyVendor() { return cacheAnswer().anyVendorSize; }

}  // namespace zpk

extern "C" {

ZpkResult zpkQueryBiggestCacheBytes(int32_t* size) {
  if (!size) return ZPK_ERR_NULL;
  const auto& c = zpk::cacheAnswer();
  *size = c.size;
  return c.status;
}

void zpkQueryBiggestCacheLineBytes(int32_t* line) {
  if (!line) return;
  *line = zpk::cacheAnswer().line;
}

}  // extern "C"
