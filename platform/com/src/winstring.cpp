// Windows Runtime strings: a length and the characters, zero-terminated.

#include "platform/winstring.h"

#include <cstring>
#include <new>

struct HSTRING__ {
    UINT32 length;
    WCHAR text[1];
};

HRESULT WindowsCreateString(LPCWSTR source, UINT32 length, HSTRING* string) {
    if (!string) return E_INVALIDARG;
    *string = nullptr;
    if (!source && length) return E_POINTER;
    if (length == 0) return S_OK;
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
