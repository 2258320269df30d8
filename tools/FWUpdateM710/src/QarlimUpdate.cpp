/*
 * Rewrites the camera's companion flash area with the QARLIM image while carrying the camera's own
 * data across. WriteQarlimImage reads those data into SavedItems, stores them in a backup file
 * named by the camera's serial, and only then erases and programs. Afterwards it mounts the new
 * file system and puts the saved data back. The backup is deleted as the last act, so a run that
 * stops after the first erase leaves it behind, and the next run restores from it instead of from
 * the half-written flash.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "Bytes.h"
#include "QarlimUpdater.h"
#include "Sha256.h"
#include "calib/CalibRectParametersIO.h"
#include "flash/FlashLayout.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxapi/CalibRectParameters.h"
#include "hxdevice/HXDevice.h"
#include "platform/trust.h"

using namespace fwbytes;
using namespace hxflash;

namespace {

constexpr int kCalibrationSlot = 0;
constexpr int kLensShadingRoutine = 204;
constexpr uint32_t kRecordBytes = kRectificationRecordSize;
constexpr uint32_t kRoutineBufferBytes = 4096;
constexpr uint32_t kHeadBlockOffset = 2048;  // the camera-head block within the calibration slot

// Sectors of the companion area that belong to the camera, never erased or written.
bool keptSector(uint32_t address) {
  // The erase loop skips these sectors, so no entry of kImageParts may cover one: programming
  // without an erase can only clear bits.
  return address == 0xA1000 || address == 0xA6000 || address == kSignatureSector || address == kPublicKeySector;
}

// The image's parts, written in this order: the directory, slots 1-4, and 0xA9000 to the end.
constexpr struct {
  // With 256-byte pages, 64 pages from 0xA2000 end at 0xA6000, just before a kept sector, and 1392
  // pages from 0xA9000 end at 0x100000.
  uint32_t address, pages;
} kImageParts[] = {{0xA0000, 16}, {0xA2000, 64}, {0xA9000, 1392}};

// What the update carries over from the camera; also the content of the backup file.
struct SavedItems {
  uint8_t record[kRecordBytes];
  // Counts 32-bit words. Only a count above 0 is written back to the camera; -1 is a legal value
  // meaning there is nothing to restore, and anything lower is an error.
  int32_t routineWords = -1;
  uint32_t routine[kRoutineBufferBytes / 4];
  uint8_t sector[kSectorSize];
};

std::string backupName(uint32_t serial) { return "qarlim-" + std::to_string(serial) + ".backup"; }

constexpr char kBackupMagic[8] = {'H', 'X', 'Q', 'B', 'A', 'C', 'K', '1'};
// The layout is magic, serial, record, word count, routine, sector, then a SHA-256 digest of all
// of these. The record starts at 12, the count at 12 + kRecordBytes and the routine at 16 +
// kRecordBytes. encodeBackup and decodeBackup both spell out these offsets and have to change
// together.
constexpr size_t kBackupBody = 8 + 4 + kRecordBytes + 4 + kRoutineBufferBytes + kSectorSize;
constexpr size_t kBackupSize = kBackupBody + 32;

std::vector<uint8_t> encodeBackup(uint32_t serial, const SavedItems& items) {
  std::vector<uint8_t> out(kBackupSize);
  uint8_t* p = out.data();
  std::memcpy(p, kBackupMagic, 8);
  putU32(p + 8, serial);
  std::memcpy(p + 12, items.record, kRecordBytes);
  putU32(p + 12 + kRecordBytes, uint32_t(items.routineWords));
  std::memcpy(p + 16 + kRecordBytes, items.routine, kRoutineBufferBytes);
  std::memcpy(p + 16 + kRecordBytes + kRoutineBufferBytes, items.sector, kSectorSize);
  Sha256(p, kBackupBody, p + kBackupBody);
  return out;
}

// The size is compared first, which keeps every later read inside the vector; an empty one fails
// right there. The serial must match too, so one camera's data cannot go to another. On false,
// items may already be partly filled and must not be used.
bool decodeBackup(const std::vector<uint8_t>& in, uint32_t serial, SavedItems& items) {
  uint8_t digest[32];
  if (in.size() != kBackupSize || std::memcmp(in.data(), kBackupMagic, 8) != 0 || getU32(in.data() + 8) != serial ||
      !Sha256(in.data(), kBackupBody, digest) || std::memcmp(digest, in.data() + kBackupBody, 32) != 0)
    return false;
  const uint8_t* p = in.data();
  std::memcpy(items.record, p + 12, kRecordBytes);
  items.routineWords = int32_t(getU32(p + 12 + kRecordBytes));
  // The count later sets how many words are written to the camera, so it is bounded even though
  // the digest matched.
  if (items.routineWords < -1 || items.routineWords > kMaxRoutineWords) return false;
  std::memcpy(items.routine, p + 16 + kRecordBytes, kRoutineBufferBytes);
  std::memcpy(items.sector, p + 16 + kRecordBytes + kRoutineBufferBytes, kSectorSize);
  return true;
}

// Creates each level of the path in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
// leading slash, and a level that exists already is accepted.
bool makeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, as retrying it could loop for ever.
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Written beside, flushed to the disk and renamed into place within the checked folder: the backup
// is whole or absent.
bool writeBackup(int folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string tmp = name + ".tmp";
  ::unlinkat(folder, tmp.c_str(), 0);  // left by a run killed while writing it
  // O_EXCL refuses a name that already exists, a symbolic link included, so the bytes go only into
  // a file created here.
  const int fd = ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  // close stands on the left so that it runs even when the write failed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::renameat(folder, tmp.c_str(), folder, name.c_str()) == 0;
  if (!ok) ::unlinkat(folder, tmp.c_str(), 0);
  if (ok) ::fsync(folder);  // the rename itself reaches the disk with the folder
  return ok;
}

// 1 read, 0 there is none, -1 there is one that cannot be used (said why).
int readBackup(const std::string& path, uint32_t serial, SavedItems& items) {
  const platform::TrustedPath file = platform::OpenTrustedPath(path);
  if (file.failure() == platform::TrustFailure::NotFound) return 0;
  if (!file) {
    std::printf("The QARLIM backup cannot be trusted: %s\n", file.refusal().c_str());
    return -1;
  }
  struct stat st {};
  std::vector<uint8_t> in;
  if (::fstat(file.fd(), &st) == 0 && size_t(st.st_size) == kBackupSize) {
    in.resize(kBackupSize);
    size_t done = 0;
    while (done < in.size()) {
      const ssize_t n = ::read(file.fd(), in.data() + done, in.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    // A short read is treated like a wrong size: the empty vector makes decodeBackup refuse it.
    if (done != in.size()) in.clear();
  }
  if (!decodeBackup(in, serial, items)) {
    std::printf("The QARLIM backup %s cannot be used; it is left as it is\n", path.c_str());
    return -1;
  }
  return 1;
}

}  // namespace

void QarlimUpdater::step() const {
  if (progress) progress->onProgress(0);
}

// The first usable setting wins: HX_FIRMWARE_STATE_DIR as it stands, then an absolute
// XDG_STATE_HOME, then HOME, then /tmp. XDG_STATE_HOME=/x gives /x/hxstack/firmware, while a
// relative value is passed over.
std::string QarlimUpdater::StateFolder() {
  if (const char* dir = std::getenv("HX_FIRMWARE_STATE_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/hxstack/firmware";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/state/hxstack/firmware";
}

std::string QarlimUpdater::BackupPath(uint32_t serial) { return StateFolder() + "/" + backupName(serial); }

// Tells only that the file can be opened under the trust checks. Its content is not decoded, so
// WriteQarlimImage may still refuse it.
bool QarlimUpdater::HasBackup(uint32_t serial) { return bool(platform::OpenTrustedPath(BackupPath(serial))); }

bool QarlimUpdater::WriteQarlimImage(bool restoreLensShading) {
  if (!flash || !flash->isOpened()) return false;
  HXFlashFileSystem fileSystem(flash);
  std::unique_ptr<HXDevice> device;
  try {
    device = std::make_unique<HXDevice>(flash, &fileSystem, -1, true);  // opens, waits while busy, mounts
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return false;
  }
  // The write enable and guard are cleared on every way out.
  struct Relock {
    HXFlash* flash;
    ~Relock() { flash->clearWriteUnlock(); }
  } relock{flash};
  if (!fileSystem.isMounted()) {
    std::printf("The camera's flash file system cannot be read\n");
    return false;
  }
  flash->setWriteEnabled(true);

  std::vector<uint8_t> slot(kSectorSize);
  CalibRectParameters calibration{};
  if (!flash->readPages(fileSystem.slotAddress(kCalibrationSlot), slot.data(), kPagesPerSector) ||
      !loadCalibRectParametersMem(calibration, slot.data())) {
    std::printf("The camera's calibration cannot be read\n");
    return false;
  }
  // The serial names the backup, so the calibration slot must be readable even when an interrupted
  // update is being completed.
  const uint32_t serial = getU32(slot.data() + kHeadBlockOffset);
  const std::string backup = BackupPath(serial);

  // The camera's own data are kept in the state folder while its flash is rewritten: a folder
  // another user could change could hand back someone else's bytes.
  const std::string folder = StateFolder();
  // The result is ignored because opening the folder on the next line decides whether it can be
  // used.
  makeFolders(folder);
  const platform::TrustedPath state = platform::OpenTrustedPath(folder, platform::TrustedKind::Folder);
  if (!state) {
    std::printf("The QARLIM state folder %s cannot be used: %s\n", folder.c_str(), state.refusal().c_str());
    return false;
  }
  auto saved = std::make_unique<SavedItems>();
  const int found = readBackup(backup, serial, *saved);
  // An unusable backup stops the run before any erase, since it may be the only copy of the
  // camera's data.
  if (found < 0) return false;
  if (found == 1) {
    std::printf("Using the camera data saved by an interrupted QARLIM update: %s\n", backup.c_str());
  } else {
    std::memset(saved->routine, 0, sizeof saved->routine);
    if (!fileSystem.readLatestRecord(kRectificationSlot, kRecordBytes, saved->record, 0, kRecordBytes)) return false;
    saved->routineWords = fileSystem.readRoutine(kLensShadingRoutine, saved->routine);
    if (saved->routineWords < -1) return false;
    if (!flash->readPages(kCompanionStatusSector, saved->sector, kPagesPerSector)) return false;
    // The backup must be on the disk before the first erase below; from there on the flash no
    // longer holds all of these data.
    if (!writeBackup(state.fd(), backupName(serial), encodeBackup(serial, *saved))) {
      std::printf("The camera data cannot be saved to %s\n", backup.c_str());
      return false;
    }
  }

  for (uint32_t address = kCompanionArea; address < kFlashSize; address += kSectorSize) {
    if (keptSector(address)) continue;
    step();
    if (!flash->eraseSector(address)) {
      std::printf("Erase of sector 0x%X failed\n", unsigned(address));
      return false;
    }
  }
  for (const auto& part : kImageParts) {
    // imageBytes begins at kCompanionArea, so a flash address becomes an offset by subtraction.
    if (!flash->writePages(part.address, imageBytes.data() + (part.address - kCompanionArea), part.pages))
      return false;
    step();
  }

  // The image brought its own directory and tables: read them afresh.
  fileSystem.close();
  flash->clearWriteUnlock();
  if (!fileSystem.mount(true)) return false;
  flash->setWriteEnabled(true);

  uint8_t merged[kRecordBytes];
  if (!fileSystem.readLatestRecord(kRectificationSlot, kRecordBytes, merged, 0, kRecordBytes)) return false;
  // Words 1 to 10, bytes 4 to 43, come from the camera's old record; word 0 and the rest stay as
  // the image has them. A saved word of 0xFFFFFFFF reads as erased flash and does not replace the
  // image's value.
  for (int word = 1; word <= 10; ++word) {
    const uint32_t value = getU32(saved->record + 4 * word);
    if (value != 0xFFFFFFFF) putU32(merged + 4 * word, value);
  }
  if (!fileSystem.writeRecord(kRectificationSlot, merged, kRecordBytes)) return false;
  step();

  // The calibration was read before the erase and is stored only now, once the new file system is
  // mounted.
  device->storeRectificationSetup(calibration);  // its failure leaves the image's set-up

  if (restoreLensShading && saved->routineWords > 0 &&
      !fileSystem.writeRoutine(kLensShadingRoutine, saved->routine, saved->routineWords))
    return false;

  // NOR programming only clears bits: the sector is erased before the camera's own content returns.
  std::memcpy(slot.data(), saved->sector, kSectorSize);
  // The first byte goes back as 0 whatever the camera held there; the other bytes return
  // unchanged.
  slot[0] = 0;
  if (!flash->eraseSector(kCompanionStatusSector) ||
      !flash->writePages(kCompanionStatusSector, slot.data(), kPagesPerSector))
    return false;
  // Until this close succeeds every failure keeps the backup, so the update can be run again.
  if (!fileSystem.close()) return false;
  ::unlinkat(state.fd(), backupName(serial).c_str(), 0);
  ::fsync(state.fd());
  return true;
}
