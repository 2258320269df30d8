// The test hooks: they replace the processor, the vendor setting and the heap, reset what was
// detected and record the kernels' paths, by writing the core's state directly.
#include "core/Testing.h"

#include <cstdlib>

namespace zpk::testing {
namespace {

// The shift is made on an unsigned word, so b has to lie in 0 to 31.
bool isBit(uint32_t word, int b) { return (word >> b) & 1u; }

// Writes the unanswered state, status 1 with the other fields at -1, and clears the ready flag
// under the same lock, so no other holder of cacheMutex sees one without the other.
void resetCacheOnceState() {
  std::lock_guard<std::mutex> lock(state::cacheMutex);
  state::cache = state::CacheAnswer{1, -1, -1, -1};
  state::cacheReady.store(false, std::memory_order_release);
}

}  // namespace

// Keeps the pointer, not a copy, so a replacement source has to outlive its use. The reset follows
// the switch because features detected from the previous source would otherwise stay in force.
void setCpuInfoSource(CpuInfoSource* src) {
  state::cpuInfoSource = src ? src : &state::hardwareCpuInfo();
  resetOnceState();
}

void setMakerVendor(const char* vendor) {
  state::makerVendorOverride = vendor;
  resetOnceState();
}

// The inner block releases detectMutex before resetCacheOnceState takes cacheMutex, so the two
// locks are never held together here. The dispatch index goes back to -1 last, once both answers
// are cleared.
void resetOnceState() {
  {
    std::lock_guard<std::mutex> lock(state::detectMutex);
    state::detected = Detected{};
    state::detectedReady.store(false, std::memory_order_release);
  }
  resetCacheOnceState();
  zpkDispatchIndex.store(-1, std::memory_order_relaxed);
}

bool forceDispatchIndex(int32_t index) {
  if (index < -1 || index > 7) return false;
  zpkDispatchIndex.store(index, std::memory_order_relaxed);
  return true;
}

void injectCacheAnswer(ZpkResult status, int32_t size, int32_t line) {
  std::lock_guard<std::mutex> lock(state::cacheMutex);
  // The fourth field repeats the size only on ZPK_OK. Status 36 with size 4096 keeps 4096 in the
  // second field but stores -1 in the fourth.
  state::cache = state::CacheAnswer{status, size, line, status == ZPK_OK ? size : -1};
  state::cacheReady.store(true, std::memory_order_release);
}

// The count is thread-local while the recording flag is shared by all threads, so this clears the
// caller's list only.
void startPathRecord() {
  state::pathTagCount = 0;
  zpkPathRecording.store(true, std::memory_order_relaxed);
}

std::vector<std::string> stopPathRecord() {
  zpkPathRecording.store(false, std::memory_order_relaxed);
  // Copies the tags into strings before the count is cleared. Tags past kMaxPathTags were dropped
  // while recording, and a call from another thread would return that thread's own list.
  std::vector<std::string> out(state::pathTags, state::pathTags + state::pathTagCount);
  state::pathTagCount = 0;
  return out;
}

// Each pointer falls back by itself, so a custom allocate given with a null release is paired with
// std::free.
void setHeap(HeapAllocate allocate, HeapRelease release) {
  state::heapAllocate = allocate ? allocate : std::malloc;
  state::heapRelease = release ? release : std::free;
}

bool hardwareRunsClass(int32_t cls) {
  CpuInfoSource& hardware = state::hardwareCpuInfo();
  // Detects afresh from the hardware source, not from state::detected, so a replaced source or a
  // forced index does not change the answer.
  const Detected d = state::detectFrom(hardware);
  const bool popcnt = d.maxBasicLeaf >= 1 && isBit(hardware.cpuid(1, 0).ecx, 23);
  auto has = [&d](std::initializer_list<int> bits) {
    for (int b : bits)
      if (!(d.mask & bit(b))) return false;
    return true;
  };
  // Each case tests what its class adds and falls through to the lower ones. Class 5 thus needs
  // kAVX2Group, then the AVX, SSE4 with popcnt, SSSE3, SSE3 and SSE2 tests; a miss anywhere gives
  // false.
  switch (cls) {
    case 7:
      if (!has({kAVX512BW, kAVX512DQ, kAVX512VL})) return false;
      [[fallthrough]];
    case 6:
      if (!has({kAVX512F, kAVX512CD}) || !d.zmmState) return false;
      [[fallthrough]];
    case 5:
      if (!has({kAVX2Group})) return false;
      [[fallthrough]];
    case 4:
      if (!has({kAVX, kOSYMM})) return false;
      [[fallthrough]];
    case 3:
      if (!has({kSSE41, kSSE42}) || !popcnt) return false;
      [[fallthrough]];
    case 2:
      if (!has({kSSSE3})) return false;
      [[fallthrough]];
    case 1:
      if (!has({kSSE3})) return false;
      [[fallthrough]];
    case 0:
      return has({kSSE2});
    default:
      return false;
  }
}

}  // namespace zpk::testing
