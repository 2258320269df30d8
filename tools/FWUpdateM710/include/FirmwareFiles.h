#pragma once
// The firmware tool's engine: readers of its input files (".qhex" firmware with its version line and
// signature blocks, ".qbin" companion images, version texts, the SHA-256 it checks them with), the
// writer of the camera's boot partitions and the companion image update.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FirmwareSignature.h"
#include "flash/FlashLayout.h"
#include "flash/HXFlash.h"

using hxflash::kValidPartitionMarker;

constexpr uint32_t kImage64Base = 0x3FFF0000;
constexpr uint32_t kImage64Size = 0x10000;
constexpr uint32_t kImage256Base = 0x40000000;
constexpr uint32_t kImage256Size = 0x40000;
constexpr uint32_t kManifestSize = 104;
constexpr uint32_t kPartitionSize = 0x50000;
constexpr uint32_t kQarlimImageSize = 0x60000;

// False when any hashing step failed; out is then left as it was and must not be used.
bool Sha256(const uint8_t* data, size_t length, uint8_t out[32]);

// The signature blocks a firmware file carries; one record per loaded file.
struct FirmwareSignatures {
  uint8_t first[256] = {};
  uint8_t second[256] = {};
  bool present = false;  // a signature line was found
  bool bad = false;      // a signature line was found but could not be decoded whole
  std::string file;      // the file they came from
};

// Prints one "." per step, at once.
class HXFirmwareUpdateCallback : public HXDeviceCallback {
public:
  void onProgress(int value) override;
};

// Results of FirmwareUpdater::WriteImages.
enum : int {
  kWriteEraseFailed = 0,     // a partition sector could not be erased
  kWriteDone = 3,
  kWriteFailed = 8,          // the first-sector erase, the key block or the page write failed
  kWriteRefused = 9,         // signatures, key or digests refuse the file; nothing was written
};

class FirmwareUpdater {
public:
  // Over the camera's flash access (not owned; null for an updater that only reads files), for the
  // main or the recovery partition; progress (not owned) also becomes the flash's callback. Reads
  // the camera's safe-firmware bit (status bit 21; a failed read counts as not safe).
  explicit FirmwareUpdater(HXFlash* flash = nullptr, bool mainPartition = true,
                           HXFirmwareUpdateCallback* progress = nullptr);
  // 3 loaded, 2 cannot be opened, 1 a record check failed, 0 an image out of range or too large.
  int LoadHexFile(const std::string& path, uint32_t kind, bool markNotValid);
  // Why the last LoadHexFile refused the file, with the line where it applies (empty after a load).
  const std::string& loadProblem() const { return loadProblemText; }

  // The digests the file's signature blocks sign, checked with the camera's key (with the firmware
  // key when the camera's key sector is erased): 0 both obtained; 2 the file carries no signature
  // line (digests untouched); -2 no usable key (the key sector cannot be read, the key is refused,
  // or HX_FIRMWARE_KEY names no key block); -3 the file carries blocks that are not whole PKCS #1
  // v1.5 SHA-256 signatures of this key ("Bad signature blocks in %s"). The digests change only on 0.
  // A key sector holding any other key than the firmware key gives -2 ("Untrusted key on the camera").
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
  // Only the built-in key is written into a camera, unless this allows the key from a file too
  // (LoadFirmwareKey).
  void allowKeyWrite(bool allow) { keyWriteAllowed = allow; }

  const uint8_t* manifest() const { return manifestBytes; }
  const std::vector<uint8_t>& image64() const { return image64Bytes; }
  const std::vector<uint8_t>& image256() const { return image256Bytes; }

private:
  // The key signatures are checked with: 0 with the firmware key when the camera's key sector is
  // erased or holds that key, -2 otherwise (unreadable, foreign, unusable), saying how to get out.
  int trustedKey(FirmwareKey& key) const;
  bool writeKeyBlock(const uint8_t key[260]);
  // Stages the loaded images and checks them, the key and the signatures; kWriteDone when writable.
  int prepare(const FirmwareSignatures& signatures, std::vector<uint8_t>& staging, uint64_t& total,
              FirmwareKey& key);
  void step() const;

  HXFlash* flash = nullptr;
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

// Version text (at most 31 characters) into out, and unless versionOnly the signature blocks.
// Whether `path` names a regular file that can be read (a pipe or a device never does, and is never
// waited on); `empty` is set when it holds no byte.
bool ReadableFile(const std::string& path, bool* empty = nullptr);
bool ReadHexFileVersion(const std::string& path, char out[32], bool versionOnly, FirmwareSignatures* signatures);
bool IsWindows8FirmwareFile(const std::string& path);
void ParseVersionText(const char* text, int& a, int& b, int& c, int& d);
// Build number and build minor of a version a.b.c.d.
void NormaliseVersion(int c, int d, int& build, int& minor);

class QarlimUpdater {
public:
  // Over the camera's flash access and progress callback (neither owned).
  explicit QarlimUpdater(HXFlash* flash = nullptr, HXFirmwareUpdateCallback* progress = nullptr);
  // True when the file was read whole (nothing after its image) and its digest matches.
  bool LoadQarlimFile(const std::string& path);
  // Why the last LoadQarlimFile refused the file (empty after a load).
  const std::string& loadProblem() const { return loadProblemText; }
  // Replaces the companion area with the loaded image, keeping the camera's own sectors (0xA1000,
  // 0xA6000-0xA8000), its file-2 words 1-10, its sector 0xA9000 (byte 0 cleared) and, with
  // restoreLensShading, its routine 204; stores the rectification set-up of its calibration again.
  // The camera's items are saved to a backup file (BackupPath) before the first erase and removed
  // after success; a backup left by an interrupted update is used in place of the flash. False
  // when a step failed; nothing is erased when reading the camera's items failed.
  bool WriteQarlimImage(bool restoreLensShading);
  const char* version() const { return versionText; }
  const std::vector<uint8_t>& image() const { return imageBytes; }

  // The tool's state folder: HX_FIRMWARE_STATE_DIR, else $XDG_STATE_HOME/hxstack/firmware, else
  // ~/.local/state/hxstack/firmware.
  static std::string StateFolder();
  // The backup of the camera with that serial number.
  static std::string BackupPath(uint32_t serial);
  // True when that backup exists where the tool may trust it (state folder and file owned by this
  // user or root, writable by no one else).
  static bool HasBackup(uint32_t serial);

private:
  void step() const;

  HXFlash* flash = nullptr;
  HXFirmwareUpdateCallback* progress = nullptr;
  char versionText[33] = {};
  std::vector<uint8_t> imageBytes;
  std::string loadProblemText;
};

// What the tool reads from the camera before an update.
class DeviceVersionInfo {
public:
  // Null, or a flash whose transport did not open, leaves empty texts and OEM ID 0. First prints what
  // an interrupted update left on the camera: an unfinished companion update, recovery firmware
  // running, a recovery partition not valid.
  explicit DeviceVersionInfo(HXFlash* flash);
  // True while any stream runs, and also when the status cannot be read (the update is refused).
  bool IsCameraStreaming();
  void PrintBootPartitions();

  const char* firmwareVersion() const { return firmwareText; }
  const char* qarlimVersion() const { return qarlimText; }
  uint32_t oemId() const { return oem; }
  // An interrupted companion update was found: a backup of this camera's data, or an erased or
  // unreadable flash file system directory. The camera's companion image then counts as older
  // than any file.
  bool companionUpdateInterrupted() const { return companionInterrupted; }

private:
  HXFlash* flash = nullptr;
  bool companionInterrupted = false;
  char firmwareText[33] = {};
  char qarlimText[33] = {};
  uint32_t oem = 0;
};

// The companion file's version text for display; false when there is none.
bool ReadQarlimVersion(const std::string& path, char out[32]);
