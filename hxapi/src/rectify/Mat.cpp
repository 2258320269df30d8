/*
 * Gives matrices their element sizes and their memory, borrowed or allocated. createMat
 * over-allocates and moves data up to a 32-byte boundary, while buffer keeps the address malloc
 * returned, the only one free accepts.
 */
#include "rectify/Mat.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace mycv {

int elemSize(int type) {
  switch (type) {
    case HX_8UC1:
      return 1;
    case HX_32SC1:
    case HX_32FC1:
      return 4;
    case HX_8UC2:
      return 2;
    case HX_8UC3:
      return 3;
    case HX_8UC4:
      return 4;
    default:
      return -1;
  }
}

Mat::Mat(int r, int c, int t, void* d)
    : rows(r), cols(c), type(t), data(static_cast<uint8_t*>(d)), step(c * elemSize(t)) {}

// A view's buffer stays null, which free ignores.
Mat::~Mat() { std::free(buffer); }

MatPtr createMat(int rows, int cols, int type) {
  const int elem = elemSize(type);
  if (rows < 0 || cols < 0 || elem < 0) throw std::invalid_argument("rows >= 0 && cols >= 0 && elemSize(type) > 0");
  // The row step is an int, and the whole block must fit size_t with the spare bytes.
  constexpr std::size_t kSpare = 63;
  const std::size_t rowBytes = static_cast<std::size_t>(cols) * static_cast<std::size_t>(elem);
  // Dividing the limit by rows keeps the test itself from wrapping; rows != 0 guards that
  // division.
  if (rowBytes > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      (rows != 0 && rowBytes > (std::numeric_limits<std::size_t>::max() - kSpare) / static_cast<std::size_t>(rows))) {
    throw std::runtime_error("memory allocation failure");
  }
  auto* raw = static_cast<uint8_t*>(std::malloc(rowBytes * static_cast<std::size_t>(rows) + kSpare));
  if (raw == nullptr) throw std::runtime_error("memory allocation failure");
  MatPtr m;
  // Nothing owns raw until buffer is set, so a throwing make_shared would leak it.
  try {
    m = std::make_shared<Mat>();
  } catch (...) {
    std::free(raw);
    throw;
  }
  m->buffer = raw;
  const auto addr = reinterpret_cast<std::uintptr_t>(raw);
  // An address ending in 0x50 becomes 0x60, offset 16. The shift is at most 31, so at least 32
  // spare bytes remain past the last row.
  const std::uintptr_t aligned = (addr + 31u) & ~static_cast<std::uintptr_t>(31u);
  m->offset = static_cast<int>(aligned - addr);
  m->data = raw + m->offset;
  m->rows = rows;
  m->cols = cols;
  m->type = type;
  m->step = static_cast<int>(rowBytes);
  return m;
}

}  // namespace mycv
