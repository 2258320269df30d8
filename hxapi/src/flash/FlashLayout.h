#pragma once
// Geometry of the camera's SPI NOR flash and the layout the library keeps in its data area.

#include <cstdint>

namespace hxflash {

constexpr uint32_t kFlashSize = 0x100000;
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kPagesPerSector = kSectorSize / kPageSize;
constexpr uint32_t kFirmwareAreaEnd = 0xA0000;  // below: firmware images, written only when unlocked

// The two boot partitions, each a 104-byte manifest followed by the firmware's two images.
constexpr uint32_t kMainPartition = 0x00000;
constexpr uint32_t kRecoveryPartition = 0x50000;
constexpr uint32_t kPartitionBytes = 0x50000;
// Bytes 4-19 of a manifest that the camera's boot code accepts; sixteen 0xFF bytes mean "not yet".
inline constexpr uint8_t kValidPartitionMarker[16] = {0x5A, 0xC3, 0x71, 0x0E, 0x9B, 0x42, 0x4D, 0x1F,
                                                      0xA6, 0x3E, 0x88, 0x05, 0xD2, 0x17, 0x6C, 0xB9};
// The two arguments that make the camera take command 29 as a restart; any other block 29 is
// ignored by the camera.
constexpr uint32_t kRestartKey1 = 0x52535452;
constexpr uint32_t kRestartKey2 = 0x0000B007;
// The companion image area the companion file replaces, up to the end of the flash.
constexpr uint32_t kCompanionArea = 0xA0000;
constexpr uint32_t kSignatureSector = 0xA7000;
constexpr uint32_t kPublicKeySector = 0xA8000;
constexpr uint32_t kCompanionStatusSector = 0xA9000;  // byte 0 is 0 once the companion image is good

constexpr uint32_t kDirectoryAddress = 0xA0000;
constexpr int kDirectoryEntries = 11;
constexpr uint32_t kDirectoryBytes = kDirectoryEntries * 4;
constexpr int kRoutineTableSlot = 1;
constexpr uint32_t kRoutineTableRecordSize = 768;
constexpr int kRectificationSlot = 2;
constexpr uint32_t kRectificationRecordSize = 1024;

// Every file-system sector ends with a control page: record mask and erase counter.
constexpr uint32_t kControlPageOffset = 0xF00;
constexpr uint32_t kRecordMaskOffset = 0xFF8;
constexpr uint32_t kEraseCounterOffset = 0xFFC;
constexpr uint32_t kSectorDataBytes = 4092;  // a sector without its erase counter

constexpr uint32_t kRoutineStore = 0xC0000;
constexpr int kRoutineStoreSectors = 64;
constexpr int kRoutineCount = 256;
constexpr uint32_t kMaxRoutineBytes = 4092;
constexpr int kMaxRoutineWords = kMaxRoutineBytes / 4;

// Slot addresses the file system forces at mount; 0 marks the two entries kept as read.
constexpr uint32_t kSlotAddresses[kDirectoryEntries] = {0xA1000, 0xA2000, 0xA3000, 0xA4000, 0xA5000, 0,
                                                        0,       0xA6000, 0xA7000, 0xA8000, 0xA9000};

}  // namespace hxflash
