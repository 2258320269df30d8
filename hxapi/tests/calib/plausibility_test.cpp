// Plausibility checks: the numeric helpers and the record checks, as tables of good and bad
// records.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "CalibTestSupport.h"
#include "calib/CalibPlausibility.h"
#include "calib/CalibRectValidation.h"

namespace {

// Ordered comparisons with NaN are false, so a check written as "refuse if outside the range"
// would let it pass. Infinity in turn satisfies a lower bound that has no upper one. The tables
// below therefore try both on many fields.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(CalibRotationCheck, ErrorAndPlausibility) {
  // The expected errors match the largest absolute entry of R * R^T - I. A row scaled by 2 gives 4
  // - 1 = 3, all ones give 3 off the diagonal, and zero gives 1. In the infinity row some products
  // are 0 * infinity, a NaN, yet the error must still come out infinite. The limit is loose: 3
  // passes and 1e12 - 1 does not. The zero matrix has to pass because records converted from
  // version 0 carry a zero Rworld.
  const struct {
    const char* name;
    float r[9];
    double error;  // NaN: not checked
    bool plausible;
  } cases[] = {
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0, true},
      {"row scaled by 2", {2, 0, 0, 0, 1, 0, 0, 0, 1}, 3.0, true},
      {"all ones", {1, 1, 1, 1, 1, 1, 1, 1, 1}, 3.0, true},
      {"zero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1.0, true},
      {"one NaN", {1, 0, 0, 0, kNaN, 0, 0, 0, 1}, 0.0, false},
      {"one infinity", {1, 0, 0, 0, kInf, 0, 0, 0, 1}, kInf, false},
      {"huge", {1e6f, 0, 0, 0, 1, 0, 0, 0, 1}, 1e12 - 1, false},
  };
  for (const auto& k : cases) {
    // The NaN row has no error value to compare, so just its verdict is tested.
    if (!std::isnan(k.error)) {
      EXPECT_DOUBLE_EQ(rotationError(k.r), k.error) << k.name;
    }
    EXPECT_EQ(isRotationPlausible(k.r), k.plausible) << k.name;
  }
}

TEST(CalibRotationCheck, HasNaNLooksAtTheBitPattern) {
  float v[9] = {};
  EXPECT_FALSE(hasNaN(v));
  // Infinity shares the all-ones exponent with NaN and differs by its zero mantissa, so a test of
  // the exponent alone would fail here.
  v[8] = kInf;
  EXPECT_FALSE(hasNaN(v));
  // A negative signalling NaN: sign set, exponent all ones, mantissa 1. It is copied in as bytes
  // so that no float operation can alter it.
  const uint32_t signalling = 0xff800001u;
  std::memcpy(&v[3], &signalling, 4);
  EXPECT_TRUE(hasNaN(v));
}

TEST(CalibDistortionHelpers, MaxAbsOf5) {
  // A NaN among numbers is skipped and the maximum taken from the others: |-3| = 3. The result
  // alone therefore does not reveal a NaN coefficient, which the "k NaN" row of the intrinsics
  // table expects to be refused all the same.
  const float a[5] = {-3, 1, 2, kNaN, 0.5f};
  EXPECT_EQ(maxAbsOf5(a), 3.0);
  // NaN in the first place must not stick as the starting maximum: the answer is |-2.5|.
  const float b[5] = {kNaN, 1, -2.5f, kNaN, 0.5f};
  EXPECT_EQ(maxAbsOf5(b), 2.5);
  // With no number to compare, the result is NaN rather than 0, which would look like a lens
  // without distortion.
  const float c[5] = {kNaN, kNaN, kNaN, kNaN, kNaN};
  EXPECT_TRUE(std::isnan(maxAbsOf5(c)));
  const float d[5] = {0, 0, 0, 0, -kInf};
  EXPECT_EQ(maxAbsOf5(d), std::numeric_limits<double>::infinity());
}

TEST(CalibDistortionHelpers, DistortNormalised) {
  const float none[5] = {};
  float x, y;
  // Without distortion the point must come back exactly, hence the plain equality.
  distortNormalised(0.25f, -0.5f, none, x, y);
  EXPECT_EQ(x, 0.25f);
  EXPECT_EQ(y, -0.5f);
  // r^2 = 0.3125; radial = 1 + 0.1 r^2 + 0.01 r^4 + 0.001 r^6; tangential on the scaled point.
  const float k[5] = {0.1f, 0.01f, 0.002f, -0.003f, 0.001f};
  distortNormalised(0.25f, -0.5f, k, x, y);
  // 0.25^2 + 0.5^2, exact in binary.
  const double r2 = 0.3125;
  // The float coefficients are widened instead of being retyped as decimals, because double(0.1f)
  // is not 0.1. The sum is about 1 + 0.03125 + 0.00098 + 0.00003 = 1.03226.
  const double radial = 1 + double(k[0]) * r2 + double(k[1]) * r2 * r2 + double(k[4]) * r2 * r2 * r2;
  const double xr = 0.25 * radial, yr = -0.5 * radial;
  // The tangential terms mix two points: xr and yr are already scaled by the radial factor, while
  // r2 is still that of the input point. Recomputing r2 from the scaled point would give a
  // different result.
  EXPECT_FLOAT_EQ(x, float(xr + 2 * double(k[2]) * xr * yr + double(k[3]) * (r2 + 2 * xr * xr)));
  EXPECT_FLOAT_EQ(y, float(yr + double(k[2]) * (r2 + 2 * yr * yr) + 2 * double(k[3]) * xr * yr));
}

TEST(CalibMatrixHelpers, ProductsAndCopy) {
  const float a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double out[9];
  // Multiplying by the identity leaves the matrix as it is, but it cannot tell a * b from b * a.
  // The permutation below does.
  multiply3x3(a, id, out);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], a[i]);
  const double b[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};  // cyclic permutation of columns
  // Row-major and in the order a * b: the first row 1, 2, 3 becomes 3, 1, 2. The order b * a would
  // move whole rows instead and start with 4, 5, 6.
  multiply3x3(a, b, out);
  const double expected[9] = {3, 1, 2, 6, 4, 5, 9, 7, 8};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], expected[i]);
  const double v[3] = {1, -1, 2};
  double mv[3];
  // The same name with a three-element right side gives matrix times vector. The first element is
  // 3 * 1 + 1 * (-1) + 2 * 2 = 6.
  multiply3x3(expected, v, mv);
  EXPECT_EQ(mv[0], 3 - 1 + 4);
  EXPECT_EQ(mv[1], 6 - 4 + 10);
  EXPECT_EQ(mv[2], 9 - 7 + 16);
  double d[3];
  copyFloatsToDoubles(a, d, 3);
  EXPECT_EQ(d[2], 3.0);
}

TEST(CalibIntrinsicsPlausibility, Table) {
  // The rows sit close to the limits. For w = 640, px must lie above 640/6 = 106.7, so 107 passes
  // and 100 does not. 533 is refused although 5 * 640 / 6 is 533.3, which fits an exclusive limit
  // cut to the whole number 533. py = 80 equals 480/6 and is refused as well. Distortion is judged
  // by magnitude: -1.99 passes, 2 does not.
  const struct {
    const char* name;
    std::function<void(HXCalibIntrinsicsNonRectified&)> change;
    bool plausible;
  } cases[] = {
      {"640 x 480, f 600", [](auto&) {}, true},
      {"px at 107", [](auto& c) { c.px = 107; }, true},
      {"px 100, not above 640/6", [](auto& c) { c.px = 100; }, false},
      {"px at 5w/6", [](auto& c) { c.px = 533; }, false},
      {"py below h/6", [](auto& c) { c.py = 80; }, false},
      {"width 15", [](auto& c) { c.w = 15; }, false},
      {"height 0", [](auto& c) { c.h = 0; }, false},
      {"fx not above w/3", [](auto& c) { c.fx = c.fy = 213; }, false},
      {"fx twice fy", [](auto& c) { c.fx = 1300; }, false},
      {"fx NaN", [](auto& c) { c.fx = kNaN; }, false},
      {"fx and fy infinite", [](auto& c) { c.fx = c.fy = kInf; }, false},
      {"py NaN", [](auto& c) { c.py = kNaN; }, false},
      {"k at 1.99", [](auto& c) { c.k[4] = -1.99f; }, true},
      {"k at 2", [](auto& c) { c.k[1] = 2.0f; }, false},
      {"k NaN", [](auto& c) { c.k[2] = kNaN; }, false},
      {"k infinite", [](auto& c) { c.k[0] = -kInf; }, false},
      {"side beyond the limit", [](auto& c) { c.w = kMaxCalibImageSide + 1; c.px = c.w / 2.0f; c.fx = c.w; }, false},
      {"huge width, no overflow in 5w/6", [](auto& c) { c.w = 0xFFFFFFF0u; c.px = 3e9f; c.fx = 2e9f; }, false},
  };
  for (const auto& k : cases) {
    // Starting from a fresh plausible camera keeps the rows independent of one another.
    HXCalibIntrinsicsNonRectified c = rawIntrinsics(640, 480, 600.0f);
    k.change(c);
    EXPECT_EQ(isIntrinsicsPlausible(c), k.plausible) << k.name;
  }
}

TEST(CalibRectifiedModePlausibility, Table) {
  const struct {
    // The initialisers are in the order rfx, rfy, rpx, rpy, rw, rh. In the row for the side limit,
    // rfx is raised to 1e5 along with rw, so the rule that rfx must exceed rw/3 is not what
    // refuses it.
    const char* name;
    HXCalibIntrinsicsRectified m;
    bool plausible;
  } cases[] = {
      {"VGA", {600, 600, 320, 240, 640, 480}, true},
      {"rfx not above rw/3", {213, 600, 320, 240, 640, 480}, false},
      {"tiny", {600, 600, 8, 8, 15, 480}, false},
      {"rpx NaN", {600, 600, kNaN, 240, 640, 480}, false},
      {"rfy infinite", {600, kInf, 320, 240, 640, 480}, false},
      {"rpy infinite", {600, 600, 320, -kInf, 640, 480}, false},
      {"side beyond the limit", {1e5f, 600, 320, 240, 100000, 480}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(isRectifiedModePlausible(k.m), k.plausible) << k.name;
}

TEST(CalibCoverageMargin, BorderMappedIntoTheRawImage) {
  float identity[9];
  setIdentity(identity);
  // Dividing and multiplying by 512, a power of two, loses nothing here, so the margins can be
  // compared with plain equality.
  const HXCalibIntrinsicsNonRectified raw = rawIntrinsics(640, 480, 512.0f);  // exact arithmetic
  // The mode has the geometry of the raw image itself, so its border falls on the raw border and
  // leaves a margin of 0.
  EXPECT_EQ(coverageMargin(modeOver(raw), raw, identity), 0.0f);
  HXCalibIntrinsicsRectified out = modeOver(raw);
  // Output column 0 now maps to raw column -2. The margin is the worst distance over the border,
  // negative when a point lies outside.
  out.rpx += 2;  // border sticks out by two pixels on the left
  EXPECT_EQ(coverageMargin(out, raw, identity), -2.0f);
  HXCalibIntrinsicsRectified inside = modeOver(raw);
  // A 600 x 440 window centred in 640 x 480: 320 - 300 = 20 pixels remain left and right, 240 -
  // 220 = 20 above and below.
  inside.rw = 600;
  inside.rh = 440;
  inside.rpx = 300;
  inside.rpy = 220;
  EXPECT_EQ(coverageMargin(inside, raw, identity), 20.0f);
  // A rotation whose third row is zero maps every point nowhere: not covered.
  float flat[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
  // The mapped depth is 0, so no image position exists. Minus infinity falls below any finite
  // tolerance, so callers need no special case.
  EXPECT_EQ(coverageMargin(modeOver(raw), raw, flat), -kInf);
}

// One change to a good record and the verdicts of the two checks on it, which differ when a fault
// concerns just one of them.
struct RecordCase {
  const char* name;
  std::function<void(CalibRectParameters&)> change;
  bool valid;       // validateCalibRectParameters
  bool thirdValid;  // validateThirdCalibration(1, 0)
};

// Faults in LR data leave the Third verdict true, and a record without Third cameras is valid as a
// whole but fails the Third check, which asks for at least one. The number of LR sets matters to
// both, as Third modes are stored per set: a declared but empty second set fails both checks, as
// do three sets. An LR mode may stick out of the raw image by one pixel but not by two.
const RecordCase kRecordCases[] = {
    {"good record", [](auto&) {}, true, true},
    {"zeroed record", [](auto& c) { c = CalibRectParameters{}; }, false, false},
    {"two LR sets", [](auto& c) {
       // A second set counts as good once its right intrinsics, LR modes, Third modes and
       // rotations are filled in too. Raising the count alone gives the row "second LR set
       // missing".
       c.numIntrinsicsRight = 2;
       c.intrinsicsRight[1] = c.intrinsicsRight[0];
       c.modesLR[1][0] = c.modesLR[0][0];
       c.modesLR[1][1] = c.modesLR[0][1];
       c.modesThird[1][0][0] = c.modesThird[0][0][0];
       c.modesThird[1][1][0] = c.modesThird[0][1][0];
       // 36 bytes are the nine floats of one rotation matrix.
       std::memcpy(c.Rleft[1], c.Rleft[0], 36);
       std::memcpy(c.Rright[1], c.Rright[0], 36);
       std::memcpy(c.Rthird[1], c.Rthird[0], 36);
       c.B[1] = 50;
     }, true, true},
    {"second LR set missing", [](auto& c) { c.numIntrinsicsRight = 2; }, false, false},
    {"no LR set", [](auto& c) { c.numIntrinsicsRight = 0; }, false, true},
    {"three LR sets", [](auto& c) { c.numIntrinsicsRight = 3; }, false, false},
    {"65535 LR sets", [](auto& c) { c.numIntrinsicsRight = 0xFFFF; }, false, false},
    {"no LR mode", [](auto& c) { c.numRectifiedModesLR = 0; }, false, true},
    {"five LR modes", [](auto& c) { c.numRectifiedModesLR = 5; }, false, true},
    {"LR mode beyond the count is ignored", [](auto& c) { c.modesLR[0][3].rpx = kNaN; }, true, true},
    {"no Third camera", [](auto& c) { c.numIntrinsicsThird = 0; }, true, false},
    {"three Third cameras", [](auto& c) {
       // The third camera gets valid data, so its count is what is refused: the record has room
       // for three Third cameras, but the checks accept two.
       c.numIntrinsicsThird = 3;
       c.intrinsicsThird[2] = c.intrinsicsThird[1];
       c.modesThird[0][2][0] = c.modesThird[0][1][0];
     }, false, false},
    {"four Third cameras", [](auto& c) { c.numIntrinsicsThird = 4; }, false, false},
    {"four Third modes", [](auto& c) { c.numRectifiedModesThird = 4; }, false, false},
    // Platform counts beyond the arrays make only the platform part invalid (see PlatformPart).
    {"five platform entries", [](auto& c) { c.numIntrinsicsPlatform = 5; }, true, true},
    {"two platform modes", [](auto& c) { c.numRectifiedModesPlatform = 2; }, true, true},
    {"65535 platform entries and modes",
     [](auto& c) { c.numIntrinsicsPlatform = c.numRectifiedModesPlatform = 0xFFFF; }, true, true},
    {"left intrinsics NaN", [](auto& c) { c.intrinsicsLeft.fx = kNaN; }, false, true},
    {"right distortion NaN", [](auto& c) { c.intrinsicsRight[0].k[3] = kNaN; }, false, true},
    {"right distortion infinite", [](auto& c) { c.intrinsicsRight[0].k[0] = kInf; }, false, true},
    {"Rleft NaN", [](auto& c) { c.Rleft[0][4] = kNaN; }, false, true},
    {"Rright infinite", [](auto& c) { c.Rright[0][0] = kInf; }, false, true},
    {"Rleft all ones still passes the rotation test but not the coverage",
     [](auto& c) { std::fill(std::begin(c.Rleft[0]), std::end(c.Rleft[0]), 1.0f); }, false, true},
    {"Rthird NaN", [](auto& c) { c.Rthird[0][2] = kNaN; }, false, false},
    {"Rthird NaN without Third cameras", [](auto& c) { c.Rthird[0][2] = kNaN; c.numIntrinsicsThird = 0; }, true,
     false},
    {"baseline NaN", [](auto& c) { c.B[0] = kNaN; }, false, true},
    {"baseline infinite", [](auto& c) { c.B[0] = -kInf; }, false, true},
    {"Third translation NaN", [](auto& c) { c.T[1][2] = kNaN; }, false, false},
    {"Third translation infinite", [](auto& c) { c.T[0][0] = kInf; }, false, false},
    {"LR mode focal infinite", [](auto& c) { c.modesLR[0][1].rfx = kInf; }, false, true},
    {"LR mode principal point infinite", [](auto& c) { c.modesLR[0][0].rpx = kInf; }, false, true},
    {"LR mode sticks out by 2", [](auto& c) { c.modesLR[0][0] = modeOver(c.intrinsicsRight[0]); c.modesLR[0][0].rpy -= 2; },
     false, true},
    {"LR mode sticks out by 1", [](auto& c) { c.modesLR[0][0] = modeOver(c.intrinsicsRight[0]); c.modesLR[0][0].rpy -= 1; },
     true, true},
    {"LR mode too small", [](auto& c) { c.modesLR[0][1].rw = 15; }, false, true},
    {"LR mode of 4 billion pixels", [](auto& c) { c.modesLR[0][1] = {3e9f, 3e9f, 2e9f, 2e9f, 4000000000u, 4000000000u}; },
     false, true},
    {"Third mode sticks out", [](auto& c) { c.modesThird[0][1][0].rpx += 3; }, false, false},
    {"Third mode NaN", [](auto& c) { c.modesThird[0][0][0].rfy = kNaN; }, false, false},
    {"Third intrinsics implausible", [](auto& c) { c.intrinsicsThird[1].px = 10; }, false, false},
    {"Rworld NaN", [](auto& c) { c.Rworld[3] = kNaN; }, false, true},
    {"Tworld infinite", [](auto& c) { c.Tworld[1] = kInf; }, false, true},
    {"zero Rworld (converted from version 0)", [](auto& c) { std::fill(std::begin(c.Rworld), std::end(c.Rworld), 0.0f); },
     true, true},
};

TEST(CalibRecordChecks, TableOfGoodAndBadRecords) {
  for (const RecordCase& k : kRecordCases) {
    CalibRectParameters c = goodRecord();
    k.change(c);
    // Kept to show that the checks leave the record as they found it. The comparison below is
    // bytewise because several rows contain NaN, which would not compare equal as a float.
    const CalibRectParameters before = c;
    EXPECT_EQ(validateCalibRectParameters(c), k.valid) << k.name;
    // The minima are one Third camera and zero Third modes, which is why the rows without Third
    // cameras expect false here.
    EXPECT_EQ(validateThirdCalibration(c, 1, 0), k.thirdValid) << k.name;
    EXPECT_TRUE(sameBytes(c, before)) << k.name;
  }
}

TEST(CalibRecordChecks, ThirdMinimaAreHonoured) {
  const CalibRectParameters c = goodRecord();
  // The good record has two Third cameras and one Third mode, so 2 and 1 are the highest minima it
  // can meet. The first number is the camera minimum, the second the mode minimum.
  EXPECT_TRUE(validateThirdCalibration(c, 2, 1));
  EXPECT_FALSE(validateThirdCalibration(c, 3, 0));
  EXPECT_FALSE(validateThirdCalibration(c, 1, 2));
  EXPECT_TRUE(validateThirdCalibration(c, 0, 0));
  CalibRectParameters none = c;
  none.numIntrinsicsThird = 0;
  // With both minima at 0, a record without Third cameras passes. The same record is refused in
  // the table above, where one camera is required.
  EXPECT_TRUE(validateThirdCalibration(none, 0, 0));
}

TEST(CalibRecordChecks, PlatformPart) {
  // Entries and modes are judged up to their counts, so a NaN in entry 1 is harmless while the
  // count is 1. The first set's Rplatform and Tplatform are read even when no platform camera is
  // declared: those two rows change nothing else and are still refused. The limits are the array
  // sizes, four entries and one mode.
  const struct {
    const char* name;
    std::function<void(CalibRectParameters&)> change;
    bool accepted;
  } cases[] = {
      {"no platform camera", [](auto&) {}, true},
      {"zeroed record", [](auto& c) { c = CalibRectParameters{}; }, true},
      {"four entries, one mode", [](auto& c) { c.numIntrinsicsPlatform = 4; c.numRectifiedModesPlatform = 1; }, true},
      {"five entries", [](auto& c) { c.numIntrinsicsPlatform = 5; }, false},
      {"two modes", [](auto& c) { c.numRectifiedModesPlatform = 2; }, false},
      {"entry NaN", [](auto& c) { c.numIntrinsicsPlatform = 1; c.intrinsicsPlatform[0].k[1] = kNaN; }, false},
      {"entry NaN beyond the count", [](auto& c) { c.numIntrinsicsPlatform = 1; c.intrinsicsPlatform[1].fx = kNaN; }, true},
      {"mode infinite",
       [](auto& c) { c.numIntrinsicsPlatform = 2; c.numRectifiedModesPlatform = 1; c.modesPlatform[0][1][0].rpx = kInf; },
       false},
      {"Rplatform NaN", [](auto& c) { c.Rplatform[0][0] = kNaN; }, false},
      {"Tplatform infinite", [](auto& c) { c.Tplatform[0][2] = kInf; }, false},
      {"second set's Rplatform is not read", [](auto& c) { c.Rplatform[1][0] = kNaN; }, true},
  };
  for (const auto& k : cases) {
    CalibRectParameters c = goodRecord();
    k.change(c);
    // Platform faults are reported by this check, while the record table above expects excessive
    // platform counts to leave the main check true.
    EXPECT_EQ(acceptCalibRectParametersExtra(c), k.accepted) << k.name;
  }
}

// The largest record the checks accept walks every border point of twelve Third modes and
// eight LR modes on two images; it must still answer at once (no timing asserted here).
TEST(CalibRecordChecks, LargestAcceptedRecordIsChecked) {
  CalibRectParameters c{};
  c.versionNumber = 2;
  // The highest counts that pass: the record table refuses three LR sets, five LR modes, three
  // Third cameras and four Third modes.
  c.numIntrinsicsRight = 2;
  c.numRectifiedModesLR = 4;
  c.numIntrinsicsThird = 2;
  c.numRectifiedModesThird = 3;
  // The side is exactly at the limit, and one pixel more is refused in the intrinsics table. The
  // focal length is large because it has to exceed a third of the side.
  const auto big = rawIntrinsics(kMaxCalibImageSide, kMaxCalibImageSide, 20000.0f);
  c.intrinsicsLeft = big;
  // One index serves both the LR sets and the Third cameras, since there are two of each.
  for (int i = 0; i < 2; ++i) {
    c.intrinsicsRight[i] = big;
    c.intrinsicsThird[i] = big;
    setIdentity(c.Rleft[i]);
    setIdentity(c.Rright[i]);
    setIdentity(c.Rthird[i]);
    // With identity rotations and the same geometry as the raw image, the modes have a margin of 0
    // and pass the coverage test at full size.
    for (auto& m : c.modesLR[i]) m = modeOver(big);
    // This also fills the slots of a third camera, which the camera count of 2 leaves out of the
    // checks.
    for (auto& t : c.modesThird[i])
      for (auto& m : t) m = modeOver(big);
  }
  // B, T, Rworld and Tworld are still zero from the initialisation, and a zero there is accepted.
  // What the table refuses in them is NaN or infinity.
  EXPECT_TRUE(validateCalibRectParameters(c));
  EXPECT_TRUE(validateThirdCalibration(c, 1, 1));
}

}  // namespace
