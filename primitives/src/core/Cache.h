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

// The largest data or unified cache in bytes whatever the vendor (the maker's answer where
// zpkQueryBiggestCacheBytes gives one), or -1 when the processor describes none. Worked out with
// the maker's answer, once.
int32_t zpkLargestCacheAnyVendor();

}  // namespace zpk
