#pragma once
// The service contract ("ZtServiceMavoLib" 1.0): the class Zt3dCameraM710, its nine interfaces with
// their slot order, the records and enumerations that cross between the service and the client
// camera modules, and the registration of the class. Shared by the service and every client module.
//
// Every interface derives from IUnknown and returns an HRESULT from every method. Records keep the
// same layout in every process (checked below); the two enumerations are 32 bits in memory and
// travel as 16-bit values, so a value above 32767 cannot cross a process boundary.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

// ---- Identifiers ------------------------------------------------------------------------------------

inline constexpr GUID LIBID_ZtServiceMavoLib = {
    0x2AB6299C, 0x783B, 0x40F3, {0xAA, 0xEC, 0xB8, 0x3B, 0xCB, 0x59, 0xE5, 0x7A}};
inline constexpr CLSID CLSID_Zt3dCameraM710 = {
    0xE53CA5B2, 0x2A26, 0x4C2E, {0x8C, 0xC5, 0x91, 0x10, 0x0C, 0x4E, 0x90, 0xA5}};
// The service module's application id; its keys belong to the service host.
inline constexpr GUID APPID_TavrixKIVM710 = {
    0x6663F46E, 0xFCF0, 0x4CD1, {0x91, 0xBE, 0x5B, 0x93, 0x75, 0x6F, 0x41, 0xC2}};

// ---- Enumerations -----------------------------------------------------------------------------------

// Four-character values are FourCC codes, first character in the lowest byte.
enum _ZtVideoFormat : int32_t {
    ZT_VIDEO_FORMAT_UNKNOWN = 0,
    ZT_VIDEO_FORMAT_YUY2 = 1,
    ZT_VIDEO_FORMAT_NV12 = 2,
    ZT_VIDEO_FORMAT_I420 = 3,
    ZT_VIDEO_FORMAT_RGB24 = 4,
    ZT_VIDEO_FORMAT_RGB32 = 5,
    ZT_VIDEO_FORMAT_BGRA = 6,
    ZT_VIDEO_FORMAT_BGR = 7,
    ZT_VIDEO_FORMAT_H264 = 8,
    ZT_VIDEO_FORMAT_MJPG = 9,
    ZT_VIDEO_FORMAT_GRAY = 0x1000,
    ZT_VIDEO_FORMAT_DEPTH = 0x1001,
    ZT_VIDEO_FORMAT_VERTICES = 0x1002,
    ZT_VIDEO_FORMAT_RELATIVE_IR = 0x1003,
    ZT_VIDEO_FORMAT_DEPTH_RAW = 0x1004,
    ZT_VIDEO_FORMAT_GRAY16 = 0x1005,
    ZT_VIDEO_FORMAT_ZELTA_YUY2 = 0x30305949,
    ZT_VIDEO_FORMAT_ZELTA_DEPTH = 0x30304449,
    ZT_VIDEO_FORMAT_ZELTA_VERTICES = 0x30305649,
    ZT_VIDEO_FORMAT_CRESTA_RGB24 = 0x30305243,
    ZT_VIDEO_FORMAT_CRESTA_DEPTH = 0x30304443,
    ZT_VIDEO_FORMAT_CRESTA_VERTICES = 0x30305643,
    ZT_VIDEO_FORMAT_MAVO_INFO = 0x4F56414D,
};

// A stream message from the service to a client (IZt3dBufferCb::OnServiceMessage).
enum _Zt3dBufferFlag : int32_t {
    ZT_3D_BUFFER_FLAG_OK = 0,
    ZT_3D_BUFFER_FLAG_ERROR = 1,
    ZT_3D_BUFFER_FLAG_DATAINFOCHANGED = 2,
    ZT_3D_BUFFER_FLAG_DEVICE_LOST = 4,
    ZT_3D_BUFFER_FLAG_CALIB_UPDATE = 8,
    ZT_3D_BUFFER_FLAG_DEVICE_BUSY = 16,
    ZT_3D_BUFFER_FLAG_PROFILES_LIST_UPDATE = 32,
};

// ---- Records ----------------------------------------------------------------------------------------

// One stream profile.
struct _ZtProfileInfo {
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    _ZtVideoFormat format;
    uint32_t streamType;
    int32_t options;
    int32_t clientType;
};

// What accompanies every frame. `planes`: a safe array of VARIANT (VT_ARRAY | VT_VARIANT), each a
// safe array of bytes (VT_ARRAY | VT_UI1) holding one 40-byte image description of the core.
// `frameProperties`: a safe array of VARIANT, each a safe array of VARIANT whose elements are byte
// arrays of one 8-byte property entry. 64 bytes in a 64-bit process.
struct _ZtSampleMetaData {
    int32_t bufId;
    int32_t ctxId;
    int32_t dataOffset;
    uint32_t streamTypeScope;
    VARIANT planes;
    VARIANT frameProperties;
};

// Identity and placement of one camera. Texts are zero-terminated UTF-16.
struct _DeviceBaseInfo {
    char16_t name[256];
    char16_t serial[32];
    char16_t did[256];
    int32_t firmware[4];
    int32_t oemID;
    int32_t panel;
    int32_t deviceModel;
    int32_t orientation;
    int32_t rotation;
    int32_t offsetX;
    int32_t offsetY;
    int32_t streamTypes;
};

struct _ZtStreamInfo {
    int32_t kztStreamType;
    int32_t numOfClients;
    int32_t numSDKClient;
};

// Streaming state of one device; `numOfStreams` entries of `streams` are in use.
struct _ZtDeviceStreamingInfo {
    int32_t kztDeviceModel;
    int32_t numOfStreams;
    _ZtStreamInfo streams[4];
};

struct _ZtResolution {
    int32_t width;
    int32_t height;
};

// Resolutions of the platform camera; the counts say how many entries are valid (at most ten).
struct _ZtPlatformCameraInfo {
    int32_t numOfSupportedRectifiedResolutions;
    _ZtResolution rectifiedResolutions[10];
    int32_t numOfSupportedNonRectifiedResolutions;
    _ZtResolution nonRectifiedResolutions[10];
    int32_t supportedFocus;
};

static_assert(sizeof(_ZtVideoFormat) == 4 && sizeof(_Zt3dBufferFlag) == 4);
static_assert(sizeof(_ZtProfileInfo) == 28 && alignof(_ZtProfileInfo) == 4);
static_assert(offsetof(_ZtProfileInfo, format) == 12 && offsetof(_ZtProfileInfo, clientType) == 24);
static_assert(sizeof(VARIANT) == 24, "a 64-bit VARIANT");
static_assert(sizeof(_ZtSampleMetaData) == 64 && alignof(_ZtSampleMetaData) == 8);
static_assert(offsetof(_ZtSampleMetaData, planes) == 16 && offsetof(_ZtSampleMetaData, frameProperties) == 40);
static_assert(sizeof(_DeviceBaseInfo) == 1136 && alignof(_DeviceBaseInfo) == 4);
static_assert(offsetof(_DeviceBaseInfo, serial) == 512 && offsetof(_DeviceBaseInfo, did) == 576 &&
              offsetof(_DeviceBaseInfo, firmware) == 1088 && offsetof(_DeviceBaseInfo, oemID) == 1104 &&
              offsetof(_DeviceBaseInfo, streamTypes) == 1132);
static_assert(sizeof(_ZtStreamInfo) == 12);
static_assert(sizeof(_ZtDeviceStreamingInfo) == 56 && offsetof(_ZtDeviceStreamingInfo, streams) == 8);
static_assert(sizeof(_ZtResolution) == 8);
static_assert(sizeof(_ZtPlatformCameraInfo) == 172 &&
              offsetof(_ZtPlatformCameraInfo, numOfSupportedNonRectifiedResolutions) == 84 &&
              offsetof(_ZtPlatformCameraInfo, nonRectifiedResolutions) == 88 &&
              offsetof(_ZtPlatformCameraInfo, supportedFocus) == 168);

// ---- Interfaces (own methods from slot 3) -------------------------------------------------------------

struct IZt3dDevice;
struct IZt3dDataEnum;
struct IZt3dActiveStream;
struct IZt3dBuffer;
struct IZt3dBufferCb;
struct IZt3dDeviceListChangedCallback;
struct IZt3dClientsStreamingStatusCb;
struct IZt3dClientStreamingUpdatesSubscription;

// The class object.
struct IZt3dCamera : IUnknown {
    virtual HRESULT QueryDeviceNum(int32_t unblockOEMid, int32_t* pNum) = 0;
    virtual HRESULT GetDevice(uint32_t index, int32_t unblockOEMid, IZt3dDevice** device) = 0;
    virtual HRESULT GetDeviceInfo(uint32_t index, int32_t unblockOEMid, uint32_t clientType,
                                  _DeviceBaseInfo* devInfo) = 0;
    virtual HRESULT SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* deviceListChangedCallback) = 0;
    virtual HRESULT UnsubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* deviceListChangedCallback) = 0;

protected:
    ~IZt3dCamera() = default;
};

// One camera.
struct IZt3dDevice : IUnknown {
    virtual HRESULT GetDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                                IZt3dDataEnum** ppDataEnum) = 0;
    virtual HRESULT AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync, VARIANT streamsProfileInfo,
                              IZt3dBufferCb* pBufCb, uint32_t clientPriority, uint32_t clientType,
                              IZt3dActiveStream** ppActiveStream) = 0;
    virtual HRESULT IsStreamProfileSetValid(VARIANT streamsProfileInfo, int32_t sync, int32_t* isValid) = 0;
    virtual HRESULT SetPowerState(uint64_t clientId, uint32_t streamId, uint32_t state) = 0;
    virtual HRESULT QueryPowerState(uint32_t streamId, uint32_t* state) = 0;
    virtual HRESULT QueryPropertyInfo(int32_t prop, float* min, float* max, float* step, float* def,
                                      int32_t* isAuto) = 0;
    virtual HRESULT QueryProperty(int32_t prop, float* value) = 0;
    virtual HRESULT SetPropertyAuto(int32_t prop, int32_t ifauto, float value) = 0;
    virtual HRESULT QueryPropertyAuto(int32_t prop, int32_t* ifauto, float* value) = 0;
    virtual HRESULT SetProperty(int32_t prop, float value) = 0;
    virtual HRESULT GetSerializedProjectionSize(int32_t* size) = 0;
    virtual HRESULT GetSerializedProjectionData(int32_t* size, VARIANT* data) = 0;
    virtual HRESULT GetPlatformCameraSerializedProjectionData(int32_t* size, VARIANT* data, int32_t width,
                                                              int32_t height, int32_t rectified) = 0;
    virtual HRESULT GetName(uint32_t clientType, BSTR* name) = 0;
    virtual HRESULT GetDeviceInfo(uint32_t clientType, _DeviceBaseInfo* devInfo) = 0;
    virtual HRESULT SubscribeClientStreamingUpdate(
        IZt3dClientsStreamingStatusCb* deviceDataHandler,
        IZt3dClientStreamingUpdatesSubscription** ppClientStreamingUpdatesSubscription) = 0;
    virtual HRESULT QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo* info) = 0;
    virtual HRESULT QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) = 0;
    virtual HRESULT SetPlatformCameraResolution(int32_t rectified, _ZtResolution resolution) = 0;
    virtual HRESULT AttachClient() = 0;
    virtual HRESULT DetachClient() = 0;

protected:
    ~IZt3dDevice() = default;
};

struct IZt3dDataEnum : IUnknown {
    virtual HRESULT GetNext(_ZtProfileInfo* pDataDesc) = 0;

protected:
    ~IZt3dDataEnum() = default;
};

struct IZt3dActiveStream : IUnknown {
    virtual HRESULT Shutdown() = 0;

protected:
    ~IZt3dActiveStream() = default;
};

// One frame buffer of a pool.
struct IZt3dBuffer : IUnknown {
    virtual HRESULT GetContext(int32_t* bufId, int32_t* ctxId, BSTR* ctxName, uint32_t* ctxSize,
                               uint32_t* ctxCount) = 0;
    virtual HRESULT Lock() = 0;
    virtual HRESULT UnLock() = 0;

protected:
    ~IZt3dBuffer() = default;
};

// Lasts while the client holds a reference.
struct IZt3dClientStreamingUpdatesSubscription : IUnknown {
protected:
    ~IZt3dClientStreamingUpdatesSubscription() = default;
};

// Implemented by the client.
struct IZt3dBufferCb : IUnknown {
    virtual HRESULT OnBufferAvailable(IZt3dBuffer* pBuf, _ZtSampleMetaData* pMetaData) = 0;
    virtual HRESULT OnServiceMessage(_Zt3dBufferFlag flag) = 0;

protected:
    ~IZt3dBufferCb() = default;
};

struct IZt3dDeviceListChangedCallback : IUnknown {
    virtual HRESULT OnDeviceListChanged() = 0;

protected:
    ~IZt3dDeviceListChangedCallback() = default;
};

struct IZt3dClientsStreamingStatusCb : IUnknown {
    virtual HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) = 0;

protected:
    ~IZt3dClientsStreamingStatusCb() = default;
};

// The service's own view of a frame buffer; in-process only, never marshalled, not in the library.
struct IZt3dBufferInternal : IUnknown {
    // `data` is the block's start (its header), valid in the service process only.
    virtual HRESULT GetBufferInfo(BYTE** data, int32_t* index, int32_t* ctxId, uint32_t* dataSize,
                                  uint32_t* blockSize) = 0;
    virtual HRESULT DeliveryDone() = 0;

protected:
    ~IZt3dBufferInternal() = default;
};

HX_DEFINE_IID(IZt3dCamera, 0x995CDC15, 0xCD15, 0x4E77, 0xA8, 0xB4, 0xD9, 0x8D, 0xF5, 0xD2, 0x64, 0xF9);
HX_DEFINE_IID(IZt3dDevice, 0x67C84FF2, 0xBAD2, 0x4762, 0xBC, 0x55, 0xFC, 0xAE, 0x9D, 0xF2, 0x9B, 0x77);
HX_DEFINE_IID(IZt3dDataEnum, 0x4358D65D, 0x51CF, 0x4910, 0xBC, 0x7F, 0x2C, 0xA4, 0x23, 0xC6, 0x2D, 0x4D);
HX_DEFINE_IID(IZt3dActiveStream, 0x5AB1EEA6, 0xE4AF, 0x4D56, 0xB1, 0xC5, 0x9F, 0x3A, 0x77, 0x10, 0xD7, 0x8E);
HX_DEFINE_IID(IZt3dBuffer, 0x4F5EA29E, 0x429A, 0x46F0, 0xA9, 0x76, 0x51, 0xB8, 0xD2, 0xF7, 0x27, 0x0E);
HX_DEFINE_IID(IZt3dClientStreamingUpdatesSubscription, 0x9F39ABEB, 0xFDB4, 0x4E15, 0xA0, 0x5D, 0x5B, 0xD3, 0xF5,
              0x06, 0x49, 0xE2);
HX_DEFINE_IID(IZt3dBufferCb, 0x9DB83207, 0xD8F1, 0x4D30, 0xA7, 0xF6, 0x7F, 0x1C, 0x35, 0xAC, 0x4C, 0xB8);
HX_DEFINE_IID(IZt3dDeviceListChangedCallback, 0xCB28F84A, 0x89F4, 0x42C0, 0x86, 0xAD, 0xC4, 0xEE, 0x39, 0x25, 0x46,
              0x9B);
HX_DEFINE_IID(IZt3dClientsStreamingStatusCb, 0x13E645F9, 0xE35D, 0x40A6, 0xA2, 0x0A, 0xC7, 0xC9, 0xEA, 0x92, 0xDE,
              0x33);
HX_DEFINE_IID(IZt3dBufferInternal, 0xEE8E25AF, 0xE3CD, 0x4E25, 0x8A, 0xCC, 0x49, 0x36, 0x06, 0xAB, 0xE9, 0xD5);

// ---- Registration -------------------------------------------------------------------------------------

// Writes the class under HKEY_CLASSES_ROOT\CLSID\{E53CA5B2-...}, replacing an earlier registration
// whole: default "Zt3dCameraM710 Class", LocalServer32 (default: the program path, quoted when it
// holds a blank; "ServerExecutable": the path as it is), "AppID", TypeLib and Version "1.0".
// `modulePath` must not be empty (E_INVALIDARG). Registry failures come back as HRESULTs.
HRESULT RegisterZt3dCameraM710(const std::u16string& modulePath);
// Removes the class key and everything below it; CLSID stays. An absent class key is no error.
HRESULT UnregisterZt3dCameraM710();
