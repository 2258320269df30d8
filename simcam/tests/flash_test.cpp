// The NOR flash model on its own: programming clears bits only, erase works on whole sectors,
// nothing outside the 1 MB is touched.

#include <gtest/gtest.h>

#include "simcam/Flash.h"

namespace simcam {
namespace {

// Checks the flash model without a camera around it: programming ANDs new bytes into old ones, an
// erase sets the whole sector around an address to 0xFF, and ranges past the end are refused.
TEST(Flash, ProgrammingOnlyClearsBits) {
    Flash flash;
    const uint8_t first[] = {0xF0, 0x0F, 0xAA};
    const uint8_t second[] = {0xCC, 0xFF, 0x55};
    ASSERT_TRUE(flash.program(0x1000, first));
    // 0xF0 & 0xCC = 0xC0, 0x0F & 0xFF = 0x0F, 0xAA & 0x55 = 0x00.
    ASSERT_TRUE(flash.program(0x1000, second));
    uint8_t out[3];
    ASSERT_TRUE(flash.read(0x1000, out));
    EXPECT_EQ(out[0], 0xC0);
    EXPECT_EQ(out[1], 0x0F);
    EXPECT_EQ(out[2], 0x00);
}

TEST(Flash, EraseSetsTheWholeSectorAndNothingElse) {
    Flash flash;
    // New flash is already 0xFF, so an erase would show nothing without this.
    std::fill(flash.bytes().begin(), flash.bytes().end(), uint8_t{0});
    ASSERT_TRUE(flash.eraseSector(0x5123));
    for (uint32_t a = 0x5000; a < 0x6000; ++a) ASSERT_EQ(flash.bytes()[a], 0xFF) << a;
    EXPECT_EQ(flash.bytes()[0x4FFF], 0);
    EXPECT_EQ(flash.bytes()[0x6000], 0);
    ASSERT_TRUE(flash.eraseSector(kFlashSize - 1));
    EXPECT_EQ(flash.bytes()[kFlashSize - kSectorSize], 0xFF);
}

TEST(Flash, RangesOutsideTheFlashAreRefused) {
    Flash flash;
    uint8_t page[256] = {};
    // 256 bytes from here would end one byte past the flash.
    EXPECT_FALSE(flash.program(kFlashSize - 255, page));
    EXPECT_FALSE(flash.read(kFlashSize, std::span<uint8_t>(page, 1)));
    EXPECT_TRUE(flash.read(kFlashSize - 256, page));
    EXPECT_FALSE(flash.eraseSector(kFlashSize));
    // A word crossing the end reads as blank flash.
    EXPECT_EQ(flash.word(kFlashSize - 2), 0xFFFFFFFFu);
    EXPECT_EQ(flash.bytes(), std::vector<uint8_t>(kFlashSize, 0xFF));
}

}  // namespace
}  // namespace simcam
