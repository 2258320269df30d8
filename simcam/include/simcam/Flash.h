#pragma once
// The module's 1 MB NOR flash: programming only clears bits, an erase sets a whole 4 KB sector
// to 0xFF. Not thread-safe: the camera guards it with its own lock.

#include <cstdint>
#include <span>
#include <vector>

#include "simcam/Wire.h"

namespace simcam {

class Flash {
public:
    Flash() : bytes_(kFlashSize, 0xFF) {}

    // False (nothing changed) when the range leaves the flash.
    bool read(uint32_t address, std::span<uint8_t> out) const;
    // NOR programming: each byte becomes old & new.
    bool program(uint32_t address, std::span<const uint8_t> data);
    // Erases the sector that holds address.
    bool eraseSector(uint32_t address);

    // Direct access for building images and for tests (no NOR rule applied).
    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint32_t word(uint32_t address) const;  // little-endian u32

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace simcam
