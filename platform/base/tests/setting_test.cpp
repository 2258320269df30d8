// A number setting from the environment: what is taken, and what is refused with the fallback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/setting.h"

namespace {

constexpr const char* kName = "HX_SETTING_TEST_NUMBER";

// Unset and empty text quietly give the fallback 7; a refused text gives 7 as well, but with a
// message that quotes it.
TEST(NumberSetting, TakesANumberInItsRangeAndRefusesAnyOtherText) {
    struct Case {
        const char* text;  // null: unset
        uint64_t value;
        bool refused;
    };
    // Both ends of the range count: 1 and 100 are taken, 0 and 101 refused. "12x" is refused
    // although it starts with a number, and the row of nines is more than uint64_t can hold.
    const Case cases[] = {
        {nullptr, 7, false},
        {"", 7, false},
        {"1", 1, false},
        {"5", 5, false},
        {"100", 100, false},
        {"0", 7, true},
        {"101", 7, true},
        {"12x", 7, true},
        {"x", 7, true},
        {"-1", 7, true},
        {"99999999999999999999999", 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text)
            ::setenv(kName, c.text, 1);
        else
            ::unsetenv(kName);
        const platform::NumberSetting setting = platform::ReadNumberSetting(kName, 1, 100, 7);
        EXPECT_EQ(setting.value, c.value);
        // The text is appended only for refused rows, because the unset row has a null pointer
        // there.
        const std::string refusal =
            c.refused ? std::string(kName) + "=\"" + c.text + "\" is not a number from 1 to 100; using 7" : "";
        EXPECT_EQ(setting.refusal, refusal);
    }
    ::unsetenv(kName);
}

}  // namespace
