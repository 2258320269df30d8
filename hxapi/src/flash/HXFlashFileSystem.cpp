#include "flash/HXFlashFileSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "flash/HXFlash.h"

using namespace hxflash;

namespace {

constexpr uint32_t kErased = 0xFFFFFFFF;
constexpr uint16_t kNoRoutine = 0xFFFF;

uint32_t wordAt(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}
void putWord(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

int zeroBits(uint32_t mask) { return 32 - __builtin_popcount(mask); }

bool isSlotSector(uint32_t address) {
  return address % kSectorSize == 0 && address >= kFirmwareAreaEnd && address < kFlashSize;
}

bool allErased(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0xFF; });
}

bool hasRoutine(uint16_t descriptor) { return descriptor != kNoRoutine && descriptor != 0; }

uint32_t routineBytes(uint16_t descriptor) {
  uint32_t length = descriptor >> 10;
  return length == 63 ? kMaxRoutineBytes : length * 64;
}

// The block a routine of b bytes occupies: a power of two of at least one page.
uint32_t blockBytes(uint32_t b) {
  uint32_t block = kPageSize;
  while (block < b) block *= 2;
  return block;
}

uint16_t descriptorFor(uint32_t offset, uint32_t bytes) {
  uint32_t length = std::min<uint32_t>(63, (bytes + 63) / 64);
  return uint16_t(length << 10 | (offset / kPageSize & 0x3FF));
}

// Page bits j..j+n-1 of a sector's map.
uint16_t pageMask(uint32_t firstPage, uint32_t pages) {
  return uint16_t(((1u << pages) - 1) << firstPage);
}

}  // namespace

HXFlashFileSystem::HXFlashFileSystem(HXFlash* flashAccess) : flash(flashAccess) {
  if (!flash) {
    flash = new HXFlash(static_cast<HXUVC*>(nullptr));
    ownsFlash = true;
  }
  std::fill(std::begin(directory), std::end(directory), kErased);
  std::memset(&table, 0xFF, sizeof table);
}

HXFlashFileSystem::~HXFlashFileSystem() {
  if (ownsFlash) delete flash;
}

// ---- byte ranges over whole pages ----

bool HXFlashFileSystem::readBytes(uint32_t address, void* buffer, uint32_t length) {
  if (!flash) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  uint8_t page[kPageSize];
  while (length > 0) {
    uint32_t within = address % kPageSize;
    if (within == 0 && length >= kPageSize) {
      uint32_t pages = length / kPageSize;
      if (!flash->readPages(address, out, pages)) return false;
      address += pages * kPageSize, out += pages * kPageSize, length -= pages * kPageSize;
      continue;
    }
    uint32_t part = std::min(length, kPageSize - within);
    if (!flash->readPages(address - within, page, 1)) return false;
    std::memcpy(out, page + within, part);
    address += part, out += part, length -= part;
  }
  return true;
}

bool HXFlashFileSystem::writeBytes(uint32_t address, const void* data, uint32_t length) {
  if (!flash) return false;
  const auto* in = static_cast<const uint8_t*>(data);
  uint8_t page[kPageSize];
  while (length > 0) {
    uint32_t within = address % kPageSize;
    if (within == 0 && length >= kPageSize) {
      uint32_t pages = length / kPageSize;
      if (!flash->writePages(address, in, pages)) return false;
      address += pages * kPageSize, in += pages * kPageSize, length -= pages * kPageSize;
      continue;
    }
    // Programming a page again with its own bytes changes nothing on NOR flash.
    uint32_t part = std::min(length, kPageSize - within);
    if (!flash->readPages(address - within, page, 1)) return false;
    std::memcpy(page + within, in, part);
    if (!flash->writePages(address - within, page, 1)) return false;
    address += part, in += part, length -= part;
  }
  return true;
}

bool HXFlashFileSystem::read(uint32_t address, void* buffer, uint32_t length) {
  return readBytes(address, buffer, length);
}

bool HXFlashFileSystem::readWord(uint32_t address, uint32_t& value) { return readBytes(address, &value, 4); }

// ---- sectors ----

bool HXFlashFileSystem::eraseSlotSector(uint32_t address, bool withControlPage, uint32_t* newCounter) {
  uint32_t counter = 0;
  if (!readWord(address + kEraseCounterOffset, counter)) return false;
  if (!flash->eraseSector(address)) return false;
  if (newCounter) *newCounter = counter + 1;
  if (!withControlPage) return true;
  uint8_t control[kPageSize];
  std::memset(control, 0xFF, sizeof control);
  putWord(control + kPageSize - 4, counter + 1);
  return flash->writePages(address + kControlPageOffset, control, 1);
}

// Programs the pages of an erased sector that hold anything but 0xFF, in runs.
bool HXFlashFileSystem::programSector(uint32_t sector, const uint8_t* image) {
  uint32_t page = 0;
  while (page < kPagesPerSector) {
    if (allErased(image + page * kPageSize, kPageSize)) {
      ++page;
      continue;
    }
    uint32_t last = page + 1;
    while (last < kPagesPerSector && !allErased(image + last * kPageSize, kPageSize)) ++last;
    if (!flash->writePages(sector + page * kPageSize, image + page * kPageSize, last - page)) return false;
    page = last;
  }
  return true;
}

// Erases a sector and programs image. When the programming fails the previous contents are put
// back (with the counter of both erases), so a transfer failure does not lose what was there.
bool HXFlashFileSystem::replaceSector(uint32_t sector, const uint8_t* image, const uint8_t* previous,
                                      uint32_t counter) {
  if (!flash->eraseSector(sector)) return false;  // the camera left the sector as it was
  if (programSector(sector, image)) return true;
  if (previous) {
    uint8_t restore[kSectorSize];
    std::memcpy(restore, previous, kSectorSize);
    putWord(restore + kEraseCounterOffset, counter + 2);
    if (flash->eraseSector(sector)) (void)programSector(sector, restore);
  }
  return false;
}

// ---- mount, format, close ----

bool HXFlashFileSystem::mount(bool loadMaps) {
  mounted = clearUnlockOnClose = tableDirty = upgradeOnWrite = false;
  if (!flash) return false;
  uint32_t stored[kDirectoryEntries];
  // A read that failed says nothing about the flash: report it, never format on it.
  if (!readBytes(kDirectoryAddress, stored, kDirectoryBytes)) return false;
  std::memcpy(directory, stored, sizeof directory);
  if (stored[0] == kErased || stored[1] == kErased || stored[2] == kErased) {
    std::printf("Uninitialized file system\n");
    flash->clearWriteUnlock();
    // Only a writable mount formats: a read-only one (the camera list's serial read) never writes
    // to the camera and reads the fixed layout as it stands.
    if (loadMaps && !format()) {
      mounted = clearUnlockOnClose = false;
      return false;
    }
  }
  // The layout is fixed: slots are read where the library puts them whatever the stored entry
  // says; the stored directory is brought in line at the next directory write.
  for (int slot = 0; slot < kDirectoryEntries; ++slot) {
    if (kSlotAddresses[slot]) directory[slot] = kSlotAddresses[slot];
  }
  if (!readLatestRecord(kRoutineTableSlot, kRoutineTableRecordSize, table.routines, 0, sizeof table.routines)) {
    mounted = clearUnlockOnClose = false;
    return false;
  }
  if (loadMaps) {
    if (!readLatestRecord(kRoutineTableSlot, kRoutineTableRecordSize, table.erased, sizeof table.routines,
                          sizeof table.erased + sizeof table.clean)) {
      mounted = clearUnlockOnClose = false;
      return false;
    }
    flash->setWriteEnabled(false);
  }
  mounted = true;
  clearUnlockOnClose = loadMaps;
  tableDirty = false;
  return true;
}

bool HXFlashFileSystem::mountUntilWrite() {
  if (!mount(false)) return false;
  upgradeOnWrite = true;
  return true;
}

// A mount made by mountUntilWrite becomes the writable one at its first write, so that a run that
// only reads never formats, repairs or rewrites anything.
bool HXFlashFileSystem::writable() {
  if (mounted && !clearUnlockOnClose && upgradeOnWrite) return mount(true);
  return true;
}

bool HXFlashFileSystem::format() {
  mounted = clearUnlockOnClose = true;
  for (int slot = 0; slot < kDirectoryEntries; ++slot) {
    if (kSlotAddresses[slot]) directory[slot] = kSlotAddresses[slot];
  }
  // An erased directory says nothing about the slots of the fixed layout: the routine table that
  // reads there is kept (a blank slot reads as an empty table), and written as the slot's record.
  if (!readLatestRecord(kRoutineTableSlot, kRoutineTableRecordSize, &table, 0, kRoutineTableRecordSize)) return false;
  return writeRecord(kRoutineTableSlot, &table, kRoutineTableRecordSize) && writeDirectory();
}

bool HXFlashFileSystem::close() {
  bool ok = true;
  if (tableDirty) {
    ok = writeRecord(kRoutineTableSlot, &table, kRoutineTableRecordSize);
    if (ok) tableDirty = false;
  }
  if (clearUnlockOnClose && flash) flash->clearWriteUnlock();
  mounted = clearUnlockOnClose = upgradeOnWrite = false;
  return ok;
}

uint32_t HXFlashFileSystem::slotAddress(int slot) const {
  return slot >= 0 && slot < kDirectoryEntries ? directory[slot] : kErased;
}

// ---- directory and slots ----

bool HXFlashFileSystem::writeDirectory() {
  if (!flash || !writable()) return false;
  uint8_t previous[kSectorSize];
  if (!flash->readPages(kDirectoryAddress, previous, kPagesPerSector)) return false;
  const uint32_t counter = wordAt(previous + kEraseCounterOffset);
  uint8_t image[kSectorSize];
  std::memset(image, 0xFF, sizeof image);
  std::memcpy(image, directory, kDirectoryBytes);
  putWord(image + kEraseCounterOffset, counter + 1);
  return replaceSector(kDirectoryAddress, image, previous, counter);
}

bool HXFlashFileSystem::writeWholeSlot(int slot, uint8_t* buffer) {
  const uint32_t address = slotAddress(slot);
  if (!flash || !buffer || !isSlotSector(address) || !writable()) return false;
  uint8_t previous[kSectorSize];
  if (!flash->readPages(address, previous, kPagesPerSector)) return false;
  const uint32_t counter = wordAt(previous + kEraseCounterOffset);
  putWord(buffer + kEraseCounterOffset, counter + 1);
  return replaceSector(address, buffer, previous, counter);
}

bool HXFlashFileSystem::readLatestRecord(int slot, uint32_t size, void* destination, uint32_t offset,
                                         uint32_t length) {
  const uint32_t address = slotAddress(slot);
  if (!flash || !destination || !isSlotSector(address) || size == 0 || size + 8 > kSectorSize ||
      uint64_t(offset) + length > size) {
    return false;
  }
  uint32_t mask = 0;
  if (!readWord(address + kRecordMaskOffset, mask)) return false;
  // The mask comes from flash: never follow it beyond the records a sector can hold.
  uint32_t count = std::min<uint32_t>(zeroBits(mask), (kSectorSize - 8) / size);
  if (count == 0) {
    std::memset(destination, 0xFF, length);
    return true;
  }
  return readBytes(address + (count - 1) * size + offset, destination, length);
}

bool HXFlashFileSystem::writeRecord(int slot, const void* data, uint32_t size) {
  const uint32_t address = slotAddress(slot);
  if (!flash || !data || !isSlotSector(address) || size == 0 || size + 8 > kSectorSize || !writable()) return false;
  uint32_t mask = 0;
  if (!readWord(address + kRecordMaskOffset, mask)) return false;
  const uint32_t count = zeroBits(mask);

  if (count != 0 && count != 32 && (count + 1) * size + 8 <= kSectorSize) {
    // Append, but only onto erased bytes: a record left half-written by a failed transfer is
    // not programmed over.
    uint8_t target[kSectorSize];
    const uint32_t at = address + count * size;
    if (!readBytes(at, target, size)) return false;
    if (allErased(target, size)) {
      if (!writeBytes(at, data, size)) return false;  // mask unchanged: the previous record stays the newest
      uint8_t control[kPageSize];
      if (!flash->readPages(address + kControlPageOffset, control, 1)) return false;
      putWord(control + (kRecordMaskOffset - kControlPageOffset), mask & (mask - 1));
      return flash->writePages(address + kControlPageOffset, control, 1);
    }
  }

  // Start the sector again with this record as its first.
  uint8_t previous[kSectorSize];
  if (!flash->readPages(address, previous, kPagesPerSector)) return false;
  const uint32_t counter = wordAt(previous + kEraseCounterOffset);
  uint8_t image[kSectorSize];
  std::memset(image, 0xFF, sizeof image);
  std::memcpy(image, data, size);
  putWord(image + kRecordMaskOffset, 0xFFFFFFFE);
  putWord(image + kEraseCounterOffset, counter + 1);
  return replaceSector(address, image, previous, counter);
}

bool HXFlashFileSystem::getDirectoryValue(int entry, uint32_t& value) const {
  if (!mounted) {
    std::printf("Needs to be open for reading.\n");
    return false;
  }
  value = directory[entry];
  return true;
}

bool HXFlashFileSystem::setDirectoryValue(int entry, uint32_t value) {
  if (!writable() || !isWritable()) {
    std::printf("Needs to be open for Writing.\n");
    return false;
  }
  if (value == directory[entry]) return true;
  const uint32_t old = directory[entry];
  directory[entry] = value;
  if (writeDirectory()) return true;
  directory[entry] = old;
  return false;
}

// ---- routine store ----

uint16_t HXFlashFileSystem::routineDescriptor(int number) const {
  return number >= 0 && number < kRoutineCount ? table.routines[number] : kNoRoutine;
}

int HXFlashFileSystem::readRoutine(int number, uint32_t* buffer) {
  if (number < 0 || number >= kRoutineCount || !buffer) return -1;
  const uint16_t descriptor = table.routines[number];
  if (!hasRoutine(descriptor)) return -1;
  const uint32_t bytes = routineBytes(descriptor);
  if (bytes == 0) return 0;
  if (!readBytes(kRoutineStore + (descriptor & 0x3FF) * kPageSize, buffer, bytes)) return -2;
  return int(bytes / 4);
}

bool HXFlashFileSystem::findBlock(uint32_t bytes, Block& found, const KeptPages& kept) const {
  const uint32_t block = blockBytes(bytes);
  int k = 0;
  while ((kPageSize << k) < block) ++k;
  const bool tight = block < bytes + 4;

  int bestCost = 255;
  for (int sector = 0; sector < kRoutineStoreSectors; ++sector) {
    uint16_t available = uint16_t(table.erased[sector] | ~table.clean[sector]);
    if (sector == kept.sector) available &= uint16_t(~kept.mask);
    const uint16_t abandoned = uint16_t(~table.erased[sector] & ~table.clean[sector]);
    int candidate = 0;
    auto search = [&](auto& self, int level, int first, bool rightMost, int& page) -> int {
      const uint16_t mask = pageMask(first, 1u << level);
      if ((available & mask) == mask) {
        if (level == k && rightMost && tight) return 255;  // would cover the erase counter
        page = first;
        return 16 * level + 17 - ((abandoned & mask) == 0 ? 1 : 0);
      }
      if (level == k) return 255;
      int leftPage = 0, rightPage = 0;
      const int half = 1 << (level - 1);
      const int left = self(self, level - 1, first, false, leftPage);
      const int right = self(self, level - 1, first + half, rightMost, rightPage);
      if (right <= left) {
        page = rightPage;
        return right;
      }
      page = leftPage;
      return left;
    };
    const int cost = search(search, 4, 0, true, candidate);
    if (cost < bestCost) {
      bestCost = cost;
      found.offset = (uint32_t(sector) * kPagesPerSector + uint32_t(candidate)) * kPageSize;
      found.pages = int(block / kPageSize);
    }
  }
  return bestCost < 255;
}

bool HXFlashFileSystem::programRoutine(int number, const Block& block, const uint32_t* words, int count,
                                       uint16_t descriptor) {
  const uint32_t bytes = uint32_t(count) * 4;
  const uint32_t pages = (bytes + kPageSize - 1) / kPageSize;
  const int sector = int(block.offset / kSectorSize);
  const uint32_t firstPage = block.offset % kSectorSize / kPageSize;
  uint8_t image[kSectorSize];
  std::memset(image, 0xFF, pages * kPageSize);
  std::memcpy(image, words, bytes);
  if (firstPage + pages == kPagesPerSector) {
    // The sector's last page carries its erase counter.
    uint32_t counter = 0;
    if (!readWord(kRoutineStore + uint32_t(sector) * kSectorSize + kEraseCounterOffset, counter)) return false;
    putWord(image + pages * kPageSize - 4, counter);
  }
  table.erased[sector] &= uint16_t(~pageMask(firstPage, uint32_t(block.pages)));
  tableDirty = true;
  if (!flash->writePages(kRoutineStore + block.offset, image, pages)) {
    // Partly programmed: the block waits for its sector to be rewritten; the old routine stays.
    table.clean[sector] &= uint16_t(~pageMask(firstPage, uint32_t(block.pages)));
    return false;
  }
  table.routines[number] = descriptor;
  return true;
}

bool HXFlashFileSystem::rewriteRoutineSector(int number, uint32_t offset, const uint32_t* words, int count,
                                             uint16_t descriptor, const KeptPages& kept) {
  const int sector = int(offset / kSectorSize);
  const uint32_t sectorAddress = kRoutineStore + uint32_t(sector) * kSectorSize;
  uint8_t previous[kSectorSize];
  if (!flash->readPages(sectorAddress, previous, kPagesPerSector)) return false;
  const uint32_t counter = wordAt(previous + kEraseCounterOffset);

  uint8_t image[kSectorSize];
  std::memcpy(image, previous, sizeof image);
  uint16_t abandoned = uint16_t(~table.erased[sector] & ~table.clean[sector]);
  if (sector == kept.sector) abandoned &= uint16_t(~kept.mask);
  for (uint32_t page = 0; page < kPagesPerSector; ++page) {
    if (abandoned >> page & 1) std::memset(image + page * kPageSize, 0xFF, kPageSize);
  }
  const uint32_t start = offset % kSectorSize;
  const uint32_t bytes = uint32_t(count) * 4;
  const uint32_t block = blockBytes(bytes);
  std::memset(image + start, 0xFF, std::min(block, kSectorDataBytes - start));
  std::memcpy(image + start, words, bytes);
  putWord(image + kEraseCounterOffset, counter + 1);

  if (!replaceSector(sectorAddress, image, previous, counter)) return false;  // maps still describe the flash
  table.erased[sector] |= abandoned;
  table.clean[sector] |= abandoned;
  table.erased[sector] &= uint16_t(~pageMask(start / kPageSize, block / kPageSize));
  if (abandoned) tableDirty = true;
  if (table.routines[number] != descriptor) {
    table.routines[number] = descriptor;
    tableDirty = true;
  }
  return true;
}

// Makes an old routine unreachable and marks its pages abandoned.
void HXFlashFileSystem::abandonBlock(uint16_t descriptor) {
  const uint32_t offset = (descriptor & 0x3FF) * kPageSize;
  const int sector = int(offset / kSectorSize);
  const uint32_t firstPage = offset % kSectorSize / kPageSize;
  const uint32_t pages = std::min(blockBytes(routineBytes(descriptor)) / kPageSize, kPagesPerSector - firstPage);
  uint8_t zeros[kPageSize] = {};
  if (firstPage == kPagesPerSector - 1) std::memset(zeros + kPageSize - 4, 0xFF, 4);  // keep the erase counter
  (void)flash->writePages(kRoutineStore + offset, zeros, 1);
  const uint16_t mask = pageMask(firstPage, pages);
  table.clean[sector] &= uint16_t(~(mask & ~table.erased[sector]));
  tableDirty = true;
}

bool HXFlashFileSystem::storeRoutine(int number, const uint32_t* words, int count) {
  if (!flash || number < 0 || number >= kRoutineCount || !words || count <= 0 || count > kMaxRoutineWords ||
      !writable() || !isWritable()) {
    return false;
  }
  const uint32_t bytes = uint32_t(count) * 4;
  const uint16_t old = table.routines[number];
  if (hasRoutine(old)) {
    const uint32_t offset = (old & 0x3FF) * kPageSize;
    const uint32_t oldBlock = blockBytes(routineBytes(old));
    if (oldBlock == blockBytes(bytes) && offset % kSectorSize + bytes <= kSectorDataBytes &&
        offset % kSectorSize + oldBlock <= kSectorSize) {
      return rewriteRoutineSector(number, offset, words, count, descriptorFor(offset, bytes), KeptPages{});
    }
  }
  // The new routine is written before the old one is given up, so a failure keeps the old one;
  // it never goes onto the old one's pages, which are zeroed once it stands.
  KeptPages kept;
  if (hasRoutine(old)) {
    const uint32_t offset = (old & 0x3FF) * kPageSize;
    const uint32_t firstPage = offset % kSectorSize / kPageSize;
    kept.sector = int(offset / kSectorSize);
    kept.mask = pageMask(firstPage, std::min(blockBytes(routineBytes(old)) / kPageSize, kPagesPerSector - firstPage));
  }
  Block block{};
  if (!findBlock(bytes, block, kept)) return false;
  const int sector = int(block.offset / kSectorSize);
  const uint16_t blockMask = pageMask(block.offset % kSectorSize / kPageSize, uint32_t(block.pages));
  bool reusesAbandoned = (table.erased[sector] & blockMask) != blockMask;
  if (!reusesAbandoned) {
    // The maps can call pages erased that are not (a format over old routines, a damaged record):
    // programming would merge the old bits into the new routine. Such a block is rewritten with its
    // sector instead, like an abandoned one.
    uint8_t current[kSectorSize];
    if (!flash->readPages(kRoutineStore + block.offset, current, uint32_t(block.pages))) return false;
    uint32_t checked = uint32_t(block.pages) * kPageSize;
    if (block.offset % kSectorSize + checked == kSectorSize) checked -= 4;  // the sector's erase counter
    if (!allErased(current, checked)) {
      table.erased[sector] &= uint16_t(~blockMask);
      table.clean[sector] &= uint16_t(~blockMask);
      tableDirty = true;
      reusesAbandoned = true;
    }
  }
  const uint16_t descriptor = descriptorFor(block.offset, bytes);
  const bool ok = reusesAbandoned ? rewriteRoutineSector(number, block.offset, words, count, descriptor, kept)
                                  : programRoutine(number, block, words, count, descriptor);
  if (!ok) return false;
  if (hasRoutine(old)) abandonBlock(old);
  return true;
}
