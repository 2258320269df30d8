// Entries of the conversion family and the checks their variants share (baseline code).
#include "convert/ConvertKernels.h"
#include "core/Dispatch.h"
#include "core/Overlap.h"

// Checks conversion arguments and generates the family's entries from the shared list; null is
// tested before length, so a null pointer is an error even when len is 0.
extern "C" ZpkResult zpkCheckConvert(const void* src, size_t srcElem, const void* dst, size_t dstElem, int32_t len,
                                     int32_t minLen, int32_t multiple) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (len < minLen || len % multiple) return ZPK_ERR_SIZE;
  if (len == 0) return ZPK_OK;
  const int64_t n = len;
  // Each run is passed as a single row measured in bytes, so the step of 0 has no second row to
  // reach.
  if (zpkRegionsShareByte(src, 0, n * int64_t(srcElem), 1, dst, 0, n * int64_t(dstElem), 1)) return ZPK_ERR_OVERLAP;
  return ZPK_OK;
}

#define ZPK_CONVERT_ENTRY(name, PARAMS, ARGS) ZPK_DISPATCHED(ZpkResult, name, PARAMS, ARGS)
ZPK_CONVERT_LIST(ZPK_CONVERT_ENTRY)
#undef ZPK_CONVERT_ENTRY
