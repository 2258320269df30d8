// The thread locale: the system default at first, kept per thread, the default ids resolved.
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/errors.h"

TEST(ThreadLocale, StartsAtTheSystemDefaultAndIsKeptPerThread) {
    EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
    ASSERT_TRUE(SetThreadLocale(0x0407));
    EXPECT_EQ(GetThreadLocale(), 0x0407u);
    std::thread([] { EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID()); }).join();
    ASSERT_TRUE(SetThreadLocale(LOCALE_SYSTEM_DEFAULT));
    EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
    EXPECT_FALSE(SetThreadLocale(0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetThreadLocale(), GetSystemDefaultLCID());
}
