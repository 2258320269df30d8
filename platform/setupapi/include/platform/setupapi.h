#pragma once
// Device installation stand-in: the device information sets of SetupAPI and the configuration
// manager's node status. The device nodes of this host are the attached simulated cameras (a
// composite USB node and one node per interface each) and a few unrelated system nodes.
//
// Root-enumerated nodes that an installer creates live in the registry store under
// HKLM\SYSTEM\CurrentControlSet\Enum\ROOT\<CLASS>\<NNNN> (values HardwareID, DeviceDesc, Class,
// ClassGUID, InfPath), so they outlast the process that made them; they count as present.
//
// A device information set is a snapshot of the nodes when it was made, plus the nodes created in
// it. Every call may come from any thread; one set may be used from several threads at once.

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
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;

// The node's description (DEVPROP_TYPE_STRING, with its terminator).
constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 2};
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

// SetupAPI's own error codes (reported as they are, not as HRESULTs).
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100u;
constexpr DWORD ERROR_CLASS_MISMATCH = 0xE0000201u;
constexpr DWORD ERROR_INVALID_DEVINST_NAME = 0xE0000205u;
constexpr DWORD ERROR_DEVINST_ALREADY_EXISTS = 0xE0000207u;
constexpr DWORD ERROR_INVALID_CLASS = 0xE0000206u;
constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209u;
constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020Eu;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020Bu;
constexpr DWORD ERROR_INVALID_MACHINENAME = 0xE0000220u;

// The nodes of the list: with DIGCF_ALLCLASSES every class, else the class `classGuid` names (null:
// ERROR_INVALID_PARAMETER); with an enumerator only the nodes whose instance id begins with it
// ("USB", "ROOT", any case); with DIGCF_PRESENT only present nodes, else also the ones that are
// known but absent. There is one hardware profile, so DIGCF_PROFILE changes nothing.
// DIGCF_DEVICEINTERFACE and unknown bits: ERROR_INVALID_FLAGS; a window: ERROR_INVALID_PARAMETER.
// Failure returns INVALID_HANDLE_VALUE.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
// As above on the local machine (null or empty name; another: ERROR_INVALID_MACHINENAME); adding to
// an existing set is not offered (ERROR_INVALID_PARAMETER).
HDEVINFO SetupDiGetClassDevsExW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags,
                                HDEVINFO deviceInfoSet, PCWSTR machineName, PVOID reserved);
// An empty set for nodes of that class (null: any), also to open device interfaces in. Failure
// returns INVALID_HANDLE_VALUE.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);

// The member at `index` (from 0). Past the last: FALSE with ERROR_NO_MORE_ITEMS. A cbSize other
// than sizeof(SP_DEVINFO_DATA): ERROR_INVALID_PARAMETER; an unknown set: ERROR_INVALID_HANDLE.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);

// A registry property of a member (SPDRP_HARDWAREID as REG_MULTI_SZ, SPDRP_FRIENDLYNAME and
// SPDRP_DEVICEDESC as REG_SZ). `requiredSize` gets the value's size in bytes; a null buffer or one smaller than the
// value fails with ERROR_INSUFFICIENT_BUFFER. A property the node does not have: ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyType,
                                       PBYTE buffer, DWORD bufferSize, PDWORD requiredSize);

// A unified device property: DEVPKEY_Device_PhysicalDeviceLocation (DEVPROP_TYPE_BINARY) and
// DEVPKEY_Device_DeviceDesc (DEVPROP_TYPE_STRING). Sized as above; a missing property fails with ERROR_NOT_FOUND; flags must be 0.
BOOL SetupDiGetDevicePropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, const DEVPROPKEY* key, DEVPROPTYPE* propertyType,
                               PBYTE buffer, DWORD bufferSize, PDWORD requiredSize, DWORD flags);

// Adds the device interface of that path to the set. The interfaces of this host that can be opened
// are those the device-node provider knows (platform/setupapi_sim.h), found by path ignoring ASCII
// case; any other path fails with ERROR_NO_SUCH_DEVICE_INTERFACE. Flags must be 0; `data` may be
// null, else its cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA) (ERROR_INVALID_USER_BUFFER).
BOOL SetupDiOpenDeviceInterfaceW(HDEVINFO set, PCWSTR devicePath, DWORD openFlags,
                                 PSP_DEVICE_INTERFACE_DATA deviceInterfaceData);

// A property of an opened interface: DEVPKEY_Device_PhysicalDeviceLocation (DEVPROP_TYPE_BINARY),
// the camera's _PLD. Sized as SetupDiGetDevicePropertyW; an unknown key fails with ERROR_NOT_FOUND.
BOOL SetupDiGetDeviceInterfacePropertyW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                        const DEVPROPKEY* key, DEVPROPTYPE* propertyType, PBYTE buffer,
                                        DWORD bufferSize, PDWORD requiredSize, DWORD flags);

// Ends the set; its handle is invalid afterwards.
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// ---------------------------------------------------------------------------------------------
// Installing: INF classes, new root nodes, the class installer and driver updates.

constexpr DWORD DICD_GENERATE_ID = 0x00000001;
constexpr DWORD DICD_INHERIT_CLASSDRVS = 0x00000002;

using DI_FUNCTION = UINT;
constexpr DI_FUNCTION DIF_REMOVE = 0x00000005;
constexpr DI_FUNCTION DIF_REGISTERDEVICE = 0x00000019;

constexpr DWORD DI_NEEDRESTART = 0x00000080;
constexpr DWORD DI_NEEDREBOOT = 0x00000100;
constexpr DWORD DI_REMOVEDEVICE_GLOBAL = 0x00000001;
constexpr DWORD DI_REMOVEDEVICE_CONFIGSPECIFIC = 0x00000002;

constexpr DWORD INSTALLFLAG_FORCE = 0x00000001;
constexpr DWORD INSTALLFLAG_READONLY = 0x00000002;
constexpr DWORD INSTALLFLAG_NONINTERACTIVE = 0x00000004;

constexpr DWORD MAX_CLASS_NAME_LEN = 32;

struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
};
using PSP_CLASSINSTALL_HEADER = SP_CLASSINSTALL_HEADER*;

struct SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
};

struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    void* InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    void* FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
};
using PSP_DEVINSTALL_PARAMS_W = SP_DEVINSTALL_PARAMS_W*;

// The setup class an INF names in its [Version] section ("Class", "ClassGuid"). The name's size
// counts its terminator; a short buffer fails with ERROR_INSUFFICIENT_BUFFER and the size needed. No
// file: ERROR_FILE_NOT_FOUND; no [Version] section: ERROR_WRONG_INF_STYLE; a missing or unusable
// class name or GUID: ERROR_INVALID_CLASS.
BOOL SetupDiGetINFClassW(PCWSTR infName, GUID* classGuid, PWSTR className, DWORD classNameSize, PDWORD requiredSize);

// A new node in the set, not yet registered. With DICD_GENERATE_ID `deviceName` is a class name and
// the id is "ROOT\<NAME>\NNNN" (upper-case name, the first free number from 0000); otherwise it is
// the whole id, which must be a root id not in use (ERROR_DEVINST_ALREADY_EXISTS). A set made for
// another class: ERROR_CLASS_MISMATCH; a bad name: ERROR_INVALID_DEVINST_NAME.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, PCWSTR deviceName, const GUID* classGuid, PCWSTR deviceDescription,
                              HWND parent, DWORD creationFlags, PSP_DEVINFO_DATA deviceInfoData);
// SPDRP_HARDWAREID and SPDRP_DEVICEDESC of a node created in the set (a registered root node's
// value is stored too). An odd size or a value of more than 64 KiB: ERROR_INVALID_DATA; other
// properties: ERROR_INVALID_REG_PROPERTY.
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, const BYTE* buffer,
                                       DWORD bufferSize);
// Parameters for the next class-installer call on the member (null params clear them). The header's
// cbSize must be sizeof(SP_CLASSINSTALL_HEADER) (ERROR_INVALID_USER_BUFFER).
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data, PSP_CLASSINSTALL_HEADER params,
                                   DWORD paramsSize);
// DIF_REGISTERDEVICE writes a node created in the set to the registry (ERROR_DEVINST_ALREADY_EXISTS
// when its id was taken meanwhile); DIF_REMOVE removes the member (its class-install parameters, when
// set, must ask for DIF_REMOVE with global scope): a root node's key goes, any other node is gone
// from the sets made afterwards. Other functions: ERROR_DI_DO_DEFAULT.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA data);
// The member's install parameters; Flags carry DI_NEEDRESTART / DI_NEEDREBOOT after a class-installer
// call that asked for them. cbSize must be sizeof(SP_DEVINSTALL_PARAMS_W).
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data, PSP_DEVINSTALL_PARAMS_W params);

// Installs the INF's driver on every present node that has `hardwareId` as a whole entry of its
// hardware ids (any case): the INF must carry a model line for the id (in a models section its
// [Manufacturer] names), whose description becomes the node's DeviceDesc, and the node records the
// INF's path. No such node: ERROR_NO_SUCH_DEVINST; no model line: ERROR_NO_MORE_ITEMS; INF errors
// as for SetupDiGetINFClassW.
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND parent, LPCWSTR hardwareId, LPCWSTR fullInfPath, DWORD installFlags,
                                        PBOOL rebootRequired);

// The node's status bits and problem number as they are now: started with its driver, or
// DN_HAS_PROBLEM and the problem (CM_PROB_DISABLED for a disabled node). A node that left the host
// answers CR_NO_SUCH_DEVNODE; a number never handed out CR_INVALID_DEVNODE.
CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problemNumber, DEVINST devInst, ULONG flags);
