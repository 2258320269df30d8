#pragma once
// Geometry of the camera's SPI NOR flash and the layout the library keeps in its data area.

#include <cstdint>

namespace hxflash {

constexpr uint32_t kFlashSize = 0x100000;
constexpr uint32_t kPageSize = 256;
constexpr uint32_t kSectorSize = 4096;
constexpr uint32_t kPagesPerSector = kSectorSize / kPageSize;
constexpr uint32_t kFirmwareAreaEnd = 0xA0000;  // below: firmware images, written only when unlocked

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
