// Lookup-table rectification: table construction and bilinear application.
#include "hxapi/HXRectificationTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "image/ConvertKernels.h"
#include "core/HXLog.h"

namespace {

// Entries hold positions in 1/32 pixel in 16 bits: sources wider or taller than this do not fit.
constexpr uint32_t kMaxSourceSize = 2048;

// One half of an entry. Positions are clamped to the last column or row itself (not merely below
// the size): the applying side only knows the source width, so an entry must never need a
// neighbour beyond the last row or column.
uint32_t fixedPoint(float pos, uint32_t size) {
  if (std::isnan(pos)) return 0;
  if (pos < 0.0f) pos = 0.0f;
  const float last = static_cast<float>(size - 1);
  if (pos >= last) pos = last;
  return static_cast<uint32_t>(static_cast<int32_t>(pos * 32.0f)) & 0xFFFFu;
}

template <int kChannels>
void rectify(const unsigned int* table, const void* src, int srcWidth, int width, int height, unsigned char* dst) {
  if (table == nullptr || src == nullptr || dst == nullptr || srcWidth <= 0 || width <= 0 || height <= 0) return;
  const auto& kernels = hx::image::activeKernels();
  const auto rectifyRun = kChannels == 3 ? kernels.rectifyRGB8 : kernels.rectifyBGRA8;
  rectifyRun(table, static_cast<const uint8_t*>(src), srcWidth, static_cast<std::ptrdiff_t>(width) * height, dst);
}

}  // namespace

void HXRectificationTable(const HXCalibIntrinsicsNonRectified& source, const double rotation[9],
                          const HXCalibIntrinsicsRectified& target, unsigned int* table) {
  if (table == nullptr) return;
  if (rotation == nullptr || source.w == 0 || source.h == 0 || source.w > kMaxSourceSize ||
      source.h > kMaxSourceSize) {
    // A later apply reads every entry: leave a defined table (every pixel from source pixel 0).
    std::fill_n(table, static_cast<size_t>(target.rw) * target.rh, 0u);
    LOG4CXX_WARN(hxLogger(), "HXRectificationTable: source " << source.w << " x " << source.h
                                 << (rotation == nullptr ? " without rotation" : "")
                                 << " does not fit a table (1 to 2048 pixels a side);"
                                 << " every entry points at pixel 0");
    return;
  }
  const double* r = rotation;
  const float k1 = source.k[0], k2 = source.k[1], p1 = source.k[2], p2 = source.k[3], k3 = source.k[4];
  unsigned int* entry = table;
  for (uint32_t y = 0; y < target.rh; ++y) {
    const float yn = (static_cast<float>(y) - target.rpy) / target.rfy;
    for (uint32_t x = 0; x < target.rw; ++x) {
      const float xn = (static_cast<float>(x) - target.rpx) / target.rfx;
      const float xh = static_cast<float>(r[0] * xn + r[1] * yn + r[2]);
      const float yh = static_cast<float>(r[3] * xn + r[4] * yn + r[5]);
      const float z = static_cast<float>(r[6] * xn + r[7] * yn + r[8]);
      const float X = xh / z, Y = yh / z;
      const float r2 = X * X + Y * Y;
      const float f = ((k3 * r2 + k2) * r2 + k1) * r2 + 1.0f;
      const float xd = f * X, yd = f * Y;
      // Tangential terms act on the radially scaled point with the undistorted r2.
      const float xdd = xd + 2.0f * p1 * xd * yd + p2 * (r2 + 2.0f * xd * xd);
      const float ydd = yd + p1 * (r2 + 2.0f * yd * yd) + 2.0f * p2 * xd * yd;
      const float u = source.fx * xdd + source.px;
      const float v = source.fy * ydd + source.py;
      *entry++ = (fixedPoint(v, source.h) << 16) | fixedPoint(u, source.w);
    }
  }
}

void HXRectifyRGB8ToRGB8(const unsigned int* table, const void* src, int srcWidth, int width, int height,
                         unsigned char* dst) {
  rectify<3>(table, src, srcWidth, width, height, dst);
}

void HXRectifyBGRA8ToBGRA8(const unsigned int* table, const void* src, int srcWidth, int width, int height,
                           unsigned char* dst) {
  rectify<4>(table, src, srcWidth, width, height, dst);
}
