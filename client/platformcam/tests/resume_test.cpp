// Suspend and resume of the platform camera over the simulated host camera: the streams stop on the
// way down, keep their handlers, and come back with the camera on the way up.

#include <thread>

#include "Support.h"
#include "platform/clock.h"
#include "platformcam/VarekPlatformCamera.h"

namespace {

using pctest::FakePlatformCamera;
using pctest::RecordingHandler;
using Profile = KZTCapture::Device::StreamProfile;

class PlatformCameraResume : public pctest::BackEndFixture {
protected:
    // The back end streaming 640x480 to `handler`, which has had `samples` samples.
    void StartStreaming(std::unique_ptr<VarekPlatformCamera>& camera, RecordingHandler& handler, size_t samples) {
        camera = Make();
        ASSERT_EQ(camera->SetStreamProfile(Yuy(640, 480)), 0);
        ASSERT_EQ(camera->StartStreaming(&handler), 0);
        ASSERT_TRUE(handler.WaitSamples(samples));
    }
};

TEST_F(PlatformCameraResume, ResumeWithoutSuspendTouchesNothing) {
    auto camera = Make();
    const int before = provider_->calls;
    EXPECT_EQ(camera->HandleResume(), 0);
    EXPECT_EQ(provider_->calls, before);  // no detection, no new engine
}

TEST_F(PlatformCameraResume, StreamsStopOnSuspendAndRunAgainAfterResume) {
    std::unique_ptr<VarekPlatformCamera> camera;
    RecordingHandler handler;
    ASSERT_NO_FATAL_FAILURE(StartStreaming(camera, handler, 2));
    EXPECT_EQ(camera->HandleSuspend(), 0);
    const int enumerations = provider_->calls;
    EXPECT_EQ(camera->HandleSuspend(), 0);  // the second is a no-op
    EXPECT_EQ(provider_->calls, enumerations);
    const size_t stopped = handler.Deliveries().size();
    EXPECT_EQ(camera->HandleResume(), 0);
    ASSERT_TRUE(handler.WaitSamples(stopped + 2));  // the same handler, the same media type
    for (const auto& d : handler.Deliveries()) EXPECT_EQ(d.width, 640);
    EXPECT_EQ(handler.Errors(), 0);
    EXPECT_EQ(camera->StopStreaming(), 0);
    std::lock_guard lock(face_.mutex);
    EXPECT_EQ(face_.reported.size(), 1u);  // resume does not report the resolution again
}

TEST_F(PlatformCameraResume, AnIdleCameraIsReopenedAndNothingRestarts) {
    auto camera = Make();
    EXPECT_EQ(camera->HandleSuspend(), 0);
    const int before = provider_->calls;
    EXPECT_EQ(camera->HandleResume(), 0);
    EXPECT_GT(provider_->calls, before);
    // The new engine serves profiles and streams.
    Profile profile{};
    EXPECT_EQ(camera->QueryStreamProfile(0, &profile), 0);
}

TEST_F(PlatformCameraResume, ACameraThatNeverReturnsFailsTheStreamsAfterFiftyAttempts) {
    std::unique_ptr<VarekPlatformCamera> camera;
    RecordingHandler handler;
    ASSERT_NO_FATAL_FAILURE(StartStreaming(camera, handler, 1));
    ASSERT_EQ(camera->HandleSuspend(), 0);
    simcam::HostCameras::detachAll();

    auto clock = std::make_shared<platform::FakeClock>();
    auto previous = platform::setClock(clock);
    const int before = provider_->calls;
    kztStatus status = 0;
    uint64_t since = clock->waitsBegun();
    std::thread resume([&] { status = camera->HandleResume(); });
    // The attempts are 100 ms apart on the clock: 49 waits between 50 attempts.
    for (int wait = 0; wait < 49; ++wait) {
        ASSERT_TRUE(clock->awaitFreshWaiters(1, since));
        since = clock->waitsBegun();
        clock->advance(std::chrono::milliseconds(100));
    }
    resume.join();
    platform::setClock(previous);
    EXPECT_EQ(status, KZT_STATUS_DEVICE_FAILED);
    EXPECT_EQ(provider_->calls - before, 50);
    EXPECT_EQ(handler.Errors(), 1);  // told once instead of waiting for samples that never come

    // The next suspend is handled again, and a camera that is back resumes.
    simcam::HostCameras::attach(PlatformCamera());
    EXPECT_EQ(camera->HandleSuspend(), 0);
    EXPECT_EQ(camera->HandleResume(), 0);
    EXPECT_EQ(camera->StopStreaming(), 0);
}

// Unplugged while streaming: the streams fail as the removed device's do. Suspended and resumed
// while it is away, the resume looks for it until it is plugged back, then reopens it and restarts
// the stream, which streams again on the real clock.
TEST_F(PlatformCameraResume, AnUnpluggedCameraFailsItsStreamsAndResumesWhenItIsBack) {
    std::unique_ptr<VarekPlatformCamera> camera;
    RecordingHandler handler;
    ASSERT_NO_FATAL_FAILURE(StartStreaming(camera, handler, 2));
    simcam::HostCameras::detachAll();
    ASSERT_TRUE(handler.WaitErrors(1)) << "the removal was not seen by the open stream";
    ASSERT_EQ(camera->HandleSuspend(), 0);

    kztStatus status = KZT_STATUS_DEVICE_FAILED;
    {
        platform::FakeClockScope clock;
        uint64_t since = clock.clock().waitsBegun();
        std::thread resume([&] { status = camera->HandleResume(); });
        // Three attempts find no camera; the fourth finds it back.
        for (int wait = 0; wait < 3; ++wait) {
            ASSERT_TRUE(clock.clock().awaitFreshWaiters(1, since));
            since = clock.clock().waitsBegun();
            if (wait == 2) simcam::HostCameras::attach(PlatformCamera());
            clock.advance(std::chrono::milliseconds(100));
        }
        resume.join();
        // The restarted stream paces itself by the fake clock: stopped before the clock goes.
        EXPECT_EQ(camera->StopStreaming(), 0);
    }
    EXPECT_EQ(status, KZT_STATUS_NO_ERROR);
    const size_t delivered = handler.Deliveries().size();
    ASSERT_EQ(camera->StartStreaming(&handler), 0);
    EXPECT_TRUE(handler.WaitSamples(delivered + 2));
    EXPECT_EQ(camera->StopStreaming(), 0);
}

}  // namespace
