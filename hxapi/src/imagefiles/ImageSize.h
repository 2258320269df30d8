#pragma once
// The byte size of an image a reader is about to fill, in unsigned 64 bits: header fields of a file
// are input, and their product may not fit.

#include <cstdint>

// false when width x height x bytesPerPixel does not fit in 64 bits.
inline bool imageByteSize(uint64_t width, uint64_t height, uint64_t bytesPerPixel, uint64_t* bytes) {
  uint64_t pixels = 0;
  return !__builtin_mul_overflow(width, height, &pixels) && !__builtin_mul_overflow(pixels, bytesPerPixel, bytes);
}
