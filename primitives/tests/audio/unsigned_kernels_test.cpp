// The float to unsigned 16-bit kernels, called directly: the by-mode kernel of each class 1 to 4
// and the class 4 half-away kernel. Tables of rounding, saturation at 0 and 65535, NaN and
// infinities and extreme scales; every length and alignment between guard pages against one
// reference; the caller's MXCSR unchanged.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "audio/AudioKernels.h"
#include "core/Testing.h"

namespace {

using zpk::test::GuardedBuffer;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Rounding of a case: truncation, nearest with ties to even, half away from zero.
enum Mode { kTruncate = 0, kNearest = 1, kHalfAway = 2 };

// One element as every kernel converts it: 2^-scale as repeated halving or doubling gives it, a
// NaN product (a NaN source, or 0 x infinity) and everything not above 0 give 0, 65535 and
// above give 65535.
uint16_t reference(float x, Mode mode, int32_t scale) {
  if (std::isnan(x)) return 0;
  double f;
  if (scale >= 150) f = 0.0;
  else if (scale <= -128) f = INFINITY;
  else f = std::ldexp(1.0, -scale);
  const float y = scale == 0 ? x : float(double(x) * f);  // exact but for overflow and underflow
  if (std::isnan(y) || !(y > 0.0f)) return 0;
  if (y >= 65535.0f) return 65535;
  double r;
  if (mode == kTruncate) r = std::trunc(y);
  else if (mode == kNearest) r = std::nearbyint(y);  // the test's control word is nearest
  else r = std::floor(double(y) + 0.5);
  return uint16_t(r);
}

// A kernel under test: the class and its set.
struct Kernel {
  int32_t cls;
  bool halfAway;
};

std::string kernelName(const ::testing::TestParamInfo<Kernel>& info) {
  return std::string(info.param.halfAway ? "HalfAway" : "ByMode") + "_cpu" + std::to_string(info.param.cls);
}

class UnsignedKernels : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!zpk::testing::hardwareRunsClass(GetParam().cls))
      GTEST_SKIP() << "this processor cannot run class " << GetParam().cls;
  }

  // The by-mode kernels take the mode as their flag; the half-away kernel has only that one.
  void run(const float* src, uint16_t* dst, int32_t len, Mode mode, int32_t scale) const {
    if (GetParam().halfAway) {
      zpkRoundRowHalfAway_32f16u_cpu4(src, dst, len, scale);
      return;
    }
    const int32_t flag = mode == kNearest ? 7 : 0;  // any value but 0 rounds to nearest
    switch (GetParam().cls) {
      case 1: zpkConvertScaledByMode_32f16u_cpu1(src, dst, len, flag, scale); break;
      case 2: zpkConvertScaledByMode_32f16u_cpu2(src, dst, len, flag, scale); break;
      case 3: zpkConvertScaledByMode_32f16u_cpu3(src, dst, len, flag, scale); break;
      default: zpkConvertScaledByMode_32f16u_cpu4(src, dst, len, flag, scale); break;
    }
  }

  uint16_t one(float x, Mode mode, int32_t scale) const {
    uint16_t out = 0x5A5A;
    run(&x, &out, 1, mode, scale);
    return out;
  }

  // The modes this kernel takes.
  std::vector<Mode> modes() const {
    if (GetParam().halfAway) return {kHalfAway};
    return {kTruncate, kNearest};
  }
};

TEST_P(UnsignedKernels, RoundingAndSaturationTables) {
  struct Case {
    float x;
    int32_t scale;
    uint16_t truncated, nearest, halfAway;
  };
  const std::vector<Case> cases = {
      {0.5f, 0, 0, 0, 1},
      {1.5f, 0, 1, 2, 2},
      {2.5f, 0, 2, 2, 3},
      {2.9f, 0, 2, 3, 3},
      {0.49999997f, 0, 0, 0, 0},  // the sum with the half is taken toward zero
      {1.0f, 0, 1, 1, 1},
      {32767.5f, 0, 32767, 32768, 32768},
      {65534.5f, 0, 65534, 65534, 65535},
      {65535.0f, 0, 65535, 65535, 65535},
      {65535.4f, 0, 65535, 65535, 65535},
      {65536.0f, 0, 65535, 65535, 65535},
      {70000.0f, 0, 65535, 65535, 65535},
      {3e9f, 0, 65535, 65535, 65535},  // beyond the 32-bit range: the integer indefinite
      {1e38f, 0, 65535, 65535, 65535},
      {kInf, 0, 65535, 65535, 65535},
      {0.0f, 0, 0, 0, 0},
      {-0.0f, 0, 0, 0, 0},
      {-0.5f, 0, 0, 0, 0},
      {-1.0f, 0, 0, 0, 0},
      {-70000.0f, 0, 0, 0, 0},
      {-3e9f, 0, 0, 0, 0},
      {-kInf, 0, 0, 0, 0},
      {kNaN, 0, 0, 0, 0},
      {-kNaN, 0, 0, 0, 0},
      {fromBits(0x7F800001), 0, 0, 0, 0},  // signalling NaNs
      {fromBits(0xFF800001), 0, 0, 0, 0},
      {fromBits(1), 0, 0, 0, 0},  // the smallest subnormal
      // Scale -15: the factor 32768.
      {1.0f, -15, 32768, 32768, 32768},
      {2.0f, -15, 65535, 65535, 65535},
      {0.5f, -15, 16384, 16384, 16384},
      {3.0f / 65536, -15, 1, 2, 2},
      {5.0f / 65536, -15, 2, 2, 3},
      {-1.0f, -15, 0, 0, 0},
      {kNaN, -15, 0, 0, 0},
      // Positive scales divide.
      {3.0f, 1, 1, 2, 2},
      {65535.0f * 4, 2, 65535, 65535, 65535},
      {1e38f, 126, 1, 1, 1},
      {1e38f, 150, 0, 0, 0},
      // From -128 on the factor is infinity: every positive value saturates, 0 stays 0.
      {1e-30f, -128, 65535, 65535, 65535},
      {0.0f, -128, 0, 0, 0},
      {-0.0f, -1000, 0, 0, 0},
      {-1e-30f, INT32_MIN, 0, 0, 0},
      {1.0f, INT32_MAX, 0, 0, 0},
  };
  for (const Case& c : cases) {
    for (Mode mode : modes()) {
      const uint16_t expect = mode == kTruncate ? c.truncated : mode == kNearest ? c.nearest : c.halfAway;
      EXPECT_EQ(one(c.x, mode, c.scale), expect) << c.x << " scale " << c.scale << " mode " << mode;
      EXPECT_EQ(expect, reference(c.x, mode, c.scale)) << "the table and the reference agree: " << c.x;
    }
  }
}

// The same values in blocks: the vector path of each class gives what the single elements give.
TEST_P(UnsignedKernels, ExtremeScalesInBlocks) {
  const float xs[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.0f, 1e-30f, 1e30f, -1e30f, fromBits(1), 1e-44f, kInf, -kInf,
                      kNaN, -kNaN, 65535.5f, 2.5f};
  std::vector<float> in;
  for (int i = 0; i < 4; ++i) in.insert(in.end(), std::begin(xs), std::end(xs));
  for (int32_t scale : {126, 127, 140, 149, 150, 1000, INT32_MAX, -127, -128, -1000, INT32_MIN, -126, 100, 0}) {
    for (Mode mode : modes()) {
      std::vector<uint16_t> out(in.size(), 0x5A5A);
      run(in.data(), out.data(), int32_t(in.size()), mode, scale);
      for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], reference(in[i], mode, scale)) << in[i] << " mode " << mode << " scale " << scale;
    }
  }
}

// Lengths 1 to 40 at byte offsets that reach every alignment step of both arrays, each array
// ending at a guard page; one long call gives the same.
TEST_P(UnsignedKernels, EveryLengthAndAlignment) {
  std::vector<float> values;
  uint32_t x = 77;
  const float specials[] = {kNaN, -kNaN, kInf, -kInf, 0.5f, -0.5f, 2.5f, 65534.5f, 1.0f, 70000.0f, -0.0f, 3e9f};
  for (int i = 0; i < 600; ++i) {
    x = x * 1664525u + 1013904223u;
    values.push_back(i % 7 == 3 ? specials[(x >> 5) % 12] : float(x >> 8) / 16777216.0f * 2.2f - 0.2f);
  }
  for (Mode mode : modes()) {
    for (int32_t scale : {-16, 0}) {
      for (int32_t n = 1; n <= 40; ++n) {
        for (size_t so : {0, 1, 4, 8, 12}) {
          for (size_t d : {0, 1, 2, 6, 10, 14}) {
            GuardedBuffer src(size_t(n) * 4 + so), dst(size_t(n) * 2 + d);
            float* s = reinterpret_cast<float*>(src.data() + so);
            uint16_t* o = reinterpret_cast<uint16_t*>(dst.data() + d);
            std::memcpy(s, values.data() + n, size_t(n) * 4);
            run(s, o, n, mode, scale);
            for (int32_t i = 0; i < n; ++i) {
              uint16_t got;
              std::memcpy(&got, o + i, 2);
              ASSERT_EQ(got, reference(values[size_t(n + i)], mode, scale))
                  << "mode " << mode << " scale " << scale << " n " << n << " offsets " << so << "/" << d << " i " << i;
            }
          }
        }
      }
      std::vector<uint16_t> out(values.size());
      run(values.data(), out.data(), int32_t(values.size()), mode, scale);
      for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], reference(values[i], mode, scale)) << i;
    }
  }
}

// Under a caller's toward-plus-infinity (or toward-zero, or nearest) rounding, with and without
// the invalid flag set and with denormals-are-zero, the results are the mode's, and the MXCSR
// afterwards is the one before, whole: a NaN or an overflow raises nothing the caller sees.
TEST_P(UnsignedKernels, CallerControlWordSurvives) {
  std::vector<float> in = {0.5f, 1.5f, 2.5f, -0.5f, kNaN, -kNaN, kInf, -kInf, 70000.0f, 0.49999997f, 3e9f, 65534.5f};
  for (int i = 0; i < 100; ++i) in.push_back(float(i) * 0.5f - 5.0f);
  const uint32_t original = _mm_getcsr();
  for (uint32_t callerWord : {0x5F81u, 0x5F80u, 0x1F80u, 0x1F81u, 0x7F80u, 0x9FC0u}) {
    for (Mode mode : modes()) {
      for (int32_t scale : {0, -15}) {
        std::vector<uint16_t> out(in.size());
        _mm_setcsr(callerWord);
        run(in.data(), out.data(), int32_t(in.size()), mode, scale);
        const uint32_t after = _mm_getcsr();
        _mm_setcsr(original);
        EXPECT_EQ(after, callerWord) << std::hex << callerWord << std::dec << " mode " << mode;
        for (size_t i = 0; i < in.size(); ++i)
          ASSERT_EQ(out[i], reference(in[i], mode, scale)) << std::hex << callerWord << std::dec << " " << in[i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, UnsignedKernels,
                         ::testing::Values(Kernel{1, false}, Kernel{2, false}, Kernel{3, false}, Kernel{4, false},
                                           Kernel{4, true}),
                         kernelName);

}  // namespace
