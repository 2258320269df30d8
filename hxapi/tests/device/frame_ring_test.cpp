// Frame ring: order and overwriting, capacity 1, the taken frame's lifetime, the available event
// and reset, over real media buffers of the Media Foundation stand-in.

#include <gtest/gtest.h>

#include <vector>

#include "device/FrameRing.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/synch.h"

namespace {

// A locked buffer whose first byte is `tag`; the ring takes over the reference and the lock.
struct Locked {
  IMFMediaBuffer* buffer = nullptr;
  uint8_t* data = nullptr;
};

Locked lockedBuffer(uint8_t tag) {
  Locked l;
  EXPECT_EQ(MFCreateMemoryBuffer(16, &l.buffer), S_OK);
  DWORD max = 0, cur = 0;
  EXPECT_EQ(l.buffer->Lock(&l.data, &max, &cur), S_OK);
  l.data[0] = tag;
  return l;
}

void put(FrameRing& ring, uint8_t tag, std::vector<IMFMediaBuffer*>* kept = nullptr) {
  Locked l = lockedBuffer(tag);
  if (kept) {
    l.buffer->AddRef();
    kept->push_back(l.buffer);
  }
  ring.put(l.buffer, nullptr, l.data, tag, tag * 1.0, tag * 2.0);
}

// The frame number taken, or 0 for none.
uint32_t take(FrameRing& ring) {
  uint32_t number = 0;
  double system = 0, counter = 0;
  uint8_t* data = ring.take(&number, &system, &counter);
  if (data == nullptr) return 0;
  EXPECT_EQ(data[0], number);
  EXPECT_EQ(system, number * 1.0);
  EXPECT_EQ(counter, number * 2.0);
  return number;
}

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A buffer's lifetime in the ring shows in its reference count.
ULONG refs(IMFMediaBuffer* b) {
  b->AddRef();
  return b->Release();
}

class DeviceFrameRing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MFStartup(MF_VERSION), S_OK); }
  void TearDown() override { MFShutdown(); }
};

TEST_F(DeviceFrameRing, FivePutsIntoFourSlotsKeepTheNewestFourOldestFirst) {
  FrameRing ring(4);
  for (uint8_t n = 1; n <= 5; ++n) put(ring, n);
  EXPECT_EQ(ring.filled(), 4u);
  std::vector<uint32_t> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(take(ring));
  EXPECT_EQ(taken, (std::vector<uint32_t>{2, 3, 4, 5, 0}));
}

TEST_F(DeviceFrameRing, CapacityOneKeepsTheLastAndReleasesTheFirstOnTheSecondPut) {
  FrameRing ring(1);
  std::vector<IMFMediaBuffer*> kept;
  put(ring, 1, &kept);
  EXPECT_EQ(refs(kept[0]), 2u);  // the ring's and ours
  put(ring, 2, &kept);
  EXPECT_EQ(refs(kept[0]), 1u);  // released by the second put
  EXPECT_EQ(take(ring), 2u);
  EXPECT_EQ(take(ring), 0u);
  for (auto* b : kept) b->Release();
}

TEST_F(DeviceFrameRing, TakenFrameStaysValidUntilTheNextTake) {
  FrameRing ring(4);
  std::vector<IMFMediaBuffer*> kept;
  put(ring, 1, &kept);
  uint32_t number = 0;
  uint8_t* first = ring.take(&number, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  for (uint8_t n = 2; n <= 9; ++n) put(ring, n, &kept);  // overwrites every ring slot twice
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(refs(kept[0]), 2u);  // still held by the ring for the consumer
  EXPECT_EQ(take(ring), 6u);     // gives frame 1 back to the ring...
  put(ring, 10, &kept);
  put(ring, 11, &kept);          // ...whose producer releases it when it reaches that position
  EXPECT_EQ(refs(kept[0]), 1u);
  for (auto* b : kept) b->Release();
}

TEST_F(DeviceFrameRing, AvailableEventAndReset) {
  FrameRing ring(4);
  EXPECT_FALSE(signalled(ring.available()));
  put(ring, 1);
  put(ring, 2);
  EXPECT_TRUE(signalled(ring.available()));
  EXPECT_EQ(take(ring), 1u);
  EXPECT_TRUE(signalled(ring.available()));
  EXPECT_EQ(take(ring), 2u);
  EXPECT_FALSE(signalled(ring.available()));  // the take that emptied it

  put(ring, 3);
  ring.reset();
  EXPECT_FALSE(signalled(ring.available()));
  EXPECT_EQ(take(ring), 0u);
  put(ring, 4);  // slots kept their buffers; the ring goes on from the start
  EXPECT_EQ(take(ring), 4u);
}

TEST_F(DeviceFrameRing, TwoDimensionalBuffersAreUnlockedThroughTheirView) {
  IMFMediaBuffer* buffer = nullptr;
  ASSERT_EQ(MFCreate2DMediaBuffer(8, 2, MFMakeFourCC("Y8  "), FALSE, &buffer), S_OK);
  IMF2DBuffer* view = nullptr;
  ASSERT_EQ(buffer->QueryInterface(hx_uuidof<IMF2DBuffer>(), reinterpret_cast<void**>(&view)), S_OK);
  BYTE* scanline = nullptr;
  LONG pitch = 0;
  ASSERT_EQ(view->Lock2D(&scanline, &pitch), S_OK);
  scanline[0] = 7;
  view->AddRef();
  {
    FrameRing ring(1);
    ring.put(buffer, view, scanline, 7, 7.0, 14.0);
    EXPECT_EQ(take(ring), 7u);
  }
  EXPECT_EQ(view->Release(), 0u);  // the ring unlocked and released both
}

}  // namespace
