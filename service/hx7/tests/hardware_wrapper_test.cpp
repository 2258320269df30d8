// Decoding of the _PLD buffer into the location fields of the device record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "RecordingLogger.h"
#include "hx7/HardwareWrapper.h"

namespace {

// One row of the decoding table: six raw buffer bytes, the four fields they must produce, and the
// log text to expect.
struct PldCase {
    const char* name;
    // Bytes 16 to 19 form two little-endian 16-bit offsets: 18 and 19 give offsetX, 16 and 17 give
    // offsetY. For example, 0x64 and 0x05 make 0x0564, which is 1380.
    int byte8, byte14, byte16, byte17, byte18, byte19;
    int32_t panel, rotation, offsetX, offsetY;
    // Null skips the log check for that row; the fields are still compared.
    const char* record;
};

// Panel is the three bits above the low three of byte 8, so 0xFF yields 7. Rotation is the four
// bits at the same position in byte 14, in steps of 45 degrees rounded down to a multiple of 90: 3
// means 135 and yields 90. Counts above 7 yield 0. Panel 6 forces rotation and both offsets to 0
// whatever their bytes hold.
const PldCase kCases[] = {
    {"all zero", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "ACPI reports location (0,0) rotated by 0 degrees"},
    {"no panel hides the rest", 6 << 3, 4 << 3, 0x34, 0x12, 0x78, 0x56, 6, 0, 0, 0,
     "ACPI has no info about canera location - returning 0 as unknown"},
    {"panel bits only", 0xFF, 0, 0, 0, 0, 0, 7, 0, 0, 0, "ACPI reports location (0,0) rotated by 0 degrees"},
    {"front panel", 4 << 3, 0, 72, 0, 0x64, 0x05, 4, 0, 1380, 72, "ACPI reports location (1380,72) rotated by 0 degrees"},
    {"offsets are unsigned 16-bit", 0, 0, 0xFF, 0xFF, 0x01, 0x80, 0, 0, 0x8001, 0xFFFF,
     "ACPI reports location (32769,65535) rotated by 0 degrees"},
    {"rotation 1 (45)", 0, 1 << 3, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {"rotation 2 (90)", 0, 2 << 3, 0, 0, 0, 0, 0, 90, 0, 0, "ACPI reports location (0,0) rotated by 90 degrees"},
    {"rotation 3 (135)", 0, 3 << 3, 0, 0, 0, 0, 0, 90, 0, 0, nullptr},
    {"rotation 4 (180)", 0, 4 << 3, 0, 0, 0, 0, 0, 180, 0, 0, nullptr},
    {"rotation 5 (225)", 0, 5 << 3, 0, 0, 0, 0, 0, 180, 0, 0, nullptr},
    {"rotation 6 (270)", 0, 6 << 3, 0, 0, 0, 0, 0, 270, 0, 0, nullptr},
    {"rotation 7 (315)", 0, 7 << 3, 0, 0, 0, 0, 0, 270, 0, 0, "ACPI reports location (0,0) rotated by 270 degrees"},
    {"rotation 8 counts 0", 0, 8 << 3, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {"rotation 9 counts 0", 0, 9 << 3, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    {"rotation 15 counts 0", 0, 15 << 3, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
    // Neighbouring bits of the rotation byte (reference, order) do not leak into it.
    {"rotation beside other bits", 0, 0x80 | (6 << 3) | 0x07, 0, 0, 0, 0, 0, 270, 0, 0, nullptr},
};

TEST(HardwareWrapper, DecodesPanelRotationAndOffsets) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Created anew for each row and before the wrapper, because the check below expects
        // exactly one record from construction and query together.
        kivtest::RecordingLogger logger;
        logger.SetLevel(tqsdk::LOG_DEBUG);
        hx7::ACPI_PLD_BUFFER pld{};
        pld.fill(0);
        pld[0] = 0x02;
        pld[8] = uint8_t(c.byte8);
        pld[14] = uint8_t(c.byte14);
        pld[16] = uint8_t(c.byte16);
        pld[17] = uint8_t(c.byte17);
        pld[18] = uint8_t(c.byte18);
        pld[19] = uint8_t(c.byte19);
        hx7::HardwareWrapper wrapper(pld);

        _DeviceBaseInfo expected;
        // Clears padding as well as fields, since memcmp below compares the whole struct.
        std::memset(&expected, 0, sizeof expected);
        expected.panel = c.panel;
        expected.rotation = c.rotation;
        expected.offsetX = c.offsetX;
        expected.offsetY = c.offsetY;
        _DeviceBaseInfo info = wrapper.GetDeviceBaseInfo();
        EXPECT_EQ(info.panel, c.panel);
        EXPECT_EQ(info.rotation, c.rotation);
        EXPECT_EQ(info.offsetX, c.offsetX);
        EXPECT_EQ(info.offsetY, c.offsetY);
        EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0) << "a field besides the four is set";

        if (c.record) {
            auto records = logger.Records();
            // Stops the test before records[0] could index an empty list; later rows then do not
            // run.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, tqsdk::LOG_DEBUG);
            EXPECT_EQ(records[0].message, c.record);
        }
    }
}

TEST(HardwareWrapper, SharedAsTheCoreSeam) {
    hx7::ACPI_PLD_BUFFER pld{};
    pld[8] = 2 << 3;
    // Held through the interface pointer, so the call below goes through kiv::IHardwareWrapper.
    std::shared_ptr<kiv::IHardwareWrapper> hardware = std::make_shared<hx7::HardwareWrapper>(pld);
    EXPECT_EQ(hardware->GetDeviceBaseInfo().panel, 2);
}

}  // namespace
