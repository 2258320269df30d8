#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "FirmwareFiles.h"
#include "flash/FlashLayout.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/HXDevice.h"

using namespace hxflash;

namespace {

constexpr uint32_t kStatusControl = 20;
constexpr uint32_t kStreamingBits = 7;
constexpr uint32_t kModuleInfoOffset = 2048;
constexpr uint32_t kOemIdOffset = 112;
constexpr uint32_t kContentVersionOffset = 848;

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

DeviceVersionInfo::DeviceVersionInfo(HXFlash* given) : flash(given) {
  if (!flash || !flash->isOpened()) return;
  char version[16];
  if (flash->readVersionText(version)) {
    std::memcpy(firmwareText, version, 16);
    firmwareText[16] = 0;
  }
  HXFlashFileSystem fileSystem(flash);
  uint32_t word = 0;
  if (fileSystem.mount(false)) {
    uint32_t fallback = 0;
    fileSystem.getDirectoryValue6(word);
    if (word == 0xFFFFFFFF && fileSystem.getDirectoryValue5(fallback)) word = fallback;
  } else {
    std::printf("Needs to be open for reading.\n");
  }
  std::snprintf(qarlimText, sizeof qarlimText, "%d.%d.%d.%d", int(word >> 24), int(word >> 16 & 0xFF),
                int(word >> 8 & 0xFF), int(word & 0xFF));
  uint8_t slot[kSectorSize];
  if (flash->readPages(fileSystem.slotAddress(0), slot, kPagesPerSector)) {
    const uint32_t id = getU32(slot + kModuleInfoOffset + kOemIdOffset);
    const uint32_t content = getU32(slot + kModuleInfoOffset + kContentVersionOffset);
    oem = content >= 10 && id != 0xFFFFFFFF ? id : 0;
  }
  fileSystem.close();
}

bool DeviceVersionInfo::IsCameraStreaming() {
  if (!flash || !flash->isOpened() || !flash->channel()) return true;
  HXFlashFileSystem fileSystem(flash);
  bool streaming = true;
  try {
    HXDevice device(flash, &fileSystem, -1, true);
    uint32_t status = 0, length = 4;
    // A status that cannot be read may hide a running stream: it counts as streaming.
    if (flash->channel()->xuRead(kStatusControl, &status, length) && length == 4)
      streaming = (status & kStreamingBits) != 0;
  } catch (const std::exception&) {
    streaming = true;
  }
  fileSystem.close();
  return streaming;
}

void DeviceVersionInfo::PrintBootPartitions() {
  std::printf("Boot Partition information:\n");
  const uint32_t bases[2] = {kMainPartition, kRecoveryPartition};
  for (int i = 0; i < 2; ++i) {
    uint8_t page[kPageSize];
    if (flash && flash->readPages(bases[i], page, 1) && std::memcmp(page + 4, kValidPartitionMarker, 16) == 0) {
      std::printf("  Partition %d: Revision Number %d, SPI Speed %d, Total Code Length = %d\n", i,
                  int(getU32(page + 20)), int(getU32(page)), int(getU32(page + 24) + getU32(page + 64)));
    } else {
      std::printf("  Partition %d: Empty\n", i);
    }
  }
}
