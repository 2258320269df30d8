#pragma once
// What several benchmarks share: a count of every operator new in the process, the plain
// condition-variable ping-pong that thread hand-overs are measured against, a scratch folder for
// benchmarks that write files, and the references that rows are stated against: the bare traffic
// of an operation's bytes, copies and reads at a frame path's pace, the wake of five sleeping
// threads, and a minimal call between two processes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchmark {
class State;
}

namespace bench {

// Heap allocations through operator new since the process started.
long HeapAllocations();

// One round trip per iteration between this thread and an echo thread.
void ConditionVariablePingPong(benchmark::State& state);

// A fresh folder "<name>-<pid>", removed with its contents when the object goes. It lies under
// $TMPDIR when that is set, else on the memory file system /dev/shm when there is one (so that a
// shared disk's write-back does not enter the figures), else in the system's temporary folder.
class ScratchFolder {
  public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// HX_BENCH_QUICK set (scripts/bench --quick): fewer frames and repetitions. `Scaled(n)` is n, or
// a quarter of it (at least `least`) in quick mode.
bool Quick();
int Scaled(int n, int least = 1);

// CPU time: this thread's, this process's (every thread), and another process's (every thread,
// ended ones included; the scheduler's nanosecond account, as clock ticks are too coarse for
// light work).
double ThreadCpuMicroseconds();
double ProcessCpuMicroseconds();
double CpuMicrosecondsOf(pid_t pid);

// Median of the values (0 for none).
double Median(std::vector<double> values);

// The bare traffic of an operation: reads `srcBytes` and writes `dstBytes` in one pass, both in
// order, with the widest plain vector loads and stores the processor has and no arithmetic;
// `streaming` writes with non-temporal stores (dst 64-byte aligned for the widest ones).
void BareTraffic(const void* src, std::size_t srcBytes, void* dst, std::size_t dstBytes, bool streaming);

// A frame path's copy as it meets each frame: a sleep of a frame interval, then `copies` chained
// copies of `bytes` (a to b, b to c, ...). A thread that slept a frame finds caches, TLB and clock
// colder than back-to-back copies do.
class PacedCopy {
  public:
    PacedCopy(std::size_t bytes, int copies, double framesPerSecond);
    // One frame: this thread's CPU microseconds per copy.
    double Frame();
    // `frames` frames: the mean of Frame().
    double Frames(int frames);

  private:
    std::vector<std::vector<uint8_t>> buffers_;
    long intervalNs_;
};

// R: a read of every byte of a frame that another process has just written through a shared
// mapping, this side's mapping read-only as a client's is, after a frame interval's sleep; `read`
// is the client's own read of a frame in place.
class SharedFrameRead {
  public:
    using Read = uint64_t (*)(const unsigned char* data, std::size_t size);
    SharedFrameRead(std::size_t bytes, Read read, double framesPerSecond = 30);
    ~SharedFrameRead();
    SharedFrameRead(const SharedFrameRead&) = delete;
    SharedFrameRead& operator=(const SharedFrameRead&) = delete;
    bool ok() const { return view_ != nullptr; }
    // One frame: the writer fills the frame while this thread sleeps the interval; this thread's
    // CPU microseconds for the read.
    double Frame();

  private:
    std::size_t bytes_;
    Read read_;
    long intervalNs_;
    const uint8_t* view_ = nullptr;
    int request_ = -1, done_ = -1;
    pid_t writer_ = -1;
    uint8_t round_ = 0;
    uint64_t sum_ = 0;
};

// W: one thread copies a frame group's bytes, then wakes `threads` threads that each slept since
// the last round on their own condition variable; Round() gives the wall microseconds from the end
// of the copy to the last of them running. Rounds a frame interval apart are what W5 means.
class WakeAfterCopy {
  public:
    WakeAfterCopy(int threads, std::size_t bytes);
    ~WakeAfterCopy();
    WakeAfterCopy(const WakeAfterCopy&) = delete;
    WakeAfterCopy& operator=(const WakeAfterCopy&) = delete;
    double Round();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The minimal call: a null Cap'n Proto call to a child process with the thread hand-offs the COM
// transport's rules ask for: the caller's thread hands the call to its loop thread through the
// loop's executor, the peer's loop hands the incoming call to a worker thread and takes its answer
// back, and the caller's loop wakes the caller.
class MinimalCall {
  public:
    MinimalCall();
    ~MinimalCall();
    MinimalCall(const MinimalCall&) = delete;
    MinimalCall& operator=(const MinimalCall&) = delete;
    bool ok() const;
    void Call();
    pid_t peer() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// CPU microseconds per call of `calls` calls paced `spacingUs` apart: `caller` this process's,
// `callee` the other process's.
struct PacedCpu {
    double caller = 0, callee = 0;
    double total() const { return caller + callee; }
};
template <class F>
PacedCpu PacedCalls(pid_t other, int calls, double spacingUs, F&& once) {
    const double self = ProcessCpuMicroseconds(), peer = CpuMicrosecondsOf(other);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(spacingUs * i)));
        once();
    }
    const double n = calls > 0 ? calls : 1;
    return {(ProcessCpuMicroseconds() - self) / n, (CpuMicrosecondsOf(other) - peer) / n};
}

}  // namespace bench
