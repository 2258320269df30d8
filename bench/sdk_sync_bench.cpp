// A sync point's round trip (made, marked in progress, signalled and completed on another thread,
// waited on and released) beside the raw event wait-and-wake round trip it stands on, in one run.
// Target: the sync point at most 1.5 times the event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "Scheduler.h"
#include "platform/synch.h"

namespace {

// A thread that answers each request event by running `answer`.
class Responder {
public:
    template <class F>
    explicit Responder(F answer)
        : m_request(CreateEventW(nullptr, FALSE, FALSE, nullptr)), m_thread([this, answer] {
              for (;;) {
                  WaitForSingleObject(m_request, INFINITE);
                  if (m_stop.load()) return;
                  answer();
              }
          }) {}
    ~Responder() {
        m_stop.store(true);
        SetEvent(m_request);
        m_thread.join();
        CloseHandle(m_request);
    }
    void Request() { SetEvent(m_request); }

private:
    HANDLE m_request;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void BM_EventRoundTrip(benchmark::State& state) {
    HANDLE reply = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        Responder responder([reply] { SetEvent(reply); });
        for (auto _ : state) {
            responder.Request();
            WaitForSingleObject(reply, INFINITE);
        }
    }
    CloseHandle(reply);
}
BENCHMARK(BM_EventRoundTrip)->UseRealTime();

void BM_SyncPointRoundTrip(benchmark::State& state) {
    KZTBase* made = nullptr;
    if (CreateScheduler(nullptr, nullptr, nullptr, nullptr, 0, &made) < 0) {
        state.SkipWithError("no scheduler");
        return;
    }
    auto* scheduler = static_cast<Scheduler*>(static_cast<KZTScheduler*>(made));
    int image = 0;
    void* outputs[] = {&image};
    std::atomic<KZTSyncPoint*> current{nullptr};
    {
        Responder responder([&] {
            KZTSyncPoint* sp = current.load();
            static_cast<KZTSyncPointService*>(sp->QueryInstance(KZTSyncPointService::CUID))->SignalSyncPoint(0);
            scheduler->MarkOutputs(1, outputs, 0);
        });
        for (auto _ : state) {
            KZTSyncPoint* sp = nullptr;
            scheduler->CreateSyncPoint(1, outputs, &sp);
            scheduler->MarkOutputs(1, outputs, KZT_STATUS_EXEC_INPROGRESS);
            current.store(sp);
            responder.Request();
            benchmark::DoNotOptimize(sp->Synchronize(-1));
            sp->Release();
        }
    }
    made->Release();
}
BENCHMARK(BM_SyncPointRoundTrip)->UseRealTime();

}  // namespace
