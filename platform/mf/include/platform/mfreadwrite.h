#pragma once
// The source reader over a media source, asynchronous mode: every ReadSample is answered by one
// OnReadSample call on the reader's own worker thread. At most one request is outstanding per
// reader (a second gives MF_E_NOTACCEPTING); a callback may issue the next request from inside
// OnReadSample. Samples handed to the callback stay valid for as long as the callee holds them.

#include "platform/mfidl.h"
#include "platform/mftransform.h"

struct IMFMediaEvent;

constexpr DWORD MF_SOURCE_READER_INVALID_STREAM_INDEX = 0xFFFFFFFF;
constexpr DWORD MF_SOURCE_READER_ALL_STREAMS = 0xFFFFFFFE;
constexpr DWORD MF_SOURCE_READER_ANY_STREAM = 0xFFFFFFFE;
constexpr DWORD MF_SOURCE_READER_FIRST_AUDIO_STREAM = 0xFFFFFFFD;
constexpr DWORD MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFC;
constexpr DWORD MF_SOURCE_READER_MEDIASOURCE = 0xFFFFFFFF;

// Stream flags of OnReadSample.
enum MF_SOURCE_READER_FLAG : DWORD {
    MF_SOURCE_READERF_ERROR = 0x1,
    MF_SOURCE_READERF_ENDOFSTREAM = 0x2,
    MF_SOURCE_READERF_NEWSTREAM = 0x4,
    MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x10,
    MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x20,
    MF_SOURCE_READERF_STREAMTICK = 0x100,
};

struct IMFSourceReader : IUnknown {
    virtual HRESULT GetStreamSelection(DWORD streamIndex, BOOL* selected) = 0;
    virtual HRESULT SetStreamSelection(DWORD streamIndex, BOOL selected) = 0;
    virtual HRESULT GetNativeMediaType(DWORD streamIndex, DWORD mediaTypeIndex, IMFMediaType** mediaType) = 0;
    virtual HRESULT GetCurrentMediaType(DWORD streamIndex, IMFMediaType** mediaType) = 0;
    virtual HRESULT SetCurrentMediaType(DWORD streamIndex, DWORD* reserved, IMFMediaType* mediaType) = 0;
    // Asynchronous mode only: the four out-pointers must be null (E_INVALIDARG otherwise).
    virtual HRESULT ReadSample(DWORD streamIndex, DWORD controlFlags, DWORD* actualStreamIndex, DWORD* streamFlags,
                               LONGLONG* timestamp, IMFSample** sample) = 0;
    // Drops queued samples and the outstanding request, then calls OnFlush.
    virtual HRESULT Flush(DWORD streamIndex) = 0;
    virtual HRESULT GetServiceForStream(DWORD streamIndex, REFGUID guidService, REFIID riid, LPVOID* object) = 0;

protected:
    ~IMFSourceReader() = default;
};
HX_DEFINE_IID(IMFSourceReader, 0x70AE66F2, 0xC809, 0x4E4F, 0x89, 0x15, 0xBD, 0xCB, 0x40, 0x6B, 0x79, 0x93);

struct IMFSourceReaderEx : IMFSourceReader {
    // The transforms of a stream: the device's post-processing plug-in is transform 0 when the
    // device has one; MF_E_INVALIDINDEX past the last.
    virtual HRESULT GetTransformForStream(DWORD streamIndex, DWORD transformIndex, GUID* guidCategory,
                                          IMFTransform** transform) = 0;

protected:
    ~IMFSourceReaderEx() = default;
};
HX_DEFINE_IID(IMFSourceReaderEx, 0x7B981CF0, 0x560E, 0x4116, 0x98, 0x75, 0xB0, 0x99, 0x89, 0x5F, 0x23, 0xD7);

struct IMFSourceReaderCallback : IUnknown {
    virtual HRESULT OnReadSample(HRESULT status, DWORD streamIndex, DWORD streamFlags, LONGLONG timestamp,
                                 IMFSample* sample) = 0;
    virtual HRESULT OnFlush(DWORD streamIndex) = 0;
    virtual HRESULT OnEvent(DWORD streamIndex, IMFMediaEvent* event) = 0;

protected:
    ~IMFSourceReaderCallback() = default;
};
HX_DEFINE_IID(IMFSourceReaderCallback, 0xDEEC8D99, 0xFA1D, 0x4D82, 0x84, 0xC2, 0x2C, 0x89, 0x69, 0x94, 0x48, 0x67);

// Reader attributes.
inline constexpr GUID MF_SOURCE_READER_ASYNC_CALLBACK = {
    0x1E3DBEAC, 0xBB43, 0x4C35, {0xB5, 0x07, 0xCD, 0x64, 0x44, 0x64, 0xC9, 0x65}};
inline constexpr GUID MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS = {
    0xA634A91C, 0x822B, 0x41B9, {0xA4, 0x94, 0x4D, 0xE4, 0x64, 0x36, 0x12, 0xB0}};
inline constexpr GUID MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN = {
    0x56B67165, 0x219E, 0x456D, {0xA2, 0x2E, 0x2D, 0x30, 0x04, 0xC7, 0xFE, 0x56}};

// Needs MFStartup and an IMFSourceReaderCallback in MF_SOURCE_READER_ASYNC_CALLBACK. Without
// MF_SOURCE_READER_DISCONNECT_MEDIASOURCE_ON_SHUTDOWN the reader shuts the source down when it
// goes. The source must be a capture source of this platform (IHXCaptureSource).
HRESULT MFCreateSourceReaderFromMediaSource(IMFMediaSource* mediaSource, IMFAttributes* attributes,
                                            IMFSourceReader** sourceReader);
