#pragma once
// The frames of one capture: the latest left/right and depth frames, the latest Third frame and
// the output images callers read them through. Made at start of capture, fed at every grab,
// stopped at stop of capture; the live camera and the playback object use it alike.
//
// Memory: in the allocator's pooled modes all output images of one grab lie in one block, taken
// at each grab and returned at the next; otherwise each stream has an image of its own.
// The callbacks and context of the allocator are copied in at construction, so a capture keeps
// the pool it started with whatever another camera object installs meanwhile.
//
// Threads: used from the grabbing thread. The frame set's lock guards the look-up of its records;
// the LRZ record's lock is held while configure writes it. setFrames, setStreamFrame, takeFrames and
// the image getters take no frame-set or record lock: grab and getters of one frame set never run
// on two threads at once.

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "frame/HXMemoryAllocator.h"
#include "hxapi/HXEnums.h"
#include "hxapi/HXImageShape.h"
#include "rectify/HXImage.h"

// Stream keys.
enum : int32_t { HX_STREAM_LEFT = 1, HX_STREAM_RIGHT = 2, HX_STREAM_Z = 3, HX_STREAM_THIRD = 16 };

// What a capture's frame set needs of the camera's configuration, taken at start of capture.
struct HXFrameSetConfig {
  bool zEnabled = false;
  bool leftEnabled = false;
  bool rightEnabled = false;
  bool thirdEnabled = false;
  HXImageShape lrOutput;     // cropped or not, as the crop setting stood at start
  HXImageShape zOutput;
  HXImageShape thirdDevice;
  HXImageShape thirdOutput;
  double thirdRotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // rectified -> raw Third, for a rectified output
};

struct StreamLayout {
  HXImageShape shape;
  int32_t offset = 0;
};

class HXLRZFrames {
 public:
  void configure(const HXFrameSetConfig& config);
  // Ignored when the frame number is the one held; the first frame of a capture is never ignored,
  // whatever its number (0 included).
  void setFrames(int32_t frameNumber, double firstTime, double secondTime, const HXImage& leftRight,
                 const HXImage& right, const HXImage& depth);
  // Each shares the output image's buffer; empty when this grab has no output memory.
  HXImage getLeftImage();
  HXImage getRightImage();
  HXImage getZImage();
  // The device Z frame itself when the Z output would be a plain copy of it (same format, size
  // and stride); empty otherwise or when this grab has no output memory. Lets a writer skip the copy.
  HXImage getUnconvertedZImage() const;

  int32_t getFrameNumber() const { return frameNumber; }
  double getFirstTime() const { return firstTime; }
  double getSecondTime() const { return secondTime; }
  const HXImage& getDeviceLeftRight() const { return deviceLeftRight; }
  const HXImage& getDeviceDepth() const { return deviceDepth; }
  bool isLeftRightEnabled() const { return leftRightEnabled; }
  bool isZEnabled() const { return zEnabled; }
  // Tests: how many times the left/right frame was split or converted.
  int getPrepareCount() const { return prepareCount; }

 private:
  friend class HXFrameSet;
  // Crops and splits the device frame into the left and right outputs, once per grab and frame.
  void prepareLeftRight();

  bool leftRightEnabled = false;
  bool zEnabled = false;
  HXImageShape lrShape;
  HXImageShape zShape;
  int32_t frameNumber = 0;
  bool holding = false;  // a frame was set: frameNumber is its number
  double firstTime = 0.0;
  double secondTime = 0.0;
  HXImage deviceLeftRight;
  HXImage deviceRight;
  HXImage deviceDepth;
  std::pair<HXImage, HXImage> lrOutputs;  // left, right
  HXImage zOutputImage;
  bool pooled = false;
  bool outputsMissing = false;  // this grab got no block: nothing to write into
  bool lrPrepared = false;
  int prepareCount = 0;
  std::mutex mutex;
};

class HXThirdFrame {
 public:
  void configure(const HXFrameSetConfig& config);
  // The repeated flag records whether frameNumber is the last one given; a repeat stores nothing.
  // The first frame of a capture is no repeat, whatever its number.
  void setStreamFrame(int32_t frameNumber, double firstTime, double secondTime, const HXImage& image);
  HXImage getThirdImage();
  // The device frame itself when the Third output would be a plain copy of it; empty otherwise
  // (a conversion or rectification is needed) or when this grab has no output memory.
  HXImage getUnconvertedThirdImage() const;

  int32_t getFrameNumber() const { return frameNumber; }
  double getFirstTime() const { return firstTime; }
  double getSecondTime() const { return secondTime; }
  bool isRepeated() const { return repeated; }
  const HXImage& getDeviceImage() const { return deviceImage; }
  int getConvertCount() const { return convertCount; }

 private:
  friend class HXFrameSet;

  HXImageShape outputShape;
  double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int32_t frameNumber = 0;
  int32_t lastFrameNumber = 0;
  bool hasLast = false;  // a frame was given: lastFrameNumber is its number
  double firstTime = 0.0;
  double secondTime = 0.0;
  HXImage deviceImage;
  HXImage intermediate;
  HXImage outputImage;
  bool repeated = false;
  bool outputsMissing = false;
  bool outputFresh = false;  // the output memory was laid anew and not filled yet
  int convertCount = 0;
  std::mutex mutex;
};

class HXFrameSet {
 public:
  // pooled: the allocator is in a pooled mode. Outside client mode that installs the heap pool.
  // The allocator's callbacks and context are copied here for the whole capture.
  HXFrameSet(bool pooled);
  HXFrameSet(const HXFrameSet&) = delete;
  HXFrameSet& operator=(const HXFrameSet&) = delete;

  void start(const HXFrameSetConfig& config);
  // Per grab: exchanges the block and lays the output images over it.
  void takeFrames();
  // Returns the block and the pool; the records keep their last frames.
  void stop();

  bool isPooled() const { return callbacks.isPooled(); }
  // The block is the capture's own heap pool's: the same at every grab and written by nobody
  // outside the frame set's caller.
  bool keepsOwnBlock() const { return callbacks.mode == eHeapPooled; }
  bool isStopped() const { return stopped; }

  // The records, looked up under the frame set's lock.
  HXLRZFrames* lrzFrames();
  HXThirdFrame* thirdFrame();
  // The current picture of one stream key (HX_STREAM_THIRD for any key not of the left/right/Z group).
  HXImage streamImage(int32_t key);

  const std::map<int32_t, StreamLayout>& getLayout() const { return layout; }
  int32_t getBlockSize() const { return blockSize; }
  bool isRightOnly() const { return rightOnly; }
  void* getBlock() const { return block; }
  int getBufferTag() const { return bufferTag; }

  static void logCustomMessage(HXLoggingLevel level, const char* text);

 private:
  void computeLayout(const HXFrameSetConfig& config);
  void addStream(const HXImageShape& shape, int32_t key);
  void assignOutputs();

  HXBufferCallbacks callbacks;
  std::map<int32_t, StreamLayout> layout;
  int32_t blockSize = 0;
  bool rightOnly = false;
  HXLRZFrames lrz;
  HXThirdFrame third;
  std::map<int32_t, HXImage> streamImages;
  HXImage scratchLeft;
  int bufferTag = 3;
  bool zEnabled = false;
  bool leftEnabled = false;
  bool rightEnabled = false;
  bool thirdEnabled = false;
  bool stopped = false;
  std::mutex mutex;
  void* block = nullptr;
};
