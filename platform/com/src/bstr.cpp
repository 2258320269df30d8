// BSTR: [32-bit byte length][characters][zero character], the pointer at the first character.

#include <cstdlib>
#include <cstring>

#include "oleauto_internal.h"
#include "platform/com.h"
#include "platform/oleauto.h"

namespace {
constexpr size_t kPrefix = sizeof(DWORD);
// Byte lengths must fit the 32-bit prefix with room for the terminator.
constexpr size_t kMaxBytes = 0x7FFFFFF0u;
}  // namespace

namespace platform::com::detail {

BSTR AllocBstrBytes(const void* bytes, size_t byteLength) {
    if (byteLength > kMaxBytes) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + byteLength + sizeof(WCHAR) + 1));
    if (!block) return nullptr;
    DWORD prefix = static_cast<DWORD>(byteLength);
    std::memcpy(block, &prefix, kPrefix);
    unsigned char* text = block + kPrefix;
    if (bytes)
        std::memcpy(text, bytes, byteLength);
    else
        std::memset(text, 0, byteLength);
    // Two zero bytes after the text, plus one for an odd byte length.
    std::memset(text + byteLength, 0, sizeof(WCHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}

BSTR CopyBstr(BSTR source) {
    if (!source) return nullptr;
    return AllocBstrBytes(source, SysStringByteLen(source));
}

}  // namespace platform::com::detail

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    size_t length = 0;
    while (psz[length]) ++length;
    if (length > kMaxBytes / sizeof(WCHAR)) return nullptr;
    return platform::com::detail::AllocBstrBytes(psz, length * sizeof(WCHAR));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > kMaxBytes / sizeof(WCHAR)) return nullptr;
    return platform::com::detail::AllocBstrBytes(strIn, static_cast<size_t>(ui) * sizeof(WCHAR));
}

void SysFreeString(BSTR bstrString) {
    if (!bstrString) return;
    std::free(reinterpret_cast<unsigned char*>(bstrString) - kPrefix);
}

UINT SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    DWORD prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
    return prefix;
}

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(WCHAR); }
