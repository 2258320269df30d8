#pragma once
// The session's data-access notification and its folders.

#include "kzt/KZTDefs.h"

class KZTDataAccessNotification : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::KZTDataAccessNotification;

    // Counts one access of `kind` (0 to 15; others are not counted) and tells the user's monitor
    // the counts at most once per half second. Always 0.
    virtual kztStatus NotifyDataAccess(int32_t kind) = 0;
    virtual uint32_t QueryNotificationMask() = 0;
    // The same id for the same name during the session's life.
    virtual uint32_t QueryNameId(const char16_t* name) = 0;

protected:
    ~KZTDataAccessNotification() = default;
};

// Folders the session fixed at start-up: NUL-terminated, owned by the session.
class SDKPaths : public KZTBase {
public:
    static constexpr uint32_t CUID = kztCuid::SDKPaths;

    virtual const char16_t* QueryLibraryFolder() = 0;  // with its trailing separator
    virtual const char16_t* QueryDataFolder() = 0;
    virtual const char16_t* QueryUserFolder() = 0;

protected:
    ~SDKPaths() = default;
};
