// The sample conversions through their entries, once per class: the rounding modes' tables,
// scales, NaN and infinities, every length and alignment between guard pages against one
// reference, the same array, refused arguments and overlaps, and the caller's MXCSR.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// Runs the float-to-short and short-to-float conversions and compares the results with literal
// tables or a plain scalar model. reference() is that model for float to short; the short-to-float
// tests mostly expect std::ldexp of the input, which is exact because every 16-bit value fits a
// float. one() wraps a single-sample call for the table tests. The alignment tests read results
// through memcpy, since their addresses are deliberately misaligned. reference() depends on the
// current rounding mode, so it has to run under the test's own control word.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Copies the pattern with no numeric conversion, so NaN payloads and denormals can be given as
// bits.
float fromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// One sample as every class converts it: 2^-scale as repeated halving or doubling gives it, the
// product clamped above at 32767 (a NaN product of 0 x infinity too), a NaN source 0.
int16_t reference(float x, int32_t rounding, int32_t scale) {
  if (std::isnan(x)) return 0;
  double f = 1.0;
  // Half of the smallest denormal, 2^-149, rounds to 0, so the factor is 0 from scale 150 on;
  // doubling passes the largest float power, 2^127, at scale -128. Testing these ends first also
  // means INT32_MIN is never negated.
  if (scale >= 150) f = 0.0;
  else if (scale <= -128) f = INFINITY;
  else f = std::ldexp(1.0, -scale);
  // Multiplying by a power of two in double keeps the sample's digits, so only the cast back to
  // float can round, overflow or underflow.
  const float y = scale == 0 ? x : float(double(x) * f);  // exact but for overflow and underflow
  // NaN sources have already returned 0, so a NaN here comes from 0 x infinity and gives 32767
  // whatever the source's sign: -infinity at scale 150 gives 32767, while at 149 it gives -32768.
  if (std::isnan(y) || y >= 32767.0f) return 32767;
  if (y <= -32768.0f) return -32768;
  double r;
  if (rounding == 0) r = std::trunc(y);
  else if (rounding == 1) r = std::nearbyint(y);  // the test's control word is nearest
  else r = std::copysign(std::floor(std::fabs(double(y)) + 0.5), double(y));
  // Fits without wrapping: y lies strictly between -32768 and 32767 here, and rounding cannot
  // leave that closed range.
  return int16_t(r);
}

// The TEST_P bodies run only through the instantiation at the end.
class Conversion : public PerClassTest {};

int16_t one(float x, int32_t rounding, int32_t scale) {
  // A filler that no table row expects, so an output left unwritten shows up as a mismatch.
  int16_t out = 0x5A5A;
  EXPECT_EQ(zpksFloatToShortScaled_32f16s(&x, &out, 1, rounding, scale), ZPK_OK);
  return out;
}

TEST_P(Conversion, ModeTables) {
  struct Case {
    float x;
    int32_t rounding, scale;
    int16_t expect;
  } cases[] = {
      {0.5f, 1, 0, 0},          {1.5f, 1, 0, 2},         {2.5f, 1, 0, 2},          {-0.5f, 1, 0, 0},
      {-1.5f, 1, 0, -2},        {2.9f, 0, 0, 2},         {-2.9f, 0, 0, -2},        {2.7f, 0, 0, 2},
      {32767.9f, 0, 0, 32767},  {40000.0f, 0, 0, 32767}, {-40000.0f, 0, 0, -32768}, {40000.0f, 1, 0, 32767},
      {-40000.0f, 1, 0, -32768}, {0.5f, 2, 0, 1},        {-0.5f, 2, 0, -1},        {2.5f, 2, 0, 3},
      {-2.5f, 2, 0, -3},        {2.5f, -1, 0, 3},        {2.5f, 7, 0, 3},          {0.49999997f, 2, 0, 0},
      {-0.49999997f, 2, 0, 0},  {32766.5f, 2, 0, 32767}, {-32768.4f, 2, 0, -32768}, {-0.0f, 2, 0, 0},
      {40000.0f, 2, 0, 32767},  {-40000.0f, 2, 0, -32768}, {1.0f, 1, -15, 32767},  {-1.0f, 1, -15, -32768},
      {0.5f, 1, -15, 16384},    {1.0f / 65536, 1, -15, 0}, {3.0f / 65536, 1, -15, 2}, {5.0f / 65536, 1, -15, 2},
      {3e9f, 0, 0, 32767},      {-3e9f, 1, 0, -32768},   {1.0f, 1, -40, 32767},    {-1.0f, 0, -40, -32768},
      {16384.0f, 1, 1, 8192},   {3.0f, 0, 1, 1},         {3.0f, 2, 1, 2},          {-3.0f, 2, 1, -2},
  };
  for (const Case& c : cases) EXPECT_EQ(one(c.x, c.rounding, c.scale), c.expect) << c.x << " mode " << c.rounding << " scale " << c.scale;
  // -1 and 7 stand for modes outside the named ones, which round as mode 2 does.
  for (int32_t mode : {0, 1, 2, -1, 7}) {
    EXPECT_EQ(one(kInf, mode, 0), 32767);
    EXPECT_EQ(one(-kInf, mode, 0), -32768);
    EXPECT_EQ(one(kInf, mode, -15), 32767);
    // Covers quiet and signalling NaNs of both signs; scaling must not turn any of them into a
    // clamped value.
    for (uint32_t nan : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFFFFFFFu, 0x7FBFFFFFu})
      for (int32_t scale : {0, -15, 3})
        EXPECT_EQ(one(fromBits(nan), mode, scale), 0) << std::hex << nan << std::dec << " mode " << mode;
  }
}

// Scales far outside the audio range: one treatment in every class.
TEST_P(Conversion, ExtremeScales) {
  const float xs[] = {0.0f, -0.0f, 1.0f, -1.0f, 3.0f, 1e-30f, 1e30f, -1e30f, fromBits(1), 1.5e-45f * 7, kInf, -kInf};
  // Brackets the points where the factor changes kind, 149 against 150 and -127 against -128, and
  // includes both int32_t limits.
  for (int32_t scale : {126, 127, 140, 149, 150, 1000, INT32_MAX, -127, -128, -1000, INT32_MIN, -126, 100})
    for (int32_t mode : {0, 1, 2})
      for (float x : xs) EXPECT_EQ(one(x, mode, scale), reference(x, mode, scale)) << x << " mode " << mode << " scale " << scale;
}

// Lengths 1 to 40 at byte offsets that reach every alignment step of both arrays, each array ending at a guard page,
// against the reference; one long call gives the same.
TEST_P(Conversion, EveryLengthAndAlignment) {
  std::vector<float> values;
  uint32_t x = 99;
  for (int i = 0; i < 600; ++i) {
    // Unsigned arithmetic wraps, and the seed is fixed, so each run sees the same values.
    x = x * 1664525u + 1013904223u;
    const float specials[] = {kNaN, -kNaN, kInf, -kInf, 0.5f, -0.5f, 2.5f, -2.5f, 1.0f, -1.0f, 40000.0f, -0.0f};
    // One value in seven is special; the others lie within about 1.3 of zero, so at scale -15 they
    // reach about 42598 and clamp at both ends.
    values.push_back(i % 7 == 3 ? specials[(x >> 5) % 12] : (float(int32_t(x)) / 2147483648.0f) * 1.3f);
  }
  for (int32_t mode : {0, 1, 2}) {
    for (int32_t scale : {-15, 0}) {
      for (int32_t n = 1; n <= 40; ++n) {
        for (size_t so : {0, 1, 4, 8, 12}) {
          for (size_t d : {0, 1, 2, 6, 10, 14}) {
            // The offset is added to the size, so the n samples end exactly at the buffer's end
            // and an access past the last one leaves the buffer.
            GuardedBuffer src(size_t(n) * 4 + so), dst(size_t(n) * 2 + d);
            float* s = reinterpret_cast<float*>(src.data() + so);
            int16_t* o = reinterpret_cast<int16_t*>(dst.data() + d);
            // Starting at values[n] gives each length different data; the last index read is 79.
            std::memcpy(s, values.data() + n, size_t(n) * 4);
            ASSERT_EQ(zpksFloatToShortScaled_32f16s(s, o, n, mode, scale), ZPK_OK);
            for (int32_t i = 0; i < n; ++i) {
              int16_t got;
              std::memcpy(&got, o + i, 2);
              ASSERT_EQ(got, reference(values[size_t(n + i)], mode, scale))
                  << "mode " << mode << " scale " << scale << " n " << n << " offsets " << so << "/" << d << " i " << i;
            }
          }
        }
      }
      std::vector<int16_t> out(values.size());
      ASSERT_EQ(zpksFloatToShortScaled_32f16s(values.data(), out.data(), int32_t(values.size()), mode, scale), ZPK_OK);
      for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(out[i], reference(values[i], mode, scale)) << i;
    }
  }
}

TEST_P(Conversion, ShortToFloat) {
  // The expected values show the scale held between -112 and 126: 1 at scale 200 gives 2^-126, the
  // smallest normal float, and -32768 at -113 gives -2^127, the same as at -112.
  struct Case {
    int16_t v;
    int32_t scale;
    float expect;
  } cases[] = {{32767, 15, 0.999969482421875f}, {-32768, 15, -1.0f},       {1, 15, 0x1p-15f},
               {1, 200, 0x1p-126f},             {1, 126, 0x1p-126f},        {1, 127, 0x1p-126f},
               {32767, -200, 32767 * 0x1p112f}, {-32768, -112, -0x1p127f}, {-32768, -113, -0x1p127f},
               {3, -1, 6.0f},                   {-7, 0, -7.0f},             {0, 40, 0.0f}};
  for (const Case& c : cases) {
    float out = -123.0f;
    ASSERT_EQ(zpksShortToFloatScaled_16s32f(&c.v, &out, 1, c.scale), ZPK_OK);
    EXPECT_EQ(out, c.expect) << c.v << " scale " << c.scale;
  }
  // All 65536 values, unscaled and at the audio scale, at every destination offset.
  std::vector<int16_t> all(65536);
  for (int i = 0; i < 65536; ++i) all[size_t(i)] = int16_t(i - 32768);
  for (int32_t scale : {0, 15}) {
    for (size_t d = 0; d < 4; ++d) {
      GuardedBuffer dst(65536 * 4 + d);
      float* o = reinterpret_cast<float*>(dst.data() + d);
      ASSERT_EQ(zpksShortToFloatScaled_16s32f(all.data(), o, 65536, scale), ZPK_OK);
      for (int i = 0; i < 65536; ++i) {
        float got;
        std::memcpy(&got, o + i, 4);
        ASSERT_EQ(got, std::ldexp(float(i - 32768), -scale)) << i;
      }
    }
  }
  for (int32_t n = 1; n <= 40; ++n)
    for (size_t so = 0; so < 4; ++so)
      for (size_t d = 0; d < 8; ++d) {
        GuardedBuffer src(size_t(n) * 2 + so), dst(size_t(n) * 4 + d);
        int16_t* s = reinterpret_cast<int16_t*>(src.data() + so);
        float* o = reinterpret_cast<float*>(dst.data() + d);
        // Each length reads its own stretch of the table; the highest index is 40039, inside the
        // 65536 values.
        std::memcpy(s, all.data() + 1000 * n, size_t(n) * 2);
        ASSERT_EQ(zpksShortToFloatScaled_16s32f(s, o, n, 15), ZPK_OK);
        for (int32_t i = 0; i < n; ++i) {
          float got;
          std::memcpy(&got, o + i, 4);
          ASSERT_EQ(got, std::ldexp(float(all[size_t(1000 * n + i)]), -15)) << n << " " << so << " " << d;
        }
      }
}

// The same array converts in place in both directions; any other overlap is refused.
TEST_P(Conversion, SameArrayAndOverlaps) {
  for (int32_t n : {1, 7, 513, 1500, 5000}) {
    std::vector<uint8_t> buf(size_t(n) * 4 + 64);
    std::vector<float> in(static_cast<size_t>(n));
    // The values stay within the 16-bit range, so a sample read after being overwritten is not
    // hidden by clamping; NaNs first appear at index 5.
    for (int32_t i = 0; i < n; ++i) in[size_t(i)] = i % 97 == 5 ? kNaN : float(i % 300) * 117.3f - 17000.0f;
    std::memcpy(buf.data(), in.data(), in.size() * 4);
    ASSERT_EQ(zpksFloatToShortScaled_32f16s(reinterpret_cast<float*>(buf.data()), reinterpret_cast<int16_t*>(buf.data()),
                                            n, 1, 0),
              ZPK_OK);
    for (int32_t i = 0; i < n; ++i) {
      int16_t got;
      std::memcpy(&got, buf.data() + 2 * size_t(i), 2);
      ASSERT_EQ(got, reference(in[size_t(i)], 1, 0)) << n << " " << i;
    }
    std::vector<int16_t> s16(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) s16[size_t(i)] = int16_t(i * 37 - 20000);
    std::memcpy(buf.data(), s16.data(), s16.size() * 2);
    // The output is wider than the input: writing float i covers shorts 2i and 2i + 1, so a plain
    // ascending pass would destroy shorts 2 and 3 at i = 1, before reading them.
    ASSERT_EQ(zpksShortToFloatScaled_16s32f(reinterpret_cast<int16_t*>(buf.data()), reinterpret_cast<float*>(buf.data()),
                                            n, 15),
              ZPK_OK);
    for (int32_t i = 0; i < n; ++i) {
      float got;
      std::memcpy(&got, buf.data() + 4 * size_t(i), 4);
      ASSERT_EQ(got, std::ldexp(float(s16[size_t(i)]), -15)) << n << " " << i;
    }
  }
  std::vector<uint8_t> buf(4096, 0x33);
  const std::vector<uint8_t> before = buf;
  auto* f = reinterpret_cast<float*>(buf.data());
  auto* s = reinterpret_cast<int16_t*>(buf.data());
  // Offsets are in bytes and serve both directions. With {0, 18, 10} the ten shorts read by the
  // second call end at byte 20 and its floats start at 18, so two shared bytes are enough to
  // refuse.
  struct Case {
    size_t srcOffset, dstOffset;
    int32_t n;
  } cases[] = {{0, 2, 10}, {0, 18, 10}, {10, 0, 10}, {8, 0, 10}, {0, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(zpksFloatToShortScaled_32f16s(reinterpret_cast<float*>(buf.data() + c.srcOffset),
                                            reinterpret_cast<int16_t*>(buf.data() + c.dstOffset), c.n, 1, 0),
              ZPK_ERR_OVERLAP);
    EXPECT_EQ(zpksShortToFloatScaled_16s32f(reinterpret_cast<int16_t*>(buf.data() + c.srcOffset),
                                            reinterpret_cast<float*>(buf.data() + c.dstOffset), c.n, 0),
              ZPK_ERR_OVERLAP);
  }
  // Adjacent is not overlapping.
  EXPECT_EQ(zpksFloatToShortScaled_32f16s(f, s + 20, 10, 1, 0), ZPK_OK);
  EXPECT_EQ(zpksShortToFloatScaled_16s32f(s + 1000, f + 10, 10, 0), ZPK_OK);
  // The two accepted calls wrote to the buffer, so it is restored for the final comparison to
  // cover just the refused arguments.
  buf = before;
  // Null with count 0 expects the null error, which fixes the order of the two checks.
  EXPECT_EQ(zpksFloatToShortScaled_32f16s(nullptr, s, 0, 1, 0), ZPK_ERR_NULL);
  EXPECT_EQ(zpksFloatToShortScaled_32f16s(f, nullptr, 4, 1, 0), ZPK_ERR_NULL);
  EXPECT_EQ(zpksFloatToShortScaled_32f16s(f, s + 200, 0, 1, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(zpksFloatToShortScaled_32f16s(f, s + 200, -1, 2, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(zpksShortToFloatScaled_16s32f(nullptr, f, 0, 15), ZPK_ERR_NULL);
  EXPECT_EQ(zpksShortToFloatScaled_16s32f(s, nullptr, 4, 15), ZPK_ERR_NULL);
  EXPECT_EQ(zpksShortToFloatScaled_16s32f(s + 1000, f, 0, 15), ZPK_ERR_SIZE);
  EXPECT_EQ(zpksShortToFloatScaled_16s32f(s + 1000, f, -1, 15), ZPK_ERR_SIZE);
  EXPECT_EQ(buf, before);
}

// Under a caller's toward-plus-infinity rounding with the invalid flag set (and, apart, with the
// invalid exception unmasked and denormals-are-zero), results are the nearest-even ones and
// the MXCSR afterwards is the one before, whole.
TEST_P(Conversion, CallerControlWordSurvives) {
  std::vector<float> in = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, kNaN, kInf, -kInf, 40000.0f, 0.49999997f, 3e9f};
  // Steps of 0.5 from -25 to 24.5 make every second value a tie, where a wrong rounding direction
  // shows.
  for (int i = 0; i < 100; ++i) in.push_back(float(i) * 0.5f - 25.0f);
  const uint32_t original = _mm_getcsr();
  // The first three words round up, and 0x5F01 also unmasks the invalid exception, so an invalid
  // operation on the NaN input would trap. 0x3FC1 rounds down with denormals-are-zero; the last
  // word adds flush-to-zero to it under nearest rounding.
  for (uint32_t callerWord : {0x5F81u, 0x5F80u, 0x5F01u, 0x3FC1u, 0x1F80u | 0x8040u}) {
    for (int32_t mode : {0, 1, 2, 5}) {
      for (int32_t scale : {0, -15}) {
        std::vector<int16_t> out(in.size());
        _mm_setcsr(callerWord);
        const ZpkResult st = zpksFloatToShortScaled_32f16s(in.data(), out.data(), int32_t(in.size()), mode, scale);
        const uint32_t after = _mm_getcsr();
        // Restored before any check, because reference() calls nearbyint, which follows the
        // current rounding mode.
        _mm_setcsr(original);
        ASSERT_EQ(st, ZPK_OK);
        EXPECT_EQ(after, callerWord) << std::hex << callerWord << std::dec << " mode " << mode;
        for (size_t i = 0; i < in.size(); ++i)
          ASSERT_EQ(out[i], reference(in[i], mode, scale)) << std::hex << callerWord << std::dec << " " << in[i];
        std::vector<float> back(in.size());
        _mm_setcsr(callerWord);
        ASSERT_EQ(zpksShortToFloatScaled_16s32f(out.data(), back.data(), int32_t(out.size()), 15), ZPK_OK);
        const uint32_t after2 = _mm_getcsr();
        _mm_setcsr(original);
        EXPECT_EQ(after2, callerWord);
      }
    }
  }
}

ZPK_INSTANTIATE_PER_CLASS(Conversion);

}  // namespace
