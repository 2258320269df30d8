// 64-byte aligned blocks over the C heap; the heap's pointer sits in the 8 bytes before the block.
#include <cstdlib>
#include <cstring>

#include "core/CoreState.h"

namespace zpk::state {

void* (*heapAllocate)(std::size_t) = std::malloc;
void (*heapRelease)(void*) = std::free;

}  // namespace zpk::state

using zpk::state::heapAllocate;
using zpk::state::heapRelease;

extern "C" {

void* zpkAlignedMalloc(int32_t length) {
  if (length <= 0) return nullptr;
  // In size_t: length + 72 must not wrap near 2^31.
  const std::size_t request = static_cast<std::size_t>(length) + 72;
  void* raw = heapAllocate(request);
  if (!raw) return nullptr;
  const uintptr_t block = (reinterpret_cast<uintptr_t>(raw) + 71) & ~uintptr_t{63};
  std::memcpy(reinterpret_cast<void*>(block - 8), &raw, sizeof raw);
  return reinterpret_cast<void*>(block);
}

void zpkAlignedFree(void* block) {
  if (!block) return;
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<char*>(block) - 8, sizeof raw);
  heapRelease(raw);
}

}  // extern "C"
