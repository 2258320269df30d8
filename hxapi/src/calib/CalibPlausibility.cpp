/*
 * Screens single-precision calibration values and supplies small double-precision helpers for
 * working with them. The rotation check first scans the bits for NaN and then takes the largest
 * orthonormality error; the order matters because the error search passes over NaN terms.
 */
#include "calib/CalibPlausibility.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Raises `current` to |value| unless value is NaN (a NaN comparison is false).
void raiseTo(double& current, double value) {
  const double a = std::fabs(value);
  if (a > current) current = a;
}

}  // namespace

double rotationError(const float r[9]) {
  double rd[9];
  copyFloatsToDoubles(r, rd, 9);
  double err = 0.0;
  for (int row = 0; row < 3; ++row) {
    const double* a = rd + 3 * row;
    // The squared length is compared with 1, so a row twice too long, such as (2, 0, 0), counts as
    // 4 - 1 = 3.
    raiseTo(err, a[0] * a[0] + a[1] * a[1] + a[2] * a[2] - 1.0);
  }
  const int pairs[3][2] = {{1, 0}, {2, 0}, {2, 1}};
  for (const auto& pr : pairs) {
    const double* a = rd + 3 * pr[0];
    const double* b = rd + 3 * pr[1];
    raiseTo(err, a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
  }
  return err;
}

bool isRotationPlausible(const float r[9]) {
  // Without this test a matrix of nothing but NaN would give an error of 0 and pass.
  if (hasNaN(r)) return false;
  return rotationError(r) <= 1e10;
}

bool hasNaN(const float v[9]) {
  for (int i = 0; i < 9; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], sizeof bits);
    // Exponent all ones with a non-zero fraction; independent of the compiler's float mode.
    if ((bits & 0x7f800000u) == 0x7f800000u && (bits & 0x007fffffu) != 0) return true;
  }
  return false;
}

double maxAbsOf5(const float k[5]) {
  // -1 marks that no number has been seen yet; even a coefficient of 0 raises it, so a negative m
  // at the end means five NaN values.
  double m = std::isnan(k[0]) ? -1.0 : std::fabs(static_cast<double>(k[0]));
  for (int i = 1; i < 5; ++i) raiseTo(m, k[i]);
  if (m < 0.0) return std::numeric_limits<double>::quiet_NaN();
  return m;
}

void distortNormalised(float x, float y, const float k[5], float& xOut, float& yOut) {
  const double xd = x;
  const double yd = y;
  const double r2 = xd * xd + yd * yd;
  // With x = 0.5, y = 0 and only k0 = 0.1, r2 is 0.25, radial is 1.025 and xOut becomes 0.5125.
  const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
  const double xr = radial * xd;
  const double yr = radial * yd;
  xOut = static_cast<float>(xr + 2.0 * k[2] * xr * yr + k[3] * (r2 + 2.0 * xr * xr));
  yOut = static_cast<float>(yr + k[2] * (r2 + 2.0 * yr * yr) + 2.0 * k[3] * xr * yr);
}

void multiply3x3(const float a[9], const double b[9], double out[9]) {
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += static_cast<double>(a[3 * i + k]) * b[3 * k + j];
      r[3 * i + j] = s;
    }
  // Copied out last so that out may be the same array as b.
  std::memcpy(out, r, sizeof r);
}

void multiply3x3(const double m[9], const double v[3], double out[3]) {
  double r[3];
  for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
  std::memcpy(out, r, sizeof r);
}

void copyFloatsToDoubles(const float* in, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}
