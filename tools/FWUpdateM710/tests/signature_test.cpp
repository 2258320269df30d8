// The RSA public operation against GMP, signatures made with OpenSSL, forgeries, and the signed
// digests of a firmware file checked with the simulated camera's key sector.
#include "FirmwareSignature.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "FirmwareUpdater.h"
#include "TestKey.h"
#include "Sha256.h"
#include "flash/HXFlash.h"
#include "simcam/Camera.h"
#include "simcam/CameraRegistry.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the plain RSA calls are the clearest here

namespace {

using Bytes = std::vector<uint8_t>;
using fwtest::Key;

// --- GMP and OpenSSL helpers -------------------------------------------------------------------

struct Mpz {
  // The number owns memory outside the struct, so a member-wise copy would free it twice; copying
  // is therefore deleted below. Pass v itself to the GMP calls.
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// The first -1 means least significant byte first. No bytes at all give the number 0.
void fromLittleEndian(mpz_t out, const Bytes& bytes) { mpz_import(out, bytes.size(), -1, 1, 0, 0, bytes.data()); }

// Gives the shortest form, without leading zero bytes, to match what octets() returns.
Bytes toBigEndian(const mpz_t x) {
  Bytes out((mpz_sizeinbase(x, 2) + 7) / 8);
  size_t count = 0;
  // For 0 the size estimate is still one byte, but nothing is exported, so count stays 0 and the
  // result is empty.
  if (mpz_sgn(x) != 0) mpz_export(out.data(), &count, 1, 1, 0, 0, x);
  out.resize(count);
  return out;
}

// The number must fit in size bytes, because the export does not check the buffer. Shorter numbers
// keep zeros at the high end.
Bytes toLittleEndian(const mpz_t x, size_t size) {
  Bytes out(size, 0);
  size_t count = 0;
  mpz_export(out.data(), &count, -1, 1, 0, 0, x);
  return out;
}

// The generator is passed in with a fixed seed, so a failing case comes back on the next run.
Bytes randomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Takes at most 256 bytes, least significant first. A refused number only records a failure, and
// the test goes on with whatever x holds.
rsa::BigNumber big(const Bytes& littleEndian) {
  rsa::BigNumber x;
  EXPECT_TRUE(rsa::setUp(x, littleEndian.data(), littleEndian.size()));
  return x;
}

// The buffer has room for the largest number, 256 bytes, and is then cut to the count toOctets()
// reports, which is 0 for the number 0.
Bytes octets(const rsa::BigNumber& x) {
  Bytes out(256);
  out.resize(rsa::toOctets(x, out.data()));
  return out;
}

// Uses OpenSSL's hash rather than the project's Sha256, so the expected digests do not depend on
// the code under test.
Bytes sha256(const std::string& text) {
  Bytes d(32);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return d;
}

// Keys are slow to make: one of each exponent for the whole program.
const Key& key65537() {
  // Made at the first call and then shared by all tests, so callers copy the block before changing
  // it.
  static const Key k = Key::generate(65537);
  return k;
}
const Key& key3() {
  static const Key k = Key::generate(3);
  return k;
}

TEST(FirmwareSha256, MatchesOpenSsl) {
  std::mt19937_64 rng(256);
  // Around the 64-byte block and the 56-byte padding edge, then longer data.
  std::vector<size_t> lengths;
  // This range crosses each edge twice: 55 to 56 and 63 to 64 in the first block, 119 to 120 and
  // 127 to 128 in the second.
  for (size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 4095u, 65536u, 0x60000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    const Bytes data = randomBytes(rng, n);
    Bytes ours(32), theirs(32);
    ASSERT_TRUE(Sha256(data.data(), data.size(), ours.data())) << n;
    SHA256(data.data(), data.size(), theirs.data());
    EXPECT_EQ(ours, theirs) << n;
  }
}

// --- the big-number family against GMP ----------------------------------------------------------

TEST(FirmwareRsaArithmetic, ModularExponentiationMatchesGmp) {
  std::mt19937_64 rng(79);
  // The exponent lengths reach window widths 1 to 4 and include both sides of the step at 41 and
  // 42 bits. The 9-byte and 255-byte moduli do not fill a whole number of 64-bit words.
  struct Case {
    int modulusBytes;
    int exponentBits;
  } cases[] = {{8, 3}, {8, 64}, {9, 17}, {16, 2}, {64, 100}, {128, 41}, {128, 42}, {200, 179},
               {256, 2}, {256, 17}, {256, 200}, {256, 718}, {256, 2048}, {255, 1000}};
  for (const auto& c : cases) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(testing::Message() << c.modulusBytes << "-byte modulus, " << c.exponentBits << "-bit exponent");
      Bytes n = randomBytes(rng, size_t(c.modulusBytes));
      // Montgomery arithmetic needs an odd modulus, and the top bit set on the next line gives it
      // exactly the stated length.
      n[0] |= 1;
      n.back() |= 0x80;
      // Round 3 has a base above the modulus where the base's size allows it.
      Bytes base = randomBytes(rng, std::min<size_t>(size_t(c.modulusBytes) + (round == 3 ? 8 : 0), 256));
      if (round == 2) std::fill(base.begin() + 1, base.end(), 0);                  // a tiny base
      Bytes e = randomBytes(rng, size_t((c.exponentBits + 7) / 8));
      // Trims the top byte and then sets its highest wanted bit, so the length is exact. For 17
      // bits there are 3 bytes: the mask is 0xFF >> 7 = 1 and the bit set is 1 << 0. For 64 bits
      // the mask is 0xFF and the bit is 0x80.
      e.back() &= uint8_t(0xFF >> ((8 - c.exponentBits % 8) % 8));
      e.back() |= uint8_t(1 << ((c.exponentBits - 1) % 8));

      rsa::BigNumber result;
      ASSERT_TRUE(rsa::modExp(result, big(base), big(e), big(n)));
      // Confirms that the exponent built above really has the length that selects the intended
      // window.
      ASSERT_EQ(rsa::bitLength(big(e)), c.exponentBits);
      Mpz gn, gb, ge, gr;
      fromLittleEndian(gn.v, n);
      fromLittleEndian(gb.v, base);
      fromLittleEndian(ge.v, e);
      mpz_powm(gr.v, gb.v, ge.v, gn.v);
      EXPECT_EQ(octets(result), toBigEndian(gr.v));
    }
  }
}

TEST(FirmwareRsaArithmetic, WindowsFollowTheExponentLength) {
  // The pairs sit on both sides of each step up to width 5. A number holds at most 2048 bits, so
  // the exponentiation test cannot reach widths 5 and 6 and they are covered only here.
  const std::pair<int, int> cases[] = {{0, 1}, {32, 1}, {41, 1}, {42, 2}, {178, 2}, {179, 3},
                                       {717, 3}, {718, 4}, {2666, 4}, {2667, 5}, {4097, 6}};
  for (auto [bits, width] : cases) EXPECT_EQ(rsa::windowBits(bits), width) << bits;
  // Zero has no set bit to find, so it needs an answer of its own: the full word width.
  EXPECT_EQ(rsa::countLeadingZeros(0), 64);
  EXPECT_EQ(rsa::countLeadingZeros(1), 63);
  EXPECT_EQ(rsa::countLeadingZeros(uint64_t(1) << 63), 0);
}

TEST(FirmwareRsaArithmetic, EdgeNumbers) {
  rsa::BigNumber result;
  // The braces make one-element vectors, so even is the number 10 and not ten bytes. The empty
  // vector is the number 0 and must be accepted by setUp().
  const Bytes one{1}, zero{}, even{10}, seven{7};
  EXPECT_FALSE(rsa::modExp(result, big(seven), big(seven), big(even))) << "an even modulus has no Montgomery form";
  EXPECT_FALSE(rsa::modExp(result, big(seven), big(seven), big(zero)));
  ASSERT_TRUE(rsa::modExp(result, big(seven), big(zero), big(Bytes{11})));
  EXPECT_EQ(octets(result), Bytes{1}) << "x^0 = 1";
  // The modulus 1 is odd and therefore allowed, but the usual start value 1 must itself be reduced
  // to 0.
  ASSERT_TRUE(rsa::modExp(result, big(seven), big(seven), big(one)));
  EXPECT_EQ(result.used, 0) << "everything is 0 mod 1";
  ASSERT_TRUE(rsa::modExp(result, big(zero), big(seven), big(Bytes{11})));
  EXPECT_TRUE(octets(result).empty()) << "0 has no octets";
  rsa::BigNumber tooLong;
  // One byte more than the 2048 bits a number can hold.
  EXPECT_FALSE(rsa::setUp(tooLong, Bytes(257, 1).data(), 257));
}

// --- the public operation -----------------------------------------------------------------------

TEST(FirmwareRsaPublicBlock, OpenSslSignaturesGiveTheirDigests) {
  // Both exponents are tried because they take different numbers of squarings and multiplications:
  // 3 has 2 bits, 65537 has 17.
  for (const Key* key : {&key65537(), &key3()}) {
    for (int i = 0; i < 4; ++i) {
      const Bytes digest = sha256("firmware image " + std::to_string(i));
      uint8_t out[32] = {};
      EXPECT_TRUE(RsaPublicBlock(key->sign(digest).data(), key->block.data(), out));
      // The signature goes in least significant byte first, while the digest comes out in its
      // usual byte order.
      EXPECT_EQ(Bytes(out, out + 32), digest);
    }
  }
}

TEST(FirmwareRsaPublicBlock, MatchesGmpOnAnySignatureValue) {
  std::mt19937_64 rng(3);
  for (const Key* key : {&key65537(), &key3()}) {
    Mpz n, e, s, m;
    // A key block holds the modulus in its first 256 bytes and the exponent in the 4 after it,
    // both least significant byte first.
    fromLittleEndian(n.v, Bytes(key->block.begin(), key->block.begin() + 256));
    // Three exponent bytes are enough for the two keys used: 65537 is 01 00 01.
    mpz_set_ui(e.v, key->block[256] | key->block[257] << 8 | key->block[258] << 16);
    for (int i = 0; i < 6; ++i) {
      Bytes sig = randomBytes(rng, 256);
      // The top byte becomes at most 0x3F, while that of a 2048-bit modulus is at least 0x80. The
      // value is thus refused for its encoding and not for its range.
      sig[255] &= 0x3F;  // below n
      fromLittleEndian(s.v, sig);
      mpz_powm(m.v, s.v, e.v, n.v);
      Bytes expected(32, 0);
      const Bytes lsb = toLittleEndian(m.v, 256);
      // The output is the lowest 32 bytes of m turned round: expected[0] is byte 31 and
      // expected[31] is byte 0.
      for (int k = 0; k < 32; ++k) expected[size_t(k)] = lsb[size_t(31 - k)];
      uint8_t out[32] = {};
      // The result is false and the output is filled all the same, so callers must go by the
      // return value and not by the bytes.
      EXPECT_FALSE(RsaPublicBlock(sig.data(), key->block.data(), out)) << "a random value is no PKCS #1 encoding";
      EXPECT_EQ(Bytes(out, out + 32), expected);
    }
  }
}

TEST(FirmwareRsaPublicBlock, AShortMessageGivesLeadingZeros) {
  const Key& key = key65537();
  const Bytes m{0x01, 0x02, 0x03};  // m = 0x010203
  uint8_t out[32];
  // Filled with a value other than 0, so that the 29 leading zeros can only come from the call.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_FALSE(RsaPublicBlock(key.raw(m).data(), key.block.data(), out));
  Bytes expected(29, 0);
  expected.insert(expected.end(), m.begin(), m.end());
  EXPECT_EQ(Bytes(out, out + 32), expected);
}

// Cube root of an odd H modulo 2^256: cubing permutes the odd residues, its inverse is the power
// 3^-1 mod 2^255.
Bytes cubeRootModulo2To256(const Bytes& digestBigEndian) {
  // A small case shows the method: modulo 16 the inverse of 3 modulo 8 is 3, so the root of 3 is
  // 3^3 = 27 = 11, and indeed 11^3 = 1331 = 83 * 16 + 3.
  Mpz h, d, m, s, three;
  mpz_import(h.v, 32, 1, 1, 0, 0, digestBigEndian.data());
  mpz_ui_pow_ui(m.v, 2, 255);
  mpz_set_ui(three.v, 3);
  EXPECT_NE(mpz_invert(d.v, three.v, m.v), 0);
  // Doubles the modulus from 2^255, needed for the inverse, to 2^256, needed for the power. The
  // inverse must be taken before this line.
  mpz_mul_2exp(m.v, m.v, 1);
  mpz_powm(s.v, h.v, d.v, m.v);
  // The root has at most 256 bits, so its cube has at most 768 and stays below a 2048-bit modulus.
  // The public operation with e = 3 then never reduces it, and its low 32 bytes are the digest.
  return toLittleEndian(s.v, 256);
}

TEST(FirmwareRsaPublicBlock, ForgeriesAreRefused) {
  const Key& key = key65537();
  Bytes digest;
  // Tries texts until the digest is odd, as the cube root exists only for odd values. Byte 31 is
  // the least significant one, and the test for empty comes first so that it is not read too
  // early.
  for (int i = 0; digest.empty() || (digest[31] & 1) == 0; ++i) digest = sha256("forged " + std::to_string(i));
  // m whose last 32 bytes are the digest and nothing else is right: what a 32-byte compare took.
  Bytes digestOnly(256 - 32, 0);
  // The result is a full 256 bytes: 224 zeros where the padding belongs, then the digest.
  digestOnly.insert(digestOnly.end(), digest.begin(), digest.end());
  Bytes zeroedHead = digestOnly;
  std::fill(zeroedHead.end() - 32, zeroedHead.end() - 28, 0);  // a digest "absent" to the old check

  struct Case {
    const char* name;
    Bytes signature;
    Bytes keyBlock;
    bool digestRecovered;  // the last 32 bytes of m are the digest all the same
  } cases[] = {
      {"digest without padding", key.raw(digestOnly), key.block, true},
      {"zeroed digest head", key.raw(zeroedHead), key.block, false},
      {"cube root for e = 3", cubeRootModulo2To256(digest), key3().block, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[32] = {};
    // All three must be refused, whether or not the right digest appears in the output.
    EXPECT_FALSE(RsaPublicBlock(c.signature.data(), c.keyBlock.data(), out));
    // Shows that the refusal comes from the rest of the block: in two cases a comparison of the
    // last 32 bytes alone would have matched.
    EXPECT_EQ(Bytes(out, out + 32) == digest, c.digestRecovered);
  }

  // With e = 1, m is the signature itself: a signature of the right encoding "verifies" on any key.
  Bytes encoded = {0x00, 0x01};
  // Resizes to 204 bytes, the two already there plus 202 of 0xFF. With the zero byte, the 19 bytes
  // of info and the 32 of the digest this makes 256.
  encoded.resize(256 - 32 - 19 - 1, 0xFF);
  encoded.push_back(0x00);
  const uint8_t info[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  encoded.insert(encoded.end(), info, info + sizeof info);
  encoded.insert(encoded.end(), digest.begin(), digest.end());
  Bytes eOne = key.block;
  // The lowest exponent byte is at 256, so 1 there and zeros in the next three give e = 1.
  eOne[256] = 1;
  eOne[257] = eOne[258] = eOne[259] = 0;
  uint8_t out[32] = {};
  // The encoding was built most significant byte first, so it is reversed into the order
  // signatures use.
  EXPECT_FALSE(RsaPublicBlock(Bytes(encoded.rbegin(), encoded.rend()).data(), eOne.data(), out));
  // The key is checked before any arithmetic, so out keeps its zeros, unlike the refusals above
  // that come after it.
  EXPECT_EQ(Bytes(out, out + 32), Bytes(32, 0)) << "a refused key computes nothing";
}

TEST(FirmwareRsaPublicBlock, KeysThatCannotCheckSignaturesAreRefused) {
  // Works on its own copy of the block. The memcpy writes the exponent in the machine's byte
  // order, which matches the block on a little-endian machine: 65536 becomes 00 00 01 00.
  auto withExponent = [](Bytes block, uint32_t e) {
    std::memcpy(block.data() + 256, &e, 4);
    return block;
  };
  Bytes shortModulus = key65537().block;
  // Byte 255 is the most significant one of the modulus.
  shortModulus[255] = 0;  // 2040 bits at most
  Bytes evenModulus = key65537().block;
  // Byte 0 is the least significant one, so clearing its lowest bit makes the modulus even.
  evenModulus[0] &= 0xFE;
  const struct {
    const char* name;
    Bytes block;
    bool usable;
  } cases[] = {
      {"e = 65537", key65537().block, true},
      {"e = 3", key3().block, true},
      {"built in", Bytes(kBuiltInKeyBlock, kBuiltInKeyBlock + kKeyBlockSize), true},
      {"e = 0", withExponent(key65537().block, 0), false},
      {"e = 1", withExponent(key65537().block, 1), false},
      {"e = 2", withExponent(key65537().block, 2), false},
      {"even e", withExponent(key65537().block, 65536), false},
      {"modulus under 2048 bits", shortModulus, false},
      {"even modulus", evenModulus, false},
  };
  // RsaKeyProblem() returns null for a usable key, so the comparison turns its answer into the
  // table's flag.
  for (const auto& c : cases) EXPECT_EQ(RsaKeyProblem(c.block.data()) == nullptr, c.usable) << c.name;

  // A signature value not below n is no signature of this key.
  Bytes atModulus(key65537().block.begin(), key65537().block.begin() + 256);
  uint8_t out[32] = {};
  // The value equal to n is the first one outside the allowed range 0 to n - 1.
  EXPECT_FALSE(RsaPublicBlock(atModulus.data(), key65537().block.data(), out));
}

// --- the signed digests of a file, with the camera's key sector -----------------------------------

constexpr uint32_t kKeySector = 0xA8000;

// Runs the updater's signature step against a simulated camera whose key sector each test fills.
// recover() leaves its results in digest1 and digest2, which the tests then compare or check with
// untouched().
class FirmwareSignedDigests : public ::testing::Test {
protected:
  void SetUp() override {
    ::unsetenv("HX_SIMCAM_CONFIG");
    ::unsetenv("HX_FIRMWARE_KEY");
    camera = simcam::Camera::create();
    // The registry is shared by the whole process, so cameras left by another test are dropped
    // before this one is attached.
    simcam::CameraRegistry::instance().clear();
    ASSERT_TRUE(simcam::CameraRegistry::instance().attach(camera));
    // Must come after the camera is attached, since the check below expects the flash to be open
    // at once.
    flash = std::make_unique<HXFlash>(static_cast<HXUVC*>(nullptr));
    ASSERT_TRUE(flash->isOpened());
    // The process number keeps test programs that run at the same time out of each other's folder.
    dir = ::testing::TempDir() + "fw_key_" + std::to_string(getpid());
    ::mkdir(dir.c_str(), 0700);
  }
  void TearDown() override {
    ::unsetenv("HX_FIRMWARE_KEY");
    // The flash object goes first, while the camera it works on is still registered.
    flash.reset();
    simcam::CameraRegistry::instance().clear();
    // A folder can be removed only when it is empty, so every file a test makes in it has to be
    // listed in files.
    for (auto& p : files) std::remove(p.c_str());
    ::rmdir(dir.c_str());
  }

  // The rest of the 4096 bytes stays 0xFF, the state of erased flash. Writing straight to the
  // camera's memory keeps the updater out of the preparation.
  void setKeySector(const Bytes& block) {
    Bytes sector(4096, 0xFF);
    std::copy(block.begin(), block.end(), sector.begin());
    camera->writeFlashRaw(kKeySector, sector);
  }
  // The number of files so far makes each name new. The stream is a temporary that closes with its
  // statement, so the content is on disk before the path is returned.
  std::string keyFile(const Bytes& content) {
    const std::string path = dir + "/key" + std::to_string(files.size());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
    files.push_back(path);
    return path;
  }
  // Both signatures are copied in full, so pass the 256 bytes that Key::sign() and Key::raw()
  // give.
  static FirmwareSignatures signed_(const Bytes& first, const Bytes& second) {
    FirmwareSignatures s;
    std::copy(first.begin(), first.end(), s.first);
    std::copy(second.begin(), second.end(), s.second);
    s.present = true;
    s.file = "image.qhex";
    return s;
  }
  // The key as LoadFirmwareKey gives it: from a file, or the built-in one.
  static FirmwareKey fromFile(const Bytes& block) {
    FirmwareKey key;
    std::copy(block.begin(), block.end(), key.block);
    key.file = "key.bin";
    return key;
  }
  // Leaves file unset, which is what distinguishes this key from one made by fromFile().
  static FirmwareKey builtIn() {
    FirmwareKey key;
    std::memcpy(key.block, kBuiltInKeyBlock, kKeyBlockSize);
    return key;
  }
  // Makes a new updater for each call, so nothing carries over between table rows. The digests are
  // filled with 0xEE first so that untouched() can tell whether the call wrote to them, and the
  // printed text is returned only on request.
  int recover(const FirmwareKey& key, const FirmwareSignatures& s, std::string* printed = nullptr) {
    FirmwareUpdater updater(flash.get(), key);
    std::memset(digest1, 0xEE, 32);
    std::memset(digest2, 0xEE, 32);
    testing::internal::CaptureStdout();
    const int result = updater.RecoverSignedDigests(s, digest1, digest2);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    return result;
  }
  // Means something only after recover() has filled both arrays; before that they are
  // uninitialised.
  bool untouched() const {
    return std::all_of(digest1, digest1 + 32, [](uint8_t b) { return b == 0xEE; }) &&
           std::all_of(digest2, digest2 + 32, [](uint8_t b) { return b == 0xEE; });
  }

  std::shared_ptr<simcam::Camera> camera;
  std::unique_ptr<HXFlash> flash;
  std::string dir;
  std::vector<std::string> files;
  uint8_t digest1[32], digest2[32];
};

TEST_F(FirmwareSignedDigests, ResultsForEachKeyAndFile) {
  const Key& key = key65537();
  const Bytes d1 = sha256("64 KB image"), d2 = sha256("256 KB image");
  const FirmwareSignatures good = signed_(key.sign(d1), key.sign(d2));
  // These are valid signatures of the right digests, so only the key is wrong.
  const FirmwareSignatures byOther = signed_(key3().sign(d1), key3().sign(d2));
  Bytes eOne = key.block;
  eOne[256] = 1;
  eOne[257] = eOne[258] = eOne[259] = 0;
  // Only the last of the 260 bytes differs from the erased state, so a test for an erased sector
  // that stopped early would miss it.
  const Bytes otherByteErased = [] {
    Bytes b(kKeyBlockSize, 0xFF);
    b[259] = 0xFE;
    return b;
  }();
  // Holds the whole modulus, bytes 0 to 255, with the exponent still erased. The table expects
  // this to be accepted when the modulus is that of the firmware key.
  Bytes halfWritten = key.block;
  std::fill(halfWritten.begin() + 256, halfWritten.end(), 0xFF);
  enum class Given { KeyFile, BuiltIn, KeyOne };

  const struct Case {
    const char* name;
    Bytes keySector;
    Given given;
    FirmwareSignatures signatures;
    // The results are 0 for recovered digests, 2 for a file without signatures, -2 when the key or
    // the flash is the obstacle and -3 when the signatures are.
    int result;
  } cases[] = {
      {"the camera holds the firmware key, good signatures", key.block, Given::KeyFile, good, 0},
      {"the camera holds the firmware key, other key's signatures", key.block, Given::KeyFile, byOther, -3},
      {"erased sector, key from a file", Bytes(kKeyBlockSize, 0xFF), Given::KeyFile, good, 0},
      {"erased sector, built-in key", Bytes(kKeyBlockSize, 0xFF), Given::BuiltIn, good, -3},
      {"the camera holds another key than the firmware key", key.block, Given::BuiltIn, good, -2},
      {"one byte not erased: another key", otherByteErased, Given::KeyFile, good, -2},
      {"a write of the firmware key cut short after its first page", halfWritten, Given::KeyFile, good, 0},
      {"a firmware key with e = 1", Bytes(kKeyBlockSize, 0xFF), Given::KeyOne, good, -2},
      {"no signature line", key.block, Given::BuiltIn, FirmwareSignatures{}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for every row, so the order of the rows does not matter.
    setKeySector(c.keySector);
    const FirmwareKey given = c.given == Given::BuiltIn ? builtIn() : fromFile(c.given == Given::KeyOne ? eOne : key.block);
    std::string printed;
    EXPECT_EQ(recover(given, c.signatures, &printed), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Bytes(digest1, digest1 + 32), d1);
      EXPECT_EQ(Bytes(digest2, digest2 + 32), d2);
    } else {
      // Whatever the reason, a result other than 0 must leave both outputs as they were.
      EXPECT_TRUE(untouched());
    }
    if (c.result == -3) {
      EXPECT_EQ(printed, "Bad signature blocks in image.qhex\n");
    }
    // Selects the row in which the camera holds a complete key other than the built-in one; the
    // other rows with -2 are not held to this text.
    if (c.keySector == key.block && c.given == Given::BuiltIn && c.result == -2) {
      // A reverse search limited to position 0 tests whether the text starts with these words.
      EXPECT_EQ(printed.rfind("Untrusted key on the camera: ", 0), 0u) << printed;
      EXPECT_NE(printed.find("HX_FIRMWARE_KEY"), std::string::npos) << "it says how to get out: " << printed;
    }
  }
}

// The key is read once per run, from the file HX_FIRMWARE_KEY names or built in.
TEST_F(FirmwareSignedDigests, TheKeyComesOnlyFromAWholeKeyBlockNoOtherUserCanChange) {
  const Key& key = key65537();
  enum class Env { Unset, Empty, KeyFile, Directory, ShortFile, LongFile, Fifo, WritableByOthers };
  const struct Case {
    const char* name;
    Env env;
    bool loads;
    const char* why;  // in the refusal
  } cases[] = {
      {"unset: the built-in key", Env::Unset, true, ""},
      {"empty: the built-in key", Env::Empty, true, ""},
      {"a key block", Env::KeyFile, true, ""},
      {"a directory", Env::Directory, false, "HX_FIRMWARE_KEY: "},
      {"a short file", Env::ShortFile, false, "is not a key block"},
      {"a long file", Env::LongFile, false, "is not a key block"},
      {"a FIFO (never blocks)", Env::Fifo, false, "HX_FIRMWARE_KEY: "},
      {"a file others can change", Env::WritableByOthers, false, "can be written by other users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    switch (c.env) {
      case Env::Unset: break;
      case Env::Empty: path = ""; break;
      case Env::KeyFile: path = keyFile(key.block); break;
      case Env::Directory: path = dir; break;
      // One byte too few here and one too many in the next case, around the block size of 260.
      case Env::ShortFile: path = keyFile(Bytes(259, 1)); break;
      case Env::LongFile: path = keyFile(Bytes(261, 1)); break;
      case Env::WritableByOthers:
        path = keyFile(key.block);
        // The content is the same as in the accepted case and only the permissions differ. An
        // explicit chmod is needed because the umask could remove the write bits when the file is
        // created.
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        break;
      case Env::Fifo:
        path = dir + "/fifo" + std::to_string(files.size());
        // Nothing ever opens the other end, so an ordinary blocking open for reading would hang
        // the test here.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        files.push_back(path);
        break;
    }
    // A variable that is not set and one set to an empty string are different inputs, and both
    // must lead to the built-in key.
    if (c.env == Env::Unset)
      ::unsetenv("HX_FIRMWARE_KEY");
    else
      ::setenv("HX_FIRMWARE_KEY", path.c_str(), 1);
    FirmwareKey loaded;
    std::string why;
    ASSERT_EQ(LoadFirmwareKey(loaded, why), c.loads) << why;
    if (!c.loads) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
      // A refused key has no content to check, so the comparisons below are for loaded keys only.
      continue;
    }
    const bool fromFile = c.env == Env::KeyFile;
    EXPECT_EQ(loaded.builtIn(), !fromFile);
    EXPECT_EQ(Bytes(loaded.block, loaded.block + kKeyBlockSize),
              fromFile ? key.block : Bytes(kBuiltInKeyBlock, kBuiltInKeyBlock + kKeyBlockSize));
  }
}

TEST_F(FirmwareSignedDigests, ABlockStartingWithZeroIsCheckedLikeAnyOther) {
  const Key& key = key65537();
  setKeySector(key.block);
  const FirmwareKey given = fromFile(key.block);
  // A signature whose least significant byte is 0 (about one in 256).
  Bytes digest, zeroFirst;
  // Signs new texts until one signature starts with a zero byte; the test for empty lets the first
  // round run.
  for (int i = 0; zeroFirst.empty() || zeroFirst[0] != 0; ++i) {
    digest = sha256("zero first " + std::to_string(i));
    zeroFirst = key.sign(digest);
  }
  const Bytes other = key.sign(sha256("second"));
  EXPECT_EQ(recover(given, signed_(zeroFirst, other)), 0);
  EXPECT_EQ(Bytes(digest1, digest1 + 32), digest);
  // The top byte 0x5A keeps the value below a 2048-bit modulus, so it is refused for its encoding
  // and not for its size.
  Bytes forged(256, 0x5A);
  forged[0] = 0;
  std::string printed;
  EXPECT_EQ(recover(given, signed_(forged, other), &printed), -3) << "no longer an unsigned file";
  // The good signature comes first this time. The result is still -3 and digest1 stays untouched,
  // so neither digest is handed out unless both signatures pass.
  EXPECT_EQ(recover(given, signed_(other, forged)), -3);
  EXPECT_TRUE(untouched());
}

TEST_F(FirmwareSignedDigests, UndecodableBlocksAndMissingFlash) {
  setKeySector(key65537().block);
  const FirmwareKey given = fromFile(key65537().block);
  FirmwareSignatures bad;
  // Describes a file that has a signature line which could not be decoded, as opposed to one
  // without any, which gives 2.
  bad.present = bad.bad = true;
  bad.file = "cut.qhex";
  std::string printed;
  EXPECT_EQ(recover(given, bad, &printed), -3);
  EXPECT_EQ(printed, "Bad signature blocks in cut.qhex\n");

  const FirmwareSignatures good = signed_(key65537().sign(sha256("a")), key65537().sign(sha256("b")));
  // Built without a flash object, so there is no key sector to read and the result is -2 even for
  // good signatures.
  FirmwareUpdater noFlash;
  EXPECT_EQ(noFlash.RecoverSignedDigests(good, digest1, digest2), -2);
  // The fault lasts for one call: the next one fails and the one after it succeeds with the same
  // inputs.
  camera->failCommand(26, 1);  // the flash read of the key sector
  EXPECT_EQ(recover(given, good), -2) << "the key sector cannot be read";
  EXPECT_TRUE(untouched());
  EXPECT_EQ(recover(given, good), 0) << "the fault has passed";
}

TEST_F(FirmwareSignedDigests, AFileSignedWithOpenSslLoadsAndChecks) {
  const Key& key = key65537();
  setKeySector(key.block);
  // Writes both signatures as one run of 512 bytes, each as two hex digits and a space, the first
  // signature in bytes 0 to 255. The buffer of 4 just holds these three characters and the
  // terminator.
  auto line = [](const Bytes& first, const Bytes& second) {
    std::string s;
    char buf[4];
    for (int i = 0; i < 512; ++i) {
      std::snprintf(buf, sizeof buf, "%02X ", i < 256 ? first[size_t(i)] : second[size_t(i - 256)]);
      s += buf;
    }
    return s;
  };
  const Bytes d1 = sha256("x"), d2 = sha256("y");
  const std::string path = dir + "/signed.qhex";
  files.push_back(path);
  // The signature bytes follow the last dot of the version with no space between, and the second
  // line is the end record of a hex file that carries no data.
  std::ofstream(path) << "2.0.71.3." << line(key.sign(d1), key.sign(d2)) << "\n:00000001FF\n";
  char version[32];
  FirmwareSignatures s;
  ASSERT_TRUE(ReadHexFileVersion(path, version, false, &s));
  EXPECT_EQ(s.file, path);
  // Takes the signatures as the reader parsed them, so a byte order or split differing between the
  // reader and the check would show here.
  EXPECT_EQ(recover(fromFile(key.block), s), 0);
  EXPECT_EQ(Bytes(digest1, digest1 + 32), d1);
  EXPECT_EQ(Bytes(digest2, digest2 + 32), d2);
}

}  // namespace
