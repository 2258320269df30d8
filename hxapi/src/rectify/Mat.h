#pragma once
// The library's small two-dimensional matrix of fixed-size elements: a size, an element type, a
// first element and a row step. Owning matrices come from createMat (32-byte aligned data);
// views describe memory owned elsewhere and never free it. No arithmetic, no locking: a matrix is
// filled by one thread and read by many only after it is complete.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mycv {

// Element type codes.
inline constexpr int HX_8UC1 = 0;
inline constexpr int HX_32SC1 = 4;
inline constexpr int HX_32FC1 = 5;
inline constexpr int HX_8UC2 = 8;
inline constexpr int HX_8UC3 = 16;
inline constexpr int HX_8UC4 = 24;

// Bytes per element of a type code; -1 for a code outside the table above.
int elemSize(int type);

struct Mat {
  int rows = 0;
  int cols = 0;
  int type = HX_8UC1;
  uint8_t* data = nullptr;
  int step = 0;                // bytes from one row to the next: cols x elemSize(type)
  uint8_t* buffer = nullptr;   // the allocation this matrix owns; null for a view
  int offset = 0;              // data - buffer for an owning matrix, 0 for a view

  Mat() = default;
  // A view of a caller's memory; the caller keeps it alive while the view is used.
  Mat(int rows, int cols, int type, void* data);
  ~Mat();
  Mat(const Mat&) = delete;
  Mat& operator=(const Mat&) = delete;

  uint8_t* ptr(int row) const { return data + static_cast<std::ptrdiff_t>(row) * step; }
  template <typename T>
  T* ptr(int row) const {
    return reinterpret_cast<T*>(ptr(row));
  }
};

using MatPtr = std::shared_ptr<Mat>;

// A new owning matrix; contents not cleared. Throws std::runtime_error "memory allocation failure"
// when the memory cannot be had (or its size does not fit), std::invalid_argument for negative
// sizes or an unknown type.
MatPtr createMat(int rows, int cols, int type);

}  // namespace mycv
