#pragma once
// The hand-over of one stream's frames from its Media Foundation worker thread to the caller: a
// small ring of locked media buffers. A full ring overwrites its oldest frame rather than block the
// worker. The frame a take hands out stays locked, outside the ring, until the next take of the
// same ring gives it back; the producer unlocks it when it next writes that position. No frame is
// copied and nothing is allocated per frame.
//
// Threads: put runs on the worker thread, take and reset on the caller's thread; every field is
// guarded by mutex_ except filled_, which take reads first without the lock (a stale value only
// costs one more wait).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/mfobjects.h"
#include "platform/types.h"

struct FrameSlot {
  int sequence = 0;
  uint32_t frameNumber = 0;
  IMFMediaBuffer* buffer = nullptr;  // locked while held; one reference
  IMF2DBuffer* buffer2D = nullptr;   // locked through Lock2D while held, null when Lock was used
  double systemTime = 0.0;
  double counterTime = 0.0;
  uint8_t* data = nullptr;

  // Unlocks and releases the buffers; the slot is empty afterwards.
  void release();
  void swap(FrameSlot& other) noexcept;
};

class FrameRing {
 public:
  // capacity: 1 or a power of two (the ring of a buffered stream has 4).
  explicit FrameRing(uint32_t capacity);
  ~FrameRing();
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // Queues a locked buffer; the ring takes over the caller's references and the lock.
  void put(IMFMediaBuffer* buffer, IMF2DBuffer* buffer2D, uint8_t* data, uint32_t frameNumber, double systemTime,
           double counterTime);
  // The oldest queued frame's data, or null when the ring is empty or holds nothing newer than the
  // frame taken last (outputs then untouched). Gives the previously taken frame back to the ring.
  uint8_t* take(uint32_t* frameNumber, double* systemTime, double* counterTime);
  // Forgets the queued frames; slots keep their buffers until overwritten or destroyed.
  void reset();
  // The stream's reader reported its device gone: no frame follows. Wakes every waiter for good.
  void markLost();
  bool lost() const { return lost_.load(std::memory_order_acquire); }

  // The manual-reset event signalled while frames are queued.
  HANDLE available() const { return available_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t filled() const { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  HANDLE available_ = nullptr;
  const uint32_t capacity_;
  const uint32_t mask_;
  int sequence_ = 0;
  uint32_t readIndex_ = 0;
  uint32_t writeIndex_ = 0;
  std::atomic<uint32_t> filled_{0};
  std::atomic<bool> lost_{false};
  FrameSlot taken_;
  std::unique_ptr<FrameSlot[]> slots_;
};
