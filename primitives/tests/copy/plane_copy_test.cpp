// zpkiCopyPlane_8u_C1 and zpkiCopyPlaneStoreMode_8u_C1 through their entries, once per class:
// every case byte for byte against a plain reference, nothing outside the rows touched.
#include <gtest/gtest.h>

#include <vector>

#include "CopyTestUtil.h"
#include "GuardedBuffer.h"
#include "PerClass.h"
#include "zpk/zpk.h"

namespace {

using zpk::test::firstDifference;
using zpk::test::GuardedBuffer;
using zpk::test::PerClassTest;
using zpk::test::referenceCopy;

// Gives 85 widths: 1 to 70, which takes in 63, 64 and 65, then one below, at and one above each
// listed size, such as 127, 128 and 129.
std::vector<int32_t> widths() {
  std::vector<int32_t> w;
  for (int32_t i = 1; i <= 70; ++i) w.push_back(i);
  for (int32_t c : {128, 256, 512, 1024, 4096})
    for (int32_t d = -1; d <= 1; ++d) w.push_back(c + d);
  return w;
}

class PlaneCopy : public PerClassTest {};

// Offsets 0 to 63 of the source (and, stepped through another order, of the destination) inside
// one buffer each; contiguous and padded steps; the rest of the destination stays as it was.
TEST_P(PlaneCopy, WidthsAndOffsetsAgainstTheReference) {
  constexpr int32_t kRows = 3;
  for (int32_t w : widths()) {
    for (bool padded : {false, true}) {
      // Padded rows leave 77 bytes between them that the copy must not touch; with padding off,
      // the rows form one contiguous run.
      const int32_t step = padded ? w + 77 : w;
      // The 64 spare bytes make room for the offsets: at offset 63 the last row ends at 63 + 2 *
      // step + w, which is still inside step * 3 + 64.
      const size_t bytes = size_t(step) * kRows + 64;
      std::vector<uint8_t> src(bytes), dst(bytes), expect(bytes);
      zpk::test::fillPattern(src.data(), bytes, uint32_t(w));
      for (int so = 0; so < 64; ++so) {
        // Since 37 is odd, it shares no factor with 64, so the 64 source offsets reach each
        // destination offset once: 0 pairs with 11, 1 with 48, 2 with 21. The pairs therefore vary
        // the relative alignment as well as the two offsets.
        const int dof = (so * 37 + 11) % 64;
        std::fill(dst.begin(), dst.end(), 0xEE);
        std::fill(expect.begin(), expect.end(), 0xEE);
        // The reference writes over the same 0xEE filling as the copy, so comparing all bytes
        // shows a wrong pixel, a write between rows and a write before or after the plane alike.
        referenceCopy(src.data() + so, step, expect.data() + dof, step, w, kRows);
        ASSERT_EQ(zpkiCopyPlane_8u_C1(src.data() + so, step, dst.data() + dof, step, {w, kRows}), ZPK_OK);
        ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1)
            << "width " << w << " padded " << padded << " offsets " << so << "/" << dof;
      }
    }
  }
}

// Buffers ending at a guard page and starting right after one; negative steps walk upwards from
// the last row and reach the head.
TEST_P(PlaneCopy, GuardPagesAndNegativeSteps) {
  constexpr int32_t kRows = 4;
  for (int32_t w : widths()) {
    for (int32_t pad : {0, 19}) {
      const int32_t step = w + pad;
      // The last row has no padding after it. With w 5 and pad 19 that is 24 * 3 + 5 = 77 bytes,
      // so the plane's last byte is the buffer's last byte. Counting a full step for that row
      // would leave slack in which an overrun could go unseen.
      const size_t bytes = size_t(step) * (kRows - 1) + size_t(w);
      for (auto place : {GuardedBuffer::Place::Head, GuardedBuffer::Place::Tail}) {
        GuardedBuffer src(bytes, place), dst(bytes, place);
        zpk::test::fillPattern(src.data(), bytes, uint32_t(w + pad));
        std::vector<uint8_t> expect(bytes, 0xEE);
        std::fill(dst.begin(), dst.end(), 0xEE);
        referenceCopy(src.data(), step, expect.data(), step, w, kRows);
        ASSERT_EQ(zpkiCopyPlane_8u_C1(src.data(), step, dst.data(), step, {w, kRows}), ZPK_OK);
        ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1) << "width " << w << " pad " << pad;

        // Vertically mirrored: the source's last row with the negated step.
        const uint8_t* lastRow = src.data() + int64_t(step) * (kRows - 1);
        std::fill(dst.begin(), dst.end(), 0xEE);
        std::fill(expect.begin(), expect.end(), 0xEE);
        // Row r is read at lastRow - r * step, so row 3 starts at src.data() and the copy turns
        // the picture upside down.
        referenceCopy(lastRow, -step, expect.data(), step, w, kRows);
        ASSERT_EQ(zpkiCopyPlane_8u_C1(lastRow, -step, dst.data(), step, {w, kRows}), ZPK_OK);
        ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1) << "mirrored width " << w;

        // Destination written bottom-up.
        std::fill(dst.begin(), dst.end(), 0xEE);
        // This pass expects the same picture as the mirrored one, destination row r holding source
        // row 3 - r. Without refilling dst as well as expect, the check would pass on leftover
        // bytes even if the call wrote nothing.
        std::fill(expect.begin(), expect.end(), 0xEE);
        // The destination pointer names the row written first, which is the highest in memory;
        // with the negated step, the fourth row lands at dst.data(). The product is widened to 64
        // bits before it is added.
        uint8_t* dstLast = dst.data() + int64_t(step) * (kRows - 1);
        referenceCopy(src.data(), step, expect.data() + int64_t(step) * (kRows - 1), -step, w, kRows);
        ASSERT_EQ(zpkiCopyPlane_8u_C1(src.data(), step, dstLast, -step, {w, kRows}), ZPK_OK);
        ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1) << "upward destination width " << w;
      }
    }
  }
}

// The smallest region there is. The bytes on both sides of d[1] hold different values, so a store
// wider than one byte shows up in d[0] or d[2].
TEST_P(PlaneCopy, OneByOne) {
  const uint8_t s = 0x5A;
  uint8_t d[3] = {1, 2, 3};
  EXPECT_EQ(zpkiCopyPlane_8u_C1(&s, 1, d + 1, 1, {1, 1}), ZPK_OK);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[1], 0x5A);
  EXPECT_EQ(d[2], 3);
}

// A step smaller than the row is used as passed: later rows overwrite earlier ones, and nothing
// outside rows 0 to H-1 of W bytes is touched.
TEST_P(PlaneCopy, StepSmallerThanTheRow) {
  std::vector<uint8_t> src(400), dst(400, 0xEE), expect(400, 0xEE);
  zpk::test::fillPattern(src.data(), src.size(), 9);
  // The destination rows start at 10, 40 and 70 and are 90 bytes long. Bytes 10 to 39 keep row 0,
  // 40 to 69 keep row 1, and 70 to 159 hold row 2; bytes 0 to 9 and 160 to 399 must still be 0xEE.
  referenceCopy(src.data(), 100, expect.data() + 10, 30, 90, 3);
  EXPECT_EQ(zpkiCopyPlane_8u_C1(src.data(), 100, dst.data() + 10, 30, {90, 3}), ZPK_OK);
  EXPECT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1);
}

// One call and the status it must give. Overlap is judged by the bytes of the rows, not by the
// whole extents: with step 64, width 32 and height 4, the source's last byte is 64 * 3 + 31 = 223,
// so a destination at 223 is refused and one at 224 is accepted. With step 128 and width 64, a
// destination at 64 fills the gaps between source rows and is accepted too. The row with a null
// source and a 0 by 0 size expects ZPK_ERR_NULL, so null is reported ahead of a bad size.
struct CheckCase {
  const char* name;
  int srcOffset;  // -1: null
  int32_t srcStep;
  int dstOffset;  // -1: null
  int32_t dstStep;
  ZpkRoiSize roi;
  ZpkResult status;
};

// One 4 KiB buffer holds both regions (offsets into it), so overlaps can be placed exactly.
const CheckCase kChecks[] = {
    {"NullSourceWithBadSize", -1, 64, 2048, 64, {0, 0}, ZPK_ERR_NULL},
    {"NullDestination", 0, 64, -1, 64, {8, 8}, ZPK_ERR_NULL},
    {"WidthZero", 0, 64, 2048, 64, {0, 4}, ZPK_ERR_SIZE},
    {"WidthNegative", 0, 64, 2048, 64, {-3, 4}, ZPK_ERR_SIZE},
    {"HeightZero", 0, 64, 2048, 64, {8, 0}, ZPK_ERR_SIZE},
    {"HeightNegative", 0, 64, 2048, 64, {8, -1}, ZPK_ERR_SIZE},
    {"DestinationInsideSourceRow", 0, 64, 10, 64, {32, 4}, ZPK_ERR_OVERLAP},
    {"DestinationOneRowDown", 0, 64, 64, 64, {32, 4}, ZPK_ERR_OVERLAP},
    {"SameStartOtherStep", 0, 64, 0, 128, {32, 4}, ZPK_ERR_OVERLAP},
    {"LastByteMeetsFirst", 0, 64, 64 * 3 + 31, 64, {32, 4}, ZPK_ERR_OVERLAP},
    {"SourceUpwardMeetsDestination", 64 * 3, -64, 0, 64, {32, 4}, ZPK_ERR_OVERLAP},
    {"InterleavedRowsApart", 0, 128, 64, 128, {64, 8}, ZPK_OK},
    {"ExtentsMeetRowsApart", 0, 100, 50, 100, {40, 10}, ZPK_OK},
    {"JustAfterTheLastByte", 0, 64, 64 * 3 + 32, 64, {32, 4}, ZPK_OK},
    {"SameRegionSameStep", 0, 64, 0, 64, {32, 4}, ZPK_OK},
};

class PlaneCopyChecks : public PerClassTest {};

// Runs each table row through both entries on a fresh buffer. The expected image begins as a copy
// of that buffer and changes only for successful copies, so a refused call must leave all 4096
// bytes alone.
TEST_P(PlaneCopyChecks, StatusesAndNothingWrittenOnFailure) {
  for (const CheckCase& c : kChecks) {
    SCOPED_TRACE(c.name);
    for (bool storeMode : {false, true}) {
      std::vector<uint8_t> buf(4096);
      zpk::test::fillPattern(buf.data(), buf.size(), 3);
      std::vector<uint8_t> expect = buf;
      const uint8_t* src = c.srcOffset < 0 ? nullptr : buf.data() + c.srcOffset;
      uint8_t* dst = c.dstOffset < 0 ? nullptr : buf.data() + c.dstOffset;
      // An accepted copy onto its own region leaves the buffer as it is, so the reference is not
      // run. Only the offsets are compared here: a new ZPK_OK row with equal offsets must have
      // equal steps too, or the expected image would be wrong.
      if (c.status == ZPK_OK && c.srcOffset != c.dstOffset)
        referenceCopy(src, c.srcStep, expect.data() + c.dstOffset, c.dstStep, c.roi.width, c.roi.height);
      const ZpkResult st = storeMode ? zpkiCopyPlaneStoreMode_8u_C1(src, c.srcStep, dst, c.dstStep, c.roi, 3)
                                     : zpkiCopyPlane_8u_C1(src, c.srcStep, dst, c.dstStep, c.roi);
      EXPECT_EQ(st, c.status);
      EXPECT_EQ(firstDifference(buf.data(), expect.data(), buf.size()), -1);
    }
  }
}

class StoreModes : public PerClassTest {};

// Modes 0 to 3 and an unknown bit give the same bytes; the bytes between rows stay untouched.
TEST_P(StoreModes, SameBytesInEveryMode) {
  for (int32_t w : {1, 63, 64, 65, 200, 4097}) {
    for (int32_t pad : {0, 13, 64}) {
      const int32_t step = w + pad;
      const int32_t rows = 5;
      // The 128 extra bytes cover the largest offsets used below, 37 in the source and 33 in the
      // destination.
      const size_t bytes = size_t(step) * rows + 128;
      std::vector<uint8_t> src(bytes);
      zpk::test::fillPattern(src.data(), bytes, uint32_t(w * 3 + pad));
      // Destination offsets 0, 1, 16 and 33 go with source offsets 0, 5, 16 and 37, so two pairs
      // have equal alignment within 64 bytes and two are 4 bytes apart.
      for (int off : {0, 1, 16, 33}) {
        std::vector<uint8_t> expect(bytes, 0xEE);
        referenceCopy(src.data() + (off * 5) % 64, step, expect.data() + off, step, w, rows);
        for (uint32_t mode : {0u, 1u, 2u, 3u, 16u}) {
          // Each mode gets a new destination; reusing one would let a mode that writes nothing
          // pass on the bytes of the mode before it.
          std::vector<uint8_t> dst(bytes, 0xEE);
          ASSERT_EQ(zpkiCopyPlaneStoreMode_8u_C1(src.data() + (off * 5) % 64, step, dst.data() + off, step,
                                                 {w, rows}, mode),
                    ZPK_OK);
          ASSERT_EQ(firstDifference(dst.data(), expect.data(), bytes), -1)
              << "width " << w << " pad " << pad << " offset " << off << " mode " << mode;
        }
      }
    }
  }
}

TEST_P(StoreModes, NegativeSourceStepMirrors) {
  const int32_t w = 130, rows = 6;
  std::vector<uint8_t> src(size_t(w) * rows), dst(src.size(), 0), expect(src.size(), 0);
  zpk::test::fillPattern(src.data(), src.size(), 4);
  // The rows are contiguous, so the last one starts at 130 * 5 = 650, and a step of -130 walks
  // back to the start of the source.
  const uint8_t* last = src.data() + int64_t(w) * (rows - 1);
  referenceCopy(last, -w, expect.data(), w, w, rows);
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    // Clears the result of the previous mode, which would otherwise already match.
    std::fill(dst.begin(), dst.end(), 0);
    ASSERT_EQ(zpkiCopyPlaneStoreMode_8u_C1(last, -w, dst.data(), w, {w, rows}, mode), ZPK_OK);
    EXPECT_EQ(firstDifference(dst.data(), expect.data(), dst.size()), -1) << mode;
  }
}

// A TEST_P body runs only once its suite is instantiated, so a new per-class fixture in this file
// needs its own line here.
ZPK_INSTANTIATE_PER_CLASS(PlaneCopy);
ZPK_INSTANTIATE_PER_CLASS(PlaneCopyChecks);
ZPK_INSTANTIATE_PER_CLASS(StoreModes);

}  // namespace
