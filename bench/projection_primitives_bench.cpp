// The projection primitives per forced class at 640x480 and 1280x720 depth, in one run: the plane
// to vertices and to a UV map (distortion, R and t) beside cv::projectPoints of the same points,
// an OpenCV composite for vertices (convertTo, multiply by the ray planes, merge) and memcpy of
// the vertex bytes; the point mapping of 10,000 points beside cv::projectPoints; the spec init
// with distortion. OpenCV runs on one thread.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ProjPrimitives.h"
#include "primitives_bench_support.h"

namespace {

using zpkbench::ForcedClass;

// Measures plane mapping, point mapping and spec initialisation with each processor class forced
// in turn, beside OpenCV and memcpy baselines. Scene supplies the depth plane, scaled fits the
// depth intrinsics to its size, and makeSpec prepares the spec that every plane mapping needs. A
// class benchmark first constructs a ForcedClass and returns early if that is not ok, then builds
// its inputs and enters the timed loop. Each one reports through perPixel, which gives kernels and
// baselines a common unit. A static initialiser registers them, once per class for the kernels and
// once per size or point count for the baselines.
struct Size {
  int w, h;
  const char* name;
};
constexpr Size kSizes[] = {{640, 480, "640x480"}, {1280, 720, "1280x720"}};

// The simulated rig: depth imager to colour imager.
const ZpkProjIntrinsics kDepthIn{580.0f, 319.2f, 580.5f, 240.6f};
const ZpkProjDistortion kDepthDist{-0.05f, 0.02f, 0.0005f, -0.0003f, 0};
// The fields run fx, cx, fy, cy, with each focal length beside its own centre, unlike the fx, fy,
// cx, cy order common elsewhere.
const ZpkProjIntrinsics kColourIn{1390.0f, 962.3f, 1391.0f, 538.7f};
const ZpkProjDistortion kColourDist{0.08f, -0.15f, 0.0006f, 0.0004f, 0.05f};
const float kR[9] = {1, 0, 0, 0, 0.99999391f, -0.00349065f, 0, 0.00349065f, 0.99999391f};
const float kT[3] = {-25.0f, 0.1f, 0.2f};

// Stretches intrinsics given for a width of 640 by the width ratio. For 1280 the factor is 2, so
// kDepthIn becomes fx 1160, cx 638.4, fy 1161 and cy 481.2.
ZpkProjIntrinsics scaled(const ZpkProjIntrinsics& in, const Size& s) {
  const float k = s.w / 640.0f;
  return {in.fx * k, in.cx * k, in.fy * k, in.cy * k};
}

// Depths run from 800 to 3799 with scattered zero pixels, so the kernels also meet missing depth.
// Rows are stored without padding, which is why the callers pass 2 * width as the source step.
struct Scene {
  explicit Scene(const Size& s) : size{s.w, s.h}, depth(size_t(s.w) * s.h) {
    for (int i = 0; i < s.h; ++i)
      for (int j = 0; j < s.w; ++j)
        depth[size_t(i) * s.w + j] = (i * 7 + j * 3) % 97 == 0 ? 0 : uint16_t(800 + (2 * j + 3 * i) % 3000);
  }
  ZpkRoiSize size;
  std::vector<uint16_t> depth;
};

// Asks for the byte size first, then initialises the spec in a buffer of that size. The vector of
// uint64_t gives 8-byte alignment, and the extra word covers the remainder of the division: 20
// bytes need 20 / 8 + 1 = 3 words. The caller owns the buffer and must keep it alive while the
// spec is in use.
std::vector<uint64_t> makeSpec(ZpkRoiSize size, const ZpkProjIntrinsics& in, const ZpkProjDistortion* d) {
  int32_t bytes = 0;
  zpkProjSpecSize(size, &bytes);
  std::vector<uint64_t> spec(size_t(bytes) / 8 + 1);
  zpkProjSpecInit(size, &in, d, reinterpret_cast<ZpkProjSpec*>(spec.data()));
  return spec;
}

// The count is for one iteration; the flag makes the library multiply by the iterations and divide
// by the time. A 640x480 pass taking 1 ms reports 307.2 million per second.
void perPixel(benchmark::State& state, int64_t pixels) {
  state.counters["px_per_s"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsIterationInvariantRate);
}

void planeVertices(benchmark::State& state, Size s, int cls) {
  // Comes before the spec is built, so that initialisation and mapping both run under the forced
  // class, and stays in scope until the benchmark returns.
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  Scene scene(s);
  const ZpkProjIntrinsics in = scaled(kDepthIn, s);
  std::vector<uint64_t> spec = makeSpec(scene.size, in, &kDepthDist);
  std::vector<float> out(size_t(3) * s.w * s.h);
  for (auto _ : state) {
    // Steps are in bytes: 2 per depth value and 12 per vertex of three floats, so 1280 and 7680 at
    // 640 wide. No pose, distortion or target camera is passed, so the output stays 3D.
    zpkProjMapPlane(scene.depth.data(), scene.size, 2 * s.w, out.data(), 12 * s.w, nullptr, nullptr, nullptr, nullptr,
                    reinterpret_cast<ZpkProjSpec*>(spec.data()));
    benchmark::DoNotOptimize(out.data());
  }
  perPixel(state, int64_t(s.w) * s.h);
}

void planeUv(benchmark::State& state, Size s, int cls) {
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  Scene scene(s);
  const ZpkProjIntrinsics in = scaled(kDepthIn, s);
  // Dividing by the colour image size makes the projection come out in normalised coordinates
  // instead of pixels. The centre becomes 962.3 / 1920 = 0.501 and 538.7 / 1080 = 0.499.
  const ZpkProjIntrinsics uvIn{kColourIn.fx / 1920, kColourIn.cx / 1920, kColourIn.fy / 1080, kColourIn.cy / 1080};
  std::vector<uint64_t> spec = makeSpec(scene.size, in, &kDepthDist);
  std::vector<float> out(size_t(2) * s.w * s.h);
  for (auto _ : state) {
    // With a target camera the output has two floats per pixel, hence the step of 8 * width. The
    // spec undoes the depth lens, while kColourDist applies to the colour side.
    zpkProjMapPlane(scene.depth.data(), scene.size, 2 * s.w, out.data(), 8 * s.w, kR, kT, &kColourDist, &uvIn,
                    reinterpret_cast<ZpkProjSpec*>(spec.data()));
    benchmark::DoNotOptimize(out.data());
  }
  perPixel(state, int64_t(s.w) * s.h);
}

void specInit(benchmark::State& state, Size s, int cls) {
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  const ZpkRoiSize size{s.w, s.h};
  ZpkProjIntrinsics a = scaled(kDepthIn, s), b = a;
  b.cx += 0.5f;  // two alternating inputs: every call rebuilds
  // Built from a, and the first timed call uses b because flip is inverted before the call. No
  // timed call therefore sees the input of the one before it.
  std::vector<uint64_t> spec = makeSpec(size, a, &kDepthDist);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    zpkProjSpecInit(size, flip ? &b : &a, &kDepthDist, reinterpret_cast<ZpkProjSpec*>(spec.data()));
    benchmark::DoNotOptimize(spec.data());
  }
  perPixel(state, int64_t(s.w) * s.h);
}

cv::Matx33d cameraMatrix(const ZpkProjIntrinsics& in) { return {in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1}; }
// OpenCV expects the order k1, k2, p1, p2, k3, so k3 goes last, after the tangential terms.
std::vector<double> coefficients(const ZpkProjDistortion& d) { return {d.k1, d.k2, d.p1, d.p2, d.k3}; }

// cv::projectPoints of the plane's own 3D points (its vertices), with the same R, t and target.
void cvProjectPlane(benchmark::State& state, Size s) {
  cv::setNumThreads(1);
  Scene scene(s);
  const ZpkProjIntrinsics in = scaled(kDepthIn, s);
  std::vector<uint64_t> spec = makeSpec(scene.size, in, &kDepthDist);
  std::vector<cv::Point3f> pts(size_t(s.w) * s.h);
  // A Point3f is three consecutive floats, so the kernel can write straight into the vector with
  // 12 bytes per point. This runs once, untimed, and leaves only the projection to measure.
  zpkProjMapPlane(scene.depth.data(), scene.size, 2 * s.w, &pts[0].x, 12 * s.w, nullptr, nullptr, nullptr, nullptr,
                  reinterpret_cast<ZpkProjSpec*>(spec.data()));
  cv::Matx33d r;
  for (int k = 0; k < 9; ++k) r(k / 3, k % 3) = kR[k];
  cv::Vec3d rvec;
  cv::Rodrigues(r, rvec);
  const cv::Vec3d tvec(kT[0], kT[1], kT[2]);
  const cv::Matx33d k = cameraMatrix(kColourIn);
  const std::vector<double> d = coefficients(kColourDist);
  std::vector<cv::Point2f> out;
  for (auto _ : state) {
    cv::projectPoints(pts, rvec, tvec, k, d, out);
    benchmark::DoNotOptimize(out.data());
  }
  perPixel(state, int64_t(s.w) * s.h);
}

// Vertices the OpenCV way: depth to float, times the x and y ray planes, merged with z.
void cvVertices(benchmark::State& state, Size s) {
  cv::setNumThreads(1);
  Scene scene(s);
  // This header wraps the scene's memory without copying it, so scene must outlive depth.
  cv::Mat depth(s.h, s.w, CV_16UC1, scene.depth.data());
  cv::Mat rx(s.h, s.w, CV_32FC1), ry(s.h, s.w, CV_32FC1), z, x, y, out(s.h, s.w, CV_32FC3);
  for (int i = 0; i < s.h; ++i)
    for (int j = 0; j < s.w; ++j) rx.at<float>(i, j) = (j - 319.2f) / 580, ry.at<float>(i, j) = (i - 240.6f) / 580;
  for (auto _ : state) {
    depth.convertTo(z, CV_32F);
    cv::multiply(z, rx, x);
    cv::multiply(z, ry, y);
    // The array holds Mat headers that share the pixel data, so building it on each pass copies no
    // planes.
    const cv::Mat planes[3] = {x, y, z};
    cv::merge(planes, 3, out);
    benchmark::DoNotOptimize(out.data);
  }
  perPixel(state, int64_t(s.w) * s.h);
}

// A lower bound for writing the vertex output: it moves the same 12 bytes per pixel, 3,686,400 at
// 640x480, without computing anything. Both buffers are initialised beforehand, so first-touch
// page faults fall outside the timing.
void memcpyVertices(benchmark::State& state, Size s) {
  const size_t bytes = size_t(12) * s.w * s.h;
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  perPixel(state, int64_t(s.w) * s.h);
}

constexpr int kPoints = 10000;

// The seed is fixed, so the kernel and OpenCV map the same cloud.
std::vector<float> pointCloud() {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> lateral(-0.6f, 0.6f), depth(400, 6000);
  std::vector<float> p(3 * kPoints);
  for (int k = 0; k < kPoints; ++k) {
    const float z = depth(rng);
    // Scaling by z keeps the points inside a viewing cone: x stays within 0.6 z and y within 0.36
    // z. Before pose and distortion that spans about 128 to 1796 across and 38 to 1040 down with
    // the colour intrinsics, inside 1920x1080. The comma operator fixes the order of the random
    // draws.
    p[3 * k] = lateral(rng) * z, p[3 * k + 1] = lateral(rng) * z * 0.6f, p[3 * k + 2] = z;
  }
  return p;
}

void mapPoints(benchmark::State& state, int cls) {
  ForcedClass forced(state, cls);
  if (!forced.ok()) return;
  const std::vector<float> pts = pointCloud();
  std::vector<float> out(2 * kPoints);
  for (auto _ : state) {
    // Here kColourIn is passed unnormalised, so the results are in pixels, as they are from
    // cv::projectPoints.
    zpkProjMapPoints(pts.data(), out.data(), kPoints, nullptr, nullptr, kR, kT, &kColourDist, &kColourIn);
    benchmark::DoNotOptimize(out.data());
  }
  perPixel(state, kPoints);
}

void cvProjectPoints(benchmark::State& state) {
  cv::setNumThreads(1);
  const std::vector<float> p = pointCloud();
  std::vector<cv::Point3f> pts(kPoints);
  for (int k = 0; k < kPoints; ++k) pts[k] = {p[3 * k], p[3 * k + 1], p[3 * k + 2]};
  cv::Matx33d r;
  for (int k = 0; k < 9; ++k) r(k / 3, k % 3) = kR[k];
  cv::Vec3d rvec;
  cv::Rodrigues(r, rvec);
  const cv::Vec3d tvec(kT[0], kT[1], kT[2]);
  std::vector<cv::Point2f> out;
  for (auto _ : state) {
    // The camera matrix and the coefficient vector are rebuilt on every pass and so counted in the
    // time, a small fixed cost beside 10,000 points.
    cv::projectPoints(pts, rvec, tvec, cameraMatrix(kColourIn), coefficients(kColourDist), out);
    benchmark::DoNotOptimize(out.data());
  }
  perPixel(state, kPoints);
}

// Runs before main. The names end in the class number, so a filter can pick one size or one class.
// The baselines take no class and are registered outside the class loops.
[[maybe_unused]] const bool registered = [] {
  for (const Size& s : kSizes) {
    const std::string at = std::string("/") + s.name;
    for (int cls = 0; cls < 8; ++cls) {
      const std::string c = "/cpu" + std::to_string(cls);
      benchmark::RegisterBenchmark(("MapPlane/vertices" + at + c).c_str(), planeVertices, s, cls)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("MapPlane/uv" + at + c).c_str(), planeUv, s, cls)->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("SpecInit/distorted" + at + c).c_str(), specInit, s, cls)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("cv::projectPoints/plane" + at).c_str(), cvProjectPlane, s)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("cv::vertices/convertTo+multiply+merge" + at).c_str(), cvVertices, s)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("memcpy/vertex bytes" + at).c_str(), memcpyVertices, s)->Unit(benchmark::kMicrosecond);
  }
  for (int cls = 0; cls < 8; ++cls)
    benchmark::RegisterBenchmark(("MapPoints/10000/cpu" + std::to_string(cls)).c_str(), mapPoints, cls)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("cv::projectPoints/10000", cvProjectPoints)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
