#pragma once
// The one clock seam: every sleep and time-out of the platform layer, and of the libraries above
// it, reads the installed clock. Tests install a fake clock whose time moves only when the test
// advances it, so rules such as "abandoned after 100 ms" are tested without waiting.
//
// Waits with a deadline take a std::condition_variable_any: the fake clock has to wake them when
// its time passes their deadline, which it can only do without a lost wake-up through that type.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr TimePoint kNever = TimePoint::max();

    virtual ~Clock() = default;

    // Monotonic time.
    virtual TimePoint now() = 0;
    // Wall-clock time, for system and local time stamps.
    virtual std::chrono::system_clock::time_point systemNow() = 0;
    virtual void sleepUntil(TimePoint deadline) = 0;
    // Waits on `cv` until `ready()` holds or `deadline` passes; `lock` is held on entry, on return
    // and whenever `ready` runs. Returns the last result of `ready()`. Whoever makes ready() true
    // notifies `cv`, as with any condition variable. kNever waits without a time-out.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                           const std::function<bool()>& ready) = 0;

    // now() + d, saturating at kNever.
    TimePoint deadlineAfter(Duration d);
    void sleepFor(Duration d) { sleepUntil(deadlineAfter(d)); }
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Duration timeout,
                 const std::function<bool()>& ready) {
        return waitUntil(lock, cv, deadlineAfter(timeout), ready);
    }
};

// Real time: the steady and the system clocks of the standard library.
class SystemClock final : public Clock {
public:
    TimePoint now() override;
    std::chrono::system_clock::time_point systemNow() override;
    void sleepUntil(TimePoint deadline) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                   const std::function<bool()>& ready) override;
};

// Time that stands still until advance() moves it; sleepers and waiters whose deadline it passes
// wake up. The wall clock starts at `wallStart` and moves with it. Thread-safe.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now());
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    TimePoint now() override;
    std::chrono::system_clock::time_point systemNow() override;
    void sleepUntil(TimePoint deadline) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                   const std::function<bool()>& ready) override;

    void advance(Duration d);
    // Threads sleeping or waiting here with a deadline still ahead. A thread that a step of time
    // woke is not counted while it gets going, so a test never steps again on its account.
    size_t waiters();
    // Blocks, in real time and for at most `realTimeout`, until `thread` sleeps here with its
    // deadline still ahead, and gives that deadline: a test that steps time only to the end of its
    // own thread's sleeps moves it by exactly what that thread sleeps.
    bool awaitSleep(std::thread::id thread, TimePoint& deadline,
                    std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
    // Blocks, in real time and for at most `realTimeout`, until at least `count` threads sleep or
    // wait with a deadline here, so a test advances time only once the thread under test waits.
    bool awaitWaiters(size_t count, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
    // Times a thread began to sleep or to wait with a deadline here. A thread that advance() woke
    // and that waits on begins again, so a test stepping time can tell waits that have seen its
    // last step from those whose threads have not run since.
    uint64_t waitsBegun();
    // As awaitWaiters, and at least `count` waits began after `since` (an earlier waitsBegun()).
    bool awaitFreshWaiters(size_t count, uint64_t since,
                           std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
    // From now on every deadline counts as passed, so no thread stays parked on a clock that is
    // out of service. Waits without a deadline are not affected.
    void release();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The installed clock: the system clock unless a test installed another. Hold the returned pointer
// for the whole of a wait so that the deadline and the wait use the same clock.
std::shared_ptr<Clock> clock();
// Installs `clock` (null restores the system clock) and returns the previous one.
std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> clock);

// Installs a fresh FakeClock for the scope; on exit restores the previous clock and releases the
// fake one.
class FakeClockScope {
public:
    explicit FakeClockScope(std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now());
    ~FakeClockScope();
    FakeClockScope(const FakeClockScope&) = delete;
    FakeClockScope& operator=(const FakeClockScope&) = delete;

    FakeClock& clock() { return *fake_; }
    void advance(Clock::Duration d) { fake_->advance(d); }

private:
    std::shared_ptr<FakeClock> fake_;
    std::shared_ptr<Clock> previous_;
};

}  // namespace platform
