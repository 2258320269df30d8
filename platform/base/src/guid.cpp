/*
 * Converts GUIDs between the structure and their 38-character braced text, and hashes them. Both
 * parseGuid overloads go through one template, so narrow and UTF-16 text are held to the same
 * layout; formatting builds narrow text first and widens it for the UTF-16 form. Text is written
 * in upper case but read in either case, so a round trip can change the letters' case, not the
 * value.
 */
#include "platform/guid.h"

#include <cstdio>

namespace platform {
namespace {

// Two braces, four dashes and 32 hex digits; the terminating null is not counted.
constexpr size_t kGuidTextLength = 38;

// The whole code unit is compared, never a truncated one, so U+0141 is not taken for 'A' (0x41).
// Anything that is not a hex digit gives -1.
int hexValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Reads `digits` hex digits at `pos`; false when any is not a hex digit.
template <class Char>
bool readHex(std::basic_string_view<Char> text, size_t pos, int digits, uint64_t& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
        int v = hexValue(static_cast<char32_t>(text[pos + i]));
        if (v < 0) return false;
        // Each digit moves the earlier ones up four bits: "1F" gives 1, then 16 + 15 = 31.
        out = (out << 4) | static_cast<uint64_t>(v);
    }
    return true;
}

template <class Char>
std::optional<GUID> parse(std::basic_string_view<Char> text) {
    // This check must come first: every fixed index below relies on the exact length.
    if (text.size() != kGuidTextLength) return std::nullopt;
    if (text[0] != Char('{') || text[37] != Char('}')) return std::nullopt;
    for (size_t dash : {9u, 14u, 19u, 24u})
        if (text[dash] != Char('-')) return std::nullopt;

    GUID g{};
    uint64_t v = 0;
    if (!readHex(text, 1, 8, v)) return std::nullopt;
    g.Data1 = static_cast<uint32_t>(v);
    if (!readHex(text, 10, 4, v)) return std::nullopt;
    g.Data2 = static_cast<uint16_t>(v);
    if (!readHex(text, 15, 4, v)) return std::nullopt;
    g.Data3 = static_cast<uint16_t>(v);
    // Data4: two bytes before the last dash, six after it.
    const size_t starts[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    // The starts jump from 22 to 25 because position 24 holds the last dash.
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, starts[i], 2, v)) return std::nullopt;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    return g;
}

}  // namespace

std::string guidToString(const GUID& g) {
    char buf[kGuidTextLength + 1];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return std::string(buf, kGuidTextLength);
}

std::u16string guidToU16String(const GUID& g) {
    std::string narrow = guidToString(g);
    return std::u16string(narrow.begin(), narrow.end());  // ASCII only
}

std::optional<GUID> parseGuid(std::string_view text) { return parse(text); }
std::optional<GUID> parseGuid(std::u16string_view text) { return parse(text); }

size_t hashGuid(const GUID& g) noexcept {
    // FNV-1a over the fields; ids of one family often differ only in a few bytes.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t byte) {
        h ^= byte;
        h *= 1099511628211ull;
    };
    // Bytes are taken by shifts, lowest first, so the hash does not depend on the machine's byte
    // order: 0x11223344 mixes 44, 33, 22, 11.
    for (int i = 0; i < 4; ++i) mix((g.Data1 >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) mix((g.Data2 >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) mix((g.Data3 >> (8 * i)) & 0xFF);
    for (uint8_t b : g.Data4) mix(b);
    return static_cast<size_t>(h);
}

}  // namespace platform
