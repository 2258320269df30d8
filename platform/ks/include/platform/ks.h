#pragma once
// Kernel-streaming and DirectShow camera-control stand-ins: the property and event requests of a
// capture filter, its topology, and the video-processing and camera-control interfaces.

#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/unknown.h"

// Property, method and event requests share one identifier layout (set, id, flags): 24 bytes.
struct KSIDENTIFIER {
    GUID Set;
    ULONG Id;
    ULONG Flags;
};
using KSPROPERTY = KSIDENTIFIER;
using PKSPROPERTY = KSPROPERTY*;
using KSMETHOD = KSIDENTIFIER;
using PKSMETHOD = KSMETHOD*;
using KSEVENT = KSIDENTIFIER;
using PKSEVENT = KSEVENT*;

// A property addressed to one node of a filter's topology: 32 bytes.
struct KSP_NODE {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
};
static_assert(sizeof(KSIDENTIFIER) == 24 && sizeof(KSP_NODE) == 32, "request layouts are fixed");

constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
constexpr ULONG KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

constexpr ULONG KSEVENT_TYPE_ENABLE = 0x00000001;
constexpr ULONG KSEVENT_TYPE_TOPOLOGY = 0x10000000;
constexpr ULONG KSEVENTF_EVENT_HANDLE = 0x00000001;

// What a caller passes with an event registration; only notification by event handle is offered.
struct KSEVENTDATA {
    ULONG NotificationType;
    union {
        struct {
            HANDLE Event;
            ULONG_PTR Reserved[2];
        } EventHandle;
        struct {
            ULONG_PTR Unused[3];
        } Alignment;
    };
};

// Events of the video-capture-to-still set; the camera raises AUTO_UPDATE when its status changes.
inline constexpr GUID KSEVENTSETID_VIDCAPTOSTI = {
    0xDB47DE20, 0xF628, 0x11D1, {0xBA, 0x41, 0x00, 0xA0, 0xC9, 0x0D, 0x2B, 0x05}};
constexpr ULONG KSEVENT_VIDCAP_AUTO_UPDATE = 1;

// Topology node types.
inline constexpr GUID KSNODETYPE_VIDEO_CAMERA_TERMINAL = {
    0xDFF229E1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_DEV_SPECIFIC = {
    0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
inline constexpr GUID KSNODETYPE_VIDEO_PROCESSING = {
    0xDFF229E5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

struct KSTOPOLOGY_CONNECTION {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};

// Results of property requests that name an unknown set or id.
constexpr HRESULT E_PROP_ID_UNSUPPORTED = MakeHResult(0x80070490u);   // element not found
constexpr HRESULT E_PROP_SET_UNSUPPORTED = MakeHResult(0x80070492u);  // set not found

struct IKsControl : IUnknown {
    virtual HRESULT KsProperty(PKSPROPERTY Property, ULONG PropertyLength, LPVOID PropertyData, ULONG DataLength,
                               ULONG* BytesReturned) = 0;
    virtual HRESULT KsMethod(PKSMETHOD Method, ULONG MethodLength, LPVOID MethodData, ULONG DataLength,
                             ULONG* BytesReturned) = 0;
    // Event null: disables the registration named by EventData (or every registration when that is null).
    virtual HRESULT KsEvent(PKSEVENT Event, ULONG EventLength, LPVOID EventData, ULONG DataLength,
                            ULONG* BytesReturned) = 0;

protected:
    ~IKsControl() = default;
};
HX_DEFINE_IID(IKsControl, 0x28F54685, 0x06FD, 0x11D2, 0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);

struct IKsTopologyInfo : IUnknown {
    virtual HRESULT get_NumCategories(DWORD* pdwNumCategories) = 0;
    virtual HRESULT get_Category(DWORD dwIndex, GUID* pCategory) = 0;
    virtual HRESULT get_NumConnections(DWORD* pdwNumConnections) = 0;
    virtual HRESULT get_ConnectionInfo(DWORD dwIndex, KSTOPOLOGY_CONNECTION* pConnectionInfo) = 0;
    virtual HRESULT get_NodeName(DWORD dwNodeId, WCHAR* pwchNodeName, DWORD dwBufSize, DWORD* pdwNameLen) = 0;
    virtual HRESULT get_NumNodes(DWORD* pdwNumNodes) = 0;
    virtual HRESULT get_NodeType(DWORD dwNodeId, GUID* pNodeType) = 0;
    virtual HRESULT CreateNodeInstance(DWORD dwNodeId, REFIID iid, void** ppvObject) = 0;

protected:
    ~IKsTopologyInfo() = default;
};
HX_DEFINE_IID(IKsTopologyInfo, 0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

// Flags of the DirectShow property interfaces.
constexpr LONG VideoProcAmp_Flags_Auto = 0x0001;
constexpr LONG VideoProcAmp_Flags_Manual = 0x0002;
constexpr LONG CameraControl_Flags_Auto = 0x0001;
constexpr LONG CameraControl_Flags_Manual = 0x0002;

enum VideoProcAmpProperty : LONG {
    VideoProcAmp_Brightness = 0,
    VideoProcAmp_Contrast = 1,
    VideoProcAmp_Hue = 2,
    VideoProcAmp_Saturation = 3,
    VideoProcAmp_Sharpness = 4,
    VideoProcAmp_Gamma = 5,
    VideoProcAmp_ColorEnable = 6,
    VideoProcAmp_WhiteBalance = 7,
    VideoProcAmp_BacklightCompensation = 8,
    VideoProcAmp_Gain = 9,
};

enum CameraControlProperty : LONG {
    CameraControl_Pan = 0,
    CameraControl_Tilt = 1,
    CameraControl_Roll = 2,
    CameraControl_Zoom = 3,
    CameraControl_Exposure = 4,
    CameraControl_Iris = 5,
    CameraControl_Focus = 6,
};

struct IAMVideoProcAmp : IUnknown {
    virtual HRESULT GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                             LONG* pCapsFlags) = 0;
    virtual HRESULT Set(LONG Property, LONG lValue, LONG Flags) = 0;
    virtual HRESULT Get(LONG Property, LONG* lValue, LONG* Flags) = 0;

protected:
    ~IAMVideoProcAmp() = default;
};
HX_DEFINE_IID(IAMVideoProcAmp, 0xC6E13360, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);

struct IAMCameraControl : IUnknown {
    virtual HRESULT GetRange(LONG Property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                             LONG* pCapsFlags) = 0;
    virtual HRESULT Set(LONG Property, LONG lValue, LONG Flags) = 0;
    virtual HRESULT Get(LONG Property, LONG* lValue, LONG* Flags) = 0;

protected:
    ~IAMCameraControl() = default;
};
HX_DEFINE_IID(IAMCameraControl, 0xC6E13370, 0x30AC, 0x11D0, 0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56);

// The processing unit of a capture filter, reached as a topology node instance. Only the power-line
// frequency is offered: the other picture properties go through IAMVideoProcAmp.
struct IVideoProcAmp : IUnknown {
    virtual HRESULT getRange_PowerlineFrequency(LONG* pMin, LONG* pMax, LONG* pSteppingDelta, LONG* pDefault,
                                                LONG* pCapsFlag) = 0;
    virtual HRESULT get_PowerlineFrequency(LONG* pValue, LONG* pFlags) = 0;
    virtual HRESULT put_PowerlineFrequency(LONG Value, LONG Flags) = 0;

protected:
    ~IVideoProcAmp() = default;
};
HX_DEFINE_IID(IVideoProcAmp, 0x4050560E, 0x42A7, 0x413A, 0x85, 0xC2, 0x09, 0x26, 0x9A, 0x2D, 0x0F, 0x44);
