#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

// The seam as other libraries use it: their own mutex, condition variable and predicate.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable_any cv;
    bool posted = false;  // guarded by mutex

    bool waitFor(platform::Clock::Duration timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return platform::clock()->waitFor(lock, cv, timeout, [&] { return posted; });
    }
    void post() {
        std::lock_guard<std::mutex> guard(mutex);
        posted = true;
        cv.notify_all();
    }
};

TEST(FakeClock, InstalledForTheScopeOnly) {
    auto before = platform::clock();
    {
        platform::FakeClockScope scope;
        EXPECT_EQ(platform::clock().get(), &scope.clock());
        const auto t0 = platform::clock()->now();
        const auto w0 = platform::clock()->systemNow();
        scope.advance(1500ms);
        EXPECT_EQ(platform::clock()->now() - t0, 1500ms);
        EXPECT_EQ(platform::clock()->systemNow() - w0, 1500ms);
    }
    EXPECT_EQ(platform::clock(), before);
}

TEST(FakeClock, ConditionWaitEndsOnNotifyOrWhenTheDeadlinePasses) {
    platform::FakeClockScope scope;
    Mailbox box;

    bool timedOut = true;
    std::thread waiter([&] { timedOut = !box.waitFor(100ms); });
    ASSERT_TRUE(scope.clock().awaitWaiters(1));
    scope.advance(100ms);
    waiter.join();
    EXPECT_TRUE(timedOut);

    bool got = false;
    std::thread receiver([&] { got = box.waitFor(100ms); });
    ASSERT_TRUE(scope.clock().awaitWaiters(1));
    box.post();
    receiver.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(scope.clock().waiters(), 0u);
}

TEST(FakeClock, AdvanceWakesOnlyTheWaitsWhoseDeadlinePassed) {
    platform::FakeClockScope scope;
    Mailbox shortBox, longBox;
    bool shortResult = true, longResult = true;
    std::thread shortWait([&] { shortResult = shortBox.waitFor(50ms); });
    std::thread longWait([&] { longResult = longBox.waitFor(200ms); });
    ASSERT_TRUE(scope.clock().awaitWaiters(2));
    scope.advance(50ms);
    shortWait.join();
    EXPECT_FALSE(shortResult);
    longBox.post();  // the long wait was still running and sees the post
    longWait.join();
    EXPECT_TRUE(longResult);
}

TEST(FakeClock, AWaitThatOutlivesAStepBeginsAgain) {
    // A sleeper and a waiter, each 300 ms: every step wakes both, and each waits on afresh.
    platform::FakeClockScope scope;
    Mailbox box;
    bool result = true;
    std::thread waiter([&] { result = box.waitFor(300ms); });
    std::thread sleeper([] { platform::clock()->sleepFor(300ms); });
    uint64_t since = 0;
    for (int step = 0; step < 2; ++step) {
        ASSERT_TRUE(scope.clock().awaitFreshWaiters(2, since)) << step;
        since = scope.clock().waitsBegun();
        scope.advance(100ms);
    }
    ASSERT_TRUE(scope.clock().awaitFreshWaiters(2, since));
    EXPECT_GE(scope.clock().waitsBegun(), since + 2);
    EXPECT_FALSE(scope.clock().awaitFreshWaiters(3, since, 0ms)) << "two threads wait";
    scope.advance(100ms);
    waiter.join();
    sleeper.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(scope.clock().waiters(), 0u);
}

// A wait that a step ended is not counted while its thread gets going: a test stepping time on
// whenever something waits would otherwise step again on its account. Holding the waiter's own
// mutex keeps it from leaving.
TEST(FakeClock, AWaitWhoseDeadlinePassedIsNoLongerCounted) {
    platform::FakeClockScope scope;
    Mailbox box;
    bool result = true;
    std::thread waiter([&] { result = box.waitFor(100ms); });
    ASSERT_TRUE(scope.clock().awaitWaiters(1));
    {
        std::lock_guard<std::mutex> hold(box.mutex);
        scope.advance(100ms);
        EXPECT_EQ(scope.clock().waiters(), 0u);
        EXPECT_FALSE(scope.clock().awaitWaiters(1, 0ms));
    }
    waiter.join();
    EXPECT_FALSE(result);
}

// Only that thread's sleep, not its timed waits nor another thread's sleep.
TEST(FakeClock, AwaitSleepGivesTheDeadlineOfOneThreadsSleep) {
    platform::FakeClockScope scope;
    Mailbox box;
    std::thread waiter([&] { box.waitFor(50ms); });
    std::thread sleeper([] { platform::clock()->sleepFor(300ms); });
    ASSERT_TRUE(scope.clock().awaitWaiters(2));
    platform::Clock::TimePoint until;
    EXPECT_FALSE(scope.clock().awaitSleep(std::this_thread::get_id(), until, 0ms));
    EXPECT_FALSE(scope.clock().awaitSleep(waiter.get_id(), until, 0ms));
    ASSERT_TRUE(scope.clock().awaitSleep(sleeper.get_id(), until, 0ms));
    EXPECT_EQ(until - scope.clock().now(), 300ms);
    scope.advance(300ms);
    sleeper.join();
    waiter.join();
}

TEST(FakeClock, ZeroAndNegativeTimeOutsDoNotBlock) {
    platform::FakeClockScope scope;
    Mailbox box;
    EXPECT_FALSE(box.waitFor(0ms));
    EXPECT_FALSE(box.waitFor(-5ms));
    platform::clock()->sleepFor(0ms);
    EXPECT_EQ(scope.clock().waiters(), 0u);
}

TEST(FakeClock, DeadlinesSaturateInsteadOfOverflowing) {
    platform::FakeClockScope scope;
    EXPECT_EQ(platform::clock()->deadlineAfter(platform::Clock::Duration::max()), platform::Clock::kNever);
}

TEST(SystemClock, ShortWaitTimesOut) {
    // The only real-time wait in the suite, a few milliseconds, to check the seam's real path.
    platform::SystemClock real;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    const auto t0 = real.now();
    EXPECT_FALSE(real.waitFor(lock, cv, 2ms, [] { return false; }));
    EXPECT_GE(real.now() - t0, 2ms);
}

}  // namespace
