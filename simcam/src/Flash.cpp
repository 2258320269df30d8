/*
 * Models NOR flash as a byte array in which programming can clear bits but not set them, erasing
 * works on whole sectors, and a range that does not fit is refused before a byte is touched.
 */
#include "simcam/Flash.h"

#include <algorithm>

namespace simcam {
namespace {
bool inside(uint32_t address, size_t length) {
    // Comparing with the room left, instead of adding, keeps a huge length from wrapping round.
    return address <= kFlashSize && length <= kFlashSize - address;
}
}  // namespace

bool Flash::read(uint32_t address, std::span<uint8_t> out) const {
    if (!inside(address, out.size())) return false;
    std::copy_n(bytes_.begin() + address, out.size(), out.begin());
    return true;
}

bool Flash::program(uint32_t address, std::span<const uint8_t> data) {
    if (!inside(address, data.size())) return false;
    for (size_t i = 0; i < data.size(); ++i) bytes_[address + i] &= data[i];
    return true;
}

bool Flash::eraseSector(uint32_t address) {
    if (address >= kFlashSize) return false;
    // Rounds down by masking, which needs a power-of-two sector size: 0xA4123 gives 0xA4000.
    uint32_t start = address & ~(kSectorSize - 1);
    std::fill_n(bytes_.begin() + start, kSectorSize, uint8_t{0xFF});
    return true;
}

uint32_t Flash::word(uint32_t address) const {
    // Out of range reads like an erased word.
    if (!inside(address, 4)) return 0xFFFFFFFF;
    return uint32_t(bytes_[address]) | uint32_t(bytes_[address + 1]) << 8 | uint32_t(bytes_[address + 2]) << 16 |
           uint32_t(bytes_[address + 3]) << 24;
}

}  // namespace simcam
