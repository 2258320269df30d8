/*
 * Recovers the SHA-256 digest held in a 2048-bit RSA signature and loads the public key for it.
 * RsaPublicBlock checks the key, turns the little-endian blocks into BigNumbers, raises the
 * signature to the public exponent with modExp and checks the padding of the result. modExp works
 * in Montgomery form, where each product is reduced with word multiplications instead of a
 * division; remainder is needed only to set that up. A true result means the block is well formed,
 * so the caller still has to compare the digest with that of its data.
 */
#include "FirmwareSignature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Bytes.h"
#include "platform/trust.h"

// The public half only: the private half never enters the repository.
const uint8_t kBuiltInKeyBlock[kKeyBlockSize] = {
    0x63, 0x6E, 0x41, 0xFA, 0xCB, 0xB8, 0xFB, 0xCE, 0xBE, 0x8D, 0xD7, 0x57, 0x73, 0xB6, 0x0B, 0x86,
    0x98, 0x08, 0x7C, 0x72, 0x14, 0x33, 0xEF, 0x05, 0x2B, 0x8E, 0x18, 0xDC, 0x63, 0x6D, 0xA3, 0x90,
    0x3D, 0x24, 0x6E, 0x29, 0x20, 0x96, 0x4C, 0xEB, 0xC2, 0x41, 0xE9, 0xDE, 0x4D, 0x7D, 0xAB, 0x9B,
    0x15, 0x45, 0x6D, 0x29, 0x24, 0x53, 0x72, 0x30, 0xDF, 0xC3, 0x7C, 0x82, 0xA2, 0x45, 0xBE, 0xB6,
    0x99, 0x7A, 0x89, 0x65, 0x47, 0x05, 0xB9, 0x50, 0x30, 0xD9, 0xE3, 0x91, 0xB8, 0xF7, 0x46, 0xA5,
    0xD3, 0xC2, 0xFA, 0xA3, 0x40, 0x59, 0xB6, 0xBA, 0x7E, 0x22, 0x0E, 0x19, 0x15, 0xC2, 0x0E, 0x98,
    0x2A, 0x78, 0x5E, 0xB6, 0xA1, 0x28, 0x70, 0x4B, 0xDD, 0x47, 0xF7, 0xDB, 0xBE, 0x3C, 0x2D, 0xE3,
    0xAA, 0x65, 0xF5, 0x92, 0xAC, 0x30, 0x77, 0xFF, 0xE2, 0x2F, 0xA1, 0x50, 0x8B, 0x68, 0x9B, 0x55,
    0xDA, 0x64, 0x3E, 0xEF, 0x51, 0x8D, 0xE6, 0x54, 0xD5, 0x9D, 0x33, 0xF7, 0x88, 0x3A, 0x07, 0x8B,
    0x84, 0x28, 0x53, 0xC1, 0x38, 0xC0, 0xA3, 0x41, 0x42, 0xE2, 0x3C, 0xA6, 0x7D, 0x2D, 0x47, 0x2E,
    0x2A, 0xF1, 0x5B, 0x36, 0x5F, 0x55, 0x96, 0x5A, 0x80, 0x3B, 0xDC, 0x23, 0x36, 0xD9, 0xEB, 0x93,
    0xF9, 0xCC, 0x2C, 0xB1, 0x5B, 0xF4, 0x14, 0x09, 0x3F, 0x11, 0x00, 0xEA, 0x39, 0xB0, 0xCB, 0x4A,
    0x57, 0x6A, 0x56, 0x3A, 0xDB, 0x08, 0xFC, 0xA6, 0x57, 0x3D, 0x07, 0x0C, 0x2A, 0xEC, 0x81, 0xBC,
    0x09, 0xE7, 0x5E, 0xA7, 0xBB, 0xB2, 0x93, 0x01, 0x6A, 0xDC, 0x21, 0xB9, 0x47, 0xB5, 0xBF, 0x80,
    0x1F, 0x7A, 0xCA, 0x60, 0x01, 0x1E, 0x45, 0x38, 0x4A, 0x8A, 0x7E, 0x57, 0x9B, 0xAD, 0xE3, 0x38,
    0x84, 0xFE, 0x66, 0xB6, 0x82, 0x5B, 0x7C, 0x97, 0x34, 0xC8, 0x36, 0x9A, 0x9D, 0x69, 0xF3, 0xF3,
    0x01, 0x00, 0x01, 0x00,
};

namespace rsa {
namespace {

using u128 = unsigned __int128;
constexpr int kWide = 2 * kMaxWords + 2;  // products and the dividend of R^2 mod n

int trimmed(const uint64_t* w, int n) {
  while (n > 0 && w[n - 1] == 0) --n;
  return n;
}

// r[0..n) += a[0..n) * m; returns the carry word.
uint64_t multiplyAccumulate(uint64_t* r, const uint64_t* a, int n, uint64_t m) {
  // The sum cannot overflow 128 bits: (2^64 - 1)^2 + 2(2^64 - 1) is exactly 2^128 - 1.
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const u128 t = u128(a[i]) * m + r[i] + carry;
    r[i] = uint64_t(t);
    carry = uint64_t(t >> 64);
  }
  return carry;
}

// r[0..2n) = a * b, each of n words.
void multiply(uint64_t* r, const uint64_t* a, const uint64_t* b, int n) {
  // r is cleared first, so it must not overlap a or b. Row i is the first to reach word i + n,
  // which is why its carry is stored there and not added.
  std::memset(r, 0, sizeof(uint64_t) * size_t(2 * n));
  for (int i = 0; i < n; ++i) r[i + n] = multiplyAccumulate(r + i, a, n, b[i]);
}

// r[0..2n) = a^2: the cross products once, doubled, then the squares on the diagonal.
void square(uint64_t* r, const uint64_t* a, int n) {
  std::memset(r, 0, sizeof(uint64_t) * size_t(2 * n));
  // The product a[i] * a[i+1] belongs at word 2i + 1, and the row's n - i - 1 words end just below
  // i + n, where the carry goes. In decimal digits, 12 squared has the cross product 2 in the
  // tens, doubled to 4; the squares 4 and 1 then complete 144.
  for (int i = 0; i + 1 < n; ++i) r[i + n] = multiplyAccumulate(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  uint64_t top = 0;
  for (int i = 0; i < 2 * n; ++i) {
    const uint64_t w = r[i];
    r[i] = w << 1 | top;
    top = w >> 63;
  }
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const u128 sq = u128(a[i]) * a[i];
    u128 t = u128(r[2 * i]) + uint64_t(sq) + carry;
    r[2 * i] = uint64_t(t);
    t = u128(r[2 * i + 1]) + uint64_t(sq >> 64) + uint64_t(t >> 64);
    r[2 * i + 1] = uint64_t(t);
    carry = uint64_t(t >> 64);
  }
}

// u[0..un) mod v[0..vn) into r[0..vn); v's top word is not zero.
void remainder(uint64_t* r, const uint64_t* u, int un, const uint64_t* v, int vn) {
  std::memset(r, 0, sizeof(uint64_t) * size_t(vn));
  // With fewer words than v, whose top word is not zero, u is already smaller and is its own
  // remainder.
  if (un < vn) {
    std::memcpy(r, u, sizeof(uint64_t) * size_t(un));
    return;
  }
  // The general case reads the divisor's second word, so a single word is divided directly. rest
  // stays below v[0], so it fits in 64 bits before each shift.
  if (vn == 1) {
    u128 rest = 0;
    for (int i = un - 1; i >= 0; --i) rest = ((rest << 64) | u[i]) % v[0];
    r[0] = uint64_t(rest);
    return;
  }
  // Normalise so that the divisor's top bit is set; the dividend gains one word.
  const int shift = countLeadingZeros(v[vn - 1]);
  uint64_t vs[kWide], us[kWide + 1];
  // The tests for a zero shift are needed because shifting a 64-bit value by 64 is undefined.
  for (int i = vn - 1; i >= 0; --i) vs[i] = v[i] << shift | (shift && i ? v[i - 1] >> (64 - shift) : 0);
  us[un] = shift ? u[un - 1] >> (64 - shift) : 0;
  for (int i = un - 1; i >= 0; --i) us[i] = u[i] << shift | (shift && i ? u[i - 1] >> (64 - shift) : 0);

  // Schoolbook long division, one quotient word per pass from the top. The quotient is thrown
  // away; what remains in us is the shifted remainder.
  for (int j = un - vn; j >= 0; --j) {
    // One quotient word estimated from the top two dividend words, corrected against the divisor's
    // second word: too large by at most 2 after that, by at most 1 after the add-back below.
    const u128 top = u128(us[j + vn]) << 64 | us[j + vn - 1];
    u128 qhat = top / vs[vn - 1];
    u128 rhat = top % vs[vn - 1];
    while (qhat >> 64 || qhat * vs[vn - 2] > ((rhat << 64) | us[j + vn - 2])) {
      --qhat;
      rhat += vs[vn - 1];
      // Once rhat needs more than 64 bits the estimate cannot be too large by this test any more,
      // and rhat << 64 would lose its top.
      if (rhat >> 64) break;
    }
    // us[j..j+vn] -= qhat * vs
    uint64_t borrow = 0, carry = 0;
    for (int i = 0; i < vn; ++i) {
      const u128 p = u128(uint64_t(qhat)) * vs[i] + carry;
      carry = uint64_t(p >> 64);
      const uint64_t low = uint64_t(p);
      const uint64_t before = us[i + j];
      us[i + j] = before - low - borrow;
      borrow = (before < low) || (before - low < borrow) ? 1 : 0;
    }
    const uint64_t before = us[j + vn];
    us[j + vn] = before - carry - borrow;
    // A borrow out of the top word means that the quotient word was one too large.
    const bool negative = before < carry || before - carry < borrow;
    if (negative) {
      // Add back once.
      uint64_t c = 0;
      for (int i = 0; i < vn; ++i) {
        const u128 s = u128(us[i + j]) + vs[i] + c;
        us[i + j] = uint64_t(s);
        c = uint64_t(s >> 64);
      }
      // The carry wraps the top word back, cancelling the borrow.
      us[j + vn] += c;
    }
  }
  for (int i = 0; i < vn; ++i) r[i] = us[i] >> shift | (shift ? us[i + 1] << (64 - shift) : 0);
}

// Arithmetic modulo an odd number n on values stored as a R mod n. Operands must be below n, which
// keeps each product below n R as reduce() requires.
struct Montgomery {
  uint64_t n[kMaxWords];
  int words;
  uint64_t nPrime;  // -n^-1 mod 2^64
  uint64_t rr[kMaxWords];  // R^2 mod n, R = 2^(64 words)

  explicit Montgomery(const BigNumber& modulus) : words(modulus.used) {
    std::memcpy(n, modulus.word, sizeof n);
    // Newton's iteration doubles the correct low bits each step: 1 -> 64 in six steps (n is odd).
    uint64_t inverse = 1;
    for (int i = 0; i < 6; ++i) inverse *= 2 - n[0] * inverse;
    // Negated so that adding m * n in reduce() cancels the low word instead of doubling it.
    nPrime = 0 - inverse;
    uint64_t dividend[kWide] = {};
    // Word 2 * words set to 1 is 2^(128 words), that is R^2, hence a dividend one word longer than
    // a product.
    dividend[2 * words] = 1;
    remainder(rr, dividend, 2 * words + 1, n, words);
  }

  // REDC of t[0..2 words): t R^-1 mod n for t < n R. The final subtraction is selected by a mask,
  // never by a branch.
  void reduce(uint64_t* out, uint64_t* t) const {
    uint64_t top = 0;
    for (int i = 0; i < words; ++i) {
      // m makes t[i] + m * n[0] a multiple of 2^64, so each pass clears one low word and the upper
      // half ends up as t / R. With R = 10, n = 7 and nPrime = 7, t = 24 gives m = 8; 24 + 56 =
      // 80, so 8, and 8 - 7 = 1. t is used up in the process.
      const uint64_t m = t[i] * nPrime;
      const uint64_t carry = multiplyAccumulate(t + i, n, words, m);
      const u128 s = u128(t[i + words]) + carry + top;
      t[i + words] = uint64_t(s);
      top = uint64_t(s >> 64);
    }
    const uint64_t* high = t + words;
    uint64_t difference[kMaxWords];
    uint64_t borrow = 0;
    for (int i = 0; i < words; ++i) {
      const uint64_t a = high[i], b = n[i];
      difference[i] = a - b - borrow;
      borrow = ((a < b) | ((a - b) < borrow)) & 1;
    }
    // Keep the difference unless it went below zero (borrow out of the top word and no top carry).
    const uint64_t keepHigh = 0 - uint64_t(borrow & (top ^ 1));
    for (int i = 0; i < words; ++i) out[i] = (high[i] & keepHigh) | (difference[i] & ~keepHigh);
  }

  // The product goes to a local buffer first, so out may be the same array as a or b; the power
  // loops depend on that.
  void multiplyReduce(uint64_t* out, const uint64_t* a, const uint64_t* b) const {
    uint64_t t[kWide];
    multiply(t, a, b, words);
    reduce(out, t);
  }
  void squareReduce(uint64_t* out, const uint64_t* a) const {
    uint64_t t[kWide];
    square(t, a, words);
    reduce(out, t);
  }
  // a * R^2 * R^-1 is a R, the Montgomery form of a.
  void toMontgomery(uint64_t* out, const uint64_t* a) const { multiplyReduce(out, a, rr); }
  void fromMontgomery(uint64_t* out, const uint64_t* a) const {
    // With the upper half zero, reduce() gives a R R^-1, which takes the factor R out again.
    uint64_t t[kWide] = {};
    std::memcpy(t, a, sizeof(uint64_t) * size_t(words));
    reduce(out, t);
  }
};

bool exponentBit(const BigNumber& e, int bit) { return (e.word[bit / 64] >> (bit % 64)) & 1; }

// Left to right over the exponent's bits.
void binaryPower(const Montgomery& mont, uint64_t* x, const uint64_t* base, const BigNumber& e) {
  // x must come in as 1 in Montgomery form. For exponent 5, binary 101, it goes from 1 to b, is
  // squared to b^2, then squared to b^4 and multiplied to b^5. An exponent of 0 leaves x at 1.
  for (int bit = bitLength(e) - 1; bit >= 0; --bit) {
    mont.squareReduce(x, x);
    if (exponentBit(e, bit)) mont.multiplyReduce(x, x, base);
  }
}

// Fixed windows of `width` bits from the top, with a table of the 2^width powers of the base.
void windowPower(const Montgomery& mont, uint64_t* x, const uint64_t* base, const BigNumber& e, int width) {
  std::vector<uint64_t> table(size_t(kMaxWords) << width);
  auto entry = [&](int i) { return table.data() + size_t(i) * kMaxWords; };
  std::memcpy(entry(0), x, sizeof(uint64_t) * kMaxWords);  // x holds 1 in Montgomery form
  for (int i = 1; i < (1 << width); ++i) mont.multiplyReduce(entry(i), entry(i - 1), base);
  const int bits = bitLength(e);
  // Rounded up, so 43 bits with width 2 make 22 windows, the top one only partly filled.
  const int windows = (bits + width - 1) / width;
  for (int w = windows - 1; w >= 0; --w) {
    for (int s = 0; s < width; ++s) mont.squareReduce(x, x);
    int digit = 0;
    for (int b = width - 1; b >= 0; --b) {
      const int bit = w * width + b;
      // Positions above the exponent's top bit count as 0; the test also comes before the read, so
      // no word beyond the exponent is touched.
      digit = digit << 1 | (bit < bits && exponentBit(e, bit) ? 1 : 0);
    }
    // A digit of 0 multiplies by entry(0), which is 1, so each window costs the same operations.
    mont.multiplyReduce(x, x, entry(digit));
  }
}

}  // namespace

int countLeadingZeros(uint64_t x) { return x == 0 ? 64 : __builtin_clzll(x); }

// Byte i lands in word i / 8, so byte 9 fills bits 8 to 15 of word 1. Returns false, leaving x
// alone, if the bytes exceed the capacity. used ends up without leading zero words, which
// bitLength and compare rely on.
bool setUp(BigNumber& x, const uint8_t* littleEndian, size_t length) {
  if (length > size_t(kMaxWords) * 8) return false;
  x = BigNumber{};
  for (size_t i = 0; i < length; ++i) x.word[i / 8] |= uint64_t(littleEndian[i]) << (8 * (i % 8));
  x.used = trimmed(x.word, kMaxWords);
  return true;
}

// For 0x10001 one word is used and 47 leading bits are zero: 64 - 47 = 17.
int bitLength(const BigNumber& x) { return x.used == 0 ? 0 : 64 * x.used - countLeadingZeros(x.word[x.used - 1]); }

int compare(const BigNumber& a, const BigNumber& b) {
  if (a.used != b.used) return a.used < b.used ? -1 : 1;
  for (int i = a.used - 1; i >= 0; --i)
    if (a.word[i] != b.word[i]) return a.word[i] < b.word[i] ? -1 : 1;
  return 0;
}

// A 17-bit exponent gives width 1 and a 2048-bit one width 4. The four-byte exponents of
// RsaPublicBlock stay below 42 bits and so take binaryPower.
int windowBits(int exponentBits) {
  static const int thresholds[] = {42, 179, 718, 2667, 4097};
  int width = 1;
  for (int t : thresholds)
    if (exponentBits >= t) ++width;
  return width;
}

bool modExp(BigNumber& result, const BigNumber& base, const BigNumber& exponent, const BigNumber& modulus) {
  // An even modulus has no inverse modulo 2^64, so the Montgomery constants would not exist.
  if (modulus.used == 0 || (modulus.word[0] & 1) == 0) return false;
  const Montgomery mont(modulus);
  const int k = mont.words;
  uint64_t reduced[kMaxWords] = {};
  remainder(reduced, base.word, base.used, modulus.word, k);
  uint64_t baseM[kMaxWords] = {}, x[kMaxWords] = {}, one[kMaxWords] = {1};
  // Modulo 1 even the number 1 is 0, and operands must be below the modulus.
  if (k == 1 && modulus.word[0] == 1) one[0] = 0;
  mont.toMontgomery(baseM, reduced);
  mont.toMontgomery(x, one);
  const int width = windowBits(bitLength(exponent));
  if (width == 1)
    binaryPower(mont, x, baseM, exponent);
  else
    windowPower(mont, x, baseM, exponent, width);
  BigNumber out;
  mont.fromMontgomery(out.word, x);
  out.used = trimmed(out.word, k);
  result = out;
  return true;
}

// Big-endian without leading zeros: 0x010203 gives 01 02 03, and zero gives no bytes at all. out
// must have room for the whole number.
size_t toOctets(const BigNumber& x, uint8_t* out) {
  const size_t bytes = (size_t(bitLength(x)) + 7) / 8;
  for (size_t i = 0; i < bytes; ++i) out[bytes - 1 - i] = uint8_t(x.word[i / 8] >> (8 * (i % 8)));
  return bytes;
}

}  // namespace rsa

namespace {

uint32_t exponentOf(const uint8_t key[kKeyBlockSize]) { return fwbytes::getU32(key + 256); }

// EMSA-PKCS1-v1_5 for SHA-256 up to the digest: 00 01, 202 bytes FF, 00, the DigestInfo.
constexpr uint8_t kDigestInfo[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

bool isEncodedDigest(const uint8_t m[256]) {
  // 256 - 32 - 19 - 1 = 204: the FF bytes fill 2 to 203, the DigestInfo 205 to 223, and the digest
  // starts at 224.
  constexpr size_t kPadEnd = 256 - 32 - sizeof kDigestInfo - 1;  // the 00 before the DigestInfo
  if (m[0] != 0x00 || m[1] != 0x01 || m[kPadEnd] != 0x00) return false;
  for (size_t i = 2; i < kPadEnd; ++i)
    if (m[i] != 0xFF) return false;
  return std::memcmp(m + kPadEnd + 1, kDigestInfo, sizeof kDigestInfo) == 0;
}

}  // namespace

// Returns null for a usable key, otherwise the reason. The modulus must have its top bit set, and
// must be odd because modExp refuses an even one.
const char* RsaKeyProblem(const uint8_t key[kKeyBlockSize]) {
  const uint32_t e = exponentOf(key);
  if (e < 3) return "its exponent is below 3";
  if ((e & 1) == 0) return "its exponent is even";
  rsa::BigNumber n;
  rsa::setUp(n, key, 256);
  if (rsa::bitLength(n) < 2048) return "its modulus has fewer than 2048 bits";
  if ((n.word[0] & 1) == 0) return "its modulus is even";
  return nullptr;
}

// out is written before the padding is checked, so it counts only when the result is true.
bool RsaPublicBlock(const uint8_t signature[kSignatureBlockSize], const uint8_t key[kKeyBlockSize], uint8_t out[32]) {
  if (RsaKeyProblem(key)) return false;
  rsa::BigNumber n, s, e, m;
  rsa::setUp(n, key, 256);
  rsa::setUp(e, key + 256, 4);
  rsa::setUp(s, signature, kSignatureBlockSize);
  if (rsa::compare(s, n) >= 0) return false;  // not a signature representative of this key
  if (!rsa::modExp(m, s, e, n)) return false;
  uint8_t octets[256];
  const size_t length = rsa::toOctets(m, octets);
  uint8_t em[256] = {};
  // toOctets drops leading zeros, and a well-formed block starts with 00. Its 255 remaining bytes
  // go to em + 1, restoring the fixed positions that isEncodedDigest expects.
  std::memcpy(em + 256 - length, octets, length);
  std::memcpy(out, em + 224, 32);
  return isEncodedDigest(em);
}

// An unset or empty HX_FIRMWARE_KEY selects the built-in key, with key.file left empty. On failure
// why is set and key is unchanged. The numbers in the key are not judged here; RsaPublicBlock does
// that.
bool LoadFirmwareKey(FirmwareKey& key, std::string& why) {
  const char* path = std::getenv("HX_FIRMWARE_KEY");
  if (!path || !*path) {
    std::memcpy(key.block, kBuiltInKeyBlock, kKeyBlockSize);
    key.file.clear();
    return true;
  }
  // The key decides what may be written into a camera: only a file no other user can change.
  platform::TrustedPath file = platform::OpenTrustedPath(path);
  if (!file) {
    why = std::string("HX_FIRMWARE_KEY: ") + file.refusal();
    return false;
  }
  struct stat st {};
  // One byte more than a key, so that a file that grows after fstat gives a wrong count instead of
  // a cut-off key.
  uint8_t block[kKeyBlockSize + 1];
  size_t got = 0;
  // Size and content are taken through the descriptor already opened, so both belong to the same
  // file even if the path is replaced meanwhile.
  if (::fstat(file.fd(), &st) == 0 && st.st_size == off_t(kKeyBlockSize)) {
    while (got < sizeof block) {
      const ssize_t n = ::read(file.fd(), block + got, sizeof block - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file and read errors both end the loop; the length check below catches either when
      // bytes are missing.
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  if (got != kKeyBlockSize) {
    why = std::string("HX_FIRMWARE_KEY: ") + path + " is not a key block (a file of " + std::to_string(kKeyBlockSize) +
          " bytes)";
    return false;
  }
  std::memcpy(key.block, block, kKeyBlockSize);
  key.file = file.path();
  return true;
}
