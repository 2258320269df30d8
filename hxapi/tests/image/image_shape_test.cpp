/*
 * Checks the table that describes how each pixel format packs its bytes, then the image shape
 * built on top of it. The table turns a width into a natural row stride, and the shape combines
 * that stride with camera intrinsics to answer questions about size, byte offsets and derived
 * shapes. Two small builders supply raw and rectified intrinsics, and two comparers decide whether
 * shapes are equal. The tests use no fixture and keep no shared state, so they can run in any
 * order.
 */
#include "hxapi/HXImageShape.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/HXError.h"
#include "image/PixelFormatInfo.h"

namespace {

using hx::image::getPixelFormatInfo;
using hx::image::PixelFormatInfo;

// The two focal lengths differ, and so do the five coefficients (0.01 to 0.05), so a swapped axis
// or a shifted index shows up in a comparison. Everything else starts at zero through the braces.
HXCalibIntrinsicsNonRectified raw(uint32_t w, uint32_t h, float px = 0, float py = 0) {
  HXCalibIntrinsicsNonRectified c{};
  c.fx = 700;
  c.fy = 710;
  c.px = px;
  c.py = py;
  for (int i = 0; i < 5; ++i) c.k[i] = 0.01f * static_cast<float>(i + 1);
  c.w = w;
  c.h = h;
  return c;
}

// Positional initialisation ties this to the field order of the struct: focal lengths, principal
// point, then width and height. Reordering the fields would silently change what the tests feed
// in.
HXCalibIntrinsicsRectified rect(uint32_t w, uint32_t h, float px = 0, float py = 0) {
  return HXCalibIntrinsicsRectified{500, 510, px, py, w, h};
}

// Compares raw bytes through the larger, non-rectified view, so it covers the whole of that view
// whichever kind the shape is. It is stricter than comparing floats: 0 and -0 would count as
// different.
bool sameIntrinsics(const HXImageShape& a, const HXImageShape& b) {
  return std::memcmp(&a.getIntrinsicsNonRect(), &b.getIntrinsicsNonRect(), sizeof(HXCalibIntrinsicsNonRectified)) ==
         0;
}

// Width and height need no check of their own, because they are part of the intrinsics bytes that
// sameIntrinsics compares.
bool sameShape(const HXImageShape& a, const HXImageShape& b) {
  return a.getPixelFormat() == b.getPixelFormat() && a.getUsedChannelBits() == b.getUsedChannelBits() &&
         a.isRectified() == b.isRectified() && a.getStrideInBytes() == b.getStrideInBytes() && sameIntrinsics(a, b);
}

TEST(PixelFormatTable, RowsAsDocumented) {
  // Columns are format, interleaved, channels, bits per channel, pixels per group and bytes per
  // group. A group is the smallest run of pixels that fills whole bytes: four RAW10 pixels take 4
  // * 10 = 40 bits, hence 5 bytes. Interleaved rows count both images in the bytes but not in the
  // channels, so two 12-bit samples give 3 bytes with 1 channel.
  const PixelFormatInfo expected[] = {
      {HX_LUMINANCE8, false, 1, 8, 1, 1},           {HX_LUMINANCE16, false, 1, 16, 1, 2},
      {HX_RGB8, false, 3, 8, 1, 3},                 {HX_BGRA8, false, 4, 8, 1, 4},
      {HX_NATIVE_L_LUMINANCE8, false, 1, 8, 1, 1},  {HX_NATIVE_L_LUMINANCE16, false, 1, 16, 1, 2},
      {HX_NATIVE_RL_LUMINANCE8, true, 1, 8, 1, 2},  {HX_NATIVE_RL_LUMINANCE12, true, 1, 12, 1, 3},
      {HX_NATIVE_RL_LUMINANCE16, true, 1, 16, 1, 4}, {HX_NATIVE_YUY2, false, 3, 8, 2, 4},
      {HX_NATIVE_RAW10, false, 3, 10, 4, 5},
  };
  for (const PixelFormatInfo& e : expected) {
    SCOPED_TRACE(e.format);
    const PixelFormatInfo& row = getPixelFormatInfo(e.format);
    EXPECT_EQ(row.format, e.format);
    EXPECT_EQ(row.interleaved, e.interleaved);
    EXPECT_EQ(row.channels, e.channels);
    EXPECT_EQ(row.channelBits, e.channelBits);
    EXPECT_EQ(row.pixelsPerGroup, e.pixelsPerGroup);
    EXPECT_EQ(row.bytesPerGroup, e.bytesPerGroup);
  }
}

TEST(PixelFormatTable, UnknownFormatThrowsInvalidArg) {
  for (int bad : {11, -1, 1000}) {
    try {
      getPixelFormatInfo(static_cast<HXPixelFormat>(bad));
      // Recorded as a non-fatal failure, so the remaining values are still tried.
      ADD_FAILURE() << bad << " did not throw";
    } catch (const HXError& e) {
      EXPECT_EQ(e.status, HX_INVALID_ARG);
      EXPECT_STREQ(e.message, "Invalid pixel format");
    }
  }
}

TEST(ImageShape, DefaultShape) {
  const HXImageShape s;
  EXPECT_EQ(s.getPixelFormat(), HX_LUMINANCE8);
  EXPECT_EQ(s.getUsedChannelBits(), 0);
  EXPECT_FALSE(s.isRectified());
  EXPECT_EQ(s.getStrideInBytes(), 0);
  EXPECT_EQ(s.getDimensions(), vec2<int>(0, 0));
  const HXCalibIntrinsicsNonRectified zero{};
  // The whole struct must be zero, distortion included, not just the fields that the accessors
  // above read.
  EXPECT_EQ(std::memcmp(&s.getIntrinsicsNonRect(), &zero, sizeof zero), 0);
  EXPECT_FALSE(s.isStrided());
}

TEST(ImageShape, NaturalStrideOfEveryFormat) {
  struct Case {
    HXPixelFormat format;
    uint32_t width;
    int stride;
  };
  // Stride is width * bytesPerGroup / pixelsPerGroup, multiplied before dividing and rounded down.
  // RAW10 at 1922 gives 9610 / 4 = 2402, where dividing first would give 480 * 5 = 2400. YUY2 at
  // 641 likewise gives 1282 rather than 1280.
  const Case cases[] = {
      {HX_LUMINANCE8, 641, 641},         {HX_LUMINANCE16, 641, 1282},          {HX_RGB8, 641, 1923},
      {HX_BGRA8, 641, 2564},             {HX_NATIVE_L_LUMINANCE8, 7, 7},       {HX_NATIVE_L_LUMINANCE16, 7, 14},
      {HX_NATIVE_RL_LUMINANCE8, 7, 14},  {HX_NATIVE_RL_LUMINANCE12, 7, 21},    {HX_NATIVE_RL_LUMINANCE16, 7, 28},
      {HX_NATIVE_YUY2, 640, 1280},       {HX_NATIVE_YUY2, 641, 1282},          {HX_NATIVE_RAW10, 1920, 2400},
      {HX_NATIVE_RAW10, 1922, 2402},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format << " width " << c.width);
    const HXImageShape raw1(c.format, 8, raw(c.width, 4));
    EXPECT_EQ(raw1.getStrideInBytes(), c.stride);
    EXPECT_FALSE(raw1.isStrided());
    const HXImageShape rect1(c.format, 8, rect(c.width, 4));
    EXPECT_EQ(rect1.getStrideInBytes(), c.stride);
    EXPECT_EQ(rect1.getSizeInBytes(), 4 * c.stride);
  }
}

TEST(ImageShape, AccessorsOfBothViews) {
  // The natural stride would be 640 * 2 = 1280, so 1300 shows that an explicit stride is kept and
  // also used for the size.
  const HXImageShape n(HX_LUMINANCE16, 12, raw(640, 480, 320.5f, 240.25f), 1300);
  EXPECT_EQ(n.getPixelFormat(), HX_LUMINANCE16);
  EXPECT_EQ(n.getUsedChannelBits(), 12);
  EXPECT_FALSE(n.isRectified());
  EXPECT_EQ(n.getWidth(), 640);
  EXPECT_EQ(n.getHeight(), 480);
  EXPECT_EQ(n.getPrincipalPoint(), vec2<float>(320.5f, 240.25f));
  EXPECT_EQ(n.getStrideInBytes(), 1300);
  EXPECT_EQ(n.getSizeInBytes(), 480 * 1300);
  // Exact float equality holds because raw() computes the value with the same expression.
  EXPECT_EQ(n.getIntrinsicsNonRect().k[4], 0.01f * 5);
  // The views overlap: focal lengths and principal point read the same from the other view.
  EXPECT_EQ(n.getIntrinsicsRect().rfx, 700.0f);
  EXPECT_EQ(n.getIntrinsicsRect().rpy, 240.25f);

  const HXImageShape r(HX_RGB8, 8, rect(320, 200, 160.5f, 100.5f));
  EXPECT_TRUE(r.isRectified());
  EXPECT_EQ(r.getDimensions(), vec2<int>(320, 200));
  EXPECT_EQ(r.getPrincipalPoint(), vec2<float>(160.5f, 100.5f));
  EXPECT_EQ(r.getIntrinsicsRect().rfy, 510.0f);
  EXPECT_EQ(r.getIntrinsicsNonRect().px, 160.5f);
  EXPECT_EQ(r.getStrideInBytes(), 960);
}

TEST(ImageShape, DocumentedOffsets) {
  const HXImageShape yuy2(HX_NATIVE_YUY2, 8, raw(640, 480));
  EXPECT_EQ(yuy2.getStrideInBytes(), 1280);
  // Two rows of 1280 plus 3 pixels * 4 bytes / 2 pixels = 6.
  EXPECT_EQ(yuy2.getPixelOffset(vec2<int>(3, 2)), 2566);

  const HXImageShape raw10(HX_NATIVE_RAW10, 10, raw(1920, 1080));
  EXPECT_EQ(raw10.getStrideInBytes(), 2400);
  // Inside a group the offset rounds down: 1 * 5 / 4 = 1. Pixel 4 starts the next group, so row 1
  // gives 2400 + 5 = 2405.
  EXPECT_EQ(raw10.getPixelOffset(vec2<int>(1, 0)), 1);
  EXPECT_EQ(raw10.getPixelOffset(vec2<int>(4, 1)), 2405);
}

TEST(ImageShape, StridedShapeFlattens) {
  const HXImageShape strided(HX_LUMINANCE8, 8, raw(1920, 10, 5, 6), 2048);
  EXPECT_TRUE(strided.isStrided());
  EXPECT_EQ(strided.getSizeInBytes(), 10 * 2048);
  const HXImageShape flat = strided.flattenShape();
  EXPECT_FALSE(flat.isStrided());
  EXPECT_EQ(flat.getStrideInBytes(), 1920);
  EXPECT_TRUE(sameIntrinsics(flat, strided));
  EXPECT_TRUE(sameShape(strided.getUnstridedShape(), flat));
  // Converting to the format the shape already has still drops the row padding, so it equals
  // flattening.
  EXPECT_TRUE(sameShape(strided.convertedShape(HX_LUMINANCE8), flat));

  const HXImageShape unstrided(HX_LUMINANCE8, 8, raw(1920, 10, 5, 6));
  EXPECT_TRUE(sameShape(unstrided.flattenShape(), unstrided));
  EXPECT_TRUE(sameShape(unstrided.convertedShape(HX_LUMINANCE8), unstrided));
}

TEST(ImageShape, ConvertedShapes) {
  // The stride of 4000 is far above the natural 640 * 3 = 1920, so a derived shape that carried it
  // over would fail the stride checks below.
  const HXImageShape rl(HX_NATIVE_RL_LUMINANCE12, 12, raw(640, 480, 1, 2), 4000);
  const HXImageShape l16 = rl.convertedShape(HX_LUMINANCE16);
  EXPECT_EQ(l16.getPixelFormat(), HX_LUMINANCE16);
  // The used bits travel with the shape; they are not reset to the 16 bits of the new format.
  EXPECT_EQ(l16.getUsedChannelBits(), 12);
  EXPECT_EQ(l16.getStrideInBytes(), 1280);
  EXPECT_TRUE(sameIntrinsics(l16, rl));
  EXPECT_TRUE(sameShape(rl.getConvertedShape(HX_LUMINANCE16), l16));

  const auto [left, right] = rl.splitShape(HX_LUMINANCE8);
  EXPECT_TRUE(sameShape(left, right));
  EXPECT_EQ(left.getPixelFormat(), HX_LUMINANCE8);
  EXPECT_EQ(left.getDimensions(), vec2<int>(640, 480));
  EXPECT_EQ(left.getStrideInBytes(), 640);
  // Splitting takes the requested format literally: asking for the interleaved one gives each half
  // the full 3 bytes per pixel.
  const auto same = rl.splitShape(HX_NATIVE_RL_LUMINANCE12);
  EXPECT_EQ(same.first.getStrideInBytes(), 1920);
  EXPECT_TRUE(sameShape(same.first, same.second));

  const HXImageShape rectified = rl.getRectifiedShape(rect(320, 240, 160, 120));
  EXPECT_TRUE(rectified.isRectified());
  EXPECT_EQ(rectified.getPixelFormat(), HX_NATIVE_RL_LUMINANCE12);
  // Worked out afresh from the new width, 320 * 3, with the source format kept.
  EXPECT_EQ(rectified.getStrideInBytes(), 960);
  EXPECT_EQ(rectified.getDimensions(), vec2<int>(320, 240));
  EXPECT_TRUE(rectified.convertedShape(HX_BGRA8).isRectified());
  EXPECT_EQ(rectified.convertedShape(HX_BGRA8).getStrideInBytes(), 1280);
}

TEST(ImageShape, SubRectangleKeepsParentStride) {
  for (bool rectified : {false, true}) {
    SCOPED_TRACE(rectified);
    const HXImageShape parent = rectified ? HXImageShape(HX_RGB8, 8, rect(640, 480, 320.5f, 240.5f))
                                          : HXImageShape(HX_RGB8, 8, raw(640, 480, 320.5f, 240.5f));
    const HXImageShape sub = parent.getSubRectShape(vec2<int>(100, 50), vec2<int>(320, 240));
    EXPECT_EQ(sub.isRectified(), rectified);
    EXPECT_EQ(sub.getDimensions(), vec2<int>(320, 240));
    // The principal point moves by the rectangle's origin: 320.5 - 100 and 240.5 - 50.
    EXPECT_EQ(sub.getPrincipalPoint(), vec2<float>(220.5f, 190.5f));
    // Rows still lie 640 * 3 bytes apart in the parent's buffer, though the rectangle fills only
    // 320 * 3 = 960 of them.
    EXPECT_EQ(sub.getStrideInBytes(), 1920);
    EXPECT_TRUE(sub.isStrided());
    // Offsets count from the rectangle's own corner. The distance of that corner inside the
    // parent, 50 * 1920 + 100 * 3 = 96300 bytes, is not included.
    EXPECT_EQ(sub.getPixelOffset(vec2<int>(0, 0)), 0);
    EXPECT_EQ(sub.getIntrinsicsRect().rfx, parent.getIntrinsicsRect().rfx);
    // Distortion coefficients only have meaning in the non-rectified view.
    if (!rectified) {
      EXPECT_EQ(sub.getIntrinsicsNonRect().k[2], parent.getIntrinsicsNonRect().k[2]);
    }
  }
}

TEST(ImageShape, IsMatchComparesAllThree) {
  // Each failing call below changes exactly one argument, and the swapped 48 x 64 has the same
  // area, so the axes must be compared separately.
  const HXImageShape s(HX_BGRA8, 8, rect(64, 48));
  EXPECT_TRUE(s.isMatch(true, vec2<int>(64, 48), HX_BGRA8));
  EXPECT_FALSE(s.isMatch(false, vec2<int>(64, 48), HX_BGRA8));
  EXPECT_FALSE(s.isMatch(true, vec2<int>(48, 64), HX_BGRA8));
  EXPECT_FALSE(s.isMatch(true, vec2<int>(64, 48), HX_RGB8));
}

TEST(ImageShape, InterleavedFollowsTable) {
  EXPECT_TRUE(HXImageShape(HX_NATIVE_RL_LUMINANCE8, 8, raw(4, 4)).isInterleaved());
  EXPECT_TRUE(HXImageShape(HX_NATIVE_RL_LUMINANCE16, 8, raw(4, 4)).isInterleaved());
  EXPECT_FALSE(HXImageShape(HX_NATIVE_L_LUMINANCE8, 8, raw(4, 4)).isInterleaved());
}

TEST(ImageShape, Raw10CorrectionAppliesOnEveryRebuild) {
  const HXImageShape s(HX_NATIVE_RAW10, 10, raw(1920, 1080, 960, 540));
  // Construction moves the point by (-4, +4), from (960, 540), and leaves the size alone.
  EXPECT_EQ(s.getPrincipalPoint(), vec2<float>(956, 544));
  EXPECT_EQ(s.getDimensions(), vec2<int>(1920, 1080));
  // A plain copy keeps it; rebuilds through the constructors apply it again.
  EXPECT_EQ(s.flattenShape().getPrincipalPoint(), vec2<float>(956, 544));
  // Starting from the corrected (956, 544), the rebuild shifts once more to (952, 548). Code that
  // chains such calls has to expect the point to move each time.
  EXPECT_EQ(s.getUnstridedShape().getPrincipalPoint(), vec2<float>(952, 548));
  EXPECT_EQ(s.getConvertedShape(HX_NATIVE_RAW10).getPrincipalPoint(), vec2<float>(952, 548));
  EXPECT_EQ(s.getSubRectShape(vec2<int>(0, 0), vec2<int>(1920, 1080)).getPrincipalPoint(), vec2<float>(952, 548));
  // Other formats and rectified shapes are never corrected.
  EXPECT_EQ(s.getConvertedShape(HX_RGB8).getPrincipalPoint(), vec2<float>(956, 544));
  EXPECT_EQ(HXImageShape(HX_NATIVE_RAW10, 10, rect(1920, 1080, 960, 540)).getPrincipalPoint(),
            vec2<float>(960, 540));
}

TEST(ImageShape, Raw10OfOtherSizesKeepsIntrinsicsAndSize) {
  // Same format and raw intrinsics as the corrected case, so the size alone decides that the point
  // stays put. The stride is 640 * 5 / 4 = 800.
  const HXImageShape s(HX_NATIVE_RAW10, 10, raw(640, 480, 320, 240));
  EXPECT_EQ(s.getPrincipalPoint(), vec2<float>(320, 240));
  EXPECT_EQ(s.getDimensions(), vec2<int>(640, 480));
  EXPECT_EQ(s.getStrideInBytes(), 800);
}

TEST(ImageShape, RectifiedStorageBeyondViewIsZero) {
  const HXImageShape s(HX_RGB8, 8, rect(10, 20, 1, 2), 40);
  const HXCalibIntrinsicsNonRectified& n = s.getIntrinsicsNonRect();
  // Bytes after the rectified view (the rest of k, w and h of the other view).
  const auto* bytes = reinterpret_cast<const unsigned char*>(&n) + sizeof(HXCalibIntrinsicsRectified);
  // Zeroed leftovers matter to bytewise comparison: sameIntrinsics reads these bytes too, and
  // stale values would make equal rectified shapes differ.
  for (size_t i = 0; i < sizeof n - sizeof(HXCalibIntrinsicsRectified); ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(ImageShape, CopyAndAssignKeepEveryField) {
  // A stride of 40 against the natural 8 * 4 = 32 would expose a copy that recomputed it.
  const HXImageShape a(HX_NATIVE_RL_LUMINANCE16, 16, raw(8, 6, 3, 4), 40);
  HXImageShape b;
  b = a;
  EXPECT_TRUE(sameShape(a, b));
  const HXImageShape c(a);
  EXPECT_TRUE(sameShape(a, c));
}

TEST(ImageShape, MembersNeedingTheTablePassItsErrorOn) {
  const auto bad = static_cast<HXPixelFormat>(11);
  EXPECT_THROW(HXImageShape(bad, 8, raw(4, 4)), HXError);
  EXPECT_THROW(HXImageShape(bad, 8, rect(4, 4)), HXError);
  const HXImageShape s(bad, 8, raw(4, 4), 16);  // the constructor with stride needs no table
  // Size needs only height and stride, 4 * 16, so it works even for a format without a table row.
  EXPECT_EQ(s.getSizeInBytes(), 64);
  EXPECT_THROW(s.getPixelOffset(vec2<int>(0, 0)), HXError);
  EXPECT_THROW(s.isInterleaved(), HXError);
  EXPECT_THROW(s.isStrided(), HXError);
  EXPECT_THROW(s.flattenShape(), HXError);
  EXPECT_THROW(s.getUnstridedShape(), HXError);
  EXPECT_THROW(s.splitShape(bad), HXError);
  EXPECT_THROW(s.convertedShape(bad), HXError);
  // Here the source format is valid, so the error can only come from looking up the target format.
  EXPECT_THROW(HXImageShape(HX_LUMINANCE8, 8, raw(4, 4)).convertedShape(bad), HXError);
}

}  // namespace
