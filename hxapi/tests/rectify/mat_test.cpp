/*
 * Checks the matrix type used for tables and images: element sizes, aligned allocation, row
 * addressing, views on foreign memory and refused sizes. Created matrices own a block and place
 * their data at an aligned position inside it, while views point at the caller's memory and own
 * nothing. The tests share no state and can run in any order.
 */
#include "rectify/Mat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

// Unknown type codes give -1 rather than an error, so callers must check before multiplying.
TEST(RectifyMat, ElementSizes) {
  const struct {
    int type;
    int size;
  } cases[] = {{mycv::HX_8UC1, 1}, {mycv::HX_32SC1, 4}, {mycv::HX_32FC1, 4}, {mycv::HX_8UC2, 2},
               {mycv::HX_8UC3, 3}, {mycv::HX_8UC4, 4}, {1, -1},           {-1, -1},
               {32, -1}};
  for (const auto& c : cases) EXPECT_EQ(mycv::elemSize(c.type), c.size) << "type " << c.type;
}

// Zero rows or columns still yield a real, aligned block, so data is never null after createMat.
// The offset is what was skipped to reach a multiple of 32, hence below 32.
TEST(RectifyMat, CreatedMatricesAreAligned) {
  const struct {
    int rows, cols, type;
  } cases[] = {{0, 0, mycv::HX_8UC1}, {0, 17, mycv::HX_8UC3}, {5, 0, mycv::HX_32SC1},
               {1, 1, mycv::HX_8UC1}, {3, 7, mycv::HX_8UC3},  {480, 640, mycv::HX_8UC2}};
  for (const auto& c : cases) {
    mycv::MatPtr m = mycv::createMat(c.rows, c.cols, c.type);
    ASSERT_NE(m->buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->data) % 32, 0u);
    EXPECT_EQ(m->data - m->buffer, m->offset);
    EXPECT_LT(m->offset, 32);
    EXPECT_EQ(m->rows, c.rows);
    EXPECT_EQ(m->cols, c.cols);
    EXPECT_EQ(m->step, c.cols * mycv::elemSize(c.type));
    // The whole block is writable.
    for (int r = 0; r < c.rows; ++r)
      for (int b = 0; b < m->step; ++b) m->ptr(r)[b] = static_cast<uint8_t>(r + b);
  }
}

TEST(RectifyMat, ElementAddressing) {
  mycv::MatPtr m = mycv::createMat(480, 640, mycv::HX_8UC2);
  EXPECT_EQ(m->step, 1280);
  EXPECT_EQ(m->ptr(1) - m->data, 1280);
  // Rows advance in bytes whatever the element type, while the added 3 counts int16_t elements:
  // 2560 + 6 = byte 2566.
  EXPECT_EQ(m->ptr<int16_t>(2) + 3, reinterpret_cast<int16_t*>(m->data + 2 * 1280 + 3 * 2));
}

// A null buffer marks memory the matrix does not own, so destroying the view must not free it.
TEST(RectifyMat, ViewLeavesCallersBufferAlone) {
  std::vector<uint8_t> pixels(4 * 3 * 2, 7);
  {
    auto view = std::make_shared<mycv::Mat>(2, 3, mycv::HX_8UC4, pixels.data());
    EXPECT_EQ(view->data, pixels.data());
    EXPECT_EQ(view->buffer, nullptr);
    EXPECT_EQ(view->offset, 0);
    EXPECT_EQ(view->step, 12);
  }
  EXPECT_EQ(pixels, std::vector<uint8_t>(24, 7));
}

TEST(RectifyMat, RefusedSizes) {
  EXPECT_THROW(mycv::createMat(-1, 4, mycv::HX_8UC1), std::invalid_argument);
  EXPECT_THROW(mycv::createMat(4, 4, 3), std::invalid_argument);
  // A row step beyond int, and a block beyond memory.
  EXPECT_THROW(mycv::createMat(1, 1 << 30, mycv::HX_8UC4), std::runtime_error);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // the sanitizers' allocators abort instead of failing
  try {
    // Here the step of 2^30 bytes still fits, but 2^30 rows of it make 2^60 bytes, so the
    // allocation itself has to fail.
    mycv::createMat(1 << 30, 1 << 28, mycv::HX_8UC4);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "memory allocation failure");
  }
#endif
}

}  // namespace
