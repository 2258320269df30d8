// Frame hand-over of the camera device layer: the ring alone (put on the producer side, take on
// the consumer side) and the whole path from the simulated camera in step mode through the
// transport's takeFrame. Counters report allocations and copies per frame; the hand-over is meant
// to have neither.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "bench_support.h"
#include "device/FrameRing.h"
#include "device/HXUVCImpl.h"
#include "platform/mfapi.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"
#include "simcam/VideoModes.h"

namespace {

// Producer and consumer of one ring over a pool of media buffers that are locked again for each put.
void BM_RingHandOver(benchmark::State& state) {
  MFStartup(MF_VERSION);
  constexpr int kPool = 8;
  IMFMediaBuffer* pool[kPool];
  uint8_t* memory[kPool];
  for (int i = 0; i < kPool; ++i) {
    MFCreateMemoryBuffer(640 * 481 * 2, &pool[i]);
    DWORD max = 0, cur = 0;
    pool[i]->Lock(&memory[i], &max, &cur);
    pool[i]->Unlock();
  }
  FrameRing ring(4);
  long allocations = 0, copies = 0, frames = 0;
  uint32_t number = 0;
  for (auto _ : state) {
    IMFMediaBuffer* b = pool[frames % kPool];
    BYTE* data = nullptr;
    DWORD max = 0, cur = 0;
    b->AddRef();
    b->Lock(&data, &max, &cur);
    const long before = bench::HeapAllocations();
    ring.put(b, nullptr, data, uint32_t(frames + 1), 0.0, 0.0);
    double t0, t1;
    uint8_t* taken = ring.take(&number, &t0, &t1);
    allocations += bench::HeapAllocations() - before;
    if (taken != data) ++copies;  // handed out anywhere but in place
    benchmark::DoNotOptimize(taken);
    ++frames;
  }
  state.counters["allocs/frame"] = benchmark::Counter(double(allocations) / double(frames ? frames : 1));
  state.counters["copies/frame"] = benchmark::Counter(double(copies) / double(frames ? frames : 1));
  state.SetItemsProcessed(frames);
  // The ring goes first: it gives its references back before the pool's own go.
  { FrameRing drained(1); }
  for (auto* b : pool) b->Release();
  MFShutdown();
}
BENCHMARK(BM_RingHandOver);

// The simulated camera's left/right stream in step mode: one step, one take (which gives the
// previous frame back). Allocations inside takeFrame are counted; the camera's own production of
// a frame is outside the hand-over.
void BM_TransportTakeFrame(benchmark::State& state) {
  simcam::CameraRegistry::instance().clear();
  simcam::CameraConfig config;
  config.serial = 4242;
  auto camera = simcam::Camera::create(config);
  simcam::VideoOptions options;
  options.timing = simcam::Timing::Stepped;
  auto video = simcam::VideoCamera::of(camera);
  video->setOptions(options);
  simcam::CameraRegistry::instance().attach(camera);
  simcam::VideoHost::refresh();

  CHXUVC transport;
  simcam::VideoMode mode;
  mode.format = simcam::PixelFormat::Y8i;
  mode.width = 640;
  mode.height = 481;
  const auto layout = simcam::frameLayout(simcam::Stream::LeftRight, mode);
  if (!transport.openStream(1, 1, 640, 481, 30, 2, true)) {
    state.SkipWithError("the left/right stream did not open");
    return;
  }
  transport.setFrameInfo(int(layout.trailerOffset), 0, 0, false, false, 1, 0);
  std::atomic<bool> done{false};
  std::thread stepper([&] {
    for (int i = 0; i < 5000 && !done; ++i) {
      video->step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const bool started = transport.startStreams(2);
  done = true;
  stepper.join();
  if (!started) {
    state.SkipWithError("the left/right stream did not start");
    return;
  }
  long allocations = 0, frames = 0, misses = 0;
  for (auto _ : state) {
    video->step();
    uint8_t* data = nullptr;
    uint32_t number = 0;
    double t0, t1;
    const long before = bench::HeapAllocations();
    transport.takeFrame(1, &data, &number, &t0, &t1, 1000);
    allocations += bench::HeapAllocations() - before;
    if (data == nullptr) ++misses;
    benchmark::DoNotOptimize(data);
    ++frames;
  }
  transport.stopStreams();
  state.counters["allocs/take"] = benchmark::Counter(double(allocations) / double(frames ? frames : 1));
  state.counters["misses"] = benchmark::Counter(double(misses));
  state.SetItemsProcessed(frames);
  simcam::CameraRegistry::instance().clear();
}
BENCHMARK(BM_TransportTakeFrame)->Iterations(500);

}  // namespace
