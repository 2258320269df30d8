#include "service/common/Registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
// GCC 12 reports the regular expression library's own state as maybe uninitialised (its bug 105562).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "platform/process.h"
#include "platform/strings.h"

namespace quorin::win32 {

namespace {

std::shared_ptr<HKEY> OpenKey(HKEY root, const std::u16string& path, REGSAM access) {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(root, path.c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) throw Win32Exception("RegOpenKeyEx", static_cast<DWORD>(status));
    // The cell owns the handle from here on, so nothing leaks if the holder cannot be built.
    try {
        return std::shared_ptr<HKEY>(new HKEY(key), [](HKEY* cell) {
            if (*cell) RegCloseKey(*cell);
            delete cell;
        });
    } catch (...) {
        RegCloseKey(key);
        throw;
    }
}

REGSAM OpenAccess(bool writable, bool keepDefaultView) {
    REGSAM access = writable ? KEY_ALL_ACCESS : KEY_READ;
    if (!keepDefaultView) access |= KEY_WOW64_64KEY;
    return access;
}

bool NameMatches(const std::u16string& name, const std::u16string& pattern) {
    return std::regex_search(std::wstring(name.begin(), name.end()),
                             std::wregex(std::wstring(pattern.begin(), pattern.end())));
}

[[noreturn]] void ThrowQuery(LSTATUS status) { throw Win32Exception("RegQueryValueEx", static_cast<DWORD>(status)); }

}  // namespace

RegistryKey::RegistryKey(const std::u16string& path, bool writable, bool keepDefaultView)
    : RegistryKey(HKEY_LOCAL_MACHINE, path, writable, keepDefaultView) {}

RegistryKey::RegistryKey(HKEY root, const std::u16string& path, bool writable, bool keepDefaultView)
    : m_key(OpenKey(root, path, OpenAccess(writable, keepDefaultView))), m_path(path) {}

RegistryKey::RegistryKey(const std::u16string& path, REGSAM access)
    : m_key(OpenKey(HKEY_LOCAL_MACHINE, path, access)), m_path(path) {}

DWORD RegistryKey::ReadNumber(const std::u16string& name) const {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status = RegGetValueW(Handle(), nullptr, name.c_str(), RRF_RT_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) ThrowQuery(status);
    return value;
}

RegistryKey::Value RegistryKey::ReadValue(const std::u16string& name) const {
    Value value;
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(Handle(), name.c_str(), nullptr, &value.type, nullptr, &size);
    if (status != ERROR_SUCCESS) ThrowQuery(status);
    value.bytes.assign(size, 0);
    status = RegQueryValueExW(Handle(), name.c_str(), nullptr, &value.type, value.bytes.data(), &size);
    if (status != ERROR_SUCCESS) ThrowQuery(status);
    value.bytes.resize(size);  // a value that shrank in between
    return value;
}

std::u16string RegistryKey::ReadText(const std::u16string& name) const {
    const Value value = ReadValue(name);
    if (value.type != REG_SZ) ThrowQuery(ERROR_FILE_NOT_FOUND);
    std::u16string text(value.bytes.size() / sizeof(char16_t), u'\0');
    if (!text.empty()) std::memcpy(text.data(), value.bytes.data(), text.size() * sizeof(char16_t));
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

RegistrySubKeys RegistryKey::SubKeys(REGSAM access, const std::u16string* filter) const {
    return RegistrySubKeys(*this, access, filter);
}

RegistrySubKeyIterator::RegistrySubKeyIterator(RegistryKey parent, REGSAM access, const std::u16string* filter)
    : m_parent(std::move(parent)), m_access(access | KEY_ENUMERATE_SUB_KEYS),
      m_filter(filter ? *filter : std::u16string()), m_useFilter(filter != nullptr) {
    DWORD count = 0, longest = 0;
    const LSTATUS status = RegQueryInfoKeyW(m_parent.Handle(), nullptr, nullptr, nullptr, &count, &longest, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) throw Win32Exception("RegQueryInfoKey", static_cast<DWORD>(status));
    m_nameLength = longest + 1;
    if (count > 0) ++*this;
}

RegistrySubKeyIterator& RegistrySubKeyIterator::operator++() {
    for (;;) {
        ++m_index;
        std::u16string name(m_nameLength, u'\0');
        DWORD length = m_nameLength;
        const LSTATUS status =
            RegEnumKeyExW(m_parent.Handle(), m_index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) {
            m_index = static_cast<DWORD>(-1);
            m_current = RegistryKey();
            return *this;
        }
        if (status != ERROR_SUCCESS) throw Win32Exception("RegEnumKeyEx", static_cast<DWORD>(status));
        name.resize(length);
        if (m_useFilter && !NameMatches(name, m_filter)) continue;
        m_current = RegistryKey(m_parent.Path() + u"\\" + name, m_access);
        return *this;
    }
}

}  // namespace quorin::win32

std::string WideToUtf8(const std::u16string& text) {
    if (text.empty() || text.size() > 0x7FFFFFFF) return {};
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string result(static_cast<size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(),
                            length, nullptr, nullptr) != length)
        return {};
    return result;
}

std::u16string Utf8ToWide(const std::string& text) {
    if (text.empty() || text.size() > 0x7FFFFFFF) return {};
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return {};
    std::u16string result(static_cast<size_t>(length), u'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), result.data(),
                            length) != length)
        return {};
    return result;
}

namespace {
void moduleMarker() {}
}  // namespace

ModuleHandle::ModuleHandle() : ModuleHandle(reinterpret_cast<const void*>(&moduleMarker)) {}

ModuleHandle::ModuleHandle(const void* addressInModule) {
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(addressInModule), &m_module))
        throw quorin::win32::Win32Exception("GetModuleHandleEx", GetLastError());
}

ModuleHandle::~ModuleHandle() {
    if (m_module) FreeLibrary(m_module);
}

std::vector<unsigned char> ModuleHandle::LoadResourceData(LPCWSTR type, LPCWSTR name) const {
    using quorin::win32::Win32Exception;
    HRSRC info = FindResourceExW(m_module, type, name, 0);
    if (!info) throw Win32Exception("FindResourceEx", GetLastError());
    HGLOBAL data = LoadResource(m_module, info);
    if (!data) throw Win32Exception("LoadResource", GetLastError());
    const DWORD size = SizeofResource(m_module, info);
    if (size == 0) throw Win32Exception("SizeofResource", GetLastError());
    const void* bytes = LockResource(data);
    if (!bytes) throw Win32Exception("LockResource", GetLastError());
    const auto* begin = static_cast<const unsigned char*>(bytes);
    return std::vector<unsigned char>(begin, begin + size);
}

std::u16string ModuleHandle::ProductVersion() const {
    const std::vector<unsigned char> block = LoadResourceData(RT_VERSION, MAKEINTRESOURCEW(VS_VERSION_INFO));
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length) || !value)
        return u"0.0.0";
    std::u16string text(static_cast<const WCHAR*>(value), platform::wcsnlen(static_cast<const WCHAR*>(value), length));
    std::erase_if(text, [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; });
    std::replace(text.begin(), text.end(), u',', u'.');
    return text;
}

std::u16string ModuleFileName(HMODULE module) {
    // A path longer than MAX_PATH is read whole: a cut one would name another folder.
    for (DWORD size = MAX_PATH;; size *= 2) {
        std::u16string path(size, u'\0');
        const DWORD length = GetModuleFileNameW(module, path.data(), size);
        if (length == 0) throw quorin::win32::Win32Exception("GetModuleFileName", GetLastError());
        if (length < size || size >= 32768) {
            path.resize(std::min<DWORD>(length, size - 1));
            return path;
        }
    }
}

std::u16string PathFolder(const std::u16string& path) {
    const size_t separator = path.find_last_of(u"/\\");
    return separator == std::u16string::npos ? std::u16string() : path.substr(0, separator);
}

std::u16string ModuleFolder(HMODULE module) { return PathFolder(ModuleFileName(module)); }
