// libFuzzer entry for the recording header reader. The input becomes the three header files of a
// temporary directory. First byte: bit 0 takes a sound calibration record instead of input bytes,
// bit 1 a whole camera-information block, bits 2-4 leave out the calibration, camera-information
// or configuration file. Then two little-endian 16-bit lengths of the calibration and
// camera-information bytes taken from the input; the rest is "Configuration.txt".

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CalibTestSupport.h"
#include "hxapi/HXError.h"
#include "recording/HXRecordingReader.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    char name[] = "/tmp/hx-recording-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) ::abort();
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
  put("Configuration.txt", data, size, (flags & 16) == 0);
  HXRecordingReader reader;
  reader.directory = folder();
  try {
    check(reader.readHeader());
  } catch (const HXError& e) {
    if (e.status != HX_FILE_ERROR) ::abort();
  }
  return 0;
}
