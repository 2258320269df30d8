// The projection module's remap, inverse UV map, QR pair, fills and copies per forced class, in
// one run: the remap of a 640x480 depth plane into 1280x720 and 1920x1080 maps beside
// cv::remap (INTER_NEAREST, one thread); the inverse UV map of a 640x480 UV map into 1280x720;
// the QR factor plus one solve for 462x5, 300x12 and 512x5 beside Eigen's HouseholderQR of the
// same matrices; the fills and copies of a 640x480 plane (in cache) beside memset and memcpy of
// the same bytes.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "ProjKernels.h"
#include "ProjPrimitives.h"
#include "primitives_bench_support.h"

namespace {

using zpkbench::ForcedClass;

// Compares depth remapping, UV-map inversion, least-squares solving and plane fills or copies
// under each forced processor class with library counterparts. Small generators produce repeatable
// inputs, and the remap and QR baselines call the same generators, so both sides process equal
// data. The class benchmarks construct ForcedClass first and leave early if it is not ok; then
// come the inputs, the timed loop and a rate in pixels or bytes where one is reported. A static
// initialiser lists every combination of operation, size and class.
constexpr int kDepthW = 640, kDepthH = 480;

struct MapSize {
  int w, h;
  const char* name;
};
constexpr MapSize kMaps[] = {{1280, 720, "1280x720"}, {1920, 1080, "1920x1080"}};

// Depths reach at most 800 + 2 * 639 + 3 * 479 = 3515, so the conversion to uint16_t loses
// nothing. Zeros are scattered over the plane as missing depth.
cv::Mat depthPlane() {
  cv::Mat d(kDepthH, kDepthW, CV_16UC1);
  for (int i = 0; i < kDepthH; ++i)
    for (int j = 0; j < kDepthW; ++j) d.at<uint16_t>(i, j) = uint16_t((i * 7 + j * 3) % 97 == 0 ? 0 : 800 + 2 * j + 3 * i);
  return d;
}

// The inverse UV map of a depth camera seen from the colour camera: for every colour pixel its
// depth pixel (or (-1, -1) outside the depth camera's view), as CreateDepthImageMappedToColor has it.
cv::Mat colourToDepthMap(const MapSize& m) {
  cv::Mat map(m.h, m.w, CV_32FC2);
  for (int i = 0; i < m.h; ++i)
    for (int j = 0; j < m.w; ++j) {
      // The depth view starts 12% into the colour width and covers 80% of it. For 1280 columns, j
      // = 153.6 maps to 0 and j = 1177.6 to 640. The sine shifts this by up to 0.3 pixel, so that
      // positions are fractional and vary between rows.
      const float x = (j - 0.12f * m.w) * (kDepthW / (0.8f * m.w)) + 0.3f * std::sin(i * 0.01f);
      const float y = (i - 0.05f * m.h) * (kDepthH / (0.9f * m.h)) + 0.2f * std::cos(j * 0.013f);
      // The limits leave a margin, so positions slightly below 0 or past the last column 639
      // remain in the map and exercise the border handling. The modulo term adds holes inside the
      // view.
      const bool none = x < -0.5f || y < -0.5f || x > kDepthW || y > kDepthH || (i * 31 + j * 17) % 89 == 0;
      map.at<cv::Vec2f>(i, j) = none ? cv::Vec2f(-1, -1) : cv::Vec2f(x, y);
    }
  return map;
}

void remap(benchmark::State& state, MapSize m, int cls) {
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  const cv::Mat src = depthPlane(), map = colourToDepthMap(m);
  cv::Mat dst(m.h, m.w, CV_16UC1);
  for (auto _ : state) {
    // Both steps come from the matrices in bytes, so the call stays correct if OpenCV pads the
    // rows.
    zpkProjRemap(src.ptr<uint16_t>(), {src.cols, src.rows}, int32_t(src.step), map.ptr<float>(), int32_t(map.step),
                 dst.ptr<uint16_t>(), {dst.cols, dst.rows}, int32_t(dst.step), 1, 0);
    benchmark::DoNotOptimize(dst.data);
  }
  state.counters["px_per_s"] = benchmark::Counter(double(m.w) * m.h, benchmark::Counter::kIsIterationInvariantRate);
}

void cvRemap(benchmark::State& state, MapSize m) {
  cv::setNumThreads(1);
  const cv::Mat src = depthPlane(), map = colourToDepthMap(m);
  cv::Mat dst(m.h, m.w, CV_16UC1);
  for (auto _ : state) {
    // Entries of (-1, -1) fall outside the source, so the constant border writes 0 there, the
    // value that stands for missing depth.
    cv::remap(src, dst, map, cv::noArray(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    benchmark::DoNotOptimize(dst.data);
  }
  state.counters["px_per_s"] = benchmark::Counter(double(m.w) * m.h, benchmark::Counter::kIsIterationInvariantRate);
}

// A 640x480 UV map of a depth camera onto a 1280x720 colour camera: a slanted wall, a mild
// perspective and holes, marked (-1, -1) as the projection objects mark them.
std::vector<float> uvMap() {
  std::vector<float> uv(size_t(2) * kDepthW * kDepthH);
  for (int i = 0; i < kDepthH; ++i)
    for (int j = 0; j < kDepthW; ++j) {
      // The divisor grows from 1 at the left edge to 1.1278 at column 639, which compresses the
      // right side. There u is (0.1 + 0.7788) / 1.1278 = 0.779 instead of 0.879. Entries that are
      // not holes stay inside 0 to 1.
      const float w = 1.0f + 0.0002f * j;
      float u = (0.1f + 0.78f * j / kDepthW) / w, v = (0.06f + 0.85f * i / kDepthH) / w;
      if ((i * 7 + j * 3) % 97 == 0) u = v = -1;
      uv[size_t(2) * (i * kDepthW + j)] = u;
      uv[size_t(2) * (i * kDepthW + j) + 1] = v;
    }
  return uv;
}

void inverseUvMap(benchmark::State& state, int cls) {
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  const std::vector<float> uv = uvMap();
  std::vector<float> out(size_t(2) * 1280 * 720);
  const ZpkRect region{0, 0, kDepthW, kDepthH};
  for (auto _ : state) {
    // Steps are in bytes, 8 per pair of floats: 5120 for the input and 10240 for the output. The
    // region covers the whole depth plane.
    zpkProjInvUVMap(uv.data(), 8 * kDepthW, {kDepthW, kDepthH}, &region, out.data(), 8 * 1280, {1280, 720}, 1);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts the 307,200 input pixels, not the 921,600 output pixels, so it is not directly
  // comparable with the rate of the remap benchmark.
  state.counters["px_per_s"] = benchmark::Counter(double(kDepthW) * kDepthH, benchmark::Counter::kIsIterationInvariantRate);
}

// The fits of the projection objects: polynomial models over sample points, well conditioned.
struct Fit {
  int M, N;
  const char* name;
};
constexpr Fit kFits[] = {{462, 5, "462x5"}, {300, 12, "300x12"}, {512, 5, "512x5"}};

// The fixed seed makes qr and eigenQr factor the same matrix for a given shape.
Eigen::MatrixXd fitMatrix(const Fit& f) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  Eigen::MatrixXd a(f.M, f.N);
  for (int i = 0; i < f.M; ++i) {
    const double x = u(rng), y = u(rng);
    // Column c holds x to the power c % 3 times y to the power c / 3, so columns 0 to 4 are 1, x,
    // x², y and xy. The small random term keeps the columns from being exact monomials.
    for (int c = 0; c < f.N; ++c) a(i, c) = std::pow(x, c % 3) * std::pow(y, c / 3) + 0.01 * u(rng);
  }
  return a;
}

void qr(benchmark::State& state, Fit f, int cls) {
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  const Eigen::MatrixXd a = fitMatrix(f);
  // Row-major at the step zpkProjAllocMatrix64f gives.
  int32_t step = 0;
  double* src = zpkProjAllocMatrix64f(f.N, f.M, &step);
  // Same dimensions as src. The step written by this second call is the one used for both matrices
  // below.
  double* qrm = zpkProjAllocMatrix64f(f.N, f.M, &step);
  double* buf = zpkProjAllocDoubles(f.M);
  double* rhs = zpkProjAllocDoubles(f.M);
  double* x = zpkProjAllocDoubles(f.N);
  for (int i = 0; i < f.M; ++i) {
    // The step is in bytes, so it is divided by the size of a double to index elements. Using N
    // instead would be wrong wherever rows are padded.
    for (int c = 0; c < f.N; ++c) src[size_t(i) * (step / 8) + c] = a(i, c);
    rhs[i] = std::sin(i * 0.1);
  }
  for (auto _ : state) {
    // The solve needs qrm and buf as this call leaves them, so the order is fixed. Neither src nor
    // rhs is refilled inside the loop, so each pass does the same work only while both calls leave
    // them unchanged.
    zpkProjQRFactor_64f(src, step, 8, buf, qrm, step, 8, f.N, f.M);
    zpkProjQRSolve_64f(qrm, step, 8, buf, rhs, 8 * f.M, 8, x, 8 * f.N, 8, f.N, f.M, 1);
    benchmark::DoNotOptimize(x);
  }
  // The matrices and the plain arrays come from different allocators, and each goes back through
  // its own free function.
  zpkProjFreeMatrix(src);
  zpkProjFreeMatrix(qrm);
  zpkProjFree(buf);
  zpkProjFree(rhs);
  zpkProjFree(x);
}

void eigenQr(benchmark::State& state, Fit f) {
  const Eigen::MatrixXd a = fitMatrix(f);
  Eigen::VectorXd b(f.M), x(f.N);
  for (int i = 0; i < f.M; ++i) b(i) = std::sin(i * 0.1);
  // Sizing the decomposition in advance keeps the allocation of its storage out of the loop.
  // compute copies the matrix into it, so a is intact for the next pass.
  Eigen::HouseholderQR<Eigen::MatrixXd> h(f.M, f.N);
  for (auto _ : state) {
    h.compute(a);
    x = h.solve(b);
    benchmark::DoNotOptimize(x.data());
  }
}

// Fills and copies of a 640x480 plane of 3- or 4-byte pixels, contiguous, in cache.
constexpr int kPlaneW = 640, kPlaneH = 480;

void bytesPerSecond(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Selects the kernel that fillOrCopy times. Colour3 works on 3 bytes per pixel, the others on 4.
enum class Op { Colour3, Colour4, Float, Copy32, Vector32 };

// One body serves the five kernels, so buffers, alignment and byte counting are the same for all
// of them. The rate counts the bytes written to the destination, also for the copies.
void fillOrCopy(benchmark::State& state, Op op, int cls) {
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  const int bpp = op == Op::Colour3 ? 3 : 4;
  const size_t bytes = size_t(bpp) * kPlaneW * kPlaneH;
  std::vector<uint8_t> a(bytes + 64, 1), b(bytes + 64);
  // Moves dst up to the next 64-byte boundary. An address with remainder 16 advances by 48, and
  // the outer modulo turns a full 64 into 0 when the address is already aligned. The shift is at
  // most 63, which the 64 spare bytes cover.
  uint8_t* dst = b.data() + (64 - reinterpret_cast<uintptr_t>(b.data()) % 64) % 64;
  // Picks the per-class function directly by index. Class 7 shares the class 6 function, and cls
  // must lie in 0 to 7, as the registration loops ensure.
  static const auto setFloat = [](int c) {
    const decltype(&zpkProjSetFloat_cpu0) fns[8] = {zpkProjSetFloat_cpu0, zpkProjSetFloat_cpu1, zpkProjSetFloat_cpu2,
                                                    zpkProjSetFloat_cpu3, zpkProjSetFloat_cpu4, zpkProjSetFloat_cpu5,
                                                    zpkProjSetFloat_cpu6, zpkProjSetFloat_cpu6};
    return fns[c];
  };
  static const auto copyVector = [](int c) {
    const decltype(&zpkProjCopyVector32_cpu0) fns[8] = {
        zpkProjCopyVector32_cpu0, zpkProjCopyVector32_cpu1, zpkProjCopyVector32_cpu2, zpkProjCopyVector32_cpu3,
        zpkProjCopyVector32_cpu4, zpkProjCopyVector32_cpu5, zpkProjCopyVector32_cpu6, zpkProjCopyVector32_cpu6};
    return fns[c];
  };
  const uint8_t value[4] = {10, 20, 30, 40};
  for (auto _ : state) {
    switch (op) {
      case Op::Colour3: zpkProjSetColor3(value, dst, 3 * kPlaneW, {kPlaneW, kPlaneH}); break;
      case Op::Colour4: zpkProjSetColor4(value, dst, 4 * kPlaneW, {kPlaneW, kPlaneH}); break;
      case Op::Float: setFloat(cls)(-1.0f, reinterpret_cast<float*>(dst), 4 * kPlaneW, {kPlaneW, kPlaneH}); break;
      case Op::Copy32: zpkProjCopy32(a.data(), 4 * kPlaneW, dst, 4 * kPlaneW, {kPlaneW, kPlaneH}); break;
      // This kernel takes a count of elements, not a size with steps, which works here because the
      // plane is contiguous.
      case Op::Vector32: copyVector(cls)(a.data(), dst, kPlaneW * kPlaneH); break;
    }
    benchmark::DoNotOptimize(dst);
    // Makes the compiler treat the written memory as read, so the stores of a pass cannot be
    // dropped as dead.
    benchmark::ClobberMemory();
  }
  bytesPerSecond(state, bytes);
}

// Uses the same byte count and the same 64-byte alignment of the destination as fillOrCopy, so the
// difference lies in the fill itself.
void plainMemset(benchmark::State& state, int bpp) {
  const size_t bytes = size_t(bpp) * kPlaneW * kPlaneH;
  std::vector<uint8_t> b(bytes + 64);
  uint8_t* dst = b.data() + (64 - reinterpret_cast<uintptr_t>(b.data()) % 64) % 64;
  for (auto _ : state) {
    std::memset(dst, 10, bytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  bytesPerSecond(state, bytes);
}

void plainMemcpy(benchmark::State& state) {
  const size_t bytes = size_t(4) * kPlaneW * kPlaneH;
  std::vector<uint8_t> a(bytes + 64, 1), b(bytes + 64);
  uint8_t* dst = b.data() + (64 - reinterpret_cast<uintptr_t>(b.data()) % 64) % 64;
  for (auto _ : state) {
    std::memcpy(dst, a.data(), bytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  bytesPerSecond(state, bytes);
}

// Runs before main. Each baseline is registered once, since it takes no class, while the kernels
// get one entry for each of the eight classes.
[[maybe_unused]] const bool registered = [] {
  // Applies the microsecond unit to whatever RegisterBenchmark returns, so all results in this
  // group print on the same scale.
  auto us = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMicrosecond); };
  for (const MapSize& m : kMaps) {
    const std::string at = std::string("/") + m.name;
    us(benchmark::RegisterBenchmark(("cv::remap/nearest" + at).c_str(), cvRemap, m));
    for (int cls = 0; cls < 8; ++cls)
      us(benchmark::RegisterBenchmark(("Remap" + at + "/cpu" + std::to_string(cls)).c_str(), remap, m, cls));
  }
  for (int cls = 0; cls < 8; ++cls)
    us(benchmark::RegisterBenchmark(("InvUVMap/640x480to1280x720/cpu" + std::to_string(cls)).c_str(), inverseUvMap, cls));
  for (const Fit& f : kFits) {
    const std::string at = std::string("/") + f.name;
    us(benchmark::RegisterBenchmark(("Eigen::HouseholderQR/solve" + at).c_str(), eigenQr, f));
    for (int cls = 0; cls < 8; ++cls)
      us(benchmark::RegisterBenchmark(("QRFactorSolve" + at + "/cpu" + std::to_string(cls)).c_str(), qr, f, cls));
  }
  us(benchmark::RegisterBenchmark("memset/640x480x3", plainMemset, 3));
  us(benchmark::RegisterBenchmark("memset/640x480x4", plainMemset, 4));
  us(benchmark::RegisterBenchmark("memcpy/640x480x4", plainMemcpy));
  const std::pair<const char*, Op> ops[] = {{"SetColor3/640x480", Op::Colour3},
                                            {"SetColor4/640x480", Op::Colour4},
                                            {"SetFloat/640x480", Op::Float},
                                            {"Copy32/640x480", Op::Copy32},
                                            {"CopyVector32/640x480", Op::Vector32}};
  for (const auto& [name, op] : ops)
    for (int cls = 0; cls < 8; ++cls)
      us(benchmark::RegisterBenchmark((std::string(name) + "/cpu" + std::to_string(cls)).c_str(), fillOrCopy, op, cls));
  return true;
}();

}  // namespace
