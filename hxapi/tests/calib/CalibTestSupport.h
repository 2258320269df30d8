#pragma once
// Shared pieces of the calibration tests: a hand-made big-endian block writer that knows
// nothing of the record code, and a plausible stereo rig with a colour camera.

#include <cstdint>
#include <cstring>
#include <vector>

#include "hxapi/CalibRectParameters.h"

class BlockBuilder {
 public:
  explicit BlockBuilder(std::size_t size, uint8_t fill = 0) : bytes_(size, fill) {}

  BlockBuilder& u16(std::size_t at, uint16_t v) { return put(at, v, 2); }
  BlockBuilder& u32(std::size_t at, uint32_t v) { return put(at, v, 4); }
  BlockBuilder& f32(std::size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return put(at, bits, 4);
  }
  BlockBuilder& f64(std::size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return put(at, bits, 8);
  }
  const uint8_t* data() const { return bytes_.data(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  BlockBuilder& put(std::size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.at(at + i) = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

inline uint32_t readBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline float readBEFloat(const uint8_t* p) {
  const uint32_t bits = readBE32(p);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline uint32_t floatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

inline bool sameBytes(const CalibRectParameters& a, const CalibRectParameters& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

inline HXCalibIntrinsicsNonRectified rawIntrinsics(uint32_t w, uint32_t h, float f) {
  HXCalibIntrinsicsNonRectified c{};
  c.fx = c.fy = f;
  c.px = static_cast<float>(w) / 2;
  c.py = static_cast<float>(h) / 2;
  c.w = w;
  c.h = h;
  return c;
}

// The rectified mode that maps exactly onto the raw image under the identity rotation.
inline HXCalibIntrinsicsRectified modeOver(const HXCalibIntrinsicsNonRectified& c) {
  return {c.fx, c.fy, c.px, c.py, c.w, c.h};
}

inline void setIdentity(float r[9]) {
  for (int i = 0; i < 9; ++i) r[i] = (i % 4 == 0) ? 1.0f : 0.0f;
}

// A record that every check accepts: one LR set with two modes, two Third entries (1080p and
// VGA) with one mode each, no platform camera.
inline CalibRectParameters goodRecord() {
  CalibRectParameters c{};
  c.versionNumber = 2;
  c.numIntrinsicsRight = 1;
  c.numIntrinsicsThird = 2;
  c.numRectifiedModesLR = 2;
  c.numRectifiedModesThird = 1;
  // Focal lengths of powers of two keep the border arithmetic of the LR images exact.
  c.intrinsicsLeft = rawIntrinsics(640, 480, 512.0f);
  c.intrinsicsLeft.k[0] = -0.01f;  // slight barrel pulls the border inwards
  c.intrinsicsRight[0] = rawIntrinsics(640, 480, 512.0f);
  c.intrinsicsThird[0] = rawIntrinsics(1920, 1080, 1400.0f);
  c.intrinsicsThird[1] = rawIntrinsics(640, 480, 622.0f);
  c.modesLR[0][0] = modeOver(rawIntrinsics(640, 480, 520.0f));
  c.modesLR[0][1] = modeOver(rawIntrinsics(320, 240, 260.0f));
  c.modesThird[0][0][0] = modeOver(c.intrinsicsThird[0]);
  c.modesThird[0][1][0] = modeOver(c.intrinsicsThird[1]);
  setIdentity(c.Rleft[0]);
  setIdentity(c.Rright[0]);
  setIdentity(c.Rthird[0]);
  setIdentity(c.Rworld);
  c.B[0] = 50.0f;
  c.T[0][0] = 25.0f;
  c.T[1][0] = 25.0f;
  return c;
}

// The good record as version 1, with Third modes of its own that the conversion to version 2
// recomputes or carries over.
inline CalibRectParameters version1WithThird() {
  CalibRectParameters c = goodRecord();
  c.versionNumber = 1;
  c.intrinsicsThird[0] = rawIntrinsics(1920, 1080, 1400.0f);  // fx fy 1400, px 960, py 540
  c.intrinsicsThird[1] = rawIntrinsics(1280, 720, 5.0f);      // replaced by the conversion
  c.modesThird[0][0][0] = {1000.0f, 1000.0f, 960.0f, 540.0f, 1920, 1080};
  c.modesThird[0][1][0] = {400.0f, 402.0f, 320.0f, 240.0f, 640, 480};
  return c;
}
