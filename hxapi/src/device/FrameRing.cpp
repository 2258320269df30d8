/*
 * Passes locked buffers from put to take by exchanging slots. put stores a frame at the write
 * index under a growing sequence number; take swaps the slot at the read index with taken_. The
 * filled count decides how both indexes move, and the event follows it, except that markLost
 * signals without queueing, so a wake-up does not prove that a frame is there.
 */
#include "device/FrameRing.h"

#include <utility>

#include "platform/handles.h"
#include "platform/synch.h"

// Uses the unlock that matches the lock taken. An empty slot passes straight through, so a
// repeated call does nothing.
void FrameSlot::release() {
  if (buffer2D != nullptr) {
    buffer2D->Unlock2D();
    buffer2D->Release();
    buffer2D = nullptr;
  } else if (buffer != nullptr) {
    buffer->Unlock();
  }
  if (buffer != nullptr) buffer->Release();
  buffer = nullptr;
  data = nullptr;
}

// Plain memberwise exchange: references and locks change owner with no count touched. FrameSlot
// has no destructor, so whoever holds it must call release.
void FrameSlot::swap(FrameSlot& other) noexcept {
  std::swap(*this, other);
}

namespace {
// Rounds up so that the index mask works: 0 gives 1, 3 gives 4. The cap keeps the shift from
// overflowing.
uint32_t powerOfTwo(uint32_t capacity) {
  uint32_t c = 1;
  while (c < capacity && c < (1u << 30)) c <<= 1;
  return c;
}
}  // namespace

FrameRing::FrameRing(uint32_t capacity)
    : available_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      capacity_(powerOfTwo(capacity)),
      mask_(capacity_ - 1),
      slots_(new FrameSlot[capacity_]) {}

FrameRing::~FrameRing() {
  taken_.release();
  for (uint32_t i = 0; i < capacity_; ++i) slots_[i].release();
  if (available_ != nullptr) CloseHandle(available_);
}

void FrameRing::put(IMFMediaBuffer* buffer, IMF2DBuffer* buffer2D, uint8_t* data, uint32_t frameNumber,
                    double systemTime, double counterTime) {
  std::lock_guard<std::mutex> guard(mutex_);
  uint32_t filled = filled_.load(std::memory_order_relaxed);
  if (capacity_ > 1) {
    // An empty ring has equal indexes, so the frame goes in without advancing.
    if (filled == 0) {
      filled = 1;
    } else if (filled == capacity_) {
      readIndex_ = (readIndex_ + 1) & mask_;  // overwrite the oldest
      writeIndex_ = (writeIndex_ + 1) & mask_;
    } else {
      writeIndex_ = (writeIndex_ + 1) & mask_;
      ++filled;
    }
  } else {
    filled = 1;
  }
  FrameSlot& target = slots_[capacity_ > 1 ? writeIndex_ : 0];
  // A frame dropped by overwriting, or one the consumer gave back, is unlocked here.
  target.release();
  target.sequence = ++sequence_;
  target.frameNumber = frameNumber;
  target.buffer = buffer;
  target.buffer2D = buffer2D;
  target.systemTime = systemTime;
  target.counterTime = counterTime;
  target.data = data;
  filled_.store(filled, std::memory_order_release);
  // Still under the lock, so a take that empties the ring cannot reset the signal of this new
  // frame.
  SetEvent(available_);
}

uint8_t* FrameRing::take(uint32_t* frameNumber, double* systemTime, double* counterTime) {
  if (filled_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  uint32_t filled = filled_.load(std::memory_order_relaxed);
  if (filled == 0) return nullptr;  // reset meanwhile
  uint8_t* result = nullptr;
  FrameSlot& oldest = slots_[capacity_ > 1 ? readIndex_ : 0];
  // Signed: sequences only grow, and a slot holding the returned frame is older than it.
  if (oldest.buffer != nullptr && (capacity_ == 1 || oldest.sequence - taken_.sequence > 0)) {
    oldest.swap(taken_);
    result = taken_.data;
    if (frameNumber) *frameNumber = taken_.frameNumber;
    if (systemTime) *systemTime = taken_.systemTime;
    if (counterTime) *counterTime = taken_.counterTime;
  }
  // Taking the last frame leaves the read index on the write index, as put expects of an empty
  // ring.
  if (capacity_ > 1 && filled > 1) readIndex_ = (readIndex_ + 1) & mask_;
  --filled;
  filled_.store(filled, std::memory_order_release);
  if (filled == 0) ResetEvent(available_);
  return result;
}

void FrameRing::markLost() {
  lost_.store(true, std::memory_order_release);
  SetEvent(available_);
}

// sequence_ keeps counting, so frames queued later still rank as newer than taken_.
void FrameRing::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  readIndex_ = writeIndex_ = 0;
  filled_.store(0, std::memory_order_release);
  ResetEvent(available_);
}
