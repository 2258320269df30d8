/*
 * Builds a firmware partition in memory, checks it, programs it into the camera's flash and reads
 * it back. prepare lays out the manifest and both images in one staging buffer and settles the
 * questions of size, key and signatures; CheckImages stops there, while WriteImages goes on to
 * erase and program. Where safeFirmware is off, the caller then runs VerifyImages and
 * MarkPartitionValid in that order, and a reset comes last. Write access is held through
 * UnlockScope, so an early return relocks the flash.
 */
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Bytes.h"
#include "FirmwareSignature.h"
#include "FirmwareUpdater.h"
#include "Sha256.h"
#include "flash/FlashLayout.h"
#include "flash/HXFlash.h"

using namespace fwbytes;
using namespace hxflash;

namespace {

constexpr uint32_t kResetControl = 16;
constexpr uint32_t kRestartCommand = 29;
constexpr uint32_t kSubCodeOrdinary = 16;
constexpr int kKeyTries = 12;
constexpr uint32_t kPartitionSectors = kPartitionBytes / kSectorSize;

// Clears the flash's write unlock when the scope ends, whichever way it ends.
class UnlockScope {
public:
  // Building the scope unlocks nothing; unlock has to be called. The destructor uses the pointer,
  // so it must not be null and the flash must outlive the scope. WriteImages builds one only after
  // prepare has turned a null flash away.
  explicit UnlockScope(HXFlash* flash) : flash_(flash) {}
  ~UnlockScope() { flash_->clearWriteUnlock(); }
  void unlock() {
    flash_->setWriteEnabled(true);
    flash_->setGuard(kFlashUnlockValue);
  }
  void lock() { flash_->clearWriteUnlock(); }
  UnlockScope(const UnlockScope&) = delete;
  UnlockScope& operator=(const UnlockScope&) = delete;

private:
  HXFlash* flash_;
};

}  // namespace

// Reports a tick, not a percentage: the value is 0 each time, and without a callback nothing
// happens.
void FirmwareUpdater::step() const {
  if (progress) progress->onProgress(0);
}

// Puts the key into its sector by read, change, erase and rewrite, so the bytes after the key keep
// their content. Success rests on the read-back alone: a failed erase or write just uses up one of
// the kKeyTries attempts.
bool FirmwareUpdater::writeKeyBlock(const uint8_t block[kKeyBlockSize]) {
  std::vector<uint8_t> sector(kSectorSize), back(kSectorSize);
  for (int attempt = 0; attempt < kKeyTries; ++attempt) {
    // Without a good copy of the sector the erase would lose the bytes after the key, so a failed
    // read skips the attempt.
    if (!flash->readPages(kPublicKeySector, sector.data(), kPagesPerSector)) continue;
    std::memcpy(sector.data(), block, kKeyBlockSize);
    if (flash->eraseSector(kPublicKeySector)) flash->writePages(kPublicKeySector, sector.data(), kPagesPerSector);
    if (flash->readPages(kPublicKeySector, back.data(), kPagesPerSector) &&
        std::memcmp(back.data(), block, kKeyBlockSize) == 0)
      return true;
  }
  return false;
}

int FirmwareUpdater::prepare(const FirmwareSignatures& signatures, std::vector<uint8_t>& staging, uint64_t& total) {
  if (!flash) return kWriteFailed;
  const uint32_t size64 = getU32(manifestBytes + 24), start64 = getU32(manifestBytes + 28);
  const uint32_t size256 = getU32(manifestBytes + 64), start256 = getU32(manifestBytes + 68);
  // Summed in 64 bits: in 32 bits, sizes of 0xFFFFFFFF and 2 would wrap to 1 and pass the limit.
  // Below, each start is compared with its base before the subtraction, which could otherwise wrap
  // too.
  total = uint64_t(kManifestSize) + size64 + size256;
  if (total > kPartitionBytes || start64 < kImage64Base || uint64_t(start64 - kImage64Base) + size64 > kImage64Size ||
      start256 < kImage256Base || uint64_t(start256 - kImage256Base) + size256 > kImage256Size) {
    std::printf("The firmware image does not fit the partition\n");
    return kWriteFailed;
  }

  // Zeros fill whatever the images leave, so a partly used last page is programmed with zeros at
  // its end.
  staging.assign(kPartitionBytes, 0);
  std::memcpy(staging.data(), manifestBytes, kManifestSize);
  const uint8_t* data64 = image64Bytes.data() + (start64 - kImage64Base);
  const uint8_t* data256 = image256Bytes.data() + (start256 - kImage256Base);
  // The computed digests replace the manifest's own at 32 and 72, so the manifest has to be copied
  // first. The signatures are compared with these values, not with what the file's manifest held.
  if (!Sha256(data64, size64, staging.data() + 32) || !Sha256(data256, size256, staging.data() + 72)) {
    std::printf("The firmware image's digests cannot be computed\n");
    return kWriteFailed;
  }
  std::memcpy(staging.data() + kManifestSize, data64, size64);
  std::memcpy(staging.data() + kManifestSize + size64, data256, size256);

  // Everything that decides whether the file may be written, before any byte of it is.
  if (trustedKey() != 0) {
    lastSignatureState = -2;
    return kWriteRefused;
  }
  if (signatures.present) {
    uint8_t digest1[32], digest2[32];
    lastSignatureState = RecoverSignedDigests(signatures, digest1, digest2);
    if (lastSignatureState != 0) return kWriteRefused;
    if (std::memcmp(digest1, staging.data() + 32, 32) != 0 || std::memcmp(digest2, staging.data() + 72, 32) != 0) {
      std::printf("The firmware images do not match their signatures\n");
      return kWriteRefused;
    }
  } else {
    // The same code RecoverSignedDigests returns for a file without signatures.
    lastSignatureState = 2;
    if (safeFirmware) {
      std::printf("Unsigned firmware cannot be written to a camera running safe firmware\n");
      return kWriteRefused;
    }
  }
  return kWriteDone;
}

// Runs the checks WriteImages would run, without an erase or a write. The staging buffer is
// dropped, and WriteImages builds its own again.
int FirmwareUpdater::CheckImages(const FirmwareSignatures& signatures) {
  std::vector<uint8_t> staging;
  uint64_t total = 0;
  return prepare(signatures, staging, total);
}

int FirmwareUpdater::WriteImages(const FirmwareSignatures& signatures, bool recovery) {
  // A later mark must read the partition as written now, never a sector cached before.
  bootSectorLoaded = false;
  std::vector<uint8_t> staging;
  uint64_t total = 0;
  if (const int ready = prepare(signatures, staging, total); ready != kWriteDone) return ready;

  // A recovery image is written as an unsigned one (its first sector erased first, the signature
  // sector left to the main image) even when its signatures were checked above.
  const bool fileSigned = signatures.present && !recovery;
  UnlockScope unlock(flash);
  if (!fileSigned) {
    unlock.unlock();
    step();
    const bool erased = flash->eraseSector(partitionBase);
    unlock.lock();
    if (!erased) return kWriteFailed;
  }

  unlock.unlock();
  // Rounded up to whole sectors: with 4096-byte sectors, 10000 bytes give 2, and the remainder of
  // 1808 makes it 3.
  uint32_t sectors = uint32_t(total / kSectorSize);
  if (total % kSectorSize != 0 && sectors < kPartitionSectors) ++sectors;

  if (recovery || (!safeFirmware && fileSigned)) {
    // A key other than the built-in one reaches a camera only when asked for plainly.
    if (!key.builtIn() && !keyWriteAllowed) {
      std::printf("The key in %s is not written to the camera (-writeKey writes it)\n", key.file.c_str());
    } else if (!writeKeyBlock(key.block)) {
      std::printf("The firmware key could not be written to the camera\n");
      return kWriteFailed;
    }
  }

  // With safeFirmware the camera erases its partition itself. Otherwise each sector to be
  // programmed is erased here, the first one a second time when the image counts as unsigned.
  if (!safeFirmware) {
    for (uint32_t i = 0; i < sectors; ++i) {
      step();
      if (!flash->eraseSector(partitionBase + i * kSectorSize)) return kWriteEraseFailed;
    }
  }

  // Rounded up to whole pages: with 256-byte pages, 1000 bytes give 1255 / 256 = 4 pages, printed
  // as 1024 bytes.
  const uint32_t pages = uint32_t((total + kPageSize - 1) / kPageSize);
  std::printf(recovery ? "\nRecovery firmware size: %d bytes\n" : "\nFirmware size: %d bytes\n", int(pages * kPageSize));
  const bool written = flash->writePages(partitionBase, staging.data(), pages);
  step();

  if (written && fileSigned) {
    // The camera keeps the signatures beside the key; a failure here does not undo the write.
    std::vector<uint8_t> sector(kSectorSize);
    if (flash->readPages(kSignatureSector, sector.data(), kPagesPerSector)) {
      std::memcpy(sector.data(), signatures.first, 256);
      std::memcpy(sector.data() + 256, signatures.second, 256);
      if (flash->eraseSector(kSignatureSector)) flash->writePages(kSignatureSector, sector.data(), kPagesPerSector);
    }
  }
  return written ? kWriteDone : kWriteFailed;
}

// Hashes both images as read from the flash and compares them with the digests in the manifest
// read with them. It shows that the partition agrees with itself; the loaded file plays no part.
bool FirmwareUpdater::VerifyImages() {
  if (!flash) return false;
  std::vector<uint8_t> back(kPartitionBytes);
  const bool wasEnabled = flash->writeEnabled();
  flash->setWriteEnabled(true);  // a progress step for every page read
  const bool read = flash->readPages(partitionBase, back.data(), kPartitionBytes / kPageSize);
  flash->setWriteEnabled(wasEnabled);
  if (!read) return false;
  const uint32_t size64 = getU32(back.data() + 24), size256 = getU32(back.data() + 64);
  // Sizes come from the camera: never hash beyond what was read.
  if (uint64_t(kManifestSize) + size64 + size256 > kPartitionBytes) return false;
  bool same = true;
  const struct {
    uint32_t offset, size, digestAt;
  } images[2] = {{kManifestSize, size64, 32}, {kManifestSize + size64, size256, 72}};
  for (const auto& image : images) {
    uint8_t digest[32] = {};
    if (!Sha256(back.data() + image.offset, image.size, digest)) return false;
    for (int word = 0; word < 8; ++word) {
      step();
      // A mismatch does not end the loop, so the number of progress steps stays the same.
      if (std::memcmp(digest + 4 * word, back.data() + image.digestAt + 4 * word, 4) != 0) same = false;
    }
  }
  return same;
}

// Sets the 16-byte marker at offset 4 of the partition's first sector, then erases and rewrites
// that whole sector. It belongs after VerifyImages, so that an image that failed its check is
// never marked. A sector that cannot be loaded throws, while a failed erase or write returns
// false.
bool FirmwareUpdater::MarkPartitionValid() {
  if (!bootSectorLoaded) {
    if (!flash || !flash->channel() || !flash->readPages(partitionBase, sectorBuffer.data(), kPagesPerSector))
      throw std::runtime_error("Faiiled to load the boot manifest from the board");
    bootSectorLoaded = true;
  }
  std::memcpy(sectorBuffer.data() + 4, kValidPartitionMarker, 16);
  UnlockScope unlock(flash);
  unlock.unlock();
  return flash->eraseSector(partitionBase) && flash->writePages(partitionBase, sectorBuffer.data(), kPagesPerSector);
}

void FirmwareUpdater::ResetByControl() {
  if (!flash || !flash->channel()) return;
  const uint8_t one = 1;
  flash->channel()->xuWrite(kResetControl, &one, 1);
}

// Sends five 32-bit words at the start of a zeroed 256-byte block, the two restart keys last. The
// reply is not looked at.
void FirmwareUpdater::ResetByCommand() {
  if (!flash || !flash->channel()) return;
  uint8_t block[256] = {}, reply[256] = {};
  putU32(block, kRestartCommand);
  putU32(block + 4, kSubCodeOrdinary);
  putU32(block + 8, 1);
  putU32(block + 12, kRestartKey1);
  putU32(block + 16, kRestartKey2);
  flash->channel()->sendCommand(block, reply);
}
