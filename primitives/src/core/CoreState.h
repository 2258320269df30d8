// The core's process state: the processor information source, what detection found, the cache
// answer, the heap behind the aligned blocks and the path record. The kit's own code reads it;
// the test-only hooks (core/Testing.h, target zpk_testing) are the only other writers.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

#include "core/Core.h"

namespace zpk {

// Where CPUID and XGETBV answers come from: the hardware, or a test's tables.
class CpuInfoSource {
 public:
  virtual ~CpuInfoSource() = default;
  virtual CpuidRegs cpuid(uint32_t leaf, uint32_t subleaf) = 0;
  virtual uint64_t xgetbv0() = 0;
};

namespace state {

CpuInfoSource& hardwareCpuInfo();
extern CpuInfoSource* cpuInfoSource;
// Replaces the build's maker vendor string while not null.
extern const char* makerVendorOverride;

// Detection runs once; the flag publishes the stored result to readers that skip the lock.
extern std::mutex detectMutex;
extern std::atomic<bool> detectedReady;
extern Detected detected;
Detected detectFrom(CpuInfoSource& source);

struct CacheAnswer {
  ZpkResult status;
  int32_t size;  // -1 after 36, 0 after 37
  int32_t line;
  // The size whatever the vendor: size after status 0, else what the processor describes, else -1.
  int32_t anyVendorSize;
};
extern std::mutex cacheMutex;
extern std::atomic<bool> cacheReady;
extern CacheAnswer cache;

extern void* (*heapAllocate)(std::size_t);
extern void (*heapRelease)(void*);

// Fixed size: recording allocates nothing on the paths it watches.
constexpr int kMaxPathTags = 64;
extern thread_local const char* pathTags[kMaxPathTags];
extern thread_local int pathTagCount;

}  // namespace state
}  // namespace zpk
