// Intrinsics between the Third imager's resolutions, checked against hand-computed values.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "CalibTestSupport.h"
#include "calib/IntrinsicConversion.h"

namespace {

HXCalibIntrinsicsNonRectified third1080p() {
  HXCalibIntrinsicsNonRectified c = rawIntrinsics(1920, 1080, 1400.0f);
  // Five different coefficients, 0.01 to 0.05, make a dropped or swapped one visible.
  for (int i = 0; i < 5; ++i) c.k[i] = 0.01f * static_cast<float>(i + 1);
  return c;
}

TEST(CalibIntrinsicConversion, TheVGAScaleIsTwoUlpsBelowFourNinths) {
  const float nearest = static_cast<float>(4.0 / 9.0);
  // Neighbouring positive floats have consecutive bit patterns, so the difference counts
  // representable steps. The constant must not be replaced by a computed 4.0f / 9.0f, which would
  // change converted values in their last bits.
  EXPECT_EQ(floatBits(nearest) - floatBits(third1080pToVGA.fScaleX), 2u);
  EXPECT_EQ(third1080pToVGA.fScaleX, third1080pToVGACentred.fScaleX);
}

TEST(CalibIntrinsicConversion, ConvertsTo1080pToVGA) {
  const HXCalibIntrinsicsNonRectified in = third1080p();
  HXCalibIntrinsicsNonRectified out{};
  ASSERT_TRUE(convertIntrinsics(in, third1080pToVGA, out));
  // fx 1400 * 0.4444444, fy 1400 * 0.447896, px (960 - 248) * 0.4444444, py (540 - 8.5) * 0.447896
  EXPECT_NEAR(out.fx, 622.2222, 5e-4);
  EXPECT_NEAR(out.fy, 627.0544, 5e-4);
  EXPECT_NEAR(out.px, 316.4444, 5e-4);
  EXPECT_NEAR(out.py, 238.0567, 5e-4);
  EXPECT_EQ(out.w, 640u);
  EXPECT_EQ(out.h, 480u);
  // The distortion coefficients pass through bit for bit; only focal lengths, principal point and
  // size change.
  EXPECT_EQ(std::memcmp(out.k, in.k, sizeof in.k), 0);
  HXCalibIntrinsicsNonRectified same{};
  ASSERT_TRUE(thirdIntrinsicsToVGA(in, same));
  EXPECT_EQ(std::memcmp(&same, &out, sizeof out), 0);
}

TEST(CalibIntrinsicConversion, ConvertIntrinsicsRefusesTheWrongSourceSize) {
  HXCalibIntrinsicsNonRectified in = third1080p();
  // The width still matches, so the height alone must be enough for a refusal.
  in.h = 1088;
  HXCalibIntrinsicsNonRectified out = rawIntrinsics(16, 16, 1.0f);
  const HXCalibIntrinsicsNonRectified before = out;
  EXPECT_FALSE(convertIntrinsics(in, third1080pToVGA, out));
  EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

TEST(CalibIntrinsicConversion, InvertsTheRawShift) {
  // Offsets are added before scaling, so the inverse has scale 1 / s and offset -offset * s. For
  // the raw shift, +4 and -4 turn into -4 and +4.
  IntrinsicConversionParams inv{};
  ASSERT_TRUE(invertConversion(thirdRawShift1080p, inv));
  EXPECT_EQ(inv.fScaleX, 1.0f);
  EXPECT_EQ(inv.fScaleY, 1.0f);
  EXPECT_EQ(inv.fOffsetX, -4.0f);
  EXPECT_EQ(inv.fOffsetY, 4.0f);
  EXPECT_EQ(inv.srcW, 1920);
  EXPECT_EQ(inv.srcH, 1080);
  EXPECT_EQ(inv.dstW, 1920);
  EXPECT_EQ(inv.dstH, 1080);

  IntrinsicConversionParams vga{};
  ASSERT_TRUE(invertConversion(third1080pToVGA, vga));
  EXPECT_EQ(vga.fScaleX, static_cast<float>(1.0 / static_cast<double>(0.4444444f)));
  // About 110.2222, which brings a VGA px back: (316.4444 + 110.2222) * 2.25 = 960. The expected
  // values are computed in double and narrowed once, since the comparison is exact.
  EXPECT_EQ(vga.fOffsetX, static_cast<float>(248.0 * static_cast<double>(0.4444444f)));
  EXPECT_EQ(vga.srcW, 640);
  EXPECT_EQ(vga.dstH, 1080);
}

TEST(CalibIntrinsicConversion, InversionNeedsAScaleAboveEpsilon) {
  // A scale equal to epsilon is already refused. NaN compares false with everything, so a check
  // written as "refuse if scale <= epsilon" would let it through.
  for (float bad : {0.0f, FLT_EPSILON, -FLT_EPSILON, std::nanf("")}) {
    IntrinsicConversionParams p = third1080pToVGA;
    p.fScaleY = bad;
    IntrinsicConversionParams out{};
    out.srcW = 77;
    EXPECT_FALSE(invertConversion(p, out)) << bad;
    EXPECT_EQ(out.srcW, 77);
  }
}

TEST(CalibIntrinsicConversion, UndoThenApplyTheRawShiftIsExact) {
  HXCalibIntrinsicsNonRectified c = third1080p();
  // Both values stay between 512 and 1024 when moved by 4, where float spacing is constant and 4
  // is a whole number of steps. No rounding occurs, so the round trip can be compared byte for
  // byte.
  c.px = 961.37f;
  c.py = 539.11f;
  HXCalibIntrinsicsNonRectified undone{};
  ASSERT_TRUE(undoThirdRawShift(c, undone));
  EXPECT_EQ(undone.px, c.px - 4.0f);
  EXPECT_EQ(undone.py, c.py + 4.0f);
  HXCalibIntrinsicsNonRectified back{};
  ASSERT_TRUE(applyThirdRawShift(undone, back));
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
  // In place as well.
  ASSERT_TRUE(undoThirdRawShift(c, c));
  ASSERT_TRUE(applyThirdRawShift(c, c));
  EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
}

TEST(CalibIntrinsicConversion, ConvertRectifiedIntrinsicsScalesWithoutCheckingTheSize) {
  // The size fits neither side of the mapping and must come out unchanged; the function returns
  // nothing and so cannot refuse it.
  const HXCalibIntrinsicsRectified in{1000.0f, 1010.0f, 960.0f, 540.0f, 1234, 567};
  HXCalibIntrinsicsRectified out{};
  convertRectifiedIntrinsics(in, third1080pToVGA, out);
  EXPECT_NEAR(out.rfx, 1000.0 * 0.4444444, 1e-3);
  EXPECT_NEAR(out.rfy, 1010.0 * 0.447896, 1e-3);
  EXPECT_NEAR(out.rpx, 712.0 * 0.4444444, 1e-3);
  EXPECT_NEAR(out.rpy, 531.5 * 0.447896, 1e-3);
  EXPECT_EQ(out.rw, 1234u);
  EXPECT_EQ(out.rh, 567u);
}

TEST(CalibIntrinsicConversion, ConvertRectifiedModeCarriesAModeBetweenMappings) {
  struct Case {
    const char* name;
    const IntrinsicConversionParams& from;
    const IntrinsicConversionParams& to;
    double s, ox, oy;
  };
  const Case cases[] = {
      {"raw shift", third1080pIdentity, thirdRawShift1080p, 1.0, 4.0, -4.0},
      {"VGA window", third1080pToVGACentred, third1080pToVGA, 1.0077661, -3.277784, -3.5271811},
      {"identity", third1080pIdentity, third1080pIdentity, 1.0, 0.0, 0.0},
  };
  for (const Case& k : cases) {
    const HXCalibIntrinsicsRectified in{1000.0f, 990.0f, 960.0f, 540.0f, 11, 12};
    // The caller sets the target size beforehand, because the 11 x 12 of the input mode is not
    // copied.
    HXCalibIntrinsicsRectified out{0, 0, 0, 0, 640, 480};
    ASSERT_TRUE(convertRectifiedMode(k.from, in, k.to, out)) << k.name;
    // The factor 1.025 applies even between identical mappings, so carrying a mode over twice
    // would compound it: 1000, 1025, 1050.625.
    EXPECT_NEAR(out.rfx, 1000.0 * k.s * 1.025, 2e-3) << k.name;
    EXPECT_NEAR(out.rfy, 990.0 * k.s * 1.025, 2e-3) << k.name;
    EXPECT_NEAR(out.rpx, 960.0 * k.s + k.ox, 2e-3) << k.name;
    EXPECT_NEAR(out.rpy, 540.0 * k.s + k.oy, 2e-3) << k.name;
    EXPECT_EQ(out.rw, 640u) << k.name;  // out's size is left alone
    EXPECT_EQ(out.rh, 480u) << k.name;
  }
}

TEST(CalibIntrinsicConversion, FitToSizeCutsTheCentredWindow) {
  HXCalibIntrinsicsNonRectified c = third1080p();
  // The smaller of 1920 / 640 = 3 and 1080 / 480 = 2.25 becomes the scale, so the window is 1440 x
  // 1080 and starts at column (1920 - 1440) / 2 = 240.
  ASSERT_TRUE(fitIntrinsicsToSize(c, 640, 480));
  // s = 2.25, originX = 240, originY = 0
  EXPECT_NEAR(c.fx, 1400.0 / 2.25, 1e-3);
  EXPECT_NEAR(c.fy, 1400.0 / 2.25, 1e-3);
  // The half pixel is added before scaling and taken off afterwards because whole coordinates lie
  // at pixel centres; plain scaling would give 320 instead of 319.7222.
  EXPECT_NEAR(c.px, (960.5 - 240.0) / 2.25 - 0.5, 1e-3);  // 319.7222
  EXPECT_NEAR(c.py, 540.5 / 2.25 - 0.5, 1e-3);
  EXPECT_EQ(c.w, 640u);
  EXPECT_EQ(c.h, 480u);
  EXPECT_EQ(c.k[2], 0.03f);

  // A wider target spans the full width and cuts rows instead.
  HXCalibIntrinsicsNonRectified v = rawIntrinsics(640, 480, 600.0f);
  ASSERT_TRUE(fitIntrinsicsToSize(v, 1280, 720));
  // rx = 0.5, ry = 0.6667, s = 0.5, originX = 0, originY = trunc((480 - 360) / 2) = 60
  EXPECT_NEAR(v.fx, 1200.0, 1e-3);
  EXPECT_NEAR(v.px, (320.5 - 0.0) / 0.5 - 0.5, 1e-3);
  // The window is 640 x 360 and is enlarged twofold, so py becomes 180.5 / 0.5 - 0.5 = 360.5.
  EXPECT_NEAR(v.py, (240.5 - 60.0) / 0.5 - 0.5, 1e-3);
}

TEST(CalibIntrinsicConversion, FitToSizeRefusesEmptySizes) {
  HXCalibIntrinsicsNonRectified c = third1080p();
  const HXCalibIntrinsicsNonRectified before = c;
  // Each target side is zero in turn, and below the source itself is empty; either would bring a
  // division by zero into the scale or the results.
  EXPECT_FALSE(fitIntrinsicsToSize(c, 0, 480));
  EXPECT_FALSE(fitIntrinsicsToSize(c, 640, 0));
  HXCalibIntrinsicsNonRectified empty{};
  EXPECT_FALSE(fitIntrinsicsToSize(empty, 640, 480));
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0);
}

}  // namespace
