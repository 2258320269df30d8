// Frame sets at the largest modes: one grab into a client block (block exchange, frames stored,
// every getter writing its output into the block) beside memcpy of the same output bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "frame/HXFrameSet.h"

namespace {

// Times a frame set that turns device images into client output, and a memcpy of equally many
// bytes as the reference. Scene supplies the configuration and constant device buffers, and Blocks
// lends the allocator two buffers in turn. The grab benchmark installs Blocks before it starts the
// set, feeds one numbered frame per iteration and calls the getters. The memcpy benchmark starts a
// set just to learn its block size. Argument 1 adds the Third stream to both.
constexpr int kLRWidth = 1280, kLRHeight = 720;
constexpr int kThirdWidth = 1920, kThirdHeight = 1080;

// The principal point is put at the image centre, (640, 360) for 1280x720.
HXImageShape rect(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 8, HXCalibIntrinsicsRectified{600.0f, 600.0f, w / 2.0f, h / 2.0f, uint32_t(w), uint32_t(h)});
}
HXImageShape raw(HXPixelFormat format, int w, int h) {
  return HXImageShape(format, 8,
                      HXCalibIntrinsicsNonRectified{900.0f, 900.0f, w / 2.0f, h / 2.0f, {0, 0, 0, 0, 0}, uint32_t(w),
                                                    uint32_t(h)});
}

struct Blocks {
  std::vector<std::vector<unsigned char>> blocks = std::vector<std::vector<unsigned char>>(2);
  size_t next = 0;
  static bool create(int32_t size, void* c) {
    // Gives both blocks the requested size. This may move their storage, so pointers handed out
    // earlier by get() must no longer be in use.
    for (auto& b : static_cast<Blocks*>(c)->blocks) b.assign(size_t(size), 0);
    return true;
  }
  static bool get(void** slot, void* c) {
    auto* self = static_cast<Blocks*>(c);
    *slot = self->blocks[self->next++ % 2].data();
    return true;
  }
  static bool release(void*, void*) { return true; }
  // Nothing is freed here or in release(): the vectors own the memory until the Blocks object goes
  // out of scope.
  static bool destroy(int32_t, void*) { return true; }
};

struct Scene {
  HXFrameSetConfig config;
  // The device shapes are initialised before the constructor body runs, which uses them for the
  // configuration and the buffer sizes.
  HXImageShape lrDevice = rect(HX_NATIVE_RL_LUMINANCE8, kLRWidth, kLRHeight);
  HXImageShape zDevice = rect(HX_LUMINANCE16, kLRWidth, kLRHeight);
  HXImageShape thirdDevice = raw(HX_NATIVE_YUY2, kThirdWidth, kThirdHeight);
  std::vector<unsigned char> lr, z, third;

  explicit Scene(bool withThird) {
    config.zEnabled = config.leftEnabled = config.rightEnabled = true;
    config.thirdEnabled = withThird;
    config.lrOutput = rect(HX_LUMINANCE8, kLRWidth, kLRHeight);
    config.zOutput = zDevice;
    config.thirdDevice = thirdDevice;
    config.thirdOutput = raw(HX_RGB8, kThirdWidth, kThirdHeight);
    lr.assign(size_t(lrDevice.getSizeInBytes()), 7);
    z.assign(size_t(zDevice.getSizeInBytes()), 9);
    third.assign(size_t(thirdDevice.getSizeInBytes()), 128);
  }
};

void grabToFrameSet(benchmark::State& st) {
  const bool withThird = st.range(0) != 0;
  Scene scene(withThird);
  Blocks blocks;
  // The allocator keeps using &blocks through these callbacks until another mode is set, so the
  // mode is changed below before blocks goes out of scope.
  HXMemoryAllocator::instance().setMode(Blocks::create, Blocks::get, Blocks::release, Blocks::destroy, &blocks);
  HXFrameSet set(true);
  set.start(scene.config);
  int32_t number = 0;
  for (auto _ : st) {
    set.takeFrames();
    ++number;
    // Left and right arrive together in one native image, so the second image argument stays
    // empty.
    set.lrzFrames()->setFrames(number, 0.0, 0.0, HXImage::fromForeignBuffer(scene.lrDevice, scene.lr.data(), 2),
                               HXImage(), HXImage::fromForeignBuffer(scene.zDevice, scene.z.data(), 2));
    set.thirdFrame()->setStreamFrame(number, 0.0, 0.0,
                                     withThird ? HXImage::fromForeignBuffer(scene.thirdDevice, scene.third.data(), 2)
                                               : HXImage());
    // The getters belong to the timed work, and DoNotOptimize keeps their results in use.
    benchmark::DoNotOptimize(set.lrzFrames()->getZImage().getConstData());
    benchmark::DoNotOptimize(set.lrzFrames()->getLeftImage().getConstData());
    benchmark::DoNotOptimize(set.lrzFrames()->getRightImage().getConstData());
    if (withThird) benchmark::DoNotOptimize(set.thirdFrame()->getThirdImage().getConstData());
  }
  set.stop();
  HXMemoryAllocator::instance().setHeapPooledMode();
  st.SetBytesProcessed(int64_t(st.iterations()) * set.getBlockSize());
}
BENCHMARK(grabToFrameSet)->Arg(0)->Arg(1)->ArgNames({"third"})->Unit(benchmark::kMicrosecond);

// The reference: copying the same number of output bytes.
void memcpyOfTheBlock(benchmark::State& st) {
  Scene scene(st.range(0) != 0);
  HXFrameSet set(true);
  set.start(scene.config);
  const size_t size = size_t(set.getBlockSize());
  set.stop();
  // Filling both vectors here touches their memory before timing starts.
  std::vector<unsigned char> from(size, 1), to(size, 0);
  for (auto _ : st) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(size));
}
BENCHMARK(memcpyOfTheBlock)->Arg(0)->Arg(1)->ArgNames({"third"})->Unit(benchmark::kMicrosecond);

}  // namespace
