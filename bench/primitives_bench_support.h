// Shared by every primitives benchmark: frame sizes, buffer sets in cache or rotated through
// DRAM, the forced class of a case, bytes/s, ns per pixel, allocations per call, and the scaling
// rule against memcpy of the same bytes. libyuv and OpenCV are anchors here only.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zpkbench {

struct FrameSize {
  int width, height;
  const char* name;
};
inline constexpr FrameSize kFrameSizes[] = {{640, 480, "640x480"}, {1920, 1080, "1920x1080"}, {3840, 2160, "3840x2160"}};

// Cache: one buffer set used again and again. Dram: a rotation of sets over at least 512 MiB,
// so each call finds its bytes outside every cache.
enum class Residency { Cache, Dram };
inline constexpr Residency kResidencies[] = {Residency::Cache, Residency::Dram};
const char* residencyName(Residency r);

// Sets of one source and one destination buffer, 64-byte aligned, source filled with a pattern.
class BufferSets {
 public:
  BufferSets(std::size_t srcBytes, std::size_t dstBytes, Residency r);
  ~BufferSets();
  BufferSets(const BufferSets&) = delete;
  BufferSets& operator=(const BufferSets&) = delete;

  std::size_t count() const { return count_; }
  uint8_t* src(std::size_t i) const { return base_ + i * stride_; }
  uint8_t* dst(std::size_t i) const { return base_ + i * stride_ + srcBytes_; }

 private:
  std::size_t srcBytes_, stride_, count_;
  uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
};

// What a case measures: pixels and bytes per call (bytes as memcpy of the same bytes would
// move), and for the scaling rule the operation's key without its size.
struct CaseInfo {
  std::string scalingKey;  // empty: no scaling record
  const FrameSize* size = nullptr;
  Residency residency = Residency::Cache;
  int64_t pixels = 0;
  int64_t bytes = 0;
};

// Runs call(set) in the benchmark loop, rotating through the sets, and reports bytes/s,
// ns_per_px, allocs_per_call and, at 3840x2160, scaling_vs_memcpy once both sizes of the same
// key and memcpy of the same bytes at both sizes have run.
void measure(benchmark::State& state, const CaseInfo& info, const BufferSets& sets,
             const std::function<void(std::size_t set)>& call);

// memcpy of `bytes` per call, recorded as the scaling reference of that byte count.
void measureMemcpy(benchmark::State& state, const FrameSize& size, int64_t pixels, int64_t bytes, Residency r);

// The references of an operation that reads `srcBytes` and writes `dstBytes`: its bare traffic with
// ordinary or streaming stores, and memcpy of (srcBytes + dstBytes) / 2.
void measureTraffic(benchmark::State& state, int64_t pixels, int64_t srcBytes, int64_t dstBytes, bool streaming,
                    Residency r);
void measureMemcpyOfBoth(benchmark::State& state, int64_t pixels, int64_t srcBytes, int64_t dstBytes, Residency r);

// Registers "<prefix>traffic<suffix>", "<prefix>traffic_stream<suffix>" and, when the sides differ,
// "<prefix>memcpy_io<suffix>" at `size`.
void addTrafficReferences(const std::string& prefix, const std::string& suffix, const FrameSize& size,
                          int64_t srcBytes, int64_t dstBytes);

// Forces the kit's class for the case (state is marked skipped when this processor cannot run
// it); the returned guard puts the index back to -1.
class ForcedClass {
 public:
  ForcedClass(benchmark::State& state, int cls);
  ~ForcedClass();
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Registers `fn` under "name/size/residency" in microseconds.
void add(const std::string& name, const FrameSize& size, Residency r,
         std::function<void(benchmark::State&)> fn);

// libyuv and OpenCV anchors at one thread.
void useOneThreadInAnchors();

// One frame of a conversion case: its size and the source and destination of one buffer set.
struct Frame {
  int w, h;
  uint8_t* src;
  uint8_t* dst;
};
using FrameCall = std::function<void(const Frame&)>;

// A conversion and its anchors; `prepare`, when set, fills each source before the timing.
struct Conversion {
  const char* name;
  int srcBpp, dstBpp;  // bytes per pixel
  FrameCall zpk;
  std::vector<std::pair<const char*, FrameCall>> anchors;
  std::function<void(uint8_t* src, std::size_t bytes)> prepare = nullptr;
};

// Registers, at every frame size in cache, memcpy of each of `memcpyBpps` bytes per pixel, then
// each conversion's traffic references ("<name>/traffic" ...), every anchor and every forced class.
void registerConversions(const std::vector<Conversion>& conversions, const std::vector<int>& memcpyBpps);

}  // namespace zpkbench
