// The process-wide allocator, its mode texts, the heap pool and the per-capture copy of callbacks.

#include <gtest/gtest.h>

#include <vector>

#include "frame/HXMemoryAllocator.h"

namespace {

struct Calls {
  std::vector<int> creates;
};

// The context is cast unchecked, so whoever installs this callback must pass a Calls object with
// it.
bool recordCreate(int32_t size, void* context) {
  static_cast<Calls*>(context)->creates.push_back(size);
  return true;
}
// Reports success yet leaves the slot null. That is enough here, because the test that installs it
// requests pool creation from the client callbacks but no block.
bool acceptGet(void** slot, void*) {
  *slot = nullptr;
  return true;
}
bool acceptRelease(void*, void*) { return true; }
bool acceptDestroy(int32_t, void*) { return true; }

class AllocatorTest : public ::testing::Test {
 protected:
  // The allocator is shared by the whole process, so the mode is set before and after each test to
  // keep one test's choice from reaching the next.
  void SetUp() override { HXMemoryAllocator::instance().setHeapPooledMode(); }
  void TearDown() override { HXMemoryAllocator::instance().setHeapPooledMode(); }
  HXMemoryAllocator& allocator = HXMemoryAllocator::instance();
};

TEST_F(AllocatorTest, ModeTextsIncludingValuesOutsideTheTable) {
  // The value 4, the mode count itself, has a text of its own, while -1, 5 and -7 fall back to
  // eUnknown.
  const struct {
    int32_t value;
    const char* text;
  } rows[] = {{-1, "eUnknown"},      {0, "eHeapNoPool"},        {1, "eHeapPooled"}, {2, "eClientNoPool"},
              {3, "eClientPooled"}, {4, "eModeCount-INVALID"}, {5, "eUnknown"},    {-7, "eUnknown"}};
  for (const auto& row : rows) {
    allocator.setModeValueForTest(row.value);
    EXPECT_EQ(allocator.getModeName(), row.text) << row.value;
  }
  allocator.setModeValueForTest(eHeapNoPool);
  EXPECT_FALSE(allocator.isHeapPooled());
  EXPECT_FALSE(allocator.isClientPooled());
}

TEST_F(AllocatorTest, HeapPoolHandsOutOneBlockAndReplacesItOnCreate) {
  HXPooledBuffer pool;
  // The slot starts non-null so that the null check proves getBuffer wrote it. Without a created
  // pool the call still returns true, so callers must look at the slot.
  void* slot = reinterpret_cast<void*>(1);
  EXPECT_TRUE(pool.getBuffer(&slot, nullptr));
  EXPECT_EQ(slot, nullptr);
  ASSERT_TRUE(pool.createPool(64, nullptr));
  void* first = nullptr;
  void* again = nullptr;
  pool.getBuffer(&first, nullptr);
  // There is no release between the two calls: the pool does not track what it has handed out and
  // gives the same block again.
  pool.getBuffer(&again, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_TRUE(pool.releaseBuffer(first, nullptr));
  EXPECT_TRUE(pool.destroyPool(64, nullptr));
  pool.getBuffer(&again, nullptr);
  EXPECT_EQ(again, first) << "destroyPool keeps the block";
  ASSERT_TRUE(pool.createPool(128, nullptr));
  // The size is compared rather than the address, since a new allocation may land where the old
  // one was.
  EXPECT_EQ(pool.size(), 128);
}

TEST_F(AllocatorTest, ClientModeForwardsToTheClientAndEmptyCallbacksFail) {
  Calls calls;
  allocator.setMode(recordCreate, nullptr, acceptRelease, acceptDestroy, &calls);
  EXPECT_TRUE(allocator.isClientPooled());
  EXPECT_EQ(allocator.getModeName(), "eClientPooled");
  EXPECT_EQ(allocator.context(), &calls);
  EXPECT_TRUE(allocator.createPool(10, allocator.context()));
  EXPECT_EQ(calls.creates, std::vector<int>{10});
  void* slot = nullptr;
  EXPECT_FALSE(allocator.getBuffer(&slot, allocator.context())) << "a null function gives an empty callback";

  // A new camera object returns the process to heap mode and leaves the client's callbacks stored.
  allocator.setDefaultMode();
  EXPECT_TRUE(allocator.isHeapPooled());
  // A direct createPool call still reaches the stored client function although the mode is heap
  // pooled, so 11 is recorded after 10.
  EXPECT_TRUE(allocator.createPool(11, allocator.context()));
  EXPECT_EQ(calls.creates, (std::vector<int>{10, 11}));
}

TEST_F(AllocatorTest, TakenCallbacksStayWithTheCaptureThatTookThem) {
  Calls first;
  Calls second;
  allocator.setMode(recordCreate, acceptGet, acceptRelease, acceptDestroy, &first);
  // The copy carries the context along with the functions, so the later setMode with &second
  // cannot redirect it and the 5 lands in first.
  const HXBufferCallbacks taken = allocator.takeCallbacks();
  allocator.setMode(recordCreate, acceptGet, acceptRelease, acceptDestroy, &second);
  EXPECT_TRUE(taken.isPooled());
  EXPECT_TRUE(taken.requestCreatePool(5));
  EXPECT_EQ(first.creates, std::vector<int>{5});
  EXPECT_TRUE(second.creates.empty());

  // Heap-mode copies run on pools of their own: two captures never share one block.
  allocator.setHeapPooledMode();
  const HXBufferCallbacks a = allocator.takeCallbacks();
  const HXBufferCallbacks b = allocator.takeCallbacks();
  ASSERT_TRUE(a.requestCreatePool(32));
  ASSERT_TRUE(b.requestCreatePool(32));
  void* blockA = nullptr;
  void* blockB = nullptr;
  a.requestGetBuffer(&blockA);
  b.requestGetBuffer(&blockB);
  ASSERT_NE(blockA, nullptr);
  ASSERT_NE(blockB, nullptr);
  EXPECT_NE(blockA, blockB);
  // Default-constructed callbacks report failure instead of calling through an empty function.
  EXPECT_FALSE(HXBufferCallbacks{}.requestGetBuffer(&blockA));
}

}  // namespace
