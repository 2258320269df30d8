// The asynchronous callback queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "quorin/AsyncCallbackQueue.h"

namespace {

using namespace std::chrono_literals;
using quorin::AsyncCallbackQueue;
using quorin::PostOutcome;

// A gate the test opens; callbacks wait at it.
struct Gate {
    // Must stay above the future, whose initializer calls get_future on it; members are
    // initialized in declaration order.
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    // May be called once per gate, because a second set_value throws. Waits that begin after the
    // opening return at once, so one gate can let several callbacks through.
    void Open() { promise.set_value(); }
    void Wait() const { future.wait(); }
};

// Three posts that do not wait are followed by one that does. When the last returns Done, the
// first three must have run too, so the full sequence can be checked without sleeping.
TEST(CallbackQueue, RunsInPostingOrderOnOneWorker) {
    std::mutex mutex;
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    {
        AsyncCallbackQueue<int> queue([&](int v) {
            std::lock_guard lock(mutex);
            seen.push_back(v);
            threads.insert(std::this_thread::get_id());
        });
        for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.Post(i, false), PostOutcome::Queued);
        EXPECT_EQ(queue.Post(3, true), PostOutcome::Done);
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    }
    EXPECT_EQ(threads.size(), 1u);
    // The single thread seen must not be the poster's, which rules out a queue that runs a waiting
    // post inline.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Each value carries its poster and its position: 2007 is item 7 of poster 2. Order is checked
// within each poster only, since the interleaving between posters depends on scheduling.
TEST(CallbackQueue, SeveralPostersKeepTheirOwnOrder) {
    std::mutex mutex;
    std::map<int, std::vector<int>> byPoster;
    AsyncCallbackQueue<int> queue([&](int v) {
        std::lock_guard lock(mutex);
        // Keeps the closing -1 out of the map; it serves only as a marker.
        if (v >= 0) byPoster[v / 1000].push_back(v % 1000);
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
        posters.emplace_back([&, p] {
            // Items 0, 50, 100 and 150 wait for their callback, so waiting and plain posts from
            // four threads are mixed in the queue.
            for (int i = 0; i < 200; ++i) queue.Post(p * 1000 + i, i % 50 == 0);
        });
    // The posters must be finished before the marker is posted, or it would not be the last value
    // in the queue.
    for (auto& t : posters) t.join();
    queue.Post(-1, true);  // everything before has run
    std::lock_guard lock(mutex);
    for (int p = 0; p < 4; ++p) {
        std::vector<int> expected(200);
        for (int i = 0; i < 200; ++i) expected[i] = i;
        EXPECT_EQ(byPoster[p], expected) << p;
    }
}

TEST(CallbackQueue, WaitingPostReturnsOnlyAfterItsCallback) {
    Gate gate;
    std::atomic<bool> returned{false};
    // Both values wait at the same gate, so value 1 holds the worker and value 2 cannot start
    // until the gate opens.
    AsyncCallbackQueue<int> queue([&](int) { gate.Wait(); });
    EXPECT_EQ(queue.Post(1, false), PostOutcome::Queued);  // returns although the callback waits
    std::thread waiter([&] {
        EXPECT_EQ(queue.Post(2, true), PostOutcome::Done);
        returned = true;
    });
    // The pause gives a post that returns too early time to show itself. A slow machine cannot
    // make the check fail, because a waiter that has not started leaves the flag false as well.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned);
    gate.Open();
    waiter.join();
    EXPECT_TRUE(returned);
}

// Value 0 occupies the worker while 1 and 2 wait behind it. Stop must then give up the two waiting
// values at once, yet return only when the callback for 0 has ended.
TEST(CallbackQueue, StopFinishesTheRunningCallbackDiscardsTheRestAndReleasesWaiters) {
    Gate started, gate;
    std::atomic<int> calls{0};
    AsyncCallbackQueue<int> queue([&](int v) {
        ++calls;
        if (v == 0) {
            started.Open();
            gate.Wait();
        }
    });
    queue.Post(0, false);
    // Once the callback has started, value 0 is no longer pending, so the count below covers just
    // values 1 and 2.
    started.Wait();
    queue.Post(1, false);
    // The async policy forces a thread now; a deferred call would not post until get, and the loop
    // below would run to its deadline.
    auto waiting = std::async(std::launch::async, [&] { return queue.Post(2, true); });
    // The waiting post must be queued before Stop for it to be discarded rather than dropped.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         queue.Pending() < 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(queue.Pending(), 2u);
    // Needs its own thread because Stop blocks on the callback held at the gate, and the gate is
    // opened from here.
    auto stopping = std::async(std::launch::async, [&] { queue.Stop(); });
    // Returns while the gate is still closed, which shows that waiters are released before the
    // running callback ends.
    EXPECT_EQ(waiting.get(), PostOutcome::Discarded);
    EXPECT_EQ(stopping.wait_for(20ms), std::future_status::timeout);  // the running callback holds it
    gate.Open();
    stopping.get();
    EXPECT_EQ(calls, 1);
    // After Stop a post is refused at once, and a waiting post does not block.
    EXPECT_EQ(queue.Post(3, true), PostOutcome::Dropped);
    EXPECT_EQ(queue.Post(4, false), PostOutcome::Dropped);
    queue.Stop();  // again: at once
    EXPECT_EQ(calls, 1);
}

// Stop may land before, between or after the posts, so the split between outcomes differs by
// round. What must hold is that each of the 3 * 50 = 150 waiting posts returns with an outcome; a
// stranded one would hang the join.
TEST(CallbackQueue, PostsRacingStopAreRunOrDroppedNeverStranded) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> calls{0};
        AsyncCallbackQueue<int> queue([&](int) { ++calls; });
        std::atomic<int> done{0}, dropped{0}, discarded{0};
        std::vector<std::thread> posters;
        for (int p = 0; p < 3; ++p)
            posters.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    switch (queue.Post(i, true)) {
                        case PostOutcome::Done: ++done; break;
                        case PostOutcome::Dropped: ++dropped; break;
                        case PostOutcome::Discarded: ++discarded; break;
                        // A waiting post from a thread other than the worker must never report
                        // that it was merely queued.
                        case PostOutcome::Queued: ADD_FAILURE(); break;
                    }
                }
            });
        queue.Stop();
        for (auto& t : posters) t.join();
        EXPECT_EQ(done + dropped + discarded, 150);
        // Done must match the callbacks that ran exactly, so a dropped or discarded value has not
        // reached the callback.
        EXPECT_EQ(calls, done);
    }
}

TEST(CallbackQueue, ThrowingCallbackDoesNotEndTheWorker) {
    std::atomic<int> ran{0};
    AsyncCallbackQueue<int> queue([&](int v) {
        if (v == 0) throw std::runtime_error("client removal failed");
        if (v == 1) throw 42;
        ++ran;
    });
    queue.Post(0, false);
    // Done means that the callback has ended, even by throwing; the poster is not told of the
    // exception.
    EXPECT_EQ(queue.Post(1, true), PostOutcome::Done);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(queue.Post(i, true), PostOutcome::Done);
    // Values 2, 3 and 4 ran on the worker after two exceptions, one of them not derived from
    // std::exception.
    EXPECT_EQ(ran, 3);
    // The first exception comes out of Stop, once.
    try {
        // Value 0 threw first, so its exception is the one raised here; the 42 from value 1 does
        // not replace it.
        queue.Stop();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "client removal failed");
    }
    EXPECT_NO_THROW(queue.Stop());
}

// The callback for 0 posts 1 and asks to wait. Waiting there would block the only thread that
// could run 1, so the post must return Queued instead.
TEST(CallbackQueue, WaitingPostFromItsOwnWorkerQueuesWithoutWaiting) {
    std::promise<std::vector<PostOutcome>> outcomes;
    std::vector<int> seen;
    std::vector<PostOutcome> inner;
    std::unique_ptr<AsyncCallbackQueue<int>> queue;
    Gate ready;
    queue = std::make_unique<AsyncCallbackQueue<int>>([&](int v) {
        ready.Wait();
        seen.push_back(v);
        if (v == 0) inner.push_back(queue->Post(1, true));
    });
    ready.Open();
    EXPECT_EQ(queue->Post(0, true), PostOutcome::Done);
    // Value 2 is queued behind value 1, so its Done also proves that the nested post has run
    // before the vectors are read.
    EXPECT_EQ(queue->Post(2, true), PostOutcome::Done);
    EXPECT_EQ(inner, (std::vector<PostOutcome>{PostOutcome::Queued}));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

// An empty function is accepted at construction. Calling it throws std::bad_function_call on the
// worker, which is kept like an exception thrown by a callback and comes out of Stop.
TEST(CallbackQueue, EmptyCallbackIsACallbackException) {
    AsyncCallbackQueue<int> queue{std::function<void(int)>()};
    EXPECT_EQ(queue.Post(1, true), PostOutcome::Done);
    EXPECT_THROW(queue.Stop(), std::bad_function_call);
}

// An exception that Stop has not raised is logged by the destructor, provided it derives from
// std::exception. Once Stop has raised it, nothing is left to log.
TEST(CallbackQueue, DestructorLogsAKeptExceptionOnce) {
    struct Case {
        const char* label;
        std::function<void()> raise;
        bool stopFirst;
        size_t records;
    };
    const std::vector<Case> cases = {
        {"kept standard exception", [] { throw std::runtime_error(std::string(1500, 'e')); }, false, 1},
        {"already raised by Stop", [] { throw std::runtime_error("x"); }, true, 0},
        {"not a standard exception", [] { throw 1; }, false, 0},
        {"no exception", [] {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Created outside the queue's scope, so it is still recording when the destructor runs,
        // and new for each case, so the counts do not add up.
        kivtest::RecordingLogger recorder;
        {
            AsyncCallbackQueue<kiv::ClientType> queue([&](kiv::ClientType) { c.raise(); });
            queue.Post(kiv::ClientType{1}, true);
            if (c.stopFirst) {
                EXPECT_ANY_THROW(queue.Stop());
            }
        }
        const auto records = recorder.Records();
        // Stops the test on a wrong count, so that records[0] is not read from an empty list.
        ASSERT_EQ(records.size(), c.records);
        if (c.records) {
            EXPECT_EQ(records[0].level, 30000);
            // The message of 1500 characters is cut to 1023 in the log.
            EXPECT_EQ(records[0].message, std::string(1023, 'e'));
            EXPECT_EQ(records[0].file, "common/AsyncCallbackQueue");
            EXPECT_EQ(records[0].line, 42);
            EXPECT_EQ(records[0].function, "quorin::AsyncCallbackQueue<kiv::ClientType>::~AsyncCallbackQueue<>()");
        }
    }
}

// A keep-alive lives until its value's callback has returned, or until the value is discarded or
// dropped; the callback knows it runs on the worker.
TEST(CallbackQueue, KeepAlivesLastUntilTheirValueIsDone) {
    Gate started, gate;
    std::vector<bool> aliveInCallback, onWorker;
    // Weak pointers let the test watch the lifetimes without extending them.
    std::weak_ptr<int> ran, discarded, dropped;
    AsyncCallbackQueue<int> queue([&](int v) {
        // The lambda names the queue that is still being constructed. This works because the
        // reference is used only once a value has been posted.
        onWorker.push_back(queue.OnWorkerThread());
        if (v == 0) aliveInCallback.push_back(!ran.expired());
        if (v == 1) {
            started.Open();
            gate.Wait();
        }
    });
    EXPECT_FALSE(queue.OnWorkerThread());
    {
        auto keep = std::make_shared<int>(0);
        ran = keep;
        EXPECT_EQ(queue.Post(0, true, std::move(keep)), PostOutcome::Done);
    }
    // Checked straight after the waiting post, so the keep-alive must be released before the
    // waiter is woken.
    EXPECT_TRUE(ran.expired());
    queue.Post(1, false);
    started.Wait();
    {
        auto keep = std::make_shared<int>(2);
        discarded = keep;
        queue.Post(2, false, std::move(keep));
    }
    EXPECT_FALSE(discarded.expired());  // waits behind the running callback
    auto stopping = std::async(std::launch::async, [&] { queue.Stop(); });
    // The long deadline only bounds a failing run; normally the loop ends as soon as Stop has
    // discarded value 2.
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         !discarded.expired() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(discarded.expired());  // released by Stop while the callback still runs
    gate.Open();
    stopping.get();
    {
        auto keep = std::make_shared<int>(3);
        dropped = keep;
        EXPECT_EQ(queue.Post(3, false, std::move(keep)), PostOutcome::Dropped);
    }
    EXPECT_TRUE(dropped.expired());
    EXPECT_EQ(aliveInCallback, (std::vector<bool>{true}));
    // Two entries stand for values 0 and 1. Value 2 was discarded and value 3 dropped, so neither
    // reached the callback.
    EXPECT_EQ(onWorker, (std::vector<bool>{true, true}));
}

// The names are compared as literal text for each type. The one for uint64_t must read unsigned
// __int64, however the platform itself spells that type.
TEST(CallbackQueue, InstanceNamesAreTheFixedTexts) {
    EXPECT_STREQ(quorin::AsyncCallbackQueueName<boost::optional<uint64_t>>::destructor,
                 "quorin::AsyncCallbackQueue<boost::optional<unsigned __int64>>::~AsyncCallbackQueue<>()");
    EXPECT_STREQ(quorin::AsyncCallbackQueueName<KZTCapture::StreamType>::destructor,
                 "quorin::AsyncCallbackQueue<KZTCapture::StreamType>::~AsyncCallbackQueue<>()");
    EXPECT_STREQ(quorin::AsyncCallbackQueueName<std::reference_wrapper<kiv::ActiveStream>>::destructor,
                 "quorin::AsyncCallbackQueue<std::reference_wrapper<kiv::ActiveStream>>::~AsyncCallbackQueue<>()");
    EXPECT_STREQ(quorin::AsyncCallbackQueueName<int>::destructor,
                 "quorin::AsyncCallbackQueue<int>::~AsyncCallbackQueue<>()");
}

}  // namespace
