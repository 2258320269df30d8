#pragma once
// Registry, text and version utilities of the service host and its modules.

#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"
#include "service/common/Win32Exception.h"

namespace quorin::win32 {

// An open key under HKEY_LOCAL_MACHINE, closed when the last copy goes. Construction opens it (all
// access when writable, else read; the 64-bit view unless the process's default view is kept) and
// throws Win32Exception("RegOpenKeyEx", error) when that fails.
class RegistryKey {
public:
    RegistryKey(const std::u16string& path, bool writable, bool keepDefaultView = false);

    HKEY Handle() const { return *m_key; }
    const std::u16string& Path() const { return m_path; }

private:
    std::shared_ptr<HKEY> m_key;
    std::u16string m_path;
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
