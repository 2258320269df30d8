// The device's extensions against the real service program on the simulated camera: the streaming
// status following SDK application processes that join and leave, the profiles read again for a
// new priority, stream power states through the session's manager to the service, the platform
// camera of a camera without one, and the service killed between calls. The devices are made in
// this process from the module's objects, so that their traces can be recorded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Capture.h"
#include "RecordingLogger.h"
#include "ServiceSide.h"
#include "child_process.h"
#include "hxtest/ServiceSandbox.h"
#include "kzt/KZTCameraExtensions.h"
#include "kzt/KZTCapture.h"
#include "kzt/KZTPlatformCamera.h"
#include "kzt/KZTPowerState.h"
#include "kzt/KZTSession.h"

namespace {

using namespace hxtest;
using comtest::Child;
using Info = kiv::ClientsNotification::DeviceStreamingInfo;

constexpr uint32_t kHX7C = KZTFourCC("HX7C");

int ClientsOf(const Info& info, int32_t streamType, bool sdk = false) {
    for (int i = 0; i < info.numOfStreams && i < 4; ++i)
        if (info.streams[i].kztStreamType == streamType)
            return sdk ? info.streams[i].numSDKClient : info.streams[i].numOfClients;
    return 0;  // the camera lists its streams while it is open
}

// Keeps the last record the service sent; waits for one that satisfies a test.
class Watcher final : public kiv::ClientsNotification::ClientsStreamingStatusHandler {
  public:
    void OnClientStreamingUpdate(Info info) override {
        std::lock_guard lock(m_mutex);
        m_last = info;
        ++m_calls;
        m_changed.notify_all();
    }
    // 30 s only bounds a broken service.
    bool WaitFor(const std::function<bool(const Info&)>& test) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_calls > 0 && test(m_last); });
    }
    bool WaitClients(int colour, int depth) {
        return WaitFor([&](const Info& i) { return ClientsOf(i, 1) == colour && ClientsOf(i, 2) == depth; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Info m_last{};
    int m_calls = 0;
};

class ExtensionsService : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        sandbox_.emplace("camera_extensions_service_" + std::to_string(::getpid()) + "_" +
                         std::to_string(counter++));
        ASSERT_TRUE(sandbox_->ok());
        ASSERT_EQ(ServiceSandbox::Install(), 0);
        ASSERT_EQ(ServiceSandbox::Start(), 0);
        ASSERT_EQ(KZTSession_Create(&session_), KZT_STATUS_NO_ERROR);
        camera_ = kiv::camera::MakeCamera();
        capture_.emplace(kiv::camera::MakePlatformClient(*camera_), camera_, *session_, nullptr);
        device_ = capture_->CreateDevice(0);
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override {
        if (device_) device_->Release();
        capture_.reset();
        if (session_) session_->Release();
        if (const pid_t pid = ServicePid(); pid > 0 && ServiceSandbox::Stop() != 0) KillAndWait(pid);
        sandbox_.reset();
    }
    template <class T>
    T* Face(uint32_t cuid) {
        return static_cast<T*>(device_->QueryInstance(cuid));
    }
    kztStatus Stream(KZTCapture::Device* device, uint32_t mask) {
        KZTCapture::Device::StreamProfileSet set{};
        const kztStatus status =
            device->QueryStreamProfileSet(static_cast<KZTCapture::StreamType>(mask), 0, &set);
        return status != 0 ? status : device->SetStreamProfileSet(&set);
    }
    int Count(uint32_t mask) {
        return device_->QueryStreamProfileSetCount(static_cast<KZTCapture::StreamType>(mask));
    }

    std::optional<ServiceSandbox> sandbox_;
    KZTSession* session_ = nullptr;
    std::shared_ptr<kiv::ICamera> camera_;
    std::optional<kiv::Capture> capture_;
    KZTCapture::Device* device_ = nullptr;
};

TEST_F(ExtensionsService, TheStreamingRecordFollowsApplicationsThatJoinAndLeave) {
    auto* n = Face<kiv::ClientsNotification>(0x44504344);
    ASSERT_NE(n, nullptr);
    Watcher watcher;
    ASSERT_EQ(n->SubscribeClientStreamingUpdate(&watcher), 0);
    ASSERT_TRUE(watcher.WaitClients(0, 0));

    Child first({HX_CAMERA_SDK_CLIENT}), second({HX_CAMERA_SDK_CLIENT});
    ASSERT_EQ(first.Ask("stream 3"), "ok");
    ASSERT_TRUE(watcher.WaitClients(1, 1));
    ASSERT_EQ(second.Ask("stream 2"), "ok");
    ASSERT_TRUE(watcher.WaitClients(1, 2));
    Info now{};
    ASSERT_EQ(n->QueryDeviceStreamingInfo(&now), 0);
    EXPECT_EQ(now.kztDeviceModel, 0x0020000F);
    EXPECT_EQ(ClientsOf(now, 2), 2);
    EXPECT_EQ(ClientsOf(now, 2, true), 2);  // both SDK applications
    EXPECT_EQ(ClientsOf(now, 1), 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&now);
    for (size_t k = 8 + 4 * 12; k < sizeof now; ++k) ASSERT_EQ(bytes[k], 0) << k;

    ASSERT_EQ(second.Ask("release"), "ok");
    ASSERT_TRUE(watcher.WaitClients(1, 1));
    first.Kill();  // its share goes with its connection
    ASSERT_TRUE(watcher.WaitClients(0, 0));
    EXPECT_EQ(n->UnSubscribeClientStreamingUpdate(&watcher), 0);
}

TEST_F(ExtensionsService, APriorityChangeReadsTheProfilesTheServiceOffersAtThatPriority) {
    auto* priority = Face<kiv::IClientPriority>(0x58585043);
    ASSERT_NE(priority, nullptr);
    EXPECT_EQ(priority->QueryClientPriority(), 1);
    const int alone = Count(1);
    ASSERT_GT(alone, 1);
    Child other({HX_CAMERA_SDK_CLIENT});
    ASSERT_EQ(other.Ask("stream 3"), "ok");
    // Read again at the same priority: only what fits the other application's streams is offered.
    EXPECT_EQ(priority->SetClientPriority(1), 0);
    const int beside = Count(1);
    EXPECT_GT(beside, 0);
    EXPECT_LT(beside, alone);
    // A higher priority than the streaming application's is offered everything.
    EXPECT_EQ(priority->SetClientPriority(4), 0);
    EXPECT_EQ(priority->QueryClientPriority(), 4);
    EXPECT_EQ(Count(1), alone);
    EXPECT_EQ(priority->SetClientPriority(1), 0);
    EXPECT_EQ(Count(1), beside);
}

TEST_F(ExtensionsService, PowerStatesReachTheServiceThroughTheSessionsManager) {
    kivtest::RecordingLogger log;
    log.SetLevel(tqsdk::LOG_VERBOSE);
    ASSERT_EQ(Stream(device_, 2), 0);
    const KZTSession::ImplDesc any{};
    void* face = nullptr;
    ASSERT_EQ(session_->CreateImpl(&any, 0, KZTPowerStateServiceClient::CUID, &face), 0);
    auto* power = static_cast<KZTPowerStateServiceClient*>(face);
    const int32_t client = power->RegisterClient(kHX7C, 2, 11);
    ASSERT_EQ(power->AddClient(client), 0);
    KZTPowerState::State state = -1;
    ASSERT_EQ(power->SetClientState(client, 1), 0);
    ASSERT_EQ(power->QueryStreamState(client, &state), 0);
    EXPECT_EQ(state, 1);  // this process is the stream's only client
    ASSERT_EQ(power->SetClientState(client, 0), 0);
    ASSERT_EQ(power->QueryStreamState(client, &state), 0);
    EXPECT_EQ(state, 0);

    ASSERT_EQ(power->SetClientState(client, 1), 0);
    ASSERT_EQ(power->QueryStreamState(client, &state), 0);
    EXPECT_EQ(state, 1);

    int sets = 0, queries = 0;
    for (const auto& r : log.Records()) {
        if (r.line != 39) continue;
        sets += r.message == "kztStatus kiv::PowerStateProvider::SetState(KZTPowerState::State)";
        queries += r.message == "kztStatus kiv::PowerStateProvider::QueryState(KZTPowerState::State *)";
    }
    // The registration's call, the client's joining and the three settings; the three queries.
    EXPECT_EQ(sets, 5);
    EXPECT_EQ(queries, 3);
    power->RemoveClient(client);
    power->Release();
}

// Two applications whose sessions lie at one address (neither randomises its address space) are
// still two clients of the service: the depth stream is on only while both ask for it.
TEST_F(ExtensionsService, TwoApplicationsWithSessionsAtOneAddressKeepTheirOwnPowerStates) {
    Child first({HX_CAMERA_SDK_CLIENT, "--fixed-layout"}), second({HX_CAMERA_SDK_CLIENT, "--fixed-layout"});
    const std::string at = first.Ask("session");
    ASSERT_EQ(second.Ask("session"), at) << "the sessions lie apart: the case below would not arise";
    ASSERT_EQ(first.Ask("stream 2"), "ok");
    ASSERT_EQ(second.Ask("stream 2"), "ok");
    ASSERT_EQ(first.Ask("power 1"), "ok");
    EXPECT_EQ(first.Ask("query"), "state 0") << "the second application has asked for nothing";
    ASSERT_EQ(second.Ask("power 0"), "ok");
    // Each change reaches the service; with one identity for both, the service would keep only the
    // last state asked for.
    ASSERT_EQ(first.Ask("power 0"), "ok");
    ASSERT_EQ(first.Ask("power 1"), "ok");
    EXPECT_EQ(second.Ask("query"), "state 0") << "the second application still asks for 0";
    ASSERT_EQ(second.Ask("power 1"), "ok");
    EXPECT_EQ(first.Ask("query"), "state 1");
    // The second one's share ends: its state goes with it.
    ASSERT_EQ(second.Ask("power 0"), "ok");
    EXPECT_EQ(first.Ask("query"), "state 0");
    ASSERT_EQ(second.Ask("release"), "ok");
    // A stream shut down while one of its frame callbacks runs is removed by the service's removal
    // queue after the shutdown has answered: until then the released one still counts.
    std::string state;
    for (int tries = 0; tries < 250 && state != "state 1"; ++tries) {
        if (tries > 0) ::usleep(20000);
        ASSERT_EQ(first.Ask("power 0"), "ok");
        ASSERT_EQ(first.Ask("power 1"), "ok");
        state = first.Ask("query");
    }
    EXPECT_EQ(state, "state 1");
}

TEST_F(ExtensionsService, TheSimulatedCameraHasNoPlatformCameraResolutions) {
    ASSERT_EQ(Stream(device_, 3), 0);  // the service answers for an open camera
    auto* pc = Face<KZTPlatformCamera>(0x43504344);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(device_->QueryInstance(0x43504344), pc);
    EXPECT_EQ(pc->QueryResolutionCount(1), 0);
    EXPECT_EQ(pc->QueryResolutionCount(0), 0);
    KZTPlatformCamera::Resolution r{};
    EXPECT_EQ(pc->QueryResolution(0, 0, &r), -501);
    EXPECT_EQ(pc->SetResolution(1, {640, 480}), -3);
    EXPECT_EQ(pc->CreateProjection(), nullptr);
}

TEST_F(ExtensionsService, WithTheServiceKilledTheExtensionsAnswerTheFailedCalls) {
    auto* n = Face<kiv::ClientsNotification>(0x44504344);
    auto* priority = Face<kiv::IClientPriority>(0x58585043);
    ASSERT_EQ(Stream(device_, 2), 0);
    Watcher watcher;
    ASSERT_EQ(n->SubscribeClientStreamingUpdate(&watcher), 0);
    KillAndWait(ServicePid());

    Info info{};
    EXPECT_LT(n->QueryDeviceStreamingInfo(&info), 0);
    EXPECT_LT(n->SubscribeClientStreamingUpdate(&watcher), 0);
    EXPECT_EQ(n->UnSubscribeClientStreamingUpdate(&watcher), 0);
    EXPECT_LT(priority->SetClientPriority(2), 0);
    EXPECT_EQ(priority->QueryClientPriority(), 2);
    EXPECT_EQ(device_->QueryInstance(0x43504344), nullptr);  // not made; a later lookup tries again
    EXPECT_GT(Count(2), 0);                                  // the table read before stays
}

}  // namespace
