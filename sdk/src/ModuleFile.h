#pragma once
// Which module files the session may load: a full path to a file that only its owner (this user or
// the administrator) can change, in a folder only such an owner can change. Anything else could be
// replaced or planted by another user.

#include <string>

#include "platform/types.h"

struct ModuleFileCheck {
    bool allowed = false;
    DWORD error = 0;     // the system error number of a refusal
    std::string reason;  // what was refused, for the log
};

// "\" and "/" both separate folders.
ModuleFileCheck CheckModuleFile(const std::u16string& path);
