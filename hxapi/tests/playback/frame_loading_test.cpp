// Frame listing, seeking and loading of the recording reader: the names that list a frame, the
// first-frame filter and maximum count, seeking, stepping at both ends with and without looping,
// the file forms tried for each format, and what counts as a frame read.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PlaybackTestSupport.h"
#include "core/TempDir.h"
#include "hxapi/HXAPI.h"
#include "imagefiles/PngIO.h"
#include "imagefiles/PnmIO.h"
#include "playback/HX7FileImpl.h"
#include "recording/HXRecordingReader.h"

namespace {

namespace fs = std::filesystem;
using playtest::Recording;
using playtest::Spec;

// The one byte is no image in any format. That is enough for the listing tests, where the name
// decides and the content is not looked at.
void touch(const fs::path& path) { playtest::writeBytes(path, "x"); }

// The reader is new for each call, so no list carries over from the one before. The defaults of -1
// mean no first frame and no limit on the count.
std::vector<int32_t> listed(const fs::path& directory, int32_t first = -1, int32_t count = -1) {
  HXRecordingReader reader;
  reader.scanFrames(directory.string(), first, count);
  return reader.frameNumbers;
}

// The number is the text before the first dot, so "000010.a.b" gives 10 and "42" needs no
// extension. It must be digits alone and fit in int32_t: 2147483647 is taken and 2147483648, one
// more, is refused.
TEST(FrameList, NamesThatStandForAFrame) {
  struct Row {
    const char* name;
    bool listed;
    int32_t number;
  };
  const Row rows[] = {
      {"000123.pgm", true, 123},   {"1234567.png", true, 1234567}, {"0.raw", true, 0},
      {"42", true, 42},            {"2147483647.png", true, INT32_MAX}, {"000010.a.b", true, 10},
      {"+12.png", false, 0},       {" 7.pgm", false, 0},         {"abc", false, 0},
      {"-5.png", false, 0},        {"12abc.png", false, 0},      {".png", false, 0},
      {"12345678901.png", false, 0}, {"2147483648.png", false, 0}, {"", false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int32_t n = -1;
    EXPECT_EQ(parseFrameFileName(row.name, n), row.listed);
    // The number is compared for accepted names alone; what a refused name leaves in n is not part
    // of the check.
    if (row.listed) {
      EXPECT_EQ(n, row.number);
    }
  }
}

// One number found in two folders is listed once, and numbers spread over four folders come out as
// a single ascending list.
TEST(FrameList, FoldersSortDuplicatesFilterAndCount) {
  hxtest::TempDir dir;
  const fs::path rec = dir.path() / "rec";
  touch(rec / "Left" / "000010.pgm");
  touch(rec / "Z" / "000010.psm");
  EXPECT_EQ(listed(rec), std::vector<int32_t>({10}));

  const fs::path four = dir.path() / "four";
  touch(four / "Third" / "000009.png");
  touch(four / "Right" / "000007.png");
  touch(four / "Left" / "000003.png");
  touch(four / "Z" / "000001.png");
  // Not frames: a folder named like one, names of other shapes, a stream folder not looked at.
  fs::create_directories(four / "Left" / "000005.png");
  touch(four / "Left" / "+12.png");
  touch(four / "Other" / "000004.png");
  struct Row {
    int32_t first, count;
    std::vector<int32_t> numbers;
  };
  // The first-frame filter works before the count: {5, 1} drops 1 and 3, then keeps one, 7. A
  // first frame beyond the end, such as 20, brings the whole list back instead of an empty one. A
  // count of 0 gives no frames, unlike -1.
  const Row rows[] = {
      {-1, -1, {1, 3, 7, 9}}, {5, -1, {7, 9}}, {20, -1, {1, 3, 7, 9}}, {-1, 1, {1}},
      {5, 1, {7}},            {0, 0, {}},      {9, -1, {9}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.first << " " << row.count);
    EXPECT_EQ(listed(four, row.first, row.count), row.numbers);
  }
  EXPECT_TRUE(listed(dir.path() / "missing").empty());
}

// Both kinds of link are covered: a linked file would add 3 to the list, and a linked stream
// folder would add 1.
TEST(FrameList, LinksAreNotFollowed) {
  hxtest::TempDir dir;
  const fs::path rec = dir.path() / "rec";
  const fs::path outside = dir.path() / "outside";
  touch(outside / "000001.png");
  touch(rec / "Left" / "000002.png");
  fs::create_symlink(outside / "000001.png", rec / "Left" / "000003.png");
  fs::create_directory_symlink(outside, rec / "Z");
  EXPECT_EQ(listed(rec), std::vector<int32_t>({2}));
}

// A seek returns an index into the sorted list, not a frame number. With 1, 3, 7 listed, 4 goes to
// the next frame present, 7, at index 2. Past the end, 8 goes to index 0 when looping and stays on
// the last index otherwise.
TEST(FrameList, SeekTable) {
  hxtest::TempDir dir;
  // Builds a six-digit name from one character, so it works for single digits only.
  for (int n : {1, 3, 7}) touch(dir.path() / "Left" / (std::string("00000") + char('0' + n) + ".png"));
  struct Row {
    int32_t frame;
    bool loop;
    int32_t position;
  };
  const Row rows[] = {{4, false, 2}, {4, true, 2}, {8, true, 0}, {8, false, 2}, {-9, false, 0}, {1, false, 0}};
  for (const Row& row : rows) {
    HXRecordingReader reader;
    reader.scanFrames(dir.path().string(), -1, -1);
    reader.loop = row.loop;
    EXPECT_EQ(reader.seekFrame(row.frame), row.position) << row.frame << " " << row.loop;
  }
  HXRecordingReader empty;
  empty.scanFrames((dir.path() / "none").string(), -1, -1);
  // With no frames the last index is -1, and that is what a seek without looping returns. With
  // looping on, the same seek wraps to 0, though nothing is there to read. The current frame
  // number is 0 in an empty list.
  EXPECT_EQ(empty.seekFrame(3), -1);
  EXPECT_EQ(empty.getCurrentFrameNumber(), 0);
  empty.loop = true;
  EXPECT_EQ(empty.seekFrame(3), 0);
}

// Playback through the object on a recording of frames 1, 3, 7 (every stream).
class Navigation : public ::testing::Test {
 protected:
  // The frames are written before open(), because openRecording() lists what is in the folder at
  // that moment.
  void SetUp() override {
    recording = std::make_unique<Recording>(dir.path() / "rec", spec);
    for (int32_t n : {1, 3, 7}) recording->writeFrame(n);
    open();
  }
  void TearDown() override { HXDestroy(api); }
  // The file interface comes from the api object, so both pointers are renewed together. A failed
  // ASSERT here returns from open() alone; called from SetUp(), it also keeps the test body from
  // running.
  void open() {
    if (api) HXDestroy(api);
    api = HXCreate(HX_PLATFORM_FILE);
    file = api->getFileInterface();
    file->openRecording(recording->directory.c_str(), -1, -1);
    ASSERT_TRUE(api->probeConfiguration()) << api->getLastErrorText();
    ASSERT_TRUE(api->startCapture()) << api->getLastErrorText();
  }
  // The frame each grab delivers, with its pixels checked.
  std::vector<int32_t> grabs(int count) {
    std::vector<int32_t> numbers;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(api->grab()) << api->getLastErrorText();
      // One number serves for the Third image as well, which works because the fixture writes all
      // streams at every frame. The right image is not compared.
      const int32_t n = api->getFrameNumber();
      EXPECT_TRUE(playtest::isPicture(*recording, 0, n, api->getZImage())) << n;
      EXPECT_TRUE(playtest::isPicture(*recording, 1, n, api->getLeftImage())) << n;
      EXPECT_TRUE(playtest::isPicture(*recording, 3, n, api->getThirdInterface()->getThirdImage())) << n;
      numbers.push_back(n);
    }
    return numbers;
  }

  hxtest::TempDir dir;
  Spec spec;
  std::unique_ptr<Recording> recording;
  HXAPI* api = nullptr;
  HXFile* file = nullptr;
};

TEST_F(Navigation, BothEndsWithAndWithoutLooping) {
  int32_t first = -1, count = -1;
  EXPECT_EQ(std::string(file->getRecordingRange(first, count)), recording->directory.string());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(grabs(3), std::vector<int32_t>({1, 3, 7}));
  EXPECT_EQ(file->getCurrentFrameNumber(), 7);
  // At the end without looping the position stays on the last frame, so further grabs succeed and
  // deliver 7 again.
  EXPECT_EQ(grabs(2), std::vector<int32_t>({7, 7}));
  file->setLooping(true);
  EXPECT_TRUE(file->isLooping());
  // The position still stands on 7 when looping is turned on, so 7 comes once more before the wrap
  // to 1.
  EXPECT_EQ(grabs(4), std::vector<int32_t>({7, 1, 3, 7}));
  EXPECT_EQ(file->seekFrame(4), 2);
  // The seek to 4 landed on 7; the grab reads that frame first and then steps, which wraps to 1.
  EXPECT_EQ(grabs(2), std::vector<int32_t>({7, 1}));
  EXPECT_EQ(file->seekFrame(8), 0);
  file->setLooping(false);
  EXPECT_EQ(file->seekFrame(8), 2);
  EXPECT_EQ(grabs(1), std::vector<int32_t>({7}));
  // Opening again rewinds.
  file->openRecording(recording->directory.c_str(), 3, 1);
  // The list is now just {3}: first frame 3, at most one frame. The running capture goes on with
  // it without another probe or start.
  EXPECT_EQ(grabs(2), std::vector<int32_t>({3, 3}));
}

// A grab delivers the next number that has a readable file of any enabled stream, with every stream
// read from it; a stream without one keeps its last frame (0: none yet). Frames 1 to 5 of every
// stream, then each row's change; played frame by frame against the files.
TEST(FrameGroups, EveryNumberWithAReadableFileIsDelivered) {
  // The pairs are the numbers expected after each grab, in order. A sixth pair shows that the last
  // frame is held once the list is used up.
  struct Row {
    const char* name;
    std::function<void(Recording&)> change;
    std::vector<std::pair<int32_t, int32_t>> grabs;  // left/right/Z number, Third number
  };
  // A damaged file keeps its name, so its number is still listed and the failure comes on reading.
  // A removed file takes its number off the list if no other stream has it.
  const auto damage = [](Recording& r, int stream, int32_t n) { playtest::writeBytes(r.file(stream, n), "damaged"); };
  const std::vector<Row> rows = {
      {"every file there", [](Recording&) {}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {5, 5}}},
      {"colour starting at frame 3",
       [](Recording& r) {
         // Frames 1 and 2 are still delivered for the other streams, while the Third number stays
         // 0 until its first file at frame 3.
         for (int32_t n : {1, 2}) fs::remove(r.file(3, n));
       },
       {{1, 0}, {2, 0}, {3, 3}, {4, 4}, {5, 5}, {5, 5}}},
      {"colour files damaged",
       [&](Recording& r) {
         for (int32_t n = 1; n <= 5; ++n) damage(r, 3, n);
       },
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {5, 0}}},
      {"colour files missing", [](Recording& r) { fs::remove_all(r.directory / "Third"); },
       {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {5, 0}}},
      {"colour before the depth starts",
       [](Recording& r) {
         // Here frame 1 exists for Third alone, which is enough for it to be delivered: the first
         // grab gives 0 for left, right and Z but 1 for Third.
         for (int stream : {0, 1, 2}) fs::remove(r.file(stream, 1));
       },
       {{0, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}},
      {"frame 3 unreadable in every stream",
       [&](Recording& r) {
         // Number 3 is listed but gives no stream a picture, so the third grab passes over it and
         // delivers 4 in the same call.
         for (int stream = 0; stream < 4; ++stream) damage(r, stream, 3);
       },
       {{1, 1}, {2, 2}, {4, 4}, {5, 5}, {5, 5}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hxtest::TempDir dir;
    // Each row changes files on disk, so it gets a folder and a recording of its own.
    Recording recording(dir.path() / "rec", Spec{});
    for (int32_t n = 1; n <= 5; ++n) recording.writeFrame(n);
    row.change(recording);
    HXAPI* api = HXCreate(HX_PLATFORM_FILE);
    api->getFileInterface()->openRecording(recording.directory.c_str(), -1, -1);
    ASSERT_TRUE(api->probeConfiguration()) << api->getLastErrorText();
    ASSERT_TRUE(api->startCapture()) << api->getLastErrorText();
    HXThird* third = api->getThirdInterface();
    for (size_t i = 0; i < row.grabs.size(); ++i) {
      const auto [lrz, colour] = row.grabs[i];
      SCOPED_TRACE("grab " + std::to_string(i + 1));
      ASSERT_TRUE(api->grab()) << api->getLastErrorText();
      EXPECT_EQ(api->getFrameNumber(), lrz);
      EXPECT_EQ(third->getThirdFrameNumber(), colour);
      // Number 0 means that no frame has arrived yet, so there is no recorded picture to compare
      // with.
      if (lrz > 0) {
        for (int stream : {0, 1}) {
          const void* pixels = stream == 0 ? api->getZImage() : api->getLeftImage();
          EXPECT_TRUE(playtest::isPicture(recording, stream, lrz, pixels)) << stream;
        }
      }
      if (colour > 0) {
        EXPECT_TRUE(playtest::isPicture(recording, 3, colour, third->getThirdImage()));
      }
    }
    HXDestroy(api);
  }
}

TEST_F(Navigation, StepsAtMostOncePerListWhenNothingIsReadable) {
  // Only frames without any file the streams can take: one pass, then the grab returns.
  hxtest::TempDir other;
  Recording empty(other.path() / "rec", spec);
  // Names 1001.txt to 1050.txt have valid numbers and are listed, but .txt is not a form the
  // reader takes for a picture.
  for (int n = 1; n <= 50; ++n) touch(empty.directory / "Z" / (std::to_string(1000 + n) + ".txt"));
  file->openRecording(empty.directory.c_str(), -1, -1);
  ASSERT_TRUE(api->probeConfiguration());
  ASSERT_TRUE(api->startCapture());
  // Looping is the hard case: the list has no end to stop at, so the search itself must give up
  // after one pass. The grab then still succeeds, with frame number 0.
  file->setLooping(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(api->grab());
    EXPECT_EQ(api->getFrameNumber(), 0);
  }
}

// Which file form is read for each format, and what is not a frame: with the reader's own
// buffers, and with its images placed over memory of the caller's (read in place), where a file
// refused must leave the last frame just the same.
class FileForms : public ::testing::TestWithParam<bool> {
 protected:
  // The header comes first, because prepareImages() shapes the images from its state, and placing
  // needs those shapes. The folder has no frames yet, so a test writes its files and then calls
  // rescan(). A test may call open() more than once: the recording is replaced, while earlier
  // readers stay for the checks in TearDown().
  void open(const Spec& s) {
    recording = std::make_unique<Recording>(dir.path() / ("rec" + std::to_string(count++)), s);
    readers.push_back(std::make_unique<HXRecordingReader>());
    HXRecordingReader& reader = *readers.back();
    reader.directory = recording->directory.string();
    header = reader.readHeader();
    reader.prepareImages(header.state);
    reader.scanFrames(recording->directory.string(), -1, -1);
    if (GetParam()) {
      Placed& p = placed.emplace_back();
      const auto memory = [&](int i, const HXImage& image) {
        // Filled with a value other than zero, so that the check below can tell whether placing
        // really cleared the memory.
        p.memory[i].assign(size_t(image.getShape().getSizeInBytes()), 0xee);
        // A stream that is off has an image of zero bytes; it is given a null pointer, and
        // TearDown() expects the same null back.
        return p.memory[i].empty() ? nullptr : p.memory[i].data();
      };
      reader.placeImages(memory(0, reader.leftImage), memory(1, reader.rightImage), memory(2, reader.zImage),
                         memory(3, reader.thirdImage));
      p.reader = &reader;
      EXPECT_TRUE(reader.imagesPlaced());
      // Cleared as a prepared image is: nothing of what the memory held shows.
      for (const auto& m : p.memory) {
        EXPECT_EQ(std::count(m.begin(), m.end(), 0), std::ptrdiff_t(m.size()));
      }
    }
  }
  // Needed after files are written or changed, since the reader knows just the frames present at
  // its last scan. The images stay where they are.
  void rescan() { readers.back()->scanFrames(recording->directory.string(), -1, -1); }
  void TearDown() override {
    // Every read went into the placed memory.
    for (const Placed& p : placed) {
      // If a read had swapped in a buffer of the reader's own, the pixels could still be right,
      // but the image would no longer point at the caller's memory.
      const HXImage* images[] = {&p.reader->leftImage, &p.reader->rightImage, &p.reader->zImage,
                                 &p.reader->thirdImage};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(images[i]->getConstData(), p.memory[i].empty() ? nullptr : p.memory[i].data()) << i;
      }
    }
  }

  struct Placed {
    HXRecordingReader* reader = nullptr;
    std::vector<unsigned char> memory[4];
  };
  hxtest::TempDir dir;
  // Numbers the folders rec0, rec1 and so on, so a second open() in one test does not meet files
  // of the first.
  int count = 0;
  std::unique_ptr<Recording> recording;
  // Held by pointer, so that the address kept in Placed::reader stays good when this vector grows.
  std::vector<std::unique_ptr<HXRecordingReader>> readers;
  // Growing this vector moves the entries, but a moved byte vector keeps its heap block, so
  // pointers already given to placeImages() stay valid.
  std::vector<Placed> placed;
  HXRecordingHeader header;
};

// Gives the two runs readable names in place of the indexes 0 and 1: false is Own, true is
// InPlace.
INSTANTIATE_TEST_SUITE_P(Buffers, FileForms, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "InPlace" : "Own";
});

TEST_P(FileForms, PngThenPnmThenRaw) {
  Spec s;
  s.left = s.right = s.third = false;
  s.z = true;
  s.lrFormat = HX_LUMINANCE8;
  open(s);
  HXRecordingReader& reader = *readers.back();
  // Frame 1: a PNG and a PGM of different pictures; the PNG wins.
  Recording& r = *recording;
  // The two forms of frame 1 hold pictures of different frame numbers, so the pixels show which
  // file was read: picture 1 means the PNG, picture 2 the PSM.
  const HXImage pngPicture = r.picture(0, 1);
  const HXImage psmPicture = r.picture(0, 2);
  PngFileWriter png;
  ASSERT_TRUE(png.writeGray16((r.directory / "Z" / "000001.png").c_str(), 308, 228,
                              reinterpret_cast<const uint16_t*>(pngPicture.getConstData()), 0));
  ASSERT_EQ(save_image_to_psm_file((r.directory / "Z" / "000001.psm").c_str(),
                                   reinterpret_cast<const uint16_t*>(psmPicture.getConstData()), 308, 228, 65535), 0);
  // Frame 2: a damaged PNG beside a good PSM; frame 3: neither, and a raw file.
  playtest::writeBytes(r.directory / "Z" / "000002.png", std::string("\x89PNG\r\n\x1a\n", 8) + "broken");
  // The PNG next to it starts with a correct signature and fails after that, so the reader must
  // fall back to this file when decoding fails, not just when a PNG is missing.
  ASSERT_EQ(save_image_to_psm_file((r.directory / "Z" / "000002.psm").c_str(),
                                   reinterpret_cast<const uint16_t*>(psmPicture.getConstData()), 308, 228, 65535), 0);
  const HXImage rawPicture = r.picture(0, 3);
  // A raw file has no header, so its length must match the shape: 308 * 228 * 2 = 140448 bytes.
  playtest::writeBytes(r.directory / "Z" / "000003.raw",
                       std::string(reinterpret_cast<const char*>(rawPicture.getConstData()), 308 * 228 * 2));
  rescan();
  reader.readNextFrame();
  EXPECT_TRUE(playtest::isPicture(r, 0, 1, reader.zImage.getConstData()));
  reader.readNextFrame();
  EXPECT_TRUE(playtest::isPicture(r, 0, 2, reader.zImage.getConstData()));
  reader.readNextFrame();
  EXPECT_TRUE(playtest::isPicture(r, 0, 3, reader.zImage.getConstData()));
  EXPECT_EQ(reader.lrzFrameNumber, 3);
}

TEST_P(FileForms, BgraFramesPlayBackFromPngAndFromRaw) {
  Spec s;
  s.z = s.left = s.right = false;
  s.thirdFormat = HX_BGRA8;
  open(s);
  HXRecordingReader& reader = *readers.back();
  recording->writeFrame(3, 1);  // ".png", channels reordered to R, G, B, A
  ASSERT_TRUE(fs::exists(recording->directory / "Third" / "000001.png"));
  // This changes the recorder but not the spec, so the expected names are written out here instead
  // of taken from file().
  recording->recorder.setImageFileFormat(HX_PNM);
  recording->writeFrame(3, 2);  // ".raw"
  ASSERT_TRUE(fs::exists(recording->directory / "Third" / "000002.raw"));
  rescan();
  reader.readNextFrame();
  EXPECT_TRUE(reader.thirdRead);
  // The expected picture is in B, G, R, A order, so this holds only if the reader puts the
  // channels of the PNG back.
  EXPECT_TRUE(playtest::isPicture(*recording, 3, 1, reader.thirdImage.getConstData()));
  reader.readNextFrame();
  EXPECT_EQ(reader.thirdFrameNumber, 2);
  EXPECT_TRUE(playtest::isPicture(*recording, 3, 2, reader.thirdImage.getConstData()));
}

TEST_P(FileForms, FilesOfAnotherShapeAreNotRead) {
  Spec s;
  s.z = s.right = s.third = false;
  s.left = true;
  open(s);
  HXRecordingReader& reader = *readers.back();
  Recording& r = *recording;
  r.writeFrame(1, 1);
  const fs::path left = r.directory / "Left";
  PngFileWriter png;
  // The wide buffer has two bytes per pixel: the 16-bit PNG has the right width and height, and
  // its depth alone rules it out.
  std::vector<unsigned char> small(100 * 100, 9), wide(size_t(320) * 240 * 2, 9);
  // A smaller PNG, a 16-bit PNG of the right size, a smaller PGM, a raw file one byte short.
  ASSERT_TRUE(png.writeGray8((left / "000002.png").c_str(), 100, 100, small.data(), 0));
  ASSERT_TRUE(png.writeGray16((left / "000003.png").c_str(), 320, 240,
                              reinterpret_cast<const uint16_t*>(wide.data()), 0));
  ASSERT_EQ(save_image_to_pgm_file((left / "000004.pgm").c_str(), small.data(), 100, 100), 0);
  // The left shape needs 320 * 240 = 76800 bytes exactly. This file has 76799 and the next one
  // 76801, so both sides of the limit are tested.
  playtest::writeBytes(left / "000005.raw", std::string(320 * 240 - 1, 'r'));
  playtest::writeBytes(left / "000006.raw", std::string(320 * 240 + 1, 'r'));
  rescan();
  // The first read takes frame 1. The five after it meet refused files, and must leave both the
  // number and all of the pixels as they were.
  for (int i = 0; i < 6; ++i) {
    reader.readNextFrame();
    EXPECT_EQ(reader.lrzFrameNumber, 1) << "frame " << i + 1;
    EXPECT_TRUE(playtest::isPicture(r, 1, 1, reader.leftImage.getConstData())) << "frame " << i + 1;
  }
}

TEST_P(FileForms, TruncatedFilesLeaveTheLastFrame) {
  for (bool pnm : {false, true}) {
    SCOPED_TRACE(pnm ? "pnm" : "png");
    Spec s;
    s.z = s.right = s.left = false;
    s.third = true;
    s.pnm = pnm;
    // Opened anew in each round, for a recording in the other file form.
    open(s);
    HXRecordingReader& reader = *readers.back();
    Recording& r = *recording;
    r.writeFrame(3, 1);
    r.writeFrame(3, 2);
    const std::string whole = playtest::readBytes(r.file(3, 2));
    // The first half still has the file's header, so size and format look right and the fault
    // shows only in the pixel data. Partly decoded rows must not end up over the picture of frame
    // 1.
    playtest::writeBytes(r.file(3, 2), whole.substr(0, whole.size() / 2));
    rescan();
    reader.readNextFrame();
    reader.readNextFrame();
    EXPECT_EQ(reader.thirdFrameNumber, 1);
    EXPECT_TRUE(playtest::isPicture(r, 3, 1, reader.thirdImage.getConstData()));
  }
}

TEST_P(FileForms, LinkedFrameFilesAreNotRead) {
  Spec s;
  s.z = s.right = s.third = false;
  open(s);
  HXRecordingReader& reader = *readers.back();
  Recording& r = *recording;
  r.writeFrame(1, 1);
  // A picture of the right shape outside the recording, linked in as frame 2.
  const fs::path outside = dir.path() / "outside.raw";
  // The length is exactly that of a left frame, so being a link is the one reason to refuse it.
  playtest::writeBytes(outside, std::string(320 * 240, 'o'));
  fs::create_symlink(outside, r.directory / "Left" / "000002.raw");
  // A second name for a frame that is there is listed, but its file is a link too.
  rescan();
  EXPECT_EQ(reader.frameNumbers, std::vector<int32_t>({1}));
  // Adding the number by hand gets past the scan, so the link must be refused again when the file
  // is opened.
  reader.frameNumbers.push_back(2);  // as if listed before the link appeared
  reader.readNextFrame();
  reader.readNextFrame();
  EXPECT_EQ(reader.lrzFrameNumber, 1);
  EXPECT_TRUE(playtest::isPicture(r, 1, 1, reader.leftImage.getConstData()));
}

}  // namespace
