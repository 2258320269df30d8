// Recording a live capture of the simulated camera (stepped timing) in PNG, in PNM and in a native
// raw left/right format. Every grabbed image is copied; an independent decoder (PIL and numpy)
// compares each PNG and PNM frame file with its copy byte for byte, the ".raw" files are compared
// here, and the header reads back to the live camera's state.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/TempDir.h"
#include "frame/HXFrameSet.h"
#include "hxapi/HXAPI.h"
#include "hxapi/HXThird.h"
#include "live/HX7Impl.h"
#include "recording/HXRecorder.h"
#include "recording/HXRecordingReader.h"
#include "recording/RecordingForms.h"
#include "simcam/CameraRegistry.h"
#include "simcam/VideoCamera.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSerial = 4242060;
constexpr int kGrabs = 6;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class LiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir / "cameras") << "camera serial=" << kSerial << " timing=stepped\n";
    ::setenv("HX_SIMCAM_CONFIG", (dir / "cameras").c_str(), 1);
    ::setenv("HX_REGISTRY_PATH", (dir / "registry").c_str(), 1);
    ASSERT_EQ(HXGetNumberOfCameras(true), 1);
  }

  // Stepped frames come only from here. `call` runs on a thread of its own and the camera ticks
  // once, then again each `period` while the call still waits: a grab gets one tick, so that one
  // slow to take its frames (a loaded machine) never finds the camera run ahead of its queues.
  template <typename Call>
  bool stepped(Call call, std::chrono::milliseconds period) {
    const auto tick = [] {
      if (auto cam = simcam::CameraRegistry::instance().find(kSerial)) simcam::VideoCamera::of(cam)->step();
    };
    auto done = std::async(std::launch::async, call);
    tick();
    while (done.wait_for(period) != std::future_status::ready) tick();
    return done.get();
  }

  // One recorded capture in `form`; returns the recording folder.
  void record(const hxtest::RecordingForm& form) {
    SCOPED_TRACE(form.name);
    // Destroyed on every way out, so that a failed form leaves the camera free for the next one.
    std::unique_ptr<HXAPI, void (*)(HXAPI*)> owner(HXCreate(HX_PLATFORM_LIVE), HXDestroy);
    HXAPI* api = owner.get();
    ASSERT_NE(api, nullptr);
    auto* camera = dynamic_cast<HX7Impl*>(api);
    ASSERT_NE(camera, nullptr);
    HXThird* third = api->getThirdInterface();
    ASSERT_TRUE(api->openDevice(int(kSerial))) << api->getLastErrorText();
    ASSERT_TRUE(api->probeConfiguration()) << api->getLastErrorText();
    ASSERT_NO_FATAL_FAILURE(hxtest::setFormModes(api, form));
    ASSERT_TRUE(api->enableZ(true));
    ASSERT_TRUE(api->enableLeft(true));
    ASSERT_TRUE(api->enableRight(true));
    ASSERT_TRUE(third->enableThird(true));
    const fs::path out = dir.path() / form.name;
    api->setRecordingDirectory(out.c_str());
    api->setRecordingFileFormat(form.fileFormat);
    api->startRecording(true, 1, true);
    ASSERT_TRUE(stepped([&] { return api->startCapture(); }, std::chrono::milliseconds(1))) << api->getLastErrorText();

    // The first copy of each frame number: later repeats are not written again.
    std::map<std::string, std::string> copies;  // "<folder>/<file name>" -> pixels
    const auto keep = [&](const char* folder, int32_t number, const HXImageShape& shape, const void* pixels) {
      ASSERT_NE(pixels, nullptr) << folder;
      const std::string name =
          std::string(folder) + "/" + HXRecorder::frameFileName(number, shape.getPixelFormat(), form.fileFormat == HX_PNM);
      copies.emplace(name, std::string(static_cast<const char*>(pixels), size_t(shape.getSizeInBytes())));
    };
    for (int g = 0; g < kGrabs; ++g) {
      ASSERT_TRUE(stepped([&] { return api->grab(); }, std::chrono::seconds(2))) << api->getLastErrorText();
      const HXCameraState& s = camera->state;
      keep("Z", api->getFrameNumber(), s.lrzMode.zOutput, api->getZImage());
      keep("Left", api->getFrameNumber(), s.lrShape(), api->getLeftImage());
      keep("Right", api->getFrameNumber(), s.lrShape(), api->getRightImage());
      keep("Third", third->getThirdFrameNumber(), s.thirdMode.thirdOutput, third->getThirdImage());
    }
    const HXCameraState live = camera->state;
    ASSERT_TRUE(api->stopCapture()) << api->getLastErrorText();
    owner.reset();

    // Every copy has its file and every frame file its copy.
    size_t files = 0;
    for (const char* folder : {"Z", "Left", "Right", "Third"})
      for (const auto& e : fs::directory_iterator(out / folder)) {
        ++files;
        EXPECT_EQ(copies.count(std::string(folder) + "/" + e.path().filename().string()), 1u) << e.path();
      }
    EXPECT_EQ(files, copies.size());

    // PNG and PNM files go to the independent decoder; ".raw" files are the bytes themselves.
    std::ofstream manifest(out / "manifest.txt");
    for (const auto& [name, pixels] : copies) {
      const std::string extension = fs::path(name).extension().string();
      const HXImageShape& shape = name.rfind("Third", 0) == 0 ? live.thirdMode.thirdOutput
                                  : name.rfind("Z", 0) == 0   ? live.lrzMode.zOutput
                                                              : live.lrShape();
      if (extension == ".raw") {
        EXPECT_EQ(readFile(out / name), pixels) << name;
        continue;
      }
      std::string expected = pixels;
      std::string kind = extension.substr(1);
      if (shape.getPixelFormat() == HX_BGRA8) {
        for (size_t i = 0; i + 3 < expected.size(); i += 4) std::swap(expected[i], expected[i + 2]);
      }
      if (shape.getPixelFormat() == HX_LUMINANCE16) kind = extension == ".psm" ? "p9" : "png16";
      writeFile(out / "copies" / (name + ".bin"), expected);
      manifest << kind << ' ' << name << " copies/" << name << ".bin " << shape.getWidth() << ' '
               << shape.getHeight() << '\n';
    }
    manifest.close();
    const std::string command = std::string(HX_SYSTEM_PYTHON3) + " " + HX_IMAGE_CHECK + " " + out.string();
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      skipped = true;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the decoder found frames that differ from the grabbed images";
    }

    // The header gives back the live camera.
    HXRecordingReader reader;
    reader.directory = out.string();
    HXRecordingHeader header;
    ASSERT_NO_THROW(header = reader.readHeader());
    const HXCameraState& r = header.state;
    EXPECT_EQ(std::memcmp(&r.calibration, &live.calibration, sizeof live.calibration), 0);
    EXPECT_EQ(std::memcmp(&r.cameraInfo, &live.cameraInfo, sizeof live.cameraInfo), 0);
    EXPECT_EQ(r.zEnabled, live.zEnabled);
    EXPECT_EQ(r.leftEnabled, live.leftEnabled);
    EXPECT_EQ(r.rightEnabled, live.rightEnabled);
    EXPECT_EQ(r.thirdEnabled, live.thirdEnabled);
    EXPECT_EQ(r.firmwareVersion, live.firmwareVersion);
    EXPECT_EQ(r.softwareVersion, live.softwareVersion);
    EXPECT_EQ(r.zUnits, live.zUnits);
    EXPECT_EQ(r.minZ, live.minZ);
    EXPECT_EQ(r.maxZ, live.maxZ);
    EXPECT_EQ(r.disparityOutputEnabled, live.disparityOutputEnabled);
    EXPECT_DOUBLE_EQ(r.disparityMultiplier, live.disparityMultiplier);
    EXPECT_NEAR(r.captureStartTime, live.captureStartTime, 0.001);
    // The crop flag reads back as what the written shapes show.
    const HXImageShape& lr = live.lrShape();
    EXPECT_EQ(r.lrCropEnabled, lr.getDimensions() == live.lrzMode.zOutput.getDimensions());
    ASSERT_EQ(header.modes.lrzModes.size(), 1u);
    EXPECT_EQ(r.lrzMode.framerate, live.lrzMode.framerate);
    EXPECT_TRUE(r.lrShape().isMatch(lr.isRectified(), lr.getDimensions(), lr.getPixelFormat()));
    // Z takes its rectified flag from the left/right entry found: only its size and format are recorded.
    EXPECT_EQ(r.lrzMode.zOutput.getDimensions(), live.lrzMode.zOutput.getDimensions());
    EXPECT_EQ(r.lrzMode.zOutput.getPixelFormat(), HX_LUMINANCE16);
    EXPECT_FLOAT_EQ(r.lrShape().getPrincipalPoint().x, lr.getPrincipalPoint().x);
    EXPECT_FLOAT_EQ(r.lrShape().getPrincipalPoint().y, lr.getPrincipalPoint().y);
    const HXImageShape& t = live.thirdMode.thirdOutput;
    EXPECT_TRUE(r.thirdMode.thirdOutput.isMatch(t.isRectified(), t.getDimensions(), t.getPixelFormat()));
    EXPECT_EQ(r.thirdMode.framerate, live.thirdMode.framerate);
    EXPECT_FALSE(header.modes.thirdModes.empty());
  }

  hxtest::TempDir dir;
  bool skipped = false;
};

TEST_F(LiveRecording, EveryFormDecodesToTheGrabbedPixelsAndItsHeaderReadsBackTheCamera) {
  const hxtest::RecordingForm forms[] = {
      {"png", HX_PNG, true, HX_LUMINANCE16, HX_BGRA8},
      {"pnm", HX_PNM, true, HX_LUMINANCE8, HX_RGB8},
      {"native", HX_PNG, false, HX_NATIVE_RL_LUMINANCE8, HX_NATIVE_YUY2},
  };
  for (const hxtest::RecordingForm& form : forms) record(form);
  if (skipped) GTEST_SKIP() << "PIL or numpy is missing: the frame files were not decoded";
}

}  // namespace
