// The conversion family through its entries, once per class: every half value both ways, every
// 8- and 16-bit integer, tables of edge values (signed zeros, infinities, NaNs, the largest
// finite values, halves), the caller's MXCSR, whole runs against element-by-element calls
// inside guard pages, every class against class 0, and the refused arguments.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "convert/ConvertKernels.h"
#include "core/Testing.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// Negating this with unary minus flips only the sign bit, so -kNaN is a NaN of the other sign;
// several tables below expect different results for the two.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const double kNaNd = std::numeric_limits<double>::quiet_NaN();
const double kInfd = std::numeric_limits<double>::infinity();

// Xorshift generator: the state is advanced through the reference and returned, so a fixed seed
// gives a repeatable sequence. The state must not start at zero, because zero maps to itself and
// would yield zeros forever.
uint32_t nextRandom(uint32_t& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}
// Exposes the bit pattern so that NaNs can be compared exactly; a NaN is unequal to itself under
// ==, and memcpy avoids aliasing trouble.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
// Lets a test build floats that arithmetic would not deliver intact, such as NaNs with a chosen
// payload.
float floatOf(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Half values decoded exactly, and exact values encoded with nearest-even or truncation.
double decodeHalf(uint16_t h) {
  // Bit 15 is the sign, bits 10 to 14 are the exponent and bits 0 to 9 the fraction.
  const int e = (h >> 10) & 31, f = h & 1023;
  // Exponent 0 covers zero and the subnormals, which are f steps of 2^-24. Normal values carry the
  // hidden bit as 1024: 0x3C00 has e = 15 and f = 0, so it gives 1024 x 2^-10 = 1. Exponent 31 is
  // infinity when the fraction is zero and NaN otherwise.
  const double m = e == 0 ? std::ldexp(f, -24) : e == 31 ? (f ? NAN : INFINITY) : std::ldexp(1024 + f, e - 25);
  // Negation rather than a subtraction from zero, so 0x8000 decodes to -0.0 and the sign checks
  // can see it.
  return (h & 0x8000) ? -m : m;
}
// Reference encoder used to judge the kernels. It must not be given a NaN, and its nearest mode
// relies on nearbyint, so the caller must have round-to-nearest-even in force when calling it.
uint16_t encodeHalf(double v, bool nearest) {
  const uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  // 65520 is halfway between the largest half, 65504, and the next grid point, 65536; the tie goes
  // to the even side, which is infinity. Truncation reaches infinity only from infinity.
  if (nearest ? a >= 65520.0 : std::isinf(a)) return sign | 0x7C00;
  // What is left at or above 65504 is finite and stays at the largest finite half: below 65520
  // when rounding to nearest, any size when truncating.
  if (a >= 65504.0) return sign | 0x7BFF;
  int e;
  std::frexp(a, &e);  // a = m x 2^e, m in [0.5, 1)
  // With a in [2^(e-1), 2^e) and ten fraction bits, neighbours are 2^(e-11) apart; below 2^-14 the
  // spacing stays at 2^-24. For 2051, e is 12 and the spacing is 2, so q starts as 1025.5 and
  // becomes 1026 to nearest or 1025 truncated.
  const int shift = a < 0x1p-14 ? -24 : e - 11;  // spacing of the half grid at a
  const double q = nearest ? std::nearbyint(std::ldexp(a, -shift)) : std::trunc(std::ldexp(a, -shift));
  // A subnormal that rounds up to q = 1024 becomes 0x0400, which is already the smallest normal
  // half, so that carry needs no special case.
  if (a < 0x1p-14) return sign | uint16_t(q);
  // Adding instead of or-ing lets a rounding carry move into the exponent. For 2047.9, e is 11 and
  // q rounds to 2048, so 25 << 10 plus 1024 gives 0x6800, which is 2048. The 2051 example gives
  // 0x6800 + 2 = 0x6802.
  return sign | uint16_t(((e - 1 + 15) << 10) + (int(q) - 1024));
}

// Guards the caller's MXCSR around each case.
class Convert : public PerClassTest {
 protected:
  // The control word is saved after the base class has set up, and it is the baseline that the
  // tests derive their own control words from.
  void SetUp() override {
    PerClassTest::SetUp();
    mxcsr_ = _mm_getcsr();
  }
  // Restores the control word even when a fatal assertion left a test early with an altered one,
  // and does so before the base class tears down.
  void TearDown() override {
    _mm_setcsr(mxcsr_);
    PerClassTest::TearDown();
  }
  // Control word found at SetUp. Tests go back to it before computing expected values, since
  // nearbyint and subnormal arithmetic depend on it.
  uint32_t mxcsr_ = 0;
};

// ---- half precision ----

// Under every rounding mode too: the widening is exact, so no mode may touch a zero's sign.
TEST_P(Convert, EveryHalfWidensExactlyEvenWithDenormalsAreZero) {
  // The index doubles as the bit pattern, so every half, including each NaN payload, is converted
  // in one run.
  std::vector<uint16_t> h(65536);
  for (uint32_t i = 0; i < 65536; ++i) h[i] = uint16_t(i);
  // Bit 0x8000 is flush-to-zero, 0x0040 is denormals-are-zero, and 0x2000, 0x4000 and 0x6000 round
  // down, up and toward zero. The last entry, 0xA040, combines both denormal bits with rounding
  // down.
  for (uint32_t control : {0u, 0x8040u, 0x2000u, 0x4000u, 0x6000u, 0xA040u}) {
    SCOPED_TRACE(control);
    // Mask 0xE040 clears all of these bits first, so each round gets exactly the listed
    // combination and keeps the caller's other bits.
    _mm_setcsr((mxcsr_ & ~0xE040u) | control);
    std::vector<float> f(65536);
    ASSERT_EQ(zpkConvert_16f32f(h.data(), f.data(), 65536), ZPK_OK);
    // Back to the baseline before the checks, so that denormals-are-zero cannot disturb the
    // expected values or comparisons.
    _mm_setcsr(mxcsr_);
    for (uint32_t i = 0; i < 65536; ++i) {
      const double want = decodeHalf(uint16_t(i));
      if (std::isnan(want)) {
        // A half NaN keeps its sign and has its ten fraction bits moved to the top of the float
        // fraction, with the quiet bit set. For example 0x7D00 becomes 0x7FE00000.
        const uint32_t quiet = ((i & 0x8000u) << 16) | 0x7FC00000u | ((i & 0x3FFu) << 13);
        ASSERT_EQ(bitsOf(f[i]), quiet) << std::hex << i;
      } else {
        ASSERT_EQ(double(f[i]), want) << std::hex << i;
        // The == above treats -0.0 and 0.0 as equal, so the sign needs a check of its own.
        ASSERT_EQ(std::signbit(f[i]), bool(i & 0x8000)) << std::hex << i;
      }
    }
  }
}

TEST_P(Convert, EveryHalfComesBackFromItsFloatInBothModes) {
  std::vector<float> f(65536);
  // Each finite half is exactly representable as a float, so this cast loses nothing; the NaN
  // entries are replaced in the next loop.
  for (uint32_t i = 0; i < 65536; ++i) f[i] = float(decodeHalf(uint16_t(i)));
  // decodeHalf folds every NaN into one value, so the NaNs are rebuilt from bits. The quiet bit is
  // left as the half had it, which means signalling NaNs are fed in too, and the nonzero fraction
  // keeps them distinct from infinity.
  for (uint32_t i = 0; i < 65536; ++i)
    if (std::isnan(decodeHalf(uint16_t(i)))) f[i] = floatOf(((i & 0x8000u) << 16) | 0x7F800000u | ((i & 0x3FFu) << 13));
  // Flag 1 rounds to nearest even and flag 0 truncates; values that are already halves must
  // survive both unchanged.
  for (int32_t flag : {0, 1}) {
    std::vector<uint16_t> h(65536);
    ASSERT_EQ(zpkConvertByMode_32f16f(f.data(), h.data(), 65536, flag), ZPK_OK);
    for (uint32_t i = 0; i < 65536; ++i) {
      if (std::isnan(decodeHalf(uint16_t(i)))) {
        // To nearest: 0x7FFF with the sign; toward zero: the fraction with the quiet bit set.
        const uint16_t want = flag ? uint16_t((i & 0x8000u) | 0x7FFF) : uint16_t(i | 0x0200u);
        ASSERT_EQ(h[i], want) << std::hex << i << " flag " << flag;
      } else {
        ASSERT_EQ(h[i], uint16_t(i)) << std::hex << i << " flag " << flag;
      }
    }
  }
}

TEST_P(Convert, FloatsToHalfRoundAsTheModeSays) {
  // The expected bits for flag 1 come first, then those for flag 0. 2^-25 is half the smallest
  // step, a tie that goes to zero, while 3 x 2^-25 is one and a half steps and gives 2 or 1. 2049
  // ties down to 2048 in both modes; 2051 gives 2052 to nearest and 2050 truncated.
  struct Case {
    float v;
    uint16_t nearest, towardZero;
  } const cases[] = {
      {65504.0f, 0x7BFF, 0x7BFF}, {65519.0f, 0x7BFF, 0x7BFF}, {65520.0f, 0x7C00, 0x7BFF}, {1.0e9f, 0x7C00, 0x7BFF},
      {kInf, 0x7C00, 0x7C00},     {-kInf, 0xFC00, 0xFC00},    {kNaN, 0x7FFF, 0x7E00},     {-0.0f, 0x8000, 0x8000},
      {0x1p-24f, 0x0001, 0x0001}, {0x1p-25f, 0x0000, 0x0000}, {3 * 0x1p-25f, 0x0002, 0x0001},
      {2049.0f, 0x6800, 0x6800},  {2051.0f, 0x6802, 0x6801},  {-2.5f, 0xC100, 0xC100},
  };
  for (const Case& c : cases) {
    uint16_t n = 0, z = 0;
    ASSERT_EQ(zpkConvertByMode_32f16f(&c.v, &n, 1, 1), ZPK_OK);
    ASSERT_EQ(zpkConvertByMode_32f16f(&c.v, &z, 1, 0), ZPK_OK);
    EXPECT_EQ(n, c.nearest) << c.v;
    EXPECT_EQ(z, c.towardZero) << c.v;
  }
  // Normal results against exact rounding.
  uint32_t x = 99;
  std::vector<float> f(4096);
  for (float& v : f) {
    // Random bit patterns spread the values over the exponents. The loop redraws until the
    // magnitude lies in [2^-14, 70000); NaNs fail both comparisons and are redrawn, as encodeHalf
    // cannot take them. The upper limit lets some values through that overflow a half.
    do v = floatOf(nextRandom(x));
    while (!(std::fabs(v) >= 0x1p-14f && std::fabs(v) < 70000.0f));
  }
  for (int32_t flag : {0, 1}) {
    std::vector<uint16_t> h(f.size());
    ASSERT_EQ(zpkConvertByMode_32f16f(f.data(), h.data(), int32_t(f.size()), flag), ZPK_OK);
    for (size_t i = 0; i < f.size(); ++i) ASSERT_EQ(h[i], encodeHalf(f[i], flag != 0)) << f[i] << " flag " << flag;
  }
}

TEST_P(Convert, EveryShortToHalfInBothModes) {
  std::vector<int16_t> s(65536);
  // The index is offset by 32768 so the table runs from the smallest short to the largest.
  for (int32_t i = 0; i < 65536; ++i) s[i] = int16_t(i - 32768);
  // 7 stands for any nonzero flag: it must round to nearest just as 1 does.
  for (int32_t flag : {0, 7}) {
    std::vector<uint16_t> h(65536);
    ASSERT_EQ(zpkConvertByMode_16s16f(s.data(), h.data(), 65536, flag), ZPK_OK);
    for (int32_t i = 0; i < 65536; ++i) ASSERT_EQ(h[i], encodeHalf(s[i], flag != 0)) << s[i];
  }
  // 32767 needs 15 bits but a half holds 11. To nearest it becomes 32768 (0x7800); truncated it
  // becomes 32752 (0x77FF). Both -1 and -32768 are exact.
  const int16_t edge[] = {0, -1, 32767, -32768};
  uint16_t n[4], z[4];
  zpkConvertByMode_16s16f(edge, n, 4, 1);
  zpkConvertByMode_16s16f(edge, z, 4, 0);
  EXPECT_EQ(n[0], 0x0000);
  EXPECT_EQ(n[1], 0xBC00);
  EXPECT_EQ(n[2], 0x7800);
  EXPECT_EQ(z[2], 0x77FF);
  EXPECT_EQ(n[3], 0xF800);
}

TEST_P(Convert, EveryHalfToShortAtEachScale) {
  std::vector<uint16_t> h(65536);
  for (uint32_t i = 0; i < 65536; ++i) h[i] = uint16_t(i);
  // The result is the half times 2^-s. The scales run from -40, where even the smallest subnormal
  // becomes 2^16 and saturates, through 16 and 17, where rounding to nearest stops giving anything
  // but zero for finite values.
  for (int32_t s : {-40, -20, -13, -1, 0, 1, 3, 15, 16, 17, 100}) {
    for (int32_t flag : {0, 1}) {
      std::vector<int16_t> out(65536);
      ASSERT_EQ(zpkConvertScaledByMode_16f16s(h.data(), out.data(), 65536, flag, s), ZPK_OK);
      for (uint32_t i = 0; i < 65536; ++i) {
        const double v = decodeHalf(uint16_t(i));
        double want;
        // NaN becomes zero in both modes. For s above 16 even 65504 falls below one half (65504 /
        // 2^17 is about 0.4998), so each finite value gives zero while the infinities still
        // saturate.
        if (std::isnan(v)) want = 0;
        else if (s > 16) want = std::isinf(v) ? (v > 0 ? 32767 : -32768) : 0;
        else {
          // The expected value is scaled in double, where these products are exact, so the only
          // rounding is the one under test.
          const double r = flag ? std::nearbyint(std::ldexp(v, -s)) : std::trunc(std::ldexp(v, -s));
          // Clamped while still a double, because converting an out-of-range double to int16_t is
          // undefined.
          want = r > 32767 ? 32767 : r < -32768 ? -32768 : r;
        }
        ASSERT_EQ(out[i], int16_t(want)) << std::hex << i << std::dec << " s " << s << " flag " << flag;
      }
    }
  }
  // These are 1.5, 0.5, 65504, minus infinity and a NaN. 1.5 tells the modes apart (2 against 1),
  // and 0.5 shows that a tie goes to the even neighbour, zero.
  const uint16_t spot[] = {0x3E00, 0x3800, 0x7BFF, 0xFC00, 0x7E00};
  int16_t n[5], z[5];
  zpkConvertScaledByMode_16f16s(spot, n, 5, 1, 0);
  zpkConvertScaledByMode_16f16s(spot, z, 5, 0, 0);
  EXPECT_EQ(n[0], 2);
  EXPECT_EQ(z[0], 1);
  EXPECT_EQ(n[1], 0);
  EXPECT_EQ(n[2], 32767);
  EXPECT_EQ(n[3], -32768);
  EXPECT_EQ(n[4], 0);
}

// ---- integers ----

template <typename S, typename D>
void expectEveryValueWidens(ZpkResult (*fn)(const S*, D*, int32_t)) {
  // The bounds and the counter are 64 bits wide, so the loop can step past the largest S and stop;
  // a counter of type S could not represent that end value.
  const int64_t lo = std::numeric_limits<S>::min(), hi = std::numeric_limits<S>::max();
  std::vector<S> s;
  for (int64_t v = lo; v <= hi; ++v) s.push_back(S(v));
  std::vector<D> d(s.size());
  ASSERT_EQ(fn(s.data(), d.data(), int32_t(s.size())), ZPK_OK);
  // The message casts to int64_t because 8-bit integers would otherwise print as characters.
  for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(d[i], D(s[i])) << int64_t(s[i]);
}

TEST_P(Convert, EverySmallIntegerWidensExactly) {
  expectEveryValueWidens(zpkConvert_8s32f);
  expectEveryValueWidens(zpkConvert_8u32f);
  expectEveryValueWidens(zpkConvert_16s32f);
  expectEveryValueWidens(zpkConvert_16u32f);
  // A float has 24 significant bits, so 2^24 + 1 is a tie that goes down to 16777216 and 2^24 + 3
  // a tie that goes up to 16777220. INT32_MAX rounds up to 2^31 as a float but stays exact as a
  // double.
  const int32_t big[] = {16777217, 16777219, INT32_MAX, INT32_MIN, -7};
  float f[5];
  double d[5];
  ASSERT_EQ(zpkConvert_32s32f(big, f, 5), ZPK_OK);
  ASSERT_EQ(zpkConvert_32s64f(big, d, 5), ZPK_OK);
  EXPECT_EQ(f[0], 16777216.0f);
  EXPECT_EQ(f[1], 16777220.0f);
  EXPECT_EQ(f[2], 2147483648.0f);
  EXPECT_EQ(f[3], -2147483648.0f);
  EXPECT_EQ(d[2], 2147483647.0);
  EXPECT_EQ(d[3], -2147483648.0);
  EXPECT_EQ(d[4], -7.0);
}

TEST_P(Convert, NarrowingRoundsHalfAwayAndSaturates) {
  // Each case divides x by 2^s and rounds ties away from zero, so 3 / 2 gives 2 and -3 / 2 gives
  // -2. 4294967294 / 2 is exactly INT32_MAX, while 4294967295 / 2 ends in .5, rounds past it and
  // saturates; the negative pair does the same at INT32_MIN.
  struct Case {
    int64_t x;
    int32_t s, want;
  } const cases[] = {
      {3, 1, 2},         {-3, 1, -2},         {1, 1, 1},          {-1, 1, -1},
      {4294967294, 1, INT32_MAX},             {4294967295, 1, INT32_MAX},
      {-4294967296, 1, INT32_MIN},            {-4294967297, 1, INT32_MIN},
      {2, 2, 1},         {-2, 2, -1},         {-1, 2, 0},         {1, 2, 0},
      {int64_t{1} << 62, 32, 1073741824},
      {-1, 32, 0},       {INT64_MAX, 5, INT32_MAX}, {INT64_MIN, 32, INT32_MIN},
  };
  for (const Case& c : cases) {
    // A start value that no case expects, so an entry that wrote nothing could not pass the cases
    // that want zero.
    int32_t d = 12345;
    ASSERT_EQ(zpkConvertScaledHalfAway_64s32s(&c.x, &d, 1, c.s), ZPK_OK);
    EXPECT_EQ(d, c.want) << c.x << " s " << c.s;
  }
  // Divided by 2^32 this is 2^31 - 0.5, the smallest input that rounds out of range at this scale.
  // Adding the rounding half, 2^31, gives 2^63, which no longer fits a signed 64-bit integer, so
  // it also exercises that overflow.
  const int64_t top = INT64_MAX - (int64_t{1} << 31) + 1;  // 2^63 - 2^31
  int32_t d = 0;
  zpkConvertScaledHalfAway_64s32s(&top, &d, 1, 32);
  EXPECT_EQ(d, INT32_MAX);

  // A group of four where two leave the range: only those saturate.
  const int64_t mixed[] = {5, int64_t{1} << 40, -7, -(int64_t{1} << 40)};
  int32_t m[4];
  ASSERT_EQ(zpkConvertScaledHalfAway_64s32s(mixed, m, 4, 1), ZPK_OK);
  EXPECT_EQ(m[0], 3);
  EXPECT_EQ(m[1], INT32_MAX);
  EXPECT_EQ(m[2], -4);
  EXPECT_EQ(m[3], INT32_MIN);

  uint32_t x = 7;
  std::vector<int64_t> src(1000);
  // The signed right shift by 0 to 39 varies the magnitude while keeping the sign, so the scales
  // meet both values that fit and values that saturate.
  for (auto& v : src) v = int64_t((uint64_t(nextRandom(x)) << 32) | nextRandom(x)) >> (nextRandom(x) % 40);
  for (int32_t s = 1; s <= 32; ++s) {
    std::vector<int32_t> out(src.size());
    ASSERT_EQ(zpkConvertScaledHalfAway_64s32s(src.data(), out.data(), int32_t(src.size()), s), ZPK_OK);
    for (size_t i = 0; i < src.size(); ++i) {
      // 128 bits are needed because adding half the divisor, or negating INT64_MIN, can overflow
      // 64 bits.
      const __int128 den = __int128{1} << s, x2 = src[i];
      // Integer division truncates, so negative values are rounded through their magnitude to move
      // ties away from zero: -7 with s = 1 gives -((7 + 1) / 2) = -4.
      const __int128 q = x2 >= 0 ? (x2 + den / 2) / den : -((-x2 + den / 2) / den);
      const int32_t want = q > INT32_MAX ? INT32_MAX : q < INT32_MIN ? INT32_MIN : int32_t(q);
      ASSERT_EQ(out[i], want) << src[i] << " s " << s;
    }
  }
  // This entry accepts a length of zero and must then leave the destination alone.
  int32_t untouched = 9;
  EXPECT_EQ(zpkConvertScaledHalfAway_64s32s(src.data(), &untouched, 0, 3), ZPK_OK);
  EXPECT_EQ(untouched, 9);
}

// ---- floats to 8 and 32 bits ----

TEST_P(Convert, FloatsToBytesByTheirTables) {
  // Each value is multiplied by 2^-s before rounding, so 5.0 with s = 1 is handled as 2.5 and 40.0
  // with s = -2 as 160. 0.49999997f is the float just below one half; adding 0.5 to it in float
  // arithmetic would round to 1, yet half away must give 0.
  struct Case {
    float v;
    int32_t s;
    // Column names give the rounding, then the signedness: mode 1 is nearest even, mode 0
    // truncates, and the last letter is s for int8_t or u for uint8_t. NaN gives zero by mode, but
    // the upper limit (127 or 255) when rounding half away.
    int32_t byMode1s, byMode0s, halfAwayS;
    int32_t byMode1u, byMode0u, halfAwayU;
  } const cases[] = {
      {2.5f, 0, 2, 2, 3, 2, 2, 3},           {3.5f, 0, 4, 3, 4, 4, 3, 4},
      {-2.5f, 0, -2, -2, -3, 0, 0, 0},       {127.5f, 0, 127, 127, 127, 128, 127, 128},
      {-128.5f, 0, -128, -128, -128, 0, 0, 0}, {-300.0f, 0, -128, -128, -128, 0, 0, 0},
      {1.9f, 0, 2, 1, 2, 2, 1, 2},           {-1.9f, 0, -2, -1, -2, 0, 0, 0},
      {127.9f, 0, 127, 127, 127, 128, 127, 128}, {-0.4f, 0, 0, 0, 0, 0, 0, 0},
      {254.5f, 0, 127, 127, 127, 254, 254, 255}, {255.5f, 0, 127, 127, 127, 255, 255, 255},
      {1.0e9f, 0, 127, 127, 127, 255, 255, 255}, {0.5f, 0, 0, 0, 1, 0, 0, 1},
      {-0.5f, 0, 0, 0, -1, 0, 0, 0},         {126.5f, 0, 126, 126, 127, 126, 126, 127},
      {-0.7f, 0, -1, 0, -1, 0, 0, 0},        {0.49999997f, 0, 0, 0, 0, 0, 0, 0},
      {5.0f, 1, 2, 2, 3, 2, 2, 3},           {40.0f, -2, 127, 127, 127, 160, 160, 160},
      {kNaN, 0, 0, 0, 127, 0, 0, 255},       {-kNaN, 3, 0, 0, 127, 0, 0, 255},
      {kInf, 0, 127, 127, 127, 255, 255, 255}, {-kInf, 0, -128, -128, -128, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int8_t s1, s0, sh;
    uint8_t u1, u0, uh;
    ASSERT_EQ(zpkConvertScaledByMode_32f8s(&c.v, &s1, 1, 1, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledByMode_32f8s(&c.v, &s0, 1, 0, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledHalfAway_32f8s(&c.v, &sh, 1, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledByMode_32f8u(&c.v, &u1, 1, 1, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledByMode_32f8u(&c.v, &u0, 1, 0, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledHalfAway_32f8u(&c.v, &uh, 1, c.s), ZPK_OK);
    EXPECT_EQ(s1, c.byMode1s) << c.v << " s " << c.s;
    EXPECT_EQ(s0, c.byMode0s) << c.v << " s " << c.s;
    EXPECT_EQ(sh, c.halfAwayS) << c.v << " s " << c.s;
    EXPECT_EQ(u1, c.byMode1u) << c.v << " s " << c.s;
    EXPECT_EQ(u0, c.byMode0u) << c.v << " s " << c.s;
    EXPECT_EQ(uh, c.halfAwayU) << c.v << " s " << c.s;
  }
  // s = 127: class 2 builds a zero factor; the others multiply by 2^-127 (a subnormal).
  const float big = 1.0e38f;
  int8_t r = 0;
  zpkConvertScaledByMode_32f8s(&big, &r, 1, 1, 127);
  EXPECT_EQ(r, cls() == 2 ? 0 : 1);
}

// Long runs of edge values give the bytes of one-element calls whatever control word the caller
// left (rounding control, a raised invalid flag), at every source offset within a 32-byte block,
// and the caller's rounding and flag come back.
TEST_P(Convert, LongByteRunsEqualSingleElementsUnderEveryCallersControlWord) {
  const float edge[] = {kNaN, -kNaN, kInf, -kInf, 2.5f, 3.5f, -2.5f, 255.5f, 254.5f, 1.0e10f, -1.0e10f,
                        127.5f, -128.5f, 0.5f, -0.7f, 1.9f, 300.0f, 0.0f, -0.0f, 1020.0f, 65.25f};
  // 101 is odd, so a run cannot be made up of whole vectors alone and the leftover elements are
  // covered as well. The source has eight more elements so that offsets up to 7 stay inside it.
  constexpr int32_t kRun = 101;
  std::vector<float> src(kRun + 8);
  for (size_t i = 0; i < src.size(); ++i) src[i] = edge[(i * 7) % std::size(edge)];
  struct Mode {
    int32_t flag, s;
  } const modes[] = {{1, 0}, {0, 0}, {1, 2}, {0, -1}};
  for (uint32_t rc : {0x0000u, 0x2000u, 0x4000u, 0x6000u})
    for (uint32_t invalid : {0u, 1u})
      for (const Mode& m : modes)
        for (int32_t off = 0; off < 8; ++off) {
          // Clears the rounding field (0x6000) and the six sticky exception flags (0x3F), then
          // sets the rounding and the invalid flag (bit 0) being tried.
          const uint32_t entry = (mxcsr_ & ~0x603Fu) | rc | invalid;
          const float* p = src.data() + off;
          uint8_t u[kRun], uWant[kRun];
          int8_t b[kRun], bWant[kRun];
          _mm_setcsr(entry);
          // The reference bytes come from one-element calls made under the same caller control
          // word as the long runs.
          for (int32_t i = 0; i < kRun; ++i) {
            zpkConvertScaledByMode_32f8u(p + i, uWant + i, 1, m.flag, m.s);
            zpkConvertScaledByMode_32f8s(p + i, bWant + i, 1, m.flag, m.s);
          }
          zpkConvertScaledByMode_32f8u(p, u, kRun, m.flag, m.s);
          // Read straight after the run, before the next _mm_setcsr overwrites what the call left
          // behind.
          const uint32_t afterUnsigned = _mm_getcsr();
          _mm_setcsr(entry);
          zpkConvertScaledByMode_32f8s(p, b, kRun, m.flag, m.s);
          const uint32_t afterSigned = _mm_getcsr();
          // The baseline returns before any assertion, so a failing check does not leave the
          // altered rounding active.
          _mm_setcsr(mxcsr_);
          SCOPED_TRACE(testing::Message() << std::hex << "entry " << entry << std::dec << " flag " << m.flag
                                          << " s " << m.s << " off " << off);
          ASSERT_EQ(std::memcmp(u, uWant, kRun), 0);
          ASSERT_EQ(std::memcmp(b, bWant, kRun), 0);
          // 0x6001 selects the rounding field and the invalid flag; other sticky flags, such as
          // inexact, are not compared.
          EXPECT_EQ(afterUnsigned & 0x6001u, entry & 0x6001u);
          EXPECT_EQ(afterSigned & 0x6001u, entry & 0x6001u);
        }
}

TEST_P(Convert, FloatsAndDoublesTo32BitsByTheirTables) {
  // 2147483520 is 2^31 - 128, the largest float below 2^31, and must come through unchanged. 1.0
  // with s = -31 becomes exactly 2^31, one past the largest int32_t, and saturates.
  struct Case {
    double v;
    int32_t s;
    int32_t byMode1, byMode0, halfAway;  // the same for floats and doubles where v is a float
  } const cases[] = {
      {2.5, 0, 2, 2, 3},    {3.5, 0, 4, 3, 4},    {-2.5, 0, -2, -2, -3}, {2.7, 0, 3, 2, 3},
      {-2.7, 0, -3, -2, -3}, {2147483520.0, 0, 2147483520, 2147483520, 2147483520},
      {2147483648.0, 0, INT32_MAX, INT32_MAX, INT32_MAX}, {kInfd, 0, INT32_MAX, INT32_MAX, INT32_MAX},
      {-kInfd, 0, INT32_MIN, INT32_MIN, INT32_MIN}, {1.0, -31, INT32_MAX, INT32_MAX, INT32_MAX},
      {5.0, 1, 2, 2, 3},    {-0.0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // 2.7 changes slightly in this cast, but not enough to alter any of the three rounded results,
    // so one row serves both source types.
    const float f = float(c.v);
    int32_t r[6];
    ASSERT_EQ(zpkConvertScaledByMode_32f32s(&f, &r[0], 1, 1, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledByMode_32f32s(&f, &r[1], 1, 0, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledHalfAway_32f32s(&f, &r[2], 1, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledByMode_64f32s(&c.v, &r[3], 1, 1, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledByMode_64f32s(&c.v, &r[4], 1, 0, c.s), ZPK_OK);
    ASSERT_EQ(zpkConvertScaledHalfAway_64f32s(&c.v, &r[5], 1, c.s), ZPK_OK);
    EXPECT_EQ(r[0], c.byMode1) << c.v;
    EXPECT_EQ(r[1], c.byMode0) << c.v;
    EXPECT_EQ(r[2], c.halfAway) << c.v;
    EXPECT_EQ(r[3], c.byMode1) << c.v;
    EXPECT_EQ(r[4], c.byMode0) << c.v;
    EXPECT_EQ(r[5], c.halfAway) << c.v;
  }
  const float nearHalf = 0.49999997f;
  // Starts nonzero so that the expected 0 proves a write took place.
  int32_t r = 5;
  zpkConvertScaledHalfAway_32f32s(&nearHalf, &r, 1, 0);
  EXPECT_EQ(r, 0);
  // Both lie outside the int32_t range before rounding but land on a limit after it: 2147483647.4
  // rounds to INT32_MAX and -2147483648.9 truncates to INT32_MIN.
  const double d1 = 2147483647.4, d2 = -2147483648.9;
  zpkConvertScaledByMode_64f32s(&d1, &r, 1, 1, 0);
  EXPECT_EQ(r, INT32_MAX);
  zpkConvertScaledByMode_64f32s(&d2, &r, 1, 0, 0);
  EXPECT_EQ(r, INT32_MIN);

  // NaNs of either sign.
  const float fn[2] = {kNaN, -kNaN};
  const double dn[2] = {kNaNd, -kNaNd};
  int32_t out[2];
  zpkConvertScaledByMode_32f32s(fn, out, 2, 1, 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  zpkConvertScaledByMode_64f32s(dn, out, 2, 0, 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  zpkConvertScaledHalfAway_32f32s(fn, out, 2, 0);
  EXPECT_EQ(out[0], INT32_MAX);
  EXPECT_EQ(out[1], INT32_MIN);
  zpkConvertScaledHalfAway_64f32s(dn, out, 2, 0);
  EXPECT_EQ(out[0], INT32_MAX);
  EXPECT_EQ(out[1], INT32_MAX);

  // Factors outside the shared range: class 2 builds them from the exponent field.
  const double tiny = 1.0e-60;
  int32_t t1 = 0, t0 = 0;
  zpkConvertScaledByMode_64f32s(&tiny, &t1, 1, 1, -200);
  zpkConvertScaledByMode_64f32s(&tiny, &t0, 1, 0, -200);
  EXPECT_EQ(t1, cls() == 2 ? 2 : INT32_MAX);
  EXPECT_EQ(t0, cls() == 2 ? 1 : INT32_MAX);
  // An infinite source times a zero factor is the default NaN (sign set).
  const float inf = kInf;
  // 2^-150 rounds to zero as a float but is an ordinary double, so the double infinity stays
  // infinite and saturates high in every class.
  const double infd = kInfd;
  zpkConvertScaledByMode_32f32s(&inf, &t1, 1, 1, 150);
  EXPECT_EQ(t1, cls() == 2 ? INT32_MAX : INT32_MIN);
  zpkConvertScaledByMode_64f32s(&infd, &t1, 1, 1, 150);
  EXPECT_EQ(t1, INT32_MAX);
  zpkConvertScaledHalfAway_32f32s(&inf, &t1, 1, 150);
  EXPECT_EQ(t1, INT32_MIN);
}

TEST_P(Convert, CallersControlWordComesBack) {
  // A tie, a NaN, a value far out of range and a negative tie: together they depend on the
  // rounding mode and include inputs that can raise the invalid flag.
  const float v[4] = {2.5f, kNaN, 1.0e20f, -3.5f};
  for (uint32_t rc : {0x0000u, 0x2000u, 0x4000u, 0x6000u}) {
    for (uint32_t invalid : {0u, 1u}) {
      const uint32_t entry = (mxcsr_ & ~0x603Fu) | rc | invalid;
      int8_t b[4];
      int32_t w[4];
      uint16_t h[4];
      // The entry word is loaded again before each call, so a change made by one kernel cannot be
      // hidden or blamed on the next.
      _mm_setcsr(entry);
      zpkConvertScaledByMode_32f8s(v, b, 4, 1, 0);
      const uint32_t afterBytes = _mm_getcsr();
      _mm_setcsr(entry);
      zpkConvertScaledHalfAway_32f8u(reinterpret_cast<const float*>(v), reinterpret_cast<uint8_t*>(b), 4, 0);
      const uint32_t afterHalfAway = _mm_getcsr();
      _mm_setcsr(entry);
      zpkConvertScaledByMode_32f32s(v, w, 4, 1, 0);
      const uint32_t afterWords = _mm_getcsr();
      _mm_setcsr(entry);
      zpkConvertScaledHalfAway_32f32s(v, w, 4, 0);
      const uint32_t afterHalfAwayWords = _mm_getcsr();
      _mm_setcsr(entry);
      zpkConvertByMode_32f16f(v, h, 4, 1);
      const uint32_t afterHalf = _mm_getcsr();
      _mm_setcsr(mxcsr_);
      for (uint32_t after : {afterBytes, afterHalfAway, afterWords, afterHalfAwayWords, afterHalf})
        EXPECT_EQ(after & 0x6001u, entry & 0x6001u) << std::hex << entry;
      // The same conversion again, this time for its values: 2.5 must give 2 and -3.5 must give -4
      // even when the caller's rounding is up, down or toward zero.
      int8_t again[4];
      _mm_setcsr(entry);
      zpkConvertScaledByMode_32f8s(v, again, 4, 1, 0);
      _mm_setcsr(mxcsr_);
      EXPECT_EQ(again[0], 2);  // to nearest whatever the caller's rounding
      EXPECT_EQ(again[3], -4);
      EXPECT_EQ(again[1], 0);
      EXPECT_EQ(again[2], 127);
    }
  }
}

// ---- rows ----

TEST_P(Convert, RowsSaturateWidenAndRound) {
  // Values on and just past the limits of both byte types, plus the extremes of the source type.
  const int32_t wide[] = {-129, -128, 127, 128, 255, 256, INT32_MIN, INT32_MAX};
  int8_t s8[8];
  uint8_t u8[8];
  ASSERT_EQ(zpkSaturateRowToByte_32s8s(wide, s8, 8), ZPK_OK);
  ASSERT_EQ(zpkSaturateRowToByte_32s8u(wide, u8, 8), ZPK_OK);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(s8[i], std::clamp(wide[i], -128, 127));
    EXPECT_EQ(u8[i], std::clamp(wide[i], 0, 255));
  }
  std::vector<int16_t> all(65536);
  for (int32_t i = 0; i < 65536; ++i) all[i] = int16_t(i - 32768);
  std::vector<uint8_t> narrow(65536);
  ASSERT_EQ(zpkSaturateRowToByte_16s8u(all.data(), narrow.data(), 65536), ZPK_OK);
  for (int32_t i = 0; i < 65536; ++i) ASSERT_EQ(narrow[i], std::clamp<int32_t>(all[i], 0, 255));
  std::vector<float> wf(65536);
  // The last argument selects how the row is written; the values must be the same for 0 and 1.
  for (uint32_t streaming : {0u, 1u}) {
    ASSERT_EQ(zpkWidenRowToFloat_16s32f(all.data(), wf.data(), 65536, streaming), ZPK_OK);
    for (int32_t i = 0; i < 65536; ++i) ASSERT_EQ(wf[i], float(all[i]));
  }
  int8_t b8[256];
  uint8_t ub8[256];
  // The cast wraps indices 128 to 255 to -128 to -1, so both tables hold every 8-bit value.
  for (int i = 0; i < 256; ++i) b8[i] = int8_t(i), ub8[i] = uint8_t(i);
  int32_t w32[256];
  float f32[256];
  for (uint32_t streaming : {0u, 1u}) {
    zpkWidenRow_8s32s(b8, w32, 256, streaming);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(w32[i], b8[i]);
    zpkWidenRow_8u32s(ub8, w32, 256, streaming);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(w32[i], ub8[i]);
    zpkWidenRowToFloat_8s32f(b8, f32, 256, streaming);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(f32[i], b8[i]);
    zpkWidenRowToFloat_8u32f(ub8, f32, 256, streaming);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(f32[i], ub8[i]);
  }

  const float fv[] = {kNaN, -kInf, kInf, 2.5f, -2.5f, 3.5f, -0.0f, 1.0e9f, -1.0e9f, 65535.4f, 127.4f, -128.6f};
  const int n = int(sizeof fv / sizeof fv[0]);
  // These rows take no mode argument and round as the caller's MXCSR says, so the expected values
  // switch between nearest and truncation along with rc.
  for (uint32_t rc : {0x0000u, 0x6000u}) {
    auto round = [&](float v, double lo, double hi) {
      // NaN counts as the upper limit. Clamping before rounding is harmless because the limits are
      // whole numbers: -128.6 becomes -128 for int8_t under either mode.
      double c = std::isnan(v) ? hi : std::min(std::max(double(v), lo), hi);
      return int64_t(rc ? std::trunc(c) : std::nearbyint(c));
    };
    int8_t rs8[n];
    uint8_t ru8[n];
    int16_t rs16[n];
    _mm_setcsr((mxcsr_ & ~0x6000u) | rc);
    zpkRoundRowByMode_32f8s(fv, rs8, n);
    zpkRoundRowByMode_32f8u(fv, ru8, n);
    zpkRoundRowByMode_32f16s(fv, rs16, n);
    // Must come before the checks, because the nearbyint in the lambda also obeys the current
    // rounding mode and is meant to run under nearest.
    _mm_setcsr(mxcsr_);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(rs8[i], round(fv[i], -128, 127)) << fv[i] << " rc " << rc;
      EXPECT_EQ(ru8[i], round(fv[i], 0, 255)) << fv[i] << " rc " << rc;
      EXPECT_EQ(rs16[i], round(fv[i], -32768, 32767)) << fv[i] << " rc " << rc;
    }
  }
}

// Every four-channel row converts three elements of each pixel and keeps the fourth.
TEST_P(Convert, FourChannelRowsKeepTheFourthElement) {
  // In all these arrays elements 3 and 7 are the fourth channel. They hold values that differ from
  // what the destinations start with, so copying them over would show.
  const float fsrc[8] = {1.4f, -2.6f, kNaN, 9.0f, 300.0f, -kInf, 70000.0f, 5.0f};
  const int32_t isrc[8] = {-200, 100, 300, 7, INT32_MAX, INT32_MIN, 0, 8};
  const int8_t bsrc[8] = {-1, 2, -128, 4, 127, 6, 7, 8};
  const uint8_t ubsrc[8] = {255, 2, 0, 4, 128, 6, 7, 8};
  const int16_t ssrc[8] = {-32768, 2, 32767, 4, 5, 6, 7, 8};
  const uint16_t ussrc[8] = {65535, 2, 0, 4, 5, 6, 7, 8};
  {
    // Elements 3 and 7 are preset and must survive. The length of 8 counts elements, which makes
    // two pixels.
    int8_t d[8] = {0, 0, 0, 99, 0, 0, 0, -99};
    ASSERT_EQ(zpkRoundRowByModeKeepAlpha_32f8s_C4(fsrc, d, 8), ZPK_OK);
    // 1.4 and -2.6 round to nearest, NaN and 70000 take the upper limit, and minus infinity takes
    // the lower one.
    const int8_t want[8] = {1, -3, 127, 99, 127, -128, 127, -99};
    EXPECT_EQ(std::memcmp(d, want, 8), 0);
  }
  {
    uint8_t d[8] = {0, 0, 0, 99, 0, 0, 0, 77};
    ASSERT_EQ(zpkRoundRowByModeKeepAlpha_32f8u_C4(fsrc, d, 8), ZPK_OK);
    const uint8_t want[8] = {1, 0, 255, 99, 255, 0, 255, 77};
    EXPECT_EQ(std::memcmp(d, want, 8), 0);
  }
  {
    int16_t d[8] = {0, 0, 0, 999, 0, 0, 0, -999};
    ASSERT_EQ(zpkRoundRowByModeKeepAlpha_32f16s_C4(fsrc, d, 8), ZPK_OK);
    const int16_t want[8] = {1, -3, 32767, 999, 300, -32768, 32767, -999};
    EXPECT_EQ(std::memcmp(d, want, 16), 0);
  }
  {
    uint16_t d[8] = {0, 0, 0, 999, 0, 0, 0, 65535};
    ASSERT_EQ(zpkRoundRowByModeKeepAlpha_32f16u_C4(fsrc, d, 8), ZPK_OK);
    const uint16_t want[8] = {1, 0, 65535, 999, 300, 0, 65535, 65535};
    EXPECT_EQ(std::memcmp(d, want, 16), 0);
  }
  {
    int8_t d[8] = {0, 0, 0, 11, 0, 0, 0, 12};
    uint8_t u[8] = {0, 0, 0, 13, 0, 0, 0, 14};
    ASSERT_EQ(zpkSaturateRowToByteKeepAlpha_32s8s_C4(isrc, d, 8), ZPK_OK);
    ASSERT_EQ(zpkSaturateRowToByteKeepAlpha_32s8u_C4(isrc, u, 8), ZPK_OK);
    const int8_t wantS[8] = {-128, 100, 127, 11, 127, -128, 0, 12};
    const uint8_t wantU[8] = {0, 100, 255, 13, 255, 0, 0, 14};
    EXPECT_EQ(std::memcmp(d, wantS, 8), 0);
    EXPECT_EQ(std::memcmp(u, wantU, 8), 0);
  }
  {
    int32_t w[8] = {0, 0, 0, 55, 0, 0, 0, 66};
    ASSERT_EQ(zpkWidenRowKeepAlpha_8s32s_C4(bsrc, w, 8), ZPK_OK);
    const int32_t want[8] = {-1, 2, -128, 55, 127, 6, 7, 66};
    EXPECT_EQ(std::memcmp(w, want, 32), 0);
    // The array is reused, so 55 and 66 must survive this second call as well.
    ASSERT_EQ(zpkWidenRowKeepAlpha_8u32s_C4(ubsrc, w, 8), ZPK_OK);
    const int32_t wantU[8] = {255, 2, 0, 55, 128, 6, 7, 66};
    EXPECT_EQ(std::memcmp(w, wantU, 32), 0);
  }
  {
    const float keep = -1234.5f;
    // The second kept element is a NaN, which shows that it is preserved without depending on its
    // value; it also rules out ==, hence the isnan check below.
    float f[8] = {0, 0, 0, keep, 0, 0, 0, kNaN};
    // The list holds six values, three for each pixel, so its entries 3 to 5 are matched with
    // elements 4 to 6 of the row.
    auto expectRow = [&](std::initializer_list<float> want3) {
      const float* w = want3.begin();
      EXPECT_EQ(f[0], w[0]);
      EXPECT_EQ(f[1], w[1]);
      EXPECT_EQ(f[2], w[2]);
      EXPECT_EQ(f[4], w[3]);
      EXPECT_EQ(f[5], w[4]);
      EXPECT_EQ(f[6], w[5]);
      EXPECT_EQ(f[3], keep);
      EXPECT_TRUE(std::isnan(f[7]));
    };
    ASSERT_EQ(zpkWidenRowToFloatKeepAlpha_8s32f_C4(bsrc, f, 8), ZPK_OK);
    expectRow({-1, 2, -128, 127, 6, 7});
    ASSERT_EQ(zpkWidenRowToFloatKeepAlpha_8u32f_C4(ubsrc, f, 8), ZPK_OK);
    expectRow({255, 2, 0, 128, 6, 7});
    ASSERT_EQ(zpkWidenRowToFloatKeepAlpha_16s32f_C4(ssrc, f, 8), ZPK_OK);
    expectRow({-32768, 2, 32767, 5, 6, 7});
    ASSERT_EQ(zpkWidenRowToFloatKeepAlpha_16u32f_C4(ussrc, f, 8), ZPK_OK);
    expectRow({65535, 2, 0, 5, 6, 7});
  }
}

// ---- every entry: refused arguments, whole runs inside guard pages, every class alike ----

// Calls an entry with its source, destination and length, and the mode arguments from `extra`.
struct Entry {
  const char* name;
  // Element sizes in bytes, which let the generic tests work on raw byte buffers.
  size_t srcElem, dstElem;
  // Smallest valid length, of which every length must be a multiple: 4 for four-channel rows and 1
  // otherwise.
  int32_t multiple;
  // Tell fillSource when to mix in moderate floating-point values.
  bool floatSource, doubleSource;
  // Type-erased call: untyped source and destination, the length in elements, and an array that
  // supplies the entry's remaining arguments.
  std::function<ZpkResult(const void*, void*, int32_t, const int32_t*)> call;
};

// The index sequence has one index per trailing parameter, so extra[0] feeds the first and
// extra[1] the second, each converted to its declared type. The array must hold at least that many
// values; an entry without trailing parameters reads none.
template <typename S, typename D, typename... Rest, size_t... I>
ZpkResult callWith(ZpkResult (*fn)(const S*, D*, int32_t, Rest...), const void* s, void* d, int32_t n,
                   const int32_t* extra, std::index_sequence<I...>) {
  return fn(static_cast<const S*>(s), static_cast<D*>(d), n, Rest(extra[I])...);
}

// The element types and trailing parameters are deduced from the function pointer, so the sizes
// and flags cannot drift from the real signature. Only the four-element multiple is taken from the
// name, through its _C4 marker.
template <typename S, typename D, typename... Rest>
Entry makeEntry(const char* name, ZpkResult (*fn)(const S*, D*, int32_t, Rest...)) {
  const bool c4 = std::string(name).find("_C4") != std::string::npos;
  return Entry{name, sizeof(S), sizeof(D), c4 ? 4 : 1, std::is_same_v<S, float>, std::is_same_v<S, double>,
               [fn](const void* s, void* d, int32_t n, const int32_t* extra) {
                 return callWith(fn, s, d, n, extra, std::index_sequence_for<Rest...>{});
               }};
}

std::vector<Entry> allEntries() {
  std::vector<Entry> e;
// The shared list macro expands this once per entry, so an entry added to the list is picked up by
// every generic test.
#define ZPK_ENTRY(name, PARAMS, ARGS) e.push_back(makeEntry(#name, name));
  ZPK_CONVERT_LIST(ZPK_ENTRY)
#undef ZPK_ENTRY
  return e;
}

// Source bytes: random patterns, with every other float or double a moderate value.
void fillSource(const Entry& e, uint8_t* p, size_t n, uint32_t seed) {
  // The seed is passed by value, so equal seeds give equal bytes whatever was filled before.
  for (size_t i = 0; i < n * e.srcElem; ++i) p[i] = uint8_t(nextRandom(seed));
  for (size_t i = 0; i < n; i += 2) {
    // Multiples of 1/64 from -625 to just under 625. They include exact ties and small values,
    // whereas purely random bit patterns are mostly huge or tiny and would hardly test rounding.
    const double v = (int32_t(nextRandom(seed) % 80000) - 40000) / 64.0;
    if (e.floatSource) {
      const float f = float(v);
      // Copied as bytes because the guard-page test passes pointers that are not aligned for the
      // element type.
      std::memcpy(p + i * 4, &f, 4);
    } else if (e.doubleSource) {
      std::memcpy(p + i * 8, &v, 8);
    }
  }
}

TEST_P(Convert, EveryEntryRefusesBadArgumentsAndWritesNothing) {
  for (const Entry& e : allEntries()) {
    SCOPED_TRACE(e.name);
    // 64 elements of the widest type, eight bytes, with a destination pattern that exposes any
    // write.
    std::vector<uint8_t> src(64 * 8, 1), dst(64 * 8, 0xA5);
    // Valid for every entry, including the one whose only extra argument is a scale from 1 to 32,
    // so each refusal below comes from the argument under test.
    const int32_t extra[2] = {1, 1};
    EXPECT_EQ(e.call(nullptr, dst.data(), 8, extra), ZPK_ERR_NULL);
    EXPECT_EQ(e.call(src.data(), nullptr, 8, extra), ZPK_ERR_NULL);
    // With null pointers and a zero length together, the null error must win.
    EXPECT_EQ(e.call(nullptr, nullptr, 0, extra), ZPK_ERR_NULL);
    // The 64-bit narrowing is the one entry that treats a zero length as success; the others
    // refuse it.
    const bool zeroAllowed = std::string(e.name) == "zpkConvertScaledHalfAway_64s32s";
    EXPECT_EQ(e.call(src.data(), dst.data(), 0, extra), zeroAllowed ? ZPK_OK : ZPK_ERR_SIZE);
    EXPECT_EQ(e.call(src.data(), dst.data(), -1, extra), ZPK_ERR_SIZE);
    EXPECT_EQ(e.call(src.data(), dst.data(), INT32_MIN, extra), ZPK_ERR_SIZE);
    if (e.multiple == 4) {
      EXPECT_EQ(e.call(src.data(), dst.data(), 6, extra), ZPK_ERR_SIZE);
      EXPECT_EQ(e.call(src.data(), dst.data(), 3, extra), ZPK_ERR_SIZE);
    }
    // The destination starting one element into the source's run.
    EXPECT_EQ(e.call(src.data(), src.data() + e.srcElem * 4, 8, extra), ZPK_ERR_OVERLAP);
    // The reverse overlap, with the source starting a single byte above the destination.
    EXPECT_EQ(e.call(dst.data() + 1, dst.data(), 8, extra), ZPK_ERR_OVERLAP);
    if (zeroAllowed) {
      // The values just outside the accepted scale range of 1 to 32.
      const int32_t badScale[2][1] = {{0}, {33}};
      EXPECT_EQ(e.call(src.data(), dst.data(), 4, badScale[0]), ZPK_ERR_RANGE);
      EXPECT_EQ(e.call(src.data(), dst.data(), 4, badScale[1]), ZPK_ERR_RANGE);
    }
    for (uint8_t b : dst) ASSERT_EQ(b, 0xA5);
  }
}

// Whole runs of every length up to 37 at every element offset, ending at a guard page or
// starting right after one, equal element-by-element calls.
TEST_P(Convert, EveryEntryConvertsWholeRunsInsideGuardPages) {
  uint32_t seed = 2024;
  for (const Entry& e : allEntries()) {
    SCOPED_TRACE(e.name);
    const bool scaleFirst = std::string(e.name) == "zpkConvertScaledHalfAway_64s32s";
    // Entries with a mode read it from the first value and any scale from the second; entries with
    // only a scale read the first. The pairs therefore cover both modes and positive, zero and
    // negative scales.
    const int32_t extras[][2] = {{1, 0}, {0, 3}, {5, -5}, {32, 7}};
    for (const auto& extra : extras) {
      if (scaleFirst && extra[0] == 0) continue;  // its only mode argument is a scale of 1 to 32
      for (GuardedBuffer::Place place : {GuardedBuffer::Place::Head, GuardedBuffer::Place::Tail}) {
        const bool head = place == GuardedBuffer::Place::Head;
        // Room for the longest run plus the three bytes of offset, and no slack beyond that.
        GuardedBuffer sb(37 * e.srcElem + 3, place), db(37 * e.dstElem + 3, place);
        for (int32_t n = e.multiple; n <= 37; n += e.multiple) {
          // The offset is in bytes, so 3 misaligns every element wider than one byte.
          for (size_t off : {size_t(0), size_t(3)}) {
            // Head: the run starts off bytes after the leading guard; tail: it ends off bytes
            // before the trailing one.
            const size_t sBytes = size_t(n) * e.srcElem, dBytes = size_t(n) * e.dstElem;
            uint8_t* s = head ? sb.data() + off : sb.end() - sBytes - off;
            uint8_t* d = head ? db.data() + off : db.end() - dBytes - off;
            fillSource(e, s, size_t(n), seed++);
            // The whole destination is patterned, so a stray write on either side of the run shows
            // up.
            std::memset(db.data(), 0x5A, db.size());
            // The same pattern as the destination, so the fourth elements that _C4 rows leave
            // alone compare equal.
            std::vector<uint8_t> want(dBytes, 0x5A);
            // Builds the reference with the shortest valid calls, one element or one pixel at a
            // time, from the same source bytes.
            for (int32_t i = 0; i < n; i += e.multiple)
              ASSERT_EQ(e.call(s + i * e.srcElem, want.data() + i * e.dstElem, e.multiple, extra), ZPK_OK);
            ASSERT_EQ(e.call(s, d, n, extra), ZPK_OK) << n;
            ASSERT_EQ(std::memcmp(d, want.data(), dBytes), 0) << "n " << n << " off " << off;
            // Nothing may be written before the run or, in the next loop, after it, even where the
            // memory is still accessible.
            for (const uint8_t* p = db.data(); p < d; ++p) ASSERT_EQ(*p, 0x5A);
            for (const uint8_t* p = d + dBytes; p < db.end(); ++p) ASSERT_EQ(*p, 0x5A);
            // Each entry must also leave the rounding mode and the invalid flag as they were.
            ASSERT_EQ(_mm_getcsr() & 0x6001u, mxcsr_ & 0x6001u);
          }
        }
      }
    }
  }
}

ZPK_INSTANTIATE_PER_CLASS(Convert);

// Every class the machine runs gives class 0's bytes, long runs included.
TEST(ConvertClasses, EveryClassGivesTheSameBytes) {
  // There is no fixture here, so the test takes its own copy of the control word to compare
  // against.
  const uint32_t mxcsr = _mm_getcsr();
  for (const Entry& e : allEntries()) {
    SCOPED_TRACE(e.name);
    // Three elements or three pixels more than 4096, so the handling of leftovers is compared
    // along with the long stretch.
    const int32_t n = 4096 + 3 * e.multiple;
    std::vector<uint8_t> src(size_t(n) * e.srcElem);
    fillSource(e, src.data(), size_t(n), 77);
    const bool scaleFirst = std::string(e.name) == "zpkConvertScaledHalfAway_64s32s";
    const int32_t extras[][2] = {{1, 0}, {0, -9}, {3, 12}};
    for (const auto& extra : extras) {
      if (scaleFirst && extra[0] == 0) continue;
      // Holds the output of the first class that runs; it is empty until then, and later classes
      // are compared with it.
      std::vector<uint8_t> base;
      for (int32_t cls = 0; cls < 8; ++cls) {
        if (!zpk::testing::hardwareRunsClass(cls)) continue;
        zpk::testing::forceDispatchIndex(cls);
        // Every class starts from the same fill, so the elements a _C4 row keeps are equal across
        // classes.
        std::vector<uint8_t> out(size_t(n) * e.dstElem, 0x33);
        ASSERT_EQ(e.call(src.data(), out.data(), n, extra), ZPK_OK);
        if (base.empty()) base = out;
        else ASSERT_EQ(std::memcmp(out.data(), base.data(), out.size()), 0) << "class " << cls;
        ASSERT_EQ(_mm_getcsr() & 0x6001u, mxcsr & 0x6001u) << "class " << cls;
      }
      zpk::testing::forceDispatchIndex(-1);
    }
  }
}

// Narrowing to half under each control word the conversion reads (flush-to-zero and the rounding
// mode act on its products in the subnormal range): every sign, exponent and top fraction bits,
// each with low bits just below, at and above the tie of the half rounding, in every class alike.
TEST(ConvertClasses, FloatToHalfAgreesUnderEveryControlWord) {
  const uint32_t mxcsr = _mm_getcsr();
  std::vector<float> src;
  // The 19 top bits are the sign, the eight exponent bits and the ten fraction bits a half can
  // keep. With four low parts each, this makes 2,097,152 floats.
  for (uint32_t top = 0; top < (1u << 19); ++top)
    for (uint32_t low : {0x0000u, 0x0FFFu, 0x1000u, 0x1001u}) src.push_back(floatOf((top << 13) | low));
  const int32_t n = int32_t(src.size());
  // Adds flush-to-zero alone (0x8000) and each directed rounding to the baseline; 0xA040 combines
  // flush-to-zero, denormals-are-zero and rounding down.
  for (uint32_t control : {0x0000u, 0x8000u, 0x2000u, 0x4000u, 0x6000u, 0xA040u}) {
    for (int32_t flag : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "control " << control << " flag " << flag);
      std::vector<uint16_t> base;
      for (int32_t cls = 0; cls < 8; ++cls) {
        if (!zpk::testing::hardwareRunsClass(cls)) continue;
        zpk::testing::forceDispatchIndex(cls);
        std::vector<uint16_t> out(src.size());
        // The altered word is in force only for the conversion itself and is taken back before any
        // check can leave the test.
        _mm_setcsr((mxcsr & ~0xE040u) | control);
        const ZpkResult r = zpkConvertByMode_32f16f(src.data(), out.data(), n, flag);
        _mm_setcsr(mxcsr);
        ASSERT_EQ(r, ZPK_OK);
        if (base.empty()) base = out;
        else ASSERT_EQ(std::memcmp(out.data(), base.data(), out.size() * 2), 0) << "class " << cls;
      }
      zpk::testing::forceDispatchIndex(-1);
    }
  }
}

}  // namespace
