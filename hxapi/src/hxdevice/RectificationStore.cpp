/*
 * Turns the left/right part of a calibration record into the rectification register blocks of both
 * imagers, by one of two ways. The stored way compiles one routine per usable format, stores it in
 * flash, and writes the set-up record of slot 2 after the last routine. The immediate way sends
 * the same sequence of addresses and values through the device. Both ways get their numbers from
 * blockFor and walk them with forEachRegister, which keeps the register order identical. Each way
 * validates the record first and throws when no format is usable.
 */
#include <cstring>
#include <stdexcept>

#include "flash/FlashLayout.h"
#include "flash/HXFlashFileSystem.h"
#include "flash/RoutineCompiler.h"
#include "hxdevice/HXDevice.h"
#include "hxdevice/RectificationSetup.h"

namespace {

// Copied bytewise because record offsets need not be aligned: the doubles start at byte 20, which
// is not a multiple of 8.
void putU32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void putDouble(uint8_t* at, double v) { std::memcpy(at, &v, 8); }

}  // namespace

namespace {

template <typename Write>
void forEachRegister(const RectificationSetup::ImagerBlock& b, uint32_t base, Write&& write) {
    // The 18 values take consecutive 4-byte addresses, so a block spans base to base + 68: the
    // left one ends at 0x100048, before the right one starts at 0x100050.
    uint32_t address = base;
    auto next = [&](int64_t v) {
        // Keeps the low 32 bits in two's complement, so -1 is written as 0xFFFFFFFF.
        write(address, static_cast<uint32_t>(static_cast<uint64_t>(v)));
        address += 4;
    };
    for (int64_t v : b.h) next(v);
    for (int64_t v : b.k) next(v);
    for (int64_t v : b.focal) next(v);
    for (int64_t v : b.principal) next(v);
}

RectificationSetup::ImagerBlock blockFor(const CalibRectParameters& r, int f, bool left, int c, int d) {
    const RectificationSetup::ImagerGeometry g = RectificationSetup::imagerGeometry(r, f, left);
    return RectificationSetup::imagerFixedPoint(g.h, g.k, g.focal, g.principal, c, d);
}

}  // namespace

void RectificationSetup::emitImagerBlock(const ImagerBlock& block, uint32_t base, RoutineCompiler& compiler) {
    forEachRegister(block, base,
                    [&](uint32_t address, uint32_t value) { compiler.writeRegister(address, value); });
}

void RectificationSetup::writeImagerBlock(const ImagerBlock& block, uint32_t base) {
    forEachRegister(block, base,
                    [&](uint32_t address, uint32_t value) { device->WriteRegister(address, value); });
}

// --- the two ways ---

bool RectificationSetup::buildFormatRoutine(const CalibRectParameters& r, int f, double& value,
                                            int versionFlag) {
    // Must come first, because f indexes the offset tables and modesLR below.
    if (f < 0 || f > 2) throw std::runtime_error("Bad image format");
    // Both blocks are computed first, so that a value out of range stores nothing.
    const ImagerBlock left = blockFor(r, f, true, kColumnOffset[f], kRowOffset[f]);
    const ImagerBlock right = blockFor(r, f, false, kColumnOffset[f], kRowOffset[f]);
    value = -(static_cast<double>(r.B[0]) * static_cast<double>(r.modesLR[0][f].rfx));

    uint32_t buffer[kRoutineBufferWords];
    RoutineCompiler compiler;
    compiler.attachBuffer(buffer);
    compiler.startRoutine(kFirstRoutine + f, 0, 0, versionFlag);
    emitImagerBlock(left, kLeftBlockBase, compiler);
    emitImagerBlock(right, kRightBlockBase, compiler);
    // The closing registers follow both blocks, the same order as in writeFormatRegisters.
    compiler.writeRegister(kClosingRegister0, 0);
    compiler.writeRegister(kClosingRegister1, 0);
    compiler.endRoutine();
    uint32_t* words = nullptr;
    int count = 0;
    compiler.finish(words, count);
    return fileSystem->storeRoutine(kFirstRoutine + f, words, count);
}

bool RectificationSetup::storeFullModes(const CalibRectParameters& r) {
    if (!isValidForRectification(r)) throw std::runtime_error("Invalid calib rect parameters");
    uint8_t setup[kSetupRecordSize];
    std::memset(setup, 0xFF, sizeof setup);
    // An empty slot reads as erased bytes, which the new record then starts from. A read that
    // failed would rewrite the record's other fields with whatever the buffer held: store nothing.
    if (!fileSystem->readLatestRecord(kSetupSlot, kSetupRecordSize, setup, 0, kSetupRecordSize)) {
        throw std::runtime_error("Failed to read the rectification setup record.");
    }

    bool any = false;
    for (int f = 0; f < 3; ++f) {
        // A skipped format keeps the value the slot's previous record held for it.
        if (!isFormatUsable(r, f)) continue;
        double value = 0.0;
        // A failure here leaves routines of earlier formats already stored, while the set-up
        // record stays unwritten.
        if (!buildFormatRoutine(r, f, value, f == 2 ? 1 : 0)) {
            throw std::runtime_error("Failed to setup the rectification routine foe full mode.");
        }
        // The values land at bytes 20, 28 and 36; the last ends at 43, so format 2's column offset
        // follows at 44.
        putDouble(setup + 20 + 8 * f, value);
        if (f == 2) putU32(setup + 44, 156);
        any = true;
    }
    if (!any) throw std::runtime_error("Failed to get any mode");
    putU32(setup + 4, 1000);
    putU32(setup + 8, 0);
    putU32(setup + 12, 65535);
    putU32(setup + 16, 0);
    return fileSystem->writeRecord(kSetupSlot, setup, kSetupRecordSize);
}

// The column offset comes from the caller because format 2 may use 0 or 156. Both blocks are
// computed before the first write, so a throw leaves the registers untouched.
void RectificationSetup::writeFormatRegisters(const CalibRectParameters& r, int f, int c) {
    if (f < 0 || f > 2) throw std::runtime_error("Bad image format");
    const ImagerBlock left = blockFor(r, f, true, c, kRowOffset[f]);
    const ImagerBlock right = blockFor(r, f, false, c, kRowOffset[f]);
    writeImagerBlock(left, kLeftBlockBase);
    writeImagerBlock(right, kRightBlockBase);
    device->WriteRegister(kClosingRegister0, 0);
    device->WriteRegister(kClosingRegister1, 0);
}

void RectificationSetup::applyFullModes(const CalibRectParameters& r) {
    if (!isValidForRectification(r)) throw std::runtime_error("Invalid calib rect parameters");
    int columnOffset[3] = {-1, -1, -1};  // -1: the format is not set up
    for (int f = 0; f < 3; ++f) {
        if (!isFormatUsable(r, f)) continue;
        int c = kColumnOffset[f];
        if (f == 2) {
            // The 156-column offset belongs to routines built with version 0.0.1 (see storeFullModes).
            c = 0;
            // Without a file system, or with a descriptor of 0 or 0xFFFF, no routine is looked up
            // and c stays 0.
            const uint16_t descriptor =
                fileSystem ? fileSystem->routineDescriptor(kFirstRoutine + 2) : 0xFFFF;
            if (descriptor != 0xFFFF && descriptor != 0) {
                uint8_t start[4] = {0, 0, 0, 0};
                // The low ten bits are a page index into the routine store: 0x0403 selects page 3.
                const uint32_t address = hxflash::kRoutineStore + (descriptor & 0x3FFu) * hxflash::kPageSize;
                if (fileSystem->read(address, start, 4)) {
                    uint32_t word = 0;
                    std::memcpy(&word, start, 4);
                    // The low 24 bits of the routine's first word decide; if they are zero, or the
                    // read fails, c stays 0.
                    if ((word & 0xFFFFFFu) != 0) c = 156;
                }
            }
        }
        columnOffset[f] = c;
    }
    bool any = false;
    for (int f = 0; f < 3; ++f) {
        if (columnOffset[f] < 0) continue;
        // Every format's values are checked before the first register is written, so a value out
        // of range leaves the registers as they were.
        blockFor(r, f, true, columnOffset[f], kRowOffset[f]);
        // The results are dropped; these calls matter for their throw, and writeFormatRegisters
        // computes the blocks again.
        blockFor(r, f, false, columnOffset[f], kRowOffset[f]);
        any = true;
    }
    if (!any) throw std::runtime_error("Failed to get any mode");
    for (int f = 0; f < 3; ++f)
        if (columnOffset[f] >= 0) writeFormatRegisters(r, f, columnOffset[f]);
}
