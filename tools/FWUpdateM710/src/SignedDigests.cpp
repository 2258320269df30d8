#include <cstdio>
#include <cstring>

#include "FirmwareFiles.h"
#include "FirmwareSignature.h"
#include "flash/HXFlash.h"

namespace {

constexpr uint32_t kPublicKeySector = 0xA8000;

bool erased(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

}  // namespace

int FirmwareUpdater::RecoverSignedDigests(const FirmwareSignatures& signatures, uint8_t digest1[32],
                                          uint8_t digest2[32]) const {
  // Only a file without a signature line counts as unsigned; blocks it carries are always checked,
  // whatever their first byte.
  if (!signatures.present) return 2;
  if (signatures.bad) {
    std::printf("Bad signature blocks in %s\n", signatures.file.c_str());
    return -3;
  }
  uint8_t pages[512];
  if (!flash || !flash->readPages(kPublicKeySector, pages, 2)) return -2;
  uint8_t key[kKeyBlockSize];
  if (erased(pages, kKeyBlockSize)) {
    if (!FirmwareKeyBlock(key)) return -2;
  } else {
    std::memcpy(key, pages, kKeyBlockSize);
  }
  if (const char* problem = RsaKeyProblem(key)) {
    std::printf("The firmware key cannot check signatures: %s\n", problem);
    return -2;
  }
  uint8_t first[32], second[32];
  if (!RsaPublicBlock(signatures.first, key, first) || !RsaPublicBlock(signatures.second, key, second)) {
    std::printf("Bad signature blocks in %s\n", signatures.file.c_str());
    return -3;
  }
  std::memcpy(digest1, first, 32);
  std::memcpy(digest2, second, 32);
  return 0;
}
