// libFuzzer entry for recordings: the header reader and the playback camera. The input becomes the
// three header files of a temporary directory. First byte: bit 0 takes a sound calibration record
// instead of input bytes, bit 1 a whole camera-information block, bits 2-4 leave out the
// calibration, camera-information or configuration file. Then two little-endian 16-bit lengths of
// the calibration and camera-information bytes taken from the input; the rest is
// "Configuration.txt", up to a line "#frames". What follows it describes frame files, written once
// the playback camera has probed the header (so they can have the recorded shapes), each entry
// three bytes and a payload:
//   folder (bits 0-1: Z, Left, Right, Third) and kind (bits 2-4: 0 PNG, 1 PNM, 2 raw, each of the
//   stream's recorded shape, 3 the payload as a file of the extension in bits 5-7, 4 a folder named
//   like a frame, 5 a link to "CameraInfo.dat"), frame number, payload length, payload.
// A written file of kinds 0 to 2 is then damaged by its payload: byte 0 even truncates it to
// byte 1 / 256 of its size, odd flips the byte at offset bytes 1-3 by byte 4. The camera then
// lists the frames, enables what was recorded, starts, grabs a few times and reads every getter.

#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CalibTestSupport.h"
#include "hxapi/HXError.h"
#include "imagefiles/PngIO.h"
#include "imagefiles/PnmIO.h"
#include "playback/HX7FileImpl.h"
#include "recording/HXRecordingReader.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    // Not a std::string: the exit handler runs after this function's statics are gone.
    static char name[4096];
    std::snprintf(name, sizeof name, "%s", (std::filesystem::temp_directory_path() / "hx-recording-fuzz-XXXXXX").c_str());
    if (::mkdtemp(name) == nullptr) ::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(name, ignored);
    });
    return std::string(name);
  }();
  return path;
}

void put(const char* name, const void* bytes, size_t size, bool present) {
  const std::string path = folder() + "/" + name;
  ::unlink(path.c_str());
  if (!present) return;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) ::abort();
  if (size > 0) std::fwrite(bytes, 1, size, file);
  std::fclose(file);
}

// What a read that succeeds must hold.
void check(const HXRecordingHeader& h) {
  if (h.modes.lrzModes.size() > 1 || h.modes.thirdModes.size() > 3 * 3 * 4 || !h.modes.platformModes.empty()) ::abort();
  if (!h.modes.lrzModes.empty()) {
    const HXLRZResolutionMode& m = h.state.lrzMode;
    if (m.framerate <= 0 || m.zOutput.getWidth() <= 0 || m.zOutput.getHeight() <= 0) ::abort();
    // The Z window lies inside the left/right shape.
    if (m.lrOutputCropped.getWidth() > m.lrOutput.getWidth() || m.lrOutputCropped.getHeight() > m.lrOutput.getHeight()) ::abort();
    if (m.zOutput.getSizeInBytes() <= 0 || m.lrOutput.getSizeInBytes() <= 0) ::abort();
  }
  for (const HXThirdResolutionMode& t : h.modes.thirdModes) {
    if (t.framerate <= 0 || t.thirdOutput.getSizeInBytes() <= 0) ::abort();
  }
}

// A file of `image`'s shape in the chosen form; false when the form has no file for the format.
bool writeFrame(const std::string& path, int kind, const HXImage& image) {
  const HXImageShape& shape = image.getShape();
  const auto* pixels = image.getConstData();
  const int w = shape.getWidth(), h = shape.getHeight();
  const HXPixelFormat f = shape.getPixelFormat();
  if (kind == 0) {
    PngFileWriter png;
    switch (f) {
      case HX_LUMINANCE8: return png.writeGray8((path + ".png").c_str(), w, h, pixels, 0);
      case HX_LUMINANCE16:
        return png.writeGray16((path + ".png").c_str(), w, h, reinterpret_cast<const uint16_t*>(pixels), 0);
      case HX_RGB8: return png.writeRGB8((path + ".png").c_str(), w, h, pixels, 0);
      case HX_BGRA8: return png.writeBGRA8((path + ".png").c_str(), w, h, pixels, 0);
      default: return false;
    }
  }
  if (kind == 1) {
    switch (f) {
      case HX_LUMINANCE8: return save_image_to_pgm_file((path + ".pgm").c_str(), pixels, w, h) == 0;
      case HX_LUMINANCE16:
        return save_image_to_psm_file((path + ".psm").c_str(), reinterpret_cast<const uint16_t*>(pixels), w, h,
                                      65535) == 0;
      case HX_RGB8: return save_image_to_ppm_file((path + ".ppm").c_str(), pixels, w, h) == 0;
      default: return false;
    }
  }
  FILE* file = std::fopen((path + ".raw").c_str(), "wb");
  if (file == nullptr) return false;
  std::fwrite(pixels, 1, size_t(shape.getSizeInBytes()), file);
  std::fclose(file);
  return true;
}

void damage(const std::string& path, const uint8_t* p, size_t n) {
  if (n < 2) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return;
  if (p[0] % 2 == 0) {
    std::filesystem::resize_file(path, size * p[1] / 256, ec);
    return;
  }
  if (n < 5 || size == 0) return;
  FILE* file = std::fopen(path.c_str(), "r+b");
  if (file == nullptr) return;
  const long at = long((p[1] | size_t(p[2]) << 8 | size_t(p[3]) << 16) % size);
  std::fseek(file, at, SEEK_SET);
  const int c = std::fgetc(file);
  std::fseek(file, at, SEEK_SET);
  std::fputc((c < 0 ? 0 : c) ^ p[4], file);
  std::fclose(file);
}

// Frame files of the entries, in the shapes the camera prepared at its probe.
void writeFrames(const uint8_t* data, size_t size, HX7FileImpl& camera) {
  const char* const folders[] = {"Z", "Left", "Right", "Third"};
  const HXImage* const images[] = {&camera.reader.zImage, &camera.reader.leftImage, &camera.reader.rightImage,
                                   &camera.reader.thirdImage};
  const char* const extensions[] = {".png", ".pgm", ".psm", ".ppm", ".raw", ".txt", "", ".png.raw"};
  for (int entries = 0; size >= 3 && entries < 6; ++entries) {
    const int stream = data[0] & 3;
    const int kind = (data[0] >> 2) & 7;
    const int extension = data[0] >> 5;
    char name[16];
    std::snprintf(name, sizeof name, "%06d", data[1]);
    const size_t length = std::min<size_t>(data[2], size - 3);
    const uint8_t* payload = data + 3;
    data += 3 + length;
    size -= 3 + length;
    const std::string dir = folder() + "/" + folders[stream];
    ::mkdir(dir.c_str(), 0700);
    const std::string base = dir + "/" + name;
    const HXImage& image = *images[stream];
    if (kind <= 2 && image.getShape().getSizeInBytes() > 0) {
      HXImage pixels = HXImage::allocate(image.getShape(), 0);
      for (int i = 0; i < image.getShape().getSizeInBytes(); ++i) {
        pixels.getData()[i] = static_cast<uint8_t>(i * 7 + (length > 0 ? payload[0] : 0));
      }
      if (writeFrame(base, kind, pixels)) {
        const char* written = kind == 2 ? ".raw" : kind == 0 ? ".png"
                              : image.getShape().getPixelFormat() == HX_LUMINANCE16 ? ".psm"
                              : image.getShape().getPixelFormat() == HX_RGB8        ? ".ppm"
                                                                                    : ".pgm";
        damage(base + written, payload, length);
      }
    } else if (kind == 3) {
      if (FILE* file = std::fopen((base + extensions[extension]).c_str(), "wb")) {
        std::fwrite(payload, 1, length, file);
        std::fclose(file);
      }
    } else if (kind == 4) {
      ::mkdir((base + extensions[extension]).c_str(), 0700);
    } else if (kind == 5) {
      ::symlink((folder() + "/CameraInfo.dat").c_str(), (base + extensions[extension]).c_str());
    }
  }
}

// Open, probe, frames, capture, a few grabs and every getter.
void play(const uint8_t* frames, size_t size) {
  HX7FileImpl camera;
  camera.openRecording(folder().c_str(), -1, -1);
  if (!camera.probeConfiguration()) {
    if (camera.getLastErrorStatus() != HX_FILE_ERROR && camera.getLastErrorStatus() != HX_MEMORY_ERROR) ::abort();
    return;
  }
  writeFrames(frames, size, camera);
  camera.openRecording(folder().c_str(), -1, -1);
  camera.enableZ(camera.isZRecorded());
  camera.enableLeft(camera.isLeftRecorded());
  camera.enableRight(camera.isRightRecorded());
  camera.enableThird(camera.isThirdRecorded());
  if (!camera.startCapture()) return;
  for (int i = 0; i < 4; ++i) {
    // A grab of a started capture fails for want of memory at most.
    if (!camera.grab() && camera.getLastErrorStatus() != HX_MEMORY_ERROR) ::abort();
    const auto touch = [](const void* p, int bytes) {
      if (p != nullptr && bytes > 0) {
        volatile unsigned char sink = static_cast<const unsigned char*>(p)[bytes - 1];
        (void)sink;
      }
    };
    touch(camera.getZImage(), camera.getZWidth() * camera.getZHeight() * 2);
    touch(camera.getLeftImage(), camera.cameraState.lrShape().getSizeInBytes());
    touch(camera.getRightImage(), camera.cameraState.lrShape().getSizeInBytes());
    touch(camera.getThirdImage(), camera.cameraState.thirdMode.thirdOutput.getSizeInBytes());
    camera.getFrameNumber();
    camera.getFrameTime(false);
    camera.getThirdFrameNumber();
    camera.getThirdFrameTime(true);
    camera.getCurrentFrameNumber();
  }
  HXCalibIntrinsicsRectified rect{};
  HXCalibIntrinsicsNonRectified raw{};
  camera.getCalibIntrinsicsZ(rect);
  camera.getCalibIntrinsicsRectLeftRight(rect);
  camera.getCalibIntrinsicsNonRectLeft(raw);
  camera.getCalibIntrinsicsRectThird(rect);
  camera.getCalibIntrinsicsNonRectThird(raw);
  uint32_t serial = 0;
  camera.getCameraSerialNumber(serial);
  camera.stopCapture();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  size_t calibSize = data[1] | size_t(data[2]) << 8;
  size_t infoSize = data[3] | size_t(data[4]) << 8;
  data += 5;
  size -= 5;
  std::vector<uint8_t> calib;
  if (flags & 1) {
    const CalibRectParameters record = goodRecord();
    calib.assign(reinterpret_cast<const uint8_t*>(&record), reinterpret_cast<const uint8_t*>(&record) + sizeof record);
  } else {
    calibSize = std::min(calibSize, size);
    calib.assign(data, data + calibSize);
    data += calibSize;
    size -= calibSize;
  }
  std::vector<uint8_t> info;
  if (flags & 2) {
    info.assign(2048, 0x11);
  } else {
    infoSize = std::min(infoSize, size);
    info.assign(data, data + infoSize);
    data += infoSize;
    size -= infoSize;
  }
  put("CalibRectParams.dat", calib.data(), calib.size(), (flags & 4) == 0);
  put("CameraInfo.dat", info.data(), info.size(), (flags & 8) == 0);
  // Frame entries follow a line "#frames"; the configuration ends before it.
  static const char kFrames[] = "\n#frames\n";
  const uint8_t* frames = std::search(data, data + size, kFrames, kFrames + sizeof kFrames - 1);
  const size_t configSize = size_t(frames - data);
  const size_t frameBytes = frames == data + size ? 0 : size - configSize - (sizeof kFrames - 1);
  frames = frameBytes > 0 ? frames + sizeof kFrames - 1 : nullptr;
  put("Configuration.txt", data, configSize, (flags & 16) == 0);
  // Frames of the last input go: each input starts from its own.
  for (const char* stream : {"/Z", "/Left", "/Right", "/Third"}) {
    std::error_code ec;
    std::filesystem::remove_all(folder() + stream, ec);
  }
  HXRecordingReader reader;
  reader.directory = folder();
  try {
    check(reader.readHeader());
  } catch (const HXError& e) {
    if (e.status != HX_FILE_ERROR) ::abort();
    return 0;
  }
  play(frames, frameBytes);
  return 0;
}
