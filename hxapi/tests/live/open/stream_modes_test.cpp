// Mode tables from device modes and a calibration record: the worked three-mode camera, the sort
// order, the count clamps and the lookups with their refusals.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/HXError.h"
#include "live/StreamModeTables.h"

namespace {

// Clears the whole record, so counts, sizes and every array entry start at zero and a test sets
// just the fields it relies on. The memset needs CalibRectParameters to stay plain data; a member
// with a constructor or owned memory would be overwritten.
CalibRectParameters zeroRecord() {
  CalibRectParameters c;
  std::memset(&c, 0, sizeof c);
  return c;
}

// intrinsicsLeft 640 x 480 and rectified left/right entries 640 x 480 and 492 x 372.
CalibRectParameters workedCalibration() {
  // The two rectified entries match the device heights 480 and 372 of workedDeviceModes(). The
  // third device height, 252, has no entry here on purpose, which is why no 628 x 240 mode turns
  // up in the expected lists.
  CalibRectParameters c = zeroRecord();
  c.intrinsicsLeft = {580.f, 580.f, 320.f, 240.f, {0, 0, 0, 0, 0}, 640, 480};
  c.numRectifiedModesLR = 2;
  c.modesLR[0][0] = {600.f, 600.f, 319.5f, 239.5f, 640, 480};
  c.modesLR[0][1] = {461.25f, 461.25f, 245.5f, 185.5f, 492, 372};
  return c;
}

// Three device modes at 30, each offered in codes 2 and 4.
std::vector<LRZDeviceMode> workedDeviceModes() {
  // Each Z size is 12 smaller than its left/right size in both directions: 640 - 12 = 628, 480 -
  // 12 = 468, 372 - 12 = 360, 252 - 12 = 240. Keep that difference when adding a mode, since the
  // expected crops and offsets below are built on it.
  std::vector<LRZDeviceMode> modes;
  for (auto [zW, zH, lrH] : {std::tuple{628, 468, 480}, std::tuple{628, 360, 372}, std::tuple{628, 240, 252}}) {
    for (int code : {2, 4}) modes.push_back({zW, zH, 10, 640, lrH, code, 30});
  }
  return modes;
}

// One row of a mode list as a caller reads it. The defaulted comparison lets whole vectors be
// compared, so a wrong order, a missing row and an extra row each fail the test.
struct Listed {
  int w, h, fps;
  HXPixelFormat format;
  bool operator==(const Listed&) const = default;
};

// Reads the list through the public count and index calls instead of walking t.lrzModes, so
// comparing its result also checks that the count and the indices of the chosen half agree.
std::vector<Listed> listLRZ(const HXResolutionModeTables& t, bool rectified) {
  std::vector<Listed> out;
  for (int i = 0; i < countLRZModes(t, rectified); ++i) {
    Listed l{};
    getLRZMode(t, rectified, i, l.w, l.h, l.fps, l.format);
    out.push_back(l);
  }
  return out;
}

// Runs the call and checks both the status and the exact text of the HXError it must raise.
// ADD_FAILURE records the missing error without throwing, so it does not land in the catch below.
// An exception of another type is not caught here and fails the test through the framework.
template <typename F>
void expectHXError(F&& call, HXStatus status, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const HXError& e) {
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(std::string(e.message), text);
  }
}

TEST(StreamModes, WorkedExampleFormatChoices) {
  // Asks for one left/right height at one frame rate, here the 640 x 480 pair offered in codes 2
  // and 4. The 8-bit outputs are expected to use code 2 and the deeper ones code 4, with the same
  // code for single and pair.
  const auto choices = chooseLRFormats(workedDeviceModes(), 480, 30);
  ASSERT_EQ(choices.size(), 4u);
  const std::tuple<HXPixelFormat, int, int> expected[] = {{HX_LUMINANCE8, 2, 2},
                                                          {HX_LUMINANCE16, 4, 4},
                                                          {HX_NATIVE_RL_LUMINANCE8, 2, 2},
                                                          {HX_NATIVE_RL_LUMINANCE12, 4, 4}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::tuple(choices[i].output, choices[i].single, choices[i].pair), expected[i]) << i;
  }
}

TEST(StreamModes, WorkedExampleLists) {
  HXResolutionModeTables t;
  t.lrzModes = buildLRZModes(workedDeviceModes(), workedCalibration(), true);
  // This is also the expected list order of the formats within one size and frame rate, so the
  // loops below depend on the sequence.
  const HXPixelFormat formats[] = {HX_LUMINANCE8, HX_LUMINANCE16, HX_NATIVE_RL_LUMINANCE8, HX_NATIVE_RL_LUMINANCE12};

  // The non-rectified list holds one size because just the 640 x 480 device mode equals
  // intrinsicsLeft. The rectified list has two, one per calibrated entry with a matching device
  // height, larger size first: 2 sizes x 4 formats = 8 rows.
  std::vector<Listed> nonRect, rect;
  for (HXPixelFormat f : formats) nonRect.push_back({628, 468, 30, f});
  for (HXPixelFormat f : formats) rect.push_back({628, 468, 30, f});
  for (HXPixelFormat f : formats) rect.push_back({480, 360, 30, f});
  EXPECT_EQ(listLRZ(t, false), nonRect);
  EXPECT_EQ(listLRZ(t, true), rect);
}

TEST(StreamModes, WorkedExampleShapesOfTheCroppedMode) {
  const CalibRectParameters c = workedCalibration();
  HXResolutionModeTables t;
  t.lrzModes = buildLRZModes(workedDeviceModes(), c, true);
  // The lookup takes the Z size, 480 x 360, not the 492 x 372 of the left/right images, while the
  // format argument names the left/right output. That is why Z itself is still HX_LUMINANCE16
  // below.
  const HXLRZResolutionMode m = findLRZMode(t, true, 480, 360, 30, HX_LUMINANCE8);

  EXPECT_EQ(m.zDevice.getPixelFormat(), HX_LUMINANCE16);
  EXPECT_TRUE(m.zDevice.isRectified());
  EXPECT_EQ(m.zDevice.getWidth(), 480);
  EXPECT_EQ(m.zDevice.getHeight(), 360);
  // The crop narrows the width but not the row step: 1256 is 628 pixels of 2 bytes, the full
  // device row. Using 480 x 2 = 960 here would shear the image.
  EXPECT_EQ(m.zDevice.getStrideInBytes(), 1256);
  // The 12 pixels lost in each direction are split evenly, so the principal point moves by 6:
  // 245.5 - 6 = 239.5 across and 185.5 - 6 = 179.5 down.
  EXPECT_FLOAT_EQ(m.zDevice.getIntrinsicsRect().rpx, c.modesLR[0][1].rpx - 6);
  EXPECT_FLOAT_EQ(m.zDevice.getIntrinsicsRect().rpy, c.modesLR[0][1].rpy - 6);

  EXPECT_EQ(m.lrDevicePair.getPixelFormat(), HX_NATIVE_RL_LUMINANCE8);
  EXPECT_EQ(m.lrDevicePair.getWidth(), 492);
  EXPECT_EQ(m.lrDevicePair.getHeight(), 372);
  // Rows keep the device step of two 640 pixel images at one byte each, 2 x 640 = 1280, although
  // each image is used to a width of 492.
  EXPECT_EQ(m.lrDevicePair.getStrideInBytes(), 1280);

  EXPECT_EQ(m.lrOutput.getPixelFormat(), HX_LUMINANCE8);
  EXPECT_EQ(m.lrOutput.getWidth(), 492);
  EXPECT_EQ(m.lrOutput.getHeight(), 372);
  // The output is packed, one byte per pixel with no gap, unlike the device pair it is taken from.
  EXPECT_EQ(m.lrOutput.getStrideInBytes(), 492);

  // The cropped output has the size of the Z image, 492 - 12 = 480 by 372 - 12 = 360, so its
  // pixels pair up with Z pixels one to one.
  EXPECT_EQ(m.lrOutputCropped.getWidth(), 480);
  EXPECT_EQ(m.lrOutputCropped.getHeight(), 360);
  EXPECT_EQ(m.lrOutputCropped.getStrideInBytes(), 480);
  EXPECT_EQ(m.framerate, 30);
}

TEST(StreamModes, InvalidCalibrationGivesOnlyNonRectifiedModesOfTheLeftSize) {
  CalibRectParameters c = zeroRecord();
  // Only the left size is filled in; numRectifiedModesLR stays 0, so nothing can enter the
  // rectified list.
  c.intrinsicsLeft.w = 640;
  c.intrinsicsLeft.h = 480;
  HXResolutionModeTables t;
  t.lrzModes = buildLRZModes(workedDeviceModes(), c, false);
  EXPECT_EQ(countLRZModes(t, true), 0);
  // Four formats of the one device mode that is 640 x 480. The device modes of height 372 and 252
  // differ from the left size and are left out.
  EXPECT_EQ(countLRZModes(t, false), 4);
  // Entry 0 of the rectified list is all zero here: stride and offset follow from it.
  const HXLRZResolutionMode m = findLRZMode(t, false, 628, 468, 30, HX_LUMINANCE16);
  EXPECT_FALSE(m.lrDevicePair.isRectified());
  EXPECT_EQ(m.lrDevicePair.getWidth(), 640);
}

TEST(StreamModes, DeviceModesOutsideTheAcceptedSizesAreNeverListed) {
  CalibRectParameters c = workedCalibration();
  // Each mode misses in one direction: 656 is too wide at the right height, and 470 is a wrong
  // height at the right width. The same mode at 640 x 480 with code 2 does give entries in the
  // next test, so the empty result here comes from the size.
  std::vector<LRZDeviceMode> modes = {{628, 468, 10, 656, 480, 2, 30}, {628, 468, 10, 640, 470, 2, 30}};
  EXPECT_TRUE(buildLRZModes(modes, c, true).empty());
}

TEST(StreamModes, HigherFrameRateFirstAndRepeatsRemoved) {
  CalibRectParameters c = workedCalibration();
  // The slower mode comes first and the 30 mode appears twice, so the expected list needs both the
  // sorting and the removal of repeats: 3 formats x 2 rates = 6 rows.
  std::vector<LRZDeviceMode> modes = {{628, 468, 10, 640, 480, 2, 15}, {628, 468, 10, 640, 480, 2, 30},
                                      {628, 468, 10, 640, 480, 2, 30}};
  HXResolutionModeTables t;
  t.lrzModes = buildLRZModes(modes, c, false);
  // L8, L16 and the RL8 pass-through at each rate; B falls back to code 2 as well.
  const std::vector<Listed> expected = {{628, 468, 30, HX_LUMINANCE8},           {628, 468, 15, HX_LUMINANCE8},
                                        {628, 468, 30, HX_LUMINANCE16},          {628, 468, 15, HX_LUMINANCE16},
                                        {628, 468, 30, HX_NATIVE_RL_LUMINANCE8}, {628, 468, 15, HX_NATIVE_RL_LUMINANCE8}};
  EXPECT_EQ(listLRZ(t, false), expected);
}

TEST(StreamModes, SortOrdersOfAllThreeLists) {
  // The focal lengths and principal point are the same for each rectified shape, so size is what
  // tells these shapes apart.
  auto rect = [](uint32_t w, uint32_t h) { return HXCalibIntrinsicsRectified{1, 1, 0, 0, w, h}; };
  HXCalibIntrinsicsNonRectified raw{};
  raw.w = 320;
  raw.h = 240;

  // Six shapes with the raw HX_LUMINANCE8 one given twice and not side by side. Removing repeats
  // therefore has to come after sorting, and five remain.
  std::vector<HXPlatformResolutionMode> platform = {
      HXImageShape(HX_LUMINANCE8, 8, rect(320, 240)), HXImageShape(HX_LUMINANCE16, 8, raw),
      HXImageShape(HX_LUMINANCE8, 8, raw),             HXImageShape(HX_LUMINANCE8, 8, rect(640, 240)),
      HXImageShape(HX_LUMINANCE8, 8, rect(640, 480)),  HXImageShape(HX_LUMINANCE8, 8, raw)};
  sortUniquePlatformModes(platform);
  ASSERT_EQ(platform.size(), 5u);
  // Raw shapes come before rectified ones even when smaller: 320 x 240 raw stands ahead of 640 x
  // 480 rectified. Among equal raw sizes the format decides.
  EXPECT_FALSE(platform[0].isRectified());
  EXPECT_EQ(platform[0].getPixelFormat(), HX_LUMINANCE8);
  EXPECT_EQ(platform[1].getPixelFormat(), HX_LUMINANCE16);
  // Larger sizes come first; height settles 640 x 480 against 640 x 240, and width settles 640 x
  // 240 against 320 x 240. The extra parentheses keep the macro from splitting its argument at the
  // comma inside the braces.
  EXPECT_EQ(platform[2].getDimensions(), (vec2<int>{640, 480}));
  EXPECT_EQ(platform[3].getDimensions(), (vec2<int>{640, 240}));
  EXPECT_EQ(platform[4].getDimensions(), (vec2<int>{320, 240}));

  // Every third mode below shares this device shape, so the order can come only from the output
  // shape and the frame rate.
  const HXImageShape dev(HX_NATIVE_YUY2, 10, raw);
  std::vector<HXThirdResolutionMode> third = {{dev, HXImageShape(HX_RGB8, 8, rect(320, 240)), 15},
                                              {dev, HXImageShape(HX_RGB8, 8, rect(320, 240)), 30},
                                              {dev, HXImageShape(HX_BGRA8, 8, raw), 30},
                                              {dev, HXImageShape(HX_RGB8, 8, raw), 30},
                                              {dev, HXImageShape(HX_RGB8, 8, raw), 30}};
  sortUniqueThirdModes(third);
  ASSERT_EQ(third.size(), 4u);
  // The mode answers with the format of its output, HX_RGB8, not with the HX_NATIVE_YUY2 of its
  // device shape.
  EXPECT_EQ(third[0].getPixelFormat(), HX_RGB8);
  EXPECT_EQ(third[1].getPixelFormat(), HX_BGRA8);
  EXPECT_TRUE(third[2].isRectified());
  // For equal shapes the higher frame rate goes first, so 30 stands before 15 although the input
  // had them the other way round.
  EXPECT_EQ(third[2].framerate, 30);
  EXPECT_EQ(third[3].framerate, 15);
}

TEST(StreamModes, ThirdListFromCalibratedSizes) {
  CalibRectParameters c = zeroRecord();
  c.numIntrinsicsThird = 2;
  c.intrinsicsThird[0].w = 1920;
  c.intrinsicsThird[0].h = 1080;
  c.intrinsicsThird[1].w = 640;
  c.intrinsicsThird[1].h = 480;
  c.numRectifiedModesThird = 1;
  // The middle index is the entry of intrinsicsThird that the rectified mode belongs to. Index 1
  // ties 600 x 450 to the 640 x 480 images, so 1920 x 1080 gets no rectified size.
  c.modesThird[0][1][0] = {483.3f, 483.3f, 319.5f, 239.5f, 600, 450};
  // The last value is the device code: 20 leads to HX_NATIVE_YUY2 and 21 to HX_NATIVE_RAW10. 1280
  // x 720 has no calibrated intrinsics and must drop out.
  const std::vector<ThirdDeviceMode> device = {
      {640, 480, 30, 20}, {640, 480, 30, 21}, {1280, 720, 30, 20}, {1920, 1080, 15, 21}};
  HXResolutionModeTables t;
  t.thirdModes = buildThirdModes(device, c);

  // 640 x 480 YUY2: native, RGB8, BGRA8 and the two rectified; RAW10 modes only native.
  EXPECT_EQ(countThirdModes(t, false), 5);
  EXPECT_EQ(countThirdModes(t, true), 2);
  int w = 0, h = 0, fps = 0;
  HXPixelFormat f{};
  getThirdMode(t, true, 0, w, h, fps, f);
  EXPECT_EQ(std::tuple(w, h, fps, f), std::tuple(600, 450, 30, HX_RGB8));
  getThirdMode(t, false, 0, w, h, fps, f);
  // Size ranks above frame rate: 1920 x 1080 at 15 stands before 640 x 480 at 30.
  EXPECT_EQ(std::tuple(w, h, fps, f), std::tuple(1920, 1080, 15, HX_NATIVE_RAW10));
  // The question is about what the device delivers. HX_RGB8 is in the list as an output, yet the
  // answer is no because it is converted from HX_NATIVE_YUY2.
  EXPECT_TRUE(hasThirdPixelFormat(t, HX_NATIVE_YUY2));
  EXPECT_FALSE(hasThirdPixelFormat(t, HX_RGB8));
}

// Counts beyond their arrays reach the builders from records whose part failed its check.
TEST(StreamModes, CountsAreClampedToTheirArrays) {
  CalibRectParameters c = zeroRecord();
  c.numIntrinsicsThird = 2;
  c.intrinsicsThird[0].w = 640;
  c.intrinsicsThird[0].h = 480;
  c.numRectifiedModesThird = 60000;
  c.numIntrinsicsPlatform = 60000;
  c.numRectifiedModesPlatform = 60000;
  c.numRectifiedModesLR = 60000;
  for (auto& p : c.intrinsicsPlatform) p = {1, 1, 0, 0, {}, 320, 240};
  // Entry 3 alone has a different size, so the expected total is reached only if the clamped count
  // still covers index 3. A clamp that is too low would lose the 160 x 120 mode.
  c.intrinsicsPlatform[3].w = 160;
  c.intrinsicsPlatform[3].h = 120;

  const auto platform = buildPlatformModes(c);
  // Two distinct intrinsics sizes; the all-zero rectified entries collapse into one.
  EXPECT_EQ(platform.size(), 3u);
  const auto third = buildThirdModes({{640, 480, 30, 20}}, c);
  // The sum is 5: the native mode, then HX_RGB8 and HX_BGRA8, each once non-rectified and once
  // with the all-zero rectified shape.
  EXPECT_EQ(third.size(), 1u + 2u * (1u + 1u));  // zero rectified entries collapse per format
  // The left size and the rectified entries are all zero here, so no device mode matches any of
  // them, however large the count claims to be.
  EXPECT_TRUE(buildLRZModes(workedDeviceModes(), c, true).empty());
}

TEST(StreamModes, PlatformListAndLookups) {
  CalibRectParameters c = zeroRecord();
  c.numIntrinsicsPlatform = 1;
  c.numRectifiedModesPlatform = 1;
  c.intrinsicsPlatform[0] = {700, 700, 640, 360, {}, 1280, 720};
  c.modesPlatform[0][0][0] = {690, 690, 620, 350, 1240, 700};
  HXResolutionModeTables t;
  t.platformModes = buildPlatformModes(c);
  EXPECT_EQ(countPlatformModes(t, false), 1);
  EXPECT_EQ(countPlatformModes(t, true), 1);
  int w = 0, h = 0;
  // The index counts within the chosen half, so the rectified mode is number 0 even though the raw
  // mode precedes it in the sorted table.
  getPlatformMode(t, true, 0, w, h);
  EXPECT_EQ(std::tuple(w, h), std::tuple(1240, 700));
  EXPECT_EQ(findPlatformMode(t, false, 1280, 720).getWidth(), 1280);
  // 1280 x 720 exists, but as the raw size; the rectified mode is 1240 x 700. The lookup must not
  // fall back to the other half.
  expectHXError([&] { findPlatformMode(t, true, 1280, 720); }, HX_INVALID_ARG,
                "No matching platform camera rectified resolution to 1280 x 720");
}

TEST(StreamModes, RefusalsLeaveOutputsUnwritten) {
  HXResolutionModeTables t;
  t.lrzModes = buildLRZModes(workedDeviceModes(), workedCalibration(), true);
  // Starting values that no listed mode has, so any write by a refused call shows up in the
  // comparison after the loop.
  int w = -1, h = -1, fps = -1;
  HXPixelFormat f = HX_NATIVE_RAW10;
  // With four non-rectified modes the valid indices are 0 to 3, so 4 tests the first one past the
  // end and -1 the lower bound.
  for (int index : {4, -1}) {
    expectHXError([&] { getLRZMode(t, false, index, w, h, fps, f); }, HX_INVALID_ARG,
                  "Invalid left/right/Z resolution mode index: " + std::to_string(index));
  }
  EXPECT_EQ(std::tuple(w, h, fps, f), std::tuple(-1, -1, -1, HX_NATIVE_RAW10));
  // The third and platform lists were never filled, so even index 0 is out of range.
  expectHXError([&] { getThirdMode(t, false, 0, w, h, fps, f); }, HX_INVALID_ARG,
                "Invalid third resolution mode index: 0");
  expectHXError([&] { getPlatformMode(t, false, 0, w, h); }, HX_INVALID_ARG,
                "Invalid platform camera resolution mode index: 0");
  // 480 x 360 is in the rectified half only, so asking for it as non-rectified has to fail.
  expectHXError([&] { findLRZMode(t, false, 480, 360, 30, HX_LUMINANCE8); }, HX_INVALID_ARG,
                "No matching Z non-rectified resolution to 480 x 360 at 30 FPS with format " +
                    std::string(HXPixelFormatString(HX_LUMINANCE8)));
  expectHXError([&] { findThirdMode(t, true, 640, 480, 30, HX_RGB8); }, HX_INVALID_ARG,
                "No matching third rectified resolution to 640 x 480 at 30 FPS with format " +
                    std::string(HXPixelFormatString(HX_RGB8)));
}

TEST(StreamModes, DeviceFormatsAnswerThePixelFormatQuestion) {
  HXResolutionModeTables t;
  t.lrzModes = buildLRZModes(workedDeviceModes(), workedCalibration(), true);
  // HX_LUMINANCE8 is a listed output, but the device sends it as HX_NATIVE_RL_LUMINANCE8 pairs,
  // and only device formats count here.
  EXPECT_FALSE(hasLRPixelFormat(t, HX_LUMINANCE8));
  EXPECT_TRUE(hasLRPixelFormat(t, HX_NATIVE_RL_LUMINANCE8));
  EXPECT_TRUE(hasLRPixelFormat(t, HX_NATIVE_RL_LUMINANCE12));
  EXPECT_FALSE(hasLRPixelFormat(t, HX_NATIVE_L_LUMINANCE8));
}

}  // namespace
