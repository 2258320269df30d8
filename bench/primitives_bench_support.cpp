/*
 * Times calls over prepared source and destination buffers and reports nanoseconds per pixel, in
 * most cases with allocations per call. The measuring functions share one loop, which rotates
 * through the buffer sets and reads its own clock and a process-wide allocation counter.
 * Conversion and memcpy results are also kept in two maps under one mutex, from which a case of
 * the frame size at index 2 derives how its cost grew against memcpy. That needs the memcpy cases
 * and the smallest size to have run earlier, so registration puts memcpy first.
 */
#include "primitives_bench_support.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <optional>
#include <utility>

#include "bench_support.h"
#include "core/Testing.h"

// Every operator new and every block of the kit's aligned allocation is counted.
namespace {
// Atomic because any thread may allocate; relaxed order is enough, as the number guards no other
// data.
std::atomic<long> allocations{0};

// Calls malloc and not operator new, so that a block is counted once.
void* countedMalloc(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
}  // namespace

// Replaces the global operator for the whole program. The default array and nothrow forms call
// this one, so they are counted as well.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Must stay paired with the malloc above: both delete forms release with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zpkbench {
namespace {

constexpr std::size_t kDramBytes = std::size_t{512} << 20;

// Rounds up to a multiple of to, which must not be 0: 100 becomes 128 for 64, and 128 stays 128.
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// ns per pixel of finished cases: key "scalingKey|size|residency", and "memcpy|bytes|residency".
std::mutex recordMutex;
// A case that runs again overwrites its entry, so the last run counts.
std::map<std::string, double> nsPerPixel;
std::map<std::string, double> memcpyNsPerByte;

// A 640x480 frame at 4 bytes per pixel in cache gives "1228800|cache". The key holds total bytes
// and not the format, so formats of equal size share an entry.
std::string memcpyKey(int64_t bytes, Residency r) {
  return std::to_string(bytes) + "|" + residencyName(r);
}

// Returns the seconds spent in the timed calls and stores their allocation count in allocs. It
// expects at least one buffer set, since the warm-up call uses set 0.
double runLoop(benchmark::State& state, const BufferSets& sets, const std::function<void(std::size_t)>& call,
               long* allocs) {
  std::size_t next = 0;
  call(next);  // warm up: lazy set-up and the first-touch of the first set stay outside
  long counted = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Taking the difference around each call keeps the warm-up and the loop's own work out of the
    // count.
    const long before = allocations.load(std::memory_order_relaxed);
    call(next);
    counted += allocations.load(std::memory_order_relaxed) - before;
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Steps to the next set and wraps around; with many sets, the data has left the cache by the
    // time a set comes round again.
    if (++next == sets.count()) next = 0;
  }
  *allocs = counted;
  return seconds;
}

}  // namespace

const char* residencyName(Residency r) { return r == Residency::Cache ? "cache" : "dram"; }

BufferSets::BufferSets(std::size_t srcBytes, std::size_t dstBytes, Residency r) : srcBytes_(roundUp(srcBytes, 64)) {
  stride_ = srcBytes_ + roundUp(dstBytes, 64) + 4096;  // the page gap keeps sets from aliasing
  // Enough sets to span 512 MiB, rounded up. With 1228800 bytes each way the stride is 2461696,
  // which gives 219 sets.
  count_ = r == Residency::Cache ? 1 : (kDramBytes + stride_ - 1) / stride_;
  // Buffers beyond 512 MiB would give a single set; two make sure that consecutive calls touch
  // different memory.
  if (count_ < 2 && r == Residency::Dram) count_ = 2;
  mapped_ = count_ * stride_;
  void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<uint8_t*>(m);
  for (std::size_t i = 0; i < count_; ++i) {
    // The set number shifts the pattern, so sets differ. Writing each byte also makes the system
    // supply the pages now and not inside the timed loop; the memset does the same for the
    // destination.
    for (std::size_t k = 0; k < srcBytes; ++k) src(i)[k] = static_cast<uint8_t>(k * 131 + i);
    std::memset(dst(i), 0, dstBytes);
  }
}

BufferSets::~BufferSets() { munmap(base_, mapped_); }

void measure(benchmark::State& state, const CaseInfo& info, const BufferSets& sets,
             const std::function<void(std::size_t)>& call) {
  // The counting heap is installed around the loop alone and taken out again right after it.
  zpk::testing::setHeap(countedMalloc, std::free);
  long allocs = 0;
  const double seconds = runLoop(state, sets, call, &allocs);
  zpk::testing::setHeap(nullptr, nullptr);
  const double iters = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * info.bytes);
  state.counters["ns_per_px"] = benchmark::Counter(seconds * 1e9 / (iters * static_cast<double>(info.pixels)));
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocs) / iters);
  // Nothing is recorded without a key or a size, or when the loop did not run, where the division
  // by iters has no meaning.
  if (info.scalingKey.empty() || !info.size || iters == 0) return;

  const double nsPx = seconds * 1e9 / (iters * static_cast<double>(info.pixels));
  std::lock_guard<std::mutex> lock(recordMutex);
  const std::string res = residencyName(info.residency);
  nsPerPixel[info.scalingKey + "|" + info.size->name + "|" + res] = nsPx;
  // Compares addresses, so info.size must point into kFrameSizes itself; a copy with equal values
  // would not match.
  if (info.size != &kFrameSizes[2]) return;
  // Same key at 640x480, and memcpy of the bytes of each size.
  const auto small = nsPerPixel.find(info.scalingKey + "|" + kFrameSizes[0].name + "|" + res);
  const int64_t bytesPerPixel = info.bytes / info.pixels;
  const int64_t smallBytes = int64_t{kFrameSizes[0].width} * kFrameSizes[0].height * bytesPerPixel;
  const auto mSmall = memcpyNsPerByte.find(memcpyKey(smallBytes, info.residency));
  const auto mLarge = memcpyNsPerByte.find(memcpyKey(info.bytes, info.residency));
  // A filtered run may lack one of the three reference figures; the counter is then left out.
  if (small == nsPerPixel.end() || mSmall == memcpyNsPerByte.end() || mLarge == memcpyNsPerByte.end()) return;
  // Growth of our cost per pixel over memcpy's growth per byte. From 0.20 to 0.30 ns is 1.5, and
  // memcpy from 0.04 to 0.05 ns is 1.25, which gives 1.2.
  const double ours = nsPx / small->second;
  const double memcpys = mLarge->second / mSmall->second;
  // The rule: at most 1.2.
  state.counters["scaling_vs_memcpy"] = benchmark::Counter(ours / memcpys);
}

void measureMemcpy(benchmark::State& state, const FrameSize& size, int64_t pixels, int64_t bytes, Residency r) {
  BufferSets sets(static_cast<std::size_t>(bytes), static_cast<std::size_t>(bytes), r);
  CaseInfo info{"", &size, r, pixels, bytes};
  const auto n = static_cast<std::size_t>(bytes);
  long allocs = 0;
  const double seconds = runLoop(state, sets, [&](std::size_t i) { std::memcpy(sets.dst(i), sets.src(i), n); }, &allocs);
  const double iters = static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["ns_per_px"] = benchmark::Counter(seconds * 1e9 / (iters * static_cast<double>(pixels)));
  state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(allocs) / iters);
  if (iters == 0) return;
  std::lock_guard<std::mutex> lock(recordMutex);
  // Stored per byte, unlike the counter above, because measure looks it up by byte count.
  memcpyNsPerByte[memcpyKey(bytes, r)] = seconds * 1e9 / (iters * static_cast<double>(bytes));
}

void measureTraffic(benchmark::State& state, int64_t pixels, int64_t srcBytes, int64_t dstBytes, bool streaming,
                    Residency r) {
  BufferSets sets(static_cast<std::size_t>(srcBytes), static_cast<std::size_t>(dstBytes), r);
  long allocs = 0;
  const double seconds = runLoop(state, sets, [&](std::size_t i) {
    bench::BareTraffic(sets.src(i), std::size_t(srcBytes), sets.dst(i), std::size_t(dstBytes), streaming);
  }, &allocs);
  state.SetBytesProcessed(state.iterations() * (srcBytes + dstBytes));
  if (state.iterations() > 0)
    state.counters["ns_per_px"] = benchmark::Counter(seconds * 1e9 / (double(state.iterations()) * double(pixels)));
}

void measureMemcpyOfBoth(benchmark::State& state, int64_t pixels, int64_t srcBytes, int64_t dstBytes, Residency r) {
  // A memcpy of n bytes reads n and writes n, so half the sum moves as many bytes in total as the
  // conversion: 1228800 in and 614400 out give 921600.
  const auto n = static_cast<std::size_t>((srcBytes + dstBytes) / 2);
  BufferSets sets(n, n, r);
  long allocs = 0;
  const double seconds = runLoop(state, sets, [&](std::size_t i) { std::memcpy(sets.dst(i), sets.src(i), n); }, &allocs);
  state.SetBytesProcessed(state.iterations() * int64_t(n));
  if (state.iterations() > 0)
    state.counters["ns_per_px"] = benchmark::Counter(seconds * 1e9 / (double(state.iterations()) * double(pixels)));
}

void addTrafficReferences(const std::string& prefix, const std::string& suffix, const FrameSize& size,
                          int64_t srcBytes, int64_t dstBytes) {
  const Residency r = Residency::Cache;
  const int64_t pixels = int64_t{size.width} * size.height;
  for (bool streaming : {false, true})
    add(prefix + (streaming ? "traffic_stream" : "traffic") + suffix, size, r,
        [=](benchmark::State& st) { measureTraffic(st, pixels, srcBytes, dstBytes, streaming, r); });
  // With equal sizes this would be a plain copy of srcBytes, so the case adds nothing.
  if (srcBytes != dstBytes)
    add(prefix + "memcpy_io" + suffix, size, r,
        [=](benchmark::State& st) { measureMemcpyOfBoth(st, pixels, srcBytes, dstBytes, r); });
}

// Forces the class only if the processor can run it. Callers must test ok() and return, since
// construction goes on after the skip.
ForcedClass::ForcedClass(benchmark::State& state, int cls) : ok_(zpk::testing::hardwareRunsClass(cls)) {
  if (!ok_) {
    state.SkipWithError("this processor cannot run the class");
    return;
  }
  zpk::testing::forceDispatchIndex(cls);
  state.counters["class"] = benchmark::Counter(cls);
}

// Passes -1 to end the forcing, so the object must live until the measuring is over.
ForcedClass::~ForcedClass() { zpk::testing::forceDispatchIndex(-1); }

void add(const std::string& name, const FrameSize& size, Residency r, std::function<void(benchmark::State&)> fn) {
  benchmark::RegisterBenchmark((name + "/" + size.name + "/" + residencyName(r)).c_str(),
                               [fn = std::move(fn)](benchmark::State& st) { fn(st); })
      ->Unit(benchmark::kMicrosecond);
}

// Keeps OpenCV's parallel loops from spreading over several threads, which would distort the
// comparison.
void useOneThreadInAnchors() { cv::setNumThreads(1); }

// The lambdas hold copies of each conversion, so the vector may go after this call, but they refer
// to the entries of kFrameSizes.
void registerConversions(const std::vector<Conversion>& conversions, const std::vector<int>& memcpyBpps) {
  useOneThreadInAnchors();
  const Residency r = Residency::Cache;
  for (const FrameSize& s : kFrameSizes) {
    const int64_t pixels = int64_t{s.width} * s.height;
    for (int bpp : memcpyBpps)
      add("memcpy/" + std::to_string(bpp) + "B", s, r,
          [=, &s](benchmark::State& st) { measureMemcpy(st, s, pixels, pixels * bpp, r); });
  }
  for (const Conversion& op : conversions) {
    // The wider side decides which memcpy a conversion is compared with. That width must be among
    // memcpyBpps, or measure finds no reference and omits the scaling counter.
    const int scaleBpp = op.srcBpp > op.dstBpp ? op.srcBpp : op.dstBpp;
    for (const FrameSize& s : kFrameSizes) {
      const int64_t pixels = int64_t{s.width} * s.height;
      const std::size_t srcBytes = std::size_t(pixels) * op.srcBpp, dstBytes = std::size_t(pixels) * op.dstBpp;
      const auto timed = [=, &s](const std::string& key, int cls, FrameCall call) {
        add(key, s, r, [=, &s](benchmark::State& st) {
          // Optional because anchors pass -1 and force nothing. It is declared outside the if so
          // that the class stays forced until measure returns.
          std::optional<ForcedClass> forced;
          if (cls >= 0) {
            forced.emplace(st, cls);
            if (!forced->ok()) return;
          }
          BufferSets sets(srcBytes, dstBytes, r);
          // Preparing set 0 is enough, as the cache residency used here has a single set.
          if (op.prepare) op.prepare(sets.src(0), srcBytes);
          measure(st, {key, &s, r, pixels, pixels * scaleBpp}, sets,
                  [&](std::size_t i) { call({s.width, s.height, sets.src(i), sets.dst(i)}); });
        });
      };
      addTrafficReferences(std::string(op.name) + "/", "", s, int64_t(srcBytes), int64_t(dstBytes));
      for (const auto& a : op.anchors) timed(std::string(op.name) + "/" + a.first, -1, a.second);
      for (int cls = 0; cls < 8; ++cls)
        timed(std::string(op.name) + "/zpk/cpu" + std::to_string(cls), cls, op.zpk);
    }
  }
}

}  // namespace zpkbench
