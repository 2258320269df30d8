/*
 * Answers Windows calls on a POSIX host: version checks, standard handles and flushing console
 * input. A version check takes two steps: VerSetConditionMask packs a 3-bit comparison code per
 * version field into a mask, and VerifyVersionInfoW unpacks it to compare the caller's numbers
 * with fixed constants. The handle functions share one encoding, so a flush recognises its handle
 * by value and no table is kept.
 */
#include <termios.h>
#include <unistd.h>

#include "platform/process.h"

namespace {

constexpr DWORD kMajor = 10, kMinor = 0, kBuild = 19045, kPlatform = 2;
constexpr WORD kServicePackMajor = 0, kServicePackMinor = 0;

// The pseudo handles GetStdHandle hands out.
HANDLE standardHandle(DWORD which) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(which))); }

// The bit's position picks the 3-bit slot: bit 4 has index 2, so its code sits at shift 6. The
// caller must pass exactly one set bit, or the loop finds no match to stop at.
BYTE conditionOf(ULONGLONG mask, DWORD bit) {
    int index = 0;
    while ((DWORD(1) << index) != bit) ++index;
    return BYTE((mask >> (3 * index)) & 7);
}

// -1, 0, 1: the system's value below, equal to or above the requested one.
int order(DWORD system, DWORD requested) { return system < requested ? -1 : system > requested ? 1 : 0; }

bool holds(BYTE condition, int comparison) {
    switch (condition) {
        case VER_EQUAL: return comparison == 0;
        case VER_GREATER: return comparison > 0;
        case VER_GREATER_EQUAL: return comparison >= 0;
        case VER_LESS: return comparison < 0;
        case VER_LESS_EQUAL: return comparison <= 0;
        default: return false;
    }
}

}  // namespace

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD dwTypeBitMask, BYTE condition) {
    for (int index = 0; index < 6; ++index)
        if (dwTypeBitMask & (DWORD(1) << index)) {
            // Clearing the slot first lets a later call replace a code instead of merging with it.
            // Code 3 for types 1 and 2 on an empty mask gives 3 | 24 = 27.
            conditionMask &= ~(ULONGLONG(7) << (3 * index));
            conditionMask |= ULONGLONG(condition & 7) << (3 * index);
        }
    return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD dwTypeMask, ULONGLONG dwlConditionMask) {
    constexpr DWORD known = VER_MINORVERSION | VER_MAJORVERSION | VER_BUILDNUMBER | VER_PLATFORMID |
                            VER_SERVICEPACKMINOR | VER_SERVICEPACKMAJOR;
    bool valid = info != nullptr && dwTypeMask != 0 && (dwTypeMask & ~known) == 0;
    // A field named without a condition (code 0) makes the whole request invalid.
    for (DWORD bit = 1; valid && bit <= VER_SERVICEPACKMAJOR; bit <<= 1)
        if ((dwTypeMask & bit) && conditionOf(dwlConditionMask, bit) == 0) valid = false;
    if (!valid) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    bool match = true;
    // Major, minor and service pack form one number: the first field that differs decides.
    const struct {
        DWORD bit, system, requested;
    } fields[] = {{VER_MAJORVERSION, kMajor, info->dwMajorVersion},
                  {VER_MINORVERSION, kMinor, info->dwMinorVersion},
                  {VER_SERVICEPACKMAJOR, kServicePackMajor, info->wServicePackMajor},
                  {VER_SERVICEPACKMINOR, kServicePackMinor, info->wServicePackMinor}};
    for (const auto& field : fields) {
        if (!(dwTypeMask & field.bit)) continue;
        const int comparison = order(field.system, field.requested);
        // Equal so far: the last field named decides, unless a later one differs.
        match = holds(conditionOf(dwlConditionMask, field.bit), comparison);
        // With greater-or-equal on both fields, a request for 6.1 is settled by major 10 > 6 and
        // minor is not looked at; a request for 10.1 ties on major and fails on minor 0 < 1.
        if (comparison != 0) break;
    }
    // Build and platform stand outside that ordering: each one named must hold as well.
    if (dwTypeMask & VER_BUILDNUMBER)
        match = match && holds(conditionOf(dwlConditionMask, VER_BUILDNUMBER), order(kBuild, info->dwBuildNumber));
    if (dwTypeMask & VER_PLATFORMID)
        match = match && holds(conditionOf(dwlConditionMask, VER_PLATFORMID), order(kPlatform, info->dwPlatformId));
    if (!match) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

HANDLE GetStdHandle(DWORD nStdHandle) {
    if (nStdHandle != STD_INPUT_HANDLE && nStdHandle != STD_OUTPUT_HANDLE && nStdHandle != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return standardHandle(nStdHandle);
}

BOOL FlushConsoleInputBuffer(HANDLE hConsoleInput) {
    // Input redirected from a file or pipe is refused like a wrong handle.
    if (hConsoleInput != standardHandle(STD_INPUT_HANDLE) || !::isatty(STDIN_FILENO)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    return TRUE;
}
