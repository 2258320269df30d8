/*
 * Computes a SHA-256 digest through the platform's BCrypt calls, in one pass over a single buffer.
 * Any failure returns false and leaves the caller's output untouched.
 */
#include <cstring>
#include <vector>

#include "Sha256.h"
#include "platform/bcrypt.h"

bool Sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, "SHA256", nullptr, 0))) return false;
  uint32_t objectLength = 0, digestLength = 0, got = 0;
  std::vector<uint8_t> object;
  BCRYPT_HASH_HANDLE hash = nullptr;
  uint8_t result[32];
  bool ok = BCRYPT_SUCCESS(BCryptGetProperty(alg, "ObjectLength", reinterpret_cast<uint8_t*>(&objectLength), 4, &got, 0)) &&
            BCRYPT_SUCCESS(BCryptGetProperty(alg, "HashDigestLength", reinterpret_cast<uint8_t*>(&digestLength), 4, &got, 0)) &&
            digestLength == 32 && length <= UINT32_MAX;
  if (ok) {
    // The provider states how much working memory a hash needs; this buffer must outlive the hash
    // handle.
    object.resize(objectLength);
    ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, object.data(), objectLength, nullptr, 0, 0)) &&
         BCRYPT_SUCCESS(BCryptHashData(hash, data, uint32_t(length), 0)) &&
         BCRYPT_SUCCESS(BCryptFinishHash(hash, result, 32, 0));
  }
  // The hash goes before the provider it was created from.
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (ok) std::memcpy(out, result, 32);
  return ok;
}
