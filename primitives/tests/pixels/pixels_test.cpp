// The pixel family through its entries, once per class: each kernel against a plain per-pixel
// reference for counts 1 to 40 with the destination ending at a guard page and sentinels before
// it, in-place forms, the fourth channel kept where asked, and the refused arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "GuardedBuffer.h"
#include "PerClass.h"
#include "zpk/pixels.h"

namespace {

using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// A xorshift generator: the state is passed by reference and moves on with each call, so a fixed
// seed gives the same data in every run. The seed must not be zero, because zero maps to itself
// and would yield nothing but zeros.
uint32_t nextRandom(uint32_t& x) {
  x ^= x << 13, x ^= x >> 17, x ^= x << 5;
  return x;
}
// Advances the caller's seed by one step per byte, so successive calls return different data.
std::vector<uint8_t> randomBytes(size_t n, uint32_t& seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(nextRandom(seed));
  return v;
}

// A run kernel: fills `dst` (dstBytes, at the end of a guarded buffer) from `src`, and the same
// written by the reference into `want` (which starts as the destination's old bytes).
struct RunCase {
  // Shown in failure messages, and for CopyChannelToC4_8u also compared by the test to choose the
  // length of the destination. Renaming that case needs the same change there.
  const char* name;
  // Bytes per pixel on each side. The fills and masked sets read just the first source element or
  // pixel as their value, although the test supplies n of them.
  size_t srcBytesPer, dstBytesPer;
  // Kernels without a mask ignore that argument, so one signature serves all cases.
  std::function<ZpkResult(const uint8_t* src, uint8_t* dst, const uint8_t* mask, int32_t n)> call;
  // Writes only what the kernel may change. Everything else in `want` keeps its old value, and
  // this is how skipped pixels and channels are checked.
  std::function<void(const uint8_t* src, uint8_t* want, const uint8_t* mask, int32_t n)> reference;
};

// Copies the bytes out, so the pointer needs no particular alignment for T.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Pairs each kernel with a byte-wise loop that gives the expected result. A new run kernel needs
// only an entry here, provided that it writes its n pixels contiguously and returns ZPK_OK for
// counts from 1.
std::vector<RunCase> runCases() {
  std::vector<RunCase> c;
  // Builds a case for a fill by whole pixels. `tag` is there only for its type, which selects the
  // pointer casts. The inner lambdas capture fn and px by value because they are called long after
  // this helper has returned.
  auto fillPx = [&](const char* name, size_t px, auto fn, auto tag) {
    using T = decltype(tag);
    c.push_back({name, px, px,
                 [fn](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) {
                   return fn(reinterpret_cast<const T*>(s), reinterpret_cast<T*>(d), n);
                 },
                 [px](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                   for (int32_t i = 0; i < n; ++i) std::memcpy(w + i * px, s, px);
                 }});
  };
  // The second argument is channels times element size, so 16u_C3 is 6 and 32s_C4 is 16. It must
  // match the entry, since both the buffer sizes and the reference use it.
  fillPx("FillPixels_8u_C3", 3, zpkFillPixels_8u_C3, uint8_t{});
  fillPx("FillPixels_8u_C4", 4, zpkFillPixels_8u_C4, uint8_t{});
  fillPx("FillPixels_16u_C3", 6, zpkFillPixels_16u_C3, uint16_t{});
  fillPx("FillPixels_16u_C4", 8, zpkFillPixels_16u_C4, uint16_t{});
  fillPx("FillPixels_32s_C3", 12, zpkFillPixels_32s_C3, int32_t{});
  fillPx("FillPixels_32s_C4", 16, zpkFillPixels_32s_C4, int32_t{});
  // The single-element fills take their value directly, not through a pointer, so the first source
  // element is loaded before the call.
  c.push_back({"Fill_8u", 1, 1, [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) { return zpkFill_8u(s[0], d, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) { std::memset(w, s[0], size_t(n)); }});
  c.push_back({"Fill_16s", 2, 2,
               [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) {
                 return zpkFill_16s(load<int16_t>(s), reinterpret_cast<int16_t*>(d), n);
               },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                 for (int32_t i = 0; i < n; ++i) std::memcpy(w + 2 * i, s, 2);
               }});
  c.push_back({"Fill_32s", 4, 4,
               [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) {
                 return zpkFill_32s(load<int32_t>(s), reinterpret_cast<int32_t*>(d), n);
               },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                 for (int32_t i = 0; i < n; ++i) std::memcpy(w + 4 * i, s, 4);
               }});
  // Writes channel 0 of each four-byte pixel and leaves the other three as they were. With n = 3
  // that means bytes 0, 4 and 8.
  c.push_back({"CopyChannelToC4_8u", 1, 4,
               [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) { return zpkCopyChannelToC4_8u(s, d, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                 for (int32_t i = 0; i < n; ++i) w[4 * i] = s[i];
               }});
  // The opposite move: byte 0 of each four-byte pixel is packed into consecutive bytes.
  c.push_back({"CopyChannelFromC4_8u", 4, 1,
               [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) { return zpkCopyChannelFromC4_8u(s, d, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                 for (int32_t i = 0; i < n; ++i) w[i] = s[4 * i];
               }});
  // Any nonzero mask byte selects the pixel, not just 255; where the mask is zero the old
  // destination value has to survive.
  c.push_back({"SetMasked_8u_C1", 1, 1,
               [](const uint8_t* s, uint8_t* d, const uint8_t* m, int32_t n) { return zpkSetMasked_8u_C1(s[0], d, m, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t* m, int32_t n) {
                 for (int32_t i = 0; i < n; ++i)
                   if (m[i]) w[i] = s[0];
               }});
  // One mask byte decides for all three channels, so the mask advances by 1 while the destination
  // advances by 3.
  c.push_back({"SetMasked_8u_C3", 3, 3,
               [](const uint8_t* s, uint8_t* d, const uint8_t* m, int32_t n) { return zpkSetMasked_8u_C3(s, d, m, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t* m, int32_t n) {
                 for (int32_t i = 0; i < n; ++i)
                   if (m[i]) std::memcpy(w + 3 * i, s, 3);
               }});
  // Same mask rule as the masked sets, but the value comes from the source pixel at the same
  // index.
  c.push_back({"CopyMasked_8u_C1", 1, 1,
               [](const uint8_t* s, uint8_t* d, const uint8_t* m, int32_t n) { return zpkCopyMasked_8u_C1(s, d, m, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t* m, int32_t n) {
                 for (int32_t i = 0; i < n; ++i)
                   if (m[i]) w[i] = s[i];
               }});
  c.push_back({"CopyMasked_8u_C3", 3, 3,
               [](const uint8_t* s, uint8_t* d, const uint8_t* m, int32_t n) { return zpkCopyMasked_8u_C3(s, d, m, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t* m, int32_t n) {
                 for (int32_t i = 0; i < n; ++i)
                   if (m[i]) std::memcpy(w + 3 * i, s + 3 * i, 3);
               }});
  // Three of the four bytes are copied. The fourth stays in `want` as the old random value, so a
  // kernel that stores whole pixels without restoring it fails.
  c.push_back({"CopyKeepAlpha_8u_C4", 4, 4,
               [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) { return zpkCopyKeepAlpha_8u_C4(s, d, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                 for (int32_t i = 0; i < n; ++i) std::memcpy(w + 4 * i, s + 4 * i, 3);
               }});
  // Here the first three channels are 6 of the 8 bytes.
  c.push_back({"CopyKeepAlpha_16u_C4", 8, 8,
               [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) {
                 return zpkCopyKeepAlpha_16u_C4(reinterpret_cast<const uint16_t*>(s), reinterpret_cast<uint16_t*>(d), n);
               },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                 for (int32_t i = 0; i < n; ++i) std::memcpy(w + 8 * i, s + 8 * i, 6);
               }});
  // The gray value goes into all four channels, the fourth included, so this is not a fill with a
  // constant alpha.
  c.push_back({"GrayToFourChannelsRow_8u_C1C4", 1, 4,
               [](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) { return zpkGrayToFourChannelsRow_8u_C1C4(s, d, n); },
               [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                 for (int32_t i = 0; i < n; ++i) std::memset(w + 4 * i, s[i], 4);
               }});
  // Both values of the flag must give the same pixels, so they share the name and the reference.
  // The lambda copies the flag since the loop variable is gone by the time of the call. For n = 3
  // the output holds source pixels 2, 1, 0.
  for (uint32_t streaming : {0u, 1u})
    c.push_back({"ReverseRowCopy_32s_C4", 16, 16,
                 [streaming](const uint8_t* s, uint8_t* d, const uint8_t*, int32_t n) {
                   return zpkReverseRowCopy_32s_C4(reinterpret_cast<const int32_t*>(s), reinterpret_cast<int32_t*>(d), n,
                                                   streaming);
                 },
                 [](const uint8_t* s, uint8_t* w, const uint8_t*, int32_t n) {
                   for (int32_t i = 0; i < n; ++i) std::memcpy(w + 16 * i, s + 16 * (n - 1 - i), 16);
                 }});
  return c;
}

using Pixels = PerClassTest;

TEST_P(Pixels, EveryRunKernelWritesExactlyItsPixels) {
  // One seed runs through all cases, so the data of a case depends on those before it; inserting a
  // kernel changes the bytes later ones see.
  uint32_t seed = 31;
  for (const RunCase& rc : runCases()) {
    SCOPED_TRACE(rc.name);
    for (int32_t n = 1; n <= 40; ++n) {
      // Number of bytes placed in front of the destination, to be checked for stray writes after
      // the call.
      for (size_t lead : {size_t(0), size_t(1), size_t(8)}) {
        const size_t dBytes = size_t(n) * rc.dstBytesPer;
        // The reference and the kernel see the same old destination bytes.
        // The channel move writes every fourth byte, the last at 4(n - 1).
        const size_t span = std::string(rc.name) == "CopyChannelToC4_8u" ? 4 * size_t(n) - 3 : dBytes;
        // For the channel move with n = 3 the span is 9 bytes, not 12, so the buffer ends on the
        // last byte the kernel may write. Storing a whole last pixel would cross into the guard
        // page.
        GuardedBuffer db(span + lead);
        const std::vector<uint8_t> old = randomBytes(db.size(), seed);
        std::memcpy(db.data(), old.data(), old.size());
        uint8_t* d = db.data() + lead;
        const std::vector<uint8_t> src = randomBytes(size_t(n) * rc.srcBytesPer, seed);
        std::vector<uint8_t> mask = randomBytes(size_t(n), seed);
        // Even mask bytes become 0 and odd ones keep their value. About half the pixels are
        // selected, by many different nonzero values, which catches a kernel that tests just one
        // bit or compares with 255.
        for (auto& m : mask) m = m & 1 ? m : 0;
        // Starts from the same old bytes as the real destination but without the lead, so index 0
        // corresponds to d.
        std::vector<uint8_t> want(old.begin() + lead, old.end());
        rc.reference(src.data(), want.data(), mask.data(), n);
        // The source sits at the head of its guarded buffer, so a kernel that loads from before
        // its first byte is caught.
        GuardedBuffer sb(src.size(), GuardedBuffer::Place::Head);
        std::memcpy(sb.data(), src.data(), src.size());
        ASSERT_EQ(rc.call(sb.data(), d, mask.data(), n), ZPK_OK) << n;
        // Compares the whole span, including skipped pixels and kept channels, where a write of
        // the wrong value would otherwise go unseen.
        ASSERT_EQ(std::memcmp(d, want.data(), span), 0) << "n " << n << " lead " << lead;
        ASSERT_EQ(std::memcmp(db.data(), old.data(), lead), 0);
      }
    }
  }
}

// Uses the copying form as the reference, which the run-kernel test checks on its own. Odd counts
// have a middle pixel that must stay in place.
TEST_P(Pixels, ReverseInPlaceMatchesTheCopy) {
  uint32_t seed = 3;
  for (int32_t n = 1; n <= 33; ++n) {
    std::vector<int32_t> row(size_t(n) * 4), copy(row.size());
    for (auto& v : row) v = int32_t(nextRandom(seed));
    // The copy has to come first, since the in-place call overwrites the row it reads.
    ASSERT_EQ(zpkReverseRowCopy_32s_C4(row.data(), copy.data(), n, 0), ZPK_OK);
    ASSERT_EQ(zpkReverseRowInPlace_32s_C4(row.data(), n), ZPK_OK);
    ASSERT_EQ(row, copy) << n;
  }
}

TEST_P(Pixels, ReordersBetweenThreeAndFourChannels) {
  uint32_t seed = 8;
  const int32_t w = 7, h = 3;
  std::vector<uint16_t> s4(size_t(w) * h * 4);
  std::vector<int32_t> i4(s4.size());
  for (auto& v : s4) v = uint16_t(nextRandom(seed));
  for (auto& v : i4) v = int32_t(nextRandom(seed));
  // Entry k names the source channel for destination channel k. {3, 2, 1} puts source channel 3
  // first, and {2, 2, 0} shows that a channel may be used twice.
  const int32_t orders[][3] = {{0, 1, 2}, {3, 2, 1}, {2, 2, 0}};
  for (const auto& o : orders) {
    std::vector<uint16_t> d3(size_t(w) * h * 3);
    std::vector<int32_t> e3(d3.size());
    // A bottom-up source: the last row first, with a negated step.
    ASSERT_EQ(zpkReorderPlane_16u_C4C3(s4.data() + (h - 1) * w * 4, -w * 8, d3.data(), w * 6, {w, h}, o), ZPK_OK);
    // Steps are in bytes while the pointers count elements: a row of seven four-channel int32
    // pixels is 28 elements but 112 bytes.
    ASSERT_EQ(zpkReorderPlane_32s_C4C3(i4.data(), w * 16, e3.data(), w * 12, {w, h}, o), ZPK_OK);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x)
        for (int k = 0; k < 3; ++k) {
          // The 16-bit source was passed bottom-up, so its row is counted from the end; the 32-bit
          // one was passed upright.
          ASSERT_EQ(d3[(y * w + x) * 3 + k], s4[((h - 1 - y) * w + x) * 4 + o[k]]);
          ASSERT_EQ(e3[(y * w + x) * 3 + k], i4[(y * w + x) * 4 + o[k]]);
        }
  }
  // Going to four channels, 0 to 2 pick a source channel, 3 writes the constant argument and
  // anything above 3 leaves the destination alone. {2, 9, 0, 3} gives source 2, the old value,
  // source 0, the constant.
  const int32_t orders4[][4] = {{0, 1, 2, 3}, {0, 1, 2, 4}, {3, 0, 1, 2}, {2, 9, 0, 3}};
  for (const auto& o : orders4) {
    std::vector<uint16_t> src(size_t(w) * h * 3), dst(size_t(w) * h * 4);
    std::vector<int32_t> isrc(src.size()), idst(dst.size());
    for (auto& v : src) v = uint16_t(nextRandom(seed));
    for (auto& v : isrc) v = int32_t(nextRandom(seed));
    // The destinations start with random values so that a channel left alone can be told from one
    // that was cleared.
    for (auto& v : dst) v = uint16_t(nextRandom(seed));
    for (auto& v : idst) v = int32_t(nextRandom(seed));
    const std::vector<uint16_t> old(dst);
    const std::vector<int32_t> iold(idst);
    ASSERT_EQ(zpkReorderPlane_16u_C3C4(src.data(), w * 6, dst.data(), w * 8, {w, h}, o, 7), ZPK_OK);
    ASSERT_EQ(zpkReorderPlane_32s_C3C4(isrc.data(), w * 12, idst.data(), w * 16, {w, h}, o, -9), ZPK_OK);
    for (int32_t p = 0; p < w * h; ++p)
      for (int k = 0; k < 4; ++k) {
        const uint16_t want = o[k] <= 2 ? src[p * 3 + o[k]] : o[k] == 3 ? 7 : old[p * 4 + k];
        const int32_t iwant = o[k] <= 2 ? isrc[p * 3 + o[k]] : o[k] == 3 ? -9 : iold[p * 4 + k];
        ASSERT_EQ(dst[p * 4 + k], want);
        ASSERT_EQ(idst[p * 4 + k], iwant);
      }
  }
}

TEST_P(Pixels, TilesTransposeAndPairsExchange) {
  uint32_t seed = 12;
  // 64 is the largest side tried here; the refused-arguments test expects a size error for 65.
  for (int32_t w : {1, 2, 5, 64}) {
    for (int32_t h : {1, 3, 64}) {
      std::vector<uint32_t> s4(size_t(w) * h);
      for (auto& v : s4) v = nextRandom(seed);
      // Exactly the size of the transposed tile, w rows of h pixels with no padding, so there is
      // no slack behind the last pixel.
      GuardedBuffer d4(size_t(w) * h * 4);
      ASSERT_EQ(zpkTransposeTileStream_8u_C4(reinterpret_cast<const uint8_t*>(s4.data()), w * 4, d4.data(), h * 4, w, h),
                ZPK_OK);
      std::vector<int32_t> s16(size_t(w) * h * 4);
      for (auto& v : s16) v = int32_t(nextRandom(seed));
      GuardedBuffer d16(size_t(w) * h * 16);
      ASSERT_EQ(zpkTransposeTile_32s_C4(s16.data(), w * 16, reinterpret_cast<int32_t*>(d16.data()), h * 16, w, h),
                ZPK_OK);
      for (int32_t i = 0; i < w; ++i)
        for (int32_t j = 0; j < h; ++j) {
          // Source column i becomes destination row i. With w = 2 and h = 3, source pixel 1 (row
          // 0, column 1) lands at index 1 * 3 + 0 = 3.
          ASSERT_EQ(std::memcmp(d4.data() + (size_t(i) * h + j) * 4, &s4[size_t(j) * w + i], 4), 0);
          ASSERT_EQ(std::memcmp(d16.data() + (size_t(i) * h + j) * 16, &s16[(size_t(j) * w + i) * 4], 16), 0);
        }
    }
  }
  // A square image of 16-byte pixels: the block right of a diagonal block and its mirror below.
  const int32_t side = 40, step = side * 16;
  std::vector<int32_t> img(size_t(side) * side * 4);
  for (auto& v : img) v = int32_t(nextRandom(seed));
  const std::vector<int32_t> old(img);
  const int32_t s = 32, n = 8, d0 = 0;  // diagonal block at (0, 0) of size s; pair of n columns right of it
  // `upper` points at row 0, column 32 and `lower` at row 32, column 0. The factor 4 turns pixels
  // into int32 elements, giving offsets 128 and 5120, while the step handed over is 640 bytes.
  int32_t* upper = img.data() + (size_t(d0) * side + d0 + s) * 4;
  int32_t* lower = img.data() + (size_t(d0 + s) * side + d0) * 4;
  // Exchanges the block of 32 rows by 8 columns with the block of 8 rows by 32 columns,
  // transposing both. The two must not share pixels.
  ASSERT_EQ(zpkTransposeSquareInPlace_32s_C4(upper, lower, step, n, s), ZPK_OK);
  // Checks both directions against the saved image: pixel (i, 32 + j) now holds what was at (32 +
  // j, i), and the reverse.
  for (int32_t i = 0; i < s; ++i)
    for (int32_t j = 0; j < n; ++j) {
      ASSERT_EQ(std::memcmp(&img[(size_t(i) * side + s + j) * 4], &old[(size_t(s + j) * side + i) * 4], 16), 0);
      ASSERT_EQ(std::memcmp(&img[(size_t(s + j) * side + i) * 4], &old[(size_t(i) * side + s + j) * 4], 16), 0);
    }
}

TEST_P(Pixels, RefusedArgumentsWriteNothing) {
  // `a` serves as a valid source and as a mask with all pixels selected. Destinations lie in
  // `dst`, as do the sources meant to overlap, so one scan at the end covers every call.
  std::vector<uint8_t> a(4096, 1), dst(4096, 0x44);
  uint8_t* d = dst.data();
  // With three destination channels, 4 is past the last source channel. With four, a large entry
  // is allowed as "leave alone", so a negative one is used to get the refusal.
  const int32_t order3[3] = {0, 1, 2}, badOrder3[3] = {0, 4, 1}, badOrder4[4] = {0, -1, 2, 3};
  const int32_t order4[4] = {0, 1, 2, 3};
  // Calls and expected codes are matched by position, and a failure prints that index. Among the
  // overlap cases, index 10 has a good source but a mask inside the destination, and index 15
  // starts its source one pixel into a two-pixel row. Index 25 asks for 5 columns beside a block
  // of 4, and index 26 has a step of 32 bytes where four pixels need 64.
  const ZpkResult got[] = {
      zpkFill_8u(1, nullptr, 4), zpkFill_16s(1, reinterpret_cast<int16_t*>(d), 0),
      zpkFill_32s(1, reinterpret_cast<int32_t*>(d), -3), zpkFillPixels_8u_C3(nullptr, d, 4),
      zpkFillPixels_8u_C4(a.data(), d, 0), zpkFillPixels_16u_C4(reinterpret_cast<uint16_t*>(d) + 2, reinterpret_cast<uint16_t*>(d), 4),
      zpkCopyChannelToC4_8u(a.data(), nullptr, 4), zpkCopyChannelFromC4_8u(d + 2, d, 4),
      zpkSetMasked_8u_C1(1, d, nullptr, 4), zpkSetMasked_8u_C3(nullptr, d, a.data(), 4),
      zpkCopyMasked_8u_C1(a.data(), d, d + 2, 4), zpkCopyMasked_8u_C3(d + 1, d, a.data(), 4),
      zpkCopyKeepAlpha_8u_C4(a.data(), d, 0), zpkCopyKeepAlpha_16u_C4(nullptr, reinterpret_cast<uint16_t*>(d), 1),
      zpkGrayToFourChannelsRow_8u_C1C4(d + 3, d, 4), zpkReverseRowCopy_32s_C4(reinterpret_cast<int32_t*>(d) + 4, reinterpret_cast<int32_t*>(d), 2, 0),
      zpkReverseRowInPlace_32s_C4(nullptr, 3),
      zpkReorderPlane_16u_C4C3(reinterpret_cast<uint16_t*>(a.data()), 32, reinterpret_cast<uint16_t*>(d), 0, {4, 2}, order3),
      zpkReorderPlane_32s_C4C3(reinterpret_cast<int32_t*>(a.data()), 64, reinterpret_cast<int32_t*>(d), 48, {4, 2}, badOrder3),
      zpkReorderPlane_16u_C3C4(reinterpret_cast<uint16_t*>(a.data()), 24, reinterpret_cast<uint16_t*>(d), 32, {4, 2}, badOrder4, 0),
      zpkReorderPlane_32s_C3C4(reinterpret_cast<int32_t*>(d), 48, reinterpret_cast<int32_t*>(d), 64, {4, 2}, order4, 0),
      zpkReorderPlane_32s_C3C4(reinterpret_cast<int32_t*>(a.data()), 48, reinterpret_cast<int32_t*>(d), 64, {0, 2}, order4, 0),
      zpkTransposeTileStream_8u_C4(a.data(), 64, d, 64, 65, 4), zpkTransposeTile_32s_C4(reinterpret_cast<int32_t*>(d), 64, reinterpret_cast<int32_t*>(d) + 4, 64, 4, 4),
      zpkTransposeSquareInPlace_32s_C4(reinterpret_cast<int32_t*>(d), nullptr, 512, 4, 4),
      zpkTransposeSquareInPlace_32s_C4(reinterpret_cast<int32_t*>(d), reinterpret_cast<int32_t*>(d) + 256, 512, 5, 4),
      zpkTransposeSquareInPlace_32s_C4(reinterpret_cast<int32_t*>(d), reinterpret_cast<int32_t*>(d) + 256, 32, 4, 4),
      zpkTransposeSquareInPlace_32s_C4(reinterpret_cast<int32_t*>(d), reinterpret_cast<int32_t*>(d) + 4, 512, 4, 4),
  };
  const ZpkResult want[] = {
      ZPK_ERR_NULL, ZPK_ERR_SIZE, ZPK_ERR_SIZE, ZPK_ERR_NULL, ZPK_ERR_SIZE, ZPK_ERR_OVERLAP, ZPK_ERR_NULL,
      ZPK_ERR_OVERLAP, ZPK_ERR_NULL, ZPK_ERR_NULL, ZPK_ERR_OVERLAP, ZPK_ERR_OVERLAP, ZPK_ERR_SIZE, ZPK_ERR_NULL,
      ZPK_ERR_OVERLAP, ZPK_ERR_OVERLAP, ZPK_ERR_NULL, ZPK_ERR_STEP, ZPK_ERR_CHANNEL_ORDER, ZPK_ERR_CHANNEL_ORDER,
      ZPK_ERR_OVERLAP, ZPK_ERR_SIZE, ZPK_ERR_SIZE, ZPK_ERR_OVERLAP, ZPK_ERR_NULL, ZPK_ERR_SIZE, ZPK_ERR_STEP,
      ZPK_ERR_OVERLAP,
  };
  // A call added without its code, or the other way round, stops the build instead of shifting the
  // comparison.
  static_assert(sizeof got / sizeof got[0] == sizeof want / sizeof want[0]);
  for (size_t i = 0; i < sizeof got / sizeof got[0]; ++i) EXPECT_EQ(got[i], want[i]) << "case " << i;
  for (uint8_t b : dst) ASSERT_EQ(b, 0x44);
}

ZPK_INSTANTIATE_PER_CLASS(Pixels);

}  // namespace
