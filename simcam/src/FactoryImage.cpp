/*
 * Builds the flash content of a camera as it leaves the factory. buildFactoryImage erases
 * everything to 0xFF, then lays down two firmware partitions, the directory, two copies of the
 * calibration, and the rectification routines with their set-up record. One set of calibration
 * values feeds the packed record, the routine words and the disparity factors, so these agree with
 * each other. The packed record is big-endian, while the integers around it are written
 * little-endian.
 */
#include "simcam/FactoryImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/bcrypt.h"

namespace simcam {
namespace {

// Big-endian writer of the packed calibration form.
class BigEndianWriter {
public:
    void u16(uint16_t v) { bytes_.push_back(uint8_t(v >> 8)), bytes_.push_back(uint8_t(v)); }
    void u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(uint8_t(v >> shift));
    }
    void f32(float v) {
        // Copies the bit pattern instead of converting the value: 1.0f becomes 0x3F800000 and is
        // written as 3F 80 00 00.
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void raw(const IntrinsicsRaw& in) {
        f32(in.fx), f32(in.fy), f32(in.px), f32(in.py);
        for (float k : in.k) f32(k);
        u32(in.w), u32(in.h);
    }
    void rect(const IntrinsicsRectified& in) {
        f32(in.rfx), f32(in.rfy), f32(in.rpx), f32(in.rpy);
        u32(in.rw), u32(in.rh);
    }
    void floats(const float* v, size_t n) {
        for (size_t i = 0; i < n; ++i) f32(v[i]);
    }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Stores little-endian, byte by byte, so the target needs no alignment; factoryHeadBlock relies on
// this for offset 1975.
void putU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

// Deterministic filler for the firmware images (their content means nothing to the model).
void fillPattern(uint8_t* out, size_t n, uint32_t seed) {
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of this kind of generator repeat after short
        // periods.
        out[i] = uint8_t(x >> 24);
    }
}

// Lays out manifest, 64 image and 256 image back to back, then copies the result to base in one
// go. The manifest holds the digests of both images, so their content must be final before it is
// filled in.
void writePartition(Flash& flash, uint32_t base, uint32_t kind, uint32_t seed, const std::string& version) {
    constexpr uint32_t size64 = 0x6000, size256 = 0x24000;
    std::vector<uint8_t> image(kManifestSize + size64 + size256);
    fillPattern(image.data() + kManifestSize, size64, seed);
    fillPattern(image.data() + kManifestSize + size64, size256, seed * 7 + 1);
    // The version text must go in before the digest below is taken, or the partition would fail
    // its digest check at boot. The 16 bytes are cleared first, so a shorter text is padded with
    // zeros; one of 16 characters or more fills the field without a terminator.
    std::memcpy(image.data() + kManifestSize, kFirmwareVersionTag, 8);
    std::memset(image.data() + kManifestSize + 8, 0, 16);
    std::memcpy(image.data() + kManifestSize + 8, version.data(), std::min<size_t>(16, version.size()));
    uint8_t* m = image.data();
    putU32(m + 0, kManifestFormat);
    std::memcpy(m + 4, kValidPartitionMarker, 16);
    putU32(m + 20, kind);
    putU32(m + 24, size64);
    putU32(m + 28, kImage64Base);
    auto d64 = sha256(m + kManifestSize, size64);
    std::memcpy(m + 32, d64.data(), 32);
    putU32(m + 64, size256);
    putU32(m + 68, kImage256Base);
    auto d256 = sha256(m + kManifestSize + size64, size256);
    std::memcpy(m + 72, d256.data(), 32);
    std::copy(image.begin(), image.end(), flash.bytes().begin() + base);
}

// A file-system sector that has been erased once: control page all 0xFF with counter 0.
void stampSector(Flash& flash, uint32_t sector, uint32_t recordMask = 0xFFFFFFFF) {
    // The default mask leaves the word as erased flash has it. The counter has to be written
    // explicitly, because an erased word would read as 0xFFFFFFFF instead of 0.
    putU32(flash.bytes().data() + sector + kRecordMaskOffset, recordMask);
    putU32(flash.bytes().data() + sector + kEraseCounterOffset, 0);
}

// Signed fixed point, low 32 bits of the two's complement; a negative value never becomes 0.
uint32_t fixedPoint(double v, double scale) {
    // Adding 0.5 before floor rounds to the nearest step: -0.05 at scale 2^23 is -419430.4, which
    // gives -419430, or 0xFFF9999A. A product of -0.3 would round to 0 and is made -1 on the next
    // line.
    auto q = static_cast<int64_t>(std::floor(v * scale + 0.5));
    if (v < 0 && q == 0) q = -1;
    return static_cast<uint32_t>(static_cast<uint64_t>(q));
}

// emitImager fills 18 registers, 72 bytes, so the left block ends at 0x10004B, before the right
// one begins.
constexpr uint32_t kLeftBlock = 0x100004, kRightBlock = 0x100050;
// Indexed by rectified mode. Mode 1 is 372 rows high and starts at row 108, so it ends at row 480.
constexpr int kColumnOffset[3] = {0, 0, 156};
constexpr int kRowOffset[3] = {0, 108, 114};

// Each register write takes two words: a command with the low 21 address bits, then the value.
// Address 0x100004 gives the command 0xC0100004.
void emitWrite(std::vector<uint32_t>& out, uint32_t address, uint32_t value) {
    out.push_back(0xC0000000u | (address & 0x1FFFFF));
    out.push_back(value);
}

void emitImager(std::vector<uint32_t>& out, const IntrinsicsRaw& raw, const float* R, const IntrinsicsRectified& m,
                uint32_t base, int c, int d) {
    // H is R, read row by row, times the inverse of the rectified camera matrix. It turns a
    // rectified pixel (u, v, 1) into a viewing ray for the raw camera.
    double H[3][3];
    for (int r = 0; r < 3; ++r) {
        H[r][0] = double(R[3 * r]) / m.rfx;
        H[r][1] = double(R[3 * r + 1]) / m.rfy;
        H[r][2] = double(R[3 * r]) * (-double(m.rpx) / m.rfx) + double(R[3 * r + 1]) * (-double(m.rpy) / m.rfy) +
                  double(R[3 * r + 2]);
    }
    // Moves the origin of the rectified image to column c and row d. With c = 156 and d = 114,
    // pixel (156, 114) now gets the ray that pixel (0, 0) had.
    if (c != 0)
        for (auto& row : H) row[2] -= c * row[0];
    if (d != 0)
        for (auto& row : H) row[2] -= d * row[1];
    // The registers are written in rising address order: nine matrix entries by rows, five
    // distortion coefficients, then focal lengths and principal point. At scale 2^30 a matrix
    // entry must lie in [-2, 2) to fit a signed 32-bit word; 1.0 becomes 0x40000000.
    uint32_t address = base;
    for (auto& row : H)
        for (double h : row) emitWrite(out, address, fixedPoint(h, 1 << 30)), address += 4;
    const double kScale[5] = {1 << 23, 1 << 18, 1 << 25, 1 << 25, 1 << 17};
    for (int i = 0; i < 5; ++i) emitWrite(out, address, fixedPoint(raw.k[i], kScale[i])), address += 4;
    // Focal lengths carry 6 fraction bits and the principal point 8: 580.0 becomes 37120, and
    // 319.2 becomes 81715.
    emitWrite(out, address, fixedPoint(raw.fx, 64)), address += 4;
    emitWrite(out, address, fixedPoint(raw.fy, 64)), address += 4;
    emitWrite(out, address, fixedPoint(raw.px, 256)), address += 4;
    emitWrite(out, address, fixedPoint(raw.py, 256));
}

void putU16(uint8_t* at, uint16_t v) { at[0] = uint8_t(v), at[1] = uint8_t(v >> 8); }

constexpr float kC = 0.99998629f, kS = 0.00523596f;    // 0.3 degrees
constexpr float kC3 = 0.99999391f, kS3 = 0.00349065f;  // 0.2 degrees

}  // namespace

// Fills in the values of one fixed rig. The counts must match the array entries set below, since
// packCalibration writes both; the platform camera's entries and count are set only on request.
CalibrationValues factoryCalibration(bool platformCamera) {
    CalibrationValues v;
    v.versionNumber = 2;
    v.numIntrinsicsRight = 1;
    v.numIntrinsicsThird = 2;
    v.numIntrinsicsPlatform = 0;
    v.numRectifiedModesLR = 3;
    v.numRectifiedModesThird = 1;
    v.numRectifiedModesPlatform = 0;
    v.intrinsicsLeft = {580.0f, 580.5f, 319.2f, 240.6f, {-0.05f, 0.02f, 0.0005f, -0.0003f, 0.0f}, 640, 480};
    v.intrinsicsRight[0] = {578.6f, 579.1f, 321.4f, 238.9f, {-0.048f, 0.019f, -0.0004f, 0.0002f, 0.0f}, 640, 480};
    v.intrinsicsThird[0] = {1390.0f, 1391.0f, 962.3f, 538.7f, {0.08f, -0.15f, 0.0006f, 0.0004f, 0.05f}, 1920, 1080};
    // The same lens at a third of the size, with 60 rows added above to reach 480: 1390 / 3 =
    // 463.3, and 538.7 / 3 + 60 = 239.6.
    v.intrinsicsThird[1] = {463.3f, 463.7f, 320.8f, 239.6f, {0.08f, -0.15f, 0.0006f, 0.0004f, 0.05f}, 640, 480};
    // The rectified modes of this rig (the largest common field of view of each size), as the host
    // library computes them from the intrinsics and rotations here.
    v.modesLR[0][0] = {580.938721f, 580.938721f, 319.988068f, 239.5f, 640, 480};
    v.modesLR[0][1] = {448.025299f, 448.025299f, 245.5f, 186.012283f, 492, 372};
    v.modesLR[0][2] = {303.11145f, 303.11145f, 165.5f, 125.846581f, 332, 252};
    v.modesThird[0][0][0] = {1412.22632f, 1412.22632f, 959.5f, 533.800903f, 1920, 1080};
    v.modesThird[0][1][0] = {469.760193f, 469.760193f, 319.790894f, 237.875702f, 640, 480};
    const float left[9] = {kC, 0, -kS, 0, 1, 0, kS, 0, kC};
    const float right[9] = {kC, 0, kS, 0, 1, 0, -kS, 0, kC};
    const float third[9] = {1, 0, 0, 0, kC3, -kS3, 0, kS3, kC3};
    // Left and right turn by the same angle in opposite directions about the y axis.
    std::copy_n(left, 9, v.Rleft[0]);
    std::copy_n(right, 9, v.Rright[0]);
    std::copy_n(third, 9, v.Rthird[0]);
    // Negative: the right imager sits 70 mm along +x of the rectified left frame (T = B x first
    // column of Rright).
    v.B[0] = -70.0f;
    v.T[0][0] = -25.0f, v.T[0][1] = 0.1f, v.T[0][2] = 0.2f;
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::copy_n(identity, 9, v.Rworld);
    if (platformCamera) {
        v.numIntrinsicsPlatform = 3;
        // Focal lengths follow the image height: 1000 x 480 / 720 = 666.7 and 1000 x 1080 / 720 =
        // 1500. The principal points sit at the centre, (width - 1) / 2.
        v.intrinsicsPlatform[0] = {1000.0f, 1000.0f, 639.5f, 359.5f, {0.05f, -0.1f, 0.0f, 0.0f, 0.0f}, 1280, 720};
        v.intrinsicsPlatform[1] = {666.7f, 666.7f, 319.5f, 239.5f, {0.05f, -0.1f, 0.0f, 0.0f, 0.0f}, 640, 480};
        v.intrinsicsPlatform[2] = {1500.0f, 1500.0f, 959.5f, 539.5f, {0.05f, -0.1f, 0.0f, 0.0f, 0.0f}, 1920, 1080};
        std::copy_n(identity, 9, v.Rplatform[0]);
        v.Tplatform[0][0] = -45.0f;
    }
    return v;
}

// Writes each array at its full size whatever the counts say, so the record has one fixed length
// and each field one fixed offset. The order of the calls is the format; moving one shifts all
// that follows.
std::vector<uint8_t> packCalibration(const CalibrationValues& v) {
    BigEndianWriter w;
    w.u32(v.versionNumber);
    w.u16(v.numIntrinsicsRight), w.u16(v.numIntrinsicsThird), w.u16(v.numIntrinsicsPlatform);
    w.u16(v.numRectifiedModesLR), w.u16(v.numRectifiedModesThird), w.u16(v.numRectifiedModesPlatform);
    w.raw(v.intrinsicsLeft);
    for (const auto& r : v.intrinsicsRight) w.raw(r);
    for (const auto& r : v.intrinsicsThird) w.raw(r);
    for (const auto& r : v.intrinsicsPlatform) w.raw(r);
    for (const auto& set : v.modesLR)
        for (const auto& m : set) w.rect(m);
    for (const auto& set : v.modesThird)
        for (const auto& t : set)
            for (const auto& m : t) w.rect(m);
    for (const auto& set : v.modesPlatform)
        for (const auto& p : set)
            for (const auto& m : p) w.rect(m);
    // Eighteen floats are two 3x3 matrices, written as one contiguous run.
    w.floats(&v.Rleft[0][0], 18);
    w.floats(&v.Rright[0][0], 18);
    w.floats(&v.Rthird[0][0], 18);
    w.floats(&v.Rplatform[0][0], 18);
    w.floats(v.B, 2);
    w.floats(&v.T[0][0], 6);
    w.floats(&v.Tplatform[0][0], 6);
    w.floats(v.Rworld, 9);
    w.floats(v.Tworld, 3);
    return w.take();
}

// Builds the register writes for rectified mode f, which must be 0 to 2. The result is 78 words: a
// header, 36 words for each imager, two single writes and a closing word.
std::vector<uint32_t> rectificationRoutine(const CalibrationValues& c, int f) {
    std::vector<uint32_t> out;
    // The routine number, 11 to 13, goes in the top byte: f = 0 gives 0x0B000000, and f = 2 gives
    // 0x0D000001.
    out.push_back(uint32_t(11 + f) << 24 | (f == 2 ? 1u : 0u));
    const auto& mode = c.modesLR[0][f];
    emitImager(out, c.intrinsicsLeft, c.Rleft[0], mode, kLeftBlock, kColumnOffset[f], kRowOffset[f]);
    emitImager(out, c.intrinsicsRight[0], c.Rright[0], mode, kRightBlock, kColumnOffset[f], kRowOffset[f]);
    emitWrite(out, 0x100148, 0);
    emitWrite(out, 0x10014C, 0);
    out.push_back(0x28000000);
    return out;
}

std::array<uint8_t, 2048> factoryHeadBlock(uint32_t serial, bool platformCamera) {
    // Starts as zeros, so a field not set here reads 0, not 0xFF as in erased flash.
    std::array<uint8_t, 2048> head{};
    auto put32 = [&](size_t at, uint32_t value) { putU32(head.data() + at, value); };
    put32(0, serial);
    put32(4, 710);   // imagerModelNumber
    put32(8, 3);     // moduleRevisionNumber
    put32(100, 25);  // nominalBaselineThird
    head[104] = 1, head[105] = 0, head[106] = 3, head[107] = 2;  // moduleModelNumber
    if (platformCamera) {
        head[120] = 1;                                     // platformCameraSupport
        put32(136, uint32_t(kPlatformCameraFocus));        // platformCameraFocus
    }
    put32(124, 2);   // emitterType
    double date = 1700000000.0;
    std::memcpy(head.data() + 140, &date, 8);
    put32(848, 12);   // headVersion
    put32(1975, 70);  // nominalBaseline
    put32(2044, 0);   // slot erase counter
    return head;
}

// The result depends only on the settings, so equal settings give identical images. The fill must
// come first, because the later steps write only their own bytes and rely on the rest being
// erased.
void buildFactoryImage(Flash& flash, const FactorySettings& settings) {
    auto& bytes = flash.bytes();
    std::fill(bytes.begin(), bytes.end(), uint8_t{0xFF});

    // Different seeds give the two partitions different filler, and so different digests.
    writePartition(flash, kMainPartition, kImageKindMain, 0x1234, settings.firmwareVersion);
    writePartition(flash, kRecoveryPartition, kImageKindRecovery, 0x5678, settings.recoveryFirmwareVersion);

    // Directory: slot addresses; words 5 and 6 are not slots of the library's: word 6 carries the
    // companion image version.
    const uint32_t directory[11] = {kCalibrationSlot, kRoutineTableSlot, kRectSetupSlot, kSlot3,
                                    kSlot4, 0xFFFFFFFF, settings.companionVersion, kRecoveryCalibrationSlot,
                                    kSignatureSector, kPublicKeySector, kCompanionStatusSector};
    for (int i = 0; i < 11; ++i) putU32(bytes.data() + kDirectorySector + 4 * i, directory[i]);
    stampSector(flash, kDirectorySector);

    // Calibration slots 0 and 7: packed record, 0xFF to 2048, head block, erase counter 0.
    auto packed = packCalibration(factoryCalibration(settings.platformCamera));
    auto head = factoryHeadBlock(settings.serial, settings.platformCamera);
    // Both slots get the same record and head block, so the recovery copy matches the main one.
    for (uint32_t slot : {kCalibrationSlot, kRecoveryCalibrationSlot}) {
        std::copy(packed.begin(), packed.end(), bytes.begin() + slot);
        std::copy(head.begin(), head.end(), bytes.begin() + slot + kModuleInfoOffset);
    }

    // Rectification set-up: routines 11-13 in 512-byte blocks of routine-store sector 0, as the
    // host's routine store places them in an empty store, and one set-up record in slot 2.
    auto calibration = factoryCalibration(settings.platformCamera);
    uint8_t* table = bytes.data() + kRoutineTableSlot;  // routine table, erased map, clean map
    uint16_t erasedSector0 = 0xFFFF;
    uint8_t* setup = bytes.data() + kRectSetupSlot;
    for (int f = 0; f < 3; ++f) {
        auto words = rectificationRoutine(calibration, f);
        // A 512-byte block is two 256-byte pages, so the routines start at pages 0, 2 and 4. Their
        // 312 bytes round up to five 64-byte units.
        const uint32_t firstPage = 2 * f, length64 = uint32_t(words.size() * 4 + 63) / 64;
        for (size_t i = 0; i < words.size(); ++i) putU32(bytes.data() + kRoutineStore + firstPage * 256 + 4 * i, words[i]);
        // The table entry holds the first page in the low bits and the length from bit 10 up:
        // routine 13 gives 4 | 5 << 10 = 0x1404.
        putU16(table + 2 * (11 + f), uint16_t(firstPage | length64 << 10));
        // Clears the bits of the two pages just used; after all three routines the map is 0xFFC0.
        erasedSector0 &= uint16_t(~(3u << firstPage));
        // Baseline times focal length; the minus sign cancels the negative B. Mode 0 gives 70 x
        // 580.94 = 40665.7, so a disparity of 40 pixels means about 1017 mm.
        double disparityToDepth = -(double(calibration.B[0]) * calibration.modesLR[0][f].rfx);
        // The three doubles fill offsets 20 to 43, right up to the word at 44. Offset 20 is no
        // multiple of 8, hence the memcpy.
        std::memcpy(setup + 20 + 8 * f, &disparityToDepth, 8);
    }
    // Written after the loop, once the map is complete. It follows 256 two-byte entries; those of
    // unused routines stay 0xFFFF.
    putU16(table + 512, erasedSector0);
    stampSector(flash, kRoutineTableSlot, 0xFFFFFFFE);
    putU32(setup + 4, 1000);
    putU32(setup + 8, 0);
    putU32(setup + 12, 65535);
    putU32(setup + 16, 0);
    putU32(setup + 44, 156);
    stampSector(flash, kRectSetupSlot, 0xFFFFFFFE);

    // Slot 10: companion image good.
    bytes[kCompanionStatusSector] = 0;
}

// SHA-256 through the platform's hashing provider, so the camera and the tools share one digest.
std::array<uint8_t, 32> sha256(const uint8_t* data, size_t length) {
    std::array<uint8_t, 32> out{};
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, "SHA256", nullptr, 0)))
        throw std::runtime_error("SHA-256 provider unavailable");
    uint32_t objectLength = 0, got = 0;
    std::vector<uint8_t> object;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Asks how large a work buffer the provider needs. From here on a failure only clears ok, so
    // the clean-up below still runs.
    bool ok = BCRYPT_SUCCESS(BCryptGetProperty(alg, "ObjectLength", reinterpret_cast<uint8_t*>(&objectLength), 4, &got, 0));
    if (ok) {
        object.resize(objectLength);
        ok = BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, object.data(), objectLength, nullptr, 0, 0));
    }
    ok = ok && BCRYPT_SUCCESS(BCryptHashData(hash, data, uint32_t(length), 0)) &&
         BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), 32, 0));
    // The hash works inside the object buffer and belongs to the provider, so it is destroyed
    // before either goes away. The exception comes last so that no handle leaks.
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) throw std::runtime_error("SHA-256 failed");
    return out;
}

}  // namespace simcam
