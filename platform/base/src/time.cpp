/*
 * Answers the Win32 time calls from platform::clock(), so that a replaced clock moves them
 * together. Counters and tick counts derive from its now(), dates and file times from systemNow().
 * Given a null pointer, the performance calls fail with ERROR_INVALID_PARAMETER, while the date
 * and file-time calls return without writing.
 */
#include "platform/time.h"

#include <ctime>

#include "platform/clock.h"
#include "platform/errors.h"

namespace {

using Ticks100ns = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeToUnixEpoch = 116'444'736'000'000'000;

// std::tm counts years from 1900 and months from 0: tm_year 124 and tm_mon 2 become 2024 and 3.
// Both sides number Sunday as 0.
void toSystemTime(const std::tm& tm, WORD milliseconds, LPSYSTEMTIME out) {
    out->wYear = static_cast<WORD>(tm.tm_year + 1900);
    out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    out->wDay = static_cast<WORD>(tm.tm_mday);
    out->wHour = static_cast<WORD>(tm.tm_hour);
    out->wMinute = static_cast<WORD>(tm.tm_min);
    out->wSecond = static_cast<WORD>(tm.tm_sec);
    out->wMilliseconds = milliseconds;
}

// Splits the wall time into whole seconds and milliseconds, rounding towards the past.
void wallNow(std::time_t& seconds, WORD& milliseconds) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(platform::clock()->systemNow().time_since_epoch());
    // Flooring keeps the remainder within 0 to 999 even before 1970: -1 ms splits into second -1
    // and 999 ms, where truncation would leave -1 for an unsigned WORD.
    const auto s = std::chrono::floor<std::chrono::seconds>(ms);
    seconds = static_cast<std::time_t>(s.count());
    milliseconds = static_cast<WORD>((ms - s).count());
}

}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    count->QuadPart = std::chrono::duration_cast<Ticks100ns>(platform::clock()->now().time_since_epoch()).count();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Taken from the type that QueryPerformanceCounter counts in, so the two stay in step: 1.5 s
    // is 15,000,000 counts at 10,000,000 per second.
    frequency->QuadPart = Ticks100ns::period::den;
    return TRUE;
}

ULONGLONG GetTickCount64() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock()->now().time_since_epoch());
    return static_cast<ULONGLONG>(ms.count());
}

// Keeps the low 32 bits, so it wraps to 0 after about 49.7 days. Unsigned subtraction still works
// across one wrap: 0x10 - 0xFFFFFFF0 is 32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(LPFILETIME fileTime) {
    if (fileTime == nullptr) return;
    const auto ticks = std::chrono::floor<Ticks100ns>(platform::clock()->systemNow().time_since_epoch()).count();
    // At the Unix epoch ticks is 0 and the halves below are low 0xD53E8000 and high 0x019DB1DE.
    const auto value = static_cast<uint64_t>(ticks + kFileTimeToUnixEpoch);
    fileTime->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    fileTime->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

void GetSystemTime(LPSYSTEMTIME systemTime) {
    if (systemTime == nullptr) return;
    std::time_t seconds;
    WORD milliseconds;
    wallNow(seconds, milliseconds);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    toSystemTime(tm, milliseconds, systemTime);
}

void GetLocalTime(LPSYSTEMTIME localTime) {
    if (localTime == nullptr) return;
    std::time_t seconds;
    WORD milliseconds;
    wallNow(seconds, milliseconds);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    toSystemTime(tm, milliseconds, localTime);
}
