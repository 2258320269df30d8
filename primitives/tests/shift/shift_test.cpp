// The plane shift family through its entries, once per class: every family against a plain
// per-element shift for widths 1 to 20, counts below, at and far above 16, in place and into a
// second plane whose last row ends at a guard page; channel 3 kept where asked; the worked
// values; refused arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "shift/ShiftKernels.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// Advances a xorshift state in place and returns it. A state of zero would stay zero, so the seed
// must be nonzero.
uint32_t nextRandom(uint32_t& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}

// Models one element. Counts of 16 and more are settled before shifting, because shifting the
// promoted 32-bit value by 32 or more, such as 1000, is undefined in C++. The arithmetic case
// stops at 15, which already leaves just copies of the sign: -7 gives -1 and 6 gives 0.
uint16_t reference(char dir, uint16_t v, uint32_t n) {
  if (dir == 'L') return n >= 16 ? 0 : uint16_t(uint32_t(v) << n);
  if (dir == 'R') return n >= 16 ? 0 : uint16_t(v >> n);
  return uint16_t(int16_t(v) >> (n >= 16 ? 15 : n));
}

// One entry under test behind a common call that takes four counts. With one set, counts[0]
// applies to all channels; keep means channel 3 is not written; byValue marks a count passed as a
// number, for which there is no null pointer to refuse.
struct Family {
  const char* name;
  char dir;
  int channels;
  bool keep, one, byValue;
  std::function<ZpkResult(const void*, int32_t, void*, int32_t, ZpkRoiSize, const uint32_t*)> call;
};

// The last parameter of the entry selects the overload: a single count here, a pointer to counts
// below. A null pointer becomes count 0 here, as there is nothing to read.
template <typename T>
auto caller(ZpkResult (*fn)(const T*, int32_t, T*, int32_t, ZpkRoiSize, uint32_t)) {
  return [fn](const void* s, int32_t ss, void* d, int32_t ds, ZpkRoiSize roi, const uint32_t* c) {
    return fn(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, roi, c ? c[0] : 0);
  };
}
template <typename T>
auto caller(ZpkResult (*fn)(const T*, int32_t, T*, int32_t, ZpkRoiSize, const uint32_t*)) {
  return [fn](const void* s, int32_t ss, void* d, int32_t ds, ZpkRoiSize roi, const uint32_t* c) {
    return fn(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, roi, c);
  };
}

std::vector<Family> families() {
  std::vector<Family> f;
// #dir[0] takes the first character of the token's text, the letter that reference() branches on.
#define ZPK_FAMILY(name, T, dir, ch, keep, one, byValue, PARAMS, ARGS) \
  f.push_back({#name, #dir[0], ch, bool(keep), bool(one), bool(byValue), caller(name)});
  ZPK_SHIFT_LIST(ZPK_FAMILY)
#undef ZPK_FAMILY
  f.push_back({"zpkShiftLeftPlane_16u_C1", 'L', 1, false, false, true,
               [](const void* s, int32_t ss, void* d, int32_t ds, ZpkRoiSize roi, const uint32_t* c) {
                 // This entry takes its count between the source and the destination, so neither
                 // caller() overload fits.
                 return zpkiShiftLeft_16u_C1(static_cast<const uint16_t*>(s), ss, c ? c[0] : 0,
                                             static_cast<uint16_t*>(d), ds, roi);
               }});
  return f;
}

using Shift = PerClassTest;

TEST_P(Shift, EveryFamilyShiftsEveryElementAsTheRuleSays) {
  const uint32_t countSets[][4] = {{1, 1, 1, 1}, {0, 1, 16, 3}, {15, 2, 7, 5}, {1000, 0, 31, 16}, {2, 5, 7, 9}};
  uint32_t seed = 5;
  for (const Family& fam : families()) {
    SCOPED_TRACE(fam.name);
    for (const auto& counts : countSets) {
      for (int32_t w = 1; w <= 20; ++w) {
        for (int32_t h : {1, 3}) {
          const int32_t rowElems = w * fam.channels;
          const int32_t step = rowElems * 2 + 6;  // a gap the shift must not touch
          // The last row has no gap, so its last element ends at the guard page. With w 3, four
          // channels and h 3, rows hold 24 bytes, the step is 30, and the plane takes 30 * 2 + 24
          // = 84 bytes.
          const size_t bytes = size_t(step) * (h - 1) + size_t(rowElems) * 2;
          std::vector<uint16_t> src(bytes / 2 + 1);
          for (auto& v : src) v = uint16_t(nextRandom(seed));
          GuardedBuffer out(bytes);
          std::memset(out.data(), 0xEE, bytes);
          std::vector<uint8_t> before(out.data(), out.data() + bytes);
          ASSERT_EQ(fam.call(src.data(), step, out.data(), step, {w, h}, counts), ZPK_OK);
          std::vector<uint16_t> inPlace(src);
          ASSERT_EQ(fam.call(inPlace.data(), step, inPlace.data(), step, {w, h}, counts), ZPK_OK);
          for (int32_t r = 0; r < h; ++r) {
            const uint16_t* s = src.data() + r * step / 2;
            const uint8_t* drow = out.data() + size_t(r) * step;
            for (int32_t i = 0; i < rowElems; ++i) {
              const int c = i % fam.channels;
              const uint32_t n = fam.one ? counts[0] : counts[c];
              uint16_t want = reference(fam.dir, s[i], n);
              uint16_t keptWant = want;
              // A kept channel shows what the destination held before: the 0xEE fill in the second
              // plane, the source value in place.
              if (fam.keep && c == 3) want = 0xEEEE, keptWant = s[i];
              uint16_t got;
              std::memcpy(&got, drow + 2 * i, 2);
              ASSERT_EQ(got, want) << "w " << w << " r " << r << " i " << i;
              ASSERT_EQ(inPlace[r * step / 2 + i], keptWant) << "in place, w " << w << " i " << i;
            }
            // Only rows before the last have gap bytes inside the buffer.
            if (r + 1 < h) {
              for (int32_t g = rowElems * 2; g < step; ++g) ASSERT_EQ(drow[g], 0xEE);
            }
          }
        }
      }
    }
  }
}

TEST_P(Shift, WorkedValues) {
  const uint16_t v[4] = {0x8001, 0xFFFF, 0x0001, 0x0002};
  uint16_t d[4];
  ASSERT_EQ(zpkShiftRightLogicalPlane_16u(v, 8, d, 8, {4, 1}, 15), ZPK_OK);
  EXPECT_EQ(d[0], 1);
  const int16_t a[4] = {-32768, -32768, 32767, -1};
  int16_t r[4];
  ASSERT_EQ(zpkShiftRightArithmeticPlane_16s(a, 8, r, 8, {1, 1}, 1), ZPK_OK);
  EXPECT_EQ(r[0], -16384);
  ASSERT_EQ(zpkShiftRightArithmeticPlane_16s(a, 8, r, 8, {4, 1}, 15), ZPK_OK);
  EXPECT_EQ(r[1], -1);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], -1);
  // Counts (0, 1, 16, 3) on four channels: channel 0 unchanged, channel 2 zero or the sign.
  const int16_t px[8] = {-5, 3, -7, 1, 9, -2, 6, -1};
  const uint32_t counts[4] = {0, 1, 16, 3};
  int16_t q[8];
  // The four counts start again at each pixel: q[2] is -7 shifted down to its sign, q[6] is 6
  // shifted down to 0.
  ASSERT_EQ(zpkShiftRightArithmeticPlane_16s_C4(px, 16, q, 16, {2, 1}, counts), ZPK_OK);
  EXPECT_EQ(q[0], -5);
  EXPECT_EQ(q[2], -1);
  EXPECT_EQ(q[6], 0);
  uint16_t l[8];
  // The same bits read as unsigned: -5 stays 0xFFFB at count 0, and 1 << 3 gives 8 in channel 3.
  ASSERT_EQ(zpkShiftLeftPlane_16u_C4(reinterpret_cast<const uint16_t*>(px), 16, l, 16, {2, 1}, counts), ZPK_OK);
  EXPECT_EQ(l[0], uint16_t(-5));
  EXPECT_EQ(l[2], 0);
  EXPECT_EQ(l[3], 8);
}

TEST_P(Shift, RefusedArgumentsWriteNothing) {
  uint16_t src[64] = {}, dst[64];
  std::memset(dst, 0x77, sizeof dst);
  const uint32_t counts[4] = {1, 1, 1, 1};
  for (const Family& fam : families()) {
    if (fam.name == std::string("zpkShiftLeftPlane_16u_C1")) continue;  // its own order of checks
    SCOPED_TRACE(fam.name);
    const int32_t step = 8 * fam.channels * 2;
    EXPECT_EQ(fam.call(nullptr, step, dst, step, {4, 2}, counts), ZPK_ERR_NULL);
    EXPECT_EQ(fam.call(src, step, nullptr, step, {4, 2}, counts), ZPK_ERR_NULL);
    if (!fam.byValue) {
      EXPECT_EQ(fam.call(src, step, dst, step, {4, 2}, nullptr), ZPK_ERR_NULL);
    }
    // A zero step together with a zero width must report the step, which pins the order of these
    // two checks.
    EXPECT_EQ(fam.call(src, 0, dst, step, {0, 2}, counts), ZPK_ERR_STEP);
    EXPECT_EQ(fam.call(src, step, dst, -step, {4, 2}, counts), ZPK_ERR_STEP);
    EXPECT_EQ(fam.call(src, step, dst, step, {0, 2}, counts), ZPK_ERR_SIZE);
    EXPECT_EQ(fam.call(src, step, dst, step, {4, -1}, counts), ZPK_ERR_SIZE);
    // Two overlaps that do not count as in place: a start one element further on, and the same
    // start with a different step.
    EXPECT_EQ(fam.call(dst, step, dst + 1, step, {4, 2}, counts), ZPK_ERR_OVERLAP);
    EXPECT_EQ(fam.call(dst, step, dst, step + 2, {4, 2}, counts), ZPK_ERR_OVERLAP);
    for (uint16_t v : dst) ASSERT_EQ(v, 0x7777);
  }
}

ZPK_INSTANTIATE_PER_CLASS(Shift);

}  // namespace
