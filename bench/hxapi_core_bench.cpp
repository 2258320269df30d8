// Cost of the error trap: on success it should cost the body plus two stores, and a failure with
// the "HX" logger above ERROR should build no log text.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include <log4cxx/level.h>

#include "core/HXError.h"
#include "core/HXLog.h"

namespace {

void BM_PlainCall(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++value);
  }
}
BENCHMARK(BM_PlainCall);

void BM_TrapSuccess(benchmark::State& state) {
  HXErrorBuffer record;
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(HXTry(record, [&] { benchmark::DoNotOptimize(++value); }));
  }
}
BENCHMARK(BM_TrapSuccess);

void BM_PlainTryCatchFailure(benchmark::State& state) {
  for (auto _ : state) {
    try {
      throw HXError(HX_INVALID_ARG, "Invalid pixel format");
    } catch (const HXError& error) {
      benchmark::DoNotOptimize(error.status);
    }
  }
}
BENCHMARK(BM_PlainTryCatchFailure);

void BM_TrapFailureLoggerOff(benchmark::State& state) {
  hxLogger()->setLevel(log4cxx::Level::getOff());
  HXErrorBuffer record;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        HXTry(record, [] { throw HXError(HX_INVALID_ARG, "Invalid pixel format"); }));
  }
}
BENCHMARK(BM_TrapFailureLoggerOff);

void BM_CustomMessageDisabled(benchmark::State& state) {
  hxLogger()->setLevel(log4cxx::Level::getOff());
  for (auto _ : state) {
    logCustomMessage(6, "frame set allocation mode", LOG4CXX_LOCATION);
  }
}
BENCHMARK(BM_CustomMessageDisabled);

}  // namespace
