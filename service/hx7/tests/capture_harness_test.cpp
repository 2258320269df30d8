// The whole capture path in one process: the real capture device, the M710 stream pin manager and
// the camera wrapper over the camera module library, a stepped simulated camera, and in-process
// clients that lock each frame block, check it in the shared block and unlock it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HarnessClient.h"
#include "RecordingLogger.h"
#include "hx7/Camera.h"
#include "hx7/CameraWrapper.h"
#include "hxapi/HXAPI.h"
#include "SteppedCamera.h"
#include "kiv/ActiveStream.h"
#include "kiv/CaptureDevice.h"
#include "kiv/Exceptions.h"
#include "service/com/ZtBufferPoolMavo.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

// The library's log set-up reconfigures log4cxx, whose 1.0 release deletes a rolling appender's
// private state through the wrong type: harmless with the system allocator, but AddressSanitizer
// stops on it in sanitizer builds.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace {

namespace fs = std::filesystem;
using kiv::ProfileInfo;

constexpr uint32_t kSerial = 1000001;

using hx7test::HarnessClient;

class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.SetLevel(tqsdk::LOG_WARN);
        camera_sim_.Start("hx7_harness_test_", kSerial);
        camera_ = std::make_shared<hx7::Camera>();
        wrapper_ = std::make_shared<hx7::CameraWrapper>(kSerial);
        wrapper_->OnDeviceConnected(camera_->AllCamerasExist());
        device_ = std::make_unique<kiv::CaptureDevice>(wrapper_, camera_);
        ASSERT_EQ(device_->AttachClient(), KZT_STATUS_NO_ERROR);  // as the service's device object does
    }
    void TearDown() override {
        std::set<const BYTE*> images;
        for (HarnessClient& client : clients_) {
            client.stream.reset();
            images.merge(client.Images());
        }
        if (device_) device_->DetachClient();
        // With every client gone and the camera closed, no block stays locked. A stream let go while
        // its callback ran is removed on a worker a moment later, which gives its queued frames back.
        for (const BYTE* image : images) {
            if (CZtBufferMavo* block = CZtBufferPoolMavoEx::FindByImageInProcess(image)) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (block->LockCount() != 0 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(block->LockCount(), 0u) << "a block is still locked";
            }
        }
        device_.reset();  // its client workers end here, before the clients they call go
        wrapper_.reset();
        // And the wrapper's pools went with it.
        for (const BYTE* image : images)
            EXPECT_EQ(CZtBufferPoolMavoEx::FindByImageInProcess(image), nullptr) << "a pool is left";
        clients_.clear();
        camera_sim_.Stop();
    }
    ProfileInfo Find(uint32_t type) {
        const auto& all = wrapper_->Profiles();
        auto it = std::find_if(all.begin(), all.end(), [&](const ProfileInfo& p) {
            return p.streamType == type && p.fps == 30 && (type != 1 || p.format == 0x10000);
        });
        EXPECT_NE(it, all.end());
        return it == all.end() ? ProfileInfo{} : *it;
    }
    HarnessClient& NewClient() { return clients_.emplace_back(); }
    void Join(HarnessClient& client, std::vector<ProfileInfo> profiles, int32_t priority = 1) {
        client.id = ++nextId_;
        client.stream = device_->AddClient(kiv::StreamStartParameters::FromRequest(
            1, 0, static_cast<uint32_t>(priority), client.handler, client.id, std::move(profiles), 0));
    }

    kivtest::RecordingLogger logger_;
    hx7test::SteppedCamera camera_sim_;
    std::shared_ptr<hx7::Camera> camera_;
    std::shared_ptr<hx7::CameraWrapper> wrapper_;
    std::unique_ptr<kiv::CaptureDevice> device_;
    uint64_t nextId_ = 0;
    std::deque<HarnessClient> clients_;
};

// Clients join and leave in a scripted order; each change of the union rebuilds the pin, and every
// client keeps getting checked blocks.
TEST_F(Harness, ClientsJoinAndLeaveWithChangingUnions) {
    const ProfileInfo depth = Find(2), color = Find(1);
    HarnessClient &a = NewClient(), &b = NewClient(), &c = NewClient();
    Join(a, {depth});
    ASSERT_TRUE(a.AwaitFrames(3));
    Join(b, {color, depth});  // the union grows: the pin is rebuilt
    ASSERT_TRUE(b.AwaitFrames(3));
    size_t aFrames = a.Frames();
    ASSERT_TRUE(a.AwaitFrames(aFrames + 3));  // a keeps streaming across the rebuild
    Join(c, {depth});
    ASSERT_TRUE(c.AwaitFrames(3));
    b.stream.reset();  // the union shrinks again
    aFrames = a.Frames();
    ASSERT_TRUE(a.AwaitFrames(aFrames + 3));
    const size_t cFrames = c.Frames();
    ASSERT_TRUE(c.AwaitFrames(cFrames + 3));
    a.stream.reset();
    c.stream.reset();
    EXPECT_EQ(a.Bad() + b.Bad() + c.Bad(), 0u);
}

// Five priority-1 clients share the pin; a sixth is refused as busy.
TEST_F(Harness, ASixthClientIsRefusedAsBusy) {
    const ProfileInfo depth = Find(2);
    std::vector<HarnessClient*> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(&NewClient());
    for (HarnessClient* client : clients) Join(*client, {depth});
    for (HarnessClient* client : clients) ASSERT_TRUE(client->AwaitFrames(2));
    HarnessClient& sixth = NewClient();
    try {
        Join(sixth, {depth});
        ADD_FAILURE() << "a sixth client was admitted";
    } catch (const kiv::CameraStatusException& e) {
        EXPECT_EQ(e.Status(), KZT_STATUS_DEVICE_BUSY);
    }
    for (HarnessClient* client : clients) {
        client->stream.reset();
        EXPECT_EQ(client->Bad(), 0u);
    }
}

// The camera leaves mid-stream: every client hears DEVICE_LOST and nothing hangs.
TEST_F(Harness, UnplugMidStreamReachesEveryClient) {
    const ProfileInfo depth = Find(2), color = Find(1);
    HarnessClient &a = NewClient(), &b = NewClient();
    Join(a, {depth});
    Join(b, {color, depth});
    ASSERT_TRUE(a.AwaitFrames(2));
    ASSERT_TRUE(b.AwaitFrames(2));
    simcam::CameraRegistry::instance().find(kSerial)->unplug();
    EXPECT_TRUE(a.AwaitMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST));
    EXPECT_TRUE(b.AwaitMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST));
    a.stream.reset();
    b.stream.reset();
    EXPECT_EQ(a.Bad() + b.Bad(), 0u);
}

// A camera that comes back after a loss is opened again for the next stream, although the device
// stayed attached all along (the fixture's attachment, as a device object's).
TEST_F(Harness, ACameraBackAfterALossReopensForTheNextStream) {
    const ProfileInfo depth = Find(2);
    HarnessClient& a = NewClient();
    Join(a, {depth});
    ASSERT_TRUE(a.AwaitFrames(2));
    auto camera = simcam::CameraRegistry::instance().find(kSerial);
    camera->unplug();
    ASSERT_TRUE(a.AwaitMessage(ZT_3D_BUFFER_FLAG_DEVICE_LOST));
    a.stream.reset();
    camera->plugIn();
    HarnessClient& b = NewClient();
    Join(b, {depth});
    EXPECT_TRUE(b.AwaitFrames(3));
    EXPECT_EQ(b.Bad(), 0u);
}

// A client that blocks in its callback holds its blocks; the others keep getting frames, and the
// library's grab only drops frames when the pool set is at its cap, never stalls.
TEST_F(Harness, ABlockedClientDoesNotStallTheOthers) {
    const ProfileInfo depth = Find(2);
    HarnessClient &slow = NewClient(), &a = NewClient(), &b = NewClient();
    Join(slow, {depth});
    Join(a, {depth});
    Join(b, {depth});
    ASSERT_TRUE(a.AwaitFrames(2));
    slow.Block();
    ASSERT_TRUE(slow.AwaitBlocked());
    const size_t aFrames = a.Frames(), bFrames = b.Frames();
    ASSERT_TRUE(a.AwaitFrames(aFrames + 30));
    ASSERT_TRUE(b.AwaitFrames(bFrames + 30));
    slow.Release();
    const size_t slowFrames = slow.Frames();
    ASSERT_TRUE(slow.AwaitFrames(slowFrames + 3));  // and it recovers
    for (HarnessClient* c : {&slow, &a, &b}) {
        c->stream.reset();
        EXPECT_EQ(c->Bad(), 0u);
    }
}

// Clients call back into the device from inside their frame callbacks.
TEST_F(Harness, ClientsCallTheDeviceFromTheirCallbacks) {
    const ProfileInfo depth = Find(2);
    HarnessClient &a = NewClient(), &b = NewClient();
    Join(a, {depth});
    ASSERT_TRUE(a.AwaitFrames(1));
    std::atomic<int> calls{0};
    a.SetReentry([&] {
        EXPECT_FALSE(device_->Profiles(false, kiv::ClientPriorityType{1}, kiv::ClientType{1}).empty());
        try {
            device_->SetProperty(0x20001, 1.0f);  // the emitter, on as it is
        } catch (const std::exception&) {
            // a refused value is the property's business; the call returned
        }
        ++calls;
    });
    const size_t before = a.Frames();
    ASSERT_TRUE(a.AwaitFrames(before + 3));
    Join(b, {depth});
    ASSERT_TRUE(b.AwaitFrames(3));
    a.SetReentry(nullptr);
    EXPECT_GE(calls.load(), 3);
    a.stream.reset();
    b.stream.reset();
    EXPECT_EQ(a.Bad() + b.Bad(), 0u);
}

// A priority-4 client with another profile takes the pin: each displaced client hears
// DATAINFOCHANGED once, and the newcomer streams.
TEST_F(Harness, APriorityFourClientEvictsTheOthers) {
    const ProfileInfo depth = Find(2);
    const auto& all = wrapper_->Profiles();
    auto other = std::find_if(all.begin(), all.end(), [&](const ProfileInfo& p) {
        return p.streamType == 2 && p.fps == 30 && (p.width != depth.width || p.height != depth.height);
    });
    ASSERT_NE(other, all.end());
    HarnessClient &a = NewClient(), &b = NewClient(), &c = NewClient();
    Join(a, {depth});
    Join(b, {depth});
    ASSERT_TRUE(a.AwaitFrames(2));
    ASSERT_TRUE(b.AwaitFrames(2));
    Join(c, {*other}, 4);
    ASSERT_TRUE(c.AwaitFrames(3));
    EXPECT_TRUE(a.AwaitMessage(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED));
    EXPECT_TRUE(b.AwaitMessage(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED));
    c.stream.reset();
    a.stream.reset();
    b.stream.reset();
    EXPECT_EQ(a.Count(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED), 1u);
    EXPECT_EQ(b.Count(ZT_3D_BUFFER_FLAG_DATAINFOCHANGED), 1u);
    EXPECT_EQ(a.Bad() + b.Bad() + c.Bad(), 0u);
}

// System suspend and resume mid-stream: the camera closes, reopens, and the clients stream again.
TEST_F(Harness, SuspendAndResumeMidStream) {
    const ProfileInfo depth = Find(2), color = Find(1);
    HarnessClient &a = NewClient(), &b = NewClient();
    Join(a, {depth});
    Join(b, {color, depth});
    ASSERT_TRUE(a.AwaitFrames(2));
    ASSERT_TRUE(b.AwaitFrames(2));
    device_->PauseStreams();
    device_->ResumeStreams();
    device_->Resumed();
    const size_t aFrames = a.Frames(), bFrames = b.Frames();
    ASSERT_TRUE(a.AwaitFrames(aFrames + 3));
    ASSERT_TRUE(b.AwaitFrames(bFrames + 3));
    a.stream.reset();
    b.stream.reset();
    EXPECT_EQ(a.Bad() + b.Bad(), 0u);
}

// A client adds another and one shuts its own stream down, both from inside their frame callbacks;
// nothing deadlocks and the rest keep streaming.
TEST_F(Harness, ClientsAddAndShutDownFromTheirCallbacks) {
    const ProfileInfo depth = Find(2), color = Find(1);
    HarnessClient &a = NewClient(), &b = NewClient(), &c = NewClient();
    Join(a, {depth});
    Join(c, {depth});
    ASSERT_TRUE(a.AwaitFrames(1));
    ASSERT_TRUE(c.AwaitFrames(1));
    b.id = ++nextId_;
    std::promise<std::shared_ptr<kiv::ActiveStreamClientBase>> added;
    std::atomic<bool> adding{true};
    a.SetReentry([&] {
        if (!adding.exchange(false)) return;
        try {
            added.set_value(device_->AddClient(kiv::StreamStartParameters::FromRequest(
                1, 0, 1, b.handler, b.id, {color, depth}, 0)));  // a new union: the pin is rebuilt
        } catch (...) {
            added.set_exception(std::current_exception());
        }
    });
    std::atomic<bool> shutting{true};
    std::atomic<bool> shutDown{false};
    c.SetReentry([&] {
        if (!shutting.exchange(false)) return;
        c.stream->Shutdown();
        shutDown = true;
    });
    auto future = added.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    b.stream = future.get();
    ASSERT_TRUE(b.AwaitFrames(3));
    const size_t aFrames = a.Frames();
    ASSERT_TRUE(a.AwaitFrames(aFrames + 3));
    EXPECT_TRUE(shutDown.load());
    a.SetReentry(nullptr);
    c.SetReentry(nullptr);
    EXPECT_EQ(a.Bad() + b.Bad() + c.Bad(), 0u);
}

// A stalled camera: the library's grab times out and every client hears ERROR. The failed stream
// ends and its clients are forgotten; once the camera runs again, clients that ask again stream.
TEST_F(Harness, AStallReachesEveryClientAsErrorAndClientsMayRejoin) {
    const ProfileInfo depth = Find(2), color = Find(1);
    HarnessClient &a = NewClient(), &b = NewClient();
    Join(a, {depth});
    Join(b, {color, depth});
    ASSERT_TRUE(a.AwaitFrames(2));
    ASSERT_TRUE(b.AwaitFrames(2));
    std::mutex mutex;
    std::condition_variable changed;
    int32_t streaming = -1;  // clients the device counts, from its streaming updates
    auto CountClients = [](const kiv::ClientsNotification::DeviceStreamingInfo& info) {
        int32_t n = 0;
        for (int32_t i = 0; i < info.numOfStreams; ++i) n += info.streams[i].numOfClients;
        return n;
    };
    auto subscription = device_->SubscribeClientStreamingUpdate([&](kiv::ClientsNotification::DeviceStreamingInfo info) {
        std::lock_guard lock(mutex);
        streaming = CountClients(info);
        changed.notify_all();
    });
    auto camera = simcam::VideoCamera::of(simcam::CameraRegistry::instance().find(kSerial));
    camera->inject(simcam::Stream::Depth, simcam::VideoFault::Stall, -1);
    EXPECT_TRUE(a.AwaitMessage(ZT_3D_BUFFER_FLAG_ERROR));
    EXPECT_TRUE(b.AwaitMessage(ZT_3D_BUFFER_FLAG_ERROR));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return streaming == 0; }))
            << "the failed stream's clients are still counted";
    }
    EXPECT_EQ(CountClients(device_->QueryDeviceStreamingInfo()), 0);
    camera->resume(simcam::Stream::Depth);
    a.stream.reset();
    b.stream.reset();
    const size_t aFrames = a.Frames(), bFrames = b.Frames();
    Join(a, {depth});
    Join(b, {color, depth});
    EXPECT_TRUE(a.AwaitFrames(aFrames + 2));
    EXPECT_TRUE(b.AwaitFrames(bFrames + 2));
    subscription.reset();
    a.stream.reset();
    b.stream.reset();
    EXPECT_EQ(a.Bad() + b.Bad(), 0u);
}

// Clients join and leave in a random order (fixed seed) with changing stream unions; after each
// change every streaming client still gets checked blocks.
TEST_F(Harness, RandomChurnKeepsEveryClientStreaming) {
    const std::vector<std::vector<ProfileInfo>> sets = {{Find(2)}, {Find(1), Find(2)}, {Find(1)}};
    std::vector<HarnessClient*> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(&NewClient());
    std::mt19937 random(20240607);
    for (int step = 0; step < 24; ++step) {
        HarnessClient& client = *clients[random() % clients.size()];
        if (client.stream) {
            client.stream.reset();
        } else {
            const size_t frames = client.Frames();
            Join(client, sets[random() % sets.size()]);
            ASSERT_TRUE(client.AwaitFrames(frames + 2)) << "step " << step;
        }
        for (HarnessClient* other : clients) {
            if (!other->stream) continue;
            const size_t frames = other->Frames();
            ASSERT_TRUE(other->AwaitFrames(frames + 2)) << "step " << step;
        }
    }
    for (HarnessClient* client : clients) EXPECT_EQ(client->Bad(), 0u);
}

}  // namespace
