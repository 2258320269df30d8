// Taking and giving back frame buffers: GetFreeBuffer + UnLock on 4 threads over a set grown to
// 4 pools, beside an uncontended mutex lock/unlock pair in the same run (target: within 20x of
// the pair, per take). The set's lock alone, shared by as many threads with nothing under it, is
// what 4 takers must pay at the least: a take serialises on it.

#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "service/com/ZtBufferPoolMavo.h"
#include "service/common/LogUtil.h"

namespace {

tqsdk::EmptyLogger quiet;

void BM_UncontendedMutexPair(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}
BENCHMARK(BM_UncontendedMutexPair);

void BM_SharedSetLockPair(benchmark::State& state) {
    static kiv::pool::SetLock lock;
    for (auto _ : state) {
        lock.lock();
        benchmark::ClobberMemory();
        lock.unlock();
    }
}
BENCHMARK(BM_SharedSetLockPair)->Threads(4)->UseRealTime();

// Eight blocks in four shared pools, grown under back-pressure as a slow client would make them.
CZtBufferPoolMavoEx& GrownSet() {
    static CZtBufferPoolMavoEx* set = [] {
        tqsdk::LogUtil::Module().ReplaceLoggerForTesting(&quiet);
        auto* s = new CZtBufferPoolMavoEx(4);
        s->Initialize(2112 + 640 * 480 * 2, 2, 1);
        std::vector<CZtBufferMavo*> held;
        while (CZtBufferMavo* b = s->GetFreeBuffer()) held.push_back(b);
        for (CZtBufferMavo* b : held) b->UnLock();
        return s;
    }();
    return *set;
}

void BM_GetFreeBufferAndUnLock(benchmark::State& state) {
    CZtBufferPoolMavoEx& set = GrownSet();
    int64_t misses = 0;
    for (auto _ : state) {
        CZtBufferMavo* buffer = set.GetFreeBuffer();
        if (buffer) buffer->UnLock();
        else ++misses;
    }
    state.counters["pools"] = benchmark::Counter(static_cast<double>(set.PoolCount()), benchmark::Counter::kAvgThreads);
    state.counters["misses"] = benchmark::Counter(static_cast<double>(misses), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_GetFreeBufferAndUnLock)->Threads(4)->UseRealTime();
BENCHMARK(BM_GetFreeBufferAndUnLock)->Threads(1);

}  // namespace
