// The conversion families per class on 1 Mi elements in cache: half to float and float to half
// beside a plain scalar loop and the F16C instructions used directly, floats to 8 bits beside
// cv::Mat::convertTo, integer widening beside a plain loop and the bare traffic of its bytes. Read
// the ratios off items/s.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/Testing.h"
#include "zpk/convert.h"

namespace {

// A multiple of 8, which the F16C loops below rely on, as they have no tail.
constexpr int32_t kN = 1 << 20;

std::vector<uint16_t> halves() {
  std::vector<uint16_t> h(kN);
  // The mask clears the sign and the lowest exponent bit, so the exponent is never 31 and no
  // infinity or NaN occurs: for i = 1, 7919 is 0x1EEF and becomes 0x1AEF.
  for (int32_t i = 0; i < kN; ++i) h[i] = uint16_t((i * 7919) & 0x7BFF);
  return h;
}
std::vector<float> floats() {
  std::vector<float> f(kN);
  // Values run from -9000 to about 13200. All are within the range of a half, while only about one
  // in a hundred falls between 0 and 255, so the 8-bit conversions mostly meet values out of
  // range.
  for (int32_t i = 0; i < kN; ++i) f[i] = float((i * 37) % 60000) * 0.37f - 9000.0f;
  return f;
}

// On false the dispatch index is untouched and the caller has to return at once. On true the class
// stays forced until the caller sets the index back to -1, as no guard does it.
bool forceClass(benchmark::State& state, int cls) {
  if (!zpk::testing::hardwareRunsClass(cls)) {
    state.SkipWithError("class not run by this processor");
    return false;
  }
  zpk::testing::forceDispatchIndex(cls);
  return true;
}

void HalfToFloat(benchmark::State& state) {
  if (!forceClass(state, int(state.range(0)))) return;
  // Input and output are made before the loop, so neither filling nor allocation is timed.
  const auto h = halves();
  std::vector<float> f(kN);
  for (auto _ : state) {
    zpkConvert_16f32f(h.data(), f.data(), kN);
    benchmark::DoNotOptimize(f.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
  // Without this, benchmarks that run later in the process would still be dispatched to this
  // class.
  zpk::testing::forceDispatchIndex(-1);
}
void FloatToHalf(benchmark::State& state) {
  if (!forceClass(state, int(state.range(0)))) return;
  const auto f = floats();
  std::vector<uint16_t> h(kN);
  for (auto _ : state) {
    zpkConvertByMode_32f16f(f.data(), h.data(), kN, 1);
    benchmark::DoNotOptimize(h.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
  zpk::testing::forceDispatchIndex(-1);
}
void FloatTo8u(benchmark::State& state) {
  if (!forceClass(state, int(state.range(0)))) return;
  const auto f = floats();
  std::vector<uint8_t> d(kN);
  for (auto _ : state) {
    zpkConvertScaledByMode_32f8u(f.data(), d.data(), kN, 1, 0);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
  zpk::testing::forceDispatchIndex(-1);
}
void Widen16s(benchmark::State& state) {
  if (!forceClass(state, int(state.range(0)))) return;
  // One constant will do as input, since widening an integer takes no path that depends on its
  // value.
  std::vector<int16_t> s(kN, -7);
  std::vector<float> d(kN);
  for (auto _ : state) {
    zpkConvert_16s32f(s.data(), d.data(), kN);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
  zpk::testing::forceDispatchIndex(-1);
}

// Plain scalar loops of the same conversions.
void ScalarHalfToFloat(benchmark::State& state) {
  const auto h = halves();
  std::vector<float> f(kN);
  for (auto _ : state) {
    for (int32_t i = 0; i < kN; ++i) {
      // Five exponent bits and ten mantissa bits. A nonzero exponent adds the implicit 1024:
      // 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1. With e = 0 the value is m * 2^-24.
      // Exponent 31 has no case of its own because halves() does not produce it.
      const int e = (h[i] >> 10) & 31, m = h[i] & 1023;
      const float v = e ? std::ldexp(float(1024 + m), e - 25) : std::ldexp(float(m), -24);
      f[i] = (h[i] & 0x8000) ? -v : v;
    }
    benchmark::DoNotOptimize(f.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
void ScalarWiden16s(benchmark::State& state) {
  std::vector<int16_t> s(kN, -7);
  std::vector<float> d(kN);
  for (auto _ : state) {
    for (int32_t i = 0; i < kN; ++i) {
      // Forcing out each element keeps the compiler from vectorizing the loop, which would no
      // longer be a scalar reference.
      benchmark::DoNotOptimize(d[i] = float(s[i]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

// The F16C instructions used directly.
__attribute__((target("avx,f16c"))) void f16cHalfToFloat(const uint16_t* h, float* f, int32_t n) {
  // Converts whole groups of eight only: n = 20 would leave the last 4 elements unwritten.
  for (int32_t i = 0; i + 8 <= n; i += 8)
    _mm256_storeu_ps(f + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
}
__attribute__((target("avx,f16c"))) void f16cFloatToHalf(const float* f, uint16_t* h, int32_t n) {
  for (int32_t i = 0; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), _mm256_cvtps_ph(_mm256_loadu_ps(f + i), _MM_FROUND_TO_NEAREST_INT));
}
void F16cHalfToFloat(benchmark::State& state) {
  // The target attribute lets the two functions above use F16C whatever the rest of the file is
  // built for, so the processor has to be asked before they are called.
  if (!__builtin_cpu_supports("f16c")) return state.SkipWithError("no F16C");
  const auto h = halves();
  std::vector<float> f(kN);
  for (auto _ : state) {
    f16cHalfToFloat(h.data(), f.data(), kN);
    benchmark::DoNotOptimize(f.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
void F16cFloatToHalf(benchmark::State& state) {
  if (!__builtin_cpu_supports("f16c")) return state.SkipWithError("no F16C");
  const auto f = floats();
  std::vector<uint16_t> h(kN);
  for (auto _ : state) {
    f16cFloatToHalf(f.data(), h.data(), kN);
    benchmark::DoNotOptimize(h.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
// Reading 2 bytes and writing 4 per element, as the widening does, and nothing else.
void TrafficOfWiden16s(benchmark::State& state) {
  std::vector<int16_t> s(kN, -7);
  std::vector<float> d(kN);
  for (auto _ : state) {
    // For kN elements this is 2 MiB read and 4 MiB written.
    bench::BareTraffic(s.data(), s.size() * sizeof s[0], d.data(), d.size() * sizeof d[0], false);
    benchmark::DoNotOptimize(d.data());
  }
  // Counted in elements, not bytes, so the rate compares directly with Widen16s.
  state.SetItemsProcessed(state.iterations() * kN);
}
void OpenCvFloatTo8u(benchmark::State& state) {
  cv::setNumThreads(1);
  // Not const, because the cv::Mat constructor takes a plain void pointer even for data that is
  // only read.
  auto f = floats();
  std::vector<uint8_t> d(kN);
  const cv::Mat src(1, kN, CV_32FC1, f.data());
  // Already of the result's size and type, so convertTo fills d and does not allocate.
  cv::Mat dst(1, kN, CV_8UC1, d.data());
  for (auto _ : state) {
    src.convertTo(dst, CV_8U);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}

// DenseRange includes both ends, giving eight cases, cpu:0 to cpu:7; the argument reaches
// forceClass through state.range(0).
BENCHMARK(HalfToFloat)->DenseRange(0, 7)->ArgName("cpu");
BENCHMARK(ScalarHalfToFloat);
BENCHMARK(F16cHalfToFloat);
BENCHMARK(FloatToHalf)->DenseRange(0, 7)->ArgName("cpu");
BENCHMARK(F16cFloatToHalf);
BENCHMARK(FloatTo8u)->DenseRange(0, 7)->ArgName("cpu");
BENCHMARK(OpenCvFloatTo8u);
BENCHMARK(Widen16s)->DenseRange(0, 7)->ArgName("cpu");
BENCHMARK(ScalarWiden16s);
BENCHMARK(TrafficOfWiden16s)->Name("traffic/Widen16s");

}  // namespace
