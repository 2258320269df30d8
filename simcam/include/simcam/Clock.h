#pragma once
// Time as the simulated module sees it: its clock counter, restart delays and hanging controls.
// Tests hand in a FakeClock and move it by hand, so nothing waits for real.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace simcam {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    virtual ~Clock() = default;
    // Time since an arbitrary, fixed origin.
    virtual Duration now() const = 0;
    // Blocks until now() >= deadline or until wake() was called (returns false then).
    virtual bool sleepUntil(Duration deadline) = 0;
    // Ends every sleepUntil in progress (used when a camera is destroyed).
    virtual void wakeAll() = 0;
};

// The steady clock of the host.
class SystemClock final : public Clock {
public:
    Duration now() const override;
    bool sleepUntil(Duration deadline) override;
    void wakeAll() override;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t wakeGeneration_ = 0;  // guarded by mutex_
};

// A clock that moves only when told. Any thread may call it.
class FakeClock final : public Clock {
public:
    Duration now() const override;
    bool sleepUntil(Duration deadline) override;
    void wakeAll() override;

    void advance(Duration by);
    void set(Duration to);
    // Number of threads inside sleepUntil, so a test can wait until a call is blocked.
    int sleepers() const;
    // Blocks (for real, bounded by timeout) until at least n threads sleep; true when they do.
    bool waitForSleepers(int n, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Duration now_{0};              // guarded by mutex_
    int sleepers_ = 0;             // guarded by mutex_
    uint64_t wakeGeneration_ = 0;  // guarded by mutex_
};

std::shared_ptr<Clock> systemClock();

}  // namespace simcam
