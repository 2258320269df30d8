// Shared helpers of the projection primitive tests: a mapping spec buffer sized by the current
// class, ray lookup in either layout, and a double-precision model of the projection's formulas.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ProjPrimitives.h"

namespace projtest {

// A spec sized for the class that is forced now.
class SpecBuffer {
 public:
  explicit SpecBuffer(ZpkRoiSize size) {
    int32_t bytes = 0;
    EXPECT_EQ(zpkProjSpecSize(size, &bytes), ZPK_OK);
    storage_.assign(static_cast<std::size_t>(bytes + 7) / 8, 0);
    bytes_ = bytes;
  }
  ZpkProjSpec* get() { return reinterpret_cast<ZpkProjSpec*>(storage_.data()); }
  float* table() { return reinterpret_cast<float*>(reinterpret_cast<char*>(storage_.data()) + 64); }
  int32_t bytes() const { return bytes_; }

 private:
  std::vector<uint64_t> storage_;
  int32_t bytes_ = 0;
};

// The ray of pixel (j, i) in the layout of class cls.
inline void rayOf(const float* table, int32_t cls, int32_t width, int64_t j, int64_t i, float& x, float& y) {
  if (cls <= 3) {
    x = table[2 * (i * width + j)];
    y = table[2 * (i * width + j) + 1];
    return;
  }
  const int64_t w8 = (width + 7) / 8 * 8;
  const float* group = table + 16 * ((i * w8 + j) / 8);
  x = group[j % 8];
  y = group[8 + j % 8];
}

struct Model {
  const ZpkProjIntrinsics* srcI = nullptr;
  const ZpkProjDistortion* srcD = nullptr;
  const float* r = nullptr;
  const float* t = nullptr;
  const ZpkProjDistortion* dstD = nullptr;
  const ZpkProjIntrinsics* dstI = nullptr;
};

inline void distortD(double& x, double& y, const ZpkProjDistortion& d) {
  const double r2 = x * x + y * y;
  const double f = 1 + d.k1 * r2 + d.k2 * r2 * r2 + d.k3 * r2 * r2 * r2;
  const double xd = x * f + 2 * d.p1 * x * y + d.p2 * (r2 + 2 * x * x);
  const double yd = y * f + d.p1 * (r2 + 2 * y * y) + 2 * d.p2 * x * y;
  x = xd;
  y = yd;
}

// One point through the model in double; writes 2 or 3 values.
inline void mapPointD(const Model& m, const double p[3], double* out) {
  double X = p[0], Y = p[1], Z = p[2];
  if (m.srcI) {
    double xn = (X - m.srcI->cx) / m.srcI->fx, yn = (Y - m.srcI->cy) / m.srcI->fy;
    if (m.srcD) distortD(xn, yn, *m.srcD);
    X = xn * Z;
    Y = yn * Z;
  }
  if (m.r) {
    const double x = X, y = Y, z = Z;
    X = m.r[0] * x + m.r[1] * y + m.r[2] * z;
    Y = m.r[3] * x + m.r[4] * y + m.r[5] * z;
    Z = m.r[6] * x + m.r[7] * y + m.r[8] * z;
  }
  if (m.t) {
    X += m.t[0];
    Y += m.t[1];
    Z += m.t[2];
  }
  if (!m.dstI) {
    out[0] = X, out[1] = Y, out[2] = Z;
    return;
  }
  if (std::fabs(Z) <= 1.17549435e-38) {
    out[0] = out[1] = 0;
    return;
  }
  double x = X / Z, y = Y / Z;
  if (m.dstD) distortD(x, y, *m.dstD);
  out[0] = m.dstI->fx * x + m.dstI->cx;
  out[1] = m.dstI->fy * y + m.dstI->cy;
}

}  // namespace projtest
