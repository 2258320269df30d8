/*
 * Lays down the contract between a transform and its caller. Media types are settled first, one
 * per input and output stream, through the available-type and set-type calls; samples then enter
 * through ProcessInput and leave through ProcessOutput. ProcessMessage runs beside that data path
 * and carries flush, drain and streaming notices. The stream info structs tell the caller how to
 * size its buffers and whether it must bring output samples itself. The GUIDs at the end are
 * attribute keys and the category and pin values used with them.
 */
#pragma once
// The transform interface, as a device's post-processing plug-in implements it and the source
// reader hands it out (IMFSourceReaderEx::GetTransformForStream).

#include "platform/mfobjects.h"

// Filled by GetInputStreamInfo. The latency counts 100 ns units, so 333333 is about 33.3 ms; the
// cb fields are byte counts.
struct MFT_INPUT_STREAM_INFO {
    LONGLONG hnsMaxLatency;
    DWORD dwFlags;
    DWORD cbSize;
    DWORD cbMaxLookahead;
    DWORD cbAlignment;
};
// Filled by GetOutputStreamInfo once the types are set. cbSize is the least room an output buffer
// needs when the caller allocates it.
struct MFT_OUTPUT_STREAM_INFO {
    DWORD dwFlags;
    DWORD cbSize;
    DWORD cbAlignment;
};
struct IMFCollection;
// Passed both ways: the caller fills dwStreamID and pSample before ProcessOutput, and the
// transform answers in dwStatus and pEvents. The caller releases pEvents when it comes back
// non-null.
struct MFT_OUTPUT_DATA_BUFFER {
    DWORD dwStreamID;
    IMFSample* pSample;
    DWORD dwStatus;
    IMFCollection* pEvents;
};
enum MFT_MESSAGE_TYPE : DWORD {
    // Flush discards the data held inside the transform, while drain asks for output from
    // everything already taken in.
    MFT_MESSAGE_COMMAND_FLUSH = 0,
    MFT_MESSAGE_COMMAND_DRAIN = 0x1,
    MFT_MESSAGE_SET_D3D_MANAGER = 0x2,
    MFT_MESSAGE_NOTIFY_BEGIN_STREAMING = 0x10000000,
    MFT_MESSAGE_NOTIFY_END_STREAMING = 0x10000001,
    MFT_MESSAGE_NOTIFY_END_OF_STREAM = 0x10000002,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM = 0x10000003,
};
// With this flag SetInputType and SetOutputType only check the type; the current type stays as it
// was.
constexpr DWORD MFT_SET_TYPE_TEST_ONLY = 0x1;
constexpr DWORD MFT_INPUT_STATUS_ACCEPT_DATA = 0x1;
constexpr DWORD MFT_OUTPUT_STATUS_SAMPLE_READY = 0x1;
// Input and output flags reuse the same bits, so a value such as 0x1 has a meaning only together
// with the struct it was read from.
constexpr DWORD MFT_INPUT_STREAM_WHOLE_SAMPLES = 0x1;
constexpr DWORD MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
constexpr DWORD MFT_OUTPUT_STREAM_WHOLE_SAMPLES = 0x1;
constexpr DWORD MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER = 0x2;
constexpr DWORD MFT_OUTPUT_STREAM_FIXED_SAMPLE_SIZE = 0x4;
// When set, the caller leaves pSample null and takes the sample the transform puts there.
constexpr DWORD MFT_OUTPUT_STREAM_PROVIDES_SAMPLES = 0x100;

// The order of the methods fixes the vtable layout, so inserting or moving one breaks callers and
// implementers that are not rebuilt together.
struct IMFTransform : IUnknown {
    virtual HRESULT GetStreamLimits(DWORD* inputMinimum, DWORD* inputMaximum, DWORD* outputMinimum,
                                    DWORD* outputMaximum) = 0;
    virtual HRESULT GetStreamCount(DWORD* inputStreams, DWORD* outputStreams) = 0;
    virtual HRESULT GetStreamIDs(DWORD inputIDArraySize, DWORD* inputIDs, DWORD outputIDArraySize,
                                 DWORD* outputIDs) = 0;
    virtual HRESULT GetInputStreamInfo(DWORD inputStreamID, MFT_INPUT_STREAM_INFO* streamInfo) = 0;
    virtual HRESULT GetOutputStreamInfo(DWORD outputStreamID, MFT_OUTPUT_STREAM_INFO* streamInfo) = 0;
    virtual HRESULT GetAttributes(IMFAttributes** attributes) = 0;
    virtual HRESULT GetInputStreamAttributes(DWORD inputStreamID, IMFAttributes** attributes) = 0;
    virtual HRESULT GetOutputStreamAttributes(DWORD outputStreamID, IMFAttributes** attributes) = 0;
    virtual HRESULT DeleteInputStream(DWORD streamID) = 0;
    virtual HRESULT AddInputStreams(DWORD streams, DWORD* streamIDs) = 0;
    virtual HRESULT GetInputAvailableType(DWORD inputStreamID, DWORD typeIndex, IMFMediaType** type) = 0;
    virtual HRESULT GetOutputAvailableType(DWORD outputStreamID, DWORD typeIndex, IMFMediaType** type) = 0;
    virtual HRESULT SetInputType(DWORD inputStreamID, IMFMediaType* type, DWORD flags) = 0;
    virtual HRESULT SetOutputType(DWORD outputStreamID, IMFMediaType* type, DWORD flags) = 0;
    virtual HRESULT GetInputCurrentType(DWORD inputStreamID, IMFMediaType** type) = 0;
    virtual HRESULT GetOutputCurrentType(DWORD outputStreamID, IMFMediaType** type) = 0;
    virtual HRESULT GetInputStatus(DWORD inputStreamID, DWORD* flags) = 0;
    virtual HRESULT GetOutputStatus(DWORD* flags) = 0;
    virtual HRESULT SetOutputBounds(LONGLONG lowerBound, LONGLONG upperBound) = 0;
    virtual HRESULT ProcessEvent(DWORD inputStreamID, IUnknown* event) = 0;
    virtual HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) = 0;
    // MF_E_NOTACCEPTING means output has to be collected before the same sample is offered again.
    virtual HRESULT ProcessInput(DWORD inputStreamID, IMFSample* sample, DWORD flags) = 0;
    // MF_E_TRANSFORM_NEED_MORE_INPUT is the normal end of a pull loop, not a failure: the caller
    // goes back to ProcessInput.
    virtual HRESULT ProcessOutput(DWORD flags, DWORD outputBufferCount, MFT_OUTPUT_DATA_BUFFER* outputSamples,
                                  DWORD* status) = 0;

protected:
    // Protected and non-virtual, so deleting through an interface pointer does not compile;
    // lifetime goes through Release.
    ~IMFTransform() = default;
};
HX_DEFINE_IID(IMFTransform, 0xBF94C121, 0x5B05, 0x4E6F, 0x80, 0x00, 0xBA, 0x59, 0x89, 0x61, 0x41, 0x4D);

// Transform attributes.
inline constexpr GUID MF_TRANSFORM_ASYNC = {0xF81A699A, 0x649A, 0x497D, {0x8C, 0x73, 0x29, 0xF8, 0xFE, 0xD6, 0xAD, 0x7A}};
inline constexpr GUID MFT_FRIENDLY_NAME_Attribute = {
    0x314FFBAE, 0x5B41, 0x4C95, {0x9C, 0x19, 0x4E, 0x7D, 0x58, 0x6F, 0xAC, 0xE3}};
inline constexpr GUID MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE = {
    0x53476A11, 0x3F13, 0x49FB, {0xAC, 0x42, 0xEE, 0x27, 0x33, 0xC9, 0x67, 0x41}};

// Transform categories.
inline constexpr GUID MFT_CATEGORY_VIDEO_EFFECT = {
    0x12E17C21, 0x532C, 0x4A6E, {0x8A, 0x1C, 0x40, 0x82, 0x5A, 0x73, 0x63, 0x97}};
// Attributes a device pipeline gives its plug-in transform.
inline constexpr GUID MFT_CONNECTED_STREAM_ATTRIBUTE = {
    0x71EEB820, 0xA59F, 0x4DE2, {0xBC, 0xEC, 0x38, 0xDB, 0x1D, 0xD6, 0x11, 0xA4}};
inline constexpr GUID MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT = {
    0x37F9375C, 0xE664, 0x4EA4, {0xAE, 0xE4, 0xCB, 0x6D, 0x1D, 0xAC, 0xA1, 0xF4}};
inline constexpr GUID MF_DEVICESTREAM_STREAM_CATEGORY = {
    0x2939E7B8, 0xA62E, 0x4579, {0xB6, 0x74, 0xD4, 0x07, 0x3D, 0xFA, 0xBB, 0xBA}};
inline constexpr GUID PINNAME_VIDEO_CAPTURE = {
    0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
// Differs from PINNAME_VIDEO_CAPTURE only in the first field, 0xFB6C4282 against 0xFB6C4281.
inline constexpr GUID PINNAME_VIDEO_PREVIEW = {
    0xFB6C4282, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
