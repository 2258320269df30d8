// The callback queue's hand-over beside a plain condition-variable ping-pong between two threads
// (target: a waiting post within 2x of the ping-pong), and a scope trace with VERBOSE off beside an
// empty call through a function pointer (target: within 3x).

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "kiv/ScopeLog.h"
#include "quorin/AsyncCallbackQueue.h"
#include "service/common/LogUtil.h"

namespace {

BENCHMARK(bench::ConditionVariablePingPong)->Name("BM_ConditionVariablePingPong")->UseRealTime();

void BM_QueueWaitingPost(benchmark::State& state) {
    quorin::AsyncCallbackQueue<int> queue([](int v) { benchmark::DoNotOptimize(v); });
    int i = 0;
    for (auto _ : state) queue.Post(++i, true);
}
BENCHMARK(BM_QueueWaitingPost)->UseRealTime();

void BM_QueuePostAndCallback(benchmark::State& state) {
    std::atomic<int64_t> handled{0};
    quorin::AsyncCallbackQueue<int> queue([&](int) { handled.fetch_add(1, std::memory_order_relaxed); });
    int64_t posted = 0;
    for (auto _ : state) {
        queue.Post(1, false);
        ++posted;
    }
    // Count the callbacks too: the last post waits for everything before it.
    queue.Post(0, true);
    state.counters["handled"] = static_cast<double>(handled.load());
    benchmark::DoNotOptimize(posted);
}
BENCHMARK(BM_QueuePostAndCallback)->UseRealTime();

tqsdk::EmptyLogger quiet;

void BM_EmptyCallThroughPointer(benchmark::State& state) {
    void (*volatile function)(int) = [](int value) { benchmark::DoNotOptimize(value); };
    int i = 0;
    for (auto _ : state) function(++i);
}
BENCHMARK(BM_EmptyCallThroughPointer);

void BM_ScopeLogVerboseOff(benchmark::State& state) {
    tqsdk::LogUtil::Module().ReplaceLoggerForTesting(&quiet);
    for (auto _ : state) {
        kiv::ScopeLog scope("void kiv::CaptureDevice::PauseStreams()");
        benchmark::ClobberMemory();
    }
    tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr);
}
BENCHMARK(BM_ScopeLogVerboseOff);

}  // namespace
