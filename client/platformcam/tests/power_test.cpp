// The notifier's thread over the per-user power state that hxsc raises, and the camera hearing it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Support.h"
#include "platformcam/WinEventsNotifier.h"

namespace {

class PowerNotifier : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("platformcam_power_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_ / "run");
        std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
        // A runtime folder of its own: hxsc reaches only this test's process.
        setenv("HX_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
        setenv("HX_REGISTRY_PATH", (folder_ / "registry").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("HX_POWER_CONNECTED_STANDBY");
        unsetenv("HX_RUNTIME_DIR");
        unsetenv("HX_REGISTRY_PATH");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    static void Raise(const std::string& command, const std::string& value = {}) {
        pctest::RaisePower(command, value);
    }
    void Watch(BaseWinEventsNotifier& notifier) {
        notifier.PowerSubscribers().Subscribe([this](PowerEventArgs e) {
            std::lock_guard lock(mutex_);
            seen_.push_back(e.state);
            cv_.notify_all();
        });
    }
    std::vector<int32_t> WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
        return seen_;
    }

    std::filesystem::path folder_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int32_t> seen_;  // guarded by mutex_
};

TEST_F(PowerNotifier, SuspendAndResumeWithoutConnectedStandby) {
    InteractiveWinEventsNotifier notifier;
    Watch(notifier);
    Raise("suspend");
    Raise("resume");
    EXPECT_EQ(WaitFor(2), (std::vector<int32_t>{0, 1}));
}

TEST_F(PowerNotifier, DisplayStateOnlyWithConnectedStandby) {
    {
        InteractiveWinEventsNotifier notifier;  // no connected standby: the display is not heard
        Watch(notifier);
        Raise("display", "off");
        Raise("suspend");
        EXPECT_EQ(WaitFor(1), (std::vector<int32_t>{0}));
    }
    {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    setenv("HX_POWER_CONNECTED_STANDBY", "1", 1);
    InteractiveWinEventsNotifier notifier;
    Watch(notifier);
    Raise("display", "off");
    Raise("display", "dimmed");
    Raise("display", "on");
    EXPECT_EQ(WaitFor(2), (std::vector<int32_t>{0, 1}));
}

TEST_F(PowerNotifier, StartAfterStartAndStopWhenIdle) {
    InteractiveWinEventsNotifier notifier(false);
    notifier.Stop();  // nothing runs
    EXPECT_TRUE(notifier.Start());
    EXPECT_TRUE(notifier.Start());  // the first thread is ended first
    Watch(notifier);
    Raise("suspend");
    EXPECT_EQ(WaitFor(1), (std::vector<int32_t>{0}));
    notifier.Stop();
    notifier.Stop();
}

// A subscriber that stops being interested from inside its call does not stall the thread.
TEST_F(PowerNotifier, ASubscriberMayUnsubscribeFromItsCall) {
    InteractiveWinEventsNotifier notifier;
    int32_t id = -1;
    id = notifier.PowerSubscribers().Subscribe([&](PowerEventArgs) { notifier.PowerSubscribers().Unsubscribe(id); });
    Watch(notifier);
    Raise("suspend");
    Raise("resume");
    EXPECT_EQ(WaitFor(2), (std::vector<int32_t>{0, 1}));
}

}  // namespace
