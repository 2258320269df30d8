// The simulated camera's factory calibration, written by the camera model from the same packed
// layout, must decode with the library's loader and pass its checks.

#include <gtest/gtest.h>

#include <cstring>

#include "calib/CalibRectParametersIO.h"
#include "calib/CalibRectValidation.h"
#include "simcam/FactoryImage.h"
#include "simcam/Flash.h"

namespace {

// asRecord copies raw bytes between these two structs, so their sizes must be equal; a field added
// to only one of them stops the build here. Size says nothing about field order, which the byte
// and value comparisons in the tests cover.
static_assert(sizeof(simcam::CalibrationValues) == sizeof(CalibRectParameters));

// Copying with memcpy gives a real CalibRectParameters object, where reading v through a cast
// pointer would break the aliasing rules.
CalibRectParameters asRecord(const simcam::CalibrationValues& v) {
  CalibRectParameters c;
  std::memcpy(&c, &v, sizeof c);
  return c;
}

TEST(CalibSimcamFactoryRecord, DecodesToTheListedValuesAndPassesTheChecks) {
  const std::vector<uint8_t> packed = simcam::packCalibration(simcam::factoryCalibration());
  ASSERT_EQ(packed.size(), kCalibRectPackedSize);
  CalibRectParameters c;
  ASSERT_TRUE(loadCalibRectParametersMem(c, packed.data(), packed.size()));
  const CalibRectParameters expected = asRecord(simcam::factoryCalibration());
  EXPECT_EQ(std::memcmp(&c, &expected, sizeof c), 0);
  EXPECT_EQ(c.versionNumber, 2u);
  EXPECT_EQ(c.numRectifiedModesLR, 3);
  EXPECT_EQ(c.intrinsicsThird[0].w, 1920u);
  EXPECT_FLOAT_EQ(c.B[0], -70.0f);

  EXPECT_TRUE(validateCalibRectParameters(c));
  EXPECT_TRUE(validateThirdCalibration(c, 1, 0));
  EXPECT_TRUE(acceptCalibRectParametersExtra(c));

  uint8_t again[kCalibRectPackedSize];
  int written = 0;
  // Packing the decoded record again must give the same bytes, which shows that decoding dropped
  // nothing. The length is compared with a literal, so changing the size constant alone cannot
  // hide a changed layout.
  ASSERT_TRUE(saveCalibRectParametersMem(c, again, written));
  EXPECT_EQ(written, 1664);
  EXPECT_EQ(std::memcmp(again, packed.data(), packed.size()), 0);
}

TEST(CalibSimcamFactoryRecord, BothCalibrationSlotsOfTheFactoryFlashDecode) {
  simcam::Flash flash;
  simcam::buildFactoryImage(flash, simcam::FactorySettings{});
  const CalibRectParameters expected = asRecord(simcam::factoryCalibration());
  for (uint32_t slot : {simcam::kCalibrationSlot, simcam::kRecoveryCalibrationSlot}) {
    // read gets no separate length, so the area is sized before the call.
    std::vector<uint8_t> area(kCalibRectAreaSize);
    ASSERT_TRUE(flash.read(slot, area));
    CalibRectParameters c;
    ASSERT_TRUE(loadCalibRectParametersMem(c, area.data(), area.size())) << std::hex << slot;
    EXPECT_EQ(std::memcmp(&c, &expected, sizeof c), 0) << std::hex << slot;
  }
}

}  // namespace
