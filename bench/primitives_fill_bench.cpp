// zpkiFill_8u_C1 of Y8 and BGRA-sized planes at the three sizes, per class, beside memset of the
// same bytes, libyuv::SetPlane and cv::Mat::setTo, in cache and from DRAM; class 7 again with a
// small injected cache (the streaming path). zpksClear_16s and zpksCopyBlock_16s of 4096 to
// 1,048,576 samples per class beside memset and memmove.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <string>

#include "core/Testing.h"
#include "primitives_bench_support.h"
#include "zpk/zpk.h"

namespace {

using namespace zpkbench;

struct Format {
  const char* name;
  int bytesPerPixel;
};
constexpr Format kFormats[] = {{"Y8", 1}, {"BGRA", 4}};

void registerFills() {
  useOneThreadInAnchors();
  for (const Format& f : kFormats) {
    for (Residency r : kResidencies) {
      for (const FrameSize& s : kFrameSizes) {
        // Rows carry no padding, so one memset of planeBytes touches exactly the bytes the
        // row-based fills write. A 1920-pixel BGRA row counts as 7680 bytes.
        const int rowBytes = s.width * f.bytesPerPixel;
        const int64_t pixels = int64_t{s.width} * s.height;
        const int64_t bytes = int64_t{rowBytes} * s.height;
        const size_t planeBytes = size_t(bytes);
        const std::string what = f.name;
        // The lambda runs after this function has returned: sizes and strings are copied, while s
        // stays a reference and so has to name an element that outlives registration.
        add("memcpy/" + what, s, r, [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, bytes, r); });
        add("memset/" + what, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(0, planeBytes, r);
          measure(st, {"memset/" + what, &s, r, pixels, bytes}, sets,
                  [&](size_t i) { std::memset(sets.dst(i), 0x80, planeBytes); });
        });
        add("libyuv::SetPlane/" + what, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(0, planeBytes, r);
          measure(st, {"libyuv::SetPlane/" + what, &s, r, pixels, bytes}, sets,
                  [&](size_t i) { libyuv::SetPlane(sets.dst(i), rowBytes, rowBytes, s.height, 0x80); });
        });
        add("cv::Mat::setTo/" + what, s, r, [=, &s](benchmark::State& st) {
          BufferSets sets(0, planeBytes, r);
          measure(st, {"cv::Mat::setTo/" + what, &s, r, pixels, bytes}, sets, [&](size_t i) {
            // The plane is wrapped as rowBytes single-channel columns even for BGRA. On a
            // four-channel Mat, cv::Scalar(0x80) would set the first channel to 0x80 and the other
            // three to 0, which is a different fill from the memset.
            cv::Mat m(s.height, rowBytes, CV_8UC1, sets.dst(i));
            m.setTo(cv::Scalar(0x80));
          });
        });
        for (int cls = 0; cls < 9; ++cls) {
          // Slot 8: class 7 as on a maker's processor with a 1 MiB largest cache.
          const int run = cls == 8 ? 7 : cls;
          const std::string key =
              "zpkiFill_8u_C1/" + what + "/" + (cls == 8 ? std::string("cpu7-cache1MiB") : "cpu" + std::to_string(cls));
          add(key, s, r, [=, &s](benchmark::State& st) {
            ForcedClass forced(st, run);
            if (!forced.ok()) return;
            // Injected after the early return above, so a skipped class leaves nothing to undo,
            // and before the first fill, so the timed calls run under the 1,048,576-byte answer.
            if (cls == 8) zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 20, 64);
            BufferSets sets(0, planeBytes, r);
            measure(st, {key, &s, r, pixels, bytes}, sets,
                    [&](size_t i) { zpkiFill_8u_C1(0x80, sets.dst(i), rowBytes, {rowBytes, s.height}); });
            // Without this the injected cache size would carry over into the benchmarks that run
            // later in the same process.
            if (cls == 8) zpk::testing::resetOnceState();
          });
        }
      }
    }
  }
}

// Sample counts 4096 to 1,048,576 (8 KiB to 2 MiB), in cache.
void registerSamples() {
  // Five sizes: 4096, 16384, 65536, 262144 and 1048576 samples. The step after the last gives
  // 4194304, still well inside int.
  for (int n = 4096; n <= 1048576; n *= 4) {
    const size_t bytes = 2 * size_t(n);
    const std::string size = std::to_string(n);
    auto reg = [&](const std::string& name, std::function<void(benchmark::State&)> fn) {
      benchmark::RegisterBenchmark((name + "/" + size).c_str(), [fn = std::move(fn)](benchmark::State& st) { fn(st); })
          ->Unit(benchmark::kMicrosecond);
    };
    // The benchmarks below copy this lambda through [=], since they run after registerSamples has
    // returned. It holds just bytes, so the copies stay valid.
    auto loop = [bytes](benchmark::State& st, const std::function<void(uint8_t*)>& call) {
      // One buffer with 64 bytes of room: the moves shift by two samples inside it.
      BufferSets sets(0, bytes + 64, Residency::Cache);
      for (auto _ : st) {
        call(sets.dst(0));
        // Tells the compiler that memory may be read here, so it cannot drop a repeated fill as a
        // dead store.
        benchmark::ClobberMemory();
      }
      // Bytes written are counted once, so a move is not credited for its reads and its rate
      // compares directly with a clear.
      st.SetBytesProcessed(st.iterations() * int64_t(bytes));
    };
    reg("memset", [=](benchmark::State& st) { loop(st, [&](uint8_t* d) { std::memset(d, 0, bytes); }); });
    // Source and destination overlap in all but 4 bytes, which rules out memcpy. The last byte
    // read is at d + bytes + 3, inside the 64 spare bytes.
    reg("memmove", [=](benchmark::State& st) { loop(st, [&](uint8_t* d) { std::memmove(d, d + 4, bytes); }); });
    for (int cls = 0; cls < 8; ++cls) {
      const std::string c = "/cpu" + std::to_string(cls);
      reg("zpksClear_16s" + c, [=](benchmark::State& st) {
        ForcedClass forced(st, cls);
        if (!forced.ok()) return;
        loop(st, [&](uint8_t* d) { zpksClear_16s(reinterpret_cast<int16_t*>(d), n); });
      });
      // Same two-sample downward shift as the memmove case, so both sides deal with the same
      // overlap: d + 4 bytes is sample 2 moving to sample 0.
      reg("zpksCopyBlock_16s" + c, [=](benchmark::State& st) {
        ForcedClass forced(st, cls);
        if (!forced.ok()) return;
        loop(st, [&](uint8_t* d) {
          zpksCopyBlock_16s(reinterpret_cast<const int16_t*>(d + 4), reinterpret_cast<int16_t*>(d), n);
        });
      });
    }
  }
}

const bool registered = (registerFills(), registerSamples(), true);

}  // namespace
