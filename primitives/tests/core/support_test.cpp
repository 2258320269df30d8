// The guarded buffer faults one byte past either end, in both placements.
#include <gtest/gtest.h>

#include <cstdint>

#include "GuardedBuffer.h"

namespace {

using zpk::test::GuardedBuffer;

// Head puts the first byte on a page boundary and Tail puts the end there. The sizes lie below, at
// and just above one page.
TEST(GuardedBuffer, Placement) {
  const size_t page = GuardedBuffer::pageSize();
  for (size_t bytes : {size_t{1}, size_t{100}, page, page + 1}) {
    SCOPED_TRACE(bytes);
    GuardedBuffer head(bytes, GuardedBuffer::Place::Head);
    GuardedBuffer tail(bytes, GuardedBuffer::Place::Tail);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(head.begin()) % page, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tail.end()) % page, 0u);
    head.begin()[0] = 1;
    head.end()[-1] = 2;
    tail.begin()[0] = 3;
    tail.end()[-1] = 4;
    EXPECT_EQ(head.size(), bytes);
  }
}

// The volatile store cannot be dropped as dead; the fault it raises is all the death test sees.
void touch(volatile uint8_t* p) { *p = 0; }

TEST(GuardedBufferDeathTest, BytesOutsideFault) {
  // This style re-executes the test binary for each death test instead of continuing from a plain
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        GuardedBuffer b(100, GuardedBuffer::Place::Tail);
        touch(b.end());
      },
      "");
  EXPECT_DEATH(
      {
        GuardedBuffer b(100, GuardedBuffer::Place::Head);
        touch(b.begin() - 1);
      },
      "");
}

}  // namespace
