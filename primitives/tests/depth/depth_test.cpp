// The bit-depth family through its entries, once per class: value tables, runs of every length
// at every offset against a per-element reference, in place where allowed, guard pages on both
// sides of every destination, the caller's MXCSR, the streaming decision and refused arguments.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "core/Testing.h"
#include "zpk/depth.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// One xorshift step: it advances the caller's state in place and returns it. The state must not be
// zero, since zero maps to itself; the seeds used below are all nonzero. Fixed seeds make a
// failing run repeat with the same data.
uint32_t nextRandom(uint32_t& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The result of one element as every class defines it.
uint16_t roundReference(int cls, float v, int32_t rounding) {
  // Modes 0 and 1 are the only ones with no bit left after the mask. Every other value, -1 and 7
  // included, selects half away from zero.
  const bool halfAway = (rounding & ~1) != 0;
  // NaN must be handled first: it compares false with 0 below and would reach the integer cast.
  // Classes 1 to 3 give 65535 for it in modes 0 and 1; in the other classes and modes it gives 0.
  if (std::isnan(v)) return (!halfAway && cls >= 1 && cls <= 3) ? 65535 : 0;
  // With negatives gone, adding one half and taking the floor is the same as rounding half away
  // from zero.
  if (v <= 0) return 0;
  double r;
  // The sum is taken in double because in float 0.49999997 + 0.5 would round up to 1.0 and the
  // floor would give 1 instead of 0.
  if (halfAway) r = std::floor(double(v) + 0.5);
  else if (rounding == 0) r = std::trunc(v);
  else r = std::nearbyint(double(v));  // the test runs under the default nearest-even control
  // Clamping comes before the cast, so infinity and values too large for 16 bits are never
  // converted.
  return r >= 65535 ? 65535 : uint16_t(r);
}

// Exact model of (v + value) / 2^scale. The sum is at most 131070, which a double holds exactly,
// so the only rounding is the final one: 3 at scale 1 is 1.5 and gives 2, 5 is 2.5 and gives 2.
uint16_t addScaledReference(uint16_t v, uint16_t value, int32_t scale) {
  const int64_t s = int64_t(v) + value;
  if (scale >= 0) {
    // Nothing is lost by the shortcut: from scale 18 on, even the largest sum, 131070 / 262144, is
    // below one half and rounds to 0.
    if (scale > 40) return 0;
    const double q = double(s) / std::ldexp(1.0, scale);
    const double r = std::nearbyint(q);  // ties to even under the default control
    return uint16_t(std::min(r, 65535.0));
  }
  // A negative scale multiplies, so no rounding is needed, only saturation: (100 + 1) at scale -1
  // is 202, and 32768 at scale -1 is 65536 and becomes 65535.
  const double p = std::ldexp(double(s), -scale);
  return p > 65535 ? 65535 : uint16_t(p);
}

// Saves MXCSR once the base fixture is set up and restores it before the base is torn down, so a
// test that stops at a fatal assertion cannot leave a changed control word behind. Tests that load
// their own word also use mxcsr_ to return to the original in mid-body, because the references
// round with nearbyint, which follows the current control.
class Depth : public PerClassTest {
 protected:
  void SetUp() override {
    PerClassTest::SetUp();
    mxcsr_ = _mm_getcsr();
  }
  void TearDown() override {
    _mm_setcsr(mxcsr_);
    PerClassTest::TearDown();
  }
  uint32_t mxcsr_ = 0;
};

// ---- value tables ----

TEST_P(Depth, ConversionValues) {
  // 256 tells saturation from keeping the low byte, which would give 0. 32768 catches a pack that
  // reads its input as signed and would clamp it to 0.
  const uint16_t wide[6] = {255, 256, 32768, 65535, 254, 0};
  uint8_t narrow[6];
  ASSERT_EQ(zpkiSaturateToByte_16u8u_C1(wide, 12, narrow, 6, {6, 1}), ZPK_OK);
  const uint8_t expectNarrow[6] = {255, 255, 255, 255, 254, 0};
  EXPECT_EQ(std::memcmp(narrow, expectNarrow, 6), 0);

  // 255 and 128 have the top bit set, so a sign-extending widening would show up as 65535 and
  // 65408.
  const uint8_t bytes[3] = {255, 0, 128};
  uint16_t widened[3];
  ASSERT_EQ(zpkiByteToUShort_8u16u_C1(bytes, 3, widened, 6, {3, 1}), ZPK_OK);
  EXPECT_EQ(widened[0], 255);
  EXPECT_EQ(widened[1], 0);
  EXPECT_EQ(widened[2], 128);

  float f[2];
  // Starts at the fourth element, so the inputs are 65535 and 254; a signed 16-bit conversion
  // would turn the first into -1.
  ASSERT_EQ(zpkiUShortToFloat_16u32f_C1(wide + 3, 4, f, 8, {2, 1}), ZPK_OK);
  EXPECT_EQ(f[0], 65535.0f);
  EXPECT_EQ(f[1], 254.0f);
}

// One input with its expected result for truncation (mode 0), nearest even (mode 1) and, in
// halfAway, for every other mode value.
struct RoundCase {
  float v;
  uint16_t mode0, mode1, halfAway;
};

TEST_P(Depth, RoundingValues) {
  const uint16_t nanResult = cls() >= 1 && cls() <= 3 ? 65535 : 0;
  // The rows sit where the modes part or a conversion breaks. 2.5 gives 2, 2 and 3, while 3.5
  // gives 3, 4 and 4. 65534.5 reaches 65535 only when rounded half away. 3e9 and 1e10 do not fit a
  // signed 32-bit integer, so a plain conversion returns the negative indefinite value, yet the
  // result must still be 65535.
  const RoundCase cases[] = {
      {2.7f, 2, 3, 3},           {2.5f, 2, 2, 3},          {3.5f, 3, 4, 4},
      {-0.7f, 0, 0, 0},          {-0.4f, 0, 0, 0},         {-0.6f, 0, 0, 0},
      {0.49999997f, 0, 0, 0},    {65534.5f, 65534, 65534, 65535}, {65535.9f, 65535, 65535, 65535},
      {3e9f, 65535, 65535, 65535}, {kInf, 65535, 65535, 65535}, {-kInf, 0, 0, 0},
      {70000.0f, 65535, 65535, 65535}, {1.0e10f, 65535, 65535, 65535},
      {kNaN, nanResult, nanResult, 0}, {-kNaN, nanResult, nanResult, 0},
  };
  // Every case at every position of a row long enough for the vector paths, and alone.
  for (const RoundCase& c : cases) {
    for (int32_t mode : {0, 1, 2, 7, -1}) {
      const uint16_t expect = mode == 0 ? c.mode0 : mode == 1 ? c.mode1 : c.halfAway;
      for (int w : {1, 37}) {
        std::vector<float> src(w, c.v);
        std::vector<uint16_t> dst(w, 0x5555);
        ASSERT_EQ(zpkiRoundToUShort_32f16u_C1(src.data(), 4 * w, dst.data(), 2 * w, {w, 1}, mode), ZPK_OK);
        for (int i = 0; i < w; ++i) ASSERT_EQ(dst[i], expect) << "value " << c.v << " mode " << mode << " index " << i;
      }
    }
  }
}

TEST_P(Depth, ShiftValues) {
  struct Case {
    uint16_t v;
    uint32_t shift;
    uint16_t expect;
  };
  // Bits shifted past bit 15 are dropped, not saturated: 0x4001 by 2 is 0x10004 and leaves 0x0004,
  // and 2 by 15 leaves 0. A count of 0 is a plain copy.
  const Case cases[] = {{0x4001, 2, 0x0004}, {1, 15, 0x8000}, {2, 15, 0},      {0x8001, 1, 0x0002},
                        {0xFFFF, 1, 0xFFFE}, {0xFFFF, 15, 0x8000}, {255, 2, 1020}, {0x1234, 0, 0x1234}};
  for (const Case& c : cases) {
    for (int w : {1, 9, 40}) {
      std::vector<uint16_t> src(w, c.v), dst(w, 0x5555);
      ASSERT_EQ(zpkiShiftLeft_16u_C1(src.data(), 2 * w, c.shift, dst.data(), 2 * w, {w, 1}), ZPK_OK);
      for (uint16_t d : dst) ASSERT_EQ(d, c.expect) << std::hex << c.v << " by " << c.shift;
    }
  }
  // Counts above 15, negative ones included, fill zeros without reading the source: it points
  // at a guard page.
  GuardedBuffer guard(64, GuardedBuffer::Place::Tail);
  const auto* unreadable = reinterpret_cast<const uint16_t*>(guard.end());
  for (uint32_t shift : {16u, 17u, 0xFFFFFFFFu, uint32_t(-3)}) {
    // Rows are 10 elements (20 bytes) apart but only 7 wide, so the last 3 of each row must keep
    // the 0x5555 pattern.
    std::vector<uint16_t> dst(3 * 10, 0x5555);
    ASSERT_EQ(zpkiShiftLeft_16u_C1(unreadable, 20, shift, dst.data(), 20, {7, 3}), ZPK_OK);
    for (int r = 0; r < 3; ++r)
      for (int x = 0; x < 10; ++x) ASSERT_EQ(dst[10 * r + x], x < 7 ? 0 : 0x5555) << "shift " << shift;
  }
}

TEST_P(Depth, AddConstScaledWorkedTable) {
  struct Case {
    uint16_t src, value;
    int32_t scale;
    uint16_t expect;
  };
  // Ties go to even at every scale: 32768 at 16 is 0.5 and gives 0, while 49152 is 0.75 and gives
  // 1. 65535 + 65535 needs a 17th bit; a sum kept in 16 bits would lose the carry, whereas 131070
  // / 65536 must round to 2. At scale 17, 65536 is exactly one half and gives 0, and 65537 gives
  // 1. At scale -16 any nonzero sum saturates and zero stays 0.
  const Case cases[] = {
      {3, 0, 1, 2},         {5, 0, 1, 2},         {7, 0, 1, 4},         {6, 0, 2, 2},       {10, 0, 2, 2},
      {14, 0, 2, 4},        {32768, 0, 16, 0},    {49152, 0, 16, 1},    {65535, 65535, 16, 2},
      {65535, 1, 17, 0},    {65535, 2, 17, 1},    {65535, 1, 0, 65535}, {100, 1, -1, 202},  {32768, 0, -1, 65535},
      {1, 0, -15, 32768},   {2, 0, -15, 65535},   {1, 0, -16, 65535},   {0, 0, -16, 0},     {9, 3, 0, 12},
      {65535, 65535, 18, 0}, {0, 1, -16, 65535},  {7, 0, 0, 7},
  };
  for (const Case& c : cases) {
    for (int w : {1, 8, 33}) {
      std::vector<uint16_t> src(w, c.src), dst(w, 0x5555);
      ASSERT_EQ(zpkiAddConstScaled_16u_C1(src.data(), 2 * w, c.value, dst.data(), 2 * w, {w, 1}, c.scale), ZPK_OK);
      for (uint16_t d : dst)
        ASSERT_EQ(d, c.expect) << c.src << " + " << c.value << " at scale " << c.scale << " width " << w;
    }
  }
}

// ---- runs against the per-element reference ----

std::vector<int> runLengths() {
  // Covers each length from 1 to 40, then 63 to 129, which brackets both 64 and 128 from either
  // side.
  std::vector<int> n;
  for (int i = 1; i <= 40; ++i) n.push_back(i);
  for (int i = 63; i <= 129; ++i) n.push_back(i);
  return n;
}

// A destination of `bytes` with a guard page on one side and 64 patterned bytes on the other.
struct GuardedDst {
  GuardedBuffer buf;
  uint8_t* first;
  // With the guard at the tail, the destination ends exactly at the end of the buffer and the
  // patterned bytes lie in front; offset then only lengthens that pattern and does not move the
  // destination's end. With the guard at the head, the destination starts offset bytes into the
  // buffer and the 64 patterned bytes follow it.
  GuardedDst(size_t bytes, int offset, bool tail)
      : buf(bytes + 64 + size_t(offset), tail ? GuardedBuffer::Place::Tail : GuardedBuffer::Place::Head) {
    std::memset(buf.data(), 0xA7, buf.size());
    first = tail ? buf.end() - bytes : buf.data() + offset;
  }
  // Bytes outside [first, first + bytes) still as they were.
  bool untouchedOutside(size_t bytes) const {
    // Finds stray writes on the sides where no guard page would fault. The size passed must be the
    // one given to the constructor, or destination bytes count as outside.
    for (uint8_t* p = buf.data(); p < buf.end(); ++p)
      if ((p < first || p >= first + bytes) && *p != 0xA7) return false;
    return true;
  }
};

// Drives one entry over single rows: make produces source elements from the random state, call
// runs the entry on n of them, and ref predicts each result from its source element alone. The
// source is read again after the call, so the prediction uses what is in memory then.
template <typename S, typename D>
void checkRuns(int cls, const char* name, const std::function<S(uint32_t&)>& make,
               const std::function<ZpkResult(const S*, D*, int)>& call, const std::function<D(S)>& ref) {
  uint32_t rnd = 31u + uint32_t(cls);
  int round = 0;
  for (int n : runLengths()) {
    for (int so = 0; so < 16; ++so) {
      // Every offset for the short runs, a spread of them for the long ones.
      if (n > 40 && so % 3 != 0 && so != 1 && so != 15) continue;
      // Seven is odd, so for a given length the sixteen source offsets map to sixteen different
      // destination offsets. For n = 1, source offset 0 pairs with 1 and source offset 1 with 8.
      const int dof = (so * 7 + n) % 16;
      ++round;
      // The 16 spare bytes make room for a source offset of up to 15. Offsets count bytes, so
      // elements may be misaligned; that is why they are written and read with memcpy.
      std::vector<uint8_t> srcBytes(sizeof(S) * size_t(n) + 16);
      S* src = reinterpret_cast<S*>(srcBytes.data() + so);
      for (int i = 0; i < n; ++i) {
        const S v = make(rnd);
        std::memcpy(reinterpret_cast<uint8_t*>(src) + sizeof(S) * i, &v, sizeof(S));
      }
      // Alternating on round puts the guard page behind the destination in one run and in front of
      // it in the next.
      GuardedDst dst(sizeof(D) * size_t(n), dof, round % 2 == 0);
      ASSERT_EQ(call(src, reinterpret_cast<D*>(dst.first), n), ZPK_OK) << name;
      for (int i = 0; i < n; ++i) {
        S v;
        D got;
        std::memcpy(&v, reinterpret_cast<uint8_t*>(src) + sizeof(S) * i, sizeof(S));
        std::memcpy(&got, dst.first + sizeof(D) * i, sizeof(D));
        const D want = ref(v);
        // Comparing bytes rather than values lets a NaN match itself and tells -0 from +0.
        ASSERT_EQ(std::memcmp(&got, &want, sizeof(D)), 0) << name << " run " << n << " offsets " << so << "/" << dof
                                                           << " element " << i;
      }
      ASSERT_TRUE(dst.untouchedOutside(sizeof(D) * size_t(n))) << name << " run " << n;
    }
  }
}

// Seven of sixteen residues give a special class: NaN, both infinities, negatives, values just
// above 65535, exact halves, and 3e9, which is beyond the signed 32-bit range. The rest are
// multiples of a quarter below 17500, so ties turn up there as well.
float randomFloat(uint32_t& r) {
  const uint32_t x = nextRandom(r);
  switch (x % 16) {
    case 0: return kNaN;
    case 1: return kInf;
    case 2: return -kInf;
    case 3: return -float(x % 1000) / 7.0f;
    case 4: return 65535.0f + float(x % 5000) / 8.0f;
    case 5: return float(x % 1000) + 0.5f;
    case 6: return 3e9f;
    default: return float(x % 70000) / 4.0f;
  }
}

TEST_P(Depth, RunsMatchTheReference) {
  const int c = cls();
  auto u16Random = [](uint32_t& r) {
    // When x is a multiple of 3, x % 12 is 0, 3, 6 or 9, so a third of the values are 250, 253,
    // 256 or 259, on both sides of the byte limit. The others take 16 bits from the middle of x
    // and spread over the whole range.
    const uint32_t x = nextRandom(r);
    return uint16_t(x % 3 == 0 ? 250 + x % 12 : x >> 7);
  };
  checkRuns<uint8_t, uint16_t>(
      c, "ByteToUShort", [](uint32_t& r) { return uint8_t(nextRandom(r)); },
      [](const uint8_t* s, uint16_t* d, int n) { return zpkiByteToUShort_8u16u_C1(s, n, d, 2 * n, {n, 1}); },
      [](uint8_t v) { return uint16_t(v); });
  checkRuns<uint16_t, uint8_t>(
      c, "SaturateToByte", u16Random,
      [](const uint16_t* s, uint8_t* d, int n) { return zpkiSaturateToByte_16u8u_C1(s, 2 * n, d, n, {n, 1}); },
      [](uint16_t v) { return uint8_t(v > 255 ? 255 : v); });
  checkRuns<uint16_t, float>(
      c, "UShortToFloat", u16Random,
      [](const uint16_t* s, float* d, int n) { return zpkiUShortToFloat_16u32f_C1(s, 2 * n, d, 4 * n, {n, 1}); },
      [](uint16_t v) { return float(v); });
  // Mode 2 stands in for all half-away values here; RoundingValues checks 7 and -1 too.
  for (int32_t mode : {0, 1, 2}) {
    checkRuns<float, uint16_t>(
        c, "RoundToUShort", randomFloat,
        [mode](const float* s, uint16_t* d, int n) { return zpkiRoundToUShort_32f16u_C1(s, 4 * n, d, 2 * n, {n, 1}, mode); },
        [c, mode](float v) { return roundReference(c, v, mode); });
  }
  for (uint32_t shift : {1u, 2u, 7u, 15u}) {
    checkRuns<uint16_t, uint16_t>(
        c, "ShiftLeft", u16Random,
        [shift](const uint16_t* s, uint16_t* d, int n) { return zpkiShiftLeft_16u_C1(s, 2 * n, shift, d, 2 * n, {n, 1}); },
        [shift](uint16_t v) { return uint16_t(uint32_t(v) << shift); });
  }
  // Scales 15 and 16 sit on either side of the widest 16-bit rounding; 65535 carries almost always.
  const std::pair<int32_t, uint16_t> scaled[] = {{0, 1234},   {1, 1234},   {1, 65535},   {3, 1234},
                                                 {15, 65535}, {16, 65535}, {17, 1234},   {-2, 1234},
                                                 {-15, 1234}, {-16, 0}};
  // The pair with scale -16 has value 0, so its reference reduces to whether the source element is
  // nonzero: 1 * 65536 already saturates.
  for (const auto& [scale, value] : scaled) {
    checkRuns<uint16_t, uint16_t>(
        c, "AddConstScaled", u16Random,
        [=](const uint16_t* s, uint16_t* d, int n) {
          return zpkiAddConstScaled_16u_C1(s, 2 * n, value, d, 2 * n, {n, 1}, scale);
        },
        [=](uint16_t v) { return scale < -15 ? uint16_t(v ? 65535 : 0) : addScaledReference(v, value, scale); });
  }
  checkRuns<float, float>(
      c, "ScaleByConst", randomFloat,
      [](const float* s, float* d, int n) { return zpkiScaleByConst_32f_C1(s, 4 * n, 0.37f, d, 4 * n, {n, 1}); },
      [](float v) {
        // The volatile operand keeps the multiply at run time and in single precision, so the
        // bytes can be compared with the kernel's result.
        volatile float k = 0.37f;
        return v * k;
      });
}

// In place (same plane, same step) equals the out-of-place result; padded rows leave the gaps.
TEST_P(Depth, InPlaceAndPaddedRows) {
  uint32_t rnd = 5;
  for (int w : {1, 7, 16, 33, 129}) {
    // Each row carries 6 bytes of padding: width 7 takes 14 bytes of a 20-byte step.
    const int h = 5, step = 2 * w + 6;  // bytes
    std::vector<uint8_t> plane(size_t(step) * h);
    for (auto& b : plane) b = uint8_t(nextRandom(rnd));
    // The row advances in bytes and x in elements, which matches the entries' steps being byte
    // counts.
    auto at = [&](std::vector<uint8_t>& p, int r, int x) { return reinterpret_cast<uint16_t*>(p.data() + size_t(r) * step) + x; };
    struct Op {
      const char* name;
      std::function<ZpkResult(const uint16_t*, uint16_t*)> call;
    };
    // Shift 0 and add 0 at scale 0 leave every value unchanged, so these two check plain copying,
    // both to another plane and onto itself.
    const Op ops[] = {
        {"shift 3", [&](const uint16_t* s, uint16_t* d) { return zpkiShiftLeft_16u_C1(s, step, 3, d, step, {w, h}); }},
        {"shift 0", [&](const uint16_t* s, uint16_t* d) { return zpkiShiftLeft_16u_C1(s, step, 0, d, step, {w, h}); }},
        {"add 5 at 2", [&](const uint16_t* s, uint16_t* d) { return zpkiAddConstScaled_16u_C1(s, step, 5, d, step, {w, h}, 2); }},
        {"add 0 at 0", [&](const uint16_t* s, uint16_t* d) { return zpkiAddConstScaled_16u_C1(s, step, 0, d, step, {w, h}, 0); }},
        {"add 9 at -3", [&](const uint16_t* s, uint16_t* d) { return zpkiAddConstScaled_16u_C1(s, step, 9, d, step, {w, h}, -3); }},
    };
    for (const Op& op : ops) {
      // The two planes start with different gap contents, so each has its own check below: gaps in
      // out must still hold 0xA7, and those of inPlace the original random bytes.
      std::vector<uint8_t> out(plane.size(), 0xA7), inPlace = plane;
      ASSERT_EQ(op.call(at(plane, 0, 0), at(out, 0, 0)), ZPK_OK);
      ASSERT_EQ(op.call(at(inPlace, 0, 0), at(inPlace, 0, 0)), ZPK_OK);
      for (int r = 0; r < h; ++r) {
        EXPECT_EQ(std::memcmp(at(out, r, 0), at(inPlace, r, 0), 2 * size_t(w)), 0) << op.name << " width " << w;
        for (int g = 2 * w; g < step; ++g) {
          EXPECT_EQ(out[size_t(r) * step + g], 0xA7) << op.name;
          EXPECT_EQ(inPlace[size_t(r) * step + g], plane[size_t(r) * step + g]) << op.name;
        }
      }
    }
  }
}

TEST_P(Depth, ScaleByConstIsOneMultiply) {
  for (int w : {7, 8, 10, 11, 15, 16, 28, 29, 216, 217}) {
    const int h = 3;
    std::vector<float> src(size_t(w) * h);
    uint32_t rnd = uint32_t(w);
    // The signed cast gives values of both signs, up to about 2147 in magnitude.
    for (auto& v : src) v = float(int32_t(nextRandom(rnd))) * 1e-6f;
    // NaN goes into the first element and a denormal into the last, so both ends of the plane hold
    // a value that is easily altered.
    src[0] = kNaN;
    src[size_t(w) * h - 1] = 1e-40f;  // a denormal
    std::vector<float> expect(src.size()), dst(src.size(), -1.0f);
    volatile float k = 1.7f;
    for (size_t i = 0; i < src.size(); ++i) expect[i] = src[i] * k;
    // Bottom-up destination.
    float* last = dst.data() + size_t(w) * (h - 1);
    // The pointer names the last row and the step is negative, so source row 0 lands in row 2 of
    // dst. The comparison below undoes this with h - 1 - r.
    ASSERT_EQ(zpkiScaleByConst_32f_C1(src.data(), 4 * w, 1.7f, last, -4 * w, {w, h}), ZPK_OK);
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) {
        const float got = dst[size_t(h - 1 - r) * w + x], want = expect[size_t(r) * w + x];
        // Only being NaN is required here, not a particular payload. Other values must match bit
        // for bit, so a denormal product flushed to zero fails.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got));
        } else {
          EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << "width " << w << " at " << r << "," << x;
        }
      }
    // In place, and by 1.0: every value kept.
    std::vector<float> same = src;
    ASSERT_EQ(zpkiScaleByConst_32f_C1(same.data(), 4 * w, 1.0f, same.data(), 4 * w, {w, h}), ZPK_OK);
    EXPECT_TRUE(std::isnan(same[0]));
    // Starts at element 1 because the NaN in element 0 has been checked separately; the denormal
    // at the end is included and must survive the multiply by 1.0.
    EXPECT_EQ(std::memcmp(same.data() + 1, src.data() + 1, 4 * (src.size() - 1)), 0);
  }
}

// ---- MXCSR ----

TEST_P(Depth, CallerFloatControlSurvivesEveryPath) {
  // NaN, 3e9 and infinity raise the invalid flag when converted to integers, and the halves raise
  // inexact, so a path that fails to put back the caller's word leaves visible flag bits.
  const float src[9] = {2.5f, kNaN, 3e9f, -1.0f, 7.5f, kInf, 0.5f, 65534.5f, 1.0f};
  for (uint32_t callerMode : {0x4000u, 0x0000u, 0x2000u, 0x6000u}) {
    for (uint32_t flags : {0x01u, 0x00u, 0x21u}) {
      for (int32_t mode : {0, 1, 2, 9}) {
        // Combines each of the four rounding fields with different sticky flags; 0x4000 with 0x01,
        // for example, gives 0x5F81. The call must return with this exact word, flags included.
        const uint32_t caller = (0x1F80u & ~0x6000u) | callerMode | flags;
        _mm_setcsr(caller);
        uint16_t dst[9];
        const ZpkResult st = zpkiRoundToUShort_32f16u_C1(src, 36, dst, 18, {9, 1}, mode);
        // MXCSR is read right after the call and the test's own word goes back before any
        // assertion, so nothing in between can disturb the reading or run under the caller's
        // rounding.
        const uint32_t after = _mm_getcsr();
        _mm_setcsr(mxcsr_);
        ASSERT_EQ(st, ZPK_OK);
        EXPECT_EQ(after, caller) << std::hex << "caller " << caller << " mode " << mode;
        // Elements 0 and 4 are 2.5 and 7.5. Nearest even gives 2 and 8, whereas rounding up would
        // give 3 for the first and rounding down 7 for the second, so a leaked caller mode is
        // caught.
        if (mode == 1) {
          EXPECT_EQ(dst[0], 2);  // nearest even, whatever the caller's control
          EXPECT_EQ(dst[4], 8);
        }
        if (mode == 0) {
          EXPECT_EQ(dst[4], 7);
        }
        // Half away takes 2.5 to 3, which neither truncation nor nearest even does.
        if (mode >= 2) {
          EXPECT_EQ(dst[0], 3);
        }
      }
    }
  }
  // A failed check touches nothing.
  for (ZpkRoiSize roi : {ZpkRoiSize{0, 1}, ZpkRoiSize{3, 1}}) {
    const uint32_t caller = 0x1F80u | 0x4000u | 0x01u;
    _mm_setcsr(caller);
    uint16_t dst[3] = {1, 2, 3};
    // Each region trips a single check: the zero width comes with a valid source step of 12, and
    // the valid width of 3 with a step of 0.
    const ZpkResult st = zpkiRoundToUShort_32f16u_C1(src, roi.width ? 0 : 12, dst, 6, roi, 2);
    const uint32_t after = _mm_getcsr();
    _mm_setcsr(mxcsr_);
    EXPECT_NE(st, ZPK_OK);
    EXPECT_EQ(after, caller);
    EXPECT_EQ(dst[0], 1);
  }
}

// ---- streaming and runs, through the path record ----

bool recorded(const std::vector<std::string>& tags, const std::string& what) {
  return std::find(tags.begin(), tags.end(), what) != tags.end();
}

TEST_P(Depth, StreamingAboveHalfAMegabyteOfTraffic) {
  const std::string tag = "cpu" + std::to_string(cls()) + ":depth:";
  // Supplies a fixed answer of 65536 bytes with 64-byte lines, so the expected path does not
  // depend on the machine running the test.
  zpk::testing::injectCacheAnswer(ZPK_OK, 1 << 16, 64);
  // Traffic 3 x 174762 = 524286 (the largest at or below 524288) and 3 x 174763 = 524289.
  for (int n : {174762, 174763}) {
    std::vector<uint8_t> src(n);
    for (int i = 0; i < n; ++i) src[i] = uint8_t(i * 13);
    GuardedDst dst(2 * size_t(n), 0, n % 2 == 0);  // an even destination: every class may stream
    // The record is started just before the call and stopped just after, so the tags belong to
    // this call alone.
    zpk::testing::startPathRecord();
    ASSERT_EQ(zpkiByteToUShort_8u16u_C1(src.data(), n, reinterpret_cast<uint16_t*>(dst.first), 2 * n, {n, 1}), ZPK_OK);
    const auto tags = zpk::testing::stopPathRecord();
    const bool big = n == 174763;
    // Classes 3 and 4 decide by their own rule (runs of two lines reaching the cache).
    const bool expectStream = cls() == 3 || cls() == 4 ? true : (cls() != 0 && big);
    // Traffic counts source and destination together, 1 + 2 bytes per element. Class 0 is expected
    // to stay cached even above the limit.
    EXPECT_TRUE(recorded(tags, tag + (expectStream ? "stream" : "cached"))) << "widen " << n;
    // Both steps equal the row's byte length, so the plane has no gaps and is handled as one run;
    // the padded planes below must record rows instead.
    EXPECT_TRUE(recorded(tags, tag + "one-run"));
    for (int i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, dst.first + 2 * size_t(i), 2);
      ASSERT_EQ(v, src[i]) << i;
    }
    ASSERT_TRUE(dst.untouchedOutside(2 * size_t(n)));
  }
  // Traffic 6 x 87381 = 524286 and 6 x 87382 = 524292, as rows of 2 padded elements.
  for (int rows : {87381 / 3, 87382 / 2}) {
    // Recovers the width from the row count: 29127 rows give 87381 / 29127 = 3, hence 87381
    // elements, and 43691 rows give 1, so the width is 2 and there are 87382 elements.
    const int w = 87381 / rows == 3 ? 3 : 2;
    // One extra element per row in both planes keeps the rows apart, and traffic counts only the w
    // elements that are converted.
    const int srcStep = 2 * w + 2, dstStep = 4 * w + 4;
    std::vector<uint16_t> src(size_t(srcStep / 2) * rows);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t(i * 7);
    std::vector<float> dst(size_t(dstStep / 4) * rows, -1.0f);
    zpk::testing::startPathRecord();
    ASSERT_EQ(zpkiUShortToFloat_16u32f_C1(src.data(), srcStep, dst.data(), dstStep, {w, rows}), ZPK_OK);
    const auto tags = zpk::testing::stopPathRecord();
    const bool big = int64_t{w} * rows * 6 > 524288;
    EXPECT_TRUE(recorded(tags, tag + (cls() != 0 && big ? "stream" : "cached"))) << "to float " << w << "x" << rows;
    EXPECT_TRUE(recorded(tags, tag + "rows"));
    for (int r = 0; r < rows; ++r) {
      for (int x = 0; x < w; ++x) ASSERT_EQ(dst[size_t(r) * (w + 1) + x], float(src[size_t(r) * (w + 1) + x]));
      // The padding element of each row must keep its initial -1, on the streaming path too.
      ASSERT_EQ(dst[size_t(r) * (w + 1) + w], -1.0f);
    }
  }
  // Narrowing never streams.
  std::vector<uint16_t> wide(400000, 300);
  // 400000 elements at 2 + 1 bytes are 1200000 bytes of traffic, well above the limit the widening
  // entries stream at, and the tag must still be cached.
  std::vector<uint8_t> narrow(400000);
  zpk::testing::startPathRecord();
  ASSERT_EQ(zpkiSaturateToByte_16u8u_C1(wide.data(), 800, narrow.data(), 400, {400, 1000}), ZPK_OK);
  EXPECT_TRUE(recorded(zpk::testing::stopPathRecord(), tag + "cached"));
  zpk::testing::resetOnceState();
  zpk::testing::forceDispatchIndex(cls());
}

// ---- refused arguments ----

struct BadCase {
  const char* name;
  // Receives a 1024-byte scratch buffer. Cases that are not about overlap place the destination
  // 512 bytes in, so that only the intended argument is refused.
  std::function<ZpkResult(uint8_t* buf)> call;
  ZpkResult status;
};

// Several cases break two rules at once to pin which check wins. Null comes before size everywhere
// it is tried. Widening with zero width and zero step reports the size, but the shift entry with
// the same two faults reports the step.
std::vector<BadCase> badCases() {
  // The offsets are in bytes, so u16p(b, 2) is one element further on.
  auto u16p = [](uint8_t* b, int off = 0) { return reinterpret_cast<uint16_t*>(b + off); };
  auto fp = [](uint8_t* b, int off = 0) { return reinterpret_cast<float*>(b + off); };
  // Sharing memory is refused when element sizes differ, as in SaturateInPlace, or when the start
  // is the same but the steps are not, as in ShiftOtherStep. Calls whose result would not depend
  // on the source are held to the same checks: a shift by 20 still refuses overlap, and an add at
  // scale 20 still refuses a null source.
  return {
      {"WidenNullZeroWidth", [](uint8_t* b) { return zpkiByteToUShort_8u16u_C1(nullptr, 8, reinterpret_cast<uint16_t*>(b), 16, {0, 1}); }, ZPK_ERR_NULL},
      {"WidenZeroWidthZeroStep", [=](uint8_t* b) { return zpkiByteToUShort_8u16u_C1(b, 0, u16p(b, 512), 0, {0, 1}); }, ZPK_ERR_SIZE},
      {"WidenNegativeStep", [=](uint8_t* b) { return zpkiByteToUShort_8u16u_C1(b, -8, u16p(b, 512), 16, {8, 2}); }, ZPK_ERR_STEP},
      {"WidenOverlap", [=](uint8_t* b) { return zpkiByteToUShort_8u16u_C1(b + 4, 16, u16p(b), 32, {8, 2}); }, ZPK_ERR_OVERLAP},
      {"SaturateZeroDstStep", [=](uint8_t* b) { return zpkiSaturateToByte_16u8u_C1(u16p(b), 16, b + 512, 0, {8, 2}); }, ZPK_ERR_STEP},
      {"SaturateInPlace", [=](uint8_t* b) { return zpkiSaturateToByte_16u8u_C1(u16p(b), 16, b, 16, {8, 2}); }, ZPK_ERR_OVERLAP},
      {"ToFloatNullDst", [=](uint8_t* b) { return zpkiUShortToFloat_16u32f_C1(u16p(b), 16, nullptr, 32, {8, 2}); }, ZPK_ERR_NULL},
      {"ToFloatHeight0", [=](uint8_t* b) { return zpkiUShortToFloat_16u32f_C1(u16p(b), -1, fp(b, 512), 32, {8, 0}); }, ZPK_ERR_SIZE},
      {"ToFloatOverlap", [=](uint8_t* b) { return zpkiUShortToFloat_16u32f_C1(u16p(b, 8), 16, fp(b), 32, {8, 1}); }, ZPK_ERR_OVERLAP},
      {"RoundStep0", [=](uint8_t* b) { return zpkiRoundToUShort_32f16u_C1(fp(b), 0, u16p(b, 512), 16, {4, 1}, 0); }, ZPK_ERR_STEP},
      {"RoundOverlap", [=](uint8_t* b) { return zpkiRoundToUShort_32f16u_C1(fp(b), 32, u16p(b), 16, {8, 1}, 1); }, ZPK_ERR_OVERLAP},
      {"ShiftZeroStepZeroWidth", [=](uint8_t* b) { return zpkiShiftLeft_16u_C1(u16p(b), 0, 2, u16p(b, 512), 16, {0, 1}); }, ZPK_ERR_STEP},
      {"ShiftNull", [=](uint8_t* b) { return zpkiShiftLeft_16u_C1(nullptr, 0, 2, u16p(b, 512), 0, {0, 0}); }, ZPK_ERR_NULL},
      {"ShiftWidth0", [=](uint8_t* b) { return zpkiShiftLeft_16u_C1(u16p(b), 16, 2, u16p(b, 512), 16, {0, 1}); }, ZPK_ERR_SIZE},
      {"ShiftFillOverlap", [=](uint8_t* b) { return zpkiShiftLeft_16u_C1(u16p(b), 16, 20, u16p(b, 2), 16, {8, 2}); }, ZPK_ERR_OVERLAP},
      {"ShiftOtherStep", [=](uint8_t* b) { return zpkiShiftLeft_16u_C1(u16p(b), 16, 2, u16p(b), 32, {8, 2}); }, ZPK_ERR_OVERLAP},
      {"AddNullSrcScale20", [=](uint8_t* b) { return zpkiAddConstScaled_16u_C1(nullptr, 16, 0, u16p(b, 512), 16, {8, 1}, 20); }, ZPK_ERR_NULL},
      {"AddNullDstScale20", [=](uint8_t* b) { return zpkiAddConstScaled_16u_C1(u16p(b), 16, 0, nullptr, 16, {8, 1}, 20); }, ZPK_ERR_NULL},
      {"AddNullSrcBadSize", [=](uint8_t* b) { return zpkiAddConstScaled_16u_C1(nullptr, 16, 0, u16p(b, 512), 16, {0, 0}, -20); }, ZPK_ERR_NULL},
      {"AddWidth0Scale20", [=](uint8_t* b) { return zpkiAddConstScaled_16u_C1(u16p(b), 16, 0, u16p(b, 512), 16, {0, 1}, 20); }, ZPK_ERR_SIZE},
      {"AddWidth0Copy", [=](uint8_t* b) { return zpkiAddConstScaled_16u_C1(u16p(b), 16, 0, u16p(b, 512), 16, {0, 1}, 0); }, ZPK_ERR_SIZE},
      {"AddOverlap", [=](uint8_t* b) { return zpkiAddConstScaled_16u_C1(u16p(b), 16, 1, u16p(b, 4), 16, {8, 1}, 1); }, ZPK_ERR_OVERLAP},
      {"ScaleNullSrcSize0", [=](uint8_t* b) { return zpkiScaleByConst_32f_C1(nullptr, 16, 2.0f, fp(b, 512), 16, {0, 0}); }, ZPK_ERR_NULL},
      {"ScaleHeight0", [=](uint8_t* b) { return zpkiScaleByConst_32f_C1(fp(b), 16, 2.0f, fp(b, 512), 16, {4, 0}); }, ZPK_ERR_SIZE},
      {"ScaleOverlap", [=](uint8_t* b) { return zpkiScaleByConst_32f_C1(fp(b), 16, 2.0f, fp(b, 4), 16, {4, 2}); }, ZPK_ERR_OVERLAP},
  };
}

TEST_P(Depth, RefusedArgumentsWriteNothing) {
  for (const BadCase& c : badCases()) {
    std::vector<uint8_t> buf(1024);
    // Multiplying by 5 makes neighbouring bytes differ, so a fill with one constant cannot pass
    // for the original contents.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 5 + 1);
    const std::vector<uint8_t> before = buf;
    EXPECT_EQ(c.call(buf.data()), c.status) << c.name;
    // Compares the whole buffer, so a write to the source or between the planes fails as well as
    // one to the destination.
    EXPECT_EQ(buf, before) << c.name;
  }
}

ZPK_INSTANTIATE_PER_CLASS(Depth);

}  // namespace
