// The projection primitives under every processor class: dispatch, the checks of all nine entries,
// the spec size and layouts, point mapping, plane mapping, UV map validation and allocation.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "ProjPrimitives.h"
#include "ProjTestSupport.h"
#include "core/Core.h"

namespace {

using projtest::SpecBuffer;
using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Below the smallest normal float, about 1.2e-38. Its reciprocal, 1e40, does not fit in a float,
// so as a z it has to be treated like zero.
constexpr float kSubnormal = 1e-40f;

class ProjClassTest : public PerClassTest {};
ZPK_INSTANTIATE_PER_CLASS(ProjClassTest);

// ---- Dispatch -----------------------------------------------------------------------------

TEST(ProjDispatch, FirstCallInitialisesAndPassesEveryArgument) {
  // Puts the dispatch index back to -1, so that the call below is the one that has to choose a
  // class.
  zpk::testing::resetOnceState();
  ASSERT_EQ(zpkDispatchIndex.load(), -1);
  // Thirteen arguments: count 0 with every pointer valid gives -203, so each reached the variant.
  double m[8] = {}, b[8] = {}, x[8] = {}, s[8] = {};
  EXPECT_EQ(zpkProjQRSolve_64f(m, 16, 8, b, x, 16, 8, s, 16, 8, 2, 2, 0), ZPK_ERR_VECTOR_COUNT);
  EXPECT_GE(zpkDispatchIndex.load(), 0);

  // Reset again, so that a second entry also goes through the first-call path, this time with a
  // result that depends on its arguments.
  zpk::testing::resetOnceState();
  // The point (4, 6, 2) has the ray (2, 3), which the intrinsics turn into 2 * 2 + 1 = 5 and 3 * 3
  // + 1 = 10. The two focal lengths differ, so exchanged axes would show.
  const float pts[3] = {4, 6, 2};
  float out[2] = {};
  const ZpkProjIntrinsics ti{2, 1, 3, 1};
  EXPECT_EQ(zpkProjMapPoints(pts, out, 1, nullptr, nullptr, nullptr, nullptr, nullptr, &ti), ZPK_OK);
  EXPECT_FLOAT_EQ(out[0], 2 * 2 + 1);
  EXPECT_FLOAT_EQ(out[1], 3 * 3 + 1);
  // Leaves the index unset, so that the next test does not inherit the class chosen here.
  zpk::testing::resetOnceState();
}

TEST(ProjDispatch, ClassSevenRunsTheClassSixVariantsAndTheBlockedSpecSize) {
  // Forcing a class the processor cannot run would execute instructions it lacks, so the test is
  // skipped there.
  if (!zpk::testing::hardwareRunsClass(7)) GTEST_SKIP() << "this processor cannot run class 7";
  int32_t six = 0, seven = 0;
  ASSERT_TRUE(zpk::testing::forceDispatchIndex(6));
  ASSERT_EQ(zpkProjSpecSize({641, 480}, &six), ZPK_OK);
  ASSERT_TRUE(zpk::testing::forceDispatchIndex(7));
  ASSERT_EQ(zpkProjSpecSize({641, 480}, &seven), ZPK_OK);
  // The blocked layout rounds 641 up to 648 pixels per row: 64 + 8 * 648 * 480 = 2488384. A
  // row-major spec would take 2461504.
  EXPECT_EQ(seven, 2488384);
  EXPECT_EQ(six, seven);
  // A class-6 spec is a class-7 spec.
  ASSERT_TRUE(zpk::testing::forceDispatchIndex(6));
  // Nine pixels need two groups of eight per row, so the shared spec includes a partly filled
  // group.
  SpecBuffer spec({9, 2});
  const ZpkProjIntrinsics in{2, 1, 2, 1};
  ASSERT_EQ(zpkProjSpecInit({9, 2}, &in, nullptr, spec.get()), ZPK_OK);
  ASSERT_TRUE(zpk::testing::forceDispatchIndex(7));
  std::vector<uint16_t> depth(18, 1);
  std::vector<float> out(54);
  // Success shows that the layout recorded under class 6 is accepted under class 7. A spec of the
  // other layout is refused with a size error.
  EXPECT_EQ(zpkProjMapPlane(depth.data(), {9, 2}, 18, out.data(), 108, nullptr, nullptr, nullptr, nullptr,
                            spec.get()),
            ZPK_OK);
  // Returns to -1, the value the index has before a first call.
  zpk::testing::forceDispatchIndex(-1);
}

// ---- Checks -------------------------------------------------------------------------------

struct CheckCase {
  const char* what;
  ZpkResult expected;
  // Receives the buffer that must stay untouched. A case passes it as the output, or as a spec
  // that merely has to be non-null.
  std::function<ZpkResult(uint8_t* out)> call;
};

TEST_P(ProjClassTest, EveryCheckFailsWithItsStatusAndWritesNothing) {
  // Static, so that lambdas without a capture can use these arrays. The locals below are not
  // static, and the cases that need them capture by reference.
  static const uint16_t depth[64] = {1};
  static const float uv[128] = {};
  static const double mat[64] = {};
  const ZpkProjIntrinsics in{2, 1, 2, 1};
  // For a source 4 pixels wide, x = 4 is the first column past the end.
  const ZpkRect region{0, 0, 4, 4}, atWidth{4, 0, 1, 1}, negative{-1, 0, 1, 1}, empty{0, 0, 0, 1};
  // Many cases break two rules at once, so the expected status also fixes the order of the checks:
  // null pointers before sizes, and sizes before channels. The wrapping case has 65536 * 8192 =
  // 2^29 pixels at 8 bytes each, which is 2^32 and would become 0 in 32 bits.
  const CheckCase cases[] = {
      {"spec size, null bytes", ZPK_ERR_NULL, [](uint8_t*) { return zpkProjSpecSize({0, 1}, nullptr); }},
      {"spec size, zero width", ZPK_ERR_SIZE,
       [](uint8_t* o) { return zpkProjSpecSize({0, 5}, reinterpret_cast<int32_t*>(o)); }},
      {"spec size, negative height", ZPK_ERR_SIZE,
       [](uint8_t* o) { return zpkProjSpecSize({5, -1}, reinterpret_cast<int32_t*>(o)); }},
      {"spec size, wrapping count", ZPK_ERR_SIZE,
       [](uint8_t* o) { return zpkProjSpecSize({65536, 8192}, reinterpret_cast<int32_t*>(o)); }},
      {"spec size, huge", ZPK_ERR_SIZE,
       [](uint8_t* o) { return zpkProjSpecSize({INT32_MAX, INT32_MAX}, reinterpret_cast<int32_t*>(o)); }},
      {"spec init, null intrinsics", ZPK_ERR_NULL,
       [](uint8_t* o) { return zpkProjSpecInit({0, 0}, nullptr, nullptr, reinterpret_cast<ZpkProjSpec*>(o)); }},
      {"spec init, null spec", ZPK_ERR_NULL, [&](uint8_t*) { return zpkProjSpecInit({1, 1}, &in, nullptr, nullptr); }},
      {"spec init, zero height", ZPK_ERR_SIZE,
       [&](uint8_t* o) { return zpkProjSpecInit({4, 0}, &in, nullptr, reinterpret_cast<ZpkProjSpec*>(o)); }},
      {"spec init, count past 2^31", ZPK_ERR_SIZE,
       [&](uint8_t* o) { return zpkProjSpecInit({65536, 8192}, &in, nullptr, reinterpret_cast<ZpkProjSpec*>(o)); }},
      {"map plane, null depth", ZPK_ERR_NULL,
       [](uint8_t* o) {
         // The size is zero as well, yet the null pointer decides the status.
         return zpkProjMapPlane(nullptr, {0, 0}, 0, reinterpret_cast<float*>(o), 0, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
       }},
      {"map plane, null destination", ZPK_ERR_NULL,
       [](uint8_t* o) {
         return zpkProjMapPlane(depth, {4, 4}, 8, nullptr, 32, nullptr, nullptr, nullptr, nullptr,
                                reinterpret_cast<ZpkProjSpec*>(o));
       }},
      {"map plane, null spec", ZPK_ERR_NULL,
       [](uint8_t* o) {
         return zpkProjMapPlane(depth, {4, 4}, 8, reinterpret_cast<float*>(o), 32, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
       }},
      {"map points, null source", ZPK_ERR_NULL,
       [](uint8_t* o) {
         // Both the null source and the count of -1 are wrong, and the null source is reported.
         return zpkProjMapPoints(nullptr, reinterpret_cast<float*>(o), -1, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
       }},
      {"map points, null destination", ZPK_ERR_NULL,
       [](uint8_t*) {
         return zpkProjMapPoints(uv, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
      {"map points, count -1", ZPK_ERR_SIZE,
       [](uint8_t* o) {
         return zpkProjMapPoints(uv, reinterpret_cast<float*>(o), -1, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
       }},
      {"map points, count 0", ZPK_OK,
       [&](uint8_t* o) {
         // A count of 0 is a valid request that does nothing, unlike -1, which is a size error.
         return zpkProjMapPoints(uv, reinterpret_cast<float*>(o), 0, &in, nullptr, nullptr, nullptr, nullptr, &in);
       }},
      {"fill map, null map", ZPK_ERR_NULL, [](uint8_t*) { return zpkProjFillMap(nullptr, 0, {0, 0}, depth, 0, 0); }},
      {"fill map, zero width", ZPK_ERR_SIZE,
       [](uint8_t* o) { return zpkProjFillMap(reinterpret_cast<float*>(o), 8, {0, 1}, nullptr, 0, 0); }},
      {"inverse map, null region", ZPK_ERR_NULL,
       [](uint8_t* o) { return zpkProjInvUVMap(uv, 32, {4, 4}, nullptr, reinterpret_cast<float*>(o), 32, {4, 4}, 0); }},
      {"inverse map, null source", ZPK_ERR_NULL,
       [&](uint8_t* o) {
         return zpkProjInvUVMap(nullptr, 32, {0, 0}, &region, reinterpret_cast<float*>(o), 32, {4, 4}, 0);
       }},
      {"inverse map, null destination", ZPK_ERR_NULL,
       [&](uint8_t*) { return zpkProjInvUVMap(uv, 32, {4, 4}, &region, nullptr, 32, {4, 4}, 0); }},
      {"inverse map, region x at the source width", ZPK_ERR_SIZE,
       [&](uint8_t* o) { return zpkProjInvUVMap(uv, 32, {4, 4}, &atWidth, reinterpret_cast<float*>(o), 32, {4, 4}, 0); }},
      {"inverse map, negative region x", ZPK_ERR_SIZE,
       [&](uint8_t* o) {
         return zpkProjInvUVMap(uv, 32, {4, 4}, &negative, reinterpret_cast<float*>(o), 32, {4, 4}, 0);
       }},
      {"inverse map, empty region", ZPK_ERR_SIZE,
       [&](uint8_t* o) { return zpkProjInvUVMap(uv, 32, {4, 4}, &empty, reinterpret_cast<float*>(o), 32, {4, 4}, 0); }},
      {"inverse map, zero destination", ZPK_ERR_SIZE,
       [&](uint8_t* o) { return zpkProjInvUVMap(uv, 32, {4, 4}, &region, reinterpret_cast<float*>(o), 32, {0, 4}, 0); }},
      {"remap, channels 3 and null map", ZPK_ERR_NULL,
       [](uint8_t* o) {
         return zpkProjRemap(depth, {4, 4}, 8, nullptr, 32, reinterpret_cast<uint16_t*>(o), {4, 4}, 8, 3, 0);
       }},
      {"remap, zero source", ZPK_ERR_SIZE,
       [](uint8_t* o) {
         // The source height of 0 is reported ahead of the unsupported channel count.
         return zpkProjRemap(depth, {4, 0}, 8, uv, 32, reinterpret_cast<uint16_t*>(o), {4, 4}, 8, 3, 0);
       }},
      {"remap, channels 3", ZPK_ERR_CHANNELS,
       [](uint8_t* o) { return zpkProjRemap(depth, {4, 4}, 8, uv, 32, reinterpret_cast<uint16_t*>(o), {4, 4}, 8, 3, 0); }},
      {"QR factor, null buffer", ZPK_ERR_NULL,
       [](uint8_t* o) {
         return zpkProjQRFactor_64f(mat, 12, 8, nullptr, reinterpret_cast<double*>(o), 16, 8, 3, 2);
       }},
      {"QR factor, zero width", ZPK_ERR_SIZE,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         // The work buffer starts 32 doubles, or 256 bytes, into the same block as the output, so
         // a stray write to either one is caught.
         return zpkProjQRFactor_64f(mat, 12, 8, d + 32, d, 16, 8, 0, 2);
       }},
      {"QR factor, row step 12 before the shape", ZPK_ERR_STEP_MULTIPLE,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         // A step must be a multiple of 8, the size of a double. The shape of 3 columns by 2 rows
         // is wrong too, but the step is checked first.
         return zpkProjQRFactor_64f(mat, 12, 8, d + 32, d, 16, 8, 3, 2);
       }},
      {"QR factor, element step 0", ZPK_ERR_STEP_MULTIPLE,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         // Zero is a multiple of 8 and still counts as a bad step.
         return zpkProjQRFactor_64f(mat, 16, 0, d + 32, d, 16, 8, 2, 2);
       }},
      {"QR factor, 3 columns 2 rows", ZPK_ERR_MATRIX_SHAPE,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         // The steps are valid here, 24 bytes for three doubles, so the shape itself is refused:
         // the columns may not outnumber the rows.
         return zpkProjQRFactor_64f(mat, 24, 8, d + 32, d, 24, 8, 3, 2);
       }},
      {"QR solve, count 0 and null buffer", ZPK_ERR_NULL,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         return zpkProjQRSolve_64f(mat, 16, 8, nullptr, mat, 16, 8, d, 16, 8, 2, 2, 0);
       }},
      {"QR solve, count 0 with N > M and an odd step", ZPK_ERR_VECTOR_COUNT,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         // The vector count is checked before the step and the shape, both of which are wrong here
         // too.
         return zpkProjQRSolve_64f(mat, 12, 8, d + 32, mat, 16, 8, d, 16, 8, 3, 2, 0);
       }},
      {"QR solve, zero height", ZPK_ERR_SIZE,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         // The row step of 12 is also invalid, but the zero height is reported first.
         return zpkProjQRSolve_64f(mat, 12, 8, d + 32, mat, 16, 8, d, 16, 8, 3, 0, 1);
       }},
      {"QR solve, solution element step 12", ZPK_ERR_STEP_MULTIPLE,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         // The step rule covers the solution's element step too, and it again comes before the
         // shape.
         return zpkProjQRSolve_64f(mat, 24, 8, d + 32, mat, 16, 8, d, 16, 12, 3, 2, 1);
       }},
      {"QR solve, 3 columns 2 rows", ZPK_ERR_MATRIX_SHAPE,
       [](uint8_t* o) {
         double* d = reinterpret_cast<double*>(o);
         return zpkProjQRSolve_64f(mat, 24, 8, d + 32, mat, 16, 8, d, 16, 8, 3, 2, 1);
       }},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh buffer for each case, so that a write made by one case cannot hide or be blamed on
    // another.
    std::vector<uint8_t> out(1024, 0x5A);
    EXPECT_EQ(c.call(out.data()), c.expected);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), static_cast<std::ptrdiff_t>(out.size()));
  }
}

TEST_P(ProjClassTest, APlaneOneRowOffTheSpecOrOfAnotherLayoutIsRefused) {
  const ZpkProjIntrinsics in{2, 1, 2, 1};
  // Four rows are recorded in the spec. The buffers below have room for five, so a plane wrongly
  // accepted would still stay inside them.
  SpecBuffer spec({8, 4});
  ASSERT_EQ(zpkProjSpecInit({8, 4}, &in, nullptr, spec.get()), ZPK_OK);
  std::vector<uint16_t> depth(8 * 5, 100);
  std::vector<float> out(8 * 5 * 3, 7.0f);
  EXPECT_EQ(zpkProjMapPlane(depth.data(), {8, 5}, 16, out.data(), 96, nullptr, nullptr, nullptr, nullptr, spec.get()),
            ZPK_ERR_SIZE);
  // A plane smaller than the spec is refused as well, although its rays would be there: the size
  // has to match exactly.
  EXPECT_EQ(zpkProjMapPlane(depth.data(), {8, 3}, 16, out.data(), 96, nullptr, nullptr, nullptr, nullptr, spec.get()),
            ZPK_ERR_SIZE);
  EXPECT_EQ(std::count(out.begin(), out.end(), 7.0f), static_cast<std::ptrdiff_t>(out.size()));

  // 8 pixels wide, both layouts have the same byte count: the recorded layout tells them apart.
  const int32_t other = cls() <= 3 ? 4 : 0;
  if (!zpk::testing::hardwareRunsClass(other)) return;
  zpk::testing::forceDispatchIndex(other);
  EXPECT_EQ(zpkProjMapPlane(depth.data(), {8, 4}, 16, out.data(), 96, nullptr, nullptr, nullptr, nullptr, spec.get()),
            ZPK_ERR_SIZE);
  EXPECT_EQ(std::count(out.begin(), out.end(), 7.0f), static_cast<std::ptrdiff_t>(out.size()));
  // Initialising it again in the other class rebuilds it in that class's layout.
  ASSERT_EQ(zpkProjSpecInit({8, 4}, &in, nullptr, spec.get()), ZPK_OK);
  EXPECT_EQ(zpkProjMapPlane(depth.data(), {8, 4}, 16, out.data(), 96, nullptr, nullptr, nullptr, nullptr, spec.get()),
            ZPK_OK);
  float x, y;
  projtest::rayOf(spec.table(), other, 8, 5, 3, x, y);
  // Pixel (5, 3) with focal length 2 and centre 1 has the ray (5 - 1) / 2 = 2 and (3 - 1) / 2 = 1.
  EXPECT_FLOAT_EQ(x, 2.0f);
  EXPECT_FLOAT_EQ(y, 1.0f);
}

// ---- Spec size and layout -----------------------------------------------------------------

TEST_P(ProjClassTest, SpecSizesFollowTheClassLayout) {
  struct Row {
    ZpkRoiSize size;
    int32_t rowMajor, blocked;
  };
  // A spec is a 64-byte header plus two floats per pixel, and the blocked layout first rounds the
  // width up to a multiple of eight. For 628 x 468 that is 64 + 8 * 628 * 468 = 2351296 against 64
  // + 8 * 632 * 468 = 2366272. At width 8 the two agree.
  const Row rows[] = {{{628, 468}, 2351296, 2366272}, {{641, 480}, 2461504, 2488384}, {{1, 1}, 72, 128},
                      {{8, 1}, 128, 128},             {{4, 2}, 128, 192}};
  for (const Row& r : rows) {
    int32_t bytes = -1;
    ASSERT_EQ(zpkProjSpecSize(r.size, &bytes), ZPK_OK);
    EXPECT_EQ(bytes, cls() <= 3 ? r.rowMajor : r.blocked) << r.size.width << "x" << r.size.height;
  }
  // The largest count that fits is given; one more row is refused.
  int32_t bytes = -1;
  const int32_t w = 8192;
  ASSERT_EQ(zpkProjSpecSize({w, 32767}, &bytes), ZPK_OK);
  // This is 2147418176, just under 2^31. The width is a multiple of eight, so both layouts give
  // the same figure. One more row adds 65536 bytes and no longer fits in an int32_t.
  EXPECT_EQ(bytes, 64 + 8 * 8192 * 32767);
  bytes = -1;
  EXPECT_EQ(zpkProjSpecSize({w, 32768}, &bytes), ZPK_ERR_SIZE);
  // On refusal the output keeps the value it had before the call.
  EXPECT_EQ(bytes, -1);
}

TEST_P(ProjClassTest, SpecOfFourByTwoHoldsTheGoldenRays) {
  const ZpkProjIntrinsics in{2, 1, 2, 1};
  SpecBuffer spec({4, 2});
  // Starts from non-zero bytes, so that a field or padding slot that initialisation forgets does
  // not pass as zero.
  std::memset(spec.get(), 0x77, static_cast<std::size_t>(spec.bytes()));
  ASSERT_EQ(zpkProjSpecInit({4, 2}, &in, nullptr, spec.get()), ZPK_OK);
  EXPECT_EQ(spec.get()->width, 4);
  EXPECT_EQ(spec.get()->height, 2);
  EXPECT_EQ(std::memcmp(&spec.get()->intrinsics, &in, 16), 0);
  // The rays are (j - 1) / 2 and (i - 1) / 2. These values are exact in binary, which is why the
  // loop can compare for equality.
  const float xs[4] = {-0.5f, 0, 0.5f, 1}, ys[2] = {-0.5f, 0};
  const float* t = spec.table();
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 4; ++j) {
      float x, y;
      projtest::rayOf(t, cls(), 4, j, i, x, y);
      EXPECT_EQ(x, xs[j]);
      EXPECT_EQ(y, ys[i]);
    }
    if (cls() >= 4) {
      // One group per row: pixels 4 to 7 are padding, (0, 0).
      for (int k = 4; k < 8; ++k) {
        // A blocked group is 16 floats, eight x values followed by eight y values. For row 1 the x
        // padding is at 20 to 23 and the y padding at 28 to 31.
        EXPECT_EQ(t[16 * i + k], 0.0f);
        EXPECT_EQ(t[16 * i + 8 + k], 0.0f);
      }
    }
  }
}

TEST_P(ProjClassTest, SpecInitSkipsOnlyWhenNothingChanged) {
  const ZpkProjIntrinsics in{300, 20.5f, 310, 10.5f};
  const ZpkProjDistortion dist{-0.1f, 0.02f, 0.001f, -0.002f, 0.003f};
  SpecBuffer spec({21, 3});
  ZpkProjSpec* s = spec.get();
  // In both layouts t[0] is the x ray of pixel (0, 0), so this test needs no case per class.
  float* t = spec.table();
  ASSERT_EQ(zpkProjSpecInit({21, 3}, &in, &dist, s), ZPK_OK);
  const float distorted = t[0];
  t[0] = 1234.0f;  // a mark a rebuild would overwrite
  ASSERT_EQ(zpkProjSpecInit({21, 3}, &in, &dist, s), ZPK_OK);
  EXPECT_EQ(t[0], 1234.0f) << "the same inputs rebuild nothing";

  ZpkProjIntrinsics moved = in;
  moved.cx += 1;
  // One changed field is enough to rebuild, and going back to the first inputs must then reproduce
  // the first ray exactly.
  ASSERT_EQ(zpkProjSpecInit({21, 3}, &moved, &dist, s), ZPK_OK);
  EXPECT_NE(t[0], 1234.0f) << "a changed cx rebuilds";
  ASSERT_EQ(zpkProjSpecInit({21, 3}, &in, &dist, s), ZPK_OK);
  EXPECT_EQ(t[0], distorted);

  // Without the distortion the rays are the plain ones, not the stale distorted ones.
  ASSERT_EQ(zpkProjSpecInit({21, 3}, &in, nullptr, s), ZPK_OK);
  // Compared for equality, so the kernel has to multiply by the reciprocal of fx in single
  // precision. Dividing by fx directly could differ in the last bit.
  EXPECT_EQ(t[0], (0.0f - in.cx) * (1.0f / in.fx));
  EXPECT_NE(t[0], distorted);
  // The header keeps the last distortion it was given.
  EXPECT_EQ(std::memcmp(&s->distortion, &dist, 20), 0);
  t[0] = 1234.0f;
  // Repeating a call without distortion also counts as unchanged, so the mark survives.
  ASSERT_EQ(zpkProjSpecInit({21, 3}, &in, nullptr, s), ZPK_OK);
  EXPECT_EQ(t[0], 1234.0f);
  ASSERT_EQ(zpkProjSpecInit({21, 3}, &in, &dist, s), ZPK_OK);
  EXPECT_EQ(t[0], distorted);
}

TEST_P(ProjClassTest, SpecRaysFollowTheDistortionIncludingOneTangentialTerm) {
  const ZpkProjIntrinsics in{5, 3, 4, 2};
  // The second case has p2 alone. A kernel that decides on the tangential step by looking at p1
  // alone would miss it.
  const ZpkProjDistortion cases[] = {
      {0.1f, -0.05f, 0, 0, 0.01f}, {0, 0, 0, 0.1f, 0}, {0.2f, 0.1f, -0.05f, 0.03f, -0.02f}};
  for (const ZpkProjDistortion& d : cases) {
    SpecBuffer spec({7, 5});
    ASSERT_EQ(zpkProjSpecInit({7, 5}, &in, &d, spec.get()), ZPK_OK);
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 7; ++j) {
        // The reference is worked out in double precision from the pixel's own coordinates, then
        // distorted in place.
        double x = (j - 3.0) / 5.0, y = (i - 2.0) / 4.0;
        projtest::distortD(x, y, d);
        float rx, ry;
        projtest::rayOf(spec.table(), cls(), 7, j, i, rx, ry);
        EXPECT_NEAR(rx, x, 1e-6) << j << "," << i;
        EXPECT_NEAR(ry, y, 1e-6) << j << "," << i;
      }
  }
}

// ---- Points -------------------------------------------------------------------------------

TEST_P(ProjClassTest, PointMappingEdgeCases) {
  const ZpkProjIntrinsics src{100, 50, 120, 40}, dst{200, 64, 210, 48};
  const ZpkProjDistortion dd{0.1f, -0.02f, 0.001f, 0.002f, 0.0005f};
  const ZpkProjDistortion p2only{0, 0, 0, 0.1f, 0};
  // A quarter turn about z: (1, 2, 3) becomes (-2, 1, 3), and adding tz gives the (-1.5, 0.75, 5)
  // expected below.
  const float rot[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const float tz[3] = {0.5f, -0.25f, 2.0f};
  const float ident[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct Case {
    // A null record in m leaves out its step. With dstI set the result is a pixel of two floats,
    // otherwise a point of three, so the length of expected follows from the model.
    const char* what;
    std::vector<float> in;
    projtest::Model m;
    std::vector<float> expected;
  };
  // A z of zero, negative zero or a subnormal gives pixel (0, 0) rather than an infinity, while a
  // negative z is divided as usual. In the p2 case the ray (0.5, 0.25) has a squared radius of
  // 0.3125, so x gains 0.1 * (0.3125 + 0.5) and y gains 2 * 0.1 * 0.125.
  const Case cases[] = {
      {"no records: a copy", {1.5f, -2, 3, kNaN, 5, 6}, {}, {1.5f, -2, 3, kNaN, 5, 6}},
      {"target intrinsics only: pinhole", {2, 4, 2}, {nullptr, nullptr, nullptr, nullptr, nullptr, &dst},
       {200 * 1.0f + 64, 210 * 2.0f + 48}},
      {"source intrinsics only", {150, 160, 2}, {&src, nullptr, nullptr, nullptr, nullptr, nullptr}, {2, 2, 2}},
      {"rotation and translation", {1, 2, 3}, {nullptr, nullptr, rot, tz, nullptr, nullptr}, {-1.5f, 0.75f, 5}},
      {"zero depth without translation", {150, 160, 0}, {&src, nullptr, nullptr, nullptr, nullptr, &dst}, {0, 0}},
      {"zero depth with tz: the origin's pixel", {150, 160, 0}, {&src, nullptr, ident, tz, nullptr, &dst},
       {200 * 0.25f + 64, 210 * -0.125f + 48}},
      {"subnormal z", {1, 1, kSubnormal}, {nullptr, nullptr, nullptr, nullptr, &dd, &dst}, {0, 0}},
      {"negative zero z", {1, 1, -0.0f}, {nullptr, nullptr, nullptr, nullptr, nullptr, &dst}, {0, 0}},
      {"negative z: mirrored", {1, 2, -1}, {nullptr, nullptr, nullptr, nullptr, nullptr, &dst},
       {200 * -1.0f + 64, 210 * -2.0f + 48}},
      {"target p2 only", {0.5f, 0.25f, 1}, {nullptr, nullptr, nullptr, nullptr, &p2only, &dst},
       {200 * (0.5f + 0.1f * (0.3125f + 0.5f)) + 64, 210 * (0.25f + 2 * 0.1f * 0.125f) + 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t n = static_cast<int32_t>(c.in.size() / 3);
    // Four extra floats of 99 follow the expected output to catch a kernel that stores a full
    // vector for the last point.
    std::vector<float> out(c.expected.size() + 4, 99.0f);
    ASSERT_EQ(zpkProjMapPoints(c.in.data(), out.data(), n, c.m.srcI, c.m.srcD, c.m.r, c.m.t, c.m.dstD, c.m.dstI),
              ZPK_OK);
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      // NaN compares unequal to itself, so a kept NaN needs its own check.
      if (std::isnan(c.expected[k]))
        EXPECT_TRUE(std::isnan(out[k])) << k;
      else
        EXPECT_NEAR(out[k], c.expected[k], 1e-4f * (1 + std::fabs(c.expected[k]))) << k;
    }
    for (std::size_t k = c.expected.size(); k < out.size(); ++k) EXPECT_EQ(out[k], 99.0f) << "written past the end";
  }
}

TEST_P(ProjClassTest, ANotANumberTangentialCoefficientCountsAsNonZero) {
  const ZpkProjIntrinsics dst{100, 0, 100, 0};
  // NaN != 0 is true, whereas a test such as abs(p1) > 0 is false for NaN and would drop the term,
  // returning an ordinary number in place of NaN.
  const ZpkProjDistortion nanP1{0, 0, kNaN, 0, 0};
  const float p[3] = {0.5f, 0.5f, 1};
  float out[2];
  ASSERT_EQ(zpkProjMapPoints(p, out, 1, nullptr, nullptr, nullptr, nullptr, &nanP1, &dst), ZPK_OK);
  EXPECT_TRUE(std::isnan(out[0]));
  const ZpkProjIntrinsics src{1, 0, 1, 0};
  float v[3];
  // The same rule on the source side, where the distortion is applied to the ray before it is
  // scaled by depth.
  ASSERT_EQ(zpkProjMapPoints(p, v, 1, &src, &nanP1, nullptr, nullptr, nullptr, nullptr), ZPK_OK);
  EXPECT_TRUE(std::isnan(v[0]));
}

// Every class against class 0 over random models: a few units of single precision apart.
TEST_P(ProjClassTest, PointsAgreeWithClassZero) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> px(0, 640), depth(200, 4000), small(-0.05f, 0.05f);
  const ZpkProjIntrinsics si{580, 319.2f, 580.5f, 240.6f}, ti{1390, 962.3f, 1391, 538.7f};
  const ZpkProjDistortion sd{-0.05f, 0.02f, 0.0005f, -0.0003f, 0}, td{0.08f, -0.15f, 0.0006f, 0.0004f, 0.05f};
  // Not an exact rotation, just a matrix near the identity. That is enough here, since the classes
  // are compared with each other on the same input.
  const float r[9] = {1, small(rng), small(rng), small(rng), 1, small(rng), small(rng), small(rng), 1};
  const float t[3] = {-25, 0.1f, 0.2f};
  // Counts around the group of eight: short of one, exactly one, one point over, two groups and
  // one, and twelve groups and four.
  for (int32_t n : {1, 7, 8, 9, 17, 100}) {
    std::vector<float> in(3 * n);
    for (int k = 0; k < n; ++k) in[3 * k] = px(rng), in[3 * k + 1] = px(rng) * 0.75f, in[3 * k + 2] = depth(rng);
    for (bool toPixels : {true, false}) {
      const int stride = toPixels ? 2 : 3;
      std::vector<float> mine(stride * n), ref(stride * n);
      const ZpkProjIntrinsics* target = toPixels ? &ti : nullptr;
      ASSERT_EQ(zpkProjMapPoints(in.data(), mine.data(), n, &si, &sd, r, t, &td, target), ZPK_OK);
      // The reference run switches to class 0. The class under test has to be put back before the
      // next round, or that round would compare class 0 with itself.
      zpk::testing::forceDispatchIndex(0);
      ASSERT_EQ(zpkProjMapPoints(in.data(), ref.data(), n, &si, &sd, r, t, &td, target), ZPK_OK);
      zpk::testing::forceDispatchIndex(cls());
      // Units of the point's own scale: a component near 0 after the translation keeps the
      // rounding of the larger terms it came from.
      for (int k = 0; k < stride * n; ++k) {
        double scale = 1;
        // k / stride * stride is the index of the point's first component, for example 3 for k = 4
        // and stride 3. A pixel near (900, 500) gets a scale of about 1400 and a tolerance of
        // about 1.3e-3.
        for (int c = 0; c < stride; ++c) scale += std::fabs(ref[k / stride * stride + c]);
        EXPECT_NEAR(mine[k], ref[k], 8 * std::numeric_limits<float>::epsilon() * scale) << k;
      }
    }
  }
}

// ---- Planes -------------------------------------------------------------------------------

struct Plane {
  ZpkRoiSize size;
  std::vector<uint16_t> depth;
};

// The plane's result for pixel (j, i) from the spec's own rays, in the kernel's float steps.
void referencePixel(const float* table, int32_t cls, int32_t width, int64_t j, int64_t i, uint16_t d,
                    const projtest::Model& m, double* out) {
  float rx, ry;
  // The ray is read from the spec under test, so an error in the table does not show up here. The
  // spec tests cover the table.
  projtest::rayOf(table, cls, width, j, i, rx, ry);
  if (d == 0) {
    // A missing depth is decided before any mapping. out[2] is written for pixel targets too, so
    // the caller must provide three doubles even when it reads two.
    out[0] = out[1] = m.dstI ? -1 : 0;
    out[2] = 0;
    return;
  }
  const double p[3] = {double(rx) * d, double(ry) * d, double(d)};
  projtest::Model rest = m;
  // The ray already includes the source intrinsics and distortion, so leaving them in the model
  // would apply them twice.
  rest.srcI = nullptr;
  rest.srcD = nullptr;
  projtest::mapPointD(rest, p, out);
}

TEST_P(ProjClassTest, PlaneOfWidth628MatchesThePerPixelModelWithItsRemainder) {
  // 628 is 78 * 8 + 4, so every row ends in half a group.
  const ZpkRoiSize size{628, 5};
  const ZpkProjIntrinsics si{580, 319.2f, 580.5f, 240.6f}, ti{1390.f / 1920, 962.3f / 1920, 1391.f / 1080, 538.7f / 1080};
  const ZpkProjDistortion sd{-0.05f, 0.02f, 0.0005f, -0.0003f, 0}, td{0.08f, -0.15f, 0.0006f, 0.0004f, 0.05f};
  const float r[9] = {1, 0, 0, 0, 0.99999391f, -0.00349065f, 0, 0.00349065f, 0.99999391f};
  const float t[3] = {-25, 0.1f, 0.2f};
  SpecBuffer spec(size);
  ASSERT_EQ(zpkProjSpecInit(size, &si, &sd, spec.get()), ZPK_OK);
  std::mt19937 rng(3);
  std::vector<uint16_t> depth(size.width * size.height);
  for (auto& d : depth) d = rng() % 5 == 0 ? 0 : static_cast<uint16_t>(300 + rng() % 5000);
  // The largest depth. Read as a signed 16-bit value it would turn into -1.
  depth[0] = 65535;
  for (bool toPixels : {true, false}) {
    const int stride = toPixels ? 2 : 3;
    const projtest::Model m{nullptr, nullptr, r, t, toPixels ? &td : nullptr, toPixels ? &ti : nullptr};
    // Eight floats of padding reveal a group store that runs past the last pixel.
    std::vector<float> out(stride * size.width * size.height + 8, 42.0f);
    ASSERT_EQ(zpkProjMapPlane(depth.data(), size, 2 * size.width, out.data(), 4 * stride * size.width, r, t, m.dstD,
                              m.dstI, spec.get()),
              ZPK_OK);
    for (int i = 0; i < size.height; ++i)
      for (int j = 0; j < size.width; ++j) {
        double ref[3];
        referencePixel(spec.table(), cls(), size.width, j, i, depth[i * size.width + j], m, ref);
        for (int k = 0; k < stride; ++k)
          ASSERT_NEAR(out[(i * size.width + j) * stride + k], ref[k], 2e-6 * (std::fabs(ref[k]) + 1))
              << j << "," << i << " " << k;
      }
    for (int k = 0; k < 8; ++k) EXPECT_EQ(out[stride * size.width * size.height + k], 42.0f);
  }
}

TEST_P(ProjClassTest, DepthZeroAndDegenerateZAreWrittenAndReported) {
  const ZpkRoiSize size{11, 2};
  const ZpkProjIntrinsics si{2, 1, 2, 1}, ti{10, 5, 10, 5};
  SpecBuffer spec(size);
  ASSERT_EQ(zpkProjSpecInit(size, &si, nullptr, spec.get()), ZPK_OK);
  std::vector<uint16_t> depth(22, 100);
  // Index 3 is column 3 of row 0, and index 14 is column 3 of row 1, so both rows have a hole.
  depth[3] = 0;
  depth[14] = 0;
  depth[9] = 200;  // with tz = -200 this pixel's z becomes 0
  const float ident[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float t[3] = {1, 2, -200};
  std::vector<float> uv(44, 42.0f);
  // The warning does not stop the work: the whole plane is written, and the status just reports
  // that some z was zero.
  EXPECT_EQ(zpkProjMapPlane(depth.data(), size, 22, uv.data(), 88, ident, t, nullptr, &ti, spec.get()),
            ZPK_WARN_ZERO_DIVISOR);
  EXPECT_EQ(uv[6], -1.0f);
  EXPECT_EQ(uv[7], -1.0f);
  EXPECT_EQ(uv[28], -1.0f);
  // A pixel whose z became 0 holds (0, 0), while a missing depth holds (-1, -1), so the two can be
  // told apart.
  EXPECT_EQ(uv[18], 0.0f);
  EXPECT_EQ(uv[19], 0.0f);
  // Every other pixel still written: (rx d + 1, ry d + 2, d - 200) projected.
  for (int p = 0; p < 22; ++p) {
    if (p == 3 || p == 14 || p == 9) continue;
    const int j = p % 11, i = p / 11;
    const double z = depth[p] - 200.0;
    // For pixel 0 the point is (-50 + 1, -50 + 2, -100), so u is 10 * (-49 / -100) + 5 = 9.9.
    EXPECT_NEAR(uv[2 * p], 10 * (((j - 1) / 2.0 * depth[p] + 1) / z) + 5, 1e-3) << p;
    EXPECT_NEAR(uv[2 * p + 1], 10 * (((i - 1) / 2.0 * depth[p] + 2) / z) + 5, 1e-3) << p;
  }
  // Without degenerate pixels the status is 0; vertices of depth 0 are (0, 0, 0) whatever R and t.
  std::vector<float> xyz(66, 42.0f);
  // The model still turns pixel 9's z into 0, but vertices are not divided by z, so there is
  // nothing to warn about.
  EXPECT_EQ(zpkProjMapPlane(depth.data(), size, 22, xyz.data(), 132, ident, t, nullptr, nullptr, spec.get()), ZPK_OK);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(xyz[9 + k], 0.0f);
    EXPECT_EQ(xyz[42 + k], 0.0f);
  }
  EXPECT_FLOAT_EQ(xyz[0], (0 - 1) / 2.0f * 100 + 1);
  EXPECT_FLOAT_EQ(xyz[2], 100 - 200);
  // A row of depth 0 only (the whole-block short cut in the blocked classes).
  std::vector<uint16_t> none(22, 0);
  // The status is 0 here: a missing depth is not a zero divisor, even though 0 is what it holds.
  ASSERT_EQ(zpkProjMapPlane(none.data(), size, 22, uv.data(), 88, ident, t, nullptr, &ti, spec.get()), ZPK_OK);
  EXPECT_EQ(std::count(uv.begin(), uv.end(), -1.0f), 44);
}

TEST_P(ProjClassTest, PlaneInsideGuardPagesWithBottomUpAndUnalignedSteps) {
  const ZpkProjIntrinsics si{3, 6, 3, 1};
  // Widths below, at and above one and two groups of eight, so the end of a row falls at different
  // places in a group.
  for (int32_t w : {1, 7, 8, 13, 16, 21}) {
    SCOPED_TRACE(w);
    const ZpkRoiSize size{w, 3};
    SpecBuffer spec(size);
    ASSERT_EQ(zpkProjSpecInit(size, &si, nullptr, spec.get()), ZPK_OK);
    // Depth rows packed against the trailing guard, read bottom-up through a negative step.
    GuardedBuffer depthBuf(2 * w * 3, GuardedBuffer::Place::Tail);
    uint16_t* depth = reinterpret_cast<uint16_t*>(depthBuf.data());
    for (int k = 0; k < w * 3; ++k) depth[k] = static_cast<uint16_t>(k + 1);
    // Vertex rows with a step of 12 w + 2 bytes: rows start at unaligned addresses.
    const int32_t step = 12 * w + 2;
    // The last row is not given the 2 spare bytes of the step, so a write beyond its 12 w bytes
    // lands in the guard page.
    GuardedBuffer outBuf(static_cast<std::size_t>(step) * 2 + 12 * w, GuardedBuffer::Place::Tail);
    // The pointer names the last row in memory and the step is negative, so image row i is read
    // from lastRow - i * w. A step treated as unsigned would leave the buffer.
    const uint16_t* lastRow = depth + 2 * w;
    ASSERT_EQ(zpkProjMapPlane(lastRow, size, -2 * w, reinterpret_cast<float*>(outBuf.data()), step, nullptr, nullptr,
                              nullptr, nullptr, spec.get()),
              ZPK_OK);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < w; ++j) {
        float v[3];
        // Copied out, because with this step the floats of the middle row are not aligned and must
        // not be read through a float pointer.
        std::memcpy(v, outBuf.data() + i * step + 12 * j, 12);
        const float d = static_cast<float>(lastRow[j - i * w]);
        EXPECT_FLOAT_EQ(v[2], d);
        EXPECT_NEAR(v[0], (j - 6) / 3.0f * d, 1e-4f * d);
        EXPECT_NEAR(v[1], (i - 1) / 3.0f * d, 1e-4f * d);
      }
  }
}

TEST_P(ProjClassTest, PlaneMatchesPointsOfTheSamePixels) {
  // 37 is 4 * 8 + 5, so the rows have a remainder.
  const ZpkRoiSize size{37, 9};
  const ZpkProjIntrinsics si{40, 18.2f, 41, 4.3f}, ti{900, 20, 905, 5};
  const ZpkProjDistortion sd{-0.05f, 0.02f, 0.0005f, -0.0003f, 0.001f}, td{0.08f, -0.15f, 0.0006f, 0.0004f, 0.05f};
  const float r[9] = {0.99998629f, 0, -0.00523596f, 0, 1, 0, 0.00523596f, 0, 0.99998629f};
  const float t[3] = {-25, 0.1f, 0.2f};
  SpecBuffer spec(size);
  ASSERT_EQ(zpkProjSpecInit(size, &si, &sd, spec.get()), ZPK_OK);
  std::vector<uint16_t> depth(size.width * size.height);
  std::vector<float> pts;
  for (int i = 0; i < size.height; ++i)
    for (int j = 0; j < size.width; ++j) {
      // Depth stays between 500 and 1192 and is never 0. At 0 the two calls differ by design: the
      // plane writes its invalid mark, while the point call maps the position as it stands.
      const uint16_t d = static_cast<uint16_t>(500 + 37 * i + 11 * j);
      depth[i * size.width + j] = d;
      // Appended row by row, so that point k and plane pixel k are the same pixel.
      pts.insert(pts.end(), {float(j), float(i), float(d)});
    }
  const int n = size.width * size.height;
  for (bool toPixels : {true, false}) {
    const int stride = toPixels ? 2 : 3;
    std::vector<float> plane(stride * n), points(stride * n);
    const ZpkProjIntrinsics* target = toPixels ? &ti : nullptr;
    ASSERT_EQ(zpkProjMapPlane(depth.data(), size, 2 * size.width, plane.data(), 4 * stride * size.width, r, t, &td,
                              target, spec.get()),
              ZPK_OK);
    ASSERT_EQ(zpkProjMapPoints(pts.data(), points.data(), n, &si, &sd, r, t, &td, target), ZPK_OK);
    // The tolerance is relative. The plane starts from rays stored in the spec and the point call
    // works them out anew, so their rounding differs.
    for (int k = 0; k < stride * n; ++k) EXPECT_NEAR(plane[k], points[k], 2e-5 * (std::fabs(points[k]) + 1)) << k;
  }
}

TEST_P(ProjClassTest, NotANumberAndInfiniteModelsGiveNumbersOrNaNNeverACrash) {
  const float inf = std::numeric_limits<float>::infinity();
  // A focal length of 0 makes its reciprocal infinite, and the other two models carry NaN or
  // infinity from the start.
  const ZpkProjIntrinsics bad[] = {{0, 1, 0, 1}, {kNaN, 1, 2, 1}, {inf, inf, 2, kNaN}};
  const ZpkProjDistortion nanDist{kNaN, 0, 0, 0, inf};
  const ZpkRoiSize size{13, 2};
  std::vector<uint16_t> depth(26, 500);
  depth[4] = 0;
  for (const ZpkProjIntrinsics& in : bad) {
    SpecBuffer spec(size);
    ASSERT_EQ(zpkProjSpecInit(size, &in, &nanDist, spec.get()), ZPK_OK);
    std::vector<float> uv(52);
    const ZpkResult st = zpkProjMapPlane(depth.data(), size, 26, uv.data(), 104, nullptr, nullptr, &nanDist, &in,
                                         spec.get());
    // Which of the two statuses comes back depends on whether a z is taken for zero, so both are
    // accepted.
    EXPECT_TRUE(st == ZPK_OK || st == ZPK_WARN_ZERO_DIVISOR) << st;
    EXPECT_EQ(uv[8], -1.0f);  // depth 0 stays invalid whatever the model
    ASSERT_EQ(zpkProjFillMap(uv.data(), 104, size, nullptr, 0, 0), ZPK_OK);
    // Validation has to turn NaN into -1 too. NaN fails both range comparisons, so a test for
    // values outside the range would let it through, while a test for values inside does not.
    for (float v : uv) EXPECT_TRUE(v == -1.0f || (v >= 0.0f && v < 1.0f));
    const float pts[6] = {1, 2, kNaN, 3, 4, inf};
    float out[4];
    EXPECT_EQ(zpkProjMapPoints(pts, out, 2, &in, &nanDist, nullptr, nullptr, &nanDist, &in), ZPK_OK);
  }
}

// ---- UV map validation --------------------------------------------------------------------

TEST_P(ProjClassTest, FillMapKeepsOnlyTheUnitSquareAndValidDepth) {
  struct Entry {
    float u, v;
    uint16_t depth;
    // Holds for the run with depth. Without depth, the unit square alone decides.
    bool kept;
  };
  const Entry table[] = {
      {0, 0, 1, true},           {0.999f, 0.999f, 1, true}, {1, 0.5f, 1, false},          {0.5f, 1, 1, false},
      {-0.0001f, 0.5f, 1, false}, {-1, -1, 1, false},        {0.5f, 0.5f, 0, false},        {0.5f, 0.5f, 65535, false},
      {0.5f, 0.5f, 65534, true}, {kNaN, 0.5f, 1, false},    {0.25f, kNaN, 1, false},       {0.5f, -0.0f, 7, true},
      {0.3f, 0.3f, 2, true},     {0.9f, 0.1f, 3, true},     {2e9f, 0.1f, 3, false}};
  // With 65535 passed as the invalid depth, 0 is refused as well and 65534 is kept. The square
  // includes 0 and excludes 1, and -0.0 counts as inside because it compares equal to 0.
  const int n = sizeof table / sizeof table[0];
  for (bool withDepth : {true, false}) {
    // One row, then the same entries as a column (rows at an unaligned step of 12 bytes).
    for (bool column : {false, true}) {
      SCOPED_TRACE(std::string(withDepth ? "depth" : "no depth") + (column ? " column" : " row"));
      const int32_t mapStep = column ? 12 : 8 * n, depthStep = column ? 2 : 2 * n;
      const ZpkRoiSize size = column ? ZpkRoiSize{1, n} : ZpkRoiSize{n, 1};
      // 20 n bytes are more than either arrangement needs: 8 n as a row and 12 n as a column.
      std::vector<uint8_t> map(static_cast<std::size_t>(12 * n + 8 * n));
      std::vector<uint16_t> depth(n);
      for (int k = 0; k < n; ++k) {
        const std::size_t at = static_cast<std::size_t>(column ? 12 * k : 8 * k);
        std::memcpy(&map[at], &table[k].u, 4);
        std::memcpy(&map[at + 4], &table[k].v, 4);
        depth[k] = table[k].depth;
      }
      ASSERT_EQ(zpkProjFillMap(reinterpret_cast<float*>(map.data()), mapStep, size, withDepth ? depth.data() : nullptr,
                               depthStep, 65535),
                ZPK_OK);
      for (int k = 0; k < n; ++k) {
        float uv[2];
        std::memcpy(uv, &map[static_cast<std::size_t>(column ? 12 * k : 8 * k)], 8);
        const bool inside = table[k].u >= 0 && table[k].u < 1 && table[k].v >= 0 && table[k].v < 1;
        const bool kept = withDepth ? table[k].kept : inside;
        if (kept) {
          // Compared as bytes, so a kept entry must be left untouched, including the sign of -0.0.
          // u and v are the first 8 bytes of Entry.
          EXPECT_EQ(std::memcmp(uv, &table[k], 8), 0) << k;
        } else {
          EXPECT_EQ(uv[0], -1.0f) << k;
          EXPECT_EQ(uv[1], -1.0f) << k;
        }
      }
    }
  }
}

TEST_P(ProjClassTest, FillMapWithInvalidDepthZeroInvalidatesOnlyZero) {
  float map[6] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
  const uint16_t depth[3] = {0, 1, 65535};
  // With 0 as the invalid value, 65535 becomes an ordinary depth. It is refused only when the
  // caller names it.
  ASSERT_EQ(zpkProjFillMap(map, 24, {3, 1}, depth, 6, 0), ZPK_OK);
  EXPECT_EQ(map[0], -1.0f);
  EXPECT_EQ(map[2], 0.5f);
  EXPECT_EQ(map[4], 0.5f);
}

// ---- Allocation ---------------------------------------------------------------------------

TEST(ProjAlloc, BlocksAreAlignedAndLimitsHold) {
  for (int32_t n = 1; n < 300; n += 7) {
    void* b = zpkProjAllocBytes(n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
    // Writes the whole block, and for floats and doubles the last element, so that a block
    // allocated too small can show up as a fault.
    std::memset(b, 1, static_cast<std::size_t>(n));
    zpkProjFree(b);
    float* f = zpkProjAllocFloats(n);
    double* d = zpkProjAllocDoubles(n);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
    f[n - 1] = 1;
    d[n - 1] = 1;
    // Floats go back through zpkProjFree and doubles through zpkProjFreeMatrix.
    zpkProjFree(f);
    zpkProjFreeMatrix(d);
  }
  EXPECT_EQ(zpkProjAllocBytes(0), nullptr);
  EXPECT_EQ(zpkProjAllocBytes(-5), nullptr);
  EXPECT_EQ(zpkProjAllocFloats(0), nullptr);
  // 2^29 floats are 2^31 bytes, one more than an int32_t can hold. The 2^28 doubles below reach
  // the same size.
  EXPECT_EQ(zpkProjAllocFloats(536870912), nullptr);
  EXPECT_EQ(zpkProjAllocDoubles(-1), nullptr);
  EXPECT_EQ(zpkProjAllocDoubles(268435456), nullptr);
  zpkProjFree(nullptr);
  zpkProjFreeMatrix(nullptr);
}

TEST(ProjAlloc, MatrixStepsAndRefusals) {
  struct Row {
    int32_t columns, rows, step;
    bool block;
  };
  // The step is the row's bytes rounded up to a multiple of 64: five doubles are 40 and give 64,
  // nine are 72 and give 128. With 8 columns and 2^25 rows the step fits but the total is 2^31, so
  // the step is reported without a block. With 2^28 columns the row itself is too large and the
  // step is 0.
  const Row rows[] = {{5, 462, 64, true},      {8, 3, 64, true},        {9, 3, 128, true},       {12, 300, 128, true},
                      {0, 3, 0, false},        {3, 0, 0, false},        {-1, 3, 0, false},       {8, 33554432, 64, false},
                      {268435456, 1, 0, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.columns) + "x" + std::to_string(r.rows));
    // Starts at a value no case expects, so that a refusal that leaves the step unset is noticed.
    int32_t step = -7;
    double* m = zpkProjAllocMatrix64f(r.columns, r.rows, &step);
    EXPECT_EQ(step, r.step);
    EXPECT_EQ(m != nullptr, r.block);
    if (m) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 64, 0u);
      // Touches the last byte of the last row, padding included.
      reinterpret_cast<char*>(m)[static_cast<std::size_t>(step) * r.rows - 1] = 1;
    }
    zpkProjFreeMatrix(m);
  }
  // The step pointer is required: without it no block is returned, even for a valid size.
  EXPECT_EQ(zpkProjAllocMatrix64f(5, 5, nullptr), nullptr);
}

}  // namespace

namespace {

// The module carries its own kit core: none of its names may leave it, or another copy of the
// kit in the process would bind to it (or it to that copy's processor class).
TEST(ProjModule, LoadsAndExportsNoPrimitiveOrKitName) {
  // RTLD_NOW resolves the module's function references at load, so a missing one fails here and
  // not at a later call. RTLD_LOCAL keeps its names out of the lookups of other libraries.
  void* module = dlopen(KZTPROJECTION_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // The module's dependencies (the session, and the kit it links) may define these names; the
  // module itself must not.
  Dl_info own{};
  // The exported table certainly belongs to the module, so its address yields the module's load
  // base for the comparison below.
  ASSERT_NE(dladdr(dlsym(module, "KZTDLLExportTable"), &own), 0);
  for (const char* name : {"zpkInit", "zpkAlignedMalloc", "zpkProjMapPlane", "zpkProjSpecSize", "zpkDispatchIndex"}) {
    // dlsym on a handle also searches the library's dependencies, so finding a name proves nothing
    // by itself. What counts is which library's load base the address belongs to.
    void* found = dlsym(module, name);
    Dl_info where{};
    if (found && dladdr(found, &where)) {
      EXPECT_NE(where.dli_fbase, own.dli_fbase) << name << " " << where.dli_fname;
    }
  }
  dlclose(module);
}

}  // namespace
