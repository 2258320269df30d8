#include <algorithm>
#include <cstdio>
#include <cstring>

#include "FirmwareSignature.h"
#include "FirmwareUpdater.h"
#include "flash/HXFlash.h"

namespace {

bool erased(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// Each page of the key block erased or holding the key: the key itself, none, or a write of it that
// was cut short (a page is programmed whole), which the next write completes.
bool holdsOrAwaits(const uint8_t* sector, const uint8_t* key) {
  for (size_t at = 0; at < kKeyBlockSize; at += 256) {
    const size_t n = std::min<size_t>(256, kKeyBlockSize - at);
    if (!erased(sector + at, n) && std::memcmp(sector + at, key + at, n) != 0) return false;
  }
  return true;
}

}  // namespace

int FirmwareUpdater::trustedKey() const {
  uint8_t pages[512];
  if (!flash || !flash->readPages(hxflash::kPublicKeySector, pages, 2)) return -2;
  // The camera keeps the key its firmware was signed with; only ours, or none yet, is trusted.
  if (!holdsOrAwaits(pages, key.block)) {
    const bool cameraHoldsBuiltIn = std::memcmp(pages, kBuiltInKeyBlock, kKeyBlockSize) == 0;
    if (key.builtIn())
      std::printf("Untrusted key on the camera: its key sector holds another key than the built-in one. Set "
                  "HX_FIRMWARE_KEY to a file holding the camera's key (a file only you or root can change) to "
                  "check against it\n");
    else if (cameraHoldsBuiltIn)
      std::printf("Untrusted key on the camera: it holds the built-in key, not the key in %s. Run without "
                  "HX_FIRMWARE_KEY to check against the built-in key\n",
                  key.file.c_str());
    else
      std::printf("Untrusted key on the camera: it holds neither the built-in key nor the key in %s. Set "
                  "HX_FIRMWARE_KEY to a file holding the camera's key, or run without it for firmware signed "
                  "with the built-in key\n",
                  key.file.c_str());
    return -2;
  }
  if (const char* problem = RsaKeyProblem(key.block)) {
    std::printf("The firmware key cannot check signatures: %s\n", problem);
    return -2;
  }
  return 0;
}

int FirmwareUpdater::RecoverSignedDigests(const FirmwareSignatures& signatures, uint8_t digest1[32],
                                          uint8_t digest2[32]) const {
  // Only a file without a signature line counts as unsigned; blocks it carries are always checked,
  // whatever their first byte.
  if (!signatures.present) return 2;
  if (signatures.bad) {
    std::printf("Bad signature blocks in %s\n", signatures.file.c_str());
    return -3;
  }
  if (trustedKey() != 0) return -2;
  uint8_t first[32], second[32];
  if (!RsaPublicBlock(signatures.first, key.block, first) || !RsaPublicBlock(signatures.second, key.block, second)) {
    std::printf("Bad signature blocks in %s\n", signatures.file.c_str());
    return -3;
  }
  std::memcpy(digest1, first, 32);
  std::memcpy(digest2, second, 32);
  return 0;
}
