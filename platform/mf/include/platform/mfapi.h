#pragma once
// Media Foundation start-up, object factories, media-type attributes and result codes.

#include "platform/mfobjects.h"

constexpr ULONG MF_SDK_VERSION = 0x0002;
constexpr ULONG MF_API_VERSION = 0x0070;
constexpr ULONG MF_VERSION = (MF_SDK_VERSION << 16) | MF_API_VERSION;
constexpr DWORD MFSTARTUP_NOSOCKET = 0x1;
constexpr DWORD MFSTARTUP_LITE = MFSTARTUP_NOSOCKET;
constexpr DWORD MFSTARTUP_FULL = 0;

// Nested: each successful MFStartup needs one MFShutdown. A version other than MF_VERSION gives
// MF_E_BAD_STARTUP_VERSION. Objects already made keep working after the last MFShutdown; only the
// calls that need the platform refuse (MF_E_PLATFORM_NOT_INITIALIZED).
HRESULT MFStartup(ULONG version, DWORD flags = MFSTARTUP_FULL);
HRESULT MFShutdown();
// The current nesting count, for tests.
ULONG MFStartupCount();

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initialSize);
HRESULT MFCreateMediaType(IMFMediaType** mediaType);
HRESULT MFCreateSample(IMFSample** sample);
// A buffer of maxLength bytes, current length 0.
HRESULT MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer);
// A buffer of height rows of width x bitsPerPixel / 8 bytes (contiguous; NV12 adds its half-height
// chroma plane of the same pitch) that also answers IMF2DBuffer; the current length is the whole
// image. A bottom-up buffer locks with a negative pitch and its first scan line at its last row.
HRESULT MFCreate2DMediaBuffer(DWORD width, DWORD height, DWORD fourcc, BOOL bottomUp, IMFMediaBuffer** buffer);

// Two 32-bit values packed into one 64-bit attribute: the first (width, numerator) in the high half.
inline UINT64 Pack2UINT32AsUINT64(UINT32 high, UINT32 low) { return (UINT64(high) << 32) | low; }
inline void Unpack2UINT32AsUINT64(UINT64 packed, UINT32* high, UINT32* low) {
    *high = UINT32(packed >> 32);
    *low = UINT32(packed);
}
inline HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32* high, UINT32* low) {
    UINT64 packed = 0;
    HRESULT hr = attributes->GetUINT64(key, &packed);
    if (SUCCEEDED(hr)) Unpack2UINT32AsUINT64(packed, high, low);
    return hr;
}
inline HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32 high, UINT32 low) {
    return attributes->SetUINT64(key, Pack2UINT32AsUINT64(high, low));
}
inline HRESULT MFGetAttributeSize(IMFAttributes* a, REFGUID key, UINT32* width, UINT32* height) {
    return MFGetAttribute2UINT32asUINT64(a, key, width, height);
}
inline HRESULT MFSetAttributeSize(IMFAttributes* a, REFGUID key, UINT32 width, UINT32 height) {
    return MFSetAttribute2UINT32asUINT64(a, key, width, height);
}
inline HRESULT MFGetAttributeRatio(IMFAttributes* a, REFGUID key, UINT32* numerator, UINT32* denominator) {
    return MFGetAttribute2UINT32asUINT64(a, key, numerator, denominator);
}
inline HRESULT MFSetAttributeRatio(IMFAttributes* a, REFGUID key, UINT32 numerator, UINT32 denominator) {
    return MFSetAttribute2UINT32asUINT64(a, key, numerator, denominator);
}

// The four-character code of a text such as "Y8i ", first character in the low byte.
constexpr DWORD MFMakeFourCC(const char (&code)[5]) {
    return DWORD(uint8_t(code[0])) | (DWORD(uint8_t(code[1])) << 8) | (DWORD(uint8_t(code[2])) << 16) |
           (DWORD(uint8_t(code[3])) << 24);
}
// The video subtype of a four-character code: {fourcc-0000-0010-8000-00AA00389B71}.
constexpr GUID MFVideoSubtypeFromFourCC(DWORD fourcc) {
    return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

inline constexpr GUID MFMediaType_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFVideoFormat_YUY2 = MFVideoSubtypeFromFourCC(MFMakeFourCC("YUY2"));
inline constexpr GUID MFVideoFormat_NV12 = MFVideoSubtypeFromFourCC(MFMakeFourCC("NV12"));
inline constexpr GUID MFVideoFormat_RGB24 = MFVideoSubtypeFromFourCC(20);
inline constexpr GUID MFVideoFormat_RGB32 = MFVideoSubtypeFromFourCC(22);
inline constexpr GUID MFVideoFormat_MJPG = MFVideoSubtypeFromFourCC(MFMakeFourCC("MJPG"));
inline constexpr GUID MFVideoFormat_L8 = MFVideoSubtypeFromFourCC(50);
inline constexpr GUID MFVideoFormat_L16 = MFVideoSubtypeFromFourCC(81);
inline constexpr GUID MFVideoFormat_D16 = MFVideoSubtypeFromFourCC(80);

// Media-type attributes.
inline constexpr GUID MF_MT_MAJOR_TYPE = {0x48EBA18E, 0xF8C9, 0x4687, {0xBF, 0x11, 0x0A, 0x74, 0xC9, 0xF9, 0x6A, 0x8F}};
inline constexpr GUID MF_MT_SUBTYPE = {0xF7E34C9A, 0x42E8, 0x4714, {0xB7, 0x4B, 0xCB, 0x29, 0xD7, 0x2C, 0x35, 0xE5}};
inline constexpr GUID MF_MT_FRAME_SIZE = {0x1652C33D, 0xD6B2, 0x4012, {0xB8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xA3, 0x7D}};
inline constexpr GUID MF_MT_FRAME_RATE = {0xC459A2E8, 0x3D2C, 0x4E44, {0xB1, 0x32, 0xFE, 0xE5, 0x15, 0x6C, 0x7B, 0xB0}};
inline constexpr GUID MF_MT_FRAME_RATE_RANGE_MAX = {
    0xE3371D41, 0xB4CF, 0x4A05, {0xBD, 0x4E, 0x20, 0xB8, 0x8B, 0xB2, 0xC4, 0xD6}};
inline constexpr GUID MF_MT_FRAME_RATE_RANGE_MIN = {
    0xD2E7558C, 0xDC1F, 0x403F, {0x9A, 0x72, 0xD2, 0x8B, 0xB1, 0xEB, 0x3B, 0x5E}};
inline constexpr GUID MF_MT_AVG_BITRATE = {0x20332624, 0xFB0D, 0x4D9E, {0xBD, 0x0D, 0xCB, 0xF6, 0x78, 0x6C, 0x10, 0x2E}};
inline constexpr GUID MF_MT_PIXEL_ASPECT_RATIO = {
    0xC6376A1E, 0x8D0A, 0x4027, {0xBE, 0x45, 0x6D, 0x9A, 0x0A, 0xD3, 0x9B, 0xB6}};
inline constexpr GUID MF_MT_INTERLACE_MODE = {
    0xE2724BB8, 0xE676, 0x4806, {0xB4, 0xB2, 0xA8, 0xD6, 0xEF, 0xB4, 0x4C, 0xCD}};
inline constexpr GUID MF_MT_DEFAULT_STRIDE = {
    0x644B4E48, 0x1E02, 0x4516, {0xB0, 0xEB, 0xC0, 0x1C, 0xA9, 0xD4, 0x9A, 0xC6}};
inline constexpr GUID MF_MT_SAMPLE_SIZE = {0xDAD3AB78, 0x1990, 0x408B, {0xBC, 0xE2, 0xEB, 0xA6, 0x73, 0xDA, 0xCC, 0x10}};
inline constexpr GUID MF_MT_ALL_SAMPLES_INDEPENDENT = {
    0xC9173739, 0x5E56, 0x461C, {0xB7, 0x13, 0x46, 0xFB, 0x99, 0x5C, 0xB9, 0x5F}};
inline constexpr GUID MF_MT_USER_DATA = {0xB6BC765F, 0x4C3B, 0x40A4, {0xBD, 0x51, 0x25, 0x35, 0xB6, 0x6F, 0xE0, 0x9D}};
inline constexpr GUID MF_MT_FIXED_SIZE_SAMPLES = {
    0xB8EBEFAF, 0xB718, 0x4E04, {0xB0, 0xA9, 0x11, 0x67, 0x75, 0xE3, 0x32, 0x1B}};

enum MFVideoInterlaceMode : UINT32 {
    MFVideoInterlace_Unknown = 0,
    MFVideoInterlace_Progressive = 2,
    MFVideoInterlace_FieldInterleavedUpperFirst = 3,
    MFVideoInterlace_FieldInterleavedLowerFirst = 4,
    MFVideoInterlace_MixedInterlaceOrProgressive = 7,
};

// Result codes.
constexpr HRESULT MF_E_PLATFORM_NOT_INITIALIZED = MakeHResult(0xC00D36B0u);
constexpr HRESULT MF_E_BUFFERTOOSMALL = MakeHResult(0xC00D36B1u);
constexpr HRESULT MF_E_INVALIDREQUEST = MakeHResult(0xC00D36B2u);
constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = MakeHResult(0xC00D36B3u);
constexpr HRESULT MF_E_INVALIDMEDIATYPE = MakeHResult(0xC00D36B4u);
constexpr HRESULT MF_E_NOTACCEPTING = MakeHResult(0xC00D36B5u);
constexpr HRESULT MF_E_NOT_INITIALIZED = MakeHResult(0xC00D36B6u);
constexpr HRESULT MF_E_NO_MORE_TYPES = MakeHResult(0xC00D36B9u);
constexpr HRESULT MF_E_INVALIDTYPE = MakeHResult(0xC00D36BDu);
constexpr HRESULT MF_E_INVALIDINDEX = MakeHResult(0xC00D36BFu);
constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = MakeHResult(0xC00D36C4u);
constexpr HRESULT MF_E_NO_SAMPLE_DURATION = MakeHResult(0xC00D36C5u);
constexpr HRESULT MF_E_BAD_STARTUP_VERSION = MakeHResult(0xC00D36E3u);
constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = MakeHResult(0xC00D36E6u);
constexpr HRESULT MF_E_SAMPLE_HAS_TOO_MANY_BUFFERS = MakeHResult(0xC00D36DFu);
constexpr HRESULT MF_E_SHUTDOWN = MakeHResult(0xC00D3E85u);
constexpr HRESULT MF_E_TRANSFORM_TYPE_NOT_SET = MakeHResult(0xC00D6D60u);
constexpr HRESULT MF_E_TRANSFORM_NEED_MORE_INPUT = MakeHResult(0xC00D6D72u);
constexpr HRESULT MF_E_UNSUPPORTED_D3D_TYPE = MakeHResult(0xC00D6D76u);
// The capture device went away while it was in use.
constexpr HRESULT MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED = MakeHResult(0xC00D3EA2u);
constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = MakeHResult(0xC00D36BAu);
constexpr HRESULT MF_E_UNSUPPORTED_CAPTURE_DEVICE = MakeHResult(0xC00DABE0u);
constexpr HRESULT MF_E_HW_MFT_FAILED_START_STREAMING = MakeHResult(0xC00D3704u);
