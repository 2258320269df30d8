/*
 * Turns a HEX firmware file into two memory images and the manifest that describes them. The
 * constructor fills the images with 0xFF and, given a flash, asks the camera for its status;
 * LoadHexFile then places each data record by its address, so addresses no record covers keep
 * their fill. Two Extents collect the lowest and highest address used per image, and the manifest
 * takes its sizes and start addresses from them. Only a result of 3 means that images and manifest
 * belong together.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "Bytes.h"
#include "FirmwareUpdater.h"

using namespace fwbytes;

namespace {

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
    const int hi = hexValue(next());
    if (hi < 0) return -1;
    const int lo = hexValue(next());
    if (lo < 0) return -1;
    return hi << 4 | lo;
  }
  // Why the record on this line ended where a digit was wanted.
  std::string broken() const {
    // A newline read in place of a digit has already raised line, hence the step back by one.
    const std::string at = " at line " + std::to_string(last == '\n' ? line - 1 : line);
    if (last == EOF) return "truncated" + at;
    if (last == ':' || last == '\n' || last == '\r') return "short record" + at;
    return "not a hex digit" + at;
  }
};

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

// With a null flash the main constructor returns before it asks for the camera's status, so this
// object can load files without a device.
FirmwareUpdater::FirmwareUpdater() : FirmwareUpdater(nullptr, FirmwareKey{}) {}

// Reads the camera's status word for its safe-firmware bit (21) through the flash's channel.
FirmwareUpdater::FirmwareUpdater(HXFlash* flash, const FirmwareKey& key, bool mainPartition,
                                 HXFirmwareUpdateCallback* progress)
    : flash(flash),
      key(key),
      image64Bytes(kImage64Size, 0xFF),
      image256Bytes(kImage256Size, 0xFF),
      partitionBase(mainPartition ? hxflash::kMainPartition : hxflash::kRecoveryPartition),
      sectorBuffer(hxflash::kSectorSize),
      progress(progress) {
  if (!flash) return;
  if (progress) flash->setProgress(progress);
  uint32_t status = 0, length = 4;
  if (flash->channel() && flash->channel()->xuRead(20u, &status, length) && length == 4)
    safeFirmware = (status & (1u << 21)) != 0;
}

// Other results than 3: 2 for a file that cannot be opened, 1 for broken record syntax, 0 for data
// outside the address ranges. loadProblemText holds the reason for each.
int FirmwareUpdater::LoadHexFile(const std::string& path, uint32_t kind, bool markNotValid) {
  File f(OpenRegularFile(path));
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
    while ((ch = in.next()) != EOF && ch != ':') {
    }
    if (ch == EOF) return refuse(1, "no end record");
    const int line = in.line;
    const int count = in.byte();
    if (count < 0) return refuse(1, in.broken());
    if (count == 0) {
      const int check = in.byte();
      if (check < 0) return refuse(1, in.broken());
      if (check != 0) return refuse(1, "bad check byte at line " + std::to_string(line));
      break;
    }
    const int hi = in.byte();
    // Each read waits on the one before, so reading stops at the first bad character and broken()
    // describes that one.
    const int lo = hi < 0 ? -1 : in.byte();
    const int type = lo < 0 ? -1 : in.byte();
    if (type < 0) return refuse(1, in.broken());
    const uint32_t offset = uint32_t(hi) << 8 | uint32_t(lo);
    uint8_t sum = uint8_t(count + hi + lo + type);
    // Two hex digits give a count of at most 255, so any record fits.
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
      // Stays in force for the data records that follow, until the next type 04 record. Data 40 00
      // gives 0x40000000, whose bit 30 selects the 256 image below.
      upper = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16;
    } else if (type == 0) {
      // Computed in 64 bits: a record near the top of the address space must not wrap to a small
      // end and pass the range check.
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
  uint32_t start64 = e64.empty() ? kImage64Base : e64.low;
  uint32_t size64 = e64.empty() ? 0 : e64.high - e64.low;
  uint32_t start256 = e256.empty() ? kImage256Base : e256.low;
  // Adding 3 and clearing the two low bits rounds up to whole 32-bit words: 0x101 becomes 0x104.
  uint32_t size256 = e256.empty() ? 0 : (e256.high - e256.low + 3) & ~3u;
  // The writer copies and erases from these values: they must stay inside the images and the partition.
  if (uint64_t(start64) + size64 > uint64_t(kImage64Base) + kImage64Size ||
      uint64_t(start256) + size256 > uint64_t(kImage256Base) + kImage256Size ||
      uint64_t(kManifestSize) + size64 + size256 > kPartitionSize)
    return refuse(0, "image too large for its partition");
  // Built only after the checks, so a refused file leaves the previous manifest. Offset 4 holds
  // the 16-byte marker, 20 the kind, 24 and 28 the size and start of the 64 image, 64 and 68 those
  // of the 256 image; untouched bytes stay zero.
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
