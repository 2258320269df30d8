/*
 * Replaces the global operator new and delete so that each call of the replaced new raises one
 * process-wide counter; a benchmark reads it before and after its work and reports the difference.
 * The ping-pong passes a turn variable between two threads under one mutex. The scratch folder is
 * created with its object and removed with it.
 */
#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

// The replaced pair allocates with malloc and frees with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would pass for a failure, so a request for zero bytes
    // becomes one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bench {

long HeapAllocations() { return allocations.load(std::memory_order_relaxed); }

void ConditionVariablePingPong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    int turn = 0;  // 0: the benchmark's, 1: the echo thread's, 2: stop
    std::thread echo([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return turn != 0; });
            if (turn == 2) return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        turn = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return turn == 0; });
    }
    {
        // Set under the mutex: otherwise the echo thread could test turn, miss the change and
        // sleep through the notify, and join() would never return.
        std::lock_guard lock(mutex);
        turn = 2;
    }
    cv.notify_all();
    echo.join();
}

ScratchFolder::ScratchFolder(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const char* chosen = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, and the error-code overload turns a failed /dev/shm test
    // into false instead of an exception.
    fs::path base = chosen != nullptr && *chosen != '\0' ? fs::path(chosen)
                    : fs::is_directory("/dev/shm", ec)   ? fs::path("/dev/shm")
                                                         : fs::temp_directory_path();
    path_ = base / (name + "-" + std::to_string(::getpid()));
    fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace bench
