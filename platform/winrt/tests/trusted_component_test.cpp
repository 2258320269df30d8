// The path rule's table through activation by class name: a component is loaded only when no
// other user can change it; relative paths are refused before the rule.
#include <gtest/gtest.h>

#include <string>

#include "platform/winrt_foundation.h"
#include "support.h"
#include "trust_cases.h"

namespace {

class TrustedComponent : public ::testing::TestWithParam<trusttest::Case> {
protected:
    winrt_test::RegistryScope registry_;
};

TEST_P(TrustedComponent, LoadsOnlyComponentsNoOtherUserCanChange) {
    const trusttest::Case& c = GetParam();
    if (const std::string why = trusttest::SkipReason(c); !why.empty()) GTEST_SKIP() << why;
    trusttest::Layout layout(HX_WINRT_TEST_COMPONENT);
    const std::string path = c.make(layout);
    winrt_test::RegisterComponent(u"HxTest.FrameSourceManager", path);
    ATL::CComPtr<IActivationFactory> factory;
    const HRESULT hr = platform::winrt::GetActivationFactory(u"HxTest.FrameSourceManager", &factory);
    if (c.trusted && path.front() == '/') {
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(factory);
    } else {
        EXPECT_TRUE(hr == E_ACCESSDENIED || hr == REGDB_E_CLASSNOTREG) << std::hex << hr;
        EXPECT_FALSE(factory);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedComponent, ::testing::ValuesIn(trusttest::PathCases()),
                         trusttest::CaseName());

}  // namespace
