// Frame sets over the allocator's pooled modes and their own images: layout, the client's call
// sequence, pixels landing in the block, the left/right split, repeats and blocks that never came.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/HXFrameSet.h"

namespace {

// The small size keeps the sums easy to follow: 128 pixels give 256 bytes of depth, 128 each for
// left and right, and 384 for RGB.
constexpr int W = 16;
constexpr int H = 8;

// A stride of 0 means none was asked for and selects the constructor without one; a positive
// stride describes padded rows.
HXImageShape rectShape(HXPixelFormat format, int width, int height, int stride = 0) {
  const HXCalibIntrinsicsRectified r{20.0f, 20.0f, width / 2.0f, height / 2.0f, uint32_t(width), uint32_t(height)};
  return stride > 0 ? HXImageShape(format, 8, r, stride) : HXImageShape(format, 8, r);
}

HXImageShape rawShape(HXPixelFormat format, int width, int height) {
  const HXCalibIntrinsicsNonRectified n{20.0f, 20.0f, width / 2.0f, height / 2.0f, {0, 0, 0, 0, 0},
                                        uint32_t(width), uint32_t(height)};
  return HXImageShape(format, 8, n);
}

// A client pool of several blocks handed out in turn, recording each call.
struct ClientPool {
  std::vector<std::string> calls;
  std::vector<std::vector<unsigned char>> blocks;
  // Runs on without a reset; the block is picked modulo the pool size, so two blocks go out as 0,
  // 1, 0, 1.
  size_t next = 0;
  int failFromGet = -1;  // the n-th getBuffer (0-based) and later leave the slot null
  int gets = 0;
  int createSize = -1;
  int destroySize = -1;

  // The allocator takes plain functions with a context pointer, hence the static members and the
  // cast. Each create refills the blocks with 0xEE, so bytes that nobody wrote stand out. Resizing
  // may move a block, so pointers from an earlier get must not be used after it.
  static bool create(int32_t size, void* c) {
    auto* self = static_cast<ClientPool*>(c);
    self->calls.push_back("create");
    self->createSize = size;
    for (auto& b : self->blocks) b.assign(size_t(size), 0xEE);
    return true;
  }
  static bool get(void** slot, void* c) {
    auto* self = static_cast<ClientPool*>(c);
    self->calls.push_back("get");
    // With failFromGet = 1 the first call compares 0 >= 1 and succeeds, the second compares 1 >= 1
    // and fails, as do later ones. A negative value short-circuits the test, and gets then stays
    // at 0.
    if (self->failFromGet >= 0 && self->gets++ >= self->failFromGet) {
      *slot = nullptr;
      return false;
    }
    *slot = self->blocks[self->next++ % self->blocks.size()].data();
    return true;
  }
  // Nothing is freed or marked here, so a test can still read a block after it was given back and
  // notice late writes.
  static bool release(void*, void* c) {
    static_cast<ClientPool*>(c)->calls.push_back("release");
    return true;
  }
  static bool destroy(int32_t size, void* c) {
    auto* self = static_cast<ClientPool*>(c);
    self->calls.push_back("destroy");
    self->destroySize = size;
    return true;
  }
};

// Device-side frames with known patterns.
struct DeviceFrames {
  std::vector<unsigned char> lr;      // interleaved: byte 2x is left, 2x+1 right
  std::vector<unsigned char> depth;   // 16-bit, padded rows
  std::vector<unsigned char> yuy2;
  HXImageShape lrShape = rectShape(HX_NATIVE_RL_LUMINANCE8, W, H);
  // Rows are 40 bytes apart but hold 32 bytes of pixels, so a copy that ignores the stride goes
  // wrong from the second row on.
  HXImageShape zShape = rectShape(HX_LUMINANCE16, W, H, W * 2 + 8);
  HXImageShape thirdShape = rawShape(HX_NATIVE_YUY2, W, H);

  // Each buffer has its own step and every byte is shifted by the seed, so frames with nearby
  // seeds differ at each byte. With seed 3, left pixel 0 is 3 and right pixel 0 is 10.
  explicit DeviceFrames(int seed) {
    lr.resize(size_t(lrShape.getSizeInBytes()));
    for (size_t i = 0; i < lr.size(); ++i) lr[i] = static_cast<unsigned char>(i * 7 + seed);
    depth.resize(size_t(zShape.getSizeInBytes()));
    for (size_t i = 0; i < depth.size(); ++i) depth[i] = static_cast<unsigned char>(i * 3 + seed);
    yuy2.resize(size_t(thirdShape.getSizeInBytes()));
    for (size_t i = 0; i < yuy2.size(); ++i) yuy2[i] = static_cast<unsigned char>(i * 5 + seed);
  }
  HXImage lrImage() { return HXImage::fromForeignBuffer(lrShape, lr.data(), 2); }
  HXImage zImage() { return HXImage::fromForeignBuffer(zShape, depth.data(), 2); }
  HXImage thirdImage() { return HXImage::fromForeignBuffer(thirdShape, yuy2.data(), 2); }
};

// The outputs differ from what the device delivers: left and right are separate planes, depth rows
// are given no padding, and the third stream goes from YUY2 to RGB8. Each enabled stream therefore
// needs real work on its way into the block.
HXFrameSetConfig config(bool z, bool left, bool right, bool third) {
  HXFrameSetConfig c;
  c.zEnabled = z;
  c.leftEnabled = left;
  c.rightEnabled = right;
  c.thirdEnabled = third;
  c.lrOutput = rectShape(HX_LUMINANCE8, W, H);
  c.zOutput = rectShape(HX_LUMINANCE16, W, H);
  c.thirdDevice = rawShape(HX_NATIVE_YUY2, W, H);
  c.thirdOutput = rawShape(HX_RGB8, W, H);
  return c;
}

class FrameSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two blocks make consecutive grabs land in different memory, which the repeat test depends
    // on.
    pool.blocks.resize(2);
    HXMemoryAllocator::instance().setDefaultMode();
  }
  void TearDown() override { HXMemoryAllocator::instance().setHeapPooledMode(); }
  // Call this before the frame set is started, because a running capture keeps the callbacks it
  // has taken. The fixture's pool is the context and has to outlive the set.
  void useClient() {
    HXMemoryAllocator::instance().setMode(ClientPool::create, ClientPool::get, ClientPool::release,
                                          ClientPool::destroy, &pool);
  }
  // One grab as the camera does it: new block, then the frames.
  void grab(HXFrameSet& set, DeviceFrames& frames, int number, int thirdNumber, bool lrOn = true,
            bool thirdOn = true) {
    // The block has to be exchanged before the new frames are set, since their pixels belong in
    // the new block and the previous one is handed back here.
    set.takeFrames();
    // The times are derived from the frame number, so frame 3 carries 1.5 and 0.75 and a mix-up
    // between grabs shows. Left and right arrive interleaved in the first image, so the second one
    // stays empty.
    set.lrzFrames()->setFrames(number, number * 0.5, number * 0.25, lrOn ? frames.lrImage() : HXImage(), HXImage(),
                               frames.zImage());
    set.thirdFrame()->setStreamFrame(thirdNumber, thirdNumber * 1.0, 0.0, thirdOn ? frames.thirdImage() : HXImage());
  }
  ClientPool pool;
};

// A fatal assertion in a helper leaves the helper and not the calling test, so the null checks
// protect just the loop below them.
void expectLeftRight(const HXImage& left, const HXImage& right, const DeviceFrames& frames) {
  ASSERT_NE(left.getConstData(), nullptr);
  ASSERT_NE(right.getConstData(), nullptr);
  for (int i = 0; i < W * H; ++i) {
    ASSERT_EQ(left.getConstData()[i], frames.lr[size_t(2 * i)]) << i;
    ASSERT_EQ(right.getConstData()[i], frames.lr[size_t(2 * i + 1)]) << i;
  }
}

void expectDepth(const HXImage& z, const DeviceFrames& frames) {
  ASSERT_NE(z.getConstData(), nullptr);
  const int stride = frames.zShape.getStrideInBytes();
  for (int y = 0; y < H; ++y) {
    // Output rows are 32 bytes apart and device rows 40. Comparing 32 bytes per row leaves the
    // device padding out.
    ASSERT_EQ(std::memcmp(z.getConstData() + y * W * 2, frames.depth.data() + y * stride, W * 2), 0) << y;
  }
}

TEST_F(FrameSetTest, LayoutPutsDepthLeftRightThirdBackToBack) {
  HXFrameSet set(true);
  set.start(config(true, true, true, true));
  const auto& layout = set.getLayout();
  // With these sizes the offsets are 0, 256, 384 and 512, and the block takes 512 + 384 = 896
  // bytes.
  const int z = W * H * 2, lr = W * H, third = W * H * 3;
  EXPECT_EQ(layout.at(HX_STREAM_Z).offset, 0);
  EXPECT_EQ(layout.at(HX_STREAM_LEFT).offset, z);
  EXPECT_EQ(layout.at(HX_STREAM_RIGHT).offset, z + lr);
  EXPECT_EQ(layout.at(HX_STREAM_THIRD).offset, z + 2 * lr);
  EXPECT_EQ(set.getBlockSize(), z + 2 * lr + third);
  EXPECT_EQ(set.getBufferTag(), 1);

  HXFrameSet thirdOnly(true);
  thirdOnly.start(config(false, false, false, true));
  // A disabled stream has no layout entry at all, so the third stream moves up to offset 0.
  EXPECT_EQ(thirdOnly.getLayout().size(), 1u);
  EXPECT_EQ(thirdOnly.getLayout().at(HX_STREAM_THIRD).offset, 0);
}

TEST_F(FrameSetTest, ClientSeesOneCreateNGetsNReleasesOneDestroy) {
  useClient();
  HXFrameSet set(true);
  // The tag follows the allocator's mode value: 3 for client pooled here, 1 for heap pooled in the
  // layout test.
  EXPECT_EQ(set.getBufferTag(), 3);
  set.start(config(true, true, true, false));
  DeviceFrames frames(1);
  constexpr int N = 4;
  for (int i = 1; i <= N; ++i) grab(set, frames, i, 0, true, false);
  set.stop();
  // The first grab has nothing to give back. Each later one releases the old block before it asks
  // for the next, and stop releases the last. Four grabs make ten calls: create, get, three
  // release and get pairs, release, destroy.
  std::vector<std::string> expected{"create", "get"};
  for (int i = 1; i < N; ++i) {
    expected.push_back("release");
    expected.push_back("get");
  }
  expected.push_back("release");
  expected.push_back("destroy");
  EXPECT_EQ(pool.calls, expected);
  EXPECT_EQ(pool.createSize, set.getBlockSize());
  EXPECT_EQ(pool.destroySize, pool.createSize);
}

TEST_F(FrameSetTest, EachGrabLandsInItsBlockByteForByte) {
  // Heap mode has to come first: the fixture sets it up, and useClient is not undone between the
  // passes.
  for (const bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "heap");
    if (client) useClient();
    HXFrameSet set(true);
    set.start(config(true, true, true, true));
    for (int i = 1; i <= 3; ++i) {
      // A new seed per grab makes pixels left over from the previous one fail the comparison.
      DeviceFrames frames(i);
      grab(set, frames, i, i);
      auto* lrz = set.lrzFrames();
      const HXImage z = lrz->getZImage();
      const HXImage left = lrz->getLeftImage();
      const HXImage right = lrz->getRightImage();
      const HXImage third = set.thirdFrame()->getThirdImage();
      // All four getters have run by now, so a stream that spilled into its neighbour's part of
      // the block would be caught by the comparisons below.
      auto* base = static_cast<unsigned char*>(set.getBlock());
      ASSERT_NE(base, nullptr);
      EXPECT_EQ(z.getConstData(), base);
      EXPECT_EQ(left.getConstData(), base + set.getLayout().at(HX_STREAM_LEFT).offset);
      EXPECT_EQ(right.getConstData(), base + set.getLayout().at(HX_STREAM_RIGHT).offset);
      EXPECT_EQ(third.getConstData(), base + set.getLayout().at(HX_STREAM_THIRD).offset);
      expectDepth(z, frames);
      expectLeftRight(left, right, frames);
      // The reference is converted outside the block, so the block's pixels are checked against an
      // independent copy.
      const HXImage reference = frames.thirdImage().getConverted(HX_RGB8);
      EXPECT_EQ(std::memcmp(third.getConstData(), reference.getConstData(), W * H * 3), 0);
      EXPECT_EQ(lrz->getFrameNumber(), i);
      EXPECT_DOUBLE_EQ(lrz->getFirstTime(), i * 0.5);
      EXPECT_DOUBLE_EQ(lrz->getSecondTime(), i * 0.25);
    }
    set.stop();
  }
}

TEST_F(FrameSetTest, SplitRunsOncePerGrabWhateverTheGetterCalls) {
  useClient();
  HXFrameSet set(true);
  set.start(config(false, true, true, false));
  DeviceFrames frames(3);
  grab(set, frames, 1, 0, true, false);
  auto* lrz = set.lrzFrames();
  const HXImage first = lrz->getLeftImage();
  const HXImage second = lrz->getLeftImage();
  const HXImage right = lrz->getRightImage();
  // Three getter calls have been made since the grab, but the interleaved image was split once.
  EXPECT_EQ(lrz->getPrepareCount(), 1);
  EXPECT_EQ(first.getConstData(), second.getConstData());
  expectLeftRight(second, right, frames);
  DeviceFrames next(9);
  grab(set, next, 2, 0, true, false);
  // C++ leaves the order of the two argument calls open, so the split has to work whichever getter
  // comes first. The count below runs on across grabs and reaches 2.
  expectLeftRight(lrz->getLeftImage(), lrz->getRightImage(), next);
  EXPECT_EQ(lrz->getPrepareCount(), 2);
}

TEST_F(FrameSetTest, RightOnlySplitsIntoAScratchLeftInEveryMode) {
  for (const bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled" : "own images");
    if (!pooled) {
      // The fixture has already selected a pooled mode, so just the second pass has to force
      // another one.
      HXMemoryAllocator::instance().setModeValueForTest(eHeapNoPool);
    }
    HXFrameSet s(pooled);
    s.start(config(false, false, true, false));
    EXPECT_TRUE(s.isRightOnly());
    // Left has no place in the layout and the block holds 128 bytes for right alone. The split
    // still produces left pixels, and they must not land in the block.
    EXPECT_EQ(s.getLayout().count(HX_STREAM_LEFT), 0u);
    EXPECT_EQ(s.getBlockSize(), W * H);
    DeviceFrames frames(5);
    grab(s, frames, 1, 0, true, false);
    const HXImage right = s.lrzFrames()->getRightImage();
    ASSERT_NE(right.getConstData(), nullptr);
    for (int i = 0; i < W * H; ++i) ASSERT_EQ(right.getConstData()[i], frames.lr[size_t(2 * i + 1)]);
    if (pooled) {
      EXPECT_EQ(right.getConstData(), s.getBlock());
    }
    s.stop();
    HXMemoryAllocator::instance().setDefaultMode();
  }
}

TEST_F(FrameSetTest, OwnImagesOutsideThePooledModes) {
  HXMemoryAllocator::instance().setModeValueForTest(eHeapNoPool);
  // The argument turns pooling off for this set: getBlock stays null, yet the getters below
  // deliver full images.
  HXFrameSet set(false);
  set.start(config(true, true, true, false));
  DeviceFrames frames(2);
  grab(set, frames, 1, 0, true, false);
  EXPECT_EQ(set.getBlock(), nullptr);
  expectDepth(set.lrzFrames()->getZImage(), frames);
  expectLeftRight(set.lrzFrames()->getLeftImage(), set.lrzFrames()->getRightImage(), frames);
}

TEST_F(FrameSetTest, AGrabWithoutABlockHandsOutNothingAndLeavesTheReturnedBlockAlone) {
  useClient();
  // The first grab gets block 0 and the second gets nothing.
  pool.failFromGet = 1;
  HXFrameSet set(true);
  set.start(config(true, true, true, true));
  DeviceFrames frames(1);
  grab(set, frames, 1, 1);
  ASSERT_NE(set.lrzFrames()->getZImage().getConstData(), nullptr);
  // Block 0 is given back during the second grab. This copy is compared after all the getters have
  // run, so a write by any of them would show.
  const std::vector<unsigned char> before = pool.blocks[0];
  DeviceFrames next(2);
  grab(set, next, 2, 2);
  EXPECT_EQ(set.getBlock(), nullptr);
  EXPECT_EQ(set.lrzFrames()->getZImage().getConstData(), nullptr);
  EXPECT_EQ(set.lrzFrames()->getLeftImage().getConstData(), nullptr);
  EXPECT_EQ(set.lrzFrames()->getRightImage().getConstData(), nullptr);
  EXPECT_EQ(set.thirdFrame()->getThirdImage().getConstData(), nullptr);
  EXPECT_EQ(pool.blocks[0], before) << "nothing may be written into a returned block";
  set.stop();
  // The missing block does not cut the sequence short: stop still ends with destroy.
  EXPECT_EQ(pool.calls.back(), "destroy");
}

TEST_F(FrameSetTest, RepeatedThirdFrameFillsTheNewBlock) {
  useClient();
  HXFrameSet set(true);
  set.start(config(false, false, false, true));
  DeviceFrames frames(4);
  grab(set, frames, 1, 7, false, true);
  const HXImage reference = frames.thirdImage().getConverted(HX_RGB8);
  // Called for its effect: it converts frame 7 into block 0, which makes the convert count 1.
  set.thirdFrame()->getThirdImage();
  grab(set, frames, 2, 7, false, true);  // same Third frame, other block
  EXPECT_TRUE(set.thirdFrame()->isRepeated());
  const HXImage repeat = set.thirdFrame()->getThirdImage();
  // The second grab brought block 1, which does not hold the pixels yet, so the repeated frame is
  // converted once more and the count becomes 2. The last getter call finds them in place.
  EXPECT_EQ(repeat.getConstData(), pool.blocks[1].data());
  EXPECT_EQ(std::memcmp(repeat.getConstData(), reference.getConstData(), W * H * 3), 0);
  set.thirdFrame()->getThirdImage();
  EXPECT_EQ(set.thirdFrame()->getConvertCount(), 2) << "a repeat in the same memory is not converted again";
}

TEST_F(FrameSetTest, RepeatedLRZFrameNumberKeepsTheFirstTimesAndImages) {
  HXFrameSet set(true);
  set.start(config(true, false, false, false));
  DeviceFrames frames(1);
  grab(set, frames, 5, 0, false, false);
  DeviceFrames other(2);
  set.takeFrames();
  // The number 5 repeats with other times and another depth pattern, so accepting it as new would
  // show. The first grab's values stay: 5 * 0.5 = 2.5 and 5 * 0.25 = 1.25.
  set.lrzFrames()->setFrames(5, 99.0, 98.0, HXImage(), HXImage(), other.zImage());
  EXPECT_DOUBLE_EQ(set.lrzFrames()->getFirstTime(), 2.5);
  EXPECT_DOUBLE_EQ(set.lrzFrames()->getSecondTime(), 1.25);
  expectDepth(set.lrzFrames()->getZImage(), frames);
}

TEST_F(FrameSetTest, CaptureKeepsItsCallbacksWhenAnotherCameraInstallsOthers) {
  useClient();
  HXFrameSet set(true);
  set.start(config(true, false, false, false));
  ClientPool other;
  other.blocks.resize(1);
  // Installed after start, when the set already holds the first pool's callbacks. The grab and the
  // stop below must still go to that pool and leave the other one without a single call.
  HXMemoryAllocator::instance().setMode(ClientPool::create, ClientPool::get, ClientPool::release,
                                        ClientPool::destroy, &other);
  DeviceFrames frames(1);
  grab(set, frames, 1, 0, false, false);
  set.stop();
  EXPECT_TRUE(other.calls.empty());
  EXPECT_EQ(pool.calls, (std::vector<std::string>{"create", "get", "release", "destroy"}));

  // Two heap captures at once never share one block.
  HXMemoryAllocator::instance().setDefaultMode();
  HXFrameSet a(true);
  HXFrameSet b(true);
  a.start(config(true, false, false, false));
  b.start(config(true, false, false, false));
  a.takeFrames();
  b.takeFrames();
  ASSERT_NE(a.getBlock(), nullptr);
  EXPECT_NE(a.getBlock(), b.getBlock());
}

TEST_F(FrameSetTest, AfterStopTheGettersHandOutNothing) {
  useClient();
  HXFrameSet set(true);
  set.start(config(true, true, false, false));
  DeviceFrames frames(1);
  grab(set, frames, 3, 0);
  set.stop();
  EXPECT_TRUE(set.isStopped());
  // The block went back at stop, so handing out a pointer into it would expose memory the client
  // may reuse. The frame number is kept in the set and stays readable.
  EXPECT_EQ(set.lrzFrames()->getZImage().getConstData(), nullptr);
  EXPECT_EQ(set.lrzFrames()->getLeftImage().getConstData(), nullptr);
  EXPECT_EQ(set.lrzFrames()->getFrameNumber(), 3);
}

}  // namespace
