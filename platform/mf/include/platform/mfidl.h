#pragma once
// Media sources with their presentation and stream descriptors, the media type handler, and the
// enumeration of device sources.

#include "platform/mfobjects.h"

struct IMFMediaTypeHandler : IUnknown {
    // S_OK when the handler offers a type equal to `mediaType` (the closest offered type is
    // returned through `closest` when asked for).
    virtual HRESULT IsMediaTypeSupported(IMFMediaType* mediaType, IMFMediaType** closest) = 0;
    virtual HRESULT GetMediaTypeCount(DWORD* typeCount) = 0;
    // MF_E_NO_MORE_TYPES past the last type.
    virtual HRESULT GetMediaTypeByIndex(DWORD index, IMFMediaType** type) = 0;
    // Only offered types are taken (MF_E_INVALIDMEDIATYPE otherwise).
    virtual HRESULT SetCurrentMediaType(IMFMediaType* mediaType) = 0;
    // MF_E_NOT_INITIALIZED while none is set.
    virtual HRESULT GetCurrentMediaType(IMFMediaType** mediaType) = 0;
    virtual HRESULT GetMajorType(GUID* majorType) = 0;

protected:
    ~IMFMediaTypeHandler() = default;
};
HX_DEFINE_IID(IMFMediaTypeHandler, 0xE93DCF6C, 0x4B07, 0x4E1E, 0x81, 0x23, 0xAA, 0x16, 0xED, 0x6E, 0xAD, 0xF5);

struct IMFStreamDescriptor : IMFAttributes {
    virtual HRESULT GetStreamIdentifier(DWORD* streamIdentifier) = 0;
    virtual HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** mediaTypeHandler) = 0;

protected:
    ~IMFStreamDescriptor() = default;
};
HX_DEFINE_IID(IMFStreamDescriptor, 0x56C03D9C, 0x9DBB, 0x45F5, 0xAB, 0x4B, 0xD8, 0x0F, 0x47, 0xC0, 0x59, 0x38);

struct IMFPresentationDescriptor : IMFAttributes {
    virtual HRESULT GetStreamDescriptorCount(DWORD* descriptorCount) = 0;
    virtual HRESULT GetStreamDescriptorByIndex(DWORD index, BOOL* selected, IMFStreamDescriptor** descriptor) = 0;
    virtual HRESULT SelectStream(DWORD descriptorIndex) = 0;
    virtual HRESULT DeselectStream(DWORD descriptorIndex) = 0;
    // A new descriptor sharing the stream descriptors, with the same selection.
    virtual HRESULT Clone(IMFPresentationDescriptor** presentationDescriptor) = 0;

protected:
    ~IMFPresentationDescriptor() = default;
};
HX_DEFINE_IID(IMFPresentationDescriptor, 0x03CB2711, 0x24D7, 0x4DB6, 0xA1, 0x7F, 0xF3, 0xA7, 0xA4, 0x79, 0xA5, 0x36);

constexpr DWORD MFMEDIASOURCE_IS_LIVE = 0x1;

// A media source. In this stand-in the source reader drives a capture source through
// IHXCaptureSource (platform/mfcapture.h) instead of the event queue of a full pipeline, so the
// event-generator methods are not part of the interface.
struct IMFMediaSource : IUnknown {
    virtual HRESULT GetCharacteristics(DWORD* characteristics) = 0;
    virtual HRESULT CreatePresentationDescriptor(IMFPresentationDescriptor** presentationDescriptor) = 0;
    virtual HRESULT Stop() = 0;
    // After Shutdown every method answers MF_E_SHUTDOWN.
    virtual HRESULT Shutdown() = 0;

protected:
    ~IMFMediaSource() = default;
};
HX_DEFINE_IID(IMFMediaSource, 0x279A808D, 0xAEC7, 0x40C8, 0x9C, 0x6B, 0xA6, 0xB4, 0x92, 0xC7, 0x8A, 0x66);

struct IMFDXGIDeviceManager;
// A device source's own attributes (its symbolic link among them).
struct IMFMediaSourceEx : IMFMediaSource {
    virtual HRESULT GetSourceAttributes(IMFAttributes** attributes) = 0;
    // E_NOTIMPL when the source keeps no attributes per stream.
    virtual HRESULT GetStreamAttributes(DWORD streamIdentifier, IMFAttributes** attributes) = 0;
    virtual HRESULT SetD3DManager(IUnknown* manager) = 0;

protected:
    ~IMFMediaSourceEx() = default;
};
HX_DEFINE_IID(IMFMediaSourceEx, 0x3C9B2EB9, 0x86D5, 0x4514, 0xA3, 0x94, 0xF5, 0x66, 0x64, 0xF9, 0xF0, 0xD8);

// Device source attributes.
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE = {
    0xC60AC5FE, 0x252A, 0x478F, {0xA0, 0xEF, 0xBC, 0x8F, 0xA5, 0xF7, 0xCA, 0xD3}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID = {
    0x8AC3587A, 0x4AE7, 0x42D8, {0x99, 0xE0, 0x0A, 0x60, 0x13, 0xEE, 0xF9, 0x0F}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME = {
    0x60D0E559, 0x52F8, 0x4FA2, {0xBB, 0xCE, 0xAC, 0xDB, 0x34, 0xA8, 0xEC, 0x01}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK = {
    0x58F0AAD8, 0x22BF, 0x4F8A, {0xBB, 0x3D, 0xD2, 0xC4, 0x97, 0x8C, 0x6E, 0x2F}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_CATEGORY = {
    0x77F0AE69, 0xC3BD, 0x4509, {0x94, 0x1D, 0x46, 0x7E, 0x4D, 0x24, 0x89, 0x9E}};
// The device-interface class of video cameras.
inline constexpr GUID KSCATEGORY_VIDEO_CAMERA = {
    0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}};

// The video capture sources present now, in the platform's order; `attributes` must ask for
// MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE = ..._VIDCAP_GUID. The array and every activation object
// belong to the caller (CoTaskMemFree the array, Release each entry). Needs MFStartup.
HRESULT MFEnumDeviceSources(IMFAttributes* attributes, IMFActivate*** sources, UINT32* count);

// Descriptors over media types the caller made.
HRESULT MFCreateStreamDescriptor(DWORD streamIdentifier, DWORD mediaTypeCount, IMFMediaType** mediaTypes,
                                 IMFStreamDescriptor** descriptor);
HRESULT MFCreatePresentationDescriptor(DWORD streamDescriptorCount,
                                                    IMFStreamDescriptor** streamDescriptors,
                                                    IMFPresentationDescriptor** presentationDescriptor);
