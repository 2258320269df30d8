// The kernels of the family called directly or through their dispatch tables, once per class:
// the fixed-point and floating dot products of the run, and the float/double and 16-bit to
// double conversions (which no primitive calls yet).
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "audio/AudioKernels.h"
#include "core/Testing.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

class AudioKernels : public PerClassTest {};

// The class's fixed-point dot product, whichever form its class has.
int64_t dotFixed(int cls, const int16_t* s, const int16_t* t, int32_t n) {
  int64_t sum = -1;
  switch (cls) {
    case 0: EXPECT_EQ(zpksDotProd_16s64s_cpu0(s, t, n, &sum), ZPK_OK); break;
    case 1: zpkDotProduct_16s64s_cpu1(s, t, &sum, n); break;
    case 2: zpkDotProduct_16s64s_cpu2(s, t, &sum, n); break;
    case 3: zpkDotProd_16s64s_cpu3(s, t, &sum, n); break;
    case 4: zpkDotProd_16s64s_cpu4(s, t, &sum, n); break;
    case 5: zpkDotProd_16s64s_cpu5(s, t, &sum, n); break;
    case 6: zpkDotProd_16s64s_cpu6(s, t, &sum, n); break;
    default: zpkDotProd_16s64s_cpu7(s, t, &sum, n); break;
  }
  return sum;
}

TEST_P(AudioKernels, FixedPointDotProducts) {
  // Counts the class's kernel takes: any count for classes 0 to 2, a multiple of 4 plus at most
  // one for the others. Windows and taps end at guard pages, at odd sample offsets too.
  for (int32_t n = 1; n <= 140; ++n) {
    if (cls() >= 3 && n % 4 > 1) continue;
    for (size_t off : {0, 2, 6}) {
      GuardedBuffer sb(size_t(n) * 2 + off), tb(size_t(n) * 2 + off);
      auto* s = reinterpret_cast<int16_t*>(sb.data() + off);
      auto* t = reinterpret_cast<int16_t*>(tb.data() + off);
      int64_t expect = 0;
      for (int32_t i = 0; i < n; ++i) {
        const int16_t a = int16_t(-32767 + (i * 7919) % 65535), b = int16_t(32767 - (i * 104729) % 65535);
        std::memcpy(s + i, &a, 2), std::memcpy(t + i, &b, 2);
        expect += int32_t(a) * int32_t(b);
      }
      ASSERT_EQ(dotFixed(cls(), s, t, n), expect) << n << " " << off;
    }
  }
  std::vector<int16_t> big(256, 32767);
  EXPECT_EQ(dotFixed(cls(), big.data(), big.data(), 256), int64_t{256} * 32767 * 32767);
  if (cls() == 0) {
    int64_t sum = 5;
    EXPECT_EQ(zpksDotProd_16s64s_cpu0(nullptr, big.data(), 4, &sum), ZPK_ERR_NULL);
    EXPECT_EQ(zpksDotProd_16s64s_cpu0(big.data(), nullptr, 4, &sum), ZPK_ERR_NULL);
    EXPECT_EQ(zpksDotProd_16s64s_cpu0(big.data(), big.data(), 4, nullptr), ZPK_ERR_NULL);
    EXPECT_EQ(zpksDotProd_16s64s_cpu0(big.data(), big.data(), 0, &sum), ZPK_ERR_SIZE);
    EXPECT_EQ(sum, 5);
  }
  if (cls() == 1 || cls() == 2) {
    // Neighbouring products of (-32768)^2 add to 2^31 in 32 bits: -2^31, as the kernel's pairs do.
    std::vector<int16_t> m(8, 0);
    m[2] = m[3] = -32768;
    EXPECT_EQ(dotFixed(cls(), m.data(), m.data(), 8), -(int64_t{1} << 31));
    EXPECT_EQ(dotFixed(cls(), m.data(), m.data(), 3), int64_t{1} << 30);  // the tail adds singly
  }
}

// Classes 0 to 2 have no floating kernel: their run sums in its own loop.
class FloatingDot : public PerClassTest {};

TEST_P(FloatingDot, SingleProductsAddedInDouble) {
  using Dot = void (*)(const int16_t*, const float*, int32_t, double*);
  const Dot dots[5] = {zpkDotProd_16s32f64f_cpu3, zpkDotProd_16s32f64f_cpu4, zpkDotProd_16s32f64f_cpu5,
                       zpkDotProd_16s32f64f_cpu6, zpkDotProd_16s32f64f_cpu7};
  for (int32_t n = 1; n <= 141; n += (n % 4 == 0 ? 1 : 3)) {
    GuardedBuffer sb(size_t(n) * 2 + 2), tb(size_t(n) * 4 + 4);
    auto* s = reinterpret_cast<int16_t*>(sb.data() + 2);
    auto* t = reinterpret_cast<float*>(tb.data() + 4);
    double expect = 0, bound = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int16_t a = int16_t(-30000 + (i * 7919) % 60000);
      const float b = float(std::sin(i * 0.3) * 0.37);
      std::memcpy(s + i, &a, 2), std::memcpy(t + i, &b, 4);
      const bool last = n % 4 == 1 && i == n - 1;
      expect += last ? double(a) * double(b) : double(float(a) * b);
      bound += std::fabs(double(a) * double(b));
    }
    double sum = 0;
    dots[cls() - 3](s, t, n, &sum);
    ASSERT_NEAR(sum, expect, bound * 1e-15) << n;
    if (n == 1) {
      ASSERT_EQ(sum, double(s[0]) * double(t[0]));  // the one tap left over, in double
    }
  }
}

// Through the dispatch tables: 16-bit to double, float to double, exact for every value; every
// destination offset; streaming only above the class's threshold.
TEST_P(AudioKernels, ToDoubleConversions) {
  std::vector<int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[size_t(i)] = int16_t(i - 32768);
  std::vector<double> out(65536);
  zpkConvertUnscaled_16s64f(all.data(), out.data(), 65536);
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(out[size_t(i)], double(i - 32768));
  const double factor = 0x1p-15;
  zpkConvertScaled_16s64f(all.data(), out.data(), 65536, &factor);
  for (int i = 0; i < 65536; ++i) ASSERT_EQ(out[size_t(i)], double(i - 32768) * 0x1p-15);

  const float specials[] = {0.0f, -0.0f, 1.5f, FLT_MAX, -FLT_MAX, FLT_MIN, 1e-45f, std::numeric_limits<float>::infinity()};
  for (int32_t n = 1; n <= 20; ++n)
    for (size_t d : {0, 4, 8, 12, 1}) {
      GuardedBuffer db(size_t(n) * 8 + d), fb(size_t(n) * 4 + 1), sb(size_t(n) * 2 + 1);
      auto* o = reinterpret_cast<double*>(db.data() + d);
      auto* f = reinterpret_cast<float*>(fb.data() + 1);
      auto* s = reinterpret_cast<int16_t*>(sb.data() + 1);
      for (int32_t i = 0; i < n; ++i) {
        const float v = specials[i % 8] * (i % 3 ? 1.0f : -1.0f);
        const int16_t w = int16_t(i * 3001 - 30000);
        std::memcpy(f + i, &v, 4), std::memcpy(s + i, &w, 2);
      }
      auto value = [&](int32_t i) {
        double x;
        std::memcpy(&x, o + i, 8);
        return x;
      };
      zpkConvert_32f64f(f, o, n);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(value(i), double(specials[i % 8] * (i % 3 ? 1.0f : -1.0f))) << n << " " << d;
      zpkConvertScaled_16s64f(s, o, n, &factor);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(value(i), double(int16_t(i * 3001 - 30000)) * factor);
      zpkConvertUnscaled_16s64f(s, o, n);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(value(i), double(int16_t(i * 3001 - 30000)));
    }

  // 300000 elements stream from the class 1 threshold (classes 0 and 1 here), not above.
  const int32_t n = 300000;
  std::vector<float> f(static_cast<size_t>(n), 0.25f);
  std::vector<int16_t> s(static_cast<size_t>(n), -7);
  std::vector<double> o(static_cast<size_t>(n));
  for (int which = 0; which < 3; ++which) {
    zpk::testing::startPathRecord();
    if (which == 0) zpkConvert_32f64f(f.data(), o.data(), n);
    else if (which == 1) zpkConvertUnscaled_16s64f(s.data(), o.data(), n);
    else zpkConvertScaled_16s64f(s.data(), o.data(), n, &factor);
    const std::vector<std::string> tags = zpk::testing::stopPathRecord();
    EXPECT_EQ(!tags.empty(), cls() <= 1) << which;
    const double expect = which == 0 ? 0.25 : which == 1 ? -7.0 : -7.0 * factor;
    for (double v : o) ASSERT_EQ(v, expect);
  }
}

TEST_P(AudioKernels, SaturatingDoubleToFloat) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double in[] = {1e300, -1e300, nan, -nan, inf, -inf, 1.0, -2.5, 3.4028235677973366e38, 1e-300, 0.1, -0.0};
  const float nearest[] = {FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, -FLT_MAX, 1.0f, -2.5f, FLT_MAX, 0.0f, 0.1f, -0.0f};
  for (int32_t n = 1; n <= 24; ++n)
    for (size_t so : {0, 8, 4}) {
      GuardedBuffer sb(size_t(n) * 8 + so), db(size_t(n) * 4 + 4);
      auto* s = reinterpret_cast<double*>(sb.data() + so);
      auto* d = reinterpret_cast<float*>(db.data() + 4);
      for (int32_t i = 0; i < n; ++i) std::memcpy(s + i, &in[i % 12], 8);
      zpkConvertSaturate_64f32f(s, d, n);
      for (int32_t i = 0; i < n; ++i) {
        float got;
        std::memcpy(&got, d + i, 4);
        ASSERT_EQ(std::memcmp(&got, &nearest[i % 12], 4), 0) << n << " " << so << " " << i << ": " << got;
      }
    }
  // Under the current rounding: toward zero, 0.1 comes out below its nearest float.
  const uint32_t saved = _mm_getcsr();
  std::vector<double> v(16, 0.1);
  std::vector<float> o(16);
  _mm_setcsr((saved & ~0x6000u) | 0x6000u);
  zpkConvertSaturate_64f32f(v.data(), o.data(), 16);
  _mm_setcsr(saved);
  for (float x : o) EXPECT_EQ(x, std::nextafter(0.1f, 0.0f));
}

ZPK_INSTANTIATE_PER_CLASS(AudioKernels);
INSTANTIATE_TEST_SUITE_P(Classes, FloatingDot, ::testing::Range(3, 8), ::zpk::test::classParamName);

}  // namespace
