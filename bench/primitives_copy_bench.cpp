// zpkiCopyPlane_8u_C1 of Y8, YUY2 and BGRA frames at the three sizes, contiguous and with a padded
// step, per class, beside memcpy of the same bytes (one call, or one per row when padded) and
// libyuv::CopyPlane, in cache and from DRAM; class 7 again with a small injected cache to show
// whether the streaming paths pay; the entry's cost on a 1x1 copy beside the class-7 variant.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <string>

#include "copy/CopyKernels.h"
#include "core/Testing.h"
#include "primitives_bench_support.h"
#include "zpk/zpk.h"

namespace {

using namespace zpkbench;

struct Format {
  const char* name;
  int bytesPerPixel;
};
constexpr Format kFormats[] = {{"Y8", 1}, {"YUY2", 2}, {"BGRA", 4}};

// The entry dispatched to the class-7 variant, so both cases run the same code after the entry.
void BM_Entry_1x1(benchmark::State& state) {
  ForcedClass forced(state, 7);
  if (!forced.ok()) return;
  uint8_t s = 1, d = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zpkiCopyPlane_8u_C1(&s, 1, &d, 1, {1, 1}));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Entry_1x1);

void BM_Variant_cpu7_1x1(benchmark::State& state) {
  if (!zpk::testing::hardwareRunsClass(7)) {
    state.SkipWithError("class 7 cannot run here");
    return;
  }
  uint8_t s = 1, d = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zpkiCopyPlane_8u_C1_cpu7(&s, 1, &d, 1, {1, 1}));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Variant_cpu7_1x1);

void registerCopies() {
  useOneThreadInAnchors();
  for (const Format& f : kFormats) {
    for (bool padded : {false, true}) {
      const std::string layout = padded ? "padded" : "contiguous";
      for (Residency r : kResidencies) {
        for (const FrameSize& s : kFrameSizes) {
          const int rowBytes = s.width * f.bytesPerPixel;
          const int step = padded ? (rowBytes + 63) / 64 * 64 + 64 : rowBytes;
          const int64_t pixels = int64_t{s.width} * s.height;
          const int64_t bytes = int64_t{rowBytes} * s.height;
          const size_t planeBytes = size_t(step) * size_t(s.height);
          const std::string what = std::string(f.name) + "/" + layout;
          if (!padded) {
            add("memcpy/" + what, s, r, [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, bytes, r); });
          } else {
            add("memcpy-per-row/" + what, s, r, [=, &s](benchmark::State& st) {
              BufferSets sets(planeBytes, planeBytes, r);
              measure(st, {"", &s, r, pixels, bytes}, sets, [&](size_t i) {
                for (int y = 0; y < s.height; ++y)
                  std::memcpy(sets.dst(i) + size_t(y) * step, sets.src(i) + size_t(y) * step, size_t(rowBytes));
              });
            });
          }
          add("libyuv::CopyPlane/" + what, s, r, [=, &s](benchmark::State& st) {
            BufferSets sets(planeBytes, planeBytes, r);
            measure(st, {"libyuv::CopyPlane/" + what, &s, r, pixels, bytes}, sets, [&](size_t i) {
              libyuv::CopyPlane(sets.src(i), step, sets.dst(i), step, rowBytes, s.height);
            });
          });
          for (int cls = 0; cls < 8; ++cls) {
            const std::string key = "zpkiCopyPlane_8u_C1/" + what + "/cpu" + std::to_string(cls);
            add(key, s, r, [=, &s](benchmark::State& st) {
              ForcedClass forced(st, cls);
              if (!forced.ok()) return;
              BufferSets sets(planeBytes, planeBytes, r);
              measure(st, {key, &s, r, pixels, bytes}, sets, [&](size_t i) {
                zpkiCopyPlane_8u_C1(sets.src(i), step, sets.dst(i), step, {rowBytes, s.height});
              });
            });
          }
          // Class 7 as on a maker's processor with a 1 MiB largest cache: the streaming paths.
          const std::string key = "zpkiCopyPlane_8u_C1/" + what + "/cpu7-cache1MiB";
          add(key, s, r, [=, &s](benchmark::State& st) {
            ForcedClass forced(st, 7);
            if (!forced.ok()) return;
            zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
            BufferSets sets(planeBytes, planeBytes, r);
            measure(st, {key, &s, r, pixels, bytes}, sets, [&](size_t i) {
              zpkiCopyPlane_8u_C1(sets.src(i), step, sets.dst(i), step, {rowBytes, s.height});
            });
            zpk::testing::resetOnceState();
          });
        }
      }
    }
  }
}

const bool registered = (registerCopies(), true);

}  // namespace
