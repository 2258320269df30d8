// The colour conversions per class at the three frame sizes, in cache, beside libyuv and OpenCV
// (one thread) doing the same conversion, and memcpy of the larger side's bytes for the scaling
// rule. Every class's output is produced once before timing.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <functional>
#include <string>
#include <vector>

#include "primitives_bench_support.h"
#include "zpk/colour.h"

namespace {

using namespace zpkbench;

// Wraps the frame's bytes without copying them; rows are contiguous, with a step of width times
// bpp.
cv::Mat mat(const Frame& f, uint8_t* p, int type, int bpp) { return cv::Mat(f.h, f.w, type, p, size_t(f.w) * bpp); }

// Each entry gives the bytes per pixel of source and destination, and its lambdas repeat them as
// row steps, so the two have to change together. The kit's call and the anchors of an entry read
// and write the same frame buffers.
std::vector<Conversion> ops() {
  std::vector<Conversion> o;
  o.push_back({"YUY2ToBGRA", 2, 4,
               [](const Frame& f) { zpkiYUY2ToBGRA_8u_C2C4(f.src, 2 * f.w, f.dst, 4 * f.w, {f.w, f.h}, 255); },
               {{"libyuv::YUY2ToARGB", [](const Frame& f) { libyuv::YUY2ToARGB(f.src, 2 * f.w, f.dst, 4 * f.w, f.w, f.h); }},
                {"cv::cvtColor", [](const Frame& f) {
                   // The header already has the size and type cvtColor will ask for, so the result
                   // lands in f.dst. With another type OpenCV would allocate its own memory, and
                   // the allocation would be timed too.
                   cv::Mat d = mat(f, f.dst, CV_8UC4, 4);
                   cv::cvtColor(mat(f, f.src, CV_8UC2, 2), d, cv::COLOR_YUV2BGRA_YUY2);
                 }}}});
  o.push_back({"YUY2ToBGR", 2, 3,
               [](const Frame& f) { zpkiYUY2ToBGR_8u_C2C3(f.src, 2 * f.w, f.dst, 3 * f.w, {f.w, f.h}); },
               {{"libyuv::YUY2ToARGB+ARGBToRGB24",
                 [](const Frame& f) {
                   // libyuv has no direct path: through one ARGB row band at a time, in cache.
                   static thread_local std::vector<uint8_t> band;
                   // Room for 16 rows of four-byte pixels, 40960 bytes at width 640 and 245760 at
                   // 3840. The vector is kept between calls, so it allocates only on a thread's
                   // first call or when a wider frame comes.
                   band.resize(size_t(f.w) * 4 * 16);
                   for (int y = 0; y < f.h; y += 16) {
                     // The last band may be short: 1080 rows make 67 full bands and one of 8 rows.
                     const int n = f.h - y < 16 ? f.h - y : 16;
                     // Each band overwrites the one before it, so the intermediate pixels stay
                     // within the same few rows of memory. Cutting between rows is harmless
                     // because YUY2 shares chroma only between neighbours in a row.
                     libyuv::YUY2ToARGB(f.src + size_t(y) * 2 * f.w, 2 * f.w, band.data(), 4 * f.w, f.w, n);
                     libyuv::ARGBToRGB24(band.data(), 4 * f.w, f.dst + size_t(y) * 3 * f.w, 3 * f.w, f.w, n);
                   }
                 }},
                {"cv::cvtColor", [](const Frame& f) {
                   cv::Mat d = mat(f, f.dst, CV_8UC3, 3);
                   cv::cvtColor(mat(f, f.src, CV_8UC2, 2), d, cv::COLOR_YUV2BGR_YUY2);
                 }}}});
  // NV12 fills one and a half bytes per pixel, but the field is an integer, so 2 is given: at
  // 640x480 the planes take 460800 of 614400 bytes.
  o.push_back({"YUY2ToNV12", 2, 2,
               [](const Frame& f) {
                 // The chroma plane follows the luma plane directly. Its step is also f.w, since a
                 // row holds half as many pairs of two bytes each.
                 uint8_t* uv = f.dst + size_t(f.w) * f.h;
                 zpkiYUY2ToNV12_8u_C2P2(f.src, 2 * f.w, f.dst, f.w, uv, f.w, {f.w, f.h});
               },
               {{"libyuv::YUY2ToNV12", [](const Frame& f) {
                  libyuv::YUY2ToNV12(f.src, 2 * f.w, f.dst, f.w, f.dst + size_t(f.w) * f.h, f.w, f.w, f.h);
                }}}});
  o.push_back({"YUY2ToGray", 2, 1,
               [](const Frame& f) { zpkiYUY2ToGray_8u_C2C1(f.src, 2 * f.w, f.dst, f.w, {f.w, f.h}); },
               {{"libyuv::YUY2ToY", [](const Frame& f) { libyuv::YUY2ToY(f.src, 2 * f.w, f.dst, f.w, f.w, f.h); }},
                {"cv::cvtColor", [](const Frame& f) {
                   cv::Mat d = mat(f, f.dst, CV_8UC1, 1);
                   cv::cvtColor(mat(f, f.src, CV_8UC2, 2), d, cv::COLOR_YUV2GRAY_YUY2);
                 }}}});
  // The libyuv name ARGB means B, G, R, A in memory, so both calls read the same byte order.
  o.push_back({"BGRAToYUY2", 4, 2,
               [](const Frame& f) { zpkiBGRAToYUY2_8u_C4C2(f.src, 4 * f.w, f.dst, 2 * f.w, {f.w, f.h}); },
               {{"libyuv::ARGBToYUY2", [](const Frame& f) { libyuv::ARGBToYUY2(f.src, 4 * f.w, f.dst, 2 * f.w, f.w, f.h); }}}});
  o.push_back({"BGRToYUY2", 3, 2,
               [](const Frame& f) { zpkiBGRToYUY2_8u_C3C2(f.src, 3 * f.w, f.dst, 2 * f.w, {f.w, f.h}); },
               {{"libyuv::RGB24ToARGB+ARGBToYUY2", [](const Frame& f) {
                  static thread_local std::vector<uint8_t> band;
                  band.resize(size_t(f.w) * 4 * 16);
                  for (int y = 0; y < f.h; y += 16) {
                    const int n = f.h - y < 16 ? f.h - y : 16;
                    // Widening comes first because the second step takes four-byte pixels; the
                    // band is reused as in YUY2ToBGR.
                    libyuv::RGB24ToARGB(f.src + size_t(y) * 3 * f.w, 3 * f.w, band.data(), 4 * f.w, f.w, n);
                    libyuv::ARGBToYUY2(band.data(), 4 * f.w, f.dst + size_t(y) * 2 * f.w, 2 * f.w, f.w, n);
                  }
                }}}});
  o.push_back({"WeightedGrayC4", 4, 1,
               [](const Frame& f) { zpkiWeightedGray_8u_C4C1(f.src, 4 * f.w, f.dst, f.w, {f.w, f.h}, nullptr); },
               {{"libyuv::ARGBToJ400", [](const Frame& f) { libyuv::ARGBToJ400(f.src, 4 * f.w, f.dst, f.w, f.w, f.h); }},
                {"cv::cvtColor", [](const Frame& f) {
                   cv::Mat d = mat(f, f.dst, CV_8UC1, 1);
                   cv::cvtColor(mat(f, f.src, CV_8UC4, 4), d, cv::COLOR_BGRA2GRAY);
                 }}}});
  o.push_back({"WeightedGrayC3", 3, 1,
               [](const Frame& f) { zpkiWeightedGray_8u_C3C1(f.src, 3 * f.w, f.dst, f.w, {f.w, f.h}, nullptr); },
               {{"libyuv::RGB24ToJ400", [](const Frame& f) { libyuv::RGB24ToJ400(f.src, 3 * f.w, f.dst, f.w, f.w, f.h); }},
                {"cv::cvtColor", [](const Frame& f) {
                   cv::Mat d = mat(f, f.dst, CV_8UC1, 1);
                   cv::cvtColor(mat(f, f.src, CV_8UC3, 3), d, cv::COLOR_BGR2GRAY);
                 }}}});
  o.push_back({"GrayToBGR", 1, 3,
               [](const Frame& f) { zpkiGrayToBGR_8u_C1C3(f.src, f.w, f.dst, 3 * f.w, {f.w, f.h}); },
               {{"cv::cvtColor", [](const Frame& f) {
                  cv::Mat d = mat(f, f.dst, CV_8UC3, 3);
                  cv::cvtColor(mat(f, f.src, CV_8UC1, 1), d, cv::COLOR_GRAY2BGR);
                }}}});
  o.push_back({"StretchToGray", 2, 4,
               [](const Frame& f) {
                 // The source holds one 16-bit sample per pixel, hence the step of 2 * f.w bytes.
                 zpkiStretchToGray_16u8u_C1C4(reinterpret_cast<const uint16_t*>(f.src), 2 * f.w, f.dst, 4 * f.w,
                                              {f.w, f.h}, 0, 255);
               },
               {{"cv::meanStdDev+convertTo", [](const Frame& f) {
                  // The same statistics over the valid samples, then the 8-bit mapping (one channel).
                  static thread_local cv::Mat mask;
                  const cv::Mat s(f.h, f.w, CV_16UC1, f.src, size_t(f.w) * 2);
                  // Zero samples count as not valid: the mask is 255 where a sample is nonzero,
                  // and only those enter the mean and deviation. The mask keeps its memory between
                  // calls of one frame size.
                  cv::compare(s, 0, mask, cv::CMP_NE);
                  cv::Scalar mean, sd;
                  cv::meanStdDev(s, mean, sd, mask);
                  // With no spread there is nothing to divide by, so a huge finite scale stands in
                  // for the quotient.
                  const double scale = sd[0] == 0 ? 1e30 : 128.0 / sd[0];
                  cv::Mat d(f.h, f.w, CV_8UC1, f.dst, size_t(f.w));
                  // Maps the mean to 128 and falls as samples rise. With mean 1000 and deviation
                  // 200 the scale is 0.64 and the offset 768: 1000 gives 128, 1200 gives 0, and
                  // 800 gives 256, which saturates to 255. The mask plays no part here, so zero
                  // samples are mapped too.
                  s.convertTo(d, CV_8U, -scale, 128.0 + mean[0] * scale);
                }}}});
  return o;
}

// 2, 3 and 4 cover the larger side of each conversion above; one whose larger side differs needs
// its value added for a memcpy of its bytes.
const bool registered = (registerConversions(ops(), {2, 3, 4}), true);

}  // namespace
