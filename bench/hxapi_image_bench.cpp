// Pixel conversions of the camera module library at 640x480 and 1920x1080, each class of
// processor, beside memcpy of the same source frame and, where installed, libyuv and OpenCV on the
// same input. Every case reports source bytes per second and the heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "hxapi/HXConvert.h"
#include "image/ConvertKernels.h"

#ifdef HX_HAVE_LIBYUV
#include <libyuv.h>
#endif
#ifdef HX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

// Counts every heap allocation of the process, so a case can show that a call allocates nothing.
namespace {
std::atomic<long> allocations{0};
}
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using hx::image::ProcessorClass;

struct Size {
  int w, h;
  const char* name;
};
constexpr Size kSizes[] = {{640, 480, "640x480"}, {1920, 1080, "1920x1080"}};

std::vector<uint8_t> randomFrame(size_t bytes) {
  std::mt19937 rng(42);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Runs `call` in the benchmark loop; srcBytes is the source frame the rate is counted in.
void measure(benchmark::State& state, size_t srcBytes, const std::function<void()>& call) {
  call();  // warm caches and any lazy set-up outside the count
  long inCalls = 0;  // counted around the call alone: the benchmark loop itself may allocate
  for (auto _ : state) {
    const long before = allocations.load(std::memory_order_relaxed);
    call();
    inCalls += allocations.load(std::memory_order_relaxed) - before;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * srcBytes));
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(inCalls) / static_cast<double>(state.iterations()));
}

// A conversion measured under a forced processor class.
void measureClass(benchmark::State& state, ProcessorClass c, size_t srcBytes, const std::function<void()>& call) {
  if (!hx::image::forceProcessorClassForTesting(c)) {
    state.SkipWithError("processor class not supported here");
    return;
  }
  measure(state, srcBytes, call);
  hx::image::clearForcedProcessorClassForTesting();
}

struct Frames {
  std::vector<uint8_t> src, dst0, dst1;
  Frames(size_t srcBytes, size_t dstBytes) : src(randomFrame(srcBytes)), dst0(dstBytes), dst1(dstBytes) {}
};

void registerSize(const Size& s) {
  const size_t n = static_cast<size_t>(s.w) * s.h;
  const std::string size = s.name;
  const ProcessorClass classes[] = {ProcessorClass::Scalar, ProcessorClass::SSSE3};
  auto add = [&](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark((name + "/" + size).c_str(), fn)->Unit(benchmark::kMicrosecond);
  };
  auto addMemcpy = [&](const std::string& what, size_t bytes) {
    add("memcpy/" + what, [bytes](benchmark::State& st) {
      Frames f(bytes, bytes);
      measure(st, bytes, [&] { std::memcpy(f.dst0.data(), f.src.data(), bytes); });
    });
  };

  // ---- YUY2 to BGRA8 and RGB8
  const size_t yuy2 = 2 * n;
  addMemcpy("YUY2", yuy2);
  for (ProcessorClass c : classes) {
    const std::string cls = hx::image::processorClassName(c);
    add("HXConvertYUY2ToBGRA8/" + cls, [=](benchmark::State& st) {
      Frames f(yuy2, 4 * n);
      measureClass(st, c, yuy2, [&] { HXConvertYUY2ToBGRA8(f.src.data(), s.w, s.h, f.dst0.data()); });
    });
    add("HXConvertYUY2ToRGB8/" + cls, [=](benchmark::State& st) {
      Frames f(yuy2, 3 * n);
      measureClass(st, c, yuy2, [&] { HXConvertYUY2ToRGB8(f.src.data(), s.w, s.h, f.dst0.data()); });
    });
  }
#ifdef HX_HAVE_LIBYUV
  add("libyuv::YUY2ToARGB", [=](benchmark::State& st) {
    Frames f(yuy2, 4 * n);
    measure(st, yuy2, [&] { libyuv::YUY2ToARGB(f.src.data(), 2 * s.w, f.dst0.data(), 4 * s.w, s.w, s.h); });
  });
  // The same call held to libyuv's SSSE3 rows, for a comparison at equal vector width.
  add("libyuv::YUY2ToARGB/SSSE3-rows", [=](benchmark::State& st) {
    Frames f(yuy2, 4 * n);
    libyuv::MaskCpuFlags(~(libyuv::kCpuHasAVX | libyuv::kCpuHasAVX2 | libyuv::kCpuHasAVX512BW |
                           libyuv::kCpuHasAVX512VL | libyuv::kCpuHasAVX512VNNI | libyuv::kCpuHasAVX512VBMI |
                           libyuv::kCpuHasAVX512VBMI2 | libyuv::kCpuHasAVX512VBITALG));
    measure(st, yuy2, [&] { libyuv::YUY2ToARGB(f.src.data(), 2 * s.w, f.dst0.data(), 4 * s.w, s.w, s.h); });
    libyuv::MaskCpuFlags(-1);
  });
#endif
#ifdef HX_HAVE_OPENCV
  add("cv::cvtColor/YUV2BGRA_YUY2", [=](benchmark::State& st) {
    Frames f(yuy2, 4 * n);
    const cv::Mat in(s.h, s.w, CV_8UC2, f.src.data());
    cv::Mat out(s.h, s.w, CV_8UC4, f.dst0.data());
    measure(st, yuy2, [&] { cv::cvtColor(in, out, cv::COLOR_YUV2BGRA_YUY2); });
  });
  add("cv::cvtColor/YUV2RGB_YUY2", [=](benchmark::State& st) {
    Frames f(yuy2, 3 * n);
    const cv::Mat in(s.h, s.w, CV_8UC2, f.src.data());
    cv::Mat out(s.h, s.w, CV_8UC3, f.dst0.data());
    measure(st, yuy2, [&] { cv::cvtColor(in, out, cv::COLOR_YUV2RGB_YUY2); });
  });
#endif

  // ---- RAW10 to RGB8 (OpenCV demosaics unpacked 8-bit Bayer data of the same frame)
  const size_t raw10 = 5 * n / 4;
  addMemcpy("RAW10", raw10);
  for (ProcessorClass c : classes) {
    const std::string cls = hx::image::processorClassName(c);
    add("HXConvertRaw10ToRGB8/" + cls, [=](benchmark::State& st) {
      Frames f(raw10, 3 * n);
      measureClass(st, c, raw10, [&] { HXConvertRaw10ToRGB8(f.src.data(), s.w, s.h, f.dst0.data()); });
    });
  }
#ifdef HX_HAVE_OPENCV
  add("cv::cvtColor/BayerBG2RGB", [=](benchmark::State& st) {
    Frames f(n, 3 * n);
    const cv::Mat in(s.h, s.w, CV_8UC1, f.src.data());
    cv::Mat out(s.h, s.w, CV_8UC3, f.dst0.data());
    measure(st, raw10, [&] { cv::cvtColor(in, out, cv::COLOR_BayerBG2RGB); });
  });
#endif

  // ---- Left/right splits
  struct Split {
    const char* name;
    size_t bytesPerPair;
    void (*call)(Frames&, const Size&);
  };
  const Split splits[] = {
      {"HXConvertRLLuminance8ToLuminance8", 2,
       [](Frames& f, const Size& z) {
         HXConvertRLLuminance8ToLuminance8(f.src.data(), z.w, z.h, f.dst0.data(),
                                           f.dst1.data());
       }},
      {"HXConvertRLLuminance12ToLuminance8", 3,
       [](Frames& f, const Size& z) {
         HXConvertRLLuminance12ToLuminance8(f.src.data(), z.w, z.h, 4, f.dst0.data(),
                                            f.dst1.data());
       }},
      {"HXConvertRLLuminance12ToLuminance16", 3,
       [](Frames& f, const Size& z) {
         HXConvertRLLuminance12ToLuminance16(f.src.data(), z.w, z.h,
                                             reinterpret_cast<unsigned short*>(f.dst0.data()),
                                             reinterpret_cast<unsigned short*>(f.dst1.data()));
       }},
      {"HXConvertRLLuminance16ToLuminance16", 4,
       [](Frames& f, const Size& z) {
         HXConvertRLLuminance16ToLuminance16(f.src.data(), z.w, z.h,
                                             reinterpret_cast<unsigned short*>(f.dst0.data()),
                                             reinterpret_cast<unsigned short*>(f.dst1.data()));
       }},
  };
  for (size_t bpp : {2, 3, 4}) addMemcpy("RL" + std::to_string(bpp * 4), bpp * n);
  for (const Split& sp : splits) {
    for (ProcessorClass c : classes) {
      const std::string cls = hx::image::processorClassName(c);
      add(std::string(sp.name) + "/" + cls, [=](benchmark::State& st) {
        Frames f(sp.bytesPerPair * n, 2 * n);
        measureClass(st, c, sp.bytesPerPair * n, [&] { sp.call(f, s); });
      });
    }
  }
#ifdef HX_HAVE_LIBYUV
  add("libyuv::SplitUVPlane", [=](benchmark::State& st) {
    Frames f(2 * n, n);
    measure(st, 2 * n, [&] {
      libyuv::SplitUVPlane(f.src.data(), 2 * s.w, f.dst0.data(), s.w, f.dst1.data(), s.w, s.w, s.h);
    });
  });
  add("libyuv::SplitUVPlane_16", [=](benchmark::State& st) {
    Frames f(4 * n, 2 * n);
    measure(st, 4 * n, [&] {
      libyuv::SplitUVPlane_16(reinterpret_cast<const uint16_t*>(f.src.data()), 2 * s.w,
                              reinterpret_cast<uint16_t*>(f.dst0.data()), s.w,
                              reinterpret_cast<uint16_t*>(f.dst1.data()), s.w, s.w, s.h, 16);
    });
  });
#endif
}

int registerAll() {
#ifdef HX_HAVE_OPENCV
  cv::setNumThreads(1);  // the library's conversions run on the caller's thread alone
#endif
  for (const Size& s : kSizes) registerSize(s);
  return 0;
}

const int registered = registerAll();

}  // namespace
