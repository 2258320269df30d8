// MXCSR functions: set, observe the rounding, restore.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "zpk/zpk.h"

namespace {

// Kept out of constant folding: the conversion must run under the current MXCSR.
__attribute__((noinline)) int roundWithMxcsr(float v) {
  volatile float x = v;
  return _mm_cvtss_si32(_mm_set_ss(x));
}

// MXCSR without the exception flags (bits 0 to 5), which the conversions raise.
uint32_t control() { return zpkReadFloatControl() & ~0x3Fu; }

class FloatControl : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = zpkReadFloatControl(); }
  void TearDown() override { zpkLoadFloatControl(saved_); }
  uint32_t saved_ = 0;
};

TEST_F(FloatControl, RoundingControlSetsAndRestores) {
  zpkLoadFloatControl(0x1F80);  // nearest, exceptions masked
  const uint32_t old = zpkSetRoundingControl(0x6000);
  EXPECT_EQ(old, 0x1F80u);
  EXPECT_EQ(control(), 0x7F80u);
  EXPECT_EQ(roundWithMxcsr(2.7f), 2);
  EXPECT_EQ(roundWithMxcsr(-2.7f), -2);
  // Already toward zero: untouched, and the word it returns is the current one.
  EXPECT_EQ(zpkSetRoundingControl(0x6000) & ~0x3Fu, 0x7F80u);
  EXPECT_EQ(control(), 0x7F80u);
  // Restoring with the saved word clears the field and ORs the word in.
  zpkSetRoundingControl(old);
  EXPECT_EQ(control(), 0x1F80u);
  EXPECT_EQ(roundWithMxcsr(2.5f), 2);
  EXPECT_EQ(roundWithMxcsr(3.5f), 4);
}

TEST_F(FloatControl, RoundingModes) {
  zpkLoadFloatControl(0x1F80);
  struct Mode {
    uint32_t field;
    int at27, atMinus27;
  };
  for (const Mode m : {Mode{0x0000, 3, -3}, Mode{0x2000, 2, -3}, Mode{0x4000, 3, -2}, Mode{0x6000, 2, -2}}) {
    const uint32_t old = zpkSetRoundingControl(m.field);
    EXPECT_EQ(zpkReadFloatControl() & 0x6000u, m.field);
    EXPECT_EQ(roundWithMxcsr(2.7f), m.at27) << std::hex << m.field;
    EXPECT_EQ(roundWithMxcsr(-2.7f), m.atMinus27) << std::hex << m.field;
    zpkSetRoundingControl(old);
  }
}

TEST_F(FloatControl, SetBitsChangesOnlyTheMask) {
  zpkLoadFloatControl(0x1F80);
  // Flush-to-zero (bit 15) and denormals-are-zero (bit 6) on; rounding bits in value but not in mask.
  const uint32_t old = zpkSetFloatControlBits(0x8040 | 0x6000, 0x8040);
  EXPECT_EQ(old, 0x1F80u);
  EXPECT_EQ(zpkReadFloatControl(), 0x9FC0u);
  zpkSetFloatControlBits(old, 0xFFFF);
  EXPECT_EQ(control(), 0x1F80u);
}

TEST_F(FloatControl, LoadAndRead) {
  zpkLoadFloatControl(0x3F80);
  EXPECT_EQ(zpkReadFloatControl(), 0x3F80u);
}

}  // namespace
