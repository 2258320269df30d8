// Pixel conversions of the camera module library at 640x480 and 1920x1080, each class of
// processor, beside memcpy of the conversion's output bytes and, where installed, libyuv and
// OpenCV (one thread) on the same input. Before timing, every case checks its output once
// against the class whose formula the conversion prescribes (the scalar code, or the SSSE3 code
// for YUY2 and RAW10 colour) and fails when they differ. Every case reports source bytes per
// second and the heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "hxapi/HXConvert.h"
#include "hxapi/HXRectificationTable.h"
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

using hx::image::ProcessorClass;

struct Size {
  int w, h;
  const char* name;
};
constexpr Size kSizes[] = {{640, 480, "640x480"}, {1920, 1080, "1920x1080"}};

// Frames start on a 64-byte boundary, as the streaming stores of the bare-traffic reference need.
template <typename T>
struct CacheLineAllocator {
  using value_type = T;
  CacheLineAllocator() = default;
  template <typename U>
  CacheLineAllocator(const CacheLineAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64})); }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{64}); }
  friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};
using Buffer = std::vector<uint8_t, CacheLineAllocator<uint8_t>>;

Buffer randomFrame(size_t bytes) {
  std::mt19937 rng(42);
  Buffer v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Runs `call` in the benchmark loop; srcBytes is the source frame the rate is counted in.
void measure(benchmark::State& state, size_t srcBytes, const std::function<void()>& call) {
  call();  // warm caches and any lazy set-up outside the count
  long inCalls = 0;  // counted around the call alone: the benchmark loop itself may allocate
  for (auto _ : state) {
    const long before = bench::HeapAllocations();
    call();
    inCalls += bench::HeapAllocations() - before;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * srcBytes));
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(inCalls) / static_cast<double>(state.iterations()));
}

// Source and two destinations of one case.
struct Frames {
  Buffer src, dst0, dst1;
  Frames(size_t srcBytes, size_t dstBytes) : src(randomFrame(srcBytes)), dst0(dstBytes), dst1(dstBytes) {}
};

// A conversion measured under a forced processor class, after one check of its output against
// the class whose formula it follows.
void measureClass(benchmark::State& state, ProcessorClass c, ProcessorClass formula, size_t srcBytes, Frames& f,
                  const std::function<void()>& call) {
  if (!hx::image::forceProcessorClassForTesting(formula)) {
    state.SkipWithError("reference class not supported here");
    return;
  }
  // The same filler before both calls: a split leaves the tail of its oversized buffers alone.
  std::fill(f.dst0.begin(), f.dst0.end(), uint8_t{0x5A});
  std::fill(f.dst1.begin(), f.dst1.end(), uint8_t{0x5A});
  call();
  const Buffer want0 = f.dst0, want1 = f.dst1;
  if (!hx::image::forceProcessorClassForTesting(c)) {
    hx::image::clearForcedProcessorClassForTesting();
    state.SkipWithError("processor class not supported here");
    return;
  }
  std::fill(f.dst0.begin(), f.dst0.end(), uint8_t{0x5A});
  std::fill(f.dst1.begin(), f.dst1.end(), uint8_t{0x5A});
  call();
  if (f.dst0 != want0 || f.dst1 != want1) {
    hx::image::clearForcedProcessorClassForTesting();
    state.SkipWithError("output differs from the formula's class");
    return;
  }
  measure(state, srcBytes, call);
  hx::image::clearForcedProcessorClassForTesting();
}

unsigned short* u16(Buffer& v) { return reinterpret_cast<unsigned short*>(v.data()); }

// One exported conversion: its name, source and output bytes per pixel position (output summed
// over both destinations), whether its formula is the SSSE3 one, and the call.
struct Conversion {
  const char* name;
  double srcBytesPerPixel;
  double dstBytesPerPixel;
  bool ssse3Formula;
  void (*call)(Frames&, const Size&);
};

// A rectification table of a camera-like geometry for the frame size: barrel distortion and a
// small rotation, as the rectification benchmark uses.
std::vector<unsigned int> cameraTable(const Size& s) {
  const float k = s.w / 640.0f;
  const HXCalibIntrinsicsNonRectified raw{610 * k,
                                          611 * k,
                                          s.w / 2.0f + 2.3f * k,
                                          s.h / 2.0f - 1.7f * k,
                                          {-0.28f, 0.09f, 0.0011f, -0.0007f, -0.012f},
                                          static_cast<uint32_t>(s.w),
                                          static_cast<uint32_t>(s.h)};
  const HXCalibIntrinsicsRectified rect{560 * k, 560 * k, s.w / 2.0f, s.h / 2.0f, static_cast<uint32_t>(s.w),
                                        static_cast<uint32_t>(s.h)};
  const double rotation[9] = {0.99955, -0.02094, 0.02143, 0.02117, 0.99973, -0.01043, -0.02121, 0.01088, 0.99972};
  std::vector<unsigned int> table(static_cast<size_t>(s.w) * s.h);
  HXRectificationTable(raw, rotation, rect, table.data());
  return table;
}

const Conversion kConversions[] = {
    {"HXConvertYUY2ToBGRA8", 2, 4, true,
     [](Frames& f, const Size& z) { HXConvertYUY2ToBGRA8(f.src.data(), z.w, z.h, f.dst0.data()); }},
    {"HXConvertYUY2ToRGB8", 2, 3, true,
     [](Frames& f, const Size& z) { HXConvertYUY2ToRGB8(f.src.data(), z.w, z.h, f.dst0.data()); }},
    {"HXConvertYUY2ToLuminance8", 2, 1, false,
     [](Frames& f, const Size& z) { HXConvertYUY2ToLuminance8(f.src.data(), z.w, z.h, f.dst0.data()); }},
    {"HXConvertYUY2ToLuminance16", 2, 2, false,
     [](Frames& f, const Size& z) { HXConvertYUY2ToLuminance16(f.src.data(), z.w, z.h, 8, u16(f.dst0)); }},
    {"HXConvertNV12ToLuminance16", 1, 2, false,
     [](Frames& f, const Size& z) { HXConvertNV12ToLuminance16(f.src.data(), z.w, z.h, 2, u16(f.dst0)); }},
    {"HXConvertRaw10ToLuminance16", 1.25, 2, false,
     [](Frames& f, const Size& z) { HXConvertRaw10ToLuminance16(f.src.data(), z.w, z.h, 6, u16(f.dst0)); }},
    {"HXConvertRaw10ToRGB8", 1.25, 3, true,
     [](Frames& f, const Size& z) { HXConvertRaw10ToRGB8(f.src.data(), z.w, z.h, f.dst0.data()); }},
    {"HXConvertRaw10ToBGRA8", 1.25, 4, true,
     [](Frames& f, const Size& z) { HXConvertRaw10ToBGRA8(f.src.data(), z.w, z.h, f.dst0.data()); }},
    {"HXConvertRLLuminance8ToLuminance8", 2, 2, false,
     [](Frames& f, const Size& z) {
       HXConvertRLLuminance8ToLuminance8(f.src.data(), z.w, z.h, f.dst0.data(), f.dst1.data());
     }},
    {"HXConvertRLLuminance12ToLuminance8", 3, 2, false,
     [](Frames& f, const Size& z) {
       HXConvertRLLuminance12ToLuminance8(f.src.data(), z.w, z.h, 4, f.dst0.data(), f.dst1.data());
     }},
    {"HXConvertRLLuminance12ToLuminance16", 3, 4, false,
     [](Frames& f, const Size& z) {
       HXConvertRLLuminance12ToLuminance16(f.src.data(), z.w, z.h, u16(f.dst0), u16(f.dst1));
     }},
    {"HXConvertRLLuminance16ToLuminance16", 4, 4, false,
     [](Frames& f, const Size& z) {
       HXConvertRLLuminance16ToLuminance16(f.src.data(), z.w, z.h, u16(f.dst0), u16(f.dst1));
     }},
    {"HXConvertRLLuminance16ToLuminance8", 4, 2, false,
     [](Frames& f, const Size& z) {
       HXConvertRLLuminance16ToLuminance8(f.src.data(), z.w, z.h, 4, f.dst0.data(), f.dst1.data());
     }},
};

// The exported rectifications read a source frame and a table, and write the target frame.
struct Rectification {
  const char* name;
  int channels;
  void (*call)(const unsigned int*, Frames&, const Size&);
};
const Rectification kRectifications[] = {
    {"HXRectifyBGRA8ToBGRA8", 4,
     [](const unsigned int* t, Frames& f, const Size& z) {
       HXRectifyBGRA8ToBGRA8(t, f.src.data(), z.w, z.w, z.h, f.dst0.data());
     }},
    {"HXRectifyRGB8ToRGB8", 3,
     [](const unsigned int* t, Frames& f, const Size& z) {
       HXRectifyRGB8ToRGB8(t, f.src.data(), z.w, z.w, z.h, f.dst0.data());
     }},
};

void registerSize(const Size& s) {
  const size_t n = static_cast<size_t>(s.w) * s.h;
  const std::string size = s.name;
  auto add = [&](const std::string& name, auto fn) {
    benchmark::RegisterBenchmark((name + "/" + size).c_str(), fn)->Unit(benchmark::kMicrosecond);
  };

  for (const Conversion& cv : kConversions) {
    const size_t srcBytes = static_cast<size_t>(cv.srcBytesPerPixel * static_cast<double>(n));
    const size_t outBytes = static_cast<size_t>(cv.dstBytesPerPixel * static_cast<double>(n));
    // The anchor: copying as many bytes as the conversion writes.
    add(std::string("memcpy/output-of-") + cv.name, [=](benchmark::State& st) {
      Frames f(outBytes, outBytes);
      measure(st, srcBytes, [&] { std::memcpy(f.dst0.data(), f.src.data(), outBytes); });
    });
    // The bare traffic of its bytes: the source read and the whole output written.
    for (bool streaming : {false, true})
      add(std::string(streaming ? "traffic_stream/of-" : "traffic/of-") + cv.name, [=](benchmark::State& st) {
        Frames f(srcBytes, outBytes);
        measure(st, srcBytes, [&] { bench::BareTraffic(f.src.data(), srcBytes, f.dst0.data(), outBytes, streaming); });
      });
    const ProcessorClass formula = cv.ssse3Formula ? ProcessorClass::SSSE3 : ProcessorClass::Scalar;
    for (ProcessorClass c : hx::image::kProcessorClasses) {
      const std::string cls = hx::image::processorClassName(c);
      add(std::string(cv.name) + "/" + cls, [=](benchmark::State& st) {
        // Two destinations hold a split's halves; one holds the whole output otherwise.
        Frames f(srcBytes, outBytes);
        measureClass(st, c, c == ProcessorClass::Scalar ? c : formula, srcBytes, f, [&] { cv.call(f, s); });
      });
    }
  }

  const std::vector<unsigned int> table = cameraTable(s);
  for (const Rectification& r : kRectifications) {
    const size_t bytes = n * static_cast<size_t>(r.channels);
    add(std::string("memcpy/output-of-") + r.name, [=](benchmark::State& st) {
      Frames f(bytes, bytes);
      measure(st, bytes, [&] { std::memcpy(f.dst0.data(), f.src.data(), bytes); });
    });
    for (ProcessorClass c : hx::image::kProcessorClasses) {
      const std::string cls = hx::image::processorClassName(c);
      add(std::string(r.name) + "/" + cls, [=](benchmark::State& st) {
        Frames f(bytes, bytes);
        measureClass(st, c, ProcessorClass::Scalar, bytes, f, [&] { r.call(table.data(), f, s); });
      });
    }
  }

#ifdef HX_HAVE_LIBYUV
  add("libyuv::YUY2ToARGB", [=](benchmark::State& st) {
    Frames f(2 * n, 4 * n);
    measure(st, 2 * n, [&] { libyuv::YUY2ToARGB(f.src.data(), 2 * s.w, f.dst0.data(), 4 * s.w, s.w, s.h); });
  });
  add("libyuv::YUY2ToY", [=](benchmark::State& st) {
    Frames f(2 * n, n);
    measure(st, 2 * n, [&] { libyuv::YUY2ToY(f.src.data(), 2 * s.w, f.dst0.data(), s.w, s.w, s.h); });
  });
  add("libyuv::Convert8To16Plane", [=](benchmark::State& st) {
    Frames f(n, 2 * n);
    measure(st, n, [&] {
      libyuv::Convert8To16Plane(f.src.data(), s.w, u16(f.dst0), s.w, 1024, s.w, s.h);
    });
  });
  add("libyuv::SplitUVPlane", [=](benchmark::State& st) {
    Frames f(2 * n, n);
    measure(st, 2 * n, [&] {
      libyuv::SplitUVPlane(f.src.data(), 2 * s.w, f.dst0.data(), s.w, f.dst1.data(), s.w, s.w, s.h);
    });
  });
  add("libyuv::SplitUVPlane_16", [=](benchmark::State& st) {
    Frames f(4 * n, 2 * n);
    measure(st, 4 * n, [&] {
      libyuv::SplitUVPlane_16(reinterpret_cast<const uint16_t*>(f.src.data()), 2 * s.w, u16(f.dst0), s.w,
                              u16(f.dst1), s.w, s.w, s.h, 16);
    });
  });
#endif
#ifdef HX_HAVE_OPENCV
  add("cv::cvtColor/YUV2BGRA_YUY2", [=](benchmark::State& st) {
    Frames f(2 * n, 4 * n);
    const cv::Mat in(s.h, s.w, CV_8UC2, f.src.data());
    cv::Mat out(s.h, s.w, CV_8UC4, f.dst0.data());
    measure(st, 2 * n, [&] { cv::cvtColor(in, out, cv::COLOR_YUV2BGRA_YUY2); });
  });
  add("cv::cvtColor/YUV2RGB_YUY2", [=](benchmark::State& st) {
    Frames f(2 * n, 3 * n);
    const cv::Mat in(s.h, s.w, CV_8UC2, f.src.data());
    cv::Mat out(s.h, s.w, CV_8UC3, f.dst0.data());
    measure(st, 2 * n, [&] { cv::cvtColor(in, out, cv::COLOR_YUV2RGB_YUY2); });
  });
  add("cv::Mat::convertTo/8U-to-16U", [=](benchmark::State& st) {
    Frames f(n, 2 * n);
    const cv::Mat in(s.h, s.w, CV_8UC1, f.src.data());
    cv::Mat out(s.h, s.w, CV_16UC1, f.dst0.data());
    measure(st, n, [&] { in.convertTo(out, CV_16U, 4.0); });
  });
  // OpenCV demosaics unpacked 8-bit Bayer data of the same size.
  add("cv::cvtColor/BayerBG2RGB", [=](benchmark::State& st) {
    Frames f(n, 3 * n);
    const cv::Mat in(s.h, s.w, CV_8UC1, f.src.data());
    cv::Mat out(s.h, s.w, CV_8UC3, f.dst0.data());
    measure(st, n, [&] { cv::cvtColor(in, out, cv::COLOR_BayerBG2RGB); });
  });
  add("cv::cvtColor/BayerBG2BGRA", [=](benchmark::State& st) {
    Frames f(n, 4 * n);
    const cv::Mat in(s.h, s.w, CV_8UC1, f.src.data());
    cv::Mat out(s.h, s.w, CV_8UC4, f.dst0.data());
    measure(st, n, [&] { cv::cvtColor(in, out, cv::COLOR_BayerBG2BGRA); });
  });
  // Bilinear remap with the same table, converted once to OpenCV's fixed-point maps.
  for (int channels : {4, 3}) {
    add(channels == 4 ? "cv::remap/8UC4" : "cv::remap/8UC3", [=](benchmark::State& st) {
      cv::Mat mapX(s.h, s.w, CV_32FC1), mapY(s.h, s.w, CV_32FC1);
      for (size_t i = 0; i < n; ++i) {
        mapX.ptr<float>()[i] = static_cast<float>(table[i] & 0xFFFFu) / 32.0f;
        mapY.ptr<float>()[i] = static_cast<float>(table[i] >> 16) / 32.0f;
      }
      cv::Mat fixedXY, fixedFrac;
      cv::convertMaps(mapX, mapY, fixedXY, fixedFrac, CV_16SC2);
      Frames f(n * channels, n * channels);
      const cv::Mat in(s.h, s.w, CV_8UC(channels), f.src.data());
      cv::Mat out(s.h, s.w, CV_8UC(channels), f.dst0.data());
      measure(st, n * channels, [&] {
        cv::remap(in, out, fixedXY, fixedFrac, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
      });
    });
  }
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
