// The streaming-status hub: the initial report, change detection, released and failing subscribers,
// and handlers that call the hub back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RecordingLogger.h"
#include "kiv/CaptureDeviceClientNotifiation.h"

namespace {

using Info = kiv::ClientsNotification::DeviceStreamingInfo;
using Hub = kiv::CaptureDeviceClientNotifiation;
// Upper bound for the waits below. They go on as soon as their condition holds, so a long bound
// costs nothing when the hub works and turns a hang into a failed check.
constexpr std::chrono::seconds kPatience{20};

// Fills the first four entries whatever numOfStreams says and leaves the later ones zero. Reports
// built with different client counts compare unequal, so Status(1) followed by Status(2) is a
// change, while Status(1) twice is not.
Info Status(int32_t clients, int32_t numOfStreams = 4) {
    Info info{};
    info.deviceModel = KZTCapture::DEVICE_MODEL_M710;
    info.numOfStreams = numOfStreams;
    const uint32_t types[4] = {1, 2, 8, 16};
    for (int i = 0; i < 4; ++i) info.streams[i] = {types[i], clients, clients};
    return info;
}

// Records what a subscription receives.
struct Recorder {
    std::mutex mutex;
    std::vector<Info> seen;
    // The returned handler holds a pointer to this recorder, so the recorder has to outlive the
    // calls made through it. The lock is needed because reports may arrive on another thread while
    // a test reads.
    Hub::Handler Handler() {
        return [this](Info info) {
            std::lock_guard lock(mutex);
            seen.push_back(info);
        };
    }
    // Returns a copy taken under the lock, so the caller can compare it while further reports are
    // being appended.
    std::vector<Info> Seen() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// Counts the records whose whole message matches and skips other log output. Each match is also
// checked for level and source position, so a change to the logged file, line or function text
// fails the tests that use this helper.
size_t DiedCount(kivtest::RecordingLogger& log, const std::string& text) {
    size_t n = 0;
    for (const auto& r : log.Records()) {
        if (r.message != "Client died: " + text) continue;
        ++n;
        EXPECT_EQ(r.level, 30000);
        EXPECT_EQ(r.file, "CaptureDeviceClientNotification");
        EXPECT_EQ(r.line, 18);
        EXPECT_EQ(r.function,
                  "void kiv::CaptureDeviceClientNotifiation::OnClientStreamingUpdate(kiv::ClientsNotification::"
                  "DeviceStreamingInfo)");
    }
    return n;
}

TEST(StreamingStatus, AFreshHubReportsZerosAtOnce) {
    Hub hub;
    EXPECT_EQ(hub.QueryDeviceStreamingInfo(), Info{});
    Recorder r;
    auto subscription = hub.SubscribeClientStreamingUpdate(r.Handler());
    // There is no wait before this check: the initial report has to be in the recorder by the time
    // the subscribe call returns.
    EXPECT_EQ(r.Seen(), (std::vector<Info>{Info{}}));
}

TEST(StreamingStatus, OnlyChangesAreSentAndEveryEntryCounts) {
    Hub hub;
    Recorder r;
    auto subscription = hub.SubscribeClientStreamingUpdate(r.Handler());
    Info beyond = Status(1);
    beyond.streams[6].numOfClients = 1;  // past numOfStreams, still a change
    struct Row {
        Info info;
        bool sent;
    };
    // Each row is compared with the report just before it, not with all earlier ones. The last
    // Status(1) is therefore sent again, since Status(2) came in between, and the subscriber ends
    // up with five reports: the initial one and the four rows marked true.
    const Row rows[] = {{Info{}, false}, {Status(1), true}, {Status(1), false}, {beyond, true},
                        {beyond, false}, {Status(2), true}, {Status(1), true}};
    std::vector<Info> expected{Info{}};
    for (const Row& row : rows) {
        hub.OnClientStreamingUpdate(row.info);
        if (row.sent) expected.push_back(row.info);
        // The query must return the new report as soon as the post returns, before delivery to
        // subscribers has been waited for.
        EXPECT_EQ(hub.QueryDeviceStreamingInfo(), row.info);
    }
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    EXPECT_EQ(r.Seen(), expected);
}

TEST(StreamingStatus, AReleasedSubscriptionIsLoggedOnceAndTheOthersStillReceive) {
    kivtest::RecordingLogger log;
    Hub hub;
    Recorder first, second;
    auto s1 = hub.SubscribeClientStreamingUpdate(first.Handler());
    auto s2 = hub.SubscribeClientStreamingUpdate(second.Handler());
    // Releasing the subscription logs nothing by itself that this test relies on; the hub is
    // expected to notice it while handling the next change.
    s1.reset();
    hub.OnClientStreamingUpdate(Status(1));
    EXPECT_EQ(DiedCount(log, "bad_weak_ptr"), 1u);
    hub.OnClientStreamingUpdate(Status(2));
    // Still one record after a second change, which shows that the dead entry was dropped and not
    // merely skipped.
    EXPECT_EQ(DiedCount(log, "bad_weak_ptr"), 1u);
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    EXPECT_EQ(first.Seen().size(), 1u);
    EXPECT_EQ(second.Seen(), (std::vector<Info>{Info{}, Status(1), Status(2)}));
}

TEST(StreamingStatus, AThrowingHandlerIsCalledOnceAndLoggedOnce) {
    kivtest::RecordingLogger log;
    Hub hub;
    int calls = 0;
    Recorder other;
    auto failing = hub.SubscribeClientStreamingUpdate([&](Info info) {
        if (info == Info{}) return;  // the initial report
        ++calls;
        throw std::runtime_error("handler refused");
    });
    auto fine = hub.SubscribeClientStreamingUpdate(other.Handler());
    // The first change makes the handler throw. The changes with 2 and 3 clients must then bypass
    // it, so calls stays at 1, while the other recorder gets the initial report plus three
    // changes, four in all.
    for (int i = 1; i <= 3; ++i) hub.OnClientStreamingUpdate(Status(i));
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(DiedCount(log, "handler refused"), 1u);
    EXPECT_EQ(other.Seen().size(), 4u);
}

TEST(StreamingStatus, AnExceptionOfAnotherKindFailsOnlyItsSubscription) {
    kivtest::RecordingLogger log;
    Hub hub;
    auto s = hub.SubscribeClientStreamingUpdate([](Info info) {
        // An int is not a std::exception, so there is no text to log and the hub falls back to
        // "unknown exception". The initial report has zero streams and passes without throwing.
        if (info.numOfStreams) throw 3;
    });
    Recorder other;
    auto fine = hub.SubscribeClientStreamingUpdate(other.Handler());
    EXPECT_NO_THROW(hub.OnClientStreamingUpdate(Status(1)));
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    EXPECT_EQ(hub.QueryDeviceStreamingInfo(), Status(1));
    EXPECT_EQ(DiedCount(log, "unknown exception"), 1u);
    hub.OnClientStreamingUpdate(Status(2));
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    EXPECT_EQ(DiedCount(log, "unknown exception"), 1u);
    EXPECT_EQ(other.Seen(), (std::vector<Info>{Info{}, Status(1), Status(2)}));
}

TEST(StreamingStatus, AnEmptyHandlerFailsItsSubscriptionAndIsPrunedAtTheNextChange) {
    kivtest::RecordingLogger log;
    Hub hub;
    // The initial report is made inside the subscribe call, so calling the empty std::function
    // throws to the subscriber itself. No subscription is returned, and the entry left behind is
    // found expired at the next change.
    EXPECT_THROW(hub.SubscribeClientStreamingUpdate(nullptr), std::bad_function_call);
    hub.OnClientStreamingUpdate(Status(1));
    EXPECT_EQ(DiedCount(log, "bad_weak_ptr"), 1u);
    hub.OnClientStreamingUpdate(Status(2));
    EXPECT_EQ(DiedCount(log, "bad_weak_ptr"), 1u);
}

// A handler that queries, subscribes and unsubscribes, on its own thread and through another one:
// the hub's lock is not held while it runs.
TEST(StreamingStatus, AHandlerMayCallTheHubBack) {
    Hub hub;
    Recorder late;
    std::shared_ptr<kiv::CaptureDeviceBase::IClientStreamingUpdatesSubscription> added, other, self;
    Recorder otherSeen;
    other = hub.SubscribeClientStreamingUpdate(otherSeen.Handler());
    std::vector<Info> queried;
    self = hub.SubscribeClientStreamingUpdate([&](Info info) {
        if (info == Info{}) return;
        queried.push_back(hub.QueryDeviceStreamingInfo());
        // Subscribes only on the first change. The new subscriber's initial report is the current
        // state, so late starts with Status(1) and not with zeros.
        if (!added) added = hub.SubscribeClientStreamingUpdate(late.Handler());
        // Waiting for the second thread inside the handler is the point: if the hub held its lock
        // here, that thread would block on it and get() would not return. Even a recursive lock
        // would not help, because the caller is a different thread.
        std::async(std::launch::async, [&] {
            hub.QueryDeviceStreamingInfo();
            auto temporary = hub.SubscribeClientStreamingUpdate([](Info) {});
            other.reset();
        }).get();
    });
    hub.OnClientStreamingUpdate(Status(1));
    // Delivery has to finish before the next post. Otherwise the handler's first run could already
    // query Status(2), and the expected sequence would not be fixed.
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    hub.OnClientStreamingUpdate(Status(2));
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    EXPECT_EQ(queried, (std::vector<Info>{Status(1), Status(2)}));
    EXPECT_EQ(late.Seen(), (std::vector<Info>{Status(1), Status(2)}));
    // Served on its own thread until the handler released it (the first change or not), then forgotten.
    EXPECT_GE(otherSeen.Seen().size(), 1u);
    // At most the initial report and Status(1): the release happens during the first change, which
    // is fully delivered before Status(2) is posted.
    EXPECT_LE(otherSeen.Seen().size(), 2u);
}

// A subscriber's initial call runs while another thread posts a change: the change reaches it after
// the initial call has returned, never during it, and once.
TEST(StreamingStatus, NoUpdateOvertakesTheInitialCall) {
    for (int round = 0; round < 20; ++round) {
        Hub hub;
        std::promise<void> inInitial, release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> inCall{false};
        std::atomic<bool> overlapped{false};
        std::mutex mutex;
        std::vector<Info> seen;
        auto subscribing = std::async(std::launch::async, [&] {
            return hub.SubscribeClientStreamingUpdate([&](Info info) {
                // exchange returns the previous value, so true here means that another call of
                // this handler has not finished yet.
                if (inCall.exchange(true)) overlapped = true;
                {
                    std::lock_guard lock(mutex);
                    seen.push_back(info);
                    // Signals on the first call only, because setting a promise a second time
                    // throws. The inner block frees the mutex before the wait below.
                    if (seen.size() == 1) inInitial.set_value();
                }
                // Only the all-zero initial report is held back; the posted change runs through.
                if (info == Info{}) released.wait();
                inCall = false;
            });
        });
        // Makes sure the initial call is inside the handler before the change is posted.
        inInitial.get_future().wait();
        auto updating = std::async(std::launch::async, [&] { hub.OnClientStreamingUpdate(Status(1)); });
        // Must come before subscribing.get(), since the subscribe call cannot return while its
        // initial call waits. The update may or may not have reached the hub by now, and the
        // repeated rounds give both orders a chance.
        release.set_value();
        auto subscription = subscribing.get();
        updating.get();
        EXPECT_TRUE(hub.WaitDelivered(kPatience));
        EXPECT_FALSE(overlapped);
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<Info>{Info{}, Status(1)}));
    }
}

// Two changes posted from two threads: a subscriber sees them in order or only the later one,
// each at most once.
TEST(StreamingStatus, ConcurrentChangesArriveInOrderAtMostOnce) {
    for (int round = 0; round < 50; ++round) {
        Hub hub;
        Recorder r;
        auto s = hub.SubscribeClientStreamingUpdate(r.Handler());
        std::thread a([&] { hub.OnClientStreamingUpdate(Status(1)); });
        std::thread b([&] { hub.OnClientStreamingUpdate(Status(2)); });
        a.join();
        b.join();
        EXPECT_TRUE(hub.WaitDelivered(kPatience));
        const Info last = hub.QueryDeviceStreamingInfo();
        const auto seen = r.Seen();
        // The initial report and the final state are the minimum. If Status(2) is posted last,
        // both {zeros, Status(1), Status(2)} and {zeros, Status(2)} are accepted.
        ASSERT_GE(seen.size(), 2u);
        ASSERT_LE(seen.size(), 3u);
        // Whichever thread posted last, the final report received must agree with the hub's own
        // state.
        EXPECT_EQ(seen.back(), last);
        if (seen.size() == 3) {
            EXPECT_NE(seen[1], seen[2]);
        }
    }
}

// A subscriber whose handler takes long delays only its own reports: a change is posted at once,
// the others hear of it, and the slow one gets every change in order once it returns.
TEST(StreamingStatus, ASlowSubscriberDelaysOnlyItsOwnReports) {
    Hub hub;
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, letGo = false;
    int returned = 0;  // of the calls after the initial one
    std::vector<Info> slowSeen;
    auto slow = hub.SubscribeClientStreamingUpdate([&](Info info) {
        std::unique_lock lock(mutex);
        slowSeen.push_back(info);
        if (info == Info{}) return;  // the initial report
        inside = true;
        cv.notify_all();
        // Waiting releases the mutex, so the test body can inspect the flags meanwhile. letGo
        // stays true once set, so the second change passes without stopping.
        cv.wait_for(lock, kPatience, [&] { return letGo; });
        ++returned;
    });
    Recorder fast;
    auto quick = hub.SubscribeClientStreamingUpdate(fast.Handler());
    hub.OnClientStreamingUpdate(Status(1));
    hub.OnClientStreamingUpdate(Status(2));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, kPatience, [&] { return inside; }));
        // If posting waited for the handler, the posts would return only after its wait had timed
        // out, and returned would no longer be 0.
        EXPECT_EQ(returned, 0);  // both changes went out while it was still inside
    }
    // Polls the fast recorder alone, because the slow handler is still blocked. 2000 steps of 5 ms
    // give about 10 seconds, less than the 20 for which the slow handler holds out.
    for (int i = 0; i < 2000 && fast.Seen().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fast.Seen(), (std::vector<Info>{Info{}, Status(1), Status(2)}));
    {
        // Set under the mutex so that the handler cannot miss the notification between testing
        // letGo and going to sleep.
        std::lock_guard lock(mutex);
        letGo = true;
    }
    cv.notify_all();
    EXPECT_TRUE(hub.WaitDelivered(kPatience));
    std::lock_guard lock(mutex);
    EXPECT_EQ(slowSeen, (std::vector<Info>{Info{}, Status(1), Status(2)}));
}

}  // namespace
