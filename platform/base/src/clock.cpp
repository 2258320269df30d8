#include "platform/clock.h"

#include <algorithm>
#include <list>
#include <thread>

namespace platform {
namespace {

// Locks and unlocks two locks as one, so that a condition variable releases both atomically with
// going to sleep. Order: the caller's lock, then the clock's.
class BothLocks {
public:
    BothLocks(std::unique_lock<std::mutex>& first, std::unique_lock<std::mutex>& second)
        : first_(first), second_(second) {}
    void lock() {
        first_.lock();
        second_.lock();
    }
    void unlock() {
        second_.unlock();
        first_.unlock();
    }

private:
    std::unique_lock<std::mutex>& first_;
    std::unique_lock<std::mutex>& second_;
};

// Leaked on purpose: detached threads may still read the clock while statics are destroyed.
struct Installed {
    std::mutex mutex;
    std::shared_ptr<Clock> system = std::make_shared<SystemClock>();
    std::shared_ptr<Clock> current = system;
};

Installed& installed() {
    static Installed* instance = new Installed;
    return *instance;
}

}  // namespace

Clock::TimePoint Clock::deadlineAfter(Duration d) {
    const TimePoint start = now();
    if (d <= Duration::zero()) return start;
    if (d >= kNever - start) return kNever;
    return start + d;
}

// --- SystemClock -------------------------------------------------------------------------------

Clock::TimePoint SystemClock::now() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point SystemClock::systemNow() { return std::chrono::system_clock::now(); }

void SystemClock::sleepUntil(TimePoint deadline) {
    if (deadline == kNever) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_until(deadline);
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                            const std::function<bool()>& ready) {
    if (deadline == kNever) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_until(lock, deadline, ready);
}

// --- FakeClock ---------------------------------------------------------------------------------

struct FakeClock::State {
    // A sleep or a wait with a deadline, for as long as its thread is inside the clock.
    struct Wait {
        std::thread::id thread;
        TimePoint deadline;
        std::condition_variable_any* cv;  // null for a sleep
    };

    std::mutex mutex;
    TimePoint now;                                  // guarded by mutex
    std::chrono::system_clock::time_point wall;     // guarded by mutex, moves with now
    bool released = false;                          // guarded by mutex
    std::list<Wait> waits;                          // guarded by mutex
    uint64_t begun = 0;                             // guarded by mutex
    std::condition_variable sleepCv;                // sleepers wait here
    std::condition_variable countCv;                // awaitWaiters waits here

    bool passed(TimePoint deadline) const { return released || now >= deadline; }
    // A thread whose deadline has passed is on its way out, not waiting: counting it would let a
    // test step time again before that thread has run.
    size_t waiting() const {
        return static_cast<size_t>(
            std::count_if(waits.begin(), waits.end(), [&](const Wait& w) { return !passed(w.deadline); }));
    }
    std::list<Wait>::iterator begin(TimePoint deadline, std::condition_variable_any* cv) {
        ++begun;
        countCv.notify_all();
        return waits.insert(waits.end(), Wait{std::this_thread::get_id(), deadline, cv});
    }
    void wakeAll() {
        sleepCv.notify_all();
        for (const Wait& w : waits)
            if (w.cv) w.cv->notify_all();
    }
};

FakeClock::FakeClock(std::chrono::system_clock::time_point wallStart) : state_(std::make_unique<State>()) {
    state_->now = std::chrono::steady_clock::now();
    state_->wall = wallStart;
}

FakeClock::~FakeClock() = default;

Clock::TimePoint FakeClock::now() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->now;
}

std::chrono::system_clock::time_point FakeClock::systemNow() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->wall;
}

void FakeClock::sleepUntil(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    while (!state_->passed(deadline)) {
        const auto wait = state_->begin(deadline, nullptr);
        state_->sleepCv.wait(lock);
        state_->waits.erase(wait);
    }
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, TimePoint deadline,
                          const std::function<bool()>& ready) {
    if (ready()) return true;
    if (deadline == kNever) {
        cv.wait(lock, ready);
        return true;
    }
    for (;;) {
        {
            // The deadline test and going to sleep happen under the clock's mutex, and advance()
            // notifies under it, so an advance between the two cannot be missed.
            std::unique_lock<std::mutex> clockLock(state_->mutex);
            if (state_->passed(deadline)) break;
            const auto wait = state_->begin(deadline, &cv);
            BothLocks both(lock, clockLock);
            cv.wait(both);
            state_->waits.erase(wait);
        }
        if (ready()) return true;
    }
    return ready();
}

void FakeClock::advance(Duration d) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (d > Duration::zero()) {
        state_->now += d;
        state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    state_->wakeAll();
}

size_t FakeClock::waiters() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->waiting();
}

bool FakeClock::awaitWaiters(size_t count, std::chrono::milliseconds realTimeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->countCv.wait_for(lock, realTimeout, [&] { return state_->waiting() >= count; });
}

bool FakeClock::awaitSleep(std::thread::id thread, TimePoint& deadline, std::chrono::milliseconds realTimeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->countCv.wait_for(lock, realTimeout, [&] {
        for (const State::Wait& w : state_->waits) {
            if (w.thread == thread && !w.cv && !state_->passed(w.deadline)) {
                deadline = w.deadline;
                return true;
            }
        }
        return false;
    });
}

uint64_t FakeClock::waitsBegun() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->begun;
}

bool FakeClock::awaitFreshWaiters(size_t count, uint64_t since, std::chrono::milliseconds realTimeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->countCv.wait_for(
        lock, realTimeout, [&] { return state_->waiting() >= count && state_->begun >= since + count; });
}

void FakeClock::release() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->released = true;
    state_->wakeAll();
}

// --- installation ------------------------------------------------------------------------------

std::shared_ptr<Clock> clock() {
    auto& inst = installed();
    std::lock_guard<std::mutex> guard(inst.mutex);
    return inst.current;
}

std::shared_ptr<Clock> setClock(std::shared_ptr<Clock> next) {
    auto& inst = installed();
    std::lock_guard<std::mutex> guard(inst.mutex);
    auto previous = inst.current;
    inst.current = next ? std::move(next) : inst.system;
    return previous;
}

FakeClockScope::FakeClockScope(std::chrono::system_clock::time_point wallStart)
    : fake_(std::make_shared<FakeClock>(wallStart)), previous_(setClock(fake_)) {}

FakeClockScope::~FakeClockScope() {
    setClock(previous_);
    fake_->release();
}

}  // namespace platform
