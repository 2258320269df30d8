/*
 * Writes recordings to disk and computes their pictures from a formula, so a test can check pixels
 * read back without keeping copies. A Spec picks streams, formats and rates; the Recording
 * constructor turns it into a camera state and writes the header before there are frames.
 * writeFrame() then adds frame files, file() gives the path of one so that a test can damage it,
 * and isPicture() compares pixels with the formula. Streams go by number throughout: 0 Z, 1 left,
 * 2 right, 3 Third.
 */
#pragma once
// Recordings for the playback tests, written by the recorder itself from a camera state over the
// test calibration record: left/right 320 x 240 (rectified), Z 308 x 228 inside it, Third
// 640 x 480 (not rectified). Frame pixels are a pattern of the stream and the frame number.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "CalibTestSupport.h"
#include "recording/HXRecorder.h"
#include "rectify/HXImage.h"
#include "state/HXCameraState.h"

namespace playtest {

namespace fs = std::filesystem;

struct Spec {
  bool z = true;
  bool left = true;
  bool right = true;
  bool third = true;
  HXPixelFormat lrFormat = HX_LUMINANCE8;
  HXPixelFormat thirdFormat = HX_RGB8;
  bool cropped = false;
  bool pnm = false;
  int lrRate = 30;
  int thirdRate = 30;
  double start = 1700000000.25;
};

// The i * 7 term repeats after 256 bytes, so i >> 9 moves the pattern on by one per 512 bytes:
// byte 512 is one more than byte 0. Stream 1 starts with 37 + 101 = 138 at frame 1 and with 175 at
// frame 2. Frame numbers 256 apart give the same picture.
inline unsigned char patternByte(int stream, int32_t n, size_t i) {
  return static_cast<unsigned char>((static_cast<uint32_t>(n) * 37u + static_cast<uint32_t>(stream) * 101u +
                                     static_cast<uint32_t>(i) * 7u + (static_cast<uint32_t>(i) >> 9)) & 0xffu);
}

class Recording {
 public:
  Recording(const fs::path& path, const Spec& s) : directory(path), spec(s) {
    fs::create_directories(directory);
    record = goodRecord();
    state.assignCalibration(true, false, record);
    for (size_t i = 0; i < sizeof state.cameraInfo; ++i) {
      reinterpret_cast<unsigned char*>(&state.cameraInfo)[i] = static_cast<unsigned char>(i * 13 + 1);
    }
    state.firmwareVersion = "1.0.72.0";
    state.softwareVersion = "1.0.0.0";
    state.zEnabled = s.z;
    state.leftEnabled = s.left;
    state.rightEnabled = s.right;
    state.thirdEnabled = s.third;
    const HXImageShape full(s.lrFormat, 10, record.modesLR[0][1]);  // 320 x 240
    HXLRZResolutionMode& m = state.lrzMode;
    m.lrOutput = m.lrDevicePair = m.lrDeviceSingle = full;
    // A border of 6 pixels comes off each side: 320 - 12 = 308 and 240 - 12 = 228. Z takes this
    // shape too, with 16-bit pixels.
    m.lrOutputCropped = full.getSubRectShape(vec2<int>(6, 6), vec2<int>(308, 228)).getUnstridedShape();
    m.zOutput = m.zDevice = m.lrOutputCropped.getConvertedShape(HX_LUMINANCE16);
    m.framerate = s.lrRate;
    state.lrCropEnabled = s.cropped;
    state.thirdMode.thirdDevice = state.thirdMode.thirdOutput = HXImageShape(s.thirdFormat, 10, record.intrinsicsThird[1]);
    state.thirdMode.framerate = s.thirdRate;
    state.captureStartTime = s.start;
    recorder.setDirectory(directory.string());
    recorder.setImageFileFormat(s.pnm ? HX_PNM : HX_PNG);
    // Comes last, because the header is written from the state filled in above.
    recorder.writeHeader(state);
  }

  // The picture of a stream (0 Z, 1 left, 2 right, 3 Third) at frame n, in its recorded shape.
  HXImage picture(int stream, int32_t n) const {
    const HXImageShape& shape = stream == 0 ? state.lrzMode.zOutput : stream == 3 ? state.thirdMode.thirdOutput
                                                                                    : state.lrShape();
    HXImage image = HXImage::allocate(shape, 0);
    unsigned char* p = image.getData();
    for (size_t i = 0; i < size_t(shape.getSizeInBytes()); ++i) p[i] = patternByte(stream, n, i);
    return image;
  }
  static const char* folder(int stream) {
    static const char* const names[] = {"Z", "Left", "Right", "Third"};
    return names[stream];
  }
  void writeFrame(int stream, int32_t n) { recorder.writeImage(folder(stream), n, picture(stream, n)); }
  // Every enabled stream of frame n.
  void writeFrame(int32_t n) {
    const bool on[] = {spec.z, spec.left, spec.right, spec.third};
    for (int s = 0; s < 4; ++s)
      if (on[s]) writeFrame(s, n);
  }
  // The name follows spec.pnm, not the recorder's present setting: a test that switches the
  // recorder's format itself must spell out the name.
  fs::path file(int stream, int32_t n) const {
    const HXImage p = picture(stream, n);
    return directory / folder(stream) / HXRecorder::frameFileName(n, p.getShape().getPixelFormat(), spec.pnm);
  }

  fs::path directory;
  Spec spec;
  CalibRectParameters record;
  HXCameraState state;
  HXRecorder recorder;
};

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// the caller goes on.
inline void writeBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True when `pixels` hold the picture of stream s at frame n.
inline bool isPicture(const Recording& r, int stream, int32_t n, const void* pixels) {
  // A missing image counts as a mismatch. Otherwise `pixels` must hold at least the whole picture,
  // since its full size is compared.
  if (pixels == nullptr) return false;
  const HXImage p = r.picture(stream, n);
  return std::memcmp(p.getConstData(), pixels, size_t(p.getShape().getSizeInBytes())) == 0;
}

}  // namespace playtest
