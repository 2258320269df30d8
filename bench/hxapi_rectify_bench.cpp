// The rectification engine on BGRA8 camera frames per thread count and processor class, beside
// OpenCV's remap with the same calibration and a memcpy of the output frame, all in the same run.
// Each engine row reports the threads that really computed rows ("threads_used"), the heap
// allocations per frame and, before timing, checks its output once against the scalar routines.
// Thread scaling is measured twice: with dynamic teams on, as the library runs, and off, so that
// the row loop's own scaling shows even on a loaded machine. Frames per second are in "fps".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "hxapi/CalibRectParameters.h"
#include "rectify/Mat.h"
#include "rectify/RectifyOpt.h"
#include "rectify/RectifyRows.h"

#ifdef HX_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

// Every heap allocation of the process, from C++ or from C. The sanitizers bring their own
// allocator; there the count stays 0.
namespace {
std::atomic<long> allocations{0};
}
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace {

using hx::rectify::ProcessorClass;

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

// An engine of the given class for the mode, BGRA8 in and out.
bool makeEngine(RectifyOptFast& e, const Mode& m, ProcessorClass c) {
  if (!hx::rectify::forceProcessorClassForTesting(c)) return false;
  e.init(rawFor(m), kRotation, rectFor(m), mycv::HX_8UC4, mycv::HX_8UC4);
  hx::rectify::clearForcedProcessorClassForTesting();
  return true;
}

// Args: mode index, thread count, processor class, dynamic teams (1 as the library runs, 0 off).
void BM_RectifyEngine(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  const auto cls = static_cast<ProcessorClass>(state.range(2));
  RectifyOptFast engine, reference;
  if (!makeEngine(engine, m, cls) || !makeEngine(reference, m, ProcessorClass::Scalar)) {
    state.SkipWithError("processor class not supported");
    return;
  }
  engine.setNumThreads(static_cast<int>(state.range(1)));
  engine.setDynamicTeamsForBenchmark(state.range(3) != 0);
  const std::vector<uint8_t> src = randomFrame(m);
  std::vector<uint8_t> dst(src.size()), want(src.size());
  reference.rectify(src.data(), want.data());
  engine.rectify(src.data(), dst.data());
  if (dst != want) {
    state.SkipWithError("output differs from the scalar routines");
    return;
  }
  long allocated = 0, threadsUsed = 0;
  for (auto _ : state) {
    const long before = allocations.load(std::memory_order_relaxed);
    engine.rectify(src.data(), dst.data());
    allocated += allocations.load(std::memory_order_relaxed) - before;
    threadsUsed += engine.threadsOfLastRectify();
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["threads_used"] = benchmark::Counter(static_cast<double>(threadsUsed) / frames);
  state.counters["allocs_per_frame"] = benchmark::Counter(static_cast<double>(allocated) / frames);
  reportFrames(state, m);
}

double processCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Process CPU per frame when frames come paced as a camera sends them (30 a second), with the team
// as the library runs it against the same frames on one thread, in alternating windows: what a team
// costs beyond its rows, the time its threads spend between frames included. The cost grows with the
// threads that take rows ("threads_used", the mean over every team frame): each waking helper costs
// its wake-up, and rows taken one at a time by different cores each fetch their own source lines, so
// a quiet machine, where every helper wakes in time, reads higher than a loaded one. Arg: mode index.
void BM_RectifyCpuPerPacedFrame(benchmark::State& state) {
  const Mode& m = kModes[state.range(0)];
  RectifyOptFast team, single;
  if (!makeEngine(team, m, hx::rectify::activeProcessorClass()) ||
      !makeEngine(single, m, hx::rectify::activeProcessorClass())) {
    state.SkipWithError("processor class not supported");
    return;
  }
  team.setNumThreads(0);  // as the library runs: as many threads as the processor has
  single.setNumThreads(1);
  const std::vector<uint8_t> src = randomFrame(m);
  std::vector<uint8_t> dst(src.size());
  constexpr int kFrames = 6;
  constexpr auto kGap = std::chrono::microseconds(33333);
  // Adds the threads that computed rows in each frame to threadsUsed.
  auto window = [&](RectifyOptFast& e, long& threadsUsed) {
    const double before = processCpuUs();
    for (int i = 0; i < kFrames; ++i) {
      const auto next = std::chrono::steady_clock::now() + kGap;
      e.rectify(src.data(), dst.data());
      threadsUsed += e.threadsOfLastRectify();
      benchmark::DoNotOptimize(dst.data());
      std::this_thread::sleep_until(next);
    }
    return (processCpuUs() - before) / kFrames;
  };
  long warmUp = 0, threadsUsed = 0, singleThreads = 0;
  window(team, warmUp);
  std::vector<double> teams, singles, ratios;
  for (auto _ : state) {
    const double t = window(team, threadsUsed);
    const double s1 = window(single, singleThreads);
    teams.push_back(t);
    singles.push_back(s1);
    if (s1 > 0) ratios.push_back(t / s1);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["team_cpu_us"] = median(teams);
  state.counters["one_thread_cpu_us"] = median(singles);
  state.counters["ratio"] = median(ratios);
  state.counters["threads_used"] =
      static_cast<double>(threadsUsed) / static_cast<double>(state.iterations() * kFrames);
}

void BM_MemcpyOfOutput(benchmark::State& state) {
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

std::vector<int> threadCounts() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2, 4};
  if (cores > 4) counts.push_back(cores);
  return counts;
}

void engineArgs(benchmark::internal::Benchmark* b) {
  for (int mode = 0; mode < 2; ++mode) {
    for (ProcessorClass c : hx::rectify::kProcessorClasses) {
      b->Args({mode, 1, static_cast<int>(c), 1});
    }
    const int best = static_cast<int>(ProcessorClass::AVX2);
    for (int dynamic : {1, 0}) {
      for (int t : threadCounts()) {
        if (t > 1) b->Args({mode, t, best, dynamic});
      }
    }
    b->Args({mode, 1, best, 0});
  }
  b->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

void modeThreadArgs(benchmark::internal::Benchmark* b) {
  for (int mode = 0; mode < 2; ++mode) {
    for (int t : threadCounts()) b->Args({mode, t});
  }
  b->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RectifyEngine)->ArgNames({"mode", "threads", "class", "dynamic"})->Apply(engineArgs);
#ifdef HX_HAVE_OPENCV
BENCHMARK(BM_OpenCVRemap)->ArgNames({"mode", "threads"})->Apply(modeThreadArgs);
#endif
BENCHMARK(BM_RectifyCpuPerPacedFrame)->ArgName("mode")->DenseRange(0, 1)->Iterations(10)->UseRealTime();
BENCHMARK(BM_MemcpyOfOutput)->ArgName("mode")->DenseRange(0, 1)->MinTime(0.1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
