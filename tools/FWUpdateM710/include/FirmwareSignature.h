#pragma once
// The RSA public operation that turns a firmware file's signature block back into the digest it
// signs, the key block it works with, and the big-number arithmetic under it (Montgomery
// arithmetic on 64-bit words).

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kKeyBlockSize = 260;        // 256-byte little-endian modulus, 32-bit exponent
constexpr size_t kSignatureBlockSize = 256;  // little-endian signature

// The public half of the key that signs the firmware files: the one key the tool trusts unless told
// plainly otherwise.
extern const uint8_t kBuiltInKeyBlock[kKeyBlockSize];

// The key signatures are checked against.
struct FirmwareKey {
  uint8_t block[kKeyBlockSize] = {};
  std::string file;  // the file it came from; empty for the built-in key
  bool builtIn() const { return file.empty(); }
};
// The built-in key, or the block in the file HX_FIRMWARE_KEY names. That file is taken only when no
// other user can change it (the path rule of platform/trust.h) and it is a regular file of exactly
// 260 bytes; otherwise false with the reason in `why`. The caller announces a key from a file.
bool LoadFirmwareKey(FirmwareKey& key, std::string& why);

// Null when the key block can check signatures, else why not: an exponent below 3 or even, a
// modulus under 2048 bits.
const char* RsaKeyProblem(const uint8_t key[kKeyBlockSize]);

// m = s^e mod n. With a usable key and s < n, out receives the 32 least significant bytes of m, most
// significant first, and the result is true only when m is the whole PKCS #1 v1.5 encoding of a
// SHA-256 digest (00 01 FF..FF 00, the DigestInfo, the digest): out is then the signed digest.
// Otherwise out keeps what it held.
bool RsaPublicBlock(const uint8_t signature[kSignatureBlockSize], const uint8_t key[kKeyBlockSize], uint8_t out[32]);

namespace rsa {

constexpr int kMaxWords = 32;  // 2048 bits

// Little-endian 64-bit words; `used` is trimmed of leading zero words (0 for the number 0).
struct BigNumber {
  uint64_t word[kMaxWords] = {};
  int used = 0;
};

// From a little-endian byte string of at most 256 bytes; false for a longer one.
bool setUp(BigNumber& x, const uint8_t* littleEndian, size_t length);
int bitLength(const BigNumber& x);
int compare(const BigNumber& a, const BigNumber& b);
// base^exponent mod modulus for an odd modulus; false (result untouched) for an even or zero one.
bool modExp(BigNumber& result, const BigNumber& base, const BigNumber& exponent, const BigNumber& modulus);
// Window width the exponentiation uses for an exponent of that many bits; 1 is plain binary.
int windowBits(int exponentBits);
// Big-endian bytes of minimal length (none for 0); returns how many were written (at most 256).
size_t toOctets(const BigNumber& x, uint8_t* out);
int countLeadingZeros(uint64_t x);  // 64 for 0

}  // namespace rsa
