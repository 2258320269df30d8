#pragma once
// Device installation stand-in: the device information sets of SetupAPI and the configuration
// manager's node status. The device nodes of this host are the attached simulated cameras (a
// composite USB node and one node per interface each) and a few unrelated system nodes.
//
// A device information set is a snapshot of the nodes present when it was made. Every call may
// come from any thread; one set may be read from several threads at once.

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/types.h"

using HDEVINFO = void*;
using DEVINST = DWORD;
using DEVPROPTYPE = ULONG;
using CONFIGRET = DWORD;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
constexpr DWORD SPINT_ACTIVE = 0x00000001;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE000020B;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
constexpr DWORD SPDRP_COMPATIBLEIDS = 0x00000002;
constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;

constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00000000;
constexpr DEVPROPTYPE DEVPROP_TYPE_BYTE = 0x00000003;
constexpr DEVPROPTYPE DEVPROP_TYPEMOD_ARRAY = 0x00001000;
constexpr DEVPROPTYPE DEVPROP_TYPE_BINARY = DEVPROP_TYPE_BYTE | DEVPROP_TYPEMOD_ARRAY;

// The ACPI _PLD buffer of the node.
constexpr DEVPROPKEY DEVPKEY_Device_PhysicalDeviceLocation = {
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 9};

constexpr CONFIGRET CR_SUCCESS = 0x00000000;
constexpr CONFIGRET CR_FAILURE = 0x00000013;
constexpr CONFIGRET CR_INVALID_POINTER = 0x00000003;
constexpr CONFIGRET CR_INVALID_FLAG = 0x00000004;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x00000005;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0000000D;

constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
constexpr ULONG DN_STARTED = 0x00000008;
constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
constexpr ULONG CM_PROB_DISABLED = 0x00000016;  // 22

// The nodes present now. This host keeps no record of nodes that left and has no setup classes,
// so only lists of all classes exist: DIGCF_ALLCLASSES must be set, DIGCF_DEVICEINTERFACE and
// unknown bits must not (ERROR_INVALID_FLAGS); the class, enumerator and window must be null
// (ERROR_INVALID_PARAMETER). Failure returns INVALID_HANDLE_VALUE.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);

// The member at `index` (from 0). Past the last: FALSE with ERROR_NO_MORE_ITEMS. A cbSize other
// than sizeof(SP_DEVINFO_DATA): ERROR_INVALID_PARAMETER; an unknown set: ERROR_INVALID_HANDLE.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);

// A registry property of a member (SPDRP_HARDWAREID as REG_MULTI_SZ, SPDRP_FRIENDLYNAME as
// REG_SZ). `requiredSize` gets the value's size in bytes; a null buffer or one smaller than the
// value fails with ERROR_INSUFFICIENT_BUFFER. A property the node does not have: ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyType,
                                       PBYTE buffer, DWORD bufferSize, PDWORD requiredSize);

// A unified device property; only DEVPKEY_Device_PhysicalDeviceLocation (DEVPROP_TYPE_BINARY)
// exists. Sized as above; a missing property fails with ERROR_NOT_FOUND; flags must be 0.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, const DEVPROPKEY* key, DEVPROPTYPE* propertyType,
                               PBYTE buffer, DWORD bufferSize, PDWORD requiredSize, DWORD flags);

// An empty set to open device interfaces in; class and window must be null here
// (ERROR_INVALID_PARAMETER). Failure returns INVALID_HANDLE_VALUE.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);

// Adds the device interface of that path to the set. The interfaces of this host that can be opened
// are those of the host cameras (simcam/HostCamera.h), found by path ignoring ASCII case; any other
// path fails with ERROR_NO_SUCH_DEVICE_INTERFACE. Flags must be 0; `data` may be null, else its
// cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA) (ERROR_INVALID_USER_BUFFER).
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, PCWSTR devicePath, DWORD openFlags,
                                 PSP_DEVICE_INTERFACE_DATA deviceInterfaceData);

// A property of an opened interface: DEVPKEY_Device_PhysicalDeviceLocation (DEVPROP_TYPE_BINARY),
// the camera's _PLD. Sized as SetupDiGetDevicePropertyW; an unknown key fails with ERROR_NOT_FOUND.
BOOL SetupDiGetDeviceInterfacePropertyW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                        const DEVPROPKEY* key, DEVPROPTYPE* propertyType, PBYTE buffer,
                                        DWORD bufferSize, PDWORD requiredSize, DWORD flags);

// Ends the set; its handle is invalid afterwards.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// The node's status bits and problem number as they are now: started with its driver, or
// DN_HAS_PROBLEM and the problem (CM_PROB_DISABLED for a disabled node). A node that left the host
// answers CR_NO_SUCH_DEVNODE; a number never handed out CR_INVALID_DEVNODE.
CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problemNumber, DEVINST devInst, ULONG flags);
