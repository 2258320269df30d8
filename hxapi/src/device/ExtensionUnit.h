#pragma once
// The camera's extension unit as one stream's control object reaches it: reads and writes of one
// control with a hard 100 ms time-out per attempt and the retry phases, the 256-byte command
// blocks on control 1, and the thread that waits for the camera's status notifications.
//
// Threads: the caller's thread and the event thread call read, write and sendCommand; each call
// holds callLock() for all its attempts, so the two never interleave. A transfer runs on its own
// worker thread, which owns a copy of the request and of the data, so the caller's buffer is never
// touched after the call returns.
//
// One transfer at a time reaches the driver. An attempt that has not finished within 100 ms
// times out, but its transfer may still land on the camera, where every transfer on the command
// channel consumes the next reply or page. So nothing more is sent while it is out: the next
// attempt waits for it (another 100 ms), and when it lands its answer is the call's own answer.
// A call that gives up with its transfer still out leaves it to the next call, which waits for it
// the same way, throws its answer away and only then sends its own. attach, close, startEvents,
// stopEvents and setRetries run on the caller's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/errors.h"
#include "platform/hresult.h"
#include "platform/ks.h"
#include "platform/types.h"

// Receiver of the camera's status word after each extension-unit notification. Called on the
// event thread.
class HXXUEventCallback {
 public:
  virtual ~HXXUEventCallback() = default;
  virtual void onXUEvent(uint32_t status) = 0;
};

class ExtensionUnit {
 public:
  // Property set of the camera's extension unit (node 1 of the left/right source).
  static constexpr GUID kPropertySet = {0x18682D34, 0xDD2C, 0x4073, {0xAD, 0x23, 0x72, 0x14, 0x73, 0x9A, 0x07, 0x4C}};
  static constexpr ULONG kNode = 1;
  static constexpr ULONG kReadFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
  static constexpr ULONG kWriteFlags = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
  // Result of an attempt the driver did not finish within kAttemptTime.
  static constexpr HRESULT kTimedOut = -1;
  static constexpr auto kAttemptTime = std::chrono::milliseconds(100);
  // What a transfer to a camera that left the bus ends with.
  static constexpr HRESULT kDeviceGone = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
  static constexpr int kTimeoutAttempts = 20;
  static constexpr int kDefaultRetries = 300;
  static constexpr int kDefaultRetryMs = 10;

  static constexpr uint32_t kCommandChannel = 1;
  static constexpr uint32_t kResetControl = 16;
  static constexpr uint32_t kStatusControl = 20;
  static constexpr uint32_t kClockControl = 23;
  static constexpr uint32_t kBlockSize = 256;
  static constexpr uint32_t kReplyFailed = 23;
  static constexpr uint32_t kRestartCommand = 29;

  ExtensionUnit() = default;
  ~ExtensionUnit();
  ExtensionUnit(const ExtensionUnit&) = delete;
  ExtensionUnit& operator=(const ExtensionUnit&) = delete;

  // Takes a reference of its own to `control` (replacing any held one).
  void attach(IKsControl* control);
  bool isOpen() const;
  IKsControl* control() const;
  // Ends the event thread and releases the control interface.
  void close();

  void setRetries(int count, int pauseMs);
  void getRetries(int* count, int* pauseMs) const;

  // `length` in: the buffer size; out: the byte count the driver reported on the last attempt
  // (0 for an attempt that timed out).
  bool read(uint32_t selector, void* buffer, ULONG* length);
  bool write(uint32_t selector, const void* buffer, ULONG length);
  // One attempt and nothing more, for the camera reset; returns the attempt's result.
  HRESULT writeOnce(uint32_t selector, const void* buffer, ULONG length);
  // Block written on control 1, then (except for command 29) the reply read; false when either
  // transfer failed or the reply's status word is 23.
  bool sendCommand(const void* block, void* reply);

  std::recursive_mutex& callLock() { return callLock_; }

  // (Re)starts the event thread, which hands every status read after a notification to `receiver`.
  // False when no control is attached or the thread cannot start.
  bool startEvents(HXXUEventCallback* receiver);
  void stopEvents();
  bool eventsRunning() const { return eventThread_.joinable(); }

  // Worker threads of this process still running, also abandoned ones (for tests and shutdown).
  static size_t runningWorkers();
  // Waits in real time, at most `timeout`, until no worker runs.
  static bool awaitNoWorkers(std::chrono::milliseconds timeout);

 private:
  struct Transfer;
  HRESULT attempt(uint32_t selector, ULONG flags, void* buffer, ULONG length, ULONG* returned);
  HRESULT call(uint32_t selector, ULONG flags, void* buffer, ULONG length, ULONG* returned);
  void eventLoop(HXXUEventCallback* receiver, HANDLE event);

  mutable std::mutex controlMutex_;
  IKsControl* control_ = nullptr;  // guarded by controlMutex_; one reference held
  std::atomic<int> retries_{kDefaultRetries};
  std::atomic<int> retryMs_{kDefaultRetryMs};
  std::recursive_mutex callLock_;  // one extension-unit call at a time
  // Guarded by callLock_: the transfer still out after its attempt timed out, and the number of
  // the call in progress (a transfer of the same call answers that call).
  std::shared_ptr<Transfer> outstanding_;
  uint64_t callNumber_ = 0;

  // Event thread state; touched by the caller's thread only (the thread reads its arguments).
  std::thread eventThread_;
  HANDLE eventHandle_ = nullptr;
  std::atomic<bool> stopEvents_{false};
};
