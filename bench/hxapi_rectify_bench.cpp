// Rectification of BGRA8 camera frames per thread count, beside OpenCV's remap with the same
// calibration and a plain memcpy of the frame, all in the same run. Frames per second are in the
// "fps" counter, bytes per second count the BGRA8 frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "hxapi/CalibRectParameters.h"
#include "rectify/HXRectifier.h"
#include "rectify/RectifyRows.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

struct Mode {
  int w, h;
};
const Mode kModes[] = {{640, 480}, {1920, 1080}};

// A camera-like calibration scaled to the mode: barrel distortion, a small rectifying rotation.
HXCalibIntrinsicsNonRectified rawFor(const Mode& m) {
  const float s = m.w / 640.0f;
  return {610 * s, 611 * s, m.w / 2.0f + 2.3f * s, m.h / 2.0f - 1.7f * s,
          {-0.28f, 0.09f, 0.0011f, -0.0007f, -0.012f}, static_cast<uint32_t>(m.w), static_cast<uint32_t>(m.h)};
}
HXCalibIntrinsicsRectified rectFor(const Mode& m) {
  const float s = m.w / 640.0f;
  return {560 * s, 560 * s, m.w / 2.0f, m.h / 2.0f, static_cast<uint32_t>(m.w), static_cast<uint32_t>(m.h)};
}
const double kRotation[9] = {0.99955, -0.02094, 0.02143, 0.02117, 0.99973, -0.01043, -0.02121, 0.01088, 0.99972};

std::vector<uint8_t> randomFrame(const Mode& m) {
  std::vector<uint8_t> f(static_cast<std::size_t>(m.w) * m.h * 4);
  std::mt19937 rng(1);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  return f;
}

void reportFrames(benchmark::State& state, const Mode& m) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * m.w * m.h * 4);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Args: mode index, thread count, processor class (0 scalar, 1 SSSE3).
void BM_HXRectify(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  const auto cls = state.range(2) == 0 ? hx::rectify::ProcessorClass::Scalar : hx::rectify::ProcessorClass::SSSE3;
  if (!hx::rectify::forceProcessorClassForTesting(cls)) {
    state.SkipWithError("processor class not supported");
    return;
  }
  HXRectifier holder;
  holder.configure(rawFor(m), kRotation, rectFor(m), HX_BGRA8, HX_BGRA8);
  hx::rectify::clearForcedProcessorClassForTesting();
  holder.setThreadCount(static_cast<int>(state.range(1)));
  const std::vector<uint8_t> src = randomFrame(m);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    holder.rectify(src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  reportFrames(state, m);
}

void BM_Memcpy(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  const std::vector<uint8_t> src = randomFrame(m);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  reportFrames(state, m);
}

#ifdef HX_HAVE_OPENCV
// OpenCV's fastest bilinear path: fixed-point maps converted once, outside the timing.
void BM_OpenCVRemap(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  const HXCalibIntrinsicsNonRectified raw = rawFor(m);
  const HXCalibIntrinsicsRectified rect = rectFor(m);
  const cv::Matx33d K(raw.fx, 0, raw.px, 0, raw.fy, raw.py, 0, 0, 1);
  const cv::Matx33d newK(rect.rfx, 0, rect.rpx, 0, rect.rfy, rect.rpy, 0, 0, 1);
  const std::vector<double> dist(raw.k, raw.k + 5);
  cv::Matx33d R;
  for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = kRotation[i];
  cv::Mat mapX, mapY, fixedXY, fixedFrac;
  cv::initUndistortRectifyMap(K, dist, R.t(), newK, cv::Size(m.w, m.h), CV_32FC1, mapX, mapY);
  cv::convertMaps(mapX, mapY, fixedXY, fixedFrac, CV_16SC2);
  std::vector<uint8_t> frame = randomFrame(m);
  const cv::Mat src(m.h, m.w, CV_8UC4, frame.data());
  cv::Mat dst(m.h, m.w, CV_8UC4);
  const int previous = cv::getNumThreads();
  cv::setNumThreads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    cv::remap(src, dst, fixedXY, fixedFrac, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(dst.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previous);
  reportFrames(state, m);
}
#endif

void threadArgs(benchmark::internal::Benchmark* b, bool withClass) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2};
  if (cores > 2) counts.push_back(cores);
  for (int mode = 0; mode < 2; ++mode) {
    if (withClass) b->Args({mode, 1, 0});
    for (int t : counts) {
      if (withClass) {
        b->Args({mode, t, 1});
      } else {
        b->Args({mode, t});
      }
    }
  }
  b->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_HXRectify)->ArgNames({"mode", "threads", "ssse3"})->Apply([](auto* b) { threadArgs(b, true); });
#ifdef HX_HAVE_OPENCV
BENCHMARK(BM_OpenCVRemap)->ArgNames({"mode", "threads"})->Apply([](auto* b) { threadArgs(b, false); });
#endif
BENCHMARK(BM_Memcpy)->ArgName("mode")->DenseRange(0, 1)->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
