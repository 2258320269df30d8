// The bit-depth family per class at the three frame sizes, in cache, beside libyuv and OpenCV
// (one thread) doing the same operation, and memcpy of the larger side's bytes for the scaling
// rule. libyuv's 16-to-8 path is timed with its 10-bit scale (16384): the same work, no
// identity scale exists there.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

#include "primitives_bench_support.h"
#include "zpk/depth.h"

namespace {

using namespace zpkbench;

template <typename T>
T* as(uint8_t* p) {
  return reinterpret_cast<T*>(p);
}
// Wraps p without copying it. Rows are packed at f.w * bpp bytes, so bpp has to equal the element
// size of type: CV_16UC1 goes with 2, CV_32FC1 with 4.
cv::Mat mat(const Frame& f, uint8_t* p, int type, int bpp) { return cv::Mat(f.h, f.w, type, p, size_t(f.w) * bpp); }

// Float sources hold depth-like values: the rounding paths see ordinary numbers.
void fillFloats(uint8_t* p, size_t bytes) {
  auto* f = reinterpret_cast<float*>(p);
  // The ramp climbs from 0 to 59999 * 1.25 = 74998.75 and then restarts. Its fractions cycle
  // through 0, .25, .5 and .75, so ties occur (index 2 gives 2.5), and from index 52429 (65536.25)
  // the values exceed 65535, so a conversion to 16u meets saturation too.
  for (size_t i = 0; i < bytes / 4; ++i) f[i] = float(i % 60000) * 1.25f;
}

std::vector<Conversion> ops() {
  std::vector<Conversion> o;
  // Strides differ in unit: the zpki call takes bytes (2 * f.w for a 16-bit row), libyuv takes
  // 16-bit elements (f.w). Mixing them up would skip or overlap rows.
  o.push_back({"ByteToUShort", 1, 2,
               [](const Frame& f) { zpkiByteToUShort_8u16u_C1(f.src, f.w, as<uint16_t>(f.dst), 2 * f.w, {f.w, f.h}); },
               {{"libyuv::Convert8To16Plane",
                 [](const Frame& f) { libyuv::Convert8To16Plane(f.src, f.w, as<uint16_t>(f.dst), f.w, 256, f.w, f.h); }},
                {"cv::Mat::convertTo", [](const Frame& f) {
                   // d already has the size and type convertTo asks for, so OpenCV writes into
                   // f.dst. A mismatch would make it allocate a buffer of its own and leave f.dst
                   // untouched.
                   cv::Mat d = mat(f, f.dst, CV_16UC1, 2);
                   mat(f, f.src, CV_8UC1, 1).convertTo(d, CV_16U);
                 }}}});
  o.push_back({"SaturateToByte", 2, 1,
               [](const Frame& f) { zpkiSaturateToByte_16u8u_C1(as<uint16_t>(f.src), 2 * f.w, f.dst, f.w, {f.w, f.h}); },
               {{"libyuv::Convert16To8Plane",
                 [](const Frame& f) { libyuv::Convert16To8Plane(as<uint16_t>(f.src), f.w, f.dst, f.w, 16384, f.w, f.h); }},
                {"cv::Mat::convertTo", [](const Frame& f) {
                   cv::Mat d = mat(f, f.dst, CV_8UC1, 1);
                   mat(f, f.src, CV_16UC1, 2).convertTo(d, CV_8U);
                 }}}});
  o.push_back({"UShortToFloat", 2, 4,
               [](const Frame& f) { zpkiUShortToFloat_16u32f_C1(as<uint16_t>(f.src), 2 * f.w, as<float>(f.dst), 4 * f.w, {f.w, f.h}); },
               {{"cv::Mat::convertTo", [](const Frame& f) {
                  cv::Mat d = mat(f, f.dst, CV_32FC1, 4);
                  mat(f, f.src, CV_16UC1, 2).convertTo(d, CV_32F);
                }}}});
  for (int mode : {0, 1}) {
    // mode is captured by value because the lambda runs after the loop variable is gone. Both
    // modes meet the same reference, which rounds ties to even: 2.5 becomes 2.
    o.push_back({mode == 0 ? "RoundToUShort/mode0" : "RoundToUShort/mode1", 4, 2,
                 [mode](const Frame& f) {
                   zpkiRoundToUShort_32f16u_C1(as<float>(f.src), 4 * f.w, as<uint16_t>(f.dst), 2 * f.w, {f.w, f.h}, mode);
                 },
                 {{"cv::Mat::convertTo", [](const Frame& f) {
                    cv::Mat d = mat(f, f.dst, CV_16UC1, 2);
                    mat(f, f.src, CV_32FC1, 4).convertTo(d, CV_16U);
                  }}}});
  }
  o.push_back({"ShiftLeft/2", 2, 2,
               [](const Frame& f) {
                 zpkiShiftLeft_16u_C1(as<uint16_t>(f.src), 2 * f.w, 2, as<uint16_t>(f.dst), 2 * f.w, {f.w, f.h});
               },
               {{"cv::Mat::convertTo(x4)", [](const Frame& f) {
                  cv::Mat d = mat(f, f.dst, CV_16UC1, 2);
                  mat(f, f.src, CV_16UC1, 2).convertTo(d, CV_16U, 4.0);
                }}}});
  o.push_back({"ScaleByConst", 4, 4,
               [](const Frame& f) {
                 zpkiScaleByConst_32f_C1(as<float>(f.src), 4 * f.w, 1.7f, as<float>(f.dst), 4 * f.w, {f.w, f.h});
               },
               {{"cv::Mat::convertTo(x1.7)", [](const Frame& f) {
                  cv::Mat d = mat(f, f.dst, CV_32FC1, 4);
                  mat(f, f.src, CV_32FC1, 4).convertTo(d, CV_32F, 1.7);
                }}}});
  o.push_back({"AddConstScaled/3,1", 2, 2,
               [](const Frame& f) {
                 zpkiAddConstScaled_16u_C1(as<uint16_t>(f.src), 2 * f.w, 3, as<uint16_t>(f.dst), 2 * f.w, {f.w, f.h}, 1);
               },
               {{"cv::add+convertTo", [](const Frame& f) {
                  // Kept between calls, so the reference allocates its 32-bit intermediate when
                  // the frame size changes and not in each timed call.
                  static thread_local cv::Mat sum;
                  // The 32-bit sum holds what 16 bits cannot: 65535 + 3 = 65538, halved below to
                  // 32769. A 16-bit sum would clip to 65535 first.
                  cv::add(mat(f, f.src, CV_16UC1, 2), cv::Scalar(3), sum, cv::noArray(), CV_32S);
                  cv::Mat d = mat(f, f.dst, CV_16UC1, 2);
                  sum.convertTo(d, CV_16U, 0.5);
                }}}});
  // Four-byte sources are taken to be floats. A new entry with a 4-byte integer source would be
  // filled with float bit patterns as well.
  for (Conversion& c : o)
    if (c.srcBpp == 4) c.prepare = fillFloats;
  return o;
}

const bool registered = (registerConversions(ops(), {2, 4}), true);

}  // namespace
