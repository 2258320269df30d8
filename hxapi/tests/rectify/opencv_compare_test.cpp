// The engine against OpenCV's undistort-rectify maps and bilinear remap for the same calibration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "RectifyTestSupport.h"
#include "rectify/HXRectifier.h"

namespace {

using hx::rectify::ProcessorClass;
using namespace rectify_test;

// A smooth colour pattern (at most a few grey levels per pixel) so that sub-pixel differences in
// the sampling position stay well below one grey level.
cv::Mat syntheticFrame(int w, int h) {
  // The third channel is a ramp that saturates on large frames: at 640 x 480 it peaks near 240,
  // while at 1920 x 1080 it would reach about 585 and is held at 255.
  cv::Mat m(h, w, CV_8UC4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      cv::Vec4b& p = m.at<cv::Vec4b>(y, x);
      p[0] = cv::saturate_cast<uint8_t>(128 + 60 * std::sin(x / 37.0 + y / 53.0));
      p[1] = cv::saturate_cast<uint8_t>(128 + 60 * std::cos(x / 41.0 - y / 29.0));
      p[2] = cv::saturate_cast<uint8_t>(40 + 0.2 * x + 0.15 * y);
      p[3] = cv::saturate_cast<uint8_t>(200 + 40 * std::sin((x + y) / 61.0));
    }
  return m;
}

// The rotation is an axis-angle vector in radians: its direction is the axis and its length the
// angle, so three zeros mean no rotation.
struct Calibration {
  const char* name;
  HXCalibIntrinsicsNonRectified raw;
  HXCalibIntrinsicsRectified rect;
  double rodrigues[3];  // rectified to raw camera
};

const Calibration kCalibrations[] = {
    {"radial and tangential",
     rawIntrinsics(640, 480, 612.4f, 611.9f, 322.8f, 238.1f, -0.283f, 0.094f, 0.0011f, -0.0007f, -0.013f),
     rectIntrinsics(640, 480, 560, 560, 320.5f, 240.5f),
     {0.012, -0.021, 0.008}},
    {"full HD, barrel", rawIntrinsics(1920, 1080, 1410, 1408, 962.1f, 541.7f, -0.12f, 0.03f, 0, 0, 0),
     rectIntrinsics(1920, 1080, 1350, 1350, 960, 540),
     {-0.004, 0.009, 0.015}},
    {"pincushion, larger target", rawIntrinsics(640, 480, 500, 500, 319.5f, 239.5f, 0.08f, 0.01f, 0, 0.0005f, 0),
     rectIntrinsics(800, 600, 700, 700, 400, 300),
     {0, 0, 0}},
};

// Runs the comparison once per processor class. The forced class is process-wide state, so it must
// be set before an engine is configured and cleared afterwards.
class RectifyVersusOpenCV : public testing::TestWithParam<ProcessorClass> {
protected:
  void SetUp() override {
    // A class this machine cannot execute is skipped before it is forced, as its instructions
    // would fault.
    if (!hx::rectify::canRun(GetParam())) GTEST_SKIP() << "processor class not supported here";
    ASSERT_TRUE(hx::rectify::forceProcessorClassForTesting(GetParam()));
  }
  // Runs after a skip or a failed SetUp as well, so a forced class does not leak into later tests.
  void TearDown() override { hx::rectify::clearForcedProcessorClassForTesting(); }
};

TEST_P(RectifyVersusOpenCV, MeanDifferenceBelowOneGreyLevel) {
  for (const Calibration& c : kCalibrations) {
    for (HXPixelFormat outFormat : {HX_BGRA8, HX_RGB8}) {
      SCOPED_TRACE(std::string(c.name) + (outFormat == HX_RGB8 ? " RGB8" : " BGRA8"));
      const int sw = static_cast<int>(c.raw.w), sh = static_cast<int>(c.raw.h);
      const int tw = static_cast<int>(c.rect.rw), th = static_cast<int>(c.rect.rh);
      const cv::Mat src = syntheticFrame(sw, sh);

      cv::Mat rvec = (cv::Mat_<double>(3, 1) << c.rodrigues[0], c.rodrigues[1], c.rodrigues[2]), R;
      cv::Rodrigues(rvec, R);
      double rotation[9];
      // Flattens the matrix row by row: i = 5 reads row 1, column 2.
      for (int i = 0; i < 9; ++i) rotation[i] = R.at<double>(i / 3, i % 3);

      // A holder of its own for each case, configured after the class was forced, so no engine
      // from another class is reused.
      HXRectifier holder;
      holder.configure(c.raw, rotation, c.rect, HX_BGRA8, outFormat);
      const int channels = outFormat == HX_RGB8 ? 3 : 4;
      // A freshly created Mat of this size has packed rows, which matters because rectify receives
      // only a pointer and no row step.
      cv::Mat ours(th, tw, channels == 3 ? CV_8UC3 : CV_8UC4);
      holder.rectify(src.data, ours.data);

      // OpenCV's rotation goes from the raw to the rectified camera.
      const cv::Matx33d K(c.raw.fx, 0, c.raw.px, 0, c.raw.fy, c.raw.py, 0, 0, 1);
      const cv::Matx33d newK(c.rect.rfx, 0, c.rect.rpx, 0, c.rect.rfy, c.rect.rpy, 0, 0, 1);
      // OpenCV expects k1, k2, p1, p2, k3, the same order in which rawIntrinsics stores them.
      const std::vector<double> dist = {c.raw.k[0], c.raw.k[1], c.raw.k[2], c.raw.k[3], c.raw.k[4]};
      cv::Mat mapX, mapY, theirs;
      // The transpose of a rotation is its inverse, which turns the rectified-to-raw rotation into
      // the direction OpenCV wants.
      cv::initUndistortRectifyMap(K, dist, R.t(), newK, cv::Size(tw, th), CV_32FC1, mapX, mapY);
      cv::remap(src, theirs, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      if (channels == 3) {
        cv::Mat rgb;
        // Drops alpha and swaps blue and red, to match the engine's RGB8 byte order.
        cv::cvtColor(theirs, rgb, cv::COLOR_BGRA2RGB);
        theirs = rgb;
      }

      // Away from the borders: 8 target pixels in, and samples at least a pixel inside the source.
      double sum = 0;
      long count = 0;
      int worst = 0;
      for (int y = 8; y < th - 8; ++y)
        for (int x = 8; x < tw - 8; ++x) {
          const float u = mapX.at<float>(y, x), v = mapY.at<float>(y, x);
          // Written as a negated conjunction so that a NaN position is skipped too. The upper
          // limit of sw - 2 keeps the right-hand neighbour inside the source, so border handling
          // does not enter the comparison.
          if (!(u >= 1 && v >= 1 && u <= sw - 2 && v <= sh - 2)) continue;
          const uint8_t* a = ours.ptr(y) + channels * x;
          const uint8_t* b = theirs.ptr(y) + channels * x;
          for (int k = 0; k < channels; ++k) {
            const int d = std::abs(int(a[k]) - int(b[k]));
            sum += d;
            worst = std::max(worst, d);
          }
          ++count;
        }
      // Guards against a vacuous pass: for a 640 x 480 target more than 153600 pixels must have
      // been compared.
      ASSERT_GT(count, long{tw} * th / 2);
      // count holds pixels while sum runs over channels, hence the extra factor.
      const double mean = sum / (static_cast<double>(count) * channels);
      EXPECT_LT(mean, 1.0) << "largest difference " << worst;
      // The mean could hide a few badly wrong pixels, so the largest single difference is bounded
      // as well.
      EXPECT_LE(worst, 2);
    }
  }
}

// The class name becomes the test name suffix, so it must be unique and made of characters
// GoogleTest accepts in names.
INSTANTIATE_TEST_SUITE_P(Classes, RectifyVersusOpenCV, testing::ValuesIn(hx::rectify::kProcessorClasses),
                         [](const testing::TestParamInfo<ProcessorClass>& info) {
                           return std::string(hx::rectify::processorClassName(info.param));
                         });

}  // namespace
