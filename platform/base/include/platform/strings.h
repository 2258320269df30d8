#pragma once
// UTF-8 <-> UTF-16 conversion and helpers for NUL-terminated 16-bit strings (WCHAR is char16_t,
// so the C library's wide-string functions do not apply).
//
// Two conversion flavours: the strict ones give no value for invalid input (a stray continuation
// byte, an overlong or truncated sequence, an encoded surrogate, a value above U+10FFFF, an unpaired
// surrogate); the lenient ones replace each invalid piece with U+FFFD and never fail.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform {

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);
std::optional<std::string> utf16ToUtf8(std::u16string_view utf16);

std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);
// A null pointer converts to an empty string.
std::u16string toUtf16(const char* utf8);
std::string toUtf8(const WCHAR* utf16);

size_t wcslen(const WCHAR* s);
size_t wcsnlen(const WCHAR* s, size_t maxCount);
int wcscmp(const WCHAR* a, const WCHAR* b);
int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
// Case-insensitive over ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; other
// characters compare by value.
int wcsicmp(const WCHAR* a, const WCHAR* b);
int compareNoCase(std::u16string_view a, std::u16string_view b);
WCHAR toUpper(WCHAR c);

// Copies src into a fixed record field of `capacity` characters, always NUL-terminated when
// capacity > 0. Returns false (and copies the part that fits) when src is too long.
bool copyString(WCHAR* dst, size_t capacity, std::u16string_view src);

// The entries of a multi-string (REG_MULTI_SZ: UTF-16LE strings, each ending in a NUL, an empty
// one ending the list) stored in `size` bytes, never read past them; a last entry without its NUL
// counts too.
std::vector<std::u16string> multiStringEntries(const BYTE* bytes, size_t size);

// `path` without the '/' it ends with, however many; "/" stays.
void trimTrailingSlashes(std::string& path);

}  // namespace platform

// Win32-shaped conversions. CP_ACP and CP_UTF8 both mean UTF-8 here. Without the strictness flag
// invalid input becomes U+FFFD; the default-character arguments must be null, as for UTF-8.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// srcLen -1 means NUL-terminated (the NUL is converted and counted). dstLen 0 asks for the size.
// Failure returns 0 with ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER or
// ERROR_NO_UNICODE_TRANSLATION as the last error.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);
int lstrlenW(LPCWSTR s);
