#pragma once
// COM run time of the process: apartments, class objects and activation (in-process, and of local
// servers in other processes over the transport of platform/comremote.h), the global interface table
// and task memory.
//
// Thread-safety: every function may be called from any thread at once.

#include "platform/com_export.h"
#include "platform/unknown.h"

// Codes of the run time that the base set does not carry.
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);
constexpr HRESULT CO_E_OBJISREG = MakeHResult(0x800401FBu);
constexpr HRESULT CO_E_OBJNOTREG = MakeHResult(0x800401FCu);
constexpr HRESULT REGDB_E_READREGDB = MakeHResult(0x80040150u);
constexpr HRESULT CO_E_SERVER_STOPPING = MakeHResult(0x80080008u);

// ---- Apartments -------------------------------------------------------------------------------------
// A thread joins one apartment kind at a time. The first CoInitializeEx of a thread answers S_OK, each
// further call for the same kind S_FALSE (and must be balanced by its own CoUninitialize), a call for
// the other kind RPC_E_CHANGED_MODE (nothing to undo). A thread that never joined an apartment counts
// as part of the multithreaded apartment while any other thread has joined that one explicitly.
enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum APTTYPE : int {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};

enum APTTYPEQUALIFIER : int {
    APTTYPEQUALIFIER_NONE = 0,
    APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
};

HX_COM_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
HX_COM_API void CoUninitialize();
// CO_E_NOTINITIALIZED for a thread that is in no apartment, not even the implicit multithreaded one.
HX_COM_API HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier);

// ---- Task memory ------------------------------------------------------------------------------------
// Memory that crosses an interface boundary: whoever receives it frees it with CoTaskMemFree.
HX_COM_API LPVOID CoTaskMemAlloc(SIZE_T cb);
HX_COM_API void CoTaskMemFree(LPVOID pv);

// ---- Class objects and activation -------------------------------------------------------------------
struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};
HX_DEFINE_IID(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Only answered with E_NOINTERFACE here; the id is what callers test for.
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

enum CLSCTX : DWORD {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
    CLSCTX_NO_CODE_DOWNLOAD = 0x400,
    CLSCTX_NO_FAILURE_LOG = 0x4000,
    CLSCTX_DISABLE_AAA = 0x8000,
    CLSCTX_ENABLE_AAA = 0x10000,
    CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
    CLSCTX_ACTIVATE_32_BIT_SERVER = 0x40000,
    CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000,
    CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
    CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
    CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
};

// Only null is accepted: remote activation does not exist here.
struct COSERVERINFO;

// Registers a class object of this process. The table holds one reference until CoRevokeClassObject.
// REGCLS_MULTIPLEUSE with CLSCTX_LOCAL_SERVER also serves in-process requests; REGCLS_SINGLEUSE hands
// the object out once; REGCLS_SUSPENDED hides it until CoResumeClassObjects. A second live registration
// of a class for an overlapping context fails with CO_E_OBJISREG.
//
// With CLSCTX_LOCAL_SERVER other processes reach the class object too: the registration takes the
// class's lock in the runtime directory (CO_E_OBJISREG while another process holds it) and, once not
// suspended, accepts connections on "<runtime>/com/{clsid}.sock" (mode 0600, 0660 for the group
// HX_SERVICE_GROUP names), at most HX_COM_MAX_CONNECTIONS (64) at a time and at most
// HX_COM_MAX_CONNECTIONS_PER_USER (a quarter of that) of one user; more are refused with
// RPC_S_SERVER_TOO_BUSY. Revoking stops accepting, removes the socket, ends that class's connections
// (their calls then fail with RPC_S_SERVER_UNAVAILABLE) and gives the lock up.
HX_COM_API HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                                         LPDWORD lpdwRegister);
HX_COM_API HRESULT CoRevokeClassObject(DWORD dwRegister);
// The first failure to start accepting connections, after resuming every registration.
HX_COM_API HRESULT CoResumeClassObjects();

// The server process's lock count (class objects' LockServer and live objects of a local server).
// Each returns the new count; a release below zero does nothing.
HX_COM_API ULONG CoAddRefServerProcess();
HX_COM_API ULONG CoReleaseServerProcess();

// Looks first at the class objects registered in this process, then (for CLSCTX_INPROC_SERVER) at the
// registry: HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 names a shared library whose exported
// DllGetClassObject makes the class object. REGDB_E_CLASSNOTREG for a class found nowhere,
// REGDB_E_READREGDB when the registry cannot be read, CO_E_DLLNOTFOUND for a library that does not load
// and CO_E_ERRORINDLL for one without the entry point. Only a full path to a file that no other user
// can change is loaded: the file and every folder above it owned by root or this user and not
// writable by group or others (sticky folders excepted); anything else gives E_ACCESSDENIED (a file that
// does not exist CO_E_DLLNOTFOUND), logged.
//
// CLSCTX_LOCAL_SERVER then connects to the class's running server, or starts the registered one and
// waits for it (at most 10 s): HKCR\CLSID\{clsid}'s AppID naming an HKCR\AppID\{appid} with
// LocalService starts that service (platform/comserver.h), otherwise LocalServer32's ServerExecutable
// (else its default value, unquoted) runs with "-Embedding". Only IClassFactory and IUnknown of a
// local server's class object are offered. Failures: REGDB_E_CLASSNOTREG (not registered),
// CO_E_SERVER_EXEC_FAILURE (no program, it ends before listening, or no socket in time),
// RPC_S_SERVER_TOO_BUSY (at its connection cap), E_ACCESSDENIED (the server runs as a user that is
// neither this one nor root, or the runtime directory is refused); each is also logged.
// CLSCTX_ACTIVATE_32_BIT_SERVER is accepted and changes nothing.
HX_COM_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                    LPVOID* ppv);
HX_COM_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                    LPVOID* ppv);

// What an in-process server library exports (with default visibility and C linkage).
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
using LPFNCANUNLOADNOW = HRESULT (*)();

// ---- Global interface table -------------------------------------------------------------------------
// One free-threaded table per process, made with CoCreateInstance(CLSID_StdGlobalInterfaceTable,
// nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable, ...). A registration holds one reference
// to the interface until it is revoked; cookies are never 0, so 0 names no registration.
struct IGlobalInterfaceTable : IUnknown {
    virtual HRESULT RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
    virtual HRESULT RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    virtual HRESULT GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;

protected:
    ~IGlobalInterfaceTable() = default;
};
HX_DEFINE_IID(IGlobalInterfaceTable, 0x00000146, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
inline constexpr CLSID CLSID_StdGlobalInterfaceTable = {
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
