#pragma once
// Locale ids: the system default and the calling thread's locale, which starts as the system
// default. Only kept and given back: nothing here formats by locale.

#include "platform/types.h"

using LCID = DWORD;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// en-US.
LCID GetSystemDefaultLCID();
LCID GetThreadLocale();
// LOCALE_SYSTEM_DEFAULT and LOCALE_USER_DEFAULT stand for the system's id. 0 fails with
// ERROR_INVALID_PARAMETER.
BOOL SetThreadLocale(LCID locale);
