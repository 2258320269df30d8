/*
 * Runs an asynchronous Media Foundation reader as a chain of single requests: start asks for the
 * first sample, and OnReadSample asks for the next one after handling each. A sample's buffer is
 * locked, stamped if it is depth, checked by its trailer and then either handed to the frame ring
 * or released. Stopping and releasing flush the reader and wait for OnFlush on an event. The
 * caller must run create before start, and setFrameInfo sets the trailer layout and ties the
 * camera clock to the host clocks.
 */
#include "device/SourceReader.h"

#include <cstring>

#include "device/ExtensionUnit.h"
#include "device/FrameRing.h"
#include "mft0/Mft0.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/synch.h"
#include "platform/time.h"

namespace {

// FILETIME counts 100 ns units from 1601; this is the count at the start of 1970, or 11644473600
// seconds times 10000000.
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;

uint64_t fileTimeValue(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// A missing interface or transform just ends the attempt, and create goes on without pass-through.
// It asks for the transform at index 0 of the first video stream.
void enablePassThrough(IMFSourceReader* reader) {
  ATL::CComPtr<IMFSourceReaderEx> ex;
  if (FAILED(reader->QueryInterface(hx_uuidof<IMFSourceReaderEx>(), reinterpret_cast<void**>(&ex))) || !ex) return;
  ATL::CComPtr<IMFTransform> transform;
  GUID category{};
  if (FAILED(ex->GetTransformForStream(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, &category, &transform)) || !transform)
    return;
  ATL::CComPtr<IMft0> mft0;
  if (FAILED(transform->QueryInterface(hx_uuidof<IMft0>(), reinterpret_cast<void**>(&mft0))) || !mft0) return;
  mft0->EnablePassThrough();
}

}  // namespace

// The reference count starts at 1, so the creator owns one reference and gives it up through
// Release. The flush event is manual-reset, which is why flushAndWait resets it itself.
CSourceReader::CSourceReader(FrameRing* ring, int stream, ExtensionUnit* timeBase, int expectedPitch)
    : ring_(ring),
      flushEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stream_(stream),
      trailerCheck_(stream),
      timeBase_(timeBase),
      expectedPitch_(expectedPitch) {}

// Reached only through Release. The flush event is closed last because stopping and releasing the
// reader both wait on it, and the ring must still exist if reading is on.
CSourceReader::~CSourceReader() {
  if (reading_) stop();
  releaseSourceReader();
  if (flushEvent_ != nullptr) CloseHandle(flushEvent_);
}

HRESULT CSourceReader::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (riid == IID_IUnknown || riid == hx_uuidof<IMFSourceReaderCallback>()) {
    *object = static_cast<IMFSourceReaderCallback*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CSourceReader::AddRef() { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG CSourceReader::Release() {
  // Acquire-release order makes the other holders' writes visible before the delete. The count is
  // kept in a local because the object is gone afterwards.
  const ULONG left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// Flush only queues the request in asynchronous mode; OnFlush sets the event when it is done. The
// caller must have checked that a source reader exists.
void CSourceReader::flushAndWait() {
  sourceReader_.load()->Flush(MF_SOURCE_READER_ALL_STREAMS);
  WaitForSingleObject(flushEvent_, kFlushWaitMs);  // bounded: a missing OnFlush only delays
  ResetEvent(flushEvent_);
}

bool CSourceReader::create(IMFMediaSource* source, IMFMediaType* mediaType) {
  ATL::CComPtr<IMFAttributes> attributes;
  if (FAILED(MFCreateAttributes(&attributes, 3)) || !attributes) return false;
  if (FAILED(attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, static_cast<IMFSourceReaderCallback*>(this))))
    return false;
  attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, 1);
  // Releasing the reader then only detaches the media source instead of shutting it down, so its
  // owner remains responsible for the shutdown.
  attributes->SetUINT32(MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN, 1);
  releaseSourceReader();
  bool ok = false;
  IMFSourceReader* reader = nullptr;
  if (SUCCEEDED(MFCreateSourceReaderFromMediaSource(source, attributes, &reader)) && reader != nullptr) {
    sourceReader_ = reader;
    enablePassThrough(reader);
    // If the type is refused, create returns false but the new reader stays stored until
    // releaseSourceReader.
    ok = SUCCEEDED(reader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, mediaType));
  }
  // The store holds a reference to this callback; clear it so only the reader keeps one.
  attributes->DeleteAllItems();
  return ok;
}

// When reading is already on, this only arms the first-frame signal again, and the next sample
// sets the arrival bit. No second request is made, which keeps a single one outstanding.
bool CSourceReader::start(HXArrival* arrival) {
  arrival_ = arrival;
  firstFramePending_ = true;
  if (!reading_) {
    if (sourceReader_ == nullptr) return false;
    // Reading before the request: the first sample can arrive on the reader's thread before
    // ReadSample returns, and a callback that saw "not reading" would never ask for the next one.
    reading_ = true;
    if (FAILED(sourceReader_.load()->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr))) {
      reading_ = false;
      return false;
    }
  }
  return true;
}

// The ring is reset after the flush, so frames queued while the flush was running are dropped too.
// The source reader is kept, and start can use it again.
bool CSourceReader::stop() {
  if (reading_ && sourceReader_ != nullptr) flushAndWait();
  reading_ = false;
  ring_->reset();
  return true;
}

void CSourceReader::releaseSourceReader() {
  if (sourceReader_ == nullptr) return;
  flushAndWait();
  // The pointer becomes null before the release, so a later callback that loads it makes no
  // further request.
  sourceReader_.exchange(nullptr)->Release();
}

// Sets the trailer layout and, for depth, a new time base. The bases are first set to -1, so a
// failed clock read leaves the frames without times rather than with times from an older base.
void CSourceReader::setFrameInfo(int trailerOffset, int timeWordOffset, int step, bool embedded, bool local) {
  trailerCheck_.configure(trailerOffset, embedded, local, step);
  timeWordOffset_ = timeWordOffset;
  baseCounterSeconds_ = 0.0;
  baseSystemSeconds_ = -1.0;
  basePerfSeconds_ = -1.0;
  lastCounter_ = counter_ = 0;
  wrapAccumulator_ = 0.0;

  LARGE_INTEGER frequency{}, before{}, after{};
  FILETIME systemBefore{}, systemAfter{};
  QueryPerformanceFrequency(&frequency);
  GetSystemTimeAsFileTime(&systemBefore);
  QueryPerformanceCounter(&before);
  if (timeBase_ == nullptr) return;  // left/right and Third frames carry no time

  uint8_t reply[8] = {};
  ULONG length = sizeof reply;
  if (!timeBase_->read(ExtensionUnit::kClockControl, reply, &length) || length < sizeof reply) return;
  QueryPerformanceCounter(&after);
  GetSystemTimeAsFileTime(&systemAfter);
  // The clock was read somewhere between the two host readings, so their mean stands for that
  // moment: 10.000 s and 10.004 s give 10.002 s.
  const double meanFileTime = (double(fileTimeValue(systemBefore)) + double(fileTimeValue(systemAfter))) / 2.0;
  baseSystemSeconds_ = (meanFileTime - double(kFileTimeOf1970)) / 10000000.0;
  uint32_t clock;
  std::memcpy(&clock, reply + 4, 4);
  counter_ = lastCounter_ = clock;
  // The clock word is bytes 4 to 7 of the reply; a value of 540000000 becomes 2.0 s.
  baseCounterSeconds_ = clock / kCameraClockHz;
  if (frequency.QuadPart > 0)
    basePerfSeconds_ = ((double(before.QuadPart) + double(after.QuadPart)) / 2.0) / double(frequency.QuadPart);
}

// Adds the camera time elapsed since setFrameInfo to both host bases. Both results stay -1 when
// there is no base or the clock word does not fit in the frame.
void CSourceReader::stampTimes(const uint8_t* data, size_t length, double* systemTime, double* counterTime) {
  *systemTime = -1.0;
  *counterTime = -1.0;
  if (!(baseSystemSeconds_ > 0)) return;
  // The clock word must lie inside the frame; a short frame carries no time.
  if (timeWordOffset_ < 0 || size_t(timeWordOffset_) + 16 > length) return;
  std::memcpy(&counter_, data + timeWordOffset_ + 12, 4);
  // A smaller value than the last means the 32-bit counter wrapped. From 4294000000 to 1000000 the
  // elapsed ticks are 1967296, about 7.3 ms. One wrap is counted per frame, so frames must follow
  // each other within about 15.9 s, the counter's full period.
  if (counter_ < lastCounter_) wrapAccumulator_ += 4294967296.0;
  lastCounter_ = counter_;
  const double elapsed = (double(counter_) + wrapAccumulator_) / kCameraClockHz - baseCounterSeconds_;
  *systemTime = baseSystemSeconds_ + elapsed;
  *counterTime = basePerfSeconds_ + elapsed;
}

HRESULT CSourceReader::OnReadSample(HRESULT status, DWORD, DWORD, LONGLONG, IMFSample* sample) {
  if (status == MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED) {
    // The camera left the bus: no sample follows, and a grab waiting for one must not wait on.
    ring_->markLost();
    return S_OK;
  }
  // The first sample counts as arrived before its trailer is checked, so a frame that is dropped
  // below still completes the start. A callback without a sample does not count.
  if (firstFramePending_ && sample != nullptr) {
    if (HXArrival* arrival = arrival_.load()) {
      {
        std::lock_guard<std::mutex> guard(arrival->mutex);
        arrival->bits |= 1u << stream_;
      }
      arrival->signal.notify_all();
    }
    firstFramePending_ = false;
  }
  // Returning without a new request ends the chain.
  if (!reading_) return S_FALSE;

  IMFMediaBuffer* buffer = nullptr;
  // The sources here carry one stream, so its buffer is always at index 0.
  if (sample != nullptr && SUCCEEDED(sample->GetBufferByIndex(0, &buffer)) && buffer != nullptr) {
    uint8_t* data = nullptr;
    size_t length = 0;
    DWORD current = 0;
    buffer->GetCurrentLength(&current);
    IMF2DBuffer* buffer2D = nullptr;
    if (SUCCEEDED(buffer->QueryInterface(hx_uuidof<IMF2DBuffer>(), reinterpret_cast<void**>(&buffer2D))) &&
        buffer2D != nullptr) {
      BYTE* scanline0 = nullptr;
      LONG pitch = 0;
      const bool locked = SUCCEEDED(buffer2D->Lock2D(&scanline0, &pitch));
      // The 2D lock is used only when its rows have the expected pitch, because later steps treat
      // the frame as one plain block. Any other pitch, including a negative one, falls back to
      // Lock.
      if (locked && scanline0 != nullptr && pitch == expectedPitch_) {
        data = scanline0;
        length = current;
      } else {
        if (locked) buffer2D->Unlock2D();
        buffer2D->Release();
        // From here on, a null buffer2D means the plain Lock holds the data, which decides the
        // matching unlock below.
        buffer2D = nullptr;
      }
    }
    if (data == nullptr) {
      BYTE* bytes = nullptr;
      DWORD maxLength = 0;
      if (SUCCEEDED(buffer->Lock(&bytes, &maxLength, &current))) {
        if (bytes != nullptr) {
          data = bytes;
          length = current;
        } else {
          buffer->Unlock();
        }
      }
    }
    if (data == nullptr) {
      buffer->Release();
    } else {
      double systemTime, counterTime;
      if (stream_ == 0) {
        stampTimes(data, length, &systemTime, &counterTime);
      } else {
        systemTime = counterTime = -1.0;
      }
      const int frameNumber = trailerCheck_.Checkup(data, length);
      if (frameNumber > 0) {
        // The buffer references and the lock pass to the ring with the frame; nothing is unlocked
        // or released here afterwards.
        ring_->put(buffer, buffer2D, data, uint32_t(frameNumber), systemTime, counterTime);
      } else {
        if (buffer2D != nullptr) {
          buffer2D->Unlock2D();
          buffer2D->Release();
        } else {
          buffer->Unlock();
        }
        buffer->Release();
      }
    }
  }
  // Loaded once into a local, so the null test and the call use the same pointer even if the
  // caller's thread clears the member in between.
  IMFSourceReader* reader = sourceReader_.load();
  return reader != nullptr ? reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr)
                           : S_FALSE;
}

HRESULT CSourceReader::OnFlush(DWORD) {
  SetEvent(flushEvent_);
  return S_OK;
}

HRESULT CSourceReader::OnEvent(DWORD, IMFMediaEvent*) { return S_OK; }
