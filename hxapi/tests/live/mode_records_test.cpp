// Stream mode records: the default record and where its key values come from.

#include <gtest/gtest.h>

#include "state/HXResolutionMode.h"

namespace {

// The principal point sits at half the size, so rect(640, 480) gives 320 and 240. These tests read
// back only whether a shape is rectified, its size and its format, so the focal values can stay
// the same for every size.
HXCalibIntrinsicsRectified rect(uint32_t w, uint32_t h) { return {100.f, 100.f, w / 2.f, h / 2.f, w, h}; }

TEST(LiveModeRecords, DefaultRecordStandsForNoMode) {
    const HXLRZResolutionMode lrz;
    EXPECT_EQ(lrz.framerate, 0);
    EXPECT_FALSE(lrz.zOutput.isRectified());
    EXPECT_EQ(lrz.zOutput.getWidth(), 0);
    EXPECT_EQ(lrz.zOutput.getHeight(), 0);
    EXPECT_FALSE(lrz.isRectified());

    const HXThirdResolutionMode third;
    EXPECT_EQ(third.framerate, 0);
    EXPECT_FALSE(third.isRectified());
    EXPECT_EQ(third.getDimensions().x, 0);
}

TEST(LiveModeRecords, LRZKeyValuesComeFromThreeShapes) {
    HXLRZResolutionMode mode;
    // The three shapes differ in width (640, 320, 64), in format and in rectification, so a getter
    // that reads the wrong shape returns a visibly wrong value.
    mode.lrDevicePair = HXImageShape(HX_NATIVE_RL_LUMINANCE8, 10, rect(640, 480));
    mode.zOutput =
        HXImageShape(HX_LUMINANCE16, 16, HXCalibIntrinsicsNonRectified{{}, {}, {}, {}, {}, 320, 240});
    mode.lrOutput = HXImageShape(HX_RGB8, 10, HXCalibIntrinsicsNonRectified{{}, {}, {}, {}, {}, 64, 48});
    mode.framerate = 30;

    EXPECT_TRUE(mode.isRectified());         // lrDevicePair
    EXPECT_EQ(mode.getDimensions().x, 320);  // zOutput
    EXPECT_EQ(mode.getDimensions().y, 240);
    EXPECT_EQ(mode.getPixelFormat(), HX_RGB8);  // lrOutput
}

TEST(LiveModeRecords, ThirdKeyValuesComeFromTheOutputShape) {
    HXThirdResolutionMode mode;
    // The device shape contradicts the output shape in all that is checked: not rectified, 1920
    // wide and YUY2, against rectified, 640 wide and BGRA8.
    mode.thirdDevice =
        HXImageShape(HX_NATIVE_YUY2, 10, HXCalibIntrinsicsNonRectified{{}, {}, {}, {}, {}, 1920, 1080});
    mode.thirdOutput = HXImageShape(HX_BGRA8, 8, rect(640, 360));
    EXPECT_TRUE(mode.isRectified());
    EXPECT_EQ(mode.getDimensions().x, 640);
    EXPECT_EQ(mode.getPixelFormat(), HX_BGRA8);
}

}  // namespace
