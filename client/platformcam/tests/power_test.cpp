// The notifier's thread over the per-user power state that hxsc raises, and the camera hearing it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Support.h"
#include "platform/service_sim.h"
#include "platformcam/WinEventsNotifier.h"

namespace {

// Fixture that gives each test its own power state and registry through environment variables, and
// collects the states a notifier reports. Those reports arrive on the notifier's thread, so tests
// wait on the condition variable instead of reading the list directly.
class PowerNotifier : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests apart, including ones that run at the same
        // time in different processes.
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
        // Not set by SetUp but by one test. Clearing it here keeps it from leaking into later
        // tests, even when that test stops early.
        unsetenv("HX_POWER_CONNECTED_STANDBY");
        unsetenv("HX_RUNTIME_DIR");
        unsetenv("HX_REGISTRY_PATH");
        // With an error code remove_all reports file system errors through it instead of throwing,
        // so cleanup cannot fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    static void Raise(const std::string& command, const std::string& value = {}) {
        pctest::RaisePower(command, value);
    }
    // The subscriber uses this fixture's mutex and list, so the notifier must be gone before the
    // fixture is; the tests keep it as a local variable.
    void Watch(BaseWinEventsNotifier& notifier) {
        notifier.PowerSubscribers().Subscribe([this](PowerEventArgs e) {
            std::lock_guard lock(mutex_);
            seen_.push_back(e.state);
            cv_.notify_all();
        });
    }
    // Returns a copy taken under the lock once at least `count` states have come, or whatever
    // there is after 20 seconds. A missing event thus shows up as a failed comparison, not as a
    // hang.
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
        // The first notifier ended with its block. Its states are cleared so that the count for
        // the second one starts from zero.
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    // Set before the second notifier is constructed, so that it starts with connected standby in
    // place.
    setenv("HX_POWER_CONNECTED_STANDBY", "1", 1);
    InteractiveWinEventsNotifier notifier;
    Watch(notifier);
    Raise("display", "off");
    Raise("display", "dimmed");
    Raise("display", "on");
    // Three display changes give two states: off is 0, on is 1 and dimmed reports nothing.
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
    // Stopping twice is allowed; the second call finds nothing running.
    notifier.Stop();
}

// A subscriber that stops being interested from inside its call does not stall the thread.
TEST_F(PowerNotifier, ASubscriberMayUnsubscribeFromItsCall) {
    InteractiveWinEventsNotifier notifier;
    int32_t id = -1;
    // Subscribed before Watch, so it gets the lower id and runs first. If its call stalled, the
    // states awaited below would never reach the list. The id is captured by reference and is set
    // before any event is raised.
    id = notifier.PowerSubscribers().Subscribe([&](PowerEventArgs) { notifier.PowerSubscribers().Unsubscribe(id); });
    Watch(notifier);
    Raise("suspend");
    Raise("resume");
    EXPECT_EQ(WaitFor(2), (std::vector<int32_t>{0, 1}));
}

}  // namespace

namespace {

// Raises device-interface changes as the host's device events would.
class ScriptedDevices final : public platform::service::DeviceEventProvider {
public:
    uint64_t subscribe(platform::service::DeviceChangeCallback callback) override {
        std::lock_guard lock(mutex_);
        callbacks_[next_] = std::move(callback);
        // Tokens only count upward, so a token is not handed out again after its callback is
        // removed.
        return next_++;
    }
    void unsubscribe(uint64_t token) override {
        std::lock_guard lock(mutex_);
        callbacks_.erase(token);
    }
    // Copies the callbacks under the lock and calls them after releasing it. A callback can
    // therefore subscribe or unsubscribe here without locking the same mutex twice.
    void Raise(platform::service::DeviceChange change, const std::u16string& name) {
        std::vector<platform::service::DeviceChangeCallback> callbacks;
        {
            std::lock_guard lock(mutex_);
            for (auto& [token, callback] : callbacks_) callbacks.push_back(callback);
        }
        for (auto& callback : callbacks) callback(change, name);
    }
    size_t Subscribed() {
        std::lock_guard lock(mutex_);
        return callbacks_.size();
    }

private:
    std::mutex mutex_;
    std::map<uint64_t, platform::service::DeviceChangeCallback> callbacks_;  // guarded by mutex_
    uint64_t next_ = 1;
};

TEST_F(PowerNotifier, DeviceInterfacesOfTheClassArriveAndLeave) {
    auto devices = std::make_shared<ScriptedDevices>();
    // Installed before the notifier is constructed, since the notifier registers with the provider
    // in place at that time. The earlier provider is put back at the end.
    auto previous = platform::service::setDeviceEventProvider(devices);
    // Declared outside the block so that it outlives the notifier whose subscriber writes to it.
    std::vector<DeviceChangeEventArgs> seen;
    {
        InteractiveWinEventsNotifier notifier;
        ASSERT_EQ(devices->Subscribed(), 1u);
        notifier.DeviceChangeSubscribers().Subscribe([&](DeviceChangeEventArgs e) {
            std::lock_guard lock(mutex_);
            seen.push_back(std::move(e));
            cv_.notify_all();
        });
        // The GUID that ends each name is its interface class, and it is what separates this
        // device from the camera interface below.
        const std::u16string usb = u"\\\\?\\USB#VID_0BDA&PID_5850#6&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        const std::u16string camera = u"\\\\?\\USB#VID_0BDA&PID_5850&MI_00#6&1#{e5323777-f976-4f5b-9b55-b94699c46e44}";
        devices->Raise(platform::service::DeviceChange::Arrival, usb);
        devices->Raise(platform::service::DeviceChange::Arrival, camera);  // another class: not heard
        devices->Raise(platform::service::DeviceChange::RemoveComplete, usb);
        // Declared after the notifier, so it is released before the notifier is destroyed; its
        // thread may need this mutex to finish a call.
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= 2; }));
        EXPECT_EQ(seen[0].path, usb);
        EXPECT_FALSE(seen[0].removed);
        EXPECT_EQ(seen[1].path, usb);
        EXPECT_TRUE(seen[1].removed);
    }
    EXPECT_EQ(devices->Subscribed(), 0u);  // the stopped notifier's registration is gone
    // The notifier has ended, so the list can be read without the lock. It still holds only the
    // arrival and the removal of the USB device.
    EXPECT_EQ(seen.size(), 2u);
    platform::service::setDeviceEventProvider(previous);
}

}  // namespace
