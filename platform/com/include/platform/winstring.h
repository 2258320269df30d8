#pragma once
// Windows Runtime strings: immutable, reference-free copies; the empty string is the null handle.

#include "platform/com_export.h"
#include "platform/hresult.h"
#include "platform/types.h"
#include "platform/unknown.h"

struct HSTRING__;
using HSTRING = HSTRING__*;

// length characters of sourceString (null only with length 0). E_OUTOFMEMORY when no memory.
HX_COM_API HRESULT WindowsCreateString(LPCWSTR sourceString, UINT32 length, HSTRING* string);
HX_COM_API HRESULT WindowsDeleteString(HSTRING string);
// The characters, zero-terminated ("" for null); length may be null.
HX_COM_API LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length);
HX_COM_API UINT32 WindowsGetStringLen(HSTRING string);
// A copy of string (null stays null). E_INVALIDARG without newString.
HX_COM_API HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString);
// -1, 0 or 1 by UTF-16 code units; null equals "". E_INVALIDARG without result.
HX_COM_API HRESULT WindowsCompareStringOrdinal(HSTRING string1, HSTRING string2, INT32* result);

// The base of Windows Runtime objects.
enum TrustLevel : int { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };
struct IInspectable : IUnknown {
    virtual HRESULT GetIids(ULONG* iidCount, IID** iids) = 0;
    virtual HRESULT GetRuntimeClassName(HSTRING* className) = 0;
    virtual HRESULT GetTrustLevel(TrustLevel* trustLevel) = 0;

protected:
    ~IInspectable() = default;
};
HX_DEFINE_IID(IInspectable, 0xAF86E2E0, 0xB12D, 0x4C6A, 0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90);
