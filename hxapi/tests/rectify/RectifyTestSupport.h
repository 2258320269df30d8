#pragma once
// Shared helpers of the rectification tests: guarded buffers, geometries and a plain reference
// resampler written from the packed-table definition.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "hxapi/CalibRectParameters.h"
#include "rectify/Mat.h"
#include "rectify/RectifyOpt.h"
#include "rectify/RectifyRows.h"

namespace hx::rectify {
// Names the class in test listings.
inline void PrintTo(ProcessorClass c, std::ostream* os) { *os << processorClassName(c); }
}  // namespace hx::rectify

namespace rectify_test {

// Bytes that end right before an inaccessible page and start right after another, so a read or
// write past either end faults instead of passing unnoticed.
class GuardedBuffer {
public:
  explicit GuardedBuffer(std::size_t size) : size_(size) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t body = (size + page_ - 1) / page_ * page_;
    total_ = body + 2 * page_;
    void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(m);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + body, page_, PROT_NONE);
    // Tail-aligned: the byte after the last one is the guard page.
    data_ = base_ + page_ + body - size;
  }
  ~GuardedBuffer() { munmap(base_, total_); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }

private:
  std::size_t size_, page_ = 0, total_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

inline void fillRandom(uint8_t* p, std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

inline HXCalibIntrinsicsNonRectified rawIntrinsics(uint32_t w, uint32_t h, float fx, float fy, float px, float py,
                                                   float k1 = 0, float k2 = 0, float p1 = 0, float p2 = 0,
                                                   float k3 = 0) {
  return HXCalibIntrinsicsNonRectified{fx, fy, px, py, {k1, k2, p1, p2, k3}, w, h};
}

inline HXCalibIntrinsicsRectified rectIntrinsics(uint32_t w, uint32_t h, float fx, float fy, float px, float py) {
  return HXCalibIntrinsicsRectified{fx, fy, px, py, w, h};
}

inline const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A small rotation about all three axes (rows of a proper rotation matrix).
inline const double kTilt[9] = {0.99955, -0.02094, 0.02143, 0.02117, 0.99973, -0.01043, -0.02121, 0.01088, 0.99972};

// The engine's packed table for a geometry.
inline std::vector<uint32_t> packedTable(const HXCalibIntrinsicsNonRectified& raw, const double* rotation,
                                         const HXCalibIntrinsicsRectified& rect) {
  std::vector<uint32_t> table(static_cast<std::size_t>(rect.rw) * rect.rh);
  mycv::Mat view(static_cast<int>(rect.rh), static_cast<int>(rect.rw), mycv::HX_32SC1, table.data());
  computeRectificationLut(raw, rotation, rect, view);
  return table;
}

// Bilinear resampling of a packed BGRA8 source through a packed table, one pixel at a time, with
// weights cut to 1/16 pixel: the values every row routine must reproduce.
inline std::vector<uint8_t> referenceRectify(const std::vector<uint32_t>& table, const uint8_t* src, int srcWidth,
                                             int outChannels) {
  std::vector<uint8_t> out(table.size() * static_cast<std::size_t>(outChannels));
  const std::size_t stride = static_cast<std::size_t>(srcWidth) * 4;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const uint32_t e = table[i];
    const std::size_t x = (e & 0xFFFFu) >> 5, y = e >> 21;
    const unsigned fx = (e & 31u) >> 1, fy = ((e >> 16) & 31u) >> 1;
    const uint8_t* p00 = src + y * stride + 4 * x;
    const uint8_t* p10 = p00 + stride;
    uint8_t v[4];
    for (int c = 0; c < 4; ++c) {
      const unsigned top = (16 - fx) * p00[c] + fx * p00[c + 4];
      const unsigned bottom = (16 - fx) * p10[c] + fx * p10[c + 4];
      v[c] = static_cast<uint8_t>(((16 - fy) * top + fy * bottom) >> 8);
    }
    uint8_t* o = out.data() + i * static_cast<std::size_t>(outChannels);
    if (outChannels == 4) {
      std::memcpy(o, v, 4);
    } else {
      o[0] = v[2];
      o[1] = v[1];
      o[2] = v[0];
    }
  }
  return out;
}

}  // namespace rectify_test
