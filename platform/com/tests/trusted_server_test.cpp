// The path rule's table through in-process server activation: a library the registry names is
// loaded only when no other user can change it; relative paths are refused before the rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/comptr.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "test_objects.h"
#include "trust_cases.h"

namespace {

class TrustedServer : public ::testing::TestWithParam<trusttest::Case> {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time out of each
        // other's registry.
        registry_ = std::filesystem::path(::testing::TempDir()) / ("hx-com-trust-" + std::to_string(::getpid()));
        std::filesystem::remove_all(registry_);
        ::setenv("HX_REGISTRY_PATH", registry_.c_str(), 1);
        // The registry path is set before COM starts, so no activation can look at another
        // registry.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        ::unsetenv("HX_REGISTRY_PATH");
        std::filesystem::remove_all(registry_);
        // The lock file sits beside the registry path, not under it, so remove_all does not reach
        // it.
        std::filesystem::remove(registry_.string() + ".lock");
    }
    std::filesystem::path registry_;
};

TEST_P(TrustedServer, LoadsOnlyLibrariesNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    trusttest::Layout layout(HX_COM_TEST_SERVER);
    const std::string path = c.make(layout);
    const std::u16string key = u"CLSID\\" + platform::guidToU16String(CLSID_TestWidget) + u"\\InprocServer32";
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    const std::u16string text = platform::toUtf16(path);
    // The size is in bytes and counts the terminator: a 10-character path is written as 22 bytes
    // with 2-byte characters.
    ASSERT_EQ(RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(handle);

    ATL::CComPtr<ITestWidget> widget;
    const HRESULT hr = CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_ITestWidget,
                                        reinterpret_cast<void**>(&widget));
    // A case expects a load only if its file is trusted and its path is absolute; a relative path
    // must fail even when the file itself would pass.
    if (c.trusted && path.front() == '/') {
        ASSERT_EQ(hr, S_OK);
        LONG sum = 0;
        // A real call shows that the pointer leads to a working object, not just that activation
        // reported success.
        EXPECT_EQ(widget->Add(2, 3, &sum), S_OK);
        EXPECT_EQ(sum, 5);
    } else {
        // Either error counts as a refusal, and the pointer must stay null with both.
        EXPECT_TRUE(hr == E_ACCESSDENIED || hr == CO_E_DLLNOTFOUND) << std::hex << hr;
        EXPECT_FALSE(widget);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedServer, ::testing::ValuesIn(trusttest::PathCases()),
                         trusttest::CaseName());

}  // namespace
