/*
 * Checks a SHA-256 provider through the BCrypt calls, against known digests and expected error
 * statuses. The helper walks the full sequence: open the provider, ask how large the hash object
 * must be, create the hash in a buffer of that size, feed it, finish, then destroy the hash before
 * closing the provider. One test runs the helper twice per vector; the other makes the calls
 * directly with bad arguments.
 */
#include "platform/bcrypt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ASSERT macros need a void function, so a failed step here is only recorded and the later ones
// still run.
std::string digest(const std::string& text, size_t pieces = 1) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, "SHA256", nullptr, 0), STATUS_SUCCESS);
  uint32_t objectLength = 0, got = 0;
  EXPECT_EQ(BCryptGetProperty(alg, "ObjectLength", reinterpret_cast<uint8_t*>(&objectLength), 4, &got, 0),
            STATUS_SUCCESS);
  std::vector<uint8_t> object(objectLength);
  BCRYPT_HASH_HANDLE hash = nullptr;
  EXPECT_EQ(BCryptCreateHash(alg, &hash, object.data(), objectLength, nullptr, 0, 0), STATUS_SUCCESS);
  // The +1 keeps the step above zero, so the loop advances: 3 bytes in 7 pieces give step 1 and
  // three calls, 56 bytes give step 9, six full pieces and a last one of 2. Empty text makes no
  // BCryptHashData call.
  size_t step = text.size() / pieces + 1;
  for (size_t at = 0; at < text.size(); at += step) {
    size_t n = std::min(step, text.size() - at);
    EXPECT_EQ(BCryptHashData(hash, reinterpret_cast<const uint8_t*>(text.data()) + at, uint32_t(n), 0),
              STATUS_SUCCESS);
  }
  uint8_t out[32];
  EXPECT_EQ(BCryptFinishHash(hash, out, 32, 0), STATUS_SUCCESS);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : out) s += hex[b >> 4], s += hex[b & 15];
  return s;
}

// FIPS 180-4 example vectors, hashed whole and in uneven pieces.
TEST(Sha256Provider, NistVectors) {
  struct Case {
    std::string text;
    const char* expected;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digest(c.text), c.expected);
    EXPECT_EQ(digest(c.text, 7), c.expected);
  }
}

TEST(Sha256Provider, RefusesUnknownAlgorithmsPropertiesAndHandles) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&alg, "MD5", nullptr, 0), STATUS_NOT_FOUND);
  // ASSERT, because the checks below need a real handle.
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&alg, "SHA256", nullptr, 0), STATUS_SUCCESS);
  uint32_t value = 0, got = 0;
  EXPECT_EQ(BCryptGetProperty(alg, "KeyLength", reinterpret_cast<uint8_t*>(&value), 4, &got, 0), STATUS_NOT_FOUND);
  // Two bytes are offered for a four-byte value.
  EXPECT_EQ(BCryptGetProperty(alg, "HashDigestLength", reinterpret_cast<uint8_t*>(&value), 2, &got, 0),
            STATUS_BUFFER_TOO_SMALL);
  uint8_t tiny[4];
  BCRYPT_HASH_HANDLE hash = nullptr;
  EXPECT_EQ(BCryptCreateHash(alg, &hash, tiny, sizeof tiny, nullptr, 0, 0), STATUS_BUFFER_TOO_SMALL);
  EXPECT_FALSE(BCRYPT_SUCCESS(BCryptHashData(nullptr, tiny, 1, 0)));
  int other = 0;
  EXPECT_EQ(BCryptCloseAlgorithmProvider(&other, 0), STATUS_INVALID_HANDLE);
}

}  // namespace
