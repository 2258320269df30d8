/*
 * Keeps one locale id per thread, 0x0409 until set; zero is refused, and the two default markers
 * are replaced by the system id before storing.
 */
#include "platform/locale.h"

#include "platform/errors.h"

namespace {
constexpr LCID kEnglishUnitedStates = 0x0409;
thread_local LCID t_locale = kEnglishUnitedStates;
}  // namespace

LCID GetSystemDefaultLCID() { return kEnglishUnitedStates; }

LCID GetThreadLocale() { return t_locale; }

BOOL SetThreadLocale(LCID locale) {
    if (locale == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_locale =
        locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT ? GetSystemDefaultLCID() : locale;
    return TRUE;
}
