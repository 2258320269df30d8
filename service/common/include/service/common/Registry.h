#pragma once
// Registry, text and version utilities of the service host and its modules.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"
#include "service/common/Win32Exception.h"

namespace quorin::win32 {

class RegistrySubKeys;

// An open key, closed when the last copy goes; an empty key (default-made) has no handle and no
// path. Every failure throws Win32Exception with the failing call's name and the system's status.
// Threads: a key object is used by one thread at a time; copies share the handle.
class RegistryKey {
public:
    RegistryKey() = default;
    // HKEY_LOCAL_MACHINE\path: all access when writable, else read; the 64-bit view unless the
    // process's default view is kept. "RegOpenKeyEx" on failure.
    RegistryKey(const std::u16string& path, bool writable, bool keepDefaultView = false);
    // The same under another root.
    RegistryKey(HKEY root, const std::u16string& path, bool writable, bool keepDefaultView);
    // HKEY_LOCAL_MACHINE\path with exactly that access mask, in the process's native view.
    RegistryKey(const std::u16string& path, REGSAM access);

    HKEY Handle() const { return m_key ? *m_key : nullptr; }
    const std::u16string& Path() const { return m_path; }

    // A REG_DWORD or a 4-byte REG_BINARY; anything else (also a missing value): "RegQueryValueEx".
    DWORD ReadNumber(const std::u16string& name) const;
    // The value's type and bytes.
    struct Value {
        DWORD type = REG_NONE;
        std::vector<unsigned char> bytes;
    };
    Value ReadValue(const std::u16string& name) const;
    // REG_SZ only (another type: "RegQueryValueEx" with error 2), up to its first zero unit.
    std::u16string ReadText(const std::u16string& name) const;
    // A walk over the immediate sub-keys, each opened with `access` plus enumeration; with a
    // filter (an ECMAScript regular expression), only names in which it finds a match.
    RegistrySubKeys SubKeys(REGSAM access, const std::u16string* filter = nullptr) const;

private:
    std::shared_ptr<HKEY> m_key;
    std::u16string m_path;
};

// Input iteration over the sub-keys of one key, in the registry's enumeration order. Two
// positions are equal when their current keys' paths are; the end has an empty path.
class RegistrySubKeyIterator {
public:
    using value_type = RegistryKey;
    using difference_type = std::ptrdiff_t;

    RegistrySubKeyIterator() = default;
    // "RegQueryInfoKey" when the parent cannot be asked; no sub-keys: at the end at once, without
    // an enumeration call.
    RegistrySubKeyIterator(RegistryKey parent, REGSAM access, const std::u16string* filter);

    const RegistryKey& operator*() const { return m_current; }
    const RegistryKey* operator->() const { return &m_current; }
    // "RegEnumKeyEx" on any failure but the end; a sub-key that cannot be opened throws its open's
    // exception.
    RegistrySubKeyIterator& operator++();
    bool operator==(const RegistrySubKeyIterator& other) const { return m_current.Path() == other.m_current.Path(); }

private:
    RegistryKey m_parent;
    DWORD m_index = static_cast<DWORD>(-1);
    RegistryKey m_current;
    REGSAM m_access = 0;
    DWORD m_nameLength = 0;  // the longest sub-key name plus one
    std::u16string m_filter;
    bool m_useFilter = false;
};

class RegistrySubKeys {
public:
    RegistrySubKeys(RegistryKey parent, REGSAM access, const std::u16string* filter)
        : m_parent(std::move(parent)), m_access(access), m_filter(filter ? *filter : std::u16string()),
          m_useFilter(filter != nullptr) {}
    RegistrySubKeyIterator begin() const {
        return RegistrySubKeyIterator(m_parent, m_access, m_useFilter ? &m_filter : nullptr);
    }
    RegistrySubKeyIterator end() const { return {}; }

private:
    RegistryKey m_parent;
    REGSAM m_access;
    std::u16string m_filter;
    bool m_useFilter;
};

}  // namespace quorin::win32

// UTF-16 <-> UTF-8 of the whole string (its stored length, zeros included); input that cannot be
// converted gives an empty result.
std::string WideToUtf8(const std::u16string& text);
std::u16string Utf8ToWide(const std::string& text);

// A counted handle of a module, released when the object goes. By default the module that holds
// this code; any address inside another module names that one.
class ModuleHandle {
public:
    ModuleHandle();
    explicit ModuleHandle(const void* addressInModule);
    ~ModuleHandle();
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;

    HMODULE Get() const { return m_module; }
    // The resource's bytes; throws Win32Exception naming the failing step ("FindResourceEx",
    // "LoadResource", "SizeofResource", "LockResource").
    std::vector<unsigned char> LoadResourceData(LPCWSTR type, LPCWSTR name) const;
    // The product version text of the version resource without blanks and with ',' as '.'; "0.0.0"
    // when the resource holds no "\StringFileInfo\040904b0\ProductVersion".
    std::u16string ProductVersion() const;

private:
    HMODULE m_module = nullptr;
};

// The module's full path, also when longer than MAX_PATH; throws Win32Exception("GetModuleFileName") when
// the module has none.
std::u16string ModuleFileName(HMODULE module);
// The path up to, not including, its last '/' or '\'; empty when it has neither.
std::u16string PathFolder(const std::u16string& path);
// The folder of the module's file.
std::u16string ModuleFolder(HMODULE module);
