#pragma once
// RSA keys made with OpenSSL for the tests: the key block the tool reads, and signatures and raw
// private operations to check it against.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FirmwareSignature.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the plain RSA calls are the clearest here

namespace fwtest {

struct Key {
  using Bytes = std::vector<uint8_t>;

  std::unique_ptr<RSA, decltype(&RSA_free)> rsa{nullptr, RSA_free};
  Bytes block;  // the 260-byte key block

  static Key generate(unsigned long e = 65537, int bits = 2048) {
    Key k;
    k.rsa.reset(RSA_new());
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), BN_free);
    BN_set_word(exponent.get(), e);
    EXPECT_EQ(RSA_generate_key_ex(k.rsa.get(), bits, exponent.get(), nullptr), 1);
    const BIGNUM* n = nullptr;
    RSA_get0_key(k.rsa.get(), &n, nullptr, nullptr);
    k.block.assign(kKeyBlockSize, 0);
    BN_bn2lebinpad(n, k.block.data(), 256);
    const uint32_t e32 = uint32_t(e);
    std::memcpy(k.block.data() + 256, &e32, 4);
    return k;
  }
  // A PKCS #1 v1.5 SHA-256 signature as a little-endian signature block.
  Bytes sign(const Bytes& digest) const {
    Bytes bigEndian(RSA_size(rsa.get()));
    unsigned int length = 0;
    EXPECT_EQ(RSA_sign(NID_sha256, digest.data(), 32, bigEndian.data(), &length, rsa.get()), 1);
    bigEndian.resize(length);
    Bytes block(bigEndian.rbegin(), bigEndian.rend());
    block.resize(kSignatureBlockSize, 0);
    return block;
  }
  // s = m^d mod n for any m: the raw private operation, for encodings that are not PKCS #1.
  Bytes raw(const Bytes& mBigEndian) const {
    Bytes padded(256 - mBigEndian.size(), 0);
    padded.insert(padded.end(), mBigEndian.begin(), mBigEndian.end());
    Bytes out(256);
    EXPECT_EQ(RSA_private_encrypt(256, padded.data(), out.data(), rsa.get(), RSA_NO_PADDING), 256);
    return Bytes(out.rbegin(), out.rend());
  }
};

}  // namespace fwtest

#pragma GCC diagnostic pop
