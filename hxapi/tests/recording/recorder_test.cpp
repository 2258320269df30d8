// The recorder on a camera state and frame set made here: the header files against golden texts
// and the in-memory records, frame names, which grabs write, repeats, snapshots, BGRA8 in both
// forms, clearing an older recording and failures that are logged and tried again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "CalibTestSupport.h"
#include "core/HXLog.h"
#include "core/MemoryAppender.h"
#include "core/TempDir.h"
#include "frame/HXFrameSet.h"
#include "rectify/HXImage.h"
#include "recording/HXRecorder.h"
#include "state/HXCameraState.h"

namespace {

namespace fs = std::filesystem;

// A rectified shape with its centre in the middle of the image. Together with raw() it lets a case
// choose between rectified and non-rectified output by the intrinsics type alone.
HXImageShape rect(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 10, HXCalibIntrinsicsRectified{500.0f, 500.0f, w / 2.0f, h / 2.0f, uint32_t(w), uint32_t(h)});
}
HXImageShape raw(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 10, HXCalibIntrinsicsNonRectified{500.0f, 500.0f, w / 2.0f, h / 2.0f, {0, 0, 0, 0, 0},
                                                               uint32_t(w), uint32_t(h)});
}

// A file that cannot be opened gives an empty string, so callers check the size before they
// compare bytes by pointer.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists one level, files and folders alike. The error code form makes a missing folder give an
// empty set instead of an exception, so a test can ask about folders that were never made.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// The camera of the golden "cropped" recording; each case changes what it names.
HXCameraState goldenState() {
  HXCameraState s;
  s.assignCalibration(true, false, goodRecord());
  // The wrapped multiples of 13 differ within any 256 neighbouring bytes, which lets the byte
  // comparison notice a shifted record.
  for (size_t i = 0; i < sizeof s.cameraInfo; ++i) reinterpret_cast<unsigned char*>(&s.cameraInfo)[i] = uint8_t(i * 13);
  s.firmwareVersion = "1.0.72.0";
  s.softwareVersion = "1.0.0.0";
  s.zEnabled = s.leftEnabled = s.rightEnabled = s.thirdEnabled = true;
  // A reference, so the shapes below go straight into the state.
  HXLRZResolutionMode& m = s.lrzMode;
  m.zDevice = m.zOutput = rect(HX_LUMINANCE16, 628, 468);
  m.lrDevicePair = rect(HX_NATIVE_RL_LUMINANCE8, 640, 480);
  m.lrDeviceSingle = rect(HX_NATIVE_L_LUMINANCE8, 320, 480);  // differs only to tell the two apart
  // The full output is 640 x 480 and the cropped one 628 x 468; with the crop enabled, the header
  // must describe the cropped one.
  m.lrOutput = rect(HX_LUMINANCE8, 640, 480);
  m.lrOutputCropped = rect(HX_LUMINANCE8, 628, 468);
  m.framerate = 60;
  s.lrCropEnabled = true;
  s.thirdMode.thirdDevice = raw(HX_NATIVE_YUY2, 1920, 1080);
  s.thirdMode.thirdOutput = raw(HX_RGB8, 1920, 1080);
  s.thirdMode.framerate = 30;
  s.captureStartTime = 1700000000.25;
  return s;
}

// The name serves as the output folder and, with ".txt", as the golden file. The plain function
// pointer means the lambdas below cannot capture anything. The folders are the stream folders
// alone; the test adds the three header files.
struct GoldenCase {
  const char* name;
  void (*change)(HXCameraState&);
  std::set<std::string> folders;
};

// Each case starts from a new goldenState(), so a change function states just its differences and
// everything else is as in "cropped".
const GoldenCase kGoldenCases[] = {
    {"cropped", [](HXCameraState&) {}, {"Z", "Left", "Right", "Third"}},
    {"uncropped",
     [](HXCameraState& s) {
       s.firmwareVersion = "1.0.72.0\nbuild 7";  // a line end would start a key of its own
       s.leftEnabled = s.zEnabled = false;
       s.lrCropEnabled = false;
       s.lrzMode.lrOutput = raw(HX_NATIVE_RL_LUMINANCE8, 640, 480);
       s.lrzMode.framerate = 30;
       s.zUnits = 100;
       s.minZ = 250;
       s.maxZ = 4000;
       s.disparityOutputEnabled = true;
       s.disparityMultiplier = 12.3456789;
       // The Third stream remains enabled here, yet no "Third" folder is expected: a folder takes
       // both the enable and a mode that is set.
       s.thirdMode = HXThirdResolutionMode();
       s.captureStartTime = 0.0;
     },
     {"Right"}},
    {"left_only",
     [](HXCameraState& s) {
       s.rightEnabled = s.zEnabled = s.thirdEnabled = false;
       // A very small multiplier, next to the many digits of the case above, pins how numbers are
       // written as text.
       s.disparityMultiplier = 1e-7;
       s.thirdMode = HXThirdResolutionMode();
       s.captureStartTime = 0.0012;
     },
     {"Left"}},
    {"all_disabled",
     [](HXCameraState& s) { s.zEnabled = s.leftEnabled = s.rightEnabled = s.thirdEnabled = false; },
     {}},
    {"third_only",
     [](HXCameraState& s) {
       // Z, left and right are still enabled, but their mode is empty, so only "Third" may appear.
       s.lrzMode = HXLRZResolutionMode();
       s.thirdMode.thirdOutput = rect(HX_BGRA8, 640, 480);
     },
     {"Third"}},
    {"no_modes",
     [](HXCameraState& s) {
       // All streams are enabled and none has a mode, so the header is written without a single
       // stream folder.
       s.lrzMode = HXLRZResolutionMode();
       s.thirdMode = HXThirdResolutionMode();
       s.captureStartTime = 0.0;
     },
     {}},
};

// Holds a recorder, a camera state and a frame set, with the pixel buffers as members. Tests that
// feed frames must call smallModes() first, as it starts the frame set and sizes the buffers.
class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allocator is shared by the whole process, so TearDown has to put the pooled mode back
    // for the tests that follow.
    HXMemoryAllocator::instance().setDefaultMode();
    recorder.setDirectory(dir / "rec");
    state = goldenState();
  }
  void TearDown() override { HXMemoryAllocator::instance().setHeapPooledMode(); }

  fs::path rec() const { return dir.path() / "rec"; }

  // A frame set of small modes with images of known bytes: Z, left/right and Third.
  void smallModes(HXPixelFormat thirdFormat = HX_RGB8) { smallModes(thirdFormat, thirdFormat); }
  // The two formats differ when a test wants the Third frame converted on its way to the file.
  void smallModes(HXPixelFormat thirdFormat, HXPixelFormat thirdOutputFormat) {
    state.lrzMode.zDevice = state.lrzMode.zOutput = rect(HX_LUMINANCE16, 8, 4);
    state.lrzMode.lrDevicePair = rect(HX_NATIVE_RL_LUMINANCE8, 8, 4);
    state.lrzMode.lrOutput = state.lrzMode.lrOutputCropped = rect(HX_LUMINANCE8, 8, 4);
    state.thirdMode.thirdDevice = raw(thirdFormat, 8, 4);
    state.thirdMode.thirdOutput = raw(thirdOutputFormat, 8, 4);
    HXFrameSetConfig c;
    c.zEnabled = c.leftEnabled = c.rightEnabled = c.thirdEnabled = true;
    c.lrOutput = state.lrzMode.lrOutput;
    c.zOutput = state.lrzMode.zOutput;
    c.thirdDevice = state.thirdMode.thirdDevice;
    c.thirdOutput = state.thirdMode.thirdOutput;
    frames.start(c);
    // The buffers are sized from the device shapes, not the outputs, since they stand for what the
    // camera delivers. A left/right pair of 8 x 4 pixels has two bytes per pixel, 64 in all.
    lr.resize(size_t(state.lrzMode.lrDevicePair.getSizeInBytes()));
    depth.resize(size_t(state.lrzMode.zDevice.getSizeInBytes()));
    third.resize(size_t(state.thirdMode.thirdDevice.getSizeInBytes()));
  }
  // One grab's frames, their bytes drawn from the frame numbers.
  void feed(int32_t number, int32_t thirdNumber) {
    // Adding the frame number shifts the pattern, so the images of neighbouring frames differ and
    // a stale image would be noticed.
    for (size_t i = 0; i < lr.size(); ++i) lr[i] = uint8_t(i + number);
    for (size_t i = 0; i < depth.size(); ++i) depth[i] = uint8_t(3 * i + number);
    for (size_t i = 0; i < third.size(); ++i) third[i] = uint8_t(5 * i + thirdNumber);
    frames.takeFrames();
    // The pair image carries left and right together, so the separate image between it and the
    // depth image stays empty. The buffers are members and keep their bytes until the next feed.
    frames.lrzFrames()->setFrames(number, 0.0, 0.0, HXImage::fromForeignBuffer(state.lrzMode.lrDevicePair, lr.data(), 2),
                                  HXImage(), HXImage::fromForeignBuffer(state.lrzMode.zDevice, depth.data(), 2));
    frames.thirdFrame()->setStreamFrame(thirdNumber, 0.0, 0.0,
                                        HXImage::fromForeignBuffer(state.thirdMode.thirdDevice, third.data(), 2));
  }
  void grab(int32_t number, int32_t thirdNumber) {
    feed(number, thirdNumber);
    // Left/right/Z and Third have frame numbers of their own, which lets a test repeat one while
    // the other moves on.
    recorder.onGrab(state, *frames.lrzFrames(), *frames.thirdFrame());
  }

  hxtest::TempDir dir;
  HXRecorder recorder;
  HXCameraState state;
  HXFrameSet frames{false};
  std::vector<unsigned char> lr, depth, third;
};

TEST_F(RecorderTest, HeaderMatchesTheGoldenConfigurationsAndMakesOnlyTheEnabledFolders) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    // A recorder of its own for each case, so that no written header or frame number carries over
    // from the case before.
    HXRecorder fresh;
    fresh.setDirectory((dir.path() / c.name).string());
    HXCameraState s = goldenState();
    c.change(s);
    fresh.writeHeader(s);
    EXPECT_TRUE(fresh.headerWritten);
    const fs::path out = dir.path() / c.name;
    // Compared as whole texts, so the order of the lines, the digits and the line ends all count.
    // HX_RECORDING_GOLDEN has to be defined by the build as the folder of the golden files.
    EXPECT_EQ(readText(out / "Configuration.txt"), readText(fs::path(HX_RECORDING_GOLDEN) / (std::string(c.name) + ".txt")));
    std::set<std::string> expected = c.folders;
    expected.insert({"CalibRectParams.dat", "CameraInfo.dat", "Configuration.txt"});
    // An exact set, so a folder made for a disabled stream fails the test just as a missing one
    // does.
    EXPECT_EQ(entries(out), expected);
    // Both records byte for byte as held in memory.
    const std::string calib = readText(out / "CalibRectParams.dat");
    // The sizes are written out as numbers because they are part of the file format. The assertion
    // also keeps memcmp from reading past a short file.
    ASSERT_EQ(calib.size(), 1664u);
    EXPECT_EQ(std::memcmp(calib.data(), &s.calibration, 1664), 0);
    const std::string info = readText(out / "CameraInfo.dat");
    ASSERT_EQ(info.size(), 2048u);
    EXPECT_EQ(std::memcmp(info.data(), &s.cameraInfo, 2048), 0);
  }
}

TEST(RecorderNames, FrameNamesHaveSixDigitsAtLeastAndTheExtensionOfTheirFormat) {
  EXPECT_EQ(HXRecorder::frameFileName(42, HX_LUMINANCE8, false), "000042.png");
  // Six digits is a minimum: a longer number is kept whole, not cut.
  EXPECT_EQ(HXRecorder::frameFileName(1234567, HX_LUMINANCE8, false), "1234567.png");
  EXPECT_EQ(HXRecorder::frameFileName(0, HX_LUMINANCE16, false), "000000.png");
  struct Row {
    HXPixelFormat format;
    const char* png;
    const char* pnm;
  };
  // Native formats are raw in both forms. BGRA8 is the one format here that is PNG in one form and
  // raw in the other.
  const Row rows[] = {{HX_LUMINANCE8, ".png", ".pgm"},        {HX_LUMINANCE16, ".png", ".psm"},
                      {HX_RGB8, ".png", ".ppm"},              {HX_BGRA8, ".png", ".raw"},
                      {HX_NATIVE_L_LUMINANCE8, ".raw", ".raw"}, {HX_NATIVE_RL_LUMINANCE16, ".raw", ".raw"},
                      {HX_NATIVE_YUY2, ".raw", ".raw"},       {HX_NATIVE_RAW10, ".raw", ".raw"}};
  for (const Row& r : rows) {
    EXPECT_EQ(HXRecorder::frameFileName(7, r.format, false), std::string("000007") + r.png) << r.format;
    EXPECT_EQ(HXRecorder::frameFileName(7, r.format, true), std::string("000007") + r.pnm) << r.format;
  }
}

TEST_F(RecorderTest, IntervalDecidesWhichGrabsWrite) {
  smallModes();
  struct Row {
    int32_t interval;
    std::set<std::string> written;
  };
  // Intervals 0 and 1 both write every grab. With 4, the nine grabs write frames 4 and 8, and the
  // last one goes unwritten.
  const Row rows[] = {{0, {"000001.png", "000002.png", "000003.png", "000004.png", "000005.png", "000006.png",
                           "000007.png", "000008.png", "000009.png"}},
                      {1, {"000001.png", "000002.png", "000003.png", "000004.png", "000005.png", "000006.png",
                           "000007.png", "000008.png", "000009.png"}},
                      {3, {"000003.png", "000006.png", "000009.png"}},
                      {4, {"000004.png", "000008.png"}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.interval);
    fs::remove_all(rec());
    // The stop, enable and start between rows must restart the grab count. If a count of 9 ran on
    // into the row with interval 4, the totals 12 and 16 would pick frames 3 and 7 instead of 4
    // and 8.
    recorder.onStopCapture();
    recorder.enable(true, r.interval, false);
    recorder.onStartCapture(state);
    // Third frames are numbered from 101, so their names differ from the others and only their
    // count is compared below.
    for (int g = 1; g <= 9; ++g) grab(g, 100 + g);
    EXPECT_EQ(entries(rec() / "Z"), r.written);
    EXPECT_EQ(entries(rec() / "Left"), r.written);
    EXPECT_EQ(entries(rec() / "Right"), r.written);
    EXPECT_EQ(entries(rec() / "Third").size(), r.written.size());
  }
}

TEST_F(RecorderTest, FrameZeroIsWrittenAndARepeatedNumberStillWritesANewThirdFrame) {
  smallModes();
  recorder.enable(true, 0, false);
  // No onStartCapture() came before, so the first grab itself has to make the header and the
  // folders. Number 0 must count as a frame and not as "none written yet".
  grab(0, 0);
  EXPECT_EQ(entries(rec() / "Z"), (std::set<std::string>{"000000.png"}));
  EXPECT_EQ(entries(rec() / "Third"), (std::set<std::string>{"000000.png"}));
  // Number 0 repeats for left, right and Z, while Third moves on to 2, so this grab may add just
  // the one Third file.
  grab(0, 2);
  EXPECT_EQ(entries(rec() / "Z"), (std::set<std::string>{"000000.png"}));
  EXPECT_EQ(entries(rec() / "Left"), (std::set<std::string>{"000000.png"}));
  EXPECT_EQ(entries(rec() / "Third"), (std::set<std::string>{"000000.png", "000002.png"}));
  // After a stop the same numbers start a new recording and are written again.
  recorder.onStopCapture();
  fs::remove_all(rec());
  // The same numbers as the last grab. They are written only because the stop made the recorder
  // forget them, and the removed folders have to be made again as well.
  grab(0, 2);
  EXPECT_EQ(entries(rec() / "Z"), (std::set<std::string>{"000000.png"}));
}

TEST_F(RecorderTest, SnapshotsWriteWhateverTheSettingsAndNeverTheSameFrameTwice) {
  smallModes();
  // Recording is off and the interval is 5, so either setting would keep an ordinary grab from
  // writing this frame.
  recorder.enable(false, 5, false);
  feed(11, 21);
  recorder.snapshot(state, *frames.lrzFrames(), *frames.thirdFrame(), false);
  EXPECT_TRUE(recorder.headerWritten);
  EXPECT_EQ(entries(rec() / "Z"), (std::set<std::string>{"000011.png"}));
  EXPECT_EQ(entries(rec() / "Third"), (std::set<std::string>{"000021.png"}));
  // Snapshots do not advance the grab count, so they cannot shift which grabs the interval picks.
  EXPECT_EQ(recorder.grabCount, 0);
  EXPECT_FALSE(recorder.isEnabled());
  // Unchanged numbers: nothing new. A file removed meanwhile stays removed.
  fs::remove(rec() / "Z" / "000011.png");
  // Whether a frame is new is decided by the remembered number, not by looking on disk, so the
  // deleted file does not come back.
  recorder.snapshot(state, *frames.lrzFrames(), *frames.thirdFrame(), false);
  EXPECT_TRUE(entries(rec() / "Z").empty());
  // Images without pixels are skipped.
  recorder.writeImage("Z", 12, HXImage());
  EXPECT_TRUE(entries(rec() / "Z").empty());
  // Still 11: calling writeImage() directly with number 12 does not touch the remembered number.
  EXPECT_EQ(recorder.lastLRZFrameNumber, std::optional<int32_t>(11));
}

TEST_F(RecorderTest, PixelsLandInTheFilesOfBothForms) {
  smallModes();
  recorder.setImageFileFormat(HX_PNM);
  recorder.enable(true, 0, false);
  grab(5, 6);
  // P9: 16-bit samples least significant byte first after the header.
  const std::string z = readText(rec() / "Z" / "000005.psm");
  ASSERT_GE(z.size(), depth.size());
  EXPECT_EQ(z.compare(0, 3, "P9\n"), 0);
  // Compares from the end of the file, so the length of the text header does not matter.
  EXPECT_EQ(std::memcmp(z.data() + z.size() - depth.size(), depth.data(), depth.size()), 0);
  const std::string left = readText(rec() / "Left" / "000005.pgm");
  ASSERT_GE(left.size(), 32u);
  // The pair interleaves left and right byte by byte. The left pixel i of 32 is therefore byte 2 *
  // i of the device buffer: pixel 3 is lr[6].
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(uint8_t(left[left.size() - 32 + i]), lr[2 * i]) << i;
  EXPECT_TRUE(fs::exists(rec() / "Third" / "000006.ppm"));
}

TEST_F(RecorderTest, Bgra8IsPngInPngFormAndRawInPnmForm) {
  smallModes(HX_BGRA8);
  recorder.enable(true, 0, false);
  grab(1, 1);
  EXPECT_EQ(entries(rec() / "Third"), (std::set<std::string>{"000001.png"}));
  // The form is changed in the middle of a recording and applies from the next frame; the PNG
  // already written stays.
  recorder.setImageFileFormat(HX_PNM);
  grab(2, 2);
  EXPECT_EQ(entries(rec() / "Third"), (std::set<std::string>{"000001.png", "000002.raw"}));
  const std::string bytes = readText(rec() / "Third" / "000002.raw");
  // A raw file has no header, so its size is exactly that of the pixels.
  ASSERT_EQ(bytes.size(), third.size());
  EXPECT_EQ(std::memcmp(bytes.data(), third.data(), third.size()), 0);
}

TEST_F(RecorderTest, ThirdFramesAreConvertedOnlyWhereTheirOutputNeedsIt) {
  // Same layout: the device bytes go to the file as they are, without the getter's copy.
  // YUY2 to BGRA8: the file holds the converted pixels.
  struct Row {
    HXPixelFormat device;
    int converts;
    int32_t number;  // new numbers: the frame set ignores a repeat
  };
  for (const Row& row : {Row{HX_BGRA8, 0, 1}, Row{HX_NATIVE_YUY2, 1, 2}}) {
    SCOPED_TRACE(HXPixelFormatString(row.device));
    HXRecorder fresh;
    // Both rows use the same folder, which is emptied first so that the file read below comes from
    // this row.
    fresh.setDirectory(dir / "rec");
    fs::remove_all(rec());
    smallModes(row.device, HX_BGRA8);
    fresh.setImageFileFormat(HX_PNM);
    fresh.enable(true, 0, false);
    feed(row.number, row.number);
    // Taken after the feed and compared as a difference, so only conversions caused by the
    // recorder are counted.
    const int before = frames.thirdFrame()->getConvertCount();
    fresh.onGrab(state, *frames.lrzFrames(), *frames.thirdFrame());
    EXPECT_EQ(frames.thirdFrame()->getConvertCount() - before, row.converts);
    // Converts the same device bytes apart from the frame set, so the expected pixels do not
    // depend on the code under test having cached or converted a frame.
    const HXImage expected =
        HXImage::fromForeignBuffer(state.thirdMode.thirdDevice, third.data(), 2).getConverted(HX_BGRA8);
    const auto size = size_t(expected.getShape().getSizeInBytes());
    // Five zeros and one digit give the six digit name; this holds for row numbers up to 9.
    const std::string name = "00000" + std::to_string(row.number);
    const std::string bytes = readText(rec() / "Third" / (name + ".raw"));
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(std::memcmp(bytes.data(), expected.getConstData(), size), 0);
    // Z is written from the device frame too: its bytes are the frame's.
    const std::string z = readText(rec() / "Z" / (name + ".psm"));
    ASSERT_GE(z.size(), depth.size());
    EXPECT_EQ(std::memcmp(z.data() + z.size() - depth.size(), depth.data(), depth.size()), 0);
  }
}

TEST_F(RecorderTest, RawFilesHoldStrideTimesHeightBytesAsTheyLie) {
  // A view of the middle of a larger image: its rows keep the larger stride.
  std::vector<unsigned char> big(size_t(20 * 10 * 2));
  // Each row of the big image is 20 pixels of 2 bytes, 40 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  const HXImageShape whole = raw(HX_NATIVE_YUY2, 20, 10);
  const HXImage image = HXImage::fromForeignBuffer(whole, big.data(), 2);
  // The view starts at column 2, row 3, and is 8 x 7 pixels. It shares the 40 byte rows of the
  // whole image, although its own pixels fill just 16 bytes of each.
  const HXImage view = image.cropToShape(whole.getSubRectShape(vec2<int>(2, 3), vec2<int>(8, 7)));
  ASSERT_TRUE(view.getShape().isStrided());
  // writeImage() is called directly, without the header step that normally makes the stream
  // folders.
  fs::create_directories(rec() / "Third");
  recorder.writeImage("Third", 9, view);
  const std::string bytes = readText(rec() / "Third" / "000009.raw");
  // 7 rows of the full 40 byte stride make 280 bytes; packed rows of 16 would make 112.
  ASSERT_EQ(bytes.size(), size_t(40 * 7));
  for (int y = 0; y < 7; ++y) {
    // Row y starts at 40 * y in the file and at 40 * (y + 3) + 4 in the source, the 4 being two
    // pixels of 2 bytes. Row 0 thus begins at source byte 124. Only the view's own 16 bytes are
    // compared.
    EXPECT_EQ(std::memcmp(bytes.data() + y * 40, big.data() + (y + 3) * 40 + 4, 16), 0) << y;
  }
  // A strided view in PNG form is written without its gaps.
  const HXImageShape grey = raw(HX_LUMINANCE8, 20, 10);
  const HXImage greyView = HXImage::fromForeignBuffer(grey, big.data(), 2)
                               .cropToShape(grey.getSubRectShape(vec2<int>(2, 3), vec2<int>(8, 7)));
  recorder.writeImage("Third", 10, greyView);
  EXPECT_TRUE(fs::exists(rec() / "Third" / "000010.png"));
}

TEST_F(RecorderTest, ClearingRemovesAnOlderRecordingOnceAndNeverFollowsLinks) {
  smallModes();
  // Lies beside the recording folder and is reachable from it only through the link made below.
  // The file in it shows whether clearing went through that link.
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  fs::create_directories(rec() / "Z");
  std::ofstream(rec() / "Z" / "000001.png") << "old";
  std::ofstream(rec() / "stray.txt") << "old";
  fs::create_directory_symlink(outside, rec() / "link");
  // The last argument asks for an existing recording to be cleared.
  recorder.enable(true, 0, true);
  recorder.onStartCapture(state);
  // The stray file and the link are gone along with the old frame, so clearing empties the whole
  // folder and not just the files of a recording.
  EXPECT_EQ(entries(rec()), (std::set<std::string>{"CalibRectParams.dat", "CameraInfo.dat", "Configuration.txt", "Z",
                                                   "Left", "Right", "Third"}));
  EXPECT_TRUE(entries(rec() / "Z").empty());
  EXPECT_EQ(readText(outside / "keep.txt"), "keep");
  grab(3, 3);
  // The same directory again changes nothing and clears nothing.
  recorder.setDirectory(rec().string());
  // If setting the same directory began a new recording, the clear flag would remove frame 3 here.
  grab(4, 4);
  EXPECT_EQ(entries(rec() / "Z"), (std::set<std::string>{"000003.png", "000004.png"}));
  // Without the flag an existing recording is written into.
  recorder.onStopCapture();
  recorder.enable(true, 0, false);
  grab(5, 5);
  // Frames 3, 4 and 5: without the flag, stopping and starting again keeps what is there.
  EXPECT_EQ(entries(rec() / "Z").size(), 3u);
}

TEST_F(RecorderTest, AFolderThatCannotBeMadeIsLoggedOnceAndTheHeaderTriedAgain) {
  smallModes();
  // A path below a regular file cannot be created whatever the user's rights, so the failure also
  // occurs when the tests run as root.
  std::ofstream(dir.path() / "blocker") << "a file where the folder's parent should be";
  recorder.setDirectory((dir.path() / "blocker" / "rec").string());
  hxtest::ScopedMemoryAppender log(hxLogger());
  // The logger is shared with other tests, so its level is kept here and put back at the end.
  const auto previous = hxLogger()->getLevel();
  hxLogger()->setLevel(log4cxx::Level::getError());
  recorder.enable(true, 0, false);
  recorder.onStartCapture(state);
  grab(1, 1);
  grab(2, 2);
  EXPECT_FALSE(recorder.headerWritten);
  const auto events = log.events();
  const auto folderErrors = std::count_if(events.begin(), events.end(), [](const hxtest::LoggedEvent& e) {
    return e.level == "ERROR" && e.message.find("cannot create the folder") != std::string::npos;
  });
  // The start and both grabs each try to make the folder, three attempts in all, but only the
  // first is logged.
  EXPECT_EQ(folderErrors, 1);
  const auto openErrors = std::count_if(events.begin(), events.end(), [](const hxtest::LoggedEvent& e) {
    return e.message.find("cannot open") != std::string::npos || e.message.find("could not write") != std::string::npos;
  });
  EXPECT_LE(openErrors, 2) << "each kind once per capture";
  // Once the way is free, the next written grab writes the header.
  fs::remove(dir.path() / "blocker");
  // The recorder makes "rec" itself; the test only turns its parent into a real folder.
  fs::create_directories(dir.path() / "blocker");
  grab(3, 3);
  EXPECT_TRUE(recorder.headerWritten);
  EXPECT_TRUE(fs::exists(dir.path() / "blocker" / "rec" / "Configuration.txt"));
  // Frames 1 and 2 are not made up for: recording goes on with the grab that first succeeds.
  EXPECT_EQ(entries(dir.path() / "blocker" / "rec" / "Z"), (std::set<std::string>{"000003.png"}));
  hxLogger()->setLevel(previous);
}

TEST_F(RecorderTest, HeaderFilesThatCannotBeWrittenLeaveTheHeaderUnwrittenAndAreLogged) {
  const auto previous = hxLogger()->getLevel();
  hxLogger()->setLevel(log4cxx::Level::getError());
  hxtest::ScopedMemoryAppender log(hxLogger());
  // A folder where a file belongs cannot be opened for writing, even by root; a full device takes
  // the bytes into its buffer and refuses them at the close.
  fs::create_directories(rec() / "CameraInfo.dat");
  // The device exists only on some systems. Without it the test still covers the file that cannot
  // be opened.
  const bool full = fs::exists("/dev/full");
  if (full) fs::create_symlink("/dev/full", rec() / "Configuration.txt");
  recorder.writeHeader(state);
  EXPECT_FALSE(recorder.headerWritten);
  EXPECT_EQ(fs::file_size(rec() / "CalibRectParams.dat"), 1664u) << "the other files are still written";
  // Both messages are counted over the two calls, so a count of 1 means the second failure stayed
  // silent.
  recorder.writeHeader(state);  // tried again, logged no more
  const auto events = log.events();
  const auto count = [&](const char* text) {
    return std::count_if(events.begin(), events.end(), [&](const hxtest::LoggedEvent& e) {
      return e.level == "ERROR" && e.message.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("cannot open"), 1);
  if (full) {
    EXPECT_EQ(count("could not write all of"), 1);
  }
  fs::remove(rec() / "CameraInfo.dat");
  // Removes the link and not the device behind it. Where there was no link, this is the ordinary
  // file written before.
  fs::remove(rec() / "Configuration.txt");
  recorder.writeHeader(state);
  // Earlier failures do not stick: once all three files can be written, the same recorder reports
  // the header as written.
  EXPECT_TRUE(recorder.headerWritten);
  EXPECT_EQ(fs::file_size(rec() / "CameraInfo.dat"), 2048u);
  hxLogger()->setLevel(previous);
}

}  // namespace
