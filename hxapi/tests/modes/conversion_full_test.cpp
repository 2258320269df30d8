// The full version conversion: the Third modes recomputed with the mode builders.

#include <gtest/gtest.h>

#include "CalibTestSupport.h"
#include "calib/CalibRectValidation.h"
#include "modes/CalibrationConversion.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Without `fast` the Third modes are recomputed from the converted intrinsics (largest field of
// view of each default mode size) instead of being carried over.
TEST(ModesConvertFromV1, TheFullPathRecomputesTheThirdModes) {
  CalibRectParameters out;
  CaptureStdout();
  EXPECT_TRUE(HXConvertFromV1(version1WithThird(), out, false));
  GetCapturedStdout();
  EXPECT_EQ(out.versionNumber, 2u);
  EXPECT_EQ(out.intrinsicsThird[0].px, 964.0f);
  EXPECT_EQ(out.intrinsicsThird[1].w, 640u);
  EXPECT_GE(out.numRectifiedModesThird, 2);
  const HXCalibIntrinsicsRectified& m0 = out.modesThird[0][0][0];
  EXPECT_EQ(m0.rw, 1920u);
  EXPECT_EQ(out.modesThird[0][0][1].rw, 1280u);
  EXPECT_EQ(out.modesThird[0][1][0].rw, 640u);
  EXPECT_EQ(out.modesThird[0][1][1].rw, 320u);
  // Not the carried-over 1025: a focal length that keeps the rectified image inside the raw one.
  EXPECT_GT(m0.rfx, 1390.0f);
  EXPECT_LT(m0.rfx, 1500.0f);
  EXPECT_TRUE(validateThirdCalibration(out, 2, 2));
}

}  // namespace
