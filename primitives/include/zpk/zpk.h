// The primitives kit core: result codes, region size, processor class, initialisation, cache
// queries, float-control functions and 64-byte aligned allocation. C linkage throughout.
#pragma once

#include <stdint.h>

#define ZPK_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Negative: error, 0: success, positive: warning (the operation ran, or ran in part).
typedef int32_t ZpkResult;

enum {
  ZPK_OK = 0,
  ZPK_ERR_RANGE = -5,           // an argument value outside its allowed range
  ZPK_ERR_SIZE = -6,            // width, height or length not positive or below the minimum
  ZPK_ERR_NULL = -8,            // a required pointer is null
  ZPK_ERR_STEP = -14,           // a row step the primitive cannot use
  ZPK_ERR_AXIS = -21,           // a mirror axis the primitive does not support
  ZPK_ERR_CHANNEL_ORDER = -60,  // a channel-order entry out of range
  ZPK_ERR_OVERLAP = -9999,      // source and destination overlap in an unsupported way
  ZPK_WARN_VENDOR = 20,         // not the kit maker's processor; the class was chosen all the same
  ZPK_WARN_ODD_WIDTH = 35,      // odd width: the last column was left as it was
  ZPK_WARN_NO_CPU_INFO = 36,    // no usable identification or cache information, or no SSE2
  ZPK_WARN_NO_CACHE = 37,       // the processor reports no cache size
  ZPK_WARN_AVX_STATE = 49,      // a feature withdrawn: the OS does not save its register state
  ZPK_WARN_MISSING_FEATURE = 51 // the chosen class lacks one of its prerequisite features
};

// Region of interest, by value: pixels (bytes for the byte copies) and rows.
typedef struct ZpkRoiSize {
  int32_t width;
  int32_t height;
} ZpkRoiSize;

// Rounding choice of the conversions that take one; each says what its values mean.
typedef int32_t ZpkRounding;

// Dispatch class 0 to 7: SSE2, SSE3, SSSE3/SSE4.1/MOVBE, SSE4.2, AVX, AVX2+FMA+BMI,
// AVX-512 F/CD/ER/PF, AVX-512 F/CD/BW/DQ/VL.
typedef int32_t ZpkCpuClass;

// Detected processor features (bit 0 MMX ... bit 26 AVX-512VL, bit 31 family/model 0xB1).
typedef uint64_t ZpkFeatureMask;

// Detects the processor once per process and chooses the class. Returns 0, 20, 36, 49 or 51.
ZPK_API ZpkResult zpkInit(void);

// Size in bytes of the largest data or unified cache: 0, or -8 (null), 36 or 37.
ZPK_API ZpkResult zpkQueryBiggestCacheBytes(int32_t* size);
// Line size of that cache, 0 when there is none. A null pointer is ignored.
ZPK_API void zpkQueryBiggestCacheLineBytes(int32_t* line);

// The calling thread's MXCSR.
ZPK_API uint32_t zpkReadFloatControl(void);
ZPK_API void zpkLoadFloatControl(uint32_t value);
// Bits under mask take their values from value; returns the previous MXCSR.
ZPK_API uint32_t zpkSetFloatControlBits(uint32_t value, uint32_t mask);
// Sets the rounding field (0x0000 nearest, 0x2000 down, 0x4000 up, 0x6000 toward zero) when it
// differs; returns the previous MXCSR.
ZPK_API uint32_t zpkSetRoundingControl(uint32_t rounding);

// A block aligned to 64 bytes, or null for a length of 0 or less or an exhausted heap.
ZPK_API void* zpkAlignedMalloc(int32_t length);
// Releases a block of zpkAlignedMalloc; null is ignored.
ZPK_API void zpkAlignedFree(void* block);

// Copies height rows of width bytes; row r starts r x step bytes after each pointer (steps may
// be negative). 0; -8 null pointer, -6 width or height not above 0, -9999 the regions share a
// byte (the same region with the same step is 0 and moves nothing). Nothing is written on error.
ZPK_API ZpkResult zpkiCopyPlane_8u_C1(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                      ZpkRoiSize roi);
// The same copy with a store mode: bit 0 streaming stores (classes 1 to 7), bit 1 streaming
// loads (classes 3 to 7); other bits are ignored. The bytes are the same in every mode.
ZPK_API ZpkResult zpkiCopyPlaneStoreMode_8u_C1(const uint8_t* src, int32_t srcStep, uint8_t* dst,
                                               int32_t dstStep, ZpkRoiSize roi, uint32_t storeMode);

#ifdef __cplusplus
}
#endif

// The families, one header each.
#include "zpk/fill.h"
#include "zpk/mirror.h"
#include "zpk/channels.h"
#include "zpk/transpose.h"
#include "zpk/colour.h"
#include "zpk/depth.h"
#include "zpk/audio.h"
#include "zpk/convert.h"
#include "zpk/shift.h"
#include "zpk/pixels.h"
