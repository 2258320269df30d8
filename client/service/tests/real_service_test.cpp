// The platform and device clients against the real service program on the simulated camera: the
// service started by activation through the service-control stand-in, every kind of device
// operation, a stream that delivers frames, and the service killed and started again by the next
// platform call.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/service/CaptureDeviceClient.h"
#include "client/service/PlatformClient.h"
#include "kiv/ActiveStream.h"
#include "platform/comserver.h"
#include "platform/service_sim.h"
#include "service/ZtServiceMavoProxyStub.h"
#include "service/common/Win32Exception.h"

namespace fs = std::filesystem;
using quorin::win32::Win32Exception;

namespace {

const std::u16string kName = u"TavrixKIVM710";

int RunProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t ServicePid() {
    std::ifstream in(platform::service::ServiceStatusPath(kName));
    std::stringstream text;
    text << in.rdbuf();
    const std::string record = text.str();
    const size_t at = record.find("pid=");
    return at == std::string::npos ? 0 : std::atoi(record.c_str() + at + 4);
}

void KillAndWait(pid_t pid) {
    const int watch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGKILL);
    if (watch >= 0) {
        pollfd entry{watch, POLLIN, 0};
        while (::poll(&entry, 1, 30000) < 0 && errno == EINTR) {
        }
        ::close(watch);
    }
}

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
    void SetUp() override {
        char folder[] = "/tmp/hxclr-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir_ = folder;
        fs::create_directories(dir_ / "run");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(dir_ / "cameras") << "camera serial=1000001\n";
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
        ::setenv("HX_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        ::setenv("HX_EVENTLOG_FILE", (dir_ / "events").c_str(), 1);
        ::setenv("HX_SIMCAM_CONFIG", (dir_ / "cameras").c_str(), 1);
        RegisterZtServiceMavoProxyStubs();
        platform::com::SetServiceStarter(platform::service::StartServiceForActivation);
        ASSERT_EQ(RunProgram({HX_SERVICE_PROGRAM, "-Service"}), 0);
    }
    void TearDown() override {
        if (const pid_t pid = ServicePid(); pid > 0) KillAndWait(pid);
        platform::com::SetServiceStarter(nullptr);
        for (const char* name :
             {"HX_REGISTRY_PATH", "HX_RUNTIME_DIR", "HX_EVENTLOG_FILE", "HX_SIMCAM_CONFIG"})
            ::unsetenv(name);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
};

// Counts the frames a stream delivers.
struct Frames {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;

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
    ASSERT_NE(depth, profiles.end());
    const kiv::ProfileSet set = kiv::ProfileSet::Of({*depth}, false);
    EXPECT_TRUE(device->IsStreamProfileSetValid(set));
    EXPECT_EQ(device->QueryDeviceStreamingInfo().numOfStreams, 0) << "nobody streams yet";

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
    stream->Shutdown();
    stream.reset();

    KillAndWait(first);
    EXPECT_EQ(Code([&] { device->GetSerializedProjectionSize(); }), MakeHResult(0x800706BAu))
        << "old devices are not retried";
    EXPECT_EQ(client.DeviceCount(0), 1) << "the next platform call reconnects";
    const pid_t second = ServicePid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(client.GetCaptureDevice(0, 0)->GetSerializedProjectionSize(), 2424u);
    EXPECT_EQ(Code([&] { device->GetSerializedProjectionSize(); }), MakeHResult(0x800706BAu));
}

}  // namespace
