// The capture engine wrapper and its callback objects.

#include "platformcam/MFStreaming.h"

#include "platform/com.h"
#include "platform/comptr.h"
#include "platform/ks.h"
#include "platform/mfapi.h"
#include "platform/mfreadwrite.h"
#include "platform/synch.h"

using ATL::CComPtr;

namespace {

// Applied separately to each wait: engine initialisation, a stream's stop and a photo.
constexpr DWORD kWaitMs = 5000;
// Stream numbers index this table, kSinkType and m_sampleCallbacks alike: 0 preview, 1 record, 2
// photo. The orders must stay the same.
constexpr DWORD kPreferred[3] = {MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_PREVIEW,
                                 MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_RECORD,
                                 MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_PHOTO};
constexpr MF_CAPTURE_ENGINE_SINK_TYPE kSinkType[3] = {MF_CAPTURE_ENGINE_SINK_TYPE_PREVIEW,
                                                      MF_CAPTURE_ENGINE_SINK_TYPE_RECORD,
                                                      MF_CAPTURE_ENGINE_SINK_TYPE_PHOTO};

// Gives 0 for a missing ratio or a zero denominator; 30000/1001 gives about 29.97.
float RateOf(IMFMediaType* type, REFGUID key) {
    UINT32 numerator = 0, denominator = 0;
    if (FAILED(MFGetAttributeRatio(type, key, &numerator, &denominator)) || denominator == 0) return 0.0f;
    return float(numerator) / float(denominator);
}

// An attribute missing on the source type is reported as a failure rather than skipped. The 64-bit
// form serves sizes and ratios, which pack two 32-bit numbers into one value.
template <class T>
HRESULT CopyItem(IMFMediaType* from, IMFMediaType* to, REFGUID key) {
    if constexpr (std::is_same_v<T, UINT64>) {
        UINT64 value = 0;
        HRESULT hr = from->GetUINT64(key, &value);
        return FAILED(hr) ? hr : to->SetUINT64(key, value);
    } else {
        UINT32 value = 0;
        HRESULT hr = from->GetUINT32(key, &value);
        return FAILED(hr) ? hr : to->SetUINT32(key, value);
    }
}

}  // namespace

// A null or interlaced type yields an all-zero description, so callers recognise an unusable type
// by its zero width or height. A type that does not state its interlace mode counts as
// progressive.
MediaTypeInfo DescribeMediaType(IMFMediaType* type) {
    MediaTypeInfo info{};
    if (!type) return info;
    UINT32 interlace = MFVideoInterlace_Progressive;
    if (FAILED(type->GetUINT32(MF_MT_INTERLACE_MODE, &interlace))) interlace = MFVideoInterlace_Progressive;
    if (interlace != MFVideoInterlace_Progressive) return info;
    UINT32 width = 0, height = 0;
    if (SUCCEEDED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height))) {
        info.width = int32_t(width);
        info.height = int32_t(height);
    }
    UINT32 stride = 0;
    // The attribute is an unsigned field holding a signed number: 0xFFFFF880 becomes -1920, the
    // stride of a bottom-up image.
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) info.stride = int32_t(stride);
    type->GetGUID(MF_MT_SUBTYPE, &info.subtype);
    // Sorted, so the minimum never exceeds the maximum even if the device swaps them. A missing
    // bound reads as 0 and therefore ends up as the minimum.
    const float a = RateOf(type, MF_MT_FRAME_RATE_RANGE_MIN), b = RateOf(type, MF_MT_FRAME_RATE_RANGE_MAX);
    info.frameRateMin = std::min(a, b);
    info.frameRateMax = std::max(a, b);
    return info;
}

// ---- Sample callback --------------------------------------------------------------------------------

HRESULT MFCaptureEngineSampleCallback::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == hx_uuidof<IMFCaptureEngineOnSampleCallback>()) {
        *object = static_cast<IMFCaptureEngineOnSampleCallback*>(this);
        // The pointer handed out counts as a new reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
ULONG MFCaptureEngineSampleCallback::AddRef() { return ULONG(++m_refCount); }
ULONG MFCaptureEngineSampleCallback::Release() {
    // The count is kept in a local because the member no longer exists after the delete.
    const int32_t left = --m_refCount;
    if (left == 0) delete this;
    return ULONG(left);
}

MFCaptureEngineSampleCallback::~MFCaptureEngineSampleCallback() {
    if (m_mediaType) m_mediaType->Release();
}

// Takes its own reference on the new type before dropping the old one, so setting the same type
// again is harmless. The type is stored even when E_INVALIDARG is returned; null clears it and
// also returns E_INVALIDARG.
HRESULT MFCaptureEngineSampleCallback::SetMediaType(IMFMediaType* type) {
    if (type) type->AddRef();
    IMFMediaType* previous = nullptr;
    {
        std::lock_guard lock(m_lock);
        previous = m_mediaType;
        m_mediaType = type;
    }
    if (previous) previous->Release();
    const MediaTypeInfo info = DescribeMediaType(type);
    return info.width == 0 || info.height == 0 ? E_INVALIDARG : S_OK;
}

// Returns an added reference that the caller must release, or null when no type is set.
IMFMediaType* MFCaptureEngineSampleCallback::MediaType() {
    std::lock_guard lock(m_lock);
    if (m_mediaType) m_mediaType->AddRef();
    return m_mediaType;
}

// A sample already being delivered may have copied the previous function, so that one can still be
// called shortly after this returns.
HRESULT MFCaptureEngineSampleCallback::SetCallback(Function function) {
    std::lock_guard lock(m_lock);
    m_function = std::move(function);
    return S_OK;
}

// Type and function are copied under the lock and used outside it. The function can therefore
// replace itself through SetCallback without deadlock, and the type stays alive even if
// SetMediaType swaps it meanwhile.
HRESULT MFCaptureEngineSampleCallback::OnSample(IMFSample* sample) {
    CComPtr<IMFMediaType> type;
    Function function;
    {
        std::lock_guard lock(m_lock);
        type = m_mediaType;
        function = m_function;
    }
    if (!sample || !type) return E_HANDLE;
    const MediaTypeInfo info = DescribeMediaType(type);
    // Also rejects an interlaced type, whose description has height 0.
    if (info.height < 2) return E_INVALIDARG;
    // The frame layout is written onto the sample itself, so the receiving function can read
    // stride, size and subtype without access to the media type. The cast keeps the bits of a
    // negative stride.
    sample->SetUINT32(MF_MT_DEFAULT_STRIDE, UINT32(info.stride));
    MFSetAttributeSize(sample, MF_MT_FRAME_SIZE, UINT32(info.width), UINT32(info.height));
    sample->SetGUID(MF_MT_SUBTYPE, info.subtype);
    if (function) function(sample);
    return S_OK;
}

// ---- Event callback ---------------------------------------------------------------------------------

HRESULT MFCaptureEngineEventCallback::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == hx_uuidof<IMFCaptureEngineOnEventCallback>()) {
        *object = static_cast<IMFCaptureEngineOnEventCallback*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}
ULONG MFCaptureEngineEventCallback::AddRef() { return ULONG(++m_refCount); }
ULONG MFCaptureEngineEventCallback::Release() {
    const int32_t left = --m_refCount;
    if (left == 0) delete this;
    return ULONG(left);
}

// ---- MFStreaming ------------------------------------------------------------------------------------

MFStreaming::MFStreaming() { m_startup = MFStartup(MF_VERSION, MFSTARTUP_LITE); }

// The streams are stopped while the engine and the stopped event still exist. Without an engine
// both stops return at once. The platform is shut down last, and only to balance a start-up that
// succeeded.
MFStreaming::~MFStreaming() {
    StopStream(0);
    StopStream(1);
    ReleaseEngine();
    if (SUCCEEDED(m_startup)) MFShutdown();
}

// The engine goes first because its event thread uses the handles and callbacks released below.
// Everything is left null, so a second call does nothing and a half-finished initialisation can be
// cleaned up the same way.
void MFStreaming::ReleaseEngine() {
    if (m_engine) m_engine->Release();  // joins the engine's event thread: no event arrives after this
    m_engine = nullptr;
    for (HANDLE* event : {&m_initializedEvent, &m_stoppedEvent, &m_photoTakenEvent}) {
        if (*event) CloseHandle(*event);
        *event = nullptr;
    }
    if (m_eventCallback) m_eventCallback->Release();
    m_eventCallback = nullptr;
    for (auto*& callback : m_sampleCallbacks) {
        if (callback) callback->Release();
        callback = nullptr;
    }
}

// Replaces the current engine, if there is one. A failure after ReleaseEngine can leave a partly
// built state, which the next ReleaseEngine clears. The sample callbacks are created last, so
// SetupSink refuses to work until initialisation has succeeded.
HRESULT MFStreaming::InitializeEngine(IMFActivate* device) {
    if (!device) return E_POINTER;
    // Paired on this thread: the apartment is needed only to create the factory and the engine.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Uninitialises only what this call initialised: on a thread already in a single-threaded
    // apartment CoInitializeEx fails and must not be balanced. Declared before the COM pointers,
    // it runs after they are released.
    struct ComScope {
        HRESULT hr;
        ~ComScope() {
            if (SUCCEEDED(hr)) CoUninitialize();
        }
    } scope{com};

    CComPtr<IMFCaptureEngineClassFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_MFCaptureEngineClassFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  hx_uuidof<IMFCaptureEngineClassFactory>(), reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    // Done only once the factory exists, so a failure to get one leaves the previous engine in
    // place.
    ReleaseEngine();
    hr = factory->CreateInstance(CLSID_MFCaptureEngine, hx_uuidof<IMFCaptureEngine>(), reinterpret_cast<void**>(&m_engine));
    if (FAILED(hr)) return hr;
    CComPtr<IMFAttributes> attributes;
    hr = MFCreateAttributes(&attributes, 1);
    if (FAILED(hr)) return hr;
    // Video only: the engine is not to open an audio device as well.
    attributes->SetUINT32(MF_CAPTURE_ENGINE_USE_VIDEO_DEVICE_ONLY, 1);
    // The lambda holds a plain pointer to this object, which is sound because ReleaseEngine ends
    // the event thread before the object goes.
    m_eventCallback = new MFCaptureEngineEventCallback([this](IMFMediaEvent* event) { return OnEngineEvent(event); });
    // The events reset themselves, so each successful wait uses up one signal. They must exist
    // before Initialize, whose completion may be reported before that call returns.
    m_initializedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_stoppedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_photoTakenEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_initializedEvent || !m_stoppedEvent || !m_photoTakenEvent) return E_FAIL;
    hr = m_engine->Initialize(m_eventCallback, attributes, nullptr, device);
    if (FAILED(hr)) return hr;
    // Initialize only starts the work; its real outcome comes as an event, whose status is read
    // next.
    if (WaitForSingleObject(m_initializedEvent, kWaitMs) != WAIT_OBJECT_0) return E_FAIL;
    if (FAILED(m_lastEventStatus.load())) return m_lastEventStatus.load();
    for (auto*& callback : m_sampleCallbacks) callback = new MFCaptureEngineSampleCallback();
    return S_OK;
}

HRESULT MFStreaming::OnEngineEvent(IMFMediaEvent* event) {
    HRESULT status = S_OK;
    event->GetStatus(&status);
    // Stored before an event is signalled, so that InitializeEngine finds the status of its own
    // event after the wait. Each later event overwrites it.
    m_lastEventStatus = status;
    GUID type{};
    const HRESULT hr = event->GetExtendedType(&type);
    if (FAILED(hr)) return hr;
    if (type == MF_CAPTURE_ENGINE_INITIALIZED) {
        OnInitialized();
        SetEvent(m_initializedEvent);
    } else if (type == MF_CAPTURE_ENGINE_PREVIEW_STARTED) {
        OnPreviewStarted();
    } else if (type == MF_CAPTURE_ENGINE_PREVIEW_STOPPED) {
        OnPreviewStopped();
        // Preview and record share this event, so stops must be made one after the other, as the
        // destructor does; two at once could take each other's signal.
        SetEvent(m_stoppedEvent);
    } else if (type == MF_CAPTURE_ENGINE_RECORD_STARTED) {
        OnRecordStarted();
    } else if (type == MF_CAPTURE_ENGINE_RECORD_STOPPED) {
        OnRecordStopped();
        SetEvent(m_stoppedEvent);
    } else if (type == MF_CAPTURE_ENGINE_PHOTO_TAKEN) {
        SetEvent(m_photoTakenEvent);
    } else if (type == MF_CAPTURE_ENGINE_ERROR) {
        OnError();
    }
    return hr;
}

// Runs on the engine's event thread, with the lock released before the call so the function may
// set another one. It must not destroy this object or initialise the engine again, since releasing
// the engine waits for this very thread.
void MFStreaming::OnError() {
    std::function<void()> function;
    {
        std::lock_guard lock(m_lock);
        function = m_errorFunction;
    }
    if (function) function();
}

HRESULT MFStreaming::SetErrorCallback(std::function<void()> function) {
    std::lock_guard lock(m_lock);
    m_errorFunction = std::move(function);
    return S_OK;
}

// The pointer is borrowed, with no reference added: it holds until ReleaseEngine. Null for a
// number outside 0 to 2 and before a successful initialisation.
MFCaptureEngineSampleCallback* MFStreaming::SampleCallback(int32_t stream) {
    return stream >= 0 && stream < 3 ? m_sampleCallbacks[stream] : nullptr;
}

// Callers can list the types by counting `index` up until a failure comes back. An interlaced type
// still returns S_OK, but with an all-zero description, so S_OK alone does not mean the type is
// usable. `info` is written only on success.
HRESULT MFStreaming::GetAvailableMediaType(int32_t stream, uint32_t index, MediaTypeInfo* info) {
    if (!m_engine || stream < 0 || stream > 2) return E_FAIL;
    if (!info) return E_POINTER;
    CComPtr<IMFCaptureSource> source;
    HRESULT hr = m_engine->GetSource(&source);
    if (FAILED(hr)) return hr;
    CComPtr<IMFMediaType> type;
    hr = source->GetAvailableDeviceMediaType(kPreferred[stream], index, &type);
    if (FAILED(hr)) return hr;
    if (!type) return E_FAIL;
    *info = DescribeMediaType(type);
    return S_OK;
}

HRESULT MFStreaming::SetupPreviewSink(uint32_t index) { return SetupSink(0, index); }
HRESULT MFStreaming::SetupRecordSink(uint32_t index) { return SetupSink(1, index); }
HRESULT MFStreaming::SetupPhotoSink(uint32_t index) { return SetupSink(2, index); }

// Takes the device type at `index`, builds a reduced copy of it, gives that copy to the source and
// the sink, and connects the stream's sample callback. A failure returns at once without undoing
// earlier steps, so a sink may be left without streams.
HRESULT MFStreaming::SetupSink(int32_t stream, uint32_t index) {
    if (!m_engine) return E_HANDLE;
    MFCaptureEngineSampleCallback* callback = m_sampleCallbacks[stream];
    if (!callback) return E_HANDLE;
    CComPtr<IMFCaptureSink> sink;
    HRESULT hr = m_engine->GetSink(kSinkType[stream], &sink);
    if (FAILED(hr)) return hr;
    CComPtr<IMFCaptureSource> source;
    hr = m_engine->GetSource(&source);
    if (FAILED(hr)) return hr;
    CComPtr<IMFMediaType> device;
    hr = source->GetAvailableDeviceMediaType(kPreferred[stream], index, &device);
    if (FAILED(hr)) return hr;
    GUID subtype{};
    hr = device->GetGUID(MF_MT_SUBTYPE, &subtype);
    if (FAILED(hr)) return hr;

    // A new type is built instead of editing the device's own, so it carries just the attributes
    // set below.
    CComPtr<IMFMediaType> type;
    hr = MFCreateMediaType(&type);
    if (FAILED(hr)) return hr;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, subtype);
    for (const GUID* key : {&MF_MT_FRAME_SIZE, &MF_MT_FRAME_RATE, &MF_MT_PIXEL_ASPECT_RATIO}) {
        hr = CopyItem<UINT64>(device, type, *key);
        if (FAILED(hr)) return hr;
    }
    hr = CopyItem<UINT32>(device, type, MF_MT_INTERLACE_MODE);
    if (FAILED(hr)) return hr;
    for (const GUID* key : {&MF_MT_FRAME_RATE_RANGE_MIN, &MF_MT_FRAME_RATE_RANGE_MAX}) {
        hr = CopyItem<UINT64>(device, type, *key);
        if (FAILED(hr)) return hr;
    }
    if (stream != 2) {
        type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
        const MediaTypeInfo info = DescribeMediaType(type);
        // Asks for the top of the rate range as a whole number: a range of 15 to 30 gives 30/1,
        // and a maximum of 29.97 is cut to 29/1. This replaces the frame rate copied above.
        hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE, UINT32(info.frameRateMax), 1);
        if (FAILED(hr)) return hr;
    }
    // Preview leaves the device's current type alone; record and photo switch the device to the
    // chosen one.
    if (stream != 0) {
        hr = source->SetCurrentDeviceMediaType(kPreferred[stream], type);
        if (FAILED(hr)) return hr;
    }
    DWORD sinkStream = 0;
    if (stream != 2) {
        // Set before the stream is added, because OnSample refuses samples while it has no type. A
        // type without a usable size ends the setup here, with the sink still unchanged.
        hr = callback->SetMediaType(type);
        if (FAILED(hr)) return hr;
        // Clears what an earlier setup added; otherwise each new setup would add one more stream
        // to the sink.
        sink->RemoveAllStreams();
        hr = sink->AddStream(kPreferred[stream], type, nullptr, &sinkStream);
        if (FAILED(hr)) return hr;
        if (stream == 0) {
            // The sample callback is set through the interface specific to each kind of sink, for
            // the stream index AddStream returned.
            CComPtr<IMFCapturePreviewSink> preview;
            hr = sink->QueryInterface(&preview);
            if (SUCCEEDED(hr)) hr = preview->SetSampleCallback(sinkStream, callback);
        } else {
            CComPtr<IMFCaptureRecordSink> record;
            hr = sink->QueryInterface(&record);
            if (SUCCEEDED(hr)) hr = record->SetSampleCallback(sinkStream, callback);
        }
        return hr;
    }
    hr = sink->RemoveAllStreams();
    if (FAILED(hr)) return hr;
    hr = sink->AddStream(kPreferred[2], type, nullptr, &sinkStream);
    if (FAILED(hr)) return hr;
    CComPtr<IMFCapturePhotoSink> photo;
    hr = sink->QueryInterface(&photo);
    if (FAILED(hr)) return hr;
    hr = photo->SetSampleCallback(callback);
    if (FAILED(hr)) return hr;
    // Here the type can come last, since no photo sample is delivered before TakePhoto is called.
    // Its check of the size decides the result of the whole setup.
    return callback->SetMediaType(type);
}

HRESULT MFStreaming::WaitEvent(HANDLE event) {
    return WaitForSingleObject(event, kWaitMs) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
}

// Returns once the engine has confirmed the stop, or E_FAIL after the timeout. If the engine
// refuses, for instance because the stream is not running, its error is returned without waiting.
// Recording stops without finalising or flushing, as the samples go to a callback and not to a
// file.
HRESULT MFStreaming::StopStream(int32_t stream) {
    if (!m_engine || (stream != 0 && stream != 1)) return E_HANDLE;
    const HRESULT hr = stream == 0 ? m_engine->StopPreview() : m_engine->StopRecord(FALSE, FALSE);
    if (FAILED(hr)) return hr;
    if (FAILED(WaitEvent(m_stoppedEvent))) return E_FAIL;
    return hr;
}

// Success means that the engine accepted the request; unlike StopStream, neither start waits for
// the started event.
HRESULT MFStreaming::StartPreview() { return m_engine ? m_engine->StartPreview() : E_HANDLE; }
HRESULT MFStreaming::StartRecord() { return m_engine ? m_engine->StartRecord() : E_HANDLE; }

// Blocks the caller until the engine reports the photo taken. The image itself does not come back
// from here but through the sample callback of stream 2.
HRESULT MFStreaming::TakePhoto() {
    if (!m_engine) return E_HANDLE;
    const HRESULT hr = m_engine->TakePhoto();
    if (FAILED(hr)) return hr;
    return WaitEvent(m_photoTakenEvent);
}

// Reaches a control interface of the device by way of the engine's source and its source reader.
// On success the caller owns the reference in `control`; on failure before the last call it is
// null.
template <class I>
HRESULT MFStreaming::Control(I** control) {
    *control = nullptr;
    if (!m_engine) return E_HANDLE;
    CComPtr<IMFCaptureSource> source;
    HRESULT hr = m_engine->GetSource(&source);
    if (FAILED(hr)) return hr;
    CComPtr<IUnknown> unknown;
    hr = source->GetService(hx_uuidof<IMFSourceReader>(), hx_uuidof<IMFSourceReader>(), &unknown);
    if (FAILED(hr)) return hr;
    CComPtr<IMFSourceReader> reader;
    hr = unknown->QueryInterface(&reader);
    if (FAILED(hr)) return hr;
    // Asks the media source itself rather than one of its streams. A device that does not offer
    // the interface fails here, and the public control methods pass that error on.
    return reader->GetServiceForStream(MF_SOURCE_READER_MEDIASOURCE, GUID_NULL, hx_uuidof<I>(),
                                       reinterpret_cast<void**>(control));
}

// A negative value turns autofocus on; 0 and above set a manual position. So -1 means automatic,
// while 0 is a real position.
HRESULT MFStreaming::SetFocus(int32_t value) {
    CComPtr<IAMCameraControl> control;
    HRESULT hr = Control(&control);
    if (FAILED(hr)) return hr;
    return control->Set(CameraControl_Focus, value,
                        value < 0 ? CameraControl_Flags_Auto : CameraControl_Flags_Manual);
}

// The flag chooses the interface as well as the meaning of `property`: the two have separate
// numberings, so 0 is pan on the camera control but brightness on the video processor.
HRESULT MFStreaming::GetControl(bool cameraControl, LONG property, LONG* value, LONG* flags) {
    if (cameraControl) {
        CComPtr<IAMCameraControl> control;
        HRESULT hr = Control(&control);
        return FAILED(hr) ? hr : control->Get(property, value, flags);
    }
    CComPtr<IAMVideoProcAmp> control;
    HRESULT hr = Control(&control);
    return FAILED(hr) ? hr : control->Get(property, value, flags);
}

// The limits, step and default are in the device's own units, and `caps` tells whether automatic
// and manual modes are available.
HRESULT MFStreaming::GetControlRange(bool cameraControl, LONG property, LONG* min, LONG* max, LONG* step, LONG* def,
                                     LONG* caps) {
    if (cameraControl) {
        CComPtr<IAMCameraControl> control;
        HRESULT hr = Control(&control);
        return FAILED(hr) ? hr : control->GetRange(property, min, max, step, def, caps);
    }
    CComPtr<IAMVideoProcAmp> control;
    HRESULT hr = Control(&control);
    return FAILED(hr) ? hr : control->GetRange(property, min, max, step, def, caps);
}

// The value is not compared with the device's range here; the device's own answer is returned.
// `flags` selects automatic or manual mode.
HRESULT MFStreaming::SetControl(bool cameraControl, LONG property, LONG value, LONG flags) {
    if (cameraControl) {
        CComPtr<IAMCameraControl> control;
        HRESULT hr = Control(&control);
        return FAILED(hr) ? hr : control->Set(property, value, flags);
    }
    CComPtr<IAMVideoProcAmp> control;
    HRESULT hr = Control(&control);
    return FAILED(hr) ? hr : control->Set(property, value, flags);
}
