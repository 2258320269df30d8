#pragma once
// The library's layout of the flash data area: the directory, fixed 4 KB file slots (whole
// sectors or appended records) and the routine store from which the camera runs numbered
// routines. NOR rules throughout: programming only clears bits, sectors are erased whole, records
// are appended until a sector is full. Only the routine table and its page maps are cached.
// Used on the caller's thread only; no lock.

#include <cstdint>

#include "flash/FlashLayout.h"

class HXFlash;

class HXFlashFileSystem {
public:
  // Works on the given flash access without owning it; with none, on a flash access of its own
  // over a transport of its own.
  explicit HXFlashFileSystem(HXFlash* flash);
  ~HXFlashFileSystem();  // writes nothing: callers close first
  HXFlashFileSystem(const HXFlashFileSystem&) = delete;
  HXFlashFileSystem& operator=(const HXFlashFileSystem&) = delete;

  // Reads the directory and the routine table; with loadMaps (the writable mount, also called the
  // repairing mount) the page maps as well, and a blank directory is rebuilt from the fixed layout,
  // keeping the records that read there. False when the flash could not be read or a blank
  // directory could not be rebuilt; nothing is written then.
  bool mount(bool loadMaps);
  // The read-only mount, which turns into the writable one at its first write.
  bool mountUntilWrite();
  // Writes the routine table when it changed and unmounts. False when that write failed.
  bool close();
  bool release() { return close(); }
  bool isMounted() const { return mounted; }
  bool isWritable() const { return mounted && clearUnlockOnClose; }

  uint32_t slotAddress(int slot) const;
  // 4096 bytes; the buffer's last four bytes receive the slot's erase counter.
  bool writeWholeSlot(int slot, uint8_t* buffer);
  bool readLatestRecord(int slot, uint32_t size, void* destination, uint32_t offset, uint32_t length);
  bool writeRecord(int slot, const void* data, uint32_t size);
  bool writeDirectory();

  bool storeRoutine(int number, const uint32_t* words, int count);
  bool writeRoutine(int number, const uint32_t* words, int count) { return storeRoutine(number, words, count); }
  // Copies routine `number` into buffer (4096 bytes): its length in words, -1 when the number has
  // no routine, -2 when the flash could not be read.
  int readRoutine(int number, uint32_t* buffer);
  uint16_t routineDescriptor(int number) const;

  // Any byte range of the flash.
  bool read(uint32_t address, void* buffer, uint32_t length);

  // Directory entries 5 and 6 hold one 32-bit value each.
  bool getDirectoryValue5(uint32_t& value) const { return getDirectoryValue(5, value); }
  bool setDirectoryValue5(uint32_t value) { return setDirectoryValue(5, value); }
  bool getDirectoryValue6(uint32_t& value) const { return getDirectoryValue(6, value); }
  bool setDirectoryValue6(uint32_t value) { return setDirectoryValue(6, value); }

  HXFlash* flashAccess() const { return flash; }

private:
  struct Block {
    uint32_t offset;  // from the start of the routine store
    int pages;
  };

  bool writable();
  bool format();
  bool readBytes(uint32_t address, void* buffer, uint32_t length);
  bool writeBytes(uint32_t address, const void* data, uint32_t length);
  bool readWord(uint32_t address, uint32_t& value);
  bool eraseSlotSector(uint32_t address, bool withControlPage, uint32_t* newCounter = nullptr);
  bool programSector(uint32_t sector, const uint8_t* image);
  bool replaceSector(uint32_t sector, const uint8_t* image, const uint8_t* previous, uint32_t counter);
  // Pages of the routine being replaced: in use until the new one stands, whatever the stored
  // maps say of them.
  struct KeptPages {
    int sector = -1;
    uint16_t mask = 0;
  };
  bool rewriteRoutineSector(int number, uint32_t offset, const uint32_t* words, int count, uint16_t descriptor,
                            const KeptPages& kept);
  bool programRoutine(int number, const Block& block, const uint32_t* words, int count, uint16_t descriptor);
  bool findBlock(uint32_t bytes, Block& found, const KeptPages& kept) const;
  void abandonBlock(uint16_t descriptor);
  bool getDirectoryValue(int entry, uint32_t& value) const;
  bool setDirectoryValue(int entry, uint32_t value);

  bool mounted = false;
  bool clearUnlockOnClose = false;
  bool upgradeOnWrite = false;
  bool tableDirty = false;
  uint32_t directory[hxflash::kDirectoryEntries];
  // Routine table, erased map and clean map, in this order: the 768-byte slot-1 record.
  struct TableRecord {
    uint16_t routines[hxflash::kRoutineCount];
    uint16_t erased[hxflash::kRoutineStoreSectors];
    uint16_t clean[hxflash::kRoutineStoreSectors];
  } table;
  static_assert(sizeof(TableRecord) == hxflash::kRoutineTableRecordSize);
  HXFlash* flash;
  bool ownsFlash = false;
};
