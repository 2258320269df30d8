/*
 * Checks the counters, the system time and the local time against a fake clock started at a known
 * wall time. Each test installs its own clock scope, so readings change only by what the test
 * advances, and exact values can be compared.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform/clock.h"
#include "platform/errors.h"

using namespace std::chrono_literals;

namespace {

// 2021-03-04 05:06:07.089 UTC, a Thursday.
const auto kWallStart = std::chrono::system_clock::time_point(1614834367s + 89ms);

TEST(PlatformTime, CountersFollowTheClock) {
    platform::FakeClockScope scope(kWallStart);
    LARGE_INTEGER freq{}, c0{}, c1{};
    ASSERT_TRUE(QueryPerformanceFrequency(&freq));
    // 10,000,000 counts a second make one count 100 ns, so 1234 ms must add 12,340,000 counts
    // while the tick count, in milliseconds, grows by 1234.
    EXPECT_EQ(freq.QuadPart, 10'000'000);
    ASSERT_TRUE(QueryPerformanceCounter(&c0));
    const ULONGLONG t0 = GetTickCount64();
    scope.advance(1234ms);
    ASSERT_TRUE(QueryPerformanceCounter(&c1));
    EXPECT_EQ(c1.QuadPart - c0.QuadPart, 12'340'000);
    EXPECT_EQ(GetTickCount64() - t0, 1234u);

    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformTime, SystemTimeFromTheWallClock) {
    platform::FakeClockScope scope(kWallStart);
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t value = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100 ns steps from 1601. The first term is the distance to 1970, the second
    // is 1614834367.089 s times 10,000,000.
    EXPECT_EQ(value, 116'444'736'000'000'000ull + 16'148'343'670'890'000ull);

    SYSTEMTIME st{};
    GetSystemTime(&st);
    EXPECT_EQ(st.wYear, 2021);
    EXPECT_EQ(st.wMonth, 3);
    EXPECT_EQ(st.wDay, 4);
    // Days of the week count from Sunday as 0, so Thursday is 4.
    EXPECT_EQ(st.wDayOfWeek, 4);
    EXPECT_EQ(st.wHour, 5);
    EXPECT_EQ(st.wMinute, 6);
    EXPECT_EQ(st.wSecond, 7);
    EXPECT_EQ(st.wMilliseconds, 89);
}

TEST(PlatformTime, LocalTimeKeepsMillisecondsAndUsesTheTimeZone) {
    platform::FakeClockScope scope(kWallStart);
    scope.advance(911ms);  // 08.000: milliseconds roll over into the next second
    SYSTEMTIME st{};
    GetLocalTime(&st);
    const std::time_t seconds = 1614834368;
    std::tm expected{};
    // The expected fields come from the C library, so the test holds in whatever time zone the
    // machine uses.
    localtime_r(&seconds, &expected);
    EXPECT_EQ(st.wYear, expected.tm_year + 1900);
    EXPECT_EQ(st.wHour, expected.tm_hour);
    EXPECT_EQ(st.wMinute, expected.tm_min);
    EXPECT_EQ(st.wSecond, expected.tm_sec);
    EXPECT_EQ(st.wMilliseconds, 0);
}

}  // namespace
