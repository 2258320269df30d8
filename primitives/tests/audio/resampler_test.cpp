// The fixed polyphase resampler through its entries, once per class: sizes and the state's
// layout, the design's sums, the run's samples and times, seamless blocks, the refused
// arguments and states, and each class against class 0's arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "audio/AudioKernels.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

template <typename T>
T at(const std::vector<uint8_t>& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// A state built through the entry in a buffer of exactly the reported size.
struct State {
  std::vector<uint8_t> bytes;
  int32_t size = 0, length = 0, count = 0;
  const ZpkPolyphaseFixedState_16s* get() const {
    return reinterpret_cast<const ZpkPolyphaseFixedState_16s*>(bytes.data());
  }
  // Tap i of phase row phi, as a double.
  double tap(int phi, int i) const {
    const uint64_t rows = at<uint64_t>(bytes, 32);
    uint64_t row;
    std::memcpy(&row, reinterpret_cast<const void*>(rows + 8 * uint64_t(phi)), 8);
    if (at<int32_t>(bytes, 16) == 1) return reinterpret_cast<const float*>(row)[i];
    return reinterpret_cast<const int16_t*>(row)[i];
  }
  int n() const { return at<int32_t>(bytes, 12); }
  int taps(int phi) const { return phi == 0 ? 2 * n() + 1 : 2 * n(); }
};

State build(int32_t in, int32_t out, int32_t len, int32_t hint, float roll = 0.95f, float alpha = 9.0f) {
  State s;
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(in, out, len, &s.size, &s.length, &s.count, hint), ZPK_OK);
  s.bytes.assign(size_t(s.size), 0xA5);
  EXPECT_EQ(zpksResamplePolyphaseFixedInit_16s(in, out, len, roll, alpha,
                                               reinterpret_cast<ZpkPolyphaseFixedState_16s*>(s.bytes.data()), hint),
            ZPK_OK);
  return s;
}

// The same state as `s`, made by class 0's own set-up.
State classZero(const State& s, int32_t in, int32_t out, int32_t hint) {
  State ref = s;
  EXPECT_EQ(zpksResamplePolyphaseFixedInit_16s_cpu0(in, out, 64, 0.95f, 9.0f,
                                                    reinterpret_cast<ZpkPolyphaseFixedState_16s*>(ref.bytes.data()),
                                                    hint),
            ZPK_OK);
  return ref;
}

struct RunResult {
  ZpkResult status;
  std::vector<int16_t> out;
  double time;
};

RunResult run(const State& s, const std::vector<int16_t>& src, int32_t length, double time, float norm = 1.0f,
              size_t capacity = 0) {
  RunResult r;
  r.out.assign(capacity ? capacity : size_t(length) * 8 + 16, int16_t(0x7A7A));
  r.time = time;
  int32_t count = -1;
  r.status = zpksResamplePolyphaseFixed_16s(src.data(), length, r.out.data(), norm, &r.time, &count, s.get());
  if (r.status == ZPK_OK) r.out.resize(size_t(count));
  return r;
}

class Resampler : public PerClassTest {};

TEST_P(Resampler, SizesAndLayoutFor44100To16000) {
  int32_t size = 0, length = 0, count = 0;
  ASSERT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 64, &size, &length, &count, zpkAlgHintAccurate), ZPK_OK);
  EXPECT_EQ(size, 86168);
  EXPECT_EQ(length, 64);
  EXPECT_EQ(count, 160);
  ASSERT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 64, &size, &length, &count, 0), ZPK_OK);
  EXPECT_EQ(size, 75940);

  for (int32_t hint : {2, 1}) {
    // Exactly the reported size, ending at a guard page: nothing past it is written.
    ASSERT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 64, &size, &length, &count, hint), ZPK_OK);
    GuardedBuffer buf(static_cast<size_t>(size));
    std::memset(buf.data(), 0xA5, buf.size());
    auto* st = reinterpret_cast<ZpkPolyphaseFixedState_16s*>(buf.data());
    ASSERT_EQ(zpksResamplePolyphaseFixedInit_16s(44100, 16000, 64, 0.95f, 9.0f, st, hint), ZPK_OK);
    std::vector<uint8_t> b(buf.begin(), buf.end());
    const uint64_t base = reinterpret_cast<uintptr_t>(buf.data());
    EXPECT_EQ(at<int32_t>(b, 0), 441);
    EXPECT_EQ(at<int32_t>(b, 4), 160);
    EXPECT_EQ(at<float>(b, 8), hint == 2 ? 1.0f : 6.103515625e-05f);
    EXPECT_EQ(at<int32_t>(b, 12), 32);
    EXPECT_EQ(at<int32_t>(b, 16), hint == 2 ? 1 : 2);
    EXPECT_EQ(at<uint64_t>(b, 24), base + 48);
    EXPECT_EQ(at<uint64_t>(b, 32), base + 48 + 320);
    const uint64_t rows = base + 48 + 320 + 8 * 164, rowBytes = hint == 2 ? 4 * 68 : 2 * 72;
    for (int phi = 0; phi < 160; ++phi) EXPECT_EQ(at<uint64_t>(b, 368 + 8 * size_t(phi)), rows + phi * rowBytes) << phi;
    // The spare header bytes and the pointer table's spare slots are not written.
    EXPECT_EQ(at<uint32_t>(b, 20), 0xA5A5A5A5u);
    EXPECT_EQ(at<uint64_t>(b, 40), 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ(at<uint64_t>(b, 368 + 8 * 160), 0xA5A5A5A5A5A5A5A5ull);
  }
}

TEST_P(Resampler, ReducedRatesAndRoundedLengths) {
  const State a = build(48000, 16000, 64, 2), b = build(3, 1, 64, 2);
  ASSERT_EQ(a.size, b.size);
  EXPECT_EQ(a.count, 1);
  for (int i = 0; i < a.taps(0); ++i) EXPECT_EQ(a.tap(0, i), b.tap(0, i)) << i;
  EXPECT_EQ(at<int16_t>(a.bytes, 48), 3);

  struct Case {
    int32_t length, l4;
  } cases[] = {{61, 64}, {64, 64}, {1, 4}, {2, 4}, {5, 8}};
  for (const Case& c : cases) {
    int32_t size = 0, length = 0, count = 0;
    ASSERT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, c.length, &size, &length, &count, 2), ZPK_OK);
    EXPECT_EQ(length, c.l4) << c.length;
    const State s = build(44100, 16000, c.length, 2);
    EXPECT_EQ(s.n(), c.l4 / 2);
  }
  const State s61 = build(44100, 16000, 61, 2), s64 = build(44100, 16000, 64, 2);
  for (int phi : {0, 1, 77, 159})
    for (int i = 0; i < s64.taps(phi); ++i) ASSERT_EQ(s61.tap(phi, i), s64.tap(phi, i));
}

TEST_P(Resampler, StepTables) {
  struct Case {
    int32_t in, out;
  } cases[] = {{1, 3}, {3, 1}, {441, 160}, {160, 441}, {1, 1}, {7, 5}};
  for (const Case& c : cases) {
    const State s = build(c.in, c.out, 16, 2);
    const int64_t P = at<int32_t>(s.bytes, 0), Q = at<int32_t>(s.bytes, 4);
    for (int64_t phi = 0; phi < Q; ++phi) {
      const int64_t expect = (phi + P + Q - 1) / Q - (phi + Q - 1) / Q;
      EXPECT_EQ(at<int16_t>(s.bytes, 48 + 2 * size_t(phi)), expect) << c.in << "/" << c.out << " phase " << phi;
    }
  }
  const State up = build(1, 3, 16, 2);
  EXPECT_EQ(at<int16_t>(up.bytes, 48), 1);
  EXPECT_EQ(at<int16_t>(up.bytes, 50), 0);
  EXPECT_EQ(at<int16_t>(up.bytes, 52), 0);
}

// Every phase filter adds up to about 1 (x 16384 for fixed-point) going up, P/Q times that
// going down; each row is the prototype read at its phase's positions, symmetric about phase 0.
TEST_P(Resampler, TapSums) {
  struct Case {
    int32_t in, out, hint;
    double sum, tolerance;
  } cases[] = {{16000, 48000, 2, 1.0, 2e-3},      {16000, 48000, 0, 16384.0, 40.0}, {44100, 16000, 2, 2.75625, 6e-3},
               {44100, 16000, 0, 2.75625 * 16384, 100}, {1, 1, 2, 1.0, 1e-6},          {48000, 16000, 2, 3.0, 6e-3}};
  for (const Case& c : cases) {
    const State s = build(c.in, c.out, 64, c.hint);
    for (int phi = 0; phi < s.count; ++phi) {
      double sum = 0;
      for (int i = 0; i < s.taps(phi); ++i) sum += s.tap(phi, i);
      EXPECT_NEAR(sum, c.sum, c.tolerance) << c.in << "/" << c.out << " hint " << c.hint << " phase " << phi;
    }
    for (int phi = 1; phi < s.count; ++phi)
      for (int i = 0; i < 2 * s.n(); ++i) ASSERT_EQ(s.tap(phi, i), s.tap(s.count - phi, 2 * s.n() - 1 - i));
    for (int i = 0; i <= 2 * s.n(); ++i) ASSERT_EQ(s.tap(0, i), s.tap(0, 2 * s.n() - i));
  }
}

TEST_P(Resampler, RefusedSetUps) {
  int32_t size = 7, length = 7, count = 7;
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 64, nullptr, &length, &count, 2), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 64, &size, nullptr, &count, 2), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 64, &size, &length, nullptr, 2), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(0, 16000, 64, nullptr, &length, &count, 2), ZPK_ERR_NULL);
  for (auto [in, out, len] : {std::tuple{0, 16000, 64}, {44100, -1, 64}, {44100, 16000, 0}, {44100, 16000, -4}}) {
    EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(in, out, len, &size, &length, &count, 2), ZPK_ERR_SIZE);
    std::vector<uint8_t> buf(64, 0x11);
    EXPECT_EQ(zpksResamplePolyphaseFixedInit_16s(in, out, len, 0.95f, 9.0f,
                                                 reinterpret_cast<ZpkPolyphaseFixedState_16s*>(buf.data()), 2),
              ZPK_ERR_SIZE);
  }
  // Too large: coprime rates near 2^31; a step of 32768 input samples per output.
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(2147483647, 2147483646, 64, &size, &length, &count, 2), ZPK_ERR_RANGE);
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 2147483647, &size, &length, &count, 0), ZPK_ERR_RANGE);
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(32768, 1, 4, &size, &length, &count, 2), ZPK_ERR_RANGE);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(length, 7);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(32767, 1, 4, &size, &length, &count, 2), ZPK_OK);
  EXPECT_EQ(zpksResamplePolyphaseFixedInit_16s(44100, 16000, 64, 0.95f, 9.0f, nullptr, 2), ZPK_ERR_NULL);

  // Roll-off and alpha.
  struct Param {
    float roll, alpha;
    ZpkResult expect;
  } params[] = {{1.0f, 1.0f, ZPK_OK},
                {0.95f, 9.0f, ZPK_OK},
                {0.0f, 9.0f, ZPK_ERR_RANGE},
                {1.01f, 9.0f, ZPK_ERR_RANGE},
                {-0.5f, 9.0f, ZPK_ERR_RANGE},
                {0.95f, 0.99f, ZPK_ERR_RANGE},
                {std::numeric_limits<float>::quiet_NaN(), 9.0f, ZPK_ERR_RANGE},
                {0.95f, std::numeric_limits<float>::quiet_NaN(), ZPK_ERR_RANGE},
                {0.95f, std::numeric_limits<float>::infinity(), ZPK_ERR_RANGE}};
  ASSERT_EQ(zpksResamplePolyphaseFixedGetSize_16s(44100, 16000, 64, &size, &length, &count, 2), ZPK_OK);
  for (const Param& p : params) {
    std::vector<uint8_t> buf(size_t(size), 0x11);
    EXPECT_EQ(zpksResamplePolyphaseFixedInit_16s(44100, 16000, 64, p.roll, p.alpha,
                                                 reinterpret_cast<ZpkPolyphaseFixedState_16s*>(buf.data()), 2),
              p.expect)
        << p.roll << " " << p.alpha;
    if (p.expect != ZPK_OK) {
      for (uint8_t v : buf) ASSERT_EQ(v, 0x11);
    }
  }
}

// Where the single-precision count falls below Q x n, the row fill would read past the table:
// both primitives refuse before anything is written.
TEST_P(Resampler, CountBelowTheTableIsRefused) {
  // Output rates near 2^18 with length 260 (n = 130): the count's single-precision product falls
  // one below Q x n, inside the size limit.
  for (int32_t q : {258113, 258117, 258129}) {
    const int64_t n = 130;
    const int64_t m = int64_t((0.5f * float(q)) * (1e-5f + 260.0f)) + 1;
    ASSERT_LT(m, q * n);
    int32_t size = 7, length = 7, count = 7;
    EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(1, q, 260, &size, &length, &count, 2), ZPK_ERR_RANGE);
    EXPECT_EQ(size, 7);
    uint8_t buf[64];
    std::memset(buf, 0x22, sizeof buf);
    EXPECT_EQ(zpksResamplePolyphaseFixedInit_16s(1, q, 260, 0.95f, 9.0f,
                                                 reinterpret_cast<ZpkPolyphaseFixedState_16s*>(buf), 2),
              ZPK_ERR_RANGE);
    for (uint8_t v : buf) ASSERT_EQ(v, 0x22);
  }
  // Its neighbour, whose count is Q x n + 1, is sized.
  int32_t size = 0, length = 0, count = 0;
  EXPECT_EQ(zpksResamplePolyphaseFixedGetSize_16s(1, 258112, 260, &size, &length, &count, 2), ZPK_OK);
}

TEST_P(Resampler, ConstantThroughTheConverterRates) {
  const std::vector<int16_t> src(2000, 10000);
  {
    const State s = build(44100, 16000, 64, 2);
    const RunResult r = run(s, src, 1500, 32.0);
    ASSERT_EQ(r.status, ZPK_OK);
    EXPECT_EQ(r.out.size(), 545u);
    for (size_t i = 0; i < r.out.size(); ++i) ASSERT_EQ(r.out[i], 10000) << i;
    EXPECT_EQ(r.time, 1534.15625);
  }
  for (int32_t hint : {2, 0}) {
    const State s = build(16000, 48000, 64, hint);
    const RunResult r = run(s, src, 1500, 32.0);
    ASSERT_EQ(r.status, ZPK_OK);
    EXPECT_EQ(r.out.size(), 4500u);
    EXPECT_EQ(r.time, 1532.0);
    for (size_t i = 0; i < r.out.size(); ++i) {
      if (hint == 2) {
        ASSERT_EQ(r.out[i], 10000) << i;
      } else {
        ASSERT_NEAR(r.out[i], 10000, 4) << i;
      }
    }
  }
  // Norm 0.98 scales every output before rounding.
  const State s = build(16000, 48000, 64, 2);
  const RunResult r = run(s, src, 100, 32.0, 0.98f);
  for (int16_t v : r.out) ASSERT_EQ(v, 9800);
}

// h = 0 uses row 0 centred on sample e; h = Q uses row 0 centred on sample e + 1.
TEST_P(Resampler, WholeAndAlmostWholeTimes) {
  const State s = build(16000, 48000, 64, 2);
  const double centre = s.tap(0, 32);
  for (auto [time, impulse] : {std::pair{40.0, 40}, {40.9, 41}}) {
    std::vector<int16_t> src(200, 0);
    src[size_t(impulse)] = 20000;
    const RunResult r = run(s, src, 3, time);
    ASSERT_EQ(r.status, ZPK_OK);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out[0], int16_t(std::lround(20000 * centre))) << time;
  }
  // A length that covers no grid position: no output, the time comes back the same.
  std::vector<int16_t> src(200, 0);
  const RunResult r = run(s, src, 1, 40.9);
  ASSERT_EQ(r.status, ZPK_OK);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.time, 40.9);
}

// A 440 Hz sine comes out as the same sine at the output rate, output k at input position
// time + k x P / Q, within one unit.
TEST_P(Resampler, SineWithinOneUnit) {
  struct Case {
    int32_t in, out;
  } cases[] = {{44100, 16000}, {16000, 48000}, {48000, 16000}};
  for (const Case& c : cases) {
    std::vector<int16_t> src(6000);
    const double w = 2 * M_PI * 440.0 / c.in;
    for (size_t i = 0; i < src.size(); ++i) src[i] = int16_t(std::lround(8000 * std::sin(w * double(i))));
    const State s = build(c.in, c.out, 64, 2);
    const RunResult r = run(s, src, 5000, 32.0, 1.0f, 20000);
    ASSERT_EQ(r.status, ZPK_OK);
    const double step = double(c.in) / c.out;
    for (size_t k = 0; k < r.out.size(); ++k) {
      const double ideal = 8000 * std::sin(w * (32.0 + double(k) * step));
      ASSERT_NEAR(r.out[k], ideal, 1.5) << c.in << "/" << c.out << " output " << k;
    }
  }
}

// A stream cut into blocks of random lengths, driven as the audio converter drives it, equals
// one long run sample for sample.
TEST_P(Resampler, BlocksAreSeamless) {
  struct Case {
    int32_t in, out, hint;
  } cases[] = {{44100, 16000, 2}, {16000, 48000, 2}, {48000, 16000, 0}, {22050, 16000, 2}};
  for (const Case& c : cases) {
    const State s = build(c.in, c.out, 64, c.hint);
    const size_t total = 30000;
    std::vector<int16_t> signal(total + 32, 0);
    uint32_t x = 12345;
    for (size_t i = 32; i < signal.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      signal[i] = int16_t(std::lround(9000 * std::sin(double(i) * 0.01) + double(int32_t(x >> 20) - 2048)));
    }
    const RunResult whole = run(s, signal, int32_t(total - 32), 32.0, 0.98f, total * 4);
    ASSERT_EQ(whole.status, ZPK_OK);

    std::vector<int16_t> buf(32 + 4098, 0), out;
    std::vector<int16_t> block(size_t(std::ceil(4096.0 * c.out / c.in)) + 8);
    size_t fed = 32, wp = 32;
    double time = 32.0;
    while (fed < signal.size()) {
      x = x * 1664525u + 1013904223u;
      const size_t room = 4096 - wp, take = std::min<size_t>({room, signal.size() - fed, 1 + (x >> 8) % 1500});
      std::memcpy(buf.data() + wp, signal.data() + fed, take * 2);
      fed += take, wp += take;
      const int32_t len = int32_t(wp) - 32 - int32_t(std::floor(time));
      if (len <= 0) continue;
      int32_t count = 0;
      ASSERT_EQ(zpksResamplePolyphaseFixed_16s(buf.data(), len, block.data(), 0.98f, &time, &count, s.get()), ZPK_OK);
      out.insert(out.end(), block.begin(), block.begin() + count);
      const int64_t shift = int64_t(std::floor(time)) - 32;
      std::memmove(buf.data(), buf.data() + shift, (wp - size_t(shift)) * 2);
      wp -= size_t(shift);
      time -= double(shift);
    }
    ASSERT_GT(out.size(), whole.out.size() * 9 / 10);
    const size_t common = std::min(out.size(), whole.out.size());
    for (size_t i = 0; i < common; ++i) ASSERT_EQ(out[i], whole.out[i]) << c.in << "/" << c.out << " sample " << i;
  }
}

// A hand-built state of one phase and the taps 0 0 1 0 0 shows the output rounding exactly.
std::vector<uint8_t> unitState(bool floating) {
  // P = Q = 1, n = 2: A = 8, B = 4, S = 8 (either format); row at 48 + 16 + 32 = 96.
  std::vector<uint8_t> b(96 + 8 * 4, 0);
  const uintptr_t base = reinterpret_cast<uintptr_t>(b.data());
  auto put = [&](size_t off, auto v) { std::memcpy(b.data() + off, &v, sizeof v); };
  put(0, int32_t(1)), put(4, int32_t(1)), put(8, floating ? 1.0f : 6.103515625e-05f), put(12, int32_t(2));
  put(16, int32_t(floating ? 1 : 2)), put(24, uint64_t(base + 48)), put(32, uint64_t(base + 64));
  put(48, int16_t(1)), put(64, uint64_t(base + 96));
  if (floating) put(96 + 8, 1.0f);
  else put(96 + 4, int16_t(16384));
  return b;
}

TEST_P(Resampler, OutputRoundingAndSaturation) {
  struct Case {
    int16_t sample;
    float norm;
    int16_t expect;
  } cases[] = {{5, 0.5f, 3},          {-5, 0.5f, -3},         {3, 0.5f, 2},          {-3, 0.5f, -2},
               {32767, 2.0f, 32767},  {-32768, 2.0f, -32768}, {32767, 1.0f, 32767},  {-32768, 1.0f, -32768},
               {1, 0.49999997f, 0},   {10000, 0.98f, 9800},   {-1, 0.5f, -1},        {20000, -2.0f, -32768}};
  for (bool floating : {true, false}) {
    const std::vector<uint8_t> st = unitState(floating);
    for (const Case& c : cases) {
      std::vector<int16_t> src(8, 0);
      src[2] = c.sample;  // the window starts at e - n = 0 for time 2.0
      int16_t out[4] = {0, 0, 0, 0};
      double time = 2.0;
      int32_t count = 0;
      ASSERT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 1, out, c.norm, &time, &count,
                                               reinterpret_cast<const ZpkPolyphaseFixedState_16s*>(st.data())),
                ZPK_OK);
      ASSERT_EQ(count, 1);
      EXPECT_EQ(out[0], c.expect) << c.sample << " x " << c.norm << (floating ? " floating" : " fixed");
      EXPECT_EQ(time, 3.0);
    }
  }
}

TEST_P(Resampler, RefusedRuns) {
  const State s = build(44100, 16000, 64, 2);
  std::vector<int16_t> src(400, 100);
  int16_t dst[64];
  double time = 32.0;
  int32_t count = -7;
  auto untouched = [&](double t0) {
    for (int16_t v : dst) ASSERT_EQ(v, int16_t(0x5555));
    EXPECT_EQ(count, -7);
    if (std::isnan(t0)) EXPECT_TRUE(std::isnan(time));
    else EXPECT_EQ(time, t0);
  };
  std::fill(std::begin(dst), std::end(dst), int16_t(0x5555));
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 10, dst, 1.0f, &time, &count, nullptr), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(nullptr, 10, dst, 1.0f, &time, &count, s.get()), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 10, nullptr, 1.0f, &time, &count, s.get()), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 10, dst, 1.0f, nullptr, &count, s.get()), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 10, dst, 1.0f, &time, nullptr, s.get()), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(nullptr, 0, dst, 1.0f, &time, &count, s.get()), ZPK_ERR_NULL);
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 0, dst, 1.0f, &time, &count, s.get()), ZPK_ERR_SIZE);
  EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), -3, dst, 1.0f, &time, &count, s.get()), ZPK_ERR_SIZE);
  untouched(32.0);
  for (double t : {-1.0, -1e-300, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   2147483648.0, 1e300}) {
    time = t;
    EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 10, dst, 1.0f, &time, &count, s.get()), ZPK_ERR_RANGE) << t;
    untouched(t);
  }
  // Headers the set-up never builds.
  struct Edit {
    size_t offset;
    int32_t value;
  } edits[] = {{0, 0}, {0, -441}, {4, 0}, {4, -1}, {12, 0}, {12, -32}, {16, 0}, {16, 3}, {16, -1}};
  for (const Edit& e : edits) {
    State bad = s;
    // The copy's pointers still name the original's tables, which stay alive and unchanged.
    std::memcpy(bad.bytes.data() + e.offset, &e.value, 4);
    time = 32.0;
    EXPECT_EQ(zpksResamplePolyphaseFixed_16s(src.data(), 10, dst, 1.0f, &time, &count, bad.get()), ZPK_ERR_RANGE)
        << e.offset << " " << e.value;
    untouched(32.0);
  }
}

// Every class against class 0's arithmetic: taps within one unit in the last place, samples
// within one, times equal (class 6's last bit aside), the same counts.
TEST_P(Resampler, ClassesAgreeWithClassZero) {
  struct Case {
    int32_t in, out, hint;
  } cases[] = {{44100, 16000, 2}, {16000, 48000, 2}, {48000, 16000, 2}, {44100, 16000, 0}, {11025, 16000, 2}};
  for (const Case& c : cases) {
    const State s = build(c.in, c.out, 64, c.hint);
    const State ref = classZero(s, c.in, c.out, c.hint);
    for (int phi = 0; phi < s.count; ++phi)
      for (int i = 0; i < s.taps(phi); ++i) {
        const double a = s.tap(phi, i), b = ref.tap(phi, i);
        if (c.hint == 2) {
          ASSERT_LE(std::fabs(a - b), std::fabs(std::nextafter(float(b), 2.0f) - float(b))) << phi << " " << i;
        } else {
          ASSERT_LE(std::fabs(a - b), 1.0) << phi << " " << i;
        }
      }
    std::vector<int16_t> src(9000);
    for (size_t i = 0; i < src.size(); ++i) src[i] = int16_t(std::lround(30000 * std::sin(double(i) * 0.37)));
    for (double t0 : {32.0, 32.37, 33.999}) {
      const RunResult r = run(s, src, 8000, t0, 0.98f, 40000);
      double time = t0;
      int32_t count = 0;
      std::vector<int16_t> out(40000);
      ASSERT_EQ(zpksResamplePolyphaseFixed_16s_cpu0(src.data(), 8000, out.data(), 0.98f, &time, &count, ref.get()), ZPK_OK);
      ASSERT_EQ(r.status, ZPK_OK);
      ASSERT_EQ(int32_t(r.out.size()), count);
      for (int32_t k = 0; k < count; ++k) ASSERT_LE(std::abs(r.out[size_t(k)] - out[size_t(k)]), 1) << k;
      if (cls() == 6) EXPECT_DOUBLE_EQ(r.time, time);
      else EXPECT_EQ(r.time, time);
    }
  }
}

// A source holding exactly the samples a run may read (from the first window's start through
// n samples past the block), against a guard page at either end, loud enough to saturate:
// every class reads nothing outside it and agrees with class 0 within one.
TEST_P(Resampler, RunsReadOnlyTheirWindowsAndAgreeWithClassZero) {
  struct Case {
    int32_t in, out, hint;
  } cases[] = {{16000, 48000, 2}, {8000, 48000, 2}, {16000, 16000, 2}, {44100, 16000, 2}, {16000, 48000, 0}};
  for (const Case& c : cases) {
    const State s = build(c.in, c.out, 64, c.hint);
    const State ref = classZero(s, c.in, c.out, c.hint);
    const int32_t n = s.n();
    // Lengths whose outputs end on a whole batch of periods and a few past it.
    for (const auto& [length, t0] : {std::pair{704, 32.0}, std::pair{701, 32.0}, std::pair{700, 32.5},
                                     std::pair{704, 32.99}}) {
      const int64_t e = int64_t(t0);
      const int64_t q = c.out / std::gcd(c.in, c.out);
      const int64_t h = int64_t(double(q) * (t0 - double(e)) + 0.5);
      const int64_t first = h == 0 ? e - n : e + 1 - n, last = e + length + n - 1;
      for (GuardedBuffer::Place place : {GuardedBuffer::Place::Head, GuardedBuffer::Place::Tail}) {
        GuardedBuffer buf(size_t(last - first + 1) * 2, place);
        int16_t* window = reinterpret_cast<int16_t*>(buf.data());
        for (int64_t i = 0; i <= last - first; ++i)
          window[i] = int16_t(std::lround(32767 * std::sin(double(i) * 0.05) + (i % 7 == 0 ? 0.0 : -0.4)));
        const int16_t* src = window - first;
        std::vector<int16_t> out(size_t(length) * 6 + 8), want(out.size());
        double time = t0, wantTime = t0;
        int32_t count = 0, wantCount = 0;
        ASSERT_EQ(zpksResamplePolyphaseFixed_16s(src, length, out.data(), 1.7f, &time, &count, s.get()), ZPK_OK);
        ASSERT_EQ(zpksResamplePolyphaseFixed_16s_cpu0(src, length, want.data(), 1.7f, &wantTime, &wantCount, ref.get()),
                  ZPK_OK);
        ASSERT_EQ(count, wantCount) << c.in << " to " << c.out;
        for (int32_t k = 0; k < count; ++k)
          ASSERT_LE(std::abs(out[size_t(k)] - want[size_t(k)]), 1) << c.in << " to " << c.out << " output " << k;
        EXPECT_GT(std::count(out.begin(), out.begin() + count, int16_t(32767)), 0) << c.in << " to " << c.out;
        if (cls() == 6) EXPECT_DOUBLE_EQ(time, wantTime);
        else EXPECT_EQ(time, wantTime);
      }
    }
  }
}

// The class's in-place scaling and zeroing of doubles, which the set-up calls directly.
TEST_P(Resampler, InPlaceScalingOfDoubles) {
  using Mul = ZpkResult (*)(double, double*, int32_t);
  using Zero = ZpkResult (*)(double*, int32_t);
  const Mul mul[8] = {zpksMulC_64f_I_cpu0, zpksMulC_64f_I_cpu1, zpksMulC_64f_I_cpu2, zpksMulC_64f_I_cpu3,
                      zpksMulC_64f_I_cpu4, zpksMulC_64f_I_cpu5, zpksMulC_64f_I_cpu6, zpksMulC_64f_I_cpu7};
  const Zero zero[8] = {zpkZeroDoubles_cpu0, zpkZeroDoubles_cpu1, zpkZeroDoubles_cpu2, zpkZeroDoubles_cpu3,
                        zpkZeroDoubles_cpu4, zpkZeroDoubles_cpu5, zpkZeroDoubles_cpu6, zpkZeroDoubles_cpu7};
  double one = 1.0;
  EXPECT_EQ(mul[cls()](2.0, nullptr, 4), ZPK_ERR_NULL);
  EXPECT_EQ(mul[cls()](2.0, &one, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(zero[cls()](nullptr, 4), ZPK_ERR_NULL);
  EXPECT_EQ(zero[cls()](&one, -1), ZPK_ERR_SIZE);
  EXPECT_EQ(one, 1.0);
  for (int32_t n : {1, 2, 3, 7, 8, 9, 31, 300000}) {
    for (size_t off : {0, 4}) {  // an address not 8-byte aligned too
      GuardedBuffer buf(size_t(n) * 8 + off);
      double* v = reinterpret_cast<double*>(buf.data() + off);
      auto fill = [&] {
        for (int32_t i = 0; i < n; ++i) {
          const double x = 1.0 + i * 0.25;
          std::memcpy(v + i, &x, 8);
        }
      };
      auto value = [&](int32_t i) {
        double x;
        std::memcpy(&x, v + i, 8);
        return x;
      };
      fill();
      ASSERT_EQ(mul[cls()](1.0, v, n), ZPK_OK);
      ASSERT_EQ(value(n - 1), 1.0 + (n - 1) * 0.25);
      ASSERT_EQ(mul[cls()](-3.0, v, n), ZPK_OK);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(value(i), -3.0 * (1.0 + i * 0.25));
      ASSERT_EQ(mul[cls()](0.0, v, n), ZPK_OK);
      for (int32_t i = 0; i < n; ++i) ASSERT_EQ(value(i), 0.0);
    }
  }
}

ZPK_INSTANTIATE_PER_CLASS(Resampler);

}  // namespace
