/*
 * Loads two kinds of firmware file into memory and reads their version text. For HEX files,
 * LoadHexFile pulls characters through HexReader, copies data records into one of two images,
 * tracks the touched addresses in an Extent and builds the manifest from those ranges;
 * ReadHexFileVersion looks only at the first line, for the version and an optional signature. For
 * Qarlim files, LoadQarlimFile accepts a fixed-size image only if its Sha256 equals the digest
 * stored before it. Both loaders leave their reason for refusing in loadProblemText and clear it
 * on success.
 */
#include "FirmwareFiles.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/bcrypt.h"

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen does not reach
// fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Value of one hex digit, or -1 for any other character.
int hexValue(int ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The characters of a firmware file, counting its lines.
struct HexReader {
  FILE* f;
  int line = 1;
  int last = 0;  // the last character read, EOF at the end
  int next() {
    last = std::fgetc(f);
    if (last == '\n') ++line;
    return last;
  }
  // Two hex digits, or -1 (then `last` tells what stood there instead).
  int byte() {
    // Stops at the first bad character without reading the second, so `last` still holds the
    // offender when broken() is called.
    const int hi = hexValue(next());
    if (hi < 0) return -1;
    const int lo = hexValue(next());
    if (lo < 0) return -1;
    return hi << 4 | lo;
  }
  // Why the record on this line ended where a digit was wanted.
  std::string broken() const {
    const std::string at = " at line " + std::to_string(last == '\n' ? line - 1 : line);
    if (last == EOF) return "truncated" + at;
    if (last == ':' || last == '\n' || last == '\r') return "short record" + at;
    return "not a hex digit" + at;
  }
};

void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Half-open address range [low, high) around everything added, gaps included. An untouched low
// marks it as empty.
struct Extent {
  uint32_t low = UINT32_MAX;
  uint32_t high = 0;
  void add(uint32_t from, uint32_t to) {
    if (from < low) low = from;
    if (to > high) high = to;
  }
  bool empty() const { return low == UINT32_MAX; }
};

}  // namespace

bool Sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, "SHA256", nullptr, 0))) return false;
  uint32_t objectLength = 0, digestLength = 0, got = 0;
  // Working memory of the hash object, sized by the provider. Declared out here so that it
  // outlives BCryptDestroyHash below.
  std::vector<uint8_t> object;
  BCRYPT_HASH_HANDLE hash = nullptr;
  uint8_t result[32];
  // The digest must fit result exactly, and the length must fit the 32-bit count of
  // BCryptHashData, or the cast below would hash only part of the data.
  bool ok = BCRYPT_SUCCESS(BCryptGetProperty(alg, "ObjectLength", reinterpret_cast<uint8_t*>(&objectLength), 4, &got, 0)) &&
            BCRYPT_SUCCESS(BCryptGetProperty(alg, "HashDigestLength", reinterpret_cast<uint8_t*>(&digestLength), 4, &got, 0)) &&
            digestLength == 32 && length <= UINT32_MAX;
  if (ok) {
    object.resize(objectLength);
    ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, object.data(), objectLength, nullptr, 0, 0)) &&
         BCRYPT_SUCCESS(BCryptHashData(hash, data, uint32_t(length), 0)) &&
         BCRYPT_SUCCESS(BCryptFinishHash(hash, result, 32, 0));
  }
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(alg, 0);
  if (ok) std::memcpy(out, result, 32);
  return ok;
}


// Reads the camera's status word for its safe-firmware bit (21) through the flash's channel.
FirmwareUpdater::FirmwareUpdater(HXFlash* flash, bool mainPartition, HXFirmwareUpdateCallback* progress)
    : flash(flash),
      image64Bytes(kImage64Size, 0xFF),
      image256Bytes(kImage256Size, 0xFF),
      partitionBase(mainPartition ? hxflash::kMainPartition : hxflash::kRecoveryPartition),
      sectorBuffer(hxflash::kSectorSize),
      progress(progress) {
  // Without a flash the object can still load files; safeFirmware then keeps its initial value, as
  // it does when the status read fails or does not give four bytes.
  if (!flash) return;
  if (progress) flash->setProgress(progress);
  uint32_t status = 0, length = 4;
  if (flash->channel() && flash->channel()->xuRead(20u, &status, length) && length == 4)
    safeFirmware = (status & (1u << 21)) != 0;
}

// Returns 3 when loaded, 2 when the file cannot be opened, 1 for a malformed record or a missing
// end record, 0 for data that does not fit the address ranges. Records are copied as they are
// read, so a refusal can leave the images partly filled; the manifest is rebuilt only after the
// checks have passed.
int FirmwareUpdater::LoadHexFile(const std::string& path, uint32_t kind, bool markNotValid) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    std::printf("Failed to open the file %s\n", path.c_str());
    loadProblemText = "the file cannot be opened";
    return 2;
  }
  auto refuse = [this](int code, std::string why) {
    loadProblemText = std::move(why);
    return code;
  };
  HexReader in{f.get()};
  uint32_t upper = 0;
  Extent e64, e256;
  for (;;) {
    int ch;
    // Whatever stands between records is skipped up to the next colon, which is how the version
    // line and line ends are passed over.
    while ((ch = in.next()) != EOF && ch != ':') {
    }
    if (ch == EOF) return refuse(1, "no end record");
    const int line = in.line;
    const int count = in.byte();
    if (count < 0) return refuse(1, in.broken());
    // A zero count ends the file after one more byte. In the usual end record :00000001FF that
    // byte is the 00 right after the count, and the rest goes unread.
    if (count == 0) {
      const int check = in.byte();
      if (check < 0) return refuse(1, in.broken());
      if (check != 0) return refuse(1, "bad check byte at line " + std::to_string(line));
      break;
    }
    const int hi = in.byte();
    const int lo = hi < 0 ? -1 : in.byte();
    const int type = lo < 0 ? -1 : in.byte();
    if (type < 0) return refuse(1, in.broken());
    const uint32_t offset = uint32_t(hi) << 8 | uint32_t(lo);
    // The bytes of a record, check byte included, add up to 0 modulo 256. For :020000044000BA the
    // sum is 02+00+00+04+40+00 = 46 hex, and 46 + BA = 100 hex, which leaves 0.
    uint8_t sum = uint8_t(count + hi + lo + type);
    uint8_t data[255];
    for (int k = 0; k < count; ++k) {
      const int b = in.byte();
      if (b < 0) return refuse(1, in.broken());
      data[k] = uint8_t(b);
      sum = uint8_t(sum + b);
    }
    const int check = in.byte();
    if (check < 0) return refuse(1, in.broken());
    if (uint8_t(sum + check) != 0) return refuse(1, "bad check byte at line " + std::to_string(line));
    if (type == 4) {
      if (count != 2)
        return refuse(1, "record type 04 with " + std::to_string(count) + " data bytes at line " + std::to_string(line));
      upper = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16;
    } else if (type == 0) {
      // 64-bit sums, because 0xFFFF0000 + 0xFFFF + 255 would wrap in 32 bits and slip under the
      // upper limit.
      uint64_t start = uint64_t(upper) + offset, end = start + uint32_t(count);
      const bool big = (upper & 0x40000000) != 0;
      const uint64_t base = big ? kImage256Base : kImage64Base, size = big ? kImage256Size : kImage64Size;
      if (start < base || end > base + size) {
        std::printf("Firmware image data out of range at line %d\n", line);
        return refuse(0, "data outside the image's addresses at line " + std::to_string(line));
      }
      std::memcpy((big ? image256Bytes : image64Bytes).data() + (start - base), data, size_t(count));
      (big ? e256 : e64).add(uint32_t(start), uint32_t(end));
    }
  }
  // An image without data gets its base address and size 0; plain subtraction on an empty Extent
  // would give 0 - 0xFFFFFFFF = 1.
  uint32_t start64 = e64.empty() ? kImage64Base : e64.low;
  uint32_t size64 = e64.empty() ? 0 : e64.high - e64.low;
  uint32_t start256 = e256.empty() ? kImage256Base : e256.low;
  // Rounded up to a multiple of 4, so 5 bytes become 8. This comes before the check because
  // rounding can move the end past the last record.
  uint32_t size256 = e256.empty() ? 0 : (e256.high - e256.low + 3) & ~3u;
  // The writer copies and erases from these values: they must stay inside the images and the partition.
  if (uint64_t(start64) + size64 > uint64_t(kImage64Base) + kImage64Size ||
      uint64_t(start256) + size256 > uint64_t(kImage256Base) + kImage256Size ||
      uint64_t(kManifestSize) + size64 + size256 > kPartitionSize)
    return refuse(0, "image too large for its partition");
  std::memset(manifestBytes, 0, sizeof manifestBytes);
  putU32(manifestBytes, 4);
  if (markNotValid)
    std::memset(manifestBytes + 4, 0xFF, 16);
  else
    std::memcpy(manifestBytes + 4, kValidPartitionMarker, 16);
  putU32(manifestBytes + 20, kind);
  putU32(manifestBytes + 24, size64);
  putU32(manifestBytes + 28, start64);
  putU32(manifestBytes + 64, size256);
  putU32(manifestBytes + 68, start256);
  loadProblemText.clear();
  return 3;
}

bool ReadHexFileVersion(const std::string& path, char out[32], bool versionOnly, FirmwareSignatures* signatures) {
  if (!versionOnly && signatures) {
    *signatures = FirmwareSignatures{};
    signatures->file = path;
  }
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char lineBuf[2048];
  size_t n = 0;
  int ch;
  while (n < sizeof lineBuf - 1 && (ch = std::fgetc(f.get())) != EOF && ch != '\n') lineBuf[n++] = char(ch);
  lineBuf[n] = 0;
  if (n > 0 && lineBuf[0] == ':') {
    out[0] = 0;
    return false;
  }
  size_t copied = 0, dots = 0, at = 0;
  for (; at < n; ++at) {
    char c = lineBuf[at];
    if (c == ':' || c == '\r') break;
    // Tested before the length limit, so a version of exactly 31 characters can still be followed
    // by its signature.
    if (c == '.' && ++dots == 4) break;
    if (copied == 31) break;
    out[copied++] = c;
  }
  out[copied] = 0;
  if (dots < 4 || versionOnly || !signatures) return true;
  // The signature line: two digits and a separator for each of the 512 bytes.
  signatures->present = true;
  const char* p = lineBuf + at + 1;
  // dots reaches 4 only through the break above, so at is below n here and the subtraction cannot
  // wrap.
  size_t left = n - at - 1;
  // 512 times 3. The last byte needs its third character too; the carriage return of a CR LF line
  // can fill that place.
  if (left < 1536) {
    signatures->bad = true;
    return true;
  }
  for (int i = 0; i < 512; ++i) {
    int hi = hexValue(p[3 * i]), lo = hexValue(p[3 * i + 1]);
    if (hi < 0 || lo < 0 || p[3 * i + 2] == ':') {
      signatures->bad = true;
      return true;
    }
    (i < 256 ? signatures->first[i] : signatures->second[i - 256]) = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool IsWindows8FirmwareFile(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  return f && std::fgetc(f.get()) == '1';
}

// Dots become spaces because %d skips white space before a number, and %n tells how far to
// advance. Parsing stops at the first part that is not a number: "4.0.51" gives 4, 0, 51, 0, and
// null gives four zeros.
void ParseVersionText(const char* text, int& a, int& b, int& c, int& d) {
  a = b = c = d = 0;
  std::string s(text ? text : "");
  for (char& ch : s)
    if (ch == '.') ch = ' ';
  int* outs[4] = {&a, &b, &c, &d};
  const char* p = s.c_str();
  for (int* o : outs) {
    int value, used;
    if (std::sscanf(p, "%d%n", &value, &used) != 1) break;
    *o = value;
    p += used;
  }
}

// With c = 0 and d = 51 the build is 51 and the minor 0; with c = 51 and d = 3 they are 51 and 3.
void NormaliseVersion(int c, int d, int& build, int& minor) {
  build = c != 0 ? c : d;
  minor = c != 0 ? d : 0;
}

QarlimUpdater::QarlimUpdater(HXFlash* flash, HXFirmwareUpdateCallback* progress)
    : flash(flash), progress(progress), imageBytes(kQarlimImageSize) {}

// Expects a four-byte length, low byte first, then the version text, a 32-byte digest and the
// image. The digest covers the image alone, not the version text. imageBytes is overwritten before
// the digest is compared, so its content counts only after a true result.
bool QarlimUpdater::LoadQarlimFile(const std::string& path) {
  auto refuse = [this](const char* why) {
    loadProblemText = why;
    return false;
  };
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return refuse("the file cannot be opened");
  uint8_t head[4];
  if (std::fread(head, 1, 4, f.get()) != 4) return refuse("the file ends before its header");
  uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  if (n > 32) return refuse("its version text is longer than 32 bytes");
  char text[33] = {};
  uint8_t stored[32], computed[32];
  if (std::fread(text, 1, n, f.get()) != n || std::fread(stored, 1, 32, f.get()) != 32)
    return refuse("the file ends before its digest");
  if (std::fread(imageBytes.data(), 1, kQarlimImageSize, f.get()) != kQarlimImageSize)
    return refuse("the file ends before the end of its image");
  // The file is read whole: anything after the image is no part of it.
  if (std::fgetc(f.get()) != EOF) return refuse("the file has bytes past the end of its image");
  if (!Sha256(imageBytes.data(), kQarlimImageSize, computed)) return refuse("its digest cannot be computed");
  if (std::memcmp(stored, computed, 32) != 0) return refuse("the digest in the file does not match its image");
  std::memcpy(versionText, text, sizeof versionText);
  loadProblemText.clear();
  return true;
}

// Leaves out alone on failure, and an empty text is a failure. A text of the full 32 bytes loses
// its last one to the terminating zero.
bool ReadQarlimVersion(const std::string& path, char out[32]) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  uint8_t head[4];
  if (std::fread(head, 1, 4, f.get()) != 4) return false;
  uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  if (n > 32) return false;
  char buf[32] = {};
  if (std::fread(buf, 1, n, f.get()) != n || buf[0] == 0) return false;
  buf[31] = 0;
  std::memcpy(out, buf, 32);
  return true;
}
