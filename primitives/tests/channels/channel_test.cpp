// The channel reorders through their entries, once per class, against a plain reference: every
// three-channel order, the keep-alpha form, three to four and four to three, widths around the
// blocks, source offsets, in place and out of place, guard pages at both ends with both step
// signs; the check orders as tables with the destination unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CopyTestUtil.h"
#include "GuardedBuffer.h"
#include "PerClass.h"
#include "core/Testing.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::fillPattern;
using zpk::test::firstDifference;
using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// The sweeps run a reorder and a plain scalar model side by side and then compare the two
// destination buffers whole, so row gaps and kept channels count as much as the written pixels.
// Both sides must begin from identical destination bytes, because some orders leave bytes alone.
// Widths and orders come from shared helpers. The argument checks are a table run against one
// buffer, in which overlap is expressed by offsets, and the last test forces a dispatch class and
// records which kernel path ran.
constexpr uint8_t kSentinel = 0xEE;

// Destination channel k of pixel x takes source channel o[k]; 3 the value, 4 or more kept.
void reference(const uint8_t* s, int64_t ss, int sp, uint8_t* d, int64_t ds, int dp, int32_t w, int32_t h,
               const int32_t* o, int channels, uint8_t value) {
  // Rows and columns are counted in 64 bits, so y * ss stays signed and wide. With a negative
  // source step the caller passes the address of the last row and the rows are read upwards.
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t* p = s + y * ss + x * sp;
      uint8_t t[4];
      // The pixel starts as what the destination already holds, so a channel that no branch below
      // assigns goes back unchanged. That covers entries of 4 or more, and the fourth byte when
      // channels is 3 and dp is 4.
      std::memcpy(t, d + y * ds + x * dp, size_t(dp));
      for (int k = 0; k < channels; ++k) {
        // With a three-channel source pixel (10, 20, 30) and value 7, order {3, 0, 1, 2} gives (7,
        // 10, 20, 30), and {100, 2, 2, 0} gives (kept, 30, 30, 10). With a four-channel source,
        // entry 3 is an ordinary channel and is copied, so value plays no part.
        if (o[k] < sp && !(dp == 4 && sp == 3 && o[k] == 3)) t[k] = p[o[k]];
        else if (o[k] == 3) t[k] = value;
      }
      std::memcpy(d + y * ds + x * dp, t, size_t(dp));
    }
}

// Widths 1 to 40 give every short row and remainder; the later triples sit one below, on and one
// above 64 and 128 pixels.
std::vector<int32_t> widths() {
  std::vector<int32_t> v;
  for (int32_t i = 1; i <= 40; ++i) v.push_back(i);
  for (int32_t i : {63, 64, 65, 127, 128, 129}) v.push_back(i);
  return v;
}

// Gives (top + 1) cubed orders, repeats such as {0, 0, 0} included: 27 for top 2, 64 for top 3,
// where the fourth source channel may be picked too.
std::vector<std::vector<int32_t>> allOrders3(int32_t top) {
  std::vector<std::vector<int32_t>> v;
  for (int32_t a = 0; a <= top; ++a)
    for (int32_t b = 0; b <= top; ++b)
      for (int32_t c = 0; c <= top; ++c) v.push_back({a, b, c});
  return v;
}

class Reorder : public PerClassTest {};

// Every order of the three-channel and keep-alpha forms, out of place (both source step signs,
// guard pages) and in place.
TEST_P(Reorder, ThreeChannelOrdersAndKeepAlpha) {
  for (int pixel : {3, 4}) {
    for (const auto& o : allOrders3(2)) {
      for (int32_t w : widths()) {
        // Three spare bytes follow each row but the last, so a kernel that writes past a row's end
        // changes bytes the comparison sees.
        const int32_t h = 3, step = w * pixel + 3;
        // The last row has no padding, so the buffer ends exactly at its last pixel. For width 1
        // and three channels the step is 6 and the size 2 * 6 + 3 = 15.
        const size_t bytes = size_t(step) * (h - 1) + size_t(w) * pixel;
        GuardedBuffer src(bytes, GuardedBuffer::Place::Head), dst(bytes, GuardedBuffer::Place::Tail);
        fillPattern(src.data(), bytes, uint32_t(w * 3 + o[0] * 9 + o[1] * 3 + o[2]));
        std::vector<uint8_t> expect(bytes);
        // Both forms take the same arguments, so one lambda serves the out-of-place and in-place
        // calls. It holds w, h and o by reference and is used only within this iteration.
        auto call = [&](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds) {
          return pixel == 3 ? zpkiReorderChannels_8u_C3(s, ss, d, ds, {w, h}, o.data())
                            : zpkiReorderChannelsKeepAlpha_8u_C4(s, ss, d, ds, {w, h}, o.data());
        };
        for (int sign : {1, -1}) {
          // For a negative step the source pointer must be the start of the last row: with h = 3
          // the rows are read at 2 * step, step and 0, and the destination comes out flipped
          // vertically.
          const int64_t first = sign > 0 ? 0 : int64_t(step) * (h - 1);
          fillPattern(dst.data(), bytes, 99);
          // The model gets the same starting bytes as the kernel; without this copy the row gaps
          // and the kept fourth bytes would differ.
          std::memcpy(expect.data(), dst.data(), bytes);
          reference(src.data() + first, sign * step, pixel, expect.data(), step, pixel, w, h, o.data(), 3, 0);
          ASSERT_EQ(call(src.data() + first, sign * step, dst.data(), step), ZPK_OK);
          ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1)
              << "pixel " << pixel << " order " << o[0] << o[1] << o[2] << " width " << w << " sign " << sign;
        }
        // In place.
        std::memcpy(dst.data(), src.data(), bytes);
        std::memcpy(expect.data(), src.data(), bytes);
        // The model reads the untouched src and writes to a separate copy, so it can't read a
        // channel it has already overwritten. The kernel gets dst as both source and destination
        // and has to manage that itself.
        reference(src.data(), step, pixel, expect.data(), step, pixel, w, h, o.data(), 3, 0);
        ASSERT_EQ(call(dst.data(), step, dst.data(), step), ZPK_OK);
        ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1)
            << "in place pixel " << pixel << " order " << o[0] << o[1] << o[2] << " width " << w;
      }
    }
  }
}

// Source offsets 0 to 15 with contiguous rows (merged runs).
TEST_P(Reorder, SourceOffsetsAndMergedRows) {
  const int32_t o[3] = {2, 1, 0};
  for (int pixel : {3, 4}) {
    for (int32_t w : {15, 16, 17, 33, 64}) {
      const int32_t h = 4, step = w * pixel;
      // The 16 spare bytes make room for the largest source offset, 15, and for the fixed
      // destination offset of 5, which leaves 5 sentinel bytes before the image and 11 after it.
      const size_t bytes = size_t(step) * h + 16;
      std::vector<uint8_t> src(bytes), dst(bytes), expect(bytes);
      fillPattern(src.data(), bytes, 7);
      for (int off = 0; off < 16; ++off) {
        std::fill(dst.begin(), dst.end(), kSentinel);
        std::fill(expect.begin(), expect.end(), kSentinel);
        // Only the source offset moves while the destination stays at 5, so the relative alignment
        // of the two goes through all 16 values.
        reference(src.data() + off, step, pixel, expect.data() + 5, step, pixel, w, h, o, 3, 0);
        ASSERT_EQ(pixel == 3 ? zpkiReorderChannels_8u_C3(src.data() + off, step, dst.data() + 5, step, {w, h}, o)
                             : zpkiReorderChannelsKeepAlpha_8u_C4(src.data() + off, step, dst.data() + 5, step,
                                                                  {w, h}, o),
                  ZPK_OK);
        ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1) << pixel << " " << w << " " << off;
      }
    }
  }
}

// Three to four and four to three: the listed orders and a sweep of others, rows ending at a
// guard page (12 and 13 pixels too), both step signs.
TEST_P(Reorder, ThreeToFourAndFourToThree) {
  // The orders mix copied channels, the constant (3) and kept bytes (4 and above). {4, 4, 4, 4}
  // must leave the destination as it was, and 5 and 100 must act just like 4.
  const std::vector<std::vector<int32_t>> c3c4 = {{0, 1, 2, 3}, {0, 1, 2, 4}, {3, 0, 1, 2}, {4, 4, 4, 4},
                                                  {5, 0, 1, 2}, {2, 1, 0, 3}, {3, 3, 3, 3}, {100, 2, 2, 0}};
  std::vector<int32_t> ws = widths();
  for (int32_t w : {12, 13}) ws.push_back(w);
  for (const auto& o : c3c4) {
    for (int32_t w : ws) {
      // Source rows are packed, so the last three-byte pixel ends the source buffer and a wider
      // load there would run past it. The destination has a gap of one pixel between its rows.
      const int32_t h = 2, ss = 3 * w, ds = 4 * w + 4;
      GuardedBuffer src(size_t(ss) * h, GuardedBuffer::Place::Tail), dst(size_t(ds) * (h - 1) + 4 * size_t(w));
      fillPattern(src.data(), src.size(), uint32_t(w));
      for (int sign : {1, -1}) {
        fillPattern(dst.data(), dst.size(), 42);
        std::vector<uint8_t> expect(dst.begin(), dst.end());
        const int64_t first = sign > 0 ? 0 : int64_t(ss) * (h - 1);
        reference(src.data() + first, sign * ss, 3, expect.data(), ds, 4, w, h, o.data(), 4, 7);
        ASSERT_EQ(zpkiReorderChannels_8u_C3C4(src.data() + first, sign * ss, dst.data(), ds, {w, h}, o.data(), 7),
                  ZPK_OK);
        ASSERT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1)
            << "order " << o[0] << "," << o[1] << "," << o[2] << "," << o[3] << " width " << w << " sign " << sign;
      }
    }
  }
  // Here entry 3 names the source's fourth channel, so all 64 orders are valid and each output
  // byte is a copy; the 0 passed to the model as value is never used.
  for (const auto& o : allOrders3(3)) {
    for (int32_t w : ws) {
      // A single gap byte follows the first destination row. A kernel that stores four bytes for
      // its last three-byte pixel would overwrite the sentinel there.
      const int32_t h = 2, ss = 4 * w, ds = 3 * w + 1;
      GuardedBuffer src(size_t(ss) * h, GuardedBuffer::Place::Head), dst(size_t(ds) * (h - 1) + 3 * size_t(w));
      fillPattern(src.data(), src.size(), uint32_t(w + 1));
      std::memset(dst.data(), kSentinel, dst.size());
      std::vector<uint8_t> expect(dst.size(), kSentinel);
      reference(src.data(), ss, 4, expect.data(), ds, 3, w, h, o.data(), 3, 0);
      ASSERT_EQ(zpkiReorderChannels_8u_C4C3(src.data(), ss, dst.data(), ds, {w, h}, o.data()), ZPK_OK);
      ASSERT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1)
          << "order " << o[0] << o[1] << o[2] << " width " << w;
    }
  }
}

// Kept alpha for widths 1, 15, 16, 17 and 64.
TEST_P(Reorder, FourthByteKept) {
  // Repeated entries are valid. All three colour channels take source channel 0, so 0x11 in the
  // fourth byte could only come from copying the source's alpha.
  const int32_t o[3] = {0, 0, 0};
  for (int32_t w : {1, 15, 16, 17, 64}) {
    std::vector<uint8_t> src(4 * size_t(w), 0x11), dst(4 * size_t(w), 0x22);
    ASSERT_EQ(zpkiReorderChannelsKeepAlpha_8u_C4(src.data(), 4 * w, dst.data(), 4 * w, {w, 1}, o), ZPK_OK);
    for (int32_t x = 0; x < w; ++x) {
      EXPECT_EQ(dst[size_t(4 * x)], 0x11);
      EXPECT_EQ(dst[size_t(4 * x + 3)], 0x22) << w;
    }
  }
}

enum class Form { C3, Keep, C3C4, C4C3 };

// Offsets count from one shared buffer, so a row can describe a null pointer, an in-place call or
// a partial overlap with plain numbers. Status is the result expected when several arguments are
// bad at once, which fixes the order of the checks.
struct CheckCase {
  const char* name;
  Form form;
  int srcOffset;  // -1: null
  int32_t srcStep;
  int dstOffset;  // -1: null
  int32_t dstStep;
  ZpkRoiSize roi;
  std::vector<int32_t> order;  // empty: null
  ZpkResult status;
};

// The order array is passed at the length the case gives, so C3C4 cases need four entries and the
// others three. The 9 is the constant for C3C4.
ZpkResult run(const CheckCase& c, uint8_t* buf) {
  const uint8_t* s = c.srcOffset < 0 ? nullptr : buf + c.srcOffset;
  uint8_t* d = c.dstOffset < 0 ? nullptr : buf + c.dstOffset;
  const int32_t* o = c.order.empty() ? nullptr : c.order.data();
  switch (c.form) {
    case Form::C3: return zpkiReorderChannels_8u_C3(s, c.srcStep, d, c.dstStep, c.roi, o);
    case Form::Keep: return zpkiReorderChannelsKeepAlpha_8u_C4(s, c.srcStep, d, c.dstStep, c.roi, o);
    case Form::C3C4: return zpkiReorderChannels_8u_C3C4(s, c.srcStep, d, c.dstStep, c.roi, o, 9);
    default: return zpkiReorderChannels_8u_C4C3(s, c.srcStep, d, c.dstStep, c.roi, o);
  }
}

// The order of checks differs by form. With width 0 and a null order, C3 and C3C4 report the null
// but Keep reports the size; with a zero step and an empty size, Keep reports the step and the
// other two the size. Overlap is judged on real rows: in C4C3Overlap the destination's first row
// covers bytes 60 to 71 and meets the source's second row, 64 to 79.
const std::vector<CheckCase>& checks() {
  static const std::vector<CheckCase> v = {
      {"C3NullOrderWidthZero", Form::C3, 0, 64, 4096, 64, {0, 1}, {}, ZPK_ERR_NULL},
      {"C3SizeBeforeStep", Form::C3, 0, 0, 4096, 64, {4, 0}, {0, 1, 2}, ZPK_ERR_SIZE},
      {"C3ZeroStepBeforeOrder", Form::C3, 0, 0, 4096, 64, {4, 2}, {3, 1, 2}, ZPK_ERR_STEP},
      {"C3ZeroStepInPlace", Form::C3, 0, 0, 0, 64, {4, 2}, {0, 1, 2}, ZPK_ERR_STEP},
      {"C3EntryThree", Form::C3, 0, 64, 4096, 64, {4, 2}, {0, 3, 2}, ZPK_ERR_CHANNEL_ORDER},
      {"C3EntryMinusOne", Form::C3, 0, 64, 4096, 64, {4, 2}, {0, 1, -1}, ZPK_ERR_CHANNEL_ORDER},
      {"C3SameAddressOtherStep", Form::C3, 0, 64, 0, 96, {4, 2}, {2, 1, 0}, ZPK_ERR_OVERLAP},
      {"C3PartOverlap", Form::C3, 0, 64, 3, 64, {4, 2}, {2, 1, 0}, ZPK_ERR_OVERLAP},
      {"KeepZeroStepWidthZero", Form::Keep, 0, 0, 4096, 64, {0, 2}, {0, 1, 2}, ZPK_ERR_STEP},
      {"KeepNullOrderWidthZero", Form::Keep, 0, 64, 4096, 64, {0, 2}, {}, ZPK_ERR_SIZE},
      {"KeepNullSourceZeroStep", Form::Keep, -1, 0, 4096, 64, {4, 2}, {0, 1, 2}, ZPK_ERR_NULL},
      {"KeepNullOrder", Form::Keep, 0, 64, 4096, 64, {4, 2}, {}, ZPK_ERR_NULL},
      {"KeepEntryThree", Form::Keep, 0, 64, 4096, 64, {4, 2}, {3, 1, 0}, ZPK_ERR_CHANNEL_ORDER},
      {"KeepPartOverlap", Form::Keep, 0, 64, 32, 64, {16, 2}, {2, 1, 0}, ZPK_ERR_OVERLAP},
      {"C3C4NullOrder", Form::C3C4, 0, 64, 4096, 64, {0, 2}, {}, ZPK_ERR_NULL},
      {"C3C4ZeroStepHeightZero", Form::C3C4, 0, 0, 4096, 64, {4, 0}, {0, 1, 2, 3}, ZPK_ERR_SIZE},
      {"C3C4ZeroStepNegativeEntry", Form::C3C4, 0, 0, 4096, 64, {4, 2}, {0, 1, 2, -1}, ZPK_ERR_STEP},
      {"C3C4NegativeEntry", Form::C3C4, 0, 64, 4096, 64, {4, 2}, {-1, 1, 2, 3}, ZPK_ERR_CHANNEL_ORDER},
      {"C3C4SameRegion", Form::C3C4, 0, 64, 0, 64, {4, 2}, {0, 1, 2, 3}, ZPK_ERR_OVERLAP},
      {"C4C3EntryFour", Form::C4C3, 0, 64, 4096, 64, {4, 2}, {4, 1, 2}, ZPK_ERR_CHANNEL_ORDER},
      {"C4C3EntryMinusOne", Form::C4C3, 0, 64, 4096, 64, {4, 2}, {0, -1, 2}, ZPK_ERR_CHANNEL_ORDER},
      {"C4C3Overlap", Form::C4C3, 0, 64, 60, 64, {4, 2}, {0, 1, 2}, ZPK_ERR_OVERLAP},
      {"C4C3Apart", Form::C4C3, 0, 64, 4096, 64, {4, 2}, {3, 3, 3}, ZPK_OK},
  };
  return v;
}

TEST_P(Reorder, CheckOrdersWriteNothing) {
  for (const CheckCase& c : checks()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf(8192);
    fillPattern(buf.data(), buf.size(), 3);
    // The whole buffer is compared, source and gaps included, so a refused call that wrote even
    // one byte anywhere in it is noticed.
    const std::vector<uint8_t> before = buf;
    EXPECT_EQ(run(c, buf.data()), c.status);
    if (c.status != ZPK_OK) {
      EXPECT_EQ(buf, before);
    }
  }
}

ZPK_INSTANTIATE_PER_CLASS(Reorder);

// Class 1's keep-alpha choice: (2, 1, 0) on aligned data below 160,000 bytes takes the word
// kernel; exactly 160,000 bytes, or an odd step, the byte kernel; the same bytes either way.
TEST(ReorderStrategy, Class1KeepAlphaThreshold) {
  if (!zpk::testing::hardwareRunsClass(1)) GTEST_SKIP();
  zpk::testing::forceDispatchIndex(1);
  const int32_t o[3] = {2, 1, 0};
  struct Case {
    int32_t w, h, step;
    const char* path;
  };
  std::vector<uint8_t> src(200000), dst(200000), expect(200000);
  fillPattern(src.data(), src.size(), 1);
  // The sizes around the limit are 200 * 4 * 199 = 159,200 and 159,996 below it, and 160,000
  // reached both as one row and as 200 rows. The last case is far smaller, but its step of 401
  // puts the second row off four-byte alignment.
  for (const Case c : {Case{200, 199, 800, "cpu1:reorder:swap"}, Case{39999, 1, 159996, "cpu1:reorder:swap"},
                       Case{40000, 1, 160000, "cpu1:reorder:bytes"}, Case{200, 200, 800, "cpu1:reorder:bytes"},
                       Case{100, 100, 401, "cpu1:reorder:bytes"}}) {
    std::fill(dst.begin(), dst.end(), 0x5A);
    std::fill(expect.begin(), expect.end(), 0x5A);
    reference(src.data(), c.step, 4, expect.data(), c.step, 4, c.w, c.h, o, 3, 0);
    // Recording surrounds only the tested call. The path may hold other entries too, so the check
    // below looks for the expected name anywhere in it.
    zpk::testing::startPathRecord();
    ASSERT_EQ(zpkiReorderChannelsKeepAlpha_8u_C4(src.data(), c.step, dst.data(), c.step, {c.w, c.h}, o), ZPK_OK);
    const auto path = zpk::testing::stopPathRecord();
    EXPECT_NE(std::find(path.begin(), path.end(), c.path), path.end()) << c.w << "x" << c.h;
    EXPECT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1);
  }
  zpk::testing::forceDispatchIndex(-1);
}

}  // namespace
