#pragma once
// GUID ordering, hashing and the registry text form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Field by field, so that sorted containers list ids the way their text sorts.
constexpr std::strong_ordering operator<=>(const GUID& a, const GUID& b) {
    if (auto c = a.Data1 <=> b.Data1; c != 0) return c;
    if (auto c = a.Data2 <=> b.Data2; c != 0) return c;
    if (auto c = a.Data3 <=> b.Data3; c != 0) return c;
    for (int i = 0; i < 8; ++i)
        if (auto c = a.Data4[i] <=> b.Data4[i]; c != 0) return c;
    return std::strong_ordering::equal;
}

namespace platform {

// Upper-case registry form with braces, 38 characters.
std::string guidToString(const GUID& guid);
std::u16string guidToU16String(const GUID& guid);

// Accepts exactly the registry form (braces required, hex digits in either case); anything else
// gives no value.
std::optional<GUID> parseGuid(std::string_view text);
std::optional<GUID> parseGuid(std::u16string_view text);

size_t hashGuid(const GUID& guid) noexcept;

}  // namespace platform

template <>
struct std::hash<GUID> {
    size_t operator()(const GUID& guid) const noexcept { return platform::hashGuid(guid); }
};
