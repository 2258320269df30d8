/*
 * Gives real and simulated time behind one sleep contract: sleepUntil returns true when the
 * deadline was reached and false when wakeAll came first. Each sleeper notes the wake generation
 * on entry, so wakeAll ends the sleeps in progress but not later ones. The fake clock moves only
 * through advance and set.
 */
#include "simcam/Clock.h"

namespace simcam {

Clock::Duration SystemClock::now() const {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

bool SystemClock::sleepUntil(Duration deadline) {
    std::unique_lock lock(mutex_);
    uint64_t generation = wakeGeneration_;
    auto until = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
    // The wait is the module's own delay (a hanging control, a restart); wakeAll ends it early.
    cv_.wait_until(lock, until, [&] { return wakeGeneration_ != generation; });
    return wakeGeneration_ == generation;
}

void SystemClock::wakeAll() {
    std::lock_guard lock(mutex_);
    ++wakeGeneration_;
    cv_.notify_all();
}

Clock::Duration FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool FakeClock::sleepUntil(Duration deadline) {
    std::unique_lock lock(mutex_);
    uint64_t generation = wakeGeneration_;
    ++sleepers_;
    // Wakes waitForSleepers, which waits on the same condition variable for the count to rise.
    cv_.notify_all();
    // Woken by advance/set (time reached) or wakeAll.
    cv_.wait(lock, [&] { return now_ >= deadline || wakeGeneration_ != generation; });
    --sleepers_;
    return wakeGeneration_ == generation;
}

void FakeClock::wakeAll() {
    std::lock_guard lock(mutex_);
    ++wakeGeneration_;
    cv_.notify_all();
}

void FakeClock::advance(Duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
    cv_.notify_all();
}

void FakeClock::set(Duration to) {
    std::lock_guard lock(mutex_);
    now_ = to;
    cv_.notify_all();
}

int FakeClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

// Lets a caller make sure that n threads are asleep before it moves the time; false means the
// timeout passed first.
bool FakeClock::waitForSleepers(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

std::shared_ptr<Clock> systemClock() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace simcam
