#pragma once
// OLE Automation data types: BSTR, VARIANT and SAFEARRAY, laid out as the wire format and the records
// that carry them expect (a VARIANT is 16 bytes in a 32-bit process, 24 in a 64-bit one).
//
// Thread-safety: the functions keep no shared state. A SAFEARRAY's lock count changes atomically, so
// several threads may lock and read one array; changing an array or a VARIANT needs the caller's care.

#include "platform/com_export.h"
#include "platform/unknown.h"

// ---- BSTR -------------------------------------------------------------------------------------------
// 16-bit characters preceded by a 32-bit byte length and followed by a zero character; may hold zeros.
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;

HX_COM_API BSTR SysAllocString(const OLECHAR* psz);                  // null for a null psz
HX_COM_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);   // null strIn: ui zero characters
HX_COM_API void SysFreeString(BSTR bstrString);                     // null is fine
HX_COM_API UINT SysStringLen(BSTR pbstr);                           // characters; 0 for null
HX_COM_API UINT SysStringByteLen(BSTR bstr);                        // bytes; 0 for null

// ---- VARIANT ----------------------------------------------------------------------------------------
using VARTYPE = unsigned short;
using VARIANT_BOOL = short;
using SCODE = LONG;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0fff,
};

struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IUnknown* pdispVal;  // no IDispatch here; held and released as IUnknown
        SAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        PVOID byref;
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } brecVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

// VT_EMPTY, nothing owned.
HX_COM_API void VariantInit(VARIANTARG* pvarg);
// Frees what the VARIANT owns (string, interface reference, array) and leaves VT_EMPTY. A VT_BYREF value
// owns nothing. DISP_E_BADVARTYPE for an unknown type and DISP_E_ARRAYISLOCKED for a locked array leave
// the VARIANT unchanged.
HX_COM_API HRESULT VariantClear(VARIANTARG* pvarg);
// Deep copy: strings and arrays are duplicated, interfaces get a reference; VT_BYREF copies the
// reference only. The destination is cleared first and keeps its value when the copy fails.
HX_COM_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

// ---- SAFEARRAY --------------------------------------------------------------------------------------
// One dimension with a lower bound; elements are zero-initialised (null strings and interfaces,
// VT_EMPTY variants). Element types: VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT,
// VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_ERROR, VT_BSTR, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT.
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;

// Null for cDims other than 1, an unsupported type, a bound range past the 32-bit index range or no
// memory.
HX_COM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
HX_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements (strings, references, variants) and the array; DISP_E_ARRAYISLOCKED while locked.
HX_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
// Deep copy with no locks; a null source gives a null copy.
HX_COM_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
// A lock keeps the data in place and the array alive; E_UNEXPECTED past 65535 locks or below zero.
HX_COM_API HRESULT SafeArrayLock(SAFEARRAY* psa);
HX_COM_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HX_COM_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);  // locks once
HX_COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);                // unlocks once
// nDim counts from 1; DISP_E_BADINDEX for another dimension.
HX_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HX_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HX_COM_API UINT SafeArrayGetDim(SAFEARRAY* psa);
HX_COM_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HX_COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// pv: for VT_BSTR a BSTR, for VT_UNKNOWN/VT_DISPATCH an IUnknown*, otherwise the address of the value
// (a VARIANT* for VT_VARIANT). The element gets its own copy; DISP_E_BADINDEX outside the bounds.
HX_COM_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// pv receives a copy the caller owns (a new BSTR, an added reference, a deep-copied VARIANT); it is
// treated as uninitialised and overwritten.
HX_COM_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
