// The narrow (UTF-8) registry calls, built on the wide ones.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/strings.h"

namespace {

// A narrow argument as the wide calls take it; null stays null.
class Wide {
public:
    // Pointers from get() and mutableGet() point into text_, so they last as long as this object.
    // A temporary Wide in an argument list lives until the wide call it is passed to has returned.
    explicit Wide(LPCSTR s) {
        if (s) text_ = platform::toUtf16(s);
    }
    LPCWSTR get() const { return text_ ? text_->c_str() : nullptr; }
    LPWSTR mutableGet() { return text_ ? text_->data() : nullptr; }

private:
    // The optional keeps a null argument apart from an empty one: null leaves it unset, while ""
    // gives a pointer to an empty string.
    std::optional<std::u16string> text_;
};

bool isText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Text is converted over its full byte length, so terminators and the separators of REG_MULTI_SZ
// are part of what goes to toUtf8. An odd last byte is dropped: 7 bytes make 3 units.
std::vector<BYTE> toNarrowData(DWORD type, std::vector<BYTE> data) {
    if (!isText(type)) return data;
    std::u16string units(data.size() / 2, u'\0');
    std::memcpy(units.data(), data.data(), units.size() * 2);
    const std::string narrow = platform::toUtf8(units);
    return std::vector<BYTE>(narrow.begin(), narrow.end());
}

// The size is reported before the buffer is looked at, so a null buffer is a size query and a
// short one still learns what it needs. With 5 bytes of data and *size 3, *size becomes 5, the
// buffer stays untouched and the result is ERROR_MORE_DATA.
LONG copyOut(const std::vector<BYTE>& data, LPBYTE buffer, LPDWORD size) {
    if (!size) return ERROR_SUCCESS;
    const DWORD have = *size;
    *size = static_cast<DWORD>(data.size());
    if (!buffer) return ERROR_SUCCESS;
    if (data.size() > have) return ERROR_MORE_DATA;
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    return ERROR_SUCCESS;
}

// On entry *count is the room including the terminator; on success it becomes the length without
// it. For "Run", a count of 3 fails and becomes 4, while a count of 4 copies four bytes and
// becomes 3. The caller must pass a non-null count.
LONG copyNameOut(const std::string& name, LPSTR buffer, LPDWORD count) {
    if (name.size() + 1 > *count) {
        *count = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *count = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Reads a whole value through a wide call that answers ERROR_MORE_DATA with the size it needs.
template <typename Call>
LONG readWhole(Call call, DWORD& type, std::vector<BYTE>& data) {
    DWORD size = 256;
    for (;;) {
        data.resize(size);
        DWORD got = size;
        const LONG st = call(&type, data.data(), &got);
        if (st == static_cast<LONG>(ERROR_MORE_DATA)) {
            // Growing even when the reported size is no larger than the buffer keeps the loop from
            // repeating the same call: from 256, a reported 300 gives 300, and a reported 256
            // gives 512.
            size = got > size ? got : size * 2;
            continue;
        }
        if (st != static_cast<LONG>(ERROR_SUCCESS)) return st;
        data.resize(got);
        return st;
    }
}

std::string narrowName(const WCHAR* name, DWORD length) { return platform::toUtf8(std::u16string_view(name, length)); }

}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    return RegOpenKeyExW(hKey, Wide(lpSubKey).get(), ulOptions, samDesired, phkResult);
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition) {
    Wide cls(lpClass);
    return RegCreateKeyExW(hKey, Wide(lpSubKey).get(), Reserved, cls.mutableGet(), dwOptions, samDesired,
                           lpSecurityAttributes, phkResult, lpdwDisposition);
}

// The narrow size is known only after conversion, so the whole value is read and converted even
// when the caller just asks for its size or passes a short buffer.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    const Wide name(lpValueName);
    DWORD type = 0;
    std::vector<BYTE> data;
    const LONG st = readWhole(
        [&](LPDWORD t, LPBYTE d, LPDWORD s) { return RegQueryValueExW(hKey, name.get(), nullptr, t, d, s); }, type,
        data);
    if (st != static_cast<LONG>(ERROR_SUCCESS)) return st;
    // Set before copyOut so that the caller gets the type along with ERROR_MORE_DATA too.
    if (lpType) *lpType = type;
    return copyOut(toNarrowData(type, std::move(data)), lpData, lpcbData);
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    if (!isText(dwType)) return RegSetValueExW(hKey, Wide(lpValueName).get(), Reserved, dwType, lpData, cbData);
    const std::u16string wide =
        platform::toUtf16(std::string_view(reinterpret_cast<const char*>(lpData), cbData));
    // The wide call counts bytes, not units: four ASCII bytes, terminator included, become four
    // units and a size of 8.
    return RegSetValueExW(hKey, Wide(lpValueName).get(), Reserved, dwType,
                          reinterpret_cast<const BYTE*>(wide.data()), static_cast<DWORD>(wide.size() * 2));
}

LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData) {
    if (pvData && !pcbData) return ERROR_INVALID_PARAMETER;
    // copyOut overwrites *pcbData with the needed size, so the buffer's real size is kept here for
    // zeroing.
    const DWORD capacity = pcbData ? *pcbData : 0;
    auto zeroOnFailure = [&](LONG st) {
        if (st != static_cast<LONG>(ERROR_SUCCESS) && (dwFlags & RRF_ZEROONFAILURE) && pvData && capacity)
            std::memset(pvData, 0, capacity);
        return st;
    };
    const Wide sub(lpSubKey), value(lpValue);
    DWORD type = 0;
    std::vector<BYTE> data;
    const LONG st = readWhole(
        [&](LPDWORD t, LPBYTE d, LPDWORD s) {
            // The wide call fills the temporary vector, so the zeroing flag is taken out here and
            // carried out by zeroOnFailure on the caller's buffer, which covers a failed copyOut
            // as well.
            return RegGetValueW(hkey, sub.get(), value.get(), dwFlags & ~RRF_ZEROONFAILURE, t, d, s);
        },
        type, data);
    if (st != static_cast<LONG>(ERROR_SUCCESS)) return zeroOnFailure(st);
    if (pdwType) *pdwType = type;
    return zeroOnFailure(copyOut(toNarrowData(type, std::move(data)), static_cast<LPBYTE>(pvData), pcbData));
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) { return RegDeleteValueW(hKey, Wide(lpValueName).get()); }

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    WCHAR name[256];
    DWORD nameLength = 256;
    std::u16string cls(64, u'\0');
    DWORD classLength = 0;
    LONG st;
    for (;;) {
        // Both lengths are in and out parameters, so a retry has to restore them.
        nameLength = 256;
        classLength = static_cast<DWORD>(cls.size());
        st = RegEnumKeyExW(hKey, dwIndex, name, &nameLength, nullptr, lpClass ? cls.data() : nullptr,
                           lpClass ? &classLength : nullptr, lpftLastWriteTime);
        // Retries only when the class is what did not fit, such as a reported 100 against 64
        // units. Without lpClass, classLength still equals cls.size(), so the loop ends.
        if (st == static_cast<LONG>(ERROR_MORE_DATA) && classLength > cls.size()) {
            cls.resize(classLength);
            continue;
        }
        break;
    }
    if (st != static_cast<LONG>(ERROR_SUCCESS)) return st;
    st = copyNameOut(narrowName(name, nameLength), lpName, lpcchName);
    // The class is copied even if the name did not fit, so one call reports both needed counts.
    if (lpClass) {
        if (LONG c = copyNameOut(narrowName(cls.data(), classLength), lpClass, lpcchClass)) st = c;
    }
    return st;
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    // Value names have a limit of 16383 characters, so this buffer holds the longest one with its
    // terminator, and ERROR_MORE_DATA can be answered by growing the data alone.
    std::u16string name(16384, u'\0');
    DWORD nameLength = 0;
    DWORD type = 0;
    std::vector<BYTE> data;
    const LONG st = readWhole(
        [&](LPDWORD t, LPBYTE d, LPDWORD s) {
            nameLength = static_cast<DWORD>(name.size());
            return RegEnumValueW(hKey, dwIndex, name.data(), &nameLength, nullptr, t, d, s);
        },
        type, data);
    if (st != static_cast<LONG>(ERROR_SUCCESS)) return st;
    if (lpType) *lpType = type;
    const LONG nameSt = copyNameOut(narrowName(name.data(), nameLength), lpValueName, lpcchValueName);
    const LONG dataSt = copyOut(toNarrowData(type, std::move(data)), lpData, lpcbData);
    // Both copies have run by now, so neither count is skipped; the name's failure goes first.
    return nameSt != static_cast<LONG>(ERROR_SUCCESS) ? nameSt : dataSt;
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime) {
    if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
    std::u16string cls(64, u'\0');
    DWORD classLength = 0;
    DWORD maxSub = 0, maxClass = 0, maxName = 0, maxData = 0;
    LONG st;
    for (;;) {
        classLength = static_cast<DWORD>(cls.size());
        // The class is fetched even without lpClass, because lpcchClass alone asks for its length.
        // The maxima go to locals since they must be scaled for UTF-8, while plain counts go
        // straight to the caller.
        st = RegQueryInfoKeyW(hKey, cls.data(), &classLength, nullptr, lpcSubKeys, &maxSub, &maxClass, lpcValues,
                              &maxName, &maxData, lpcbSecurityDescriptor, lpftLastWriteTime);
        if (st == static_cast<LONG>(ERROR_MORE_DATA)) {
            cls.resize(classLength);
            continue;
        }
        break;
    }
    if (st != static_cast<LONG>(ERROR_SUCCESS)) return st;
    // One UTF-16 unit becomes at most three UTF-8 bytes; text data grows by at most half.
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = maxSub * 3;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = maxClass * 3;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = maxName * 3;
    // Five units are 10 bytes in UTF-16 and up to 15 in UTF-8; this reports 10 + 5 + 1 = 16. The
    // extra one makes up for the half lost when maxData is odd.
    if (lpcbMaxValueLen) *lpcbMaxValueLen = maxData + maxData / 2 + 1;
    const std::string narrow = narrowName(cls.data(), classLength);
    if (lpClass) return copyNameOut(narrow, lpClass, lpcchClass);
    if (lpcchClass) *lpcchClass = static_cast<DWORD>(narrow.size());
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteKeyW(hKey, Wide(lpSubKey).get()); }

LSTATUS RegDeleteKeyExA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved) {
    return RegDeleteKeyExW(hKey, Wide(lpSubKey).get(), samDesired, Reserved);
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return RegDeleteTreeW(hKey, Wide(lpSubKey).get()); }
