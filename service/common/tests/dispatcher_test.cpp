// Dispatcher: every post its own task, reaping in order, the destructor's wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "service/common/Dispatcher.h"
#include "service/common/LogUtil.h"

namespace {

using namespace std::chrono_literals;

// Finishing a task and its handle turning ready are two steps; this waits (bounded, in real time)
// for the second.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Tasks that sleep on the installed fake clock for a given time.
std::function<void()> sleeper(std::chrono::seconds d, std::atomic<int>& done) {
    return [d, &done] {
        platform::clock()->sleepFor(d);
        ++done;
    };
}

TEST(DispatcherTest, ReapsFinishedTasksAndKeepsRunningOnesInOrder) {
    platform::FakeClockScope fake;
    std::atomic<int> done{0};
    Dispatcher dispatcher;
    EXPECT_EQ(dispatcher.HeldTasks(), 0u);
    dispatcher.Post(sleeper(3s, done));
    EXPECT_EQ(dispatcher.HeldTasks(), 1u);
    dispatcher.Post(sleeper(1s, done));
    dispatcher.Post(sleeper(2s, done));
    ASSERT_TRUE(fake.clock().awaitWaiters(3));
    EXPECT_EQ(dispatcher.ReapFinished(), 3u);  // all still running

    // The middle one ends first: only its handle goes.
    fake.advance(1s);
    ASSERT_TRUE(eventually([&] { return dispatcher.ReapFinished() == 2u; }));
    EXPECT_EQ(done, 1);
    fake.advance(1s);
    ASSERT_TRUE(eventually([&] { return dispatcher.ReapFinished() == 1u; }));
    fake.advance(1s);
    ASSERT_TRUE(eventually([&] { return done == 3; }));
    // A post reaps what finished before it starts its own task.
    ASSERT_TRUE(eventually([&] { return dispatcher.ReapFinished() == 0u; }));
}

TEST(DispatcherTest, PostReapsAndTheTaskKeepsItsCapturesUntilThen) {
    auto token = std::make_shared<int>(1);
    std::promise<void> ran;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    Dispatcher dispatcher;
    dispatcher.Post([token, &ran] { ran.set_value(); });
    ran.get_future().wait();
    // The finished task still holds its copy until its handle is dropped.
    EXPECT_EQ(token.use_count(), 2);
    ASSERT_TRUE(eventually([&] { return dispatcher.ReapFinished() == 0u; }));
    EXPECT_EQ(token.use_count(), 1);

    dispatcher.Post([open] { open.wait(); });
    dispatcher.Post([open] { open.wait(); });
    EXPECT_EQ(dispatcher.HeldTasks(), 2u);
    gate.set_value();
}

TEST(DispatcherTest, TasksRunOffThePosterAndOverlap) {
    const auto poster = std::this_thread::get_id();
    std::promise<std::thread::id> where;
    std::atomic<int> arrived{0};
    std::promise<void> both;
    std::shared_future<void> bothArrived = both.get_future().share();
    Dispatcher dispatcher;  // after what its tasks use: its destructor waits for them first
    dispatcher.Post([&] { where.set_value(std::this_thread::get_id()); });
    EXPECT_NE(where.get_future().get(), poster);

    // The same function posted twice: two tasks that run at once (each waits for the other).
    const std::function<void()> meet = [&] {
        if (++arrived == 2) both.set_value();
        bothArrived.wait();
    };
    dispatcher.Post(meet);
    dispatcher.Post(meet);
    EXPECT_EQ(bothArrived.wait_for(10s), std::future_status::ready);
}

class RecordingLogger final : public tqsdk::KZTBaseImpl {
public:
    int32_t SetName(const WCHAR*) override { return 0; }
    int32_t Configure(int32_t, const WCHAR*, int32_t) override { return 0; }
    bool IsConfigured() override { return true; }
    int32_t SetLevel(int32_t) override { return 0; }
    bool IsLevelEnabled(int32_t) override { return true; }
    int32_t GetLevel() override { return 0; }
    void Log(int32_t level, const char* message, const char*, int32_t, const char*) override {
        std::lock_guard lock(mutex);
        records.emplace_back(level, message);
    }
    void LogWide(int32_t, const WCHAR*, const char*, int32_t, const char*) override {}
    void Reserved1(int32_t, int32_t) override {}
    void Reserved2(int32_t, int32_t) override {}
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> records;
};

TEST(DispatcherTest, ThrowingTaskIsLoggedAndReapedLikeAnyOther) {
    RecordingLogger recorder;
    tqsdk::LogUtil::Module().ReplaceLoggerForTesting(&recorder);
    {
        std::atomic<int> after{0};
        Dispatcher dispatcher;
        dispatcher.Post([] { throw std::runtime_error("watchdog failed"); });
        dispatcher.Post([] { throw 7; });
        ASSERT_TRUE(eventually([&] { return dispatcher.ReapFinished() == 0u; }));
        dispatcher.Post([&] { ++after; });
        ASSERT_TRUE(eventually([&] { return after == 1; }));
    }
    tqsdk::LogUtil::Module().ReplaceLoggerForTesting(nullptr);
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.records.size(), 2u);
    std::sort(recorder.records.begin(), recorder.records.end());
    EXPECT_EQ(recorder.records[0], (std::pair<int32_t, std::string>{tqsdk::LOG_ERROR, "Dispatched task failed: unknown exception"}));
    EXPECT_EQ(recorder.records[1], (std::pair<int32_t, std::string>{tqsdk::LOG_ERROR, "Dispatched task failed: watchdog failed"}));
}

TEST(DispatcherTest, DestructorWaitsForRunningTasks) {
    platform::FakeClockScope fake;
    std::atomic<int> done{0};
    auto dispatcher = std::make_unique<Dispatcher>();
    dispatcher->Post(sleeper(6s, done));
    dispatcher->Post(sleeper(6s, done));
    ASSERT_TRUE(fake.clock().awaitWaiters(2));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        dispatcher.reset();
        destroyed = true;
    });
    // Still blocked: no task could finish while the clock stands.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(destroyed);
    fake.advance(6s);
    destroyer.join();
    EXPECT_EQ(done, 2);

    // An empty dispatcher goes at once.
    Dispatcher().~Dispatcher();
}

}  // namespace
