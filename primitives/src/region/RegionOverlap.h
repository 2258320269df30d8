// Whether two planes of rows share a byte. Rows are given in bytes; offsets are formed in 64 bits
// so that any step and height of the kit's 32-bit arguments is exact.
#pragma once

#include <cstdint>

namespace zpk {

struct PlaneBytes {
  const void* base;
  int32_t step;      // bytes from one row start to the next, signed
  int64_t rowBytes;  // bytes of each row, above 0
  int64_t rows;      // above 0
};

// True when some row of a shares at least one byte with some row of b.
bool zpkPlanesOverlap(const PlaneBytes& a, const PlaneBytes& b);

}  // namespace zpk
