// The boot-partition writer against the simulated camera: which files each camera takes, what each
// write leaves in the flash, the verify and mark steps, the restarts and the camera's faults.
#include <gtest/gtest.h>

#include <stdexcept>

#include "CameraFixture.h"
#include "FirmwareUpdater.h"

namespace fwtest {
namespace {

using simcam::kStatusSafeFirmware;
constexpr uint32_t kSafe = kStatusSafeFirmware;
// The recovery partition starts where the main one ends, so 0x50000 serves both as the start of
// recovery and as the size of a partition. The signature and key sectors lie above both
// partitions, which end at 0xA0000.
constexpr uint32_t kMain = 0x00000, kRecovery = 0x50000, kPartition = 0x50000;
constexpr uint32_t kSignatures = 0xA7000, kKeySector = 0xA8000;
using Signing = Firmware::Signing;

// The partition image the writer stages for a file: manifest (marker erased) and both images.
Bytes staged(const Firmware& f, uint32_t kind, bool valid) {
  // The manifest takes 104 bytes: a word at 0, the marker at 4 to 19, the kind at 20, then size,
  // base and digest of the 64 image from 24 and of the 256 image from 64. The second digest ends
  // at 72 + 32 = 104, where the first image begins.
  Bytes out(104, 0);
  auto put = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  put(0, 4);
  // With `valid` false the marker is sixteen 0xFF bytes, the state a partition is in between
  // WriteImages and MarkPartitionValid.
  if (valid)
    std::memcpy(out.data() + 4, kValidPartitionMarker, 16);
  else
    std::memset(out.data() + 4, 0xFF, 16);
  put(20, kind);
  put(24, uint32_t(f.image64.size()));
  put(28, kImage64Base);
  std::copy_n(f.digest64().begin(), 32, out.begin() + 32);
  put(64, uint32_t(f.image256.size()));
  put(68, kImage256Base);
  std::copy_n(f.digest256().begin(), 32, out.begin() + 72);
  out.insert(out.end(), f.image64.begin(), f.image64.end());
  out.insert(out.end(), f.image256.begin(), f.image256.end());
  return out;
}

// Each test makes a camera, calls write() and then drives the updater it left behind through
// verify, mark and reset. Expected flash contents are built from the same `firmware` that write()
// puts in the file.
class FirmwareWriter : public CameraFixture {
protected:
  // These sizes fix the numbers used further down: 104 + 0x2000 + 0x8000 = 0xA068 bytes, which is
  // 161 pages of 256 bytes and 11 sectors of 4096. Changing them means changing the stop counts
  // and sector limits in the tests too.
  const Firmware firmware = Firmware::make("1.0.75.3", 0x2000, 0x8000, 11);

  // Loads the file into a new updater and writes it; the signatures come with the file. The tests'
  // key may be written into the camera unless `writeKey` is false.
  int write(Signing signing, bool mainPartition, bool markNotValid, std::string* printed = nullptr,
            bool writeKey = true) {
    const std::string path = writeFile("fw.qhex", firmware.hexText(signing));
    char version[32];
    FirmwareSignatures signatures;
    ReadHexFileVersion(path, version, false, &signatures);
    // A new updater is built on the current flash pointer and on the key runKey() gives at this
    // moment, so a test that reopens the flash or changes HX_FIRMWARE_KEY has to do so before
    // calling write().
    updater = std::make_unique<FirmwareUpdater>(flash.get(), runKey(), mainPartition);
    updater->allowKeyWrite(writeKey);
    // Googletest allows one stdout capture at a time, so a test must not call write() while it is
    // capturing output itself.
    testing::internal::CaptureStdout();
    // The result stays -1 when LoadHexFile does not return 3; WriteImages is then not called and
    // nothing is written.
    int result = -1;
    if (updater->LoadHexFile(path, mainPartition ? 3 : 1, markNotValid) == 3)
      result = updater->WriteImages(signatures, !mainPartition);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return result;
  }

  // Kept after write() returns because VerifyImages, MarkPartitionValid and the resets continue
  // from the update this object performed.
  std::unique_ptr<FirmwareUpdater> updater;
};

// Camera states × files: the result, and either the flash as it was or the regions written.
TEST_F(FirmwareWriter, EachCameraTakesOnlyTheFilesItMay) {
  // Blank leaves the key sector as makeCamera set it up, while Tool and Other place a key block
  // there before the write under test.
  enum class KeySector { Blank, Tool, Other };
  const struct Camera {
    const char* name;
    uint32_t flags;
    KeySector key;
    bool recoveryBooted;
  } cameras[] = {
      {"no safe firmware, key sector blank", 0, KeySector::Blank, false},
      {"no safe firmware, the tool's key", 0, KeySector::Tool, false},
      {"no safe firmware, another key", 0, KeySector::Other, false},
      {"no safe firmware, booted to recovery", 0, KeySector::Blank, true},
      {"safe firmware, key sector blank", kSafe, KeySector::Blank, false},
      {"safe firmware, the tool's key", kSafe, KeySector::Tool, false},
      {"safe firmware, another key", kSafe, KeySector::Other, false},
  };
  const struct File {
    const char* name;
    Signing signing;
  } files[] = {
      {"unsigned", Signing::None},
      {"signed", Signing::Good},
      {"signed, digests swapped", Signing::WrongDigests},
      {"signed with another key", Signing::OtherKey},
      {"signature line cut short", Signing::CutShort},
  };
  // Each of the 35 pairs gets a new camera, so no write can influence the next. Eight pairs end in
  // a write: signed and unsigned files on the three cameras without safe firmware and with a
  // trusted key state, and the signed file alone on two with safe firmware.
  for (const auto& c : cameras) {
    for (const auto& f : files) {
      SCOPED_TRACE(std::string(c.name) + " × " + f.name);
      makeCamera(c.flags);
      if (c.key != KeySector::Blank) setSector(kKeySector, c.key == KeySector::Tool ? toolKey().block : otherKey().block);
      if (c.recoveryBooted) {
        // Replacing the main partition's first sector takes away its manifest, so the restart ends
        // in recovery. The assertion below confirms that state before the write is tried.
        setSector(kMain, {});
        FirmwareUpdater(flash.get(), runKey()).ResetByControl();
        restartAndReopen();
        ASSERT_NE(camera->statusWord() & simcam::kStatusRecoveryBooted, 0u);
      }
      const bool safe = c.flags & kSafe;
      // Taken after the key sector and the recovery boot are set up, so the later comparisons show
      // only what the write changed.
      const Bytes before = flashBytes();
      std::string printed;
      // On a camera without safe firmware the marker is held back for a separate mark step; with
      // safe firmware it is staged as valid straight away.
      const int result = write(f.signing, true, !safe, &printed);

      const bool keyTrusted = c.key != KeySector::Other;
      // A foreign key on the camera refuses every file, even an unsigned one. Otherwise a good
      // signature is accepted everywhere and a missing one only without safe firmware. A present
      // but bad signature is refused even where no signature would have been accepted.
      const bool expectWrite = keyTrusted && (f.signing == Signing::Good || (f.signing == Signing::None && !safe));
      ASSERT_EQ(result, expectWrite ? kWriteDone : kWriteRefused);
      const Bytes after = flashBytes();
      if (!expectWrite) {
        EXPECT_TRUE(after == before) << "a refusal changes nothing";
        if (!keyTrusted) {
          EXPECT_NE(printed.find("Untrusted key on the camera"), std::string::npos);
        }
        continue;
      }
      const Bytes image = staged(firmware, 3, safe);
      // Rounds up to whole pages: 41064 bytes become 161 * 256 = 41216, which leaves 152 padding
      // bytes to check for zero.
      const size_t pagesEnd = (image.size() + 255) / 256 * 256;
      EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin())) << "the staged partition";
      EXPECT_TRUE(std::all_of(after.begin() + long(image.size()), after.begin() + long(pagesEnd),
                              [](uint8_t b) { return b == 0; }))
          << "the rest of the last page is zero";
      const bool signedFile = f.signing == Signing::Good;
      const Bytes keyNow(after.begin() + kKeySector, after.begin() + kKeySector + kKeyBlockSize);
      // A main update writes the key block only for a signed file on a camera without safe
      // firmware. In the other accepted cases the sector must keep its bytes, even when it is
      // blank.
      if (signedFile && !safe) {
        EXPECT_EQ(keyNow, toolKey().block) << "the key block is written";
      } else {
        EXPECT_TRUE(std::equal(keyNow.begin(), keyNow.end(), before.begin() + kKeySector));
      }
      // The signature of the 64 image's digest fills the first 256 bytes and that of the 256
      // image's digest the next 256.
      const Bytes sigs(after.begin() + kSignatures, after.begin() + kSignatures + 512);
      if (signedFile) {
        EXPECT_TRUE(std::equal(sigs.begin(), sigs.begin() + 256, toolKey().sign(firmware.digest64()).begin()));
        EXPECT_TRUE(std::equal(sigs.begin() + 256, sigs.end(), toolKey().sign(firmware.digest256()).begin()));
      }
      // Beyond the partition, the key and the signatures, nothing changed.
      EXPECT_TRUE(std::equal(after.begin() + kPartition, after.begin() + kSignatures, before.begin() + kPartition));
      EXPECT_TRUE(std::equal(after.begin() + kKeySector + 4096, after.end(), before.begin() + kKeySector + 4096));
      // Every accepted write must end with both the write enable and the guard cleared, or later
      // flash calls would run unlocked.
      EXPECT_FALSE(flash->writeEnabled());
      EXPECT_EQ(flash->guard(), 0u);
    }
  }
}

TEST_F(FirmwareWriter, AnErasedPartitionSectorsBeyondTheImageAreLeftAlone) {
  makeCamera();
  // Sectors the image does not reach keep what they held; those it reaches are erased first.
  camera->writeFlashRaw(kMain, Bytes(kPartition, 0));
  // The partition was filled with zeros beforehand so that the two outcomes can be told apart: an
  // erased byte reads 0xFF, an untouched one still reads 0x00.
  ASSERT_EQ(write(Signing::None, true, true), kWriteDone);
  const Bytes after = flashBytes(kMain, kPartition);
  const size_t total = 104 + firmware.image64.size() + firmware.image256.size();  // 0xA068: 11 sectors
  const size_t pagesEnd = (total + 255) / 256 * 256;
  // The last page ends at 0xA100 and the eleventh sector at 0xB000. The bytes between them were
  // erased but not programmed; from 0xB000 on the old zeros must remain.
  EXPECT_TRUE(std::all_of(after.begin() + long(pagesEnd), after.begin() + 11 * 4096, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::all_of(after.begin() + 11 * 4096, after.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(FirmwareWriter, AFileLargerThanAPartitionIsNotLoaded) {
  makeCamera();
  // 104 + 0x10000 + 0x40000 bytes would reach into the recovery partition.
  const Firmware big = Firmware::make("1.0.75.3", 0x10000, 0x40000 - 16, 3);
  const std::string path = writeFile("big.qhex", big.hexText(Signing::None));
  FirmwareUpdater u(flash.get(), runKey());
  EXPECT_EQ(u.LoadHexFile(path, 3, true), 0);
  FirmwareSignatures none;
  testing::internal::CaptureStdout();
  // After a refused load the updater holds no images, and WriteImages must report failure instead
  // of writing an empty partition.
  EXPECT_EQ(u.WriteImages(none, false), kWriteFailed) << "nothing loaded";
  testing::internal::GetCapturedStdout();
}

TEST_F(FirmwareWriter, MainUpdateVerifiesMarksAndBootsTheNewFirmware) {
  for (uint32_t flags : {0u, kSafe}) {
    SCOPED_TRACE(flags ? "safe firmware" : "no safe firmware");
    makeCamera(flags);
    const bool safe = flags != 0;
    ASSERT_EQ(write(safe ? Signing::Good : Signing::None, true, !safe), kWriteDone);
    // Only the camera without safe firmware needs the verify and mark steps, since write() was
    // asked to leave the marker erased there. With safe firmware the marker must already be in
    // place when write() returns.
    if (!safe) {
      EXPECT_NE(std::memcmp(flashBytes(4, 16).data(), kValidPartitionMarker, 16), 0) << "not valid before the mark";
      EXPECT_TRUE(updater->VerifyImages());
      EXPECT_TRUE(updater->MarkPartitionValid());
    }
    EXPECT_EQ(std::memcmp(flashBytes(4, 16).data(), kValidPartitionMarker, 16), 0);
    const int restarts = camera->restarts();
    // The two kinds of camera are restarted by different calls, and either must cause exactly one
    // restart.
    if (safe)
      updater->ResetByCommand();
    else
      updater->ResetByControl();
    EXPECT_EQ(camera->restarts(), restarts + 1);
    restartAndReopen();
    char version[17] = {};
    ASSERT_TRUE(flash->readVersionText(version));
    EXPECT_STREQ(version, "1.0.75.3");
    EXPECT_EQ(camera->statusWord() & simcam::kStatusRecoveryBooted, 0u);
    EXPECT_TRUE(camera->runsFirmware());
  }
}

TEST_F(FirmwareWriter, ARecoveryWriteBootsRecoveryWhenTheMainFirmwareIsGone) {
  makeCamera();
  const Bytes mainBefore = flashBytes(kMain, kPartition);
  // The file is unsigned, yet a recovery write also stores the key block, which an unsigned main
  // write does not do.
  ASSERT_EQ(write(Signing::None, false, true), kWriteDone);
  EXPECT_TRUE(updater->VerifyImages());
  EXPECT_TRUE(updater->MarkPartitionValid());
  EXPECT_EQ(flashBytes(kMain, kPartition), mainBefore) << "the main partition is not touched";
  EXPECT_EQ(Bytes(flashBytes(kKeySector, kKeyBlockSize)), toolKey().block) << "recovery writes the key";
  // A main write that stopped after its first sector's erase.
  camera->writeFlashRaw(kMain, Bytes(4096, 0xFF));
  updater->ResetByControl();
  restartAndReopen();
  EXPECT_NE(camera->statusWord() & simcam::kStatusRecoveryBooted, 0u);
  char version[17] = {};
  ASSERT_TRUE(flash->readVersionText(version));
  EXPECT_STREQ(version, "1.0.75.3");
  // Neither partition boots: nothing runs.
  camera->writeFlashRaw(kRecovery + 40, Bytes(1, 0x00));  // a digest no longer matches
  FirmwareUpdater(flash.get(), runKey()).ResetByControl();
  restartAndReopen();
  EXPECT_FALSE(camera->runsFirmware());
}

// A host that dies at any point of a main update (its erases, its pages, the mark): the camera still
// runs firmware, its recovery firmware once the main partition was touched, and a second run of the
// whole update ends with the new firmware booted from the main partition.
TEST_F(FirmwareWriter, AMainUpdateStoppedAnywhereLeavesACameraThatASecondRunUpdates) {
  // The counts follow from the staged image's 11 sectors and 161 pages. Ten erases stop just
  // before the last sector, and 159 and 160 pages stop just short of the end. With 161 pages the
  // whole image lands and the mark is left to fail.
  const struct Stop {
    bool erases;
    int count;
  } stops[] = {{true, 0}, {true, 1}, {true, 6}, {true, 10}, {false, 0}, {false, 1},
               {false, 80}, {false, 159}, {false, 160}, {false, 161}};
  for (const auto& stop : stops) {
    SCOPED_TRACE((stop.erases ? "after erases: " : "after pages: ") + std::to_string(stop.count));
    makeCamera();
    // A marked recovery partition is put in place before the limit is set; it is what the camera
    // falls back to once the main partition is damaged.
    ASSERT_EQ(write(Signing::None, false, true), kWriteDone);
    ASSERT_TRUE(updater->VerifyImages());
    ASSERT_TRUE(updater->MarkPartitionValid());
    const Bytes mainBefore = flashBytes(kMain, kPartition);

    if (stop.erases) {
      camera->stopFlashAfterErases(stop.count);
    } else {
      camera->stopFlashWritesAfter(stop.count);
    }
    // The && chain acts as a host would: verify runs only after a completed write, and mark only
    // after a successful verify, so a partition that failed earlier is never marked.
    const bool firstRun = write(Signing::None, true, true) == kWriteDone && updater->VerifyImages() &&
                          updater->MarkPartitionValid();
    EXPECT_FALSE(firstRun) << "a stopped update never reports success";
    // Lifts the stop, whichever of the two kinds was set, so that the second run can complete.
    camera->stopFlashWritesAfter(-1);
    FirmwareUpdater(flash.get(), runKey()).ResetByControl();
    restartAndReopen();
    EXPECT_TRUE(camera->runsFirmware());
    // A stop before the first erase leaves the main partition as it was, and the old firmware may
    // still boot from it. Recovery is therefore required only when some byte changed.
    if (flashBytes(kMain, kPartition) != mainBefore) {
      EXPECT_NE(camera->statusWord() & simcam::kStatusRecoveryBooted, 0u) << "a touched main partition never boots";
    }

    ASSERT_EQ(write(Signing::None, true, true), kWriteDone);
    EXPECT_TRUE(updater->VerifyImages());
    EXPECT_TRUE(updater->MarkPartitionValid());
    updater->ResetByControl();
    restartAndReopen();
    EXPECT_EQ(camera->statusWord() & simcam::kStatusRecoveryBooted, 0u);
    char version[17] = {};
    ASSERT_TRUE(flash->readVersionText(version));
    EXPECT_STREQ(version, "1.0.75.3");
    EXPECT_TRUE(camera->runsFirmware());
  }
}

TEST_F(FirmwareWriter, VerifyRefusesDifferingAndHostileReadBacks) {
  makeCamera();
  ASSERT_EQ(write(Signing::None, true, true), kWriteDone);
  ASSERT_TRUE(updater->VerifyImages());
  // Writes straight into the simulated flash, bypassing the updater, so what is read back differs
  // from what was written. It replaces four bytes, also in the case that targets image data.
  auto setWord = [&](uint32_t at, uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    camera->writeFlashRaw(at, b);
  };
  const Bytes manifest = flashBytes(0, 104);
  // The size fields come from the flash and must be checked before they are used as lengths. In
  // 32-bit arithmetic 104 + 0xFFFFFFF0 wraps to 0x58, so a check on the sum alone could take a
  // huge size for a small one.
  const struct {
    const char* name;
    uint32_t at, value;
  } cases[] = {
      {"a flipped image byte", 104 + 5, 0x00},
      {"size64 beyond the partition", 24, 0xFFFFFFF0},
      {"size256 beyond the partition", 64, 0x50000},
      {"sizes that wrap around", 24, 0x80000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->writeFlashRaw(0, manifest);
    // The manifest copy covers only the first 104 bytes, so the word is saved and put back
    // separately; otherwise the damaged image data at offset 109 would make the later cases fail
    // for the wrong reason.
    const Bytes word = flashBytes(c.at, 4);
    setWord(c.at, c.value);
    EXPECT_FALSE(updater->VerifyImages());
    camera->writeFlashRaw(c.at, word);
  }
  // The flash is intact again here, so the false result can come only from the failed transfer.
  camera->failPageTransfer(1, E_FAIL);
  EXPECT_FALSE(updater->VerifyImages()) << "a failed read";
}

TEST_F(FirmwareWriter, TheBootSectorIsReadOnceAndAFailedReadThrows) {
  makeCamera();
  ASSERT_EQ(write(Signing::None, true, true), kWriteDone);
  // The first mark hits the injected failure and throws, the second reads the boot sector
  // successfully, and the third must work from what the second read while the command keeps
  // failing. A failed read must therefore not be remembered as a loaded one.
  camera->failCommand(26, 1);
  try {
    updater->MarkPartitionValid();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Faiiled to load the boot manifest from the board");
  }
  // Leaving through an exception must clear the write enable just as a normal return does.
  EXPECT_FALSE(flash->writeEnabled());
  ASSERT_TRUE(updater->MarkPartitionValid());
  camera->failCommand(26, 100);  // no further read is needed
  EXPECT_TRUE(updater->MarkPartitionValid());
  camera->failCommand(26, -1);
  EXPECT_EQ(std::memcmp(flashBytes(4, 16).data(), kValidPartitionMarker, 16), 0);
  // An updater built without a flash reports the missing device by the same exception type and
  // does not return false.
  FirmwareUpdater noFlash;
  EXPECT_THROW(noFlash.MarkPartitionValid(), std::runtime_error);
}

// Which key a camera receives: the built-in one, or the tests' own only when asked for plainly; a
// file signed by the tests' key is refused unless that key is named.
TEST_F(FirmwareWriter, TheCameraReceivesOnlyTheBuiltInKeyUnlessAskedOtherwise) {
  const Bytes builtIn(kBuiltInKeyBlock, kBuiltInKeyBlock + kKeyBlockSize);
  const Bytes erased(kKeyBlockSize, 0xFF);
  const struct Case {
    const char* name;
    bool testKey;  // HX_FIRMWARE_KEY names the tests' key
    bool writeKey;
    Signing signing;
    bool mainPartition;
    int result;
    // Points at the local blocks above or at the tool key's block, so these must outlive the
    // table.
    const Bytes* keyAfter;
    const char* line;
  } cases[] = {
      {"the tests' key named, not to be written: signed main", true, false, Signing::Good, true, kWriteDone, &erased,
       "is not written to the camera (-writeKey writes it)"},
      {"the tests' key named, not to be written: recovery", true, false, Signing::None, false, kWriteDone, &erased,
       "is not written to the camera"},
      {"the tests' key named and to be written", true, true, Signing::Good, true, kWriteDone, &toolKey().block, ""},
      {"no key named: a file signed by the tests' key", false, false, Signing::Good, true, kWriteRefused, &erased,
       "Bad signature blocks"},
      {"no key named: recovery writes the built-in key", false, false, Signing::None, false, kWriteDone, &builtIn, ""},
      {"no key named, writeKey changes nothing", false, true, Signing::None, false, kWriteDone, &builtIn, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeCamera();
    // Has to come before write(), which asks runKey() for the key. The variable is set again at
    // the end of each pass so the next case starts with the tests' key named.
    if (!c.testKey) ::unsetenv("HX_FIRMWARE_KEY");
    std::string printed;
    // EXPECT is used here because a failing ASSERT would leave the test before the variable is
    // restored.
    EXPECT_EQ(write(c.signing, c.mainPartition, true, &printed, c.writeKey), c.result) << printed;
    EXPECT_EQ(flashBytes(kKeySector, kKeyBlockSize), *c.keyAfter);
    EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
    ::setenv("HX_FIRMWARE_KEY", (dir + "/key.bin").c_str(), 1);
  }
}

TEST_F(FirmwareWriter, CameraFaultsStopTheWriteAndAlwaysClearTheUnlock) {
  // The expected results separate three failures: kWriteRefused before anything is written,
  // kWriteEraseFailed for an erase inside the partition loop, and kWriteFailed for the others. The
  // signed cases also show that the key sector is dealt with before the partition is touched.
  const struct Case {
    const char* name;
    Signing signing;
    void (*fault)(simcam::Camera&);
    int result;
    bool partitionUntouched;
  } cases[] = {
      {"first-sector erase of an unsigned file", Signing::None, [](simcam::Camera& c) { c.failErase(1); },
       kWriteFailed, true},
      // The first-sector erase and two of the loop's land, the third fails.
      {"an erase in the partition loop", Signing::None, [](simcam::Camera& c) { c.stopFlashAfterErases(3); },
       kWriteEraseFailed, false},
      {"the key sector never reads back equal", Signing::Good, [](simcam::Camera& c) { c.failErase(12); },
       kWriteFailed, true},
      {"the page write stops midway", Signing::None, [](simcam::Camera& c) { c.stopFlashWritesAfter(10); },
       kWriteFailed, false},
      {"the key sector cannot be read", Signing::Good, [](simcam::Camera& c) { c.failPageTransfer(1, E_FAIL); },
       kWriteRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeCamera();
    const Bytes before = flashBytes(kMain, kPartition);
    // The fault is set after the camera is made and the snapshot taken, so the set-up cannot use
    // it up.
    c.fault(*camera);
    EXPECT_EQ(write(c.signing, true, true), c.result);
    if (c.partitionUntouched) {
      EXPECT_EQ(flashBytes(kMain, kPartition), before);
    }
    EXPECT_FALSE(flash->writeEnabled());
    EXPECT_EQ(flash->guard(), 0u);
  }
}


// The camera's side of a write: safe firmware replaces boot-partition pages itself, and a persistent
// camera has every page and erase in its state file the moment it lands.
TEST_F(FirmwareWriter, SafeFirmwareReplacesPagesAndAPersistentCameraKeepsEveryStep) {
  makeCamera(kSafe);
  // Programming NOR flash can only clear bits, so 0xA5 written over 0x00 would read back as 0x00.
  // Reading 0xA5 proves that the page was replaced.
  camera->writeFlashRaw(kMain, Bytes(256, 0x00));
  const Bytes page(256, 0xA5);
  {
    // The destructor clears the unlock at the end of the block, also when the ASSERT inside
    // returns early from the test. The writes after the block then run without the unlock.
    struct Unlock {
      HXFlash* f;
      ~Unlock() { f->clearWriteUnlock(); }
    } unlock{flash.get()};
    flash->setWriteEnabled(true);
    flash->setGuard(kFlashUnlockValue);
    ASSERT_TRUE(flash->writePages(kMain, page.data(), 1));
  }
  EXPECT_EQ(flashBytes(kMain, 256), page) << "not ANDed with the zeros that stood there";
  ASSERT_TRUE(flash->writePages(0xB0000, Bytes(256, 0x0F).data(), 1));
  // No erase separates the two writes, so the second is combined with the first: 0x0F & 0xF0 =
  // 0x00.
  ASSERT_TRUE(flash->writePages(0xB0000, Bytes(256, 0xF0).data(), 1));
  EXPECT_EQ(flashBytes(0xB0000, 256), Bytes(256, 0x00)) << "NOR programming above the partitions";

  const std::string state = dir + "/camera.state";
  // The handle to the first camera is released before the registry is emptied and the persistent
  // camera attached; openFlash() then finds the new one.
  flash.reset();
  simcam::CameraRegistry::instance().clear();
  simcam::CameraConfig config;
  config.clock = clock;
  camera = simcam::Camera::openPersistent(state, config);
  ASSERT_TRUE(camera);
  ASSERT_TRUE(simcam::CameraRegistry::instance().attach(camera));
  openFlash();
  camera->stopFlashWritesAfter(3);  // the host dies in the middle of a page write
  // Three of the five pages land and the call reports failure. The fourth page must still read
  // 0xFF in the state file.
  EXPECT_FALSE(flash->writePages(0xB1000, Bytes(5 * 256, 0x12).data(), 5));
  ASSERT_TRUE(flash->eraseSector(0xB0000) == false) << "nothing more lands";
  // The state file as the killed host left it, read while the camera still lives.
  auto copy = simcam::Camera::openPersistent(state, config);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->readFlash(0xB1000, 3 * 256), Bytes(3 * 256, 0x12));
  EXPECT_EQ(copy->readFlash(0xB1000 + 3 * 256, 256), Bytes(256, 0xFF));
  camera->stopFlashWritesAfter(-1);
  ASSERT_TRUE(flash->eraseSector(0xB1000));
  // Opened anew after the erase, because `copy` was loaded from the file before it.
  auto again = simcam::Camera::openPersistent(state, config);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->readFlash(0xB1000, 256), Bytes(256, 0xFF)) << "the erase is in the file at once";
}

}  // namespace
}  // namespace fwtest
