/*
 * Supplies CPU clocks, a median and three reference loads for benchmarks to set their own figures
 * beside: a paced frame copy, a read of a frame another process has just filled, and a copy
 * followed by waking a group of threads. The first two sleep for a frame interval and then count
 * only the calling thread's CPU time, while the third reports elapsed time. Reader and child
 * process share one mapping and take turns over two pipes; the woken threads report through a
 * shared latest time and a count.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace bench {
namespace {

double Microseconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// The floor of 1 turns a zero or negative rate into a one-second interval; 30 gives 33333333 ns.
long IntervalNs(double framesPerSecond) { return static_cast<long>(1e9 / std::max(framesPerSecond, 1.0)); }

void SleepNs(long nanoseconds) {
    // Split because nanosleep rejects a nanosecond field of a full second or more.
    const timespec interval{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    ::nanosleep(&interval, nullptr);
}

}  // namespace

bool Quick() {
    const char* quick = std::getenv("HX_BENCH_QUICK");
    return quick != nullptr && *quick != '\0' && std::strcmp(quick, "0") != 0;
}

// A quick run takes a quarter, rounded down but at least `least`: (100, 20) gives 25, (40, 20)
// gives 20.
int Scaled(int n, int least) { return Quick() ? std::max(n / 4, least) : n; }

double ThreadCpuMicroseconds() { return Microseconds(CLOCK_THREAD_CPUTIME_ID); }
double ProcessCpuMicroseconds() { return Microseconds(CLOCK_PROCESS_CPUTIME_ID); }

double CpuMicrosecondsOf(pid_t pid) {
    // The process's own clock: it keeps the time of threads that have ended, which a sum over the
    // live threads loses (a service ends a stream's threads while a window runs).
    clockid_t clock;
    timespec t{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Takes a copy because the selection reorders the values.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + values.size() / 2;
    std::nth_element(values.begin(), middle, values.end());
    if (values.size() % 2 == 1) return *middle;
    // Nothing before the middle is larger than it, so the front's maximum is the other central
    // value: {4, 1, 3, 2} gives (3 + 2) / 2 = 2.5.
    return (*middle + *std::max_element(values.begin(), middle)) / 2;
}

// One buffer more than copies, since the copies form a chain; filling them touches their pages
// before anything is timed.
PacedCopy::PacedCopy(std::size_t bytes, int copies, double framesPerSecond)
    : buffers_(size_t(std::max(copies, 1)) + 1, std::vector<uint8_t>(bytes, 7)),
      intervalNs_(IntervalNs(framesPerSecond)) {}

double PacedCopy::Frame() {
    SleepNs(intervalNs_);
    const double start = ThreadCpuMicroseconds();
    for (size_t c = 0; c + 1 < buffers_.size(); ++c) {
        std::memcpy(buffers_[c + 1].data(), buffers_[c].data(), buffers_[c].size());
        benchmark::DoNotOptimize(buffers_[c + 1].data());
    }
    benchmark::ClobberMemory();
    // The mean per copy: four buffers make three copies, each reading what the one before wrote.
    return (ThreadCpuMicroseconds() - start) / double(buffers_.size() - 1);
}

double PacedCopy::Frames(int frames) {
    double total = 0;
    for (int i = 0; i < frames; ++i) total += Frame();
    return frames > 0 ? total / frames : 0;
}

SharedFrameRead::SharedFrameRead(std::size_t bytes, Read read, double framesPerSecond)
    : bytes_(bytes), read_(read), intervalNs_(IntervalNs(framesPerSecond)) {
    const int memory = ::memfd_create("hx-bench-frame", MFD_CLOEXEC);
    int request[2] = {-1, -1}, done[2] = {-1, -1};
    if (memory < 0 || ::ftruncate(memory, off_t(bytes)) != 0 || ::pipe2(request, O_CLOEXEC) != 0 ||
        ::pipe2(done, O_CLOEXEC) != 0) {
        if (memory >= 0) ::close(memory);
        return;
    }
    void* writable = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    // Both mappings show the same memory and outlive the descriptor, so what the child writes
    // after the fork appears in this read-only view.
    void* readable = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, memory, 0);
    ::close(memory);
    writer_ = writable == MAP_FAILED ? -1 : ::fork();
    if (writer_ == 0) {
        // The writer: fills the whole frame for each request (only async-signal-safe calls here),
        // until the reader closes its end; it keeps no other descriptor of the parent's.
        const unsigned in = unsigned(request[0]), out = unsigned(done[1]);
        // Closes everything from 3 up around the two kept ends: with 5 and 8, that is 3-4, 6-7 and
        // 9 onwards. An inherited copy of the request pipe's write end would keep the loop below
        // from ever seeing end of file.
        const unsigned low = std::min(in, out), high = std::max(in, out);
        ::close_range(3, low - 1, 0);
        ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0U, 0);
        uint8_t value = 0;
        while (::read(int(in), &value, 1) == 1) {
            std::memset(writable, value, bytes);
            // Answers only after the fill, so the reply means the whole frame is written.
            if (::write(int(out), &value, 1) != 1) break;
        }
        ::_exit(0);
    }
    if (writable != MAP_FAILED) ::munmap(writable, bytes);
    ::close(request[0]);
    ::close(done[1]);
    request_ = request[1];
    done_ = done[0];
    if (writer_ > 0 && readable != MAP_FAILED) view_ = static_cast<const uint8_t*>(readable);
    else if (readable != MAP_FAILED) ::munmap(readable, bytes);
}

SharedFrameRead::~SharedFrameRead() {
    // Must come before waitpid: end of file on this pipe is what ends the child's loop.
    if (request_ >= 0) ::close(request_);
    if (done_ >= 0) ::close(done_);
    if (writer_ > 0) {
        int status = 0;
        ::waitpid(writer_, &status, 0);
    }
    if (view_) ::munmap(const_cast<uint8_t*>(view_), bytes_);
}

double SharedFrameRead::Frame() {
    if (!view_) return 0;
    ++round_;
    uint8_t answer = 0;
    if (::write(request_, &round_, 1) != 1) return 0;
    SleepNs(intervalNs_);
    // Blocks if the writer is still filling, so the timed read starts on a complete frame and the
    // wait stays outside the measurement.
    if (::read(done_, &answer, 1) != 1) return 0;
    const double start = ThreadCpuMicroseconds();
    sum_ += read_(view_, bytes_);
    benchmark::DoNotOptimize(sum_);
    return ThreadCpuMicroseconds() - start;
}

struct WakeAfterCopy::State {
    struct Waiter {
        std::mutex mutex;
        std::condition_variable cv;
        bool go = false;  // guarded by mutex
        std::thread thread;
    };
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::vector<uint8_t> from, to;
    std::atomic<int64_t> last{0};  // steady-clock ns of the latest wake this round
    std::mutex doneMutex;
    std::condition_variable doneCv;
    int done = 0;  // guarded by doneMutex
    std::atomic<bool> stop{false};

    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void Run(Waiter& w) {
        for (;;) {
            std::unique_lock lock(w.mutex);
            // The flag keeps a wake that arrives before the wait begins, and filters out spurious
            // ones.
            w.cv.wait(lock, [&] { return w.go || stop; });
            if (stop) return;
            w.go = false;
            const int64_t now = Now();
            lock.unlock();
            int64_t seen = last.load();
            // An atomic maximum: a failed exchange reloads `seen`, so a thread holding 700 stops
            // once another has stored 900.
            while (seen < now && !last.compare_exchange_weak(seen, now)) {
            }
            std::lock_guard doneLock(doneMutex);
            // Counted after `last` is updated, so a full count means the latest wake is already
            // recorded.
            ++done;
            doneCv.notify_one();
        }
    }
};

WakeAfterCopy::WakeAfterCopy(int threads, std::size_t bytes) : state_(std::make_unique<State>()) {
    state_->from.assign(bytes, 3);
    state_->to.assign(bytes, 0);
    for (int i = 0; i < threads; ++i) state_->waiters.push_back(std::make_unique<State::Waiter>());
    // The threads reach the state through `this`, so the object must stay at its address while
    // they run.
    for (auto& w : state_->waiters) w->thread = std::thread([this, p = w.get()] { state_->Run(*p); });
}

WakeAfterCopy::~WakeAfterCopy() {
    state_->stop = true;
    for (auto& w : state_->waiters) {
        // Taken once, so that a waiter between its check and its wait sees the stop.
        { std::lock_guard lock(w->mutex); }
        w->cv.notify_one();
    }
    for (auto& w : state_->waiters) w->thread.join();
}

double WakeAfterCopy::Round() {
    State& s = *state_;
    std::memcpy(s.to.data(), s.from.data(), s.from.size());
    benchmark::ClobberMemory();
    {
        std::lock_guard lock(s.doneMutex);
        s.done = 0;
    }
    s.last = 0;
    // Read after the copy, so the result covers the notifications and the wakes but not the copy
    // itself.
    const int64_t start = State::Now();
    for (auto& w : s.waiters) {
        {
            std::lock_guard lock(w->mutex);
            w->go = true;
        }
        w->cv.notify_one();
    }
    std::unique_lock lock(s.doneMutex);
    // Waiting for every thread also lets the next round reset the count and time with no late
    // report from this one.
    s.doneCv.wait(lock, [&] { return s.done == int(s.waiters.size()); });
    return double(s.last.load() - start) / 1e3;
}

}  // namespace bench
