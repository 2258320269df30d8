#pragma once
// One capture engine opened on the platform camera: its media types, sinks, streams, photos,
// DirectShow controls, and the routing of its events and samples. Capture streams: 0 preview,
// 1 record, 2 photo.

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/guid.h"
#include "platform/hresult.h"
#include "platform/mfcaptureengine.h"

struct MediaTypeInfo {
    GUID subtype;
    int32_t width;
    int32_t height;
    int32_t stride;
    float frameRateMin;
    float frameRateMax;
};

// The description of a media type: all zero for an interlaced type; missing attributes stay 0;
// the smaller of the two rate limits is the minimum.
MediaTypeInfo DescribeMediaType(IMFMediaType* type);

// Called by the engine on its sample threads.
class MFCaptureEngineSampleCallback final : public IMFCaptureEngineOnSampleCallback {
public:
    using Function = std::function<void(IMFSample*)>;
    MFCaptureEngineSampleCallback() = default;

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // E_HANDLE for a null sample or before a media type is set; E_INVALIDARG for a type less than
    // 2 rows high. Stamps the type's stride, size and subtype on the sample and calls the function
    // (copied under the lock, called outside it).
    HRESULT OnSample(IMFSample* sample) override;
    virtual ~MFCaptureEngineSampleCallback();
    // Keeps the type in any case; E_INVALIDARG when its description has no width or height.
    virtual HRESULT SetMediaType(IMFMediaType* type);
    HRESULT SetCallback(Function function);
    // The type last given to SetMediaType (a new reference), or null.
    IMFMediaType* MediaType();

private:
    std::atomic<int32_t> m_refCount{1};
    std::mutex m_lock;
    IMFMediaType* m_mediaType = nullptr;  // guarded by m_lock; owned reference
    Function m_function;                  // guarded by m_lock
};

// Called by the engine on its event thread.
class MFCaptureEngineEventCallback final : public IMFCaptureEngineOnEventCallback {
public:
    using Function = std::function<HRESULT(IMFMediaEvent*)>;
    explicit MFCaptureEngineEventCallback(Function function) : m_function(std::move(function)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT OnEvent(IMFMediaEvent* event) override { return m_function(event); }

private:
    virtual ~MFCaptureEngineEventCallback() = default;
    std::atomic<int32_t> m_refCount{1};
    const Function m_function;
};

// Threads: the owner calls it under its own stream lock; the engine's threads call the callbacks.
class MFStreaming {
public:
    // Starts Media Foundation for this object.
    MFStreaming();
    // Stops both streams (each may wait 5000 ms) and shuts the engine down.
    virtual ~MFStreaming();
    MFStreaming(const MFStreaming&) = delete;
    MFStreaming& operator=(const MFStreaming&) = delete;

    // Creates the engine on the device and waits up to 5000 ms for its INITIALIZED event (E_FAIL on a
    // time-out, the event's failure otherwise). COM is set up for the creation on the calling thread
    // and taken down again on it before returning.
    HRESULT InitializeEngine(IMFActivate* device);
    // E_FAIL without an engine or for another stream; MF_E_NO_MORE_TYPES past the last type.
    HRESULT GetAvailableMediaType(int32_t stream, uint32_t index, MediaTypeInfo* info);
    HRESULT SetupPreviewSink(uint32_t index);
    HRESULT SetupRecordSink(uint32_t index);
    HRESULT SetupPhotoSink(uint32_t index);
    // Streams 0 and 1 (E_HANDLE otherwise or without an engine); waits up to 5000 ms for the stop.
    HRESULT StopStream(int32_t stream);
    HRESULT StartPreview();
    HRESULT StartRecord();
    // Takes a photo and waits up to 5000 ms for PHOTO_TAKEN (E_FAIL on a time-out).
    HRESULT TakePhoto();
    // Negative: automatic focus.
    HRESULT SetFocus(int32_t value);
    HRESULT SetErrorCallback(std::function<void()> function);

    // DirectShow controls of the media source (E_HANDLE without an engine); `cameraControl` picks
    // IAMCameraControl, else IAMVideoProcAmp.
    HRESULT GetControl(bool cameraControl, LONG property, LONG* value, LONG* flags);
    HRESULT GetControlRange(bool cameraControl, LONG property, LONG* min, LONG* max, LONG* step, LONG* def,
                            LONG* caps);
    HRESULT SetControl(bool cameraControl, LONG property, LONG value, LONG flags);

    // The sample callbacks of capture streams 0 to 2 (null before InitializeEngine succeeded).
    MFCaptureEngineSampleCallback* SampleCallback(int32_t stream);

protected:
    virtual void OnInitialized() {}
    virtual void OnPreviewStarted() {}
    virtual void OnPreviewStopped() {}
    virtual void OnRecordStarted() {}
    virtual void OnRecordStopped() {}
    virtual void OnUnused() {}
    virtual void OnError();

private:
    HRESULT OnEngineEvent(IMFMediaEvent* event);
    HRESULT SetupSink(int32_t stream, uint32_t index);
    HRESULT WaitEvent(HANDLE event);
    void ReleaseEngine();
    template <class I>
    HRESULT Control(I** control);

    IMFCaptureEngine* m_engine = nullptr;
    std::atomic<HRESULT> m_lastEventStatus{S_OK};
    HANDLE m_initializedEvent = nullptr;
    HANDLE m_stoppedEvent = nullptr;
    HANDLE m_photoTakenEvent = nullptr;
    MFCaptureEngineEventCallback* m_eventCallback = nullptr;
    MFCaptureEngineSampleCallback* m_sampleCallbacks[3] = {};
    std::function<void()> m_errorFunction;  // guarded by m_lock
    std::mutex m_lock;
    HRESULT m_startup = E_FAIL;
};
