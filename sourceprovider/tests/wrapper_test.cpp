// The device wrapper over a scripted capture module that its own session lists from a private
// dispatch entry and loads: connection, the device-list table, streams and their recovery, frame
// reads with the image copy, profiles, the available-profiles notifications and calibration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "capture_logger.h"
#include "fixture/ScriptedModule.h"
#include "hxtest/ServiceSandbox.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_threading.h"
#include "sourceprovider/DeviceWrapper.h"

using namespace TavrixCam;
using ABI::Windows::Devices::Perception::Provider::IKnownPerceptionFrameKindStatics;
using platform::winrt::HString;
using Set = KZTCapture::Device::StreamProfileSet;
using ABI::Windows::Graphics::Imaging::BitmapPixelFormat_Unknown;

namespace {

// This threshold is low enough for the capture to hold the level 20000 records that the
// profile-set log test looks up.
constexpr int32_t kTrace = 5000;

// Takes the getter as a member pointer, so one helper fetches each kind string from the statics
// interface and the tests hold no kind text of their own.
HString Kind(HRESULT (IKnownPerceptionFrameKindStatics::*getter)(HSTRING*)) {
    return KnownText<IKnownPerceptionFrameKindStatics>(kFrameKindClass, getter);
}

// Minimum and maximum rate are set to the same value, and fields not named here stay zero. P(628,
// 468, PIXEL_FORMAT_DEPTH, 30, 0x10000) gives a rate range of 30 to 30 with one option bit set.
StreamProfile P(int32_t w, int32_t h, uint32_t format, float fps, int32_t options = 0) {
    StreamProfile p{};
    p.width = w;
    p.height = h;
    p.format = static_cast<int32_t>(format);
    p.frameRateMin = p.frameRateMax = fps;
    p.options = options;
    return p;
}
// The first of each pair is a single stream bit: 1 colour, 2 depth, 4 infrared, 8 left. Entries
// not listed stay zero and count as inactive, so a set of 1 and 2 gives an ActiveStreams mask of
// 3.
Set SetOf(std::initializer_list<std::pair<int32_t, StreamProfile>> entries) {
    Set s{};
    for (const auto& [type, p] : entries) DeviceWrapperBase::Entry(s, type) = p;
    return s;
}
// `streams` is a mask of stream bits. The index is added to the id in bits 24 and up, so index 0
// keeps exactly the id that SetUp writes to the dispatch entry, and cameras with different small
// indexes differ in id as well as in name.
KZTCapture::DeviceInfo Camera(int32_t streams, int32_t index = 0) {
    KZTCapture::DeviceInfo info{};
    const std::u16string name = u"Camera " + platform::toUtf16(std::to_string(index));
    std::copy(name.begin(), name.end(), info.name);
    info.deviceModel = KZTCapture::DEVICE_MODEL_M710;
    info.streamTypes = streams;
    info.deviceIndex = index;
    info.deviceUniqueId = static_cast<int32_t>(KZTFourCC("HX7C") + (static_cast<uint32_t>(index) << 24));
    return info;
}

// The two colour profiles differ in size alone, which lets a test tell the first offered profile
// from a later one. The depth profile has a nonzero option, so an option lost between description
// and applied set makes a comparison fail.
const StreamProfile kColour = P(640, 480, KZTImage::PIXEL_FORMAT_YUY2, 30);
const StreamProfile kColourHd = P(1920, 1080, KZTImage::PIXEL_FORMAT_YUY2, 30);
const StreamProfile kDepth = P(628, 468, KZTImage::PIXEL_FORMAT_DEPTH, 30, 0x10000);
const StreamProfile kLeft = P(640, 480, KZTImage::PIXEL_FORMAT_Y8, 30);

// Each test gets its own sandbox, module and World. The test scripts the module's answers through
// the World, drives the wrapper, then reads back what the module counted. Counters that other
// threads may still be changing are read under the World's mutex.
class DeviceWrapper : public ::testing::Test {
protected:
    // The order matters: the module is installed into the sandbox directory, the dispatch entry
    // names the installed file, and loading it yields the World that the rest of the set-up fills
    // in.
    void SetUp() override {
        sandbox_.emplace("sp_wrapper_XXXXXX", hxtest::ServiceSandbox::Scope::Process);
        ASSERT_TRUE(sandbox_->ok());
        module_ = spfixture::InstallModule(sandbox_->dir());
        ASSERT_TRUE(spfixture::WriteDispatch(u"HX7C", KZTFourCC("HX7C"), 2, 0, module_));
        world_ = spfixture::LoadWorld(module_, handle_);
        ASSERT_NE(world_, nullptr);
        // The mask is 11: colour, depth and left, without the infrared bit 4. Infrared requests on
        // this camera are therefore served by stream 8.
        world_->devices = {Camera(1 | 2 | 8)};
        // The key is the mask of streams wanted together, so 3 holds the sets offering colour and
        // depth at once. The order within a list matters, because recovery takes the first offered
        // set. The third colour entry is there to be dropped: three sets are offered and two
        // become supported.
        world_->profileSets[1] = {SetOf({{1, kColour}}), SetOf({{1, kColourHd}}),
                                  SetOf({{1, P(640, 480, KZTImage::PIXEL_FORMAT_RGB24, 30)}})};
        world_->profileSets[2] = {SetOf({{2, kDepth}})};
        world_->profileSets[8] = {SetOf({{8, kLeft}})};
        world_->profileSets[3] = {SetOf({{1, kColour}, {2, kDepth}})};
        // Starts switched off, so a value of 1 after connecting must have been written by the
        // wrapper.
        world_->properties[KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE] = 0.0f;
        colour_ = Kind(&IKnownPerceptionFrameKindStatics::get_Color);
        depth_ = Kind(&IKnownPerceptionFrameKindStatics::get_Depth);
        infrared_ = Kind(&IKnownPerceptionFrameKindStatics::get_Infrared);
    }
    // The wrapper goes first and the pool is drained, so that everything it held has been given
    // back before the live counts are checked. The module is unloaded after that, and the sandbox
    // holding its file goes last.
    void TearDown() override {
        wrapper_.reset();
        platform::winrt::WaitThreadPoolIdle();
        // TearDown also runs when an assertion in SetUp failed, so the World and the module handle
        // may still be null here. The block ends the lock before FreeLibrary, since the mutex
        // belongs to the World obtained through that module.
        if (world_) {
            std::lock_guard lock(world_->mutex);
            EXPECT_EQ(world_->devicesLive, 0);
            EXPECT_EQ(world_->capturesLive, 0);
            EXPECT_EQ(world_->projectionsLive, 0);
        }
        if (handle_) FreeLibrary(handle_);
        sandbox_.reset();
    }

    // The reference is good for as long as wrapper_ keeps this object. A second call replaces it,
    // which destroys the earlier wrapper unless something else shares it.
    DeviceWrapperBase& Make() {
        wrapper_ = std::make_shared<M710DeviceWrapper>();
        return *wrapper_;
    }
    // Draining the pool lets the work queued by the connection finish before a test changes the
    // script. EXPECT is used because the ASSERT macros return without a value and do not compile
    // in a function that returns one.
    DeviceWrapperBase& Connected() {
        DeviceWrapperBase& w = Make();
        EXPECT_TRUE(w.ConnectToCamera());
        platform::winrt::WaitThreadPoolIdle();
        return w;
    }
    // The records of a level that hold `part`.
    std::vector<std::string> Messages(int32_t level, const std::string& part) {
        std::vector<std::string> out;
        for (const auto& r : log_.logger.Snapshot())
            if (r.level == level && r.message.find(part) != std::string::npos) out.push_back(r.message);
        return out;
    }
    // Compares the whole message at any level, so expected texts must match character for
    // character, spaces included. Messages() is the one that searches for a part.
    bool Logged(const std::string& message) {
        for (const auto& r : log_.logger.Snapshot())
            if (r.message == message) return true;
        return false;
    }
    size_t Count(const std::string& message) {
        size_t n = 0;
        for (const auto& r : log_.logger.Snapshot()) n += r.message == message;
        return n;
    }
    // The capture-callback tasks subscribe on their own threads.
    void AwaitCaptureSubscriptions(int count) {
        std::unique_lock lock(world_->mutex);
        // The count is tested with >=, so subscriptions made before this call are accepted too.
        // The 30 seconds are real time and a limit for failure; a change that meets the count ends
        // the wait at once.
        ASSERT_TRUE(world_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return world_->captureSubscribes >= count; }));
    }
    // Returns a copy made under the lock, so the caller can inspect it while the module goes on
    // recording. An index or reference into the live vector would not survive a later append.
    std::vector<Set> Applied() {
        std::lock_guard lock(world_->mutex);
        return world_->appliedSets;
    }
    int DevicesMade() {
        std::lock_guard lock(world_->mutex);
        return world_->devicesMade;
    }
    // Compares every byte, so options and fields that no test names count as well. This relies on
    // both sets having started from zeroed storage, as SetOf does.
    static bool Same(const Set& a, const Set& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
    // The options are put on the description separately, so that starting a stream from it leads
    // to an applied set equal byte for byte to SetOf with the same profile.
    ATL::CComPtr<IVideoSourceDescription> Description(const StreamProfile& p) {
        ATL::CComPtr<IVideoSourceDescription> d = ToVideoSourceDescription(p).p;
        VideoSourceDescription::From(d)->put_ProfileOptions(p.options);
        return d;
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    // Records from SetUp and TearDown are captured too.
    sourceprovider_test::CaptureScope log_{kTrace};
    // Optional, so that it can be created in SetUp, where failure can be asserted, and dropped at
    // a chosen point in TearDown, after the module is unloaded.
    std::optional<hxtest::ServiceSandbox> sandbox_;
    std::string module_;
    HMODULE handle_ = nullptr;
    // A plain pointer that the fixture does not delete. It must not be used once handle_ has been
    // freed.
    spfixture::World* world_ = nullptr;
    // Usually the sole owner, so resetting it runs the destructor on the test's thread. The test
    // of the last release depends on that.
    std::shared_ptr<DeviceWrapperBase> wrapper_;
    HString colour_, depth_, infrared_;
};

// ---------------------------------------------------------------------------------------------
// Connection and the device list.

TEST_F(DeviceWrapper, ConnectsTheFirstColourDeviceAtTheHighestPriorityAndDropsRgb24) {
    // The first camera's mask is 10, with no colour bit, so it must be passed over although it is
    // listed first. The connected device then reports index 1.
    world_->devices = {Camera(2 | 8, 0), Camera(1 | 2 | 8, 1)};
    // The priority found before connecting. The writes must read 4, then 2: raised for the work
    // and put back to what was found, not to a fixed default.
    world_->priority = 2;
    DeviceWrapperBase& w = Connected();
    EXPECT_TRUE(w.IsConnected());
    EXPECT_EQ(w.DeviceModel(), KZTCapture::DEVICE_MODEL_M710);
    KZTCapture::DeviceInfo info{};
    w.Device()->QueryDeviceInfo(&info);
    EXPECT_EQ(info.deviceIndex, 1);
    EXPECT_TRUE(Logged("Found IR device: Camera 1"));
    {
        std::lock_guard lock(world_->mutex);
        EXPECT_EQ(world_->prioritySets, (std::vector<int32_t>{4, 2}));
        EXPECT_EQ(world_->properties[KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE], 1.0f);
        EXPECT_EQ(world_->streamingSubscribes, 1);
    }
    EXPECT_TRUE(Logged("prevClientPriorityType = 2"));
    EXPECT_TRUE(Logged("current ClientPriorityType = 4"));
    EXPECT_TRUE(Logged("Ignoring invalid/unsupported profile: RGB24 640x480x30  for stream type : Color"));
    EXPECT_TRUE(Logged("Added 2 profiles of stream type Color to supported map"));
    EXPECT_TRUE(Logged("Successful triggering of available profiles event"));
    auto colour = w.GetSupportedProfiles(colour_.Get());
    ASSERT_TRUE(colour);
    UINT32 size = 0;
    colour->get_Size(&size);
    // Three colour sets are offered and the RGB24 one is ignored, which leaves 2.
    EXPECT_EQ(size, 2u);
    // Infrared on this camera is the left imager.
    auto infrared = w.GetSupportedProfiles(infrared_.Get());
    ASSERT_TRUE(infrared);
    infrared->get_Size(&size);
    EXPECT_EQ(size, 1u);
    world_->profileSets.erase(2);
    EXPECT_TRUE(w.GetSupportedProfiles(depth_.Get()));  // kept from the connection
}

TEST_F(DeviceWrapper, ConnectionFailures) {
    {
        SCOPED_TRACE("no colour bit: never connected, no event to wait for");
        world_->devices = {Camera(2 | 8)};
        DeviceWrapperBase& w = Make();
        EXPECT_FALSE(w.ConnectToCamera());
        EXPECT_FALSE(w.IsConnected());
        EXPECT_EQ(w.Device(), nullptr);
        // With no colour device there is no event to wait on and the logged result is -1. A wait
        // that really runs out logs 258, as the clock test below shows.
        EXPECT_TRUE(Logged("Timeout while waiting for available profiles to be updated, waitResult = -1"));
        EXPECT_EQ(DevicesMade(), 0);
        // Each case ends its wrapper before the next changes the script, so the old wrapper's
        // device and tasks do not run against settings meant for the next case.
        wrapper_.reset();
    }
    {
        SCOPED_TRACE("no priority extension");
        world_->devices = {Camera(1 | 2)};
        world_->noPriority = true;
        DeviceWrapperBase& w = Make();
        EXPECT_FALSE(w.ConnectToCamera());
        EXPECT_TRUE(Logged("Unable to Get IClientPriority handle"));
        EXPECT_TRUE(Logged("Failed to update supported profiles"));
        wrapper_.reset();
        // Put back so that the next case has one scripted fault. Its camera list is the one set in
        // this case, colour and depth.
        world_->noPriority = false;
    }
    {
        SCOPED_TRACE("no notification extension");
        world_->noNotification = true;
        DeviceWrapperBase& w = Make();
        EXPECT_FALSE(w.ConnectToCamera());
        EXPECT_TRUE(Logged("Failed to create ClientsNotification"));
        EXPECT_TRUE(Logged("Failed to SubscribeClientStreamingUpdate"));
        wrapper_.reset();
    }
}

TEST_F(DeviceWrapper, TheFirstProfilesUpdateIsAwaitedAtMost2500MsOnTheClock) {
    // Without the notification that the module otherwise sends on subscription, nothing but the
    // clock can end the connection's wait.
    world_->notifyOnSubscribe = false;
    DeviceWrapperBase& w = Make();
    // The fake clock is in place before the connection starts, and the connection runs on another
    // thread because this one has to move the time.
    platform::FakeClockScope clock;
    auto connect = std::async(std::launch::async, [&] { return w.ConnectToCamera(); });
    // Time may move only once the connecting thread is waiting. Moving it earlier would put the
    // advance before the wait's start, and the deadline would come out later than the test
    // assumes.
    ASSERT_TRUE(clock.clock().awaitWaiters(1));
    clock.advance(std::chrono::milliseconds(2499));
    // A zero wait just polls the future. At 2499 ms the connection must still be pending, and one
    // more millisecond reaches the 2500 ms limit exactly.
    EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(connect.get());
    EXPECT_TRUE(Logged("Timeout while waiting for available profiles to be updated, waitResult = 258"));
    EXPECT_NE(w.Device(), nullptr);  // the device stays
}

// Each wrapper's events are its own: another wrapper's set event neither ends this one's wait nor
// its capture-callback task.
TEST_F(DeviceWrapper, TwoWrappersDoNotShareTheirEvents) {
    // This wrapper connects normally and so has its event set. If events were shared, that signal
    // would let the second wrapper's connection succeed without any notification of its own.
    auto first = std::make_shared<M710DeviceWrapper>();
    ASSERT_TRUE(first->ConnectToCamera());
    platform::winrt::WaitThreadPoolIdle();
    world_->notifyOnSubscribe = false;
    DeviceWrapperBase& second = Make();
    {
        // The fake clock lasts for this block alone; the steps after it run on real time.
        platform::FakeClockScope clock;
        auto connect = std::async(std::launch::async, [&] { return second.ConnectToCamera(); });
        ASSERT_TRUE(clock.clock().awaitWaiters(1));
        clock.advance(std::chrono::milliseconds(2500));
        EXPECT_FALSE(connect.get()) << "a stale signal ended the wait";
    }
    const std::string finished = "Task to wait for capture callbacks finished.";
    first->ReinitializeDueToServiceRestart();
    // The restart ends the first wrapper's current capture task, giving one finish, and its
    // destruction ends the task that replaced it, giving two. A shared event would also end the
    // second wrapper's task, and a count would be too high.
    EXPECT_EQ(Count(finished), 1u);
    first.reset();
    EXPECT_EQ(Count(finished), 2u);
    // The second wrapper's task still waits; only the first unsubscribed.
    AwaitCaptureSubscriptions(3);
    {
        std::lock_guard lock(world_->mutex);
        // Three subscriptions: the first wrapper's at connection, its new one after the restart,
        // and the second wrapper's.
        EXPECT_EQ(world_->captureSubscribes, 3);
        EXPECT_EQ(world_->captureUnsubscribes, 1);
    }
    wrapper_.reset();
    EXPECT_EQ(Count(finished), 3u);
}

TEST_F(DeviceWrapper, TheDeviceListTableCallsSourcesInAscendingStreamOrder) {
    DeviceWrapperBase& w = Connected();
    std::vector<std::string> calls;
    // The inner lambda holds the name by value, because the outer parameter is gone by the time
    // the callback runs. The call list is held by reference and has to outlive every later
    // notification.
    auto record = [&](std::string name) { return [&calls, name] { calls.push_back(name); }; };
    // The positions are availability, replaced description, connect, lost and projection change;
    // null means not wanted. Depth is registered before colour, yet colour is expected first
    // below, so the order comes from the stream bit and not from registration.
    SourceCallbacks depth{nullptr, nullptr, record("depth connect"), record("depth lost"), nullptr};
    SourceCallbacks colour{nullptr, nullptr, record("colour connect"), record("colour lost"), nullptr};
    w.RegisterSourceCallbacks(depth_.Get(), &depth);
    w.RegisterSourceCallbacks(colour_.Get(), &colour);
    w.SetConnectionCallbacks(record("manager connect"), record("manager lost"));
    // The device-list handler is subscribed by a background task. Notifying before it has done so
    // would reach no one, and the checks below would fail at random.
    AwaitCaptureSubscriptions(1);

    world_->NotifyDeviceList();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(Logged("Was connected & Still present, nothing to do"));
    EXPECT_TRUE(Logged("Got device list changed callback"));

    const auto camera = world_->devices;
    world_->devices.clear();
    world_->NotifyDeviceList();
    // On loss the sources hear first and the manager last. On connection it is the reverse: the
    // manager first, then the sources. Both go through the sources in ascending stream order.
    EXPECT_EQ(calls, (std::vector<std::string>{"colour lost", "depth lost", "manager lost"}));
    EXPECT_FALSE(w.IsConnected());
    EXPECT_TRUE(Logged("Was connected & Disappeared, call sources onDeviceLost"));
    calls.clear();
    world_->NotifyDeviceList();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(Logged("Was NOT connected & NOT present, nothing to do"));

    world_->devices = camera;
    world_->NotifyDeviceList();
    EXPECT_EQ(calls, (std::vector<std::string>{"manager connect", "colour connect", "depth connect"}));
    EXPECT_TRUE(w.IsConnected());
    EXPECT_TRUE(Logged("Was NOT connected & appeared, call sources onDeviceConnect"));

    // Emptied callables and a removed source are not called.
    calls.clear();
    // From here the colour source is the only one left to be told: the manager's callables are
    // empty and depth is unregistered.
    w.SetConnectionCallbacks(nullptr, nullptr);
    w.RegisterSourceCallbacks(depth_.Get(), nullptr);
    world_->devices.clear();
    world_->NotifyDeviceList();
    EXPECT_EQ(calls, (std::vector<std::string>{"colour lost"}));
}

TEST_F(DeviceWrapper, PresenceIsTheCamerasOwnIdAndRestartRecreatesTheDevice) {
    DeviceWrapperBase& w = Make();
    // Nothing has been connected yet, so there is no device to recreate. This call must make none,
    // which the count of 2 at the end confirms: one from connecting and one from the later
    // restart.
    EXPECT_FALSE(w.RestartDevice());
    EXPECT_TRUE(Logged("Failed to recreate the device"));
    EXPECT_TRUE(w.IsCameraPresent());
    // The camera stays listed with the same name, model and index; only its id differs. That alone
    // must make it count as absent.
    world_->devices[0].deviceUniqueId = 7;
    EXPECT_FALSE(w.IsCameraPresent());
    world_->devices[0] = Camera(1 | 2);
    ASSERT_TRUE(w.ConnectToCamera());
    platform::winrt::WaitThreadPoolIdle();
    ASSERT_TRUE(w.RestartDevice());
    std::lock_guard lock(world_->mutex);
    EXPECT_EQ(world_->devicesMade, 2);
    EXPECT_EQ(world_->devicesLive, 1);
    // The streaming subscription moves with the device: the old one is dropped and a second made,
    // which leaves one in force. The new device must also be given the permission for profile
    // changes again, since the property was written to the old one.
    EXPECT_EQ(world_->streamingUnsubscribes, 1);
    EXPECT_EQ(world_->streamingSubscribes, 2);
    EXPECT_EQ(world_->propertyWrites.back(),
              (std::pair<int32_t, float>{KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE, 1.0f}));
}

// After a service restart the device is made anew from the new capture and its streams applied
// again; the sources hear of no loss.
TEST_F(DeviceWrapper, AServiceRestartMakesTheDeviceAnewAndKeepsItsStreams) {
    DeviceWrapperBase& w = Connected();
    bool changed = false;
    ASSERT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    int lost = 0;
    SourceCallbacks depth{nullptr, nullptr, nullptr, [&] { ++lost; }, nullptr};
    w.RegisterSourceCallbacks(depth_.Get(), &depth);
    // Counts are taken here and compared as differences, so the test does not depend on how many
    // devices connecting and starting the stream have made.
    const int made = DevicesMade();
    const size_t applied = Applied().size();
    w.ReinitializeDueToServiceRestart();
    EXPECT_EQ(DevicesMade(), made + 1);
    EXPECT_EQ(Applied().size(), applied + 1);
    EXPECT_TRUE(Same(Applied().back(), SetOf({{2, kDepth}})));
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(w.IsConnected());
    std::lock_guard lock(world_->mutex);
    EXPECT_EQ(world_->capturesMade, 2);
    EXPECT_EQ(world_->capturesLive, 1);
    EXPECT_EQ(world_->devicesLive, 1);
    EXPECT_NE(world_->captureHandler, nullptr);
}

// The sources saw the old service go through their reads (no device-list notice came) and stopped
// their streams, which left no device: the restart makes one and announces the camera to them.
TEST_F(DeviceWrapper, AServiceRestartAnnouncesACameraStillPresentAndMakesAMissingDevice) {
    DeviceWrapperBase& w = Connected();
    bool changed = false;
    ASSERT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    std::vector<std::string> calls;
    SourceCallbacks depth{nullptr, nullptr, [&] { calls.push_back("connect"); }, [&] { calls.push_back("lost"); },
                          nullptr};
    w.RegisterSourceCallbacks(depth_.Get(), &depth);
    const auto camera = world_->devices;
    // With the camera list empty, stopping the last stream cannot recreate the device, so the
    // wrapper is left with none. The list is restored before the restart, so the restart finds the
    // camera again.
    world_->devices.clear();
    w.StopStream(depth_.Get());
    EXPECT_EQ(w.Device(), nullptr);
    world_->devices = camera;
    const int made = DevicesMade();
    w.ReinitializeDueToServiceRestart();
    EXPECT_EQ(DevicesMade(), made + 1);
    EXPECT_NE(w.Device(), nullptr);
    EXPECT_TRUE(w.IsConnected());
    // One connect and no lost: the source is told to start again, although the wrapper counted the
    // camera as connected all along.
    EXPECT_EQ(calls, std::vector<std::string>{"connect"});
    EXPECT_TRUE(Logged("Was connected & Still present after a service restart, call sources onDeviceConnect"));
}

// ---------------------------------------------------------------------------------------------
// Streams.

TEST_F(DeviceWrapper, StartingASecondStreamRecreatesTheDeviceOnceAndTellsBothSourcesTheProjection) {
    DeviceWrapperBase& w = Connected();
    std::vector<int32_t> projected;
    // Builds a source that records its own stream type and checks the data it is handed. The
    // fixture's focal length is 100 times the stream type, so calibration sent to the wrong source
    // shows up: depth expects 200 and colour 100.
    auto source = [&](int32_t type) {
        return SourceCallbacks{nullptr, nullptr, nullptr, nullptr,
                               [&projected, type](HSTRING, _CalibrationData& data) {
                                   projected.push_back(type);
                                   EXPECT_EQ(data.calibration.focalLength[0], 100.0f * type);
                               }};
    };
    SourceCallbacks depth = source(2), colour = source(1);
    w.RegisterSourceCallbacks(depth_.Get(), &depth);
    w.RegisterSourceCallbacks(colour_.Get(), &colour);
    // Starts as true so that the false expected below has to be written by StartStream itself.
    bool changed = true;
    ASSERT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(projected, (std::vector<int32_t>{2}));
    // Starting an active stream again succeeds and leaves things as they are. The device count is
    // read after it, so the difference further down belongs to the colour start alone.
    EXPECT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    EXPECT_TRUE(Logged("Stream Depth is already active"));
    const int made = DevicesMade();
    projected.clear();
    ASSERT_TRUE(w.StartStream(colour_.Get(), Description(kColour), &changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(DevicesMade(), made + 1);
    // The new stream is applied together with the running one in a single set. Both sources hear
    // of the projection, since the combination has changed for depth as well.
    EXPECT_TRUE(Same(Applied().back(), SetOf({{1, kColour}, {2, kDepth}})));
    EXPECT_EQ(projected, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(DeviceWrapperBase::ActiveStreams(w.CurrentConfig()), 3);
}

TEST_F(DeviceWrapper, ARefusedProfileIsReplacedByTheFirstOfferedOne) {
    DeviceWrapperBase& w = Connected();
    // The offered profile's options must come with it.
    DeviceWrapperBase::Entry(world_->profileSets[1][0], 1).options = 0x20000;
    // Refuses 1280 wide colour and any colour without option 0x20000; a set with no colour passes.
    // The requested 1280x720 fails, and the offered 640x480 passes only if its options are carried
    // over with its size and format.
    world_->valid = [](const Set& s) {
        const StreamProfile& c = DeviceWrapperBase::Entry(s, 1);
        return c.width != 1280 && (c.width == 0 || c.options == 0x20000);
    };
    bool changed = false;
    ASSERT_TRUE(w.StartStream(colour_.Get(), Description(P(1280, 720, KZTImage::PIXEL_FORMAT_YUY2, 30)), &changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(Logged("[Error recovery] IsStreamProfileSetValid returned false"));
    EXPECT_TRUE(Logged("[Error recovery] Request another valid profile for stream 0x1(Color) returned 0"));
    EXPECT_TRUE(Logged("found a new valid profile, update the source description to: PIXEL_FORMAT_YUY2 640x480x30"));
    auto current = w.GetCurrentProfile(colour_.Get());
    EXPECT_EQ(current->Width(), 640);
    // Frame duration is in units of 100 ns: 10,000,000 / 30 gives 333333 with the fraction cut
    // off.
    EXPECT_EQ(current->FrameDuration(), 333333);
    EXPECT_EQ(DeviceWrapperBase::Entry(w.CurrentConfig(), 1).options, 0x20000);
    EXPECT_TRUE(Same(Applied().back(), w.CurrentConfig()));

    // A replacement without a bitmap format: not started, the set unchanged.
    world_->profileSets[2] = {SetOf({{2, P(628, 468, KZTImage::PIXEL_FORMAT_RGB24, 30)}})};
    // Refuses every set that contains depth, so the recovery has to look for another depth profile
    // and finds just the RGB24 one.
    world_->valid = [](const Set& s) { return DeviceWrapperBase::Entry(s, 2).width == 0; };
    const Set before = w.CurrentConfig();
    EXPECT_FALSE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    EXPECT_TRUE(Logged("[Error recovery] no available profiles or unsupported format - can't activate the stream 0x2"));
    EXPECT_TRUE(Same(w.CurrentConfig(), before));
}

TEST_F(DeviceWrapper, AFailedStartRestoresThePreviousCombinationOrReportsTheStreamsUnavailable) {
    DeviceWrapperBase& w = Connected();
    std::vector<std::pair<int32_t, bool>> availability;
    SourceCallbacks depth{[&](bool a) { availability.push_back({2, a}); }, nullptr, nullptr, nullptr, nullptr};
    w.RegisterSourceCallbacks(depth_.Get(), &depth);
    bool changed = false;
    ASSERT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    // Fails for sets with colour and succeeds without it. Depth plus colour gives -203, then the
    // earlier set with depth alone goes through, so depth keeps running and its source hears
    // nothing.
    world_->setResult = [](const Set& s) { return DeviceWrapperBase::Entry(s, 1).width ? KZT_STATUS_DEVICE_BUSY : 0; };
    EXPECT_FALSE(w.StartStream(colour_.Get(), Description(kColour), &changed));
    EXPECT_TRUE(Logged("[Error recovery] Failed to set camera profile, error -203 - trying to restore previous combination"));
    EXPECT_TRUE(Logged("Failed to set camera profile, there is alraedy an active stream on this device"));
    EXPECT_TRUE(Same(w.CurrentConfig(), SetOf({{2, kDepth}})));
    EXPECT_TRUE(Same(Applied().back(), SetOf({{2, kDepth}})));
    EXPECT_TRUE(availability.empty());

    // Now every set fails, the restored one included. Depth cannot be kept, so its source is told
    // false and the configuration ends up empty. The 2 at the end of the logged line is the mask
    // of streams given up.
    world_->setResult = [](const Set&) { return KZT_STATUS_PARAM_UNSUPPORTED; };
    EXPECT_FALSE(w.StartStream(colour_.Get(), Description(kColour), &changed));
    EXPECT_TRUE(Logged("[Error recovery] Failed to start streaming, error -2 - notify unavailble to streams:2"));
    EXPECT_EQ(availability, (std::vector<std::pair<int32_t, bool>>{{2, false}}));
    EXPECT_EQ(DeviceWrapperBase::ActiveStreams(w.CurrentConfig()), 0);
}

TEST_F(DeviceWrapper, StartDeviceStreamingStatusTable) {
    // Each status must come back unchanged from StartDeviceStreaming and also log its own line.
    // The texts are compared whole, so the trailing space in the last row counts.
    struct Row {
        kztStatus status;
        const char* line;
    } rows[] = {
        {KZT_STATUS_DEVICE_BUSY, "Failed to set camera profile, there is alraedy an active stream on this device"},
        {KZT_STATUS_HANDLE_INVALID, "Failed to set camera profile, m_currentConfig==nullptr"},
        {KZT_STATUS_PARAM_UNSUPPORTED, "Failed to set camera profile, IsStreamProfileSetValid fail on m_currentConfig"},
        {KZT_STATUS_FEATURE_UNSUPPORTED, "Failed to set camera profile, all of the profiles for all types in m_currentConfig are empty "},
    };
    // An infrared set is offered although the camera's mask lacks that bit. It gives the log line
    // below its Y8 320x240 entry and the IR=1 in the counts.
    world_->profileSets[4] = {SetOf({{4, P(320, 240, KZTImage::PIXEL_FORMAT_Y8, 60)}})};
    DeviceWrapperBase& w = Connected();
    for (const Row& row : rows) {
        world_->setResult = [&](const Set&) { return row.status; };
        EXPECT_EQ(w.StartDeviceStreaming(), row.status);
        EXPECT_TRUE(Logged("Failed to set camera profile, error " + std::to_string(row.status)));
        EXPECT_TRUE(Logged(row.line)) << row.line;
    }
    EXPECT_TRUE(Logged("QueryStreamProfileSet on 0 index : format : Y8, width : 320, height : 240, max frame rate :60.000000, "
                       "min frame rate :60.000000"));
    // The script refers to the loop's row by reference, so it has to be replaced once the loop is
    // over.
    world_->setResult = nullptr;
    EXPECT_EQ(w.StartDeviceStreaming(), 0);
    // Color=3 counts the sets as the module offers them, RGB24 included, unlike the supported
    // list, which keeps 2.
    EXPECT_TRUE(Logged("StartDeviceStreaming : current available profiles count : Color=3 Depth=1 IR=1, isAdaptive : 1, "
                       "priority type : 1"));
    // Without a device: -202 and no notification.
    world_->devices.clear();
    int projected = 0;
    SourceCallbacks colour{nullptr, nullptr, nullptr, nullptr, [&](HSTRING, _CalibrationData&) { ++projected; }};
    w.RegisterSourceCallbacks(colour_.Get(), &colour);
    EXPECT_FALSE(w.RestartDevice());
    EXPECT_EQ(w.StartDeviceStreaming(), KZT_STATUS_DEVICE_LOST);
    EXPECT_EQ(projected, 0);
}

TEST_F(DeviceWrapper, StopStreamReappliesTheRestAndRecoversWithAnyValidProfile) {
    DeviceWrapperBase& w = Connected();
    w.StopStream(colour_.Get());
    EXPECT_TRUE(Logged("Stream Color is not active, return with no action"));
    std::vector<std::string> told;
    // The two callables write to one list, so the test sees both whether the source was told and
    // which of the two messages it got.
    SourceCallbacks colour{[&](bool) { told.push_back("unavailable"); },
                           [&](ATL::CComPtr<VideoSourceDescription> d) { told.push_back(platform::toUtf8(VideoSourceDescriptionToString(d))); },
                           nullptr, nullptr, nullptr};
    w.RegisterSourceCallbacks(colour_.Get(), &colour);
    std::map<std::u16string, ATL::CComPtr<IVideoSourceDescription>> sources = {
        {colour_.Text(), Description(kColourHd)}, {depth_.Text(), Description(kDepth)}};
    w.SimultaneousStart(sources, 3);
    EXPECT_TRUE(Same(w.CurrentConfig(), SetOf({{1, kColourHd}, {2, kDepth}})));

    // Re-applying colour alone fails once; the first offered colour set is applied instead.
    int failures = 1;
    // Fails the first call and accepts the rest. Stopping depth re-applies HD colour, which gets
    // -203; the first offered colour set, 640x480, is then accepted and reported to the source.
    world_->setResult = [&](const Set&) { return failures-- > 0 ? KZT_STATUS_DEVICE_BUSY : 0; };
    w.StopStream(depth_.Get());
    EXPECT_TRUE(Logged("[Error recovery] Failed to restore other streams , error -203"));
    EXPECT_TRUE(Logged("[Error recovery] will try to activate any valid profile, activeStreamsMap = 1"));
    EXPECT_TRUE(Same(w.CurrentConfig(), SetOf({{1, kColour}})));
    EXPECT_EQ(told, (std::vector<std::string>{"PIXEL_FORMAT_YUY2 640x480x30"}));

    // Only stream: the device is recreated and nothing applied.
    const size_t applied = Applied().size();
    const int made = DevicesMade();
    w.StopStream(colour_.Get());
    EXPECT_EQ(DevicesMade(), made + 1);
    EXPECT_EQ(Applied().size(), applied);
    EXPECT_EQ(DeviceWrapperBase::ActiveStreams(w.CurrentConfig()), 0);

    // And when even that fails, the source is told it is unavailable.
    w.SimultaneousStart(sources, 3);
    told.clear();
    world_->setResult = [](const Set&) { return KZT_STATUS_DEVICE_BUSY; };
    w.StopStream(depth_.Get());
    EXPECT_EQ(told, (std::vector<std::string>{"unavailable"}));
    EXPECT_EQ(DeviceWrapperBase::ActiveStreams(w.CurrentConfig()), 0);
}

TEST_F(DeviceWrapper, QueryStreamProfileAndTheProfileSetLog) {
    DeviceWrapperBase& w = Connected();
    BitmapPixelFormat format{};
    int32_t width = 0, height = 0, rate = 0;
    // A value that no successful or failed query should leave behind, so the 0 expected below
    // shows that the output is reset even when the query fails.
    format = static_cast<BitmapPixelFormat>(99);
    // The query asks the module at the time of the call, so the removed depth set is missed at
    // once, whereas GetSupportedProfiles goes on answering from the list kept since the
    // connection.
    world_->profileSets.erase(2);
    EXPECT_FALSE(w.QueryStreamProfile(depth_.Get(), 0, &format, &width, &height, &rate));
    EXPECT_EQ(format, 0);
    EXPECT_TRUE(Logged("No more available profiles"));
    world_->profileSets[1] = {SetOf({{1, P(1280, 720, KZTImage::PIXEL_FORMAT_NV12, 15)}})};
    EXPECT_TRUE(w.QueryStreamProfile(colour_.Get(), 0, &format, &width, &height, &rate));
    // 103 is the NV12 value of BitmapPixelFormat.
    EXPECT_EQ(format, 103);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(rate, 15);
    EXPECT_TRUE(Logged("checking profile Color #0: NV12, 1280x720, 15.000000-15.000000, status=0"));
    // A rate the module wrote as NaN reads as 0.
    world_->profileSets[1] = {SetOf({{1, P(640, 480, KZTImage::PIXEL_FORMAT_YUY2, std::nanf(""))}})};
    // Converting NaN to an integer is undefined in C++, so the rate needs its own check before the
    // conversion.
    EXPECT_TRUE(w.QueryStreamProfile(colour_.Get(), 0, &format, &width, &height, &rate));
    EXPECT_EQ(rate, 0);

    log_.logger.Clear();
    DeviceWrapperBase::LogProfileSet(SetOf({{2, kDepth}}));
    // All five streams are logged in a fixed order, the empty ones too, so the list is compared as
    // a whole after the log was cleared.
    EXPECT_EQ(Messages(20000, " profile = "), (std::vector<std::string>{
                                   "Color  profile = Unknown 0x0 fps 0.000000-0.000000, Options: 0x0",
                                   "Depth  profile = DEPTH 628x468 fps 30.000000-30.000000, Options: 0x10000",
                                   "IR     profile = Unknown 0x0 fps 0.000000-0.000000, Options: 0x0",
                                   "Left   profile = Unknown 0x0 fps 0.000000-0.000000, Options: 0x0",
                                   "Right  profile = Unknown 0x0 fps 0.000000-0.000000, Options: 0x0",
                               }));
    // Every field but the minimum rate is zero, and that one is NaN. The entry still counts as
    // active, so activity is not judged by the size alone.
    Set nan{};
    DeviceWrapperBase::Entry(nan, 4).frameRateMin = std::nanf("");
    EXPECT_EQ(DeviceWrapperBase::ActiveStreams(nan), 4);
}

// ---------------------------------------------------------------------------------------------
// Frame reads.

struct ReadCase {
    const char* name;
    // The image that the module delivers, in pixels and bytes per pixel.
    int32_t width, height, bpp;
    uint32_t format;
    // What the caller claims about its own buffer. The stride is in bytes and may exceed a packed
    // row; it may not be shorter than one.
    int32_t bufferWidth, bufferHeight, stride;
    int64_t capacity;  // -1: exactly (h - 1) x stride + w x bpp
    // The expected result of ReadImage: 0 for a copied frame, -1 for a buffer that is refused.
    int32_t status;
};

TEST_F(DeviceWrapper, ReadImageBuffersOfEverySize) {
    // The short-stride row has room enough: 479 x 600 + 640 is 288,040 bytes against a capacity of
    // 307,200. It must be refused because rows of 640 bytes would overlap at a stride of 600, not
    // because of the capacity.
    const ReadCase cases[] = {
        {"depth exact", 628, 468, 2, KZTImage::PIXEL_FORMAT_DEPTH, 628, 468, 1256, -1, 0},
        {"depth one byte short", 628, 468, 2, KZTImage::PIXEL_FORMAT_DEPTH, 628, 468, 1256, 628 * 468 * 2 - 1, -1},
        {"colour padded stride", 640, 480, 2, KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 1344, -1, 0},
        // What a width x height x bpp check lets through: rows at the stride would run 61,376 bytes past.
        {"colour padded stride, packed capacity", 640, 480, 2, KZTImage::PIXEL_FORMAT_YUY2, 640, 480, 1344, 640 * 480 * 2, -1},
        {"infrared too large", 640, 480, 1, KZTImage::PIXEL_FORMAT_Y8, 640, 480, 640, 640 * 480 * 4, 0},
        {"stride shorter than a row", 640, 480, 1, KZTImage::PIXEL_FORMAT_Y8, 640, 480, 600, 640 * 480, -1},
        {"wrong size", 628, 468, 2, KZTImage::PIXEL_FORMAT_DEPTH, 640, 480, 1280, 640 * 480 * 2, -1},
    };
    DeviceWrapperBase& w = Connected();
    // All three streams are started together, because a read from an inactive stream returns
    // before any buffer check. The combined set is offered under mask 11.
    std::map<std::u16string, ATL::CComPtr<IVideoSourceDescription>> sources = {
        {colour_.Text(), Description(kColour)}, {depth_.Text(), Description(kDepth)}, {infrared_.Text(), Description(kLeft)}};
    world_->profileSets[1 | 2 | 8] = {SetOf({{1, kColour}, {2, kDepth}, {8, kLeft}})};
    w.SimultaneousStart(sources, 1 | 2 | 8);
    ASSERT_EQ(DeviceWrapperBase::ActiveStreams(w.CurrentConfig()), 11);
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the whole read script, so nothing carries over from the previous case.
        world_->read = {};
        world_->read.width = c.width;
        world_->read.height = c.height;
        world_->read.bytesPerPixel = c.bpp;
        world_->read.format = c.format;
        world_->read.timeStamp = 123456789;
        // The last row needs its pixels but no padding. Padded colour needs 479 x 1344 + 1280 =
        // 645,056 bytes, so a packed capacity of 614,400 is too small. Depth needs 467 x 1256 +
        // 1256 = 587,808, and one byte less is refused.
        const int64_t needed = static_cast<int64_t>(c.bufferHeight - 1) * c.stride + int64_t(c.bufferWidth) * c.bpp;
        const size_t capacity = static_cast<size_t>(c.capacity < 0 ? needed : c.capacity);
        // A guard zone after the buffer shows any write past the capacity.
        std::vector<uint8_t> buffer(capacity + 4096, 0x11);
        // The table has no stream column: the format decides which stream is read, with depth as
        // the remaining case.
        const HString& kind = c.format == KZTImage::PIXEL_FORMAT_YUY2 ? colour_ : c.format == KZTImage::PIXEL_FORMAT_Y8 ? infrared_ : depth_;
        int64_t stamp = -1;
        log_.logger.Clear();
        const int32_t status = w.ReadImage(kind.Get(), buffer.data(), static_cast<uint32_t>(capacity), BitmapPixelFormat_Unknown,
                                           c.bufferHeight, c.bufferWidth, c.stride, &stamp);
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<ptrdiff_t>(capacity), buffer.end(), [](uint8_t b) { return b == 0x11; }));
        if (status == 0) {
            EXPECT_EQ(stamp, 123456789);
            for (int32_t row = 0; row < c.height; ++row) {
                const uint8_t* line = buffer.data() + static_cast<size_t>(row) * c.stride;
                // 0x5A is what the module fills its image with and 0x11 is the buffer's initial
                // content. Pixels must be copied and the padding between rows left alone. The last
                // row's padding is not checked here, since an exact capacity ends at its last
                // pixel.
                ASSERT_TRUE(std::all_of(line, line + c.width * c.bpp, [](uint8_t b) { return b == 0x5A; })) << row;
                if (row + 1 < c.height) {
                    ASSERT_TRUE(std::all_of(line + c.width * c.bpp, line + c.stride, [](uint8_t b) { return b == 0x11; })) << row;
                }
            }
        } else {
            EXPECT_EQ(stamp, -1);
            // A refusal has to come before the first row is copied: neither a byte of the buffer
            // nor the time stamp may change.
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0x11; })) << "written";
        }
    }
    // The log is cleared at the start of each round, so this finds the record of the last case,
    // the wrong size.
    EXPECT_TRUE(Logged("Invalid image size - KZTImage (width 628, height 468), Output buffer (width 640, height 480)"));
    log_.logger.Clear();
    world_->read = {};
    world_->read.width = 628;
    world_->read.height = 468;
    std::vector<uint8_t> small(628 * 468 * 2 - 1);
    EXPECT_EQ(w.ReadImage(depth_.Get(), small.data(), static_cast<uint32_t>(small.size()), BitmapPixelFormat_Unknown, 468, 628,
                          1256, nullptr),
              -1);
    EXPECT_TRUE(Logged("Buffer capacity is not big enough. capacity :587807, width :628, height :468, pixelSize : 2, facemode : 0"));
    std::lock_guard lock(world_->mutex);
    // Every image handed out must have been released, on the refused reads as well as on the
    // copied ones.
    EXPECT_EQ(world_->imagesLive, 0);
}

TEST_F(DeviceWrapper, ReadImageStatuses) {
    DeviceWrapperBase& w = Connected();
    // 4 x 3 pixels of 2 bytes make 24 bytes with a stride of 8. ReadImage takes the height before
    // the width, hence 3 and then 4. The stamp may be null on a successful read too.
    std::vector<uint8_t> buffer(4 * 3 * 2);
    auto read = [&](const HString& kind) {
        return w.ReadImage(kind.Get(), buffer.data(), static_cast<uint32_t>(buffer.size()), BitmapPixelFormat_Unknown, 3, 4, 8,
                           nullptr);
    };
    // Colour was not started, so the read is turned down with -500 before the module is asked for
    // a frame.
    EXPECT_EQ(read(colour_), -500);
    EXPECT_TRUE(Logged("Stream is inactive. streamType = Color, activeStreamsMap = Unknown"));
    bool changed = false;
    ASSERT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    EXPECT_EQ(read(depth_), 0);

    // A changed stream configuration gives -4 and switches property 302 off and on again. The
    // earlier writes are cleared first, so the pair compared is the work of this read alone.
    world_->read.status = KZT_STATUS_STREAM_CONFIG_CHANGED;
    world_->propertyWrites.clear();
    EXPECT_EQ(read(depth_), -4);
    EXPECT_EQ(world_->propertyWrites, (std::vector<std::pair<int32_t, float>>{{302, 0.0f}, {302, 1.0f}}));
    world_->read.status = KZT_STATUS_DEVICE_LOST;
    EXPECT_EQ(read(depth_), -2);
    EXPECT_TRUE(Logged("Failed to read frame with KZT_STATUS = -202"));
    world_->read.status = 0;
    // Here the frame arrives but access to its pixels fails. The result is -3, as for a dropped
    // frame, while the module's own status goes to the log.
    world_->read.acquireStatus = KZT_STATUS_DATA_UNAVAILABLE;
    EXPECT_EQ(read(depth_), -3);
    EXPECT_TRUE(Logged("Failed to get image access with KZT_STATUS = -501"));
    world_->read.acquireStatus = 0;

    // No device any more (the camera went during a restart): -2.
    world_->devices.clear();
    EXPECT_FALSE(w.RestartDevice());
    EXPECT_EQ(read(depth_), -2);
    EXPECT_TRUE(Logged("Failed to read frame - device is null"));
}

// A read the module never completes gives up after 2000 ms on the clock; the module filling the
// sample later writes into memory the wrapper still holds, and the next read collects it.
TEST_F(DeviceWrapper, AHungReadIsBoundedAndALateCompletionTouchesNoFreedBuffer) {
    DeviceWrapperBase& w = Connected();
    bool changed = false;
    ASSERT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    std::vector<uint8_t> buffer(4 * 3 * 2);
    world_->read.hang = true;
    {
        platform::FakeClockScope clock;
        auto pending = std::async(std::launch::async, [&] {
            return w.ReadImage(depth_.Get(), buffer.data(), static_cast<uint32_t>(buffer.size()), BitmapPixelFormat_Unknown, 3, 4,
                               8, nullptr);
        });
        // The read must be waiting before time moves, or the 1999 ms would pass before its limit
        // is set.
        ASSERT_TRUE(clock.clock().awaitWaiters(1));
        clock.advance(std::chrono::milliseconds(1999));
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        clock.advance(std::chrono::milliseconds(1));
        EXPECT_EQ(pending.get(), -3);
    }
    EXPECT_TRUE(Logged("Frame read timed out after 2000 ms, streamType = Depth"));
    // True means that a sample was still pending after the read had given up. The module now
    // writes to it, so its memory must have outlived the call that started it.
    EXPECT_TRUE(world_->CompletePending());
    world_->read.hang = false;
    EXPECT_EQ(w.ReadImage(depth_.Get(), buffer.data(), static_cast<uint32_t>(buffer.size()), BitmapPixelFormat_Unknown, 3, 4, 8,
                          nullptr),
              0);
    {
        std::lock_guard lock(world_->mutex);
        // The image from the late completion is released as well, not just the one from the read
        // that followed.
        EXPECT_EQ(world_->imagesLive, 0);
    }
    // The device lost while a read waits (the service killed): -2, no hang.
    world_->read.hang = true;
    // The fake clock is gone, so this read has its limit in real time. The loop below repeats
    // until the read has been handed to the module, since CompletePending returns false while
    // there is nothing to complete.
    auto waiting = std::async(std::launch::async, [&] {
        return w.ReadImage(depth_.Get(), buffer.data(), static_cast<uint32_t>(buffer.size()), BitmapPixelFormat_Unknown, 3, 4, 8,
                           nullptr);
    });
    while (!world_->CompletePending(KZT_STATUS_DEVICE_LOST)) std::this_thread::yield();
    EXPECT_EQ(waiting.get(), -2);
}

// Each stream is read by a provider of its own: a read waiting for its stream's frame holds up
// neither another stream's read nor a stop, and a read that a device replacement ends is a
// dropped frame, not a lost camera.
TEST_F(DeviceWrapper, AReadWaitingForItsFrameHoldsUpNoOtherStream) {
    DeviceWrapperBase& w = Connected();
    bool changed = false;
    ASSERT_TRUE(w.StartStream(depth_.Get(), Description(kDepth), &changed));
    ASSERT_TRUE(w.StartStream(colour_.Get(), Description(kColour), &changed));
    std::vector<uint8_t> depthBuffer(4 * 3 * 2), colourBuffer(4 * 3 * 2);
    auto read = [&](const HString& kind, std::vector<uint8_t>* buffer) {
        return w.ReadImage(kind.Get(), buffer->data(), static_cast<uint32_t>(buffer->size()), BitmapPixelFormat_Unknown, 3, 4, 8,
                           nullptr);
    };
    // Takes the lock because a read on another thread may be looking at the script at the same
    // moment.
    auto hang = [&](bool on) {
        std::lock_guard lock(world_->mutex);
        world_->read.hang = on;
    };
    platform::FakeClockScope clock;  // the waiting read never times out
    hang(true);
    auto depth = std::async(std::launch::async, [&] { return read(depth_, &depthBuffer); });
    // Once depth is waiting, it has already taken the hang setting. Clearing it then affects later
    // reads alone, so colour completes while depth stays pending.
    ASSERT_TRUE(clock.clock().awaitWaiters(1));
    hang(false);
    EXPECT_EQ(read(colour_, &colourBuffer), 0);
    EXPECT_EQ(depth.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_TRUE(world_->CompletePending());
    EXPECT_EQ(depth.get(), 0);

    hang(true);
    depth = std::async(std::launch::async, [&] { return read(depth_, &depthBuffer); });
    ASSERT_TRUE(clock.clock().awaitWaiters(1));
    // Stopping colour replaces the device under the waiting depth read. That read must end with
    // -3, a dropped frame; -2 would make the source believe that the camera is gone. The next
    // depth read works on the new device.
    w.StopStream(colour_.Get());
    EXPECT_EQ(depth.get(), -3);
    EXPECT_FALSE(Logged("Failed to read frame with KZT_STATUS = -202"));
    hang(false);
    EXPECT_EQ(read(depth_, &depthBuffer), 0);
}

// ---------------------------------------------------------------------------------------------
// Available profiles, calibration and the serialized projection.

TEST_F(DeviceWrapper, AvailableProfilesFollowTheClientStreamingNotifications) {
    DeviceWrapperBase& w = Connected();
    std::vector<std::pair<int32_t, UINT32>> heard;
    auto subscriber = [&](int32_t type) {
        return [&heard, type](ABI::Windows::Foundation::Collections::IVector<IVideoSourceDescription*>* v) {
            UINT32 size = 0;
            v->get_Size(&size);
            heard.push_back({type, size});
        };
    };
    EXPECT_FALSE(w.SubscribeToAvailableProfilesChangedEvent(colour_.Get(), nullptr));
    EXPECT_TRUE(Logged("Trying to subscribe with null handle"));
    ASSERT_TRUE(w.SubscribeToAvailableProfilesChangedEvent(colour_.Get(), subscriber(1)));
    ASSERT_TRUE(w.SubscribeToAvailableProfilesChangedEvent(depth_.Get(), subscriber(2)));
    // Subscribing calls the handler at once with the current list, so a subscriber needs no
    // separate first query.
    EXPECT_EQ(heard, (std::vector<std::pair<int32_t, UINT32>>{{1, 3 - 1}, {2, 1}}));  // RGB24 dropped

    heard.clear();
    log_.logger.Clear();
    world_->NotifyStreaming();
    // The notification only queues the update on the pool. Looking at the results before it is
    // idle would race with the update.
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(Count("No changes in available profiles for stream type Color"), 1u);
    EXPECT_EQ(Count("No changes in available profiles for stream type Unknown"), 3u);

    // Another client takes the camera: colour goes from 5 to 3, depth from 1 to 0; subscribers are
    // told in descending stream order.
    world_->profileSets[1] = {SetOf({{1, kColour}}), SetOf({{1, kColourHd}}), SetOf({{1, P(1280, 720, KZTImage::PIXEL_FORMAT_YUY2, 30)}}),
                              SetOf({{1, P(960, 540, KZTImage::PIXEL_FORMAT_YUY2, 30)}}), SetOf({{1, P(424, 240, KZTImage::PIXEL_FORMAT_YUY2, 30)}})};
    // This round raises the stored colour list from 2 to 5, so that the next one has something to
    // lose. What it tells the subscribers is cleared below.
    world_->NotifyStreaming();
    platform::winrt::WaitThreadPoolIdle();
    world_->profileSets[1].resize(3);
    world_->profileSets.erase(2);
    heard.clear();
    world_->properties[KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE] = 1.0f;
    world_->propertyWrites.clear();
    world_->NotifyStreaming();
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_EQ(heard, (std::vector<std::pair<int32_t, UINT32>>{{2, 0}, {1, 3}}));
    EXPECT_TRUE(Logged("Changes in available profiles for stream type Color. Had: 5, now: 3"));
    // The property was on before the update, so it is switched off and then on again, which leaves
    // it as it was found.
    EXPECT_EQ(world_->propertyWrites, (std::vector<std::pair<int32_t, float>>{{302, 0.0f}, {302, 1.0f}}));

    // A list that changed only in width is a change.
    heard.clear();
    // The list still has 3 entries and only a width goes from 640 to 648, so comparing list
    // lengths would miss the change. The direct call runs the subscribers before it returns, so no
    // wait on the pool is needed.
    world_->profileSets[1][0] = SetOf({{1, P(648, 480, KZTImage::PIXEL_FORMAT_YUY2, 30)}});
    w.ImplicitlyUpdateAvailableProfiles();
    EXPECT_EQ(heard, (std::vector<std::pair<int32_t, UINT32>>{{1, 3}}));

    // A failed read of 302 counts as on: toggled off and back on.
    world_->properties.erase(KZTCapture::Device::PROPERTY_DEVICE_ALLOW_PROFILE_CHANGE);
    world_->propertyWrites.clear();
    w.ImplicitlyUpdateAvailableProfiles();
    EXPECT_EQ(world_->propertyWrites, (std::vector<std::pair<int32_t, float>>{{302, 0.0f}, {302, 1.0f}}));
    w.UnSubscribeToAvailableProfilesChangedEvent(colour_.Get());
    // The second call finds no subscription left and has to return without harm.
    w.UnSubscribeToAvailableProfilesChangedEvent(colour_.Get());
}

// A wrapper that says when its destruction begins, ahead of the base's.
class TellingWrapper final : public DeviceWrapperBase {
public:
    explicit TellingWrapper(std::function<void()> onDestruction) : onDestruction_(std::move(onDestruction)) {}
    // The body runs before the base destructor and before onDestruction_ itself is destroyed, so
    // the callable is still usable here.
    ~TellingWrapper() override { onDestruction_(); }

private:
    std::function<void()> onDestruction_;
};

// The owner's last release while an update runs: the release waits for the update and the wrapper
// is gone when it returns, so nothing of it is left to a pool worker (which could otherwise free
// the session while the process exits). The update goes on once the destruction has begun, or
// once the release has returned without it.
TEST_F(DeviceWrapper, TheLastReleaseWaitsForAnUpdateUnderWayAndIsTheWrappersEnd) {
    std::mutex mutex;
    std::condition_variable changed;
    bool destroying = false, released = false;
    // The flag changes under the same mutex that the waiting subscriber uses. Otherwise the
    // notification could fall between its check of the flags and its sleep and be lost.
    auto tell = [&](bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    };
    wrapper_ = std::make_shared<TellingWrapper>([&] { tell(destroying); });
    ASSERT_TRUE(wrapper_->ConnectToCamera());
    platform::winrt::WaitThreadPoolIdle();
    // Watches the wrapper without keeping it alive, so expired() tells whether some other owner is
    // left after the reset.
    std::weak_ptr<DeviceWrapperBase> weak = wrapper_;
    std::promise<void> entered;
    bool first = true;
    ASSERT_TRUE(wrapper_->SubscribeToAvailableProfilesChangedEvent(depth_.Get(), [&](auto*) {
        // std::exchange returns true on the first call and false after it, so the second call is
        // the one that blocks. The promise can be set just once; a third call would throw.
        if (std::exchange(first, false)) return;  // the call at subscription
        entered.set_value();
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return destroying || released; });
    }));
    // Removing the depth set makes the next update a real change. Without a change the subscriber
    // would not be called and the wait for `entered` would not end.
    world_->profileSets.erase(2);
    log_.logger.Clear();
    world_->NotifyStreaming();
    entered.get_future().wait();
    // The update is now inside the subscriber. The derived destructor sets `destroying`, which
    // lets the subscriber return, and the base destructor then waits for the update to finish.
    wrapper_.reset();
    // Noted before `released` is set. If a work item still held the wrapper, the reset would
    // return without destroying it, and telling `released` then frees the subscriber, so the test
    // fails instead of hanging.
    const bool goneAtRelease = weak.expired();
    tell(released);
    EXPECT_TRUE(goneAtRelease) << "the update's work item still held the wrapper";
    platform::winrt::WaitThreadPoolIdle();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(Count("Thread to update available profiles started."), 1u);
}

TEST_F(DeviceWrapper, CalibrationAndTheSerializedProjection) {
    DeviceWrapperBase& w = Connected();
    _CalibrationData data{};
    ASSERT_TRUE(w.QueryCalibrationData(depth_.Get(), &data));
    // The fixture gives 100 times the stream type, so depth, type 2, has 200.
    EXPECT_EQ(data.calibration.focalLength[0], 200.0f);
    EXPECT_TRUE(w.QueryCalibrationData(depth_.Get(), &data));
    EXPECT_TRUE(Logged("QueryCalibrationData OK"));
    world_->calibrationStatus = -501;
    EXPECT_FALSE(w.QueryCalibrationData(colour_.Get(), &data));
    world_->noProjection = true;
    EXPECT_FALSE(w.QueryCalibrationData(colour_.Get(), &data));
    EXPECT_TRUE(Logged("Proj is NULL - return !"));

    EXPECT_TRUE(w.QuerySerializedProjection().View().empty());  // no blob attached
    // An odd byte count keeps its last byte, with a zero byte after it.
    world_->blob.resize(2425);
    // The pattern makes neighbouring bytes differ. The last one, at index 2424, comes out as 73,
    // so it cannot be mistaken for the zero byte that follows it.
    for (size_t i = 0; i < world_->blob.size(); ++i) world_->blob[i] = static_cast<uint8_t>(i * 7 + 1);
    const HString text = w.QuerySerializedProjection();
    // Two bytes go into each UTF-16 unit: 2425 bytes are rounded up to 2426, which makes 1213
    // units.
    ASSERT_EQ(text.View().size(), 1213u);
    EXPECT_EQ(std::memcmp(text.View().data(), world_->blob.data(), 2425), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(text.View().data())[2425], 0);
    EXPECT_TRUE(Logged("SerializedProjection: buffeSize = 2425"));

    // Missing projection: the sources still get the string with zeroed records.
    std::vector<std::pair<size_t, float>> got;
    SourceCallbacks depth{nullptr, nullptr, nullptr, nullptr, [&](HSTRING s, _CalibrationData& d) {
                              got.push_back({platform::winrt::View(s).size(), d.calibration.focalLength[0]});
                          }};
    w.RegisterSourceCallbacks(depth_.Get(), &depth);
    // The mask covers colour and depth, but only depth has a source, so one call is expected. The
    // projection is still scripted as missing from above, hence the focal length of 0 beside the
    // full string.
    w.notifyProjectionChanged(3);
    EXPECT_EQ(got, (std::vector<std::pair<size_t, float>>{{1213, 0.0f}}));
    EXPECT_TRUE(Logged("Projection is NULL, not updating"));
}

}  // namespace
