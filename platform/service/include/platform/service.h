#pragma once
// Service control: the service database (a record per service under
// HKLM\SYSTEM\CurrentControlSet\Services\<name> in the registry stand-in), starting a service's
// program, its status and its control handler, and the device and power notifications a service
// receives through that handler.
//
// A service's status lives in "<runtime>/services/<name>" (platform/shm.h names the runtime
// folder); its process holds a lock on that file from the moment its dispatcher connects until the
// dispatcher returns, so a service whose process died reads as stopped. Controls reach the process
// over "<runtime>/services/<name>.control" (mode 0600; only this user or root is obeyed) and, for
// the stop, as SIGTERM or SIGINT.
//
// Threads: every call may be made from any thread. The control handler runs on the thread inside
// StartServiceCtrlDispatcherW, one control at a time; ServiceMain runs on a thread of its own.

#include <cstddef>

#include "platform/guid.h"
#include "platform/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using HDEVNOTIFY = void*;
using HPOWERNOTIFY = void*;
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_DELETE_ACCESS = 0x10000;  // DELETE

constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// The status with the service's process (0 when none runs); serviceFlags is always 0 here.
struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;
    DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);
enum SC_STATUS_TYPE : int { SC_STATUS_PROCESS_INFO = 0 };

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// ---- The service database ------------------------------------------------------------------------
// Only the local machine (null or empty name; otherwise ERROR_INVALID_NAME) and the active database
// (null or "ServicesActive").
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// Writes the service's record: Type, Start, ErrorControl, ImagePath, DisplayName, DependOnService
// (a double-NUL-terminated list), ObjectName (LocalSystem when null) and Group. A password is never
// stored. ERROR_SERVICE_EXISTS when the name is taken, ERROR_INVALID_NAME for a name that cannot be
// a file name (empty, over 256 characters, holding '/', '\' or NUL, or "." and "..").
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
// ERROR_SERVICE_DOES_NOT_EXIST when no record has that name.
//
// Deletion: a service handle, in whichever process, holds a shared lock on
// "<runtime>/services/<name>.handles" until it is closed or its process ends. DeleteService marks
// the record (its value DeleteFlag); the record goes once the service is stopped and no handle holds
// it, which is looked at when a handle closes, when the service's dispatcher ends, and when
// the name is opened or created again. A marked service can still be opened, queried and stopped;
// deleting or starting it again fails with ERROR_SERVICE_MARKED_FOR_DELETE, and so does creating a
// service of that name while the mark stands.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
// Starts the program of ImagePath (the text inside leading double quotes, else up to the first
// blank), with the words after it as its arguments, in a session of its own, not as a child of the caller, with HX_SERVICE_NAME set to the
// service's name, and waits (at most 30 s) until its dispatcher connected. ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_REQUEST_TIMEOUT when it ended or did not connect in time, ERROR_PATH_NOT_FOUND for a
// program that is not an executable file.
BOOL StartServiceW(SC_HANDLE service, DWORD numServiceArgs, LPCWSTR* serviceArgVectors);
// SERVICE_CONTROL_STOP only (else ERROR_INVALID_PARAMETER): ERROR_SERVICE_NOT_ACTIVE when it is not
// running, ERROR_SERVICE_CANNOT_ACCEPT_CTRL when it is stop pending or does not accept the stop yet.
// `status` gets the status the service reported.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// SC_STATUS_PROCESS_INFO only (else ERROR_INVALID_LEVEL) into a buffer of at least 36 bytes (else
// ERROR_INSUFFICIENT_BUFFER with the size in bytesNeeded).
constexpr DWORD ERROR_INVALID_LEVEL = 124;
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded);
// Marks the service for deletion (see OpenServiceW); a running service goes on until it stops.
BOOL DeleteService(SC_HANDLE service);
// Also ends a status-change registration of the handle: its notice is not delivered afterwards.
BOOL CloseServiceHandle(SC_HANDLE handle);

// The narrow forms of the two opens.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);

// ---- Status-change notifications ---------------------------------------------------------------------
constexpr DWORD SERVICE_NOTIFY_STATUS_CHANGE = 2;
constexpr DWORD SERVICE_NOTIFY_STOPPED = 0x01;
constexpr DWORD SERVICE_NOTIFY_START_PENDING = 0x02;
constexpr DWORD SERVICE_NOTIFY_STOP_PENDING = 0x04;
constexpr DWORD SERVICE_NOTIFY_RUNNING = 0x08;
constexpr DWORD ERROR_ALREADY_REGISTERED = 1242;

using PFN_SC_NOTIFY_CALLBACK = void (*)(PVOID parameter);
struct SERVICE_NOTIFY_2A {
    DWORD dwVersion;
    PFN_SC_NOTIFY_CALLBACK pfnNotifyCallback;
    PVOID pContext;
    DWORD dwNotificationStatus;
    SERVICE_STATUS_PROCESS ServiceStatus;
    DWORD dwNotificationTriggered;
    LPSTR pszServiceNames;  // always null for a service's own changes
};
using SERVICE_NOTIFYA = SERVICE_NOTIFY_2A;
using PSERVICE_NOTIFYA = SERVICE_NOTIFY_2A*;

// One notice, when the service is in a state of `notifyMask` (the SERVICE_NOTIFY_* bits of the
// stopped, pending and running states) that differs from the one last noticed on this handle: a
// service already in such a state is noticed at once on the handle's first registration, a
// restart (the status file written by another process) counts as a change. The notice is an
// asynchronous procedure call to the calling thread (platform/synch.h): inside its next alertable
// wait the record is filled (status ERROR_SUCCESS, the service's status, the triggered bit) and the
// record's callback is called with the record. Register again for the next notice. Returns
// ERROR_SUCCESS, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (no record or callback, version
// other than 2, an empty or unknown mask), ERROR_ALREADY_REGISTERED while the handle's previous
// registration has not delivered its notice, ERROR_SERVICE_MARKED_FOR_DELETE.
DWORD NotifyServiceStatusChangeA(SC_HANDLE service, DWORD notifyMask, PSERVICE_NOTIFYA notifyBuffer);

// ---- Inside the service's process ------------------------------------------------------------------
// Connects when HX_SERVICE_NAME names the table's first entry, else fails with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (the program was started from a console). Runs the entry's
// ServiceMain on a thread of its own and the control loop on the calling thread until ServiceMain
// has returned. ERROR_SERVICE_ALREADY_RUNNING when another process of that service is connected.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);
// Only inside the dispatcher, for the name it connected (else ERROR_SERVICE_DOES_NOT_EXIST).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);

// ---- Device notifications ---------------------------------------------------------------------------
constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
constexpr DWORD DBT_DEVICEQUERYREMOVE = 0x8001;
constexpr DWORD DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
constexpr DWORD DBT_DEVICEREMOVEPENDING = 0x8003;
constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DBT_DEVTYP_HANDLE = 6;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;
constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 4;

struct DEV_BROADCAST_HDR {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
};
struct DEV_BROADCAST_DEVICEINTERFACE_W {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    WCHAR dbcc_name[1];  // the interface's name, terminated; the record is as long as dbcc_size
};
struct DEV_BROADCAST_HANDLE {
    DWORD dbch_size;
    DWORD dbch_devicetype;
    DWORD dbch_reserved;
    HANDLE dbch_handle;
    HDEVNOTIFY dbch_hdevnotify;
    GUID dbch_eventguid;
    LONG dbch_nameoffset;
    BYTE dbch_data[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32);

// `recipient` is the caller's service status handle with DEVICE_NOTIFY_SERVICE_HANDLE (window handles
// are not supported: ERROR_INVALID_PARAMETER); `filter` a device-interface header. Arrivals and
// removals (DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE) of the interfaces of that class, or of every
// class with DEVICE_NOTIFY_ALL_INTERFACE_CLASSES, reach the control handler as
// SERVICE_CONTROL_DEVICEEVENT with a DEV_BROADCAST_DEVICEINTERFACE_W. The host's devices come from
// the device-event provider (platform/service_sim.h). In place of a window, any process may pass a
// DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS with DEVICE_NOTIFY_CALLBACK (below): its callback gets the event
// and the record on the provider's thread.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
// No event of that registration reaches the handler after this returns.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

// ---- Power -------------------------------------------------------------------------------------------
constexpr DWORD PBT_APMSUSPEND = 0x0004;
constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x0012;
constexpr DWORD PBT_POWERSETTINGCHANGE = 0x8013;
inline constexpr GUID GUID_CONSOLE_DISPLAY_STATE = {
    0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};

struct POWERBROADCAST_SETTING {
    GUID PowerSetting;
    DWORD DataLength;
    UCHAR Data[1];
};
static_assert(offsetof(POWERBROADCAST_SETTING, Data) == 20);

using NTSTATUS = LONG;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);

enum POWER_INFORMATION_LEVEL : int { SystemPowerCapabilities = 4 };

struct BATTERY_REPORTING_SCALE {
    DWORD Granularity;
    DWORD Capacity;
};
struct SYSTEM_POWER_CAPABILITIES {
    BOOLEAN PowerButtonPresent, SleepButtonPresent, LidPresent, SystemS1, SystemS2, SystemS3, SystemS4, SystemS5,
        HiberFilePresent, FullWake, VideoDimPresent, ApmPresent, UpsPresent, ThermalControl, ProcessorThrottle;
    BYTE ProcessorMinThrottle, ProcessorMaxThrottle;
    BOOLEAN FastSystemS4, Hiberboot, WakeAlarmPresent, AoAc, DiskSpinDown;
    BYTE HiberFileType;
    BOOLEAN AoAcConnectivitySupported;
    BYTE spare3[6];
    BOOLEAN SystemBatteriesPresent, BatteriesAreShortTerm;
    BATTERY_REPORTING_SCALE BatteryScale[3];
    DWORD AcOnLineWake, SoftLidWake, RtcWake, MinDeviceWakeState, DefaultLowLatencyWake;
};
static_assert(sizeof(SYSTEM_POWER_CAPABILITIES) == 76);

// SystemPowerCapabilities only: there is no power source here, so every capability reads absent, and
// connected standby (AoAc) reads supported only when HX_POWER_CONNECTED_STANDBY is "1".
NTSTATUS CallNtPowerInformation(POWER_INFORMATION_LEVEL level, PVOID inputBuffer, ULONG inputLength,
                                PVOID outputBuffer, ULONG outputLength);
// Any process may have its power events called back: `recipient` points to the subscription's
// parameters and the flags are DEVICE_NOTIFY_CALLBACK. While such a registration exists the process
// listens on "<runtime>/power/<pid>.sock" (mode 0600, this user or root obeyed), where hxsc raises
// the events for every process of the user; the callback runs on that listener's thread.
constexpr DWORD DEVICE_NOTIFY_CALLBACK = 2;
using PDEVICE_NOTIFY_CALLBACK_ROUTINE = ULONG (*)(PVOID context, ULONG type, PVOID setting);
struct DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS {
    PDEVICE_NOTIFY_CALLBACK_ROUTINE Callback;
    PVOID Context;
};

// `recipient` is the caller's service status handle with DEVICE_NOTIFY_SERVICE_HANDLE: a change of
// the setting reaches the control handler as SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE with
// a POWERBROADCAST_SETTING. With DEVICE_NOTIFY_CALLBACK the callback gets PBT_POWERSETTINGCHANGE and
// the record. The console display state is the only setting raised (hxsc display).
HPOWERNOTIFY RegisterPowerSettingNotification(HANDLE recipient, const GUID* powerSettingGuid, DWORD flags);
BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle);
// DEVICE_NOTIFY_CALLBACK only: the callback gets PBT_APMSUSPEND and PBT_APMRESUMEAUTOMATIC (setting null).
HPOWERNOTIFY RegisterSuspendResumeNotification(HANDLE recipient, DWORD flags);
BOOL UnregisterSuspendResumeNotification(HPOWERNOTIFY handle);
