#include <cstdio>
#include <cstring>

#include "FirmwareFiles.h"
#include "FirmwareSignature.h"
#include "flash/HXFlash.h"

namespace {

bool erased(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

}  // namespace

int FirmwareUpdater::trustedKey(uint8_t key[kKeyBlockSize]) const {
  uint8_t pages[512];
  if (!flash || !flash->readPages(hxflash::kPublicKeySector, pages, 2)) return -2;
  if (!FirmwareKeyBlock(key)) return -2;
  // The camera keeps the key its firmware was signed with; only ours, or none yet, is trusted.
  if (!erased(pages, kKeyBlockSize) && std::memcmp(pages, key, kKeyBlockSize) != 0) {
    std::printf("Untrusted key on the camera\n");
    return -2;
  }
  if (const char* problem = RsaKeyProblem(key)) {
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
  uint8_t key[kKeyBlockSize];
  if (trustedKey(key) != 0) return -2;
  uint8_t first[32], second[32];
  if (!RsaPublicBlock(signatures.first, key, first) || !RsaPublicBlock(signatures.second, key, second)) {
    std::printf("Bad signature blocks in %s\n", signatures.file.c_str());
    return -3;
  }
  std::memcpy(digest1, first, 32);
  std::memcpy(digest2, second, 32);
  return 0;
}
