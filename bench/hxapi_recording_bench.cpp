// The recorder's grab hook on frame sets of the simulated camera's largest modes: Z 628x468 and
// left/right 640x480 at 60 fps, Third 1920x1080 at 30 fps (every second frame set carries a Third
// frame). Each form beside the plain calls a user would write instead, into as many files:
//   raw: a 32-bit native left/right pair and YUY2 Third as ".raw", Z as its ".psm"; anchor fwrite;
//   PNG at level 0: 16-bit left and right, Z and BGRA8 Third; anchor libpng to FILE*s;
//   PNM: the same images (BGRA8 goes to ".raw"); anchor fwrite.
// One iteration is one frame set; "framesets_per_s" must stay above the camera's 60. The files of
// an iteration are removed untimed after it, the same way for the recorder and the anchors, so
// every write makes a new file as in a recording. Files go to a scratch folder (bench_support.h:
// /dev/shm unless TMPDIR names another).
//
// Playback: a recording of the same modes in each form (16 left/right/Z frames, a Third frame on
// every second number) played through HXCreate(HX_PLATFORM_FILE), looping, one grab and the four
// image getters an iteration, with the default pooled allocator and without pools; "grabs_per_s"
// must stay above 60. Anchors: fread of the same files
// (raw and PNM) and libpng's png_read_image of the same files (PNG).
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "calib/CalibTestSupport.h"
#include "frame/HXFrameSet.h"
#include "frame/HXMemoryAllocator.h"
#include "hxapi/HXAPI.h"
#include "rectify/HXImage.h"
#include "imagefiles/PngOutput.h"
#include "recording/HXRecorder.h"
#include "state/HXCameraState.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCycle = 16;

HXImageShape rect(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 10, HXCalibIntrinsicsRectified{500.0f, 500.0f, w / 2.0f, h / 2.0f, uint32_t(w), uint32_t(h)});
}
HXImageShape raw(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 10, HXCalibIntrinsicsNonRectified{500.0f, 500.0f, w / 2.0f, h / 2.0f, {0, 0, 0, 0, 0},
                                                               uint32_t(w), uint32_t(h)});
}

struct Folder {
  bench::ScratchFolder scratch{"hx-recording-bench"};
  const fs::path& path = scratch.path();
};
const Folder& folder() {
  static Folder f;
  return f;
}

// Removes the files of the given folders, untimed.
void removeFilesUntimed(benchmark::State& s, const std::vector<fs::path>& folders) {
  s.PauseTiming();
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::path& f : folders) {
    for (const auto& e : fs::directory_iterator(f, ec)) files.push_back(e.path());
  }
  for (const fs::path& f : files) fs::remove(f, ec);
  s.ResumeTiming();
}

enum Form { kRaw, kPng, kPnm };

std::vector<unsigned char> pattern(size_t size, uint32_t seed) {
  std::vector<unsigned char> bytes(size);
  for (auto& b : bytes) b = static_cast<unsigned char>((seed = seed * 1664525u + 1013904223u) >> 24);
  return bytes;
}

// A camera state and a frame set of the form's modes, and the device frames fed at each grab.
struct Rig {
  explicit Rig(Form form) {
    HXMemoryAllocator::instance().setDefaultMode();
    const bool native = form == kRaw;
    state.zEnabled = state.leftEnabled = state.thirdEnabled = true;
    state.rightEnabled = !native;  // the native pair is one image
    HXLRZResolutionMode& m = state.lrzMode;
    m.zDevice = m.zOutput = rect(HX_LUMINANCE16, 628, 468);
    m.lrDevicePair = m.lrDeviceSingle = rect(HX_NATIVE_RL_LUMINANCE16, 640, 480);
    m.lrOutput = m.lrOutputCropped = native ? m.lrDevicePair : rect(HX_LUMINANCE16, 640, 480);
    m.framerate = 60;
    state.lrCropEnabled = false;
    state.thirdMode.thirdDevice = raw(native ? HX_NATIVE_YUY2 : HX_BGRA8, 1920, 1080);
    state.thirdMode.thirdOutput = state.thirdMode.thirdDevice;
    state.thirdMode.framerate = 30;
    state.captureStartTime = 1700000000.0;
    HXFrameSetConfig c;
    c.zEnabled = c.leftEnabled = c.thirdEnabled = true;
    c.rightEnabled = state.rightEnabled;
    c.lrOutput = m.lrOutput;
    c.zOutput = m.zOutput;
    c.thirdDevice = c.thirdOutput = state.thirdMode.thirdOutput;
    frames.start(c);
    lr = pattern(size_t(m.lrDevicePair.getSizeInBytes()), 1);
    depth = pattern(size_t(m.zDevice.getSizeInBytes()), 2);
    third = pattern(size_t(state.thirdMode.thirdDevice.getSizeInBytes()), 3);
    directory = folder().path / (std::string("form") + std::to_string(form));
    recorder.setDirectory(directory.string());
    // Raw: Z goes to its headed ".psm", the native pair and YUY2 to ".raw".
    recorder.setImageFileFormat(form == kPng ? HX_PNG : HX_PNM);
    recorder.enable(true, 1, true);
    recorder.onStartCapture(state);
  }
  ~Rig() { HXMemoryAllocator::instance().setHeapPooledMode(); }

  // Frame set `index`: the frames, and the left/right split the frame set makes once per grab, before
  // timing. Z and Third need no conversion in these modes: the hook writes their device frames.
  void feed(int64_t index) {
    const auto n = static_cast<int32_t>(index % kCycle);
    frames.takeFrames();
    frames.lrzFrames()->setFrames(n, 0.0, 0.0, HXImage::fromForeignBuffer(state.lrzMode.lrDevicePair, lr.data(), 2),
                                  HXImage(), HXImage::fromForeignBuffer(state.lrzMode.zDevice, depth.data(), 2));
    // Third at half the rate: its number changes every second frame set.
    frames.thirdFrame()->setStreamFrame(static_cast<int32_t>((index / 2) % kCycle), 0.0, 0.0,
                                        HXImage::fromForeignBuffer(state.thirdMode.thirdDevice, third.data(), 2));
    frames.lrzFrames()->getZImage();
    frames.lrzFrames()->getLeftImage();
    frames.thirdFrame()->getThirdImage();
  }

  HXCameraState state;
  HXFrameSet frames{false};
  fs::path directory;
  HXRecorder recorder;
  std::vector<unsigned char> lr, depth, third;
};

void report(benchmark::State& s, int64_t bytes) {
  s.SetBytesProcessed(bytes);
  s.counters["framesets_per_s"] = benchmark::Counter(double(s.iterations()), benchmark::Counter::kIsRate);
}

void BM_RecorderOnGrab(benchmark::State& s) {
  const auto form = static_cast<Form>(s.range(0));
  Rig rig(form);
  std::vector<fs::path> streams;
  for (const char* stream : {"Z", "Left", "Right", "Third"}) streams.push_back(rig.directory / stream);
  int64_t bytes = 0;
  int64_t index = 0;
  for (auto _ : s) {
    s.PauseTiming();
    rig.feed(index);
    s.ResumeTiming();
    rig.recorder.onGrab(rig.state, *rig.frames.lrzFrames(), *rig.frames.thirdFrame());
    bytes += rig.state.lrzMode.zOutput.getSizeInBytes() + rig.state.lrShape().getSizeInBytes() *
                                                              (rig.state.rightEnabled ? 2 : 1);
    if (index % 2 == 0) bytes += rig.state.thirdMode.thirdOutput.getSizeInBytes();
    ++index;
    removeFilesUntimed(s, streams);
  }
  report(s, bytes);
  s.SetLabel(form == kRaw ? "raw" : form == kPng ? "png level 0" : "pnm");
}

// ---- anchors: the same images written by the plain calls

struct Plain {
  std::string path;
  int width, height, bitDepth, colourType;
  bool bgr;
  const std::vector<unsigned char>* pixels;
  const char* header;  // PNM header, or null for raw bytes
};

bool fwriteFile(const Plain& p) {
  FILE* file = std::fopen(p.path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = true;
  if (p.header != nullptr) ok = std::fputs(p.header, file) >= 0;
  ok = ok && std::fwrite(p.pixels->data(), 1, p.pixels->size(), file) == p.pixels->size();
  return std::fclose(file) == 0 && ok;
}

bool libpngFile(const Plain& p) {
  FILE* file = std::fopen(p.path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const int channels = p.colourType == PNG_COLOR_TYPE_RGBA ? 4 : p.colourType == PNG_COLOR_TYPE_RGB ? 3 : 1;
  const size_t stride = size_t(p.width) * channels * (p.bitDepth / 8);
  std::vector<png_bytep> rows(size_t(p.height));
  for (int i = 0; i < p.height; ++i) rows[size_t(i)] = const_cast<png_bytep>(p.pixels->data()) + size_t(i) * stride;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  setPngOutput(png, 0);  // the writers' settings
  png_set_IHDR(png, info, p.width, p.height, p.bitDepth, p.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (p.bgr) png_set_bgr(png);
  png_write_info(png, info);
  if (p.bitDepth == 16) png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

void BM_PlainCalls(benchmark::State& s) {
  const auto form = static_cast<Form>(s.range(0));
  const fs::path out = folder().path / ("plain" + std::to_string(form));
  fs::create_directories(out);
  // The bytes the recorder writes for each stream, unconverted.
  const std::vector<unsigned char> z = pattern(628 * 468 * 2, 2);
  const std::vector<unsigned char> lr = pattern(640 * 480 * (form == kRaw ? 4 : 2), 1);
  const std::vector<unsigned char> third = pattern(size_t(1920) * 1080 * (form == kRaw ? 2 : 4), 3);
  int64_t bytes = 0;
  int64_t index = 0;
  bool ok = true;
  for (auto _ : s) {
    const std::string n = std::to_string(index % kCycle);
    const bool withThird = index % 2 == 0;
    if (form == kPng) {
      ok = libpngFile({(out / ("z" + n)).string(), 628, 468, 16, PNG_COLOR_TYPE_GRAY, false, &z, nullptr}) && ok;
      ok = libpngFile({(out / ("l" + n)).string(), 640, 480, 16, PNG_COLOR_TYPE_GRAY, false, &lr, nullptr}) && ok;
      ok = libpngFile({(out / ("r" + n)).string(), 640, 480, 16, PNG_COLOR_TYPE_GRAY, false, &lr, nullptr}) && ok;
      if (withThird) {
        ok = libpngFile({(out / ("t" + n)).string(), 1920, 1080, 8, PNG_COLOR_TYPE_RGBA, true, &third, nullptr}) && ok;
      }
    } else {
      const bool pnm = form == kPnm;
      ok = fwriteFile({(out / ("z" + n)).string(), 0, 0, 0, 0, false, &z, "P9\n628 468\n65535\n"}) && ok;
      ok = fwriteFile({(out / ("l" + n)).string(), 0, 0, 0, 0, false, &lr, pnm ? "P9\n640 480\n65535\n" : nullptr}) && ok;
      if (pnm) ok = fwriteFile({(out / ("r" + n)).string(), 0, 0, 0, 0, false, &lr, "P9\n640 480\n65535\n"}) && ok;
      if (withThird) ok = fwriteFile({(out / ("t" + n)).string(), 0, 0, 0, 0, false, &third, nullptr}) && ok;
    }
    bytes += int64_t(z.size() + lr.size() * (form == kRaw ? 1 : 2)) + (withThird ? int64_t(third.size()) : 0);
    ++index;
    removeFilesUntimed(s, {out});
  }
  if (!ok) s.SkipWithError("a plain write failed");
  report(s, bytes);
  s.SetLabel(form == kRaw ? "raw: fwrite" : form == kPng ? "png level 0: libpng to FILE*" : "pnm: fwrite");
}

BENCHMARK(BM_RecorderOnGrab)->Arg(kRaw)->Arg(kPng)->Arg(kPnm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCalls)->Arg(kRaw)->Arg(kPng)->Arg(kPnm)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- playback of the largest modes

// The recording of a form, written once per process: the calibration's 640 x 480 left/right mode
// with Z 628 x 468 inside it at 60 fps, its 1920 x 1080 Third at 30 fps.
const fs::path& playbackRecording(Form form) {
  static fs::path made[3];
  fs::path& path = made[form];
  if (!path.empty()) return path;
  path = folder().path / ("playback" + std::to_string(form));
  const CalibRectParameters record = goodRecord();
  HXCameraState state;
  state.assignCalibration(true, false, record);
  state.firmwareVersion = "1.0.72.0";
  const bool native = form == kRaw;
  state.zEnabled = state.leftEnabled = state.thirdEnabled = true;
  state.rightEnabled = !native;
  const HXImageShape full(native ? HX_NATIVE_RL_LUMINANCE16 : HX_LUMINANCE16, 10, record.modesLR[0][0]);
  HXLRZResolutionMode& m = state.lrzMode;
  m.lrDevicePair = m.lrDeviceSingle = m.lrOutput = full;
  m.lrOutputCropped = full.getSubRectShape(vec2<int>(6, 6), vec2<int>(628, 468)).getUnstridedShape();
  m.zDevice = m.zOutput = m.lrOutputCropped.getConvertedShape(HX_LUMINANCE16);
  m.framerate = 60;
  state.lrCropEnabled = false;
  state.thirdMode.thirdDevice = state.thirdMode.thirdOutput =
      HXImageShape(native ? HX_NATIVE_YUY2 : HX_BGRA8, 10, record.intrinsicsThird[0]);
  state.thirdMode.framerate = 30;
  state.captureStartTime = 1700000000.0;
  HXRecorder recorder;
  recorder.setDirectory(path.string());
  // Raw: Z in its headed ".psm", the native pair and YUY2 as ".raw"; PNM: BGRA8 as ".raw".
  recorder.setImageFileFormat(form == kPng ? HX_PNG : HX_PNM);
  recorder.writeHeader(state);
  const auto image = [](const HXImageShape& shape, uint32_t seed) {
    HXImage im = HXImage::allocate(shape, 0);
    const std::vector<unsigned char> bytes = pattern(size_t(shape.getSizeInBytes()), seed);
    std::memcpy(im.getData(), bytes.data(), bytes.size());
    return im;
  };
  for (int32_t n = 1; n <= kCycle; ++n) {
    recorder.writeImage("Z", n, image(m.zOutput, 2 + n));
    recorder.writeImage("Left", n, image(full, 1 + n));
    if (state.rightEnabled) recorder.writeImage("Right", n, image(full, 5 + n));
    if (n % 2 == 0) recorder.writeImage("Third", n, image(state.thirdMode.thirdOutput, 3 + n));
  }
  return path;
}

// Every frame file of the recording, by frame number.
std::vector<std::vector<fs::path>> framesOf(const fs::path& recording) {
  std::vector<std::vector<fs::path>> frames(kCycle + 1);
  for (const char* stream : {"Z", "Left", "Right", "Third"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recording / stream, ec)) {
      frames[size_t(std::stoi(e.path().filename().string()))].push_back(e.path());
    }
  }
  return frames;
}

void playbackReport(benchmark::State& s, int64_t bytes) {
  s.SetBytesProcessed(bytes);
  s.counters["grabs_per_s"] = benchmark::Counter(double(s.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlaybackGrab(benchmark::State& s) {
  const auto form = static_cast<Form>(s.range(0));
  const fs::path& recording = playbackRecording(form);
  // The process default hands out every frame in a pooled block (raw and PNM files are read
  // straight into it, PNG is decoded beside it and copied); without pools the images handed out
  // are the decoded buffers themselves.
  const bool pooled = s.range(1) != 0;
  HXMemoryAllocator::instance().setDefaultMode();
  if (!pooled) HXMemoryAllocator::instance().setModeValueForTest(eHeapNoPool);
  HXAPI* api = HXCreate(HX_PLATFORM_FILE);
  HXFile* file = api->getFileInterface();
  HXThird* third = api->getThirdInterface();
  file->openRecording(recording.c_str(), -1, -1);
  file->setLooping(true);
  bool ok = api->probeConfiguration() && api->startCapture();
  if (!ok) s.SkipWithError(api->getLastErrorText());
  const int64_t lrBytes = int64_t(api->getLRWidth()) * api->getLRHeight() * (form == kRaw ? 4 : 2);
  int64_t bytes = 0;
  for (auto _ : s) {
    if (!ok) break;
    ok = api->grab();
    benchmark::DoNotOptimize(api->getZImage());
    benchmark::DoNotOptimize(api->getLeftImage());
    benchmark::DoNotOptimize(api->getRightImage());
    benchmark::DoNotOptimize(third->getThirdImage());
    bytes += 628 * 468 * 2 + lrBytes * (form == kRaw ? 1 : 2);
    if (third->getThirdFrameNumber() == api->getFrameNumber()) bytes += int64_t(1920) * 1080 * (form == kRaw ? 2 : 4);
  }
  if (!ok) s.SkipWithError("a playback grab failed");
  api->stopCapture();
  HXDestroy(api);
  HXMemoryAllocator::instance().setHeapPooledMode();
  playbackReport(s, bytes);
  s.SetLabel(std::string(form == kRaw ? "raw" : form == kPng ? "png" : "pnm") + (pooled ? ", pooled blocks" : ", no pool"));
}

bool freadFile(const fs::path& path, std::vector<unsigned char>& into) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const auto size = size_t(fs::file_size(path));
  into.resize(size);
  const bool ok = std::fread(into.data(), 1, size, file) == size;
  std::fclose(file);
  return ok;
}

bool libpngRead(const fs::path& path, std::vector<unsigned char>& into) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const size_t stride = png_get_rowbytes(png, info);
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGBA) png_set_bgr(png);
  into.resize(stride * height);
  rows.resize(height);
  for (png_uint_32 i = 0; i < height; ++i) rows[i] = into.data() + i * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
}

void BM_PlaybackPlainReads(benchmark::State& s) {
  const auto form = static_cast<Form>(s.range(0));
  const std::vector<std::vector<fs::path>> frames = framesOf(playbackRecording(form));
  std::vector<std::vector<unsigned char>> buffers(4);
  int64_t bytes = 0;
  int64_t index = 0;
  bool ok = true;
  for (auto _ : s) {
    const auto& files = frames[size_t(1 + index % kCycle)];
    for (size_t i = 0; i < files.size(); ++i) {
      ok = (form == kPng ? libpngRead(files[i], buffers[i]) : freadFile(files[i], buffers[i])) && ok;
      bytes += int64_t(buffers[i].size());
    }
    ++index;
  }
  if (!ok) s.SkipWithError("a plain read failed");
  playbackReport(s, bytes);
  s.SetLabel(form == kPng ? "png: libpng png_read_image" : form == kRaw ? "raw: fread" : "pnm: fread");
}

BENCHMARK(BM_PlaybackGrab)
    ->ArgsProduct({{kRaw, kPng, kPnm}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlaybackPlainReads)->Arg(kRaw)->Arg(kPng)->Arg(kPnm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
