// The rectification set-up: plausibility, fixed-point conversion, the per-format routines against
// the simulated camera's factory routines, the slot-2 record and the immediate register writes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "HXDeviceTestSupport.h"
#include "calib/CalibRectParametersIO.h"
#include "flash/HXFlashFileSystem.h"
#include "hxdevice/RectificationSetup.h"
#include "hxdevice/CalibQuantityStatistics.h"
#include "simcam/FactoryImage.h"

namespace hxdevicetest {
namespace {

// Tests the path from a calibration record to the words the camera uses. The record is the
// simulated camera's factory calibration, packed and decoded again, with the rest of its area
// filled with 0xFF. The first tests check the calculations alone: fixed-point conversion,
// plausibility and the mapping from rectified to raw pixels. The later ones store or apply the
// record through an open device and compare routines, the slot-2 record and registers with the
// simulator's own factory routines. Most of the variants copy a good record and spoil one field,
// so a refusal has a single cause.
CalibRectParameters factoryRecord() {
    const std::vector<uint8_t> packed = simcam::packCalibration(simcam::factoryCalibration());
    std::vector<uint8_t> area(2048, 0xFF);
    std::memcpy(area.data(), packed.data(), packed.size());
    CalibRectParameters r{};
    EXPECT_TRUE(loadCalibRectParametersMem(r, area.data(), area.size()));
    return r;
}

// One conversion: v times scale, rounded, is expected to give the integer.
struct FixedCase {
    double v;
    double scale;
    int64_t expected;
};

TEST(CalibRectSetup, FixedPointRoundsAndNeverTurnsANegativeValueIntoZero) {
    // -1e-12 * 2^30 is about -0.001 and becomes -1, while the same positive value becomes 0.
    // Halves round away from zero (0.5 gives 1), and -2.3 gives -2, so negative values are rounded
    // to the nearest integer and not simply down.
    const FixedCase cases[] = {
        {-1e-12, 1073741824.0, -1},
        {1e-12, 1073741824.0, 0},
        {0.5 / 64, 64.0, 1},
        {-0.5, 2.0, -1},
        {2.25, 4.0, 9},
        {-2.3, 1.0, -2},
        {0.0, 256.0, 0},
    };
    for (const FixedCase& c : cases) EXPECT_EQ(RectificationSetup::toFixed(c.v, c.scale), c.expected) << c.v;
}

TEST(CalibRectSetup, FixedPointRefusesValuesThatAreNoNumbers) {
    const double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double k[5] = {0, 0, 0, 0, 0};
    const double f[2] = {500, 500};
    const double p[2] = {320, 240};
    double bad[9];
    for (double v :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e12}) {
        // Restores the identity on each pass, so the middle entry is the only bad one.
        std::memcpy(bad, h, sizeof bad);
        bad[4] = v;
        expectThrow<std::runtime_error>([&] { RectificationSetup::imagerFixedPoint(bad, k, f, p, 0, 0); },
                                        "Invalid calib rect parameters");
    }
}

TEST(CalibRectSetup, FormatOffsetsShiftTheHomography) {
    const CalibRectParameters r = factoryRecord();
    const auto g = RectificationSetup::imagerGeometry(r, 2, true);
    const auto b = RectificationSetup::imagerFixedPoint(g.h, g.k, g.focal, g.principal, 156, 114);
    // Evaluates the first row of the homography at (x - 156, y - 114): the linear terms keep their
    // factors and the offsets move into the constant term.
    const double shifted = g.h[2] - 156 * g.h[0] - 114 * g.h[1];
    // Scales differ by quantity: 2^30 for the homography, 64 for focal lengths and 256 for
    // principal points.
    EXPECT_EQ(b.h[2], RectificationSetup::toFixed(shifted, 1073741824.0));
    EXPECT_EQ(b.focal[0], RectificationSetup::toFixed(r.intrinsicsLeft.fx, 64.0));
    EXPECT_EQ(b.principal[1], RectificationSetup::toFixed(r.intrinsicsLeft.py, 256.0));
}

TEST(CalibRectSetup, Plausibility) {
    const CalibRectParameters good = factoryRecord();
    EXPECT_TRUE(RectificationSetup::isValidForRectification(good));
    // The factory modes are the widest common field of view: the border reaches the raw image's.
    EXPECT_GT(RectificationSetup::rectifiedBorderMargin(good, 0, 0), -0.01);

    CalibRectParameters r = good;
    r.intrinsicsLeft.k[1] = 2.0f;
    EXPECT_FALSE(RectificationSetup::isIntrinsicsPlausible(r.intrinsicsLeft));
    r = good;
    // Puts the principal point at a sixth of the width, too far from the image centre to be
    // plausible.
    r.intrinsicsLeft.px = static_cast<float>(r.intrinsicsLeft.w / 6);
    EXPECT_FALSE(RectificationSetup::isIntrinsicsPlausible(r.intrinsicsLeft));
    r = good;
    r.B[0] = std::nanf("");
    EXPECT_FALSE(RectificationSetup::isValidForRectification(r));
    r = good;
    // Raising the count brings the second right-hand set into the check; a record is valid only if
    // the sets it counts are.
    r.numIntrinsicsRight = 2;  // the second set is all zeros
    EXPECT_FALSE(RectificationSetup::isValidForRectification(r));
    r = good;
    r.modesLR[0][1].rfx = 150.0f;  // a wide field of view that maps the border outside the raw image
    EXPECT_LT(RectificationSetup::rectifiedBorderMargin(r, 0, 1), -1.0);
    EXPECT_FALSE(RectificationSetup::isValidForRectification(r));
    r = good;
    // Walking a width of over four billion pixels would practically not end. NaN marks the margin
    // as unknown, and it also fails any comparison with a limit.
    r.modesLR[0][0].rw = 0xFFFFFFF0u;  // a corrupt size ends the border walk at once
    EXPECT_TRUE(std::isnan(RectificationSetup::rectifiedBorderMargin(r, 0, 0)));
}

TEST(CalibRectSetup, ReprojectionFeedsTheStatistics) {
    const CalibRectParameters r = factoryRecord();
    CalibParamQarlim::CalibQuantityStatistics us, vs;
    // The centre of a 640 by 480 rectified image should land close to the raw principal point; 5
    // pixels leave room for rotation and lens distortion. This overload adds the result to the two
    // statistics instead of returning coordinates.
    RectificationSetup::rectifiedToRaw(319.5, 239.5, r.modesLR[0][0], r.Rleft[0], r.intrinsicsLeft, us, vs);
    EXPECT_EQ(us.getCount(), 1);
    EXPECT_NEAR(us.mean(), r.intrinsicsLeft.px, 5.0);
    EXPECT_NEAR(vs.mean(), r.intrinsicsLeft.py, 5.0);
}

TEST(CalibRectSetup, HomographyModelAgreesWithTheRotationModel) {
    const CalibRectParameters r = factoryRecord();
    // The last argument picks the imager: false is the right one, so it has to go with Rright and
    // intrinsicsRight.
    const auto g = RectificationSetup::imagerGeometry(r, 0, false);
    for (double x : {0.0, 100.0, 639.0}) {
        float u1, v1, u2, v2;
        RectificationSetup::rectifiedToRaw(x, 17.0, r.modesLR[0][0], r.Rright[0], r.intrinsicsRight[0], u1,
                                           v1);
        RectificationSetup::rectifiedToRawWithHomography(x, 17.0, g.h, r.intrinsicsRight[0], u2, v2);
        EXPECT_NEAR(u1, u2, 1e-3);
        EXPECT_NEAR(v1, v2, 1e-3);
    }
    float u, v;
    // A NaN coordinate comes out as NaN in both results, so a caller can detect it afterwards.
    RectificationSetup::rectifiedToRawWithHomography(std::nan(""), 1.0, g.h, r.intrinsicsRight[0], u, v);
    EXPECT_TRUE(std::isnan(u));
    EXPECT_TRUE(std::isnan(v));
}

TEST(CalibRectSetup, ScaleConversionAndFormatNumbers) {
    // The arguments are the value, its present fraction bits and the wanted ones: 3 * 2^(5 - 2) =
    // 24, and the next line reverses it.
    EXPECT_EQ(RectificationSetup::convertFixedScale(3.0, 2, 5), 24);
    EXPECT_EQ(RectificationSetup::convertFixedScale(24.0, 5, 2), 3);
    EXPECT_EQ(RectificationSetup::convertFixedScale(-1.0, 4, 0), -1);  // -1/16 never becomes 0
    // The sevens show what formatNumbers leaves alone: format 0 writes nothing to the first entry,
    // format 2 puts its column offset of 156 there.
    int out[4] = {7, 7, 7, 7};
    RectificationSetup::formatNumbers(0, out);
    EXPECT_EQ(out[0], 7);
    RectificationSetup::formatNumbers(2, out);
    EXPECT_EQ(out[0], 156);
    EXPECT_EQ(out[3], 1);
}

class RectificationOnCamera : public CameraFixture {};

TEST_F(RectificationOnCamera, StoredRoutinesMatchTheFactoryRoutinesAndTheSetupRecord) {
    HXDevice& d = open();
    const CalibRectParameters r = factoryRecord();
    // Start from an erased routine store entry for each format so the stored words are ours.
    ASSERT_TRUE(d.storeRectificationSetup(r));
    for (int f = 0; f < 3; ++f) {
        std::vector<uint32_t> words(1024);
        // Formats 0, 1 and 2 live in routines 11, 12 and 13.
        const int n = d.getFileSystem()->readRoutine(11 + f, words.data());
        const std::vector<uint32_t> expected = simcam::rectificationRoutine(simcam::factoryCalibration(), f);
        ASSERT_GE(n, 78) << f;  // the store rounds a routine up to its block
        // Cuts off the padding behind the 78 words so that the vectors can be compared whole.
        words.resize(78);
        EXPECT_EQ(words, expected) << f;
    }
    uint8_t record[1024];
    ASSERT_TRUE(d.getFileSystem()->readLatestRecord(2, 1024, record, 0, 1024));
    uint32_t u = 0;
    std::memcpy(&u, record + 4, 4);
    EXPECT_EQ(u, 1000u);
    std::memcpy(&u, record + 12, 4);
    EXPECT_EQ(u, 65535u);
    std::memcpy(&u, record + 44, 4);
    EXPECT_EQ(u, 156u);
    double value = 0;
    // Copied out with memcpy because offset 28 is not a multiple of 8 and a direct read as double
    // would be misaligned.
    std::memcpy(&value, record + 28, 8);
    // The product for the second mode; the one for the first mode lies 8 bytes earlier, at offset
    // 20. The cast makes the multiplication run in double, as the stored value needs.
    EXPECT_DOUBLE_EQ(value, -(double(r.B[0]) * r.modesLR[0][1].rfx));
}

TEST_F(RectificationOnCamera, OneModeStoresOnlyRoutineElevenAndKeepsTheRestOfTheRecord) {
    HXDevice& d = open();
    uint8_t before[1024];
    ASSERT_TRUE(d.getFileSystem()->readLatestRecord(2, 1024, before, 0, 1024));
    std::vector<uint32_t> words(1024);
    const int old12 = d.getFileSystem()->readRoutine(12, words.data());
    // readRoutine may return a negative number, which would make an invalid range; the maximum
    // turns it into an empty vector.
    std::vector<uint32_t> routine12(words.begin(), words.begin() + std::max(old12, 0));

    CalibRectParameters r = factoryRecord();
    r.numRectifiedModesLR = 1;
    // A changed focal length makes the new first-mode value differ from the factory one, so the
    // write can be seen.
    r.modesLR[0][0].rfx = 610.0f;
    ASSERT_TRUE(d.storeRectificationSetup(r));
    uint8_t after[1024];
    ASSERT_TRUE(d.getFileSystem()->readLatestRecord(2, 1024, after, 0, 1024));
    // Bytes 28 to 47 hold the second mode's product and the 156 offset; with a single mode they
    // must keep their previous contents, as must everything from 48 on.
    EXPECT_EQ(std::memcmp(before + 28, after + 28, 20), 0);
    EXPECT_EQ(std::memcmp(before + 48, after + 48, 1024 - 48), 0);
    double value = 0;
    std::memcpy(&value, after + 20, 8);
    EXPECT_DOUBLE_EQ(value, -(double(r.B[0]) * 610.0));
    const int n = d.getFileSystem()->readRoutine(12, words.data());
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + std::max(n, 0)), routine12);
}

TEST_F(RectificationOnCamera, InvalidRecordStoresNothing) {
    HXDevice& d = open();
    CalibRectParameters r = factoryRecord();
    // One NaN in a rotation is enough for both ways to refuse, with false and not with a throw.
    r.Rleft[0][0] = std::nanf("");
    EXPECT_FALSE(d.storeRectificationSetup(r));
    EXPECT_FALSE(d.applyCalibRectParametersImmediate(r));
}

// The previous set-up record cannot be read: the store fails and writes neither routines nor
// the record.
TEST_F(RectificationOnCamera, UnreadablePreviousRecordStoresNothing) {
    HXDevice& d = open();
    const CalibRectParameters r = factoryRecord();
    // One failing transfer is injected below; with the usual retries a second attempt could
    // succeed and hide it.
    ASSERT_TRUE(d.setControlRetry(1, 0));
    // Taken before the fault is set. It covers the first 1 MiB, so a stray write to a routine
    // would show as well as one to the record.
    const std::vector<uint8_t> before = camera->readFlash(0, 1u << 20);
    camera->failPageTransfer(1, E_FAIL);
    EXPECT_FALSE(d.storeRectificationSetup(r));
    EXPECT_TRUE(camera->readFlash(0, 1u << 20) == before);
}

TEST_F(RectificationOnCamera, ImmediateWayLeavesTheLastFormatInTheRegisters) {
    HXDevice& d = open();
    const CalibRectParameters r = factoryRecord();
    ASSERT_TRUE(d.applyCalibRectParametersImmediate(r));
    // The factory routine 13 carries version 0.0.1, so format 2 uses the 156-column offset.
    const std::vector<uint32_t> expected = simcam::rectificationRoutine(simcam::factoryCalibration(), 2);
    // After the first word come pairs of register address and value. With 78 words, i runs from 1
    // to 75, and the last word is left out because it belongs to no pair.
    for (size_t i = 1; i + 2 < expected.size(); i += 2) {
        // Keeps the low 21 bits, which carry the address; the bits above them are not part of it.
        const uint32_t address = expected[i] & 0x1FFFFF;
        EXPECT_EQ(camera->cameraRegister(address), expected[i + 1]) << std::hex << address;
    }
}

}  // namespace
}  // namespace hxdevicetest
