// Conversion of version-0 and version-1 records into the current layout.

#include <gtest/gtest.h>

#include "CalibTestSupport.h"
#include "calib/CalibRectParametersConversions.h"
#include "calib/CalibRectValidation.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// With a Third count of 0, the 1080p entry that goodRecord() still holds in slot 0 must not be
// shifted: the count decides, not the contents of the slot. The whole record is compared, so
// unused slots have to be carried over too.
TEST(CalibConvertFromV1, WithoutThirdEntriesOnlyTheVersionChanges) {
  CalibRectParameters in = goodRecord();
  in.versionNumber = 1;
  in.numIntrinsicsThird = 0;
  CalibRectParameters out;
  ASSERT_TRUE(HXConvertFromV1Fast(in, out));
  CalibRectParameters expected = in;
  expected.versionNumber = 2;
  EXPECT_TRUE(sameBytes(out, expected));
}

TEST(CalibConvertFromV1, Third720pIsLeftAsItIsWithAMessage) {
  CalibRectParameters in = version1WithThird();
  // Entry 0 decides for the whole record. As it is not 1080p, entry 1 keeps its focal length of 5
  // instead of being replaced, and the modes keep their values.
  in.intrinsicsThird[0] = rawIntrinsics(1280, 720, 900.0f);
  CalibRectParameters out;
  CaptureStdout();
  EXPECT_TRUE(HXConvertFromV1Fast(in, out));
  EXPECT_EQ(GetCapturedStdout(),
            "HXConvertFromV1(): Input third raw images is 1280 x 720, not 1080P. Assuming this is OK. Leaving "
            "values as they are\n");
  CalibRectParameters expected = in;
  expected.versionNumber = 2;
  EXPECT_TRUE(sameBytes(out, expected));
}

TEST(CalibConvertFromV1, Third1080pIsShiftedAndTheVGAEntryDerived) {
  const CalibRectParameters in = version1WithThird();
  CalibRectParameters out;
  ASSERT_TRUE(HXConvertFromV1Fast(in, out));
  EXPECT_EQ(out.versionNumber, 2u);
  const HXCalibIntrinsicsNonRectified& e0 = out.intrinsicsThird[0];
  EXPECT_EQ(e0.fx, 1400.0f);
  // The raw shift moves the principal point by (+4, -4), from (960, 540) to (964, 536).
  EXPECT_EQ(e0.px, 964.0f);
  EXPECT_EQ(e0.py, 536.0f);
  EXPECT_EQ(e0.w, 1920u);
  const HXCalibIntrinsicsNonRectified& e1 = out.intrinsicsThird[1];
  EXPECT_EQ(e1.w, 640u);
  EXPECT_EQ(e1.h, 480u);
  // The VGA entry is derived from entry 0 before its shift: (960 - 248) * 0.4444444 = 316.4444,
  // while the shifted px of 964 would give 318.2222.
  EXPECT_NEAR(e1.fx, 622.2222, 5e-4);
  EXPECT_NEAR(e1.fy, 627.0544, 5e-4);
  EXPECT_NEAR(e1.px, 316.4444, 5e-4);
  EXPECT_NEAR(e1.py, 238.0567, 5e-4);
  // Fast carry-over of the modes: 1080p entry by the raw shift, VGA entry by the window change.
  const HXCalibIntrinsicsRectified& m0 = out.modesThird[0][0][0];
  // The fast path also multiplies the focal length by 1.025, so 1000 becomes 1025; the principal
  // point takes only the shift.
  EXPECT_NEAR(m0.rfx, 1025.0, 1e-3);
  EXPECT_NEAR(m0.rpx, 964.0, 1e-4);
  EXPECT_NEAR(m0.rpy, 536.0, 1e-4);
  EXPECT_EQ(m0.rw, 1920u);
  EXPECT_EQ(m0.rh, 1080u);
  const HXCalibIntrinsicsRectified& m1 = out.modesThird[0][1][0];
  // This is 0.447896 / 0.4444444, and it scales both axes: rfx goes from 400 to about 413.184 and
  // rpx from 320 to about 319.207.
  const double s = 1.0077661;
  EXPECT_NEAR(m1.rfx, 400.0 * s * 1.025, 1e-3);
  EXPECT_NEAR(m1.rfy, 402.0 * s * 1.025, 1e-3);
  EXPECT_NEAR(m1.rpx, 320.0 * s - 3.277784, 1e-3);
  EXPECT_NEAR(m1.rpy, 240.0 * s - 3.5271811, 1e-3);
  EXPECT_EQ(m1.rw, 640u);
  // Nothing else moves.
  CalibRectParameters rest = out;
  // Putting the old version, entries and modes back must give the input byte for byte, so a change
  // to anything else, such as a rotation or an LR mode, fails here.
  rest.versionNumber = 1;
  rest.intrinsicsThird[0] = in.intrinsicsThird[0];
  rest.intrinsicsThird[1] = in.intrinsicsThird[1];
  rest.modesThird[0][0][0] = in.modesThird[0][0][0];
  rest.modesThird[0][1][0] = in.modesThird[0][1][0];
  EXPECT_TRUE(sameBytes(rest, in));
}

TEST(CalibConvertFromV1, InPlaceEqualsSeparateOutput) {
  const CalibRectParameters in = version1WithThird();
  CalibRectParameters separate;
  ASSERT_TRUE(HXConvertFromV1Fast(in, separate));
  CalibRectParameters inPlace = in;
  // Input and output are one object here, so the conversion must take what it needs from entry 0
  // before overwriting it; the VGA entry depends on the unshifted px.
  ASSERT_TRUE(HXConvertFromV1Fast(inPlace, inPlace));
  EXPECT_TRUE(sameBytes(separate, inPlace));
}

TEST(CalibConvertFromV1, OtherVersionsAreRefusedAndOutUntouched) {
  // Version 2 is among the refused ones, so a record already converted cannot be shifted again,
  // from 964 to 968.
  for (uint32_t version : {0u, 2u, 3u}) {
    CalibRectParameters in = version1WithThird();
    in.versionNumber = version;
    CalibRectParameters out{};
    out.B[0] = 123.0f;
    EXPECT_FALSE(HXConvertFromV1Fast(in, out));
    EXPECT_EQ(out.B[0], 123.0f);
    EXPECT_EQ(out.versionNumber, 0u);
  }
}

// Counts beyond the arrays must not drive the loops past them.
TEST(CalibConvertFromV1, CorruptCountsStayWithinTheArrays) {
  CalibRectParameters in = version1WithThird();
  in.numIntrinsicsRight = 0xFFFF;
  in.numIntrinsicsThird = 0xFFFF;
  in.numRectifiedModesThird = 0xFFFF;
  // The last entry must be 1920 wide for its modes to take the raw shift. Left at width 0, it
  // would count as an unknown geometry and the slot checked below would stay 0.
  in.intrinsicsThird[2] = rawIntrinsics(1920, 1080, 1400.0f);
  CalibRectParameters out;
  EXPECT_TRUE(HXConvertFromV1Fast(in, out));
  EXPECT_EQ(out.numIntrinsicsThird, 0xFFFF);  // counts are reported, not repaired
  // The input slot is all zero, so the 4 comes from the raw shift alone.
  EXPECT_NEAR(out.modesThird[1][2][2].rpx, 4.0, 1e-4);  // last slot of the array was carried too
}

TEST(CalibConvertFromV1, AnUnknownThirdGeometryKeepsItsModes) {
  CalibRectParameters in = version1WithThird();
  in.numIntrinsicsThird = 3;
  // An odd size in a later entry affects only that entry's modes: the call succeeds and entry 0 is
  // still converted. An odd size in entry 0 instead leaves all Third values as they are.
  in.intrinsicsThird[2] = rawIntrinsics(1280, 720, 900.0f);
  in.modesThird[0][2][0] = {900.0f, 900.0f, 640.0f, 360.0f, 1280, 720};
  CalibRectParameters out;
  CaptureStdout();
  EXPECT_TRUE(HXConvertFromV1Fast(in, out));
  EXPECT_EQ(GetCapturedStdout(),
            "HXConvertFromV1(): Third raw entry 2 is 1280 x 720, neither 1920 nor 640 wide. Leaving its modes as "
            "they are\n");
  EXPECT_EQ(std::memcmp(&out.modesThird[0][2][0], &in.modesThird[0][2][0], sizeof in.modesThird[0][2][0]), 0);
  EXPECT_NEAR(out.modesThird[0][0][0].rfx, 1025.0, 1e-3);
}

// Slots beyond the counts, such as intrinsicsRight[1] and modesLR[1][0], are filled on purpose, so
// that a conversion copying whole arrays can be told from one that goes by the counts.
CalibRectParametersV0 version0Record() {
  CalibRectParametersV0 v{};
  v.numIntrinsicsRight = 1;
  v.numRectifiedModesLR = 1;
  v.intrinsicsLeft = {600.0f, 600.0f, 320.0f, 240.0f, {0.1, 0.2, 0.3, 0.4, 0.123456789012}, 640, 480};
  v.intrinsicsRight[0] = v.intrinsicsLeft;
  v.intrinsicsRight[1] = v.intrinsicsLeft;
  v.modesLR[0][0] = {610.0f, 610.0f, 320.0f, 240.0f, 640, 480};
  v.modesLR[1][0] = v.modesLR[0][0];
  // These doubles have no exact float value, so the rotation check sees the rounding of a plain
  // narrowing cast.
  for (int i = 0; i < 9; ++i) v.Rleft[0][i] = v.Rright[0][i] = v.Rthird[0][i] = 0.1 * i + 1e-9;
  v.Rleft[1][0] = 7.0;
  v.B[0] = 50.0f;
  v.T[0][1] = 2.0f;
  v.Rworld[0] = v.Rworld[4] = v.Rworld[8] = 1.0;
  v.Tworld[0] = 9.0f;
  return v;
}

TEST(CalibConvertFromV0, WidensAndNarrowsIntoVersion2) {
  const CalibRectParametersV0 in = version0Record();
  CalibRectParameters out;
  ASSERT_TRUE(HXConvertFromV0Fast(in, out));
  EXPECT_EQ(out.versionNumber, 2u);
  EXPECT_EQ(out.numIntrinsicsRight, 1);
  EXPECT_EQ(out.numIntrinsicsPlatform, 0);
  EXPECT_EQ(out.intrinsicsLeft.k[4], static_cast<float>(0.123456789012));
  EXPECT_EQ(out.intrinsicsRight[0].fx, 600.0f);
  EXPECT_EQ(out.Rleft[0][3], static_cast<float>(in.Rleft[0][3]));
  EXPECT_EQ(out.B[0], 50.0f);
  EXPECT_EQ(out.T[0][1], 2.0f);
  // Only entries within the counts are carried.
  EXPECT_EQ(out.intrinsicsRight[1].fx, 0.0f);
  EXPECT_EQ(out.modesLR[1][0].rfx, 0.0f);
  EXPECT_EQ(out.Rleft[1][0], 0.0f);
  // The world transform is not carried over: the input holds an identity rotation and a
  // translation of 9, the output must hold zeros.
  for (float v : out.Rworld) EXPECT_EQ(v, 0.0f);
  for (float v : out.Tworld) EXPECT_EQ(v, 0.0f);
}

TEST(CalibConvertFromV0, CountsAboveTheLimitsAreCutAndReported) {
  CalibRectParametersV0 in = version0Record();
  in.numIntrinsicsRight = 3;
  CalibRectParameters out;
  // False does not mean an unusable or untouched output here: the record is converted with the
  // count cut from 3 to 2, and slot 1, now within the count, arrives with it. The version-1
  // conversion instead keeps excessive counts and returns true.
  EXPECT_FALSE(HXConvertFromV0Fast(in, out));
  EXPECT_EQ(out.numIntrinsicsRight, 2);
  EXPECT_EQ(out.versionNumber, 2u);
  EXPECT_EQ(out.intrinsicsRight[1].fx, 600.0f);
  EXPECT_EQ(out.Rleft[1][0], 7.0f);

  in = version0Record();
  // Each count is cut to its own limit: 9 and 4 to 3 for the Third imager, 0xFFFF to 4 for the LR
  // modes.
  in.numIntrinsicsThird = 9;
  in.numRectifiedModesThird = 4;
  in.numRectifiedModesLR = 0xFFFF;
  EXPECT_FALSE(HXConvertFromV0Fast(in, out));
  EXPECT_EQ(out.numIntrinsicsThird, 3);
  EXPECT_EQ(out.numRectifiedModesThird, 3);
  EXPECT_EQ(out.numRectifiedModesLR, 4);
}

TEST(CalibConvertFromV0, OtherVersionsAreRefusedAndOutUntouched) {
  CalibRectParametersV0 in = version0Record();
  in.versionNumber = 1;
  CalibRectParameters out{};
  out.B[1] = 5.0f;
  // For a wrong version, false does leave the output alone, so the return value by itself does not
  // tell a caller whether a record was written.
  EXPECT_FALSE(HXConvertFromV0Fast(in, out));
  EXPECT_EQ(out.B[1], 5.0f);
}

}  // namespace
