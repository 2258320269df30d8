// Plane fills and the 16-bit sample buffers: allocation, overlap-safe block move, clear and byte
// block copy. Included by zpk.h.
#pragma once

#include "zpk/zpk.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets height rows of width bytes to value; row r starts r x dstStep bytes after dst (the step
// is used as passed: 0 fills one row again, negative walks upward). 0; -8 null, -6 width or
// height not above 0. Nothing is written on error.
ZPK_API ZpkResult zpkiFill_8u_C1(uint8_t value, uint8_t* dst, int32_t dstStep, ZpkRoiSize roi);

// n 16-bit samples, 64-byte aligned; null for n not above 0, for 2n bytes beyond the aligned
// allocator's length, or an exhausted heap. Give it back with zpksRelease only.
ZPK_API int16_t* zpksAllocate_16s(int32_t n);
// Releases a buffer of zpksAllocate_16s; null is ignored.
ZPK_API void zpksRelease(void* buffer);

// Moves n samples; correct for any overlap. 0; -8 null, -6 n not above 0.
ZPK_API ZpkResult zpksCopyBlock_16s(const int16_t* src, int16_t* dst, int32_t n);
// Sets n samples to 0. 0; -8 null (whatever n), -6 n not above 0.
ZPK_API ZpkResult zpksClear_16s(int16_t* dst, int32_t n);
// Copies n bytes. 0; -8 null, -6 n not above 0, -9999 the ranges overlap (identical ranges are
// 0 and move nothing). Nothing is written on error.
ZPK_API ZpkResult zpksCopyBlock_8u(const uint8_t* src, uint8_t* dst, int32_t n);

#ifdef __cplusplus
}
#endif
