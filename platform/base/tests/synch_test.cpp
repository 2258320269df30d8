/*
 * Checks the Win32-style events, mutexes, threads, critical sections and queued calls of the
 * platform layer, with time under the test's control. Most handles go through the fixture, which
 * closes them when the test ends, and helper threads report what they saw through their exit
 * codes. Tests of a timed wait follow a fixed order: start the thread, wait until the fake clock
 * counts it as waiting, then advance the clock. Advancing first would let the wait begin at the
 * later time and its deadline would not be reached.
 */
#include "platform/synch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"

using namespace std::chrono_literals;

namespace {

// Every test runs on a fake clock: a time-out only passes when the test advances time.
class KernelObjects : public ::testing::Test {
protected:
    // The fake clock is still installed here, because members are destroyed after this body. A
    // creation that failed may have left a null handle in the list; CloseHandle just returns FALSE
    // for it.
    ~KernelObjects() override {
        for (HANDLE h : handles_) CloseHandle(h);
    }
    HANDLE event(bool manualReset, bool initialState) {
        HANDLE h = CreateEventW(nullptr, manualReset, initialState, nullptr);
        EXPECT_NE(h, nullptr);
        return keep(h);
    }
    // Hands the handle to the fixture and returns it, so a creation call can be wrapped in place.
    // A test must not close a kept handle itself, or the destructor would close it a second time.
    HANDLE keep(HANDLE h) {
        handles_.push_back(h);
        return h;
    }
    // Starts a thread that runs `body` and ends with its result as exit code.
    HANDLE start(std::function<DWORD()> body) {
        HANDLE h = platform::startThread(std::move(body));
        EXPECT_NE(h, nullptr);
        return keep(h);
    }
    // Waits for the thread to end before asking for its code, as a running thread reports
    // STILL_ACTIVE instead. It uses EXPECT because the ASSERT macros cannot be used in a function
    // that returns a value.
    DWORD exitCodeOf(HANDLE thread) {
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        return code;
    }
    // Blocks until n threads wait on the fixture's clock; call it before advancing time. A failed
    // ASSERT leaves only this helper, not the test that called it.
    void waitForWaiters(size_t n) { ASSERT_TRUE(fake_.clock().awaitWaiters(n)) << "no thread started waiting"; }

    platform::FakeClockScope fake_;
    std::vector<HANDLE> handles_;
};

TEST_F(KernelObjects, ManualResetStaysSignalledAutoResetReleasesOneWait) {
    const struct {
        bool manual;
        DWORD secondWait;
    } cases[] = {{true, WAIT_OBJECT_0}, {false, WAIT_TIMEOUT}};
    // Both kinds take the same steps and differ in the second zero wait alone: the manual event is
    // still signalled, while the auto-reset one was used up by the first wait.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manual ? "manual reset" : "auto reset");
        HANDLE e = event(c.manual, false);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(e, 0), c.secondWait);
        // Sets and resets with no wait between, so the time-out that follows is due to ResetEvent
        // and not to a wait that took the signal.
        ASSERT_TRUE(SetEvent(e));
        ASSERT_TRUE(ResetEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
}

TEST_F(KernelObjects, InitialStateIsHonoured) {
    EXPECT_EQ(WaitForSingleObject(event(false, true), 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event(true, true), 0), WAIT_OBJECT_0);
    // The Ex form takes both settings as flag bits. Two successful waits show that both arrived:
    // the first needs the initial state, the second needs manual reset.
    HANDLE ex = keep(CreateEventExA(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET | CREATE_EVENT_INITIAL_SET,
                                    SYNCHRONIZE | EVENT_MODIFY_STATE));
    EXPECT_EQ(WaitForSingleObject(ex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(ex, 0), WAIT_OBJECT_0);
    // 0x4 is neither the manual-reset bit (0x1) nor the initial-set bit (0x2), so the call must
    // fail rather than ignore it.
    EXPECT_EQ(CreateEventExA(nullptr, nullptr, 0x4, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelObjects, WaitAnyReturnsLowestSignalledIndexAndTakesOnlyThatOne) {
    // Events 1 and 2 start signalled and event 0 does not, so three polls give index 1, index 2
    // and then a time-out, each success using up one auto-reset event.
    HANDLE e[3] = {event(false, false), event(false, true), event(false, true)};
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);  // index 2 was left signalled
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);

    // Set in the reverse of index order: the result must be 0, which shows that the position in
    // the array decides and not which event was signalled first.
    SetEvent(e[2]);
    SetEvent(e[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0);
}

TEST_F(KernelObjects, WaitAllTakesEverythingAtOnceOrNothing) {
    // Only the first event is signalled, so the wait-all fails. The single wait after it proves
    // that the first event's signal was not used up along the way.
    HANDLE e[2] = {event(false, true), event(false, false)};
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(e[0], 0), WAIT_OBJECT_0) << "a failed wait-all must not reset the first event";

    SetEvent(e[0]);
    SetEvent(e[1]);
    EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 0), WAIT_TIMEOUT) << "both auto-reset events are taken";
}

TEST_F(KernelObjects, BlockedWaitAllWakesOnlyWhenTheLastObjectIsSignalled) {
    HANDLE e[2] = {event(true, false), event(true, false)};
    HANDLE go = event(false, false);
    HANDLE waiter = start([&] { return WaitForMultipleObjects(2, e, TRUE, INFINITE); });
    SetEvent(e[0]);
    // Holds whether or not the waiter has reached its wait yet, since e[1] is still unset and the
    // thread cannot end before it is set.
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_TIMEOUT);
    // Let a second thread set the other event, so the wake-up crosses threads.
    HANDLE setter = start([&] {
        WaitForSingleObject(go, INFINITE);
        return SetEvent(e[1]) ? 0u : 1u;
    });
    SetEvent(go);
    EXPECT_EQ(exitCodeOf(waiter), WAIT_OBJECT_0);
    EXPECT_EQ(exitCodeOf(setter), 0u);
}

TEST_F(KernelObjects, TimeOutPassesOnlyWhenFakeTimeReachesIt) {
    HANDLE e = event(false, false);
    // The deadline is 100 ms of fake time: after 99 ms the thread must still run, and the one
    // further millisecond ends the wait.
    HANDLE waiter = start([&] { return WaitForSingleObject(e, 100); });
    waitForWaiters(1);
    fake_.advance(99ms);
    EXPECT_EQ(WaitForSingleObject(waiter, 0), WAIT_TIMEOUT) << "still waiting at 99 ms";
    fake_.advance(1ms);
    EXPECT_EQ(exitCodeOf(waiter), WAIT_TIMEOUT);
}

TEST_F(KernelObjects, SignalBeforeTheDeadlineWins) {
    HANDLE e[2] = {event(false, false), event(false, false)};
    HANDLE waiter = start([&] { return WaitForMultipleObjects(2, e, FALSE, 2000); });
    waitForWaiters(1);
    // One millisecond short of the 2000 ms limit. The event set now ends the wait with index 1,
    // and the clock is not moved again.
    fake_.advance(1999ms);
    SetEvent(e[1]);
    EXPECT_EQ(exitCodeOf(waiter), WAIT_OBJECT_0 + 1);
}

TEST_F(KernelObjects, WaitAllTimesOutAgainstTheFakeClock) {
    // The first event is signalled throughout, so the time-out shows that one ready object out of
    // two does not satisfy a wait-all.
    HANDLE e[2] = {event(true, true), event(true, false)};
    HANDLE waiter = start([&] { return WaitForMultipleObjects(2, e, TRUE, 2000); });
    waitForWaiters(1);
    fake_.advance(2000ms);
    EXPECT_EQ(exitCodeOf(waiter), WAIT_TIMEOUT);
}

TEST_F(KernelObjects, ThreadJoinWithTimeOut) {
    HANDLE release = event(true, false);
    HANDLE worker = start([&] {
        WaitForSingleObject(release, INFINITE);
        return 42u;
    });
    // The worker is held by the unset event, so its code must read as STILL_ACTIVE here, whether
    // or not it has begun to run.
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(worker, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    // A third thread does the timed join, leaving the test thread free to advance the clock. The
    // join's time-out must not disturb the worker, which later still ends with 42.
    HANDLE joiner = start([&] { return WaitForSingleObject(worker, 500); });
    waitForWaiters(1);
    fake_.advance(500ms);
    EXPECT_EQ(exitCodeOf(joiner), WAIT_TIMEOUT);

    SetEvent(release);
    EXPECT_EQ(exitCodeOf(worker), 42u);
}

TEST_F(KernelObjects, SleepEndsWhenFakeTimePasses) {
    HANDLE sleeper = start([] {
        Sleep(100);
        return 7u;
    });
    waitForWaiters(1);
    fake_.advance(100ms);
    EXPECT_EQ(exitCodeOf(sleeper), 7u);
}

TEST_F(KernelObjects, EndingTheFakeClockWakesTimedWaiters) {
    HANDLE e = event(false, false);
    HANDLE waiter = nullptr;
    {
        // The waiter starts under this inner clock, and awaitWaiters confirms that before the
        // scope closes. No time is advanced: leaving the block alone must end the 60-second wait
        // as a time-out, or the join below would hang.
        platform::FakeClockScope inner;
        waiter = start([&] { return WaitForSingleObject(e, 60'000); });
        ASSERT_TRUE(inner.clock().awaitWaiters(1));
    }
    EXPECT_EQ(exitCodeOf(waiter), WAIT_TIMEOUT);
}

TEST_F(KernelObjects, MutexIsRecursiveAndOwnedByOneThread) {
    // TRUE makes the creating thread the owner at once. The wait that follows adds a second level,
    // so two releases are needed before another thread can take the mutex.
    HANDLE m = keep(CreateMutexW(nullptr, TRUE, nullptr));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion

    HANDLE checked = event(true, false);
    HANDLE other = start([&] {
        // Exit codes tell which step failed: 1 for a release by a non-owner that was not refused
        // with ERROR_NOT_OWNER, 2 for a zero wait that did not time out, 3 for the later blocking
        // wait and 4 for the final release.
        const DWORD early = (ReleaseMutex(m) || GetLastError() != ERROR_NOT_OWNER) ? 1u
                            : WaitForSingleObject(m, 0) != WAIT_TIMEOUT                ? 2u
                                                                                       : 0u;
        SetEvent(checked);
        if (early) return early;
        if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 3u;
        return ReleaseMutex(m) ? 0u : 4u;
    });
    // The first release must come after the other thread's early checks, which rely on the mutex
    // being held.
    ASSERT_EQ(WaitForSingleObject(checked, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_TIMEOUT) << "one level of ownership is still held";
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(exitCodeOf(other), 0u);
    // Both levels are given back by now, so a third release by the former owner is refused like
    // one from a stranger.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST_F(KernelObjects, NamedEventOpensTheSameObject) {
    HANDLE first = keep(CreateEventA(nullptr, TRUE, FALSE, "Finished handling callback event"));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // The narrow and the wide name must meet in one name space. This call asks for auto reset, but
    // the object exists already and keeps its manual reset; the caller gets a second, different
    // handle to it.
    HANDLE second = keep(CreateEventW(nullptr, FALSE, FALSE, u"Finished handling callback event"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "the first creator's manual reset holds";

    // Events and mutexes share their names: asking for a mutex under an event's name fails instead
    // of making a new object.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Finished handling callback event"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(KernelObjects, BadHandlesAndArgumentsFail) {
    HANDLE closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(closed));
    int local = 0;
    // Covers null, the invalid marker, a handle that was valid until it was closed, and the
    // address of something that was never a handle.
    HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, closed, &local};
    for (HANDLE h : bad) {
        // Clears the error first, so the code read after CloseHandle must have been set by that
        // call.
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }

    HANDLE m = keep(CreateMutexW(nullptr, FALSE, nullptr));
    EXPECT_FALSE(SetEvent(m)) << "a mutex is not an event";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE e = event(true, true);
    // A wait-all may not list the same object twice, even when it is signalled.
    HANDLE twice[2] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // One more handle than the limit; the event is signalled, so a call that skipped the count
    // check would succeed.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelObjects, CriticalSectionIsRecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    // This thread has entered twice, so the other must be refused. Its exit code is read before
    // the two leaves, which keeps the section held during the attempt.
    HANDLE other = start([&] { return TryEnterCriticalSection(&cs) ? 1u : 0u; });
    EXPECT_EQ(exitCodeOf(other), 0u);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    HANDLE after = start([&] {
        if (!TryEnterCriticalSection(&cs)) return 1u;
        LeaveCriticalSection(&cs);
        return 0u;
    });
    EXPECT_EQ(exitCodeOf(after), 0u);
    DeleteCriticalSection(&cs);
}

TEST_F(KernelObjects, CreateThreadPassesTheParameterAndReportsBadArguments) {
    DWORD id = 0;
    DWORD parameter = 9;
    // Static, so that the lambda can reach it without a capture; a capturing lambda does not
    // convert to the plain function pointer CreateThread takes.
    static DWORD seenId = 0;
    HANDLE t = keep(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            seenId = GetCurrentThreadId();
            return *static_cast<DWORD*>(p) + 1;
        },
        &parameter, 0, &id));
    // The thread returns its parameter plus one, 9 + 1 = 10. Waiting for its end also makes seenId
    // ready to read and keeps the local parameter alive while the thread uses it.
    EXPECT_EQ(exitCodeOf(t), 10u);
    EXPECT_EQ(seenId, id);
    EXPECT_NE(id, GetCurrentThreadId());

    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(KernelObjects, AlertableWaitRunsQueuedCallsOnItsThreadAndEndsWithIoCompletion) {
    HANDLE never = event(true, false);
    // Queued before the wait: the calls run in order at once, the object is not waited for; an
    // ordinary wait leaves them queued.
    std::vector<int> ran;
    auto self = platform::currentApcTarget();
    ASSERT_TRUE(platform::queueApc(self, [&] { ran.push_back(1); }));
    ASSERT_TRUE(platform::queueApc(self, [&] { ran.push_back(2); }));
    EXPECT_EQ(WaitForSingleObject(never, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObjectEx(never, 0, FALSE), WAIT_TIMEOUT);
    EXPECT_TRUE(ran.empty());
    // An infinite wait on an event that is not set: it can return just because the queued calls
    // ran.
    EXPECT_EQ(WaitForSingleObjectEx(never, INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // The queue is empty again, so an alertable wait behaves like an ordinary one.
    EXPECT_EQ(WaitForSingleObjectEx(never, 0, TRUE), WAIT_TIMEOUT);

    // Queued while another thread waits (fake time never reaches its time-out): the wait ends on
    // that thread.
    std::mutex targetMutex;
    std::shared_ptr<platform::ApcTarget> target;
    DWORD ranOn = 0;
    HANDLE waiter = start([&] {
        {
            std::lock_guard lock(targetMutex);
            target = platform::currentApcTarget();
        }
        return WaitForMultipleObjectsEx(1, &never, FALSE, 60000, TRUE);
    });
    // The waiter stores its target before it begins to wait, so once it is counted here the target
    // is set.
    waitForWaiters(1);
    std::shared_ptr<platform::ApcTarget> other;
    {
        std::lock_guard lock(targetMutex);
        other = target;
    }
    ASSERT_TRUE(platform::queueApc(other, [&] { ranOn = GetCurrentThreadId(); }));
    EXPECT_EQ(exitCodeOf(waiter), WAIT_IO_COMPLETION);
    EXPECT_NE(ranOn, 0u);
    EXPECT_NE(ranOn, GetCurrentThreadId());
}

TEST_F(KernelObjects, CallsForAnEndedThreadAreDroppedWithWhatTheyHold) {
    std::shared_ptr<platform::ApcTarget> target;
    auto held = std::make_shared<int>(0);
    // join() returns after the thread's own clean-up, which a signalled handle does not promise.
    std::thread thread([&] {
        target = platform::currentApcTarget();
        platform::queueApc(target, [held] { ++*held; });  // never waited for
    });
    thread.join();
    // The queued lambda held a second reference. A count of 1 shows that it was destroyed with the
    // thread, and *held staying 0 below shows that it did not run.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(platform::queueApc(target, [held] { ++*held; }));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
    EXPECT_FALSE(platform::queueApc(nullptr, [] {}));
}

}  // namespace
