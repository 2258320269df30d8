// Left/right, Third and platform stream modes computed from a calibration record, the record test
// and the synthetic record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ModesTestSupport.h"
#include "modes/CalibrationConversion.h"
#include "calib/CalibRectValidation.h"
#include "calib/IntrinsicConversion.h"
#include "modes/StreamModes.h"

namespace {

using modes_test::intrinsics;
using modes_test::StdoutCapture;

CalibRectParameters emptyRecord() {
    CalibRectParameters c;
    initCalibRecord(c);
    return c;
}

// EXPECT_FLOAT_EQ allows only 4 units in the last place, so callers pass expected values worked
// out in float with the same ratio, such as 570 * s1, and not rounded decimals.
void expectMode(const HXCalibIntrinsicsRectified& m, float rfx, float rfy, float rpx, float rpy, uint32_t rw,
                uint32_t rh) {
    EXPECT_FLOAT_EQ(m.rfx, rfx);
    EXPECT_FLOAT_EQ(m.rfy, rfy);
    EXPECT_FLOAT_EQ(m.rpx, rpx);
    EXPECT_FLOAT_EQ(m.rpy, rpy);
    EXPECT_EQ(m.rw, rw);
    EXPECT_EQ(m.rh, rh);
}

// The perfect modes scale the focal length by the larger of the width and height ratios and put
// the principal point at the middle of the new image. For 492 x 372 the ratios are 491/639 =
// 0.7684 and 371/479 = 0.7745, so rfx is about 441.5. The principal point is (491/2, 371/2) =
// (245.5, 185.5), not 319.5 times the ratio, which would be 247.5.
TEST(ModesPerfectLR, WorkedExampleOfTheVGAPair) {
    CalibRectParameters c = emptyRecord();
    const HXCalibIntrinsicsNonRectified vga = intrinsics(570, 319.5f, 239.5f, 640, 480);
    ASSERT_TRUE(setPerfectModesLR(vga, vga, -70, c));
    EXPECT_EQ(c.numIntrinsicsRight, 1);
    EXPECT_EQ(c.numRectifiedModesLR, 3);
    expectMode(c.modesLR[0][0], 570, 570, 319.5f, 239.5f, 640, 480);
    // The height ratio 371/479 is the larger one.
    const float s1 = 371.0f / 479.0f;
    expectMode(c.modesLR[0][1], 570 * s1, 570 * s1, 245.5f, 185.5f, 492, 372);
    EXPECT_FLOAT_EQ(c.B[0], -70.0f);
    // Indices 0, 4 and 8 are the diagonal of the row-major 3x3, so this asks for the exact
    // identity.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(c.Rleft[0][i], i % 4 == 0 ? 1.0f : 0.0f);
}

TEST(ModesPerfectLR, DifferentResolutionsAreRefusedAndChangeNothing) {
    CalibRectParameters c = emptyRecord();
    // The copy is compared byte by byte after the refused call, so a count or a single field
    // written before the resolution check would show up.
    const CalibRectParameters before = c;
    StdoutCapture out;
    EXPECT_FALSE(setPerfectModesLR(intrinsics(570, 319.5f, 239.5f, 640, 480),
                                   intrinsics(900, 639.5f, 359.5f, 1280, 720), -70, c));
    EXPECT_EQ(out.take(),
              "setPerfectModesLR(): Left (640 x 480) and right (1280 x 720) have different resolution\n");
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

// Here the width decides: 1279/1919 = 0.66649 is just above 719/1079 = 0.66636, giving 1410 *
// 0.66649 = 939.755. With the height ratio the focal length would be about 0.2 shorter and the
// 1e-3 check below would fail.
TEST(ModesPerfectThird, WorkedExampleOf1080p) {
    CalibRectParameters c = emptyRecord();
    const double t[3] = {-59, 0, 0};
    ASSERT_TRUE(setPerfectModesThird(c, 0, false, intrinsics(1410, 959.5f, 539.5f, 1920, 1080), t));
    EXPECT_EQ(c.numIntrinsicsThird, 1);
    EXPECT_EQ(c.numRectifiedModesThird, 2);
    expectMode(c.modesThird[0][0][0], 1410, 1410, 959.5f, 539.5f, 1920, 1080);
    const float s = 1279.0f / 1919.0f;
    expectMode(c.modesThird[0][0][1], 1410 * s, 1410 * s, 639.5f, 359.5f, 1280, 720);
    EXPECT_NEAR(c.modesThird[0][0][1].rfx, 939.755, 1e-3);
    EXPECT_FLOAT_EQ(c.T[0][0], -59.0f);
}

TEST(ModesThirdIntrinsics, IndexBeyondTheArraysIsRefusedAndWritesNothing) {
    CalibRectParameters c = emptyRecord();
    const CalibRectParameters before = c;
    const IntrinsicsD d = toIntrinsicsD(intrinsics(1410, 959.5f, 539.5f, 1920, 1080));
    EXPECT_FALSE(setIntrinsicsThird(c, 3, false, d));
    EXPECT_FALSE(setIntrinsicsThird(c, 4, true, d));
    EXPECT_FALSE(setIntrinsicsThird(c, -1, false, d));
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);

    StdoutCapture out;
    // A gap is tolerated with a warning, unlike an index outside the arrays. The count becomes
    // index + 1 = 3 although entries 0 and 1 were never filled, so the count alone does not prove
    // that the lower entries are set.
    EXPECT_TRUE(setIntrinsicsThird(c, 2, true, d));
    EXPECT_EQ(out.take(),
              "setIntrinsicsThird(platform=true): Setting 2'th third-camera intrinsics, but 0'th is not set. "
              "YMMV\n");
    EXPECT_EQ(c.numIntrinsicsPlatform, 3);
}

// A record with the computed left/right part of the synthetic rig.
CalibRectParameters computedLR() {
    CalibRectParameters c = emptyRecord();
    const HXCalibIntrinsicsNonRectified vga = intrinsics(570, 319.5f, 239.5f, 640, 480);
    const double r[3] = {0, 0, 0};
    const double t[3] = {-70, 0, 0};
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns a record.
    EXPECT_TRUE(setModesLRFromFloatIntrinsics(c, vga, vga, r, t));
    return c;
}

TEST(ModesLR, DistortionFreeAlignedPairKeepsItsCamera) {
    const CalibRectParameters c = computedLR();
    EXPECT_EQ(c.numRectifiedModesLR, 3);
    // Only the length of the baseline is checked here; its sign is left open by the fabs.
    EXPECT_NEAR(std::fabs(c.B[0]), 70.0f, 1e-4);
    for (int i = 0; i < 3; ++i) {
        const HXCalibIntrinsicsRectified& m = c.modesLR[0][i];
        EXPECT_EQ(m.rw, kLRModeSizes[i][0]);
        EXPECT_EQ(m.rh, kLRModeSizes[i][1]);
        // The rectified image covers the raw image: the focal length scales with the image.
        const double scale = std::max((m.rw - 1) / 639.0, (m.rh - 1) / 479.0);
        // The larger ratio is the smallest scale at which no mode pixel falls outside the raw
        // image. A 492 x 372 mode gives 570 * 371/479 = 441.5, and the tolerance of 0.2 percent is
        // then about 0.9 pixels.
        EXPECT_NEAR(m.rfx, 570 * scale, 570 * scale * 2e-3) << i;
        EXPECT_FLOAT_EQ(m.rfx, m.rfy) << i;
        // Pixel centres sit at whole numbers, so the middle of a row of rw pixels is (rw - 1) / 2,
        // for example 319.5 for 640.
        EXPECT_NEAR(m.rpx, (m.rw - 1) / 2.0, 0.5) << i;
        EXPECT_NEAR(m.rpy, (m.rh - 1) / 2.0, 0.5) << i;
        EXPECT_TRUE(hx::modes::isLRModeValid(c, 0, i)) << i;
    }
    EXPECT_TRUE(validateCalibRectParameters(c));
}

TEST(ModesLR, ModeBeyondTheCountWarnsAndRaisesIt) {
    CalibRectParameters c = computedLR();
    // Lowering the count leaves modes 1 and 2 in the arrays but makes them count as unset. Setting
    // index 3 then names 1 as the first missing mode and raises the count to 3 + 1 = 4, while
    // index 4 is refused outright.
    c.numRectifiedModesLR = 1;
    StdoutCapture out;
    ASSERT_TRUE(setModeLR(c, 3, 320, 240, FOVProperties(0, 1, 180, 180)));
    EXPECT_NE(out.take().find("setModeLR(): Setting 3'th mode LR, but 1'th is not set. YMMV\n"),
              std::string::npos);
    EXPECT_EQ(c.numRectifiedModesLR, 4);
    EXPECT_EQ(c.modesLR[0][3].rw, 320u);
    EXPECT_FALSE(setModeLR(c, 4, 320, 240, FOVProperties()));
}

TEST(ModesLR, WithoutAValidLRSetNoModeIsComputed) {
    CalibRectParameters c = emptyRecord();
    EXPECT_FALSE(setModeLR(c, 0, 640, 480, FOVProperties()));
}

// Checks both the default mode sizes chosen for a raw image and how tightly each mode fits it. The
// platform case has a single mode, so its second size {0, 0} is filler that the loop never reads.
TEST(ModesThird, DefaultModesFollowTheRawWidth) {
    struct Case {
        const char* name;
        bool platform;
        HXCalibIntrinsicsNonRectified raw;
        int count;
        uint32_t sizes[2][2];
    };
    const Case cases[] = {
        {"1080p", false, intrinsics(1410, 959.5f, 539.5f, 1920, 1080), 2, {{1920, 1080}, {1280, 720}}},
        {"VGA", false, intrinsics(470, 319.5f, 239.5f, 640, 480), 2, {{640, 480}, {320, 240}}},
        {"platform", true, intrinsics(2130, 1295.5f, 971.5f, 2592, 1944), 1, {{2592, 1944}, {0, 0}}},
    };
    for (const Case& k : cases) {
        // Each case starts from a fresh left/right record, so entries and counts of the previous
        // case cannot satisfy the checks.
        CalibRectParameters c = computedLR();
        const double r[3] = {0, 0, 0};
        const double t[3] = {-59, 0, 0};
        ASSERT_TRUE(setModesThirdFromFloatIntrinsics(c, 0, k.platform, k.raw, r, t)) << k.name;
        for (int i = 0; i < k.count; ++i) {
            const HXCalibIntrinsicsRectified& m =
                k.platform ? c.modesPlatform[0][0][0] : c.modesThird[0][0][i];
            EXPECT_EQ(m.rw, k.sizes[i][0]) << k.name;
            EXPECT_EQ(m.rh, k.sizes[i][1]) << k.name;
            // Edges count as flush within 0.002 of half the larger raw side, so a little field may be lost
            // but none is added.
            const double scale = std::max((m.rw - 1.0) / (k.raw.w - 1.0), (m.rh - 1.0) / (k.raw.h - 1.0));
            // A longer focal length means a narrower field, so the lower bound forbids field
            // beyond the raw image and the upper one limits the loss. For VGA to 320 x 240 the
            // scale is 319/639, so rfx must lie between about 234.63 and 235.57.
            EXPECT_GE(m.rfx, k.raw.fx * scale * (1 - 1e-5)) << k.name << i;
            EXPECT_LE(m.rfx, k.raw.fx * scale * (1 + 4e-3)) << k.name << i;
        }
        // At least, not exactly, k.count: the test leaves room for further default modes.
        EXPECT_GE(k.platform ? c.numRectifiedModesPlatform : c.numRectifiedModesThird, k.count) << k.name;
    }
}

// The left/right part is present but no Third entry was stored, so entry 1 lies beyond the count.
// The refusal must come before any mode or count is written.
TEST(ModesThird, EntryThatIsNotSetIsRefusedAndChangesNothing) {
    CalibRectParameters c = computedLR();
    const CalibRectParameters before = c;
    StdoutCapture out;
    EXPECT_FALSE(computeModesThird(c, 0, 1, false));
    EXPECT_EQ(out.take(), "setModesThird(): Setting modes for third intrinsics 1, which are not set.\n");
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

// The Third rotation is built on Rleft, so the left/right part has to be computed first. The count
// staying at 0 shows that the order is checked before the raw intrinsics are stored.
TEST(ModesThird, BeforeTheLeftRightPartNothingIsSet) {
    CalibRectParameters c = emptyRecord();
    const double r[3] = {0, 0, 0};
    const double t[3] = {-59, 0, 0};
    StdoutCapture out;
    EXPECT_FALSE(
        setModesThirdFromFloatIntrinsics(c, 0, false, intrinsics(1410, 959.5f, 539.5f, 1920, 1080), r, t));
    EXPECT_EQ(out.take(), "setModesThird(): Attempting to set third before left-right\n");
    EXPECT_EQ(c.numIntrinsicsThird, 0);
}

TEST(ModesThird, ExtrinsicsAreTiedToTheRectifiedFrame) {
    CalibRectParameters c = computedLR();
    const double r[3] = {0, 0.01, 0};
    const double t[3] = {-59, 1, 2};
    setThirdExtrinsics(c, false, r, t);
    // Q = rot(r) Rleft; T = Q^T t, so Q T gives back t.
    for (int i = 0; i < 3; ++i) {
        double back = 0;
        // Row i of the row-major Rthird times T. The small turn about y is enough to catch a
        // missing transpose: with T = Q t the product would turn t twice, moving z by about 59 *
        // 0.02 = 1.18, far beyond the 1e-4 allowed for float storage.
        for (int j = 0; j < 3; ++j) back += c.Rthird[0][3 * i + j] * c.T[0][j];
        EXPECT_NEAR(back, t[i], 1e-4);
    }
}

TEST(ModesSynthetic, BothFormsBuildAValidRecord) {
    for (bool perfect : {true, false}) {
        CalibRectParameters c;
        StdoutCapture out;
        buildSyntheticCalibration(c, perfect);
        out.take();
        EXPECT_EQ(c.versionNumber, 2u);
        EXPECT_EQ(c.numIntrinsicsRight, 1);
        EXPECT_EQ(c.numIntrinsicsThird, 2);
        EXPECT_EQ(c.numIntrinsicsPlatform, 2);
        EXPECT_EQ(c.numRectifiedModesLR, 3);
        EXPECT_EQ(c.numRectifiedModesThird, 2);
        EXPECT_EQ(c.numRectifiedModesPlatform, 1);
        EXPECT_EQ(c.intrinsicsThird[1].w, 640u);
        EXPECT_EQ(c.intrinsicsPlatform[0].w, 2592u);
        EXPECT_EQ(c.modesPlatform[0][1][0].rw, 1920u);
        EXPECT_TRUE(isCalibRectValid(c)) << perfect;
        EXPECT_TRUE(validateCalibRectParameters(c)) << perfect;
        ModeProjectionParameters p;
        EXPECT_TRUE(exportLRModeParameters(c, 0, 0, p));
        EXPECT_TRUE(exportThirdModeParameters(c, 0, 1, 1, p));
        // Entry 2 is one past the two Third entries, so the export must refuse it although mode 0
        // is a valid mode index.
        EXPECT_FALSE(exportThirdModeParameters(c, 0, 2, 0, p));
    }
}

TEST(ModesSynthetic, ComputedAndPerfectRecordsAgree) {
    CalibRectParameters computed, perfect;
    StdoutCapture out;
    buildSyntheticCalibration(computed, false);
    buildSyntheticCalibration(perfect, true);
    out.take();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(computed.modesLR[0][i].rfx, perfect.modesLR[0][i].rfx, 1.0) << i;
        EXPECT_NEAR(computed.modesLR[0][i].rpy, perfect.modesLR[0][i].rpy, 0.5) << i;
    }
    for (int t = 0; t < 2; ++t)
        for (int m = 0; m < 2; ++m) {
            // The computed form may lose a little field at edges that count as flush, so the focal
            // lengths agree to 0.4 percent, the same slack as in DefaultModesFollowTheRawWidth,
            // and not to a fixed number of pixels.
            EXPECT_NEAR(computed.modesThird[0][t][m].rfx, perfect.modesThird[0][t][m].rfx,
                        perfect.modesThird[0][t][m].rfx * 4e-3)
                << t << m;
            EXPECT_NEAR(computed.modesThird[0][t][m].rpx, perfect.modesThird[0][t][m].rpx, 1.0) << t << m;
        }
}

TEST(ModesSynthetic, PlatformPartIsCopiedAndCleared) {
    CalibRectParameters c = computedLR();
    StdoutCapture out;
    copySyntheticPlatformEntries(c, true);
    out.take();
    EXPECT_EQ(c.numIntrinsicsPlatform, 2);
    EXPECT_EQ(c.intrinsicsPlatform[0].w, 2592u);
    EXPECT_FLOAT_EQ(c.Tplatform[0][1], -20.0f);
    // Clearing must zero the arrays as well as the count. The rotations become all zeros, not
    // identities, which the byte comparison with a value-initialised record demands.
    clearPlatformEntries(c);
    const CalibRectParameters zero{};
    EXPECT_EQ(c.numIntrinsicsPlatform, 0);
    EXPECT_EQ(std::memcmp(c.intrinsicsPlatform, zero.intrinsicsPlatform, sizeof c.intrinsicsPlatform), 0);
    EXPECT_EQ(std::memcmp(c.Rplatform, zero.Rplatform, sizeof c.Rplatform), 0);
}

// Records whose modes do not fit their raw images, or whose counts leave the limits, are refused.
TEST(ModesRecordTest, RecordsWhoseModesDoNotFitAreRefused) {
    CalibRectParameters base;
    StdoutCapture out;
    buildSyntheticCalibration(base, false);
    out.take();
    // The unspoiled record has to pass first; otherwise the refusals below would prove nothing
    // about the single change each case makes.
    ASSERT_TRUE(isCalibRectValid(base));
    struct Case {
        const char* name;
        void (*spoil)(CalibRectParameters&);
    };
    // A shorter focal length or a shifted principal point makes a mode reach outside its raw
    // image, and the count cases go past the limits or drop a needed entry. NaN makes every
    // ordered comparison false, so a check that only looks for values that are too large would let
    // the two NaN cases through.
    const Case cases[] = {
        {"LR focal length too short", [](CalibRectParameters& c) { c.modesLR[0][0].rfx *= 0.8f; }},
        {"LR principal point off", [](CalibRectParameters& c) { c.modesLR[0][1].rpx += 40; }},
        {"Third mode larger than its field",
         [](CalibRectParameters& c) { c.modesThird[0][0][1].rfy *= 0.7f; }},
        {"Third mode too narrow", [](CalibRectParameters& c) { c.modesThird[0][1][0].rw = 15; }},
        {"Third translation NaN", [](CalibRectParameters& c) { c.T[0][2] = std::nanf(""); }},
        {"Third rotation NaN", [](CalibRectParameters& c) { c.Rthird[0][4] = std::nanf(""); }},
        {"two platform modes", [](CalibRectParameters& c) { c.numRectifiedModesPlatform = 2; }},
        {"no Third entry", [](CalibRectParameters& c) { c.numIntrinsicsThird = 0; }},
        {"four Third modes", [](CalibRectParameters& c) { c.numRectifiedModesThird = 4; }},
        {"LR mode beyond the count", [](CalibRectParameters& c) { c.numRectifiedModesLR = 4; }},
    };
    for (const Case& k : cases) {
        // Work on a copy, so that one case's damage does not carry over into the next.
        CalibRectParameters c = base;
        k.spoil(c);
        EXPECT_FALSE(isCalibRectValid(c)) << k.name;
    }
}

TEST(ModesExport, LRProjectionParametersOfTheSyntheticRig) {
    CalibRectParameters c;
    StdoutCapture out;
    buildSyntheticCalibration(c, true);
    out.take();
    ModeProjectionParameters p;
    ASSERT_TRUE(exportLRModeParameters(c, 0, 1, p));
    const double* v = p.values;
    EXPECT_DOUBLE_EQ(v[0], 570);
    EXPECT_DOUBLE_EQ(v[2], 319.5);
    EXPECT_DOUBLE_EQ(v[23], -70);
    EXPECT_DOUBLE_EQ(v[32], -70);
    EXPECT_DOUBLE_EQ(v[35], 570);
    EXPECT_DOUBLE_EQ(v[37], 319.5);
    // Mode 1 covers the raw image vertically; its bounds in raw pixels are the raw rows.
    EXPECT_NEAR(v[41], 0, 1e-3);
    EXPECT_NEAR(v[42], 479, 1e-3);
    EXPECT_NEAR(v[44], 570, 1e-3);
    // Mode 3 is one past the three modes, and in the next call set 1 is one past the single right
    // camera.
    EXPECT_FALSE(exportLRModeParameters(c, 0, 3, p));
    EXPECT_FALSE(exportLRModeParameters(c, 1, 0, p));
}

// The rotation vector of a near-identity 3x3 (row after row, a * b^T when b is given) through
// its quaternion: an independent way to the same vector.
void expectedRotationVector(const float a[9], const float* b, bool transposeA, double out[3]) {
    double m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (b == nullptr) {
                m[i][j] = transposeA ? a[3 * j + i] : a[3 * i + j];
                continue;
            }
            double sum = 0;
            // Row i of a times row j of b is a * b^T. The floats are widened before multiplying,
            // so the small off-diagonal terms that carry the rotation are not rounded again.
            for (int k = 0; k < 3; ++k) sum += double(a[3 * i + k]) * double(b[3 * j + k]);
            m[i][j] = sum;
        }
    const double w = 0.5 * std::sqrt(1.0 + m[0][0] + m[1][1] + m[2][2]);
    // The vector part comes from differences of off-diagonal terms, which keep tiny angles. At
    // 2e-4 rad the cosine is 1 - 2e-8, which a float rounds to 1, so an angle taken from the
    // diagonal alone would come out as 0.
    const double v[3] = {(m[2][1] - m[1][2]) / (4 * w), (m[0][2] - m[2][0]) / (4 * w),
                         (m[1][0] - m[0][1]) / (4 * w)};
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The vector part has length sin(angle/2) and w is cos(angle/2), so atan2 gives half the angle
    // and stays accurate when n is tiny. With n = 0 the next line returns zeros instead of
    // dividing by zero.
    const double angle = 2 * std::atan2(n, w);
    for (int i = 0; i < 3; ++i) out[i] = n > 0 ? v[i] / n * angle : 0;
}

void expectVector(const double* got, const double expected[3], const char* what) {
    const double norm =
        std::sqrt(expected[0] * expected[0] + expected[1] * expected[1] + expected[2] * expected[2]);
    // The tolerance below scales with the norm, so the expected vector must not be near zero. For
    // a rotation of 2.3e-4 rad it is about 2.3e-10, tight enough that a vector of zeros fails.
    EXPECT_GT(norm, 1e-5) << what << ": the rig is rotated";
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6 * norm) << what << " " << i;
}

// A distorted rig whose imagers are turned by about 1e-4 rad against each other: the float
// rotations' diagonals round to 1, the extrinsics must still come out.
CalibRectParameters rotatedDistortedRig() {
    CalibRectParameters c = emptyRecord();
    HXCalibIntrinsicsNonRectified left = intrinsics(570, 321.0f, 238.0f, 640, 480);
    HXCalibIntrinsicsNonRectified right = intrinsics(572, 318.0f, 241.0f, 640, 480);
    const float k[5] = {-0.06f, 0.012f, 4e-4f, -3e-4f, 0.0f};
    std::copy(k, k + 5, left.k);
    std::copy(k, k + 5, right.k);
    const double r[3] = {2e-4, -1e-4, 5e-5};
    // The small y and z parts tilt the baseline by 0.007/70 = 1e-4 and 0.0035/70 = 5e-5 rad, so
    // rectification has to turn the left camera too and Rleft is not the identity.
    const double t[3] = {-70, 0.007, -0.0035};
    EXPECT_TRUE(setModesLRFromFloatIntrinsics(c, left, right, r, t));
    HXCalibIntrinsicsNonRectified third = intrinsics(1410, 961.0f, 537.0f, 1920, 1080);
    std::copy(k, k + 5, third.k);
    const double r3[3] = {1e-4, 3e-4, -2e-4};
    const double t3[3] = {-59, 0.006, 0.004};
    EXPECT_TRUE(setModesThirdFromFloatIntrinsics(c, 0, false, third, r3, t3));
    return c;
}

TEST(ModesExport, ExtrinsicsOfARotatedDistortedRig) {
    StdoutCapture out;
    const CalibRectParameters c = rotatedDistortedRig();
    out.take();
    ModeProjectionParameters p;
    for (int m = 0; m < c.numRectifiedModesLR; ++m) {
        SCOPED_TRACE(m);
        ASSERT_TRUE(exportLRModeParameters(c, 0, m, p));
        for (double v : p.values) ASSERT_TRUE(std::isfinite(v));
        double e[3];
        // Slots 20 to 22 hold Rright Rleft^T, the turn from the left to the right camera. Slots 26
        // and 29 start the vectors of the transposed rectifying rotations, which is why the calls
        // below pass no b and set transposeA.
        expectedRotationVector(c.Rright[0], c.Rleft[0], false, e);
        expectVector(p.values + 20, e, "right against left");
        expectedRotationVector(c.Rleft[0], nullptr, true, e);
        expectVector(p.values + 26, e, "left");
        expectedRotationVector(c.Rright[0], nullptr, true, e);
        expectVector(p.values + 29, e, "right");
    }
    for (int m = 0; m < c.numRectifiedModesThird; ++m) {
        SCOPED_TRACE(m);
        // In a Third export the Third camera takes the right camera's slots: 20 for its rotation
        // against the left one and 29 for its own.
        ASSERT_TRUE(exportThirdModeParameters(c, 0, 0, m, p));
        for (double v : p.values) ASSERT_TRUE(std::isfinite(v));
        double e[3];
        expectedRotationVector(c.Rthird[0], c.Rleft[0], false, e);
        expectVector(p.values + 20, e, "Third against left");
        expectedRotationVector(c.Rthird[0], nullptr, true, e);
        expectVector(p.values + 29, e, "Third");
    }
}

TEST(ModesExport, FullParametersOfARotatedDistortedRig) {
    StdoutCapture out;
    const CalibRectParameters c = rotatedDistortedRig();
    Matrix RL(3, 3), RR(3, 3);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Matrix counts from 1 and the record is row-major from 0; swapping i and j stores the
            // transposes, so RL = Rleft^T and RR = Rright^T.
            RL[i + 1][j + 1] = c.Rleft[0][3 * j + i];
            RR[i + 1][j + 1] = c.Rright[0][3 * j + i];
        }
    const double T[3] = {-70, 0, 0};
    StereoRectParams stereo(toIntrinsicsD(c.intrinsicsLeft), toIntrinsicsD(c.intrinsicsRight[0]), RL, RR, T,
                            492, 372, FOVProperties(0, 1, 180.0f, 180.0f));
    out.take();
    for (int i = 0; i < kFullParsSize; ++i) ASSERT_TRUE(std::isfinite(stereo.fullPars[i])) << i;
    // RL RR^T: with RL = Rleft^T and RR = Rright^T that is Rleft^T Rright.
    float lt[9], rt[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            lt[3 * i + j] = c.Rleft[0][3 * j + i];
            rt[3 * i + j] = c.Rright[0][3 * j + i];
        }
    double e[3];
    expectedRotationVector(lt, rt, false, e);
    expectVector(stereo.fullPars + 20, e, "left against right");
    // lt and rt are already transposed, so transposeA stays false here, unlike in the export test;
    // setting it would flip the sign of the expected vector.
    expectedRotationVector(lt, nullptr, false, e);
    expectVector(stereo.fullPars + 26, e, "left");
    expectedRotationVector(rt, nullptr, false, e);
    expectVector(stereo.fullPars + 29, e, "right");
}

// The full version conversion recomputes the Third modes from the converted intrinsics.
TEST(ModesConversion, FullPathRecomputesThirdModes) {
    CalibRectParameters v1;
    StdoutCapture out;
    buildSyntheticCalibration(v1, false);
    // The version 1 record is a synthetic one relabelled, with its platform part switched off by
    // the counts alone.
    v1.versionNumber = 1;
    v1.numIntrinsicsPlatform = 0;
    v1.numRectifiedModesPlatform = 0;
    // A stale mode that the recomputation must replace.
    v1.modesThird[0][0][0].rfx = 1.0f;
    CalibRectParameters full = v1, fast = v1;
    // Source and destination are the same record, so the conversion also has to work in place.
    ASSERT_TRUE(HXConvertFromV1(full, full, false));
    ASSERT_TRUE(HXConvertFromV1(fast, fast, true));
    out.take();
    EXPECT_EQ(full.versionNumber, 2u);
    EXPECT_FLOAT_EQ(full.intrinsicsThird[0].px, 963.5f);
    // Both paths must convert the raw intrinsics identically; they differ only in how the modes
    // are obtained.
    EXPECT_EQ(std::memcmp(&full.intrinsicsThird, &fast.intrinsicsThird, sizeof full.intrinsicsThird), 0);
    EXPECT_NEAR(full.modesThird[0][0][0].rfx, 1410, 5);
    EXPECT_EQ(full.modesThird[0][1][0].rw, 640u);
    EXPECT_TRUE(isThirdModeValid(full, 0, 0, 0));
    EXPECT_TRUE(isThirdModeValid(full, 0, 1, 1));
    // The fast path derives the mode from the stored one, so the stale 1.0 survives as 1.025,
    // while the full path above replaced it with about 1410.
    EXPECT_FLOAT_EQ(fast.modesThird[0][0][0].rfx, 1.025f);
}

}  // namespace
