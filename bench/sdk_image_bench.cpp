// A 1920x1080 YUY2 image from a session's image pool, written and read back in its own format (no
// conversion), per frame: pool request, write access pair, read access pair, release; beside a
// memcpy of one frame in the same run. Targets: the access pairs cost at most 5% of the memcpy, and
// a reused image allocates nothing on the heap (the allocs_per_frame counter stays 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "bench_support.h"
#include "kzt/KZTImagePool.h"
#include "kzt/KZTSession.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 2;

struct SchedulerFace : KZTBase {
    static constexpr uint32_t CUID = kztCuid::KZTSchedulerService;
};
// The session makes its default allocator only beside a scheduler; this one does nothing else.
class Scheduler final : public SchedulerFace, public KZTAddRef {
public:
    void* QueryInstance(uint32_t cuid) override {
        if (cuid == KZTAddRef::CUID) return static_cast<KZTAddRef*>(this);
        return cuid == 0 || cuid == SchedulerFace::CUID ? static_cast<SchedulerFace*>(this) : nullptr;
    }
    int32_t AddRef() override { return ++m_count; }
    void Release() override {
        if (--m_count == 0) delete this;
    }

private:
    std::atomic<int32_t> m_count{1};
};
kztStatus makeScheduler(KZTSession*, KZTSchedulerService*, KZTAccelerator*, const KZTSessionService::DLLExportTable*,
                        uint32_t, KZTBase** instance) {
    *instance = static_cast<SchedulerFace*>(new Scheduler);
    return 0;
}

struct World {
    KZTSession* session = nullptr;
    KZTImagePool* pool = nullptr;
    KZTSessionService::DLLExportTable scheduler{};
    World() {
        KZTSession_Create(&session);
        scheduler.createInstance = &makeScheduler;
        scheduler.suid = KZTSessionService::DLLExportTable::SUID;
        scheduler.desc.group = 0x80000000u;
        scheduler.desc.subgroup = 0x40000000u;
        scheduler.desc.cuids[0] = kztCuid::KZTSchedulerService;
        static_cast<KZTSessionService*>(session->QueryInstance(KZTSessionService::CUID))->LoadImplFromTable(&scheduler);
        void* made = nullptr;
        session->CreateImpl(nullptr, 0, KZTImagePool::CUID, &made);
        pool = static_cast<KZTImagePool*>(made);
    }
};
World& world() {
    static World* w = new World;
    return *w;
}

void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> source(kFrameBytes, 1), target(kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kFrameBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_MemcpyFrame);

// One frame's life in a pooled image, without touching its pixels: what the access layer costs.
void BM_PooledImageAccessPairs(benchmark::State& state) {
    World& w = world();
    if (!w.pool) {
        state.SkipWithError("no image pool");
        return;
    }
    const KZTImage::ImageInfo info{kWidth, kHeight, KZTImage::PIXEL_FORMAT_YUY2, 0};
    // The first frame makes the image and its buffer; later frames reuse them.
    KZTImage* warm = w.pool->CreateImage(&info, 1);
    if (!warm) {
        state.SkipWithError("no image");
        return;
    }
    KZTImage::ImageData data{};
    warm->AcquireAccess(KZTImage::ACCESS_WRITE, 0, 0, &data);
    warm->ReleaseAccess(&data);
    warm->Release();
    const long before = bench::HeapAllocations();
    for (auto _ : state) {
        KZTImage* image = w.pool->CreateImage(&info, 1);
        image->AcquireAccess(KZTImage::ACCESS_WRITE, 0, 0, &data);
        benchmark::DoNotOptimize(data.planes[0]);
        image->ReleaseAccess(&data);
        image->AcquireAccess(KZTImage::ACCESS_READ, 0, 0, &data);
        benchmark::DoNotOptimize(data.planes[0]);
        image->ReleaseAccess(&data);
        image->Release();
    }
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(bench::HeapAllocations() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PooledImageAccessPairs);

// The same frame with its pixels written and read back, for scale.
void BM_PooledImageWriteAndRead(benchmark::State& state) {
    World& w = world();
    if (!w.pool) {
        state.SkipWithError("no image pool");
        return;
    }
    const KZTImage::ImageInfo info{kWidth, kHeight, KZTImage::PIXEL_FORMAT_YUY2, 0};
    std::vector<uint8_t> frame(kFrameBytes, 2), out(kFrameBytes);
    KZTImage::ImageData data{};
    for (auto _ : state) {
        KZTImage* image = w.pool->CreateImage(&info, 1);
        image->AcquireAccess(KZTImage::ACCESS_WRITE, 0, 0, &data);
        for (int row = 0; row < kHeight; ++row)
            std::memcpy(data.planes[0] + row * data.pitches[0], frame.data() + row * kWidth * 2, kWidth * 2);
        image->ReleaseAccess(&data);
        image->AcquireAccess(KZTImage::ACCESS_READ, 0, 0, &data);
        for (int row = 0; row < kHeight; ++row)
            std::memcpy(out.data() + row * kWidth * 2, data.planes[0] + row * data.pitches[0], kWidth * 2);
        image->ReleaseAccess(&data);
        image->Release();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PooledImageWriteAndRead);

}  // namespace
