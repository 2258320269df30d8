#pragma once
// A recording test object behind all nine contract interfaces, the control interface through which
// a test drives and reads the far side, and helpers that build the contract's values. Shared by the
// tests, the peer program and the benchmark.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/comobject.h"
#include "platform/comremote.h"
#include "service/ZtServiceMavo.h"
#include "service/ZtServiceMavoProxyStub.h"

// The far side's controls, for tests only.
struct IZtTestControl : IUnknown {
    // Every call the test objects of this process received since the last take, one per line.
    virtual HRESULT TakeLog(BSTR* log) = 0;
    // The newest active stream delivers `frames` frames to its client on a thread of its own,
    // then a `flag` service message.
    virtual HRESULT Deliver(int32_t frames, int32_t flag) = 0;
    // Test objects alive in this process.
    virtual HRESULT Live(int32_t* objects) = 0;
    // Whether the test objects of this process log their calls (on at the start; off for timing).
    virtual HRESULT SetLogging(int32_t on) = 0;

protected:
    ~IZtTestControl() = default;
};
HX_DEFINE_IID(IZtTestControl, 0x3B0E5A1C, 0x7D42, 0x4F19, 0x9A, 0x61, 0x2C, 0x8E, 0x14, 0x5B, 0x77, 0x03);

template <>
struct platform::com::remote::InterfaceTable<IZtTestControl> {
    using Methods = std::tuple<Method<&IZtTestControl::TakeLog, Out<Bstr>>,
                               Method<&IZtTestControl::Deliver, In<I32>, In<I32>>,
                               Method<&IZtTestControl::Live, Out<I32>>,
                               Method<&IZtTestControl::SetLogging, In<I32>>>;
};

// Starts the peer program `path` with `fd` as its descriptor 3 (the caller closes its copy); -1 on
// failure.
int SpawnPeer(const char* path, int fd);

// Registers the contract's interfaces and the control interface.
void RegisterProxyStubTestInterfaces();

// The lines the test objects of this process logged since the last take.
std::vector<std::string> TakeLocalLog();
// Waits (at most 30 s) until the local log holds `count` lines starting with `prefix`.
bool WaitForLocalLines(const std::string& prefix, size_t count);

// What the recording enumerator hands out, in order, before it answers S_FALSE.
std::vector<_ZtProfileInfo> EnumeratedProfiles();

// Values of the contract's shapes.
VARIANT Bytes(const void* data, ULONG size);
VARIANT List(std::vector<VARIANT> elements);  // takes the elements over
// Metadata of `planes` planes and property groups of the given sizes; byte i of plane p is p + i,
// byte i of entry e of group g is 16 * g + e + i.
void MakeMetaData(_ZtSampleMetaData* meta, int32_t bufId, int planes, const std::vector<int>& groups);
// A one-line description of metadata ("bufId=.. planes=[..] props=[..]"), or of a VARIANT.
std::string Describe(const _ZtSampleMetaData& meta);
std::string Describe(const VARIANT& v);

// Behind every interface of the contract and the control interface; one identity. What each method
// writes is a plain function of its arguments, so a test can predict it.
class RecordingObject final
    : public platform::com::Object<IZt3dCamera, IZt3dDevice, IZt3dDataEnum, IZt3dActiveStream, IZt3dBuffer,
                                   IZt3dClientStreamingUpdatesSubscription, IZt3dBufferCb,
                                   IZt3dDeviceListChangedCallback, IZt3dClientsStreamingStatusCb, IZtTestControl> {
public:
    // `nested`: OnBufferAvailable locks the buffer, reads its context and unlocks it.
    explicit RecordingObject(int32_t tag, bool nested = false);
    ~RecordingObject() override;

    // IZt3dCamera
    HRESULT QueryDeviceNum(int32_t unblockOEMid, int32_t* pNum) override;
    HRESULT GetDevice(uint32_t index, int32_t unblockOEMid, IZt3dDevice** device) override;
    HRESULT GetDeviceInfo(uint32_t index, int32_t unblockOEMid, uint32_t clientType,
                          _DeviceBaseInfo* devInfo) override;
    HRESULT SubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* cb) override;
    HRESULT UnsubscribeToDeviceListChanged(IZt3dDeviceListChangedCallback* cb) override;
    // IZt3dDevice
    HRESULT GetDataEnum(int32_t isAdaptive, uint32_t clientPriority, uint32_t clientType,
                        IZt3dDataEnum** ppDataEnum) override;
    HRESULT AddClient(uint64_t clientId, int32_t isAdaptive, int32_t sync, VARIANT streamsProfileInfo,
                      IZt3dBufferCb* pBufCb, uint32_t clientPriority, uint32_t clientType,
                      IZt3dActiveStream** ppActiveStream) override;
    HRESULT IsStreamProfileSetValid(VARIANT streamsProfileInfo, int32_t sync, int32_t* isValid) override;
    HRESULT SetPowerState(uint64_t clientId, uint32_t streamId, uint32_t state) override;
    HRESULT QueryPowerState(uint32_t streamId, uint32_t* state) override;
    HRESULT QueryPropertyInfo(int32_t prop, float* min, float* max, float* step, float* def,
                              int32_t* isAuto) override;
    HRESULT QueryProperty(int32_t prop, float* value) override;
    HRESULT SetPropertyAuto(int32_t prop, int32_t ifauto, float value) override;
    HRESULT QueryPropertyAuto(int32_t prop, int32_t* ifauto, float* value) override;
    HRESULT SetProperty(int32_t prop, float value) override;
    HRESULT GetSerializedProjectionSize(int32_t* size) override;
    HRESULT GetSerializedProjectionData(int32_t* size, VARIANT* data) override;
    HRESULT GetPlatformCameraSerializedProjectionData(int32_t* size, VARIANT* data, int32_t width, int32_t height,
                                                      int32_t rectified) override;
    HRESULT GetName(uint32_t clientType, BSTR* name) override;
    HRESULT GetDeviceInfo(uint32_t clientType, _DeviceBaseInfo* devInfo) override;
    HRESULT SubscribeClientStreamingUpdate(IZt3dClientsStreamingStatusCb* deviceDataHandler,
                                           IZt3dClientStreamingUpdatesSubscription** pp) override;
    HRESULT QueryDeviceStreamingInfo(_ZtDeviceStreamingInfo* info) override;
    HRESULT QueryPlatformCameraInfo(_ZtPlatformCameraInfo* info) override;
    HRESULT SetPlatformCameraResolution(int32_t rectified, _ZtResolution resolution) override;
    HRESULT AttachClient() override;
    HRESULT DetachClient() override;
    // IZt3dDataEnum
    HRESULT GetNext(_ZtProfileInfo* pDataDesc) override;
    // IZt3dActiveStream
    HRESULT Shutdown() override;
    // IZt3dBuffer
    HRESULT GetContext(int32_t* bufId, int32_t* ctxId, BSTR* ctxName, uint32_t* ctxSize,
                       uint32_t* ctxCount) override;
    HRESULT Lock() override;
    HRESULT UnLock() override;
    // IZt3dBufferCb
    HRESULT OnBufferAvailable(IZt3dBuffer* pBuf, _ZtSampleMetaData* pMetaData) override;
    HRESULT OnServiceMessage(_Zt3dBufferFlag flag) override;
    // IZt3dDeviceListChangedCallback
    HRESULT OnDeviceListChanged() override;
    // IZt3dClientsStreamingStatusCb
    HRESULT OnClientStreamingUpdate(_ZtDeviceStreamingInfo info) override;
    // IZtTestControl
    HRESULT TakeLog(BSTR* log) override;
    HRESULT Deliver(int32_t frames, int32_t flag) override;
    HRESULT Live(int32_t* objects) override;
    HRESULT SetLogging(int32_t on) override;

    struct State;

private:
    int32_t tag_;
    bool nested_;
    State* state_;
};

// The records a recording object writes, for the tests to compare.
_DeviceBaseInfo ExpectedDeviceInfo(uint32_t index, uint32_t clientType);
_ZtDeviceStreamingInfo ExpectedStreamingInfo(int32_t tag);
_ZtPlatformCameraInfo ExpectedPlatformCameraInfo();
