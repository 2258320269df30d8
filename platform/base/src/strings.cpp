/*
 * Converts text between UTF-8 and UTF-16 and supplies string helpers that count in 16-bit units.
 * Each conversion loops over its input, decoding one code point at a time and appending it in the
 * other encoding. A strict conversion stops at the first invalid piece, while a lenient one puts
 * U+FFFD in its place. The Windows-style functions at the end check their arguments, run the same
 * conversions and share one last step that either reports the needed size or copies the result.
 * Failures there are reported as 0 plus a last error.
 */
#include "platform/strings.h"

#include <cstring>

#include "platform/errors.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so it can't be confused with a decoded code point. U+FFFD can't serve as
// the marker because it may legitimately occur in the input, even in strict mode.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return b >= lo && b <= hi;
}

// Decodes one code point at `i` and advances past it. An invalid sequence gives kInvalid and
// advances past its longest valid beginning (at least one byte), so each broken piece costs one
// replacement character and the byte that broke it is read again.
char32_t decodeUtf8(std::string_view s, size_t& i) {
    // The caller must ensure that i is inside s.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    char32_t cp = 0;
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte sequences start at C2. Those
    // two, stray continuation bytes and F5 to FF end in the last branch, which skips one byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        if (b0 == 0xED) hi = 0x9F;       // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        if (b0 == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
        ++i;
        return kInvalid;
    }
    size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        // For E2 82 41 the byte 82 is accepted and 41 is not, so i stops at 41: one invalid piece,
        // then the letter A is decoded normally.
        if (j >= s.size() || !isContinuation(static_cast<unsigned char>(s[j]), k == 0 ? lo : 0x80, k == 0 ? hi : 0xBF)) {
            i = j;
            return kInvalid;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
    }
    i = j;
    return cp;
}

char32_t decodeUtf16(std::u16string_view s, size_t& i) {
    const char16_t u = s[i++];
    if (u < 0xD800 || u > 0xDFFF) return u;
    if (u >= 0xDC00) return kInvalid;  // low surrogate without a high one
    // Only the high surrogate has been consumed here, so the unit after it is decoded on its own
    // next time.
    if (i >= s.size() || s[i] < 0xDC00 || s[i] > 0xDFFF) return kInvalid;
    const char16_t low = s[i++];
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00);
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // Subtracting 0x10000 leaves at most 20 bits, ten for each surrogate.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Does not check for surrogate values; decodeUtf16 reports unpaired ones as kInvalid, so they
// don't get this far.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Returns false on the first invalid piece when strict, else replaces it.
bool convert(std::string_view in, std::u16string& out, bool strict) {
    out.clear();
    // Enough for the whole result: one to three bytes become one unit, four bytes become two, and
    // an invalid piece of at least one byte becomes one.
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp = decodeUtf8(in, i);
        if (cp == kInvalid) {
            if (strict) return false;
            cp = kReplacement;
        }
        appendUtf16(out, cp);
    }
    return true;
}

bool convert(std::u16string_view in, std::string& out, bool strict) {
    out.clear();
    // Only a starting size, since one unit can need three bytes.
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        char32_t cp = decodeUtf16(in, i);
        if (cp == kInvalid) {
            if (strict) return false;
            cp = kReplacement;
        }
        appendUtf8(out, cp);
    }
    return true;
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // On failure the text converted so far is dropped, so callers get a complete result or none.
    if (!convert(utf8, out, true)) return std::nullopt;
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    if (!convert(utf16, out, true)) return std::nullopt;
    return out;
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    convert(utf8, out, false);
    return out;
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    convert(utf16, out, false);
    return out;
}

// The pointer forms treat null as empty text and stop at the first NUL; the view forms convert
// embedded NULs like other characters.
std::u16string toUtf16(const char* utf8) { return utf8 ? toUtf16(std::string_view(utf8)) : std::u16string(); }
std::string toUtf8(const WCHAR* utf16) { return utf16 ? toUtf8(std::u16string_view(utf16)) : std::string(); }

size_t wcslen(const WCHAR* s) { return std::char_traits<char16_t>::length(s); }

// Checks the count before reading, so a buffer of maxCount units needs no terminator.
size_t wcsnlen(const WCHAR* s, size_t maxCount) {
    size_t n = 0;
    while (n < maxCount && s[n] != 0) ++n;
    return n;
}

// Orders by unsigned 16-bit value, not by code point or language rules.
int wcscmp(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}

// Maps one unit to one unit by fixed ranges, so the length never changes. Whatever lies outside
// the ranges, surrogates included, comes back as it is.
WCHAR toUpper(WCHAR c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 0x20) : c;
    // F7 is the division sign and has no capital; subtracting 0x20 would turn it into the
    // multiplication sign.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A: pairs start on even code points except in two runs that start on odd ones.
        const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // Without this exit the parity rule would turn U+0149 into U+0148 and U+017F into U+017E,
        // which are different letters.
        if (c == 0x138 || c == 0x149 || c == 0x178 || c == 0x17F) return c;
        // U+0101 is odd and becomes U+0100, while U+013A lies in an odd-starting run, is even and
        // becomes U+0139.
        const bool isLower = oddUpper ? (c % 2 == 0) : (c % 2 == 1);
        return isLower ? static_cast<WCHAR>(c - 1) : c;
    }
    // Final sigma U+03C2 shares the capital U+03A3 with U+03C3, so both forms compare equal; the
    // plain offset would give the unassigned U+03A2.
    if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? WCHAR(0x3A3) : static_cast<WCHAR>(c - 0x20);
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return static_cast<WCHAR>(c - 0x25);
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return static_cast<WCHAR>(c - 0x3F);
    if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 0x50);
    return c;
}

// Compares capitals, which affects order as well as equality: "a" counts as 0x41 and so sorts
// before "_" at 0x5F. When one text is the beginning of the other, the shorter comes first.
int compareNoCase(std::u16string_view a, std::u16string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const WCHAR x = toUpper(a[i]), y = toUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int wcsicmp(const WCHAR* a, const WCHAR* b) { return compareNoCase(a, b); }

// The capacity counts units including the NUL. Text that is too long is cut but still terminated:
// "abcd" with capacity 4 stores "abc" and returns false.
bool copyString(WCHAR* dst, size_t capacity, std::u16string_view src) {
    if (capacity == 0) return false;  // not even the NUL fits
    const size_t n = src.size() < capacity - 1 ? src.size() : capacity - 1;
    std::memcpy(dst, src.data(), n * sizeof(WCHAR));
    dst[n] = 0;
    return n == src.size();
}

std::vector<std::u16string> multiStringEntries(const BYTE* bytes, size_t size) {
    std::vector<std::u16string> out;
    std::u16string current;
    for (size_t i = 0; i + 1 < size; i += 2) {
        // Builds each little-endian unit from single bytes, so the data needs no alignment. A
        // leftover odd byte at the end is ignored.
        const char16_t c = char16_t(bytes[i] | (bytes[i + 1] << 8));
        if (c == u'\0') {
            // An empty entry marks the end of the list; bytes after it are not read.
            if (current.empty()) break;
            out.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is cleared before the next entry
            // is collected.
            current.clear();
        } else {
            current += c;
        }
    }
    // Keeps a last entry that has no terminator.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Leaves at least one character, so "/" stays the root and "//" becomes "/".
void trimTrailingSlashes(std::string& path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
}

}  // namespace platform

namespace {

// Both code pages mean UTF-8 here: the conversions don't look at the value again after this check.
bool knownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

// The common end of both conversions: the needed count when dstLen is 0, else the copy if it fits.
template <class Text, class Char>
int copyConverted(const Text& out, Char* dst, int dstLen) {
    if (out.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    const int needed = static_cast<int>(out.size());
    if (dstLen == 0) return needed;
    if (needed > dstLen) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(dst, out.data(), out.size() * sizeof(Char));
    return needed;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
    // Empty input is refused, and other input yields at least one unit, so a return of 0 always
    // means failure.
    if (!knownCodePage(codePage) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && dst == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminator is converted and counted, so "ab" gives 3. With an explicit length no
    // NUL is added.
    const size_t len = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
    std::u16string out;
    std::string_view in(src, len);
    if (flags & MB_ERR_INVALID_CHARS) {
        auto strict = platform::utf8ToUtf16(in);
        if (!strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        out = std::move(*strict);
    } else {
        out = platform::toUtf16(in);
    }
    return copyConverted(out, dst, dstLen);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    // A caller's own default character can't be honoured, because invalid units become U+FFFD, so
    // asking for one is an error.
    if (!knownCodePage(codePage) || src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 ||
        (dstLen > 0 && dst == nullptr) || defaultChar != nullptr || usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const size_t len = srcLen == -1 ? platform::wcslen(src) + 1 : static_cast<size_t>(srcLen);
    std::string out;
    std::u16string_view in(src, len);
    if (flags & WC_ERR_INVALID_CHARS) {
        auto strict = platform::utf16ToUtf8(in);
        if (!strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        out = std::move(*strict);
    } else {
        out = platform::toUtf8(in);
    }
    return copyConverted(out, dst, dstLen);
}

int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(platform::wcslen(s)) : 0; }
