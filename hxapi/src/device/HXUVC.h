#pragma once
// The video transport: the library's one door to the camera's three USB video interfaces (stream
// 0 depth "Z", 1 left/right "LR" with the extension unit, 2 colour "Third"). Every operation
// reports failure by its result and never throws. Stream bits: 1 depth, 2 left/right, 4 Third.
//
// Threads: one caller thread drives a transport at a time; frames arrive on Media Foundation
// worker threads into the rings; the extension-unit event thread calls the event receiver.

#include <cstdint>

class HXXUEventCallback;

// One stream mode: device format code, frame size and rate.
struct HXUVCMode {
  int format = 0;
  int width = 0;
  int height = 0;
  int fps = 0;
  bool operator==(const HXUVCMode&) const = default;
};

class HXUVC {
 public:
  virtual ~HXUVC() = default;
  // Opens a stream on the source whose friendly name is `name` (more than 4 characters).
  virtual bool openStreamByName(int stream, const char* name, int width, int height, int fps, int format,
                                bool buffered) = 0;
  // Opens a stream on the source at cameraIndex (-1: the first with the stream's own names).
  virtual bool openStream(int stream, int cameraIndex, int width, int height, int fps, int format,
                          bool buffered) = 0;
  // The extension unit of stream 1 and, unless thirdIndex is -2, the processing unit of stream 2.
  virtual bool openControls(int lrIndex, int thirdIndex) = 0;
  virtual bool openControlsByName(const char* name, bool skipThird) = 0;
  virtual bool closeAll() = 0;
  virtual bool isModeSupported(int stream, const HXUVCMode& mode, int cameraIndex) = 0;
  // The number of modes; *modes points at the stream's list (valid while the transport lives).
  virtual int getModes(int stream, const HXUVCMode** modes, int cameraIndex) = 0;
  // `length` in: the buffer size; out: the byte count the driver reported.
  virtual bool XURead(uint32_t control, void* buffer, uint32_t* length) = 0;
  virtual bool XUWrite(uint32_t control, const void* buffer, uint32_t length) = 0;
  // 256-byte command block and 256-byte reply on extension-unit control 1.
  virtual bool SendCommand(const uint8_t* block, uint8_t* reply) = 0;
  virtual uint32_t nextSequenceNumber() = 0;
  virtual bool SetProperty(int stream, int kind, int autoFlag, long value) = 0;
  virtual bool GetProperty(int stream, int kind, long* flags, long* value) = 0;
  virtual bool GetPropertyRange(int stream, int kind, long* minimum, long* maximum, long* step, long* defaultValue,
                                long* capsFlags) = 0;
  // Starts the opened streams of `bits` and waits up to 6 s for the first frame of each.
  virtual bool startStreams(uint32_t bits) = 0;
  // Waits up to timeoutMs for a frame of the stream; *data is null when none came. The frame stays
  // valid until the next take of the same stream. False only without a control object or ring.
  virtual bool takeFrame(int stream, uint8_t** data, uint32_t* frameNumber, double* systemTime,
                         double* counterTime, uint32_t timeoutMs) = 0;
  // The stream's reader reported its camera gone since the stream was opened.
  virtual bool streamLost(int /*stream*/) { return false; }
  virtual bool stopStreams() = 0;
  virtual bool setXUEventCallback(HXXUEventCallback* callback) = 0;
  virtual bool setBusy(uint32_t value) = 0;
  virtual bool setFrameInfo(int lrOffset, int zOffset, int thirdOffset, bool thirdEmbedded, bool thirdLocal,
                            int thirdStep, int zTimeOffset) = 0;
  virtual bool setRetries(int count, int pauseMs) = 0;
  virtual bool getRetries(int* count, int* pauseMs) = 0;
  virtual bool setPresenceCheck(bool check) = 0;
};
