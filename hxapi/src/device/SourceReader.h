#pragma once
// One stream's Media Foundation source-reader callback: keeps one sample request outstanding,
// checks each frame's trailer, stamps depth frames with the camera clock and queues them in the
// stream's frame ring, locked in place.
//
// Threads: OnReadSample, OnFlush and OnEvent run on the Media Foundation worker thread; create,
// start, stop, releaseSourceReader and setFrameInfo on the caller's thread (setFrameInfo only
// while the reader is not delivering). The arrival block is written only under its own mutex.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "device/Dinghy.h"
#include "platform/mfreadwrite.h"

class ExtensionUnit;
class FrameRing;

// The first-frame arrival word of a stream start, with its mutex and condition. It belongs to the
// transport and outlives every reader, so a first frame arriving after the start gave up finds it.
struct HXArrival {
  std::mutex mutex;
  std::condition_variable_any signal;
  uint32_t bits = 0;  // guarded by mutex
};

class CSourceReader final : public IMFSourceReaderCallback {
 public:
  static constexpr double kCameraClockHz = 270000000.0;
  static constexpr uint32_t kFlushWaitMs = 2000;

  // timeBase: the extension unit that answers the camera clock (depth stream), else null.
  CSourceReader(FrameRing* ring, int stream, ExtensionUnit* timeBase, int expectedPitch);

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnReadSample(HRESULT status, DWORD streamIndex, DWORD streamFlags, LONGLONG timestamp,
                       IMFSample* sample) override;
  HRESULT OnFlush(DWORD streamIndex) override;
  HRESULT OnEvent(DWORD streamIndex, IMFMediaEvent* event) override;

  bool create(IMFMediaSource* source, IMFMediaType* mediaType);
  bool start(HXArrival* arrival);
  bool stop();
  void releaseSourceReader();
  void setFrameInfo(int trailerOffset, int timeWordOffset, int step, bool embedded, bool local);

  bool reading() const { return reading_; }
  bool hasSourceReader() const { return sourceReader_ != nullptr; }
  double baseSystemSeconds() const { return baseSystemSeconds_; }

 private:
  ~CSourceReader();
  void flushAndWait();
  void stampTimes(const uint8_t* data, size_t length, double* systemTime, double* counterTime);

  std::atomic<ULONG> refCount_{1};
  std::atomic<bool> reading_{false};
  std::atomic<IMFSourceReader*> sourceReader_{nullptr};  // owned reference; read by the worker thread
  FrameRing* ring_;
  HANDLE flushEvent_;
  const int stream_;
  CDinghy trailerCheck_;
  std::atomic<HXArrival*> arrival_{nullptr};
  std::atomic<bool> firstFramePending_{true};
  uint32_t lastCounter_ = 0;
  uint32_t counter_ = 0;
  double wrapAccumulator_ = 0.0;
  ExtensionUnit* timeBase_;
  int timeWordOffset_ = 0;
  double baseCounterSeconds_ = 0.0;
  double baseSystemSeconds_ = -1.0;
  double basePerfSeconds_ = -1.0;
  const int expectedPitch_;
};
