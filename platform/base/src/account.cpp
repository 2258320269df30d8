/*
 * Reports the effective user's account name as NUL-terminated UTF-16, falling back to the numeric
 * user id when the password database yields no usable name.
 */
#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/strings.h"

BOOL GetUserNameW(LPWSTR buffer, LPDWORD size) {
    if (!size || (!buffer && *size > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uid_t uid = ::geteuid();
    std::string name = std::to_string(uid);
    std::vector<char> scratch(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found && found->pw_name &&
        *found->pw_name)
        name = found->pw_name;
    const std::u16string wide = platform::toUtf16(name);
    const DWORD needed = static_cast<DWORD>(wide.size() + 1);
    // Lengths include the NUL: "anna" needs 5. A null buffer with *size 0 always lands here, so
    // callers can ask for the length first.
    if (*size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = u'\0';
    *size = needed;
    return TRUE;
}
