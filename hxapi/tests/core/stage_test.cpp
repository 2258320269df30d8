/*
 * Pins down the call-order rules of a camera object and the mapping between pixel formats and
 * device codes. A stage is a plain number that grows from creation to grab, and each guard
 * compares it with the stage an operation needs or forbids. Failing guards throw HXError, which
 * thrownBy catches so that a test can check both status and exact message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/HXError.h"
#include "core/HXStage.h"

namespace {

// Runs `body` and gives the HXError it throws; fails the test when it throws nothing.
template <typename Body>
HXError thrownBy(Body body) {
  try {
    body();
  } catch (const HXError& error) {
    return error;
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned. Its HX_NO_ERROR status and empty message also fail the caller's comparisons.
  ADD_FAILURE() << "no HXError thrown";
  return HXError(HX_NO_ERROR, "%s", "");
}

TEST(CoreStage, RequireCalled) {
  struct Case {
    int current;
    int required;
    const char* operation;
    const char* message;  // null: passes
  };
  // The message names the required stage itself, not the next one due: at stage 0 with stage 3
  // required it asks for grab(), though stages 1 and 2 are missing too. A current stage equal to
  // or beyond the required one passes.
  const Case cases[] = {
      {0, 1, "enableZ", "Must call probeConfiguration() before calling enableZ()"},
      {1, 2, "grab", "Must call startCapture() before calling grab()"},
      {0, 3, "getImage", "Must call grab() before calling getImage()"},
      {2, 2, "grab", nullptr},
      {3, 2, "grab", nullptr},
      {1, 1, "enableZ", nullptr},
  };
  for (const Case& c : cases) {
    HXOperationStage stage{c.current};
    if (c.message == nullptr) {
      EXPECT_NO_THROW(stage.requireCalled(c.required, c.operation)) << c.current;
    } else {
      HXError error = thrownBy([&] { stage.requireCalled(c.required, c.operation); });
      EXPECT_EQ(error.status, HX_INVALID_CALL);
      EXPECT_STREQ(error.message, c.message);
    }
  }
}

TEST(CoreStage, RequireNotCalled) {
  // Stage 3 is already past the forbidden stage 2, yet the message still names startCapture(), the
  // stage passed to the guard, and not the current one.
  for (int current : {2, 3}) {
    HXOperationStage stage{current};
    HXError error = thrownBy([&] { stage.requireNotCalled(2, "enableLRCrop"); });
    EXPECT_EQ(error.status, HX_INVALID_CALL);
    EXPECT_STREQ(error.message, "Can't call enableLRCrop() after calling startCapture()");
  }
  for (int current : {0, 1}) {
    HXOperationStage stage{current};
    EXPECT_NO_THROW(stage.requireNotCalled(2, "enableLRCrop"));
  }
  HXOperationStage created;
  EXPECT_EQ(created.value, HX_STAGE_CREATED);
  EXPECT_STREQ(thrownBy([&] { created.requireNotCalled(0, "probeConfiguration"); }).message,
               "Can't call probeConfiguration() after calling HXCreate()");
}

TEST(CoreStage, CheckDevice) {
  EXPECT_NO_THROW(checkDevice("reset", true));
  HXError error = thrownBy([] { checkDevice("reset", false); });
  EXPECT_EQ(error.status, HX_HARDWARE_ERROR);
  EXPECT_STREQ(error.message, "Device error in reset()");
}

TEST(CoreStage, DevicePixelFormatsBothWays) {
  // The codes do not follow the enum's order, so a cast cannot replace the lookup:
  // HX_NATIVE_RL_LUMINANCE12 comes before HX_NATIVE_RL_LUMINANCE16 in the enum but has code 4
  // against 3.
  const struct {
    HXPixelFormat format;
    int code;
  } table[] = {
      {HX_NATIVE_L_LUMINANCE8, 0},   {HX_NATIVE_L_LUMINANCE16, 1},  {HX_NATIVE_RL_LUMINANCE8, 2},
      {HX_NATIVE_RL_LUMINANCE12, 4}, {HX_NATIVE_RL_LUMINANCE16, 3}, {HX_NATIVE_RAW10, 21},
      {HX_NATIVE_YUY2, 20},          {HX_LUMINANCE16, 10},
  };
  for (const auto& row : table) {
    EXPECT_EQ(toDevicePixelFormat(row.format), row.code) << HXPixelFormatString(row.format);
    EXPECT_EQ(fromDevicePixelFormat(row.code), row.format) << row.code;
  }
}

TEST(CoreStage, UnknownPixelFormatsAreInvalidArguments) {
  // The first three are real enumerators that have no device code; 11 and -1 lie just outside the
  // enum.
  for (HXPixelFormat format : {HX_LUMINANCE8, HX_RGB8, HX_BGRA8, static_cast<HXPixelFormat>(11),
                               static_cast<HXPixelFormat>(-1)}) {
    HXError error = thrownBy([&] { toDevicePixelFormat(format); });
    EXPECT_EQ(error.status, HX_INVALID_ARG);
    EXPECT_STREQ(error.message, "Invalid pixel format");
  }
  // These values border the known codes 0 to 4, 10, 20 and 21, so a range check that is one too
  // wide shows up here.
  for (int code : {5, 9, 11, 19, 22, -1}) {
    HXError error = thrownBy([&] { fromDevicePixelFormat(code); });
    EXPECT_EQ(error.status, HX_INVALID_ARG);
    EXPECT_STREQ(error.message, "Invalid pixel format");
  }
}

TEST(CoreStage, StageNames) {
  EXPECT_STREQ(stageName(0), "HXCreate");
  EXPECT_STREQ(stageName(1), "probeConfiguration");
  EXPECT_STREQ(stageName(2), "startCapture");
  EXPECT_STREQ(stageName(3), "grab");
  // Outside 0 to 3 the result is null, so a caller must not print it unchecked.
  EXPECT_EQ(stageName(4), nullptr);
  EXPECT_EQ(stageName(-1), nullptr);
}

}  // namespace
