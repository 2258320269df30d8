#pragma once
// Shared pieces of the device tests: the extension unit of a simulated camera, a counting wrapper
// around a control interface, and a scripted control whose answers a test chooses.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/ks.h"
#include "platform/ks_filter.h"
#include "simcam/Camera.h"

namespace devicetest {

template <class T>
T* query(IUnknown* from) {
  T* out = nullptr;
  if (!from || FAILED(from->QueryInterface(hx_uuidof<T>(), reinterpret_cast<void**>(&out)))) return nullptr;
  return out;
}

// Node 1 of the left/right source as IKsControl (one reference for the caller), or null.
inline IKsControl* openExtensionUnit(simcam::Camera& camera) {
  IUnknown* filter = camera.createKsFilter(simcam::Stream::LeftRight);
  IKsTopologyInfo* topology = query<IKsTopologyInfo>(filter);
  if (filter) filter->Release();
  if (!topology) return nullptr;
  IKsControl* control = nullptr;
  GUID type{};
  IUnknown* node = nullptr;
  if (SUCCEEDED(topology->get_NodeType(1, &type)) && type == KSNODETYPE_DEV_SPECIFIC &&
      SUCCEEDED(topology->CreateNodeInstance(1, IID_IUnknown, reinterpret_cast<void**>(&node)))) {
    control = query<IKsControl>(node);
    node->Release();
  }
  topology->Release();
  return control;
}

// A control interface of a test's making; `answer` decides each property request.
class ScriptedControl final : public hx::ks::ComObject<IKsControl> {
 public:
  using Answer = std::function<HRESULT(const KSP_NODE&, uint8_t*, ULONG, ULONG*)>;
  explicit ScriptedControl(Answer answer) : answer_(std::move(answer)) {}

  HRESULT KsProperty(PKSPROPERTY property, ULONG, LPVOID data, ULONG length, ULONG* returned) override {
    ++calls;
    return answer_(*reinterpret_cast<const KSP_NODE*>(property), static_cast<uint8_t*>(data), length, returned);
  }
  HRESULT KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) override { return S_OK; }

  std::atomic<int> calls{0};

 private:
  Answer answer_;
};

// Passes every call on to `inner`, counting the property requests.
class CountingControl final : public hx::ks::ComObject<IKsControl> {
 public:
  explicit CountingControl(IKsControl* inner) : inner_(inner) { inner_->AddRef(); }
  ~CountingControl() override { inner_->Release(); }

  HRESULT KsProperty(PKSPROPERTY p, ULONG pl, LPVOID d, ULONG dl, ULONG* r) override {
    ++calls;
    return inner_->KsProperty(p, pl, d, dl, r);
  }
  HRESULT KsMethod(PKSMETHOD m, ULONG ml, LPVOID d, ULONG dl, ULONG* r) override {
    return inner_->KsMethod(m, ml, d, dl, r);
  }
  HRESULT KsEvent(PKSEVENT e, ULONG el, LPVOID d, ULONG dl, ULONG* r) override {
    HRESULT hr = inner_->KsEvent(e, el, d, dl, r);
    std::lock_guard<std::mutex> guard(mutex_);
    ++eventCalls_;
    eventCalled_.notify_all();
    return hr;
  }
  // Waits in real time until `n` event registrations or removals were passed on.
  bool awaitEventCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return eventCalled_.wait_for(lock, std::chrono::seconds(10), [&] { return eventCalls_ >= n; });
  }

  std::atomic<int> calls{0};

 private:
  IKsControl* inner_;
  std::mutex mutex_;
  std::condition_variable eventCalled_;
  int eventCalls_ = 0;  // guarded by mutex_
};

inline uint32_t le32(const uint8_t* bytes) {
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

}  // namespace devicetest
