// The camera's streams through its registered driver transform plug-in: every mode of every
// stream opens and streams with the plug-in switched to pass-through, and each frame's picture is
// byte for byte the one the camera gives without the plug-in. Time is a fake clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/SleepPump.h"
#include "device/ExtensionUnit.h"
#include "device/HXUVCImpl.h"
#include "mft0/Mft0.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/mfcapture.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"
#include "simcam/VideoModes.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Streams every mode twice over one transport, first with the plug-in's class id written under the
// camera's interface keys and then with it removed, and compares the two pictures. SetUp loads and
// registers the plug-in module and attaches a camera whose frames come only when stepped. The test
// calls namePlugin before picture, because picture opens the stream that the registry value is
// meant for. picture then starts the stream, takes two frames, keeps the second and stops the
// stream again, leaving the shared transport ready for the next mode.
int formatCode(simcam::PixelFormat format) {
  switch (format) {
    case simcam::PixelFormat::Z16: return 10;
    case simcam::PixelFormat::Y8i: return 2;
    case simcam::PixelFormat::Y12i: return 4;
    case simcam::PixelFormat::Y16i: return 3;
    case simcam::PixelFormat::YUY2: return 20;
    case simcam::PixelFormat::RAW10: return 21;
  }
  return -1;
}

class DevicePlugin : public ::testing::Test {
 protected:
  // The registry path is set before the module loads and registers itself. A failed ASSERT leaves
  // SetUp early and skips the test body, but TearDown still runs, so it has to cope with members
  // that are still null.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("hxapi_plugin_" + std::to_string(getpid()));
    fs::create_directories(folder_);
    setenv("HX_REGISTRY_PATH", (folder_ / "registry").c_str(), 1);
    module_ = LoadLibraryW(platform::toUtf16(MFT0_MODULE).c_str());
    ASSERT_NE(module_, nullptr) << platform::lastLoadErrorText();
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllRegisterServer"));
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg(), S_OK);
    canUnload_ = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_, "DllCanUnloadNow"));
    auto& registry = simcam::CameraRegistry::instance();
    registry.clear();
    simcam::CameraConfig config;
    config.serial = 11;
    camera_ = simcam::Camera::create(config);
    simcam::VideoOptions options;
    options.timing = simcam::Timing::Stepped;
    video_ = simcam::VideoCamera::of(camera_);
    video_->setOptions(options);
    ASSERT_TRUE(registry.attach(camera_));
  }
  // The order matters: the transport goes first, then the camera, and releasing the clock lets
  // sleeping threads finish. FreeLibrary comes after the wait for the workers, since unloading
  // would pull the code from under anything still running in it.
  void TearDown() override {
    transport_.reset();
    simcam::CameraRegistry::instance().clear();
    clock_.clock().release();
    EXPECT_TRUE(ExtensionUnit::awaitNoWorkers(10s));
    if (module_) FreeLibrary(module_);
    unsetenv("HX_REGISTRY_PATH");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // The plug-in named on (or taken off) every interface of the camera, as the installer does.
  void namePlugin(bool on) {
    const std::u16string clsid = platform::guidToU16String(CLSID_Mft0);
    for (simcam::SourceKind kind : {simcam::SourceKind::Depth, simcam::SourceKind::LeftRight, simcam::SourceKind::Third}) {
      const std::u16string name = platform::mf::deviceInterfaceKeyName(platform::toUtf16(video_->symbolicLink(kind)));
      const std::u16string path =
          std::u16string(platform::mf::kCameraInterfaceClassKey) + u"\\" + name + u"\\#GLOBAL\\Device Parameters";
      HKEY key = nullptr;
      // Opens the key or creates it if absent, so either direction works on a fresh registry. A
      // failed ASSERT only leaves this helper; the calling test goes on.
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
      // REG_SZ data is sized in bytes including the terminating zero: 38 characters give (38 + 1)
      // * 2 = 78.
      if (on)
        RegSetValueExW(key, platform::mf::kPluginClsidValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                       DWORD((clsid.size() + 1) * 2));
      else
        RegDeleteValueW(key, platform::mf::kPluginClsidValue);
      RegCloseKey(key);
    }
  }

  // Its start-up pause comes with the first camera it finds, on the test's thread: the pump ends it.
  void makeTransport() { transport_ = std::make_unique<CHXUVC>(); }

  bool startWithSteps(uint32_t bits) {
    // startStreams blocks until frames arrive, and frames arrive only when this thread steps the
    // camera, so the start has to run on another thread.
    auto started = std::async(std::launch::async, [&] { return transport_->startStreams(bits); });
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (started.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp)
      video_->step();
    // After the patience runs out the clock is released; otherwise a start still waiting on fake
    // time would keep get() below blocked forever.
    if (started.wait_for(0ms) != std::future_status::ready) {
      ADD_FAILURE() << "the streams did not start on stepped frames";
      clock_.clock().release();
    }
    return started.get();
  }

  // Streams one mode and returns the picture of its second frame (the trailer and the frame
  // number, which count on, left out).
  std::vector<uint8_t> picture(int stream, const simcam::VideoMode& mode, bool* pluginInUse) {
    const int code = formatCode(mode.format);
    EXPECT_TRUE(transport_->openStream(stream, stream, int(mode.width), int(mode.height), int(mode.fps()), code, true));
    const simcam::FrameLayout layout = simcam::frameLayout(simcam::Stream(stream), mode);
    // A negative trailer offset means the frame has no trailer. Its last 64 bytes, where the frame
    // number is embedded, are cut instead, so a frame of 1000 bytes compares 936.
    size_t pictureBytes = layout.trailerOffset >= 0 ? size_t(layout.trailerOffset) : layout.frameBytes - 64;
    // The depth trailer offset is given in 16-bit units, hence the halving: byte 600 becomes 300.
    // The other streams take bytes, and format code 20 passes the place of the embedded number
    // with its flag set.
    if (stream == 0)
      transport_->setFrameInfo(0, int(layout.trailerOffset / 2), 0, false, false, 1, int(layout.clockOffset - 12));
    else if (stream == 1)
      transport_->setFrameInfo(int(layout.trailerOffset), 0, 0, false, false, 1, 0);
    else if (code == 20)
      transport_->setFrameInfo(0, 0, int(layout.frameBytes - 64), true, false, 1, 0);
    else
      transport_->setFrameInfo(0, 0, int(layout.trailerOffset), false, false, 1, 0);
    // The streams to start are a bit mask, so stream 2 is 4. The empty result of a failed start is
    // caught by the test's check for an empty picture.
    if (!startWithSteps(1u << stream)) return {};
    *pluginInUse = canUnload_() == S_FALSE;  // a live transport object holds the module
    std::vector<uint8_t> out;
    for (int i = 0; i < 2; ++i) {
      uint8_t* data = nullptr;
      uint32_t number = 0;
      double time = 0, counter = 0;
      const auto giveUp = std::chrono::steady_clock::now() + kPatience;
      // A successful take with null data means no frame has reached the ring yet. The take does
      // not wait, so the loop steps the camera and sleeps a real millisecond to let the reader's
      // thread deliver.
      while (data == nullptr && std::chrono::steady_clock::now() < giveUp) {
        video_->step();
        if (!transport_->takeFrame(stream, &data, &number, &time, &counter, 0)) break;
        if (data == nullptr) std::this_thread::sleep_for(1ms);
      }
      EXPECT_NE(data, nullptr);
      // Copied at once, because the frame's memory belongs to the ring and is not kept past the
      // next take or the stop.
      if (data && i == 1) out.assign(data, data + pictureBytes);
    }
    EXPECT_TRUE(transport_->stopStreams());
    return out;
  }

  static constexpr auto kPatience = 60s;
  fs::path folder_;
  HMODULE module_ = nullptr;
  HRESULT (*canUnload_)() = nullptr;
  std::shared_ptr<simcam::Camera> camera_;
  std::shared_ptr<simcam::VideoCamera> video_;
  // The clock is declared before the pump, which is built from it, and the transport last, so
  // destruction runs in the reverse order.
  platform::FakeClockScope clock_;
  hxtest::SleepPump pump_{clock_.clock()};
  std::unique_ptr<CHXUVC> transport_;
};

TEST_F(DevicePlugin, EveryModeOfEveryStreamPassesThroughThePluginUnchanged) {
  makeTransport();
  ASSERT_TRUE(transport_->openControls(1, 2));
  for (int stream = 0; stream < 3; ++stream) {
    for (const auto& mode : simcam::sourceModes(simcam::Stream(stream), camera_->firmwareVersion())) {
      SCOPED_TRACE(testing::Message() << "stream " << stream << " " << simcam::fourccOf(mode.format) << " "
                                      << mode.width << "x" << mode.height << "@" << mode.fps());
      // Both flags start at the value the test rejects, so a picture that returns before setting
      // its flag cannot pass.
      bool through = false, plain = true;
      namePlugin(true);
      const std::vector<uint8_t> withPlugin = picture(stream, mode, &through);
      namePlugin(false);
      const std::vector<uint8_t> without = picture(stream, mode, &plain);
      EXPECT_TRUE(through);
      EXPECT_FALSE(plain);
      // Two failed runs would both be empty and compare equal, so emptiness is ruled out first.
      ASSERT_FALSE(withPlugin.empty());
      EXPECT_TRUE(withPlugin == without);
    }
  }
}

}  // namespace
