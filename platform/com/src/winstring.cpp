// Windows Runtime strings: a length and the characters, zero-terminated.

#include "platform/winstring.h"

#include <cstring>
#include <new>

// Keeps each string in one heap block: the length, then the characters and a terminating zero. The
// empty string is a null handle, which the functions here accept as input. Duplicating makes a
// separate block, so each handle that is created or duplicated needs its own WindowsDeleteString.
struct HSTRING__ {
    UINT32 length;
    WCHAR text[1];
};

HRESULT WindowsCreateString(LPCWSTR source, UINT32 length, HSTRING* string) {
    if (!string) return E_INVALIDARG;
    *string = nullptr;
    if (!source && length) return E_POINTER;
    if (length == 0) return S_OK;
    // The one character inside the struct leaves room for the terminating zero.
    void* memory = ::operator new(sizeof(HSTRING__) + size_t(length) * sizeof(WCHAR), std::nothrow);
    if (!memory) return E_OUTOFMEMORY;
    auto* made = static_cast<HSTRING__*>(memory);
    made->length = length;
    std::memcpy(made->text, source, size_t(length) * sizeof(WCHAR));
    made->text[length] = 0;
    *string = made;
    return S_OK;
}

HRESULT WindowsDeleteString(HSTRING string) {
    ::operator delete(string);
    return S_OK;
}

LPCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length) {
    if (length) *length = string ? string->length : 0;
    return string ? string->text : u"";
}

UINT32 WindowsGetStringLen(HSTRING string) { return string ? string->length : 0; }

HRESULT WindowsDuplicateString(HSTRING string, HSTRING* newString) {
    if (!newString) return E_INVALIDARG;
    return WindowsCreateString(string ? string->text : nullptr, string ? string->length : 0, newString);
}

// Compares code units by number, without regard to language; if one string begins the other, the
// shorter is less: "ab" against "abc" gives -1.
HRESULT WindowsCompareStringOrdinal(HSTRING string1, HSTRING string2, INT32* result) {
    if (!result) return E_INVALIDARG;
    const UINT32 a = WindowsGetStringLen(string1), b = WindowsGetStringLen(string2);
    const WCHAR* x = WindowsGetStringRawBuffer(string1, nullptr);
    const WCHAR* y = WindowsGetStringRawBuffer(string2, nullptr);
    for (UINT32 i = 0; i < a && i < b; ++i)
        if (x[i] != y[i]) {
            *result = x[i] < y[i] ? -1 : 1;
            return S_OK;
        }
    *result = a == b ? 0 : (a < b ? -1 : 1);
    return S_OK;
}
