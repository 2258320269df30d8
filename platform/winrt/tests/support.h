#pragma once
// Helpers of the stand-in's tests: factories by name, boxes and sets, a private registry.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/winrt_foundation.h"

namespace winrt_test {

template <class I>
ATL::CComPtr<I> Factory(std::u16string_view name) {
    ATL::CComPtr<I> factory;
    EXPECT_EQ(platform::winrt::GetActivationFactory(name, &factory), S_OK);
    return factory;
}

inline ATL::CComPtr<ABI::Windows::Foundation::IPropertyValueStatics> Values() {
    return Factory<ABI::Windows::Foundation::IPropertyValueStatics>(u"Windows.Foundation.PropertyValue");
}

inline ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> NewSet() {
    ATL::CComPtr<IInspectable> made;
    EXPECT_EQ(RoActivateInstance(platform::winrt::HString(u"Windows.Foundation.Collections.PropertySet").Get(), &made), S_OK);
    ATL::CComPtr<ABI::Windows::Foundation::Collections::IPropertySet> set;
    if (made) made->QueryInterface(&set);
    return set;
}

// Names `path` as the library of the runtime class `name`.
inline void RegisterComponent(const std::u16string& name, const std::string& path) {
    const std::u16string key = u"Software\\WindowsRuntime\\ActivatableClassId\\" + name;
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    const std::u16string text = platform::toUtf16(path);
    ASSERT_EQ(RegSetValueExW(handle, u"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

// A registry of the test's own.
class RegistryScope {
public:
    RegistryScope() {
        dir_ = std::filesystem::temp_directory_path() /
               ("hx_winrt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_));
        std::filesystem::create_directories(dir_);
        ::setenv("HX_REGISTRY_PATH", (dir_ / "registry").c_str(), 1);
    }
    ~RegistryScope() {
        ::unsetenv("HX_REGISTRY_PATH");
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    std::filesystem::path dir_;
    static inline int counter_ = 0;
};

}  // namespace winrt_test
