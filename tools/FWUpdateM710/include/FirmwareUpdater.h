#pragma once
// The writer of the camera's boot partitions: a ".qhex" firmware file loaded into its images, its
// signatures checked with the run's firmware key, the partition written, read back and marked.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FileReaders.h"
#include "FirmwareSignature.h"
#include "UpdateProgress.h"
#include "flash/FlashLayout.h"
#include "flash/HXFlash.h"

using hxflash::kValidPartitionMarker;

constexpr uint32_t kImage64Base = 0x3FFF0000;
constexpr uint32_t kImage64Size = 0x10000;
constexpr uint32_t kImage256Base = 0x40000000;
constexpr uint32_t kImage256Size = 0x40000;
constexpr uint32_t kManifestSize = 104;
constexpr uint32_t kPartitionSize = 0x50000;

// Results of FirmwareUpdater::WriteImages.
enum : int {
  kWriteEraseFailed = 0,     // a partition sector could not be erased
  kWriteDone = 3,
  kWriteFailed = 8,          // the first-sector erase, the key block or the page write failed
  kWriteRefused = 9,         // signatures, key or digests refuse the file; nothing was written
};

class FirmwareUpdater {
public:
  // Reads files only: with no camera every check and write refuses.
  FirmwareUpdater();
  // Over the camera's flash access (not owned), for the main or the recovery partition, checking
  // signatures with `key` (the run's firmware key, LoadFirmwareKey's) and writing it where the
  // camera takes a key; progress (not owned) also becomes the flash's callback. Reads the camera's
  // safe-firmware bit (status bit 21; a failed read counts as not safe).
  FirmwareUpdater(HXFlash* flash, const FirmwareKey& key, bool mainPartition = true,
                  HXFirmwareUpdateCallback* progress = nullptr);
  // 3 loaded, 2 cannot be opened, 1 a record check failed, 0 an image out of range or too large.
  int LoadHexFile(const std::string& path, uint32_t kind, bool markNotValid);
  // Why the last LoadHexFile refused the file, with the line where it applies (empty after a load).
  const std::string& loadProblem() const { return loadProblemText; }

  // The digests the file's signature blocks sign, checked with the firmware key where the camera's
  // key sector holds it or is erased: 0 both obtained; 2 the file carries no signature line
  // (digests untouched); -2 no usable key (no camera, the key sector cannot be read, or the key
  // cannot check signatures); -3 the file carries blocks that are not whole PKCS #1 v1.5 SHA-256
  // signatures of this key ("Bad signature blocks in %s"). The digests change only on 0. A key
  // sector holding any other key than the firmware key gives -2 ("Untrusted key on the camera").
  int RecoverSignedDigests(const FirmwareSignatures& signatures, uint8_t digest1[32], uint8_t digest2[32]) const;

  // Stages the loaded images behind their manifest and writes them to the partition. The file's
  // signatures (those of the file loaded) are checked first, before any byte is written: a file
  // carrying them is written only when both recover with the firmware key to the images' digests;
  // a file without them only to a camera without safe firmware; a camera whose key sector holds
  // another key is refused. Then, as the camera needs it, the key block (recovery, or a signed
  // file on a camera without safe firmware; 12 tries), the partition's erase (not on safe
  // firmware, which erases itself), the pages and the signature sector. Results above; the
  // write unlock is cleared on every exit.
  int WriteImages(const FirmwareSignatures& signatures, bool recovery);
  // The checks WriteImages makes before it writes, alone: kWriteDone when it would write the loaded
  // file, else its refusal (kWriteFailed, kWriteRefused). Nothing is written.
  int CheckImages(const FirmwareSignatures& signatures);
  // The outcome of the last signature check of WriteImages: 0 checked, 2 no signatures, -2/-3 refused.
  int signatureState() const { return lastSignatureState; }
  // The partition read back: true when its manifest's sizes fit and its images match its digests.
  bool VerifyImages();
  // Stamps the partition's manifest valid. The boot sector is read once per updater; a failed read
  // throws std::runtime_error("Faiiled to load the boot manifest from the board").
  bool MarkPartitionValid();
  // Restart the camera: by its reset control, or by the restart command with its keys.
  void ResetByControl();
  void ResetByCommand();
  bool runsSafeFirmware() const { return safeFirmware; }
  // Only the built-in key is written into a camera, unless this allows a key from a file too.
  void allowKeyWrite(bool allow) { keyWriteAllowed = allow; }

  const uint8_t* manifest() const { return manifestBytes; }
  const std::vector<uint8_t>& image64() const { return image64Bytes; }
  const std::vector<uint8_t>& image256() const { return image256Bytes; }

private:
  // 0 when the firmware key may check signatures: the camera's key sector is erased or holds it,
  // and the key is usable; -2 otherwise (unreadable, foreign, unusable), saying how to get out.
  int trustedKey() const;
  bool writeKeyBlock(const uint8_t block[kKeyBlockSize]);
  // Stages the loaded images and checks them, the key and the signatures; kWriteDone when writable.
  int prepare(const FirmwareSignatures& signatures, std::vector<uint8_t>& staging, uint64_t& total);
  void step() const;

  HXFlash* flash = nullptr;
  FirmwareKey key;
  uint8_t manifestBytes[kManifestSize] = {};
  std::vector<uint8_t> image64Bytes;
  std::vector<uint8_t> image256Bytes;
  uint32_t partitionBase = hxflash::kMainPartition;
  bool bootSectorLoaded = false;
  std::vector<uint8_t> sectorBuffer;
  HXFirmwareUpdateCallback* progress = nullptr;
  bool safeFirmware = false;
  int lastSignatureState = 2;
  bool keyWriteAllowed = false;
  std::string loadProblemText;
};
