#include "service/common/Registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/process.h"
#include "platform/strings.h"

namespace quorin::win32 {

RegistryKey::RegistryKey(const std::u16string& path, bool writable, bool keepDefaultView) : m_path(path) {
    REGSAM access = writable ? KEY_ALL_ACCESS : KEY_READ;
    if (!keepDefaultView) access |= KEY_WOW64_64KEY;
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS) throw Win32Exception("RegOpenKeyEx", static_cast<DWORD>(status));
    // The cell owns the handle from here on, so nothing leaks if the holder cannot be built.
    try {
        m_key = std::shared_ptr<HKEY>(new HKEY(key), [](HKEY* cell) {
            if (*cell) RegCloseKey(*cell);
            delete cell;
        });
    } catch (...) {
        RegCloseKey(key);
        throw;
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
