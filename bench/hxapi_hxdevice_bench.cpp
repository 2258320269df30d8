// The frame synchroniser's grab over an in-memory transport and the statistics report texts,
// with the heap allocations per call (both are meant to allocate nothing).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench_support.h"
#include "device/HXUVC.h"
#include "hxdevice/HXFrameSync.h"
#include "hxdevice/CalibQuantityStatistics.h"

namespace {

// Every stream always has its next frame: depth and left/right in step, Third at half the rate.
class SteadyTransport final : public HXUVC {
  public:
    // Apart from takeFrame, the overrides keep no state and answer with a constant, so what a grab
    // receives depends on takeFrame alone.
    bool openStreamByName(int, const char*, int, int, int, int, bool) override { return true; }
    bool openStream(int, int, int, int, int, int, bool) override { return true; }
    bool openControls(int, int) override { return true; }
    bool openControlsByName(const char*, bool) override { return true; }
    bool closeAll() override { return true; }
    bool isModeSupported(int, const HXUVCMode&, int) override { return true; }
    int getModes(int, const HXUVCMode**, int) override { return 0; }
    bool XURead(uint32_t, void*, uint32_t*) override { return true; }
    bool XUWrite(uint32_t, const void*, uint32_t) override { return true; }
    bool SendCommand(const uint8_t*, uint8_t*) override { return true; }
    uint32_t nextSequenceNumber() override { return 0; }
    bool SetProperty(int, int, int, long) override { return true; }
    // Reports success without writing the outputs, as GetPropertyRange does, so a caller keeps
    // whatever values it passed in.
    bool GetProperty(int, int, long*, long*) override { return true; }
    bool GetPropertyRange(int, int, long*, long*, long*, long*, long*) override { return true; }
    bool startStreams(uint32_t) override { return true; }
    // Returns at once and ignores the timeout, so no waiting for frames enters the measured time.
    // The stream number indexes next and must be 0, 1 or 2.
    bool takeFrame(int stream, uint8_t** data, uint32_t* number, double* systemTime, double* counterTime,
                   uint32_t) override {
        // Streams 0 and 1 count 0, 1, 2, 3, while stream 2 gives 1, 3, 5, so each of its frames
        // shares its number, and thus its times, with every second frame of the others.
        const uint32_t n = stream == 2 ? 2 * (next[2]++) + 1 : next[stream]++;
        *data = pixels;
        *number = n;
        *systemTime = n;
        *counterTime = n;
        return true;
    }
    bool stopStreams() override { return true; }
    bool setXUEventCallback(HXXUEventCallback*) override { return true; }
    bool setBusy(uint32_t) override { return true; }
    bool setFrameInfo(int, int, int, bool, bool, int, int) override { return true; }
    bool setRetries(int, int) override { return true; }
    bool getRetries(int*, int*) override { return true; }
    bool setPresenceCheck(bool) override { return true; }

  private:
    // Frames handed out so far per stream, not the last number: after stream 2 has given 5, its
    // entry is 3.
    uint32_t next[3] = {0, 0, 0};
    // Every frame of every stream points at this one buffer, so a taken pointer stays valid as
    // long as the transport lives.
    uint8_t pixels[64] = {};
};

void BM_BufferedGroupGrab(benchmark::State& state) {
    SteadyTransport transport;
    // Declared after the transport whose address it takes, so it is destroyed first.
    HXFrameSync sync(&transport);
    sync.configure(7, false, 0, 0, 0, 30, 15, true, 0);
    uint8_t *z = nullptr, *lr = nullptr, *third = nullptr;
    uint32_t lrzNumber = 0, thirdNumber = 0;
    double t0 = -1, t1 = -1, t2 = -1;
    // Read after construction and configure, so their allocations are not charged to the grabs.
    const long before = bench::HeapAllocations();
    for (auto _ : state) {
        sync.grabGroup(z, lr, third, lrzNumber, thirdNumber, t0, t1, t2);
        benchmark::DoNotOptimize(third);
    }
    // The difference spans the whole loop, so a single allocation in the first grab shows up as
    // 1/iterations, such as 0.001 over 1000 grabs, rather than as zero.
    state.counters["allocs/grab"] =
        benchmark::Counter(double(bench::HeapAllocations() - before) / double(state.iterations()));
}
BENCHMARK(BM_BufferedGroupGrab);

void BM_StatisticsReport(benchmark::State& state) {
    CalibParamQarlim::CalibQuantityStatistics stats("u");
    // Adds 0, 0.5, up to 499.5 (mean 249.75) before the counter is read, so that filling the
    // statistics stays out of the figure.
    for (int i = 0; i < 1000; ++i) stats.add(0.5 * i);
    const long before = bench::HeapAllocations();
    for (auto _ : state) benchmark::DoNotOptimize(stats.str("%l: n=%N mean=%m sd=%s [%n, %x]"));
    state.counters["allocs/call"] =
        benchmark::Counter(double(bench::HeapAllocations() - before) / double(state.iterations()));
}
BENCHMARK(BM_StatisticsReport);

}  // namespace
