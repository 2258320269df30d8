// 64-byte aligned allocation over the heap, with a fake heap to see what is asked and freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Testing.h"
#include "zpk/zpk.h"

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void* storedRaw(void* block) {
  void* raw = nullptr;
  std::memcpy(&raw, static_cast<char*>(block) - 8, sizeof raw);
  return raw;
}

TEST(AlignedAlloc, BlocksAreAlignedAndUsable) {
  for (int32_t len : {1, 63, 64, 65, 4096}) {
    SCOPED_TRACE(len);
    auto* block = static_cast<uint8_t*>(zpkAlignedMalloc(len));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(addr(block) % 64, 0u);
    const uintptr_t gap = addr(block) - addr(storedRaw(block));
    EXPECT_GE(gap, 8u);
    EXPECT_LE(gap, 71u);
    std::memset(block, 0xA5, static_cast<size_t>(len));  // every byte writable (checked by ASan)
    EXPECT_EQ(block[len - 1], 0xA5);
    zpkAlignedFree(block);
  }
}

// A heap that hands out chosen addresses inside an arena and records what it was asked.
struct FakeHeap {
  alignas(64) static inline uint8_t arena[4096];
  static inline size_t offset = 0;
  static inline std::vector<size_t> requests;
  static inline std::vector<void*> released;
  static inline bool fail = false;
  static void* allocate(size_t n) {
    requests.push_back(n);
    return fail ? nullptr : arena + offset;
  }
  static void release(void* p) { released.push_back(p); }
};

class AlignedAllocHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeHeap::requests.clear();
    FakeHeap::released.clear();
    FakeHeap::fail = false;
    zpk::testing::setHeap(FakeHeap::allocate, FakeHeap::release);
  }
  void TearDown() override { zpk::testing::setHeap(nullptr, nullptr); }
};

TEST_F(AlignedAllocHeap, BlockIsTheFirstBoundaryAtLeast8BytesUp) {
  // Heap pointer's distance below a boundary -> distance from the heap pointer to the block.
  struct Case {
    size_t below, gap;
  };
  for (const Case c : {Case{56, 56}, Case{8, 8}, Case{7, 71}, Case{0, 64}, Case{63, 63}, Case{9, 9}}) {
    SCOPED_TRACE(c.below);
    FakeHeap::offset = (1024 - c.below);
    void* block = zpkAlignedMalloc(1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(addr(block) - addr(FakeHeap::arena + FakeHeap::offset), c.gap);
    EXPECT_EQ(addr(block) % 64, 0u);
    EXPECT_EQ(storedRaw(block), FakeHeap::arena + FakeHeap::offset);
    zpkAlignedFree(block);
    ASSERT_EQ(FakeHeap::released.size(), 1u);
    EXPECT_EQ(FakeHeap::released[0], FakeHeap::arena + FakeHeap::offset);
    FakeHeap::released.clear();
  }
  EXPECT_EQ(FakeHeap::requests, std::vector<size_t>(6, 73));
}

TEST_F(AlignedAllocHeap, NonPositiveLengthsNeverReachTheHeap) {
  EXPECT_EQ(zpkAlignedMalloc(0), nullptr);
  EXPECT_EQ(zpkAlignedMalloc(-5), nullptr);
  EXPECT_EQ(zpkAlignedMalloc(INT32_MIN), nullptr);
  zpkAlignedFree(nullptr);
  EXPECT_TRUE(FakeHeap::requests.empty());
  EXPECT_TRUE(FakeHeap::released.empty());
}

TEST_F(AlignedAllocHeap, RequestNear2GiBDoesNotWrap) {
  FakeHeap::fail = true;  // the arena could not hold it; only the request matters
  EXPECT_EQ(zpkAlignedMalloc(INT32_MAX), nullptr);
  EXPECT_EQ(zpkAlignedMalloc(INT32_MAX - 71), nullptr);
  EXPECT_EQ(FakeHeap::requests, (std::vector<size_t>{size_t{2147483647} + 72, size_t{2147483647} + 1}));
}

TEST_F(AlignedAllocHeap, ExhaustedHeapGivesNull) {
  FakeHeap::fail = true;
  EXPECT_EQ(zpkAlignedMalloc(100), nullptr);
  EXPECT_EQ(FakeHeap::requests.size(), 1u);
}

}  // namespace
