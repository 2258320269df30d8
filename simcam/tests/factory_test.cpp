// The factory image: layout, directory, calibration slots with the packed record and head block,
// boot partitions whose manifests match their images.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "simcam/Camera.h"
#include "simcam/FactoryImage.h"

namespace simcam {
namespace {

// The flash structures around the calibration are little-endian, while the packed calibration
// record is big-endian. The helpers be and beFloat are for the record alone; mixing them up gives
// plausible but wrong numbers.
uint32_t le(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint32_t be(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
float beFloat(const std::vector<uint8_t>& b, size_t at) {
    uint32_t bits = be(b, at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

class FactoryImageTest : public ::testing::Test {
protected:
    // Both settings can be found again in the image: the serial 4711 in the calibration slots and
    // 0x01000300 in word 6 of the directory.
    void SetUp() override { buildFactoryImage(flash, FactorySettings{4711, 0x01000300}); }
    std::vector<uint8_t> at(uint32_t address, uint32_t length) {
        std::vector<uint8_t> out(length);
        EXPECT_TRUE(flash.read(address, out));
        return out;
    }
    Flash flash;
};

TEST_F(FactoryImageTest, DirectoryNamesTheSlots) {
    auto dir = at(kDirectorySector, 256);
    // Word 5 is left erased, and word 6 is the value from the settings and not a slot address.
    const uint32_t expected[11] = {0xA1000, 0xA2000, 0xA3000, 0xA4000, 0xA5000, 0xFFFFFFFF,
                                   0x01000300, 0xA6000, 0xA7000, 0xA8000, 0xA9000};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(le(dir, 4 * i), expected[i]) << i;
    // Eleven words take 44 bytes, so the filler starts there.
    for (size_t i = 44; i < 256; ++i) ASSERT_EQ(dir[i], 0xFF) << i;
    EXPECT_EQ(flash.word(kDirectorySector + kEraseCounterOffset), 0u);
}

TEST_F(FactoryImageTest, CalibrationSlotsHoldRecordHeadAndCounter) {
    auto packed = packCalibration(factoryCalibration());
    ASSERT_EQ(packed.size(), kPackedCalibrationSize);
    // The recovery slot is a full copy of the normal one, so both must pass the same checks.
    for (uint32_t slot : {kCalibrationSlot, kRecoveryCalibrationSlot}) {
        SCOPED_TRACE(slot);
        auto s = at(slot, kSectorSize);
        EXPECT_TRUE(std::equal(packed.begin(), packed.end(), s.begin()));
        // The head block starts at 2048. What lies between the packed record and it must stay
        // erased.
        for (size_t i = kPackedCalibrationSize; i < 2048; ++i) ASSERT_EQ(s[i], 0xFF) << i;
        EXPECT_EQ(le(s, 2048), 4711u);       // serial number, where the camera list reads it
        EXPECT_EQ(le(s, 2048 + 848), 12u);   // head version
        EXPECT_EQ(le(s, 2048 + 112), 0u);    // OEM id
        EXPECT_EQ(le(s, 2048 + 124), 2u);    // emitter type
        EXPECT_EQ(le(s, 4092), 0u);          // erase counter
    }
}

TEST_F(FactoryImageTest, PackedRecordIsBigEndianVersionTwo) {
    auto p = packCalibration(factoryCalibration());
    EXPECT_EQ(be(p, 0), 2u);
    // The counts are 16-bit and follow each other from byte 4; the intrinsics start at byte 16.
    EXPECT_EQ(p[4] << 8 | p[5], 1);    // numIntrinsicsRight
    EXPECT_EQ(p[6] << 8 | p[7], 2);    // numIntrinsicsThird
    EXPECT_EQ(p[8] << 8 | p[9], 0);    // numIntrinsicsPlatform
    EXPECT_EQ(p[10] << 8 | p[11], 3);  // numRectifiedModesLR
    EXPECT_EQ(p[12] << 8 | p[13], 1);  // numRectifiedModesThird
    EXPECT_EQ(beFloat(p, 16), 580.0f);      // intrinsicsLeft.fx
    EXPECT_EQ(be(p, 16 + 36), 640u);         // intrinsicsLeft.w
    EXPECT_EQ(be(p, 16 + 40), 480u);
    // One set of intrinsics is 11 words or 44 bytes, so the right imager follows the left at 16 +
    // 44 = 60.
    EXPECT_EQ(beFloat(p, 60), 578.6f);      // intrinsicsRight[0].fx
    // 148 - 60 = 88, room for two right sets although the count above is 1. Arrays take their full
    // size in the record whatever the counts say, so offsets do not move with them.
    EXPECT_EQ(be(p, 148 + 36), 1920u);       // intrinsicsThird[0].w
    EXPECT_EQ(be(p, 148 + 44 + 36), 640u);   // intrinsicsThird[1].w
    EXPECT_EQ(beFloat(p, 456), 580.938721f);  // modesLR[0][0].rfx
    // A mode is 24 bytes, with its width at 16 and its height at 20.
    EXPECT_EQ(be(p, 456 + 24 + 16), 492u);   // modesLR[0][1].rw
    EXPECT_EQ(be(p, 456 + 48 + 20), 252u);   // modesLR[0][2].rh
    EXPECT_EQ(beFloat(p, 648), 1412.22632f);  // modesThird[0][0][0].rfx
    // 648 - 456 = 192 bytes, which leaves room for eight left/right modes; three are in use.
    EXPECT_EQ(be(p, 648 + 3 * 24 + 16), 640u);  // modesThird[0][1][0].rw
    // Three modes of 24 bytes separate one resolution of the third imager from the next.
    EXPECT_EQ(beFloat(p, 1272), 0.99998629f);   // Rleft[0][0]
    EXPECT_EQ(beFloat(p, 1344 + 8), 0.00523596f);  // Rright[0][2]
    EXPECT_EQ(beFloat(p, 1560), -70.0f);    // B[0]
    EXPECT_EQ(beFloat(p, 1568), -25.0f);    // T[0][0]
    EXPECT_EQ(beFloat(p, 1616), 1.0f);      // Rworld[0]
    EXPECT_EQ(beFloat(p, 1616 + 16), 1.0f);  // Rworld[4]
    EXPECT_EQ(be(p, 1660), 0u);             // Tworld[2]
}

// The rig is sound and its modes are the widest it allows: every rectified mode's border lands
// inside its raw image (the coverage rule of the host's plausibility check, to float rounding) and
// touches the border of the imager that limits the common field of view.
float margin(const IntrinsicsRectified& m, const IntrinsicsRaw& n, const float* R) {
    float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    auto map = [&](float u, float v) {
        // Undoes the rectified projection: the pixel becomes a ray with a depth of 1.
        float ray[3] = {(u - m.rpx) / m.rfx, (v - m.rpy) / m.rfy, 1};
        double q[3];
        // R is stored by rows and applied as it stands, turning the rectified ray into the raw
        // imager's frame.
        for (int r = 0; r < 3; ++r) q[r] = double(R[3 * r]) * ray[0] + double(R[3 * r + 1]) * ray[1] + double(R[3 * r + 2]) * ray[2];
        double x = float(q[0]) / float(q[2]), y = float(q[1]) / float(q[2]);
        // k[0], k[1] and k[4] belong to the radial polynomial, k[2] and k[3] to the tangential
        // terms below.
        double r2 = x * x + y * y, radial = 1 + n.k[0] * r2 + n.k[1] * r2 * r2 + n.k[4] * r2 * r2 * r2;
        double xr = x * radial, yr = y * radial;
        // The tangential terms use the coordinates after radial scaling, but r2 is still the one
        // from before it. Feeding in x and y instead would be a different lens model and would
        // move the border.
        double xd = xr + 2 * n.k[2] * xr * yr + n.k[3] * (r2 + 2 * xr * xr);
        double yd = yr + n.k[2] * (r2 + 2 * yr * yr) + 2 * n.k[3] * xr * yr;
        float X = float(xd * n.fx + n.px), Y = float(yd * n.fy + n.py);
        minX = std::min(minX, X), maxX = std::max(maxX, X), minY = std::min(minY, Y), maxY = std::max(maxY, Y);
    };
    // Walking the outline is enough, because under a smooth mapping the extreme positions come
    // from the border and not from the inside.
    for (uint32_t v = 0; v < m.rh; ++v) map(0, float(v)), map(float(m.rw - 1), float(v));
    for (uint32_t u = 0; u < m.rw; ++u) map(float(u), 0), map(float(u), float(m.rh - 1));
    // The smallest distance in pixels to any raw edge, negative when the mode reaches outside. For
    // a raw width of 640, a largest X of 638.2 leaves 639 - 638.2 = 0.8.
    return std::min({minX, minY, float(n.w - 1) - maxX, float(n.h - 1) - maxY});
}

TEST(FactoryCalibration, ModesStayInsideTheRawImages) {
    auto c = factoryCalibration();
    for (int j = 0; j < c.numRectifiedModesLR; ++j) {
        SCOPED_TRACE(j);
        // Both imagers share the rectified mode; intrinsics and rotation are their own.
        const float left = margin(c.modesLR[0][j], c.intrinsicsLeft, c.Rleft[0]);
        const float right = margin(c.modesLR[0][j], c.intrinsicsRight[0], c.Rright[0]);
        EXPECT_GT(left, -0.01f);
        EXPECT_GT(right, -0.01f);
        // It is enough that one imager is within 1.5 pixels of its edge. The other may have room
        // to spare, since the mode must fit both.
        EXPECT_LT(std::min(left, right), 1.5f);
    }
    for (int t = 0; t < c.numIntrinsicsThird; ++t) {
        SCOPED_TRACE(t);
        // A single imager limits this mode, so the same margin has to meet both bounds.
        const float third = margin(c.modesThird[0][t][0], c.intrinsicsThird[t], c.Rthird[0]);
        EXPECT_GT(third, -0.01f);
        EXPECT_LT(third, 1.5f);
    }
}

TEST_F(FactoryImageTest, RoutineTableNamesTheRectificationRoutines) {
    // A record in use is marked by a cleared bit, and bit 0 stands for the first one. Clearing
    // bits needs no erase in NOR flash.
    EXPECT_EQ(flash.word(kRoutineTableSlot + kRecordMaskOffset), 0xFFFFFFFEu);  // one record
    auto record = at(kRoutineTableSlot, 768);
    // The 768 bytes are 384 little-endian 16-bit numbers: 256 table entries, then 128 words that
    // mark programmed pages.
    auto u16 = [&](size_t i) { return uint16_t(record[2 * i] | record[2 * i + 1] << 8); };
    for (size_t i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        // 78 words = 312 bytes: 5 units of 64 bytes, in the 512-byte block at page 2 x (i - 11).
        uint16_t expected = i >= 11 && i <= 13 ? uint16_t(5 << 10 | 2 * (i - 11)) : 0xFFFF;
        EXPECT_EQ(u16(i), expected);
    }
    // Three routines of two pages each clear the six low bits: 0xFFFF becomes 0xFFC0.
    EXPECT_EQ(u16(256), 0xFFC0);  // pages 0-5 of sector 0 programmed
    for (size_t i = 257; i < 384; ++i) ASSERT_EQ(u16(i), 0xFFFF) << i;
    for (int f = 0; f < 3; ++f) {
        auto words = rectificationRoutine(factoryCalibration(), f);
        for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(flash.word(kRoutineStore + 512 * f + 4 * i), words[i]);
        // The word after the routine is still erased, so nothing beyond its own length was written
        // into the block.
        EXPECT_EQ(flash.word(kRoutineStore + 512 * f + 4 * words.size()), 0xFFFFFFFFu);
    }
    // Three blocks of 512 bytes end at 0x600; the remainder of the store is blank.
    EXPECT_EQ(at(kRoutineStore + 0x600, 0x40000 - 0x600), std::vector<uint8_t>(0x40000 - 0x600, 0xFF));
}

TEST_F(FactoryImageTest, SetUpRecordAndOtherSectors) {
    EXPECT_EQ(flash.word(kRectSetupSlot + kRecordMaskOffset), 0xFFFFFFFEu);
    auto record = at(kRectSetupSlot, 1024);
    EXPECT_EQ(le(record, 0), 0xFFFFFFFFu);
    // 1000, and the 0 and 65535 after it, are the numbers with which the depth units and depth
    // range controls power on.
    EXPECT_EQ(le(record, 4), 1000u);
    EXPECT_EQ(le(record, 8), 0u);
    EXPECT_EQ(le(record, 12), 65535u);
    EXPECT_EQ(le(record, 16), 0u);
    // -(B x rfx) of each format, B = -70.
    const double expected[3] = {70.0 * double(580.938721f), 70.0 * double(448.025299f),
                                70.0 * double(303.11145f)};
    for (int f = 0; f < 3; ++f) {
        double v;
        // The three doubles start at byte 20, not a multiple of 8, so they are copied out. They
        // end at byte 44, where the next word stands.
        std::memcpy(&v, record.data() + 20 + 8 * f, 8);
        // Compared exactly: the expected values are widened from float to double before the
        // multiplication, and the record must be computed the same way.
        EXPECT_EQ(v, expected[f]);
    }
    // The same 156 columns by which the rectification routine shifts format 2.
    EXPECT_EQ(le(record, 44), 156u);
    for (size_t i = 48; i < 1024; ++i) ASSERT_EQ(record[i], 0xFF) << i;
    EXPECT_EQ(at(kCompanionStatusSector, 1)[0], 0);
    EXPECT_EQ(at(kSignatureSector, 0x2000), std::vector<uint8_t>(0x2000, 0xFF));
}

TEST(RectificationRoutine, WordsOfEachFormat) {
    auto c = factoryCalibration();
    auto f0 = rectificationRoutine(c, 0), f2 = rectificationRoutine(c, 2);
    // One opening word, 38 pairs of address and value, and one closing word: 1 + 76 + 1 = 78.
    // Addresses sit at odd indices, and value n is at 2 + 2 * n.
    ASSERT_EQ(f0.size(), 78u);
    EXPECT_EQ(f0[0], 0x0B000000u);
    EXPECT_EQ(f2[0], 0x0D000001u);
    EXPECT_EQ(f0[1], 0xC0100004u);
    EXPECT_EQ(f0[37], 0xC0100050u);
    EXPECT_EQ(f0[73], 0xC0100148u);
    EXPECT_EQ(f0[75], 0xC010014Cu);
    EXPECT_EQ(f0[77], 0x28000000u);
    // H[0][0] = R[0][0] / rfx at 2^30; fx at 2^6 (580 x 64); px at 2^8 (319.2 x 256 rounded).
    EXPECT_EQ(f0[2], uint32_t(std::floor(double(0.99998629f) / double(580.938721f) * (1 << 30) + 0.5)));
    EXPECT_EQ(f0[2 + 2 * 14], 37120u);
    // 319.2 x 256 = 81715.2, stored as 81715.
    EXPECT_EQ(f0[2 + 2 * 16], uint32_t(std::floor(double(319.2f) * 256 + 0.5)));
    // k[3] of the left imager is negative: two's complement.
    EXPECT_EQ(int32_t(f0[2 + 2 * 12]), int32_t(std::floor(double(-0.0003f) * (1 << 25) + 0.5)));
    // Format 2 shifts H[r][2] by 156 columns and 114 rows of its own mode.
    const auto& m = c.modesLR[0][2];
    // H is R times the inverse of the mode's projection: the first two columns scale with u and v,
    // and the third is the ray of pixel (0, 0).
    double h00 = double(c.Rleft[0][0]) / m.rfx, h01 = double(c.Rleft[0][1]) / m.rfy;
    double h02 = double(c.Rleft[0][0]) * (-double(m.rpx) / m.rfx) + double(c.Rleft[0][1]) * (-double(m.rpy) / m.rfy) +
                 double(c.Rleft[0][2]);
    // With the shift, pixel (156, 114) gets the ray that (0, 0) had before. The 114 rows fit the
    // mode's height: 252 + 2 x 114 = 480.
    EXPECT_EQ(int32_t(f2[2 + 2 * 2]), int32_t(std::floor((h02 - 156 * h00 - 114 * h01) * (1 << 30) + 0.5)));
}

TEST_F(FactoryImageTest, BootPartitionsCarryValidManifestsAndMatchingDigests) {
    struct Case {
        uint32_t base, kind;
    } cases[] = {{kMainPartition, kImageKindMain}, {kRecoveryPartition, kImageKindRecovery}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        auto p = at(c.base, kPartitionSize);
        EXPECT_EQ(le(p, 0), kManifestFormat);
        EXPECT_EQ(std::memcmp(p.data() + 4, kValidPartitionMarker, 16), 0);
        EXPECT_EQ(le(p, 20), c.kind);
        // Each image has a size, a load base and a 32-byte digest in the manifest: from byte 24
        // for the first one, from byte 64 for the second.
        uint32_t size64 = le(p, 24), size256 = le(p, 64);
        EXPECT_EQ(le(p, 28), kImage64Base);
        EXPECT_EQ(le(p, 68), kImage256Base);
        // An ASSERT, because the digests below would read past the partition if the sizes did not
        // fit.
        ASSERT_LE(kManifestSize + size64 + size256, kPartitionSize);
        auto d64 = sha256(p.data() + kManifestSize, size64);
        // The second image follows the first without a gap, so its start depends on size64.
        auto d256 = sha256(p.data() + kManifestSize + size64, size256);
        EXPECT_EQ(std::memcmp(p.data() + 32, d64.data(), 32), 0);
        EXPECT_EQ(std::memcmp(p.data() + 72, d256.data(), 32), 0);
    }
}

TEST(Sha256, KnownDigests) {
    auto hex = [](const std::array<uint8_t, 32>& d) {
        std::string s;
        // Two hex digits and the closing zero.
        char buf[3];
        for (uint8_t b : d) std::snprintf(buf, sizeof buf, "%02x", b), s += buf;
        return s;
    };
    EXPECT_EQ(hex(sha256(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const char* abc = "abc";
    EXPECT_EQ(hex(sha256(reinterpret_cast<const uint8_t*>(abc), 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes leave no room for the length field in the first 64-byte block, so the padding runs
    // into a second one. The two shorter inputs fit in a single block.
    std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(hex(sha256(reinterpret_cast<const uint8_t*>(two.data()), two.size())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(FactoryCamera, NewCameraCarriesTheImageWithItsSerial) {
    CameraConfig config;
    config.serial = 99;
    config.clock = std::make_shared<platform::FakeClock>();
    auto camera = Camera::create(config);
    auto head = camera->readFlash(kCalibrationSlot + kModuleInfoOffset, 4);
    EXPECT_EQ(le(head, 0), 99u);
    // The serial 99 is still set in this config, and blank flash must win over it: not one byte of
    // the image may be written.
    config.blankFlash = true;
    auto blank = Camera::create(config);
    EXPECT_EQ(blank->readFlash(0, kFlashSize), std::vector<uint8_t>(kFlashSize, 0xFF));
}

}  // namespace
}  // namespace simcam
