// Round trip of an event signal between two threads: the cost every hand-over of the capture and
// control threads pays.

#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/synch.h"
#include "platform/thread.h"

namespace {

void BM_EventPingPong(benchmark::State& state) {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    HANDLE echo = platform::startThread([&]() -> DWORD {
        for (;;) {
            if (WaitForSingleObject(ping, INFINITE) != WAIT_OBJECT_0) return 1;
            if (stop.load()) return 0;
            SetEvent(pong);
        }
    });

    for (auto _ : state) {
        SetEvent(ping);
        if (WaitForSingleObject(pong, INFINITE) != WAIT_OBJECT_0) {
            state.SkipWithError("wait failed");
            break;
        }
    }

    stop.store(true);
    SetEvent(ping);
    WaitForSingleObject(echo, INFINITE);
    CloseHandle(echo);
    CloseHandle(pong);
    CloseHandle(ping);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace
