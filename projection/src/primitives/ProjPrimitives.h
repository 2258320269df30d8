// The projection module's primitives: camera-model records, the mapping spec and the nine
// dispatched entry points, with the module's aligned allocation. C linkage; internal to the
// projection module (the projection objects call them).
#pragma once

#include <stdint.h>

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Statuses of these primitives beyond the kit's.
enum {
  ZPK_ERR_ZERO_COLUMN = -10,      // QR: a numerically zero column
  ZPK_ERR_CHANNELS = -22,         // a channel count other than 1
  ZPK_ERR_STEP_MULTIPLE = -182,   // a matrix or vector step not a positive multiple of 8
  ZPK_ERR_VECTOR_COUNT = -203,    // vector count not positive
  ZPK_ERR_MATRIX_SHAPE = -204,    // more columns than rows
  ZPK_WARN_ZERO_DIVISOR = 6,      // a point's |z| was at most the smallest normal float: (0, 0)
  ZPK_WARN_REGION_CLIPPED = 48    // the source region was clipped to the source image
};

typedef struct ZpkProjIntrinsics {
  float fx, cx, fy, cy;
} ZpkProjIntrinsics;

// Brown-Conrady: radial k1, k2, k3, tangential p1, p2.
typedef struct ZpkProjDistortion {
  float k1, k2, p1, p2, k3;
} ZpkProjDistortion;

typedef struct ZpkRect {
  int32_t x, y, width, height;
} ZpkRect;

// Header of a mapping spec; the ray table follows it at byte 64, laid out by processor class
// (classes 0 to 3 row-major (rx, ry) pairs, classes 4 to 7 rows padded to 8 pixels in 64-byte
// groups of eight rx then eight ry). The caller allocates zpkProjSpecSize bytes.
typedef struct ZpkProjSpec {
  int32_t width;
  int32_t height;
  ZpkProjIntrinsics intrinsics;
  ZpkProjDistortion distortion;  // of the last build that had one
  int32_t distorted;             // whether the table's rays went through the distortion
  int32_t tableBytes;            // the spec size of the layout that built the table
  int32_t layout;                // 1 row-major, 2 blocks of eight
  uint8_t reserved[8];
} ZpkProjSpec;

// Bytes of a mapping spec for a depth image size in this processor's layout: 0; -8 null bytes;
// -6 width or height not above 0, or a count above 2^31 - 1 (bytes not written).
ZpkResult zpkProjSpecSize(ZpkRoiSize size, int32_t* bytes);

// Fills a spec with one normalised ray per pixel (distorted when a distortion is given); a spec
// that already holds these inputs in this layout is left as it is. 0; -8; -6 as zpkProjSpecSize.
ZpkResult zpkProjSpecInit(ZpkRoiSize size, const ZpkProjIntrinsics* intrinsics, const ZpkProjDistortion* distortion,
                          ZpkProjSpec* spec);

// Maps a 16-bit depth plane through a spec of this size and layout: with intrinsics (u, v) per
// pixel ((-1, -1) for depth 0), without them (X, Y, Z) ((0, 0, 0) for depth 0). 0 or 6; -8; -6.
ZpkResult zpkProjMapPlane(const uint16_t* depth, ZpkRoiSize size, int32_t depthStep, float* dst, int32_t dstStep,
                          const float* rotation, const float* translation, const ZpkProjDistortion* distortion,
                          const ZpkProjIntrinsics* intrinsics, const ZpkProjSpec* spec);

// Maps count (x, y, z) points: source back-projection, rotation, translation, target projection,
// each skipped when its record is null. 8-byte results with target intrinsics, 12 otherwise.
// 0; -8 null points; -6 negative count.
ZpkResult zpkProjMapPoints(const float* src, float* dst, int32_t count, const ZpkProjIntrinsics* srcIntrinsics,
                           const ZpkProjDistortion* srcDistortion, const float* rotation, const float* translation,
                           const ZpkProjDistortion* dstDistortion, const ZpkProjIntrinsics* dstIntrinsics);

// Marks (-1, -1) every UV entry outside [0, 1) x [0, 1) or, with a depth plane, whose depth is 0
// or the invalid value. 0; -8; -6.
ZpkResult zpkProjFillMap(float* map, int32_t mapStep, ZpkRoiSize size, const uint16_t* depth, int32_t depthStep,
                         uint16_t invalidDepth);

// Inverse UV map: for every destination pixel the centre of the first source cell (2 x 2 pixels,
// rows from the top) that covers it, in source pixels or normalised by the source size; (-1, -1)
// where none does. -8 null region, source or destination; -6 sizes and region (and a destination
// wider than 2^30 - 1); 48 the region was clipped to the source; 0.
ZpkResult zpkProjInvUVMap(const float* src, int32_t srcStep, ZpkRoiSize srcSize, const ZpkRect* region, float* dst,
                          int32_t dstStep, ZpkRoiSize dstSize, int32_t normalise);

// Nearest-neighbour remap of a 16-bit plane through (x, y) source positions, one pair per
// destination pixel; positions outside the source (or NaN) give the fill. -8; -6; -22 channels
// other than 1; 0.
ZpkResult zpkProjRemap(const uint16_t* src, ZpkRoiSize srcSize, int32_t srcStep, const float* map, int32_t mapStep,
                       uint16_t* dst, ZpkRoiSize dstSize, int32_t dstStep, int32_t channels, uint16_t fill);

// Householder QR of an M x N double matrix (N <= M). -8; -6; -182; -204; -10; 0.
ZpkResult zpkProjQRFactor_64f(const double* src, int32_t srcRowStep, int32_t srcElemStep, double* buffer, double* dst,
                              int32_t dstRowStep, int32_t dstElemStep, int32_t width, int32_t height);

// Least-squares solve with a factorised matrix for count right-hand sides. -8; -203; -6; -182; -204; 0.
ZpkResult zpkProjQRSolve_64f(const double* factors, int32_t factorsRowStep, int32_t factorsElemStep, double* buffer,
                             const double* rhs, int32_t rhsVectorStep, int32_t rhsElemStep, double* solutions,
                             int32_t solutionVectorStep, int32_t solutionElemStep, int32_t width, int32_t height,
                             int32_t count);

// The first 3 (or 4) bytes of value into every 3- (or 4-) byte pixel of the region; the bytes
// between rows stay. 0; -8 null value or destination; -6 width or height not above 0.
ZpkResult zpkProjSetColor3(const uint8_t* value, uint8_t* dst, int32_t step, ZpkRoiSize size);
ZpkResult zpkProjSetColor4(const uint8_t* value, uint8_t* dst, int32_t step, ZpkRoiSize size);

// Copies a region of 32-bit elements (width in elements) between planes that do not overlap.
// 0; -8; -6.
ZpkResult zpkProjCopy32(const void* src, int32_t srcStep, void* dst, int32_t dstStep, ZpkRoiSize size);

// 64-byte aligned blocks; null for a count below 1, a byte count above 2^31 - 1 or no memory.
void* zpkProjAllocBytes(int32_t n);
double* zpkProjAllocDoubles(int32_t n);
float* zpkProjAllocFloats(int32_t n);
// A matrix of rows x *rowStep bytes, the step width x 8 rounded up to 64 (stored first; 0 for a
// width or height below 1). Null also for a null step pointer (nothing stored).
double* zpkProjAllocMatrix64f(int32_t columns, int32_t rows, int32_t* rowStep);
// Null is ignored; either release takes a block of any of the allocators.
void zpkProjFree(void* block);
void zpkProjFreeMatrix(void* block);

#ifdef __cplusplus
}
#endif
