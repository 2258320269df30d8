// The leaf-2 descriptor table and lookup of the core's cache query.
#pragma once

#include <cstdint>

#include "core/Core.h"

namespace zpk {

struct CacheDescriptor {
  uint32_t descriptor;
  uint32_t bytes;
};

// Largest first, closed by a row with descriptor 0.
extern const CacheDescriptor zpkCacheDescriptorTable[];

// The size of the largest cache that leaf 2's descriptors name, or -1.
int32_t zpkLookupCacheDescriptor(const CpuidRegs& leaf2);

}  // namespace zpk
