#pragma once
// Readers of the firmware tool's input files: ".qhex" firmware with its version line and signature
// blocks, ".qbin" companion images, version texts, and the SHA-256 the tool checks them with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class HXFlash;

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

class FirmwareUpdater {
public:
  // Over the camera's flash access (not owned); null for an updater that only reads files.
  explicit FirmwareUpdater(HXFlash* flash = nullptr);
  // 3 loaded, 2 cannot be opened, 1 a record check failed, 0 an image out of range or too large.
  int LoadHexFile(const std::string& path, uint32_t kind, bool markNotValid);

  // The digests the file's signature blocks sign, checked with the camera's key (with the firmware
  // key when the camera's key sector is erased): 0 both obtained; 2 the file carries no signature
  // line (digests untouched); -2 no usable key (the key sector cannot be read, the key is refused,
  // or HX_FIRMWARE_KEY names no key block); -3 the file carries blocks that are not whole PKCS #1
  // v1.5 SHA-256 signatures of this key ("Bad signature blocks in %s"). The digests change only on 0.
  int RecoverSignedDigests(const FirmwareSignatures& signatures, uint8_t digest1[32], uint8_t digest2[32]) const;

  const uint8_t* manifest() const { return manifestBytes; }
  const std::vector<uint8_t>& image64() const { return image64Bytes; }
  const std::vector<uint8_t>& image256() const { return image256Bytes; }

private:
  HXFlash* flash = nullptr;
  uint8_t manifestBytes[kManifestSize] = {};
  std::vector<uint8_t> image64Bytes;
  std::vector<uint8_t> image256Bytes;
};

// The marker of a valid partition, bytes 4-19 of its manifest.
extern const uint8_t kValidPartitionMarker[16];

// Version text (at most 31 characters) into out, and unless versionOnly the signature blocks.
bool ReadHexFileVersion(const std::string& path, char out[32], bool versionOnly, FirmwareSignatures* signatures);
bool IsWindows8FirmwareFile(const std::string& path);
void ParseVersionText(const char* text, int& a, int& b, int& c, int& d);
// Build number and build minor of a version a.b.c.d.
void NormaliseVersion(int c, int d, int& build, int& minor);

class QarlimUpdater {
public:
  QarlimUpdater();
  bool LoadQarlimFile(const std::string& path);
  const char* version() const { return versionText; }
  const std::vector<uint8_t>& image() const { return imageBytes; }

private:
  char versionText[33] = {};
  std::vector<uint8_t> imageBytes;
};

// The companion file's version text for display; false when there is none.
bool ReadQarlimVersion(const std::string& path, char out[32]);
