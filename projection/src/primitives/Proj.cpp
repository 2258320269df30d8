// Entries of the projection primitives, the checks every class shares and the aligned
// allocation (baseline code). Class 7 runs the class-6 variants; the spec size has one variant
// per layout rule.
#include <cstddef>
#include <cstdint>

#include "ProjKernels.h"
#include "core/Dispatch.h"

namespace {

bool positive(ZpkRoiSize s) { return s.width > 0 && s.height > 0; }

// A positive multiple of 8 bytes.
bool elementStep(int32_t step) { return step > 0 && step % 8 == 0; }

}  // namespace

extern "C" {

// A 64-byte header plus two floats per pixel. For 641 x 480 the row-major table takes 2,461,504
// bytes; the blocked one pads each row to 648 pixels and takes 2,488,384.
int64_t zpkProjSpecBytes(ZpkRoiSize size, bool blocked) {
  // Widened before the 7 is added, because a width close to INT32_MAX would overflow in 32 bits.
  const int64_t w = blocked ? (int64_t{size.width} + 7) / 8 * 8 : int64_t{size.width};
  const int64_t pixels = w * int64_t{size.height};  // below 2^62
  // Tests by division, since 8 x pixels could itself overflow 64 bits. The saturated result is far
  // above INT32_MAX, so a caller comparing with that limit refuses it.
  return pixels > (INT64_MAX - 64) / 8 ? INT64_MAX : 64 + 8 * pixels;
}

// Tests the arguments only. Whether the byte count fits 32 bits is not decided here;
// zpkProjCheckSpecInit makes that comparison for itself.
ZpkResult zpkProjCheckSpecSize(ZpkRoiSize size, const int32_t* bytes) {
  if (!bytes) return ZPK_ERR_NULL;
  if (!positive(size)) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// The distortion record is not among the parameters because null is a valid choice there: it asks
// for undistorted rays.
ZpkResult zpkProjCheckSpecInit(ZpkRoiSize size, const ZpkProjIntrinsics* intrinsics, const ZpkProjSpec* spec,
                               bool blocked) {
  if (!intrinsics || !spec) return ZPK_ERR_NULL;
  if (!positive(size)) return ZPK_ERR_SIZE;
  // No caller can have allocated a table whose size has no 32-bit count.
  if (zpkProjSpecBytes(size, blocked) > INT32_MAX) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// Null pointers are reported before any size, and the spec is not read until it is known to be
// non-null. The intrinsics are not checked because leaving them out selects (X, Y, Z) output.
ZpkResult zpkProjCheckMapPlane(const uint16_t* depth, ZpkRoiSize size, const float* dst, const ZpkProjSpec* spec,
                               bool blocked) {
  if (!depth || !dst || !spec) return ZPK_ERR_NULL;
  // Also catches a spec that was zeroed but never built: its width of 0 cannot equal a positive
  // size.
  if (!positive(size) || size.width != spec->width || size.height != spec->height) return ZPK_ERR_SIZE;
  // A table of another layout or size is refused, never read past its end.
  if (int64_t{spec->tableBytes} != zpkProjSpecBytes(size, blocked) || spec->layout != zpkProjLayout(blocked))
    return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// Zero points are accepted as an empty job, whereas the image checks refuse a zero width or
// height.
ZpkResult zpkProjCheckMapPoints(const float* src, const float* dst, int32_t count) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (count < 0) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// The depth plane is optional for this primitive, so its pointer is not tested.
ZpkResult zpkProjCheckFillMap(const float* map, ZpkRoiSize size) {
  if (!map) return ZPK_ERR_NULL;
  if (!positive(size)) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// Untyped pointers let fills of different pixel formats share the check. The row step is not
// passed in, so its correctness rests with the caller.
ZpkResult zpkProjCheckFill(const void* value, const void* dst, ZpkRoiSize size) {
  if (!value || !dst) return ZPK_ERR_NULL;
  if (!positive(size)) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// Tests neither steps nor overlap; keeping the two planes apart is the caller's duty.
ZpkResult zpkProjCheckCopy32(const void* src, const void* dst, ZpkRoiSize size) {
  if (!src || !dst) return ZPK_ERR_NULL;
  if (!positive(size)) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// The limit is the largest count whose bytes fit 32 bits: 536,870,911 x 4 = 2,147,483,644. A
// longer vector is cut at a multiple of 8 elements, so the next piece starts a multiple of 32
// bytes further on and keeps the alignment. For 536,870,912 elements the pieces are 536,870,904
// and 8.
int64_t zpkProjVectorPiece(int64_t left) { return left > 536870911 ? 536870904 : left; }

ZpkResult zpkProjCheckInvUVMap(const float* src, ZpkRoiSize srcSize, const ZpkRect* region, const float* dst,
                               ZpkRoiSize dstSize) {
  // The region is a required pointer like the others.
  if (!region || !src || !dst) return ZPK_ERR_NULL;
  // Only the region's origin must lie inside the source; its far edges may stick out. In a
  // 640-wide source, x = 600 with width 100 passes here and is left to be clipped, while x = 640
  // or x = -1 is refused.
  if (!positive(srcSize) || !positive(dstSize) || region->width <= 0 || region->height <= 0 || region->x < 0 ||
      region->y < 0 || region->x >= srcSize.width || region->y >= srcSize.height)
    return ZPK_ERR_SIZE;
  // The -1 fill covers two floats a pixel: a count that fits 32 bits.
  if (dstSize.width > INT32_MAX / 2) return ZPK_ERR_SIZE;
  return ZPK_OK;
}

// Sizes are judged before channels, so a call wrong in both gets ZPK_ERR_SIZE.
ZpkResult zpkProjCheckRemap(const uint16_t* src, ZpkRoiSize srcSize, const float* map, const uint16_t* dst,
                            ZpkRoiSize dstSize, int32_t channels) {
  if (!src || !dst || !map) return ZPK_ERR_NULL;
  if (!positive(srcSize) || !positive(dstSize)) return ZPK_ERR_SIZE;
  if (channels != 1) return ZPK_ERR_CHANNELS;
  return ZPK_OK;
}

// The order of the tests decides which status a caller sees when several arguments are wrong:
// pointers, size, steps, then shape.
ZpkResult zpkProjCheckQRFactor(const double* src, int32_t srcRowStep, int32_t srcElemStep, const double* buffer,
                               const double* dst, int32_t dstRowStep, int32_t dstElemStep, int32_t width,
                               int32_t height) {
  if (!src || !dst || !buffer) return ZPK_ERR_NULL;
  if (width <= 0 || height <= 0) return ZPK_ERR_SIZE;
  // Steps are in bytes and the elements are doubles, so a step that is not a multiple of 8 would
  // address the middle of a value. Zero and negative steps are refused too.
  if (!elementStep(srcRowStep) || !elementStep(srcElemStep) || !elementStep(dstRowStep) || !elementStep(dstElemStep))
    return ZPK_ERR_STEP_MULTIPLE;
  // Width counts columns and height rows. A square matrix passes; 3 columns by 2 rows do not, as
  // there would be fewer equations than unknowns.
  if (width > height) return ZPK_ERR_MATRIX_SHAPE;
  return ZPK_OK;
}

// Follows the factor check, with the number of right-hand sides tested ahead of the matrix size.
// Here a count of 0 is an error, unlike in zpkProjCheckMapPoints.
ZpkResult zpkProjCheckQRSolve(const double* factors, int32_t factorsRowStep, int32_t factorsElemStep,
                              const double* buffer, const double* rhs, int32_t rhsVectorStep, int32_t rhsElemStep,
                              const double* solutions, int32_t solutionVectorStep, int32_t solutionElemStep,
                              int32_t width, int32_t height, int32_t count) {
  if (!factors || !rhs || !solutions || !buffer) return ZPK_ERR_NULL;
  if (count <= 0) return ZPK_ERR_VECTOR_COUNT;
  if (width <= 0 || height <= 0) return ZPK_ERR_SIZE;
  if (!elementStep(factorsRowStep) || !elementStep(factorsElemStep) || !elementStep(rhsVectorStep) ||
      !elementStep(rhsElemStep) || !elementStep(solutionVectorStep) || !elementStep(solutionElemStep))
    return ZPK_ERR_STEP_MULTIPLE;
  if (width > height) return ZPK_ERR_MATRIX_SHAPE;
  return ZPK_OK;
}

// The allocators behave the same in every class: one body each, over the kit's aligned heap.
void* zpkProjAllocBytes(int32_t n) { return n < 1 ? nullptr : zpkAlignedMalloc(n); }

double* zpkProjAllocDoubles(int32_t n) {
  // Multiplies in 64 bits so that the test itself cannot wrap. The largest accepted count is
  // 268,435,455, or 2,147,483,640 bytes, which makes the 32-bit product on the next line exact.
  if (n < 1 || int64_t{n} * 8 > INT32_MAX) return nullptr;
  return static_cast<double*>(zpkAlignedMalloc(n * 8));
}

// The same guard with 4-byte elements, so the largest accepted count is 536,870,911.
float* zpkProjAllocFloats(int32_t n) {
  if (n < 1 || int64_t{n} * 4 > INT32_MAX) return nullptr;
  return static_cast<float*>(zpkAlignedMalloc(n * 4));
}

// Returns the block and hands the row step back through rowStep. Test the returned pointer, not
// the step, for success: a step can be stored although no block was obtained.
double* zpkProjAllocMatrix64f(int32_t columns, int32_t rows, int32_t* rowStep) {
  if (!rowStep) return nullptr;
  if (columns < 1 || rows < 1) {
    *rowStep = 0;
    return nullptr;
  }
  // In 64 bits: a width near 2^28 has no 32-bit step; it stores 0 like any refused shape.
  const int64_t step = (int64_t{columns} * 8 + 63) & ~int64_t{63};
  if (step > INT32_MAX) {
    *rowStep = 0;
    return nullptr;
  }
  *rowStep = static_cast<int32_t>(step);
  // The step is 64-bit, so the product cannot overflow. For 8192 columns and 32768 rows it is
  // 65536 x 32768 = 2^31, one too many: the result is null while *rowStep keeps 65536.
  if (step * rows > INT32_MAX) return nullptr;
  return static_cast<double*>(zpkAlignedMalloc(static_cast<int32_t>(step * rows)));
}

// Every allocator above draws on zpkAlignedMalloc, which is why one release serves them all.
// Memory from malloc or new must not be passed here.
void zpkProjFree(void* block) { zpkAlignedFree(block); }
void zpkProjFreeMatrix(void* block) { zpkAlignedFree(block); }

}  // extern "C"

// The colour fills and the plane copy have eight variants.
ZPK_DISPATCHED(ZpkResult, zpkProjSetColor3, (const uint8_t* value, uint8_t* dst, int32_t step, ZpkRoiSize size),
               (value, dst, step, size))
ZPK_DISPATCHED(ZpkResult, zpkProjSetColor4, (const uint8_t* value, uint8_t* dst, int32_t step, ZpkRoiSize size),
               (value, dst, step, size))
ZPK_DISPATCHED(ZpkResult, zpkProjCopy32, (const void* src, int32_t srcStep, void* dst, int32_t dstStep, ZpkRoiSize size),
               (src, srcStep, dst, dstStep, size))

// The mapping primitives have variants 0 to 6; class 7 runs variant 6.
#define ZPK_PROJ_DISPATCHED(R, name, PARAMS, ARGS)                                                          \
  ZPK_DISPATCHED_TO(R, name, PARAMS, ARGS, name##_cpu0, name##_cpu1, name##_cpu2, name##_cpu3, name##_cpu4, \
                    name##_cpu5, name##_cpu6, name##_cpu6)

ZPK_DISPATCHED_TO(ZpkResult, zpkProjSpecSize, (ZpkRoiSize size, int32_t* bytes), (size, bytes),
                  zpkProjSpecSize_cpu0, zpkProjSpecSize_cpu0, zpkProjSpecSize_cpu2, zpkProjSpecSize_cpu3,
                  zpkProjSpecSize_cpu4, zpkProjSpecSize_cpu4, zpkProjSpecSize_cpu4, zpkProjSpecSize_cpu4)
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjSpecInit,
                  (ZpkRoiSize size, const ZpkProjIntrinsics* intrinsics, const ZpkProjDistortion* distortion,
                   ZpkProjSpec* spec),
                  (size, intrinsics, distortion, spec))
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjMapPlane,
                  (const uint16_t* depth, ZpkRoiSize size, int32_t depthStep, float* dst, int32_t dstStep,
                   const float* rotation, const float* translation, const ZpkProjDistortion* distortion,
                   const ZpkProjIntrinsics* intrinsics, const ZpkProjSpec* spec),
                  (depth, size, depthStep, dst, dstStep, rotation, translation, distortion, intrinsics, spec))
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjMapPoints,
                  (const float* src, float* dst, int32_t count, const ZpkProjIntrinsics* srcIntrinsics,
                   const ZpkProjDistortion* srcDistortion, const float* rotation, const float* translation,
                   const ZpkProjDistortion* dstDistortion, const ZpkProjIntrinsics* dstIntrinsics),
                  (src, dst, count, srcIntrinsics, srcDistortion, rotation, translation, dstDistortion,
                   dstIntrinsics))
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjFillMap,
                  (float* map, int32_t mapStep, ZpkRoiSize size, const uint16_t* depth, int32_t depthStep,
                   uint16_t invalidDepth),
                  (map, mapStep, size, depth, depthStep, invalidDepth))
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjInvUVMap,
                  (const float* src, int32_t srcStep, ZpkRoiSize srcSize, const ZpkRect* region, float* dst,
                   int32_t dstStep, ZpkRoiSize dstSize, int32_t normalise),
                  (src, srcStep, srcSize, region, dst, dstStep, dstSize, normalise))
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjRemap,
                  (const uint16_t* src, ZpkRoiSize srcSize, int32_t srcStep, const float* map, int32_t mapStep,
                   uint16_t* dst, ZpkRoiSize dstSize, int32_t dstStep, int32_t channels, uint16_t fill),
                  (src, srcSize, srcStep, map, mapStep, dst, dstSize, dstStep, channels, fill))
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjQRFactor_64f,
                  (const double* src, int32_t srcRowStep, int32_t srcElemStep, double* buffer, double* dst,
                   int32_t dstRowStep, int32_t dstElemStep, int32_t width, int32_t height),
                  (src, srcRowStep, srcElemStep, buffer, dst, dstRowStep, dstElemStep, width, height))
ZPK_PROJ_DISPATCHED(ZpkResult, zpkProjQRSolve_64f,
                  (const double* factors, int32_t factorsRowStep, int32_t factorsElemStep, double* buffer,
                   const double* rhs, int32_t rhsVectorStep, int32_t rhsElemStep, double* solutions,
                   int32_t solutionVectorStep, int32_t solutionElemStep, int32_t width, int32_t height,
                   int32_t count),
                  (factors, factorsRowStep, factorsElemStep, buffer, rhs, rhsVectorStep, rhsElemStep, solutions,
                   solutionVectorStep, solutionElemStep, width, height, count))
