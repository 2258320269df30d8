// Subscriber lists and the power and device-change messages.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platformcam/WinEventsNotifier.h"

namespace {

// Freed ids are used again before the range grows: after 0 is dropped the next subscriber gets 0,
// and 3 is handed out only once 0, 1 and 2 are all taken.
TEST(WinEventSubscribers, IdsAreTheSmallestFree) {
    WinEventSubscribers<PowerEventArgs> list;
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), 0);
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), 1);
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), 2);
    EXPECT_TRUE(list.Unsubscribe(0));
    // The id is already free, so a second removal reports false.
    EXPECT_FALSE(list.Unsubscribe(0));
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), 0);
    EXPECT_TRUE(list.Unsubscribe(1));
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), 1);
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), 3);
}

TEST(WinEventSubscribers, NoFreeIdGivesMinusOne) {
    // The argument is the highest id, not a count: 2 allows the ids 0, 1 and 2, hence three
    // subscribers.
    WinEventSubscribers<PowerEventArgs> list(2);
    for (int32_t id = 0; id <= 2; ++id) EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), id);
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), -1);
    // A full list recovers as soon as one id is freed.
    EXPECT_TRUE(list.Unsubscribe(1));
    EXPECT_EQ(list.Subscribe([](PowerEventArgs) {}), 1);
}

TEST(WinEventSubscribers, NotifyRunsInIdOrderAndSwallowsExceptions) {
    WinEventSubscribers<PowerEventArgs> list;
    // With nobody subscribed there is nothing to call, and Notify answers false.
    EXPECT_FALSE(list.Notify({0}));
    std::vector<int> calls;
    list.Subscribe([&](PowerEventArgs e) { calls.push_back(10 + e.state); });
    // Sits between two recording subscribers, so the 31 below proves that the exception did not
    // end the round.
    list.Subscribe([&](PowerEventArgs) { throw std::runtime_error("subscriber failed"); });
    list.Subscribe([&](PowerEventArgs e) { calls.push_back(30 + e.state); });
    EXPECT_TRUE(list.Notify({1}));
    // The state is 1, so the first subscriber adds 10 + 1 and the third 30 + 1, in id order.
    EXPECT_EQ(calls, (std::vector<int>{11, 31}));
}

// A subscriber that unsubscribes itself, or subscribes another, runs outside the list's mutex.
TEST(WinEventSubscribers, SubscribersMayChangeTheListFromTheirCall) {
    WinEventSubscribers<PowerEventArgs> list;
    // Captured by reference because the id is known only when Subscribe returns; the first Notify
    // comes after that.
    int32_t self = -1;
    int calls = 0;
    self = list.Subscribe([&](PowerEventArgs) {
        ++calls;
        EXPECT_TRUE(list.Unsubscribe(self));
        list.Subscribe([&](PowerEventArgs) { ++calls; });
    });
    // The join before the checks makes it sound to read the plain int from this thread.
    std::thread notifier([&] { list.Notify({0}); });
    notifier.join();
    EXPECT_EQ(calls, 1);  // the new subscriber was not in the snapshot
    // The first subscriber is gone by now, so only the one it added runs and the count goes from 1
    // to 2.
    EXPECT_TRUE(list.Notify({0}));
    EXPECT_EQ(calls, 2);
}

TEST(WinEventSubscribers, ConcurrentSubscribersAndNotifications) {
    WinEventSubscribers<PowerEventArgs> list;
    // Atomic because subscribers are called from four threads at once.
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const int32_t id = list.Subscribe([&](PowerEventArgs) { ++calls; });
                list.Notify({1});
                EXPECT_TRUE(list.Unsubscribe(id));
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each thread's own subscriber is in the list during its own Notify, which gives at least 4 *
    // 200 = 800 calls. Subscribers of other threads may be caught as well, so the exact total
    // varies.
    EXPECT_GE(calls.load(), 800);
}

// Lays out a POWERBROADCAST_SETTING by hand: 16 bytes for the setting's GUID, the data length at
// offset 16 and the data at offset 20. Only the first data byte carries the state.
std::vector<uint8_t> Setting(uint8_t state) {
    std::vector<uint8_t> record(24, 0);
    const DWORD length = 4;
    std::memcpy(record.data() + 16, &length, sizeof length);
    record[20] = state;
    return record;
}

TEST(WinEventsNotifier, PowerBroadcastTable) {
    struct Case {
        uintptr_t event;
        int display;  // -1: no setting record
        intptr_t result;
        std::vector<int32_t> notified;
    } cases[] = {
        {0x0004, -1, 0, {0}},  // suspend
        {0x0012, -1, 0, {1}},  // automatic resume
        {0x0007, -1, 1, {}},   // resume from suspend: answered, nothing notified
        {0x000A, -1, 1, {}},
        {0x8013, 0, 0, {0}},   // display off
        {0x8013, 1, 0, {1}},   // display on
        {0x8013, 2, 0, {}},    // dimmed
    };
    for (const auto& c : cases) {
        BaseWinEventsNotifier notifier;
        std::vector<int32_t> seen;
        notifier.PowerSubscribers().Subscribe([&](PowerEventArgs e) { seen.push_back(e.state); });
        // The handler receives the record as a bare address, so the vector has to stay alive until
        // OnPowerBroadcast returns.
        auto record = c.display >= 0 ? Setting(uint8_t(c.display)) : std::vector<uint8_t>{};
        const intptr_t data = record.empty() ? 0 : reinterpret_cast<intptr_t>(record.data());
        EXPECT_EQ(notifier.OnPowerBroadcast(c.event, data), c.result) << c.event;
        EXPECT_EQ(seen, c.notified) << c.event << " " << c.display;
    }
}

TEST(WinEventsNotifier, DeviceChangesCarryTheInterfacePath) {
    BaseWinEventsNotifier notifier;
    std::vector<DeviceChangeEventArgs> seen;
    notifier.DeviceChangeSubscribers().Subscribe([&](DeviceChangeEventArgs e) { seen.push_back(e); });
    const std::u16string path = u"\\\\?\\usb#vid_1#a";
    // The fixed part of a device-interface record takes 28 bytes: three 4-byte fields and a
    // 16-byte class GUID. The 15-character path and its terminator add 32, making 60 bytes.
    std::vector<uint8_t> record(28 + (path.size() + 1) * 2, 0);
    // Type 5 marks a device-interface record; the handle type 6 used further down must be ignored
    // even with the arrival event.
    const DWORD size = DWORD(record.size()), type = 5;
    std::memcpy(record.data(), &size, 4);
    std::memcpy(record.data() + 4, &type, 4);
    std::memcpy(record.data() + 28, path.c_str(), (path.size() + 1) * 2);
    const auto header = reinterpret_cast<intptr_t>(record.data());
    // 0x8000 is an arrival and 0x8004 a completed removal; the path is the same for both, and only
    // the removed flag tells them apart.
    EXPECT_EQ(notifier.OnDeviceChange(0x8000, header), 0);
    EXPECT_EQ(notifier.OnDeviceChange(0x8004, header), 0);
    EXPECT_EQ(notifier.OnDeviceChange(0x8001, header), 0);  // other events: nothing
    const DWORD handleType = 6;
    std::memcpy(record.data() + 4, &handleType, 4);
    EXPECT_EQ(notifier.OnDeviceChange(0x8000, header), 0);  // not an interface record
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, path);
    EXPECT_FALSE(seen[0].removed);
    EXPECT_TRUE(seen[1].removed);
}

}  // namespace
