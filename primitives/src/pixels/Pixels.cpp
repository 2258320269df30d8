// Entries of the pixel family (baseline code).
#include "core/Dispatch.h"
#include "core/Overlap.h"
#include "pixels/PixelKernels.h"

// Defines the byte-range test and one dispatched entry per ZPK_PIXEL_LIST row.
extern "C" bool zpkRunsShareByte(const void* a, int64_t aBytes, const void* b, int64_t bBytes) {
  // Each range goes in as one row, hence step 0.
  return zpkRegionsShareByte(a, 0, aBytes, 1, b, 0, bBytes, 1);
}

#define ZPK_PIXEL_ENTRY(name, PARAMS, ARGS) ZPK_DISPATCHED(ZpkResult, name, PARAMS, ARGS)
ZPK_PIXEL_LIST(ZPK_PIXEL_ENTRY)
#undef ZPK_PIXEL_ENTRY
