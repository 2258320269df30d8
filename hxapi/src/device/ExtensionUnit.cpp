#include "device/ExtensionUnit.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/synch.h"

namespace {

// Counts worker threads of the whole process, so tests and shutdown can wait for abandoned ones.
struct WorkerCount {
  std::mutex mutex;
  std::condition_variable idle;
  size_t running = 0;  // guarded by mutex
};
WorkerCount& workers() {
  static WorkerCount* count = new WorkerCount;  // never destroyed: workers may outlive statics
  return *count;
}

uint32_t le32(const void* bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(bytes) + offset, 4);
  return v;  // the platform is little-endian, as the camera's words are
}

}  // namespace

// One transfer's state, shared by the caller and its worker. The worker writes only here; the
// caller copies out once it has seen the worker finish.
struct ExtensionUnit::Transfer {
  std::mutex mutex;
  std::condition_variable_any finished;
  bool done = false;  // guarded by mutex
  KSP_NODE header{};
  std::vector<uint8_t> data;
  ULONG returned = 0;
  HRESULT hr = E_FAIL;
  IKsControl* control = nullptr;  // the worker's own reference
  uint64_t call = 0;              // the call that sent it
};

ExtensionUnit::~ExtensionUnit() { close(); }

void ExtensionUnit::attach(IKsControl* control) {
  if (control) control->AddRef();
  IKsControl* old;
  {
    std::lock_guard<std::mutex> guard(controlMutex_);
    old = control_;
    control_ = control;
  }
  if (old) old->Release();
}

bool ExtensionUnit::isOpen() const {
  std::lock_guard<std::mutex> guard(controlMutex_);
  return control_ != nullptr;
}

IKsControl* ExtensionUnit::control() const {
  std::lock_guard<std::mutex> guard(controlMutex_);
  return control_;
}

void ExtensionUnit::close() {
  stopEvents();
  std::lock_guard<std::recursive_mutex> call(callLock_);
  attach(nullptr);
}

void ExtensionUnit::setRetries(int count, int pauseMs) {
  retries_ = count;
  retryMs_ = pauseMs;
}

void ExtensionUnit::getRetries(int* count, int* pauseMs) const {
  if (count) *count = retries_;
  if (pauseMs) *pauseMs = retryMs_;
}

size_t ExtensionUnit::runningWorkers() {
  std::lock_guard<std::mutex> guard(workers().mutex);
  return workers().running;
}

bool ExtensionUnit::awaitNoWorkers(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(workers().mutex);
  return workers().idle.wait_for(lock, timeout, [] { return workers().running == 0; });
}

HRESULT ExtensionUnit::attempt(uint32_t selector, ULONG flags, void* buffer, ULONG length, ULONG* returned) {
  if (returned) *returned = 0;
  if (!isOpen()) return E_HANDLE;
  auto clock = platform::clock();
  auto awaitDone = [&clock](Transfer& t) {
    std::unique_lock<std::mutex> lock(t.mutex);
    return clock->waitFor(lock, t.finished, kAttemptTime, [&] { return t.done; });
  };
  auto answer = [&](const Transfer& t) {
    if ((flags & KSPROPERTY_TYPE_GET) && length > 0) std::memcpy(buffer, t.data.data(), length);
    if (returned) *returned = t.returned;
    return t.hr;
  };

  if (outstanding_) {
    // A transfer is still out: another one now could reach the camera before or after it.
    if (!awaitDone(*outstanding_)) return kTimedOut;
    std::shared_ptr<Transfer> late = std::move(outstanding_);
    if (late->call == callNumber_) return answer(*late);
    // The answer of a call that has given up goes nowhere.
  }

  auto state = std::make_shared<Transfer>();
  state->call = callNumber_;
  {
    std::lock_guard<std::mutex> guard(controlMutex_);
    if (!control_) return E_HANDLE;
    state->control = control_;
    state->control->AddRef();
  }
  state->header.Property.Set = kPropertySet;
  state->header.Property.Id = selector;
  state->header.Property.Flags = flags;
  state->header.NodeId = kNode;
  state->header.Reserved = 0;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  state->data.assign(bytes, bytes + length);

  {
    std::lock_guard<std::mutex> guard(workers().mutex);
    ++workers().running;
  }
  std::thread worker;
  try {
    worker = std::thread([state] {
      HRESULT hr = state->control->KsProperty(&state->header.Property, sizeof state->header, state->data.data(),
                                              ULONG(state->data.size()), &state->returned);
      state->control->Release();
      {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->hr = hr;
        state->done = true;
      }
      state->finished.notify_all();
      std::lock_guard<std::mutex> guard(workers().mutex);
      if (--workers().running == 0) workers().idle.notify_all();
    });
  } catch (const std::system_error&) {
    state->control->Release();
    std::lock_guard<std::mutex> guard(workers().mutex);
    if (--workers().running == 0) workers().idle.notify_all();
    return E_OUTOFMEMORY;
  }

  if (!awaitDone(*state)) {
    // Timed out, but the transfer may still land: it stays the one out, and the worker, which
    // keeps its own copy of everything it touches, ends by itself.
    worker.detach();
    outstanding_ = std::move(state);
    return kTimedOut;
  }
  worker.join();
  return answer(*state);
}

HRESULT ExtensionUnit::call(uint32_t selector, ULONG flags, void* buffer, ULONG length, ULONG* returned) {
  ++callNumber_;
  HRESULT hr = attempt(selector, flags, buffer, length, returned);
  // Time-out phase: a hanging driver call gets kTimeoutAttempts attempts of kAttemptTime in all
  // (after the first, each one waits for the transfer still out).
  for (int made = 1; hr == kTimedOut && made < kTimeoutAttempts; ++made)
    hr = attempt(selector, flags, buffer, length, returned);
  // Retry phase: other failures are tried again after a pause, up to the retry count in all. A
  // camera gone from the bus never answers again, so its failure ends the call at once.
  int counted = 0;
  const int retries = retries_;
  const auto pause = std::chrono::milliseconds(retryMs_.load());
  while (FAILED(hr)) {
    if (hr == E_HANDLE || hr == E_INVALIDARG || hr == kTimedOut || hr == kDeviceGone) break;
    if (++counted >= retries) break;
    platform::clock()->sleepFor(pause);
    hr = attempt(selector, flags, buffer, length, returned);
  }
  return hr;
}

bool ExtensionUnit::read(uint32_t selector, void* buffer, ULONG* length) {
  std::lock_guard<std::recursive_mutex> lock(callLock_);
  if (!isOpen() || length == nullptr) return false;
  ULONG returned = 0;
  HRESULT hr = call(selector, kReadFlags, buffer, *length, &returned);
  *length = returned;
  return SUCCEEDED(hr);
}

bool ExtensionUnit::write(uint32_t selector, const void* buffer, ULONG length) {
  std::lock_guard<std::recursive_mutex> lock(callLock_);
  if (!isOpen()) return false;
  ULONG returned = 0;
  // The worker sends a copy; the caller's bytes are never written.
  return SUCCEEDED(call(selector, kWriteFlags, const_cast<void*>(buffer), length, &returned));
}

HRESULT ExtensionUnit::writeOnce(uint32_t selector, const void* buffer, ULONG length) {
  std::lock_guard<std::recursive_mutex> lock(callLock_);
  if (!isOpen()) return E_HANDLE;
  ULONG returned = 0;
  ++callNumber_;
  return attempt(selector, kWriteFlags, const_cast<void*>(buffer), length, &returned);
}

bool ExtensionUnit::sendCommand(const void* block, void* reply) {
  // One lock across both transfers, so that two blocks never interleave on the channel.
  std::lock_guard<std::recursive_mutex> lock(callLock_);
  if (!write(kCommandChannel, block, kBlockSize)) return false;
  if (le32(block, 0) == kRestartCommand) return true;
  ULONG length = kBlockSize;
  if (!read(kCommandChannel, reply, &length)) return false;
  return le32(reply, 0) != kReplyFailed;
}

bool ExtensionUnit::startEvents(HXXUEventCallback* receiver) {
  stopEvents();
  if (!isOpen() || receiver == nullptr) return false;
  stopEvents_ = false;
  eventHandle_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (eventHandle_ == nullptr) return false;
  try {
    eventThread_ = std::thread([this, receiver, event = eventHandle_] { eventLoop(receiver, event); });
  } catch (const std::system_error&) {
    CloseHandle(eventHandle_);
    eventHandle_ = nullptr;
    return false;
  }
  return true;
}

void ExtensionUnit::stopEvents() {
  if (!eventThread_.joinable()) return;
  stopEvents_ = true;
  SetEvent(eventHandle_);
  eventThread_.join();
  CloseHandle(eventHandle_);
  eventHandle_ = nullptr;
}

void ExtensionUnit::eventLoop(HXXUEventCallback* receiver, HANDLE event) {
  KSEVENT request{};
  request.Set = KSEVENTSETID_VIDCAPTOSTI;
  request.Id = KSEVENT_VIDCAP_AUTO_UPDATE;
  request.Flags = KSEVENT_TYPE_ENABLE;
  KSEVENTDATA data{};
  data.NotificationType = KSEVENTF_EVENT_HANDLE;
  data.EventHandle.Event = event;
  {
    std::lock_guard<std::recursive_mutex> lock(callLock_);
    if (IKsControl* control = this->control()) {
      ULONG returned = 0;
      control->KsEvent(&request, sizeof request, &data, sizeof data, &returned);
    }
  }
  while (!stopEvents_) {
    // No time-out: the camera's notification or stopEvents wakes it.
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0) break;
    if (stopEvents_ || !isOpen()) continue;
    uint32_t status = 0;
    ULONG length = sizeof status;
    if (read(kStatusControl, &status, &length)) receiver->onXUEvent(status);
  }
  std::lock_guard<std::recursive_mutex> lock(callLock_);
  if (IKsControl* control = this->control()) {
    ULONG returned = 0;
    control->KsEvent(nullptr, 0, &data, sizeof data, &returned);
  }
}
