// The header reader: what the recorder writes reads back, the crop and mode edge table, the
// order and texts of its refusals and configuration texts it must survive.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "CalibTestSupport.h"
#include "calib/CalibRectValidation.h"
#include "core/HXError.h"
#include "core/TempDir.h"
#include "recording/HXRecorder.h"
#include "recording/HXRecordingReader.h"

namespace {

namespace fs = std::filesystem;

// The stream opens with truncation, so a later call can replace a file by a shorter one. It is a
// temporary that closes at the end of the statement, so the bytes are on disk before the next
// read.
void writeBytes(const fs::path& path, const void* bytes, size_t size) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(bytes), std::streamsize(size));
}

// Gives each test its own folder holding both binary records but no Configuration.txt. A test must
// call configuration() before readHeader() can succeed, and may overwrite any of the three files
// to provoke a refusal.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader.directory = dir / "rec";
    fs::create_directories(reader.directory);
    record = goodRecord();
    // The values wrap at 256. As 11 is odd, 256 neighbouring bytes all differ, so a copy shifted
    // by less than 256 bytes cannot compare equal.
    for (size_t i = 0; i < sizeof info; ++i) info[i] = static_cast<unsigned char>(i * 11);
    writeBytes(path("CalibRectParams.dat"), &record, sizeof record);
    writeBytes(path("CameraInfo.dat"), info, sizeof info);
  }
  fs::path path(const char* name) const { return fs::path(reader.directory) / name; }
  // Passes the length along and writes in binary mode, so CRLF line ends and embedded NUL bytes
  // reach the reader unchanged.
  void configuration(const std::string& text) { writeBytes(path("Configuration.txt"), text.data(), text.size()); }
  // The error of a read that must fail.
  HXError refusal() {
    // Every call reads the header anew, so a test may call this twice in a row to look at message
    // and status separately. An exception of another type is not caught here and fails the test by
    // itself.
    try {
      reader.readHeader();
    } catch (const HXError& e) {
      return e;
    }
    ADD_FAILURE() << "the header was read";
    // Reached only after the failure is recorded. The neutral error lets the caller go on to its
    // own comparisons instead of crashing.
    return HXError(HX_NO_ERROR, "none");
  }
  // The expected texts start with a slash, because the reader reports a file as its directory
  // followed by "/" and the name.
  std::string message(const char* text) const { return reader.directory + text; }

  hxtest::TempDir dir;
  HXRecordingReader reader;
  // Kept as a member so that a test can change the calibration and write it out again.
  CalibRectParameters record;
  unsigned char info[2048];
};

// A cropped mode. The native width 640 less the Z width 628 leaves 12 columns, 6 on each side; the
// same border around 468 rows gives 480, which makes the 640 x 480 calibration entry the one to
// find.
const char* kLRZ =
    "lr-rectified 1\nlr-framerate 60\nlr-nativewidth 640\nlr-width 628\nlr-height 468\nlr-format HX_LUMINANCE8\n"
    "z-width 628\nz-height 468\n";

TEST_F(ReaderTest, TheRecordersHeaderReadsBackToTheState) {
  // The state uses the same record and info bytes that SetUp wrote, so the recorder replaces both
  // binary files with equal content, and the two memcmp checks below hold only if writer and
  // reader agree on the layout.
  HXCameraState s;
  s.assignCalibration(true, false, record);
  std::memcpy(&s.cameraInfo, info, sizeof info);
  s.firmwareVersion = "1.0.72.0";
  s.softwareVersion = "1.0.0.0";
  s.zEnabled = s.rightEnabled = s.thirdEnabled = true;
  const HXImageShape full(HX_LUMINANCE16, 10, record.modesLR[0][0]);
  s.lrzMode.lrOutput = s.lrzMode.lrDevicePair = s.lrzMode.lrDeviceSingle = full;
  // The window starts 6 pixels in from the left and top. A sub-rectangle keeps the row stride of
  // its parent, so the stride is dropped here to describe a packed image, as the reader is
  // expected to return it.
  s.lrzMode.lrOutputCropped = full.getSubRectShape(vec2<int>(6, 6), vec2<int>(628, 468)).getUnstridedShape();
  s.lrzMode.zOutput = s.lrzMode.zDevice = s.lrzMode.lrOutputCropped.getConvertedShape(HX_LUMINANCE16);
  s.lrzMode.framerate = 60;
  // With the crop off, the full 640 x 480 output is what the header has to describe, while Z stays
  // at 628 x 468.
  s.lrCropEnabled = false;
  s.thirdMode.thirdDevice = s.thirdMode.thirdOutput = HXImageShape(HX_RGB8, 10, record.intrinsicsThird[1]);
  s.thirdMode.framerate = 30;
  s.zUnits = 100;
  s.minZ = 3;
  s.maxZ = 9000;
  s.disparityOutputEnabled = true;
  s.disparityMultiplier = 16.5;
  s.captureStartTime = 1700000123.4567;
  HXRecorder recorder;
  recorder.setDirectory(reader.directory);
  recorder.writeHeader(s);
  // Stops here on failure, since the reads below would otherwise report a missing or partial
  // header instead of the real cause.
  ASSERT_TRUE(recorder.headerWritten);

  const HXRecordingHeader h = reader.readHeader();
  EXPECT_EQ(std::memcmp(&h.state.calibration, &record, sizeof record), 0);
  EXPECT_EQ(std::memcmp(&h.state.cameraInfo, info, sizeof info), 0);
  EXPECT_TRUE(h.state.calibrationValid);
  EXPECT_EQ(h.state.firmwareVersion, "1.0.72.0");
  EXPECT_EQ(h.state.softwareVersion, "1.0.0.0");
  EXPECT_TRUE(h.state.zEnabled);
  // Left was never switched on in the state, so this shows that a disabled stream comes back as
  // disabled beside three enabled ones.
  EXPECT_FALSE(h.state.leftEnabled);
  EXPECT_TRUE(h.state.rightEnabled);
  EXPECT_TRUE(h.state.thirdEnabled);
  EXPECT_FALSE(h.state.lrCropEnabled);
  EXPECT_EQ(h.state.zUnits, 100);
  EXPECT_EQ(h.state.minZ, 3);
  EXPECT_EQ(h.state.maxZ, 9000);
  EXPECT_TRUE(h.state.disparityOutputEnabled);
  EXPECT_DOUBLE_EQ(h.state.disparityMultiplier, 16.5);
  // The time passes through decimal text, so it is compared within a millisecond. The multiplier
  // 16.5 is short in decimal and exact in binary, and must come back unchanged.
  EXPECT_NEAR(h.state.captureStartTime, s.captureStartTime, 0.001);
  ASSERT_EQ(h.modes.lrzModes.size(), 1u);
  const HXLRZResolutionMode& m = h.state.lrzMode;
  EXPECT_EQ(m.framerate, 60);
  EXPECT_TRUE(m.lrOutput.isMatch(true, {640, 480}, HX_LUMINANCE16));
  EXPECT_TRUE(m.zOutput.isMatch(true, {628, 468}, HX_LUMINANCE16));
  // Both sides shift the same calibration value by the same 6 pixels, so the floats can be
  // compared for equality.
  EXPECT_EQ(m.lrOutputCropped.getPrincipalPoint().x, s.lrzMode.lrOutputCropped.getPrincipalPoint().x);
  EXPECT_FALSE(m.lrOutputCropped.isStrided());
  ASSERT_EQ(h.modes.thirdModes.size(), 2u);  // native, then its one rectified output
  EXPECT_TRUE(h.state.thirdMode.thirdOutput.isMatch(false, {640, 480}, HX_RGB8));
  EXPECT_EQ(h.state.thirdMode.framerate, 30);
  EXPECT_TRUE(h.modes.thirdModes[1].thirdOutput.isRectified());
  EXPECT_TRUE(h.modes.platformModes.empty());
}

TEST_F(ReaderTest, CropEdgeTable) {
  // The flag cropped and the two sizes are what the reader must derive; the texts hold no line
  // that states the crop directly.
  struct Row {
    const char* name;
    std::string text;
    bool cropped;
    int lrWidth, lrHeight;
  };
  const Row rows[] = {
      {"cropped", kLRZ, true, 628, 468},
      {"uncropped",
       "lr-rectified 1\nlr-framerate 60\nlr-nativewidth 640\nlr-width 640\nlr-height 480\nlr-format HX_LUMINANCE8\n"
       "z-width 628\nz-height 468\n",
       false, 640, 480},
      {"not rectified, CRLF",
       "lr-rectified 0\r\nlr-framerate 30\r\nlr-nativewidth 640\r\nlr-width 628\r\nlr-height 468\r\n"
       "lr-format HX_NATIVE_RL_LUMINANCE8\r\nz-width 628\r\nz-height 468\r\n",
       true, 628, 468},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    configuration(r.text);
    const HXRecordingHeader h = reader.readHeader();
    ASSERT_EQ(h.modes.lrzModes.size(), 1u);
    const HXLRZResolutionMode& m = h.state.lrzMode;
    // The crop follows from the sizes: a recorded left/right width of 628 equals the Z width and
    // means cropped, whereas 640 equals the native width and means the whole image.
    EXPECT_EQ(h.state.lrCropEnabled, r.cropped);
    EXPECT_EQ(m.lrOutput.getWidth(), r.lrWidth);
    EXPECT_EQ(m.lrOutput.getHeight(), r.lrHeight);
    EXPECT_EQ(m.lrDevicePair.getWidth(), r.lrWidth);
    // The Z shape is the 628 x 468 window at (6, 6) of the 640 x 480 entry found, in 16 bits.
    EXPECT_EQ(m.zOutput.getPixelFormat(), HX_LUMINANCE16);
    EXPECT_EQ(m.zOutput.getWidth(), 628);
    EXPECT_EQ(m.zOutput.getHeight(), 468);
    EXPECT_EQ(m.zDevice.getWidth(), 628);
    // Rectified modes take their centre from the calibration's rectified entry, the others from
    // the left camera's own intrinsics. Cropping 6 columns moves the origin, so the expected
    // centre is 6 less in both cases.
    const float fullPx = m.lrOutput.isRectified() ? record.modesLR[0][0].rpx : record.intrinsicsLeft.px;
    EXPECT_FLOAT_EQ(m.lrOutputCropped.getPrincipalPoint().x, fullPx - 6.0f);
    // The cropped shape is 628 wide in the uncropped row too: the reader fills it whether or not
    // the crop is in use.
    EXPECT_EQ(m.lrOutputCropped.getWidth(), 628);
  }
}

// A cropped mode recorded with its Z width as the transfer width: the one recorded border (0)
// finds no entry; the smallest entry around the crop with even borders is taken.
TEST_F(ReaderTest, CropWithABorderInHeightOnly) {
  // The width border is (640 - 640) / 2 = 0, which would call for a 640 x 468 entry. The 640 x 480
  // entry surrounds the crop with 0 spare columns and 12 spare rows, so the window lies 6 rows
  // down.
  configuration("lr-rectified 1\nlr-framerate 30\nlr-nativewidth 640\nlr-width 640\nlr-height 468\n"
                "lr-format HX_LUMINANCE16\nz-width 640\nz-height 468\n");
  const HXRecordingHeader h = reader.readHeader();
  ASSERT_EQ(h.modes.lrzModes.size(), 1u);
  const HXLRZResolutionMode& m = h.state.lrzMode;
  EXPECT_TRUE(h.state.lrCropEnabled);
  EXPECT_TRUE(m.lrOutputCropped.isMatch(true, {640, 468}, HX_LUMINANCE16));
  // No columns are cut, so x keeps the calibration's value while y drops by the 6 rows above the
  // window.
  EXPECT_FLOAT_EQ(m.lrOutputCropped.getPrincipalPoint().x, record.modesLR[0][0].rpx);
  EXPECT_FLOAT_EQ(m.lrOutputCropped.getPrincipalPoint().y, record.modesLR[0][0].rpy - 6.0f);
  // Here the native width equals the Z width, so the recorded border is 0 in both directions
  // although the true one is 6. The surrounding 640 x 480 entry leaves 12 spare columns and 12
  // spare rows, and the centre moves by 6 each way.
  configuration("lr-rectified 1\nlr-framerate 30\nlr-nativewidth 628\nlr-width 628\nlr-height 468\n"
                "lr-format HX_LUMINANCE16\nz-width 628\nz-height 468\n");
  const HXRecordingHeader around = reader.readHeader();
  ASSERT_EQ(around.modes.lrzModes.size(), 1u);
  EXPECT_FLOAT_EQ(around.state.lrzMode.lrOutputCropped.getPrincipalPoint().x, record.modesLR[0][0].rpx - 6.0f);
  EXPECT_FLOAT_EQ(around.state.lrzMode.lrOutputCropped.getPrincipalPoint().y, record.modesLR[0][0].rpy - 6.0f);
  // An odd height border is no centred crop: no mode.
  configuration("lr-rectified 1\nlr-framerate 30\nlr-nativewidth 640\nlr-width 640\nlr-height 469\n"
                "lr-format HX_LUMINANCE16\nz-width 640\nz-height 469\n");
  // 480 - 469 = 11 rows cannot be split evenly. The header still reads without an error; it just
  // offers no left/right/Z mode.
  EXPECT_TRUE(reader.readHeader().modes.lrzModes.empty());
}

TEST_F(ReaderTest, EnablesEmptyFilesAndThirdModes) {
  // The enable lines count on their own, without any mode section beside them.
  configuration("right-enabled 1\nleft-enabled 0\n");
  HXRecordingHeader h = reader.readHeader();
  EXPECT_TRUE(h.state.rightEnabled);
  EXPECT_FALSE(h.state.leftEnabled);

  // An empty file is a valid configuration, unlike a missing one, and leaves every value at its
  // default, such as 1000 for the Z units.
  configuration("");
  h = reader.readHeader();
  EXPECT_TRUE(h.modes.lrzModes.empty());
  EXPECT_TRUE(h.modes.thirdModes.empty());
  EXPECT_EQ(h.state.zUnits, 1000);
  EXPECT_EQ(h.state.firmwareVersion, "");
  EXPECT_EQ(h.state.lrzMode.framerate, 0);

  // A non-rectified Third matching one record with two rectified modes: native first, current.
  record.numRectifiedModesThird = 2;
  // The middle index picks the native Third record and the last one the rectified mode. The mode
  // count is shared, so both native records get a second mode; this 960 x 540 one belongs to
  // record 0 and must not show up for the 640 x 480 record matched below.
  record.modesThird[0][0][1] = modeOver(rawIntrinsics(960, 540, 700.0f));
  record.modesThird[0][1][1] = modeOver(rawIntrinsics(320, 240, 311.0f));
  writeBytes(path("CalibRectParams.dat"), &record, sizeof record);
  // A record the reader finds corrupt would be refused, so the changed one is checked first to
  // keep a mistake in this setup apart from a reader failure.
  ASSERT_TRUE(validateCalibRectParameters(record));
  configuration("third-rectified 0\nthird-framerate 15\nthird-width 640\nthird-height 480\nthird-format HX_RGB8\n"
                "firmware-version 1.0 beta\n");
  h = reader.readHeader();
  ASSERT_EQ(h.modes.thirdModes.size(), 3u);
  EXPECT_FALSE(h.modes.thirdModes[0].thirdOutput.isRectified());
  EXPECT_TRUE(h.modes.thirdModes[1].thirdOutput.isMatch(true, {640, 480}, HX_RGB8));
  EXPECT_TRUE(h.modes.thirdModes[2].thirdOutput.isMatch(true, {320, 240}, HX_RGB8));
  // A rectified output is computed from the native stream, so the device shape of that mode stays
  // non-rectified.
  EXPECT_FALSE(h.modes.thirdModes[2].thirdDevice.isRectified());
  EXPECT_FALSE(h.state.thirdMode.thirdOutput.isRectified());
  EXPECT_EQ(h.state.thirdMode.framerate, 15);
  EXPECT_EQ(h.state.firmwareVersion, "1.0") << "only the first word";

  // Rectified: every matching entry, in calibration order and unsorted.
  configuration("third-rectified 1\nthird-framerate 15\nthird-width 640\nthird-height 480\nthird-format HX_RGB8\n");
  h = reader.readHeader();
  // Only the 640 x 480 output matches. The native mode, listed first in the non-rectified case, is
  // left out here, and so is the 320 x 240 output.
  ASSERT_EQ(h.modes.thirdModes.size(), 1u);
  EXPECT_TRUE(h.state.thirdMode.thirdOutput.isRectified());
}

TEST_F(ReaderTest, FormatsAreParsedOnlyInsideAMatch) {
  std::string text = kLRZ;
  // 13 is the length of "HX_LUMINANCE8", so exactly the format name is swapped and the line end
  // stays.
  text.replace(text.find("HX_LUMINANCE8"), 13, "HX_BOGUS");
  configuration(text);
  HXError e = refusal();
  EXPECT_EQ(e.status, HX_FILE_ERROR);
  // This message comes from the format parser: it names no file and ends in a line feed, unlike
  // the reader's own refusals.
  EXPECT_STREQ(e.message, "Invalid pixel format: HX_BOGUS\n");
  // Sizes that match no entry (a 700 x 540 full shape) never look at the format.
  configuration("lr-rectified 1\nlr-framerate 60\nlr-nativewidth 700\nlr-width 628\nlr-height 468\n"
                "lr-format HX_BOGUS\nz-width 628\nz-height 468\n");
  // The border is (700 - 628) / 2 = 36, which makes the full height 468 + 72 = 540. No entry has
  // that size, so the bad format name goes unnoticed and the mode stays at its defaults.
  const HXRecordingHeader h = reader.readHeader();
  EXPECT_TRUE(h.modes.lrzModes.empty());
  EXPECT_EQ(h.state.lrzMode.framerate, 0);
  EXPECT_EQ(parsePixelFormat("HX_NATIVE_RAW10"), HX_NATIVE_RAW10);
  // Format names are case sensitive.
  EXPECT_THROW(parsePixelFormat("hx_luminance8"), HXError);
}

TEST_F(ReaderTest, RefusalsInStepOrder) {
  configuration(kLRZ);
  // Shows that the untouched folder reads, so the refusals below come from what each step changes.
  EXPECT_NO_THROW(reader.readHeader());

  // Missing files: calibration first, then camera information, then configuration.
  reader.directory = dir / "empty";
  fs::create_directories(reader.directory);
  // Each file added below moves the refusal on to the next missing one, which pins the order of
  // the checks.
  EXPECT_STREQ(refusal().message, message("/CalibRectParams.dat not found.").c_str());
  EXPECT_EQ(refusal().status, HX_FILE_ERROR);
  writeBytes(path("CalibRectParams.dat"), &record, sizeof record);
  EXPECT_STREQ(refusal().message, message("/CameraInfo.dat not found.").c_str());
  writeBytes(path("CameraInfo.dat"), info, sizeof info);
  EXPECT_STREQ(refusal().message, message("/Configuration.txt not found.").c_str());
  configuration("");
  EXPECT_NO_THROW(reader.readHeader());

  // Corrupt records.
  writeBytes(path("CameraInfo.dat"), info, 2047);
  EXPECT_STREQ(refusal().message, message("/CameraInfo.dat is corrupt.").c_str());
  // Made whole again before the calibration is damaged, so that the next refusal can have only one
  // cause.
  writeBytes(path("CameraInfo.dat"), info, sizeof info);
  // One byte short of the 1664 byte record.
  writeBytes(path("CalibRectParams.dat"), &record, 1663);
  EXPECT_STREQ(refusal().message, message("/CalibRectParams.dat is corrupt.").c_str());
  std::string longer(reinterpret_cast<const char*>(&record), sizeof record);
  // Pads the file to 2000 bytes, 336 more than the record.
  longer.append(2000 - sizeof record, '\x5a');
  writeBytes(path("CalibRectParams.dat"), longer.data(), longer.size());
  EXPECT_NO_THROW(reader.readHeader()) << "bytes after the record are ignored";
  CalibRectParameters bad = record;
  // The size is right this time, so only a check of the contents can refuse this record.
  bad.numIntrinsicsRight = 3;
  writeBytes(path("CalibRectParams.dat"), &bad, sizeof bad);
  EXPECT_STREQ(refusal().message, message("/CalibRectParams.dat is corrupt.").c_str());
}

TEST_F(ReaderTest, HeaderNumbersThatCannotDescribeARecordingAreCorrupt) {
  // Worked numbers: the first row has a border of 600 - 628 = -28 columns. In the third row the
  // border is 6, and 6 + 478 = 484 passes the 480 rows. None of the texts has a format line, so
  // the refusal has to come from the sizes and rates alone.
  const std::string cases[] = {
      // lr-nativewidth below z-width: a negative border
      "lr-rectified 1\nlr-framerate 60\nlr-nativewidth 600\nlr-width 640\nlr-height 480\nz-width 628\nz-height 468\n",
      // the Z rectangle reaches past the full shape
      "lr-rectified 1\nlr-framerate 60\nlr-nativewidth 640\nlr-width 320\nlr-height 240\nz-width 628\nz-height 468\n",
      "lr-rectified 1\nlr-framerate 60\nlr-nativewidth 640\nlr-width 640\nlr-height 480\nz-width 628\nz-height 478\n",
      // sizes and rates of 0 or less
      "lr-rectified 1\nlr-framerate 0\nlr-nativewidth 640\nlr-width 628\nlr-height 468\nz-width 628\nz-height 468\n",
      "lr-rectified 1\nlr-framerate 60\nlr-nativewidth 640\nlr-width -628\nlr-height 468\nz-width -628\nz-height 468\n",
      "third-framerate -1\nthird-width 640\nthird-height 480\n",
      "third-framerate 30\nthird-width 640\nthird-height 0\n",
      // sizes whose bytes pass an int
      "third-framerate 30\nthird-width 2000000000\nthird-height 2000000000\n",
      "lr-framerate 60\nlr-nativewidth 2147483647\nlr-width 1\nlr-height 1\nz-width 1\nz-height 1\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    configuration(text);
    const HXError e = refusal();
    EXPECT_EQ(e.status, HX_FILE_ERROR);
    // The text ends after "corrupt", without a line number, since the fault lies in how several
    // values fit together or in a section's numbers.
    EXPECT_STREQ(e.message, message("/Configuration.txt is corrupt.").c_str());
  }
}

// Values no recording can hold are refused with the line that holds them, and a left/right/Z
// section without its Z width, which would open with nothing to play, says so.
TEST_F(ReaderTest, ValuesNoRecordingHoldsAreRefusedByTheirLine) {
  // Lacks its "z-width" line on purpose. The last part of the test appends that line to the same
  // text to show that nothing else was wrong with it.
  const std::string section =
      "lr-rectified 1\nlr-framerate 60\nlr-nativewidth 640\nlr-width 628\nlr-height 468\nz-height 468\n";
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {"z-units 250\ncapture-start-time nan\n", "/Configuration.txt is corrupt: line 2, \"capture-start-time nan\"."},
      {"# start\ncapture-start-time -inf\n", "/Configuration.txt is corrupt: line 2, \"capture-start-time -inf\"."},
      {"z-units 0\n", "/Configuration.txt is corrupt: line 1, \"z-units 0\"."},
      {"\n\nz-units 4294967295\n", "/Configuration.txt is corrupt: line 3, \"z-units 4294967295\"."},
      {section, "/Configuration.txt is corrupt: no \"z-width\" line."},
      {"lr-framerate 60\n", "/Configuration.txt is corrupt: no \"z-width\" line."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    configuration(c.text);
    const HXError e = refusal();
    EXPECT_EQ(e.status, HX_FILE_ERROR);
    EXPECT_STREQ(e.message, message(c.refusal.c_str()).c_str());
  }
  // The accepted counterpart: a finite time, the smallest positive Z unit and a complete section.
  configuration("capture-start-time 1700000000.5\nz-units 1\nlr-format HX_LUMINANCE8\n" + section + "z-width 628\n");
  EXPECT_NO_THROW(reader.readHeader());
}

TEST_F(ReaderTest, OddTextsAreSurvivedAndIgnored) {
  // The three "z-units" lines show the rule: "many" changes nothing, 250 is taken and "x" leaves
  // it standing. A "nan" multiplier is ignored in the same way, although "nan" as capture start
  // time is refused.
  std::string text = "# a comment line\n\n   \nunknown-key 5\nz-units many\nz-units 250\nz-units x\n"
                     "z-maxvalue 70000\nz-minvalue 12\nz-disparity-enabled 2\nz-disparity-multiplier nan\n"
                     "capture-start-time 1700000000.5\n";
  // A key of 100000 characters, far longer than any real line, must neither break the reading nor
  // hide the lines after it.
  text += std::string(100000, 'x') + " 1\n";
  // The explicit length 15 is needed because a plain literal would end at the NUL: 10 characters
  // of key, the NUL and 4 more. The key with the NUL is not "z-minvalue", so the earlier 12 has to
  // remain.
  text += std::string("z-minvalue\0 13\n", 15);
  text += "left-enabled 1";  // no final line end
  configuration(text);
  const HXRecordingHeader h = reader.readHeader();
  EXPECT_EQ(h.state.zUnits, 250) << "the later readable line wins, unreadable values change nothing";
  // 70000 is past the 16-bit range and is cut to its upper end, not ignored.
  EXPECT_EQ(h.state.maxZ, 65535);
  EXPECT_EQ(h.state.minZ, 12);
  // The value 2 does not switch the output on.
  EXPECT_FALSE(h.state.disparityOutputEnabled);
  EXPECT_DOUBLE_EQ(h.state.disparityMultiplier, 32.0);
  EXPECT_DOUBLE_EQ(h.state.captureStartTime, 1700000000.5);
  EXPECT_TRUE(h.state.leftEnabled);
}

}  // namespace
