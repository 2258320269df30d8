// The mirrors through their entries, once per class, against a plain mirror: every layout and
// axis, widths and heights around the block sizes, both step signs, guard pages on both sides;
// in place and out of place; the check lists as one table; the YUY2 and UV-map mirrors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "CopyTestUtil.h"
#include "GuardedBuffer.h"
#include "PerClass.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::fillPattern;
using zpk::test::firstDifference;
using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;

// Fills destinations before a call. The row-axis tests give the expected buffer the same fill, so
// comparing whole buffers also catches a write into the row padding or after a refused call.
constexpr uint8_t kSentinel = 0xEE;

using OutOfPlace = std::function<ZpkResult(const uint8_t*, int32_t, uint8_t*, int32_t, ZpkRoiSize, ZpkFlipAxis)>;
using InPlace = std::function<ZpkResult(uint8_t*, int32_t, ZpkRoiSize, ZpkFlipAxis)>;

// One pixel format with its entries behind byte pointers, so the same loops run for all formats. A
// format added to layouts() is picked up by the row, offset and diagonal tests without further
// changes.
struct Layout {
  const char* name;
  // Bytes of the whole pixel, not of one channel: 16u_C4 has 8. Steps and buffer sizes below are
  // computed from it.
  int pixel;  // bytes
  // Whether the out-of-place entry takes axes 3 and 4. The diagonal test skips formats where this
  // is false, and the check table expects ZPK_ERR_AXIS from 8u_C3 and 8u_C4 for axis 3.
  bool diagonals;
  OutOfPlace out;
  InPlace in;  // empty: none
};

// Wraps a typed entry as a byte-pointer call. T is deduced from the function pointer, and only the
// pointers are cast: the steps pass through unchanged because they count bytes for every element
// type.
template <typename T>
OutOfPlace outOf(ZpkResult (*f)(const T*, int32_t, T*, int32_t, ZpkRoiSize, ZpkFlipAxis)) {
  return [f](const uint8_t* s, int32_t ss, uint8_t* d, int32_t ds, ZpkRoiSize r, ZpkFlipAxis a) {
    return f(reinterpret_cast<const T*>(s), ss, reinterpret_cast<T*>(d), ds, r, a);
  };
}
template <typename T>
InPlace inOf(ZpkResult (*f)(T*, int32_t, ZpkRoiSize, ZpkFlipAxis)) {
  return [f](uint8_t* p, int32_t s, ZpkRoiSize r, ZpkFlipAxis a) { return f(reinterpret_cast<T*>(p), s, r, a); };
}

// Built once on first use and kept for the whole run, so a pointer to an element stays valid after
// the loop that found it. The check-list test relies on this.
const std::vector<Layout>& layouts() {
  static const std::vector<Layout> l = {
      {"8u_C1", 1, true, outOf(zpkiFlip_8u_C1), inOf(zpkiFlipInPlace_8u_C1)},
      {"8u_C3", 3, false, outOf(zpkiFlip_8u_C3), inOf(zpkiFlipInPlace_8u_C3)},
      {"8u_C4", 4, false, outOf(zpkiFlip_8u_C4), inOf(zpkiFlipInPlace_8u_C4)},
      {"16u_C1", 2, true, outOf(zpkiFlip_16u_C1), inOf(zpkiFlipInPlace_16u_C1)},
      {"16u_C4", 8, false, outOf(zpkiFlip_16u_C4), inOf(zpkiFlipInPlace_16u_C4)},
      {"32s_C1", 4, true, outOf(zpkiFlip_32s_C1), {}},
  };
  return l;
}

// Destination pixel (x, y) of a W x H destination from the source, by the axis table.
void referenceFlip(const uint8_t* s, int64_t ss, uint8_t* d, int64_t ds, int32_t w, int32_t h, ZpkFlipAxis axis,
                   int p) {
  // Walks the destination and computes where each pixel comes from. For a 3 x 2 destination, pixel
  // (0, 0) reads source (2, 1) on axis 2 and source (1, 2) on axis 4, where the source is 2 wide
  // and 3 high. Offsets are 64-bit and signed, so a negative source step works if s points at the
  // row that is read first. Source and destination must be separate buffers, since a pixel written
  // early could be one that is read later.
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      int64_t sx = x, sy = y;
      switch (axis) {
        case 0: sy = h - 1 - y; break;
        case 1: sx = w - 1 - x; break;
        case 2: sx = w - 1 - x, sy = h - 1 - y; break;
        case 3: sx = y, sy = x; break;
        default: sx = h - 1 - y, sy = w - 1 - x; break;
      }
      std::memcpy(d + y * ds + x * p, s + sy * ss + sx * p, size_t(p));
    }
}

// Mirroring along a direction needs at least two pixels in it. A 1 x 3 region therefore runs on
// axis 0 but is refused on axes 1 and 2. The diagonals have no such minimum, so axes 3 and 4 give
// false.
bool sizeRefused(ZpkFlipAxis axis, int32_t w, int32_t h) {
  return ((axis == 0 || axis == 2) && h < 2) || ((axis == 1 || axis == 2) && w < 2);
}

// Every width to 70 covers 16, 32 and 64 with their neighbours and all the remainders between
// them; 127 to 129 do the same around a longer row.
std::vector<int32_t> widths() {
  std::vector<int32_t> v;
  for (int32_t i = 1; i <= 70; ++i) v.push_back(i);
  for (int32_t i : {127, 128, 129}) v.push_back(i);
  return v;
}

class Mirror : public PerClassTest {};

// Axes 0 to 2 out of place and in place, both source step signs, a padded step, regions that end
// at a guard page and start right after one.
TEST_P(Mirror, RowAxesAgainstTheReference) {
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    for (int32_t w : widths()) {
      for (int32_t h : {1, 2, 3, 16, 17}) {
        // Five bytes of padding make the step odd for the formats with an even pixel size, so
        // their rows start at unaligned addresses. The row axes have to accept that, while the
        // diagonals refuse such a step.
        const int32_t step = w * l.pixel + 5;
        // The last row has no padding, so the region stops at its last pixel. Width 7 of 8u_C3
        // with height 2 gives step 26 and 26 + 21 = 47 bytes. Counting a full last step would
        // leave five bytes in which an overrun goes unnoticed.
        const size_t bytes = size_t(step) * size_t(h - 1) + size_t(w) * l.pixel;
        GuardedBuffer src(bytes, GuardedBuffer::Place::Head), dst(bytes, GuardedBuffer::Place::Tail);
        fillPattern(src.data(), bytes, uint32_t(w * 31 + h));
        std::vector<uint8_t> expect(bytes), image(bytes);
        for (ZpkFlipAxis axis : {0u, 1u, 2u}) {
          for (int sign : {1, -1}) {
            // With a negated step the call starts at the last row in memory. For step 26 and
            // height 3 that is offset 52, and the rows are read at 52, 26 and 0.
            const int64_t first = sign > 0 ? 0 : int64_t(step) * (h - 1);
            std::memset(dst.data(), kSentinel, bytes);
            std::fill(expect.begin(), expect.end(), kSentinel);
            // A refused size leaves the expected buffer at the sentinel, so the comparison after
            // the call then requires that nothing was written.
            const bool refused = sizeRefused(axis, w, h);
            if (!refused) referenceFlip(src.data() + first, sign * step, expect.data(), step, w, h, axis, l.pixel);
            ASSERT_EQ(l.out(src.data() + first, sign * step, dst.data(), step, {w, h}, axis),
                      refused ? ZPK_ERR_SIZE : ZPK_OK)
                << "width " << w << " height " << h << " axis " << axis << " sign " << sign;
            ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1)
                << "width " << w << " height " << h << " axis " << axis << " sign " << sign;
          }
          // In place, through the in-place entry and through the out-of-place one on one region.
          std::memcpy(image.data(), src.data(), bytes);
          // Starts as the unmirrored image, so the padding between rows, and the whole image when
          // the size is refused, must come back unchanged.
          std::vector<uint8_t> inExpect = image;
          if (!sizeRefused(axis, w, h)) referenceFlip(image.data(), step, inExpect.data(), step, w, h, axis, l.pixel);
          // Way 0 is the in-place entry, skipped for 32s_C1, which has none. Way 1 passes one
          // region as both source and destination, which the out-of-place entry must accept for
          // the row axes.
          for (int way = 0; way < 2; ++way) {
            if (way == 0 && !l.in) continue;
            // Restored for each way; otherwise the second would mirror the result of the first and
            // give the original image back.
            std::memcpy(dst.data(), src.data(), bytes);
            const ZpkResult st = way == 0 ? l.in(dst.data(), step, {w, h}, axis)
                                          : l.out(dst.data(), step, dst.data(), step, {w, h}, axis);
            ASSERT_EQ(st, sizeRefused(axis, w, h) ? ZPK_ERR_SIZE : ZPK_OK);
            ASSERT_EQ(firstDifference(dst.data(), inExpect.data(), bytes), -1)
                << "in place width " << w << " height " << h << " axis " << axis << " way " << way;
          }
        }
      }
    }
  }
}

// Source and destination at every offset 0 to 63 of a 64-byte line, for the widths around the
// vector blocks.
TEST_P(Mirror, OffsetsWithinALine) {
  for (const Layout& l : layouts()) {
    SCOPED_TRACE(l.name);
    for (int32_t w : {7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 64, 65}) {
      // The 64 spare bytes per row and at the end leave room for a start offset of up to 63
      // without leaving the buffer. Height 3 and widths from 7 keep every axis here clear of the
      // size refusal.
      const int32_t h = 3, step = w * l.pixel + 64;
      const size_t bytes = size_t(step) * h + 64;
      std::vector<uint8_t> src(bytes), dst(bytes), expect(bytes);
      fillPattern(src.data(), bytes, uint32_t(w));
      for (int off = 0; off < 64; ++off) {
        // Because 13 is odd, off * 13 + 7 runs through all 64 remainders once, so the destination
        // also takes every offset, paired differently with the source: 0 goes with 7, 1 with 20, 5
        // with 8. Sixty-four consecutive offsets meet every position in a line wherever the vector
        // itself starts.
        const int so = off, dof = (off * 13 + 7) % 64;
        for (ZpkFlipAxis axis : {0u, 1u, 2u}) {
          std::fill(dst.begin(), dst.end(), kSentinel);
          std::fill(expect.begin(), expect.end(), kSentinel);
          referenceFlip(src.data() + so, step, expect.data() + dof, step, w, h, axis, l.pixel);
          ASSERT_EQ(l.out(src.data() + so, step, dst.data() + dof, step, {w, h}, axis), ZPK_OK);
          ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1)
              << "width " << w << " offsets " << so << "/" << dof << " axis " << axis;
        }
      }
    }
  }
}

// Covers both diagonals for squares and for regions that are wider or higher, with the guard
// placement swapped against the row test: here the source is at the tail and the destination at
// the head.
TEST_P(Mirror, DiagonalsAgainstTheReference) {
  const int32_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33};
  for (const Layout& l : layouts()) {
    if (!l.diagonals) continue;
    SCOPED_TRACE(l.name);
    for (int32_t w : sizes) {
      for (int32_t h : sizes) {
        // The source is H wide and W high.
        const int32_t ss = h * l.pixel + 2 * l.pixel, ds = w * l.pixel;
        // The source has W rows of H pixels, the last without padding. For w = 2, h = 3 and
        // two-byte pixels the step is 10 and the size 10 + 6 = 16. The padding is two whole pixels
        // because a diagonal step must be a multiple of the element size.
        const size_t sBytes = size_t(ss) * size_t(w - 1) + size_t(h) * l.pixel;
        const size_t dBytes = size_t(ds) * size_t(h);
        GuardedBuffer src(sBytes, GuardedBuffer::Place::Tail), dst(dBytes, GuardedBuffer::Place::Head);
        fillPattern(src.data(), sBytes, uint32_t(w * 7 + h));
        // Needs no sentinel: the destination step has no padding, so the reference overwrites
        // every byte.
        std::vector<uint8_t> expect(dBytes);
        for (ZpkFlipAxis axis : {3u, 4u}) {
          std::memset(dst.data(), kSentinel, dBytes);
          referenceFlip(src.data(), ss, expect.data(), ds, w, h, axis, l.pixel);
          ASSERT_EQ(l.out(src.data(), ss, dst.data(), ds, {w, h}, axis), ZPK_OK);
          ASSERT_EQ(firstDifference(dst.data(), expect.data(), dBytes), -1) << w << "x" << h << " axis " << axis;
        }
      }
    }
  }
}

// Bit patterns of floats pass the four-channel 16-bit mirror unchanged.
TEST_P(Mirror, FloatPairsMoveBitForBit) {
  // NaNs of both signs, signed zeros, infinities and values below the smallest normal float. These
  // are the patterns that float arithmetic, or a mode that flushes small values to zero, could
  // alter, so the comparison is on bytes.
  const float pairs[][2] = {{NAN, -0.0f}, {-NAN, 1.0f}, {INFINITY, -INFINITY}, {-0.0f, 0.0f}, {1e-40f, -1e-40f}};
  const int32_t w = 5, h = 2;
  std::vector<uint8_t> src(size_t(w) * 8 * h), dst(src.size()), expect(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(src.data() + (y * w + x) * 8, pairs[(x + y) % 5], 8);
  // A signalling NaN pattern as well.
  const uint32_t snan = 0x7F800001u;
  // Goes over the first float of the second pixel of row 0. It is copied from an integer so that
  // no float operation can quieten it on the way. The -NAN it replaces there still occurs at the
  // start of row 1.
  std::memcpy(src.data() + 8, &snan, 4);
  for (ZpkFlipAxis axis : {0u, 1u, 2u}) {
    referenceFlip(src.data(), w * 8, expect.data(), w * 8, w, h, axis, 8);
    ASSERT_EQ(zpkiFlip_16u_C4(reinterpret_cast<const uint16_t*>(src.data()), w * 8,
                              reinterpret_cast<uint16_t*>(dst.data()), w * 8, {w, h}, axis),
              ZPK_OK);
    EXPECT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1) << axis;
  }
}

// One call and the status it must return. Several rows break more than one rule at once and so fix
// the order of the checks: DiagonalStepsBeforeSize has a zero step and a zero width and expects
// ZPK_ERR_STEP. In DiagonalInterleavedRows the destination's first row covers bytes 120 to 139 and
// meets the source row at 128, hence the overlap; DiagonalRowsApart uses bytes 64 to 71 of each
// 128-byte step and meets nothing.
struct CheckCase {
  const char* name;
  const char* layout;
  int srcOffset;  // -1: null
  int32_t srcStep;
  int dstOffset;  // -1: null
  int32_t dstStep;
  // Size of the destination. On axes 3 and 4 the source has width and height exchanged, which
  // matters when working out whether two regions meet.
  ZpkRoiSize roi;
  ZpkFlipAxis axis;
  ZpkResult status;
};

// One 8 KiB buffer holds both regions (offsets into it).
const CheckCase kChecks[] = {
    {"DiagonalNullFirst", "8u_C1", -1, 0, 4096, 0, {0, 0}, 3, ZPK_ERR_NULL},
    {"DiagonalZeroStep", "8u_C1", 0, 0, 4096, 64, {8, 8}, 3, ZPK_ERR_STEP},
    {"DiagonalNegativeStep", "32s_C1", 0, -64, 4096, 64, {8, 8}, 4, ZPK_ERR_STEP},
    {"DiagonalOddStep16", "16u_C1", 0, 7, 4096, 64, {2, 2}, 3, ZPK_ERR_STEP},
    {"DiagonalStep6For32", "32s_C1", 0, 6, 4096, 64, {2, 2}, 4, ZPK_ERR_STEP},
    {"DiagonalStepsBeforeSize", "8u_C1", 0, 0, 4096, 64, {0, 8}, 3, ZPK_ERR_STEP},
    {"DiagonalSize", "16u_C1", 0, 64, 4096, 64, {0, 8}, 3, ZPK_ERR_SIZE},
    {"DiagonalSameRegion", "8u_C1", 0, 64, 0, 64, {8, 8}, 3, ZPK_ERR_OVERLAP},
    {"DiagonalInterleavedRows", "8u_C1", 0, 128, 120, 128, {20, 8}, 3, ZPK_ERR_OVERLAP},
    {"DiagonalRowsApart", "8u_C1", 0, 128, 64, 128, {8, 8}, 3, ZPK_OK},
    {"DiagonalApart", "32s_C1", 0, 64, 4096, 64, {8, 8}, 4, ZPK_OK},
    {"SameRegionTwoNulls", "8u_C1", -1, 64, -1, 64, {8, 8}, 1, ZPK_ERR_NULL},
    {"NullSourceBeforeSize", "8u_C3", -1, 64, 4096, 64, {0, 0}, 1, ZPK_ERR_NULL},
    {"WidthZero", "16u_C4", 0, 64, 4096, 64, {0, 2}, 1, ZPK_ERR_SIZE},
    {"Axis5AfterSize", "8u_C4", 0, 64, 4096, 64, {8, 8}, 5, ZPK_ERR_AXIS},
    {"AxisHugeUnsigned", "8u_C1", 0, 64, 4096, 64, {8, 8}, 0xFFFFFFFFu, ZPK_ERR_AXIS},
    {"Axis3WhereNotOffered", "8u_C3", 0, 64, 4096, 64, {8, 8}, 3, ZPK_ERR_AXIS},
    {"Axis3InPlaceNoDiagonals", "8u_C4", 0, 64, 0, 64, {8, 8}, 3, ZPK_ERR_AXIS},
    {"Axis0HeightOne", "8u_C1", 0, 64, 4096, 64, {8, 1}, 0, ZPK_ERR_SIZE},
    {"Axis1WidthOne", "16u_C1", 0, 64, 4096, 64, {1, 8}, 1, ZPK_ERR_SIZE},
    {"Axis2WidthOne", "32s_C1", 0, 64, 4096, 64, {1, 8}, 2, ZPK_ERR_SIZE},
    {"SameStartOtherStep", "8u_C1", 0, 64, 0, 128, {8, 8}, 1, ZPK_ERR_OVERLAP},
    {"PartOverlap", "8u_C4", 0, 64, 4, 64, {8, 8}, 0, ZPK_ERR_OVERLAP},
    {"PartOverlapAxis2", "32s_C1", 64, 64, 0, 64, {8, 8}, 2, ZPK_ERR_OVERLAP},
    {"InterleavedRowsApartAxis1", "8u_C1", 0, 128, 64, 128, {32, 8}, 1, ZPK_OK},
    {"SameRegionRunsInPlace", "16u_C1", 0, 64, 0, 64, {8, 8}, 2, ZPK_OK},
};

TEST_P(Mirror, CheckListsWriteNothingOnError) {
  for (const CheckCase& c : kChecks) {
    SCOPED_TRACE(c.name);
    const Layout* l = nullptr;
    for (const Layout& x : layouts())
      if (std::strcmp(x.name, c.layout) == 0) l = &x;
    // Catches a table row whose layout name matches no entry before the pointer is used.
    ASSERT_NE(l, nullptr);
    std::vector<uint8_t> buf(8192);
    fillPattern(buf.data(), buf.size(), 5);
    const std::vector<uint8_t> before = buf;
    const uint8_t* s = c.srcOffset < 0 ? nullptr : buf.data() + c.srcOffset;
    uint8_t* d = c.dstOffset < 0 ? nullptr : buf.data() + c.dstOffset;
    EXPECT_EQ(l->out(s, c.srcStep, d, c.dstStep, c.roi, c.axis), c.status);
    // Successful rows do change the buffer, so only the status is compared for them; the reference
    // tests check the pixels.
    if (c.status != ZPK_OK) {
      EXPECT_EQ(buf, before);
    }
  }
  // The in-place entries: -8, -6, -21 (axes 3 and 4 included), -6.
  std::vector<uint8_t> img(1024, 1);
  // Null is reported ahead of the bad size and axis, and on the next line the size ahead of axis
  // 9. The 16u_C1 entry refuses axis 3 here although its out-of-place counterpart offers it.
  EXPECT_EQ(zpkiFlipInPlace_8u_C1(nullptr, 0, {0, 0}, 9), ZPK_ERR_NULL);
  EXPECT_EQ(zpkiFlipInPlace_8u_C3(img.data(), 64, {0, 1}, 9), ZPK_ERR_SIZE);
  EXPECT_EQ(zpkiFlipInPlace_16u_C1(reinterpret_cast<uint16_t*>(img.data()), 64, {4, 4}, 3), ZPK_ERR_AXIS);
  EXPECT_EQ(zpkiFlipInPlace_16u_C4(reinterpret_cast<uint16_t*>(img.data()), 64, {4, 4}, 4), ZPK_ERR_AXIS);
  EXPECT_EQ(zpkiFlipInPlace_8u_C4(img.data(), 64, {4, 1}, 2), ZPK_ERR_SIZE);
  EXPECT_EQ(img, std::vector<uint8_t>(1024, 1));
}

// Image copy's mirrored and half-turned copies: the last row with the negated step.
TEST_P(Mirror, NegatedSourceStepTurnsByHalf) {
  const int32_t w = 37, h = 5;
  std::vector<uint8_t> src(size_t(w) * 3 * h), a(src.size()), b(src.size());
  fillPattern(src.data(), src.size(), 2);
  // Starts at the last row, offset 4 * 111 = 444. The negated step turns the image upside down and
  // axis 1 mirrors the columns, which together must equal axis 2 on the upright source.
  const uint8_t* last = src.data() + (h - 1) * w * 3;
  ASSERT_EQ(zpkiFlip_8u_C3(last, -w * 3, a.data(), w * 3, {w, h}, 1), ZPK_OK);
  ASSERT_EQ(zpkiFlip_8u_C3(src.data(), w * 3, b.data(), w * 3, {w, h}, 2), ZPK_OK);
  EXPECT_EQ(a, b);
}

class PackedMirror : public PerClassTest {};

TEST_P(PackedMirror, Yuy2PairsAndOddWidths) {
  // In YUY2 two pixels share four bytes: luma, U, luma, V. A mirror exchanges the two luma bytes
  // and leaves U and V in place, so 10 20 30 40 becomes 30 20 10 40. Reversing the bytes or the
  // 16-bit pixels would mix up the chroma.
  const uint8_t pair[4] = {10, 20, 30, 40};
  uint8_t out[4] = {};
  ASSERT_EQ(zpkiFlipYUY2_8u_C2(pair, 4, out, 4, {2, 1}, 1, 1), ZPK_OK);
  EXPECT_EQ(out[0], 30);
  EXPECT_EQ(out[1], 20);
  EXPECT_EQ(out[2], 10);
  EXPECT_EQ(out[3], 40);
  for (int32_t w = 2; w <= 70; ++w) {
    // Both hint values must give the same bytes and status.
    for (int32_t hint : {0, 1}) {
      const int32_t h = 3, step = 2 * w;
      const size_t bytes = size_t(step) * h;
      GuardedBuffer src(bytes, GuardedBuffer::Place::Head), dst(bytes, GuardedBuffer::Place::Tail);
      fillPattern(src.data(), bytes, uint32_t(w));
      std::memset(dst.data(), kSentinel, bytes);
      // A source without its last pixel readable: an odd width never reads it.
      ASSERT_EQ(zpkiFlipYUY2_8u_C2(src.data(), step, dst.data(), step, {w, h}, 1, hint),
                (w & 1) ? ZPK_WARN_ODD_WIDTH : ZPK_OK);
      // Whole pairs only. Width 7 has three pairs in 12 bytes, and the last two bytes of the
      // 14-byte row belong to the odd pixel.
      const int32_t pairs = w / 2;
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src.data() + y * step;
        const uint8_t* d = dst.data() + y * step;
        for (int32_t k = 0; k < pairs; ++k) {
          // Pairs come in reverse order: with three pairs, destination pair 0 is built from source
          // bytes 8 to 11.
          const uint8_t* p = s + 4 * (pairs - 1 - k);
          ASSERT_EQ(d[4 * k], p[2]) << w << " " << k;
          ASSERT_EQ(d[4 * k + 1], p[1]);
          ASSERT_EQ(d[4 * k + 2], p[0]);
          ASSERT_EQ(d[4 * k + 3], p[3]);
        }
        // The odd last pixel has no partner, so its destination bytes keep the sentinel and the
        // call returns a warning instead of ZPK_OK.
        if (w & 1) {
          EXPECT_EQ(d[step - 2], kSentinel);
          EXPECT_EQ(d[step - 1], kSentinel);
        }
      }
    }
  }
  // Width 1 holds no pair and counts as a size error. The next lines fix the order null, size,
  // axis: a null source with axis 0 reports null, and width 0 with axis 2 reports size.
  EXPECT_EQ(zpkiFlipYUY2_8u_C2(pair, 4, out, 4, {1, 1}, 1, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(zpkiFlipYUY2_8u_C2(pair, 4, out, 4, {2, 1}, 0, 0), ZPK_ERR_AXIS);
  EXPECT_EQ(zpkiFlipYUY2_8u_C2(nullptr, 4, out, 4, {2, 1}, 0, 0), ZPK_ERR_NULL);
  EXPECT_EQ(zpkiFlipYUY2_8u_C2(pair, 4, out, 4, {0, 1}, 2, 0), ZPK_ERR_SIZE);
  std::vector<uint8_t> buf(64, 1);
  // Unlike the plain mirrors, this entry refuses an identical source and destination as overlap.
  EXPECT_EQ(zpkiFlipYUY2_8u_C2(buf.data(), 16, buf.data(), 16, {8, 2}, 1, 0), ZPK_ERR_OVERLAP);
  EXPECT_EQ(zpkiFlipYUY2_8u_C2(buf.data(), 16, buf.data() + 8, 16, {8, 2}, 1, 0), ZPK_ERR_OVERLAP);
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 1));
}

TEST_P(PackedMirror, UvMapReflectsU) {
  // Three (u, v) pairs. The pairs are reversed and u becomes 1 - u, so the first, (0.25, 1.0),
  // ends up last as (0.75, 1.0). The -0.0 in the middle tells a copied v from a computed one.
  const float in[6] = {0.25f, 1.0f, 1.5f, -0.0f, 1.0f, 3.0f};
  float out[6] = {};
  ASSERT_EQ(zpkiFlipUVMap_32f_C2(in, 24, out, 24, {3, 1}, 1, 1), ZPK_OK);
  EXPECT_EQ(out[4], 0.75f);
  EXPECT_EQ(out[2], -0.5f);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[5], 1.0f);
  EXPECT_EQ(out[1], 3.0f);
  // v copied bit for bit except in classes 5 and 6, whose fused form gives v + 0.0.
  EXPECT_EQ(std::signbit(out[3]), !(cls() == 5 || cls() == 6));
  // Starts at width 1, which is valid here because u is still reflected even when no pixel moves.
  for (int32_t w = 1; w <= 40; ++w) {
    const int32_t h = 2, step = 8 * w;
    GuardedBuffer src(size_t(step) * h, GuardedBuffer::Place::Head), dst(size_t(step) * h);
    std::vector<float> vals(size_t(2 * w * h));
    // Multiples of 1/8 of small size, so 1 - u is exact and can be compared for equality. No value
    // is -0.0, which keeps v the same in both the copying and the fused form.
    for (size_t i = 0; i < vals.size(); ++i) vals[i] = float(i) * 0.125f - 2.0f;
    std::memcpy(src.data(), vals.data(), src.size());
    std::vector<uint8_t> first(dst.size());
    for (int32_t hint : {0, 1}) {
      ASSERT_EQ(zpkiFlipUVMap_32f_C2(reinterpret_cast<const float*>(src.data()), step,
                                     reinterpret_cast<float*>(dst.data()), step, {w, h}, 1, hint),
                ZPK_OK);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
          float uv[2];
          std::memcpy(uv, dst.data() + y * step + 8 * (w - 1 - x), 8);
          ASSERT_EQ(uv[0], 1.0f - vals[size_t(2 * (y * w + x))]) << w;
          ASSERT_EQ(uv[1], vals[size_t(2 * (y * w + x) + 1)]);
        }
      // The result for hint 0 is kept, and hint 1 must repeat it bit for bit.
      if (hint == 0) {
        std::memcpy(first.data(), dst.data(), dst.size());
      } else {
        EXPECT_EQ(firstDifference(first.data(), dst.data(), dst.size()), -1);
      }
    }
  }
  EXPECT_EQ(zpkiFlipUVMap_32f_C2(in, 24, out, 24, {3, 0}, 1, 0), ZPK_ERR_SIZE);
  EXPECT_EQ(zpkiFlipUVMap_32f_C2(in, 24, out, 24, {3, 1}, 2, 0), ZPK_ERR_AXIS);
  // The const_cast only serves to pass one region twice; the call must be refused, so the constant
  // array is not written.
  EXPECT_EQ(zpkiFlipUVMap_32f_C2(in, 24, const_cast<float*>(in), 24, {3, 1}, 1, 0), ZPK_ERR_OVERLAP);
}

// A negated source step with the last row turns the UV map by half a turn (u reflected once).
TEST_P(PackedMirror, NegatedStepHalfTurn) {
  const int32_t w = 9, h = 4, step = 2 * w;
  std::vector<uint8_t> src(size_t(step) * h), dst(src.size());
  fillPattern(src.data(), src.size(), 3);
  ASSERT_EQ(zpkiFlipYUY2_8u_C2(src.data() + (h - 1) * step, -step, dst.data(), step, {w, h}, 1, 0),
            ZPK_WARN_ODD_WIDTH);
  // Width 9 has four pairs. The first output byte of a row is the second luma of the last source
  // pair, at 4 * 3 + 2 = 14, taken from the row counted from the bottom.
  for (int32_t y = 0; y < h; ++y) EXPECT_EQ(dst[size_t(y * step)], src[size_t((h - 1 - y) * step + 4 * 3 + 2)]);
}

// GoogleTest runs TEST_P bodies only for suites that are instantiated, so a new suite in this file
// needs its own line here.
ZPK_INSTANTIATE_PER_CLASS(Mirror);
ZPK_INSTANTIATE_PER_CLASS(PackedMirror);

}  // namespace
