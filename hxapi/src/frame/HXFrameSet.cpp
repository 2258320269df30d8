/*
 * Holds the device images of a grab and converts them on request into the configured output
 * shapes. start() lays out the enabled streams and gets their memory, either one image per stream
 * for the whole run or a pool of blocks that hold all streams together. takeFrames() then points
 * the outputs at the memory for a grab, and the frame objects convert into it when an image is
 * asked for. When no block is to be had, and after stop(), a shared flag makes the getters return
 * empty images.
 */
#include "frame/HXFrameSet.h"

#include "core/HXLog.h"

namespace {

// The output copy of a device frame of this layout holds the device's bytes as they lie.
bool sameLayout(const HXImageShape& a, const HXImageShape& b) {
  // The stride counts as well, since rows with other padding do not lie alike in memory.
  return a.getPixelFormat() == b.getPixelFormat() && a.getWidth() == b.getWidth() &&
         a.getHeight() == b.getHeight() && a.getStrideInBytes() == b.getStrideInBytes();
}

}  // namespace

// ---- HXLRZFrames

void HXLRZFrames::configure(const HXFrameSetConfig& config) {
  std::lock_guard<std::mutex> lock(mutex);
  lrShape = config.lrOutput;
  zShape = config.zOutput;
  leftRightEnabled = config.leftEnabled || config.rightEnabled;
  zEnabled = config.zEnabled;
}

void HXLRZFrames::setFrames(int32_t number, double first, double second, const HXImage& leftRight,
                            const HXImage& right, const HXImage& depth) {
  // A repeated number keeps the held images and their conversion state. The holding test lets the
  // first frame in whatever its number is.
  if (holding && number == frameNumber) {
    return;
  }
  holding = true;
  firstTime = first;
  frameNumber = number;
  secondTime = second;
  deviceLeftRight = leftRight;
  deviceRight = right;
  deviceDepth = depth;
  lrPrepared = false;
}

// Left and right are prepared together, once until lrPrepared is cleared by a new frame or by
// takeFrames(). Asking for left and then right therefore converts only once.
void HXLRZFrames::prepareLeftRight() {
  if (lrPrepared) {
    return;
  }
  const HXPixelFormat format = lrShape.getPixelFormat();
  if (deviceLeftRight.getConstData() != nullptr) {
    const HXImage crop = deviceLeftRight.cropToShape(lrShape);
    // An interleaved device image fills both outputs in one split; otherwise it supplies the left
    // one and the right comes from deviceRight below.
    if (crop.getShape().isInterleaved()) {
      crop.splitInto(format, lrOutputs);
    } else {
      crop.convertInto(format, lrOutputs.first);
    }
  }
  if (deviceRight.getConstData() != nullptr) {
    // Into the right output, so that a pooled right image lies in the block like the others.
    deviceRight.cropToShape(lrShape).convertInto(format, lrOutputs.second);
  }
  lrPrepared = true;
  ++prepareCount;
}

HXImage HXLRZFrames::getLeftImage() {
  // Without this test the conversion would run with outputs that have no memory from the pool.
  if (outputsMissing) {
    return HXImage();
  }
  prepareLeftRight();
  return lrOutputs.first;
}

HXImage HXLRZFrames::getRightImage() {
  if (outputsMissing) {
    return HXImage();
  }
  prepareLeftRight();
  return lrOutputs.second;
}

HXImage HXLRZFrames::getZImage() {
  if (outputsMissing) {
    return HXImage();
  }
  // With output memory in place the depth is copied into it on each call, as no flag marks it
  // done. Otherwise the flattened image is kept as the output.
  if (zOutputImage.getData() != nullptr) {
    deviceDepth.copyInto(zOutputImage, pooled);
  } else {
    zOutputImage = deviceDepth.flattened(pooled);
  }
  return zOutputImage;
}

// Hands out the device image itself, without a copy, and only if its layout is exactly that of the
// configured output.
HXImage HXLRZFrames::getUnconvertedZImage() const {
  if (outputsMissing || deviceDepth.getConstData() == nullptr || !sameLayout(deviceDepth.getShape(), zShape)) {
    return HXImage();
  }
  return deviceDepth;
}

// ---- HXThirdFrame

void HXThirdFrame::configure(const HXFrameSetConfig& config) {
  std::lock_guard<std::mutex> lock(mutex);
  outputShape = config.thirdOutput;
  if (outputShape.isRectified()) {
    for (int i = 0; i < 9; ++i) {
      rotation[i] = config.thirdRotation[i];
    }
    // Rectification here starts from BGRA8, so device images in another format pass through this
    // image first. It has the device's shape because the conversion comes before the
    // rectification.
    intermediate = HXImage::allocate(config.thirdDevice.convertedShape(HX_BGRA8), 0);
  }
}

void HXThirdFrame::setStreamFrame(int32_t number, double first, double second, const HXImage& image) {
  // Must be worked out before hasLast and lastFrameNumber are updated below. Frame numbers 7, 7, 8
  // give false, true, false.
  repeated = hasLast && number == lastFrameNumber;
  hasLast = true;
  if (!repeated) {
    firstTime = first;
    frameNumber = number;
    secondTime = second;
    deviceImage = image;
  }
  lastFrameNumber = number;
}

HXImage HXThirdFrame::getThirdImage() {
  if (outputsMissing) {
    return HXImage();
  }
  // A repeat is converted again only when this grab laid the output over new memory.
  if (repeated && !outputFresh) {
    return outputImage;
  }
  if (deviceImage.getConstData() != nullptr) {
    // An image that the device has already rectified only needs its format converted.
    if (outputShape.isRectified() && !deviceImage.getShape().isRectified()) {
      if (deviceImage.getShape().getPixelFormat() == HX_BGRA8) {
        deviceImage.rectifyInto(nullptr, outputShape, rotation, outputImage);
      } else {
        deviceImage.convertInto(HX_BGRA8, intermediate);
        intermediate.rectifyInto(nullptr, outputShape, rotation, outputImage);
      }
    } else {
      deviceImage.convertInto(outputShape.getPixelFormat(), outputImage);
    }
    ++convertCount;
  }
  outputFresh = false;
  return outputImage;
}

HXImage HXThirdFrame::getUnconvertedThirdImage() const {
  const HXImageShape& device = deviceImage.getShape();
  // An unrectified device image cannot stand in for a rectified output, even when size, format and
  // stride agree.
  const bool rectifies = outputShape.isRectified() && !device.isRectified();
  if (outputsMissing || deviceImage.getConstData() == nullptr || rectifies || !sameLayout(device, outputShape)) {
    return HXImage();
  }
  return deviceImage;
}

// ---- HXFrameSet

HXFrameSet::HXFrameSet(bool pooled) {
  HXMemoryAllocator& allocator = HXMemoryAllocator::instance();
  // A pool set up by the client takes precedence. The mode has to be settled before the callbacks
  // are taken, because start() reads it from them.
  if (pooled && !allocator.isClientPooled()) {
    allocator.setHeapPooledMode();
  }
  callbacks = allocator.takeCallbacks();
  logCustomMessage(4 /* info */, allocator.getModeName().c_str());
}

void HXFrameSet::logCustomMessage(HXLoggingLevel level, const char* text) {
  ::logCustomMessage(level, text,
                     log4cxx::spi::LocationInfo("Implementations/HXFrame", "HXFrame",
                                                "void HXFrameSet::logCustomMessage(HXLoggingLevel, const char*)",
                                                __LINE__));
}

HXLRZFrames* HXFrameSet::lrzFrames() {
  std::lock_guard<std::mutex> lock(mutex);
  return &lrz;
}

HXThirdFrame* HXFrameSet::thirdFrame() {
  std::lock_guard<std::mutex> lock(mutex);
  return &third;
}

// Any key other than depth, left or right yields the third stream's image.
HXImage HXFrameSet::streamImage(int32_t key) {
  switch (key) {
    case HX_STREAM_Z: return lrzFrames()->getZImage();
    case HX_STREAM_LEFT: return lrzFrames()->getLeftImage();
    case HX_STREAM_RIGHT: return lrzFrames()->getRightImage();
    default: return thirdFrame()->getThirdImage();
  }
}

void HXFrameSet::start(const HXFrameSetConfig& config) {
  bufferTag = callbacks.mode == eHeapPooled ? 1 : 3;
  zEnabled = config.zEnabled;
  leftEnabled = config.leftEnabled;
  rightEnabled = config.rightEnabled;
  thirdEnabled = config.thirdEnabled;
  if (zEnabled || leftEnabled || rightEnabled) {
    lrz.configure(config);
  }
  if (thirdEnabled) {
    third.configure(config);
  }
  // Has to run before the memory is requested: the pool is created with blockSize, and the
  // separate images are allocated from the layout.
  computeLayout(config);
  lrz.pooled = isPooled();
  if (isPooled()) {
    callbacks.requestCreatePool(blockSize);
  } else {
    for (const auto& [key, entry] : layout) {
      streamImages[key] = HXImage::allocate(entry.shape, 0);
    }
  }
  // The split needs a left target even when only the right image is handed out.
  if (rightOnly) {
    scratchLeft = HXImage::allocate(config.lrOutput, 0);
  }
  block = nullptr;
  stopped = false;
}

void HXFrameSet::computeLayout(const HXFrameSetConfig& config) {
  layout.clear();
  blockSize = 0;
  if (config.zEnabled) addStream(config.zOutput, HX_STREAM_Z);
  if (config.leftEnabled) addStream(config.lrOutput, HX_STREAM_LEFT);
  if (config.rightEnabled) addStream(config.lrOutput, HX_STREAM_RIGHT);
  if (config.thirdEnabled) addStream(config.thirdOutput, HX_STREAM_THIRD);
  rightOnly = config.rightEnabled && !config.leftEnabled;
}

// Each stream starts where the one before it ended. Streams of 1000, 400 and 400 bytes get the
// offsets 0, 1000 and 1400 and a block of 1800 bytes.
void HXFrameSet::addStream(const HXImageShape& shape, int32_t key) {
  layout[key] = StreamLayout{shape, blockSize};
  blockSize += shape.getSizeInBytes();
}

void HXFrameSet::takeFrames() {
  bool fresh = false;
  bool missing = false;
  if (isPooled()) {
    // Kept only for comparing addresses: the pool may hand the same block out again, and then the
    // third output still lies over the same memory.
    void* previous = block;
    if (block != nullptr) {
      callbacks.requestReleaseBuffer(block);
      block = nullptr;
    }
    callbacks.requestGetBuffer(&block);
    // Views over the returned block must go, whether or not a new one came.
    streamImages.clear();
    if (block != nullptr) {
      auto* base = static_cast<unsigned char*>(block);
      for (const auto& [key, entry] : layout) {
        streamImages[key] = HXImage::fromForeignBuffer(entry.shape, base + entry.offset, bufferTag);
      }
      fresh = block != previous;
    } else {
      missing = true;
    }
  }
  // Reads streamImages, so it has to follow the rebuilding above. Without pooling the map is
  // unchanged and the outputs keep their memory.
  assignOutputs();
  lrz.outputsMissing = missing;
  // The outputs may now lie over another block, so left and right are converted again even for a
  // repeated frame number.
  lrz.lrPrepared = false;
  third.outputsMissing = missing;
  // Combined with the old value so that a move to new memory is not forgotten when nobody asked
  // for the third image in that grab.
  third.outputFresh = third.outputFresh || fresh;
}

void HXFrameSet::assignOutputs() {
  const auto image = [this](int32_t key) {
    const auto found = streamImages.find(key);
    // A stream without memory gets an empty image in place of a view over the old block.
    return found != streamImages.end() ? found->second : HXImage();
  };
  if (thirdEnabled) third.outputImage = image(HX_STREAM_THIRD);
  if (zEnabled) lrz.zOutputImage = image(HX_STREAM_Z);
  if (leftEnabled) {
    lrz.lrOutputs.first = image(HX_STREAM_LEFT);
  } else if (rightOnly) {
    lrz.lrOutputs.first = scratchLeft;
  }
  if (rightEnabled) lrz.lrOutputs.second = image(HX_STREAM_RIGHT);
}

void HXFrameSet::stop() {
  if (isPooled()) {
    // The block goes back before its pool is destroyed, and clearing the pointer prevents a second
    // release.
    if (block != nullptr) {
      callbacks.requestReleaseBuffer(block);
      block = nullptr;
    }
    if (blockSize != 0) {
      // The size passed is the one the pool was created with, so the layout must not change
      // between start() and stop().
      callbacks.requestDestroyPool(blockSize);
    }
  }
  // The outputs may lie over the returned block and the device frames are no longer held.
  streamImages.clear();
  // From here on the getters return empty images until a later takeFrames() clears the flags.
  lrz.outputsMissing = true;
  third.outputsMissing = true;
  stopped = true;
}
