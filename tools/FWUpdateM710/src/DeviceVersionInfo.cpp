/*
 * Gathers what an update has to know about a connected camera and prints what an earlier,
 * unfinished update left on it. The constructor reads raw flash pages first and mounts the file
 * system only afterwards, so an erased directory is noticed before mounting can fail on it. Its
 * findings stay in the object as texts, an OEM ID and a flag, while the streaming check and the
 * partition listing query the camera anew on each call. Reads that fail lead to cautious or empty
 * answers, not to errors for the caller.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "Bytes.h"
#include "DeviceVersionInfo.h"
#include "FirmwareUpdater.h"
#include "QarlimUpdater.h"
#include "flash/FlashLayout.h"
#include "flash/HXFlash.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/HXDevice.h"

using namespace fwbytes;
using namespace hxflash;

namespace {

constexpr uint32_t kStatusControl = 20;
// Mask of the three low status bits; one set bit is enough, so a status of 4 counts as streaming.
constexpr uint32_t kStreamingBits = 7;
constexpr uint32_t kModuleInfoOffset = 2048;
constexpr uint32_t kOemIdOffset = 112;
constexpr uint32_t kContentVersionOffset = 848;

}  // namespace

DeviceVersionInfo::DeviceVersionInfo(HXFlash* given) : flash(given) {
  if (!flash || !flash->isOpened()) return;
  char version[16];
  if (flash->readVersionText(version)) {
    std::memcpy(firmwareText, version, 16);
    // The 16 bytes copied may hold no terminator, so one is placed behind them.
    firmwareText[16] = 0;
  }
  // What an interrupted update left is said first, from the flash as it is, before the file system
  // reads it. A companion area whose directory is erased, or whose update saved this camera's data,
  // is older than any file.
  uint8_t directory[kPageSize];
  uint8_t slot[kSectorSize];
  const bool directoryRead = flash->readPages(kDirectoryAddress, directory, 1);
  const bool slotRead = flash->readPages(kSlotAddresses[0], slot, kPagesPerSector);
  const uint32_t serial = slotRead ? getU32(slot + kModuleInfoOffset) : 0;
  // An erased word reads as all ones. One erased word among the first three is enough, but the
  // words at 20 and 24 count only when both are erased, since the version below can come from
  // either.
  const bool erasedDirectory = directoryRead && (getU32(directory) == 0xFFFFFFFF || getU32(directory + 4) == 0xFFFFFFFF ||
                                                 getU32(directory + 8) == 0xFFFFFFFF ||
                                                 (getU32(directory + 20) == 0xFFFFFFFF && getU32(directory + 24) == 0xFFFFFFFF));
  if (slotRead && QarlimUpdater::HasBackup(serial)) {
    companionInterrupted = true;
    std::printf("Found an interrupted QARLIM update of camera %u (its data are saved in %s): the update completes it.\n",
                unsigned(serial), QarlimUpdater::BackupPath(serial).c_str());
  } else if (erasedDirectory) {
    companionInterrupted = true;
    std::printf("Found an interrupted QARLIM update: the camera's flash file system directory is erased; the update "
                "completes it.\n");
  }
  // A version text starting with 2 marks the recovery firmware. The recovery partition's marker is
  // examined only in the other case, and a failed read of it prints nothing.
  if (firmwareText[0] == '2') {
    std::printf("The camera runs its recovery firmware: an earlier firmware update did not finish. Run the "
                "update again to complete it.\n");
  } else {
    uint8_t page[kPageSize];
    if (flash->readPages(kRecoveryPartition, page, 1) && std::memcmp(page + 4, kValidPartitionMarker, 16) != 0)
      std::printf("Found an interrupted recovery firmware write: the camera's recovery partition is not valid. Run "
                  "the update again to complete it.\n");
  }

  HXFlashFileSystem fileSystem(flash);
  uint32_t word = 0;
  if (fileSystem.mount(false)) {
    uint32_t fallback = 0;
    fileSystem.getDirectoryValue6(word);
    // 0xFFFFFFFF means no version here, so the other directory value stands in when it can be
    // read. If the mount failed, word is still 0 and the text becomes 0.0.0.0.
    if (word == 0xFFFFFFFF && fileSystem.getDirectoryValue5(fallback)) word = fallback;
  } else {
    companionInterrupted = true;  // a directory that cannot be read
    std::printf("Needs to be open for reading.\n");
  }
  // One byte per part, highest first: 0x01020304 gives 1.2.3.4.
  std::snprintf(qarlimText, sizeof qarlimText, "%d.%d.%d.%d", int(word >> 24), int(word >> 16 & 0xFF),
                int(word >> 8 & 0xFF), int(word & 0xFF));
  if (slotRead) {
    const uint32_t id = getU32(slot + kModuleInfoOffset + kOemIdOffset);
    const uint32_t content = getU32(slot + kModuleInfoOffset + kContentVersionOffset);
    // The ID counts only from content version 10 on, and an erased field gives 0.
    oem = content >= 10 && id != 0xFFFFFFFF ? id : 0;
  }
  fileSystem.close();
}

bool DeviceVersionInfo::IsCameraStreaming() {
  if (!flash || !flash->isOpened() || !flash->channel()) return true;
  HXFlashFileSystem fileSystem(flash);
  // Starts as true, so a failed or short read leaves the answer at streaming.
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
    // The marker sits in bytes 4 to 19 of the partition's first page. A null flash or a failed
    // read is listed as Empty too.
    if (flash && flash->readPages(bases[i], page, 1) && std::memcmp(page + 4, kValidPartitionMarker, 16) == 0) {
      std::printf("  Partition %d: Revision Number %d, SPI Speed %d, Total Code Length = %d\n", i,
                  int(getU32(page + 20)), int(getU32(page)), int(getU32(page + 24) + getU32(page + 64)));
    } else {
      std::printf("  Partition %d: Empty\n", i);
    }
  }
}
