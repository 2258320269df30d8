#pragma once
// The capture engine: a class factory (CoCreateInstance of CLSID_MFCaptureEngineClassFactory, an
// in-process class of this platform), the engine with its source, preview, record and photo sinks,
// and its events and sample callbacks. The engine opens a device whose media source answers
// IHXCaptureStreams (platform/mfcapture.h).
//
// Events reach the event callback on the engine's own event thread, one at a time and in order;
// samples reach a sink's sample callback on the device's threads.

#include "platform/mfidl.h"

struct IMFMediaEvent : IMFAttributes {
    virtual HRESULT GetType(DWORD* type) = 0;
    virtual HRESULT GetExtendedType(GUID* extendedType) = 0;
    virtual HRESULT GetStatus(HRESULT* status) = 0;

protected:
    ~IMFMediaEvent() = default;
};
HX_DEFINE_IID(IMFMediaEvent, 0xDF598932, 0xF10C, 0x4E39, 0xBB, 0xA2, 0xC3, 0x08, 0xF1, 0x01, 0xDA, 0xA3);

struct IMFCaptureEngineOnEventCallback : IUnknown {
    virtual HRESULT OnEvent(IMFMediaEvent* event) = 0;

protected:
    ~IMFCaptureEngineOnEventCallback() = default;
};
HX_DEFINE_IID(IMFCaptureEngineOnEventCallback, 0xAEDA51C0, 0x9025, 0x4983, 0x90, 0x12, 0xDE, 0x59, 0x7B, 0x88, 0xB0,
              0x89);

struct IMFCaptureEngineOnSampleCallback : IUnknown {
    virtual HRESULT OnSample(IMFSample* sample) = 0;

protected:
    ~IMFCaptureEngineOnSampleCallback() = default;
};
HX_DEFINE_IID(IMFCaptureEngineOnSampleCallback, 0x52150B82, 0xAB39, 0x4467, 0x98, 0x0F, 0xE4, 0x8B, 0xF0, 0x82, 0x2E,
              0xCD);

enum MF_CAPTURE_ENGINE_SINK_TYPE : int {
    MF_CAPTURE_ENGINE_SINK_TYPE_RECORD = 0,
    MF_CAPTURE_ENGINE_SINK_TYPE_PREVIEW = 1,
    MF_CAPTURE_ENGINE_SINK_TYPE_PHOTO = 2,
};

constexpr DWORD MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_PREVIEW = 0xFFFFFFFA;
constexpr DWORD MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_VIDEO_RECORD = 0xFFFFFFF9;
constexpr DWORD MF_CAPTURE_ENGINE_PREFERRED_SOURCE_STREAM_FOR_PHOTO = 0xFFFFFFF8;

// A sink keeps at most one stream here; AddStream answers its index 0.
struct IMFCaptureSink : IUnknown {
    virtual HRESULT GetOutputMediaType(DWORD sinkStreamIndex, IMFMediaType** mediaType) = 0;
    virtual HRESULT GetService(DWORD sinkStreamIndex, REFGUID service, REFIID riid, IUnknown** object) = 0;
    // `sourceStreamIndex` is one of the preferred source streams; a second stream gives
    // MF_E_INVALIDREQUEST.
    virtual HRESULT AddStream(DWORD sourceStreamIndex, IMFMediaType* mediaType, IMFAttributes* attributes,
                              DWORD* sinkStreamIndex) = 0;
    virtual HRESULT Prepare() = 0;
    virtual HRESULT RemoveAllStreams() = 0;

protected:
    ~IMFCaptureSink() = default;
};
HX_DEFINE_IID(IMFCaptureSink, 0x72D6135B, 0x35E9, 0x412C, 0xB9, 0x26, 0xFD, 0x52, 0x65, 0xF2, 0xA8, 0x85);

struct IMFCapturePreviewSink : IMFCaptureSink {
    virtual HRESULT SetSampleCallback(DWORD streamSinkIndex, IMFCaptureEngineOnSampleCallback* callback) = 0;

protected:
    ~IMFCapturePreviewSink() = default;
};
HX_DEFINE_IID(IMFCapturePreviewSink, 0x77346CFD, 0x5B49, 0x4D73, 0xAC, 0xE0, 0x5B, 0x52, 0xA8, 0x59, 0xF2, 0xE0);

struct IMFCaptureRecordSink : IMFCaptureSink {
    virtual HRESULT SetSampleCallback(DWORD streamSinkIndex, IMFCaptureEngineOnSampleCallback* callback) = 0;

protected:
    ~IMFCaptureRecordSink() = default;
};
HX_DEFINE_IID(IMFCaptureRecordSink, 0x3323B55A, 0xF92A, 0x4FE2, 0x8E, 0xDC, 0xE9, 0xBF, 0xC0, 0x63, 0x4D, 0x77);

struct IMFCapturePhotoSink : IMFCaptureSink {
    virtual HRESULT SetSampleCallback(IMFCaptureEngineOnSampleCallback* callback) = 0;

protected:
    ~IMFCapturePhotoSink() = default;
};
HX_DEFINE_IID(IMFCapturePhotoSink, 0xD2D43CC8, 0x48BB, 0x4AA7, 0x95, 0xDB, 0x10, 0xC0, 0x69, 0x77, 0xE7, 0x77);

struct IMFCaptureSource : IUnknown {
    // MF_E_NO_MORE_TYPES past the last type of that stream.
    virtual HRESULT GetAvailableDeviceMediaType(DWORD sourceStreamIndex, DWORD mediaTypeIndex,
                                                IMFMediaType** mediaType) = 0;
    // Only offered types are taken (MF_E_INVALIDMEDIATYPE otherwise).
    virtual HRESULT SetCurrentDeviceMediaType(DWORD sourceStreamIndex, IMFMediaType* mediaType) = 0;
    virtual HRESULT GetCurrentDeviceMediaType(DWORD sourceStreamIndex, IMFMediaType** mediaType) = 0;
    // IID_IMFSourceReader as service and interface: a source reader over the device's media source.
    virtual HRESULT GetService(REFIID service, REFIID riid, IUnknown** object) = 0;

protected:
    ~IMFCaptureSource() = default;
};
HX_DEFINE_IID(IMFCaptureSource, 0x439A42A8, 0x0D2C, 0x4505, 0xBE, 0x83, 0xF7, 0x9B, 0x2A, 0x05, 0xD5, 0xC4);

struct IMFCaptureEngine : IUnknown {
    // Answers at once; MF_CAPTURE_ENGINE_INITIALIZED follows on the event thread with the result of
    // opening the device. An audio source is not supported (E_INVALIDARG).
    virtual HRESULT Initialize(IMFCaptureEngineOnEventCallback* eventCallback, IMFAttributes* attributes,
                               IUnknown* audioSource, IUnknown* videoSource) = 0;
    // Each start and stop answers at once and is confirmed by its event; a start without a prepared
    // sink stream gives MF_E_INVALIDREQUEST, a stop of a stream that does not run an event with it.
    virtual HRESULT StartPreview() = 0;
    virtual HRESULT StopPreview() = 0;
    virtual HRESULT StartRecord() = 0;
    virtual HRESULT StopRecord(BOOL finalize, BOOL flushUnprocessedSamples) = 0;
    // One sample to the photo sink's callback, then MF_CAPTURE_ENGINE_PHOTO_TAKEN.
    virtual HRESULT TakePhoto() = 0;
    virtual HRESULT GetSink(MF_CAPTURE_ENGINE_SINK_TYPE type, IMFCaptureSink** sink) = 0;
    virtual HRESULT GetSource(IMFCaptureSource** source) = 0;

protected:
    ~IMFCaptureEngine() = default;
};
HX_DEFINE_IID(IMFCaptureEngine, 0xA6BBA433, 0x176B, 0x48B2, 0xB3, 0x75, 0x53, 0xAA, 0x03, 0x47, 0x32, 0x07);

struct IMFCaptureEngineClassFactory : IUnknown {
    // CLSID_MFCaptureEngine only.
    virtual HRESULT CreateInstance(REFCLSID clsid, REFIID riid, LPVOID* object) = 0;

protected:
    ~IMFCaptureEngineClassFactory() = default;
};
HX_DEFINE_IID(IMFCaptureEngineClassFactory, 0x8F02D140, 0x56FC, 0x4302, 0xA7, 0x05, 0x3A, 0x97, 0xC7, 0x8B, 0xE7,
              0x79);

inline constexpr GUID CLSID_MFCaptureEngineClassFactory = {
    0xEFCE38D3, 0x8914, 0x4674, {0xA7, 0xDF, 0xAE, 0x1B, 0x3D, 0x65, 0x4B, 0x8A}};
inline constexpr GUID CLSID_MFCaptureEngine = {
    0xEFCE38D3, 0x8914, 0x4674, {0xA7, 0xDF, 0xAE, 0x1B, 0x3D, 0x65, 0x4B, 0x8B}};
inline constexpr GUID MF_CAPTURE_ENGINE_USE_VIDEO_DEVICE_ONLY = {
    0x7E025171, 0xCF32, 0x4F2E, {0x8F, 0x19, 0x41, 0x05, 0x77, 0xB7, 0x3A, 0x66}};
// The device's own time of a sample, 100 ns units (UINT64).
inline constexpr GUID MFSampleExtension_DeviceTimestamp = {
    0x8F3E35E7, 0x2DCD, 0x4887, {0x86, 0x22, 0x2A, 0x58, 0xBA, 0xA6, 0x52, 0xB0}};

// Extended types of the engine's events.
inline constexpr GUID MF_CAPTURE_ENGINE_INITIALIZED = {
    0x219992BC, 0xCF92, 0x4531, {0xA1, 0xAE, 0x96, 0xE1, 0xE8, 0x86, 0xC8, 0xF1}};
inline constexpr GUID MF_CAPTURE_ENGINE_PREVIEW_STARTED = {
    0xA416DF21, 0xF9D3, 0x4A74, {0x99, 0x1B, 0xB8, 0x17, 0x29, 0x89, 0x52, 0xC4}};
inline constexpr GUID MF_CAPTURE_ENGINE_PREVIEW_STOPPED = {
    0x13D5143C, 0x1EDD, 0x4E50, {0xA2, 0xEF, 0x35, 0x0A, 0x47, 0x67, 0x80, 0x60}};
inline constexpr GUID MF_CAPTURE_ENGINE_RECORD_STARTED = {
    0xAC2B027B, 0xDDF9, 0x48A0, {0x89, 0xBE, 0x38, 0xAB, 0x35, 0xEF, 0x45, 0xC0}};
inline constexpr GUID MF_CAPTURE_ENGINE_RECORD_STOPPED = {
    0x55E5200A, 0xF98F, 0x4C0D, {0xA9, 0xEC, 0x9E, 0xB2, 0x5E, 0xD3, 0xD7, 0x73}};
inline constexpr GUID MF_CAPTURE_ENGINE_PHOTO_TAKEN = {
    0x3C50C445, 0x7304, 0x48EB, {0x86, 0x5D, 0xBB, 0xA1, 0x9B, 0xA3, 0xAF, 0x5C}};
inline constexpr GUID MF_CAPTURE_ENGINE_ERROR = {
    0x46B89FC6, 0x33CC, 0x4399, {0x9D, 0xAD, 0x78, 0x4D, 0xE7, 0x7D, 0x58, 0x7C}};

constexpr DWORD MEExtendedType = 109;
