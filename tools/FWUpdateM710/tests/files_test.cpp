#include "FileReaders.h"
#include "FirmwareUpdater.h"
#include "QarlimUpdater.h"
#include "Sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class Files : public ::testing::Test {
protected:
  std::string write(const std::string& content) {
    std::string path = ::testing::TempDir() + "fw_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    std::ofstream(path, std::ios::binary) << content;
    paths.push_back(path);
    return path;
  }
  void TearDown() override {
    for (auto& p : paths) std::remove(p.c_str());
  }
  std::vector<std::string> paths;
  int counter = 0;
};

// One record with its check byte.
std::string rec(int count, int offset, int type, const std::vector<int>& data) {
  char buf[16];
  std::string s = ":";
  int sum = count + (offset >> 8) + (offset & 255) + type;
  std::snprintf(buf, sizeof buf, "%02X%04X%02X", count, offset, type);
  s += buf;
  for (int b : data) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
    sum += b;
  }
  std::snprintf(buf, sizeof buf, "%02X\n", (-sum) & 255);
  return s + buf;
}
const std::string kEnd = ":00000001FF\n";
const std::string kUpper64 = rec(2, 0, 4, {0x3F, 0xFF});
const std::string kUpper256 = rec(2, 0, 4, {0x40, 0x00});

uint32_t u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

TEST_F(Files, HexGrammarAndAddressRule) {
  struct Case {
    const char* name;
    std::string text;
    int result;
  } cases[] = {
      {"both images", kUpper64 + rec(3, 0x10, 0, {1, 2, 3}) + kUpper256 + rec(2, 0x20, 0, {4, 5}) + kEnd, 3},
      {"lower case", "1.0.70.21\n" + [] { std::string s = kUpper64 + rec(1, 0, 0, {0xAB}); for (auto& c : s) c = char(std::tolower(c)); return s; }() + kEnd, 3},
      {"other type skipped", kUpper64 + rec(2, 0, 5, {1, 2}) + rec(1, 0, 0, {7}) + kEnd, 3},
      {"data before upper address", rec(1, 0, 0, {7}) + kEnd, 0},
      {"upper address past the image", rec(2, 0, 4, {0x40, 0x0F}) + rec(1, 0, 0, {7}) + kEnd, 0},
      {"record over the 64 KB end", kUpper64 + rec(0x20, 0xFFF0, 0, std::vector<int>(0x20, 1)) + kEnd, 0},
      {"bad check", kUpper64 + ":0100000007F0\n" + kEnd, 1},
      {"bad digit", kUpper64 + ":01000000G7F8\n" + kEnd, 1},
      {"truncated", kUpper64 + ":0100", 1},
      {"no end record", kUpper64 + rec(1, 0, 0, {7}), 1},
      {"empty", "", 1},
      {"binary", std::string("\0\xff\x01:", 4), 1},
  };
  for (const auto& c : cases) {
    FirmwareUpdater u;
    EXPECT_EQ(u.LoadHexFile(write(c.text), 3, true), c.result) << c.name;
  }
}

TEST_F(Files, ManifestFields) {
  FirmwareUpdater u;
  ASSERT_EQ(u.LoadHexFile(write(kUpper64 + rec(3, 0x10, 0, {1, 2, 3}) + kUpper256 + rec(3, 0x20, 0, {4, 5, 6}) + kEnd), 1, false), 3);
  const uint8_t* m = u.manifest();
  EXPECT_EQ(u32(m), 4u);
  EXPECT_EQ(std::memcmp(m + 4, kValidPartitionMarker, 16), 0);
  EXPECT_EQ(u32(m + 20), 1u);
  EXPECT_EQ(u32(m + 24), 3u);
  EXPECT_EQ(u32(m + 28), 0x3FFF0010u);
  EXPECT_EQ(u32(m + 64), 4u);  // rounded up to 4
  EXPECT_EQ(u32(m + 68), 0x40000020u);
  EXPECT_EQ(u.image64()[0x10], 1);
  EXPECT_EQ(u.image256()[0x22], 6);
}

TEST_F(Files, UnopenableFile) {
  FirmwareUpdater u;
  testing::internal::CaptureStdout();
  EXPECT_EQ(u.LoadHexFile("/nonexistent/x.qhex", 3, true), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to open the file /nonexistent/x.qhex\n");
}

std::string signatureLine(int first) {
  std::string s;
  char buf[4];
  for (int i = 0; i < 512; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", i == 0 ? first : i & 255);
    s += buf;
  }
  return s;
}

TEST_F(Files, VersionLineAndSignatures) {
  char out[32];
  FirmwareSignatures sig;
  EXPECT_FALSE(ReadHexFileVersion(write(rec(1, 0, 0, {1}) + kEnd), out, false, &sig));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(ReadHexFileVersion(write("1.0.70.21\n" + kEnd), out, false, &sig));
  EXPECT_STREQ(out, "1.0.70.21");
  EXPECT_FALSE(sig.present);
  EXPECT_TRUE(ReadHexFileVersion(write("2.0.71.3." + signatureLine(0xA5) + "\n" + kEnd), out, false, &sig));
  EXPECT_STREQ(out, "2.0.71.3");
  EXPECT_TRUE(sig.present);
  EXPECT_FALSE(sig.bad);
  EXPECT_EQ(sig.first[0], 0xA5);
  EXPECT_EQ(sig.second[1], 1);
  // Cut short or with a bad digit: carried but unusable.
  EXPECT_TRUE(ReadHexFileVersion(write("2.0.71.3." + signatureLine(0xA5).substr(0, 900) + "\n"), out, false, &sig));
  EXPECT_TRUE(sig.present && sig.bad);
  std::string broken = signatureLine(0xA5);
  broken[30] = 'z';
  EXPECT_TRUE(ReadHexFileVersion(write("2.0.71.3." + broken + "\n"), out, false, &sig));
  EXPECT_TRUE(sig.present && sig.bad);
  // A 2047-character line keeps 31 characters of version.
  EXPECT_TRUE(ReadHexFileVersion(write(std::string(2047, '9') + "\n"), out, false, &sig));
  EXPECT_EQ(std::strlen(out), 31u);
}

TEST(Versions, ParseAndNormalise) {
  int a, b, c, d;
  ParseVersionText("2.0.71", a, b, c, d);
  EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({2, 0, 71, 0}));
  ParseVersionText("1.x.3.4", a, b, c, d);
  EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({1, 0, 0, 0}));
  int build, minor;
  NormaliseVersion(0, 21, build, minor);
  EXPECT_EQ(build, 21);
  EXPECT_EQ(minor, 0);
  NormaliseVersion(70, 21, build, minor);
  EXPECT_EQ(build, 70);
  EXPECT_EQ(minor, 21);
}

TEST_F(Files, Windows8File) {
  EXPECT_TRUE(IsWindows8FirmwareFile(write("1.0.70.21\n")));
  EXPECT_FALSE(IsWindows8FirmwareFile(write("2.0.70.21\n")));
  EXPECT_FALSE(IsWindows8FirmwareFile("/nonexistent"));
}

std::string qbin(uint32_t n, const std::string& version, bool goodDigest, size_t imageLength = kQarlimImageSize) {
  std::string image(kQarlimImageSize, '\x5A');
  uint8_t digest[32] = {};
  EXPECT_TRUE(Sha256(reinterpret_cast<const uint8_t*>(image.data()), image.size(), digest));
  if (!goodDigest) digest[5] ^= 1;
  std::string s(reinterpret_cast<const char*>(&n), 4);
  return s + version + std::string(reinterpret_cast<const char*>(digest), 32) + image.substr(0, imageLength);
}

TEST_F(Files, CompanionImage) {
  struct Case {
    const char* name;
    std::string content;
    bool loads;
  } cases[] = {
      {"good", qbin(5, "3.1.4", true), true},
      {"no version text", qbin(0, "", true), true},
      {"N over 32", qbin(33, std::string(33, 'v'), true), false},
      {"short image", qbin(5, "3.1.4", true, 1000), false},
      {"wrong digest", qbin(5, "3.1.4", false), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    QarlimUpdater q;
    EXPECT_EQ(q.LoadQarlimFile(write(c.content)), c.loads) << c.name;
  }
  char out[32];
  EXPECT_TRUE(ReadQarlimVersion(write(qbin(5, "3.1.4", true)), out));
  EXPECT_STREQ(out, "3.1.4");
  EXPECT_FALSE(ReadQarlimVersion(write(qbin(0, "", true)), out));
  EXPECT_FALSE(ReadQarlimVersion(write(qbin(40, std::string(40, 'v'), true)), out));
}

}  // namespace
