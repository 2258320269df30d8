/*
 * Measures the average CPU time of one memcpy when frames come at a steady pace, sleeping before
 * each frame. The thread's CPU clock is read around the copies alone, so the sleep stays out of
 * the result.
 */
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace bench {
namespace {

double ThreadCpuMicroseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

}  // namespace

double PacedMemcpyMicroseconds(std::size_t bytes, int copies, int frames, double framesPerSecond) {
    copies = std::max(copies, 1);
    frames = std::max(frames, 1);
    // Each copy reads the buffer the previous one wrote, so three copies need four buffers.
    std::vector<std::vector<uint8_t>> buffers(size_t(copies) + 1, std::vector<uint8_t>(bytes, 7));
    // 30 frames a second give 33,333,333 ns; rates below one are raised to one.
    const long nanoseconds = static_cast<long>(1e9 / std::max(framesPerSecond, 1.0));
    const timespec interval{nanoseconds / 1000000000L, nanoseconds % 1000000000L};
    double total = 0;
    for (int i = 0; i < frames; ++i) {
        ::nanosleep(&interval, nullptr);
        const double start = ThreadCpuMicroseconds();
        for (int c = 0; c < copies; ++c) {
            std::memcpy(buffers[size_t(c) + 1].data(), buffers[size_t(c)].data(), bytes);
            benchmark::DoNotOptimize(buffers[size_t(c) + 1].data());
        }
        benchmark::ClobberMemory();
        total += ThreadCpuMicroseconds() - start;
    }
    return total / (double(copies) * frames);
}

}  // namespace bench
