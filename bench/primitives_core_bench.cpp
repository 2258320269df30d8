// The kit core: zpkInit after its first call (target under 50 ns), the cost of a dispatched
// entry beside a direct call of its class variant, the cache query, aligned allocation; and the
// anchors every primitives benchmark compares against (memcpy, memset, libyuv, OpenCV) at the
// three frame sizes, in cache and from DRAM, with the scaling rule applied to the anchors.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <opencv2/core.hpp>

#include "core/Core.h"
#include "primitives_bench_support.h"
#include "probe/ClassProbe.h"
#include "zpk/zpk.h"

namespace {

using namespace zpkbench;

void BM_zpkInit_AfterFirstCall(benchmark::State& state) {
  zpkInit();
  for (auto _ : state) benchmark::DoNotOptimize(zpkInit());
}
BENCHMARK(BM_zpkInit_AfterFirstCall);

void BM_Entry_ClassProbe(benchmark::State& state) {
  zpkInit();
  ZpkProbeRecord r{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(zpkClassProbe(&r, 1, 2, {3, 4}, 5.0, 6, 7, 8, 9.0f));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Entry_ClassProbe);

// The variant the entry reaches on a class-7 processor, called directly.
void BM_Direct_ClassProbe_cpu7(benchmark::State& state) {
  zpkInit();
  if (zpkDispatchIndex.load() != 7) {
    state.SkipWithError("not a class-7 processor");
    return;
  }
  ZpkProbeRecord r{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(zpkClassProbe_cpu7(&r, 1, 2, {3, 4}, 5.0, 6, 7, 8, 9.0f));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Direct_ClassProbe_cpu7);

void BM_zpkQueryBiggestCacheBytes(benchmark::State& state) {
  int32_t size = 0;
  zpkQueryBiggestCacheBytes(&size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zpkQueryBiggestCacheBytes(&size));
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_zpkQueryBiggestCacheBytes);

void BM_zpkAlignedMallocFree(benchmark::State& state) {
  const auto len = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    void* p = zpkAlignedMalloc(len);
    benchmark::DoNotOptimize(p);
    zpkAlignedFree(p);
  }
}
BENCHMARK(BM_zpkAlignedMallocFree)->Arg(64)->Arg(4096)->Arg(1 << 20);

// Anchors over a Y8 plane (1 byte a pixel) and a BGRA plane (4 bytes a pixel).
void registerAnchors() {
  useOneThreadInAnchors();
  for (int bpp : {1, 4}) {
    const std::string plane = bpp == 1 ? "Y8" : "BGRA";
    for (Residency r : kResidencies) {
      for (const FrameSize& s : kFrameSizes) {
        const int64_t pixels = int64_t{s.width} * s.height;
        const int64_t bytes = pixels * bpp;
        add("memcpy/" + plane, s, r, [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, bytes, r); });
      }
      for (const FrameSize& s : kFrameSizes) {
        const int64_t pixels = int64_t{s.width} * s.height;
        const int64_t bytes = pixels * bpp;
        const int rowBytes = s.width * bpp;
        add("memset/" + plane, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(0, bytes, r);
          measure(st, {"memset/" + plane, &s, r, pixels, bytes}, sets,
                  [&](std::size_t i) { std::memset(sets.dst(i), 0x80, static_cast<std::size_t>(bytes)); });
        });
        add("libyuv::CopyPlane/" + plane, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(bytes, bytes, r);
          measure(st, {"libyuv::CopyPlane/" + plane, &s, r, pixels, bytes}, sets, [&](std::size_t i) {
            libyuv::CopyPlane(sets.src(i), rowBytes, sets.dst(i), rowBytes, rowBytes, s.height);
          });
        });
        add("cv::Mat::copyTo/" + plane, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(bytes, bytes, r);
          const int type = bpp == 1 ? CV_8UC1 : CV_8UC4;
          measure(st, {"cv::Mat::copyTo/" + plane, &s, r, pixels, bytes}, sets, [&](std::size_t i) {
            const cv::Mat in(s.height, s.width, type, sets.src(i));
            cv::Mat out(s.height, s.width, type, sets.dst(i));
            in.copyTo(out);
          });
        });
      }
    }
  }
}

const bool registered = (registerAnchors(), true);

}  // namespace
