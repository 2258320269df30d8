#pragma once
// Time queries. All of them read the clock seam (platform/clock.h), so a fake clock moves them too.

#include "platform/types.h"

// 100 ns ticks of the monotonic clock; the frequency is 10 000 000. A null argument fails with
// ERROR_INVALID_PARAMETER.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// Milliseconds of the monotonic clock.
ULONGLONG GetTickCount64();
DWORD GetTickCount();

// 100 ns intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME fileTime);
// Calendar time with milliseconds, in UTC and in the local time zone.
void GetSystemTime(LPSYSTEMTIME systemTime);
void GetLocalTime(LPSYSTEMTIME localTime);
