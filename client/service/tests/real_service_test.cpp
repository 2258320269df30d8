// The platform and device clients against the real service program on the simulated camera: the
// service started by activation through the service-control stand-in, every kind of device
// operation, a stream that delivers frames, and the service killed and started again by the next
// platform call.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/service/CaptureDeviceClient.h"
#include "client/service/PlatformClient.h"
#include "hxtest/ServiceSandbox.h"
#include "kiv/ActiveStream.h"
#include "platform/comserver.h"
#include "platform/service_sim.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/common/Win32Exception.h"

using quorin::win32::Win32Exception;
using namespace hxtest;

namespace {

// Runs the clients against a separate service process and follows one session through it:
// activation, device queries, a stream, a kill and a restart. The fixture prepares the sandbox and
// the service starter; building the PlatformClient then launches the process, whose pid the test
// keeps to tell the first service from its successor. Frames arrive through a callback and are
// counted in Frames, which the test waits on. Code reduces an operation to its HRESULT, S_OK when
// nothing was thrown, and lets exceptions other than Win32Exception through.
template <class F>
HRESULT Code(F&& f) {
    try {
        f();
    } catch (const Win32Exception& e) {
        return static_cast<HRESULT>(e.Code());
    }
    return S_OK;
}

class RealService : public ::testing::Test {
  protected:
    // All of this has to be in place before a test builds a client, since that first activation
    // already needs the proxies, the starter and the installed service. A failed assertion here
    // skips the test body, but TearDown still runs.
    void SetUp() override {
        sandbox_.emplace("hxclr-XXXXXX");
        ASSERT_TRUE(sandbox_->ok());
        RegisterZtServiceMavoProxyStubs();
        platform::com::SetServiceStarter(platform::service::StartServiceForActivation);
        ASSERT_EQ(ServiceSandbox::Install(), 0);
    }
    // The service is killed while its sandbox still exists, and the starter is withdrawn before
    // the sandbox goes. The pid check covers a test that ended before a service was running.
    void TearDown() override {
        if (const pid_t pid = ServicePid(); pid > 0) KillAndWait(pid);
        platform::com::SetServiceStarter(nullptr);
        sandbox_.reset();
    }

    // Optional so that SetUp and TearDown decide when the sandbox is made and destroyed, instead
    // of the fixture's own lifetime.
    std::optional<ServiceSandbox> sandbox_;
};

// Counts the frames a stream delivers.
struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    // Guarded by mutex, and never reset.
    int count = 0;

    // Counts from the start of the stream, not from this call: with 5 frames already in,
    // WaitFor(3) returns true at once. After 30 seconds without enough frames it returns false, so
    // a silent stream fails the test instead of hanging it.
    bool WaitFor(int n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

TEST_F(RealService, DrivesTheCameraAndSurvivesARestartWithOneReconnect) {
    kiv::com::PlatformClient client(CLSID_Zt3dCameraM710);  // activation starts the service
    const pid_t first = ServicePid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(client.DeviceCount(0), 1);
    EXPECT_EQ(std::u16string(client.DeviceBaseInfo(0, 0, static_cast<kiv::ClientType>(1)).serial),
              u"1000001");

    // This device belongs to the first service process and is kept past the kill on purpose, to
    // show below what becomes of it.
    const std::shared_ptr<kiv::CaptureDeviceBase> device = client.GetCaptureDevice(0, 0);
    EXPECT_FALSE(device->Name(static_cast<kiv::ClientType>(1)).empty());
    EXPECT_EQ(device->DeviceModel(static_cast<kiv::ClientType>(1)), KZTCapture::DEVICE_MODEL_M710);
    EXPECT_EQ(std::u16string(device->GetDeviceInfo(static_cast<kiv::ClientType>(1)).serial), u"1000001");
    device->SetProperty(2, 10);  // brightness
    EXPECT_EQ(device->QueryProperty(2), 10);
    const KZTCapture::Device::PropertyInfo brightness = device->QueryPropertyInfo(2);
    EXPECT_LT(brightness.min, brightness.max);
    EXPECT_NE(Code([&] { device->QueryProperty(0x7FFFFFFF); }), S_OK) << "an id the camera does not know";
    EXPECT_EQ(device->GetSerializedProjectionSize(), 2424u);
    EXPECT_EQ(device->GetSerializedProjectionData().size(), 2424u);
    const auto profiles =
        device->Profiles(false, static_cast<kiv::ClientPriorityType>(1), static_cast<kiv::ClientType>(1));
    const auto depth = std::find_if(profiles.begin(), profiles.end(), [](const kiv::ProfileInfo& p) {
        return p.streamType == KZTCapture::STREAM_TYPE_DEPTH;
    });
    // Has to be fatal, because depth is dereferenced on the next line.
    ASSERT_NE(depth, profiles.end());
    const kiv::ProfileSet set = kiv::ProfileSet::Of({*depth}, false);
    EXPECT_TRUE(device->IsStreamProfileSetValid(set));
    // Only meaningful before AddClient, while no stream has been started.
    EXPECT_EQ(device->QueryDeviceStreamingInfo().numOfStreams, 0) << "nobody streams yet";

    // Declared before the handler and the stream, so it is destroyed after them; the frame
    // callback holds it by reference.
    Frames frames;
    auto handler = std::make_shared<kiv::StreamClientHandler>([](_Zt3dBufferFlag) {},
                                                              [&](IZt3dBuffer*, _ZtSampleMetaData*) {
                                                                  std::lock_guard lock(frames.mutex);
                                                                  ++frames.count;
                                                                  frames.arrived.notify_all();
                                                              });
    kiv::StreamStartParameters request;
    request.clientType = static_cast<kiv::ClientType>(1);
    request.priority = static_cast<kiv::ClientPriorityType>(1);
    request.handler = handler;
    request.clientId = 1;
    request.profileSet = set;
    std::shared_ptr<kiv::ActiveStreamClientBase> stream = device->AddClient(request);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(frames.WaitFor(3));
    // The stream is shut down and released while the service is still alive, so the kill below
    // meets no open stream.
    stream->Shutdown();
    stream.reset();

    KillAndWait(first);
    // A device calls its own service object directly, without the platform client's reconnect, so
    // the code for an unavailable server reaches the caller.
    EXPECT_EQ(Code([&] { device->GetSerializedProjectionSize(); }), MakeHResult(0x800706BAu))
        << "old devices are not retried";
    EXPECT_EQ(client.DeviceCount(0), 1) << "the next platform call reconnects";
    const pid_t second = ServicePid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(client.GetCaptureDevice(0, 0)->GetSerializedProjectionSize(), 2424u);
    // Asked again now that a new service runs: the reconnect replaced the platform connection and
    // did not revive the old device. Callers have to fetch a new one, as the line above does.
    EXPECT_EQ(Code([&] { device->GetSerializedProjectionSize(); }), MakeHResult(0x800706BAu));
}

}  // namespace
