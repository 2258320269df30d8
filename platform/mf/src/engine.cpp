// The capture engine over a device that answers IHXCaptureStreams. Events go through one queue
// served by the engine's event thread; samples go from the device's threads straight to the sink's
// callback.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/comobject.h"
#include "platform/comptr.h"
#include "platform/mfapi.h"
#include "platform/mfcapture.h"
#include "platform/mfcaptureengine.h"
#include "platform/mfreadwrite.h"

namespace platform::mf {
namespace {

using platform::com::Chain;
using platform::com::Object;
using ATL::CComPtr;

// Runs preview, record and photo capture over one device. Initialize starts the event thread and
// opens the device; the client then gives a sink a type and after it a callback, and start or
// TakePhoto wraps that callback in a Bridge for the device to call. Samples go straight to the
// callback, while state changes and errors pass through the shared EngineState into the
// EventQueue. A factory registered during static initialization creates the engines. Streams are
// started and stopped with no engine lock held, because a bridge may need that lock to post.
std::mutex gFilterMutex;
std::function<bool(const GUID&)> gDrop;  // guarded by gFilterMutex

bool dropped(const GUID& type) {
    // The filter runs with this mutex held, and also with the mutex of the engine that posts. It
    // must therefore neither call setEngineEventFilter nor post to that engine. An empty function
    // drops nothing.
    std::lock_guard lock(gFilterMutex);
    return gDrop && gDrop(type);
}

// Stream number of a source stream index: the preferred streams or 0 to 2 themselves.
int streamOf(DWORD sourceStreamIndex) {
    switch (sourceStreamIndex) {
        case 0:
        case MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_PREVIEW: return 0;
        case 1:
        case MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_RECORD: return 1;
        case 2:
        case MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_PHOTO: return 2;
        // Callers must test for -1 before casting to DWORD, where it would turn into 0xFFFFFFFF
        // and be passed on as a stream number.
        default: return -1;
    }
}

class MediaEvent final : public Object<Chain<IMFMediaEvent, IMFAttributes>> {
public:
    MediaEvent(const GUID& type, HRESULT status) : type_(type), status_(status) {
        MFCreateAttributes(&attributes_, 0);
    }
    // GetType gives the same answer for each of these events; what tells them apart is the GUID
    // from GetExtendedType.
    HRESULT GetType(DWORD* type) override { return type ? (*type = MEExtendedType, S_OK) : E_POINTER; }
    HRESULT GetExtendedType(GUID* type) override { return type ? (*type = type_, S_OK) : E_POINTER; }
    HRESULT GetStatus(HRESULT* status) override { return status ? (*status = status_, S_OK) : E_POINTER; }

    // The event carries no attributes of its own; the store answers for it.
    HRESULT GetItemType(REFGUID k, MF_ATTRIBUTE_TYPE* t) override { return attributes_->GetItemType(k, t); }
    HRESULT Compare(IMFAttributes* a, MF_ATTRIBUTES_MATCH_TYPE t, BOOL* r) override { return attributes_->Compare(a, t, r); }
    HRESULT GetUINT32(REFGUID k, UINT32* v) override { return attributes_->GetUINT32(k, v); }
    HRESULT GetUINT64(REFGUID k, UINT64* v) override { return attributes_->GetUINT64(k, v); }
    HRESULT GetDouble(REFGUID k, double* v) override { return attributes_->GetDouble(k, v); }
    HRESULT GetGUID(REFGUID k, GUID* v) override { return attributes_->GetGUID(k, v); }
    HRESULT GetStringLength(REFGUID k, UINT32* l) override { return attributes_->GetStringLength(k, l); }
    HRESULT GetString(REFGUID k, LPWSTR v, UINT32 s, UINT32* l) override { return attributes_->GetString(k, v, s, l); }
    HRESULT GetAllocatedString(REFGUID k, LPWSTR* v, UINT32* l) override { return attributes_->GetAllocatedString(k, v, l); }
    HRESULT GetBlobSize(REFGUID k, UINT32* s) override { return attributes_->GetBlobSize(k, s); }
    HRESULT GetBlob(REFGUID k, UINT8* b, UINT32 s, UINT32* bs) override { return attributes_->GetBlob(k, b, s, bs); }
    HRESULT GetAllocatedBlob(REFGUID k, UINT8** b, UINT32* s) override { return attributes_->GetAllocatedBlob(k, b, s); }
    HRESULT GetUnknown(REFGUID k, REFIID r, LPVOID* o) override { return attributes_->GetUnknown(k, r, o); }
    HRESULT DeleteItem(REFGUID k) override { return attributes_->DeleteItem(k); }
    HRESULT DeleteAllItems() override { return attributes_->DeleteAllItems(); }
    HRESULT SetUINT32(REFGUID k, UINT32 v) override { return attributes_->SetUINT32(k, v); }
    HRESULT SetUINT64(REFGUID k, UINT64 v) override { return attributes_->SetUINT64(k, v); }
    HRESULT SetDouble(REFGUID k, double v) override { return attributes_->SetDouble(k, v); }
    HRESULT SetGUID(REFGUID k, REFGUID v) override { return attributes_->SetGUID(k, v); }
    HRESULT SetString(REFGUID k, LPCWSTR v) override { return attributes_->SetString(k, v); }
    HRESULT SetBlob(REFGUID k, const UINT8* b, UINT32 s) override { return attributes_->SetBlob(k, b, s); }
    HRESULT SetUnknown(REFGUID k, IUnknown* u) override { return attributes_->SetUnknown(k, u); }
    HRESULT LockStore() override { return attributes_->LockStore(); }
    HRESULT UnlockStore() override { return attributes_->UnlockStore(); }
    HRESULT GetCount(UINT32* n) override { return attributes_->GetCount(n); }
    HRESULT GetItemKeyByIndex(UINT32 i, GUID* k) override { return attributes_->GetItemKeyByIndex(i, k); }
    HRESULT CopyAllItems(IMFAttributes* d) override { return attributes_->CopyAllItems(d); }

private:
    GUID type_;
    HRESULT status_;
    CComPtr<IMFAttributes> attributes_;
};

// Serves the engine's events in order on one thread.
class EventQueue {
public:
    // The callback is referenced for as long as the queue lives, so the client's object is still
    // there when the last event is delivered.
    explicit EventQueue(CComPtr<IMFCaptureEngineOnEventCallback> callback) : callback_(callback) {
        thread_ = std::thread([this] { run(); });
    }
    // Ends the thread only after the queue is drained: with two events waiting when ending_ is
    // set, both reach the callback before join returns. It must not run on the event thread
    // itself, since a thread cannot join itself.
    ~EventQueue() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(const GUID& type, HRESULT status) {
        // The filter decides on the posting thread at the time of posting, so changing it later
        // does not affect events already queued.
        if (dropped(type)) return;
        {
            std::lock_guard lock(mutex_);
            events_.push_back({type, status});
        }
        cv_.notify_all();
    }

private:
    struct Pending {
        GUID type;
        HRESULT status;
    };
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The condition is tested before sleeping and after each wake, so an event posted
            // before the thread got here is not missed and a spurious wake does no harm.
            cv_.wait(lock, [this] { return ending_ || !events_.empty(); });
            if (events_.empty()) return;  // ending, nothing left to say
            Pending next = events_.front();
            events_.pop_front();
            // The callback runs without the lock, so other threads can post meanwhile and OnEvent
            // may itself call engine methods that post. With the lock held such a call would
            // deadlock.
            lock.unlock();
            CComPtr<IMFMediaEvent> event;
            event.Attach(new MediaEvent(next.type, next.status));
            callback_->OnEvent(event);
            lock.lock();
        }
    }

    CComPtr<IMFCaptureEngineOnEventCallback> callback_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Pending> events_;  // guarded by mutex_
    bool ending_ = false;         // guarded by mutex_
    std::thread thread_;
};

// What the engine and its parts share; kept alive by each of them.
struct EngineState {
    // Guards both members below. It is taken before the filter's and the queue's mutex, so code
    // that holds either of those must not call post here.
    std::mutex mutex;
    CComPtr<IHXCaptureStreams> device;     // set once the device opened
    std::unique_ptr<EventQueue> events;    // set by Initialize
    // Does nothing before Initialize or after the engine's destructor has taken the queue, so a
    // late error from a bridge is simply dropped. Holding the lock across the inner post keeps the
    // destructor from removing the queue halfway.
    void post(const GUID& type, HRESULT status) {
        std::lock_guard lock(mutex);
        if (events) events->post(type, status);
    }
};

// A sink with at most one stream.
template <class I>
class SinkBase : public Object<Chain<I, IMFCaptureSink>> {
public:
    explicit SinkBase(DWORD preferred) : preferred_(preferred) {}
    HRESULT GetOutputMediaType(DWORD index, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (index != 0 || !type_) return MF_E_INVALIDSTREAMNUMBER;
        // The caller gets its own reference to the stored type object, not a copy of it, so
        // changes to its attributes are seen on both sides.
        return type_.CopyTo(type);
    }
    HRESULT GetService(DWORD, REFGUID, REFIID, IUnknown** object) override {
        if (object) *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT AddStream(DWORD source, IMFMediaType* type, IMFAttributes*, DWORD* index) override {
        if (!type) return E_POINTER;
        // Compares stream numbers, not raw indexes. The record sink accepts source 1 and the
        // preferred record constant, as both map to 1, but refuses source 0; an unknown source
        // maps to -1 and matches no sink.
        if (streamOf(source) != streamOf(preferred_)) return MF_E_INVALIDSTREAMNUMBER;
        std::lock_guard lock(mutex_);
        // A second stream is refused rather than replacing the first; RemoveAllStreams must come
        // before a new type can be set.
        if (type_) return MF_E_INVALIDREQUEST;
        type_ = type;
        if (index) *index = 0;
        return S_OK;
    }
    HRESULT Prepare() override { return S_OK; }
    HRESULT RemoveAllStreams() override {
        std::lock_guard lock(mutex_);
        // Type and callback are dropped together, so both have to be set again before the next
        // start. A bridge already given to the device holds its own callback reference and goes on
        // delivering.
        type_.Release();
        callback_.Release();
        return S_OK;
    }
    // The stream's type and callback, or E_... when it is not set up.
    HRESULT current(CComPtr<IMFMediaType>& type, CComPtr<IMFCaptureEngineOnSampleCallback>& callback) {
        // Both pointers are read under one lock, so a concurrent RemoveAllStreams cannot leave the
        // caller with only one of them. The caller then works on its own references.
        std::lock_guard lock(mutex_);
        if (!type_ || !callback_) return MF_E_INVALIDREQUEST;
        type = type_;
        callback = callback_;
        return S_OK;
    }

protected:
    HRESULT setCallback(DWORD index, IMFCaptureEngineOnSampleCallback* callback) {
        std::lock_guard lock(mutex_);
        // AddStream has to come first, as a callback without a type is refused. A null callback is
        // accepted and makes current fail until another is set.
        if (index != 0 || !type_) return MF_E_INVALIDSTREAMNUMBER;
        callback_ = callback;
        return S_OK;
    }

private:
    // The stream this sink belongs to, as one of the preferred-stream constants; AddStream checks
    // its source against it.
    DWORD preferred_;
    std::mutex mutex_;
    CComPtr<IMFMediaType> type_;                           // guarded by mutex_
    CComPtr<IMFCaptureEngineOnSampleCallback> callback_;  // guarded by mutex_
};

// Serves stream 0. Its type is used to choose the device's type when preview starts.
class PreviewSink final : public SinkBase<IMFCapturePreviewSink> {
public:
    PreviewSink() : SinkBase(MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_PREVIEW) {}
    HRESULT SetSampleCallback(DWORD index, IMFCaptureEngineOnSampleCallback* cb) override { return setCallback(index, cb); }
};
// Serves stream 1. Its type must be present for recording to start but is not applied to the
// device; that is done through the capture source.
class RecordSink final : public SinkBase<IMFCaptureRecordSink> {
public:
    RecordSink() : SinkBase(MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_RECORD) {}
    HRESULT SetSampleCallback(DWORD index, IMFCaptureEngineOnSampleCallback* cb) override { return setCallback(index, cb); }
};
// Serves stream 2. The setter takes no index, so it passes 0 for the sink's single stream.
class PhotoSink final : public SinkBase<IMFCapturePhotoSink> {
public:
    PhotoSink() : SinkBase(MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_PHOTO) {}
    HRESULT SetSampleCallback(IMFCaptureEngineOnSampleCallback* cb) override { return setCallback(0, cb); }
};

// Carries a device's frames to a sink's callback; a device error becomes an ERROR event, a photo
// is followed by PHOTO_TAKEN.
class Bridge final : public Object<IHXCaptureSink> {
public:
    // Holds the shared state rather than the engine, so a bridge that the device still keeps does
    // not stop the engine from being destroyed.
    Bridge(std::shared_ptr<EngineState> state, CComPtr<IMFCaptureEngineOnSampleCallback> callback, bool photo)
        : state_(std::move(state)), callback_(callback), photo_(photo) {}
    void OnCaptureSample(HRESULT status, DWORD, LONGLONG, IMFSample* sample) override {
        // A failed status yields the error event alone: the callback is not called, and for a
        // photo no PHOTO_TAKEN follows.
        if (FAILED(status)) {
            state_->post(MF_CAPTURE_ENGINE_ERROR, status);
            return;
        }
        // A successful status without a sample is passed over for preview and record.
        if (sample) callback_->OnSample(sample);
        // Queued after OnSample has returned, so the client has had the picture before it hears of
        // it. A photo without a sample still gets its event, with E_FAIL, so a waiting client is
        // not left hanging.
        if (photo_) state_->post(MF_CAPTURE_ENGINE_PHOTO_TAKEN, sample ? S_OK : E_FAIL);
    }

private:
    std::shared_ptr<EngineState> state_;
    CComPtr<IMFCaptureEngineOnSampleCallback> callback_;
    bool photo_;
};

// The reader a capture source hands out: only its services (the media source's controls).
class ControlReader final : public Object<IMFSourceReader> {
public:
    explicit ControlReader(CComPtr<IUnknown> source) : source_(source) {}
    HRESULT GetStreamSelection(DWORD, BOOL*) override { return E_NOTIMPL; }
    HRESULT SetStreamSelection(DWORD, BOOL) override { return E_NOTIMPL; }
    HRESULT GetNativeMediaType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT GetCurrentMediaType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT SetCurrentMediaType(DWORD, DWORD*, IMFMediaType*) override { return E_NOTIMPL; }
    HRESULT ReadSample(DWORD, DWORD, DWORD*, DWORD*, LONGLONG*, IMFSample**) override { return E_NOTIMPL; }
    HRESULT Flush(DWORD) override { return E_NOTIMPL; }
    HRESULT GetServiceForStream(DWORD stream, REFGUID, REFIID riid, LPVOID* object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The only index accepted is the one that stands for the media source as a whole; stream
        // numbers are refused.
        if (stream != MF_SOURCE_READER_MEDIASOURCE) return MF_E_INVALIDSTREAMNUMBER;
        // The query goes to the device object, so a client can get whatever interfaces that object
        // answers.
        return source_->QueryInterface(riid, object);
    }

private:
    CComPtr<IUnknown> source_;
};

// The client's way to the device's media types: it turns source stream indexes into stream numbers
// 0 to 2 and forwards the call. It has its own reference to the device and so can outlive the
// engine.
class CaptureSource final : public Object<IMFCaptureSource> {
public:
    CaptureSource(CComPtr<IHXCaptureStreams> device) : device_(device) {}
    HRESULT GetAvailableDeviceMediaType(DWORD source, DWORD index, IMFMediaType** type) override {
        if (!type) return E_POINTER;
        *type = nullptr;
        const int stream = streamOf(source);
        if (stream < 0) return MF_E_INVALIDSTREAMNUMBER;
        return device_->GetStreamMediaType(DWORD(stream), index, type);
    }
    // Changes the device itself. For recording this is the way to choose the format, because start
    // sets a type for stream 0 only.
    HRESULT SetCurrentDeviceMediaType(DWORD source, IMFMediaType* type) override {
        const int stream = streamOf(source);
        if (stream < 0) return MF_E_INVALIDSTREAMNUMBER;
        return device_->SetStreamMediaType(DWORD(stream), type);
    }
    HRESULT GetCurrentDeviceMediaType(DWORD source, IMFMediaType** type) override {
        const int stream = streamOf(source);
        if (stream < 0) return MF_E_INVALIDSTREAMNUMBER;
        return device_->GetCurrentStreamMediaType(DWORD(stream), type);
    }
    HRESULT GetService(REFIID service, REFIID riid, IUnknown** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (service != hx_uuidof<IMFSourceReader>()) return MF_E_UNSUPPORTED_SERVICE;
        CComPtr<IMFSourceReader> reader;
        // The local pointer gives up its reference on return, so the reader lives on only if the
        // query succeeded; an unknown riid leaves nothing behind.
        reader.Attach(new ControlReader(CComPtr<IUnknown>(device_.p)));
        return reader->QueryInterface(riid, reinterpret_cast<void**>(object));
    }

private:
    CComPtr<IHXCaptureStreams> device_;
};

// Initialize works once per engine. Since it opens the device before it returns, calls that need
// the device can follow at once if opening succeeded; otherwise they go on returning
// MF_E_NOT_INITIALIZED.
class CaptureEngine final : public Object<IMFCaptureEngine> {
public:
    CaptureEngine() : state_(std::make_shared<EngineState>()) {
        // The sinks exist from construction, so a client can fetch and set them up before
        // Initialize.
        preview_.Attach(new PreviewSink());
        record_.Attach(new RecordSink());
        photo_.Attach(new PhotoSink());
    }
    ~CaptureEngine() override {
        CComPtr<IHXCaptureStreams> device;
        std::unique_ptr<EventQueue> events;
        {
            // Device and queue are moved into locals so that the lock is free while the streams
            // stop. A device that waits there for a frame whose bridge is posting would otherwise
            // deadlock.
            std::lock_guard lock(state_->mutex);
            device = state_->device;
            // Also breaks the loop of references that arises when the device keeps a bridge, since
            // the bridge holds this state and the state holds the device.
            state_->device.Release();
            events = std::move(state_->events);
        }
        if (device) {
            // Only streams 0 and 1 can be running, as photos are single requests.
            device->StopStream(0);
            device->StopStream(1);
        }
        events.reset();  // after the device stopped, so no frame posts to a gone queue
    }

    HRESULT Initialize(IMFCaptureEngineOnEventCallback* callback, IMFAttributes*, IUnknown* audio,
                       IUnknown* video) override {
        if (!callback || !video) return E_POINTER;
        // Audio capture is not supported, so a non-null audio source is refused before anything is
        // started.
        if (audio) return E_INVALIDARG;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->events) return MF_E_INVALIDREQUEST;  // initialised once
            // The queue is created before the device is opened, so a failure to open can still be
            // reported through the callback.
            state_->events = std::make_unique<EventQueue>(CComPtr<IMFCaptureEngineOnEventCallback>(callback));
        }
        HRESULT hr = open(video);
        state_->post(MF_CAPTURE_ENGINE_INITIALIZED, hr);
        // The result of opening is in the event's status; S_OK here does not mean that the device
        // opened. After a failed opening the queue remains, so a second Initialize is refused and
        // a new engine is needed.
        return S_OK;
    }

    HRESULT StartPreview() override { return start(0); }
    HRESULT StopPreview() override { return stop(0); }
    HRESULT StartRecord() override { return start(1); }
    HRESULT StopRecord(BOOL, BOOL) override { return stop(1); }

    HRESULT TakePhoto() override {
        CComPtr<IHXCaptureStreams> device = opened();
        if (!device) return MF_E_NOT_INITIALIZED;
        CComPtr<IMFMediaType> type;
        CComPtr<IMFCaptureEngineOnSampleCallback> callback;
        // The type is fetched only because the sink must be fully set up; it is not passed to the
        // device.
        HRESULT hr = photo_->current(type, callback);
        if (FAILED(hr)) return hr;
        CComPtr<IHXCaptureSink> bridge;
        // Each photo gets a bridge of its own, with the flag that adds PHOTO_TAKEN after the
        // sample.
        bridge.Attach(new Bridge(state_, callback, true));
        return device->CapturePhoto(bridge);
    }

    HRESULT GetSink(MF_CAPTURE_ENGINE_SINK_TYPE type, IMFCaptureSink** sink) override {
        if (!sink) return E_POINTER;
        *sink = nullptr;
        switch (type) {
            case MF_CAPTURE_ENGINE_SINK_TYPE_PREVIEW: return preview_->QueryInterface(sink);
            case MF_CAPTURE_ENGINE_SINK_TYPE_RECORD: return record_->QueryInterface(sink);
            case MF_CAPTURE_ENGINE_SINK_TYPE_PHOTO: return photo_->QueryInterface(sink);
        }
        return E_INVALIDARG;
    }

    // Each call makes a new source object, but all of them act on the same device.
    HRESULT GetSource(IMFCaptureSource** source) override {
        if (!source) return E_POINTER;
        *source = nullptr;
        CComPtr<IHXCaptureStreams> device = opened();
        if (!device) return MF_E_NOT_INITIALIZED;
        *source = new CaptureSource(device);
        return S_OK;
    }

private:
    HRESULT open(IUnknown* video) {
        CComPtr<IMFMediaSource> source;
        CComPtr<IMFActivate> activate;
        // The client may pass an activation object or a finished media source. The activation
        // object is tried first and makes the source; anything else must itself be the source.
        HRESULT hr = video->QueryInterface(&activate);
        if (SUCCEEDED(hr))
            hr = activate->ActivateObject(hx_uuidof<IMFMediaSource>(), reinterpret_cast<void**>(&source));
        else
            hr = video->QueryInterface(&source);
        if (FAILED(hr)) return hr;
        CComPtr<IHXCaptureStreams> device;
        hr = source->QueryInterface(&device);
        // Without IHXCaptureStreams the engine cannot drive the source, so the query's own error
        // is replaced by one that says so.
        if (FAILED(hr)) return MF_E_UNSUPPORTED_CAPTURE_DEVICE;
        // The lock covers only the store, so activation does not hold up other threads that post
        // or look up the device.
        std::lock_guard lock(state_->mutex);
        state_->device = device;
        return S_OK;
    }

    CComPtr<IHXCaptureStreams> opened() {
        // The copy adds a reference under the lock, so the device stays alive for the caller even
        // if the engine lets go of it meanwhile.
        std::lock_guard lock(state_->mutex);
        return state_->device;
    }

    HRESULT start(DWORD stream) {
        CComPtr<IHXCaptureStreams> device = opened();
        if (!device) return MF_E_NOT_INITIALIZED;
        CComPtr<IMFMediaType> type;
        CComPtr<IMFCaptureEngineOnSampleCallback> callback;
        HRESULT hr = stream == 0 ? preview_->current(type, callback) : record_->current(type, callback);
        if (FAILED(hr)) return hr;
        // The preview sink leaves the device's type alone: the engine picks the first device type of
        // the sink's subtype and size.
        if (stream == 0) {
            hr = pickDeviceType(device, type);
            if (FAILED(hr)) return hr;
        }
        CComPtr<IHXCaptureSink> bridge;
        bridge.Attach(new Bridge(state_, callback, false));
        // Samples do not pass through the event queue, so the first may reach the callback before
        // the client sees the started event. A failure is returned directly and posts no event.
        hr = device->StartStream(stream, bridge);
        if (FAILED(hr)) return hr;
        state_->post(stream == 0 ? MF_CAPTURE_ENGINE_PREVIEW_STARTED : MF_CAPTURE_ENGINE_RECORD_STARTED, S_OK);
        return S_OK;
    }

    static HRESULT pickDeviceType(IHXCaptureStreams* device, IMFMediaType* wanted) {
        GUID subtype{};
        UINT64 size = 0;
        // MF_MT_FRAME_SIZE packs the width into the upper 32 bits and the height into the lower,
        // so 640x480 is 0x280000001E0 and one comparison covers both.
        if (FAILED(wanted->GetGUID(MF_MT_SUBTYPE, &subtype)) || FAILED(wanted->GetUINT64(MF_MT_FRAME_SIZE, &size)))
            return MF_E_INVALIDMEDIATYPE;
        // The first match wins and the frame rate is not looked at: if 640x480 is offered at 30
        // and then at 15 frames per second in the wanted subtype, 30 is taken.
        for (DWORD i = 0;; ++i) {
            CComPtr<IMFMediaType> offered;
            HRESULT hr = device->GetStreamMediaType(0, i, &offered);
            // The device ends the loop with this code. Running out of types means that none
            // matched, which is reported as an invalid type.
            if (hr == MF_E_NO_MORE_TYPES) return MF_E_INVALIDMEDIATYPE;
            if (FAILED(hr)) return hr;
            GUID s{};
            UINT64 z = 0;
            if (SUCCEEDED(offered->GetGUID(MF_MT_SUBTYPE, &s)) && SUCCEEDED(offered->GetUINT64(MF_MT_FRAME_SIZE, &z)) &&
                s == subtype && z == size)
                return device->SetStreamMediaType(0, offered);
        }
    }

    HRESULT stop(DWORD stream) {
        CComPtr<IHXCaptureStreams> device = opened();
        if (!device) return MF_E_NOT_INITIALIZED;
        // The device's result travels in the stopped event; the return value tells only whether
        // there was a device to ask.
        HRESULT hr = device->StopStream(stream);
        state_->post(stream == 0 ? MF_CAPTURE_ENGINE_PREVIEW_STOPPED : MF_CAPTURE_ENGINE_RECORD_STOPPED, hr);
        return S_OK;
    }

    std::shared_ptr<EngineState> state_;
    CComPtr<PreviewSink> preview_;
    CComPtr<RecordSink> record_;
    CComPtr<PhotoSink> photo_;
};

class EngineFactory final : public Object<IMFCaptureEngineClassFactory> {
public:
    HRESULT CreateInstance(REFCLSID clsid, REFIID riid, LPVOID* object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (clsid != CLSID_MFCaptureEngine) return CLASS_E_CLASSNOTAVAILABLE;
        // No exception may cross the COM interface, so a failure while the engine is built comes
        // back as an HRESULT.
        try {
            CComPtr<IMFCaptureEngine> engine;
            engine.Attach(new CaptureEngine());
            return engine->QueryInterface(riid, object);
        } catch (const std::exception&) {
            return E_OUTOFMEMORY;
        }
    }
};

// CoCreateInstance's class object for the factory, built into the platform.
class FactoryClassObject final : public Object<IClassFactory> {
public:
    // First of two steps: CoCreateInstance gets the factory from here, and the factory's own
    // CreateInstance then makes engines.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        CComPtr<IMFCaptureEngineClassFactory> factory;
        factory.Attach(new EngineFactory());
        return factory->QueryInterface(riid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// Registers the class object during static initialization, so clients can create the factory
// without a set-up call.
struct BuiltIn {
    BuiltIn() {
        // Registering needs an apartment; the registration outlives it.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CComPtr<IClassFactory> object;
        object.Attach(new FactoryClassObject());
        CoRegisterClassObject(CLSID_MFCaptureEngineClassFactory, object, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                              &cookie);
        // Only a successful CoInitializeEx, S_FALSE included, needs this balancing call. On a
        // thread already in another kind of apartment it fails and must not be undone here.
        if (SUCCEEDED(com)) CoUninitialize();
    }
    DWORD cookie = 0;
};
const BuiltIn gBuiltIn;

}  // namespace

void setEngineEventFilter(std::function<bool(const GUID&)> drop) {
    // Applies to every engine in the process. The call waits for a filter that is running at the
    // moment, and an empty function turns filtering off.
    std::lock_guard lock(gFilterMutex);
    gDrop = std::move(drop);
}

}  // namespace platform::mf
