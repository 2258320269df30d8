// A log call whose level is off, beside an empty call through a function pointer: call sites on hot
// paths pay only for the level question (target: at most 2x the empty call).

#include <benchmark/benchmark.h>

#include "service/common/LogUtil.h"

namespace {

// Disabled for every level, as the module's empty logger is.
tqsdk::EmptyLogger quiet;

void BM_EmptyCallThroughPointer(benchmark::State& state) {
    void (*volatile function)(int) = [](int value) { benchmark::DoNotOptimize(value); };
    int i = 0;
    for (auto _ : state) function(++i);
}
BENCHMARK(BM_EmptyCallThroughPointer);

void BM_DisabledLogCall(benchmark::State& state) {
    tqsdk::LogUtil::Module().ReplaceLoggerForTesting(&quiet);
    int i = 0;
    for (auto _ : state) TQ_LOG(tqsdk::LOG_DEBUG, "frame %d dropped", ++i);
    tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr);
}
BENCHMARK(BM_DisabledLogCall);

}  // namespace
