// Damaged and hostile recording directories played through the whole interface: each gives a clear
// status or plays what it can, never reads outside a buffer and never blocks. Run under the
// sanitizers with the rest of the suite.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PlaybackTestSupport.h"
#include "core/TempDir.h"
#include "hxapi/HXAPI.h"
#include "imagefiles/PngIO.h"

namespace {

namespace fs = std::filesystem;
using playtest::Recording;
using playtest::Spec;

// What one run of play() saw. The defaults stand for steps that were not reached: a lastNumber of
// -1 means that no grab was made, while 0 means grabs that delivered no frame.
struct Outcome {
  bool probed = false;
  HXStatus status = HX_NO_ERROR;
  std::string text;
  int32_t listed = 0;
  bool captured = false;
  int grabbed = 0;
  int32_t lastNumber = -1;
  bool leftIsFrame1 = false;  // the left image shows recorded frame 1
};

// The whole road: open, probe, every recorded stream on, capture, five grabs, every getter.
Outcome play(const fs::path& directory, const Recording* r) {
  Outcome o;
  HXAPI* api = HXCreate(HX_PLATFORM_FILE);
  HXFile* file = api->getFileInterface();
  HXThird* third = api->getThirdInterface();
  file->openRecording(directory.c_str(), -1, -1);
  int32_t first = 0;
  file->getRecordingRange(first, o.listed);
  o.probed = api->probeConfiguration();
  // Status and text are taken right after the probe, before later calls can set others.
  o.status = api->getLastErrorStatus();
  o.text = api->getLastErrorText();
  if (o.probed) {
    // These calls follow a successful probe, as the answers depend on the recording's header.
    // After a failed probe the whole block is skipped and just the object is destroyed.
    api->enableZ(file->isZRecorded());
    api->enableLeft(file->isLeftRecorded());
    api->enableRight(file->isRightRecorded());
    third->enableThird(file->isThirdRecorded());
    o.captured = api->startCapture();
    for (int i = 0; o.captured && i < 5; ++i) {
      if (api->grab()) ++o.grabbed;
      o.lastNumber = api->getFrameNumber();
      // The results of these getters are dropped: the point is that the calls return, whatever the
      // files hold.
      api->getZImage();
      api->getRightImage();
      third->getThirdImage();
      api->getFrameTime(false);
      third->getThirdFrameTime(true);
      const void* left = api->getLeftImage();
      // Overwritten at each grab, as the number is, so the outcome describes the state after the
      // last one. Without a recording to compare with it stays false.
      o.leftIsFrame1 = r != nullptr && playtest::isPicture(*r, 1, 1, left);
    }
    uint32_t serial = 0;
    api->getCameraSerialNumber(serial);
    HXCalibIntrinsicsRectified rect{};
    api->getCalibIntrinsicsZ(rect);
    api->stopCapture();
  }
  HXDestroy(api);
  return o;
}

class Hostile : public ::testing::Test {
 protected:
  // A sound recording of frames 1 and 2, left in PNG form (other streams off), to be damaged.
  Recording& sound(const char* name) {
    Spec s;
    s.z = s.right = s.third = false;
    recordings.push_back(std::make_unique<Recording>(dir.path() / name, s));
    // Writes frame 1 of the left stream; a row that needs a second frame adds its own.
    recordings.back()->writeFrame(1, 1);
    return *recordings.back();
  }
  hxtest::TempDir dir;
  // Held by pointer, so a reference returned by sound() stays good when later recordings are
  // added.
  std::vector<std::unique_ptr<Recording>> recordings;
};

TEST_F(Hostile, HeaderFilesThatAreRefused) {
  const auto path = [&](const char* name) { return dir.path() / name; };
  struct Row {
    const char* name;
    std::function<void(Recording&)> damage;
    const char* file;     // the file the refusal names
    const char* problem;  // "not found." or "corrupt."
  };
  const Row rows[] = {
      {"no calibration", [](Recording& r) { fs::remove(r.directory / "CalibRectParams.dat"); }, "CalibRectParams.dat",
       "not found."},
      {"short calibration",
       [](Recording& r) { fs::resize_file(r.directory / "CalibRectParams.dat", 1000); }, "CalibRectParams.dat",
       "is corrupt."},
      {"calibration of another kind",
       [](Recording& r) { playtest::writeBytes(r.directory / "CalibRectParams.dat", std::string(1664, '\xff')); },
       "CalibRectParams.dat", "is corrupt."},
      {"camera information is a folder",
       [](Recording& r) {
         // A folder in the file's place exists by name but is no regular file, and it is reported
         // as not found.
         fs::remove(r.directory / "CameraInfo.dat");
         fs::create_directory(r.directory / "CameraInfo.dat");
       },
       "CameraInfo.dat", "not found."},
      {"short camera information", [](Recording& r) { fs::resize_file(r.directory / "CameraInfo.dat", 2047); },
       "CameraInfo.dat", "is corrupt."},
      {"configuration linked out",
       [&](Recording& r) {
         // The link's target is an exact copy of the good configuration, so the link itself must
         // be the reason for the refusal.
         playtest::writeBytes(path("elsewhere.txt"), playtest::readBytes(r.directory / "Configuration.txt"));
         fs::remove(r.directory / "Configuration.txt");
         fs::create_symlink(path("elsewhere.txt"), r.directory / "Configuration.txt");
       },
       "Configuration.txt", "not found."},
      {"configuration is a pipe",
       [](Recording& r) {
         fs::remove(r.directory / "Configuration.txt");
         // Opening a pipe to read normally waits for a writer, and none comes here, so the reader
         // must refuse it without waiting. The ASSERT leaves just this lambda; the loop over the
         // rows goes on.
         ASSERT_EQ(::mkfifo((r.directory / "Configuration.txt").c_str(), 0600), 0);
       },
       "Configuration.txt", "not found."},
      {"configuration is an endless device",
       [](Recording& r) {
         fs::remove(r.directory / "Configuration.txt");
         // Reading this device does not reach an end, so a reader that loads a file until its end
         // would not return.
         fs::create_symlink("/dev/zero", r.directory / "Configuration.txt");
       },
       "Configuration.txt", "not found."},
      {"negative sizes",
       [](Recording& r) {
         // The width is the one negative value, set among others that fit together.
         playtest::writeBytes(r.directory / "Configuration.txt",
                              "lr-framerate 30\nlr-nativewidth 320\nlr-width -320\nlr-height 240\nz-width 308\n"
                              "z-height 228\nlr-format HX_LUMINANCE8\nleft-enabled 1\n");
       },
       "Configuration.txt", "is corrupt."},
      {"sizes that overflow",
       [](Recording& r) {
         // Each side fits in 32 bits, but their product, 4 * 10^18, does not. A size worked out in
         // 32 bits would wrap to something that could look usable.
         playtest::writeBytes(r.directory / "Configuration.txt",
                              "third-framerate 30\nthird-width 2000000000\nthird-height 2000000000\nthird-enabled 1\n");
       },
       "Configuration.txt", "is corrupt."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recording& r = sound(row.name);
    row.damage(r);
    const Outcome o = play(r.directory, &r);
    EXPECT_FALSE(o.probed);
    EXPECT_EQ(o.status, HX_FILE_ERROR);
    // The whole text is compared, so the message must name the full path of the one file at fault
    // as well as the problem.
    EXPECT_EQ(o.text, r.directory.string() + "/" + row.file + " " + row.problem);
  }
  // With nothing there at all, the calibration file is the one reported, and the list of frames is
  // empty rather than an error of its own.
  const Outcome missing = play(dir.path() / "no such recording", nullptr);
  EXPECT_FALSE(missing.probed);
  EXPECT_EQ(missing.listed, 0);
  EXPECT_EQ(missing.text, (dir.path() / "no such recording").string() + "/CalibRectParams.dat not found.");
  // A format name no stream has.
  Recording& r = sound("bad format");
  std::string text = playtest::readBytes(r.directory / "Configuration.txt");
  // 13 is the length of the name replaced, and the new one is as long, so the rest of the text
  // stays as it was.
  text.replace(text.find("HX_LUMINANCE8"), 13, "HX_LUMINANCE9");
  playtest::writeBytes(r.directory / "Configuration.txt", text);
  EXPECT_EQ(play(r.directory, &r).text, "Invalid pixel format: HX_LUMINANCE9\n");
}

TEST_F(Hostile, FrameFilesThatArePlayedSafely) {
  PngFileWriter png;
  // Lambdas in the rows below use these buffers by reference, so they must live as long as the
  // rows.
  std::vector<unsigned char> small(64 * 64, 5), wide(size_t(320) * 240 * 2, 5);
  struct Row {
    const char* name;
    std::function<void(Recording&)> damage;
    int32_t listed;      // frames listed
    int32_t lastNumber;  // frame number after five grabs
    bool leftIsFrame1;
  };
  const Row rows[] = {
      {"sound", [](Recording&) {}, 1, 1, true},
      {"no frames", [](Recording& r) { fs::remove(r.file(1, 1)); }, 0, 0, false},
      {"no stream folder", [](Recording& r) { fs::remove_all(r.directory / "Left"); }, 0, 0, false},
      {"truncated frame 2", [](Recording& r) {
         // The first 200 bytes still begin with a PNG's signature and header, so the cut shows
         // only while decoding.
         const std::string whole = playtest::readBytes(r.file(1, 1));
         playtest::writeBytes(r.directory / "Left" / "000002.png", whole.substr(0, 200));
       }, 2, 1, true},
      {"text named as a PNG", [](Recording& r) { playtest::writeBytes(r.directory / "Left" / "000002.png", "hello"); },
       2, 1, true},
      {"a PNG named as a PGM and as raw", [](Recording& r) {
         // Good PNG bytes under two wrong names: the extension decides how a file is read, so they
         // must be refused as a PGM and as raw pixels.
         const std::string bytes = playtest::readBytes(r.file(1, 1));
         playtest::writeBytes(r.directory / "Left" / "000002.pgm", bytes);
         playtest::writeBytes(r.directory / "Left" / "000002.raw", bytes);
       }, 2, 1, true},
      {"a PNG of another size", [&](Recording& r) {
         ASSERT_TRUE(png.writeGray8((r.directory / "Left" / "000002.png").c_str(), 64, 64, small.data(), 0));
       }, 2, 1, true},
      {"a 16-bit PNG for an 8-bit stream", [&](Recording& r) {
         ASSERT_TRUE(png.writeGray16((r.directory / "Left" / "000002.png").c_str(), 320, 240,
                                     reinterpret_cast<const uint16_t*>(wide.data()), 0));
       }, 2, 1, true},
      {"names that are no frame numbers", [](Recording& r) {
         // The contents are those of the good frame 1, so it is the names alone that keep these
         // files off the list.
         for (const char* name : {"+12.png", " 7.pgm", "abc", "12345678901.png", "-3.raw", "9x.png"})
           playtest::writeBytes(r.directory / "Left" / name, playtest::readBytes(r.file(1, 1)));
       }, 1, 1, true},
      {"a folder named like a frame", [](Recording& r) {
         // Folders are left out when the frames are listed, so the count stays at 1.
         fs::create_directories(r.directory / "Left" / "000002.png");
         fs::create_directories(r.directory / "Left" / "000003.raw");
       }, 1, 1, true},
      {"links out of the recording", [&](Recording& r) {
         // Both targets have the exact length of a left frame, 76800 bytes, and would pass as raw
         // pictures if the links were followed. The second link stands for a whole stream folder
         // and would add number 3 to the list.
         playtest::writeBytes(dir.path() / "secret.raw", std::string(320 * 240, 's'));
         fs::create_symlink(dir.path() / "secret.raw", r.directory / "Left" / "000002.raw");
         fs::create_directories(dir.path() / "out");
         playtest::writeBytes(dir.path() / "out" / "000003.raw", std::string(320 * 240, 's'));
         fs::create_directory_symlink(dir.path() / "out", r.directory / "Right");
       }, 1, 1, true},
      {"a frame file that is a pipe", [](Recording& r) {
         // Left out by its type when listing, so playback does not come to open it and wait for a
         // writer.
         ASSERT_EQ(::mkfifo((r.directory / "Left" / "000002.raw").c_str(), 0600), 0);
       }, 1, 1, true},
      {"thousands of files", [](Recording& r) {
         char name[32];
         // Adds 3000 empty files, numbered 2 to 3001, which makes 3001 with frame 1. None has the
         // length of a frame, so after frame 1 a grab must pass over them all and still return.
         for (int n = 2; n < 3002; ++n) {
           std::snprintf(name, sizeof name, "%06d.raw", n);
           std::FILE* f = std::fopen((r.directory / "Left" / name).c_str(), "wb");
           ASSERT_NE(f, nullptr);
           std::fclose(f);
         }
       }, 3001, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Recording& r = sound(row.name);
    row.damage(r);
    const Outcome o = play(r.directory, &r);
    EXPECT_TRUE(o.probed) << o.text;
    EXPECT_TRUE(o.captured) << o.text;
    // Grabs succeed even when no new frame can be read, so five are expected in every row, those
    // without frames included.
    EXPECT_EQ(o.grabbed, o.captured ? 5 : 0);
    EXPECT_EQ(o.listed, row.listed);
    // A refused second frame leaves number 1 in place through the remaining grabs, with the
    // picture of frame 1 still shown.
    EXPECT_EQ(o.lastNumber, row.lastNumber);
    EXPECT_EQ(o.leftIsFrame1, row.leftIsFrame1);
  }
}

}  // namespace
